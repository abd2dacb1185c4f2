#include "tools/python/Arrays.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/host/HugePages.h"

#include "tools/studio/base/Status.h"
#include "tools/studio/base/WorkPool.h"
#include "tools/studio/session/Render.h"

namespace tintwell::python {

using studio::Image;
using studio::SampleType;
using studio::WorldPixels;

namespace {

// One row's samples gathered into packed order, or scattered back, for arrays whose pixels or
// channels are not side by side (a view with a step, channels last of a transposed array).
void GatherRow(const ArrayPixels& a, int32_t y, uint8_t* packed) noexcept {
  const std::size_t item = a.SampleBytes();
  const uint8_t* row = a.Row(y);
  for (int32_t x = 0; x < a.width; ++x)
    for (int c = 0; c < a.channels; ++c, packed += item)
      std::memcpy(packed, row + std::ptrdiff_t(x) * a.pixel_stride + std::ptrdiff_t(c) * a.channel_stride, item);
}

void ScatterRow(const uint8_t* packed, const ArrayPixels& a, int32_t y) noexcept {
  const std::size_t item = a.SampleBytes();
  uint8_t* row = a.Row(y);
  for (int32_t x = 0; x < a.width; ++x)
    for (int c = 0; c < a.channels; ++c, packed += item)
      std::memcpy(row + std::ptrdiff_t(x) * a.pixel_stride + std::ptrdiff_t(c) * a.channel_stride, packed, item);
}

SampleType TypeOfArray(const py::array& array) {
  const py::dtype dtype = array.dtype();
  if (dtype.kind() == 'u' && dtype.itemsize() == 1) return SampleType::kU8;
  if (dtype.kind() == 'u' && dtype.itemsize() == 2) return SampleType::kU16;
  if (dtype.kind() == 'f' && dtype.itemsize() == 4) return SampleType::kF32;
  throw studio::UsageError("must be uint8, uint16 or float32, not " + py::str(static_cast<const py::object&>(dtype)).cast<std::string>());
}

}  // namespace

Image ArrayPixels::Layout() const {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.type = type;
  image.bits = bits;
  return image;
}

ArrayPixels DescribeArray(const py::array& array, const std::string& what, bool writable) {
  ArrayPixels a;
  try {
    a.type = TypeOfArray(array);
  } catch (const studio::Error& error) {
    throw studio::UsageError(what + " " + error.what());
  }
  if (!array.dtype().attr("isnative").cast<bool>())
    throw studio::UsageError(what + " must be in this machine's byte order");
  if (array.ndim() != 3) {
    std::string shape;
    for (py::ssize_t i = 0; i < array.ndim(); ++i) shape += (i ? "x" : "") + std::to_string(array.shape(i));
    throw studio::UsageError(what + " must be an array of height x width x 3 (RGB) or 4 (RGBA) samples, not of shape " +
                             (shape.empty() ? std::string("()") : shape));
  }
  if (array.shape(2) != 3 && array.shape(2) != 4)
    throw studio::UsageError(what + " must have 3 (RGB) or 4 (RGBA) channels, not " + std::to_string(array.shape(2)));
  if (array.shape(0) == 0 || array.shape(1) == 0)
    throw studio::UsageError(what + " is empty (" + std::to_string(array.shape(0)) + "x" + std::to_string(array.shape(1)) + " pixels)");
  constexpr py::ssize_t kMaxSide = 1 << 20;
  if (array.shape(0) > kMaxSide || array.shape(1) > kMaxSide)
    throw studio::UsageError(what + " is larger than the host's worlds take (at most " + std::to_string(kMaxSide) + " pixels a side)");
  if (writable && !array.writeable()) throw studio::UsageError(what + " is read-only");
  a.height = int32_t(array.shape(0));
  a.width = int32_t(array.shape(1));
  a.channels = int(array.shape(2));
  a.row_stride = array.strides(0);
  a.pixel_stride = array.strides(1);
  a.channel_stride = array.strides(2);
  a.data = static_cast<uint8_t*>(const_cast<void*>(array.data()));
  return a;
}

SampleType SampleTypeOf(const py::object& dtype_like) {
  py::dtype dtype;
  try {
    dtype = py::dtype::from_args(dtype_like);
  } catch (const py::error_already_set&) {
    throw studio::UsageError("dtype must be uint8, uint16 or float32, not " + std::string(py::repr(dtype_like)));
  }
  if (dtype.kind() == 'u' && dtype.itemsize() == 1) return SampleType::kU8;
  if (dtype.kind() == 'u' && dtype.itemsize() == 2) return SampleType::kU16;
  if (dtype.kind() == 'f' && dtype.itemsize() == 4) return SampleType::kF32;
  throw studio::UsageError("dtype must be uint8, uint16 or float32, not " + py::str(static_cast<const py::object&>(dtype)).cast<std::string>());
}

const char* DtypeName(SampleType type) noexcept {
  switch (type) {
    case SampleType::kU8: return "uint8";
    case SampleType::kU16: return "uint16";
    default: return "float32";
  }
}

namespace {

// Frame-sized arrays' memory, kept when an array goes for the next one of the same size: a script that
// converts frame after frame then writes each result into pages it has used before, as the command
// line's workers do, instead of pages the kernel must clear first (a third of a 4K float frame's
// render). A few blocks are kept; the rest go back at once.
class ArrayMemory {
 public:
  static constexpr std::size_t kKept = 2;
  static constexpr std::size_t kSmallest = std::size_t(16) << 20;   // smaller arrays: NumPy's own

