// The host color library: engine error check, default options, strings and profile objects.
#include "platform/och/ColorLibrary.h"

#include <boost/make_shared.hpp>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "host/OCH.h"
#include "platform/kro/KROProcs.h"

namespace corvane::och {
namespace {
// Read when an option set is built, so a change reaches only sets made afterwards.
std::atomic<bool> g_scene_referred{true};
std::atomic<std::size_t> g_live_profiles{0};

// Returns string literals, which need no freeing and let the noexcept exception constructor use
// them.
const char* ErrorText(KRO_Error error) noexcept {
  switch (error) {
    case kKRO_Err_BadParameter:
      return "a parameter was missing or out of range";
    case kKRO_Err_OutOfMemory:
      return "it ran out of memory";
    case kKRO_Err_NotSupported:
      return "the operation is not supported";
    case kKRO_Err_ProfileNotFound:
      return "no installed profile has that description";
    case kKRO_Err_InvalidProfile:
      return "the ICC profile data is invalid";
    case kKRO_Err_UnsupportedColorSpace:
      return "the profile is not an RGB profile";
    case kKRO_Err_BadLayout:
      return "the pixel layout is unknown";
    case kKRO_Err_BadMethod:
      return "the HDR method is unknown";
    case kKRO_Err_TransformFailed:
      return "no transform could be made between the two profiles";
    case kKRO_Err_Internal:
      return "an internal error occurred";
    default:
      return "an unknown error occurred";
  }
}

// Gives an engine reference back when the scope ends unless it was handed on.
template <class Handle, KRO_Error (*Drop)(Handle)>
class Ref {
 public:
  Ref() = default;
  explicit Ref(Handle h) : h_(h) {}
  // A null handle means nothing is owned, either because no call filled it or because release()
  // took it away.
  ~Ref() {
    if (h_) Drop(h_);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // For engine out-parameters. Use it on an empty Ref: a handle already held would be overwritten
  // without being dropped.
  Handle* put() { return &h_; }
  Handle get() const { return h_; }
  Handle release() { return std::exchange(h_, nullptr); }

 private:
  Handle h_ = nullptr;
};
using StringRef = Ref<KROString, &KRO_UnReferenceStringProc2>;
using ProfileRef = Ref<KROProfile, &KRO_UnReferenceProfileProc2>;

}  // namespace

void SetDefaultSceneReferred(bool on) noexcept { g_scene_referred.store(on); }
bool DefaultSceneReferred() noexcept { return g_scene_referred.load(); }
std::size_t LiveProfileObjects() noexcept { return g_live_profiles.load(); }

}  // namespace corvane::och

using corvane::och::ProfileRef;
using corvane::och::StringRef;

// Turns an engine result code into an exception, so the functions below can run engine calls in
// sequence and let Ref clean up on the way out.
void OCH_KRO_ETX(KRO_Error error) {
  if (error != kKRO_Err_None) throw OCH_KROException(error);
}

// Shows the code as four characters if all its bytes are printable ASCII, else as a signed number.
// 0x72646E72 splits into 72 64 6E 72 and prints as rdnr, while -50 is 0xFFFFFFCE and prints as
// -50.
OCH_KROException::OCH_KROException(KRO_Error error) noexcept : code_(error) {
  const uint32_t u = uint32_t(error);
  char code[16];
  const char c[4] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
  bool printable = true;
  // Bytes above 0x7F fail whether char is signed or not: they are either negative or greater than
  // 0x7E.
  for (char ch : c) printable = printable && ch >= 0x20 && ch <= 0x7E;
  if (printable) {
    std::snprintf(code, sizeof code, "%c%c%c%c", c[0], c[1], c[2], c[3]);
  } else {
    std::snprintf(code, sizeof code, "%d", int(error));
  }
  // The text is built into the object, so what() has nothing to allocate and its pointer lasts as
  // long as the exception. snprintf cuts a message that would not fit.
  std::snprintf(message_, sizeof message_, "The color engine reported an error: %s (%s).",
                corvane::och::ErrorText(error), code);
}

const char* OCH_KROException::what() const noexcept { return message_; }

// The bool pointer is ignored and never written. Only the first pair is in use, as count says; the
// rest stay zero.
_t_KRO_Options OCH_GetDefaultKROOptions(bool*) {
  _t_KRO_Options options{};
  options.count = 1;
  options.pairs[0] = {kKRO_Option_SceneReferred, corvane::och::DefaultSceneReferred() ? 1u : 0u};
  return options;
}

// The caller owns the string that comes back and has to drop it, which StringRef does in the
// functions below.
void OCH_KRO_UTF16StringToKroString(const Pelkit::UTF16String& text, KROString* string) {
  OCH_KRO_ETX(KRO_MakeStringUTF16Proc(string, text.data(), uint32_t(text.size())));
}

// The units pointer is borrowed from the engine string, so the caller must keep its reference
// until this returns, as GetName does.
Pelkit::UTF16String OCH_KROStringToUTF16String(KROString string) {
  const char16_t* units = nullptr;
  uint32_t count = 0;
  OCH_KRO_ETX(KRO_StringUTF16Proc(string, &units, &count));
  return Pelkit::UTF16String(units, count);
}

const _t_KRO_ID KRO_EmptyProfile_ID = {};

bool OCH_EqualKROIDs(const _t_KRO_ID& a, const _t_KRO_ID& b) noexcept {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// Takes over the caller's reference without adding one; the destructor drops it.
OCH_KRO_Profile::OCH_KRO_Profile(KROProfile profile) : profile_(profile) { ++corvane::och::g_live_profiles; }

OCH_KRO_Profile::~OCH_KRO_Profile() {
  if (profile_) KRO_UnReferenceProfileProc2(profile_);
  --corvane::och::g_live_profiles;
}

// An object without a profile reports the empty ID instead of failing.
_t_KRO_ID OCH_KRO_Profile::GetID() const {
  _t_KRO_ID id = KRO_EmptyProfile_ID;
  if (profile_) OCH_KRO_ETX(corvane::kro::ProfileIdentity(profile_, id.bytes));
  return id;
}

Pelkit::UTF16String OCH_KRO_Profile::GetName() const {
  if (!profile_) return {};
  StringRef name;
  OCH_KRO_ETX(KRO_ProfileDescriptionProc2(profile_, name.put()));
  return OCH_KROStringToUTF16String(name.get());
}

namespace {
OCH_KRO_ProfilePtr ProfileFromDescription(const Pelkit::UTF16String& description) {
  ProfileRef profile;
  {
    // The description string is needed only for the lookup, so its scope ends before the object is
    // made.
    StringRef text;
    OCH_KRO_UTF16StringToKroString(description, text.put());
    OCH_KRO_ETX(KRO_ProfileFromDescriptionProc2(profile.put(), text.get()));
  }
  // Ownership stays with the ProfileRef while the object is allocated. If make_shared throws, the
  // reference is still dropped; releasing it first would leak it.
  auto object = boost::make_shared<OCH_KRO_Profile>(profile.get());
  profile.release();   // the object owns it now
  return object;
}
}  // namespace

OCH_KRO_ProfilePtr OCH_KRO_GetDefaultProfile(OCH_KRO_WorkingGamma gamma) {
  switch (gamma) {
    case OCH_KRO_WorkingGamma_2_2:
      return ProfileFromDescription(Pelkit::UTF16String(u"sRGB IEC61966-2.1"));
    case OCH_KRO_WorkingGamma_2_4:
      return ProfileFromDescription(Pelkit::UTF16String(u"Rec. ITU-R BT.709 (gamma 2.4)"));
  }
  // Reached by a gamma value outside the two cases.
  throw OCH_KROException(kKRO_Err_BadParameter);
}

// The pool and the flag are ignored; each successful call makes a new object.
OCH_KRO_ProfilePtr OCH_KRO_GetProfileFromDescription(const Pelkit::UTF16String& description,
                                                     const OCH_KRO_ProfilePoolPtr&, bool) {
  return ProfileFromDescription(description);
}
