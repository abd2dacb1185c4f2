// Whole-pixel kernels of the fast path between equal integer layouts, eight pixels at a time with AVX2
// and FMA: decoding by reads of the code tables, the matrix in single precision, encoding by one read
// of the bucket words and a comparison. Chosen at run time; without AVX2 the portable loops serve.
#pragma once

#include <cstdint>

namespace corvane::kro {

// Exact encoding of linear values to codes by one word per bucket of the float's bits: the code at the
// bucket's lowest value (low 16 bits) and the offset, in the float's low bits, of the one decision point
// inside the bucket (high 16 bits; 1 << shift when there is none). Values are clamped to [low, high].
struct KernelEncoder {
  const uint32_t* words = nullptr;
  float low = 0.0f, high = 1.0f;
  int shift = 23;
  uint32_t key_min = 0;
};

struct IntKernel {
  const float* decode[3] = {};   // linear light of every value of a channel (16-bit: up to 65535), per channel
  float m[9] = {}, o[3] = {};
  KernelEncoder encode[3];
};

// From float pixels whose curves are all the identity (as the highlight compression reads them) to
// integer codes: optionally the compression's scale by pieces over the largest channel, the matrix, the
// code pieces. Pixels the pieces do not cover (NaN, infinities, channels beyond the limit, the piece
// around the compression's knee) are flagged for the exact path.
struct FloatToCodesKernel {
  float m[9] = {}, o[3] = {};
  KernelEncoder encode[3];
  float limit = 0x1p20f;                 // largest magnitude of a channel taken
  const float* scale_pieces = nullptr;   // null: no compression; a NaN piece flags its pixels
  float scale_low = 0.5f, scale_high = 0x1p20f;
  int scale_shift = 23;
  uint32_t scale_key_min = 0;
};

// True when this processor runs the kernels below.
bool KernelAvailable() noexcept;

// Each converts the largest multiple of eight pixels of count and returns how many it converted.
// Source and destination may be the same row. Alpha is copied.
uint32_t RunArgb8Kernel(const IntKernel& k, const uint8_t* source, uint8_t* destination, uint32_t count) noexcept;
uint32_t RunArgb16Kernel(const IntKernel& k, const uint8_t* source, uint8_t* destination, uint32_t count) noexcept;

// Float pixels to 8/16-bit pixels, alpha converted as the exact path does. Pixels to convert exactly are
// flagged in special (1, else 0) and their destination holds anything meanwhile. Converts the largest
// multiple of eight of count; source and destination may start at the same address.
uint32_t RunFloatToArgb8Kernel(const FloatToCodesKernel& k, const uint8_t* source, uint8_t* destination,
                               uint32_t count, uint8_t* special) noexcept;
uint32_t RunFloatToArgb16Kernel(const FloatToCodesKernel& k, const uint8_t* source, uint8_t* destination,
                                uint32_t count, uint8_t* special) noexcept;

// 8/16-bit pixels to float pixels with linear channels through the decode tables and the matrix, for
// destinations whose curves are all the identity; alpha as a fraction of white. A pixel whose result
// cancels (far smaller than its largest term, where single precision would not hold) is flagged in
// special for the exact path. Converts the largest multiple of eight of count.
uint32_t RunArgb8ToLinearKernel(const IntKernel& k, const uint8_t* source, uint8_t* destination, uint32_t count,
                                uint8_t* special) noexcept;
uint32_t RunArgb16ToLinearKernel(const IntKernel& k, const uint8_t* source, uint8_t* destination, uint32_t count,
                                 uint8_t* special) noexcept;

}  // namespace corvane::kro