  uint8_t* Take(std::size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->second == size) {
          uint8_t* block = it->first;
          kept_.erase(it);
          return block;
        }
    }
    auto* block = new uint8_t[size];
    corvane::AdviseHugePages(block, size);
    return block;
  }
  void Give(uint8_t* block, std::size_t size) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.size() == kKept) {
      delete[] kept_.front().first;
      kept_.erase(kept_.begin());
    }
    kept_.emplace_back(block, size);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint8_t*, std::size_t>> kept_;
};

// Never destroyed: arrays may go after the process's static objects have.
ArrayMemory& Memory() {
  static ArrayMemory* memory = new ArrayMemory;
  return *memory;
}

template <class T>
py::array ArrayOf(int32_t height, int32_t width, int channels) {
  const std::vector<py::ssize_t> shape = {height, width, channels};
  const std::size_t size = std::size_t(height) * std::size_t(width) * std::size_t(channels) * sizeof(T);
  if (size < ArrayMemory::kSmallest) return py::array_t<T>(shape);
  struct Block {
    uint8_t* data;
    std::size_t size;
  };
  auto* block = new Block{Memory().Take(size), size};
  py::capsule owner(block, [](void* p) {
    auto* b = static_cast<Block*>(p);
    Memory().Give(b->data, b->size);
    delete b;
  });
  return py::array_t<T>(shape, reinterpret_cast<T*>(block->data), owner);
}

}  // namespace

py::array NewArray(int32_t height, int32_t width, int channels, SampleType type) {
  switch (type) {
    case SampleType::kU8: return ArrayOf<uint8_t>(height, width, channels);
    case SampleType::kU16: return ArrayOf<uint16_t>(height, width, channels);
    default: return ArrayOf<float>(height, width, channels);
  }
}

void ArrayToWorld(const ArrayPixels& a, const WorldPixels& world) {
  const Image layout = a.Layout();
  if (a.Packed()) {
    studio::RowsToWorld(layout, a.data, world);
    return;
  }
  studio::ParallelRows(std::size_t(a.height), [&](std::size_t first, std::size_t last) {
    std::vector<uint8_t> packed(a.RowsContiguous() ? 0 : layout.RowBytes());   // one row, for this band
    for (auto y = int32_t(first); y < int32_t(last); ++y) {
      const uint8_t* row = a.Row(y);
      if (!a.RowsContiguous()) {
        GatherRow(a, y, packed.data());
        row = packed.data();
      }
      studio::RowsToWorld(layout, row, studio::WorldRows(world, y, 1));
    }
  });
}

void WorldToArray(const WorldPixels& world, const ArrayPixels& a) {
  const Image layout = a.Layout();
  const SampleType world_type = world.depth == 8 ? SampleType::kU8 : world.depth == 16 ? SampleType::kU16 : SampleType::kF32;
  if (a.type == world_type || world_type == SampleType::kF32) {
    if (a.Packed()) {
      studio::WorldToRows(world, layout, a.data);
      return;
    }
    studio::ParallelRows(std::size_t(a.height), [&](std::size_t first, std::size_t last) {
      std::vector<uint8_t> packed(a.RowsContiguous() ? 0 : layout.RowBytes());
      for (auto y = int32_t(first); y < int32_t(last); ++y) {
        uint8_t* row = a.RowsContiguous() ? a.Row(y) : packed.data();
        studio::WorldToRows(studio::WorldRows(world, y, 1), layout, row);
        if (!a.RowsContiguous()) ScatterRow(packed.data(), a, y);
      }
    });
    return;
  }
  // Another sample type than the world's: through the command line's own way for output rows.
  Image band, row_buffers;
  const studio::RowsSource rows = studio::OutputRows(world, layout, band, row_buffers);
  constexpr int32_t kBand = 64;
  for (int32_t first = 0; first < a.height; first += kBand) {
    const int32_t count = std::min(kBand, a.height - first);
    RowsToArray(rows(first, count), first, count, a);
  }
}

const uint8_t* ArrayRows(const ArrayPixels& a, int32_t first, int32_t count, std::vector<uint8_t>& band) {
  if (a.Packed() || (count == 1 && a.RowsContiguous())) return a.Row(first);
  const std::size_t row_bytes = a.Layout().RowBytes();
  if (band.size() < row_bytes * std::size_t(count)) band.resize(row_bytes * std::size_t(count));
  for (int32_t y = 0; y < count; ++y) {
    uint8_t* packed = band.data() + std::size_t(y) * row_bytes;
    if (a.RowsContiguous()) std::memcpy(packed, a.Row(first + y), row_bytes);
    else GatherRow(a, first + y, packed);
  }
  return band.data();
}

void RowsToArray(const uint8_t* rows, int32_t first, int32_t count, const ArrayPixels& a) {
  const std::size_t row_bytes = a.Layout().RowBytes();
  studio::ParallelRows(std::size_t(count), [&](std::size_t from, std::size_t to) {
    for (auto y = int32_t(from); y < int32_t(to); ++y) {
      const uint8_t* packed = rows + std::size_t(y) * row_bytes;
      if (a.RowsContiguous()) std::memcpy(a.Row(first + y), packed, row_bytes);
      else ScatterRow(packed, a, first + y);
    }
  });
}

}  // namespace tintwell::python
