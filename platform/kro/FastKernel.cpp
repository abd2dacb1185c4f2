#include "platform/kro/FastKernel.h"
#include "platform/kro/KernelLanes.h"

#include <algorithm>

namespace corvane::kro {

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

namespace {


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

// The clamped linear values x of one channel (NaN to the low end) as the word index and the offset bits
// their encoding reads, stored for the pass that reads the words.
TINTWELL_AVX2 inline void StoreBuckets(const EncoderLanes& e, __m256 x, uint32_t* index, uint32_t* bits) noexcept {
  x = _mm256_min_ps(_mm256_max_ps(x, e.low), e.high);   // max gives low for NaN
  const __m256i xb = _mm256_castps_si256(x);
  _mm256_store_si256(reinterpret_cast<__m256i*>(bits), _mm256_and_si256(xb, e.offset_mask));
  _mm256_store_si256(reinterpret_cast<__m256i*>(index), _mm256_sub_epi32(_mm256_srl_epi32(xb, e.shift), e.key_min));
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

namespace {

// Float pixels to integer pixels in blocks, in passes as the integer kernels: deinterleaving, the limit
// and the compression's bucket in lanes; the compression's pieces by scalar loads; the scale, the matrix
// and the code buckets in lanes; then the bucket words by scalar loads into lanes, the codes, alpha and
// the packing. Lanes hold pixels 0 2 4 6 1 3 5 7 of each eight until the packing puts them back in order.
template <class T>
TINTWELL_AVX2 inline uint32_t RunFloatToIntKernel(const FloatToCodesKernel& k, const uint8_t* source,
                                                  uint8_t* destination, uint32_t count, uint8_t* special) noexcept {
  constexpr uint32_t kBlock = 64;
  constexpr bool kEight = sizeof(T) == 1;
  constexpr double kTop = kEight ? 255.0 : 32768.0;
  alignas(32) float plane[4][kBlock], top[kBlock], value[kBlock], slope[kBlock];
  alignas(32) uint32_t scale_index[kBlock], index[3][kBlock], bits[3][kBlock];
  alignas(32) int32_t bad[kBlock];
  const __m256 limit = _mm256_set1_ps(k.limit);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 scale_low = _mm256_set1_ps(k.scale_low), scale_high = _mm256_set1_ps(k.scale_high);
  const __m128i scale_shift = _mm_cvtsi32_si128(k.scale_shift);
  const __m256i scale_key_min = _mm256_set1_epi32(int(k.scale_key_min));
  const __m256i scale_mask = _mm256_set1_epi32(int(~((1u << k.scale_shift) - 1u)));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i low16 = _mm256_set1_epi32(0xffff), one = _mm256_set1_epi32(1);
  const EncoderLanes encoders[3] = {LanesOf(k.encode[0]), LanesOf(k.encode[1]), LanesOf(k.encode[2])};
  __m256 m[9], o[3];
  for (int i = 0; i < 9; ++i) m[i] = _mm256_set1_ps(k.m[i]);
  for (int i = 0; i < 3; ++i) o[i] = _mm256_set1_ps(k.o[i]);
  const bool compress = k.scale_pieces != nullptr;
  const uint32_t done = count & ~7u;
  for (uint32_t start = 0; start < done; start += kBlock) {
    const uint32_t n = std::min(kBlock, done - start);
    const float* s = reinterpret_cast<const float*>(source) + std::size_t(start) * 4;
    for (uint32_t j = 0; j < n; j += 8) {
      __m256 ch[4];
      LoadChannels(s + std::size_t(j) * 4, ch);
      const __m256 a = ch[0];
      __m256 r = ch[1], g = ch[2], b = ch[3];
      // Within the limit (false for NaN): taken; otherwise flagged, and zero meanwhile.
      const __m256 fine = _mm256_and_ps(
          _mm256_and_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, r), limit, _CMP_LE_OQ),
                        _mm256_cmp_ps(_mm256_andnot_ps(sign, g), limit, _CMP_LE_OQ)),
          _mm256_cmp_ps(_mm256_andnot_ps(sign, b), limit, _CMP_LE_OQ));
      r = _mm256_and_ps(r, fine);
      g = _mm256_and_ps(g, fine);
      b = _mm256_and_ps(b, fine);
      _mm256_store_ps(plane[0] + j, a);
      _mm256_store_ps(plane[1] + j, r);
      _mm256_store_ps(plane[2] + j, g);
      _mm256_store_ps(plane[3] + j, b);
      _mm256_store_si256(reinterpret_cast<__m256i*>(bad + j),
                         _mm256_xor_si256(_mm256_castps_si256(fine), _mm256_set1_epi32(-1)));
      if (compress) {
        __m256 t = _mm256_max_ps(r, _mm256_max_ps(g, b));
        t = _mm256_min_ps(_mm256_max_ps(t, scale_low), scale_high);
        _mm256_store_ps(top + j, t);
        _mm256_store_si256(reinterpret_cast<__m256i*>(scale_index + j),
                           _mm256_sub_epi32(_mm256_srl_epi32(_mm256_castps_si256(t), scale_shift), scale_key_min));
      }
    }
    if (compress) {
      const float* __restrict pieces = k.scale_pieces;
      for (uint32_t j = 0; j < n; ++j) {
        value[j] = pieces[std::size_t(scale_index[j]) * 2];
        slope[j] = pieces[std::size_t(scale_index[j]) * 2 + 1];
      }
    }
    for (uint32_t j = 0; j < n; j += 8) {
      __m256 r = _mm256_load_ps(plane[1] + j), g = _mm256_load_ps(plane[2] + j), b = _mm256_load_ps(plane[3] + j);
      if (compress) {
        const __m256 t = _mm256_load_ps(top + j);
        const __m256 begin = _mm256_castsi256_ps(_mm256_and_si256(_mm256_castps_si256(t), scale_mask));
        __m256 scale = _mm256_fmadd_ps(_mm256_sub_ps(t, begin), _mm256_load_ps(slope + j), _mm256_load_ps(value + j));
        // A NaN piece (where the pieces miss the curve) flags its pixels.
        const __m256 unusable = _mm256_cmp_ps(scale, scale, _CMP_UNORD_Q);
        auto* flag = reinterpret_cast<__m256i*>(bad + j);
        _mm256_store_si256(flag, _mm256_or_si256(_mm256_load_si256(flag), _mm256_castps_si256(unusable)));
        scale = _mm256_andnot_ps(unusable, scale);
        r = _mm256_mul_ps(r, scale);
        g = _mm256_mul_ps(g, scale);
        b = _mm256_mul_ps(b, scale);
      }
      for (int c = 0; c < 3; ++c) {
        const __m256 x = _mm256_fmadd_ps(m[c * 3], r, _mm256_fmadd_ps(m[c * 3 + 1], g, _mm256_fmadd_ps(m[c * 3 + 2], b, o[c])));
        StoreBuckets(encoders[c], x, index[c] + j, bits[c] + j);
      }
    }

    uint8_t* d = destination + std::size_t(start) * 4 * sizeof(T);
    for (uint32_t j = 0; j < n; j += 8) {
      __m256i ch[4];
      // Alpha as a fraction of white, rounded to nearest in double (NaN and below 0: 0; above 1: white).
      const __m256 a = _mm256_min_ps(_mm256_max_ps(_mm256_load_ps(plane[0] + j), _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
      const __m256d half = _mm256_set1_pd(0.5), white = _mm256_set1_pd(kTop);
      const __m128i a_lo = _mm256_cvttpd_epi32(_mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(a)), white, half));
      const __m128i a_hi = _mm256_cvttpd_epi32(_mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)), white, half));
      ch[0] = _mm256_permutevar8x32_epi32(_mm256_set_m128i(a_hi, a_lo), order);
      for (int c = 0; c < 3; ++c) {
        const uint32_t* __restrict table = k.encode[c].words;
        const uint32_t* at = index[c] + j;
        const __m256i w = _mm256_setr_epi32(int(table[at[0]]), int(table[at[1]]), int(table[at[2]]), int(table[at[3]]),
                                            int(table[at[4]]), int(table[at[5]]), int(table[at[6]]), int(table[at[7]]));
        const __m256i below = _mm256_cmpgt_epi32(_mm256_srli_epi32(w, 16),
                                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(bits[c] + j)));
        const __m256i code = _mm256_add_epi32(_mm256_add_epi32(_mm256_and_si256(w, low16), one), below);   // below: -1
        ch[c + 1] = _mm256_permutevar8x32_epi32(code, order);
      }
      if constexpr (kEight) {
        __m256i px = ch[0];
        for (int c = 1; c < 4; ++c) px = _mm256_or_si256(px, _mm256_slli_epi32(ch[c], 8 * c));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + j * 4), px);
      } else {
        const __m256i even = _mm256_or_si256(ch[0], _mm256_slli_epi32(ch[1], 16));   // alpha, red
        const __m256i odd = _mm256_or_si256(ch[2], _mm256_slli_epi32(ch[3], 16));    // green, blue
        const __m256i lo = _mm256_unpacklo_epi32(even, odd), hi = _mm256_unpackhi_epi32(even, odd);
        auto* out = reinterpret_cast<__m256i*>(d + j * 8);
        _mm256_storeu_si256(out, _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
      }
      const int flags = _mm256_movemask_ps(_mm256_permutevar8x32_ps(_mm256_load_ps(reinterpret_cast<const float*>(bad + j)), order));
      for (int i = 0; i < 8; ++i) special[start + j + i] = uint8_t((flags >> i) & 1);
    }
  }
  return done;
}

