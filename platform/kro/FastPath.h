// Single-precision tables of the fast path for matrix-shaper pairs.
//
// FloatCurve: a smooth curve as cubic pieces on buckets of a float's exponent and top mantissa bits over
// [2^-24, 2^10). The offset inside a bucket is exact (a power-of-two width), so one piece costs a few
// roundings of single precision. Pieces are checked against the exact curve when built; a value outside
// the range, in an unusable piece (a break of the curve) or NaN is left to the caller's exact curve.
//
// FloatEncoder: linear light to integer codes, exact: a guess interpolated in the value's bucket, then
// corrected against the decision points (the decoded midpoints between codes) held in double.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/kro/CodeEncoder.h"
#include "platform/kro/FastKernel.h"
#include "platform/kro/ToneCurve.h"

namespace corvane::kro {

class FloatCurve {
 public:
  void Build(const std::function<double(double)>& exact, const std::vector<double>& breaks);
  bool Empty() const noexcept { return cells_.empty(); }

  // False when the exact curve must be used.
  bool Lookup(float x, float* y) const noexcept {
    const uint32_t index = (std::bit_cast<uint32_t>(x) >> kShift) - key_min_;
    if (index >= count_) return false;   // also negative values, NaN and infinities
    const Cell& c = cells_[index];
    if (!c.usable) return false;
    const float t = (x - c.x0) * c.inv_h;
    *y = ((c.c3 * t + c.c2) * t + c.c1) * t + c.c0;
    return true;
  }

 private:
  static constexpr int kMantissaBits = 5;
  static constexpr int kShift = 23 - kMantissaBits;
  struct Cell {
    float x0, inv_h, c0, c1, c2, c3;
    bool usable;
  };
  std::vector<Cell> cells_;
  uint32_t key_min_ = 0, count_ = 0;
};

// A smooth function as linear pieces (value at the bucket's start, slope) on buckets of a float's
// exponent and top mantissa bits over [low, high]. A piece that misses the function by more than the
// relative tolerance anywhere it was checked holds NaN, for the caller to use the exact function there.
struct LinearPieces {
  std::vector<float> data;   // pairs; empty: not built
  float low = 0.0f, high = 0.0f;
  int shift = 23;
  uint32_t key_min = 0;
};
void BuildLinearPieces(const std::function<double(double)>& f, float low, float high, int bits, double tolerance,
                       LinearPieces* out);

class FloatEncoder {
 public:
  // Codes 0 to max_code of the inverse of curve (a rising decoding curve).
  void Build(const ToneCurve& curve, uint32_t max_code);

  // Encode for n values at once, to within one code of Encode: the fractional code interpolated
  // linearly in the value's bucket, rounded. No branch, so the loop vectorizes.
  void EncodeBlock(const float* __restrict in, uint32_t* __restrict out, uint32_t n) const noexcept {
    if (!lerp_.empty()) {
      const Piece* __restrict pieces = lerp_.data();
      const float low = lerp_low_, high = lerp_high_, top = float(max_code_);
      const int shift = lerp_shift_;
      const uint32_t key_min = lerp_key_min_, mask = ~((1u << shift) - 1u);
      for (uint32_t i = 0; i < n; ++i) {
        const float linear = in[i];
        const float x = linear > low ? (linear < high ? linear : high) : low;   // NaN: low
        const uint32_t bits = std::bit_cast<uint32_t>(x);
        const Piece& p = pieces[(bits >> shift) - key_min];
        const float f = p.code + (x - std::bit_cast<float>(bits & mask)) * p.slope + 0.5f;
        out[i] = uint32_t(f < top ? f : top);
      }
      return;
    }
    if (cells_.empty()) {
      for (uint32_t i = 0; i < n; ++i) out[i] = Encode(in[i]);
      return;
    }
    const Cell* __restrict cells = cells_.data();
    const float low = low_, high = high_;
    const int shift = shift_;
    const uint32_t key_min = key_min_;
    for (uint32_t i = 0; i < n; ++i) {
      const float linear = in[i];
      const float x = linear > low ? (linear < high ? linear : high) : low;
      const Cell& c = cells[(std::bit_cast<uint32_t>(x) >> shift) - key_min];
      out[i] = c.code + uint32_t(x >= c.threshold[0]) + uint32_t(x >= c.threshold[1]) + uint32_t(x >= c.threshold[2]);
    }
  }

  // The interpolated pieces for the whole-pixel kernels; false when there are none.
  bool Pieces(KernelEncoder* out) const noexcept {
    if (lerp_.empty()) return false;
    *out = {&lerp_.front().code, lerp_low_, lerp_high_, float(max_code_), lerp_shift_, lerp_key_min_};
    return true;
  }

  uint32_t Encode(float linear) const noexcept {
    if (!cells_.empty()) {
      // Each cell holds at most three decision points, each as the smallest float at or above it, so
      // comparisons of the float decide exactly as comparisons in double would.
      const float x = linear > low_ ? (linear < high_ ? linear : high_) : low_;   // NaN: low_
      const Cell& c = cells_[(std::bit_cast<uint32_t>(x) >> shift_) - key_min_];
      return c.code + uint32_t(x >= c.threshold[0]) + uint32_t(x >= c.threshold[1]) + uint32_t(x >= c.threshold[2]);
    }
    float f;
    if (codes_.Lookup(linear, &f)) {
      // f is the fractional code to far better than band_; only a value that close to a decision point
      // (a half code) needs the exact decision.
      const float h = f + 0.5f;
      const uint32_t code = uint32_t(h > 0.0f ? h : 0.0f);
      const float r = h - float(code);
      if (h >= band_ && r >= band_ && r <= 1.0f - band_) return code < max_code_ ? code : max_code_;
    }
    return exact_.Encode(double(linear));
  }

 private:
  static constexpr std::size_t kPointsPerCell = 3;
  struct alignas(16) Cell {
    uint32_t code;                       // the code at the cell's lowest value
    float threshold[kPointsPerCell];     // the decision points inside the cell, then +inf
  };
  bool BuildCells(const std::vector<double>& points);
  bool BuildPieces(const std::vector<double>& points);

  struct Piece {
    float code;    // the fractional code at the bucket's lowest value
    float slope;   // codes per unit of value inside the bucket
  };
  std::vector<Piece> lerp_;   // empty: no table within a third of a code fits
  float lerp_low_ = 0.0f, lerp_high_ = 1.0f;
  uint32_t lerp_key_min_ = 0;
  int lerp_shift_ = 23;

  std::vector<Cell> cells_;   // empty: no fine enough table fits, the pieces below serve
  float low_ = 0.0f, high_ = 1.0f;
  uint32_t key_min_ = 0;
  int shift_ = 0;
  FloatCurve codes_;    // the fractional code of a linear value
  CodeEncoder exact_;   // decision points in double
  float band_ = 0.5f;
  uint32_t max_code_ = 0;
};

}  // namespace corvane::kro
