#include "platform/kro/FastKernel.h"

#include <immintrin.h>

#include <algorithm>

namespace corvane::kro {

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

namespace {

#define TINTWELL_AVX2 __attribute__((target("avx2,fma")))
#ifndef KERNEL8_DEC
#define KERNEL8_DEC false
#define KERNEL8_ENC false
#define KERNEL16_DEC false
#define KERNEL16_ENC false
#endif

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

template <bool kHardware>
TINTWELL_AVX2 inline __m256i GatherWords(const uint32_t* table, __m256i index) noexcept {
  if constexpr (kHardware) return _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), index, 4);
  alignas(32) int32_t at[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
  return _mm256_setr_epi32(int(table[at[0]]), int(table[at[1]]), int(table[at[2]]), int(table[at[3]]),
                           int(table[at[4]]), int(table[at[5]]), int(table[at[6]]), int(table[at[7]]));
}

// One encoder's constants in lanes.
struct EncoderLanes {
  __m256 low, high;
  __m128i shift;
  __m256i key_min, offset_mask;
  const uint32_t* words;
};

TINTWELL_AVX2 inline EncoderLanes LanesOf(const KernelEncoder& e) noexcept {
  return {_mm256_set1_ps(e.low), _mm256_set1_ps(e.high), _mm_cvtsi32_si128(e.shift),
          _mm256_set1_epi32(int(e.key_min)), _mm256_set1_epi32(int((1u << e.shift) - 1u)), e.words};
}

// The codes of linear values x: clamped to the encoder's range (NaN to the low end), the bucket's code,
// one more where x is at or above the decision point inside the bucket. Positive floats order as their
// bits, so comparing the low bits decides exactly as comparing the values.
template <bool kHardware>
TINTWELL_AVX2 inline __m256i Encode(const EncoderLanes& e, __m256 x) noexcept {
  x = _mm256_min_ps(_mm256_max_ps(x, e.low), e.high);   // max gives low for NaN
  const __m256i bits = _mm256_castps_si256(x);
  const __m256i index = _mm256_sub_epi32(_mm256_srl_epi32(bits, e.shift), e.key_min);
  const __m256i word = GatherWords<kHardware>(e.words, index);
  const __m256i code = _mm256_and_si256(word, _mm256_set1_epi32(0xffff));
  const __m256i below = _mm256_cmpgt_epi32(_mm256_srli_epi32(word, 16), _mm256_and_si256(bits, e.offset_mask));
  return _mm256_add_epi32(_mm256_add_epi32(code, _mm256_set1_epi32(1)), below);   // below: -1
}

struct Lanes {
  __m256 m[9], o[3];
  EncoderLanes encode[3];
};

TINTWELL_AVX2 inline void Prepare(const IntKernel& k, Lanes& l) noexcept {
  for (int i = 0; i < 9; ++i) l.m[i] = _mm256_set1_ps(k.m[i]);
  for (int c = 0; c < 3; ++c) {
    l.o[c] = _mm256_set1_ps(k.o[c]);
    l.encode[c] = LanesOf(k.encode[c]);
  }
}

}  // namespace

TINTWELL_AVX2 uint32_t RunFloatToCodesKernel(const FloatToCodesKernel& k, const float* source, uint32_t count,
                                             uint32_t* red, uint32_t* green, uint32_t* blue,
                                             uint8_t* special) noexcept {
  const uint32_t done = count & ~7u;
  const __m256 limit = _mm256_set1_ps(k.limit);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);   // lanes hold pixels 0 2 4 6 1 3 5 7
  const EncoderLanes encoders[3] = {LanesOf(k.encode[0]), LanesOf(k.encode[1]), LanesOf(k.encode[2])};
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
      const __m256i code = _mm256_permutevar8x32_epi32(Encode<true>(encoders[c], v), order);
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

