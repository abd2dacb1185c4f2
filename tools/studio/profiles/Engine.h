// The few color-engine questions the command-line host asks itself: is a file a usable ICC profile,
// what is its description, and which ICC bytes belong in an output file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/KRO.h"
#include "host/OCH.h"

namespace tintwell::studio {

// One engine profile reference, given back exactly once.
class EngineProfile {
 public:
  EngineProfile() noexcept = default;
  explicit EngineProfile(KROProfile profile) noexcept : profile_(profile) {}
  ~EngineProfile();
  EngineProfile(EngineProfile&& other) noexcept;
  EngineProfile& operator=(EngineProfile&& other) noexcept;
  EngineProfile(const EngineProfile&) = delete;
  EngineProfile& operator=(const EngineProfile&) = delete;
  KROProfile get() const noexcept { return profile_; }
  KROProfile* put() noexcept;

 private:
  KROProfile profile_ = nullptr;
};

// A profile from ICC bytes; throws Error naming `source` when the engine refuses them.
EngineProfile ProfileFromBytes(std::span<const uint8_t> bytes, const std::string& source);
// The installed or built-in profile with exactly that (UTF-8) description; throws Error.
EngineProfile ProfileFromDescription(const std::string& description);
// The default profile of a working gamma.
EngineProfile DefaultProfile(OCH_KRO_WorkingGamma gamma);
// The linear-gamma variant of a profile.
EngineProfile LinearProfile(const EngineProfile& profile);

// A matrix-shaper profile of the primaries and white of OpenEXR chromaticities (red, green, blue,
// white; x then y) with linear curves, described `description`; throws Error naming `source`.
EngineProfile ProfileFromChromaticities(const std::array<float, 8>& xy, const std::string& description,
                                        const std::string& source);

std::vector<uint8_t> ProfileBytes(const EngineProfile& profile);
std::string ProfileDescription(const EngineProfile& profile);   // UTF-8

// A description as the profile menus show it: at most 63 UTF-16 characters, UTF-8.
std::string MenuText(const std::string& description);

// UTF-8 to UTF-16 (invalid bytes become U+FFFD), and back.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);

// The profile's ICC profile ID (its own, else the MD5 the ICC defines) as 32 hex digits.
std::string ProfileId(const EngineProfile& profile);

// The version of Little CMS the engine runs on, e.g. "2.14".
std::string EngineVersion();

// A four-character engine error code as text, e.g. 'bprf'.
std::string EngineErrorText(KRO_Error error);

}  // namespace tintwell::studio
