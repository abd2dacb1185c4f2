// The lazy-terminate registry and the client-side proc tables of bridge instances.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/QBXError.h"
#include "engine/QBXRegistry.h"
#include "tests/engine/ClientFixture.h"

using namespace bridge_test;
using QBX_T_MT::CQBXError;

namespace {

// Exercises what the client does between start and stop: running the registered elements and
// keeping one table of procs per interface. Recorder elements join the registry as they are
// constructed and log their calls, so order and teardown can be compared as plain lists. The
// lookup tests create instances in a bridge container, fetch tables through the lists, and count
// tables and live bridge objects. Tables can be had only once the client has started, and a stop
// discards them.
enum class StartResult { kOk, kFalse, kThrow };
void PrintTo(StartResult result, std::ostream* os) {
  *os << (result == StartResult::kOk ? "ok" : result == StartResult::kFalse ? "false" : "throw");
}

struct Recorder : LazyTerminate {
  Recorder(std::vector<std::string>& log, std::string name, StartResult result = StartResult::kOk,
           int32_t priority = kLazyTerminateDefaultPriority)
      : LazyTerminate(priority), log_(log), name_(std::move(name)), result_(result) {}
  bool Start() override {
    // Logged before the outcome is decided, so a Start that fails or throws still appears in the
    // log.
    log_.push_back("start " + name_);
    if (result_ == StartResult::kThrow) throw std::runtime_error("start failed");
    return result_ == StartResult::kOk;
  }
  void Terminate() override { log_.push_back("terminate " + name_); }

 private:
  // Held by reference: the log must outlive the recorder, which is why the tests declare it first.
  std::vector<std::string>& log_;
  std::string name_;
  StartResult result_;
};

using Log = std::vector<std::string>;

}  // namespace

TEST_F(BridgeClientTest, ModuleRegistersItsSixRuntimeObjectsAtLoad) {
  EXPECT_EQ(QBXLazyTerminateRegistry().count, 6u);
  std::size_t walked = 0;
  // The count and the links are separate records of the same elements, so the walk checks that
  // they agree.
  for (LazyTerminate* e = QBXLazyTerminateRegistry().head; e; e = e->Next()) {
    EXPECT_EQ(e->Priority(), kLazyTerminateDefaultPriority);
    ++walked;
  }
  EXPECT_EQ(walked, 6u);
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  EXPECT_TRUE(QBXClientIsStarted());
}

// The list runs from newest to oldest: zero, top, high, low, b, a. Start follows it but skips
// priorities outside 0 to kLazyTerminateMaxStartPriority, here -1 and the maximum plus one. Stop
// follows the same order and skips nothing, so Terminate also reaches elements that never started.
TEST_F(BridgeClientTest, StartRunsNewestFirstAndStopTerminatesEveryElement) {
  Log log;
  Recorder a(log, "a");
  Recorder b(log, "b");
  Recorder low(log, "below range", StartResult::kOk, -1);
  Recorder high(log, "above range", StartResult::kOk, kLazyTerminateMaxStartPriority + 1);
  Recorder top(log, "top of range", StartResult::kOk, kLazyTerminateMaxStartPriority);
  Recorder zero(log, "zero", StartResult::kOk, 0);
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  EXPECT_EQ(log, (Log{"start zero", "start top of range", "start b", "start a"}));
  log.clear();
  QBXClientStop();
  EXPECT_EQ(log, (Log{"terminate zero", "terminate top of range", "terminate above range", "terminate below range",
                      "terminate b", "terminate a"}));
}

class RegistryStartFailure : public BridgeClientTest, public ::testing::WithParamInterface<StartResult> {};

