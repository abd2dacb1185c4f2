#include "platform/kro/FloatKernel.h"
#include "platform/kro/KernelLanes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace corvane::kro {

namespace {

constexpr double kTolerance = 2e-7;   // relative, as the kernel evaluates a piece: about two roundings
constexpr double kPreciseTolerance = 3e-9;   // relative, the same pieces in double
constexpr uint32_t kMagnitude = 0x7fffffffu;
constexpr uint32_t kOffsetMask = (1u << FloatPieces::kShift) - 1u;

// The offset of a magnitude from its bucket's start, exactly (the two share the exponent).
inline float Offset(uint32_t magnitude) noexcept {
  return std::bit_cast<float>(magnitude) - std::bit_cast<float>(magnitude & ~kOffsetMask);
}

inline float Cubic(const float* c, float u) noexcept {
  return std::fma(std::fma(std::fma(c[3], u, c[2]), u, c[1]), u, c[0]);
}

inline float FloatOfKey(uint32_t key) noexcept { return std::bit_cast<float>(key << FloatPieces::kShift); }

}  // namespace

void FloatPieces::Build(const std::function<double(double)>& exact, const std::vector<double>& breaks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  key_min_ = std::bit_cast<uint32_t>(kLow) >> kShift;
  count_ = (std::bit_cast<uint32_t>(kHigh) >> kShift) - key_min_;
  cells_.assign(std::size_t(count_ + 1) * 8, nan);
  precise_.assign(std::size_t(count_ + 1) * 8, std::numeric_limits<double>::quiet_NaN());
  usable_ = 0;
  // Each side in the magnitude u: the curve at u, then at -u (its own pieces, so that a curve that is
  // not odd below 0, a linear extension say, is served too).
  for (const double sign : {1.0, -1.0}) {
    auto side = [&](double u) { return exact(sign * u); };
    auto slope = [&](double u) {
      const double d = u * 1e-6;
      return (side(u + d) - side(u - d)) / (2 * d);
    };
    float* cells = cells_.data() + (sign > 0 ? 0 : std::size_t(count_ + 1) * 4);
    double* precise_cells = precise_.data() + (sign > 0 ? 0 : std::size_t(count_ + 1) * 4);
    // Hermite pieces from the values and slopes at the buckets' ends (shared by neighbours), in the
    // offset u - x0: the bucket's width h is a power of two, so scaling by it is exact.
    double x0 = kLow, f0 = side(x0), s0 = slope(x0);
    for (uint32_t b = 0; b < count_; ++b) {
      const double x1 = FloatOfKey(key_min_ + b + 1);
      const double h = x1 - x0;
      const double f1 = side(x1), s1 = slope(x1);
      const double d0 = s0 * h, d1 = s1 * h;
      const double e[4] = {f0, s0, (3 * (f1 - f0) - 2 * d0 - d1) / (h * h), (2 * (f0 - f1) + d0 + d1) / (h * h * h)};
      const float c[4] = {float(e[0]), float(e[1]), float(e[2]), float(e[3])};
      bool ok = std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]) && std::isfinite(c[3]);
      // A curve crossing 0 inside the bucket has no relative bound there (one that is 0 throughout does).
      ok = ok && ((f0 > 0 && f1 > 0) || (f0 < 0 && f1 < 0) || (f0 == 0 && f1 == 0));
      for (double at : breaks) {
        const double magnitude = std::fabs(at);
        if (magnitude >= x0 * (1 - 1e-5) && magnitude <= x1 * (1 + 1e-5)) ok = false;
      }
      // Checked as the kernel computes it, and in double: across the bucket and at its last float.
      bool precise = ok;
      for (int k = 0; k < 9 && (ok || precise); ++k) {
        const float x = k < 8 ? float(x0 + h * (2 * k + 1) / 16.0) : std::nextafter(float(x1), 0.0f);
        const double want = side(double(x));
        const double bound = std::max(std::fabs(want), 1e-30);
        const uint32_t magnitude = std::bit_cast<uint32_t>(x);
        const float got = Cubic(c, Offset(magnitude));
        ok = ok && std::isfinite(want) && std::fabs(double(got) - want) <= kTolerance * bound;
        const double u = double(x) - double(std::bit_cast<float>(magnitude & ~kOffsetMask));
        const double precise_got = ((e[3] * u + e[2]) * u + e[1]) * u + e[0];
        precise = precise && std::isfinite(want) && std::fabs(precise_got - want) <= kPreciseTolerance * bound;
      }
      if (ok) {
        std::copy(c, c + 4, cells + std::ptrdiff_t(b) * 4);
        usable_ += sign > 0;
      }
      if (precise) std::copy(e, e + 4, precise_cells + std::ptrdiff_t(b) * 4);
      x0 = x1;
      f0 = f1;
      s0 = s1;
    }
  }
  const double zero = exact(0.0);
  at_zero_ = zero == exact(-0.0) && std::isfinite(float(zero)) ? float(zero) : nan;
  precise_zero_ = std::isfinite(at_zero_) ? zero : std::numeric_limits<double>::quiet_NaN();
}

