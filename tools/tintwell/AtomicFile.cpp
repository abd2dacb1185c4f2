#include "tools/tintwell/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "tools/tintwell/Image.h"

namespace tintwell::cli {

AtomicOutput::AtomicOutput(const std::filesystem::path& destination) : destination_(destination) {
  std::filesystem::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    throw CliError("cannot write '" + destination.string() + "': the folder '" + folder.string() + "' does not exist");
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about "." + string.
  std::string hidden(".");
  hidden.append(destination.filename().string()).append(".tmp-XXXXXX");
  const std::string pattern = (folder / hidden).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0)
    throw CliError("cannot write '" + destination.string() + "': " + std::strerror(errno));
  ::close(fd);
  temp_ = name.data();
}

AtomicOutput::~AtomicOutput() {
  if (!committed_) {
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
  }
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
  if (std::rename(temp_.c_str(), destination_.c_str()) != 0)
    throw CliError("cannot write '" + destination_.string() + "': " + std::strerror(errno));
  committed_ = true;
}

}  // namespace tintwell::cli
