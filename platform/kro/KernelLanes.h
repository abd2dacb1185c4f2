// What the engine's AVX2 kernels share (x86 with GCC or Clang): the target attribute they are compiled
// with, chosen at run time, and reading ARGB float pixels into channel lanes.
#pragma once

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

#include <immintrin.h>

#define TINTWELL_AVX2 __attribute__((target("avx2,fma")))

namespace corvane::kro {

// The four channels of eight ARGB float pixels at p (out[0] alpha to out[3] blue), each lane group
// holding pixels 0 2 4 6 1 3 5 7.
TINTWELL_AVX2 inline void LoadChannels(const float* p, __m256 out[4]) noexcept {
  const __m256 p0 = _mm256_loadu_ps(p), p1 = _mm256_loadu_ps(p + 8), p2 = _mm256_loadu_ps(p + 16),
               p3 = _mm256_loadu_ps(p + 24);
  const __m256 t0 = _mm256_unpacklo_ps(p0, p1), t1 = _mm256_unpackhi_ps(p0, p1);
  const __m256 t2 = _mm256_unpacklo_ps(p2, p3), t3 = _mm256_unpackhi_ps(p2, p3);
  out[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  out[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  out[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  out[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

}  // namespace corvane::kro

#endif
