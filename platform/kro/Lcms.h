// Little CMS 2 access for the engine: one shared, silent context and scope objects for its handles.
#pragma once

#include <lcms2.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::kro {

// The engine's lcms2 context; its error handler stays silent (errors come back as engine codes).
// It knows the host's 16-bit layout below.
cmsContext LcmsContext() noexcept;

// The host's 16-bit ARGB pixels (channels from 0 to 32768, 32768 white) as an lcms2 format of the
// engine's context: its formatters scale each color channel to lcms2's 0..65535 on the way in,
// (v * 65535 + 16384) / 32768 with v at most 32768, and back on the way out, (w * 32768 + 32767) /
// 65535, so that no pass over the pixels is needed around cmsDoTransform. Alpha is left to lcms2
// (cmsFLAGS_COPY_ALPHA copies it unchanged). The mark bit lies above every field lcms2 reads.
inline constexpr cmsUInt32Number kLcmsHostARGB16 = TYPE_ARGB_16 | (cmsUInt32Number(1) << 24);

// The host's float ARGB pixels as an lcms2 format of the engine's context: its formatters hand lcms2
// each color channel with NaN as 0 and magnitudes held within 1e6 (ranges its stages handle), and
// write lcms2's results back with NaN as 0. Alpha is left to lcms2.
inline constexpr cmsUInt32Number kLcmsHostARGBFloat = TYPE_ARGB_FLT | (cmsUInt32Number(1) << 24);

// One channel of the host's 16-bit range to lcms2's, and back: the formatters' arithmetic, in the
// short forms that equal the formulas above for every 16-bit value (Lcms.cpp checks all of them).
constexpr cmsUInt16Number HostToLcms16(cmsUInt16Number v) noexcept {
  const cmsUInt32Number clipped = v < 32768 ? v : 32768u;
  return cmsUInt16Number(2 * clipped - (clipped > 16384 ? 1 : 0));
}
constexpr cmsUInt16Number LcmsToHost16(cmsUInt16Number w) noexcept {
  return cmsUInt16Number((cmsUInt32Number(w) + 1) >> 1);
}

struct LcmsProfileCloser {
  void operator()(void* h) const noexcept { cmsCloseProfile(h); }
};
struct LcmsTransformDeleter {
  void operator()(void* h) const noexcept { cmsDeleteTransform(h); }
};
struct LcmsCurveDeleter {
  void operator()(cmsToneCurve* c) const noexcept { cmsFreeToneCurve(c); }
};
struct LcmsMluDeleter {
  void operator()(cmsMLU* m) const noexcept { cmsMLUfree(m); }
};
using LcmsProfile = std::unique_ptr<void, LcmsProfileCloser>;
using LcmsTransform = std::unique_ptr<void, LcmsTransformDeleter>;
using LcmsCurve = std::unique_ptr<cmsToneCurve, LcmsCurveDeleter>;
using LcmsMlu = std::unique_ptr<cmsMLU, LcmsMluDeleter>;

LcmsProfile OpenProfile(const std::vector<uint8_t>& bytes) noexcept;

// The profile serialized by lcms2; empty on failure.
std::vector<uint8_t> SaveProfile(cmsHPROFILE profile);

// The 'desc' text as lcms2 reads it, in UTF-16.
std::u16string ReadDescription(cmsHPROFILE profile);
// Writes text as the profile's description (replacing any).
bool WriteDescription(cmsHPROFILE profile, const std::u16string& text);

std::wstring ToWide(const std::u16string& text);
std::u16string FromWide(const std::wstring& text);

}  // namespace corvane::kro
