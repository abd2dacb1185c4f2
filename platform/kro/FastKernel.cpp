#include "platform/kro/FastKernel.h"

#include <immintrin.h>

namespace corvane::kro {

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

namespace {

#define TINTWELL_AVX2 __attribute__((target("avx2,fma")))

// Table lookups of eight lanes by scalar loads: on many processors faster than the gather instruction.
template <bool kHardware>
TINTWELL_AVX2 inline __m256 Gather(const float* table, __m256i index, int stride) noexcept {
  if constexpr (kHardware) {
    return stride == 1 ? _mm256_i32gather_ps(table, index, 4) : _mm256_i32gather_ps(table, index, 8);
  }
  alignas(32) int32_t at[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
  return _mm256_setr_ps(table[at[0] * stride], table[at[1] * stride], table[at[2] * stride], table[at[3] * stride],
                        table[at[4] * stride], table[at[5] * stride], table[at[6] * stride], table[at[7] * stride]);
}

struct Lanes {
  __m256 m[9], o[3];
  __m256 low[3], high[3], top[3];
  __m128i shift[3];
  __m256i key_min[3], mask[3];
};

TINTWELL_AVX2 inline void Prepare(const IntKernel& k, Lanes& l) noexcept {
  for (int i = 0; i < 9; ++i) l.m[i] = _mm256_set1_ps(k.m[i]);
  for (int c = 0; c < 3; ++c) {
    const KernelEncoder& e = k.encode[c];
    l.o[c] = _mm256_set1_ps(k.o[c]);
    l.low[c] = _mm256_set1_ps(e.low);
    l.high[c] = _mm256_set1_ps(e.high);
    l.top[c] = _mm256_set1_ps(e.top);
    l.shift[c] = _mm_cvtsi32_si128(e.shift);
    l.key_min[c] = _mm256_set1_epi32(int(e.key_min));
    l.mask[c] = _mm256_set1_epi32(int(~((1u << e.shift) - 1u)));
  }
}

// The code of linear values x: clamped to the pieces' range (NaN to the low end), the piece's code
// plus the slope times the offset in the bucket, rounded and held at the top code.
template <bool kHardware>
TINTWELL_AVX2 inline __m256i Encode(const IntKernel& k, const Lanes& l, int c, __m256 x) noexcept {
  x = _mm256_min_ps(_mm256_max_ps(x, l.low[c]), l.high[c]);   // max gives low for NaN
  const __m256i bits = _mm256_castps_si256(x);
  const __m256i index = _mm256_sub_epi32(_mm256_srl_epi32(bits, l.shift[c]), l.key_min[c]);
  const float* pieces = k.encode[c].pieces;
  const __m256 code = Gather<kHardware>(pieces, index, 2);
  const __m256 slope = Gather<kHardware>(pieces + 1, index, 2);
  const __m256 start = _mm256_castsi256_ps(_mm256_and_si256(bits, l.mask[c]));
  __m256 f = _mm256_fmadd_ps(_mm256_sub_ps(x, start), slope, _mm256_add_ps(code, _mm256_set1_ps(0.5f)));
  f = _mm256_min_ps(f, l.top[c]);
  return _mm256_cvttps_epi32(f);
}

template <bool kHardware>
TINTWELL_AVX2 inline void Convert(const IntKernel& k, const Lanes& l, __m256i r, __m256i g, __m256i b, __m256i* out) noexcept {
  const __m256 fr = Gather<true>(k.decode[0], r, 1);
  const __m256 fg = Gather<true>(k.decode[1], g, 1);
  const __m256 fb = Gather<true>(k.decode[2], b, 1);
  for (int c = 0; c < 3; ++c) {
    const __m256 v = _mm256_fmadd_ps(l.m[c * 3], fr, _mm256_fmadd_ps(l.m[c * 3 + 1], fg, _mm256_fmadd_ps(l.m[c * 3 + 2], fb, l.o[c])));
    out[c] = Encode<kHardware>(k, l, c, v);
  }
}

// The code of linear values x through one encoder's pieces (not templated on the lanes' layout).
TINTWELL_AVX2 inline __m256i EncodeWith(const KernelEncoder& e, __m256 x) noexcept {
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(e.low)), _mm256_set1_ps(e.high));
  const __m256i bits = _mm256_castps_si256(x);
  const __m256i index = _mm256_sub_epi32(_mm256_srl_epi32(bits, _mm_cvtsi32_si128(e.shift)), _mm256_set1_epi32(int(e.key_min)));
  const __m256 code = Gather<true>(e.pieces, index, 2);
  const __m256 slope = Gather<true>(e.pieces + 1, index, 2);
  const __m256 start = _mm256_castsi256_ps(_mm256_and_si256(bits, _mm256_set1_epi32(int(~((1u << e.shift) - 1u)))));
  __m256 f = _mm256_fmadd_ps(_mm256_sub_ps(x, start), slope, _mm256_add_ps(code, _mm256_set1_ps(0.5f)));
  f = _mm256_min_ps(f, _mm256_set1_ps(e.top));
  return _mm256_cvttps_epi32(f);
}

}  // namespace

