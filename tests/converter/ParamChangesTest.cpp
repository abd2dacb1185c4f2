// Changes of the converter's profile popups and the popup synchronisation that follows them (and the
// host's update-params-UI): choices, names, popup moves, the re-render flag and the project's dirty mark.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/sdk/Suites.h"
#include "tests/converter/ConverterFixture.h"
#include "tests/converter/IccFixtures.h"

namespace tintwell_test {
namespace {

const std::string kInstalled = "Installed Test Profile";

// A "PF Param Utils Suite" whose PF_UpdateParamUI fails on its first call only.
int g_update_calls = 0;
// This proc never reaches the host, so it moves no popup and adds nothing to the call log; tests
// read the counter instead and must set it to zero first.
PF_Err FailFirstUpdateParamUI(EffectRef, ParamIndex, const PF_ParamDef*) {
  return ++g_update_calls == 1 ? Err_BadParamIndex : PF_Err_NONE;
}
ParamUtilsSuiteV3 g_fail_first_suite{&FailFirstUpdateParamUI, {}};

// The base class stops the host in TearDown, which runs before the fixture's members are
// destroyed, so the profile folder outlives the host that uses it.
class ParamChangesTest : public ConverterTest {
 protected:
  // The profile is written before the host starts, so that it is already there when the engine
  // looks through the folder.
  void SetUp() override {
    dir_.Write("installed.icc", MakeRgbProfile(kInstalled));
    StartHost({dir_.path()});
  }
  // "Embedded" is the last item, so this count is also the popup value that picks it. Catalogue
  // entries take items 3 to count - 2: with 14 items, these are entries 0 to 9 at items 3 to 12.
  int16_t Choices(ParamIndex index) { return converter().param_defs.at(std::size_t(index)).popup.item_count; }
  // The count runs on for the whole project, so tests compare it before and after a step.
  int DirtyCount(corvane::EffectInstance& fx) { return fx.layer().composition().project().dirty_count(); }
  std::string EntryText(bool input_side, int32_t index) {
    const auto items = PopupItems(converter().param_defs.at(input_side ? PARAM_INPUT_PROFILE : PARAM_OUTPUT_PROFILE));
    return items.at(std::size_t(index) + 2);
  }

