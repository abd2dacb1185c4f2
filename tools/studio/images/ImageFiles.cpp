// The image-file functions of Image.h: each file goes to the backend of its format, TIFF to libtiff
// (TiffFiles.cpp), PNG to libpng (PngFiles.cpp), OpenEXR to the OpenEXR library (ExrFiles.cpp), HEIF to
// libheif (HeifFiles.cpp, in libtintwell_heif.so, loaded on first use), every other format to
// OpenImageIO (OiioFiles.cpp, in the library loaded on first use). A direct backend hands a file it does not read itself (a layout it
// leaves to OpenImageIO, bytes of another format under its extension) to OpenImageIO before the caller
// sees anything of it.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/host/AtomicFile.h"
#include "tools/studio/base/Status.h"
#include "tools/studio/base/Text.h"
#include "tools/studio/base/WorkPool.h"
#include "tools/studio/images/ExrFiles.h"
#include "tools/studio/images/FileMetadata.h"
#include "tools/studio/images/FileParts.h"
#include "tools/studio/images/FormatTable.h"
#include "tools/studio/images/HeifFiles.h"
#include "tools/studio/images/Image.h"
#include "tools/studio/images/ImageLibrary.h"
#include "tools/studio/images/PngFiles.h"
#include "tools/studio/images/TiffFiles.h"

