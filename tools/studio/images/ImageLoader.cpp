// libtintwell_images.so and libtintwell_heif.so as tintwell reaches them: each loaded on first use (see
// ImageLibrary.h and HeifFiles.h).
#include "tools/studio/images/ImageLoader.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "tools/studio/base/Installation.h"
#include "tools/studio/base/WorkPool.h"
#include "tools/studio/images/FormatTable.h"
#include "tools/studio/images/HeifFiles.h"
#include "tools/studio/images/Image.h"
#include "tools/studio/images/ImageLibrary.h"

namespace tintwell::studio {
namespace {

const ImageLibraryServices kServices = {&ParallelRows, &BeginWait, &EndWait};

std::once_flag g_loaded;
std::atomic<const ImageLibraryProcs*> g_procs{nullptr};
std::once_flag g_heif_loaded;
std::atomic<const HeifLibraryProcs*> g_heif_procs{nullptr};

// The variable's file when it is set, else the installation's file `installed` (below the prefix) as
// the front end sees it, else the build tree's `built`.
std::filesystem::path LibraryPath(const char* variable, const char* installed, const char* built) {
  if (const char* env = std::getenv(variable); env && *env) return env;
  if (std::filesystem::path file = InstalledFile(installed); !file.empty()) return file;
  return built;
}

// Loads the library (kept loaded for the life of the process: images and their metadata hold its code)
// and gives its table, checked to be of this build; throws Error naming the file and the reason.
template <class Procs, class Entry>
const Procs* LoadLibrary(const std::filesystem::path& path, const char* entry_name) {
  const auto fail = [&](const std::string& why) {
    return Error("cannot load the image library '" + path.string() + "': " + why);
  };
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw fail(why ? why : "the loader gave no reason");
  }
  const auto entry = reinterpret_cast<Entry>(dlsym(handle, entry_name));
  if (!entry) throw fail(std::string("it has no entry point ") + entry_name);
  const Procs* procs = entry(&kServices);
  if (!procs || procs->size != sizeof(Procs)) throw fail("it was built from another version of tintwell");
  return procs;
}

}  // namespace

std::filesystem::path ImageLibraryPath() {
  return LibraryPath("TINTWELL_IMAGE_LIBRARY", TINTWELL_INSTALLED_IMAGE_LIBRARY, TINTWELL_BUILD_IMAGE_LIBRARY_PATH);
}

void LoadImageLibrary() {
  std::call_once(g_loaded, [] { g_procs = LoadLibrary<ImageLibraryProcs, ImageLibraryEntry>(ImageLibraryPath(), kImageLibraryEntryName); });
}

const HeifLibraryProcs& HeifLibrary() {
  std::call_once(g_heif_loaded, [] {
    const std::filesystem::path path =
        LibraryPath("TINTWELL_HEIF_LIBRARY", TINTWELL_INSTALLED_HEIF_LIBRARY, TINTWELL_BUILD_HEIF_LIBRARY_PATH);
    g_heif_procs = LoadLibrary<HeifLibraryProcs, HeifLibraryEntry>(path, kHeifLibraryEntryName);
  });
  return *g_heif_procs.load();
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
