/*
 * Builds the tables behind Encode. Build stores the points from DecisionPoints, then covers the
 * range from first to last with buckets that each hold a straight-line guess of the code. Encode
 * corrects any guess against the points, so a bucket affects speed and not the result.
 */
#include "platform/kro/CodeEncoder.h"

#include <algorithm>
#include <cmath>

namespace corvane::kro {

namespace {
constexpr uint64_t kMaxBuckets = 1u << 16;
}

std::vector<double> DecisionPoints(const ToneCurve& curve, uint32_t max_code) {
  const double scale = double(max_code);
  std::vector<double> points(max_code);
  for (uint32_t k = 0; k < max_code; ++k) points[k] = curve.Eval((double(k) + 0.5) / scale);
  auto above = [&](double x, uint32_t k) { return curve.Inverse(x) * scale >= double(k) + 0.5; };
  const double span = std::max(std::fabs(points.front()), std::fabs(points.back())) + 1.0;
  for (uint32_t k = 0; k < max_code; ++k) {
    const double p = points[k];
    // The decoded half code is the point when the inverse agrees there and just below.
    if (std::isfinite(p) && above(p, k) && !above(p - 1e-9 * std::max(std::fabs(p), 1e-300), k) &&
        std::fabs(curve.Inverse(p) * scale - (double(k) + 0.5)) < 1e-6) {
      continue;
    }
    double lo = -span, hi = span;   // above(lo) is false, above(hi) true
    for (int i = 0; i < 200 && lo < hi; ++i) {
      const double mid = 0.5 * (lo + hi);
      // The midpoint meets an end once lo and hi are neighbouring doubles, so hi is then the
      // lowest value that passes.
      if (mid <= lo || mid >= hi) break;
      (above(mid, k) ? hi : lo) = mid;
    }
    points[k] = hi;
  }
  // Rounding can leave a point a hair below its predecessor on a flat stretch; keep them ordered.
  for (uint32_t k = 1; k < max_code; ++k) points[k] = std::max(points[k], points[k - 1]);
  return points;
}

void CodeEncoder::Build(const ToneCurve& curve, uint32_t max_code) {
  max_code_ = max_code;
  points_ = DecisionPoints(curve, max_code);
  buckets_.clear();
  // Returning with no buckets makes Encode use Search instead.
  if (!(points_[0] > 0.0) || !(points_.back() < 1e300)) return;   // buckets need positive finite values

  uint64_t lo_bits, hi_bits;
  std::memcpy(&lo_bits, &points_[0], sizeof lo_bits);
  std::memcpy(&hi_bits, &points_.back(), sizeof hi_bits);
  key_min_ = lo_bits >> kShift;
  // Both end buckets count. Encode answers values outside the points before it indexes, so its key
  // stays within this range. With kShift 44 a power of two has 256 buckets, so kMaxBuckets spans
  // 256 powers.
  const uint64_t count = (hi_bits >> kShift) - key_min_ + 1;
  if (count > kMaxBuckets) return;
  buckets_.resize(count);
  auto value_of = [](uint64_t key) {
    const uint64_t bits = key << kShift;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  };
  double low = value_of(key_min_);
  double code = curve.Inverse(low) * double(max_code);
  for (uint64_t b = 0; b < count; ++b) {
    const double high = value_of(key_min_ + b + 1);
    const double next = curve.Inverse(high) * double(max_code);
    buckets_[b] = {low, code, (next - code) / (high - low)};
    low = high;
    code = next;
  }
}

uint32_t CodeEncoder::Search(double linear) const noexcept {
  // Counts the points at or below the value, which requires the ascending order DecisionPoints
  // enforces.
  return uint32_t(std::upper_bound(points_.begin(), points_.end(), linear) - points_.begin());
}

}  // namespace corvane::kro