namespace tintwell::studio {
namespace {

using namespace format_table;

// A format the tool reads and writes with a library of its own.
struct DirectBackend {
  FileFormat format;
  const char* library;
  void (*read_info)(const std::filesystem::path& path, Image& image);
  void (*read_rows)(const std::filesystem::path& path, Image& image, const RowsReader& reader);
  void (*write_rows)(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                     const RowsSource& source);
};

// HEIF through its library, loaded on the first HEIF file.
void HeifReadInfo(const std::filesystem::path& path, Image& image) { HeifLibrary().read_image_info(path, image); }
void HeifReadRows(const std::filesystem::path& path, Image& image, const RowsReader& reader) {
  HeifLibrary().read_image_rows(path, image, reader);
}
void HeifWriteRows(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                   const RowsSource& source) {
  HeifLibrary().write_image_file_rows(path, image, options, source);
}

constexpr DirectBackend kDirect[] = {
    {FileFormat::kTiff, "libtiff", &tiff::ReadImageInfo, &tiff::ReadImageRows, &tiff::WriteImageFileRows},
    {FileFormat::kPng, "libpng", &png::ReadImageInfo, &png::ReadImageRows, &png::WriteImageFileRows},
    {FileFormat::kExr, "OpenEXR", &exr::ReadImageInfo, &exr::ReadImageRows, &exr::WriteImageFileRows},
    {FileFormat::kHeif, "libheif", &HeifReadInfo, &HeifReadRows, &HeifWriteRows},
};

// OpenImageIO 2.4 writes HEIF in 8 bits only, and without its profile.
constexpr unsigned kOpenImageIOHeifDepths = k8;

// The depths files of that format are written with by the backend that serves it.
unsigned WrittenDepths(const FormatEntry& entry) {
  return entry.format == FileFormat::kHeif && ServedByOpenImageIO(entry.format) ? kOpenImageIOHeifDepths : entry.depths;
}

// The formats TINTWELL_OPENIMAGEIO_FORMATS gives to OpenImageIO: library names of the format table
// ("tiff", "png", "openexr", "heif") or extensions, separated by commas or spaces, or "all".
bool NamedForOpenImageIO(FileFormat format) {
  static const std::string names = [] {
    const char* text = std::getenv("TINTWELL_OPENIMAGEIO_FORMATS");
    return text ? Lower(text) : std::string();
  }();
  if (names.empty()) return false;
  if (HasWord(names, "all")) return true;
  const FormatEntry* e = EntryOf(format);
  if (!e) return false;
  if (HasWord(names, e->oiio_name)) return true;
  for (std::size_t start = 0; start < std::strlen(e->extensions);) {
    const std::string exts = e->extensions;
    const std::size_t end = std::min(exts.find(' ', start), exts.size());
    if (HasWord(names, exts.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

const DirectBackend* DirectOf(FileFormat format) {
  if (NamedForOpenImageIO(format)) return nullptr;
  for (const DirectBackend& b : kDirect)
    if (b.format == format) return &b;
  return nullptr;
}

// The threads asked for TIFF files in OpenImageIO's pool, given to the library when it loads.
std::mutex g_file_threads_mutex;
int g_file_threads = 1;

const ImageLibraryProcs& Library() {
  const ImageLibraryProcs& procs = OpenImageIOLibrary();
  static std::once_flag threads_given;
  std::call_once(threads_given, [&] {
    std::lock_guard<std::mutex> lock(g_file_threads_mutex);
    if (g_file_threads != 1) procs.set_file_threads(g_file_threads);
  });
  return procs;
}

// Runs the direct backend's read; a file it leaves to OpenImageIO goes there. Only the OpenEXR reader
// gives an image the OpenEXR headers and layout that an OpenEXR output carries through.
template <class Direct, class ByLibrary>
void Read(const std::filesystem::path& path, Image& image, Direct direct, ByLibrary by_library) {
  const FileFormat format = FormatFromPath(path);
  if (const DirectBackend* backend = DirectOf(format)) {
    if (format != FileFormat::kExr) image.exr.reset();
    try {
      direct(*backend);
      return;
    } catch (const NotForThisBackend&) {
      // Bytes of the other direct format that tells its bytes apart (TIFF or PNG under the other's
      // extension) are read by its backend; the rest by OpenImageIO below.
      for (const DirectBackend& other : kDirect)
        if (&other != backend && other.format != FileFormat::kExr && DirectOf(other.format)) try {
            direct(other);
            return;
          } catch (const NotForThisBackend&) {
          }
    }
  }
  image.exr.reset();
  by_library(Library());
}

}  // namespace

const char* FormatBackend(FileFormat format) noexcept {
  if (const DirectBackend* b = DirectOf(format)) return b->library;
  return "OpenImageIO";
}

bool ServedByOpenImageIO(FileFormat format) noexcept { return DirectOf(format) == nullptr; }

// OpenImageIO's HEIF writer takes no profile.
bool FormatCarriesIcc(FileFormat format) noexcept {
  const FormatEntry* e = EntryOf(format);
  return e && e->icc && !(format == FileFormat::kHeif && ServedByOpenImageIO(format));
}

// The formats of the table are known without the library: a job is planned while it loads.
FileFormat FormatFromPath(const std::filesystem::path& path) {
  if (const std::optional<FileFormat> format = TableFormatOf(path)) return *format;
  return Library().format_from_path(path);
}

FileFormat OutputFormatFromPath(const std::filesystem::path& path) {
  const std::optional<FileFormat> format = TableFormatOf(path);
  if (format && EntryOf(*format)->depths) return *format;
  return Library().output_format_from_path(path);   // says why it is not written
}

void ReadImageInfo(const std::filesystem::path& path, Image& image) {
  Read(path, image, [&](const DirectBackend& b) { b.read_info(path, image); },
       [&](const ImageLibraryProcs& procs) { procs.read_image_info(path, image); });
}

void ReadImageRows(const std::filesystem::path& path, Image& image, const RowsReader& reader) {
  // With OpenImageIO serving TIFF, a file's strips are checked as those of the layouts left to it.
  if (FormatFromPath(path) == FileFormat::kTiff && !DirectOf(FileFormat::kTiff)) tiff::CheckBeforeImageLibrary(path);
  Read(path, image, [&](const DirectBackend& b) { b.read_rows(path, image, reader); },
       [&](const ImageLibraryProcs& procs) { procs.read_image_rows(path, image, reader); });
}

void ReadImage(const std::filesystem::path& path, Image& image) {
  RowsReader reader;
  reader.begin = [&](const Image& header) {
    // Sized for the image (capacity kept from frame to frame); every sample is read over.
    const std::size_t size = header.RowBytes() * std::size_t(header.height);
    if (image.data.capacity() < size) image.Allocate();
    else image.data.resize(size);
  };
  reader.rows = [&](const uint8_t* rows, int32_t first, int32_t count) {
    const std::size_t row_bytes = image.RowBytes();
    std::memcpy(image.data.data() + std::size_t(first) * row_bytes, rows, std::size_t(count) * row_bytes);
  };
  ReadImageRows(path, image, reader);
}

FileColorFields ReadColorFields(const std::filesystem::path& path) {
  if (FormatFromPath(path) != FileFormat::kDpx) return {};   // only DPX headers are read for them
  return Library().read_color_fields(path);
}

void WriteImageFileRows(const std::filesystem::path& path, FileFormat format, const Image& image,
                        const WriteOptions& options, const RowsSource& source) {
  // An OpenEXR input into another format: refused where that would drop its other channels or parts.
  if (image.exr) exr::CheckOutputKeepsAll(image, format, path);
  if (const DirectBackend* backend = DirectOf(format)) return backend->write_rows(path, image, options, source);
  // Where OpenImageIO serves HEIF, a deeper file than it writes is refused rather than written in 8 bits.
  if (format == FileFormat::kHeif) {
    FormatEntry served = *EntryOf(format);
    served.depths = WrittenDepths(served);
    (void)FileBits(served, image, options, path);
  }
  Library().write_image_file_rows(path, format, image, options, source);
}

void WriteImageFile(const std::filesystem::path& path, FileFormat format, const Image& image, const WriteOptions& options) {
  const std::size_t row_bytes = image.RowBytes();
  WriteImageFileRows(path, format, image, options,
                     [&](int32_t first, int32_t) { return image.data.data() + std::size_t(first) * row_bytes; });
}

Image ReadImage(const std::filesystem::path& path) {
  Image image;
  ReadImage(path, image);
  return image;
}

void WriteImageAtomic(const std::filesystem::path& path, const Image& image, const WriteOptions& options) {
  const std::size_t row_bytes = image.RowBytes();
  WriteImageAtomicRows(path, image, options,
                       [&](int32_t first, int32_t) { return image.data.data() + std::size_t(first) * row_bytes; });
}

void WriteImageAtomicRows(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                          const RowsSource& source, FloatWorldRows world) {
  const FileFormat format = FormatFromPath(path);
  try {
    corvane::AtomicOutput output(path);
    try {
      WriteOptions named = options;
      named.destination = path;
      if (world.data && format == FileFormat::kExr && DirectOf(format))
        exr::WriteImageFileRows(output.temp_path(), image, named, source, world);
      else
        WriteImageFileRows(output.temp_path(), format, image, named, source);
    } catch (const Error& error) {
      // Name the destination, not the temporary file, in the message.
      std::string message = error.what();
      const std::string temp = Quoted(output.temp_path());
      if (auto at = message.find(temp); at != std::string::npos) message.replace(at, temp.size(), Quoted(path));
      throw Error(message);
    }
    WaitScope wait;   // syncing the file to disk only waits: the thread's slot serves others meanwhile
    output.Commit();
  } catch (const corvane::FileWriteError& error) {
    throw Error(error.what());
  }
}

OutputDepths WrittenDepthsOf(const std::filesystem::path& path) {
  const std::optional<FileFormat> format = TableFormatOf(path);
  const FormatEntry* entry = format ? EntryOf(*format) : nullptr;
  if (!entry) return {};
  if (*format == FileFormat::kHeif && DirectOf(*format) && heif::IsAvif(path, {})) return {"AVIF", heif::kAvifDepths};
  return {entry->label, WrittenDepths(*entry)};
}

std::string WrittenDepthName(FileFormat format, const Image& image, const WriteOptions& options,
                             const std::filesystem::path& path) {
  if (format == FileFormat::kExr && DirectOf(format)) return exr::WrittenDepthName(image, options);
  const FormatEntry* entry = EntryOf(format);
  if (!entry) return "";
  try {
    if (format == FileFormat::kHeif && DirectOf(format)) return BitsName(heif::FileBitsOf(image, options, path));
    FormatEntry served = *entry;
    served.depths = WrittenDepths(*entry);
    return BitsName(FileBits(served, image, options, {}));
  } catch (const Error&) {
    return "";
  }
}

void SetFileThreads(int threads) {
  threads = std::max(1, threads);
  {
    std::lock_guard<std::mutex> lock(g_file_threads_mutex);
    g_file_threads = threads;
  }
  // Only a loaded library is told now; one that loads later is told when it does (Library).
  if (OpenImageIOLibraryLoaded()) Library().set_file_threads(threads);
}

std::vector<FormatListing> ListFormats() {
  std::vector<FormatListing> listing;
  for (const FormatEntry& e : kFormats) {
    FormatListing item;
    item.name = e.oiio_name;
    item.backend = FormatBackend(e.format);
    for (std::size_t start = 0; e.extensions[start];) {
      const char* space = std::strchr(e.extensions + start, ' ');
      const std::size_t end = space ? std::size_t(space - e.extensions) : std::strlen(e.extensions);
      item.extensions.emplace_back(e.extensions + start, end - start);
      start = space ? end + 1 : end;
    }
    item.reads = true;
    item.writes = e.depths != 0;
    item.icc = FormatCarriesIcc(e.format);
    if (item.writes) {
      item.depths = format_table::DepthNames(WrittenDepths(e));
      item.compressions = CompressionChoices(e.format);
      if (const CompressionEntry* c = DefaultCompressionOf(e.format))
        item.default_compression = e.format == FileFormat::kPng ? "zip:" + std::to_string(kPngDefaultLevel) : c->name;
    }
    listing.push_back(std::move(item));
  }
  return listing;
}

}  // namespace tintwell::studio
