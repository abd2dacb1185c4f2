/*
 * Wraps the color engine's calls, which report through error codes, in owning objects and
 * exceptions. A profile enters from ICC bytes, a description, a working gamma, another profile or
 * chromaticities, and leaves as an EngineProfile that holds one reference until it is destroyed or
 * moved from. The query functions borrow that reference through get() and copy out bytes or text.
 * Text is UTF-8 on the tool's side and UTF-16 on the engine's, so descriptions pass through the
 * converters here in both directions.
 */
#include "tools/studio/profiles/Engine.h"

#include <lcms2.h>

#include <cstdio>
#include <utility>

#include "host/Xo.h"
#include "platform/kro/KROProcs.h"
#include "tools/studio/images/Image.h"

namespace tintwell::studio {
namespace {

// One engine string reference, given back exactly once.
class EngineString {
 public:
  EngineString() noexcept = default;
  ~EngineString() {
    if (string_) KRO_UnReferenceStringProc2(string_);
  }
  EngineString(const EngineString&) = delete;
  EngineString& operator=(const EngineString&) = delete;
  KROString get() const noexcept { return string_; }
  // Hands out the slot without releasing what it holds, unlike EngineProfile::put(), so an
  // EngineString is to be filled once.
  KROString* put() noexcept { return &string_; }

 private:
  KROString string_ = nullptr;
};

}  // namespace

std::string Utf16ToUtf8(const std::u16string& text) {
  Pelkit::UTF16String wide(text.begin(), text.end());
  return Xo_UTF16ToMBString(wide, false);
}

EngineProfile::~EngineProfile() {
  if (profile_) KRO_UnReferenceProfileProc2(profile_);
}
// The source is left null, so its destructor gives nothing back and the reference keeps a single
// owner.
EngineProfile::EngineProfile(EngineProfile&& other) noexcept : profile_(std::exchange(other.profile_, nullptr)) {}
EngineProfile& EngineProfile::operator=(EngineProfile&& other) noexcept {
  // Without this test a self-move would release the reference and then go on holding the released
  // pointer.
  if (this != &other) {
    if (profile_) KRO_UnReferenceProfileProc2(profile_);
    profile_ = std::exchange(other.profile_, nullptr);
  }
  return *this;
}
// Drops the held reference and nulls the slot before an engine call writes to it. A call that
// writes nothing therefore leaves null, which is why callers test get() as well as the error code.
KROProfile* EngineProfile::put() noexcept {
  if (profile_) KRO_UnReferenceProfileProc2(std::exchange(profile_, nullptr));
  return &profile_;
}

std::string EngineErrorText(KRO_Error error) {
  const uint32_t code = uint32_t(error);
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = char((code >> shift) & 0xFF);
    text += (c >= 32 && c < 127) ? c : '?';
  }
  return "'" + text + "'";
}

namespace {

// Why ICC bytes that the engine refuses are no profile, in plain words, from the header fields the
// ICC format fixes: size, signature 'acsp', tag count.
std::string WhyNotAProfile(std::span<const uint8_t> bytes) {
  // 132 bytes are the 128-byte header and the tag count after it; past this test the reads at
  // offsets 0 and 36 stay in range.
  if (bytes.size() < 132) return "it is " + std::to_string(bytes.size()) + " bytes long, shorter than an ICC header";
  const auto be32 = [&](std::size_t at) {
    // ICC numbers are big-endian. The casts come before the shifts because a byte would otherwise
    // promote to int, and a top byte of 0x80 or more would be shifted into its sign bit.
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
  };
  if (be32(36) != 0x61637370) return "it does not start with an ICC header";
  if (be32(0) > bytes.size()) return "it is cut short (its header promises " + std::to_string(be32(0)) + " bytes)";
  return "its header or tags are damaged";
}

}  // namespace

EngineProfile ProfileFromBytes(std::span<const uint8_t> bytes, const std::string& source) {
  if (bytes.empty()) throw Error(source + " is not a valid ICC profile: it is empty");
  // The engine takes a 32-bit length, so this must precede the cast below: 2^32 + 200 bytes would
  // otherwise be passed on as 200.
  if (bytes.size() > UINT32_MAX) throw Error(source + " is not a valid ICC profile: it is too large");
  EngineProfile profile;
  const KRO_Error err = KRO_MakeBufferProfileProc2(profile.put(), bytes.data(), uint32_t(bytes.size()));
  // Tested ahead of the general failure, so that a profile of another color space is reported as
  // such and not as damaged.
  if (err == kKRO_Err_UnsupportedColorSpace)
    throw Error(source + " is not an RGB ICC profile: only RGB profiles can convert these images");
  // WhyNotAProfile runs only once the engine has refused the bytes: it words the message and has
  // no say in what is accepted.
  if (err != kKRO_Err_None || !profile.get())
    throw Error(source + " is not a valid ICC profile: " + WhyNotAProfile(bytes));
  return profile;
}

std::string ProfileId(const EngineProfile& profile) {
  uint8_t id[16] = {};
  // Failure yields an empty string, not an exception, so callers can tell a missing ID from the
  // usual 32 digits.
  if (corvane::kro::ProfileIdentity(profile.get(), id) != kKRO_Err_None) return {};
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : id) text += {digits[b >> 4], digits[b & 15]};
  return text;
}

