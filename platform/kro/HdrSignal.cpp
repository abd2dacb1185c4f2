#include "platform/kro/HdrSignal.h"

#include <algorithm>
#include <cmath>

#include "platform/kro/Objects.h"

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

constexpr uint32_t kCurveEntries = 4096;
// How far a TRC entry may lie from the signal's value to be taken as that signal: the 16-bit rounding
// and a little more.
constexpr double kCurveTolerance = 2.0 / 65535.0;

double PeakNits(uint8_t transfer) noexcept { return transfer == kCicpTransferPQ ? kPQPeakNits : kHLGPeakNits; }

// What a gray goes through, as a fraction of the peak.
double GrayToLight(uint8_t transfer, double signal) noexcept {
  if (transfer == kCicpTransferPQ) return PqSignalToLight(signal);
  return std::pow(HlgSignalToScene(signal), kHLGSystemGamma);
}

}  // namespace

double PqSignalToLight(double signal) noexcept {
  if (signal > 1.0) return std::pow(signal, kPqTopPower);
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
  return (std::exp((signal - kHlgC) / kHlgA) + kHlgB) / 12.0;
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

void RecognizeHdrSignal(cmsHPROFILE h, ProfileCore* core) {
  const auto* cicp = static_cast<const cmsVideoSignalType*>(cmsReadTag(h, cmsSigcicpTag));
  if (!cicp || cicp->MatrixCoefficients != 0 || cicp->VideoFullRangeFlag != 1) return;
  const uint8_t transfer = cicp->TransferCharacteristics;
  if (transfer != kCicpTransferPQ && transfer != kCicpTransferHLG) return;
  // The OOTF's luminance is that of BT.2020 RGB.
  if (transfer == kCicpTransferHLG && cicp->ColourPrimaries != kCicpPrimariesBT2020) return;
  const cmsTagSignature curve_tags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  for (cmsTagSignature tag : curve_tags) {
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(h, tag));
    if (!curve) return;
    const cmsUInt32Number n = cmsGetToneCurveEstimatedTableEntries(curve);
    const cmsUInt16Number* table = cmsGetToneCurveEstimatedTable(curve);
    if (n < 2 || !table) return;
    for (cmsUInt32Number i = 0; i < n; ++i) {
      const double expected = std::clamp(GrayToLight(transfer, double(i) / double(n - 1)), 0.0, 1.0);
      if (!(std::fabs(table[i] / 65535.0 - expected) <= kCurveTolerance)) return;
    }
  }
  for (ToneCurve& curve : core->curves) curve = ToneCurve::Signal(transfer);
  core->hdr_transfer = transfer;
}

}  // namespace corvane::kro
