// The boundary between tintwell and libtintwell_images.so, the image-file code on OpenImageIO.
// OpenImageIO brings a few hundred libraries bound at load time, a start-up cost of a tenth of a
// second or more, so tintwell does not link it: the first image call loads the library (ImageLoader.cpp)
// and goes through the table below, while the commands that touch no image never pay for it. Both
// sides are built from this tree with the same compiler: the calls take and give the types of
// Image.h, and their Error exceptions pass through as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "tools/studio/images/Image.h"

namespace tintwell::studio {

class WorkPool;

// What the library uses of tintwell's job threads (WorkPool.h): the pool the tool installed, seen
// from inside the library.
struct ImageLibraryServices {
  void (*parallel_rows)(std::size_t rows, const std::function<void(std::size_t, std::size_t)>& body);
  WorkPool* (*begin_wait)() noexcept;
  void (*end_wait)(WorkPool* pool) noexcept;
};

// In a loaded library (this one, and libtintwell_heif.so of HeifFiles.h): the services its job-thread
// functions call from now on, as its entry is given them (LoadedServices.cpp).
void UseImageLibraryServices(const ImageLibraryServices* services) noexcept;

// The library's entry points: the file functions of OiioFiles.h.
struct ImageLibraryProcs {
  uint32_t size;   // sizeof(ImageLibraryProcs) as the library was built
  FileFormat (*format_from_path)(const std::filesystem::path& path);
  FileFormat (*output_format_from_path)(const std::filesystem::path& path);
  void (*read_image_info)(const std::filesystem::path& path, Image& image);
  void (*read_image_rows)(const std::filesystem::path& path, Image& image, const RowsReader& reader);
  FileColorFields (*read_color_fields)(const std::filesystem::path& path);
  void (*write_image_file_rows)(const std::filesystem::path& path, FileFormat format, const Image& image,
                                const WriteOptions& options, const RowsSource& source);
  void (*set_file_threads)(int threads);
};

// The table as this process reaches it: the loaded library's (ImageLoader.cpp), or, where the file
// code is linked in (the tests), its own. Loads the library on first use; throws Error when it
// cannot be loaded.
const ImageLibraryProcs& OpenImageIOLibrary();
// True once the table has been reached: a call that only sets the library up (SetFileThreads) waits
// for its first real use.
bool OpenImageIOLibraryLoaded() noexcept;

// The one symbol the library exports: takes the services (kept for the process's life) and gives
// the entry points.
using ImageLibraryEntry = const ImageLibraryProcs* (*)(const ImageLibraryServices* services);
inline constexpr char kImageLibraryEntryName[] = "TintwellImageLibrary";

}  // namespace tintwell::studio
