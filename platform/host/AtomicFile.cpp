#include "platform/host/AtomicFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane {

namespace {

int SystemRename(const char* from, const char* to) { return std::rename(from, to); }
constexpr DurabilityCalls kSystemCalls = {&::fsync, &SystemRename};
std::atomic<const DurabilityCalls*> g_calls{&kSystemCalls};

const DurabilityCalls& Calls() { return *g_calls.load(std::memory_order_acquire); }

// The machine's name as it appears in temporary names: letters, digits and '_' only, so that the name
// splits back unambiguously at its dashes.
const std::string& HostTag() {
  static const std::string tag = [] {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::strcpy(name, "host");
    std::string t;
    for (const char* c = name; *c != '\0' && t.size() < 32; ++c) {
      const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
      t.push_back(plain ? *c : '_');
    }
    return t;
  }();
  return tag;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The host and process of a temporary name ".NAME.tmp-HOST-PID-XXXXXX" (as mkstemp completes it);
// false for any other name.
bool ParseTemporaryName(const std::string& name, std::string* host, long long* pid) {
  constexpr std::size_t kSuffix = 6;
  if (name.size() < 1 + 1 + 5 + 1 + 1 + 1 + 1 + kSuffix || name[0] != '.') return false;
  const std::size_t tail = name.size() - kSuffix;
  for (std::size_t i = tail; i < name.size(); ++i) {
    if (!IsAlnum(name[i])) return false;
  }
  if (name[tail - 1] != '-') return false;
  std::size_t at = tail - 1;   // the dash before the suffix
  const std::size_t pid_end = at;
  while (at > 0 && name[at - 1] >= '0' && name[at - 1] <= '9') --at;
  const std::size_t pid_digits = pid_end - at;
  if (pid_digits == 0 || pid_digits > 10 || at == 0 || name[at - 1] != '-') return false;
  const std::size_t pid_start = at;
  --at;   // the dash before the pid
  const std::size_t host_end = at;
  while (at > 0 && (IsAlnum(name[at - 1]) || name[at - 1] == '_')) --at;
  const std::size_t host_chars = host_end - at;
  constexpr std::string_view kMark = ".tmp-";
  if (host_chars == 0 || host_chars > 32 || at < kMark.size() + 2 ||
      name.compare(at - kMark.size(), kMark.size(), kMark) != 0) {
    return false;
  }
  if (host) *host = name.substr(at, host_chars);
  if (pid) *pid = std::stoll(name.substr(pid_start, pid_digits));
  return true;
}

// Removes the temporary files in folder that a process of this machine which no longer runs left
// behind (a run killed between creating and renaming them). Once per folder and process: a sequence
// writes thousands of frames into one folder.
void RemoveStaleTemporaries(const std::filesystem::path& folder) {
  static std::mutex mutex;
  static std::set<std::string> done;
  std::error_code ec;
  const std::filesystem::path key = std::filesystem::absolute(folder, ec);
  {
    std::lock_guard lock(mutex);
    if (!done.insert(key.string()).second) return;
  }
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string host;
    long long pid = 0;
    if (!ParseTemporaryName(name, &host, &pid) || host != HostTag()) continue;
    if (pid <= 0 || pid == ::getpid() || pid > 0x7fffffff) continue;
    if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;   // still running (or not ours to know)
    std::error_code ignored;
    if (it->is_regular_file(ignored)) std::filesystem::remove(it->path(), ignored);
  }
}

// A new empty file of the temporary pattern next to destination; its path, or empty with errno set.
std::string MakeTemporary(const std::filesystem::path& folder, const std::filesystem::path& destination) {
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about "." + string.
  std::string hidden(".");
  hidden.append(destination.filename().string())
      .append(".tmp-")
      .append(HostTag())
      .append("-")
      .append(std::to_string(::getpid()))
      .append("-XXXXXX");
  const std::string pattern = (folder / hidden).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return {};
  ::close(fd);
  return name.data();
}

std::filesystem::path FolderOf(const std::filesystem::path& destination) {
  std::filesystem::path folder = destination.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// Flushes the file or folder at path to disk through the durability calls; errno on failure.
bool SyncPath(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = Calls().sync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return synced;
}

}  // namespace

void SetDurabilityCallsForTesting(const DurabilityCalls* calls) {
  g_calls.store(calls ? calls : &kSystemCalls, std::memory_order_release);
}

bool AtomicOutput::IsTemporaryName(const std::string& file_name) {
  return ParseTemporaryName(file_name, nullptr, nullptr);
}

AtomicOutput::AtomicOutput(const std::filesystem::path& destination) : destination_(destination) {
  const std::filesystem::path folder = FolderOf(destination);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) Fail("the folder '" + folder.string() + "' does not exist");
  RemoveStaleTemporaries(folder);
  const std::string name = MakeTemporary(folder, destination);
  if (name.empty()) Fail(std::strerror(errno));
  temp_ = name;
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
  if (!SyncPath(temp_, O_RDONLY)) Fail(std::string("it could not be flushed to disk: ") + std::strerror(errno));

  // A second name for the previous file, so that it can be put back if the folder cannot be flushed.
  const std::filesystem::path folder = FolderOf(destination_);
  std::string previous;
  struct stat st {};
  const bool existed = ::lstat(destination_.c_str(), &st) == 0;
  if (existed && S_ISREG(st.st_mode)) {
    previous = MakeTemporary(folder, destination_);
    if (!previous.empty() && (::unlink(previous.c_str()) != 0 || ::link(destination_.c_str(), previous.c_str()) != 0)) {
      ::unlink(previous.c_str());
      previous.clear();   // a file system without hard links: the save still goes ahead
    }
  }
  if (Calls().rename(temp_.c_str(), destination_.c_str()) != 0) {
    const int saved = errno;
    if (!previous.empty()) ::unlink(previous.c_str());
    Fail(std::strerror(saved));
  }
  committed_ = true;   // the temporary file is the destination now

  // The new name reaches the disk: until the folder is flushed, a power cut can bring back the old
  // entry (or none) although the save was reported done.
  if (!SyncPath(folder, O_RDONLY | O_DIRECTORY)) {
    const int saved = errno;
    if (!previous.empty()) {
      std::rename(previous.c_str(), destination_.c_str());   // the previous file, as it was
    } else if (!existed) {
      ::unlink(destination_.c_str());   // there was none
    }
    Fail(std::string("its folder could not be flushed to disk: ") + std::strerror(saved));
  }
  if (!previous.empty()) ::unlink(previous.c_str());
}

}  // namespace corvane
