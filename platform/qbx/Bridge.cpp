// The interface bridge. Registry lookups take a shared lock; every object operation takes the object
// lock and validates the handle first, so a stale or foreign handle is ignored instead of crashing.
#include "platform/qbx/Bridge.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

// One type serves two kinds of atom. Interned atoms are shared and counted; the two inside an
// error record live and die with that error, and their refs field stays unused.
struct QBXStringAtomRec {
  std::string text;
  uint32_t refs = 0;
  bool interned = false;   // false: owned by an error object, not reference counted on its own
};

// The message and component atoms are members, so their addresses are good only until the error is
// deleted. The initial reference belongs to whoever asked for the error.
struct QBXErrorRec {
  uint32_t refs = 1;
  bool core = false;
  QBXStringAtomRec message;
  QBXStringAtomRec component;
  uint32_t id = 0;
  const void* info = nullptr;
};

// Owns its instances and keeps them in creation order, which NGetInstance counts through.
struct QBXContainerRec {
  int32_t refs = 1;
  QBXStringAtomRec* signature = nullptr;   // interned, one reference held
  std::vector<struct QBXInstanceRec*> instances;
};

// One instance: a client-private area, then the primary part at kPrimaryInstanceOffset.
struct QBXInstanceRec {
  // Callers receive the address of the whole record, which is also the address of this area, and
  // reach the primary part by adding GetOffsetToPrimaryInstance().
  unsigned char client_area[corvane::qbx::kPrimaryInstanceOffset];
  QBXPrimaryInstance primary;
  QBXStringAtomRec* name_atom;   // interned, one reference held; primary.interface_name is its text
};
// The offset is handed out as a plain constant, so a change of layout has to fail the build here.
static_assert(offsetof(QBXInstanceRec, primary) == corvane::qbx::kPrimaryInstanceOffset);
static_assert(offsetof(QBXPrimaryInstance, interface_name) == sizeof(void*));

namespace corvane::qbx {

template <class V>
using NameMap = std::map<std::string, V, std::less<>>;

// Two locks split the state: registry_mutex guards the proc table, objects_mutex the object
// tables, reports and faults. No function here holds both at once, so there is no lock order to
// keep.
struct Bridge::Impl {
  mutable std::shared_mutex registry_mutex;
  // Nested as interface, then method, then proc. The transparent comparator lets lookups pass a
  // string_view without building a string.
  NameMap<NameMap<NameMap<QBXProc>>> interfaces;
  uint32_t unregister_count = 0;   // written and read through std::atomic_ref

  mutable std::mutex objects_mutex;
  // Each key views the text inside its own heap record, so the text must not change while the
  // entry exists. Rehashing moves the entries but not the records.
  std::unordered_map<std::string_view, QBXStringAtomRec*> atoms;   // interned, keyed by their own text
  // Callers pass raw pointers, so an address is looked up here before it is dereferenced.
  std::unordered_set<const QBXStringAtomRec*> valid_atoms;          // interned and error-owned
  std::unordered_set<QBXErrorRec*> errors;
  // These point at records that are also in errors, which is the set that deletes them.
  QBXErrorRec* core_errors[2] = {nullptr, nullptr};
  std::unordered_set<QBXContainerRec*> containers;
  std::unordered_set<const void*> instances;
  std::unordered_map<void*, std::size_t> blocks;
  std::vector<std::string> reported;
  // Switches that make chosen calls fail or hide chosen interfaces.
  Faults faults;

  ~Impl() {
    // Loops over a copy because DestroyContainer erases from the set. Containers go first, since
    // destroying them drops references to atoms that must still exist.
    for (QBXContainerRec* c : std::vector<QBXContainerRec*>(containers.begin(), containers.end())) DestroyContainer(c);
    for (QBXErrorRec* e : errors) delete e;
    for (auto& [text, atom] : atoms) delete atom;
    for (auto& [block, size] : blocks) std::free(block);
  }

