#include "platform/kro/Store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/kro/Builders.h"

namespace corvane::kro {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxDepth = 32;                 // directory nesting followed at most
constexpr std::size_t kMaxEntries = 100000;   // directory entries looked at per scan

struct Scan {
  std::set<std::pair<dev_t, ino_t>> seen;   // directories and files already visited (symlink loops, duplicates)
  std::size_t entries = 0;
  std::vector<CorePtr> found;
  const std::vector<CorePtr>* known = nullptr;   // the previous scan's profiles, taken again when unchanged
};

// The profile the previous scan read from this file, when the file still holds exactly those bytes:
// checking the bytes with lcms2 again (two transforms per profile) would be most of the cost of a
// rescan, which parameter setup asks for.
CorePtr KnownProfile(const Scan& scan, const fs::path& path, const std::vector<uint8_t>& bytes) {
  if (!scan.known) return nullptr;
  for (const CorePtr& core : *scan.known) {
    if (core->file == path && core->bytes.size() == bytes.size() &&
        std::memcmp(core->bytes.data(), bytes.data(), bytes.size()) == 0) {
      return core;
    }
  }
  return nullptr;
}

bool FirstVisit(Scan& scan, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return scan.seen.emplace(st.st_dev, st.st_ino).second;
}

void ReadProfileFile(Scan& scan, const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size < 132 || size > kMaxProfileFileBytes) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  char header[40];
  if (!in.read(header, sizeof header) || std::string_view(header + 36, 4) != "acsp") return;
  std::vector<uint8_t> bytes(size);
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size))) return;
  if (CorePtr known = KnownProfile(scan, path, bytes)) {
    scan.found.push_back(std::move(known));
    return;
  }
  KRO_Error error = kKRO_Err_None;
  CorePtr core = MakeProfileCore(std::move(bytes), &error);
  if (!core || core->description.empty()) return;
  // Not shared yet: the file it came from is written once, before anyone else sees the profile.
  std::const_pointer_cast<ProfileCore>(core)->file = path;
  scan.found.push_back(std::move(core));
}

void ScanDirectory(Scan& scan, const fs::path& directory, int depth) {
  if (depth > kMaxDepth || !FirstVisit(scan, directory)) return;
  std::error_code ec;
  fs::directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || ++scan.entries > kMaxEntries) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const fs::path& entry : entries) {
    const fs::file_status st = fs::status(entry, ec);   // follows symlinks
    if (ec) continue;
    if (fs::is_directory(st)) {
      ScanDirectory(scan, entry, depth + 1);
    } else if (fs::is_regular_file(st) && FirstVisit(scan, entry)) {
      ReadProfileFile(scan, entry);   // only regular files: no FIFOs or devices that could block
    }
  }
}

std::vector<CorePtr> SortedByDescription(std::vector<CorePtr> profiles) {
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](const CorePtr& a, const CorePtr& b) { return a->description < b->description; });
  return profiles;
}

}  // namespace

std::vector<CorePtr> ScanProfileDirectories(const std::vector<fs::path>& directories,
                                            const std::vector<CorePtr>* known) {
  Scan scan;
  scan.known = known;
  for (const fs::path& directory : directories) {
    std::error_code ec;
    if (fs::is_directory(directory, ec)) ScanDirectory(scan, directory, 0);
  }
  return std::move(scan.found);
}

bool ProfileCache::SameBytes(const ProfileCore& core, const uint8_t* bytes, std::size_t size) noexcept {
  return core.bytes.size() == size && std::memcmp(core.bytes.data(), bytes, size) == 0;
}

void ProfileCache::Keep(std::list<Entry>& entries, Entry entry) {
  entries.push_front(std::move(entry));
  // The newest stays; from the first entry past the count or the bytes on, the older ones go.
  std::size_t count = 0, held = 0;
  for (auto it = entries.begin(); it != entries.end();) {
    ++count;
    held += it->key->bytes.size();
    it = count > 1 && (count > kCapacity || held > kMaxHeldBytes) ? entries.erase(it) : std::next(it);
  }
}

