// The engine's profiles: built-in, generated and installed (found in the profile directories).
#pragma once

#include <cstddef>
#include <filesystem>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/kro/Objects.h"

namespace corvane::kro {

// Files larger than this are not read as profiles.
inline constexpr std::uintmax_t kMaxProfileFileBytes = 64u << 20;

// Every readable RGB profile with a description under the directories, searched recursively in order
// (entries of a directory by name). Unreadable, non-RGB and broken files are skipped. A file that still
// holds the bytes of the profile in known read from it gives that profile again (a profile is immutable).
std::vector<CorePtr> ScanProfileDirectories(const std::vector<std::filesystem::path>& directories,
                                            const std::vector<CorePtr>* known = nullptr);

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
  explicit ProfileStore(const std::vector<std::filesystem::path>& directories);

  void Rescan(const std::vector<std::filesystem::path>& directories);

  // The profiles of a list selector; unknown selectors give none.
  std::vector<CorePtr> List(uint32_t selector) const;
  // The first profile in store order (built-in, generated, installed) with exactly that description.
  CorePtr FindByDescription(const std::u16string& description) const;
  const CorePtr& Dpx() const noexcept { return dpx_; }
  ProfileCache& Reuse() noexcept { return reuse_; }

 private:
  std::vector<CorePtr> builtins_;
  CorePtr dpx_;
  mutable std::shared_mutex mutex_;
  std::vector<CorePtr> installed_;
  ProfileCache reuse_;
};

}  // namespace corvane::kro
