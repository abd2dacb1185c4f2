// A curve tabulated for speed: cubic Hermite pieces on buckets of the value's binary exponent and top
// mantissa bits, over [2^-20, 2^10). Each piece is checked against the exact curve when it is built and
// kept only when it agrees to far below single precision; values outside the range, pieces that
// straddle a break of the curve and NaN are left to the exact curve (Lookup gives false).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

// Pieces per octave, as a power of two. Fuzzing builds lower it: a fuzzed profile needs new curves for
// every input, and fewer, wider pieces are built in a fraction of the time (those that do not meet the
// tolerance are left to the exact curve, as always).
#ifndef CORVANE_KRO_FAST_CURVE_MANTISSA_BITS
#define CORVANE_KRO_FAST_CURVE_MANTISSA_BITS 7
#endif

namespace corvane::kro {

class FastCurve {
 public:
  // breaks: where the curve changes formula; the pieces around them are left to the exact curve.
  void Build(const std::function<double(double)>& exact, const std::vector<double>& breaks);

  bool Lookup(double x, double* y) const noexcept {
    if (!(x >= kLow && x < kHigh) || cells_.empty()) return false;
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const Cell& c = cells_[(bits >> kShift) - key_min_];
    if (!c.usable) return false;
    const double t = (x - c.x0) * c.inv_h;
    *y = ((c.c3 * t + c.c2) * t + c.c1) * t + c.c0;
    return true;
  }

 private:
  static constexpr int kMantissaBits = CORVANE_KRO_FAST_CURVE_MANTISSA_BITS;
  static constexpr int kShift = 52 - kMantissaBits;
  static constexpr double kLow = 0x1p-20, kHigh = 0x1p10;
  struct Cell {
    double x0, inv_h, c0, c1, c2, c3;
    bool usable;
  };
  std::vector<Cell> cells_;
  uint64_t key_min_ = 0;
};

}  // namespace corvane::kro