  // All helpers below run with objects_mutex held.
  QBXErrorRec* MakeError(const char* message, const char* component, uint32_t id, const void* info) {
    auto* e = new QBXErrorRec;
    // A null message or component becomes empty text, since std::string cannot be built from a
    // null pointer.
    e->message.text = message ? message : "";
    e->component.text = component ? component : "";
    e->id = id;
    e->info = info;
    errors.insert(e);
    // Listing the two member atoms lets TextOf accept them like interned ones.
    valid_atoms.insert(&e->message);
    valid_atoms.insert(&e->component);
    return e;
  }
  bool IsError(QBXErrorRec* e) const { return e && errors.count(e) != 0; }
  // Frees an ordinary error at its last reference. A core error stays allocated whatever its
  // count, because core_errors still points at it. The test for zero keeps the unsigned count from
  // wrapping.
  void DropError(QBXErrorRec* e) {
    if (!IsError(e) || e->refs == 0) return;
    if (--e->refs == 0 && !e->core) {
      valid_atoms.erase(&e->message);
      valid_atoms.erase(&e->component);
      errors.erase(e);
      delete e;
    }
  }
  // Returns the one record for this text with a reference added for the caller. Interning "abc"
  // twice gives the same pointer with refs at 2, and two DropAtom calls then delete it.
  QBXStringAtomRec* Intern(std::string_view text) {
    auto it = atoms.find(text);
    QBXStringAtomRec* atom;
    if (it != atoms.end()) {
      atom = it->second;
    } else {
      atom = new QBXStringAtomRec;
      atom->text.assign(text);
      atom->interned = true;
      // The key has to view the record's own text; the argument's storage may be gone after this
      // call.
      atoms.emplace(std::string_view(atom->text), atom);
      valid_atoms.insert(atom);
    }
    ++atom->refs;
    return atom;
  }
  // The set lookup comes before a->interned, so an unknown pointer is never read. Atoms owned by
  // an error give false, which keeps them out of reference counting.
  bool IsInterned(const QBXStringAtomRec* a) const { return a && valid_atoms.count(a) != 0 && a->interned; }
  void DropAtom(QBXStringAtomRec* a) {
    if (!IsInterned(a) || a->refs == 0) return;
    if (--a->refs == 0) {
      // The map entry goes before the record, as its key is a view into the text that the delete
      // frees.
      atoms.erase(std::string_view(a->text));
      valid_atoms.erase(a);
      delete a;
    }
  }
  // Accepts interned and error-owned atoms alike. The pointer is good only while the atom lives,
  // so callers that release the lock copy the text first if they still need it.
  const char* TextOf(const QBXStringAtomRec* a) const {
    return (a && valid_atoms.count(a) != 0) ? a->text.c_str() : nullptr;
  }
  bool IsContainer(QBXContainerRec* c) const { return c && containers.count(c) != 0; }
  QBXContainerRec* MakeContainer(QBXStringAtomRec* signature) {
    auto* c = new QBXContainerRec;
    // The container takes its own reference and the caller keeps theirs. A null or non-interned
    // signature leaves the container without one.
    if (IsInterned(signature)) {
      ++signature->refs;
      c->signature = signature;
    }
    containers.insert(c);
    return c;
  }
  // The empty braces zero the client area. Several instances of one interface may sit in the same
  // container, and nothing checks that the interface is registered.
  QBXInstanceRec* MakeInstance(QBXContainerRec* c, std::string_view interface_name) {
    auto* rec = new QBXInstanceRec{};
    rec->name_atom = Intern(interface_name);
    rec->primary.container = c;
    // Borrowed text: the reference in name_atom keeps this pointer valid until DestroyContainer.
    rec->primary.interface_name = rec->name_atom->text.c_str();
    c->instances.push_back(rec);
    instances.insert(rec);
    return rec;
  }
  // Destroys the container whatever its count, so callers decide first. Each instance leaves the
  // address set before it is deleted, which makes later lookups with that pointer fail. Name atoms
  // used elsewhere survive on their other references.
  void DestroyContainer(QBXContainerRec* c) {
    for (QBXInstanceRec* rec : c->instances) {
      instances.erase(rec);
      DropAtom(rec->name_atom);
      delete rec;
    }
    if (c->signature) DropAtom(c->signature);
    containers.erase(c);
    delete c;
  }
};

namespace {

// The procs are plain functions without a context argument, so they find their bridge through
// these two globals.
std::atomic<Bridge*> g_current{nullptr};
std::atomic<Bridge::Impl*> g_current_impl{nullptr};

// The acquire pairs with the release store in the constructor: a thread that sees the pointer also
// sees a finished Impl.
Bridge::Impl* Cur() noexcept { return g_current_impl.load(std::memory_order_acquire); }

// Takes objects_mutex itself, and that mutex is not recursive, so call it only without the lock.
// Code already under the lock checks the fault and calls MakeError directly.
QBXError Err(Bridge::Impl& impl, const char* message, uint32_t id) {
  std::lock_guard lock(impl.objects_mutex);
  if (impl.faults.new_error_fails) return nullptr;
  return impl.MakeError(message, "QBX", id, nullptr);
}
QBXError NoBridge() noexcept { return nullptr; }   // nothing to report to when no bridge is current

// ---- core procs ("QBX")
namespace core {
// A null fn is passed on and removes the proc instead of adding one.
QBXError QBXRegisterProcAddress(const char* interface_name, const char* method, const char* proc, QBXProc fn) {
  Bridge* b = Bridge::Current();
  if (!b) return NoBridge();
  if (!interface_name || !method || !proc) return Err(*Cur(), "Missing name in proc registration", kQBXErrorID_BadArgument);
  b->RegisterProc(interface_name, method, proc, fn);
  return nullptr;
}
void QBXReportError(const char* message) {
  if (Bridge::Impl* impl = Cur()) {
    std::lock_guard lock(impl->objects_mutex);
    impl->reported.emplace_back(message ? message : "");
  }
}
QBXError QBXUnregisterInterface(const char* interface_name) {
  Bridge* b = Bridge::Current();
  if (!b) return NoBridge();
  // An unknown name is refused here, so the unregister count does not move;
  // Bridge::UnregisterInterface called directly would raise it.
  if (!interface_name || !b->HasInterface(interface_name))
    return Err(*Cur(), "Interface not registered", kQBXErrorID_NotFound);
  b->UnregisterInterface(interface_name);
  return nullptr;
}
const uint32_t* QBXGetUnregisterCountAddr() {
  Bridge::Impl* impl = Cur();
  if (!impl) return nullptr;
  {
    // The lock covers only the fault switch. The counter is updated atomically and needs no lock.
    std::lock_guard lock(impl->objects_mutex);
    if (impl->faults.null_unregister_count) return nullptr;
  }
  return &impl->unregister_count;
}
int32_t QBXIsMultiThreaded() { return 1; }
}  // namespace core

// ---- "QBXContainerInterface"
namespace container {
// The new container starts with one reference, which belongs to the caller. The flags are ignored.
QBXError NewFullContainer(QBXContainer* out, QBXStringAtom signature, int32_t /*flags*/) {
  Bridge::Impl* impl = Cur();
  if (!impl) return NoBridge();
  if (!out) return Err(*impl, "Null container out-parameter", kQBXErrorID_BadArgument);
  std::lock_guard lock(impl->objects_mutex);
  *out = reinterpret_cast<QBXContainer>(impl->MakeContainer(reinterpret_cast<QBXStringAtomRec*>(signature)));
  return nullptr;
}
QBXError NewContainer(QBXContainer* out) { return NewFullContainer(out, nullptr, 0); }
// The clone has a count of its own starting at 1, shares the signature atom by adding a reference,
// and gets new instances in the same order. With a null out nothing is created.
QBXError CloneContainer(QBXContainer* out, QBXContainer source) {
  Bridge::Impl* impl = Cur();
  if (!impl) return NoBridge();
  auto* src = reinterpret_cast<QBXContainerRec*>(source);
  {
    std::lock_guard lock(impl->objects_mutex);
    if (out && impl->IsContainer(src)) {
      QBXContainerRec* c = impl->MakeContainer(src->signature);
      for (QBXInstanceRec* rec : src->instances) {
        QBXInstanceRec* copy = impl->MakeInstance(c, rec->name_atom->text);
        // A plain byte copy: pointers kept in the client area end up shared by both instances. The
        // primary part is not copied, since it must name the new container.
        std::memcpy(copy->client_area, rec->client_area, sizeof copy->client_area);
      }
      *out = reinterpret_cast<QBXContainer>(c);
      return nullptr;
    }
  }
  // The scope above has ended, so the lock is free for Err to take.
  if (out) *out = nullptr;
  return Err(*impl, "Not a container", kQBXErrorID_BadArgument);
}
void AddRef(QBXContainer container) {
  if (Bridge::Impl* impl = Cur()) {
    std::lock_guard lock(impl->objects_mutex);
    auto* c = reinterpret_cast<QBXContainerRec*>(container);
    if (impl->IsContainer(c)) ++c->refs;
  }
}
void Release(QBXContainer container) {
  if (Bridge::Impl* impl = Cur()) {
    std::lock_guard lock(impl->objects_mutex);
    auto* c = reinterpret_cast<QBXContainerRec*>(container);
    // The test for a positive count keeps a container already at zero from going negative or being
    // destroyed here.
    if (impl->IsContainer(c) && c->refs > 0 && --c->refs == 0) impl->DestroyContainer(c);
  }
}
// Can bring the count to zero and leave the container alive. From refs 1 this gives 0; Release
// then does nothing, AddRef would revive the container, and DeleteUnownedContainer destroys it.
void DecrementWithoutDelete(QBXContainer container) {
  if (Bridge::Impl* impl = Cur()) {
    std::lock_guard lock(impl->objects_mutex);
    auto* c = reinterpret_cast<QBXContainerRec*>(container);
    if (impl->IsContainer(c) && c->refs > 0) --c->refs;
  }
}
void DeleteUnownedContainer(QBXContainer container) {
  if (Bridge::Impl* impl = Cur()) {
    std::lock_guard lock(impl->objects_mutex);
    auto* c = reinterpret_cast<QBXContainerRec*>(container);
    if (impl->IsContainer(c) && c->refs <= 0) impl->DestroyContainer(c);
  }
}
// The registration applies to the whole bridge, as the container is ignored. The names are copied
// under the object lock because an atom may be freed once it is released, and RegisterProc then
// takes the registry lock alone.
QBXError RegisterInterface(QBXContainer /*container*/, QBXStringAtom interface_name, QBXStringAtom method_name,
                           QBXStringAtom proc_name, QBXProc proc) {
  Bridge* b = Bridge::Current();
  Bridge::Impl* impl = Cur();
  if (!b || !impl) return NoBridge();
  std::string names[3];
  {
    std::lock_guard lock(impl->objects_mutex);
    const QBXStringAtom atoms[3] = {interface_name, method_name, proc_name};
    for (int i = 0; i < 3; ++i) {
      const char* text = impl->TextOf(reinterpret_cast<const QBXStringAtomRec*>(atoms[i]));
      if (!text) {
        // The lock is held here, so Err cannot be used.
        if (impl->faults.new_error_fails) return nullptr;
        return impl->MakeError("Missing name in interface registration", "QBX", kQBXErrorID_BadArgument, nullptr);
      }
      names[i] = text;
    }
  }
  b->RegisterProc(names[0].c_str(), names[1].c_str(), names[2].c_str(), proc);
  return nullptr;
}
// Adds a zeroed instance owned by the container; there is no call to free it on its own. On
// failure a non-null out-parameter is set to null.
QBXError RegisterInstance(QBXContainer container, QBXStringAtom interface_name, void** instance) {
  Bridge::Impl* impl = Cur();
  if (!impl) return NoBridge();
  {
    std::lock_guard lock(impl->objects_mutex);
    auto* c = reinterpret_cast<QBXContainerRec*>(container);
    const char* name = impl->TextOf(reinterpret_cast<const QBXStringAtomRec*>(interface_name));
    if (instance && impl->IsContainer(c) && name) {
      *instance = impl->MakeInstance(c, name);
      return nullptr;
    }
  }
  if (instance) *instance = nullptr;
  return Err(*impl, "Bad instance registration", kQBXErrorID_BadArgument);
}
// Works in two steps: validate and copy the three names under the object lock, then search the
// registry without it. Holding the lock across GetProc would deadlock, since GetProc takes it too.
QBXError GetMethod(QBXProc* out, const void* instance, QBXStringAtom method_name, QBXStringAtom proc_name,
                   int32_t not_required) {
  Bridge* b = Bridge::Current();
  Bridge::Impl* impl = Cur();
  if (!b || !impl) return NoBridge();
  if (!out) return Err(*impl, "Null proc out-parameter", kQBXErrorID_BadArgument);
  *out = nullptr;
  std::string iface, method, proc;
  {
    std::lock_guard lock(impl->objects_mutex);
    const char* m = impl->TextOf(reinterpret_cast<const QBXStringAtomRec*>(method_name));
    const char* p = impl->TextOf(reinterpret_cast<const QBXStringAtomRec*>(proc_name));
    if (!instance || impl->instances.count(instance) == 0 || !m || !p) {
      if (impl->faults.new_error_fails) return nullptr;
      return impl->MakeError("Bad method lookup", "QBX", kQBXErrorID_BadArgument, nullptr);
    }
    // The cast is valid only because the address was found in instances above.
    iface = static_cast<const QBXInstanceRec*>(instance)->primary.interface_name;
    method = m;
    proc = p;
  }
  *out = b->GetProc(iface.c_str(), method.c_str(), proc.c_str());
  // With not_required set, a missing proc counts as success and the caller has to test *out for
  // null.
  if (!*out && !not_required) return Err(*impl, "Method not found", kQBXErrorID_NotFound);
  return nullptr;
}
QBXError GetParentMethod(QBXProc* out, const void* /*instance*/, QBXStringAtom /*method_name*/,
                         QBXStringAtom /*proc_name*/) {
  Bridge::Impl* impl = Cur();
  if (!impl) return NoBridge();
  if (out) *out = nullptr;
  return Err(*impl, "No parent interface", kQBXErrorID_NotFound);   // interfaces here have no parents
}
// n counts only instances with the given name, from zero. With instances A, B, A and n = 1, the
// first A lowers n to 0, B fails the name test and leaves n alone, and the second A is returned.
QBXError NGetInstance(void** out, QBXContainer container, QBXStringAtom interface_name, uint32_t n) {
  Bridge::Impl* impl = Cur();
  if (!impl) return NoBridge();
  {
    std::lock_guard lock(impl->objects_mutex);
    auto* c = reinterpret_cast<QBXContainerRec*>(container);
    const char* name = impl->TextOf(reinterpret_cast<const QBXStringAtomRec*>(interface_name));
    if (out && impl->IsContainer(c) && name) {
      for (QBXInstanceRec* rec : c->instances) {
        // Compares text rather than atom pointers, because an error-owned atom can carry the same
        // name. The decrement must stay behind the && so that other names do not use up n.
        if (std::strcmp(rec->primary.interface_name, name) == 0 && n-- == 0) {
          *out = rec;
          return nullptr;
        }
      }
      *out = nullptr;
      if (impl->faults.new_error_fails) return nullptr;
      // Valid arguments without a match give NotFound; bad arguments give BadArgument below.
      return impl->MakeError("No such instance", "QBX", kQBXErrorID_NotFound, nullptr);
    }
  }
  if (out) *out = nullptr;
  return Err(*impl, "Bad instance lookup", kQBXErrorID_BadArgument);
}
QBXError GetInstance(void** out, QBXContainer container, QBXStringAtom interface_name) {
  return NGetInstance(out, container, interface_name, 0);
}
QBXError GetSignature(QBXContainer container, QBXStringAtom* out) {
  Bridge::Impl* impl = Cur();
  if (!impl) return NoBridge();
  {
    std::lock_guard lock(impl->objects_mutex);
    auto* c = reinterpret_cast<QBXContainerRec*>(container);
    if (out && impl->IsContainer(c)) {
      // The caller gets a reference of its own and gives it back with DeleteStringAtom. A
      // container without a signature yields null and still succeeds.
      if (c->signature) ++c->signature->refs;
      *out = reinterpret_cast<QBXStringAtom>(c->signature);
      return nullptr;
    }
  }
  if (out) *out = nullptr;
  return Err(*impl, "Not a container", kQBXErrorID_BadArgument);
}
// The address points into the record, so it is good only while the container lives, and reads
// through it bypass the lock.
int32_t* DebugGetRefCountAddr(QBXContainer container) {
  Bridge::Impl* impl = Cur();
  if (!impl) return nullptr;
  std::lock_guard lock(impl->objects_mutex);
  auto* c = reinterpret_cast<QBXContainerRec*>(container);
  return impl->IsContainer(c) ? &c->refs : nullptr;
}
int32_t GetOffsetToPrimaryInstance() { return kPrimaryInstanceOffset; }
}  // namespace container

// ---- "QBXErrorInterface"
namespace error {
// reserved1 is kept as the info pointer that GetErrorInfo returns. Only the pointer is stored, so
// its target stays the caller's concern.
QBXError NewError(const char* message, const char* component, uint32_t id, void* reserved1, void* /*reserved2*/) {
  Bridge::Impl* impl = Cur();
  if (!impl) return nullptr;
  std::lock_guard lock(impl->objects_mutex);
  if (impl->faults.new_error_fails) return nullptr;
  return impl->MakeError(message, component, id, reserved1);
}
// Index 0 is the generic error and 1 is out of memory. Each call adds a reference to the shared
// record, to be given back with Release.
QBXError GetCoreError(uint32_t index) {
  Bridge::Impl* impl = Cur();
  if (!impl || index > 1) return nullptr;
  std::lock_guard lock(impl->objects_mutex);
  if (impl->faults.core_errors_missing) return nullptr;
  QBXErrorRec* e = impl->core_errors[index];
  ++e->refs;
  return e;
}
void AddRef(QBXError error) {
  if (Bridge::Impl* impl = Cur()) {
    std::lock_guard lock(impl->objects_mutex);
    if (impl->IsError(error)) ++error->refs;
  }
}
void Release(QBXError error) {
  if (Bridge::Impl* impl = Cur()) {
    std::lock_guard lock(impl->objects_mutex);
    impl->DropError(error);
  }
}
// The atom belongs to the error and no reference is added. The string interface's AddRef and
// DeleteStringAtom ignore it, as it is not interned.
QBXStringAtom GetErrorMessage(QBXError error) {
  Bridge::Impl* impl = Cur();
  if (!impl) return nullptr;
  std::lock_guard lock(impl->objects_mutex);
  return impl->IsError(error) ? reinterpret_cast<QBXStringAtom>(&error->message) : nullptr;
}
QBXStringAtom GetComponent(QBXError error) {
  Bridge::Impl* impl = Cur();
  if (!impl) return nullptr;
  std::lock_guard lock(impl->objects_mutex);
  return impl->IsError(error) ? reinterpret_cast<QBXStringAtom>(&error->component) : nullptr;
}
// Zero does not prove a bad pointer: the first core error also has ID 0.
uint32_t GetID(QBXError error) {
  Bridge::Impl* impl = Cur();
  if (!impl) return 0;
  std::lock_guard lock(impl->objects_mutex);
  return impl->IsError(error) ? error->id : 0;
}
// The return value is the error of this call itself; the stored pointer comes back through info
// and may be null.
QBXError GetErrorInfo(QBXError error, const void** info) {
  Bridge::Impl* impl = Cur();
  if (!impl) return NoBridge();
  {
    std::lock_guard lock(impl->objects_mutex);
    if (info && impl->IsError(error)) {
      *info = error->info;
      return nullptr;
    }
  }
  if (info) *info = nullptr;
  return Err(*impl, "Not an error", kQBXErrorID_BadArgument);
}
}  // namespace error

// ---- "QBXStringInterface"
namespace string {
// Each call adds a reference, even for text already interned, so each needs its own
// DeleteStringAtom.
QBXStringAtom NewStringAtom(const char* text) {
  Bridge::Impl* impl = Cur();
  if (!impl || !text) return nullptr;
  std::lock_guard lock(impl->objects_mutex);
  return reinterpret_cast<QBXStringAtom>(impl->Intern(text));
}
void DeleteStringAtom(QBXStringAtom atom) {
  if (Bridge::Impl* impl = Cur()) {
    std::lock_guard lock(impl->objects_mutex);
    impl->DropAtom(reinterpret_cast<QBXStringAtomRec*>(atom));
  }
}
// Falls back to an empty string instead of null. Otherwise the pointer is into the atom and lasts
// only as long as the atom does.
const char* GetCString(QBXStringAtom atom) {
  Bridge::Impl* impl = Cur();
  if (!impl || !atom) return "";
  std::lock_guard lock(impl->objects_mutex);
  const char* text = impl->TextOf(reinterpret_cast<const QBXStringAtomRec*>(atom));
  return text ? text : "";
}
void AddRef(QBXStringAtom atom) {
  if (Bridge::Impl* impl = Cur()) {
    std::lock_guard lock(impl->objects_mutex);
    auto* a = reinterpret_cast<QBXStringAtomRec*>(atom);
    if (impl->IsInterned(a)) ++a->refs;
  }
}
}  // namespace string

// ---- "QBXMemoryInterface"
namespace memory {
void* Alloc(size_t size) {
  Bridge::Impl* impl = Cur();
  if (!impl) return nullptr;
  std::lock_guard lock(impl->objects_mutex);
  if (impl->faults.alloc_fails) return nullptr;
  // A request for zero bytes takes one from malloc, so null always means failure. The table still
  // records the size asked for, which is 0.
  void* block = std::malloc(size ? size : 1);
  if (block) impl->blocks.emplace(block, size);
  return block;
}
void* Realloc(void* block, size_t size) {
  if (!block) return Alloc(size);
  Bridge::Impl* impl = Cur();
  if (!impl) return nullptr;
  std::lock_guard lock(impl->objects_mutex);
  auto it = impl->blocks.find(block);
  // Blocks that did not come from this bridge are left alone.
  if (it == impl->blocks.end() || impl->faults.alloc_fails) return nullptr;
  void* moved = std::realloc(block, size ? size : 1);
  if (!moved) return nullptr;   // the old block stays valid
  // The old entry goes only after realloc succeeded, so a failed call leaves the block tracked. It
  // must go before the emplace: if a block grows from 16 to 64 bytes in place, the key is the same
  // and emplace would keep the 16.
  impl->blocks.erase(it);
  impl->blocks.emplace(moved, size);
  return moved;
}
void Free(void* block) {
  if (!block) return;
  if (Bridge::Impl* impl = Cur()) {
    std::lock_guard lock(impl->objects_mutex);
    auto it = impl->blocks.find(block);
    // An address not in the table is ignored, which also covers a second Free of a block whose
    // address has not been handed out again.
    if (it != impl->blocks.end()) {
      std::free(block);
      impl->blocks.erase(it);
    }
  }
}
// Gives the size that was asked for, not what malloc set aside. Zero stands for both an unknown
// block and an empty request.
size_t GetBlockSize(const void* block) {
  Bridge::Impl* impl = Cur();
  if (!impl || !block) return 0;
  std::lock_guard lock(impl->objects_mutex);
  auto it = impl->blocks.find(const_cast<void*>(block));
  return it == impl->blocks.end() ? 0 : it->second;
}
}  // namespace memory

// Finds the bridge on each call, so a pointer to this function keeps working when another bridge
// becomes current.
QBXProc Entry(const char* interface_name, const char* method, const char* proc) {
  Bridge* b = Bridge::Current();
  return b ? b->GetProc(interface_name, method, proc) : nullptr;
}

}  // namespace

// Builds the core errors, fills the registry, and publishes the bridge last, so other threads
// cannot find it half filled. The object lock is released before the RegisterProc calls, which
// take the registry lock.
Bridge::Bridge() : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lock(impl_->objects_mutex);
    // The index serves as the error ID too, which is why GetCoreError(1) returns an error with ID
    // 1.
    for (uint32_t i = 0; i < 2; ++i) {
      QBXErrorRec* e = impl_->MakeError(i == 0 ? "Generic bridge error" : "Out of memory", "ZRT", i, nullptr);
      // Set after MakeError, which creates ordinary errors. The single reference it starts with is
      // the bridge's own.
      e->core = true;
      impl_->core_errors[i] = e;
    }
  }
