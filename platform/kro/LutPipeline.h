// Integer rows of LUT-based pairs, computed as lcms2 computes the pair in float, stage by stage: the
// pipeline lcms2 links for the two profiles is taken as lcms2's float transforms evaluate it, and its
// stages are evaluated here with lcms2's own arithmetic (16-bit tables interpolated in its fixed point,
// from inputs rounded as it rounds them; curves through lcms2 itself; matrices and the Lab-to-XYZ
// conversion in double in its order, on AVX2 lanes where the processor has them); a stage of any other
// kind (a table of floats, say) is evaluated by lcms2 itself, pixel by pixel. The results are the float
// path's, rounded once to codes. A pipeline whose results differ from the float path's anywhere when
// checked at build time is not used.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace corvane::kro {

class LutPipeline {
 public:
  LutPipeline();
  ~LutPipeline();
  LutPipeline(const LutPipeline&) = delete;
  LutPipeline& operator=(const LutPipeline&) = delete;

  // The pipeline lcms2 links from `source` to `destination` (ICC bytes) for the intent and flags, for
  // channels whose white is max_code (255 or 32768). Checked against `exact` (the float path's lcms2
  // transform, TYPE_RGB_FLT to TYPE_RGB_FLT) on a lattice of codes and random pixels: false when a
  // result is more than `tolerance` codes away, when a stage has other than three channels, or when
  // memory runs out.
  bool Build(const std::vector<uint8_t>& source, const std::vector<uint8_t>& destination, uint32_t intent,
             uint32_t flags, uint32_t max_code, void* exact, int tolerance);

  // ARGB pixels of 8-bit or 16-bit channels (T, as built), alpha copied; source and destination may be
  // the same row. Codes above max_code read as max_code.
  template <class T>
  void Run(const T* source, T* destination, uint32_t count) const noexcept;

  // Whether rows take the AVX2 kernel for the tables.
  bool Vectorized() const noexcept;

  struct Program;

 private:
  std::unique_ptr<Program> program_;
};

}  // namespace corvane::kro
