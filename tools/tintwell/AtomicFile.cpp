#include "tools/tintwell/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "tools/tintwell/Image.h"

namespace tintwell::cli {
namespace {

std::mutex& PendingMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::filesystem::path>& Pending() {
  static std::vector<std::filesystem::path> pending;
  return pending;
}

}  // namespace

AtomicOutput::AtomicOutput(const std::filesystem::path& destination) : destination_(destination) {
  std::filesystem::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    throw CliError("cannot write '" + destination.string() + "': the folder '" + folder.string() + "' does not exist");
  std::string pattern = (folder / ("." + destination.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0)
    throw CliError("cannot write '" + destination.string() + "': " + std::strerror(errno));
  ::close(fd);
  temp_ = name.data();
  std::lock_guard<std::mutex> lock(PendingMutex());
  Pending().push_back(temp_);
}

AtomicOutput::~AtomicOutput() {
  {
    std::lock_guard<std::mutex> lock(PendingMutex());
    auto& pending = Pending();
    pending.erase(std::remove(pending.begin(), pending.end(), temp_), pending.end());
  }
  if (!committed_) {
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
  }
}

void AtomicOutput::Commit() {
  // mkstemp makes the file private; give it the permissions a newly created file gets.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(temp_.c_str(), 0666 & ~mask);
  if (std::rename(temp_.c_str(), destination_.c_str()) != 0)
    throw CliError("cannot write '" + destination_.string() + "': " + std::strerror(errno));
  committed_ = true;
}

void RemovePendingTemporaries() noexcept {
  std::lock_guard<std::mutex> lock(PendingMutex());
  for (const auto& path : Pending()) ::unlink(path.c_str());
  Pending().clear();
}

}  // namespace tintwell::cli
