#include "platform/kro/Lcms.h"

#include <lcms2_plugin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvane::kro {

namespace {
void SilentErrorHandler(cmsContext, cmsUInt32Number, const char*) {}

// The short forms of the scaling give the rounded formulas for every 16-bit value.
constexpr bool ScalingMatchesTheFormulas() noexcept {
  for (cmsUInt32Number v = 0; v <= 0xFFFF; ++v) {
    const cmsUInt32Number clipped = v < 32768 ? v : 32768u;
    if (HostToLcms16(cmsUInt16Number(v)) != (clipped * 65535u + 16384u) / 32768u) return false;
    if (LcmsToHost16(cmsUInt16Number(v)) != (v * 32768u + 32767u) / 65535u) return false;
  }
  return true;
}
static_assert(ScalingMatchesTheFormulas());

// Reads the three color channels of one host pixel (alpha first) into lcms2's range.
cmsUInt8Number* UnrollHostARGB16(_cmstransform_struct*, cmsUInt16Number values[], cmsUInt8Number* buffer,
                                 cmsUInt32Number) {
  cmsUInt16Number channels[4];
  std::memcpy(channels, buffer, sizeof channels);
  values[0] = HostToLcms16(channels[1]);
  values[1] = HostToLcms16(channels[2]);
  values[2] = HostToLcms16(channels[3]);
  return buffer + sizeof channels;
}

// Writes lcms2's three results into the color channels of one host pixel; alpha is not touched.
cmsUInt8Number* PackHostARGB16(_cmstransform_struct*, cmsUInt16Number values[], cmsUInt8Number* buffer,
                               cmsUInt32Number) {
  // One store per channel: a block copy of the three would read back stores not yet done.
  for (int c = 0; c < 3; ++c) {
    const cmsUInt16Number channel = LcmsToHost16(values[c]);
    std::memcpy(buffer + (c + 1) * sizeof channel, &channel, sizeof channel);
  }
  return buffer + 4 * sizeof(cmsUInt16Number);
}

// Reads the three color channels of one float host pixel as lcms2's stages take them.
cmsUInt8Number* UnrollHostARGBFloat(_cmstransform_struct*, cmsFloat32Number values[], cmsUInt8Number* buffer,
                                    cmsUInt32Number) {
  cmsFloat32Number channels[4];
  std::memcpy(channels, buffer, sizeof channels);
  for (int c = 0; c < 3; ++c) {
    const cmsFloat32Number v = channels[c + 1];
    values[c] = std::isnan(v) ? 0.0f : std::clamp(v, -1.0e6f, 1.0e6f);
  }
  return buffer + sizeof channels;
}

// Writes lcms2's three float results into one host pixel, NaN as 0; alpha is not touched.
cmsUInt8Number* PackHostARGBFloat(_cmstransform_struct*, cmsFloat32Number values[], cmsUInt8Number* buffer,
                                  cmsUInt32Number) {
  for (int c = 0; c < 3; ++c) {
    const cmsFloat32Number v = std::isnan(values[c]) ? 0.0f : values[c];
    std::memcpy(buffer + (c + 1) * sizeof v, &v, sizeof v);
  }
  return buffer + 4 * sizeof(cmsFloat32Number);
}

cmsFormatter HostFormatters(cmsUInt32Number type, cmsFormatterDirection direction, cmsUInt32Number flags) {
  cmsFormatter formatter;
  formatter.Fmt16 = nullptr;
  const bool input = direction == cmsFormatterInput;
  if (type == kLcmsHostARGB16 && (flags & CMS_PACK_FLAGS_FLOAT) == 0) {
    formatter.Fmt16 = input ? UnrollHostARGB16 : PackHostARGB16;
  } else if (type == kLcmsHostARGBFloat && (flags & CMS_PACK_FLAGS_FLOAT) != 0) {
    formatter.FmtFloat = input ? UnrollHostARGBFloat : PackHostARGBFloat;
  }
  return formatter;
}

cmsPluginFormatters g_host_formatters = {
    {cmsPluginMagicNumber, 2000, cmsPluginFormattersSig, nullptr}, HostFormatters};
}  // namespace

cmsContext LcmsContext() noexcept {
  // Made once and kept for the life of the process: transforms may outlive any one engine.
  static const cmsContext context = [] {
    cmsContext c = cmsCreateContext(&g_host_formatters, nullptr);
    cmsSetLogErrorHandlerTHR(c, SilentErrorHandler);
    return c;
  }();
  return context;
}

LcmsProfile OpenProfile(const std::vector<uint8_t>& bytes) noexcept {
  if (bytes.empty()) return nullptr;
  return LcmsProfile(cmsOpenProfileFromMemTHR(LcmsContext(), bytes.data(), cmsUInt32Number(bytes.size())));
}

std::vector<uint8_t> SaveProfile(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  if (!cmsSaveProfileToMem(profile, nullptr, &size) || size == 0) return {};
  std::vector<uint8_t> bytes(size);
  if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) return {};
  bytes.resize(size);
  return bytes;
}

std::wstring ToWide(const std::u16string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
      ++i;
    }
    out.push_back(wchar_t(c));
  }
  return out;
}

std::u16string FromWide(const std::wstring& text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    char32_t c = char32_t(w);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else if (c <= 0xFFFF) {
      out.push_back(char16_t(c));
    } else {
      out.push_back(u'\uFFFD');
    }
  }
  return out;
}

std::u16string ReadDescription(cmsHPROFILE profile) {
  cmsUInt32Number bytes = cmsGetProfileInfo(profile, cmsInfoDescription, "en", "US", nullptr, 0);
  if (bytes < sizeof(wchar_t)) return {};
  std::wstring text(bytes / sizeof(wchar_t), L'\0');
  cmsGetProfileInfo(profile, cmsInfoDescription, "en", "US", text.data(), bytes);
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return FromWide(text);
}

bool WriteDescription(cmsHPROFILE profile, const std::u16string& text) {
  LcmsMlu mlu(cmsMLUalloc(LcmsContext(), 1));
  if (!mlu) return false;
  const std::wstring wide = ToWide(text);
  if (!cmsMLUsetWide(mlu.get(), "en", "US", wide.c_str())) return false;
  return cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu.get()) != 0;
}

}  // namespace corvane::kro
