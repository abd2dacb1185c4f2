// The functions of Image.h that need OpenImageIO, as tintwell links them: each loads
// libtintwell_images.so on first use and calls into it (see ImageLibrary.h).
#include "tools/tintwell/ImageLoader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "tools/tintwell/FormatTable.h"
#include "tools/tintwell/Image.h"
#include "tools/tintwell/ImageLibrary.h"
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

void ReadImage(const std::filesystem::path& path, Image& image) { Procs().read_image(path, image); }

void ReadImageInfo(const std::filesystem::path& path, Image& image) { Procs().read_image_info(path, image); }

void ReadImageRows(const std::filesystem::path& path, Image& image, const RowsReader& reader) {
  Procs().read_image_rows(path, image, reader);
}

FileColorFields ReadColorFields(const std::filesystem::path& path) {
  if (FormatFromPath(path) != FileFormat::kDpx) return {};   // only DPX headers are read for them
  return Procs().read_color_fields(path);
}

void WriteImageFile(const std::filesystem::path& path, FileFormat format, const Image& image, const WriteOptions& options) {
  Procs().write_image_file(path, format, image, options);
}

void WriteImageFileRows(const std::filesystem::path& path, FileFormat format, const Image& image,
                        const WriteOptions& options, const RowsSource& source) {
  Procs().write_image_file_rows(path, format, image, options, source);
}

std::string WrittenDepthName(FileFormat format, const Image& image, const WriteOptions& options) {
  return Procs().written_depth_name(format, image, options);
}

std::vector<FormatListing> ListFormats() { return Procs().list_formats(); }

void SetFileThreads(int threads) { Procs().set_file_threads(threads); }

}  // namespace tintwell::cli
