#include "platform/kro/Store.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/kro/Builders.h"

namespace corvane::kro {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxDepth = 32;                 // directory nesting followed at most
constexpr std::size_t kMaxEntries = 100000;   // directory entries looked at per scan

struct Scan {
  CatalogueCache* cache;
  int64_t settled_before_ns;                  // files changed since are read again at the next scan
  std::set<std::pair<uint64_t, uint64_t>> seen;   // directories and files already visited (symlink loops, duplicates)
  std::size_t entries = 0;
  ProfileScan result;
  std::unordered_map<std::string, InstalledPtr> known;   // the previous scan's profiles, by path
};

bool Settled(const Scan& scan, const FileStamp& stamp) {
  return stamp.changed_ns < scan.settled_before_ns && stamp.modified_ns < scan.settled_before_ns;
}

int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool FirstVisit(Scan& scan, const FileStamp& stamp) { return scan.seen.emplace(stamp.device, stamp.inode).second; }

// The bytes of a file that may be a profile: false when it cannot be read (then nothing is learnt of
// it); true with no bytes when it is too small or too large, or does not start as a profile does.
bool ReadCandidate(const fs::path& path, const FileStamp& stamp, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (stamp.size < 132 || stamp.size > kMaxProfileFileBytes) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char header[40];
  if (!in.read(header, sizeof header)) return false;
  if (std::string_view(header + 36, 4) != "acsp") return true;
  bytes->resize(stamp.size);
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes->data()), std::streamsize(stamp.size)) || in.peek() != EOF) {
    return false;   // shorter or longer than it was a moment ago: being written
  }
  return true;
}

// Learns what the file is (reading it), or takes what the previous scan or the cache knows of it.
void VisitFile(Scan& scan, const fs::path& path, const FileStamp& stamp) {
  const std::string key = path.native();
  const auto previous = scan.known.find(key);
  const InstalledPtr before = previous == scan.known.end() ? nullptr : previous->second;
  // Taken again whole (with the profile, once read) while the file is as it was; not after its read
  // failed, which a later scan tries again.
  if (before && before->Learnt().stamp == stamp && Settled(scan, stamp) && !before->Failed()) {
    scan.result.found.push_back(before);
    return;
  }
  if (const LearntFile* known = scan.cache->Find(key, stamp)) {
    if (known->profile) scan.result.found.push_back(std::make_shared<InstalledProfile>(path, *known, nullptr));
    return;
  }
  std::vector<uint8_t> bytes;
  ++scan.result.files_read;
  if (!ReadCandidate(path, stamp, &bytes)) return;
  LearntFile learnt;
  learnt.stamp = stamp;
  CorePtr core;
  if (CorePtr read = before ? before->Read() : nullptr;
      read && read->bytes.size() == bytes.size() && std::memcmp(read->bytes.data(), bytes.data(), bytes.size()) == 0) {
    core = std::move(read);   // the same bytes: the same profile
  } else if (!bytes.empty()) {
    KRO_Error error = kKRO_Err_None;
    core = MakeProfileCore(std::move(bytes), &error);
  }
  if (core && !core->description.empty()) {
    learnt.profile = true;
    learnt.description = core->description;
    learnt.input_capable = core->input_capable;
    learnt.output_capable = core->output_capable;
    learnt.technology = core->technology;
    learnt.id = core->id;
  } else {
    core = nullptr;
  }
  if (Settled(scan, stamp)) {
    scan.cache->Put(key, learnt);
    scan.result.learnt = true;
  }
  if (learnt.profile) scan.result.found.push_back(std::make_shared<InstalledProfile>(path, std::move(learnt), core));
}

void ScanDirectory(Scan& scan, const fs::path& directory, const FileStamp& stamp, int depth) {
  if (depth > kMaxDepth || !FirstVisit(scan, stamp)) return;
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
    FileStamp entry_stamp;
    FileKind kind = FileKind::kOther;
    if (!StampFile(entry, &entry_stamp, &kind)) continue;   // follows symlinks
    if (kind == FileKind::kDirectory) {
      ScanDirectory(scan, entry, entry_stamp, depth + 1);
    } else if (kind == FileKind::kRegular && FirstVisit(scan, entry_stamp)) {
      VisitFile(scan, entry, entry_stamp);   // only regular files: no FIFOs or devices that could block
    }
  }
}

}  // namespace

