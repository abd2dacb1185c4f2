// Compiled with -ffp-contract=off (CMakeLists.txt): a fused multiply-add rounds once where lcms2
// rounds twice, and the results must be lcms2's to the bit.
#include "platform/kro/LutLanes.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "platform/kro/KernelLanes.h"

namespace corvane::kro {

namespace {

constexpr double kMaxEncodableXyz = 1.0 + 32767.0 / 32768.0;
// lcms2's Lab companding function: linear up to (24/116)^3, the cube root above.
constexpr double kCubeLimit = (24.0 / 116.0) * (24.0 / 116.0) * (24.0 / 116.0);
constexpr double kCubeSlope = 841.0 / 108.0, kCubeOffset = 16.0 / 116.0;
// The cube roots the lanes take: up to this argument (XYZ of the encodings' range over D50 stays below 3).
constexpr double kCubeRootTop = 64.0;
// How far the lanes' cube root may be from pow's, relative, in the bounds they carry; the check asks
// 64 times less of it.
constexpr double kCubeRootBound = 0x1p-40, kCubeRootChecked = 0x1p-46;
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

TINTWELL_AVX2_EXACT inline __m256d CubeRootLanes(__m256d t) noexcept {
  // The reciprocal cube root without a division: a first guess from the high word (its exponent over
  // minus three, within 3.5%), then four Newton steps r (4 - t r^3) / 3, each of which doubles the
  // digits (5 bits, 9, 17, 35, the whole double); the root is t r^2.
  const __m256i high = _mm256_srli_epi64(_mm256_castpd_si256(t), 32);
  const __m256i third = _mm256_srli_epi64(_mm256_mul_epu32(high, _mm256_set1_epi64x(0xAAAAAAABll)), 33);
  __m256d r = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_sub_epi64(_mm256_set1_epi64x(0x553EF0E8), third), 32));
  // As r (4/3 - (t/3) r^3): the steps converge on the root of t/3 times 3, within 2^-53 of t's.
  const __m256d t3 = _mm256_mul_pd(t, Set(1.0 / 3.0));
  for (int k = 0; k < 4; ++k) {
    const __m256d tr3 = _mm256_mul_pd(t3, _mm256_mul_pd(_mm256_mul_pd(r, r), r));
    r = _mm256_mul_pd(r, _mm256_sub_pd(Set(4.0 / 3.0), tr3));
  }
  return _mm256_mul_pd(t, _mm256_mul_pd(r, r));
}

TINTWELL_AVX2_EXACT inline __m256d Abs(__m256d v) noexcept { return _mm256_andnot_pd(Set(-0.0), v); }

// Lanes whose float of v differs from the float of v within d of it.
TINTWELL_AVX2_EXACT inline __m256d Unsettled(__m256d v, __m256d d) noexcept {
  const __m128i low = _mm_castps_si128(_mm256_cvtpd_ps(_mm256_sub_pd(v, d)));
  const __m128i high = _mm_castps_si128(_mm256_cvtpd_ps(_mm256_add_pd(v, d)));
  const __m128i same = _mm_cmpeq_epi32(low, high);
  return _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_xor_si128(same, _mm_set1_epi32(-1))));
}

// One channel's companding of t (within 2^-51 of lcms2's t, relative): the value, a bound on its
// distance from lcms2's, and the lanes the lanes cannot take (beyond the cube roots' range, NaN).
TINTWELL_AVX2_EXACT inline __m256d CompandLanes(__m256d t, __m256d* bound, __m256d* refused) noexcept {
  const __m256d linear = _mm256_add_pd(_mm256_mul_pd(Set(kCubeSlope), t), Set(kCubeOffset));
  const __m256d root_lanes = _mm256_andnot_pd(_mm256_cmp_pd(t, Set(kCubeLimit), _CMP_LE_OQ), _mm256_castsi256_pd(_mm256_set1_epi64x(-1)));
  const __m256d in_range = _mm256_cmp_pd(t, Set(kCubeRootTop), _CMP_LE_OQ);
  *refused = _mm256_or_pd(*refused, _mm256_andnot_pd(in_range, root_lanes));
  // Roots of values beyond the range are not used; 1 keeps their arithmetic quiet.
  const __m256d root = CubeRootLanes(_mm256_blendv_pd(Set(1.0), t, _mm256_and_pd(root_lanes, in_range)));
  const __m256d value = _mm256_blendv_pd(linear, root, root_lanes);
  const __m256d linear_bound = _mm256_add_pd(_mm256_mul_pd(Set(0x1p-50 * kCubeSlope), Abs(t)), Set(0x1p-50 * kCubeOffset));
  *bound = _mm256_blendv_pd(linear_bound, _mm256_mul_pd(Abs(value), Set(kCubeRootBound)), root_lanes);
  return value;
}

