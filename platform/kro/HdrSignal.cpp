#include "platform/kro/HdrSignal.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/kro/Objects.h"
#include "platform/kro/Primaries.h"

namespace corvane::kro {

namespace {

// SMPTE ST 2084.
constexpr double kM1 = 2610.0 / 16384.0;
constexpr double kM2 = 2523.0 / 4096.0 * 128.0;
constexpr double kC1 = 3424.0 / 4096.0;
constexpr double kC2 = 2413.0 / 4096.0 * 32.0;
constexpr double kC3 = 2392.0 / 4096.0 * 32.0;
// The curve's slope at signal 1 (where light is 1): the exponent of its continuation beyond.
constexpr double kPqTopPower = (1.0 / kM1) * (1.0 / kM2) * (kC2 - kC3 * kC1) / ((kC2 - kC3) * (kC2 - kC3));

// BT.2100 HLG; b and c follow from a as the Recommendation defines them.
constexpr double kHlgA = 0.17883277;
constexpr double kHlgB = 1.0 - 4.0 * kHlgA;
const double kHlgC = 0.5 - kHlgA * std::log(4.0 * kHlgA);

constexpr double kLargestLight = 1e300;
constexpr double kLargestScene = 1e250;

constexpr uint32_t kCurveEntries = 4096;
// How far a TRC entry may lie from the signal's value to be taken as that signal: the 16-bit rounding
// and a little more.
constexpr double kCurveTolerance = 2.0 / 65535.0;
// How far stored colorants may lie from the exact ones (per unit of white) to be taken as their
// rounding: 15.16 numbers are within 2^-17.
constexpr double kColorantTolerance = 1e-4;

double PeakNits(uint8_t transfer) noexcept { return transfer == kCicpTransferPQ ? kPQPeakNits : kHLGPeakNits; }

// What a gray goes through, as a fraction of the peak.
double GrayToLight(uint8_t transfer, double signal) noexcept {
  if (transfer == kCicpTransferPQ) return PqSignalToLight(signal);
  return std::pow(HlgSignalToScene(signal), kHLGSystemGamma);
}

// Whether the three TRCs tabulate what a gray of that signal goes through.
bool TablesFollow(cmsHPROFILE h, uint8_t transfer) {
  const cmsTagSignature curve_tags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  for (cmsTagSignature tag : curve_tags) {
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(h, tag));
    if (!curve) return false;
    const cmsUInt32Number n = cmsGetToneCurveEstimatedTableEntries(curve);
    const cmsUInt16Number* table = cmsGetToneCurveEstimatedTable(curve);
    if (n < 2 || !table) return false;
    for (cmsUInt32Number i = 0; i < n; ++i) {
      const double expected = std::clamp(GrayToLight(transfer, double(i) / double(n - 1)), 0.0, 1.0);
      if (!(std::fabs(table[i] / 65535.0 - expected) <= kCurveTolerance)) return false;
    }
  }
  return true;
}

// The colorants (row-major, column j the XYZ of channel j, D50 by Bradford, white of luminance 1) of
// primaries by their cicp code, as lcms2 computes them in double before it stores them.
bool ExactColorants(uint8_t cicp_primaries, std::array<double, 9>* out) {
  const Primaries* p = cicp_primaries == kCicpPrimariesBT2020 ? &kBT2020
                       : cicp_primaries == kCicpPrimariesP3D65 ? &kP3
                                                               : nullptr;
  if (!p) return false;
  const cmsCIExyY white = {kD65x, kD65y, 1.0};
  const cmsCIExyYTRIPLE primaries = {{p->rx, p->ry, 1.0}, {p->gx, p->gy, 1.0}, {p->bx, p->by, 1.0}};
  LcmsCurve linear(cmsBuildGamma(LcmsContext(), 1.0));
  if (!linear) return false;
  cmsToneCurve* curves[3] = {linear.get(), linear.get(), linear.get()};
  LcmsProfile h(cmsCreateRGBProfileTHR(LcmsContext(), &white, &primaries, curves));
  if (!h) return false;
  const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
  for (int ch = 0; ch < 3; ++ch) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(h.get(), tags[ch]));
    if (!xyz) return false;
    (*out)[ch] = xyz->X;
    (*out)[3 + ch] = xyz->Y;
    (*out)[6 + ch] = xyz->Z;
  }
  return true;
}

}  // namespace

double PqSignalToLight(double signal) noexcept {
  // Held below overflow, so that a finite signal never meets the matrix as an infinity (whose sums
  // with others of opposite sign would give NaN).
  if (signal > 1.0) return std::min(std::pow(signal, kPqTopPower), kLargestLight);
  const double p = std::pow(signal, 1.0 / kM2);
  return std::pow(std::max(p - kC1, 0.0) / (kC2 - kC3 * p), 1.0 / kM1);
}

double PqLightToSignal(double light) noexcept {
  if (light > 1.0) return std::pow(light, 1.0 / kPqTopPower);
  const double p = std::pow(light, kM1);
  return std::pow((kC1 + kC2 * p) / (1.0 + kC3 * p), kM2);
}

double HlgSignalToScene(double signal) noexcept {
  if (signal <= 0.5) return signal * signal / 3.0;
  // Held where the OOTF's scale times the light stays finite (see PqSignalToLight).
  return std::min((std::exp((signal - kHlgC) / kHlgA) + kHlgB) / 12.0, kLargestScene);
}

