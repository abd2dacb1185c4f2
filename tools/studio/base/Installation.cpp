/*
 * Locates installed files from where the running code lies, so an installation can be moved as a
 * whole. OwnCodeFile asks the dynamic linker, then the kernel, for the file that holds this code;
 * InstalledFile goes from that file's folder to the wanted one by their relative way below the
 * prefix. SetFrontEndInstallDir changes where that way starts, so it must run before the lookups
 * that rely on it.
 */
#include "tools/studio/base/Installation.h"

#include <dlfcn.h>
#include <link.h>

#include <mutex>
#include <string>
#include <system_error>

namespace tintwell::studio {
namespace {

std::mutex g_mutex;
std::filesystem::path g_front_end_dir = TINTWELL_INSTALL_BINDIR;

}  // namespace

std::filesystem::path OwnCodeFile() {
  Dl_info info{};
  link_map* map = nullptr;
  std::error_code ec;
  if (dladdr1(reinterpret_cast<void*>(&OwnCodeFile), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) && map &&
      map->l_name && *map->l_name) {
    const std::filesystem::path file = std::filesystem::weakly_canonical(map->l_name, ec);
    return ec ? std::filesystem::path(map->l_name) : file;
  }
  // The main program's map has no name: the kernel knows its file.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

void SetFrontEndInstallDir(const std::filesystem::path& dir_below_prefix) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_front_end_dir = dir_below_prefix;
}

std::filesystem::path InstalledFile(const std::filesystem::path& below_prefix) {
  std::filesystem::path front_end_dir;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    front_end_dir = g_front_end_dir;
  }
  const std::filesystem::path own = OwnCodeFile();
  if (own.empty()) return {};
  // The way from the front end's folder to the file is the same under any prefix.
  const std::filesystem::path root("/");
  // With "bin" as the front end's folder, "lib/x.so" gives the way "../lib/x.so", which leads from
  // /opt/t/bin/tintwell to /opt/t/lib/x.so.
  const std::filesystem::path way = (root / below_prefix).lexically_relative(root / front_end_dir);
  const std::filesystem::path file = (own.parent_path() / way).lexically_normal();
  std::error_code ec;
  return std::filesystem::exists(file, ec) ? file : std::filesystem::path();
}

}  // namespace tintwell::studio