  TempDir dir_;
};

TEST_F(ParamChangesTest, PickingEmbeddedKeepsOnlyAChoiceThatHoldsEmbeddedBytes) {
  const std::vector<uint8_t> foreign = MakeRgbProfile("Only In The Project", 0, 2.6);
  struct Case {
    const char* what;
    ParamIndex index;
    int32_t before;        // -1, a catalogue index, or the side's embedded code
    int32_t after;
    bool shows_embedded;   // the popup ends on "Embedded"; otherwise on the item of `after`
  };
  const Case cases[] = {
      {"fresh input", PARAM_INPUT_PROFILE, -1, -1, false},
      {"input on entry 4", PARAM_INPUT_PROFILE, 4, 4, false},
      {"input kept embedded", PARAM_INPUT_PROFILE, -2, -2, true},
      {"fresh output", PARAM_OUTPUT_PROFILE, -1, -1, false},
      {"output on entry 0", PARAM_OUTPUT_PROFILE, 0, 0, false},
      {"output kept embedded", PARAM_OUTPUT_PROFILE, -3, -3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    corvane::EffectInstance& fx = NewConverter();
    const bool input = c.index == PARAM_INPUT_PROFILE;
    // A catalogue choice can be reached through the popup, while an embedded one needs a stored
    // record that brings its bytes along. A fresh instance is already on -1.
    if (c.before >= 0) {
      ASSERT_EQ(fx.PickPopup(c.index, c.before + 3), PF_Err_NONE);
    }
    if (c.before < -1) {
      // The input's bytes go into slot 1 under code -2 and the output's into slot 2 under code -3.
      // The profile is not installed, so re-setup has no catalogue entry to turn the choice into.
      ASSERT_EQ(fx.Resetup(input ? MakeFlatRecord(-2, -1, foreign, {}, "Saved") : MakeFlatRecord(-1, -3, {}, foreign, "", "Saved")),
                PF_Err_NONE);
    }
    const int16_t n = Choices(c.index);
    // The working space is item 1 and entry 4 is item 7, because two items come before the first
    // entry.
    const int32_t shown = c.shows_embedded ? n : c.after == -1 ? 1 : c.after + 3;
    // Clearing the log here leaves out the calls made while the starting state was set up.
    host().ClearCallLog();
    EXPECT_EQ(fx.PickPopup(c.index, n), PF_Err_NONE);
    const RecordFields r = Record(fx);
    EXPECT_EQ(input ? r.inputChoice : r.outputChoice, c.after);
    EXPECT_EQ(fx.PopupValue(c.index), shown);
    // The handler moves the popup; the synchronisation pushes it again unless the side is on the working space.
    const std::string call = "PF_UpdateParamUI index=" + std::to_string(c.index) + " value=" + std::to_string(shown);
    std::vector<std::string> expected = {call};
    if (c.after != -1) expected.push_back(call);
    EXPECT_EQ(UpdateParamUICalls(), expected);
    if (c.shows_embedded) {
      // The name from the saved record survives, because the side still uses the embedded profile
      // and not a catalogue entry.
      EXPECT_EQ(input ? r.inputName : r.outputName, "Saved");
    }
  }
}

// "Embedded" picked while the side's choice lies beyond its list (a record in memory form from
// elsewhere): the popup is moved by the one bounded mapping, so never to an item past the menu.
TEST_F(ParamChangesTest, PickingEmbeddedOnAChoiceBeyondTheListNeverMovesThePopupPastTheMenu) {
  // Choices is read in the loop header below, before the loop makes its own instance, so the
  // parameters must have been set up by then.
  NewConverter();
  for (const ParamIndex index : {PARAM_INPUT_PROFILE, PARAM_OUTPUT_PROFILE}) {
    // The first value is the lowest index past the list: with 14 items it is 10, and adding 3
    // would give item 13, which is no entry. The last lies near the top of the int32_t range.
    for (const int32_t beyond : {int32_t(Choices(index) - 4), int32_t(9999), int32_t(0x7FFFFFF0)}) {
      SCOPED_TRACE(std::to_string(index) + ": choice " + std::to_string(beyond));
      corvane::EffectInstance& fx = NewConverter();
      // The zero at offset 4 marks the record as being in memory form, so re-setup leaves the bad
      // choice in place for the pick to meet. Offsets 8 and 12 hold the input and output choices
      // in native order.
      std::vector<uint8_t> memory(548, 0);
      WriteNative32(memory, index == PARAM_INPUT_PROFILE ? 8 : 12, static_cast<uint32_t>(beyond));
      // With the other side on the working space, the calls counted below all belong to the side
      // under test.
      WriteNative32(memory, index == PARAM_INPUT_PROFILE ? 12 : 8, static_cast<uint32_t>(-1));
      ASSERT_EQ(fx.Resetup(memory), PF_Err_NONE);
      host().ClearCallLog();
      EXPECT_EQ(fx.PickPopup(index, Choices(index)), PF_Err_NONE);
      const RecordFields r = Record(fx);
      EXPECT_EQ(index == PARAM_INPUT_PROFILE ? r.inputChoice : r.outputChoice, -1);
      EXPECT_EQ(fx.PopupValue(index), 1);
      const std::string call = "PF_UpdateParamUI index=" + std::to_string(index) + " value=1";
      // A side that starts on -1 gets a single call in the test above; one whose choice lies past
      // the list gets two, both already on item 1.
      EXPECT_EQ(UpdateParamUICalls(), (std::vector<std::string>{call, call}));
    }
  }
}

TEST_F(ParamChangesTest, EitherEmbeddedCodeShowsEmbeddedOnEitherSide) {
  // A record whose sides name each other's slot: unusual, but sound.
  const std::vector<uint8_t> foreign = MakeRgbProfile("Only In The Project", 0, 2.6);
  corvane::EffectInstance& fx = NewConverter();
  ASSERT_EQ(fx.Resetup(MakeFlatRecord(-3, -2, foreign, foreign, "In", "Out")), PF_Err_NONE);
  ASSERT_EQ(Record(fx).inputChoice, -3);
  ASSERT_EQ(Record(fx).outputChoice, -2);
  EXPECT_EQ(fx.PopupValue(PARAM_INPUT_PROFILE), Choices(PARAM_INPUT_PROFILE));
  EXPECT_EQ(fx.PopupValue(PARAM_OUTPUT_PROFILE), Choices(PARAM_OUTPUT_PROFILE));
  // Picking "Embedded" keeps it.
  EXPECT_EQ(fx.PickPopup(PARAM_INPUT_PROFILE, Choices(PARAM_INPUT_PROFILE)), PF_Err_NONE);
  EXPECT_EQ(Record(fx).inputChoice, -3);
  EXPECT_EQ(fx.PopupValue(PARAM_INPUT_PROFILE), Choices(PARAM_INPUT_PROFILE));
  // Saving puts each side's bytes into its own slot.
  PF_Err err = -1;
  // Flatten sets err while the argument is evaluated, so it can only be checked after this line.
  const RecordFields stored = ParseRecord(fx.Flatten(&err), true);
  ASSERT_EQ(err, PF_Err_NONE);
  // The codes follow the bytes to their new slots: the input goes from -3 to -2 and the output
  // from -2 to -3.
  EXPECT_EQ(stored.inputChoice, -2);
  EXPECT_EQ(stored.outputChoice, -3);
}

TEST_F(ParamChangesTest, PickedEntriesRecordTheirMenuTextAndTheWorkingSpaceEmptiesIt) {
  corvane::EffectInstance& fx = NewConverter();
  ASSERT_EQ(fx.PickPopup(PARAM_INPUT_PROFILE, 3), PF_Err_NONE);
  RecordFields r = Record(fx);
  EXPECT_EQ(r.inputChoice, 0);
  EXPECT_EQ(r.inputName, kBuiltInProfiles[0]);
  const int32_t installed = CatalogueIndex(false, kInstalled);
  // A missing description gives -1, which would turn the pick below into item 2, not an entry.
  ASSERT_GE(installed, 0);
  ASSERT_EQ(fx.PickPopup(PARAM_OUTPUT_PROFILE, installed + 3), PF_Err_NONE);
  r = Record(fx);
  EXPECT_EQ(r.outputChoice, installed);
  EXPECT_EQ(r.outputName, kInstalled);
  // Picking on the output side must leave the name recorded for the input side alone.
  EXPECT_EQ(r.inputName, kBuiltInProfiles[0]);
  ASSERT_EQ(fx.PickPopup(PARAM_INPUT_PROFILE, 1), PF_Err_NONE);
  r = Record(fx);
  EXPECT_EQ(r.inputChoice, -1);
  EXPECT_EQ(r.inputName, "");
  EXPECT_EQ(r.outputName, kInstalled);
}

TEST_F(ParamChangesTest, AChangeOfEitherPopupRewritesBothNames) {
  corvane::EffectInstance& fx = NewConverter();
  // The description and gamma equal those of the installed file, which lets re-setup resolve both
  // embedded sides to the catalogue.
  const std::vector<uint8_t> installed = MakeRgbProfile(kInstalled);
  for (ParamIndex changed : {PARAM_OUTPUT_PROFILE, PARAM_INPUT_PROFILE}) {
    SCOPED_TRACE(changed);
    // Reopened with stale names: both sides resolve to the catalogue again.
    ASSERT_EQ(fx.Resetup(MakeFlatRecord(-2, -3, installed, installed, "Stale In", "Stale Out")), PF_Err_NONE);
    ASSERT_EQ(Record(fx).inputName, "Stale In");
    // The popup is set to the value it already shows, so the choices stay put and only the change
    // command itself can refresh the names.
    ASSERT_EQ(fx.PickPopup(changed, fx.PopupValue(changed)), PF_Err_NONE);
    const RecordFields r = Record(fx);
    EXPECT_EQ(r.inputName, kInstalled);
    EXPECT_EQ(r.outputName, kInstalled);
  }
}

TEST_F(ParamChangesTest, OnlyProfilePopupChangesAskForARenderAndMarkTheProject) {
  corvane::EffectInstance& fx = NewConverter();
  for (ParamIndex index = PARAM_INPUT_PROFILE; index < PARAM_COUNT; ++index) {
    SCOPED_TRACE(index);
    const bool profile = index == PARAM_INPUT_PROFILE || index == PARAM_OUTPUT_PROFILE;
    // The count is taken afresh for each parameter, so a mark left by an earlier one is not
    // counted again.
    const int dirty = DirtyCount(fx);
    host().ClearCallLog();
    // The same value again: even a change that ends on the same choice asks for a new render.
    EXPECT_EQ(fx.ChangeParam(index), PF_Err_NONE);
    EXPECT_EQ((fx.LastOut().reply_flags & PF_OutFlag_FORCE_RERENDER) != 0, profile);
    EXPECT_EQ(DirtyCount(fx) - dirty, profile ? 1 : 0);
    EXPECT_EQ(host().CountCalls("PF_SetProjectDirty"), profile ? 1u : 0u);
  }
}

// Item 7 is entry 4, so the input side is pushed once with value 7. The output side is on the
// working space and gets no call, and a mere refresh of the controls must not mark the project as
// changed.
TEST_F(ParamChangesTest, UpdateParamsUIPushesEachChosenSideOnce) {
  corvane::EffectInstance& fx = NewConverter();
  ASSERT_EQ(fx.PickPopup(PARAM_INPUT_PROFILE, 7), PF_Err_NONE);
  ASSERT_EQ(Record(fx).inputChoice, 4);
  ASSERT_EQ(Record(fx).outputChoice, -1);
  const int dirty = DirtyCount(fx);
  host().ClearCallLog();
  EXPECT_EQ(fx.UpdateParamsUI(), PF_Err_NONE);
  EXPECT_EQ(UpdateParamUICalls(), std::vector<std::string>{"PF_UpdateParamUI index=1 value=7"});
  EXPECT_EQ(DirtyCount(fx), dirty);
  EXPECT_EQ(host().CountCalls("AcquireSuite name=PF Param Utils Suite"), 1u);
  // The release count matches the acquire count, so the suite is not left held after the command.
  EXPECT_EQ(host().CountCalls("ReleaseSuite name=PF Param Utils Suite"), 1u);
}

TEST_F(ParamChangesTest, ARemovedProfileFallsBackToTheWorkingSpace) {
  corvane::EffectInstance& fx = NewConverter();
  const int32_t index = CatalogueIndex(true, kInstalled);
  ASSERT_GE(index, 0);
  std::filesystem::remove(dir_.path() / "installed.icc");
  // The instance keeps its state through this second setup; only the list behind the popups
  // changes, so the old item value no longer stands for the removed profile.
  ASSERT_EQ(converter().ParamsSetup(), PF_Err_NONE);   // the engine rescans its folders
  host().ClearCallLog();
  EXPECT_EQ(fx.PickPopup(PARAM_INPUT_PROFILE, index + 3), PF_Err_NONE);
  EXPECT_EQ(Record(fx).inputChoice, -1);
  EXPECT_EQ(Record(fx).inputName, "");
  EXPECT_EQ(fx.PopupValue(PARAM_INPUT_PROFILE), 1);
  // One call is enough: once the popup has been moved to item 1 the side is on the working space,
  // and the synchronisation has nothing to push.
  EXPECT_EQ(UpdateParamUICalls(), std::vector<std::string>{"PF_UpdateParamUI index=1 value=1"});
}

TEST_F(ParamChangesTest, ValuesOutsideTheListFallBackToTheWorkingSpace) {
  corvane::EffectInstance& fx = NewConverter();
  const int16_t n = Choices(PARAM_INPUT_PROFILE);
  // The values cover both ends: 0 and -5 lie below the first item, n - 1 is the item between the
  // entries and "Embedded", and n + 1 and 1000 lie past the menu. The value n is left out because
  // it is "Embedded".
  for (int32_t value : {int32_t(0), int32_t(-5), int32_t(n - 1), int32_t(n + 1), int32_t(1000)}) {
    SCOPED_TRACE(value);
    // Going back to entry 4 each time makes the fallback a real change, not a state left by the
    // previous value.
    ASSERT_EQ(fx.PickPopup(PARAM_INPUT_PROFILE, 7), PF_Err_NONE);
    EXPECT_EQ(fx.PickPopup(PARAM_INPUT_PROFILE, value), PF_Err_NONE);
    EXPECT_EQ(Record(fx).inputChoice, -1);
    EXPECT_EQ(Record(fx).inputName, "");
    EXPECT_EQ(fx.PopupValue(PARAM_INPUT_PROFILE), 1);
  }
}

TEST_F(ParamChangesTest, WithoutSequenceDataNothingIsTouched) {
  corvane::EffectInstance& fx = NewConverter();
  // The handle is kept so that it can be put back at the end; otherwise it would no longer belong
  // to the instance when StopHost checks for anything left alive.
  const HostHandle kept = fx.SequenceData();
  fx.SetSequenceData(nullptr);
  host().ClearCallLog();
  EXPECT_EQ(fx.ChangeParam(PARAM_INPUT_PROFILE), PF_Err_NONE);
  EXPECT_EQ(fx.UpdateParamsUI(), PF_Err_NONE);
  PF_Err err = -1;
  EXPECT_EQ(fx.DoDialog(&err), "Input Profile: Project Working Space\nOutput Profile: Project Working Space");
  EXPECT_EQ(err, PF_Err_NONE);
  EXPECT_TRUE(UpdateParamUICalls().empty());
  // The suite is given back even though there was no record to synchronise and no popup was
  // pushed.
  EXPECT_EQ(host().CountCalls("ReleaseSuite name=PF Param Utils Suite"), 2u);
  fx.SetSequenceData(kept);
}

TEST_F(ParamChangesTest, AFailingHandlerIsStillSynchronised) {
  corvane::EffectInstance& fx = NewConverter();
  ASSERT_EQ(fx.PickPopup(PARAM_INPUT_PROFILE, 7), PF_Err_NONE);
  // The counter is global and would carry over if the test ran again in the same process, and then
  // no call would fail.
  g_update_calls = 0;
  // The suite is swapped only after the first pick, which needs the host's own suite to succeed
  // and must not use up the one failure.
  host().ReplaceSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion, &g_fail_first_suite);
  const int dirty = DirtyCount(fx);
  // "Embedded" on a catalogue choice: the handler's popup move fails, the synchronisation still runs.
  EXPECT_EQ(fx.PickPopup(PARAM_INPUT_PROFILE, Choices(PARAM_INPUT_PROFILE)), PF_Err_NONE);
  host().ReplaceSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion, nullptr);
  // The first call is the handler's failed move and the second comes from the synchronisation. The
  // choice stays on entry 4, the project is marked once, and the command reports the later success
  // rather than the earlier error.
  EXPECT_EQ(g_update_calls, 2);
  EXPECT_EQ(Record(fx).inputChoice, 4);
  EXPECT_EQ(DirtyCount(fx) - dirty, 1);
}

TEST_F(ParamChangesTest, SuiteFailuresBecomeTheCommandsResult) {
  struct Case {
    const char* what;
    // Each case sets one fault on the host. The codes 33 and 34 differ, so the result shows which
    // call failed and that its code came through unchanged.
    std::function<void(corvane::HostFaults&)> fault;
    PF_Err result;
    const char* message;   // null: no message expected
    int dirty;
  };
  const Case cases[] = {
      {"no param utils suite", [](auto& f) { f.missing_suites.insert(kParamUtilsSuiteName); }, 516, "", 0},
      {"no advanced app suite", [](auto& f) { f.missing_suites.insert(kAdvAppSuiteName); }, 516,
       "Could not acquire advanced app suite", 0},
      {"popup update fails", [](auto& f) { f.update_param_ui_error = 33; }, 33, nullptr, 0},
      {"project dirty fails", [](auto& f) { f.set_project_dirty_error = 34; }, 34, nullptr, 0},
  };
  corvane::EffectInstance& fx = NewConverter();
  // The output side needs a catalogue choice here (item 4 is entry 1), because a side on the
  // working space is not pushed and the popup fault would never be met.
  ASSERT_EQ(fx.PickPopup(PARAM_OUTPUT_PROFILE, 4), PF_Err_NONE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int dirty = DirtyCount(fx);
    c.fault(host().faults());
    EXPECT_EQ(fx.ChangeParam(PARAM_OUTPUT_PROFILE), c.result);
    // Where the message is null, neither the flag nor the text is checked.
    if (c.message) {
      EXPECT_TRUE(fx.LastOut().reply_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
      EXPECT_EQ(fx.LastMessage(), c.message);
    }
    // Faults are cleared before the next case; otherwise the missing suite of the first case would
    // hide the later ones.
    host().ResetFaults();
    // Every case expects no new mark: a failure on the way keeps the project from being marked as
    // changed.
    EXPECT_EQ(DirtyCount(fx) - dirty, c.dirty);
  }
}

}  // namespace
}  // namespace tintwell_test
