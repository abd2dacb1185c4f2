// The engine's profiles: built-in, generated and installed (found in the profile directories, listed
// from what the catalogue learnt of each file, read only when used).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/kro/Catalogue.h"
#include "platform/kro/Objects.h"

namespace corvane::kro {

// Files larger than this are not read as profiles.
inline constexpr std::uintmax_t kMaxProfileFileBytes = 64u << 20;

// An installed profile file as the catalogue holds it: what the lists need, learnt from the file or
// from the catalogue cache, and the profile itself once something uses it (read from the file then,
// and taken only while the file holds a profile of the listed description). Safe to use from any thread.
class InstalledProfile {
 public:
  InstalledProfile(std::filesystem::path path, LearntFile learnt, CorePtr core);

  const std::filesystem::path& Path() const noexcept { return path_; }
  const LearntFile& Learnt() const noexcept { return learnt_; }
  // The profile of the file; null when it can no longer be read as one of that description.
  CorePtr Profile() const;
  // The profile when it was read already (nothing is read here); else null.
  CorePtr Read() const;
  // Reading the profile failed (the file no longer holds it).
  bool Failed() const;

 private:
  std::filesystem::path path_;
  LearntFile learnt_;
  mutable std::mutex mutex_;
  mutable CorePtr core_;
  mutable bool failed_ = false;
};
using InstalledPtr = std::shared_ptr<const InstalledProfile>;

// A profile as a list shows it, known without reading an installed profile's file.
struct ListedProfile {
  std::u16string description;
  std::filesystem::path file;     // installed profiles: the file it is read from; else empty
  std::array<uint8_t, 16> id{};   // ProfileIdentityOf its bytes
};

struct ProfileScan {
  std::vector<InstalledPtr> found;   // the listed profiles, in store order
  std::size_t files_read = 0;        // files opened and read (those the cache did not know)
  bool learnt = false;               // the cache has entries it did not have before
};

// Every readable RGB profile with a description under the directories, searched recursively in order
// (entries of a directory by name). Unreadable, non-RGB and broken files are skipped. Files the cache
// knows under the same stamp are not read; what is learnt of the others goes into it, except for
// files changed within `settle` of the scan (a write in the same tick of the file system's clock
// could leave the stamp as it was). A profile of `known` (the previous scan's) is taken again for its
// file while the file is unchanged: under the same stamp, settled, or holding the same bytes (a
// profile is immutable, and its handles stay the same profile).
ProfileScan ScanProfileDirectories(const std::vector<std::filesystem::path>& directories, CatalogueCache& cache,
                                   std::chrono::nanoseconds settle, const std::vector<InstalledPtr>& known = {});

// Profiles made from ICC bytes and linear variants, kept for reuse: the module asks for the same ones
// every frame, and reading and checking the bytes (or writing a linear profile) costs far more than
// finding them again. An entry is found only by bytes equal to the last one (or by the very same
// source profile), never by a digest alone. Bounded by count and bytes, least recently used first
// out; failures are not kept. Safe to use from any thread.
class ProfileCache {
 public:
  static constexpr std::size_t kCapacity = 16;              // entries of each kind
  static constexpr std::size_t kMaxHeldBytes = 32u << 20;   // ICC bytes held by the entries of each kind

  // The profile made from these bytes (as MakeProfileCore makes it); null and *error on failure.
  CorePtr FromBytes(const uint8_t* bytes, std::size_t size, KRO_Error* error);
  // The linear variant of source (as MakeLinearProfile makes it); null and *error on failure.
  CorePtr LinearOf(const CorePtr& source, KRO_Error* error);

  std::size_t Size() const;     // entries of both kinds
  std::size_t Hits() const;
  void Clear();

 private:
  struct Entry {
    CorePtr key;      // the profile made from the bytes, or the source of a linear variant
    CorePtr result;   // the profile handed out
  };
  static bool SameBytes(const ProfileCore& core, const uint8_t* bytes, std::size_t size) noexcept;
  void Keep(std::list<Entry>& entries, Entry entry);   // caller holds the mutex

  mutable std::mutex mutex_;
  std::list<Entry> made_, linear_;   // most recently used first
  std::size_t hits_ = 0;
};

class ProfileStore {
 public:
  static constexpr std::chrono::seconds kSettle{2};   // coarser than any file system's time stamps

  // Makes the built-in profiles and scans the directories; with a cache directory, what was learnt of
  // each file is kept there between runs (an empty path keeps nothing).
  ProfileStore(const std::vector<std::filesystem::path>& directories, std::filesystem::path cache_directory = {},
               std::chrono::nanoseconds settle = kSettle);

  void Rescan(const std::vector<std::filesystem::path>& directories);

  // The profiles of a list selector, in the list's order; unknown selectors give none.
  std::vector<ListedProfile> List(uint32_t selector) const;
  // The first profile in store order (built-in, generated, installed) with exactly that description.
  CorePtr FindByDescription(const std::u16string& description) const;
  const CorePtr& Dpx() const noexcept { return dpx_; }
  ProfileCache& Reuse() noexcept { return reuse_; }
  // Profile files the last scan read (the others came from the cache).
  std::size_t FilesRead() const;

 private:
  std::vector<CorePtr> builtins_;
  CorePtr dpx_;
  std::filesystem::path cache_directory_;
  std::chrono::nanoseconds settle_;
  mutable std::shared_mutex mutex_;
  std::vector<InstalledPtr> installed_;
  std::size_t files_read_ = 0;
  ProfileCache reuse_;
};

}  // namespace corvane::kro
