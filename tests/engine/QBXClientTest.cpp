// Start, stop, binding by name, staleness and the engine table of the bridge client.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

#include "engine/KROEngine.h"
#include "engine/QBXClient.h"
#include "engine/QBXError.h"
#include "engine/QBXRegistry.h"
#include "tests/engine/ClientFixture.h"

using namespace bridge_test;
using QBX_T_MT::CQBXError;

namespace {

// Records whether the client started and terminated it.
struct Recorder : LazyTerminate {
  // Counters rather than flags, so a repeated Start or Terminate within one client run would show
  // up. Tests construct the recorder before starting the client and never pass it on; deriving
  // from LazyTerminate is what connects it.
  int starts = 0;
  int terminates = 0;
  bool Start() override {
    ++starts;
    return true;
  }
  void Terminate() override { ++terminates; }
};

void SentinelProc() {}
// A known non-null value to prefill slots with. Afterwards a slot tells three cases apart: still
// the sentinel means untouched, null means reached but not found, anything else means bound.
const QBXProc kSentinel = &SentinelProc;

}  // namespace

TEST_F(BridgeClientTest, StartHoldsBothCoreErrorsUntilStop) {
  Recorder recorder;
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  EXPECT_TRUE(QBXClientIsStarted());
  EXPECT_EQ(recorder.starts, 1);
  // The two live objects are the core errors; the client must give both back in stop, or the count
  // below stays above 0.
  EXPECT_EQ(bridge.LiveObjects(), 2u) << bridge.DescribeLive();
  QBXClientStop();
  EXPECT_FALSE(QBXClientIsStarted());
  EXPECT_EQ(recorder.terminates, 1);
  EXPECT_EQ(bridge.LiveObjects(), 0u) << bridge.DescribeLive();
}

TEST_F(BridgeClientTest, SecondStartReturnsTrueWithoutLookingAnythingUp) {
  Recorder recorder;
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  // Taken after the first start, so the comparison below proves that the repeated starts looked up
  // nothing.
  const std::size_t lookups = LookupCount();
  EXPECT_GT(lookups, 0u);
  EXPECT_TRUE(QBXClientStart(&CountingEntry));
  // Even a null entry gives true here, because a client that already has an entry doesn't need the
  // argument.
  EXPECT_TRUE(QBXClientStart(nullptr));
  EXPECT_EQ(LookupCount(), lookups);
  EXPECT_EQ(recorder.starts, 1);
  EXPECT_EQ(bridge.LiveObjects(), 2u);
}

TEST_F(BridgeClientTest, NullEntryLeavesTheClientStopped) {
  EXPECT_FALSE(QBXClientStart(nullptr));
  EXPECT_FALSE(QBXClientIsStarted());
  QBXProc slot = kSentinel;
  // With no entry stored, binding can't look anything up: it returns false and overwrites the
  // sentinel with null.
  EXPECT_FALSE(QBXBindProcs(kKROInterfaceProcNames, 1, KRO_INTERFACE_NAME, &slot));
  EXPECT_EQ(slot, nullptr);
  // A null entry isn't stored, so this start does its full work. That differs from a start that
  // fails after storing a real entry, which blocks later starts until stop.
  EXPECT_TRUE(QBXClientStart(&CountingEntry));
  EXPECT_TRUE(QBXClientIsStarted());
}

TEST_F(BridgeClientTest, StopWhileStoppedDoesNothing) {
  Recorder recorder;
  // Terminate belongs to tearing down a stored entry, so stopping twice with none stored must
  // leave the recorder at 0.
  QBXClientStop();
  QBXClientStop();
  EXPECT_EQ(recorder.terminates, 0);
  EXPECT_FALSE(QBXClientIsStarted());
}

// One way for start to fail after it has stored the entry.
struct StartFault {
  const char* label;
  // When this is null, method and proc are null too and the row relies on core_errors_missing
  // alone.
  const char* interface_name;   // the proc taken away, or null
  const char* method;
  const char* proc;
  bool core_errors_missing;
  // Tells the two kinds of failure apart: true expects a CQBXError out of QBXClientStart, false
  // expects it to return false.
  bool throws_missing_interface;
  friend void PrintTo(const StartFault& fault, std::ostream* os) { *os << fault.label; }
};

