/*
 * Puts wrappers between the plugin under test and the color engine, so that tests can count,
 * record and fail engine calls. Constructing an EngineSpy reads the real procs from the bridge,
 * publishes the spy in g_spy and then registers the wrappers under the same names. A wrapper finds
 * the spy through that pointer, asks Enter whether to fail, calls the real proc and, for
 * transforms, applies and linear profiles, records what was passed. The mutex guards counts and
 * records, so renders on several threads can share one spy. Apart from this, the last function
 * lets a test replace the host's default options.
 */
#include "tests/render/EngineSpy.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "host/OCH.h"
#include "platform/qbx/Bridge.h"

namespace render_test {
namespace {

// The engine's procs are plain function pointers with no room for context, so the wrappers reach
// their spy through this global. One spy at a time can be active.
std::atomic<EngineSpy*> g_spy{nullptr};

// The override has a mutex of its own because it works without a spy and is read from whichever
// thread renders.
std::mutex g_options_mutex;
std::optional<_t_KRO_Options> g_options;

const char* ProcName(const char* method) {
  for (const KROProcNamePair& pair : kKROInterfaceProcNames) {
    if (std::strcmp(pair.method, method) == 0) return pair.proc;
  }
  // An unknown method name is a mistake in the lists below, so it stops the setup at once.
  throw std::invalid_argument(std::string("no engine method ") + method);
}

// Null becomes a zeroed struct with count 0, so in a record absent options look the same as empty
// ones.
_t_KRO_Options CopyOptions(const _t_KRO_Options* options) {
  _t_KRO_Options copy{};
  if (options) copy = *options;
  return copy;
}

KRO_Error MakeColorTransformSpy(KROTransform* transform, KROProfile source, KROProfile destination, uint32_t intent,
                                const _t_KRO_Options* options) {
  EngineSpy& spy = EngineSpy::Get();
  // An injected failure returns before the real call and before Record. Calls still counts it, but
  // transforms() does not list it.
  if (auto err = spy.Enter("MakeColorTransform")) return *err;
  KRO_Error err = kKRO_Err_None;
  // Reports success with a null transform, a result the caller has to cope with although no error
  // was returned.
  if (spy.hooks().null_color_transform) {
    *transform = nullptr;
  } else {
    err = spy.Real<KRO_MakeColorTransformProc2Ptr>("MakeColorTransform")(transform, source, destination, intent,
                                                                         options);
  }
  // The output handle is read only on success. The descriptions are taken now because the caller
  // may release the profiles before the test looks at the record.
  spy.Record(TransformCall{source, destination, intent, CopyOptions(options), err ? nullptr : *transform,
                           spy.Describe(source), spy.Describe(destination)});
  return err;
}

KRO_Error MakeHDRTransformSpy(KROTransform* transform, KROProfile source, KROProfile destination, uint32_t intent,
                              const uint32_t* method, const _t_KRO_Options* options) {
  EngineSpy& spy = EngineSpy::Get();
  if (auto err = spy.Enter("MakeHDRTransform")) return *err;
  KRO_Error err = spy.Real<KRO_MakeHDRTransformProc2Ptr>("MakeHDRTransform")(transform, source, destination, intent,
                                                                             method, options);
  // A null method pointer is recorded as 0.
  spy.Record(HDRCall{source, destination, intent, method ? *method : 0u, CopyOptions(options),
                     err ? nullptr : *transform, spy.Describe(source), spy.Describe(destination)});
  return err;
}

KRO_Error ApplyTransformSpy(KROTransform transform, const void* source, void* destination, uint32_t count,
                            uint32_t source_layout, uint32_t destination_layout, const _t_KRO_Options* options) {
  EngineSpy& spy = EngineSpy::Get();
  if (auto err = spy.Enter("ApplyTransform")) return *err;
  KRO_Error err = spy.Real<KRO_ApplyTransformProc2Ptr>("ApplyTransform")(transform, source, destination, count,
                                                                         source_layout, destination_layout, options);
  const ApplyCall call{transform, source, destination, count, source_layout, destination_layout,
                       CopyOptions(options)};
  spy.Record(call);
  // Runs on the rendering thread after Record has let go of the mutex, so the hook may itself
  // query the spy. It is skipped when the apply failed, as there is no result to alter.
  if (err == kKRO_Err_None && spy.hooks().after_apply) spy.hooks().after_apply(call);
  return err;
}

KRO_Error MakeLinearRGBSpy(KROProfile source, KROProfile* linear, uint32_t flags) {
  EngineSpy& spy = EngineSpy::Get();
  if (auto err = spy.Enter("MakeLinearRGB")) return *err;
  KRO_Error err = spy.Real<KRO_MakeLinearRGBProc2Ptr>("MakeLinearRGB")(source, linear, flags);
  spy.Record(LinearCall{source, err ? nullptr : *linear, spy.Describe(source)});
  return err;
}

KRO_Error ProfileFromDescriptionSpy(KROProfile* profile, KROString description) {
  EngineSpy& spy = EngineSpy::Get();
  if (auto err = spy.Enter("ProfileFromDescription")) return *err;
  return spy.Real<KRO_ProfileFromDescriptionProc2Ptr>("ProfileFromDescription")(profile, description);
}

KRO_Error MakeBufferProfileSpy(KROProfile* profile, const void* bytes, uint32_t byte_count) {
  EngineSpy& spy = EngineSpy::Get();
  if (auto err = spy.Enter("MakeBufferProfile")) return *err;
  return spy.Real<KRO_MakeBufferProfileProc2Ptr>("MakeBufferProfile")(profile, bytes, byte_count);
}

KRO_Error ProfileSizeSpy(KROProfile profile, uint32_t* byte_count) {
  EngineSpy& spy = EngineSpy::Get();
  if (auto err = spy.Enter("ProfileSize")) return *err;
  return spy.Real<KRO_ProfileSizeProc2Ptr>("ProfileSize")(profile, byte_count);
}

KRO_Error ReferenceProfileSpy(KROProfile profile) {
  EngineSpy& spy = EngineSpy::Get();
  if (auto err = spy.Enter("ReferenceProfile")) return *err;
  return spy.Real<KRO_ReferenceProfileProc2Ptr>("ReferenceProfile")(profile);
}

struct Wrapper {
  const char* method;
  QBXProc proc;
};
// The casts drop the signatures, so the compiler cannot check them. Each wrapper must match the
// engine's type for its method exactly, or calls through the bridge break.
const Wrapper kWrappers[] = {
    {"MakeColorTransform", reinterpret_cast<QBXProc>(&MakeColorTransformSpy)},
    {"MakeHDRTransform", reinterpret_cast<QBXProc>(&MakeHDRTransformSpy)},
    {"ApplyTransform", reinterpret_cast<QBXProc>(&ApplyTransformSpy)},
    {"MakeLinearRGB", reinterpret_cast<QBXProc>(&MakeLinearRGBSpy)},
    {"ProfileFromDescription", reinterpret_cast<QBXProc>(&ProfileFromDescriptionSpy)},
    {"MakeBufferProfile", reinterpret_cast<QBXProc>(&MakeBufferProfileSpy)},
    {"ProfileSize", reinterpret_cast<QBXProc>(&ProfileSizeSpy)},
    {"ReferenceProfile", reinterpret_cast<QBXProc>(&ReferenceProfileSpy)},
};

// Procs only read through, never wrapped.
const char* const kReadOnly[] = {"UnReferenceProfile", "UnReferenceTransform", "UnReferenceString",
                                 "ProfileFromDescription", "ProfileDescription", "ProfileData",
                                 "MakeStringUTF16", "StringUTF16"};

}  // namespace

EngineSpy::EngineSpy(corvane::qbx::Bridge& bridge) {
  // A missing proc is tolerated here and stored as null. RealProc throws if it is ever needed.
  for (const char* method : kReadOnly) real_[method] = bridge.GetProc(KRO_INTERFACE_NAME, method, ProcName(method));
  for (const Wrapper& w : kWrappers) {
    // The real procs must be fetched before the registration below. Fetched later, the lookup
    // would find the wrapper, which would then call itself without end.
    real_[w.method] = bridge.GetProc(KRO_INTERFACE_NAME, w.method, ProcName(w.method));
    if (!real_[w.method]) throw std::runtime_error(std::string("the engine does not publish ") + w.method);
  }
  // Stored after every lookup has succeeded and before the first wrapper goes live, so no wrapper
  // can run without a spy to find.
  g_spy.store(this);
  for (const Wrapper& w : kWrappers) bridge.RegisterProc(KRO_INTERFACE_NAME, w.method, ProcName(w.method), w.proc);
}

// A wrapper called after this point aborts in Get, so the spy has to outlive all rendering through
// the bridge. Dropping the options override keeps it from reaching a later test.
EngineSpy::~EngineSpy() {
  g_spy.store(nullptr);
  OverrideDefaultOptions(std::nullopt);
}

EngineSpy& EngineSpy::Get() {
  EngineSpy* spy = g_spy.load();
  if (!spy) std::abort();
  return *spy;
}

// No lock is taken: real_ is filled in the constructor and only read afterwards.
QBXProc EngineSpy::RealProc(const char* method) const {
  auto it = real_.find(method);
  if (it == real_.end() || !it->second) throw std::invalid_argument(std::string("no real proc ") + method);
  return it->second;
}

// Goes through the real procs, so its own engine calls are not counted. A null profile gives an
// empty name and a failed lookup gives "?".
std::u16string EngineSpy::Describe(KROProfile profile) const {
  if (!profile) return {};
  KROString text = nullptr;
  if (Real<KRO_ProfileDescriptionProc2Ptr>("ProfileDescription")(profile, &text) != kKRO_Err_None) return u"?";
  const char16_t* units = nullptr;
  uint32_t count = 0;
  std::u16string result;
  if (Real<KRO_StringUTF16ProcPtr>("StringUTF16")(text, &units, &count) == kKRO_Err_None && units) {
    // The units belong to the engine's string, so they are copied before that string is released
    // below.
    result.assign(units, count);
  }
  Real<KRO_UnReferenceStringProc2Ptr>("UnReferenceString")(text);
  return result;
}

std::optional<KRO_Error> EngineSpy::Enter(const char* method) {
  std::lock_guard lock(mutex_);
  const int n = ++calls_[method];
  auto it = hooks_.fail_at.find(method);
  // Only the nth call since the last Clear fails. With {3, error} calls 1 and 2 pass, call 3
  // returns the error and call 4 passes again.
  if (it != hooks_.fail_at.end() && it->second.first == n) return it->second.second;
  return std::nullopt;
}

void EngineSpy::Record(const TransformCall& call) {
  std::lock_guard lock(mutex_);
  transforms_.push_back(call);
}
void EngineSpy::Record(const HDRCall& call) {
  std::lock_guard lock(mutex_);
  hdr_.push_back(call);
}
void EngineSpy::Record(const ApplyCall& call) {
  std::lock_guard lock(mutex_);
  applies_.push_back(call);
}
void EngineSpy::Record(const LinearCall& call) {
  std::lock_guard lock(mutex_);
  linears_.push_back(call);
}

// This and the other readers return copies made under the lock, so a test can walk the list while
// other threads go on recording.
std::vector<TransformCall> EngineSpy::transforms() const {
  std::lock_guard lock(mutex_);
  return transforms_;
}
std::vector<HDRCall> EngineSpy::hdr_transforms() const {
  std::lock_guard lock(mutex_);
  return hdr_;
}
std::vector<ApplyCall> EngineSpy::applies() const {
  std::lock_guard lock(mutex_);
  return applies_;
}
std::vector<LinearCall> EngineSpy::linears() const {
  std::lock_guard lock(mutex_);
  return linears_;
}
int EngineSpy::Calls(const std::string& method) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(method);
  // A method that was never called gives 0, and so does a misspelled name.
  return it == calls_.end() ? 0 : it->second;
}
// Counts and records go, but the hooks stay, so a pending failure now counts its calls from here.
void EngineSpy::Clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  transforms_.clear();
  hdr_.clear();
  applies_.clear();
  linears_.clear();
}

void OverrideDefaultOptions(std::optional<_t_KRO_Options> options) {
  std::lock_guard lock(g_options_mutex);
  g_options = options;
}

}  // namespace render_test

// The test executable exports this definition, so the module's call binds here; without an override
// it hands on to the host's own function.
_t_KRO_Options OCH_GetDefaultKROOptions(bool* reserved) {
  {
    // The inner block releases the lock before the host's function is looked up and called.
    std::lock_guard lock(render_test::g_options_mutex);
    if (render_test::g_options) return *render_test::g_options;
  }
  using Fn = _t_KRO_Options (*)(bool*);
  // RTLD_NEXT skips this definition and finds the next one in load order, which avoids endless
  // recursion. The string is the mangled C++ name: 24 is the length of the function's name and Pb
  // stands for bool*. The lookup runs once, and static initialization makes that thread-safe.
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "_Z24OCH_GetDefaultKROOptionsPb"));
  if (!real) std::abort();
  return real(reserved);
}