// lcms2 divides where the lanes multiply by reciprocals: each such step is within 2^-51 of lcms2's,
// relative, and the bounds carry it.
TINTWELL_AVX2_EXACT void XyzToLabLanes(const double white[3], ValuePlanes& f, uint32_t n,
                                       void (*exact)(const float in[3], float out[3])) noexcept {
  const __m256d adj = Set(kMaxEncodableXyz), zero = _mm256_setzero_pd();
  const __m256d inverse[3] = {Set(1.0 / white[0]), Set(1.0 / white[1]), Set(1.0 / white[2])};
  const __m256d slack = Set(0x1p-48);   // rounding of the steps after the roots, many times over
  for (uint32_t i = 0; i < n; i += 4) {
    alignas(16) float in[3][4];
    for (int c = 0; c < 3; ++c) std::memcpy(in[c], &f[c][i], sizeof in[c]);
    __m256d refused = zero, dx, dy, dz;
    const __m256d fx = CompandLanes(_mm256_mul_pd(_mm256_mul_pd(Load4(in[0]), adj), inverse[0]), &dx, &refused);
    const __m256d fy = CompandLanes(_mm256_mul_pd(_mm256_mul_pd(Load4(in[1]), adj), inverse[1]), &dy, &refused);
    const __m256d fz = CompandLanes(_mm256_mul_pd(_mm256_mul_pd(Load4(in[2]), adj), inverse[2]), &dz, &refused);
    const __m256d L = _mm256_sub_pd(_mm256_mul_pd(Set(116.0), fy), Set(16.0));
    const __m256d a = _mm256_mul_pd(Set(500.0), _mm256_sub_pd(fx, fy));
    const __m256d b = _mm256_mul_pd(Set(200.0), _mm256_sub_pd(fy, fz));
    const __m256d out[3] = {_mm256_mul_pd(L, Set(1.0 / 100.0)), _mm256_mul_pd(_mm256_add_pd(a, Set(128.0)), Set(1.0 / 255.0)),
                            _mm256_mul_pd(_mm256_add_pd(b, Set(128.0)), Set(1.0 / 255.0))};
    // Each result's bound: what the companding's bounds become, the steps' own rounding, and the last
    // step's reciprocal (divided by a little less than 100 and 255: a bound need only not be too small).
    // (Each factor folds the step's scale into the slack: 116 (dy + slack |fy|) + 16 slack, and so on.)
    const __m256d ax = Abs(fx), ay = Abs(fy), az = Abs(fz);
    const __m256d dL = _mm256_add_pd(_mm256_mul_pd(Set(116.0), _mm256_add_pd(dy, _mm256_mul_pd(slack, ay))),
                                     _mm256_mul_pd(slack, Set(16.0)));
    const __m256d dA = _mm256_add_pd(_mm256_mul_pd(Set(500.0), _mm256_add_pd(_mm256_add_pd(dx, dy),
                                                                             _mm256_mul_pd(slack, _mm256_add_pd(ax, ay)))),
                                     _mm256_mul_pd(slack, Set(128.0)));
    const __m256d dB = _mm256_add_pd(_mm256_mul_pd(Set(200.0), _mm256_add_pd(_mm256_add_pd(dy, dz),
                                                                             _mm256_mul_pd(slack, _mm256_add_pd(ay, az)))),
                                     _mm256_mul_pd(slack, Set(128.0)));
    const __m256d last = Set(0x1p-50);
    const __m256d bounds[3] = {_mm256_add_pd(_mm256_mul_pd(dL, Set(1.0 / 99.99)), _mm256_mul_pd(last, Abs(out[0]))),
                               _mm256_add_pd(_mm256_mul_pd(dA, Set(1.0 / 254.99)), _mm256_mul_pd(last, Abs(out[1]))),
                               _mm256_add_pd(_mm256_mul_pd(dB, Set(1.0 / 254.99)), _mm256_mul_pd(last, Abs(out[2])))};
    __m256d unsettled = refused;
    for (int c = 0; c < 3; ++c) unsettled = _mm256_or_pd(unsettled, Unsettled(out[c], bounds[c]));
    for (int c = 0; c < 3; ++c) _mm_store_ps(&f[c][i], _mm256_cvtpd_ps(out[c]));
    const int lanes = _mm256_movemask_pd(unsettled);
    if (lanes == 0) continue;
    for (uint32_t k = 0; k < 4 && i + k < n; ++k) {
      if (!(lanes & (1 << k))) continue;
      const float pixel[3] = {in[0][k], in[1][k], in[2][k]};
      float lab[3];
      exact(pixel, lab);
      for (int c = 0; c < 3; ++c) f[c][i + k] = lab[c];
    }
  }
}

// The lanes' cube roots against pow's, on values spread over the range they take: whether every one
// is within kCubeRootChecked of pow's.
TINTWELL_AVX2_EXACT bool CubeRootsHoldLanes() noexcept {
  double worst = 0.0;
  const double low = kCubeLimit, ratio = std::pow(kCubeRootTop / kCubeLimit, 1.0 / 262143.0);
  double t = low;
  for (int i = 0; i < 262144; i += 4) {
    alignas(32) double v[4], r[4];
    for (int k = 0; k < 4; ++k, t *= ratio) v[k] = std::min(t, kCubeRootTop);
    _mm256_store_pd(r, CubeRootLanes(_mm256_load_pd(v)));
    for (int k = 0; k < 4; ++k) {
      const double want = std::pow(v[k], 1.0 / 3.0);
      worst = std::max(worst, std::fabs(r[k] - want) / want);
    }
  }
  return worst <= kCubeRootChecked;
}

bool Avx2() noexcept {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

bool CubeRootsHold() noexcept {
  static const bool hold = Avx2() && CubeRootsHoldLanes();
  return hold;
}

#else

bool Avx2() noexcept { return false; }
bool CubeRootsHold() noexcept { return false; }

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

void XyzToLabValues(const double white[3], ValuePlanes& f, uint32_t n,
                    void (*exact)(const float in[3], float out[3])) noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (CubeRootsHold()) return XyzToLabLanes(white, f, (n + 7) & ~7u, exact);
#endif
  for (uint32_t i = 0; i < n; ++i) {
    const float in[3] = {f[0][i], f[1][i], f[2][i]};
    float out[3];
    exact(in, out);
    for (int c = 0; c < 3; ++c) f[c][i] = out[c];
  }
}

void LabToXyzValues(const double white[3], ValuePlanes& f, uint32_t n) noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (Avx2()) return LabToXyzLanes(white, f, (n + 7) & ~7u);
#endif
  LabToXyzScalar(white, f, n);
}

}  // namespace corvane::kro
