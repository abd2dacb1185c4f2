// The interface bridge as its clients use it: lookups by three names, unregistration, the core procs,
// errors, string atoms, memory, containers and instances, and handles it does not know.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/QBX.h"
#include "platform/qbx/Bridge.h"

using corvane::qbx::Bridge;

namespace {

// Exercises the interface bridge through the entry its clients use: a lookup by interface, method
// and proc name yields a generic pointer, which is cast to its signature and called. Each fixture
// test gets a fresh Bridge, which becomes the current one on construction and must report no live
// objects at teardown. Fault settings make lookups, allocations or error creation fail on demand.
// The last test manages bridge lifetimes itself, outside the fixture.
int Answer() { return 42; }
int OtherAnswer() { return 7; }
// A function pointer may be cast to QBXProc and back but called only in its own type. These two
// are just compared by address.
const QBXProc kAnswer = reinterpret_cast<QBXProc>(&Answer);
const QBXProc kOtherAnswer = reinterpret_cast<QBXProc>(&OtherAnswer);

class BridgeTest : public ::testing::Test {
 protected:
  // A failed lookup marks the test as failed but still returns null, so calling the result would
  // crash. The caller must name the right signature, because the cast cannot check it.
  template <class Sig>
  Sig Proc(const char* interface_name, const char* method, const char* proc) {
    QBXProc fn = Bridge::LookupEntry()(interface_name, method, proc);
    EXPECT_NE(fn, nullptr) << interface_name << " " << method << " " << proc;
    return reinterpret_cast<Sig>(fn);
  }
  // Runs while the bridge member still exists, so an error, block or container that a test did not
  // give back fails that test, with the leftovers described.
  void TearDown() override { EXPECT_EQ(bridge.LiveObjects(), 0u) << bridge.DescribeLive(); }

  Bridge bridge;
};

// Method and proc are turned into strings, so both must be spelled as published. The signature is
// a separate argument because a proc name may carry a version suffix its type lacks:
// QBXErrorAddRefProcV2 is called as QBXErrorAddRefProc.
#define BRIDGE_PROC(iface, method, proc, sig) Proc<sig>(iface, #method, #proc)

}  // namespace

TEST_F(BridgeTest, EveryCoreProcAndInterfaceSlotIsPublished) {
  EXPECT_EQ(Bridge::Current(), &bridge);
// The QBX_CORE_PROCS list applies this macro to its entries, so a proc added to the list is
// checked without a change here. Core procs use one name for both method and proc.
#define CHECK_CORE(name) EXPECT_NE(Bridge::LookupEntry()(QBX_CORE_INTERFACE, #name, #name), nullptr) << #name;
  QBX_CORE_PROCS(CHECK_CORE)
#undef CHECK_CORE
#define CHECK_SLOT(iface) [&](const char* method, const char* proc) { \
    EXPECT_NE(Bridge::LookupEntry()(iface, method, proc), nullptr) << iface << " " << method; }
#define CHECK_CONTAINER(slot, method, proc, sig) CHECK_SLOT(QBX_CONTAINER_INTERFACE)(#method, #proc);
#define CHECK_ERROR(slot, method, proc, sig) CHECK_SLOT(QBX_ERROR_INTERFACE)(#method, #proc);
#define CHECK_STRING(slot, method, proc, sig) CHECK_SLOT(QBX_STRING_INTERFACE)(#method, #proc);
#define CHECK_MEMORY(slot, method, proc, sig) CHECK_SLOT(QBX_MEMORY_INTERFACE)(#method, #proc);
  QBX_CONTAINER_PROCS(CHECK_CONTAINER)
  QBX_ERROR_PROCS(CHECK_ERROR)
  QBX_STRING_PROCS(CHECK_STRING)
  QBX_MEMORY_PROCS(CHECK_MEMORY)
#undef CHECK_CONTAINER
#undef CHECK_ERROR
#undef CHECK_STRING
#undef CHECK_MEMORY
#undef CHECK_SLOT
}