// Integer pixels to float pixels with linear channels: the decode tables by scalar loads, the matrix in
// lanes with a flag where the result cancels, alpha as a fraction of white, interleaved in lanes.
template <class T>
TINTWELL_AVX2 inline uint32_t RunIntToLinearKernel(const IntKernel& k, const uint8_t* source, uint8_t* destination,
                                                   uint32_t count, uint8_t* special) noexcept {
  constexpr uint32_t kBlock = 64;
  constexpr uint32_t kTop = sizeof(T) == 1 ? 255 : 32768;
  alignas(32) float linear[3][kBlock];
  alignas(32) int32_t alpha[kBlock];
  const float* __restrict dr = k.decode[0];
  const float* __restrict dg = k.decode[1];
  const float* __restrict db = k.decode[2];
  const __m256 sign = _mm256_set1_ps(-0.0f);
  // Single precision keeps 2e-7 of the largest term; an eighth of it is still well within 2e-6.
  const __m256 eighth = _mm256_set1_ps(0.125f);
  const __m256 white = _mm256_set1_ps(float(kTop));
  __m256 m[9], o[3];
  for (int i = 0; i < 9; ++i) m[i] = _mm256_set1_ps(k.m[i]);
  for (int i = 0; i < 3; ++i) o[i] = _mm256_set1_ps(k.o[i]);
  const uint32_t done = count & ~7u;
  for (uint32_t start = 0; start < done; start += kBlock) {
    const uint32_t n = std::min(kBlock, done - start);
    const T* s = reinterpret_cast<const T*>(source + std::size_t(start) * 4 * sizeof(T));
    for (uint32_t j = 0; j < n; ++j) {
      alpha[j] = int32_t(std::min<uint32_t>(s[j * 4], kTop));
      linear[0][j] = dr[s[j * 4 + 1]];   // the tables cover every value of the channel
      linear[1][j] = dg[s[j * 4 + 2]];
      linear[2][j] = db[s[j * 4 + 3]];
    }
    float* d = reinterpret_cast<float*>(destination) + std::size_t(start) * 4;
    for (uint32_t j = 0; j < n; j += 8) {
      const __m256 r = _mm256_load_ps(linear[0] + j), g = _mm256_load_ps(linear[1] + j), b = _mm256_load_ps(linear[2] + j);
      __m256 v[3];
      __m256 bad = _mm256_setzero_ps();
      for (int c = 0; c < 3; ++c) {
        const __m256 tr = _mm256_mul_ps(m[c * 3], r), tg = _mm256_mul_ps(m[c * 3 + 1], g), tb = _mm256_mul_ps(m[c * 3 + 2], b);
        v[c] = _mm256_add_ps(_mm256_add_ps(tr, tg), _mm256_add_ps(tb, o[c]));
        const __m256 largest = _mm256_max_ps(_mm256_max_ps(_mm256_andnot_ps(sign, tr), _mm256_andnot_ps(sign, tg)),
                                             _mm256_max_ps(_mm256_andnot_ps(sign, tb), _mm256_andnot_ps(sign, o[c])));
        // Cancelling (and not all zero): flagged.
        bad = _mm256_or_ps(bad, _mm256_cmp_ps(_mm256_andnot_ps(sign, v[c]), _mm256_mul_ps(largest, eighth), _CMP_LT_OQ));
      }
      // Correctly rounded, as the exact path's division in double rounded to single.
      const __m256 a = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(alpha + j))), white);
      const __m256 t0 = _mm256_unpacklo_ps(a, v[0]), t1 = _mm256_unpackhi_ps(a, v[0]);
      const __m256 t2 = _mm256_unpacklo_ps(v[1], v[2]), t3 = _mm256_unpackhi_ps(v[1], v[2]);
      const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)), u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
      const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)), u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
      float* out = d + std::size_t(j) * 4;
      _mm256_storeu_ps(out, _mm256_permute2f128_ps(u0, u1, 0x20));
      _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
      _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
      _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
      const int flags = _mm256_movemask_ps(bad);
      for (int i = 0; i < 8; ++i) special[start + j + i] = uint8_t((flags >> i) & 1);
    }
  }
  return done;
}

}  // namespace

