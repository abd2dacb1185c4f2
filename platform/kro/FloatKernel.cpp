#include "platform/kro/FloatKernel.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace corvane::kro {

namespace {

constexpr double kTolerance = 2e-7;   // relative, as the kernel evaluates a piece: about two roundings
constexpr uint32_t kMagnitude = 0x7fffffffu;
constexpr uint32_t kOffsetMask = (1u << FloatPieces::kShift) - 1u;
constexpr uint32_t kOne = 0x3f800000u;

// The offset inside a bucket, exactly: the bits below the bucket's as the mantissa of a float in [1, 2).
inline float Offset(uint32_t magnitude) noexcept {
  return std::bit_cast<float>(((magnitude & kOffsetMask) << (23 - FloatPieces::kShift)) | kOne) - 1.0f;
}

inline float Cubic(const float* c, float t) noexcept {
  return std::fma(std::fma(std::fma(c[3], t, c[2]), t, c[1]), t, c[0]);
}

inline float FloatOfKey(uint32_t key) noexcept { return std::bit_cast<float>(key << FloatPieces::kShift); }

}  // namespace

void FloatPieces::Build(const std::function<double(double)>& exact, const std::vector<double>& breaks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  key_min_ = std::bit_cast<uint32_t>(kLow) >> kShift;
  count_ = (std::bit_cast<uint32_t>(kHigh) >> kShift) - key_min_;
  cells_.assign(std::size_t(count_ + 1) * 4, nan);
  usable_ = 0;
  auto slope = [&](double x) {
    const double d = x * 1e-6;
    return (exact(x + d) - exact(x - d)) / (2 * d);
  };
  // Hermite pieces from the values and slopes at the buckets' ends (shared by neighbours).
  double x0 = kLow, f0 = exact(x0), s0 = slope(x0);
  for (uint32_t b = 0; b < count_; ++b) {
    const double x1 = FloatOfKey(key_min_ + b + 1);
    const double h = x1 - x0;
    const double f1 = exact(x1), s1 = slope(x1);
    const double d0 = s0 * h, d1 = s1 * h;
    const float c[4] = {float(f0), float(d0), float(3 * (f1 - f0) - 2 * d0 - d1), float(2 * (f0 - f1) + d0 + d1)};
    bool ok = std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]) && std::isfinite(c[3]);
    for (double at : breaks) {
      if (at >= x0 * (1 - 1e-5) && at <= x1 * (1 + 1e-5)) ok = false;
    }
    // Checked as the kernel computes it: across the bucket and at its last float.
    for (int k = 0; k < 9 && ok; ++k) {
      const float x = k < 8 ? float(x0 + h * (2 * k + 1) / 16.0) : std::nextafter(float(x1), 0.0f);
      const double want = exact(double(x));
      const float got = Cubic(c, Offset(std::bit_cast<uint32_t>(x)));
      ok = std::isfinite(want) && std::fabs(double(got) - want) <= kTolerance * std::max(std::fabs(want), 1e-30);
    }
    if (ok) {
      std::copy(c, c + 4, cells_.begin() + std::ptrdiff_t(b) * 4);
      ++usable_;
    }
    x0 = x1;
    f0 = f1;
    s0 = s1;
  }
  // Negatives mirror their magnitude up to the first bucket where the curve is not odd.
  mirror_bits_ = std::bit_cast<uint32_t>(kHigh);
  for (uint32_t b = 0; b < count_; ++b) {
    const float lo = FloatOfKey(key_min_ + b), hi = FloatOfKey(key_min_ + b + 1);
    bool odd = true;
    for (float x : {lo, 0.5f * (lo + hi), std::nextafter(hi, 0.0f)}) {
      const double y = exact(double(x)), z = exact(-double(x));
      odd = odd && std::fabs(y + z) <= 1e-12 * std::fabs(y);
    }
    if (!odd) {
      mirror_bits_ = std::bit_cast<uint32_t>(lo);
      break;
    }
  }
  const double zero = exact(0.0);
  at_zero_ = zero == exact(-0.0) && std::isfinite(float(zero)) ? float(zero) : nan;
}

bool FloatPieces::Lookup(float x, float* y) const noexcept {
  const uint32_t bits = std::bit_cast<uint32_t>(x), magnitude = bits & kMagnitude;
  float v = at_zero_;
  if (magnitude != 0) {
    const uint32_t index = std::min((magnitude >> kShift) - key_min_, count_);
    v = Cubic(&cells_[std::size_t(index) * 4], Offset(magnitude));
    if (bits >> 31) v = magnitude < mirror_bits_ ? -v : std::numeric_limits<float>::quiet_NaN();
  }
  *y = v;
  return std::isfinite(v);
}

