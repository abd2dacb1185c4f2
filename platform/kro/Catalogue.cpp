/*
 * Remembers on disk what was learnt about each profile file, so that an unchanged file need not be
 * examined again. Entries are keyed by path and count only while the file's stamp matches. Read
 * loads the catalogue through Parse, which gives an empty cache for anything damaged or made under
 * other rules; Find and Put then work in memory, and Write stores the output of Serialize. Parse
 * and Serialize must agree field by field, so a change of layout needs both of them and a new
 * kVersion.
 */
#include "platform/kro/Catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/kro/Md5.h"

namespace corvane::kro {

namespace fs = std::filesystem;

namespace {

// "TWPC", the layout's version, the ID check, then the entries and an MD5 of everything before it.
constexpr uint8_t kMagic[4] = {'T', 'W', 'P', 'C'};
// A file with any other number is dropped whole and its entries are learnt again.
constexpr uint32_t kVersion = 1;
constexpr std::size_t kDigestBytes = 16;
// Both limits hold for writing and reading. They keep a wrong length in the file from causing a
// huge allocation.
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxDescriptionUnits = 4096;

class Writer {
 public:
  void Bytes(const void* data, std::size_t size) {
    // An empty container may give a null pointer, which memcpy must not get even for zero bytes.
    if (size == 0) return;
    const std::size_t at = out.size();
    out.resize(at + size);
    std::memcpy(out.data() + at, data, size);
  }
  // Writes the value in the machine's own byte order. Fields go in one at a time, so no struct
  // padding reaches the file.
  template <class T>
  void Plain(T value) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    Bytes(bytes, sizeof(T));
  }
  std::vector<uint8_t> out;
};

// Reads from memory it does not own, which must outlive it. A read that does not fit returns false
// and moves nothing.
class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}
  bool Bytes(void* out, std::size_t size) {
    // Compares with what is left instead of adding size to the pointer, which could run past the
    // buffer.
    if (std::size_t(end_ - at_) < size) return false;
    std::memcpy(out, at_, size);
    at_ += size;
    return true;
  }
  template <class T>
  bool Plain(T* value) {
    return Bytes(value, sizeof(T));
  }
  bool AtEnd() const noexcept { return at_ == end_; }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

// The identities this build gives two fixed headers, one with its profile ID field set and one with
// it zero (an identity may be taken from the header or computed): what this build learns as a
// profile's ID.
std::array<uint8_t, 16> IdCheck() {
  uint8_t headers[2][132] = {};
  // A fixed pattern that leaves the ID field filled: byte 84 is 84 * 37 + 11 = 3119, which is 47
  // modulo 256.
  for (std::size_t i = 0; i < sizeof headers[0]; ++i) headers[0][i] = headers[1][i] = uint8_t(i * 37 + 11);
  std::fill(headers[1] + 84, headers[1] + 100, uint8_t(0));
  Md5 md5;
  for (const auto& header : headers) {
    const std::array<uint8_t, 16> id = ProfileIdentityOf(header, sizeof header);
    md5.Update(id.data(), id.size());
  }
  return md5.Finish();
}

int64_t Nanoseconds(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

// Follows symbolic links, so the stamp is that of the target. On failure neither output is
// touched; kind may be null.
bool StampFile(const fs::path& path, FileStamp* stamp, FileKind* kind) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (kind) {
    *kind = S_ISREG(st.st_mode) ? FileKind::kRegular : S_ISDIR(st.st_mode) ? FileKind::kDirectory : FileKind::kOther;
  }
  stamp->device = uint64_t(st.st_dev);
  stamp->inode = uint64_t(st.st_ino);
  stamp->size = uint64_t(st.st_size);
  stamp->modified_ns = Nanoseconds(st.st_mtim);
  // The change time also moves when a tool puts an old modification time back, so such a
  // replacement still alters the stamp.
  stamp->changed_ns = Nanoseconds(st.st_ctim);
  return true;
}