uint32_t RunFloatToArgb8Kernel(const FloatToCodesKernel& k, const uint8_t* source, uint8_t* destination,
                               uint32_t count, uint8_t* special) noexcept {
  return RunFloatToIntKernel<uint8_t>(k, source, destination, count, special);
}

uint32_t RunFloatToArgb16Kernel(const FloatToCodesKernel& k, const uint8_t* source, uint8_t* destination,
                                uint32_t count, uint8_t* special) noexcept {
  return RunFloatToIntKernel<uint16_t>(k, source, destination, count, special);
}

uint32_t RunArgb8ToLinearKernel(const IntKernel& k, const uint8_t* source, uint8_t* destination, uint32_t count,
                                uint8_t* special) noexcept {
  return RunIntToLinearKernel<uint8_t>(k, source, destination, count, special);
}

uint32_t RunArgb16ToLinearKernel(const IntKernel& k, const uint8_t* source, uint8_t* destination, uint32_t count,
                                 uint8_t* special) noexcept {
  return RunIntToLinearKernel<uint16_t>(k, source, destination, count, special);
}

bool KernelAvailable() noexcept {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
}

// Integer pixels in blocks, in two passes that keep the load ports busy: the decode tables read by
// scalar loads straight from the pixels' channels into lanes, the matrix and the bucket indices in
// lanes; then the bucket words by scalar loads into lanes, the codes and the packing. With 16-bit codes
// both tables are far larger than L1, and the refills of their lines bound the kernel.
// Source and destination may be the same row: each block is read whole before it is written.
namespace {

template <class T>
TINTWELL_AVX2 inline uint32_t RunIntKernel(const IntKernel& k, const uint8_t* source, uint8_t* destination,
                                           uint32_t count) noexcept {
  constexpr uint32_t kBlock = 64;
  constexpr bool kEight = sizeof(T) == 1;
  Lanes l;
  Prepare(k, l);
  alignas(32) uint32_t alpha[kBlock], index[3][kBlock], bits[3][kBlock];
  const float* __restrict dr = k.decode[0];
  const float* __restrict dg = k.decode[1];
  const float* __restrict db = k.decode[2];
  const __m256i low16 = _mm256_set1_epi32(0xffff), one = _mm256_set1_epi32(1), byte = _mm256_set1_epi32(0xff);
  const uint32_t done = count & ~7u;
  for (uint32_t start = 0; start < done; start += kBlock) {
    const uint32_t n = std::min(kBlock, done - start);
    const T* s = reinterpret_cast<const T*>(source + std::size_t(start) * 4 * sizeof(T));
    for (uint32_t j = 0; j < n; j += 8) {
      __m256 fr, fg, fb;
      if constexpr (kEight) {
        const T* p = s + j * 4;
        fr = _mm256_setr_ps(dr[p[1]], dr[p[5]], dr[p[9]], dr[p[13]], dr[p[17]], dr[p[21]], dr[p[25]], dr[p[29]]);
        fg = _mm256_setr_ps(dg[p[2]], dg[p[6]], dg[p[10]], dg[p[14]], dg[p[18]], dg[p[22]], dg[p[26]], dg[p[30]]);
        fb = _mm256_setr_ps(db[p[3]], db[p[7]], db[p[11]], db[p[15]], db[p[19]], db[p[23]], db[p[27]], db[p[31]]);
      } else {
        const auto* p = reinterpret_cast<const __m256i*>(s + j * 4);
        const __m256 lo = _mm256_castsi256_ps(_mm256_loadu_si256(p));
        const __m256 hi = _mm256_castsi256_ps(_mm256_loadu_si256(p + 1));
        // Words alpha | red << 16 of the eight pixels, in the order 0 1 4 5 2 3 6 7.
        const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(alpha + j), _mm256_and_si256(even, low16));
        const T* q = s + j * 4;
        auto at = [q](int i) { return q[i]; };   // the table covers every 16-bit value
        // Lanes in the order 0 1 4 5 2 3 6 7, as alpha above.
        fr = _mm256_setr_ps(dr[at(1)], dr[at(5)], dr[at(17)], dr[at(21)], dr[at(9)], dr[at(13)], dr[at(25)], dr[at(29)]);
        fg = _mm256_setr_ps(dg[at(2)], dg[at(6)], dg[at(18)], dg[at(22)], dg[at(10)], dg[at(14)], dg[at(26)], dg[at(30)]);
        fb = _mm256_setr_ps(db[at(3)], db[at(7)], db[at(19)], db[at(23)], db[at(11)], db[at(15)], db[at(27)], db[at(31)]);
      }
      for (int c = 0; c < 3; ++c) {
        const __m256 x = _mm256_fmadd_ps(l.m[c * 3], fr, _mm256_fmadd_ps(l.m[c * 3 + 1], fg, _mm256_fmadd_ps(l.m[c * 3 + 2], fb, l.o[c])));
        StoreBuckets(l.encode[c], x, index[c] + j, bits[c] + j);
      }
    }

    uint8_t* d = destination + std::size_t(start) * 4 * sizeof(T);
    for (uint32_t j = 0; j < n; j += 8) {
      __m256i code[3];
      for (int c = 0; c < 3; ++c) {
        const uint32_t* __restrict table = k.encode[c].words;
        const uint32_t* at = index[c] + j;
        const __m256i w = _mm256_setr_epi32(int(table[at[0]]), int(table[at[1]]), int(table[at[2]]), int(table[at[3]]),
                                            int(table[at[4]]), int(table[at[5]]), int(table[at[6]]), int(table[at[7]]));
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
uint32_t RunFloatToArgb8Kernel(const FloatToCodesKernel&, const uint8_t*, uint8_t*, uint32_t, uint8_t*) noexcept { return 0; }
uint32_t RunFloatToArgb16Kernel(const FloatToCodesKernel&, const uint8_t*, uint8_t*, uint32_t, uint8_t*) noexcept { return 0; }
uint32_t RunArgb8ToLinearKernel(const IntKernel&, const uint8_t*, uint8_t*, uint32_t, uint8_t*) noexcept { return 0; }
uint32_t RunArgb16ToLinearKernel(const IntKernel&, const uint8_t*, uint8_t*, uint32_t, uint8_t*) noexcept { return 0; }

#endif

}  // namespace corvane::kro
