// Integer rows of LUT-based pairs: a grid of exact results, interpolated, and exact evaluation where
// the grid is not close enough. The grid holds what lcms2 gives in float, without optimization, at its
// nodes; a pixel is interpolated between the four nodes of its tetrahedron and rounded once, at the
// end. When the grid is built, the exact results halfway between its nodes (the grid at twice the
// resolution) are compared with the interpolated ones: every cell in which they differ by more than a
// set fraction of a code is marked, and the pixels of marked cells go through lcms2 in float instead.
// When the destination's channels have curves of their own (a matrix-shaper), the grid holds linear
// light of the destination and the curves encode the interpolated values exactly: the steep foot of
// an encoding curve then costs the grid nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kro/CodeEncoder.h"
#include "platform/kro/ToneCurve.h"

namespace corvane::kro {

class LutGrid {
 public:
  // Samples `exact` (an lcms2 transform from TYPE_RGB_FLT to TYPE_RGB_FLT) for channels whose white is
  // max_code, and marks the cells whose interpolation strays more than `tolerance` codes from it.
  // `curves`: the destination's three decoding curves (invertible), or null. False when memory runs out.
  bool Build(void* exact, uint32_t max_code, double tolerance, const ToneCurve* const* curves);

  // ARGB pixels of 8-bit or 16-bit channels (T), alpha copied; source and destination may be the same.
  // Codes above max_code read as max_code. Pixels of marked cells go through `exact` (an lcms2 transform
  // from TYPE_RGB_FLT to TYPE_RGB_FLT, the float path's), a block at a time.
  template <class T>
  void Run(const T* source, T* destination, uint32_t count, void* exact) const noexcept;

  uint32_t Nodes() const noexcept { return nodes_; }
  // The share of the cells whose pixels are evaluated exactly.
  double MarkedShare() const noexcept;

 private:
  // The grid's values at source codes (codes, or linear light with curves); the cell index through *cell.
  void Interpolate(float r, float g, float b, float out[3], uint32_t* cell) const noexcept;

  uint32_t nodes_ = 0;         // per axis
  uint32_t max_code_ = 0;
  float scale_ = 0.0f;         // grid steps per code
  std::vector<float> grid_;    // four floats a node (red, green, blue in codes, unused), blue fastest
  std::vector<uint8_t> marked_;  // one a cell, blue fastest: 1 where the cell's pixels are evaluated exactly
  bool linear_ = false;          // the grid holds linear light, encoded by encoders_
  CodeEncoder encoders_[3];
};

}  // namespace corvane::kro