TEST_F(BridgeTest, LookupNeedsAllThreeNamesToMatch) {
  bridge.RegisterProc("Lib", "Method", "Proc", kAnswer);
  struct Case {
    const char* interface_name;
    const char* method;
    const char* proc;
    bool found;
  };
  // One row matches; the others change or drop a single name, differ just in case, or swap method
  // and proc. Names are compared exactly, and a null name finds nothing.
  const Case cases[] = {{"Lib", "Method", "Proc", true},   {"Lib2", "Method", "Proc", false},
                        {"Lib", "Method2", "Proc", false}, {"Lib", "Method", "Proc2", false},
                        {"lib", "Method", "Proc", false},  {nullptr, "Method", "Proc", false},
                        {"Lib", nullptr, "Proc", false},   {"Lib", "Method", nullptr, false},
                        {"Lib", "Proc", "Method", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interface_name ? c.interface_name : "(null)") + "/" + (c.method ? c.method : "(null)") +
                 "/" + (c.proc ? c.proc : "(null)"));
    EXPECT_EQ(Bridge::LookupEntry()(c.interface_name, c.method, c.proc), c.found ? kAnswer : nullptr);
  }
}

TEST_F(BridgeTest, RegisteringReplacesAndNullRemovesOneProc) {
  bridge.RegisterProc("Lib", "Method", "Proc", kAnswer);
  // ProcV2 shares interface and method with Proc but is an entry of its own, so replacing or
  // removing Proc leaves it in place.
  bridge.RegisterProc("Lib", "Method", "ProcV2", kAnswer);
  bridge.RegisterProc("Lib", "Method", "Proc", kOtherAnswer);
  EXPECT_EQ(bridge.GetProc("Lib", "Method", "Proc"), kOtherAnswer);
  bridge.RegisterProc("Lib", "Method", "Proc", nullptr);
  EXPECT_EQ(bridge.GetProc("Lib", "Method", "Proc"), nullptr);
  EXPECT_EQ(bridge.GetProc("Lib", "Method", "ProcV2"), kAnswer);
  // Removing a single proc with null is not an unregistration; the count moves when a whole
  // interface goes.
  EXPECT_EQ(bridge.UnregisterCount(), 0u);

  Bridge::Faults faults;
  // Hiding an interface affects the lookup, not the registration: once the faults are cleared,
  // ProcV2 is found again without being registered anew.
  faults.hidden_interfaces = {"Lib"};
  bridge.SetFaults(faults);
  EXPECT_EQ(Bridge::LookupEntry()("Lib", "Method", "ProcV2"), nullptr);
  bridge.SetFaults({});
  EXPECT_EQ(Bridge::LookupEntry()("Lib", "Method", "ProcV2"), kAnswer);
}

