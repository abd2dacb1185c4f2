// Start, stop and binding of the bridge client. Module-wide state written only by start and stop
// (the first global setup and the last global setdown) and read afterwards; no lock is taken here.
#include "engine/QBXClient.h"

#include "engine/QBXCore.h"
#include "engine/QBXError.h"
#include "engine/QBXRegistry.h"

namespace qbx_client {
QBXProc g_container_table[kContainerProcCount];
QBXProc g_error_table[kErrorProcCount];
QBXProc g_string_table[kStringProcCount];
QBXProc g_memory_table[kMemoryProcCount];
}  // namespace qbx_client

namespace {

using namespace qbx_client;

QBXGetProcEntry g_entry = nullptr;
QBXProc g_core_procs[5] = {};
const uint32_t* g_unregister_count = nullptr;
bool g_core_ready = false;
bool g_started = false;
int32_t g_primary_offset = 0;

// The bridge's core errors 0 and 1, held from start to stop.
QBX_T_MT::CQBXError g_core_error0;
QBX_T_MT::CQBXError g_core_error1;

enum CoreProcIndex : int {
#define QBX_CLIENT_CORE_INDEX(name) kCore_##name,
  QBX_CORE_PROCS(QBX_CLIENT_CORE_INDEX)
#undef QBX_CLIENT_CORE_INDEX
};
const char* const kCoreProcNames[] = {
#define QBX_CLIENT_CORE_NAME(name) #name,
    QBX_CORE_PROCS(QBX_CLIENT_CORE_NAME)
#undef QBX_CLIENT_CORE_NAME
};
static_assert(sizeof(kCoreProcNames) / sizeof(kCoreProcNames[0]) == sizeof(g_core_procs) / sizeof(g_core_procs[0]));

#define QBX_CLIENT_PAIR(slot, method, proc, sig) {#method, #proc},
constexpr QBXProcNamePair kContainerPairs[] = {QBX_CONTAINER_PROCS(QBX_CLIENT_PAIR){"", ""}};
constexpr QBXProcNamePair kErrorPairs[] = {QBX_ERROR_PROCS(QBX_CLIENT_PAIR){"", ""}};
constexpr QBXProcNamePair kStringPairs[] = {QBX_STRING_PROCS(QBX_CLIENT_PAIR){"", ""}};
constexpr QBXProcNamePair kMemoryPairs[] = {QBX_MEMORY_PROCS(QBX_CLIENT_PAIR){"", ""}};
#undef QBX_CLIENT_PAIR

struct CoreTable {
  const char* interface_name;
  const QBXProcNamePair* pairs;
  uint32_t count;
  QBXProc* procs;
  QBXTableBinding binding;
};
CoreTable g_container{QBX_CONTAINER_INTERFACE, kContainerPairs, kContainerProcCount, g_container_table, {}};
CoreTable g_error{QBX_ERROR_INTERFACE, kErrorPairs, kErrorProcCount, g_error_table, {}};
CoreTable g_string{QBX_STRING_INTERFACE, kStringPairs, kStringProcCount, g_string_table, {}};
CoreTable g_memory{QBX_MEMORY_INTERFACE, kMemoryPairs, kMemoryProcCount, g_memory_table, {}};

// Binds a core table when stale; false leaves its first slot null and its kept count unchanged.
bool BindIfStale(CoreTable& table) {
  const uint32_t now = QBXReadUnregisterCount();
  if (!table.binding.IsStale(now)) return true;
  if (!QBXBindProcs(table.pairs, table.count, table.interface_name, table.procs)) {
    table.procs[0] = nullptr;
    return false;
  }
  table.binding.Bound(now);
  return true;
}

// Starts every registry element with a priority in range; on a failure terminates the ones before it.
bool StartRegistry() {
  LazyTerminateList& registry = QBXLazyTerminateRegistry();
  for (LazyTerminate* element = registry.head; element; element = element->Next()) {
    const int32_t priority = element->Priority();
    if (priority < 0 || priority > kLazyTerminateMaxStartPriority) continue;
    bool ok = false;
    try {
      ok = element->Start();
    } catch (...) {
      ok = false;   // a failing start is reported as false; its exception carries nothing more
    }
    if (!ok) {
      for (LazyTerminate* before = registry.head; before != element; before = before->Next()) {
        try {
          before->Terminate();
        } catch (...) {
        }
      }
      return false;
    }
  }
  return true;
}

}  // namespace

namespace qbx_client {
int32_t PrimaryInstanceOffset() noexcept { return g_primary_offset; }
bool CoreReady() noexcept { return g_core_ready; }
QBXError CoreError(uint32_t index) noexcept {
  return index == 0 ? g_core_error0.Get() : index == 1 ? g_core_error1.Get() : nullptr;
}
}  // namespace qbx_client

uint32_t QBXReadUnregisterCount() noexcept {
  return g_unregister_count ? __atomic_load_n(g_unregister_count, __ATOMIC_ACQUIRE) : 0xFFFFFFFFu;
}

bool QBXClientIsStarted() noexcept { return g_started; }

bool QBXBindProcs(const QBXProcNamePair* pairs, uint32_t count, const char* interface_name, QBXProc* table) {
  for (uint32_t i = count; i-- > 0;) {
    if (!g_entry) {
      table[i] = nullptr;
      return false;
    }
    QBXProc proc = g_entry(interface_name, pairs[i].method, pairs[i].proc);
    if (!proc) {
      table[i] = nullptr;
      if (g_core_ready) throw QBX_T_MT::CQBXError("", "QBX", 0, nullptr, nullptr);
      return false;
    }
    table[i] = proc;
  }
  return true;
}

bool QBXClientStart(QBXGetProcEntry get_proc) {
  if (g_entry) return true;
  if (!get_proc) return false;
  g_entry = get_proc;
  for (int i = 0; i < int(sizeof(g_core_procs) / sizeof(g_core_procs[0])); ++i) {
    g_core_procs[i] = get_proc(QBX_CORE_INTERFACE, kCoreProcNames[i], kCoreProcNames[i]);
    if (!g_core_procs[i]) return false;
  }
  g_unregister_count = reinterpret_cast<QBXGetUnregisterCountAddrProc>(g_core_procs[kCore_QBXGetUnregisterCountAddr])();
  g_core_ready = false;

  if (!BindIfStale(g_container)) return false;
  g_primary_offset = Container_GetOffsetToPrimaryInstance()();

  if (!BindIfStale(g_error)) return false;
  g_core_error0 = QBX_T_MT::CQBXError(Error_GetCoreError()(0));
  g_core_error1 = QBX_T_MT::CQBXError(Error_GetCoreError()(1));
  if (!g_core_error0.Get()) return false;

  if (!BindIfStale(g_string)) return false;
  if (!BindIfStale(g_memory)) throw QBX_T_MT::CQBXError("Missing Interface", "QBX", 0, nullptr, nullptr);
  g_core_ready = true;

  if (!StartRegistry()) return false;
  g_started = true;
  return true;
}

void QBXClientStop() {
  if (!g_entry) return;
  g_started = false;
  for (LazyTerminate* element = QBXLazyTerminateRegistry().head; element; element = element->Next()) {
    try {
      element->Terminate();
    } catch (...) {
    }
  }
  g_core_error0 = QBX_T_MT::CQBXError();
  g_core_error1 = QBX_T_MT::CQBXError();
  g_entry = nullptr;
  // The count belongs to the bridge, which may go away after stop: reading it now gives 0xFFFFFFFF.
  g_unregister_count = nullptr;
  g_core_ready = false;
}