fs::path CatalogueCache::FileIn(const fs::path& directory) { return directory / "profile-catalogue"; }

CatalogueCache CatalogueCache::Read(const fs::path& file) {
  // Without O_NONBLOCK, opening a FIFO of this name would wait for a writer. The fstat below then
  // turns away what is not a regular file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  std::vector<uint8_t> bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && std::size_t(st.st_size) <= kMaxFileBytes) {
    bytes.resize(std::size_t(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      // An error or an early end leaves fewer bytes, and the digest test in Parse then rejects
      // them.
      if (n <= 0) break;
      got += std::size_t(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  return Parse(bytes.data(), bytes.size());
}

CatalogueCache CatalogueCache::Parse(const uint8_t* bytes, std::size_t size) {
  CatalogueCache cache;
  // At least 4 + 8 + 16 = 28 bytes: magic, version and count, digest. This also covers the null
  // pointer of an empty vector.
  if (!bytes || size < sizeof kMagic + 8 + kDigestBytes) return cache;
  const std::size_t body = size - kDigestBytes;
  Md5 md5;
  md5.Update(bytes, body);
  // Tested before any field is read, so the early returns here and below give a cache that is
  // still empty.
  if (std::memcmp(md5.Finish().data(), bytes + body, kDigestBytes) != 0) return cache;

  Reader in(bytes, body);
  uint8_t magic[4];
  uint32_t version = 0, count = 0;
  if (!in.Bytes(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0) return cache;
  if (!in.Plain(&version) || version != kVersion || !in.Plain(&count) || count > kMaxEntries) return cache;
  std::array<uint8_t, 16> id_check{};
  // A build that derives profile IDs differently gets another value here and learns everything
  // anew.
  if (!in.Bytes(id_check.data(), id_check.size()) || id_check != IdCheck()) return cache;
  std::size_t order = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t path_bytes = 0, units = 0;
    uint8_t flags = 0;
    LearntFile learnt;
    std::string path;
    // From here on a failure returns a new cache, so entries already read are not handed out.
    if (!in.Plain(&path_bytes) || path_bytes == 0 || path_bytes > kMaxPathBytes) return {};
    path.resize(path_bytes);
    if (!in.Bytes(path.data(), path_bytes) || path.find('\0') != std::string::npos) return {};
    if (!in.Plain(&learnt.stamp.device) || !in.Plain(&learnt.stamp.inode) || !in.Plain(&learnt.stamp.size) ||
        !in.Plain(&learnt.stamp.modified_ns) || !in.Plain(&learnt.stamp.changed_ns) || !in.Plain(&flags) ||
        !in.Plain(&learnt.technology) || !in.Bytes(learnt.id.data(), learnt.id.size()) || !in.Plain(&units)) {
      return {};
    }
    if ((flags & ~0x7u) != 0 || units > kMaxDescriptionUnits) return {};
    learnt.profile = (flags & 1) != 0;
    learnt.input_capable = (flags & 2) != 0;
    learnt.output_capable = (flags & 4) != 0;
    learnt.description.resize(units);
    if (!in.Bytes(learnt.description.data(), units * sizeof(char16_t))) return {};
    // Only a profile has a description, directions, a technology and an ID; anything else is damage.
    const bool no_id = learnt.id == std::array<uint8_t, 16>{};
    if (learnt.profile != (units > 0) || (!learnt.profile && (flags != 0 || learnt.technology != 0 || !no_id))) {
      return {};
    }
    // A path that occurs twice counts as damage. The order follows the place in the file.
    if (!cache.entries_.emplace(std::move(path), Slot{std::move(learnt), order++}).second) return {};
  }
  if (!in.AtEnd()) return {};
  // Read entries sort after everything put from now on.
  for (auto& [path, slot] : cache.entries_) slot.order += kMaxEntries;
  return cache;
}

// The pointer leads into the stored entry, so a later Put for the same path changes what it shows.
// An entry with an old stamp stays until Put replaces it.
const LearntFile* CatalogueCache::Find(const std::string& path, const FileStamp& stamp) {
  const auto it = entries_.find(path);
  if (it == entries_.end() || it->second.learnt.stamp != stamp) return nullptr;
  // A hit renews the order, so an entry still in use goes ahead of those only read from the file.
  it->second.order = next_put_++;
  return &it->second.learnt;
}

void CatalogueCache::Put(const std::string& path, LearntFile learnt) {
  entries_.insert_or_assign(path, Slot{std::move(learnt), next_put_++});
}

std::vector<uint8_t> CatalogueCache::Serialize() const {
  std::vector<const std::pair<const std::string, Slot>*> kept;
  kept.reserve(entries_.size());
  for (const auto& entry : entries_) {
    const LearntFile& learnt = entry.second.learnt;
    const bool fits = !entry.first.empty() && entry.first.size() <= kMaxPathBytes &&
                      entry.first.find('\0') == std::string::npos && learnt.description.size() <= kMaxDescriptionUnits &&
                      learnt.profile == !learnt.description.empty();
    if (fits) kept.push_back(&entry);   // what the reader would refuse is learnt again instead
  }
  // The lowest order comes first, so the cut drops the entries with the highest numbers.
  std::sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->second.order < b->second.order; });
  if (kept.size() > kMaxEntries) kept.resize(kMaxEntries);

  Writer out;
  out.Bytes(kMagic, sizeof kMagic);
  out.Plain(kVersion);
  out.Plain(uint32_t(kept.size()));
  const std::array<uint8_t, 16> id_check = IdCheck();
  out.Bytes(id_check.data(), id_check.size());
  for (const auto* entry : kept) {
    const std::string& path = entry->first;
    const LearntFile& learnt = entry->second.learnt;
    out.Plain(uint32_t(path.size()));
    out.Bytes(path.data(), path.size());
    out.Plain(learnt.stamp.device);
    out.Plain(learnt.stamp.inode);
    out.Plain(learnt.stamp.size);
    out.Plain(learnt.stamp.modified_ns);
    out.Plain(learnt.stamp.changed_ns);
    const bool profile = learnt.profile;
    // A profile usable only for output gives 1 | 4 = 5. For other files the flags, technology and
    // ID are all written as zero, as Parse demands.
    out.Plain(uint8_t(profile ? 1 | (learnt.input_capable ? 2 : 0) | (learnt.output_capable ? 4 : 0) : 0));
    out.Plain(profile ? learnt.technology : 0u);
    const std::array<uint8_t, 16> id = profile ? learnt.id : std::array<uint8_t, 16>{};
    out.Bytes(id.data(), id.size());
    // Counts char16_t units, not bytes: Parse multiplies by the unit size itself.
    out.Plain(uint32_t(learnt.description.size()));
    out.Bytes(learnt.description.data(), learnt.description.size() * sizeof(char16_t));
  }
  Md5 md5;
  md5.Update(out.out.data(), out.out.size());
  const std::array<uint8_t, 16> digest = md5.Finish();
  out.Bytes(digest.data(), digest.size());
  // A member of a local object is not moved on return by itself, so without std::move the bytes
  // would be copied.
  return std::move(out.out);
}

bool CatalogueCache::Write(const fs::path& directory) const {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return false;
  const std::vector<uint8_t> bytes = Serialize();
  // Placed in the target directory because rename replaces a file atomically only within one file
  // system. mkstemp fills in the X characters in place.
  std::string temp = (directory / ".profile-catalogue.XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += std::size_t(n);
  }
  // mkstemp creates the file readable by its owner alone; 0644 lets other users read it.
  const bool written = done == bytes.size() && ::fchmod(fd, 0644) == 0;
  // close runs first in every case and its result counts, since a delayed write error may show
  // only there. The rename happens only if everything before it succeeded, so a failure leaves the
  // old catalogue in place.
  if (::close(fd) != 0 || !written || ::rename(temp.c_str(), FileIn(directory).c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace corvane::kro