// Being newest, "first" starts first, then "second", then "failing", and "after" is never reached.
// The failed start terminates only the two that had succeeded. The explicit stop then calls all
// four, so an element's Terminate must cope with a second call and with never having been started.
TEST_P(RegistryStartFailure, TearsDownTheElementsStartedBeforeIt) {
  Log log;
  Recorder after(log, "after");
  Recorder failing(log, "failing", GetParam());
  Recorder second(log, "second");
  Recorder first(log, "first");
  // For the throwing case this also shows that the exception does not escape QBXClientStart but
  // becomes a false result.
  EXPECT_FALSE(QBXClientStart(&CountingEntry));
  EXPECT_FALSE(QBXClientIsStarted());
  EXPECT_EQ(log, (Log{"start first", "start second", "start failing", "terminate first", "terminate second"}));
  log.clear();
  QBXClientStop();
  EXPECT_EQ(log, (Log{"terminate first", "terminate second", "terminate failing", "terminate after"}));
}

INSTANTIATE_TEST_SUITE_P(Ways, RegistryStartFailure, ::testing::Values(StartResult::kFalse, StartResult::kThrow),
                         [](const ::testing::TestParamInfo<StartResult>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique within the suite.
                           return std::string(info.param == StartResult::kFalse ? "ReturnsFalse" : "Throws");
                         });

TEST(LazyTerminateRegistry, ElementsUnlinkThemselvesWherever) {
  Log log;
  // The module's own elements are already linked, so counts are compared with this baseline.
  const uint32_t at_load = QBXLazyTerminateRegistry().count;
  auto oldest = std::make_unique<Recorder>(log, "oldest");
  auto middle = std::make_unique<Recorder>(log, "middle");
  auto newest = std::make_unique<Recorder>(log, "newest");
  EXPECT_EQ(QBXLazyTerminateRegistry().count, at_load + 3);
  // Removes from the middle, then the head, then the last of the three, since each case mends a
  // different link. Here newest must come to point at oldest.
  middle.reset();
  EXPECT_EQ(QBXLazyTerminateRegistry().head, newest.get());
  EXPECT_EQ(newest->Next(), oldest.get());
  newest.reset();
  EXPECT_EQ(QBXLazyTerminateRegistry().head, oldest.get());
  oldest.reset();
  EXPECT_EQ(QBXLazyTerminateRegistry().count, at_load);
}

// ---- client-side proc tables of bridge instances

namespace {

// Two blocks at different addresses let a test tell which proc filled a table.
const char kBlockA[] = "block a";
const char kBlockB[] = "block b";
// The block has static storage, so the pointer stays valid after the call. A null result means
// success.
QBXError GetBlockA(const void*, const void** block, size_t* size) {
  *block = kBlockA;
  *size = sizeof kBlockA;
  return nullptr;
}
QBXError GetBlockB(const void*, const void** block, size_t* size) {
  *block = kBlockB;
  *size = sizeof kBlockB;
  return nullptr;
}
QBXError GetSize(const void*, uint64_t* size) {
  *size = 42;
  return nullptr;
}

class VTabLookupTest : public BridgeClientTest {
 protected:
  void SetUp() override {
    BridgeClientTest::SetUp();
    // Gives data stores the proc their table needs. GetSize is deliberately left unregistered for
    // the sized store, whose test relies on its absence.
    bridge.RegisterProc(QBX_DATA_STORE_INTERFACE, "GetBlock", "QBXDataStoreGetBlockProcV2",
                        reinterpret_cast<QBXProc>(&GetBlockA));
    new_atom = BridgeProc<QBXNewStringAtomProc>(bridge, QBX_STRING_INTERFACE, "NewStringAtom", "QBXNewStringAtomProc");
    delete_atom =
        BridgeProc<QBXDeleteStringAtomProc>(bridge, QBX_STRING_INTERFACE, "DeleteStringAtom", "QBXDeleteStringAtomProc");
    auto new_container =
        BridgeProc<QBXNewContainerProc>(bridge, QBX_CONTAINER_INTERFACE, "NewContainer", "QBXNewContainerV2Proc");
    ASSERT_EQ(new_container(&container), nullptr);
  }
  // The client stops first, while the bridge is still there to take back the tables' atoms and
  // memory; the container and the base fixture follow. The stop also runs when a test has already
  // stopped the client or never started it.
  void TearDown() override {
    QBXClientStop();
    BridgeProc<QBXReleaseContainerProc>(bridge, QBX_CONTAINER_INTERFACE, "Release", "QBXReleaseContainerProc")(
        container);
    BridgeClientTest::TearDown();
  }
  void* NewInstance(const char* interface_name) {
    auto register_instance = BridgeProc<QBXRegisterInstanceProc>(bridge, QBX_CONTAINER_INTERFACE, "RegisterInstance",
                                                                 "QBXRegisterInstanceV2Proc");
    QBXStringAtom name = new_atom(interface_name);
    void* instance = nullptr;
    // EXPECT rather than ASSERT, so a failed registration still goes on to delete the atom. The
    // caller then gets whatever the instance pointer holds, null unless the call set it.
    EXPECT_EQ(register_instance(container, name, &instance), nullptr);
    delete_atom(name);
    return instance;
  }

