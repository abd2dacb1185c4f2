#include "platform/och/ColorLibrary.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/OCH.h"
#include "platform/kro/KROProcs.h"

namespace corvane::och {
namespace {
std::atomic<bool> g_scene_referred{true};
std::atomic<std::size_t> g_live_profiles{0};
}  // namespace

void SetDefaultSceneReferred(bool on) noexcept { g_scene_referred.store(on); }
bool DefaultSceneReferred() noexcept { return g_scene_referred.load(); }
std::size_t LiveProfileObjects() noexcept { return g_live_profiles.load(); }

}  // namespace corvane::och

void OCH_KRO_ETX(KRO_Error error) {
  if (error != kKRO_Err_None) throw OCH_KROException(error);
}

OCH_KROException::OCH_KROException(KRO_Error error) noexcept : code_(error) {
  std::snprintf(message_, sizeof message_, "The color engine reported an error (%d).", int(error));
}

const char* OCH_KROException::what() const noexcept { return message_; }

_t_KRO_Options OCH_GetDefaultKROOptions(bool*) {
  _t_KRO_Options options{};
  options.count = 1;
  options.pairs[0] = {kKRO_Option_SceneReferred, corvane::och::DefaultSceneReferred() ? 1u : 0u};
  return options;
}

void OCH_KRO_UTF16StringToKroString(const Pelkit::UTF16String& text, KROString* string) {
  OCH_KRO_ETX(KRO_MakeStringUTF16Proc(string, text.data(), uint32_t(text.size())));
}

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

OCH_KRO_Profile::OCH_KRO_Profile(KROProfile profile) : profile_(profile) { ++corvane::och::g_live_profiles; }

OCH_KRO_Profile::~OCH_KRO_Profile() {
  if (profile_) KRO_UnReferenceProfileProc2(profile_);
  --corvane::och::g_live_profiles;
}

_t_KRO_ID OCH_KRO_Profile::GetID() const { return KRO_EmptyProfile_ID; }

Pelkit::UTF16String OCH_KRO_Profile::GetName() const { return {}; }

OCH_KRO_ProfilePtr OCH_KRO_GetDefaultProfile(OCH_KRO_WorkingGamma) { throw OCH_KROException(kKRO_Err_NotSupported); }

OCH_KRO_ProfilePtr OCH_KRO_GetProfileFromDescription(const Pelkit::UTF16String&, const OCH_KRO_ProfilePoolPtr&, bool) {
  throw OCH_KROException(kKRO_Err_NotSupported);
}