TEST_F(BridgeTest, UnregisteringRemovesTheInterfaceAndCountsThroughTheCoreProcs) {
  bridge.RegisterProc("Lib", "A", "ProcA", kAnswer);
  bridge.RegisterProc("Lib", "B", "ProcB", kAnswer);
  bridge.RegisterProc("Other", "A", "ProcA", kAnswer);
  auto count_addr = BRIDGE_PROC(QBX_CORE_INTERFACE, QBXGetUnregisterCountAddr, QBXGetUnregisterCountAddr,
                                QBXGetUnregisterCountAddrProc);
  auto unregister = BRIDGE_PROC(QBX_CORE_INTERFACE, QBXUnregisterInterface, QBXUnregisterInterface,
                                QBXUnregisterInterfaceProc);
  auto register_proc = BRIDGE_PROC(QBX_CORE_INTERFACE, QBXRegisterProcAddress, QBXRegisterProcAddress,
                                   QBXRegisterProcAddressProc);
  auto release = BRIDGE_PROC(QBX_ERROR_INTERFACE, Release, QBXErrorReleaseProc, QBXErrorReleaseProc);
  // The address is fetched once and read again after each step, so a client can notice an
  // unregistration without another call.
  const uint32_t* count = count_addr();
  ASSERT_EQ(count, bridge.UnregisterCountAddress());
  EXPECT_EQ(*count, 0u);

  // Null means success; otherwise the returned error belongs to the caller and must be released,
  // or the teardown check finds it live.
  EXPECT_EQ(unregister("Lib"), nullptr);
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(bridge.GetProc("Lib", "A", "ProcA"), nullptr);
  EXPECT_EQ(bridge.GetProc("Lib", "B", "ProcB"), nullptr);
  EXPECT_EQ(bridge.GetProc("Other", "A", "ProcA"), kAnswer);

  QBXError absent = unregister("Lib");   // already gone: an error, not counted
  EXPECT_NE(absent, nullptr);
  EXPECT_EQ(*count, 1u);
  release(absent);

  EXPECT_EQ(register_proc("Lib", "A", "ProcA", kOtherAnswer), nullptr);
  EXPECT_EQ(bridge.GetProc("Lib", "A", "ProcA"), kOtherAnswer);
  QBXError bad = register_proc(nullptr, "A", "ProcA", kAnswer);
  EXPECT_NE(bad, nullptr);
  release(bad);

  BRIDGE_PROC(QBX_CORE_INTERFACE, QBXReportError, QBXReportError, QBXReportErrorProc)("unknown QBX error");
  EXPECT_EQ(bridge.ReportedErrors(), std::vector<std::string>{"unknown QBX error"});
  EXPECT_EQ(BRIDGE_PROC(QBX_CORE_INTERFACE, QBXIsMultiThreaded, QBXIsMultiThreaded, QBXIsMultiThreadedProc)(), 1);
}

