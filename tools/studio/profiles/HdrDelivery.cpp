/*
 * Recognizes PQ and HLG signals in ICC profiles and measures how bright frames encoded in them
 * are. A meter is made only for a signal that BuiltinOfSignal names, so its transfer is PQ or HLG
 * and the later branches tell just those two apart. The constructor tabulates the transfer curve
 * once; Measure then picks the sample type from the depth, and each pixel goes through PixelLight,
 * which reads the table through Light.
 */
#include "tools/studio/profiles/HdrDelivery.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/kro/HdrSignal.h"

namespace tintwell::studio {
namespace {

namespace kro = corvane::kro;

constexpr std::size_t kTableSteps = 8192;

}  // namespace

std::optional<Cicp> CicpOfProfile(const std::vector<uint8_t>& icc) {
  if (icc.empty()) return std::nullopt;
  cmsHPROFILE h = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  if (!h) return std::nullopt;
  std::optional<Cicp> out;
  // The tag's memory belongs to the open profile, so its four fields are copied out before the
  // profile is closed.
  if (const auto* tag = static_cast<const cmsVideoSignalType*>(cmsReadTag(h, cmsSigcicpTag))) {
    out = Cicp{tag->ColourPrimaries, tag->TransferCharacteristics, tag->MatrixCoefficients, tag->VideoFullRangeFlag};
  }
  cmsCloseProfile(h);
  return out;
}

std::string BuiltinOfSignal(const Cicp& cicp) {
  // Only full-range RGB passes: matrix coefficients 0 mean no YCbCr matrix, and flag 1 means full
  // range.
  if (cicp[2] != 0 || cicp[3] != 1) return {};
  if (cicp[1] == kro::kCicpTransferPQ) {
    if (cicp[0] == kro::kCicpPrimariesBT2020) return "Rec. ITU-R BT.2100 PQ";
    if (cicp[0] == kro::kCicpPrimariesP3D65) return "P3-D65 PQ";
  }
  if (cicp[1] == kro::kCicpTransferHLG && cicp[0] == kro::kCicpPrimariesBT2020) return "Rec. ITU-R BT.2100 HLG";
  return {};
}

std::optional<LightMeter> LightMeter::ForProfile(const std::vector<uint8_t>& icc) {
  const std::optional<Cicp> cicp = CicpOfProfile(icc);
  if (!cicp || BuiltinOfSignal(*cicp).empty()) return std::nullopt;
  return LightMeter((*cicp)[1]);
}

// The extra entry, at signal 1.0, gives the last step an upper neighbour to interpolate towards.
LightMeter::LightMeter(uint8_t transfer) : transfer_(transfer), table_(kTableSteps + 1) {
  for (std::size_t i = 0; i <= kTableSteps; ++i) {
    const double s = double(i) / double(kTableSteps);
    table_[i] = transfer_ == kro::kCicpTransferPQ ? kro::PqSignalToLight(s) : kro::HlgSignalToScene(s);
  }
}

double LightMeter::Light(double signal) const noexcept {
  if (!(signal > 0.0)) return 0.0;   // also NaN
  // Stays off the table, which ends at signal 1.0; larger float signals are computed rather than
  // clamped here.
  if (signal >= 1.0) {
    return transfer_ == kro::kCicpTransferPQ ? kro::PqSignalToLight(signal) : kro::HlgSignalToScene(signal);
  }
  const double at = signal * double(kTableSteps);
  const std::size_t i = std::size_t(at);
  const double t = at - double(i);
  // Signal 0.25005 lands at 2048.4096: entry 2048 plus 0.4096 of the way to entry 2049.
  return table_[i] + (table_[i + 1] - table_[i]) * t;
}

double LightMeter::PixelLight(double r, double g, double b) const noexcept {
  double light;
  if (transfer_ == kro::kCicpTransferPQ) {
    // Light rises with the signal: the largest channel's light is the largest signal's.
    light = Light(std::max({r, g, b})) * kro::kPQPeakNits;
  } else {
    // HLG's OOTF scales by the luminance of all three channels, so the largest is taken only after
    // it.
    double rgb[3] = {Light(r), Light(g), Light(b)};
    kro::HlgSceneToDisplay(rgb);
    light = std::max({rgb[0], rgb[1], rgb[2], 0.0}) * kro::kHLGPeakNits;
  }
  // One infinite or NaN pixel would otherwise spoil the frame's sum.
  return std::isfinite(light) ? light : 0.0;
}

// The rows of a world of one sample type, chosen once per frame.
template <class Sample>
ContentLight LightMeter::MeasureRows(const WorldPixels& world, double max_code) const {
  double brightest = 0.0, sum = 0.0;
  for (int32_t y = 0; y < world.height; ++y) {
    const auto* row = reinterpret_cast<const Sample*>(static_cast<const uint8_t*>(world.data) + std::ptrdiff_t(y) * world.rowbytes);
    for (int32_t x = 0; x < world.width; ++x) {
      const Sample* argb = row + std::ptrdiff_t(x) * 4;
      const double light = PixelLight(argb[1] / max_code, argb[2] / max_code, argb[3] / max_code);
      brightest = std::max(brightest, light);
      sum += light;
    }
  }
  const double pixels = double(world.width) * double(world.height);
  return {brightest, pixels > 0 ? sum / pixels : 0.0};
}

ContentLight LightMeter::Measure(const WorldPixels& world) const {
  if (world.depth == 8) return MeasureRows<uint8_t>(world, 255.0);
  // 16-bit worlds put full signal at 32768, not 65535: code 16384 is signal 0.5.
  if (world.depth == 16) return MeasureRows<uint16_t>(world, 32768.0);
  return MeasureRows<float>(world, 1.0);
}

ContentLight Combine(const ContentLight& a, const ContentLight& b) noexcept {
  return {std::max(a.max_cll, b.max_cll), std::max(a.max_fall, b.max_fall)};
}

}  // namespace tintwell::studio