FloatKernelCurve KernelCurve(const FloatPieces& pieces) noexcept {
  return {pieces.cells(), pieces.key_min(), pieces.count(), pieces.mirror_bits(), pieces.at_zero()};
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

namespace {

#define TINTWELL_AVX2 __attribute__((target("avx2,fma")))

struct CurveLanes {
  const float* cells;
  __m256i key_min, count, mirror_below;   // mirror_below: the mirror's bits less one
  __m256 zero;
};

TINTWELL_AVX2 inline void Prepare(const FloatKernelCurve& c, CurveLanes& l) noexcept {
  l.cells = c.cells;
  l.key_min = _mm256_set1_epi32(int(c.key_min));
  l.count = _mm256_set1_epi32(int(c.count));
  l.mirror_below = _mm256_set1_epi32(int(c.mirror_bits) - 1);
  l.zero = _mm256_set1_ps(c.at_zero);
}

// Eight values through a curve's pieces; NaN where the exact path must serve.
TINTWELL_AVX2 inline __m256 Pieces(const CurveLanes& c, __m256 x) noexcept {
  const __m256i bits = _mm256_castps_si256(x);
  const __m256i magnitude = _mm256_and_si256(bits, _mm256_set1_epi32(int(kMagnitude)));
  // Out of range (zero and tiny values wrap around, large ones, NaN, infinities): the NaN bucket.
  const __m256i index =
      _mm256_min_epu32(_mm256_sub_epi32(_mm256_srli_epi32(magnitude, FloatPieces::kShift), c.key_min), c.count);
  alignas(32) int32_t at[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_slli_epi32(index, 2));
  // The four coefficients of each lane's bucket: eight 16-byte loads, transposed.
  const float* p = c.cells;
  const __m256 a0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + at[0])), _mm_loadu_ps(p + at[4]), 1);
  const __m256 a1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + at[1])), _mm_loadu_ps(p + at[5]), 1);
  const __m256 a2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + at[2])), _mm_loadu_ps(p + at[6]), 1);
  const __m256 a3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + at[3])), _mm_loadu_ps(p + at[7]), 1);
  const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
  const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
  const __m256 c0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 c1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 c2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 c3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256i offset_bits = _mm256_or_si256(
      _mm256_slli_epi32(_mm256_and_si256(magnitude, _mm256_set1_epi32(int(kOffsetMask))), 23 - FloatPieces::kShift),
      _mm256_set1_epi32(int(kOne)));
  const __m256 t = _mm256_sub_ps(_mm256_castsi256_ps(offset_bits), _mm256_set1_ps(1.0f));
  __m256 y = _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_fmadd_ps(c3, t, c2), t, c1), t, c0);
  // Negatives: the mirrored value below the mirror, NaN beyond it.
  const __m256 negative = _mm256_castsi256_ps(_mm256_srai_epi32(bits, 31));
  y = _mm256_xor_ps(y, _mm256_and_ps(negative, _mm256_set1_ps(-0.0f)));
  const __m256 beyond = _mm256_and_ps(negative, _mm256_castsi256_ps(_mm256_cmpgt_epi32(magnitude, c.mirror_below)));
  y = _mm256_or_ps(y, beyond);
  // +-0: the curve's value at 0.
  const __m256 zero = _mm256_castsi256_ps(_mm256_cmpeq_epi32(magnitude, _mm256_setzero_si256()));
  return _mm256_blendv_ps(y, c.zero, zero);
}

// The identity within the limit; NaN beyond it.
TINTWELL_AVX2 inline __m256 Limited(__m256 x, __m256 limit) noexcept {
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
  return _mm256_or_ps(x, _mm256_cmp_ps(magnitude, limit, _CMP_NLE_UQ));
}

}  // namespace