class ClientStartFailure : public BridgeClientTest, public ::testing::WithParamInterface<StartFault> {};

// Breaks one thing, lets start fail, and then shows the order a caller has to keep: after a failed
// start the client must be stopped before another start can do any work.
TEST_P(ClientStartFailure, KeepsTheEntryUntilStopTearsDown) {
  const StartFault& fault = GetParam();
  Recorder recorder;
  QBXProc removed = nullptr;
  if (fault.interface_name) {
    // Kept so that the same proc can be registered again later. The assertion guards against a
    // misspelled name in the table, which would otherwise remove nothing.
    removed = bridge.GetProc(fault.interface_name, fault.method, fault.proc);
    ASSERT_NE(removed, nullptr);
    bridge.RegisterProc(fault.interface_name, fault.method, fault.proc, nullptr);
  }
  corvane::qbx::Bridge::Faults faults;
  faults.core_errors_missing = fault.core_errors_missing;
  // Runs for every row; where core_errors_missing is false this sets default faults, which leave
  // the bridge as it is.
  bridge.SetFaults(faults);

  if (fault.throws_missing_interface) {
    try {
      // Start may leave by an exception, yet the entry remains stored just as it does after a
      // false result, so the checks below are shared.
      QBXClientStart(&CountingEntry);
      ADD_FAILURE() << "start did not throw";
    } catch (const CQBXError& e) {
      EXPECT_STREQ(e.what(), "Missing Interface");
      EXPECT_EQ(ComponentOf(bridge, e.Get()), "QBX");
    }
  } else {
    EXPECT_FALSE(QBXClientStart(&CountingEntry));
  }
  EXPECT_FALSE(QBXClientIsStarted());
  // Start on the recorder belongs to a completed client start, so a failed one must not reach it.
  EXPECT_EQ(recorder.starts, 0);

  // The entry stays stored: a later start returns at once.
  const std::size_t lookups = LookupCount();
  // True here means that an entry is stored, not that the client is usable: no lookup is made and
  // nothing gets bound.
  EXPECT_TRUE(QBXClientStart(&CountingEntry));
  EXPECT_EQ(LookupCount(), lookups);

  QBXClientStop();
  // Terminate runs although Start never did, because stop acts on the stored entry and not on
  // whether starting succeeded.
  EXPECT_EQ(recorder.terminates, 1);
  EXPECT_EQ(bridge.LiveObjects(), 0u) << bridge.DescribeLive();

  // Once the bridge is whole again the client starts and can bind the engine.
  if (removed) bridge.RegisterProc(fault.interface_name, fault.method, fault.proc, removed);
  // The faults are cleared before the restart, which now has to go through completely, since the
  // stop above dropped the entry.
  bridge.SetFaults({});
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  EXPECT_TRUE(QBXClientIsStarted());
  EXPECT_EQ(recorder.starts, 1);
  EXPECT_EQ(KRO_CALL(BuildDatabase, 0u, 0u), FakeSlotResult(kKROSlot_BuildDatabase));
}

// The rows take a proc from the core, container, error, string and memory tables in turn, plus one
// that withholds the core errors. Losing the memory proc raises an exception; the other losses
// make start return false.
INSTANTIATE_TEST_SUITE_P(
    Faults, ClientStartFailure,
    ::testing::Values(
        StartFault{"CoreReportError", "QBX", "QBXReportError", "QBXReportError", false, false},
        StartFault{"CoreUnregisterCount", "QBX", "QBXGetUnregisterCountAddr", "QBXGetUnregisterCountAddr", false, false},
        StartFault{"ContainerFirstSlot", QBX_CONTAINER_INTERFACE, "NewFullContainer", "QBXNewFullContainerV5Proc", false,
                   false},
        StartFault{"ContainerOffset", QBX_CONTAINER_INTERFACE, "GetOffsetToPrimaryInstance",
                   "QBXGetOffsetToPrimaryInstProc", false, false},
        StartFault{"ErrorInfo", QBX_ERROR_INTERFACE, "GetErrorInfo", "QBXGetErrorInfoProc", false, false},
        StartFault{"CoreErrorsMissing", nullptr, nullptr, nullptr, true, false},
        StartFault{"StringAddRef", QBX_STRING_INTERFACE, "AddRef", "QBXAddRefStringAtomProc", false, false},
        StartFault{"MemoryBlockSize", QBX_MEMORY_INTERFACE, "GetBlockSize", "QBXMemGetBlockSizeProc", false, true}),
    [](const ::testing::TestParamInfo<StartFault>& info) { return std::string(info.param.label); });

