// Exact encoding of linear light to integer code values through tables. The code of a value is the
// number of decision points (the decoded midpoints between codes) at or below it, which is what
// rounding the inverse curve gives. A guess interpolated within buckets of the value's binary exponent
// and top mantissa bits is corrected against the decision points, so the result is exact.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/kro/ToneCurve.h"

namespace corvane::kro {

// The decision points of codes 0 to max_code: point k is the lowest linear value whose code (the rounded
// inverse curve) is above k. Where the decoding curve has a jump (parametric pieces that do not quite
// meet), the decoded half code is not that value; there the point is found on the inverse.
std::vector<double> DecisionPoints(const ToneCurve& curve, uint32_t max_code);

class CodeEncoder {
 public:
  // Codes 0 to max_code, white at max_code. The curve must rise and be invertible.
  void Build(const ToneCurve& curve, uint32_t max_code);

  uint32_t Encode(double linear) const noexcept {
    if (!(linear >= points_[0])) return 0;   // also NaN
    if (linear >= points_.back()) return max_code_;
    uint32_t code;
    if (buckets_.empty()) {
      code = Search(linear);
    } else {
      uint64_t bits;
      std::memcpy(&bits, &linear, sizeof bits);
      const Bucket& b = buckets_[(bits >> kShift) - key_min_];
      const double guess = b.code + b.slope * (linear - b.low);
      code = guess <= 0.0 ? 0 : guess >= double(max_code_) ? max_code_ : uint32_t(guess + 0.5);
    }
    while (code < max_code_ && points_[code] <= linear) ++code;
    while (code > 0 && points_[code - 1] > linear) --code;
    return code;
  }

 private:
  static constexpr int kMantissaBits = 8;
  static constexpr int kShift = 52 - kMantissaBits;
  struct Bucket {
    double low;     // lowest value of the bucket
    double code;    // the exact (fractional) code there
    double slope;   // codes per unit of value up to the next bucket
  };
  uint32_t Search(double linear) const noexcept;

  std::vector<double> points_;   // points_[k]: decoded (k + 0.5) / max_code
  std::vector<Bucket> buckets_;
  uint64_t key_min_ = 0;
  uint32_t max_code_ = 0;
};

}  // namespace corvane::kro