  QBXNewStringAtomProc new_atom = nullptr;
  QBXDeleteStringAtomProc delete_atom = nullptr;
  QBXContainer container = nullptr;
};

}  // namespace

TEST_F(VTabLookupTest, LookupBeforeStartFindsNothing) {
  void* store = NewInstance(QBX_DATA_STORE_INTERFACE);
  // Before a start, a lookup returns null instead of raising, and lists no table.
  EXPECT_EQ(QBXDataStoreVTabs().Lookup(store), nullptr);
  EXPECT_EQ(QBXDataStoreVTabs().Count(), 0u);
}

TEST_F(VTabLookupTest, FindsTheInstancesInterfaceAndReusesItsTable) {
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  void* store = NewInstance(QBX_DATA_STORE_INTERFACE);
  void* other_store = NewInstance(QBX_DATA_STORE_INTERFACE);
  QBXProc* procs = QBXDataStoreVTabs().Lookup(store);
  ASSERT_NE(procs, nullptr);
  ASSERT_EQ(procs[0], reinterpret_cast<QBXProc>(&GetBlockA));
  const void* block = nullptr;
  size_t size = 0;
  // The table stores untyped procs, so each must be cast back to its real signature before the
  // call; calling it through another type is undefined.
  EXPECT_EQ(reinterpret_cast<QBXDataStoreGetBlockProc>(procs[0])(store, &block, &size), nullptr);
  EXPECT_EQ(block, kBlockA);

  // Taken after the first lookup, which is the one that creates the table. The second store has
  // the same interface, so it must share that table and add no objects.
  const std::size_t live = bridge.LiveObjects();
  EXPECT_EQ(QBXDataStoreVTabs().Lookup(store), procs);
  EXPECT_EQ(QBXDataStoreVTabs().Lookup(other_store), procs);
  EXPECT_EQ(QBXDataStoreVTabs().Count(), 1u);
  EXPECT_EQ(bridge.LiveObjects(), live) << "a repeated lookup made bridge objects";

  // Stop deletes the table with its name atom and memory.
  QBXClientStop();
  EXPECT_EQ(QBXDataStoreVTabs().Count(), 0u);
  EXPECT_LT(bridge.LiveObjects(), live);
}

// The table is refilled in its own memory: the address stays the same while slot 0 changes from
// GetBlockA to GetBlockB. A pointer kept from an earlier lookup therefore sees the new procs once
// a later lookup has refilled the table.
TEST_F(VTabLookupTest, StaleTableIsFilledAgainAfterAnUnregistration) {
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  void* store = NewInstance(QBX_DATA_STORE_INTERFACE);
  QBXProc* procs = QBXDataStoreVTabs().Lookup(store);
  ASSERT_NE(procs, nullptr);
  bridge.UnregisterInterface(QBX_DATA_STORE_INTERFACE);
  bridge.RegisterProc(QBX_DATA_STORE_INTERFACE, "GetBlock", "QBXDataStoreGetBlockProcV2",
                      reinterpret_cast<QBXProc>(&GetBlockB));
  QBXProc* refilled = QBXDataStoreVTabs().Lookup(store);
  EXPECT_EQ(refilled, procs);
  EXPECT_EQ(refilled[0], reinterpret_cast<QBXProc>(&GetBlockB));
  EXPECT_EQ(QBXDataStoreVTabs().Count(), 1u);
}

