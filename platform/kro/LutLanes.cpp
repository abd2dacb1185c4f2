// Compiled with -ffp-contract=off (CMakeLists.txt): a fused multiply-add rounds once where lcms2
// rounds twice, and the results must be lcms2's to the bit.
#include "platform/kro/LutLanes.h"

#include <bit>
#include <cstring>

#include "platform/kro/KernelLanes.h"

namespace corvane::kro {

namespace {

constexpr double kMaxEncodableXyz = 1.0 + 32767.0 / 32768.0;
// lcms2's inverse of the Lab companding function: linear below 24/116, the cube above.
constexpr double kLabLimit = 24.0 / 116.0, kLabSlope = 108.0 / 841.0, kLabOffset = 16.0 / 116.0;

inline double LabInverse(double t) noexcept { return t <= kLabLimit ? kLabSlope * (t - kLabOffset) : t * t * t; }

inline int32_t WordOf(float v) noexcept {
  double d = double(v) * 65535.0 + 0.5;
  if (d <= 0) return 0;
  if (d >= 65535.0) return 0xffff;
  const uint64_t bits = std::bit_cast<uint64_t>((d - 32767.0) + 68719476736.0 * 1.5);
  return int32_t(uint16_t((int32_t(uint32_t(bits)) >> 16) + 32767));
}

void WordsToValuesScalar(const WordPlanes& w, ValuePlanes& f, uint32_t n) noexcept {
  for (int c = 0; c < 3; ++c) {
    for (uint32_t i = 0; i < n; ++i) f[c][i] = float(uint32_t(w[c][i])) / 65535.0f;
  }
}

void ValuesToWordsScalar(const ValuePlanes& f, WordPlanes& w, uint32_t n) noexcept {
  for (int c = 0; c < 3; ++c) {
    for (uint32_t i = 0; i < n; ++i) w[c][i] = WordOf(f[c][i]);
  }
}

void MatrixScalar(const double m[9], const double o[3], ValuePlanes& f, uint32_t n) noexcept {
  for (uint32_t i = 0; i < n; ++i) {
    const float in[3] = {f[0][i], f[1][i], f[2][i]};
    for (int r = 0; r < 3; ++r) {
      double t = 0;
      for (int k = 0; k < 3; ++k) t += double(in[k]) * m[r * 3 + k];
      t += o[r];
      f[r][i] = float(t);
    }
  }
}

void LabToXyzScalar(const double white[3], ValuePlanes& f, uint32_t n) noexcept {
  for (uint32_t i = 0; i < n; ++i) {
    const double L = double(f[0][i]) * 100.0, a = double(f[1][i]) * 255.0 - 128.0, b = double(f[2][i]) * 255.0 - 128.0;
    const double y = (L + 16.0) / 116.0;
    const double x = y + 0.002 * a;
    const double z = y - 0.005 * b;
    f[0][i] = float((LabInverse(x) * white[0]) / kMaxEncodableXyz);
    f[1][i] = float((LabInverse(y) * white[1]) / kMaxEncodableXyz);
    f[2][i] = float((LabInverse(z) * white[2]) / kMaxEncodableXyz);
  }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

// AVX2 without FMA: the compiler cannot fuse what these lanes compute.
#define TINTWELL_AVX2_EXACT __attribute__((target("avx2")))

TINTWELL_AVX2_EXACT inline __m256d Set(double v) noexcept { return _mm256_set1_pd(v); }

// Four values of a plane as doubles.
TINTWELL_AVX2_EXACT inline __m256d Load4(const float* p) noexcept { return _mm256_cvtps_pd(_mm_load_ps(p)); }

TINTWELL_AVX2_EXACT void WordsToValuesLanes(const WordPlanes& w, ValuePlanes& f, uint32_t n) noexcept {
  const __m256 scale = _mm256_set1_ps(65535.0f);
  for (int c = 0; c < 3; ++c) {
    for (uint32_t i = 0; i < n; i += 8) {
      const __m256 v = _mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(&w[c][i])));
      _mm256_store_ps(&f[c][i], _mm256_div_ps(v, scale));
    }
  }
}

TINTWELL_AVX2_EXACT void ValuesToWordsLanes(const ValuePlanes& f, WordPlanes& w, uint32_t n) noexcept {
  const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  for (int c = 0; c < 3; ++c) {
    for (uint32_t i = 0; i < n; i += 4) {
      const __m256d d = _mm256_add_pd(_mm256_mul_pd(Load4(&f[c][i]), Set(65535.0)), Set(0.5));
      const __m256d floor = _mm256_add_pd(_mm256_sub_pd(d, Set(32767.0)), Set(68719476736.0 * 1.5));
      // The low 32 bits of each double, and the two masks, as four 32-bit lanes.
      const __m128i low =
          _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(floor), low_halves));
      const __m128i at_zero = _mm256_castsi256_si128(
          _mm256_permutevar8x32_epi32(_mm256_castpd_si256(_mm256_cmp_pd(d, Set(0.0), _CMP_LE_OQ)), low_halves));
      const __m128i at_top = _mm256_castsi256_si128(
          _mm256_permutevar8x32_epi32(_mm256_castpd_si256(_mm256_cmp_pd(d, Set(65535.0), _CMP_GE_OQ)), low_halves));
      __m128i word = _mm_and_si128(_mm_add_epi32(_mm_srai_epi32(low, 16), _mm_set1_epi32(32767)), _mm_set1_epi32(0xffff));
      word = _mm_blendv_epi8(word, _mm_set1_epi32(0xffff), at_top);
      word = _mm_andnot_si128(at_zero, word);
      _mm_store_si128(reinterpret_cast<__m128i*>(&w[c][i]), word);
    }
  }
}

