/*
 * Ties the engine's parts together: the constructor builds the profile store and transform cache
 * from the settings, then makes the engine current, and Publish hands the proc table to the
 * bridge. The current engine is held in one atomic pointer that does not own it. The static
 * functions work out default directories from the environment and need no engine.
 */
#include "platform/kro/Engine.h"

#include <atomic>
#include <cstdlib>
#include <sstream>

#include "platform/kro/KROProcs.h"
#include "platform/kro/Objects.h"
#include "platform/kro/Store.h"
#include "platform/kro/TransformCache.h"
#include "platform/qbx/Bridge.h"

namespace corvane::kro {

namespace {
std::atomic<Engine*> g_current{nullptr};
}

// The members are initialized in declaration order, so settings_ is filled before the store reads
// it; the parameter has been moved from by then. The engine becomes current only once both members
// exist.
Engine::Engine(EngineSettings settings)
    : settings_(std::move(settings)),
      store_(std::make_unique<ProfileStore>(settings_.profile_directories, settings_.cache_directory)),
      transforms_(std::make_unique<TransformCache>()) {
  g_current.store(this);
}

Engine::~Engine() {
  Engine* self = this;
  // Clears the pointer only if it still names this engine, so one constructed later stays current.
  g_current.compare_exchange_strong(self, nullptr);
}

Engine* Engine::Current() noexcept { return g_current.load(); }

void Engine::Publish(qbx::Bridge& bridge) {
  QBXProc procs[kKROInterfaceProcCount];
  // Each slot starts with the fallback, so a proc outside KRO_IMPLEMENTED_PROCS is still
  // registered with a function to call.
  for (auto& p : procs) p = reinterpret_cast<QBXProc>(&KRO_NotSupportedProc);
#define KRO_PUBLISH(method, suffix) procs[kKROSlot_##method] = reinterpret_cast<QBXProc>(&KRO_##method##suffix);
  KRO_IMPLEMENTED_PROCS(KRO_PUBLISH)
#undef KRO_PUBLISH
  for (std::size_t slot = 0; slot < kKROInterfaceProcCount; ++slot) {
    bridge.RegisterProc(KRO_INTERFACE_NAME, kKROInterfaceProcNames[slot].method, kKROInterfaceProcNames[slot].proc,
                        procs[slot]);
  }
}

EngineLiveCounts Engine::Live() const noexcept {
  // Qualified because plain Live would name this member function. The counters are loaded one by
  // one, so the totals are not a single snapshot while other threads change them.
  const LiveCounters& c = kro::Live();
  EngineLiveCounts out;
  out.profiles = c.profiles.load();
  out.strings = c.strings.load();
  out.transforms = c.transforms.load();
  out.lists = c.lists.load();
  return out;
}

std::string Engine::DescribeLive() const {
  const EngineLiveCounts live = Live();
  std::ostringstream out;
  out << "engine objects alive: " << live.profiles << " profiles, " << live.strings << " strings, "
      << live.transforms << " transforms, " << live.lists << " profile lists"
      << " (and " << transforms_->Size() << " built transforms kept for reuse, which are not counted)";
  return out.str();
}

std::vector<std::filesystem::path> Engine::SystemProfileDirectories() {
  std::vector<std::filesystem::path> out;
#if defined(__APPLE__)
  if (const char* home = std::getenv("HOME"); home && *home) {
    out.emplace_back(std::filesystem::path(home) / "Library/ColorSync/Profiles");
  }
  out.emplace_back("/Library/ColorSync/Profiles");
  out.emplace_back("/System/Library/ColorSync/Profiles");
#elif defined(_WIN32)
  if (const char* root = std::getenv("SystemRoot"); root && *root) {
    out.emplace_back(std::filesystem::path(root) / "System32/spool/drivers/color");
  }
#else
  const char* home = std::getenv("HOME");
  const bool has_home = home && *home;
  // XDG_DATA_HOME replaces ~/.local/share and is not searched beside it: with /data the first
  // entry is /data/color/icc. An empty variable counts as unset.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    out.emplace_back(std::filesystem::path(data) / "color/icc");
  } else if (has_home) {
    out.emplace_back(std::filesystem::path(home) / ".local/share/color/icc");
  }
  if (has_home) out.emplace_back(std::filesystem::path(home) / ".color/icc");
  out.emplace_back("/usr/local/share/color/icc");
  out.emplace_back("/usr/share/color/icc");
#endif
  return out;
}

std::filesystem::path Engine::DefaultCacheDirectory() {
#if defined(__APPLE__)
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / "Library/Caches/tintwell";
#elif defined(_WIN32)
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) return std::filesystem::path(local) / "tintwell";
#else
  // A relative or empty value is passed over in favour of HOME.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
    return std::filesystem::path(cache) / "tintwell";
  }
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".cache/tintwell";
#endif
  // An empty path as the cache directory means that nothing is kept between runs.
  return {};
}

void Engine::Rescan() { store_->Rescan(settings_.profile_directories); }

}  // namespace corvane::kro