CorePtr ProfileCache::FromBytes(const uint8_t* bytes, std::size_t size, KRO_Error* error) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = made_.begin(); it != made_.end(); ++it) {
      if (SameBytes(*it->key, bytes, size)) {
        made_.splice(made_.begin(), made_, it);
        ++hits_;
        *error = kKRO_Err_None;
        return made_.front().result;
      }
    }
  }
  // Made outside the lock: other renders find or make theirs meanwhile.
  CorePtr core = MakeProfileCore(std::vector<uint8_t>(bytes, bytes + size), error);
  if (!core || size > kMaxHeldBytes) return core;
  std::lock_guard lock(mutex_);
  for (const Entry& entry : made_) {
    if (SameBytes(*entry.key, bytes, size)) return entry.result;   // another thread kept one first
  }
  Keep(made_, {core, core});
  return core;
}

CorePtr ProfileCache::LinearOf(const CorePtr& source, KRO_Error* error) {
  const ProfileCore& from = *source;
  {
    std::lock_guard lock(mutex_);
    for (auto it = linear_.begin(); it != linear_.end(); ++it) {
      if (it->key == source || SameBytes(*it->key, from.bytes.data(), from.bytes.size())) {
        linear_.splice(linear_.begin(), linear_, it);
        ++hits_;
        *error = kKRO_Err_None;
        return linear_.front().result;
      }
    }
  }
  CorePtr linear = MakeLinearProfile(from, error);
  if (!linear || from.bytes.size() > kMaxHeldBytes) return linear;
  std::lock_guard lock(mutex_);
  for (const Entry& entry : linear_) {
    if (entry.key == source || SameBytes(*entry.key, from.bytes.data(), from.bytes.size())) return entry.result;
  }
  Keep(linear_, {source, linear});
  return linear;
}

std::size_t ProfileCache::Size() const {
  std::lock_guard lock(mutex_);
  return made_.size() + linear_.size();
}

std::size_t ProfileCache::Hits() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

void ProfileCache::Clear() {
  std::lock_guard lock(mutex_);
  made_.clear();
  linear_.clear();
}

ProfileStore::ProfileStore(const std::vector<fs::path>& directories)
    : builtins_(MakeBuiltinProfiles()), dpx_(MakeDpxProfile()), installed_(ScanProfileDirectories(directories)) {}

void ProfileStore::Rescan(const std::vector<fs::path>& directories) {
  std::vector<CorePtr> known;
  {
    std::shared_lock lock(mutex_);
    known = installed_;
  }
  std::vector<CorePtr> found = ScanProfileDirectories(directories, &known);
  std::unique_lock lock(mutex_);
  installed_.swap(found);
}

std::vector<CorePtr> ProfileStore::List(uint32_t selector) const {
  if (selector == kKRO_List_Standard) return builtins_;
  uint32_t technology = 0;
  switch (selector) {
    case kKRO_List_Input:
    case kKRO_List_Output:
      break;
    case kKRO_List_FilmScannerInput:
    case kKRO_List_FilmScannerOutput:
      technology = cmsSigMotionPictureFilmScanner;
      break;
    case kKRO_List_CameraInput:
      technology = cmsSigDigitalMotionPictureCamera;
      break;
    case kKRO_List_FilmRecorderInput:
      technology = cmsSigMotionPictureFilmRecorder;
      break;
    case kKRO_List_ProjectorOutput:
      technology = cmsSigDigitalCinemaProjector;
      break;
    default:
      return {};
  }
  std::vector<CorePtr> out;
  std::shared_lock lock(mutex_);
  for (const CorePtr& p : installed_) {
    const bool take = selector == kKRO_List_Input    ? p->input_capable
                      : selector == kKRO_List_Output ? p->output_capable
                                                     : p->technology == technology;
    if (take) out.push_back(p);
  }
  lock.unlock();
  return SortedByDescription(std::move(out));
}

CorePtr ProfileStore::FindByDescription(const std::u16string& description) const {
  for (const CorePtr& p : builtins_) {
    if (p->description == description) return p;
  }
  if (dpx_->description == description) return dpx_;
  std::shared_lock lock(mutex_);
  for (const CorePtr& p : installed_) {
    if (p->description == description) return p;
  }
  return nullptr;
}

}  // namespace corvane::kro