std::string EngineVersion() {
  const int v = cmsGetEncodedCMMversion();   // e.g. 2140 for 2.14
  char text[32];
  // The last digit is the patch number and is left out when zero: 2140 gives 2, 140 / 10 = 14 and
  // so "2.14", while 2131 gives "2.13.1".
  if (v % 10) std::snprintf(text, sizeof text, "%d.%d.%d", v / 1000, v % 1000 / 10, v % 10);
  else std::snprintf(text, sizeof text, "%d.%d", v / 1000, v % 1000 / 10);
  return text;
}

EngineProfile ProfileFromDescription(const std::string& description) {
  const std::u16string wide = Utf8ToUtf16(description);
  EngineString string;
  KRO_Error err = KRO_MakeStringUTF16Proc(string.put(), wide.data(), uint32_t(wide.size()));
  if (err != kKRO_Err_None) throw Error("the color engine failed (error " + EngineErrorText(err) + ")");
  EngineProfile profile;
  err = KRO_ProfileFromDescriptionProc2(profile.put(), string.get());
  if (err != kKRO_Err_None || !profile.get())
    throw Error("no installed or built-in profile is described '" + description + "'");
  return profile;
}

EngineProfile DefaultProfile(OCH_KRO_WorkingGamma gamma) {
  OCH_KRO_ProfilePtr object = OCH_KRO_GetDefaultProfile(gamma);
  if (!object || !object->GetProfile()) throw Error("the host has no default profile for that working gamma");
  // The EngineProfile returned below gives back one reference when destroyed, so one is taken for
  // it here. It is built only after this succeeds; otherwise its destructor would release a
  // reference that was never added.
  const KRO_Error err = KRO_ReferenceProfileProc2(object->GetProfile());
  if (err != kKRO_Err_None) throw Error("the color engine failed (error " + EngineErrorText(err) + ")");
  return EngineProfile(object->GetProfile());
}

EngineProfile LinearProfile(const EngineProfile& profile) {
  EngineProfile linear;
  const KRO_Error err = KRO_MakeLinearRGBProc2(profile.get(), linear.put(), 0);
  if (err != kKRO_Err_None || !linear.get())
    throw Error("the color engine cannot make the linear variant of '" + ProfileDescription(profile) + "' (error " +
                   EngineErrorText(err) + ")");
  return linear;
}

EngineProfile ProfileFromChromaticities(const std::array<float, 8>& xy, const std::string& description,
                                        const std::string& source) {
  const corvane::kro::Chromaticities c{xy[0], xy[1], xy[2], xy[3], xy[4], xy[5], xy[6], xy[7]};
  const std::u16string text = Utf8ToUtf16(description);
  EngineProfile profile;
  const KRO_Error err = corvane::kro::MakeChromaticitiesProfile(profile.put(), c, text.data(), uint32_t(text.size()));
  if (err != kKRO_Err_None || !profile.get())
    throw Error("the chromaticities of " + source + " make no profile (engine error " + EngineErrorText(err) + ")");
  return profile;
}

std::vector<uint8_t> ProfileBytes(const EngineProfile& profile) {
  uint32_t size = 0;
  KRO_Error err = KRO_ProfileSizeProc2(profile.get(), &size);
  std::vector<uint8_t> bytes;
  if (err == kKRO_Err_None) {
    // The buffer must have the size just asked for before the engine fills it, as the data call is
    // given no length. A failure of either call ends at the one test below.
    bytes.resize(size);
    err = KRO_ProfileDataProc2(profile.get(), bytes.data());
  }
  if (err != kKRO_Err_None) throw Error("the color engine cannot give a profile's bytes (error " + EngineErrorText(err) + ")");
  return bytes;
}

std::string ProfileDescription(const EngineProfile& profile) {
  EngineString string;
  KRO_Error err = KRO_ProfileDescriptionProc2(profile.get(), string.put());
  const char16_t* units = nullptr;
  uint32_t count = 0;
  // Runs only when the first call succeeded, so err keeps the earliest failure. The string object
  // stays alive until the units have been copied in the return statement.
  if (err == kKRO_Err_None) err = KRO_StringUTF16Proc(string.get(), &units, &count);
  if (err != kKRO_Err_None) throw Error("the color engine cannot describe a profile (error " + EngineErrorText(err) + ")");
  return Utf16ToUtf8(std::u16string(units, units + count));
}

std::string MenuText(const std::string& description) {
  const std::u16string wide = Utf8ToUtf16(description);
  Pelkit::UTF16String text(wide.begin(), wide.end());
  // The cut is made between the two conversions because the limit counts UTF-16 characters, not
  // UTF-8 bytes: 40 two-byte letters take 80 bytes and still fit whole.
  Xo_TruncateStringToNumChars(text, 63);
  return Xo_UTF16ToMBString(text, false);
}

std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    uint32_t cp = 0xFFFD;
    int extra = 0;
    const unsigned char c = s[i];
    // The lead byte gives the top bits and the number of continuation bytes, each of which adds
    // six bits below. E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    if (c < 0x80) cp = c, extra = 0;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, extra = 1;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, extra = 2;
    else if ((c & 0xF8) == 0xF0) cp = c & 0x07, extra = 3;
    else extra = -1;
    // Steps past the lead byte even when it is invalid, so every pass makes progress.
    ++i;
    if (extra < 0) {
      out.push_back(u'\uFFFD');
      continue;
    }
    bool ok = true;
    for (int k = 0; k < extra; ++k, ++i) {
      // The offending byte is not consumed but read again as the start of the next character: C3
      // 41 gives U+FFFD and then 'A'. Text that ends inside a sequence also gives one U+FFFD.
      if (i >= n || (s[i] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, whose upper ten bits
      // give D83D and lower ten DE00.
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

}  // namespace tintwell::studio