TEST_F(BridgeClientTest, BindingZeroPairsSucceedsStartedOrNot) {
  // With a count of 0 no slot is written, so a null table is allowed and the stopped client
  // doesn't matter.
  EXPECT_TRUE(QBXBindProcs(kKROInterfaceProcNames, 0, KRO_INTERFACE_NAME, nullptr));
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  // The interface name isn't checked either: an unknown one succeeds as long as there is nothing
  // to bind.
  EXPECT_TRUE(QBXBindProcs(kKROInterfaceProcNames, 0, "NoSuchInterface", nullptr));
}

TEST_F(BridgeClientTest, BindingWhileStoppedNullsTheSlotItReached) {
  QBXProc table[3] = {kSentinel, kSentinel, kSentinel};
  // Binding goes from the last pair to the first and gives up at the first failure. Of three
  // slots, index 2 is nulled while 1 and 0 keep the sentinel.
  EXPECT_FALSE(QBXBindProcs(kKROInterfaceProcNames, 3, KRO_INTERFACE_NAME, table));
  EXPECT_EQ(table[2], nullptr);
  EXPECT_EQ(table[1], kSentinel);
  EXPECT_EQ(table[0], kSentinel);
}

TEST_F(BridgeClientTest, BindingAfterStartWalksDownAndRaisesAtAMissingProc) {
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  // Taking away the middle of three procs makes the walk visible: index 2 is bound, index 1 is
  // nulled and raises, and index 0 is never reached.
  bridge.RegisterProc(KRO_INTERFACE_NAME, kKROInterfaceProcNames[1].method, kKROInterfaceProcNames[1].proc, nullptr);
  QBXProc table[3] = {kSentinel, kSentinel, kSentinel};
  try {
    QBXBindProcs(kKROInterfaceProcNames, 3, KRO_INTERFACE_NAME, table);
    ADD_FAILURE() << "no CQBXError";
  } catch (const CQBXError& e) {
    // The error carries no text of its own, so its component is what identifies where it came
    // from.
    EXPECT_STREQ(e.what(), "");
    EXPECT_EQ(ComponentOf(bridge, e.Get()), "QBX");
  }
  EXPECT_EQ(table[2], FakeEngineProc(2));
  EXPECT_EQ(table[1], nullptr);
  EXPECT_EQ(table[0], kSentinel);
}

TEST_F(BridgeClientTest, EngineCallWhileStoppedThrowsAndALaterCallBinds) {
  try {
    // An engine call binds the table on first use, which needs a started client; here it throws
    // before any proc is reached.
    KRO_CALL(BuildDatabase, 0u, 0u);
    ADD_FAILURE() << "no ZRTException";
  } catch (const ZRTException& e) {
    EXPECT_STREQ(e.what(), "couldn't init CKRO");
  }
  // A failed attempt leaves no table behind, so the failure isn't remembered: the next call tries
  // again, and succeeds once the client has started.
  EXPECT_EQ(KROProcTable(), nullptr);
  EXPECT_THROW(EnsureKROInterface(), ZRTException);

  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  EXPECT_EQ(KRO_CALL(BuildDatabase, 0u, 0u), FakeSlotResult(kKROSlot_BuildDatabase));
  ASSERT_NE(KROProcTable(), nullptr);
}

