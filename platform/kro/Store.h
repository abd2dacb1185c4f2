// The engine's profiles: built-in, generated and installed (found in the profile directories).
#pragma once

#include <filesystem>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/kro/Objects.h"

namespace corvane::kro {

// Files larger than this are not read as profiles.
inline constexpr std::uintmax_t kMaxProfileFileBytes = 64u << 20;

// Every readable RGB profile with a description under the directories, searched recursively in order
// (entries of a directory by name). Unreadable, non-RGB and broken files are skipped.
std::vector<CorePtr> ScanProfileDirectories(const std::vector<std::filesystem::path>& directories);

class ProfileStore {
 public:
  explicit ProfileStore(const std::vector<std::filesystem::path>& directories);

  void Rescan(const std::vector<std::filesystem::path>& directories);

  // The profiles of a list selector; unknown selectors give none.
  std::vector<CorePtr> List(uint32_t selector) const;
  // The first profile in store order (built-in, generated, installed) with exactly that description.
  CorePtr FindByDescription(const std::u16string& description) const;
  const CorePtr& Dpx() const noexcept { return dpx_; }

 private:
  std::vector<CorePtr> builtins_;
  CorePtr dpx_;
  mutable std::shared_mutex mutex_;
  std::vector<CorePtr> installed_;
};

}  // namespace corvane::kro