TINTWELL_AVX2 uint32_t RunFloatToFloatKernel(const FloatKernel& k, const float* source, float* destination,
                                             uint32_t count, uint32_t* flagged, uint32_t* flagged_count) noexcept {
  CurveLanes decode[3], encode[3];
  bool decode_identity[3], encode_identity[3];
  for (int c = 0; c < 3; ++c) {
    decode_identity[c] = k.decode[c].cells == nullptr;
    encode_identity[c] = k.encode[c].cells == nullptr;
    Prepare(k.decode[c], decode[c]);
    Prepare(k.encode[c], encode[c]);
  }
  __m256 m[9], am[9], o[3], ao[3];
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (int i = 0; i < 9; ++i) {
    m[i] = _mm256_set1_ps(k.m[i]);
    am[i] = _mm256_andnot_ps(sign, m[i]);
  }
  for (int i = 0; i < 3; ++i) {
    o[i] = _mm256_set1_ps(k.o[i]);
    ao[i] = _mm256_andnot_ps(sign, o[i]);
  }
  const __m256 limit = _mm256_set1_ps(k.limit);
  const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256 scale_low = _mm256_set1_ps(k.scale_low), scale_high = _mm256_set1_ps(k.scale_high);
  const __m128i scale_shift = _mm_cvtsi32_si128(k.scale_shift);
  const __m256i scale_key_min = _mm256_set1_epi32(int(k.scale_key_min));
  const __m256i scale_mask = _mm256_set1_epi32(int(~((1u << k.scale_shift) - 1u)));

  const uint32_t done = count & ~7u;
  uint32_t n_flagged = 0;
  for (uint32_t i = 0; i < done; i += 8) {
    const float* s = source + std::size_t(i) * 4;
    const __m256 p0 = _mm256_loadu_ps(s), p1 = _mm256_loadu_ps(s + 8), p2 = _mm256_loadu_ps(s + 16),
                 p3 = _mm256_loadu_ps(s + 24);
    // Planes of the eight pixels, lanes holding pixels 0 2 4 6 1 3 5 7.
    const __m256 u0 = _mm256_unpacklo_ps(p0, p1), u1 = _mm256_unpackhi_ps(p0, p1);
    const __m256 u2 = _mm256_unpacklo_ps(p2, p3), u3 = _mm256_unpackhi_ps(p2, p3);
    const __m256 alpha = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 rgb[3] = {_mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(3, 2, 3, 2)), _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 1, 0)),
                     _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(3, 2, 3, 2))};
    for (int c = 0; c < 3; ++c) rgb[c] = decode_identity[c] ? Limited(rgb[c], limit) : Pieces(decode[c], rgb[c]);

    if (k.scale_pieces) {
      // The compression's scale over the largest channel; NaN past the pieces (and in their unusable ones).
      __m256 top = _mm256_max_ps(rgb[0], _mm256_max_ps(rgb[1], rgb[2]));
      const __m256 over = _mm256_cmp_ps(top, scale_high, _CMP_GT_OQ);
      top = _mm256_min_ps(_mm256_max_ps(top, scale_low), scale_high);   // NaN: low
      const __m256i bits = _mm256_castps_si256(top);
      const __m256i index = _mm256_sub_epi32(_mm256_srl_epi32(bits, scale_shift), scale_key_min);
      const __m256 value = _mm256_i32gather_ps(k.scale_pieces, index, 8);
      const __m256 slope = _mm256_i32gather_ps(k.scale_pieces + 1, index, 8);
      const __m256 start = _mm256_castsi256_ps(_mm256_and_si256(bits, scale_mask));
      const __m256 scale = _mm256_or_ps(_mm256_fmadd_ps(_mm256_sub_ps(top, start), slope, value), over);
      for (__m256& v : rgb) v = _mm256_mul_ps(v, scale);
    }

    // The matrix; a result smaller than half the sum of its terms' magnitudes would carry the decoded
    // values' rounding too far, so it is flagged.
    const __m256 ar = _mm256_andnot_ps(sign, rgb[0]), ag = _mm256_andnot_ps(sign, rgb[1]),
                 ab = _mm256_andnot_ps(sign, rgb[2]);
    __m256 bad = _mm256_setzero_ps();
    __m256 out[3];
    for (int c = 0; c < 3; ++c) {
      const __m256 v = _mm256_fmadd_ps(m[c * 3], rgb[0], _mm256_fmadd_ps(m[c * 3 + 1], rgb[1], _mm256_fmadd_ps(m[c * 3 + 2], rgb[2], o[c])));
      const __m256 terms = _mm256_fmadd_ps(am[c * 3], ar, _mm256_fmadd_ps(am[c * 3 + 1], ag, _mm256_fmadd_ps(am[c * 3 + 2], ab, ao[c])));
      bad = _mm256_or_ps(bad, _mm256_cmp_ps(_mm256_mul_ps(_mm256_andnot_ps(sign, v), two), terms, _CMP_LT_OQ));
      out[c] = encode_identity[c] ? v : Pieces(encode[c], v);
      // NaN (from any stage) and infinities: flagged.
      bad = _mm256_or_ps(bad, _mm256_cmp_ps(_mm256_andnot_ps(sign, out[c]), infinity, _CMP_NLT_UQ));
    }

    // Back to pixels.
    const __m256 w0 = _mm256_unpacklo_ps(alpha, out[0]), w1 = _mm256_unpackhi_ps(alpha, out[0]);
    const __m256 w2 = _mm256_unpacklo_ps(out[1], out[2]), w3 = _mm256_unpackhi_ps(out[1], out[2]);
    const __m256 q[4] = {_mm256_shuffle_ps(w0, w2, _MM_SHUFFLE(1, 0, 1, 0)), _mm256_shuffle_ps(w0, w2, _MM_SHUFFLE(3, 2, 3, 2)),
                         _mm256_shuffle_ps(w1, w3, _MM_SHUFFLE(1, 0, 1, 0)), _mm256_shuffle_ps(w1, w3, _MM_SHUFFLE(3, 2, 3, 2))};
    float* d = destination + std::size_t(i) * 4;
    const int mask = _mm256_movemask_ps(bad);
    if (mask == 0) {
      for (int j = 0; j < 4; ++j) _mm256_storeu_ps(d + j * 8, q[j]);
      continue;
    }
    // Some pixels flagged: only the others are written (pixel j sits in lane (j & 1) * 4 + j / 2).
    alignas(32) float px[32];
    for (int j = 0; j < 4; ++j) _mm256_store_ps(px + j * 8, q[j]);
    for (uint32_t j = 0; j < 8; ++j) {
      if ((mask >> ((j & 1) * 4 + j / 2)) & 1) {
        flagged[n_flagged++] = i + j;
      } else {
        _mm_storeu_ps(d + j * 4, _mm_load_ps(px + j * 4));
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
