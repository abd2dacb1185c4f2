// The color engine on Little CMS 2: built-in and installed profiles, lists, strings and transforms,
// published through the bridge as "KROInterface2". One Engine exists at a time (the host's).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvane::qbx {
class Bridge;
}

namespace corvane::kro {

struct EngineSettings {
  std::vector<std::filesystem::path> profile_directories;   // searched recursively, in order
  // Where what was learnt of each profile file is kept between runs (empty: nowhere, every start
  // reads every file).
  std::filesystem::path cache_directory;
};

// Engine objects alive that callers hold (built-in profiles excluded).
struct EngineLiveCounts {
  std::size_t profiles = 0, strings = 0, transforms = 0, lists = 0;
  std::size_t total() const { return profiles + strings + transforms + lists; }
};

class ProfileStore;
class TransformCache;

class Engine {
 public:
  // Makes the built-in profiles, scans the directories and becomes current.
  explicit Engine(EngineSettings settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  static Engine* Current() noexcept;

  // Registers all 161 procs of "KROInterface2" with the bridge.
  void Publish(qbx::Bridge& bridge);

  EngineLiveCounts Live() const noexcept;
  std::string DescribeLive() const;

  // Default profile directories of the operating system, in search order.
  static std::vector<std::filesystem::path> SystemProfileDirectories();

  // The user's cache folder of the engine: $XDG_CACHE_HOME/tintwell (an absolute XDG_CACHE_HOME),
  // else ~/.cache/tintwell; empty without a home.
  static std::filesystem::path DefaultCacheDirectory();

  // Rescans the profile directories (BuildDatabase).
  void Rescan();

  const EngineSettings& Settings() const noexcept { return settings_; }
  ProfileStore& Store() noexcept { return *store_; }
  // Built transforms kept for reuse; what it holds is not counted in Live().
  TransformCache& Transforms() noexcept { return *transforms_; }

 private:
  EngineSettings settings_;
  std::unique_ptr<ProfileStore> store_;
  std::unique_ptr<TransformCache> transforms_;
};

}  // namespace corvane::kro