InstalledProfile::InstalledProfile(fs::path path, LearntFile learnt, CorePtr core)
    : path_(std::move(path)), learnt_(std::move(learnt)), core_(std::move(core)) {}

CorePtr InstalledProfile::Profile() const {
  std::lock_guard lock(mutex_);
  if (core_ || failed_) return core_;
  // The file is read as it is now; it is taken only while it still holds a profile of the description
  // it was listed by.
  FileStamp stamp;
  std::vector<uint8_t> bytes;
  if (StampFile(path_, &stamp) && ReadCandidate(path_, stamp, &bytes) && !bytes.empty()) {
    KRO_Error error = kKRO_Err_None;
    CorePtr core = MakeProfileCore(std::move(bytes), &error);
    if (core && core->description == learnt_.description) core_ = std::move(core);
  }
  failed_ = !core_;
  return core_;
}

CorePtr InstalledProfile::Read() const {
  std::lock_guard lock(mutex_);
  return core_;
}

bool InstalledProfile::Failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

ProfileScan ScanProfileDirectories(const std::vector<fs::path>& directories, CatalogueCache& cache,
                                   std::chrono::nanoseconds settle, const std::vector<InstalledPtr>& known) {
  Scan scan{&cache, NowNanoseconds() - settle.count(), {}, 0, {}, {}};
  for (const InstalledPtr& p : known) scan.known.emplace(p->Path().native(), p);
  for (const fs::path& directory : directories) {
    FileStamp stamp;
    FileKind kind = FileKind::kOther;
    if (StampFile(directory, &stamp, &kind) && kind == FileKind::kDirectory) ScanDirectory(scan, directory, stamp, 0);
  }
  return std::move(scan.result);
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

ProfileStore::ProfileStore(const std::vector<fs::path>& directories, fs::path cache_directory,
                           std::chrono::nanoseconds settle)
    : builtins_(MakeBuiltinProfiles()),
      dpx_(MakeDpxProfile()),
      cache_directory_(std::move(cache_directory)),
      settle_(settle) {
  Rescan(directories);
}

void ProfileStore::Rescan(const std::vector<fs::path>& directories) {
  CatalogueCache cache;
  if (!cache_directory_.empty()) cache = CatalogueCache::Read(CatalogueCache::FileIn(cache_directory_));
  std::vector<InstalledPtr> known;
  {
    std::shared_lock lock(mutex_);
    known = installed_;
  }
  ProfileScan scan = ScanProfileDirectories(directories, cache, settle_, known);
  // The cache is a help, never a need: a directory that cannot be written leaves the scan as it is.
  if (scan.learnt && !cache_directory_.empty()) cache.Write(cache_directory_);
  std::unique_lock lock(mutex_);
  installed_.swap(scan.found);
  files_read_ = scan.files_read;
}

std::size_t ProfileStore::FilesRead() const {
  std::shared_lock lock(mutex_);
  return files_read_;
}

std::vector<ListedProfile> ProfileStore::List(uint32_t selector) const {
  std::vector<ListedProfile> out;
  if (selector == kKRO_List_Standard) {
    for (const CorePtr& p : builtins_) out.push_back({p->description, {}, p->id});
    return out;
  }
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
  std::shared_lock lock(mutex_);
  for (const InstalledPtr& p : installed_) {
    const LearntFile& learnt = p->Learnt();
    const bool take = selector == kKRO_List_Input    ? learnt.input_capable
                      : selector == kKRO_List_Output ? learnt.output_capable
                                                     : learnt.technology == technology;
    if (take) out.push_back({learnt.description, p->Path(), learnt.id});
  }
  lock.unlock();
  std::stable_sort(out.begin(), out.end(),
                   [](const ListedProfile& a, const ListedProfile& b) { return a.description < b.description; });
  return out;
}

CorePtr ProfileStore::FindByDescription(const std::u16string& description) const {
  for (const CorePtr& p : builtins_) {
    if (p->description == description) return p;
  }
  if (dpx_->description == description) return dpx_;
  std::vector<InstalledPtr> candidates;
  {
    std::shared_lock lock(mutex_);
    for (const InstalledPtr& p : installed_) {
      if (p->Learnt().description == description) candidates.push_back(p);
    }
  }
  // Read outside the store's lock: other lookups go on meanwhile.
  for (const InstalledPtr& p : candidates) {
    if (CorePtr core = p->Profile()) return core;
  }
  return nullptr;
}

}  // namespace corvane::kro
