// The bridge client's lazy-terminate registry and its client-side proc tables for bridge instances.
// Registry objects are statics that link themselves in at load; start walks them, stop terminates them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/CriticalSection.h"
#include "host/QBX.h"

class LazyTerminate;

// The registry: a doubly linked list, newest element at the head.
struct LazyTerminateList {
  LazyTerminate* head = nullptr;
  uint32_t count = 0;
};
LazyTerminateList& QBXLazyTerminateRegistry() noexcept;

// Priority of the bridge runtime's own registry objects; start runs elements with a priority in 0..65000.
inline constexpr int32_t kLazyTerminateDefaultPriority = 8;
inline constexpr int32_t kLazyTerminateMaxStartPriority = 65000;

class LazyTerminate {
 public:
  explicit LazyTerminate(int32_t priority = kLazyTerminateDefaultPriority) noexcept;   // links in at the head
  virtual ~LazyTerminate();                                                             // unlinks
  LazyTerminate(const LazyTerminate&) = delete;
  LazyTerminate& operator=(const LazyTerminate&) = delete;

  virtual bool Start() { return true; }
  virtual void Terminate() {}
  virtual void Forget() {}

  LazyTerminate* Next() const noexcept { return next_; }
  int32_t Priority() const noexcept { return priority_; }

 private:
  LazyTerminate* next_ = nullptr;
  LazyTerminate* previous_ = nullptr;
  LazyTerminateList* list_ = nullptr;
  int32_t priority_;
};

class QBXVTabListGeneric;

// One client-side proc table, in memory from the bridge's Alloc; the procs follow the header.
struct QBXVTabGeneric {
  QBXVTabGeneric* next;
  QBXVTabGeneric* previous;
  QBXVTabListGeneric* list;
  QBXStringAtom name_atom;        // a reference to the interface name
  const char* name_text;          // its interned text: equal to the instance's interface-name pointer
  uint32_t unregister_count;      // 0xFFFFFFFF while new
  uint32_t filled;                // the last fill succeeded

  QBXProc* Procs() noexcept { return reinterpret_cast<QBXProc*>(this + 1); }
  static std::size_t BytesFor(uint32_t proc_count) noexcept {
    return sizeof(QBXVTabGeneric) + std::size_t(proc_count) * sizeof(QBXProc);
  }
  // A new unlinked table (throws std::bad_alloc when the bridge has no memory); Destroy gives it back.
  static QBXVTabGeneric* Create(uint32_t proc_count);
  static void Destroy(QBXVTabGeneric* table) noexcept;   // deletes the name atom, frees the memory
};
static_assert(sizeof(QBXVTabGeneric) % alignof(QBXProc) == 0);

// Fills procs for an instance; required set: a missing proc ends the fill with false.
typedef bool (*QBXVTabFillProc)(const void* instance, int32_t required, QBXProc* procs);

// A list of client-side proc tables under its own critical section.
class QBXVTabListGeneric {
 public:
  constexpr QBXVTabListGeneric(uint32_t proc_count, QBXVTabFillProc fill) noexcept
      : proc_count_(proc_count), fill_(fill) {}
  QBXVTabListGeneric(const QBXVTabListGeneric&) = delete;
  QBXVTabListGeneric& operator=(const QBXVTabListGeneric&) = delete;

  // Deletes every table in the list.
  void DeleteAll() noexcept;
  // Empties the list without deleting (the bridge that owned the memory is gone).
  void ForgetAll() noexcept;

  uint32_t ProcCount() const noexcept { return proc_count_; }
  QBXVTabFillProc FillProc() const noexcept { return fill_; }
  uint32_t Count() noexcept;

 private:
  friend QBXProc* QBXLookupVTab(QBXVTabListGeneric& list, const void* instance, QBXVTabFillProc fill);
  QBXVTabGeneric* first_ = nullptr;
  uint32_t count_ = 0;
  CriticalSection section_;
  uint32_t proc_count_;
  QBXVTabFillProc fill_;
};

// The proc table of a bridge instance's interface: found in the list by the instance's interned name,
// refilled when stale, or made, put at the head and filled. Null when the fill failed or the client
// is not started; bridge errors of the fill are raised. A null fill uses the list's.
QBXProc* QBXLookupVTab(QBXVTabListGeneric& list, const void* instance, QBXVTabFillProc fill = nullptr);