TEST_F(BridgeClientTest, EngineTableHoldsEverySlotsProcBoundByItsName) {
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  ASSERT_TRUE(EnsureKROInterface());
  const QBXProc* table = KROProcTable();
  ASSERT_NE(table, nullptr);
  // Slots 131-137, 141 and 143-156 are published as "...Proc", all others as "...Proc2".
  const std::set<std::size_t> plain_proc = {131, 132, 133, 134, 135, 136, 137, 141, 143, 144, 145,
                                            146, 147, 148, 149, 150, 151, 152, 153, 154, 155, 156};
  for (std::size_t slot = 0; slot < kKROInterfaceProcCount; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(table[slot], FakeEngineProc(slot));
    const std::string method = kKROInterfaceProcNames[slot].method;
    // A method M in slot 131 must be named KRO_MProc, and one in slot 130 KRO_MProc2. A wrong
    // suffix would make the lookup by name fail against a real engine.
    const std::string expected = "KRO_" + method + (plain_proc.count(slot) ? "Proc" : "Proc2");
    EXPECT_EQ(kKROInterfaceProcNames[slot].proc, expected);
  }
  // The name table has one entry more than there are slots, with an empty method, so code that
  // walks it must stop at kKROInterfaceProcCount.
  EXPECT_STREQ(kKROInterfaceProcNames[kKROInterfaceProcCount].method, "");
  // One lookup per slot: the engine calls and checks above share a single binding pass.
  EXPECT_EQ(LookupCount(KRO_INTERFACE_NAME), kKROInterfaceProcCount);
  EXPECT_EQ(KRO_CALL(MakeLinearRGB, nullptr, nullptr, 0u), FakeSlotResult(kKROSlot_MakeLinearRGB));
}

TEST_F(BridgeClientTest, MissingEngineProcRaisesFromTheFirstEngineCall) {
  const auto& pair = kKROInterfaceProcNames[kKROSlot_MakeDPX];
  bridge.RegisterProc(KRO_INTERFACE_NAME, pair.method, pair.proc, nullptr);
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  KROProfile profile = nullptr;
  // The call asks for another proc than the missing one and still throws, because the first call
  // binds the whole table and not just the slot it needs.
  EXPECT_THROW(KRO_CALL(MakeProfileList, nullptr, 0u), CQBXError);
  // A partly filled table is never published; the pointer stays null until all slots are bound.
  EXPECT_EQ(KROProcTable(), nullptr);
  EXPECT_EQ(profile, nullptr);

  // With the proc back, the next engine call repeats the binding from the start, without a client
  // restart.
  bridge.RegisterProc(KRO_INTERFACE_NAME, pair.method, pair.proc, FakeEngineProc(kKROSlot_MakeDPX));
  EXPECT_EQ(KRO_CALL(MakeDPX, &profile, kKRO_DPX_GenericInput), FakeSlotResult(kKROSlot_MakeDPX));
}

TEST_F(BridgeClientTest, BoundEngineTableIsKeptAcrossUnregistrationAndStop) {
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  ASSERT_TRUE(EnsureKROInterface());
  const QBXProc* table = KROProcTable();
  // Takes the names out of the bridge, but the client calls through pointers it has already
  // stored. A bound engine table isn't tied to the unregister count, so it goes on working after
  // this and even after stop.
  bridge.UnregisterInterface(KRO_INTERFACE_NAME);
  EXPECT_EQ(KRO_CALL(ProfileListCount, nullptr, nullptr), FakeSlotResult(kKROSlot_ProfileListCount));
  QBXClientStop();
  EXPECT_EQ(KRO_CALL(ProfileListCount, nullptr, nullptr), FakeSlotResult(kKROSlot_ProfileListCount));
  EXPECT_EQ(KROProcTable(), table);
  // Still one lookup per slot, so neither the unregistration nor the stop led to a new binding.
  EXPECT_EQ(LookupCount(KRO_INTERFACE_NAME), kKROInterfaceProcCount);
}

TEST_F(BridgeClientTest, UnregisterCountFollowsTheBridgeWhileStarted) {
  // All ones is the reading when there is no counter to read, which keeps it apart from a true
  // count of 0.
  EXPECT_EQ(QBXReadUnregisterCount(), 0xFFFFFFFFu);
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  EXPECT_EQ(QBXReadUnregisterCount(), 0u);
  // The counter goes up per call, even for a name this test never registered, so two calls read as
  // 2.
  bridge.UnregisterInterface("SomeLibrary");
  bridge.UnregisterInterface("SomeLibrary");
  EXPECT_EQ(QBXReadUnregisterCount(), 2u);
  QBXClientStop();
  EXPECT_EQ(QBXReadUnregisterCount(), 0xFFFFFFFFu);
}

