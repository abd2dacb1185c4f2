// The lazy-terminate registry, client-side proc tables and the module's own registry objects.
#include "engine/QBXRegistry.h"

#include <new>

#include "engine/QBXClient.h"
#include "engine/QBXCore.h"
#include "engine/QBXError.h"

using namespace qbx_client;

namespace {
// Constant-initialized, so the empty list is ready before any static constructor runs, and
// registry objects in other files can link in whatever the load order.
constinit LazyTerminateList g_registry;

// No fill function is stored in these three lists, so QBXLookupVTab returns null for them unless
// its caller passes one.
constinit QBXVTabListGeneric g_simple_stream_vtabs(kQBXSimpleStreamProcCount, nullptr);
constinit QBXVTabListGeneric g_rewindable_stream_vtabs(kQBXRewindableStreamProcCount, nullptr);
constinit QBXVTabListGeneric g_positionable_stream_vtabs(kQBXPositionableStreamProcCount, nullptr);
}  // namespace

LazyTerminateList& QBXLazyTerminateRegistry() noexcept { return g_registry; }

// Links in without a lock. previous_ stays null, which is how the destructor recognizes the head
// element.
LazyTerminate::LazyTerminate(int32_t priority) noexcept : priority_(priority) {
  LazyTerminateList& list = QBXLazyTerminateRegistry();
  next_ = list.head;
  if (next_) next_->previous_ = this;
  list.head = this;
  list_ = &list;
  ++list.count;
}

LazyTerminate::~LazyTerminate() {
  if (!list_) return;
  if (previous_) {
    previous_->next_ = next_;
  } else {
    list_->head = next_;
  }
  if (next_) next_->previous_ = previous_;
  --list_->count;
  list_ = nullptr;
}

// The block is raw memory, so the header is constructed in place and each proc slot is set to null
// by hand.
QBXVTabGeneric* QBXVTabGeneric::Create(uint32_t proc_count) {
  auto alloc = Memory_Alloc();
  void* memory = alloc ? alloc(BytesFor(proc_count)) : nullptr;
  if (!memory) throw QBXBadAlloc();
  auto* table = new (memory) QBXVTabGeneric{nullptr, nullptr, nullptr, nullptr, nullptr, 0xFFFFFFFFu, 0};
  QBXProc* procs = table->Procs();
  for (uint32_t i = 0; i < proc_count; ++i) procs[i] = nullptr;
  return table;
}

// Accepts null and a table without an atom. The atom goes first, while the header that holds it
// still exists.
void QBXVTabGeneric::Destroy(QBXVTabGeneric* table) noexcept {
  if (!table) return;
  if (auto delete_atom = String_DeleteStringAtom(); delete_atom && table->name_atom) delete_atom(table->name_atom);
  table->~QBXVTabGeneric();
  if (auto free_block = Memory_Free()) free_block(table);
}

// Frees the tables under the lock, so proc pointers handed out earlier by QBXLookupVTab must not
// be used afterwards. next is read before Destroy releases the node.
void QBXVTabListGeneric::DeleteAll() noexcept {
  CriticalSectionScope lock(section_);
  QBXVTabGeneric* table = first_;
  first_ = nullptr;
  count_ = 0;
  while (table) {
    QBXVTabGeneric* next = table->next;
    QBXVTabGeneric::Destroy(table);
    table = next;
  }
}

void QBXVTabListGeneric::ForgetAll() noexcept {
  CriticalSectionScope lock(section_);
  first_ = nullptr;
  count_ = 0;
}

uint32_t QBXVTabListGeneric::Count() noexcept {
  CriticalSectionScope lock(section_);
  return count_;
}