bool FloatPieces::Lookup(float x, float* y) const noexcept {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  *y = (bits & kMagnitude) == 0 ? at_zero_ : Cubic(&cells_[Bucket(bits)], Offset(bits & kMagnitude));
  return std::isfinite(*y);
}

FloatKernelCurve KernelCurve(const FloatPieces& pieces) noexcept {
  return {pieces.cells(), pieces.key_min(), pieces.count(), pieces.at_zero()};
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

namespace {


struct CurveLanes {
  const float* cells;
  __m256i key_min, count, negative_offset;
  __m256 zero;
};

TINTWELL_AVX2 inline void Prepare(const FloatKernelCurve& c, CurveLanes& l) noexcept {
  l.cells = c.cells;
  l.key_min = _mm256_set1_epi32(int(c.key_min));
  l.count = _mm256_set1_epi32(int(c.count));
  l.negative_offset = _mm256_set1_epi32(int(c.count + 1));
  l.zero = _mm256_set1_ps(c.at_zero);
}

// Eight values through a curve's pieces; NaN where the exact path must serve.
TINTWELL_AVX2 inline __m256 Pieces(const CurveLanes& c, __m256 x) noexcept {
  const __m256i bits = _mm256_castps_si256(x);
  const __m256i magnitude = _mm256_and_si256(bits, _mm256_set1_epi32(int(kMagnitude)));
  // Out of range (zero and tiny values wrap around, large ones, NaN, infinities): the NaN bucket of
  // the value's sign. Indices in units of four floats.
  __m256i index =
      _mm256_min_epu32(_mm256_sub_epi32(_mm256_srli_epi32(magnitude, FloatPieces::kShift), c.key_min), c.count);
  index = _mm256_add_epi32(index, _mm256_and_si256(_mm256_srai_epi32(bits, 31), c.negative_offset));
  index = _mm256_slli_epi32(index, 2);
  // Two lanes a 64-bit move, split in general registers.
  const __m128i lo = _mm256_castsi256_si128(index), hi = _mm256_extracti128_si256(index, 1);
  const uint64_t q0 = uint64_t(_mm_cvtsi128_si64(lo)), q1 = uint64_t(_mm_extract_epi64(lo, 1));
  const uint64_t q2 = uint64_t(_mm_cvtsi128_si64(hi)), q3 = uint64_t(_mm_extract_epi64(hi, 1));
  const float* p = c.cells;
  auto row = [p](uint64_t at) { return _mm_loadu_ps(p + uint32_t(at)); };
  // The four coefficients of each lane's bucket: eight 16-byte loads, transposed.
  const __m256 a0 = _mm256_insertf128_ps(_mm256_castps128_ps256(row(q0)), row(q2), 1);
  const __m256 a1 = _mm256_insertf128_ps(_mm256_castps128_ps256(row(q0 >> 32)), row(q2 >> 32), 1);
  const __m256 a2 = _mm256_insertf128_ps(_mm256_castps128_ps256(row(q1)), row(q3), 1);
  const __m256 a3 = _mm256_insertf128_ps(_mm256_castps128_ps256(row(q1 >> 32)), row(q3 >> 32), 1);
  const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
  const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
  const __m256 c0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 c1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 c2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 c3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 start = _mm256_castsi256_ps(_mm256_and_si256(magnitude, _mm256_set1_epi32(int(~kOffsetMask))));
  const __m256 u = _mm256_sub_ps(_mm256_castsi256_ps(magnitude), start);
  const __m256 y = _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_fmadd_ps(c3, u, c2), u, c1), u, c0);
  // +-0: the curve's value at 0.
  const __m256 zero = _mm256_castsi256_ps(_mm256_cmpeq_epi32(magnitude, _mm256_setzero_si256()));
  return _mm256_blendv_ps(y, c.zero, zero);
}

