#include "platform/kro/Lcms.h"

namespace corvane::kro {

namespace {
void SilentErrorHandler(cmsContext, cmsUInt32Number, const char*) {}
}  // namespace

cmsContext LcmsContext() noexcept {
  // Made once and kept for the life of the process: transforms may outlive any one engine.
  static const cmsContext context = [] {
    cmsContext c = cmsCreateContext(nullptr, nullptr);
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