TEST_F(VTabLookupTest, MissingRequiredProcRaisesAndALaterLookupFillsTheTable) {
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  void* sized = NewInstance(QBX_SIZED_DATA_STORE_INTERFACE);
  const std::size_t live = bridge.LiveObjects();
  EXPECT_THROW(QBXSizedDataStoreVTabs().Lookup(sized), CQBXError);
  // The lookup's own atoms are given back; the table stays listed, unfilled.
  EXPECT_EQ(bridge.AtomRefCount("GetSize"), 0u);
  EXPECT_EQ(bridge.AtomRefCount("QBXSizedDataStoreGetSizeProc"), 0u);
  EXPECT_EQ(QBXSizedDataStoreVTabs().Count(), 1u);
  // The thrown error is already destroyed here, so it does not add to the count.
  EXPECT_EQ(bridge.LiveObjects(), live + 1) << bridge.DescribeLive();   // the table's memory

  bridge.RegisterProc(QBX_SIZED_DATA_STORE_INTERFACE, "GetSize", "QBXSizedDataStoreGetSizeProc",
                      reinterpret_cast<QBXProc>(&GetSize));
  // The earlier failure is not remembered as final: the lookup tries the unfilled table again and
  // now finds the proc.
  QBXProc* procs = QBXSizedDataStoreVTabs().Lookup(sized);
  ASSERT_NE(procs, nullptr);
  EXPECT_EQ(procs[0], reinterpret_cast<QBXProc>(&GetSize));
}

namespace {
bool g_fill_succeeds = false;
int g_fills = 0;
bool ScriptedFill(const void*, int32_t required, QBXProc* procs) {
  ++g_fills;
  EXPECT_EQ(required, 1);
  // Writes the slot even when it is about to report failure, so a lookup has to go by the returned
  // value and not by a non-null entry.
  procs[0] = reinterpret_cast<QBXProc>(&GetBlockA);
  return g_fill_succeeds;
}
}  // namespace

// The first lookup runs the fill and gets false, the second runs it again and succeeds, and the
// third is served from the filled table. That makes two fills for three lookups, and one listed
// table, because the retry reuses the entry.
TEST_F(VTabLookupTest, FailedFillGivesNullAndIsRetried) {
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  void* stream = NewInstance(QBX_SIMPLE_STREAM_INTERFACE);
  QBXVTabListGeneric& list = QBXSimpleStreamVTabs();
  EXPECT_EQ(QBXLookupVTab(list, stream, &ScriptedFill), nullptr);
  g_fill_succeeds = true;
  QBXProc* procs = QBXLookupVTab(list, stream, &ScriptedFill);
  ASSERT_NE(procs, nullptr);
  EXPECT_EQ(QBXLookupVTab(list, stream, &ScriptedFill), procs);
  EXPECT_EQ(g_fills, 2);
  EXPECT_EQ(list.Count(), 1u);
  // Without a fill of its own the stream list cannot fill a table.
  EXPECT_EQ(QBXLookupVTab(QBXRewindableStreamVTabs(), stream), nullptr);
}

TEST_F(VTabLookupTest, AllocationFailureRaisesBadAllocAndListsNothing) {
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  void* store = NewInstance(QBX_DATA_STORE_INTERFACE);
  corvane::qbx::Bridge::Faults faults;
  // Set only after the instance exists, so the lookup's own allocation is the one that fails.
  faults.alloc_fails = true;
  bridge.SetFaults(faults);
  EXPECT_THROW(QBXDataStoreVTabs().Lookup(store), std::bad_alloc);
  // Unlike a missing proc, which leaves an unfilled table listed, a failed allocation leaves no
  // entry.
  EXPECT_EQ(QBXDataStoreVTabs().Count(), 0u);
  bridge.SetFaults({});
  // With the fault cleared, the same lookup succeeds, so the failure left nothing behind that
  // blocks a retry.
  EXPECT_NE(QBXDataStoreVTabs().Lookup(store), nullptr);
}
