#include "platform/kro/CodeEncoder.h"

#include <algorithm>

namespace corvane::kro {

namespace {
constexpr uint64_t kMaxBuckets = 1u << 16;
}

void CodeEncoder::Build(const ToneCurve& curve, uint32_t max_code) {
  max_code_ = max_code;
  points_.resize(max_code);
  for (uint32_t k = 0; k < max_code; ++k) points_[k] = curve.Eval((double(k) + 0.5) / double(max_code));
  // Rounding can leave a point a hair below its predecessor on a flat stretch; keep them ordered.
  for (uint32_t k = 1; k < max_code; ++k) points_[k] = std::max(points_[k], points_[k - 1]);
  buckets_.clear();
  if (!(points_[0] > 0.0) || !(points_.back() < 1e300)) return;   // buckets need positive finite values

  uint64_t lo_bits, hi_bits;
  std::memcpy(&lo_bits, &points_[0], sizeof lo_bits);
  std::memcpy(&hi_bits, &points_.back(), sizeof hi_bits);
  key_min_ = lo_bits >> kShift;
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
  return uint32_t(std::upper_bound(points_.begin(), points_.end(), linear) - points_.begin());
}

}  // namespace corvane::kro
