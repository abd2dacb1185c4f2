// libtintwell_images.so as tintwell reaches it: loaded on first use (see ImageLibrary.h).
#include "tools/studio/images/ImageLoader.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "tools/studio/base/Installation.h"
#include "tools/studio/base/WorkPool.h"
#include "tools/studio/images/FormatTable.h"
#include "tools/studio/images/Image.h"
#include "tools/studio/images/ImageLibrary.h"

namespace tintwell::studio {
namespace {

const ImageLibraryServices kServices = {&ParallelRows, &BeginWait, &EndWait};

std::once_flag g_loaded;
std::atomic<const ImageLibraryProcs*> g_procs{nullptr};

}  // namespace

std::filesystem::path ImageLibraryPath() {
  if (const char* env = std::getenv("TINTWELL_IMAGE_LIBRARY"); env && *env) return env;
  if (std::filesystem::path installed = InstalledFile(TINTWELL_INSTALLED_IMAGE_LIBRARY); !installed.empty()) return installed;
  return TINTWELL_BUILD_IMAGE_LIBRARY_PATH;
}

void LoadImageLibrary() {
  std::call_once(g_loaded, [] {
    const std::filesystem::path path = ImageLibraryPath();
    const auto fail = [&](const std::string& why) {
      return Error("cannot load the image library '" + path.string() + "': " + why);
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

const ImageLibraryProcs& OpenImageIOLibrary() {
  LoadImageLibrary();
  return *g_procs.load();
}

bool OpenImageIOLibraryLoaded() noexcept { return g_procs != nullptr; }

bool ImageLibraryWanted(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (const std::optional<FileFormat> format = format_table::TableFormatOf(arg); format && ServedByOpenImageIO(*format))
      return true;
  return false;
}

}  // namespace tintwell::studio
