// 16-bit tables of three inputs and three outputs, interpolated as lcms2 interpolates them (its fixed
// point, its rounding, tetrahedral or trilinear as the table asks), on blocks of words; and the AVX2
// kernel that takes integer rows through a chain of such tables, from codes to codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::kro {

class LutTable {
 public:
  static constexpr uint32_t kBlock = 64;   // pixels a block

  // The table's entries (outputs fastest, then the last input), its nodes per input and lcms2's
  // strides per input (opta, the last input's first). False when they do not describe a table of
  // three outputs.
  bool Set(const uint16_t* entries, uint32_t count, const uint32_t samples[3], const uint32_t opta[3], bool trilinear);

  // Words of n pixels (n <= kBlock), one plane a channel, replaced by the table's words.
  void Evaluate(int32_t (&w)[3][kBlock], uint32_t n) const noexcept;

  const uint16_t* entries() const noexcept { return entries_.data(); }
  const uint32_t* domain() const noexcept { return domain_; }
  const uint32_t* stride() const noexcept { return stride_; }
  bool trilinear() const noexcept { return trilinear_; }

 private:
  std::vector<uint16_t> entries_;   // two spare entries: the kernel reads two words at a time
  uint32_t domain_[3] = {};         // nodes - 1 per input
  uint32_t stride_[3] = {};         // entries between nodes per input, the first input's first
  bool trilinear_ = false;
};

// Whether the processor runs the kernel's lanes (else it runs the tables' own loop).
bool LutKernelAvailable() noexcept;

// Words of n pixels through one table, on the kernel's lanes where the processor has them. The lanes
// take groups of eight: the words past n up to the next multiple of eight must be valid words (0, say).
void EvaluateTable(const LutTable& table, int32_t (&w)[3][LutTable::kBlock], uint32_t n) noexcept;

// Integer ARGB pixels (T of 8 or 16 bits) through `count` tables: the words of each code per channel
// (`input`, indexed by the code), the tables in order, the code of each word (`output`). Alpha is
// copied; source and destination may be the same row.
template <class T>
void RunLutKernel(const uint16_t* const (&input)[3], const LutTable* const* tables, std::size_t count,
                  const uint16_t* output, const T* source, T* destination, uint32_t pixels) noexcept;

}  // namespace corvane::kro