// Fills procs for an instance through the container interface's GetMethod.
bool QBXFillProcsFromInstance(const QBXProcNamePair* pairs, uint32_t count, const void* instance, int32_t required,
                              QBXProc* procs);

// A registry object owning a list of client-side tables: terminate deletes them, forget empties the list.
class DelVTabListGeneric : public LazyTerminate, public QBXVTabListGeneric {
 public:
  DelVTabListGeneric(uint32_t proc_count, QBXVTabFillProc fill,
                     int32_t priority = kLazyTerminateDefaultPriority) noexcept
      : LazyTerminate(priority), QBXVTabListGeneric(proc_count, fill) {}
  void Terminate() override { DeleteAll(); }
  void Forget() override { ForgetAll(); }
};

// One list per client-side interface: its binding table and fill function.
template <uint32_t kProcs, const QBXProcNamePair* kPairs>
class TDelVTabList : public DelVTabListGeneric {
 public:
  explicit TDelVTabList(int32_t priority = kLazyTerminateDefaultPriority) noexcept
      : DelVTabListGeneric(kProcs, &Fill, priority) {}
  static bool Fill(const void* instance, int32_t required, QBXProc* procs) {
    return QBXFillProcsFromInstance(kPairs, kProcs, instance, required, procs);
  }
  QBXProc* Lookup(const void* instance) { return QBXLookupVTab(*this, instance, &Fill); }
};

// Binding tables of the bridge's client-side data interfaces.
#define QBX_REGISTRY_PAIR(slot, method, proc, sig) {#method, #proc},
inline constexpr QBXProcNamePair kQBXDataStorePairs[] = {QBX_DATA_STORE_PROCS(QBX_REGISTRY_PAIR){"", ""}};
inline constexpr QBXProcNamePair kQBXSizedDataStorePairs[] = {QBX_SIZED_DATA_STORE_PROCS(QBX_REGISTRY_PAIR){"", ""}};
inline constexpr QBXProcNamePair kQBXDataBlockStreamPairs[] = {QBX_DATA_BLOCK_STREAM_PROCS(QBX_REGISTRY_PAIR){"", ""}};
#undef QBX_REGISTRY_PAIR

using QBXDataStoreVTabList = TDelVTabList<1, kQBXDataStorePairs>;
using QBXSizedDataStoreVTabList = TDelVTabList<1, kQBXSizedDataStorePairs>;
using QBXDataBlockStreamVTabList = TDelVTabList<2, kQBXDataBlockStreamPairs>;

// The module's lists, registered at load.
QBXDataStoreVTabList& QBXDataStoreVTabs() noexcept;
QBXSizedDataStoreVTabList& QBXSizedDataStoreVTabs() noexcept;
QBXDataBlockStreamVTabList& QBXDataBlockStreamVTabs() noexcept;

// The module-wide table lists of the three stream interfaces, each guarded by a terminate object.
QBXVTabListGeneric& QBXSimpleStreamVTabs() noexcept;
QBXVTabListGeneric& QBXRewindableStreamVTabs() noexcept;
QBXVTabListGeneric& QBXPositionableStreamVTabs() noexcept;

class CQBXStreamTerminate : public LazyTerminate {
 public:
  explicit CQBXStreamTerminate(QBXVTabListGeneric& list) noexcept : list_(list) {}
  void Terminate() override { list_.DeleteAll(); }
  void Forget() override { list_.ForgetAll(); }

 private:
  QBXVTabListGeneric& list_;
};
class CQBXSimpleStreamTerminate : public CQBXStreamTerminate {
 public:
  CQBXSimpleStreamTerminate() noexcept : CQBXStreamTerminate(QBXSimpleStreamVTabs()) {}
};
class CQBXRewindableStreamTerminate : public CQBXStreamTerminate {
 public:
  CQBXRewindableStreamTerminate() noexcept : CQBXStreamTerminate(QBXRewindableStreamVTabs()) {}
};
class CQBXPositionableStreamTerminate : public CQBXStreamTerminate {
 public:
  CQBXPositionableStreamTerminate() noexcept : CQBXStreamTerminate(QBXPositionableStreamVTabs()) {}
};
