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

}  // namespace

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

#endif

}  // namespace corvane::kro
