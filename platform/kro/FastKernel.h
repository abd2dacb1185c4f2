// Whole-pixel kernels of the fast path between equal integer layouts, eight pixels at a time with AVX2
// and FMA: decoding by gather from the code tables, the matrix in single precision, encoding by the
// interpolated code pieces. Chosen at run time; without AVX2 the portable loops serve.
#pragma once

#include <cstdint>

namespace corvane::kro {

struct KernelEncoder {
  const float* pieces = nullptr;   // pairs of (code at the bucket's start, slope)
  float low = 0.0f, high = 1.0f, top = 0.0f;
  int shift = 23;
  uint32_t key_min = 0;
};

struct IntKernel {
  const float* decode[3] = {};   // linear light of every code, per channel
  float m[9] = {}, o[3] = {};
  KernelEncoder encode[3];
};

// True when this processor runs the kernels below.
bool KernelAvailable() noexcept;

// Each converts the largest multiple of eight pixels of count and returns how many it converted.
// Source and destination may be the same row. Alpha is copied.
uint32_t RunArgb8Kernel(const IntKernel& k, const uint8_t* source, uint8_t* destination, uint32_t count) noexcept;
uint32_t RunArgb16Kernel(const IntKernel& k, const uint8_t* source, uint8_t* destination, uint32_t count) noexcept;

}  // namespace corvane::kro
