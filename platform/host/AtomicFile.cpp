#include "platform/host/AtomicFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/utsname.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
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

// 64-bit FNV-1a over the bytes of text, continuing from `hash`.
uint64_t Fnv1a(std::string_view text, uint64_t hash = 0xcbf29ce484222325ull) {
  for (const char c : text) {
    hash ^= uint8_t(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Who this process is, as far as the process numbers in temporary names go: the whole host name, the
// boot ID (a machine's processes are renumbered at every boot) and the PID namespace (containers on
// one kernel share its boot ID and may share a host name, but not their process numbers). `complete`
// is false when the boot ID or the namespace cannot be read: such a process never takes another's
// temporary file for its own.
struct MachineIdentity {
  std::string tag;   // 16 hex digits
  bool complete = false;
};

const MachineIdentity& ThisMachine() {
  static const MachineIdentity identity = [] {
    struct utsname uts {};
    std::string host = ::uname(&uts) == 0 ? std::string(uts.nodename) : std::string();
    const std::string boot = FirstLine("/proc/sys/kernel/random/boot_id");
    char ns[128] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    const std::string pid_namespace = n > 0 ? std::string(ns, std::size_t(n)) : std::string();
    // Fields separated by a byte none of them holds, so that no two different triples digest alike
    // by running into each other.
    uint64_t hash = Fnv1a(host);
    hash = Fnv1a(std::string_view("\0", 1), hash);
    hash = Fnv1a(boot, hash);
    hash = Fnv1a(std::string_view("\0", 1), hash);
    hash = Fnv1a(pid_namespace, hash);
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(hash));
    return MachineIdentity{tag, !boot.empty() && !pid_namespace.empty()};
  }();
  return identity;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The MACHINE and process of a temporary name ".NAME.tmp-MACHINE-PID-XXXXXX" (as mkstemp completes
// it); false for any other name. MACHINE is letters, digits and '_', up to 32 of them: earlier builds
// wrote the host name there, cut to 32 characters, and their names are still recognised.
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

// True when the temporary file named `name` in folder was left behind by a run that no longer writes
// it: one of this machine (same MACHINE tag, with the identity complete) whose process has gone, or one
// of any other name that is older than a day.
bool LeftBehind(const std::filesystem::path& path, const std::string& tag, long long pid) {
  const MachineIdentity& self = ThisMachine();
  if (self.complete && tag == self.tag) {
    if (pid <= 0 || pid == ::getpid() || pid > 0x7fffffff) return false;
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;   // EPERM: it runs, as another user
  }
  // Another machine, container or PID namespace, whose processes this one cannot see: only its age
  // tells. Its writer refreshes a file it holds for long (Touch).
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const time_t now = ::time(nullptr);
  return now - st.st_mtime > AtomicOutput::kForeignTemporaryAgeSeconds;
}

// Removes the temporary files in folder that killed runs left behind (killed between creating and
// renaming them). Once per folder and process: a sequence writes thousands of frames into one folder.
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
    std::string tag;
    long long pid = 0;
    if (!ParseTemporaryName(name, &tag, &pid) || !LeftBehind(it->path(), tag, pid)) continue;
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
      .append(ThisMachine().tag)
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

// The file a path names once its symbolic links are followed (the last one may lead to no file yet);
// empty with errno set when the links loop or cannot be read.
std::filesystem::path FollowLinks(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::vector<char> text(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
    if (n < 0) return {};
    if (std::size_t(n) >= text.size()) {   // the link grew meanwhile: read it again
      --hops;
      continue;
    }
    const std::filesystem::path link(std::string(text.data(), std::size_t(n)));
    at = link.is_absolute() ? link : at.parent_path() / link;
  }
  errno = ELOOP;
  return {};
}

// The permission bits a newly created file gets: 0666 less the umask. The mask is read once (reading
// it means setting it), before files are written from several threads.
mode_t NewFileMode() {
  static const mode_t mask = [] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return 0666 & ~mask;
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

const std::string& AtomicOutput::MachineTag() { return ThisMachine().tag; }

AtomicOutput::AtomicOutput(const std::filesystem::path& destination) : destination_(destination) {
  target_ = FollowLinks(destination);
  if (target_.empty()) Fail(std::strerror(errno));
  const std::filesystem::path folder = FolderOf(target_);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) Fail("the folder '" + folder.string() + "' does not exist");
  RemoveStaleTemporaries(folder);
  const std::string name = MakeTemporary(folder, target_);
  if (name.empty()) Fail(std::strerror(errno));
  temp_ = name;
}

void AtomicOutput::Touch() noexcept { ::utimensat(AT_FDCWD, temp_.c_str(), nullptr, 0); }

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
  // mkstemp makes the file private. A file that is replaced keeps its permission bits, and its owner
  // and group where this process may give them (the owner first: a change of owner clears the set-ID
  // bits); a new file gets the permissions any newly created file gets.
  struct stat st {};
  const bool existed = ::lstat(target_.c_str(), &st) == 0;
  const bool replaces_file = existed && S_ISREG(st.st_mode);
  if (replaces_file) {
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      if (::chown(temp_.c_str(), st.st_uid, st.st_gid) != 0 && ::chown(temp_.c_str(), uid_t(-1), st.st_gid) != 0) {
        // Not ours to give: the file becomes this process's, as any file it writes.
      }
    }
    ::chmod(temp_.c_str(), st.st_mode & 07777);
  } else {
    ::chmod(temp_.c_str(), NewFileMode());
  }
  // The content reaches the disk before the new name does, so a crash cannot leave an empty file
  // where the previous good one was.
  if (!SyncPath(temp_, O_RDONLY)) Fail(std::string("it could not be flushed to disk: ") + std::strerror(errno));

  // A second name for the previous file, so that it can be put back if the folder cannot be flushed.
  const std::filesystem::path folder = FolderOf(target_);
  std::string previous;
  if (replaces_file) {
    previous = MakeTemporary(folder, target_);
    if (!previous.empty() && (::unlink(previous.c_str()) != 0 || ::link(target_.c_str(), previous.c_str()) != 0)) {
      ::unlink(previous.c_str());
      previous.clear();   // a file system without hard links: the save still goes ahead
    }
  }
  if (Calls().rename(temp_.c_str(), target_.c_str()) != 0) {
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
      std::rename(previous.c_str(), target_.c_str());   // the previous file, as it was
    } else if (!existed) {
      ::unlink(target_.c_str());   // there was none
    }
    Fail(std::string("its folder could not be flushed to disk: ") + std::strerror(saved));
  }
  if (!previous.empty()) ::unlink(previous.c_str());
}

}  // namespace corvane