// The list stays locked through search, creation and fill, so two threads cannot add the same
// interface twice. The returned pointer leads into the table itself, and a later refill rewrites
// those slots in place.
QBXProc* QBXLookupVTab(QBXVTabListGeneric& list, const void* instance, QBXVTabFillProc fill) {
  if (!fill) fill = list.fill_;
  if (!instance || !fill || !CoreReady()) return nullptr;
  const auto* primary = reinterpret_cast<const QBXPrimaryInstance*>(static_cast<const unsigned char*>(instance) +
                                                                   PrimaryInstanceOffset());
  const char* name = primary->interface_name;
  if (!name) return nullptr;

  CriticalSectionScope lock(list.section_);
  QBXVTabGeneric* table = list.first_;
  while (table && table->name_text != name) table = table->next;
  // Read before the fill: if the count moves while procs are being fetched, the table keeps the
  // older value and the next lookup refills it. With 5 stored and 6 read now, a filled table is
  // stale.
  const uint32_t now = QBXReadUnregisterCount();
  if (table) {
    if (table->filled && table->unregister_count == now) return table->Procs();
  } else {
    table = QBXVTabGeneric::Create(list.proc_count_);
    QBXStringAtom atom = String_NewStringAtom()(name);
    const char* text = atom ? String_GetCString()(atom) : nullptr;
    if (text != name) {   // not the interned name of the instance: the table could never be found again
      table->name_atom = atom;
      QBXVTabGeneric::Destroy(table);
      return nullptr;
    }
    table->name_atom = atom;
    table->name_text = text;
    table->list = &list;
    table->next = list.first_;
    if (list.first_) list.first_->previous = table;
    list.first_ = table;
    ++list.count_;
  }
  table->unregister_count = now;
  // Cleared before the fill, because a fill that throws leaves the table linked; the next lookup
  // then finds it unfilled and tries again.
  table->filled = 0;
  QBXProc* procs = table->Procs();
  for (uint32_t i = 0; i < list.proc_count_; ++i) procs[i] = nullptr;
  // The 1 makes every proc required, so a table with a gap is not handed out.
  const bool ok = fill(instance, 1, procs);
  table->filled = ok ? 1 : 0;
  return ok ? procs : nullptr;
}

// Slots are written as they are fetched, so after false or an exception procs may be partly
// filled. The atom scopes end with each pass, also when an error is raised.
bool QBXFillProcsFromInstance(const QBXProcNamePair* pairs, uint32_t count, const void* instance, int32_t required,
                              QBXProc* procs) {
  auto get_method = Container_GetMethod();
  auto new_atom = String_NewStringAtom();
  if (!get_method || !new_atom) return false;
  for (uint32_t i = 0; i < count; ++i) {
    StringAtomScope method(new_atom(pairs[i].method));
    StringAtomScope proc_name(new_atom(pairs[i].proc));
    QBXProc proc = nullptr;
    // The last argument is the inverse of required: 0 when the proc must exist, 1 when it may be
    // missing.
    QBXRaiseIfError(get_method(&proc, instance, method.get(), proc_name.get(), required ? 0 : 1));
    procs[i] = proc;
    if (required && !proc) return false;
  }
  return true;
}

// The bridge runtime's own registry objects, linked in at load (the last one ends up at the head).
namespace {
CQBXSimpleStreamTerminate g_simple_stream_terminate;
CQBXRewindableStreamTerminate g_rewindable_stream_terminate;
CQBXPositionableStreamTerminate g_positionable_stream_terminate;
// Unlike the stream objects above, which refer to separate lists, these are registry element and
// table list in one.
QBXDataStoreVTabList g_data_store_vtabs;
QBXSizedDataStoreVTabList g_sized_data_store_vtabs;
QBXDataBlockStreamVTabList g_data_block_stream_vtabs;
}  // namespace

// These three lists are constructed at load, so static initializers in other files cannot count on
// them being ready.
QBXDataStoreVTabList& QBXDataStoreVTabs() noexcept { return g_data_store_vtabs; }
QBXSizedDataStoreVTabList& QBXSizedDataStoreVTabs() noexcept { return g_sized_data_store_vtabs; }
QBXDataBlockStreamVTabList& QBXDataBlockStreamVTabs() noexcept { return g_data_block_stream_vtabs; }
QBXVTabListGeneric& QBXSimpleStreamVTabs() noexcept { return g_simple_stream_vtabs; }
QBXVTabListGeneric& QBXRewindableStreamVTabs() noexcept { return g_rewindable_stream_vtabs; }
QBXVTabListGeneric& QBXPositionableStreamVTabs() noexcept { return g_positionable_stream_vtabs; }