TEST_F(BridgeClientTest, NullUnregisterCountReadsAllOnesAndTablesStillBind) {
  corvane::qbx::Bridge::Faults faults;
  faults.null_unregister_count = true;
  bridge.SetFaults(faults);
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  // The same value as for a stopped client, so this reading can't be used to tell whether the
  // client is started; QBXClientIsStarted does that.
  EXPECT_EQ(QBXReadUnregisterCount(), 0xFFFFFFFFu);
  EXPECT_GT(LookupCount(QBX_MEMORY_INTERFACE), 0u);
  EXPECT_EQ(KRO_CALL(BuildDatabase, 0u, 0u), FakeSlotResult(kKROSlot_BuildDatabase));
  CQBXError error("made through the bound error table", "QBX", 7, nullptr, nullptr);
  EXPECT_STREQ(error.what(), "made through the bound error table");
}

namespace {
// The replacement below must be a plain function to be registered as a proc, so the real one and
// the call count are kept in globals instead of captures.
QBXGetCoreErrorProc g_real_get_core_error = nullptr;
int g_get_core_error_calls = 0;
QBXError CountingGetCoreError(uint32_t index) {
  ++g_get_core_error_calls;
  return g_real_get_core_error(index);
}
}  // namespace

TEST_F(BridgeClientTest, RestartRebindsOnlyCoreTablesThatWentStale) {
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  QBXClientStop();

  // Tables bound by the first start survive the stop. As nothing was unregistered since, the
  // restart finds them current and looks up none of their procs.
  ResetLookups();
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  EXPECT_EQ(LookupCount(QBX_CONTAINER_INTERFACE), 0u);
  EXPECT_EQ(LookupCount(QBX_ERROR_INTERFACE), 0u);
  EXPECT_EQ(LookupCount(QBX_STRING_INTERFACE), 0u);
  EXPECT_EQ(LookupCount(QBX_MEMORY_INTERFACE), 0u);
  QBXClientStop();

  // The error interface is taken down and published again with a different GetCoreError.
  g_real_get_core_error = reinterpret_cast<QBXGetCoreErrorProc>(
      bridge.GetProc(QBX_ERROR_INTERFACE, "GetCoreError", "QBXGetCoreErrorProc"));
  // The procs have to be saved before the interface is unregistered, as they can't be fetched by
  // name afterwards.
  std::vector<std::pair<const char*, const char*>> names;
  std::vector<QBXProc> procs;
// Expanded once per entry of QBX_ERROR_PROCS; it turns the method and proc names into strings and
// saves the proc in parallel, so names[i] belongs to procs[i].
#define SAVE_ERROR_PROC(slot, method, proc, sig)                                    \
  names.emplace_back(#method, #proc);                                               \
  procs.push_back(bridge.GetProc(QBX_ERROR_INTERFACE, #method, #proc));
  QBX_ERROR_PROCS(SAVE_ERROR_PROC)
#undef SAVE_ERROR_PROC
  bridge.UnregisterInterface(QBX_ERROR_INTERFACE);
  for (std::size_t i = 0; i < names.size(); ++i)
    bridge.RegisterProc(QBX_ERROR_INTERFACE, names[i].first, names[i].second, procs[i]);
  // Must follow the loop, which registers the real GetCoreError again and would otherwise
  // overwrite the counting one.
  bridge.RegisterProc(QBX_ERROR_INTERFACE, "GetCoreError", "QBXGetCoreErrorProc",
                      reinterpret_cast<QBXProc>(&CountingGetCoreError));

  ResetLookups();
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  // Unregistering the error interface made all four tables stale, not just its own, so all of them
  // are looked up again: 16, 8, 4 and 4 lookups.
  EXPECT_EQ(LookupCount(QBX_CONTAINER_INTERFACE), 16u);
  EXPECT_EQ(LookupCount(QBX_ERROR_INTERFACE), 8u);
  EXPECT_EQ(LookupCount(QBX_STRING_INTERFACE), 4u);
  EXPECT_EQ(LookupCount(QBX_MEMORY_INTERFACE), 4u);
  // One call for each of the two core errors held. A client still using its old error table would
  // have left this at 0.
  EXPECT_EQ(g_get_core_error_calls, 2);
}