TINTWELL_AVX2 uint32_t RunFloatToCodesKernel(const FloatToCodesKernel& k, const float* source, uint32_t count,
                                             uint32_t* red, uint32_t* green, uint32_t* blue,
                                             uint8_t* special) noexcept {
  const uint32_t done = count & ~7u;
  const __m256 limit = _mm256_set1_ps(k.limit);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);   // lanes hold pixels 0 2 4 6 1 3 5 7
  for (uint32_t i = 0; i < done; i += 8) {
    const float* s = source + std::size_t(i) * 4;
    const __m256 p0 = _mm256_loadu_ps(s), p1 = _mm256_loadu_ps(s + 8), p2 = _mm256_loadu_ps(s + 16),
                 p3 = _mm256_loadu_ps(s + 24);
    const __m256 t0 = _mm256_unpacklo_ps(p0, p1), t1 = _mm256_unpackhi_ps(p0, p1);
    const __m256 t2 = _mm256_unpacklo_ps(p2, p3), t3 = _mm256_unpackhi_ps(p2, p3);
    __m256 r = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 g = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 b = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    // Within the limit (false for NaN): taken; otherwise flagged, and zero meanwhile.
    const __m256 fine = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, r), limit, _CMP_LE_OQ),
                      _mm256_cmp_ps(_mm256_andnot_ps(sign, g), limit, _CMP_LE_OQ)),
        _mm256_cmp_ps(_mm256_andnot_ps(sign, b), limit, _CMP_LE_OQ));
    r = _mm256_and_ps(r, fine);
    g = _mm256_and_ps(g, fine);
    b = _mm256_and_ps(b, fine);
    __m256 bad = _mm256_xor_ps(fine, _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
    if (k.scale_pieces) {
      __m256 top = _mm256_max_ps(r, _mm256_max_ps(g, b));
      top = _mm256_min_ps(_mm256_max_ps(top, _mm256_set1_ps(k.scale_low)), _mm256_set1_ps(k.scale_high));
      const __m256i bits = _mm256_castps_si256(top);
      const __m256i index = _mm256_sub_epi32(_mm256_srl_epi32(bits, _mm_cvtsi32_si128(k.scale_shift)),
                                             _mm256_set1_epi32(int(k.scale_key_min)));
      const __m256 value = Gather<true>(k.scale_pieces, index, 2);
      const __m256 slope = Gather<true>(k.scale_pieces + 1, index, 2);
      const __m256 start = _mm256_castsi256_ps(_mm256_and_si256(bits, _mm256_set1_epi32(int(~((1u << k.scale_shift) - 1u)))));
      __m256 scale = _mm256_fmadd_ps(_mm256_sub_ps(top, start), slope, value);
      const __m256 unusable = _mm256_cmp_ps(scale, scale, _CMP_UNORD_Q);
      bad = _mm256_or_ps(bad, unusable);
      scale = _mm256_andnot_ps(unusable, scale);
      r = _mm256_mul_ps(r, scale);
      g = _mm256_mul_ps(g, scale);
      b = _mm256_mul_ps(b, scale);
    }
    uint32_t* planes[3] = {red, green, blue};
    for (int c = 0; c < 3; ++c) {
      const __m256 v = _mm256_fmadd_ps(_mm256_set1_ps(k.m[c * 3]), r,
                                       _mm256_fmadd_ps(_mm256_set1_ps(k.m[c * 3 + 1]), g,
                                                       _mm256_fmadd_ps(_mm256_set1_ps(k.m[c * 3 + 2]), b, _mm256_set1_ps(k.o[c]))));
      const __m256i code = _mm256_permutevar8x32_epi32(EncodeWith(k.encode[c], v), order);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes[c] + i), code);
    }
    const int flags = _mm256_movemask_ps(_mm256_permutevar8x32_ps(bad, order));
    for (int j = 0; j < 8; ++j) special[i + j] = uint8_t((flags >> j) & 1);
  }
  return done;
}