#define CORVANE_QBX_CORE(name) \
  RegisterProc(QBX_CORE_INTERFACE, #name, #name, reinterpret_cast<QBXProc>(static_cast<name##Proc>(&core::name)));
  // The list macro expands the line above once per core proc. The static_cast makes the compiler
  // check each function against its declared signature before the reinterpret_cast erases the
  // type.
  QBX_CORE_PROCS(CORVANE_QBX_CORE)
#undef CORVANE_QBX_CORE
#define CORVANE_QBX_REG(ns, iface, slot, method, proc, sig) \
  RegisterProc(iface, #method, #proc, reinterpret_cast<QBXProc>(static_cast<sig>(&ns::method)));
#define CORVANE_QBX_CONTAINER(slot, method, proc, sig) CORVANE_QBX_REG(container, QBX_CONTAINER_INTERFACE, slot, method, proc, sig)
#define CORVANE_QBX_ERROR(slot, method, proc, sig) CORVANE_QBX_REG(error, QBX_ERROR_INTERFACE, slot, method, proc, sig)
#define CORVANE_QBX_STRING(slot, method, proc, sig) CORVANE_QBX_REG(string, QBX_STRING_INTERFACE, slot, method, proc, sig)
#define CORVANE_QBX_MEMORY(slot, method, proc, sig) CORVANE_QBX_REG(memory, QBX_MEMORY_INTERFACE, slot, method, proc, sig)
  QBX_CONTAINER_PROCS(CORVANE_QBX_CONTAINER)
  QBX_ERROR_PROCS(CORVANE_QBX_ERROR)
  QBX_STRING_PROCS(CORVANE_QBX_STRING)
  QBX_MEMORY_PROCS(CORVANE_QBX_MEMORY)
#undef CORVANE_QBX_CONTAINER
#undef CORVANE_QBX_ERROR
#undef CORVANE_QBX_STRING
#undef CORVANE_QBX_MEMORY
#undef CORVANE_QBX_REG
  g_current_impl.store(impl_.get(), std::memory_order_release);
  // Stored after the Impl pointer: procs that test Current() go on to dereference Cur(), so a
  // visible bridge must imply a visible Impl.
  g_current.store(this, std::memory_order_release);
}

Bridge::~Bridge() {
  Bridge* self = this;
  // Clears the globals only if this bridge is still the current one. If B was constructed after A,
  // destroying A leaves B in place.
  if (g_current.compare_exchange_strong(self, nullptr)) g_current_impl.store(nullptr, std::memory_order_release);
}

Bridge* Bridge::Current() noexcept { return g_current.load(std::memory_order_acquire); }

// Adds or replaces a proc, or removes it when fn is null. Missing names are ignored silently; the
// proc wrappers above report them as errors.
void Bridge::RegisterProc(const char* interface_name, const char* method, const char* proc, QBXProc fn) {
  if (!interface_name || !method || !proc) return;
  std::unique_lock lock(impl_->registry_mutex);
  if (fn) {
    impl_->interfaces[interface_name][method][proc] = fn;
    return;
  }
  auto iface = impl_->interfaces.find(std::string_view(interface_name));
  if (iface == impl_->interfaces.end()) return;
  auto m = iface->second.find(std::string_view(method));
  if (m == iface->second.end()) return;
  m->second.erase(std::string(proc));
  // A method without procs is removed. The interface entry itself stays until UnregisterInterface.
  if (m->second.empty()) iface->second.erase(m);
}

void Bridge::UnregisterInterface(const char* interface_name) {
  std::unique_lock lock(impl_->registry_mutex);
  if (interface_name) {
    auto it = impl_->interfaces.find(std::string_view(interface_name));
    if (it != impl_->interfaces.end()) impl_->interfaces.erase(it);
  }
  // Counts calls, so it rises even for a null or unknown name. The increment follows the erase.
  std::atomic_ref<uint32_t>(impl_->unregister_count).fetch_add(1, std::memory_order_acq_rel);
}

// Returns null for a missing name at any of the three levels. It takes the two locks one after the
// other, so it must be called with neither held.
QBXProc Bridge::GetProc(const char* interface_name, const char* method, const char* proc) const {
  if (!interface_name || !method || !proc) return nullptr;
  {
    std::lock_guard lock(impl_->objects_mutex);
    const auto& hidden = impl_->faults.hidden_interfaces;
    // A hidden interface stays registered: lookups miss it, but HasInterface still finds it.
    if (!hidden.empty() && hidden.count(interface_name) != 0) return nullptr;
  }
  std::shared_lock lock(impl_->registry_mutex);
  auto iface = impl_->interfaces.find(std::string_view(interface_name));
  if (iface == impl_->interfaces.end()) return nullptr;
  auto m = iface->second.find(std::string_view(method));
  if (m == iface->second.end()) return nullptr;
  auto p = m->second.find(std::string_view(proc));
  return p == m->second.end() ? nullptr : p->second;
}

bool Bridge::HasInterface(const char* interface_name) const {
  if (!interface_name) return false;
  std::shared_lock lock(impl_->registry_mutex);
  return impl_->interfaces.find(std::string_view(interface_name)) != impl_->interfaces.end();
}

uint32_t Bridge::UnregisterCount() const noexcept {
  // The counter is a plain integer because its address is handed out as const uint32_t*;
  // atomic_ref gives it atomic access all the same.
  return std::atomic_ref<uint32_t>(impl_->unregister_count).load(std::memory_order_acquire);
}

const uint32_t* Bridge::UnregisterCountAddress() const noexcept { return &impl_->unregister_count; }

QBXGetProcEntry Bridge::LookupEntry() noexcept { return &Entry; }

std::size_t Bridge::LiveObjects() const noexcept {
  std::lock_guard lock(impl_->objects_mutex);
  std::size_t n = impl_->atoms.size() + impl_->containers.size() + impl_->instances.size() + impl_->blocks.size();
  // The bridge's own reference to a core error is not counted. At refs 1 such an error adds
  // nothing, and after one GetCoreError it has refs 2 and adds 1.
  for (QBXErrorRec* e : impl_->errors) n += (!e->core || e->refs > 1) ? 1 : 0;
  return n;
}

// Lists what LiveObjects counts, except that instances appear only as a number on their
// container's line. For core errors the bridge's own reference is taken off.
std::string Bridge::DescribeLive() const {
  std::lock_guard lock(impl_->objects_mutex);
  std::ostringstream out;
  for (QBXErrorRec* e : impl_->errors) {
    if (e->core && e->refs <= 1) continue;
    out << "error \"" << e->message.text << "\" (" << e->component.text << "/" << e->id << ") refs "
        << (e->core ? e->refs - 1 : e->refs) << "\n";
  }
  for (auto& [text, atom] : impl_->atoms) out << "atom \"" << text << "\" refs " << atom->refs << "\n";
  for (QBXContainerRec* c : impl_->containers)
    out << "container refs " << c->refs << " with " << c->instances.size() << " instances\n";
  for (auto& [block, size] : impl_->blocks) out << "memory block of " << size << " bytes\n";
  return out.str();
}

std::vector<std::string> Bridge::ReportedErrors() const {
  std::lock_guard lock(impl_->objects_mutex);
  // Returns a copy, as other threads may append once the lock is gone.
  return impl_->reported;
}

// Replaces the whole set, so a switch left out of the argument goes back to its default.
void Bridge::SetFaults(const Faults& faults) {
  std::lock_guard lock(impl_->objects_mutex);
  impl_->faults = faults;
}

Bridge::Faults Bridge::GetFaults() const {
  std::lock_guard lock(impl_->objects_mutex);
  return impl_->faults;
}

// Does not look at new_error_fails, so it still makes errors while the procs are set to fail. The
// caller holds one reference and drops it with ReleaseError.
QBXError Bridge::NewError(const char* message, const char* component, uint32_t id) {
  std::lock_guard lock(impl_->objects_mutex);
  return impl_->MakeError(message, component, id, nullptr);
}

void Bridge::ReleaseError(QBXError error) {
  std::lock_guard lock(impl_->objects_mutex);
  impl_->DropError(error);
}

// Gives the references held outside the bridge, so an untouched core error reports 0, the same as
// an unknown pointer.
uint32_t Bridge::ErrorRefCount(QBXError error) const {
  std::lock_guard lock(impl_->objects_mutex);
  if (!impl_->IsError(error)) return 0;
  return error->core ? error->refs - 1 : error->refs;
}

// Looks up by text and adds no reference. Text found only inside an error gives 0, since those
// atoms are not in the map.
uint32_t Bridge::AtomRefCount(const char* text) const {
  if (!text) return 0;
  std::lock_guard lock(impl_->objects_mutex);
  auto it = impl_->atoms.find(std::string_view(text));
  return it == impl_->atoms.end() ? 0 : it->second->refs;
}

}  // namespace corvane::qbx
