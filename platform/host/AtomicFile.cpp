#include "platform/host/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace corvane {

AtomicOutput::AtomicOutput(const std::filesystem::path& destination) : destination_(destination) {
  std::filesystem::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) Fail("the folder '" + folder.string() + "' does not exist");
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about "." + string.
  std::string hidden(".");
  hidden.append(destination.filename().string()).append(".tmp-XXXXXX");
  const std::string pattern = (folder / hidden).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) Fail(std::strerror(errno));
  ::close(fd);
  temp_ = name.data();
}

AtomicOutput::~AtomicOutput() {
  if (!committed_) {
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
  }
}

void AtomicOutput::Fail(const std::string& reason) const {
  throw FileWriteError("cannot write '" + destination_.string() + "': " + reason);
}

void AtomicOutput::Write(const std::string& bytes) {
  const int fd = ::open(temp_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) Fail(std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      Fail(std::strerror(saved));
    }
    done += std::size_t(n);
  }
  if (::close(fd) != 0) Fail(std::strerror(errno));
}

void AtomicOutput::Commit() {
  // mkstemp makes the file private; give it the permissions a newly created file gets. The mask is
  // read once (reading it means setting it), before frames are written from several threads.
  static const mode_t mask = [] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  ::chmod(temp_.c_str(), 0666 & ~mask);
  // The content reaches the disk before the new name does, so a crash cannot leave an empty file
  // where the previous good one was.
  if (const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    const bool synced = ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!synced) Fail(std::strerror(saved));
  }
  if (std::rename(temp_.c_str(), destination_.c_str()) != 0) Fail(std::strerror(errno));
  committed_ = true;
}

}  // namespace corvane
