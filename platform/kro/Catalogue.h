// What the engine learns of each file in the profile directories, and the cache file that keeps it
// between runs: a start then reads no profile it does not use, only the directories and the cache.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::kro {

// A file as the file system describes it; any change of the file changes one of these (the change
// time moves on every write, rename over and attribute change, and cannot be set back).
struct FileStamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a file, following symbolic links, and its kind; false when it cannot be had.
enum class FileKind { kOther, kRegular, kDirectory };
bool StampFile(const std::filesystem::path& path, FileStamp* stamp, FileKind* kind = nullptr);

// What a file is to the catalogue. Only files that are profiles the engine takes carry the rest.
struct LearntFile {
  FileStamp stamp;
  bool profile = false;            // an RGB profile with a description that converts in some direction
  std::u16string description;
  bool input_capable = false;      // listed as a source
  bool output_capable = false;     // listed as a destination
  uint32_t technology = 0;         // 'tech' signature, 0 when absent
  std::array<uint8_t, 16> id{};    // its identity, as the engine computes it (ProfileIdentityOf)
};

// Entries by path, as read from a cache file or learnt during a scan. A cache file holds a digest the
// engine's ProfileIdentityOf gives for fixed bytes: a build that computes IDs otherwise ignores it. Whoever
// changes what is learnt of a file (or how) changes the layout's version in Catalogue.cpp.
class CatalogueCache {
 public:
  static constexpr std::size_t kMaxEntries = 4096;        // files kept; those of the last scan first
  static constexpr std::size_t kMaxFileBytes = 8u << 20;  // larger cache files are not read

  // The cache file in the directory, "profile-catalogue" ($XDG_CACHE_HOME/tintwell by default).
  static std::filesystem::path FileIn(const std::filesystem::path& directory);

  // Reads a cache file; a missing, unreadable, damaged or foreign one gives an empty cache.
  static CatalogueCache Read(const std::filesystem::path& file);
  // The entries of cache bytes; damaged bytes (any inconsistency, a wrong checksum) give none.
  static CatalogueCache Parse(const uint8_t* bytes, std::size_t size);

  // The entry of a path when its stamp is the given one (it then counts as put now, for the order of
  // Serialize); null otherwise.
  const LearntFile* Find(const std::string& path, const FileStamp& stamp);
  void Put(const std::string& path, LearntFile learnt);
  std::size_t Size() const noexcept { return entries_.size(); }

  // The cache bytes: the entries found or put since the last read first, then the others, at most
  // kMaxEntries.
  std::vector<uint8_t> Serialize() const;
  // Writes the cache into the directory (creating it) through a temporary file renamed over the old
  // one, so that concurrent runs each leave a whole file. False when it cannot be written; nothing
  // else depends on it.
  bool Write(const std::filesystem::path& directory) const;

 private:
  struct Slot {
    LearntFile learnt;
    std::size_t order;   // put order; read entries come after all put ones
  };
  std::unordered_map<std::string, Slot> entries_;
  std::size_t next_put_ = 0;
};

}  // namespace corvane::kro