double HlgSceneToSignal(double scene) noexcept {
  if (scene <= 1.0 / 12.0) return std::sqrt(3.0 * scene);
  return kHlgA * std::log(12.0 * scene - kHlgB) + kHlgC;
}

void HlgSceneToDisplay(double rgb[3]) noexcept {
  const double y = kBT2100Luminance[0] * rgb[0] + kBT2100Luminance[1] * rgb[1] + kBT2100Luminance[2] * rgb[2];
  if (std::isnan(y)) return;
  const double scale = std::pow(std::fabs(y), kHLGSystemGamma - 1.0);
  for (int c = 0; c < 3; ++c) rgb[c] = scale == 0.0 ? 0.0 : rgb[c] * scale;
}

void HlgDisplayToScene(double rgb[3]) noexcept {
  const double y = kBT2100Luminance[0] * rgb[0] + kBT2100Luminance[1] * rgb[1] + kBT2100Luminance[2] * rgb[2];
  if (std::isnan(y)) return;
  // |Y_display| = |Y_scene|^gamma, so the scene's scale |Y_scene|^(gamma - 1) is |Y_display|^(1 - 1/gamma).
  const double scale = std::pow(std::fabs(y), 1.0 - 1.0 / kHLGSystemGamma);
  for (int c = 0; c < 3; ++c) rgb[c] = scale == 0.0 || !std::isfinite(scale) ? 0.0 : rgb[c] / scale;
}

LcmsCurve HdrSignalCurve(uint8_t transfer) {
  std::vector<cmsUInt16Number> table(kCurveEntries);
  for (uint32_t i = 0; i < kCurveEntries; ++i) {
    const double v = GrayToLight(transfer, double(i) / double(kCurveEntries - 1));
    table[i] = cmsUInt16Number(std::lround(std::clamp(v, 0.0, 1.0) * 65535.0));
  }
  return LcmsCurve(cmsBuildTabulatedToneCurve16(LcmsContext(), kCurveEntries, table.data()));
}

bool MarkHdrSignal(cmsHPROFILE h, uint8_t cicp_primaries, uint8_t transfer) {
  const double scale = PeakNits(transfer) / kReferenceWhiteNits;
  const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
  for (cmsTagSignature tag : colorants) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(h, tag));
    if (!xyz) return false;
    const cmsCIEXYZ scaled = {xyz->X * scale, xyz->Y * scale, xyz->Z * scale};
    if (!cmsWriteTag(h, tag, &scaled)) return false;
  }
  cmsSetProfileVersion(h, 4.4);
  cmsVideoSignalType cicp = {cicp_primaries, transfer, 0, 1};
  return cmsWriteTag(h, cmsSigcicpTag, &cicp) != 0;
}

bool MarkLinearOfHdrSignal(cmsHPROFILE h, uint8_t cicp_primaries) {
  cmsSetProfileVersion(h, 4.4);
  cmsVideoSignalType cicp = {cicp_primaries, kCicpTransferLinear, 0, 1};
  return cmsWriteTag(h, cmsSigcicpTag, &cicp) != 0;
}

void RecognizeHdrSignal(cmsHPROFILE h, ProfileCore* core) {
  const auto* cicp = static_cast<const cmsVideoSignalType*>(cmsReadTag(h, cmsSigcicpTag));
  if (!cicp || cicp->MatrixCoefficients != 0 || cicp->VideoFullRangeFlag != 1) return;
  const uint8_t transfer = cicp->TransferCharacteristics;
  double white = 1.0;   // the luminance of device white
  if (transfer == kCicpTransferLinear) {
    for (const ToneCurve& curve : core->curves) {
      if (!curve.IsIdentity()) return;
    }
  } else if (transfer == kCicpTransferPQ || transfer == kCicpTransferHLG) {
    // The OOTF's luminance is that of BT.2020 RGB.
    if (transfer == kCicpTransferHLG && cicp->ColourPrimaries != kCicpPrimariesBT2020) return;
    if (!TablesFollow(h, transfer)) return;
    white = PeakNits(transfer) / kReferenceWhiteNits;
  } else {
    return;
  }
  std::array<double, 9> exact{};
  if (ExactColorants(cicp->ColourPrimaries, &exact)) {
    bool agree = true;
    for (std::size_t i = 0; i < exact.size(); ++i) {
      exact[i] *= white;
      agree = agree && std::fabs(exact[i] - core->colorants[i]) <= kColorantTolerance * white;
    }
    if (agree) core->colorants = exact;
  } else if (transfer != kCicpTransferLinear) {
    // Other primaries: at least white gets its luminance exact.
    const double sum = core->colorants[3] + core->colorants[4] + core->colorants[5];
    const double scale = white / sum;
    if (std::fabs(scale - 1.0) < kColorantTolerance) {
      for (double& v : core->colorants) v *= scale;
    }
  }
  if (transfer == kCicpTransferLinear) return;
  for (ToneCurve& curve : core->curves) curve = ToneCurve::Signal(transfer);
  core->hdr_transfer = transfer;
  core->cicp_primaries = cicp->ColourPrimaries;
}

}  // namespace corvane::kro
