// Global setup and setdown of both effects: the bridge attach count, the global data block, the
// options button, version and flags, and every failure path.
#include "platform/qbx/Bridge.h"
#include "tests/plugin/ModuleFixture.h"

namespace plugin_test {
namespace {

using corvane::Effect;

constexpr const char* kTextQBXSuite = "KXFX Text QBX Suite";

class GlobalSetupTest : public ModuleTest {
 protected:
  // Bridge client starts: each one asks the suite for the bridge's lookup entry once.
  std::size_t Starts() const { return host_->CountCalls("GetQBXProcEntry"); }
  // The started client holds the bridge's core errors; a stopped one holds nothing of the bridge.
  bool ClientHoldsBridgeObjects() { return host_->bridge().LiveObjects() != 0; }
};

TEST_F(GlobalSetupTest, FirstSetupStartsTheBridgeAndLastSetdownStopsIt) {
  ASSERT_EQ(converter_->GlobalSetup(), PF_Err_NONE);
  EXPECT_TRUE(ClientHoldsBridgeObjects());
  ASSERT_EQ(tonemap_->GlobalSetup(), PF_Err_NONE);
  ASSERT_EQ(converter_->GlobalSetdown(), PF_Err_NONE);
  EXPECT_EQ(Starts(), 1u);
  EXPECT_TRUE(ClientHoldsBridgeObjects()) << "stopped while the HDR effect still uses it";
  EXPECT_EQ(converter_->global_data, nullptr);
  ASSERT_EQ(tonemap_->GlobalSetdown(), PF_Err_NONE);
  EXPECT_FALSE(ClientHoldsBridgeObjects()) << host_->bridge().DescribeLive();
  EXPECT_EQ(Starts(), 1u);

  // A new first user starts it again.
  ASSERT_EQ(tonemap_->GlobalSetup(), PF_Err_NONE);
  EXPECT_EQ(Starts(), 2u);
}

TEST_F(GlobalSetupTest, VersionFlagsAndOptionsButtonOfEachEffect) {
  struct Case {
    Effect* effect;
    OutFlags reply_flags;
    const char* button;
    std::size_t button_calls;
  } cases[] = {{converter_, 0x6000470, "Info...", 1}, {tonemap_, 0x2000440, "", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.effect->match_name);
    host_->ClearCallLog();
    ASSERT_EQ(c.effect->GlobalSetup(), PF_Err_NONE);
    EXPECT_EQ(c.effect->reply_flags, c.reply_flags);
    EXPECT_EQ(c.effect->reply_flags2, 0x8001448);
    EXPECT_EQ(c.effect->effect_version, 0x80601u);
    EXPECT_EQ(c.effect->options_button_name, c.button);
    EXPECT_EQ(host_->CountCalls("PF_SetOptionsButtonName"), c.button_calls);
    EXPECT_STREQ(c.effect->global_setup_out.message, "");
    const GlobalDataBlock* block = Block(*c.effect);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->tag, kGlobalDataTag);
    EXPECT_NE(block->stringTable, 0u);
    EXPECT_NE(block->inputList, nullptr);
    EXPECT_NE(block->outputList, nullptr);
    EXPECT_EQ(host_->CountCalls("lstr_register number=4235"), 1u);
  }
  // Each effect has a block and lists of its own.
  EXPECT_NE(Block(*converter_), Block(*tonemap_));
  EXPECT_NE(Block(*converter_)->inputList, Block(*tonemap_)->inputList);
}

TEST_F(GlobalSetupTest, StringTableOrBlockFailureCannotInitialize) {
  struct Case {
    const char* what;
    void (*fault)(corvane::HostFaults&);
    PF_Err result;
  } cases[] = {
      {"lstr_register fails", [](corvane::HostFaults& f) { f.lstr_register_error = 21; }, 21},
      {"new handle fails", [](corvane::HostFaults& f) { f.new_handle_always_fails = true; }, PF_Err_OUT_OF_MEMORY},
  };
  for (const Case& c : cases) {
    for (Effect* effect : {converter_, tonemap_}) {
      SCOPED_TRACE(std::string(c.what) + ", " + effect->match_name);
      host_->ResetFaults();
      c.fault(host_->faults());
      EXPECT_EQ(effect->GlobalSetup(), c.result);
      host_->ResetFaults();
      EXPECT_EQ(effect->global_setup_out.reply_flags, PF_OutFlag_DISPLAY_ERROR_MESSAGE);
      EXPECT_STREQ(effect->global_setup_out.message, "Tintwell could not be initialized.");
      EXPECT_EQ(effect->global_setup_out.reply_flags2, 0);
      EXPECT_EQ(effect->global_setup_out.effect_version, 0u);
      EXPECT_EQ(effect->global_data, nullptr);
      EXPECT_EQ(Starts(), 0u);
      // Nothing of the failed setup is left: no string table, no handle.
      EXPECT_EQ(host_->Live().total(), 0u) << host_->Describe();
      EXPECT_EQ(effect->GlobalSetdown(), PF_Err_NONE);
    }
  }
}

TEST_F(GlobalSetupTest, MissingBridgeSuiteFailsOnceAndIsNotRetried) {
  host_->faults().missing_suites.insert(kTextQBXSuite);
  EXPECT_EQ(converter_->GlobalSetup(), Err_SuiteMissing);
  host_->ResetFaults();
  EXPECT_EQ(converter_->global_setup_out.reply_flags, PF_OutFlag_DISPLAY_ERROR_MESSAGE);
  EXPECT_STREQ(converter_->global_setup_out.message, "Not able to acquire KXFX Suite.");
  EXPECT_EQ(converter_->global_setup_out.reply_flags2, 0);
  EXPECT_EQ(converter_->global_setup_out.effect_version, 0u);
  EXPECT_EQ(converter_->global_data, nullptr);
  EXPECT_EQ(converter_->About(), "Color Profile Converter, v1.0\n\nConvert an image between color spaces using "
                                 "ICC profiles.");

  // The attach count is taken: the HDR setup does not try the suite again, and the engine cannot be
  // reached through a client that never started.
  host_->ClearCallLog();
  host_->ClearErrorLog();
  EXPECT_EQ(tonemap_->GlobalSetup(), PF_Err_INTERNAL_STRUCT_DAMAGED);
  EXPECT_EQ(host_->CountCalls(std::string("AcquireSuite name=") + kTextQBXSuite), 0u);
  EXPECT_EQ(host_->ErrorLog(), std::vector<std::string>{"couldn't init CKRO"});
  EXPECT_EQ(tonemap_->global_data, nullptr);
  EXPECT_EQ(tonemap_->global_setup_out.reply_flags, 0);

  EXPECT_EQ(converter_->GlobalSetdown(), PF_Err_NONE);
  EXPECT_EQ(tonemap_->GlobalSetdown(), PF_Err_NONE);
}

// A bridge suite that hands out no lookup entry: the client cannot start.
QBXGetProcEntry NoEntry() { return nullptr; }
const TextQBXSuiteV1 kSuiteWithoutEntry = {&NoEntry};

TEST_F(GlobalSetupTest, BridgeClientThatCannotStartGives512WithoutMessage) {
  host_->ReplaceSuite(kTextQBXSuite, 1, &kSuiteWithoutEntry);
  EXPECT_EQ(tonemap_->GlobalSetup(), PF_Err_INTERNAL_STRUCT_DAMAGED);
  host_->ReplaceSuite(kTextQBXSuite, 1, nullptr);
  EXPECT_EQ(tonemap_->global_setup_out.reply_flags, 0);
  EXPECT_STREQ(tonemap_->global_setup_out.message, "");
  EXPECT_EQ(tonemap_->global_data, nullptr);
  EXPECT_EQ(host_->CountCalls(std::string("ReleaseSuite name=") + kTextQBXSuite), 1u);
}

TEST_F(GlobalSetupTest, OptionsButtonFailureLeavesACompleteBlock) {
  struct Case {
    const char* what;
    void (*fault)(corvane::HostFaults&);
    PF_Err result;
    OutFlags reply_flags;
    const char* message;
  } cases[] = {
      {"the call fails", [](corvane::HostFaults& f) { f.set_options_button_name_error = 33; }, 33, 0x4000030, ""},
      {"the suite is missing", [](corvane::HostFaults& f) { f.missing_suites.insert("PF Effect UI Suite"); },
       Err_SuiteMissing, 0x4000030 | PF_OutFlag_DISPLAY_ERROR_MESSAGE, "Not able to acquire KXFX Suite."},
      {"the suite comes with an error",
       [](corvane::HostFaults& f) { f.suite_error_with_pointer["PF Effect UI Suite"] = 5; }, Err_SuiteMissing,
       0x4000030 | PF_OutFlag_DISPLAY_ERROR_MESSAGE, "Not able to acquire KXFX Suite."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.fault(host_->faults());
    EXPECT_EQ(converter_->GlobalSetup(), c.result);
    host_->ResetFaults();
    EXPECT_EQ(converter_->global_setup_out.reply_flags, c.reply_flags);
    EXPECT_STREQ(converter_->global_setup_out.message, c.message);
    EXPECT_EQ(converter_->global_setup_out.reply_flags2, 0);
    EXPECT_EQ(converter_->global_setup_out.effect_version, 0u);
    ASSERT_NE(Block(*converter_), nullptr);
    EXPECT_EQ(Block(*converter_)->tag, kGlobalDataTag);
    // The setdown takes the complete block down.
    EXPECT_EQ(converter_->GlobalSetdown(), PF_Err_NONE);
    EXPECT_EQ(host_->Live().total(), 0u) << host_->Describe();
  }
}

TEST_F(GlobalSetupTest, SetdownWithoutCompleteBlockOnlyDetaches) {
  ASSERT_EQ(tonemap_->GlobalSetup(), PF_Err_NONE);
  ASSERT_TRUE(ClientHoldsBridgeObjects());

  // A block that never became complete: nothing of it is released or disposed of.
  HostHandle handle = host_->NewHandle(sizeof(GlobalDataBlock));
  auto* block = static_cast<GlobalDataBlock*>(*handle);
  *block = GlobalDataBlock{0, 0x1234, nullptr, nullptr};
  converter_->global_data = handle;
  host_->ClearCallLog();
  EXPECT_EQ(converter_->GlobalSetdown(), PF_Err_NONE);
  EXPECT_TRUE(host_->IsHandleAlive(handle));
  EXPECT_EQ(block->stringTable, 0x1234u);
  EXPECT_EQ(host_->CountCalls("lstr_release"), 0u);
  EXPECT_EQ(host_->CountCalls("dispose_handle"), 0u);
  // The detach took the count from 1 to 0: the client stopped, though the HDR effect is still set up.
  EXPECT_FALSE(ClientHoldsBridgeObjects());
  converter_->global_data = nullptr;
  host_->DisposeHandle(handle);

  // A setdown with no handle at all does the same; the count never goes below zero.
  EXPECT_EQ(converter_->GlobalSetdown(), PF_Err_NONE);
  EXPECT_EQ(tonemap_->GlobalSetdown(), PF_Err_NONE);
  host_->ClearCallLog();
  ASSERT_EQ(converter_->GlobalSetup(), PF_Err_NONE);
  EXPECT_EQ(Starts(), 1u) << "the next first user starts the client again";
}

}  // namespace
}  // namespace plugin_test