// Integer pixels in blocks, in phases that keep the load ports busy: the decode tables read by scalar
// loads straight from the pixels' channels, the matrix and the bucket indices in lanes, the bucket words
// read by scalar loads, then the codes and the packing in lanes. Source and destination may be the same
// row: each block is read whole before it is written.
namespace {

template <class T>
TINTWELL_AVX2 inline uint32_t RunIntKernel(const IntKernel& k, const uint8_t* source, uint8_t* destination,
                                           uint32_t count) noexcept {
  constexpr uint32_t kBlock = 64;
  constexpr bool kEight = sizeof(T) == 1;
  constexpr uint32_t kTop = kEight ? 255 : 32768;
  Lanes l;
  Prepare(k, l);
  alignas(32) float linear[3][kBlock];
  alignas(32) uint32_t alpha[kBlock], index[3][kBlock], bits[3][kBlock], words[3][kBlock];
  const float* __restrict dr = k.decode[0];
  const float* __restrict dg = k.decode[1];
  const float* __restrict db = k.decode[2];
  const __m256i low16 = _mm256_set1_epi32(0xffff), one = _mm256_set1_epi32(1), byte = _mm256_set1_epi32(0xff);
  const uint32_t done = count & ~7u;
  for (uint32_t start = 0; start < done; start += kBlock) {
    const uint32_t n = std::min(kBlock, done - start);
    const T* s = reinterpret_cast<const T*>(source + std::size_t(start) * 4 * sizeof(T));
    if constexpr (kEight) {
      for (uint32_t j = 0; j < n; ++j) {
        linear[0][j] = dr[s[j * 4 + 1]];
        linear[1][j] = dg[s[j * 4 + 2]];
        linear[2][j] = db[s[j * 4 + 3]];
      }
    } else {
      const __m256i white = _mm256_set1_epi32(int(kTop));
      for (uint32_t j = 0; j < n; j += 8) {
        const auto* p = reinterpret_cast<const __m256i*>(s + j * 4);
        const __m256 lo = _mm256_castsi256_ps(_mm256_loadu_si256(p));
        const __m256 hi = _mm256_castsi256_ps(_mm256_loadu_si256(p + 1));
        // Words alpha | red << 16 and green | blue << 16 of the eight pixels, in the order 0 1 4 5 2 3 6 7.
        const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(alpha + j), _mm256_and_si256(even, low16));
        const __m256i r = _mm256_min_epu32(_mm256_srli_epi32(even, 16), white);
        const __m256i g = _mm256_min_epu32(_mm256_and_si256(odd, low16), white);
        const __m256i b = _mm256_min_epu32(_mm256_srli_epi32(odd, 16), white);
        _mm256_store_ps(linear[0] + j, _mm256_i32gather_ps(dr, r, 4));
        _mm256_store_ps(linear[1] + j, _mm256_i32gather_ps(dg, g, 4));
        _mm256_store_ps(linear[2] + j, _mm256_i32gather_ps(db, b, 4));
      }
    }
    for (uint32_t j = 0; j < n; j += 8) {
      const __m256 fr = _mm256_load_ps(linear[0] + j), fg = _mm256_load_ps(linear[1] + j), fb = _mm256_load_ps(linear[2] + j);
      for (int c = 0; c < 3; ++c) {
        const EncoderLanes& e = l.encode[c];
        __m256 x = _mm256_fmadd_ps(l.m[c * 3], fr, _mm256_fmadd_ps(l.m[c * 3 + 1], fg, _mm256_fmadd_ps(l.m[c * 3 + 2], fb, l.o[c])));
        x = _mm256_min_ps(_mm256_max_ps(x, e.low), e.high);   // max gives low for NaN
        const __m256i b = _mm256_castps_si256(x);
        _mm256_store_si256(reinterpret_cast<__m256i*>(bits[c] + j), _mm256_and_si256(b, e.offset_mask));
        _mm256_store_si256(reinterpret_cast<__m256i*>(index[c] + j), _mm256_sub_epi32(_mm256_srl_epi32(b, e.shift), e.key_min));
      }
    }
    for (int c = 0; c < 3; ++c) {
      const uint32_t* __restrict table = k.encode[c].words;
      for (uint32_t j = 0; j < n; ++j) words[c][j] = table[index[c][j]];
    }
    uint8_t* d = destination + std::size_t(start) * 4 * sizeof(T);
    for (uint32_t j = 0; j < n; j += 8) {
      __m256i code[3];
      for (int c = 0; c < 3; ++c) {
        const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[c] + j));
        const __m256i below = _mm256_cmpgt_epi32(_mm256_srli_epi32(w, 16),
                                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(bits[c] + j)));
        code[c] = _mm256_add_epi32(_mm256_add_epi32(_mm256_and_si256(w, low16), one), below);   // below: -1
      }
      if constexpr (kEight) {
        __m256i result = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j * 4)), byte);
        for (int c = 0; c < 3; ++c) result = _mm256_or_si256(result, _mm256_slli_epi32(code[c], 8 * (c + 1)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + j * 4), result);
      } else {
        const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(alpha + j));
        const __m256i even = _mm256_or_si256(a, _mm256_slli_epi32(code[0], 16));         // alpha, red
        const __m256i odd = _mm256_or_si256(code[1], _mm256_slli_epi32(code[2], 16));    // green, blue
        // Lanes hold pixels 0 1 4 5 2 3 6 7: the unpacks give pixels 0 1 2 3 and 4 5 6 7.
        auto* out = reinterpret_cast<__m256i*>(d + j * 8);
        _mm256_storeu_si256(out, _mm256_unpacklo_epi32(even, odd));
        _mm256_storeu_si256(out + 1, _mm256_unpackhi_epi32(even, odd));
      }
    }
  }
  return done;
}

}  // namespace

uint32_t RunArgb8Kernel(const IntKernel& k, const uint8_t* source, uint8_t* destination, uint32_t count) noexcept {
  return RunIntKernel<uint8_t>(k, source, destination, count);
}

uint32_t RunArgb16Kernel(const IntKernel& k, const uint8_t* source, uint8_t* destination, uint32_t count) noexcept {
  return RunIntKernel<uint16_t>(k, source, destination, count);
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