TEST_F(BridgeTest, ErrorsCarryTheirFieldsAndAreCounted) {
  auto new_error = BRIDGE_PROC(QBX_ERROR_INTERFACE, NewError, QBXNewErrorProc, QBXNewErrorProc);
  auto core_error = BRIDGE_PROC(QBX_ERROR_INTERFACE, GetCoreError, QBXGetCoreErrorProc, QBXGetCoreErrorProc);
  auto add_ref = BRIDGE_PROC(QBX_ERROR_INTERFACE, AddRef, QBXErrorAddRefProcV2, QBXErrorAddRefProc);
  auto release = BRIDGE_PROC(QBX_ERROR_INTERFACE, Release, QBXErrorReleaseProc, QBXErrorReleaseProc);
  auto message = BRIDGE_PROC(QBX_ERROR_INTERFACE, GetErrorMessage, QBXErrorGetMessageProc, QBXErrorGetMessageProc);
  auto component = BRIDGE_PROC(QBX_ERROR_INTERFACE, GetComponent, QBXErrorGetComponentProc, QBXErrorGetComponentProc);
  auto id = BRIDGE_PROC(QBX_ERROR_INTERFACE, GetID, QBXErrorGetIDProc, QBXErrorGetIDProc);
  auto info = BRIDGE_PROC(QBX_ERROR_INTERFACE, GetErrorInfo, QBXGetErrorInfoProc, QBXGetErrorInfoProc);
  auto text = BRIDGE_PROC(QBX_STRING_INTERFACE, GetCString, QBXGetCStringProc, QBXGetCStringProc);

  int marker = 0;
  QBXError error = new_error("profile unreadable", "KRO", 17, &marker, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(text(message(error)), "profile unreadable");
  EXPECT_STREQ(text(component(error)), "KRO");
  EXPECT_EQ(id(error), 17u);
  const void* carried = nullptr;
  EXPECT_EQ(info(error, &carried), nullptr);
  EXPECT_EQ(carried, &marker);
  // References go 1, 2, 1, 0. LiveObjects counts objects, not references, so it stays at 1 after
  // the first release and falls to 0 with the second.
  add_ref(error);
  EXPECT_EQ(bridge.ErrorRefCount(error), 2u);
  release(error);
  EXPECT_EQ(bridge.LiveObjects(), 1u);
  release(error);
  EXPECT_EQ(bridge.LiveObjects(), 0u);
  EXPECT_EQ(id(error), 0u);   // a handle given back is no longer known

  struct CoreCase {
    uint32_t index;
    uint32_t id;
  };
  for (CoreCase c : {CoreCase{0, 0}, CoreCase{1, 1}}) {
    SCOPED_TRACE(c.index);
    QBXError core = core_error(c.index);
    ASSERT_NE(core, nullptr);
    // Asking twice gives the same handle and two references, which the first two releases below
    // return. The bridge's own reference is left out of LiveObjects and keeps the error available
    // for a later request.
    EXPECT_EQ(core_error(c.index), core);
    EXPECT_STREQ(text(component(core)), "ZRT");
    EXPECT_EQ(id(core), c.id);
    EXPECT_EQ(bridge.LiveObjects(), 1u);
    release(core);
    release(core);
    release(core);   // one release too many leaves the bridge's own reference alone
    EXPECT_EQ(bridge.LiveObjects(), 0u);
    EXPECT_EQ(id(core_error(c.index)), c.id);
    release(core);
  }
  EXPECT_EQ(core_error(2), nullptr);

  Bridge::Faults faults;
  faults.new_error_fails = true;
  faults.core_errors_missing = true;
  bridge.SetFaults(faults);
  EXPECT_EQ(new_error("x", "QBX", 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(core_error(0), nullptr);
}

TEST_F(BridgeTest, StringAtomsAreInternedAndCounted) {
  auto new_atom = BRIDGE_PROC(QBX_STRING_INTERFACE, NewStringAtom, QBXNewStringAtomProc, QBXNewStringAtomProc);
  auto delete_atom =
      BRIDGE_PROC(QBX_STRING_INTERFACE, DeleteStringAtom, QBXDeleteStringAtomProc, QBXDeleteStringAtomProc);
  auto add_ref = BRIDGE_PROC(QBX_STRING_INTERFACE, AddRef, QBXAddRefStringAtomProc, QBXAddRefStringAtomProc);
  auto text = BRIDGE_PROC(QBX_STRING_INTERFACE, GetCString, QBXGetCStringProc, QBXGetCStringProc);

  std::string name = "KROInterface2";
  QBXStringAtom a = new_atom(name.c_str());
  name[0] = 'X';   // the atom keeps its own copy
  QBXStringAtom b = new_atom("KROInterface2");
  // Equal text gives the same atom, so atoms can be compared by pointer. The text pointers are
  // compared as addresses too, which shows one shared copy.
  EXPECT_EQ(a, b);
  EXPECT_EQ(text(a), text(b));
  EXPECT_STREQ(text(a), "KROInterface2");
  // The reference made here is kept in no variable but stays counted, so KROInterface is still at
  // 1 after the next line adds one and removes it. The last two deletes of this test return it.
  EXPECT_NE(new_atom("KROInterface"), a);
  delete_atom(new_atom("KROInterface") /* the extra one */);
  add_ref(a);
  // Two calls of new_atom and one add_ref make 3, so three deletes reach 0. Passing a or b makes
  // no difference, as they are one atom.
  EXPECT_EQ(bridge.AtomRefCount("KROInterface2"), 3u);
  delete_atom(a);
  delete_atom(a);
  delete_atom(b);
  EXPECT_EQ(bridge.AtomRefCount("KROInterface2"), 0u);
  delete_atom(a);   // unknown now: ignored
  EXPECT_EQ(bridge.AtomRefCount("KROInterface"), 1u);
  delete_atom(new_atom("KROInterface"));
  EXPECT_EQ(bridge.AtomRefCount("KROInterface"), 1u);
  // An unknown atom is never touched; a null atom has no text.
  EXPECT_STREQ(text(nullptr), "");
  EXPECT_EQ(new_atom(nullptr), nullptr);
  QBXStringAtom last = new_atom("KROInterface");
  delete_atom(last);
  delete_atom(last);
  EXPECT_EQ(bridge.AtomRefCount("KROInterface"), 0u);
}

TEST_F(BridgeTest, MemoryBlocksKnowTheirSizes) {
  auto alloc = BRIDGE_PROC(QBX_MEMORY_INTERFACE, Alloc, QBXMemAllocProc, QBXMemAllocProc);
  auto realloc_block = BRIDGE_PROC(QBX_MEMORY_INTERFACE, Realloc, QBXMemReallocProc, QBXMemReallocProc);
  auto free_block = BRIDGE_PROC(QBX_MEMORY_INTERFACE, Free, QBXMemFreeProc, QBXMemFreeProc);
  auto size_of = BRIDGE_PROC(QBX_MEMORY_INTERFACE, GetBlockSize, QBXMemGetBlockSizeProc, QBXMemGetBlockSizeProc);

  auto* block = static_cast<char*>(alloc(16));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(size_of(block), 16u);
  // Fifteen characters and the terminator fill the 16 bytes exactly, so the string comparison
  // after growing to 4096 bytes covers the whole old content.
  std::memcpy(block, "fifteen chars..", 16);
  block = static_cast<char*>(realloc_block(block, 4096));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(size_of(block), 4096u);
  EXPECT_STREQ(block, "fifteen chars..");
  // A block of size 0 still has an address and counts as live, so it must be freed like the other
  // one.
  void* empty = alloc(0);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(size_of(empty), 0u);
  EXPECT_EQ(bridge.LiveObjects(), 2u);
  // An address the bridge did not hand out has size 0, cannot be reallocated and is ignored by
  // free, as null is.
  int not_a_block = 0;
  EXPECT_EQ(size_of(&not_a_block), 0u);
  EXPECT_EQ(realloc_block(&not_a_block, 8), nullptr);
  free_block(&not_a_block);
  free_block(nullptr);

  Bridge::Faults faults;
  faults.alloc_fails = true;
  bridge.SetFaults(faults);
  EXPECT_EQ(alloc(8), nullptr);
  // The result is not assigned to block: a failed realloc returns null, and the overwritten
  // pointer could no longer be freed.
  EXPECT_EQ(realloc_block(block, 8192), nullptr);
  EXPECT_EQ(size_of(block), 4096u);   // a failed realloc keeps the old block
  bridge.SetFaults({});
  free_block(block);
  free_block(empty);
}

TEST_F(BridgeTest, InstancesLieInTheirContainerWithThePrimaryPartAtTheOffset) {
  auto new_full = BRIDGE_PROC(QBX_CONTAINER_INTERFACE, NewFullContainer, QBXNewFullContainerV5Proc,
                              QBXNewFullContainerProc);
  auto clone = BRIDGE_PROC(QBX_CONTAINER_INTERFACE, CloneContainer, QBXCloneContainerProc, QBXCloneContainerProc);
  auto add_ref = BRIDGE_PROC(QBX_CONTAINER_INTERFACE, AddRef, QBXAddRefContainerV2Proc, QBXAddRefContainerProc);
  auto release = BRIDGE_PROC(QBX_CONTAINER_INTERFACE, Release, QBXReleaseContainerProc, QBXReleaseContainerProc);
  auto decrement = BRIDGE_PROC(QBX_CONTAINER_INTERFACE, DecrementWithoutDelete, QBXDecrementWithoutDeleteProc,
                               QBXDecrementWithoutDeleteProc);
  auto delete_unowned = BRIDGE_PROC(QBX_CONTAINER_INTERFACE, DeleteUnownedContainer, QBXDeleteUnownedContainerProc,
                                    QBXDeleteUnownedContainerProc);
  auto register_interface = BRIDGE_PROC(QBX_CONTAINER_INTERFACE, RegisterInterface, QBXRegisterInterfaceV2Proc,
                                        QBXRegisterInterfaceProc);
  auto register_instance = BRIDGE_PROC(QBX_CONTAINER_INTERFACE, RegisterInstance, QBXRegisterInstanceV2Proc,
                                       QBXRegisterInstanceProc);
  auto get_method = BRIDGE_PROC(QBX_CONTAINER_INTERFACE, GetMethod, QBXGetMethodV3Proc, QBXGetMethodProc);
  auto get_parent = BRIDGE_PROC(QBX_CONTAINER_INTERFACE, GetParentMethod, QBXGetParentMethodV2Proc,
                                QBXGetParentMethodProc);
  auto get_instance = BRIDGE_PROC(QBX_CONTAINER_INTERFACE, GetInstance, QBXGetInstanceProc, QBXGetInstanceProc);
  auto nget_instance = BRIDGE_PROC(QBX_CONTAINER_INTERFACE, NGetInstance, QBXNGetInstanceProc, QBXNGetInstanceProc);
  auto signature = BRIDGE_PROC(QBX_CONTAINER_INTERFACE, GetSignature, QBXGetSignatureProc, QBXGetSignatureProc);
  auto ref_count = BRIDGE_PROC(QBX_CONTAINER_INTERFACE, DebugGetRefCountAddr, QBXGetRefCountAddrProc,
                               QBXGetRefCountAddrProc);
  auto offset = BRIDGE_PROC(QBX_CONTAINER_INTERFACE, GetOffsetToPrimaryInstance, QBXGetOffsetToPrimaryInstProc,
                            QBXGetOffsetToPrimaryInstProc);
  auto new_atom = BRIDGE_PROC(QBX_STRING_INTERFACE, NewStringAtom, QBXNewStringAtomProc, QBXNewStringAtomProc);
  auto delete_atom =
      BRIDGE_PROC(QBX_STRING_INTERFACE, DeleteStringAtom, QBXDeleteStringAtomProc, QBXDeleteStringAtomProc);
  auto text = BRIDGE_PROC(QBX_STRING_INTERFACE, GetCString, QBXGetCStringProc, QBXGetCStringProc);
  auto release_error = BRIDGE_PROC(QBX_ERROR_INTERFACE, Release, QBXErrorReleaseProc, QBXErrorReleaseProc);

  QBXStringAtom sig = new_atom("Fonts");
  QBXStringAtom store = new_atom(QBX_DATA_STORE_INTERFACE);
  QBXStringAtom stream = new_atom(QBX_DATA_BLOCK_STREAM_INTERFACE);
  QBXStringAtom method = new_atom("GetBlock");
  QBXStringAtom proc = new_atom("QBXDataStoreGetBlockProcV2");
  QBXStringAtom missing = new_atom("Missing");

  QBXContainer container = nullptr;
  ASSERT_EQ(new_full(&container, sig, 0), nullptr);
  void* first = nullptr;
  void* second = nullptr;
  void* other = nullptr;
  // A stream instance is registered between two store instances, so a lookup by index has to pass
  // over an instance of another interface.
  ASSERT_EQ(register_instance(container, store, &first), nullptr);
  ASSERT_EQ(register_instance(container, stream, &other), nullptr);
  ASSERT_EQ(register_instance(container, store, &second), nullptr);

  const int32_t at = offset();
  EXPECT_NE(at, 0);
  // An instance pointer and its primary part lie a fixed number of bytes apart. Clients add the
  // published offset to reach the container and interface name, so this layout must not change.
  const auto* primary = reinterpret_cast<const QBXPrimaryInstance*>(static_cast<const char*>(first) + at);
  EXPECT_EQ(primary->container, container);
  EXPECT_EQ(primary->interface_name, text(store));   // the interned text itself
  // The name is one pointer past the start of the primary part.
  EXPECT_EQ(*reinterpret_cast<const char* const*>(static_cast<const char*>(first) + at + sizeof(void*)), text(store));

  void* found = nullptr;
  EXPECT_EQ(get_instance(&found, container, store), nullptr);
  EXPECT_EQ(found, first);
  // The index counts from 0 among instances of the named interface, in order of registration: 1 is
  // second, while 2 is past the end and gives an error and a null result.
  EXPECT_EQ(nget_instance(&found, container, store, 1), nullptr);
  EXPECT_EQ(found, second);
  QBXError none = nget_instance(&found, container, store, 2);
  EXPECT_NE(none, nullptr);
  EXPECT_EQ(found, nullptr);
  release_error(none);

  // The method is registered for an interface in this container, not for one instance. The store
  // instance first finds it through its interface; the stream instance other, in the same
  // container, does not.
  ASSERT_EQ(register_interface(container, store, method, proc, kAnswer), nullptr);
  QBXProc got = nullptr;
  EXPECT_EQ(get_method(&got, first, method, proc, 0), nullptr);
  EXPECT_EQ(got, kAnswer);
  EXPECT_EQ(get_method(&got, other, method, proc, 1), nullptr);   // not required: null, no error
  EXPECT_EQ(got, nullptr);
  QBXError not_found = get_method(&got, first, missing, proc, 0);
  EXPECT_NE(not_found, nullptr);
  release_error(not_found);
  // The last argument excuses a missing method only: an unknown instance is an error even when it
  // is 1.
  int not_an_instance = 0;
  QBXError bad = get_method(&got, &not_an_instance, method, proc, 1);
  EXPECT_NE(bad, nullptr);
  release_error(bad);
  QBXError no_parent = get_parent(&got, first, method, proc);
  EXPECT_NE(no_parent, nullptr);
  release_error(no_parent);

  QBXStringAtom got_sig = nullptr;
  EXPECT_EQ(signature(container, &got_sig), nullptr);
  EXPECT_EQ(got_sig, sig);
  delete_atom(got_sig);

  QBXContainer copy = nullptr;
  ASSERT_EQ(clone(&copy, container), nullptr);
  // A clone has instances of its own whose primary parts name the copy as their container;
  // otherwise they would lead clients back to the original.
  EXPECT_EQ(get_instance(&found, copy, stream), nullptr);
  EXPECT_NE(found, other);
  EXPECT_EQ(reinterpret_cast<const QBXPrimaryInstance*>(static_cast<const char*>(found) + at)->container, copy);

  int32_t* refs = ref_count(container);
  ASSERT_NE(refs, nullptr);
  EXPECT_EQ(*refs, 1);
  add_ref(container);
  EXPECT_EQ(*refs, 2);
  release(container);
  // Takes the count from 1 to 0 but leaves the container in place, so refs can still be read.
  // After delete_unowned it must not be read again.
  decrement(container);
  EXPECT_EQ(*refs, 0);
  const std::size_t before = bridge.LiveObjects();
  delete_unowned(container);
  EXPECT_EQ(bridge.LiveObjects(), before - 4);   // the container and its three instances
  release(copy);
  release(copy);   // gone: ignored

  for (QBXStringAtom atom : {sig, store, stream, method, proc, missing}) delete_atom(atom);
}

// Uses no fixture, since the fixture's own bridge would be alive throughout and the state without
// a bridge could not be reached.
TEST(BridgeLifetime, ADestroyedBridgeLeavesInertProcs) {
  // The entry is obtained before a bridge exists. It and the procs it yields find the current
  // bridge when called, so they can be kept across bridge lifetimes.
  QBXGetProcEntry entry = Bridge::LookupEntry();
  QBXErrorReleaseProc release = nullptr;
  QBXError survivor = nullptr;
  {
    Bridge older;
    release = reinterpret_cast<QBXErrorReleaseProc>(entry(QBX_ERROR_INTERFACE, "Release", "QBXErrorReleaseProc"));
    survivor = older.NewError("outlives nothing", "QBX", 0);
    {
      Bridge newer;
      // The newest bridge becomes current, so the release proc obtained under older now acts on
      // newer, which does not know the handle.
      EXPECT_EQ(Bridge::Current(), &newer);
      release(survivor);   // not newer's: ignored
      EXPECT_EQ(older.ErrorRefCount(survivor), 1u);
      EXPECT_EQ(newer.LiveObjects(), 0u);
    }
    // Destroying newer does not make older current again, though older still exists.
    EXPECT_EQ(Bridge::Current(), nullptr);
  }
  EXPECT_EQ(entry(QBX_ERROR_INTERFACE, "Release", "QBXErrorReleaseProc"), nullptr);
  release(survivor);   // no bridge: nothing happens
  {
    Bridge again;
    EXPECT_EQ(Bridge::Current(), &again);
    EXPECT_EQ(again.LiveObjects(), 0u);
  }
}
