// The bridge client inside the loaded module: global setup starts it and binds the engine; a bridge that
// is damaged at the first setup fails that setup with the right report, and once the last setdown has
// stopped the client, a later setup on a whole bridge starts it again.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/KROInterface.h"
#include "platform/qbx/Bridge.h"
#include "tests/support/HostFixture.h"

namespace {

using corvane::qbx::Bridge;

// One row of the damage table: how to break the bridge, how to mend it, and what the first global
// setup then returns and logs. An empty reported list means that nothing may be logged, even when
// setup fails.
struct DamagedBridge {
  const char* label;
  std::function<void(Bridge&)> damage;   // applied before the first global setup
  std::function<void(Bridge&)> repair;
  PF_Err setup_result;
  std::vector<std::string> reported;     // what the host's error log shows
  // Lets GoogleTest print a failing row by its label instead of dumping its bytes.
  friend void PrintTo(const DamagedBridge& c, std::ostream* os) { *os << c.label; }
};

void Hide(Bridge& bridge, const char* interface_name) {
  Bridge::Faults faults;
  faults.hidden_interfaces = {interface_name};
  bridge.SetFaults(faults);
}
void Heal(Bridge& bridge) { bridge.SetFaults({}); }

// Carries the proc from RemoveMakeDPX to RestoreMakeDPX, so the two must run in that order on the
// same bridge.
QBXProc g_removed = nullptr;
void RemoveMakeDPX(Bridge& bridge) {
  const auto& names = kKROInterfaceProcNames[kKROSlot_MakeDPX];
  g_removed = bridge.GetProc(KRO_INTERFACE_NAME, names.method, names.proc);
  // Registering null under an existing name takes the proc away while the rest of the engine
  // interface stays published.
  bridge.RegisterProc(KRO_INTERFACE_NAME, names.method, names.proc, nullptr);
}
void RestoreMakeDPX(Bridge& bridge) {
  const auto& names = kKROInterfaceProcNames[kKROSlot_MakeDPX];
  bridge.RegisterProc(KRO_INTERFACE_NAME, names.method, names.proc, g_removed);
}

class ModuleBridgeTest : public tintwell::test::HostTest, public ::testing::WithParamInterface<DamagedBridge> {};

}  // namespace

TEST_P(ModuleBridgeTest, FirstSetupReportsTheDamageAndALaterSetupStartsAfresh) {
  const DamagedBridge& c = GetParam();
  Bridge& bridge = host().bridge();
  // The damage has to be in place before setup, since global setup is what starts the client and
  // binds the engine.
  c.damage(bridge);
  EXPECT_EQ(converter().GlobalSetup(), c.setup_result);
  EXPECT_EQ(host().ErrorLog(), c.reported);
  // Setdown runs even where setup failed. A failed start can leave the lookup entry stored, and a
  // later start would then return at once without binding anything.
  EXPECT_EQ(converter().GlobalSetdown(), PF_Err_NONE);
  EXPECT_EQ(bridge.LiveObjects(), 0u) << bridge.DescribeLive();   // the client has given everything back

  c.repair(bridge);
  // Without this, the emptiness check below would still see the messages of the failed setup.
  host().ClearErrorLog();
  ASSERT_EQ(converter().GlobalSetup(), PF_Err_NONE);
  // The second module attaches to the client that is already running, so the live count stays at 2
  // instead of rising to 4.
  ASSERT_EQ(tonemap().GlobalSetup(), PF_Err_NONE);
  EXPECT_TRUE(host().ErrorLog().empty());
  EXPECT_EQ(bridge.LiveObjects(), 2u) << "the started client holds the two core errors, once";
  EXPECT_EQ(converter().GlobalSetdown(), PF_Err_NONE);
  // Two modules are attached, so the first setdown leaves the client running and the second stops
  // it: the count goes 2, 2, 0.
  EXPECT_EQ(bridge.LiveObjects(), 2u) << "stopped before the last user detached";
  EXPECT_EQ(tonemap().GlobalSetdown(), PF_Err_NONE);
  EXPECT_EQ(bridge.LiveObjects(), 0u) << bridge.DescribeLive();
}

// The rows differ in how far setup gets and what it can say. Hidden core procs and missing core
// errors fail without a log entry, a hidden memory interface is reported by name of the problem,
// and a missing engine proc gives the general message.
INSTANTIATE_TEST_SUITE_P(
    Damage, ModuleBridgeTest,
    ::testing::Values(
        DamagedBridge{"EngineProcMissing", RemoveMakeDPX, RestoreMakeDPX, PF_Err_INTERNAL_STRUCT_DAMAGED,
                      {"An unexpected error occurred."}},
        DamagedBridge{"CoreProcsHidden", [](Bridge& b) { Hide(b, QBX_CORE_INTERFACE); }, Heal,
                      PF_Err_INTERNAL_STRUCT_DAMAGED, {}},
        DamagedBridge{"CoreErrorsMissing",
                      [](Bridge& b) {
                        Bridge::Faults faults;
                        faults.core_errors_missing = true;
                        b.SetFaults(faults);
                      },
                      Heal, PF_Err_INTERNAL_STRUCT_DAMAGED, {}},
        DamagedBridge{"MemoryInterfaceHidden", [](Bridge& b) { Hide(b, QBX_MEMORY_INTERFACE); }, Heal,
                      PF_Err_INTERNAL_STRUCT_DAMAGED, {"Missing Interface"}},
        DamagedBridge{"NullUnregisterCount",
                      [](Bridge& b) {
                        // The one row whose first setup succeeds: the client also starts when the
                        // bridge gives no unregister counter.
                        Bridge::Faults faults;
                        faults.null_unregister_count = true;
                        b.SetFaults(faults);
                      },
                      Heal, PF_Err_NONE, {}}),
    [](const ::testing::TestParamInfo<DamagedBridge>& info) { return std::string(info.param.label); });
