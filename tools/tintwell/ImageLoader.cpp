// The functions of Image.h as tintwell links them: OpenEXR files go to the OpenEXR code linked in
// (ExrFiles.h); every other format, and OpenEXR too when TINTWELL_OPENIMAGEIO_FORMATS names it, loads
// libtintwell_images.so on first use and calls into it (see ImageLibrary.h).
#include "tools/tintwell/ImageLoader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "tools/tintwell/ExrFiles.h"
#include "tools/tintwell/FormatTable.h"
#include "tools/tintwell/Image.h"
#include "tools/tintwell/ImageLibrary.h"
#include "tools/tintwell/Status.h"
#include "tools/tintwell/Text.h"
#include "tools/tintwell/WorkPool.h"

namespace tintwell::cli {
namespace {

const ImageLibraryServices kServices = {&ParallelRows, &BeginWait, &EndWait};

std::once_flag g_loaded;
const ImageLibraryProcs* g_procs = nullptr;

const ImageLibraryProcs& Procs() {
  LoadImageLibrary();
  return *g_procs;
}

// TINTWELL_OPENIMAGEIO_FORMATS naming OpenEXR ("openexr" or "exr", or "all"; words separated by
// commas or spaces): OpenImageIO serves OpenEXR files too (for tests, and for users who meet a file
// only it reads).
bool LibraryForced() {
  static const bool forced = [] {
    const char* text = std::getenv("TINTWELL_OPENIMAGEIO_FORMATS");
    const std::string names = text ? Lower(text) : std::string();
    return format_table::HasWord(names, "all") || format_table::HasWord(names, "openexr") ||
           format_table::HasWord(names, "exr");
  }();
  return forced;
}

bool DirectExr(FileFormat format) { return format == FileFormat::kExr && !LibraryForced(); }

// The image without its pixels, for a writer that gets them from a source of rows.
Image WithoutPixels(const Image& image) {
  Image copy;
  copy.width = image.width;
  copy.height = image.height;
  copy.channels = image.channels;
  copy.type = image.type;
  copy.bits = image.bits;
  copy.icc = image.icc;
  copy.chromaticities = image.chromaticities;
  copy.color_fields = image.color_fields;
  copy.metadata = image.metadata;
  copy.layer = image.layer;
  copy.exr = image.exr;
  return copy;
}

}  // namespace

std::filesystem::path ImageLibraryPath() {
  if (const char* env = std::getenv("TINTWELL_IMAGE_LIBRARY"); env && *env) return env;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path installed = self.parent_path() / TINTWELL_INSTALLED_IMAGE_LIBRARY_RELPATH;
    if (std::filesystem::exists(installed, ec)) return installed.lexically_normal();
  }
  return TINTWELL_BUILD_IMAGE_LIBRARY_PATH;
}

void LoadImageLibrary() {
  std::call_once(g_loaded, [] {
    const std::filesystem::path path = ImageLibraryPath();
    const auto fail = [&](const std::string& why) {
      return CliError("cannot load the image library '" + path.string() + "': " + why);
    };
    // Kept loaded for the life of the process: images and their metadata hold its code.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      throw fail(why ? why : "the loader gave no reason");
    }
    const auto entry = reinterpret_cast<ImageLibraryEntry>(dlsym(handle, kImageLibraryEntryName));
    if (!entry) throw fail(std::string("it has no entry point ") + kImageLibraryEntryName);
    const ImageLibraryProcs* procs = entry(&kServices);
    if (!procs || procs->size != sizeof(ImageLibraryProcs)) throw fail("it was built from another version of tintwell");
    g_procs = procs;
  });
}

ImageLibraryPreload::ImageLibraryPreload()
    : thread_([] {
        try {
          LoadImageLibrary();
        } catch (...) {
          // Reported by the first image call, which tries again.
        }
      }) {}

ImageLibraryPreload::~ImageLibraryPreload() { thread_.join(); }

// The formats of the table are known without the library: a job is planned while it loads.
FileFormat FormatFromPath(const std::filesystem::path& path) {
  if (const std::optional<FileFormat> format = format_table::TableFormatOf(path)) return *format;
  return Procs().format_from_path(path);
}

FileFormat OutputFormatFromPath(const std::filesystem::path& path) {
  const std::optional<FileFormat> format = format_table::TableFormatOf(path);
  if (format && format_table::EntryOf(*format)->depths) return *format;
  return Procs().output_format_from_path(path);   // says why it is not written
}

void ReadImage(const std::filesystem::path& path, Image& image) {
  if (!DirectExr(FormatFromPath(path))) {
    image.exr.reset();
    return Procs().read_image(path, image);
  }
  RowsReader reader;
  reader.begin = [&](const Image&) {
    const std::size_t size = image.RowBytes() * std::size_t(image.height);
    if (image.data.capacity() < size) image.Allocate();
    else image.data.resize(size);
  };
  reader.rows = [&](const uint8_t* rows, int32_t first, int32_t count) {
    std::memcpy(image.data.data() + std::size_t(first) * image.RowBytes(), rows, std::size_t(count) * image.RowBytes());
  };
  exr::ReadImageRows(path, image, reader);
}

void ReadImageInfo(const std::filesystem::path& path, Image& image) {
  if (DirectExr(FormatFromPath(path))) return exr::ReadImageInfo(path, image);
  image.exr.reset();
  Procs().read_image_info(path, image);
}

void ReadImageRows(const std::filesystem::path& path, Image& image, const RowsReader& reader) {
  if (DirectExr(FormatFromPath(path))) return exr::ReadImageRows(path, image, reader);
  image.exr.reset();
  Procs().read_image_rows(path, image, reader);
}

FileColorFields ReadColorFields(const std::filesystem::path& path) {
  if (FormatFromPath(path) != FileFormat::kDpx) return {};   // only DPX headers are read for them
  return Procs().read_color_fields(path);
}

void WriteImageFile(const std::filesystem::path& path, FileFormat format, const Image& image, const WriteOptions& options) {
  const std::size_t row_bytes = image.RowBytes();
  WriteImageFileRows(path, format, image, options,
                     [&](int32_t first, int32_t) { return image.data.data() + std::size_t(first) * row_bytes; });
}

void WriteImageFileRows(const std::filesystem::path& path, FileFormat format, const Image& image,
                        const WriteOptions& options, const RowsSource& source) {
  // Attributes that OpenImageIO read (from a DPX, a TIFF, ...) are written by it as well.
  if (DirectExr(format) && !image.metadata) return exr::WriteImageFileRows(path, image, options, source);
  if (!image.exr) return Procs().write_image_file_rows(path, format, image, options, source);
  exr::CheckOutputKeepsAll(image, format, path);
  // An OpenEXR input's attributes (timecode, frame rate, ...) as OpenImageIO reads them, for its writer.
  Image header = WithoutPixels(image);
  header.exr.reset();
  if (!header.metadata) {
    Image info;
    try {
      Procs().read_image_info(exr::SourcePath(image), info);
      header.metadata = info.metadata;
    } catch (const CliError&) {
      // Its pixels were read: what OpenImageIO cannot make of it is no attribute to carry.
    }
  }
  Procs().write_image_file_rows(path, format, header, options, source);
}

std::string WrittenDepthName(FileFormat format, const Image& image, const WriteOptions& options) {
  if (format == FileFormat::kExr) return exr::WrittenDepthName(image, options);
  return Procs().written_depth_name(format, image, options);
}

std::vector<FormatListing> ListFormats() { return Procs().list_formats(); }

void SetFileThreads(int threads) { Procs().set_file_threads(threads); }

}  // namespace tintwell::cli
