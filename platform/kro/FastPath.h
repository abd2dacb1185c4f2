// Single-precision tables of the fast path for matrix-shaper pairs.
//
// FloatCurve: a smooth curve as cubic pieces on buckets of a float's exponent and top mantissa bits over
// [2^-24, 2^10). The offset inside a bucket is exact (a power-of-two width), so one piece costs a few
// roundings of single precision. Pieces are checked against the exact curve when built; a value outside
// the range, in an unusable piece (a break of the curve) or NaN is left to the caller's exact curve.
//
// FloatEncoder: linear light to integer codes, exact: the decision points (the decoded midpoints between
// codes) as floats in buckets of the value's bits, one word per bucket where a fine enough table fits,
// else up to three points per cell, else a guess from pieces corrected against the points in double.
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

  // Encode for n values at once, each exactly as Encode.
  void EncodeBlock(const float* __restrict in, uint32_t* __restrict out, uint32_t n) const noexcept {
    if (!words_.empty()) {
      const uint32_t* __restrict words = words_.data();
      const float low = words_low_, high = words_high_;
      const int shift = words_shift_;
      const uint32_t key_min = words_key_min_, offset_mask = (1u << shift) - 1u;
      for (uint32_t i = 0; i < n; ++i) {
        const float linear = in[i];
        const float x = linear > low ? (linear < high ? linear : high) : low;   // NaN: low
        const uint32_t bits = std::bit_cast<uint32_t>(x);
        const uint32_t word = words[(bits >> shift) - key_min];
        out[i] = (word & 0xffffu) + uint32_t((bits & offset_mask) >= (word >> 16));
      }
      return;
    }
    for (uint32_t i = 0; i < n; ++i) out[i] = Encode(in[i]);
  }

  // The bucket words for the whole-pixel kernels; false when no table of one point per bucket fits.
  bool Words(KernelEncoder* out) const noexcept {
    if (words_.empty()) return false;
    *out = {words_.data(), words_low_, words_high_, words_shift_, words_key_min_};
    return true;
  }

  uint32_t Encode(float linear) const noexcept {
    if (!words_.empty()) {
      const float x = linear > words_low_ ? (linear < words_high_ ? linear : words_high_) : words_low_;
      const uint32_t bits = std::bit_cast<uint32_t>(x);
      const uint32_t word = words_[(bits >> words_shift_) - words_key_min_];
      return (word & 0xffffu) + uint32_t((bits & ((1u << words_shift_) - 1u)) >= (word >> 16));
    }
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
      // Far beyond white (where the pieces extend the curve) the exact encoder decides: such a code
      // does not fit the integer.
      const float h = f + 0.5f;
      if (h < float(max_code_) + 1.0f) {
        const uint32_t code = uint32_t(h > 0.0f ? h : 0.0f);
        const float r = h - float(code);
        if (h >= band_ && r >= band_ && r <= 1.0f - band_) return code < max_code_ ? code : max_code_;
      }
    }
    return exact_.Encode(double(linear));
  }

 private:
  static constexpr std::size_t kPointsPerCell = 3;
  struct alignas(16) Cell {
    uint32_t code;                       // the code at the cell's lowest value
    float threshold[kPointsPerCell];     // the decision points inside the cell, then +inf
  };
  bool BuildCells(const std::vector<float>& up);
  bool BuildWords(const std::vector<float>& up);

  // One word per bucket holding at most one decision point: the code at the bucket's lowest value
  // (low 16 bits), the point's offset in the float's low bits (high 16 bits; 1 << shift: none).
  // Every octave has the buckets of the finest one. Octaves with sparser points could take wider
  // buckets (for 16-bit sRGB codes 224 KiB instead of 1.25 MiB), but then finding an octave's width
  // costs the kernels more than the smaller table saves: either size misses L1 on nearly every read,
  // and the 16-bit kernels are bound by those refills, not by L2.
  std::vector<uint32_t> words_;   // empty: no such table fits, the cells below serve
  float words_low_ = 0.0f, words_high_ = 1.0f;
  uint32_t words_key_min_ = 0;
  int words_shift_ = 23;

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