// For each mask of flagged lanes (lane (p & 1) * 4 + p / 2 holds pixel p of a group): the flagged
// pixels in order, and how many.
struct FlaggedPixels {
  uint8_t pixel[8];
  uint8_t count;
};
constexpr std::array<FlaggedPixels, 256> MakeFlaggedPixels() {
  std::array<FlaggedPixels, 256> table{};
  for (int mask = 0; mask < 256; ++mask) {
    FlaggedPixels& entry = table[std::size_t(mask)];
    for (int p = 0; p < 8; ++p) {
      if ((mask >> ((p & 1) * 4 + p / 2)) & 1) entry.pixel[entry.count++] = uint8_t(p);
    }
  }
  return table;
}
constexpr std::array<FlaggedPixels, 256> kFlaggedPixels = MakeFlaggedPixels();

// The identity within the limit; NaN beyond it.
TINTWELL_AVX2 inline __m256 Limited(__m256 x, __m256 limit) noexcept {
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
  return _mm256_or_ps(x, _mm256_cmp_ps(magnitude, limit, _CMP_NLE_UQ));
}

}  // namespace

TINTWELL_AVX2 uint32_t RunFloatToFloatKernel(const FloatKernel& k, const float* source, float* destination,
                                             uint32_t count, uint32_t* flagged, uint32_t* flagged_count) noexcept {
  // Stage by stage over planes of a short run of pixels: each stage's groups of eight are independent,
  // so the processor overlaps their table loads instead of waiting on one pixel's whole chain.
  constexpr uint32_t kRun = 32;
  alignas(32) float plane[4][kRun];   // alpha, then the three channels (lanes of a group: pixels 0 2 4 6 1 3 5 7)
  alignas(32) float out[3][kRun];
  alignas(32) float bad[kRun];
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  // The matrix's lanes, with magnitudes for the cancellation test; with every row's coefficients of one
  // sign, only negative channels can make terms cancel.
  __m256 m[9], am[9], o[3], ao[3];
  for (int j = 0; j < 9; ++j) {
    m[j] = _mm256_set1_ps(k.m[j]);
    am[j] = _mm256_andnot_ps(sign, m[j]);
  }
  for (int j = 0; j < 3; ++j) {
    o[j] = _mm256_set1_ps(k.o[j]);
    ao[j] = _mm256_andnot_ps(sign, o[j]);
  }
  bool one_sign = true;
  for (int c = 0; c < 3; ++c) {
    const float row[4] = {k.m[c * 3], k.m[c * 3 + 1], k.m[c * 3 + 2], k.o[c]};
    one_sign = one_sign && (std::all_of(row, row + 4, [](float v) { return v >= 0.0f; }) ||
                            std::all_of(row, row + 4, [](float v) { return v <= 0.0f; }));
  }
  const uint32_t done = count & ~7u;
  uint32_t n_flagged = 0;
  for (uint32_t run = 0; run < done; run += kRun) {
    const uint32_t n = std::min(kRun, done - run);
    const float* src = source + std::size_t(run) * 4;
    float* dst = destination + std::size_t(run) * 4;
    for (uint32_t i = 0; i < n; i += 8) {
      __m256 ch[4];
      LoadChannels(src + std::size_t(i) * 4, ch);
      for (int c = 0; c < 4; ++c) _mm256_store_ps(plane[c] + i, ch[c]);
    }
    for (int c = 0; c < 3; ++c) {
      float* p = plane[1 + c];
      if (k.decode[c].cells == nullptr) {
        const __m256 limit = _mm256_set1_ps(k.limit);
        for (uint32_t i = 0; i < n; i += 8) _mm256_store_ps(p + i, Limited(_mm256_load_ps(p + i), limit));
      } else {
        CurveLanes l;
        Prepare(k.decode[c], l);
        for (uint32_t i = 0; i < n; i += 8) _mm256_store_ps(p + i, Pieces(l, _mm256_load_ps(p + i)));
      }
    }
    if (k.scale_pieces) {
      // The compression's scale over the largest channel; NaN past the pieces (and in their unusable ones).
      const __m256 low = _mm256_set1_ps(k.scale_low), high = _mm256_set1_ps(k.scale_high);
      const __m128i shift = _mm_cvtsi32_si128(k.scale_shift);
      const __m256i key_min = _mm256_set1_epi32(int(k.scale_key_min));
      const __m256i mask = _mm256_set1_epi32(int(~((1u << k.scale_shift) - 1u)));
      for (uint32_t i = 0; i < n; i += 8) {
        const __m256 r = _mm256_load_ps(plane[1] + i), g = _mm256_load_ps(plane[2] + i), b = _mm256_load_ps(plane[3] + i);
        __m256 top = _mm256_max_ps(r, _mm256_max_ps(g, b));
        const __m256 over = _mm256_cmp_ps(top, high, _CMP_GT_OQ);
        top = _mm256_min_ps(_mm256_max_ps(top, low), high);   // NaN: low
        const __m256i bits = _mm256_castps_si256(top);
        const __m256i index = _mm256_sub_epi32(_mm256_srl_epi32(bits, shift), key_min);
        const __m256 value = _mm256_i32gather_ps(k.scale_pieces, index, 8);
        const __m256 slope = _mm256_i32gather_ps(k.scale_pieces + 1, index, 8);
        const __m256 start = _mm256_castsi256_ps(_mm256_and_si256(bits, mask));
        const __m256 scale = _mm256_or_ps(_mm256_fmadd_ps(_mm256_sub_ps(top, start), slope, value), over);
        _mm256_store_ps(plane[1] + i, _mm256_mul_ps(r, scale));
        _mm256_store_ps(plane[2] + i, _mm256_mul_ps(g, scale));
        _mm256_store_ps(plane[3] + i, _mm256_mul_ps(b, scale));
      }
    }
    {
      // The matrix. The decoded values (within 2e-7) and the matrix's roundings carry up to 4.4e-7 of
      // the sum of the terms' magnitudes; a result below a quarter of that sum could carry more than
      // 1.8e-6 of itself, so it is flagged.
      const __m256 four = _mm256_set1_ps(4.0f);
      for (uint32_t i = 0; i < n; i += 8) {
        const __m256 r = _mm256_load_ps(plane[1] + i), g = _mm256_load_ps(plane[2] + i), b = _mm256_load_ps(plane[3] + i);
        __m256 v[3];
        for (int c = 0; c < 3; ++c) {
          v[c] = _mm256_fmadd_ps(m[c * 3], r, _mm256_fmadd_ps(m[c * 3 + 1], g, _mm256_fmadd_ps(m[c * 3 + 2], b, o[c])));
          _mm256_store_ps(out[c] + i, v[c]);
        }
        __m256 flag = _mm256_setzero_ps();
        if (!one_sign || _mm256_movemask_ps(_mm256_or_ps(r, _mm256_or_ps(g, b))) != 0) {
          const __m256 ar = _mm256_andnot_ps(sign, r), ag = _mm256_andnot_ps(sign, g), ab = _mm256_andnot_ps(sign, b);
          for (int c = 0; c < 3; ++c) {
            const __m256 terms =
                _mm256_fmadd_ps(am[c * 3], ar, _mm256_fmadd_ps(am[c * 3 + 1], ag, _mm256_fmadd_ps(am[c * 3 + 2], ab, ao[c])));
            flag = _mm256_or_ps(flag, _mm256_cmp_ps(_mm256_mul_ps(_mm256_andnot_ps(sign, v[c]), four), terms, _CMP_LT_OQ));
          }
        }
        _mm256_store_ps(bad + i, flag);
      }
    }
    for (int c = 0; c < 3; ++c) {
      if (k.encode[c].cells == nullptr) continue;
      CurveLanes l;
      Prepare(k.encode[c], l);
      for (uint32_t i = 0; i < n; i += 8) _mm256_store_ps(out[c] + i, Pieces(l, _mm256_load_ps(out[c] + i)));
    }
    for (uint32_t i = 0; i < n; i += 8) {
      const __m256 alpha = _mm256_load_ps(plane[0] + i);
      const __m256 r = _mm256_load_ps(out[0] + i), g = _mm256_load_ps(out[1] + i), b = _mm256_load_ps(out[2] + i);
      // NaN (from any stage) and infinities: flagged.
      __m256 flag = _mm256_load_ps(bad + i);
      flag = _mm256_or_ps(flag, _mm256_cmp_ps(_mm256_andnot_ps(sign, r), infinity, _CMP_NLT_UQ));
      flag = _mm256_or_ps(flag, _mm256_cmp_ps(_mm256_andnot_ps(sign, g), infinity, _CMP_NLT_UQ));
      flag = _mm256_or_ps(flag, _mm256_cmp_ps(_mm256_andnot_ps(sign, b), infinity, _CMP_NLT_UQ));
      const __m256 w0 = _mm256_unpacklo_ps(alpha, r), w1 = _mm256_unpackhi_ps(alpha, r);
      const __m256 w2 = _mm256_unpacklo_ps(g, b), w3 = _mm256_unpackhi_ps(g, b);
      const __m256 q[4] = {_mm256_shuffle_ps(w0, w2, _MM_SHUFFLE(1, 0, 1, 0)), _mm256_shuffle_ps(w0, w2, _MM_SHUFFLE(3, 2, 3, 2)),
                           _mm256_shuffle_ps(w1, w3, _MM_SHUFFLE(1, 0, 1, 0)), _mm256_shuffle_ps(w1, w3, _MM_SHUFFLE(3, 2, 3, 2))};
      float* d = dst + std::size_t(i) * 4;
      for (int j = 0; j < 4; ++j) _mm256_storeu_ps(d + j * 8, q[j]);
      // The flagged pixels' indices, in order, without a branch per pixel.
      const int mask = _mm256_movemask_ps(flag);
      if (mask != 0) {
        const FlaggedPixels& list = kFlaggedPixels[std::size_t(mask)];
        for (int j = 0; j < 8; ++j) flagged[n_flagged + j] = run + i + list.pixel[j];
        n_flagged += list.count;
      }
    }
  }
  *flagged_count = n_flagged;
  return done;
}

#else

uint32_t RunFloatToFloatKernel(const FloatKernel&, const float*, float*, uint32_t, uint32_t*,
                               uint32_t* flagged_count) noexcept {
  *flagged_count = 0;
  return 0;
}

#endif

}  // namespace corvane::kro
