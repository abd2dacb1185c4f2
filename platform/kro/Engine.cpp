#include "platform/kro/Engine.h"

#include <atomic>
#include <cstdlib>

#include "platform/kro/KROProcs.h"
#if __has_include("platform/qbx/Bridge.h")
#include "platform/qbx/Bridge.h"
#define KRO_HAVE_BRIDGE 1
#endif

namespace corvane::kro {

class ProfileStore {};

namespace {
std::atomic<Engine*> g_current{nullptr};
}

Engine::Engine(EngineSettings settings) : settings_(std::move(settings)), store_(std::make_unique<ProfileStore>()) {
  g_current.store(this);
}

Engine::~Engine() {
  Engine* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

Engine* Engine::Current() noexcept { return g_current.load(); }

void Engine::Publish(qbx::Bridge& bridge) {
#ifdef KRO_HAVE_BRIDGE
  QBXProc procs[kKROInterfaceProcCount];
  for (auto& p : procs) p = reinterpret_cast<QBXProc>(&KRO_NotSupportedProc);
#define KRO_PUBLISH(method, suffix) procs[kKROSlot_##method] = reinterpret_cast<QBXProc>(&KRO_##method##suffix);
  KRO_IMPLEMENTED_PROCS(KRO_PUBLISH)
#undef KRO_PUBLISH
  for (std::size_t slot = 0; slot < kKROInterfaceProcCount; ++slot) {
    bridge.RegisterProc(KRO_INTERFACE_NAME, kKROInterfaceProcNames[slot].method, kKROInterfaceProcNames[slot].proc,
                        procs[slot]);
  }
#else
  (void)bridge;
#endif
}

EngineLiveCounts Engine::Live() const noexcept { return {}; }

std::string Engine::DescribeLive() const { return "no engine objects alive"; }

std::vector<std::filesystem::path> Engine::SystemProfileDirectories() { return {}; }

void Engine::Rescan() {}

}  // namespace corvane::kro
