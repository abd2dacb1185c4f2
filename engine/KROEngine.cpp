// The color engine's table, bound by name on the first engine call and kept for the life of the module.
#include "engine/KROEngine.h"

#include <atomic>
#include <mutex>

#include "engine/QBXClient.h"

namespace {
QBXProc g_kro_table[kKROInterfaceProcCount];
QBXTableBinding g_kro_binding;
// Written once, by the first successful binding; renders on other threads only read it.
std::atomic<const QBXProc*> g_kro_table_pointer{nullptr};
// Serializes a first binding that two threads might attempt at once; never taken once bound.
std::mutex g_kro_bind_mutex;
}  // namespace

bool EnsureKROInterface() {
  if (g_kro_table_pointer.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(g_kro_bind_mutex);
  if (g_kro_table_pointer.load(std::memory_order_relaxed)) return true;
  const uint32_t now = QBXReadUnregisterCount();
  if (g_kro_binding.IsStale(now)) {
    bool bound = false;
    try {
      bound = QBXBindProcs(kKROInterfaceProcNames, kKROInterfaceProcCount, KRO_INTERFACE_NAME, g_kro_table);
    } catch (...) {
      g_kro_table[0] = nullptr;
      throw;
    }
    if (!bound) {
      g_kro_table[0] = nullptr;
      throw ZRTException("couldn't init CKRO");
    }
    g_kro_binding.Bound(now);
  }
  g_kro_table_pointer.store(g_kro_table, std::memory_order_release);
  return true;
}

const QBXProc* KROProcTable() noexcept { return g_kro_table_pointer.load(std::memory_order_acquire); }
