// The whole-pixel kernel of the fast path between float layouts (ARGB float in and out), eight pixels at
// a time with AVX2 and FMA: each channel decoded by single-precision cubic pieces indexed by the float's
// bits, the 3x3 matrix with FMA (optionally after the highlight compression's scale), each channel encoded
// by the pieces of the inverse curve. Pixels the pieces do not serve are flagged for the exact path.
// Without AVX2 the kernel converts nothing.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace corvane::kro {

// A curve as cubic pieces on buckets of a float's exponent and top five mantissa bits over
// [2^-24, 2^10), four coefficients a bucket (16 bytes), in the offset u of the value from the bucket's
// start. A bucket the pieces do not fit (a break, a kink, a miss of the checked tolerance) holds NaN.
// Negative values have buckets of their own after the positive ones, pieces of the curve below 0 in
// the value's magnitude; +-0 takes the curve's value at 0.
class FloatPieces {
 public:
  static constexpr int kShift = 18;   // 23 mantissa bits less the five of the bucket
  static constexpr float kLow = 0x1p-24f, kHigh = 0x1p10f;

  // exact: the curve in double; breaks: where it changes formula (the buckets around them are not used).
  void Build(const std::function<double(double)>& exact, const std::vector<double>& breaks);

  // The value as the kernel computes it; false where the kernel flags the value for the exact path.
  bool Lookup(float x, float* y) const noexcept;
  // The piece's coefficients in double, evaluated in double: within about 3e-9 relative where it serves.
  bool Precise(float x, double* y) const noexcept {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    if ((bits & kMagnitudeBits) == 0) {
      *y = precise_zero_;
    } else {
      const double* c = &precise_[Bucket(bits)];
      const double u = OffsetOf(bits);
      *y = ((c[3] * u + c[2]) * u + c[1]) * u + c[0];
    }
    return std::isfinite(*y);
  }
  // The single-precision piece evaluated in double (no fused operations, so cheap on any processor).
  bool Evaluate(float x, double* y) const noexcept {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    if ((bits & kMagnitudeBits) == 0) {
      *y = at_zero_;
    } else {
      const float* c = &cells_[Bucket(bits)];
      const double u = OffsetOf(bits);
      *y = ((double(c[3]) * u + double(c[2])) * u + double(c[1])) * u + double(c[0]);
    }
    return std::isfinite(*y);
  }

  const float* cells() const noexcept { return cells_.data(); }
  uint32_t key_min() const noexcept { return key_min_; }
  uint32_t count() const noexcept { return count_; }
  float at_zero() const noexcept { return at_zero_; }
  // Buckets of positive values the pieces serve, out of count().
  uint32_t usable() const noexcept { return usable_; }

 private:
  static constexpr uint32_t kMagnitudeBits = 0x7fffffffu;
  // Where a nonzero value's bucket starts in the tables (the NaN bucket of its sign when out of range).
  std::size_t Bucket(uint32_t bits) const noexcept {
    const uint32_t index = std::min(((bits & kMagnitudeBits) >> kShift) - key_min_, count_) + (bits >> 31) * (count_ + 1);
    return std::size_t(index) * 4;
  }
  // The magnitude's offset from its bucket's start, exactly.
  static double OffsetOf(uint32_t bits) noexcept {
    const uint32_t magnitude = bits & kMagnitudeBits;
    return double(std::bit_cast<float>(magnitude)) - double(std::bit_cast<float>(magnitude & ~((1u << kShift) - 1u)));
  }

  // count_ positive buckets and a NaN one for magnitudes out of range, then the same for negatives.
  std::vector<float> cells_;
  std::vector<double> precise_;   // the same buckets, coefficients in double (NaN: not within 3e-9 when checked)
  double precise_zero_ = 0.0;
  uint32_t key_min_ = 0, count_ = 0, usable_ = 0;
  float at_zero_ = 0.0f;
};

// One channel's curve for the kernel; cells null: the identity (values within the kernel's limit).
struct FloatKernelCurve {
  const float* cells = nullptr;
  uint32_t key_min = 0, count = 0;   // count positive buckets, then one NaN bucket, then as many negative
  float at_zero = 0.0f;
};
FloatKernelCurve KernelCurve(const FloatPieces& pieces) noexcept;

struct FloatKernel {
  FloatKernelCurve decode[3], encode[3];
  float m[9] = {}, o[3] = {};
  float limit = 0x1p20f;                 // largest magnitude an identity decoding takes
  const float* scale_pieces = nullptr;   // the highlight compression's scale as linear pieces; null: none
  float scale_low = 0.5f, scale_high = 0x1p20f;
  int scale_shift = 23;
  uint32_t scale_key_min = 0;
};

// Converts the largest multiple of eight pixels of count from source to destination, alpha copied, and
// returns how many that is. Pixels it cannot convert within single precision's bounds (NaN, infinities,
// values out of the pieces' range or in unusable buckets, results that cancel) are flagged: their
// destination holds no meaningful value, their indices go to flagged (room for count + 8) in order and
// their number to *flagged_count, for the caller to convert them from the source (which it keeps a copy
// of when the conversion runs in place). Pixels past the multiple of eight are not touched.
uint32_t RunFloatToFloatKernel(const FloatKernel& k, const float* source, float* destination, uint32_t count,
                               uint32_t* flagged, uint32_t* flagged_count) noexcept;

}  // namespace corvane::kro
