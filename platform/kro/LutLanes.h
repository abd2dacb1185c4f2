// The float stages of a LUT-based pair's pipeline on blocks of pixels, one plane a channel, with lcms2's
// results to the bit, on AVX2 lanes where the processor has them: words to stage values and back,
// matrices and lcms2's conversion from its Lab encoding to its XYZ encoding computed as lcms2's scalar
// code computes them (the same operations in double, in the same order, with no fused multiply-add);
// the conversion from XYZ to Lab, whose cube roots lcms2 takes with pow, within a bound that settles
// nearly every result and lcms2's own arithmetic for the others. The pipeline checks each against
// lcms2's own stage when it is built.
#pragma once

#include <cstdint>

#include "platform/kro/LutKernel.h"

namespace corvane::kro {

using WordPlanes = int32_t[3][LutTable::kBlock];
using ValuePlanes = float[3][LutTable::kBlock];

// f = w / 65535 in single precision, as lcms2 takes a word to a float stage input.
void WordsToValues(const WordPlanes& w, ValuePlanes& f, uint32_t n) noexcept;

// w = lcms2's rounding of f * 65535 to a word (half up, saturating; NaN gives 0).
void ValuesToWords(const ValuePlanes& f, WordPlanes& w, uint32_t n) noexcept;

// out[r] = float(sum over k of double(in[k]) * m[r * 3 + k], plus o[r]), summed from k = 0.
void MatrixValues(const double m[9], const double o[3], ValuePlanes& f, uint32_t n) noexcept;

// lcms2's stage from Lab (L / 100, (a + 128) / 255, (b + 128) / 255) to XYZ over 1 + 32767/32768, on
// the given white (lcms2's D50).
void LabToXyzValues(const double white[3], ValuePlanes& f, uint32_t n) noexcept;

// lcms2's stage from XYZ over 1 + 32767/32768 to Lab (L / 100, (a + 128) / 255, (b + 128) / 255), on
// the given white. lcms2 takes cube roots with pow(t, 1/3), which the lanes do not reproduce to the
// bit: they take the cube root to within 2^-46 of pow's (checked once a process against pow itself),
// carry a bound of 2^-40 through the rest, and give `exact` (lcms2's own conversion of one pixel) every
// pixel whose single-precision results that bound does not settle.
void XyzToLabValues(const double white[3], ValuePlanes& f, uint32_t n,
                    void (*exact)(const float in[3], float out[3])) noexcept;

// Whether the lanes above run on this processor (else the same arithmetic runs one pixel at a time).
bool LaneStagesAvailable() noexcept;

}  // namespace corvane::kro