TINTWELL_AVX2 uint32_t RunCodesToLinearKernel(const IntKernel& k, const uint32_t* red, const uint32_t* green,
                                              const uint32_t* blue, uint32_t count, float* out_red, float* out_green,
                                              float* out_blue, uint8_t* special) noexcept {
  const uint32_t done = count & ~7u;
  const __m256 sign = _mm256_set1_ps(-0.0f);
  // Single precision keeps 2e-7 of the largest term; an eighth of it is still well within 2e-6.
  const __m256 eighth = _mm256_set1_ps(0.125f);
  float* outs[3] = {out_red, out_green, out_blue};
  for (uint32_t i = 0; i < done; i += 8) {
    const __m256 r = _mm256_i32gather_ps(k.decode[0], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(red + i)), 4);
    const __m256 g = _mm256_i32gather_ps(k.decode[1], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(green + i)), 4);
    const __m256 b = _mm256_i32gather_ps(k.decode[2], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blue + i)), 4);
    __m256 bad = _mm256_setzero_ps();
    for (int c = 0; c < 3; ++c) {
      const __m256 tr = _mm256_mul_ps(_mm256_set1_ps(k.m[c * 3]), r);
      const __m256 tg = _mm256_mul_ps(_mm256_set1_ps(k.m[c * 3 + 1]), g);
      const __m256 tb = _mm256_mul_ps(_mm256_set1_ps(k.m[c * 3 + 2]), b);
      const __m256 to = _mm256_set1_ps(k.o[c]);
      const __m256 v = _mm256_add_ps(_mm256_add_ps(tr, tg), _mm256_add_ps(tb, to));
      const __m256 largest = _mm256_max_ps(_mm256_max_ps(_mm256_andnot_ps(sign, tr), _mm256_andnot_ps(sign, tg)),
                                           _mm256_max_ps(_mm256_andnot_ps(sign, tb), _mm256_andnot_ps(sign, to)));
      // Cancelling (and not all zero): flagged.
      bad = _mm256_or_ps(bad, _mm256_cmp_ps(_mm256_andnot_ps(sign, v), _mm256_mul_ps(largest, eighth), _CMP_LT_OQ));
      _mm256_storeu_ps(outs[c] + i, v);
    }
    const int flags = _mm256_movemask_ps(bad);
    for (int j = 0; j < 8; ++j) special[i + j] = uint8_t((flags >> j) & 1);
  }
  return done;
}

bool KernelAvailable() noexcept {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
}

TINTWELL_AVX2 uint32_t RunArgb8Kernel(const IntKernel& k, const uint8_t* source, uint8_t* destination,
                                      uint32_t count) noexcept {
  Lanes l;
  Prepare(k, l);
  const __m256i byte = _mm256_set1_epi32(0xff);
  const uint32_t done = count & ~7u;
  for (uint32_t i = 0; i < done; i += 8) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + std::size_t(i) * 4));
    const __m256i r = _mm256_and_si256(_mm256_srli_epi32(px, 8), byte);
    const __m256i g = _mm256_and_si256(_mm256_srli_epi32(px, 16), byte);
    const __m256i b = _mm256_srli_epi32(px, 24);
    __m256i out[3];
    Convert<false>(k, l, r, g, b, out);
    __m256i result = _mm256_and_si256(px, byte);
    result = _mm256_or_si256(result, _mm256_slli_epi32(out[0], 8));
    result = _mm256_or_si256(result, _mm256_slli_epi32(out[1], 16));
    result = _mm256_or_si256(result, _mm256_slli_epi32(out[2], 24));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + std::size_t(i) * 4), result);
  }
  return done;
}

TINTWELL_AVX2 uint32_t RunArgb16Kernel(const IntKernel& k, const uint8_t* source, uint8_t* destination,
                                       uint32_t count) noexcept {
  Lanes l;
  Prepare(k, l);
  const __m256i low16 = _mm256_set1_epi32(0xffff);
  const __m256i white = _mm256_set1_epi32(32768);
  const uint32_t done = count & ~7u;
  for (uint32_t i = 0; i < done; i += 8) {
    const auto* s = reinterpret_cast<const __m256i*>(source + std::size_t(i) * 8);
    const __m256 lo = _mm256_castsi256_ps(_mm256_loadu_si256(s));
    const __m256 hi = _mm256_castsi256_ps(_mm256_loadu_si256(s + 1));
    // Words alpha | red << 16 and green | blue << 16 of the eight pixels (in a shuffled pixel order,
    // undone by the unpacks below).
    const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256i r = _mm256_min_epu32(_mm256_srli_epi32(even, 16), white);
    const __m256i g = _mm256_min_epu32(_mm256_and_si256(odd, low16), white);
    const __m256i b = _mm256_min_epu32(_mm256_srli_epi32(odd, 16), white);
    __m256i out[3];
    Convert<true>(k, l, r, g, b, out);
    const __m256 new_even = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(even, low16), _mm256_slli_epi32(out[0], 16)));
    const __m256 new_odd = _mm256_castsi256_ps(_mm256_or_si256(out[1], _mm256_slli_epi32(out[2], 16)));
    auto* d = reinterpret_cast<__m256i*>(destination + std::size_t(i) * 8);
    _mm256_storeu_si256(d, _mm256_castps_si256(_mm256_unpacklo_ps(new_even, new_odd)));
    _mm256_storeu_si256(d + 1, _mm256_castps_si256(_mm256_unpackhi_ps(new_even, new_odd)));
  }
  return done;
}

#else

bool KernelAvailable() noexcept { return false; }
uint32_t RunArgb8Kernel(const IntKernel&, const uint8_t*, uint8_t*, uint32_t) noexcept { return 0; }
uint32_t RunArgb16Kernel(const IntKernel&, const uint8_t*, uint8_t*, uint32_t) noexcept { return 0; }
uint32_t RunFloatToCodesKernel(const FloatToCodesKernel&, const float*, uint32_t, uint32_t*, uint32_t*, uint32_t*,
                               uint8_t*) noexcept {
  return 0;
}
uint32_t RunCodesToLinearKernel(const IntKernel&, const uint32_t*, const uint32_t*, const uint32_t*, uint32_t, float*,
                                float*, float*, uint8_t*) noexcept {
  return 0;
}

#endif

}  // namespace corvane::kro