TINTWELL_AVX2_EXACT void MatrixLanes(const double m[9], const double o[3], ValuePlanes& f, uint32_t n) noexcept {
  __m256d mm[9], oo[3];
  for (int k = 0; k < 9; ++k) mm[k] = Set(m[k]);
  for (int r = 0; r < 3; ++r) oo[r] = Set(o[r]);
  for (uint32_t i = 0; i < n; i += 4) {
    const __m256d in[3] = {Load4(&f[0][i]), Load4(&f[1][i]), Load4(&f[2][i])};
    __m128 out[3];
    for (int r = 0; r < 3; ++r) {
      __m256d t = _mm256_setzero_pd();
      for (int k = 0; k < 3; ++k) t = _mm256_add_pd(t, _mm256_mul_pd(in[k], mm[r * 3 + k]));
      out[r] = _mm256_cvtpd_ps(_mm256_add_pd(t, oo[r]));
    }
    for (int r = 0; r < 3; ++r) _mm_store_ps(&f[r][i], out[r]);
  }
}

TINTWELL_AVX2_EXACT inline __m256d LabInverseLanes(__m256d t) noexcept {
  const __m256d linear = _mm256_mul_pd(Set(kLabSlope), _mm256_sub_pd(t, Set(kLabOffset)));
  const __m256d cube = _mm256_mul_pd(_mm256_mul_pd(t, t), t);
  return _mm256_blendv_pd(cube, linear, _mm256_cmp_pd(t, Set(kLabLimit), _CMP_LE_OQ));
}

TINTWELL_AVX2_EXACT void LabToXyzLanes(const double white[3], ValuePlanes& f, uint32_t n) noexcept {
  const __m256d wx = Set(white[0]), wy = Set(white[1]), wz = Set(white[2]), adj = Set(kMaxEncodableXyz);
  for (uint32_t i = 0; i < n; i += 4) {
    const __m256d L = _mm256_mul_pd(Load4(&f[0][i]), Set(100.0));
    const __m256d a = _mm256_sub_pd(_mm256_mul_pd(Load4(&f[1][i]), Set(255.0)), Set(128.0));
    const __m256d b = _mm256_sub_pd(_mm256_mul_pd(Load4(&f[2][i]), Set(255.0)), Set(128.0));
    const __m256d y = _mm256_div_pd(_mm256_add_pd(L, Set(16.0)), Set(116.0));
    const __m256d x = _mm256_add_pd(y, _mm256_mul_pd(Set(0.002), a));
    const __m256d z = _mm256_sub_pd(y, _mm256_mul_pd(Set(0.005), b));
    _mm_store_ps(&f[0][i], _mm256_cvtpd_ps(_mm256_div_pd(_mm256_mul_pd(LabInverseLanes(x), wx), adj)));
    _mm_store_ps(&f[1][i], _mm256_cvtpd_ps(_mm256_div_pd(_mm256_mul_pd(LabInverseLanes(y), wy), adj)));
    _mm_store_ps(&f[2][i], _mm256_cvtpd_ps(_mm256_div_pd(_mm256_mul_pd(LabInverseLanes(z), wz), adj)));
  }
}

bool Avx2() noexcept {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

#else

bool Avx2() noexcept { return false; }

#endif

}  // namespace

bool LaneStagesAvailable() noexcept { return Avx2(); }

// The lanes run whole groups of eight: planes are LutTable::kBlock long, a multiple of eight, and the
// values past n are computed and ignored.
static_assert(LutTable::kBlock % 8 == 0);

void WordsToValues(const WordPlanes& w, ValuePlanes& f, uint32_t n) noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (Avx2()) return WordsToValuesLanes(w, f, (n + 7) & ~7u);
#endif
  WordsToValuesScalar(w, f, n);
}

void ValuesToWords(const ValuePlanes& f, WordPlanes& w, uint32_t n) noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (Avx2()) return ValuesToWordsLanes(f, w, (n + 7) & ~7u);
#endif
  ValuesToWordsScalar(f, w, n);
}

void MatrixValues(const double m[9], const double o[3], ValuePlanes& f, uint32_t n) noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (Avx2()) return MatrixLanes(m, o, f, (n + 7) & ~7u);
#endif
  MatrixScalar(m, o, f, n);
}

void LabToXyzValues(const double white[3], ValuePlanes& f, uint32_t n) noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (Avx2()) return LabToXyzLanes(white, f, (n + 7) & ~7u);
#endif
  LabToXyzScalar(white, f, n);
}

}  // namespace corvane::kro
