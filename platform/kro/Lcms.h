// Little CMS 2 access for the engine: one shared, silent context and scope objects for its handles.
#pragma once

#include <lcms2.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::kro {

// The engine's lcms2 context; its error handler stays silent (errors come back as engine codes).
cmsContext LcmsContext() noexcept;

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
