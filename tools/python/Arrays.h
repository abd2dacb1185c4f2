// NumPy arrays as the host side's pixel moves take them: HxWx3 or HxWx4 samples of uint8, uint16
// (0..65535, as in files) or float32, with any strides. The checks that refuse an array by name live
// here, and the moves between arrays and the host's worlds, which run without the GIL.
#pragma once

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/studio/images/Image.h"
#include "tools/studio/images/Pixels.h"

namespace tintwell::python {

namespace py = pybind11;

// An array's samples by address, for work done while the GIL is released (the array is kept alive by
// the caller).
struct ArrayPixels {
  uint8_t* data = nullptr;                                   // the sample of row 0, column 0, channel 0
  std::ptrdiff_t row_stride = 0, pixel_stride = 0, channel_stride = 0;   // in bytes, any sign
  int32_t height = 0, width = 0;
  int channels = 0;                                          // 3 or 4
  studio::SampleType type = studio::SampleType::kU8;
  int bits = 16;   // uint16 samples: 16, or 10 and 12 for codes read from such files (bits repeated)

  std::size_t SampleBytes() const noexcept { return studio::Image::SampleBytes(type); }
  // Each row's samples side by side, as an image row holds them.
  bool RowsContiguous() const noexcept {
    return channel_stride == std::ptrdiff_t(SampleBytes()) && pixel_stride == std::ptrdiff_t(SampleBytes()) * channels;
  }
  // Every row right after the one above it: the array is an image's rows as they are.
  bool Packed() const noexcept { return RowsContiguous() && row_stride == pixel_stride * width; }
  uint8_t* Row(int32_t y) const noexcept { return data + std::ptrdiff_t(y) * row_stride; }
  // An image header of that size, channels, sample type and bits, without pixels.
  studio::Image Layout() const;
};

// The array's pixels; throws a usage error naming `what` ("the image", "out") for a dtype other than
// uint8, uint16 and float32, a shape other than HxWx3 and HxWx4, an empty array, or (writable) an
// array that cannot be written.
ArrayPixels DescribeArray(const py::array& array, const std::string& what, bool writable);

// The sample type of a dtype given as a result type (dtype=); throws a usage error naming it.
studio::SampleType SampleTypeOf(const py::object& dtype);
const char* DtypeName(studio::SampleType type) noexcept;

// A new C-ordered array of that size, not cleared (every sample is written by the caller); frame-sized
// ones reuse the memory of arrays gone before. The GIL must be held.
py::array NewArray(int32_t height, int32_t width, int channels, studio::SampleType type);

// The array's pixels into a world of its size (an array without alpha gets an opaque alpha), and a
// world's into the array, exactly as the command line moves a file's rows: the same routines.
void ArrayToWorld(const ArrayPixels& array, const studio::WorldPixels& world);
void WorldToArray(const studio::WorldPixels& world, const ArrayPixels& array);

// The array's rows as an image file's writer takes them: row `first` on, `count` rows packed, in
// `band` when the array's rows are not packed already.
const uint8_t* ArrayRows(const ArrayPixels& array, int32_t first, int32_t count, std::vector<uint8_t>& band);
// Packed rows from an image file's reader into the array's rows.
void RowsToArray(const uint8_t* rows, int32_t first, int32_t count, const ArrayPixels& array);

}  // namespace tintwell::python
