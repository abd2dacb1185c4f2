// The host's callbacks and suites as a module sees them, driven from inside real commands of the
// probe effect: parameters, handles, string tables, message buffers, suites and their faults.
#include <gtest/gtest.h>

#include <cstring>

#include "host/OCH.h"
#include "host/Xo.h"
#include "platform/host/Host.h"
#include "platform/qbx/Bridge.h"
#include "tests/platform/ProbeFixture.h"

namespace host_test {
namespace {

// Parameter setup of the probe: a popup, a checkbox and a float slider whose texts live in buffers
// that the "module" overwrites right after each add.
PF_Err AddProbeParams(PF_InData* in, PF_OutData* out) {
  // Both buffers are on the stack and gone when this function returns, so a host that kept the
  // pointers instead of the texts would fail the checks made after setup.
  char items[64];
  char label[64];
  PF_ParamDef def;
  // The one definition is reused for all three parameters and cleared before each, so no name,
  // flag or value carries over from the one before.
  std::memset(&def, 0, sizeof def);
  def.kind = PF_Param_POPUP;
  std::strcpy(def.name, "Menu");
  def.flags = PF_ParamFlag_SUPERVISE;
  std::strcpy(items, "One|Two|Three");
  def.popup.items = items;
  def.popup.item_count = 3;
  def.popup.value = def.popup.default_value = 2;
  // The first failed add ends the setup with the host's own code, before param_count is set below.
  // AddParamFailsAtTheChosenCall relies on both.
  if (PF_Err err = in->interact.add_param(in->effect, -1, &def)) return err;
  std::memset(items, 'X', sizeof items - 1);

  std::memset(&def, 0, sizeof def);
  def.kind = PF_Param_CHECKBOX;
  std::strcpy(label, "Enable");
  def.checkbox.label = label;
  def.checkbox.value = def.checkbox.default_value = 1;
  if (PF_Err err = in->interact.add_param(in->effect, -1, &def)) return err;
  std::memset(label, 'Y', sizeof label - 1);

  std::memset(&def, 0, sizeof def);
  def.kind = ParamKind_FloatSlider;
  std::strcpy(def.name, "Amount");
  def.slider.value = 50.0;
  def.slider.default_value = 50.0f;
  if (PF_Err err = in->interact.add_param(in->effect, -1, &def)) return err;
  // Three parameters were added, but the count includes the input layer at index 0, which makes 4.
  // The popup, checkbox and slider are therefore indices 1, 2 and 3.
  out->param_count = 4;
  return PF_Err_NONE;
}

// Answers only the parameter setup and reports success for every other command, so tests can
// create instances and run commands without further handling.
Handler ParamsHandler() {
  return [](EffectCommand cmd, PF_InData* in, PF_OutData* out, PF_ParamDef**, PF_EffectWorld*, void*) {
    return cmd == PF_Cmd_PARAMS_SETUP ? AddProbeParams(in, out) : PF_Err_NONE;
  };
}

TEST_F(ProbeTest, AddParamKeepsCopiesOfTheTexts) {
  OnCommand(ParamsHandler());
  corvane::Effect& effect = probe();
  ASSERT_EQ(effect.params_setup_result, PF_Err_NONE);
  // The module's count must agree with the host's list, where the layer comes first without having
  // been added by the module.
  EXPECT_EQ(effect.param_count, 4);
  ASSERT_EQ(effect.param_defs.size(), 4u);
  EXPECT_EQ(effect.param_defs[0].kind, ParamKind_Layer);
  EXPECT_STREQ(effect.param_defs[1].popup.items, "One|Two|Three");
  EXPECT_STREQ(effect.param_defs[1].name, "Menu");
  EXPECT_STREQ(effect.param_defs[2].checkbox.label, "Enable");
  corvane::EffectInstance& fx = NewProbe();
  EXPECT_EQ(fx.PopupValue(1), 2);
  EXPECT_TRUE(fx.CheckboxValue(2));
  EXPECT_DOUBLE_EQ(fx.FloatValue(3), 50.0);
  // Typed setters check the kind as well as the index: index 1 exists but is a popup, while index
  // 9 below does not exist at all.
  EXPECT_THROW(fx.SetCheckbox(1, true), std::out_of_range);   // a popup is not a checkbox
  EXPECT_THROW(fx.SetPopup(9, 1), std::out_of_range);
}

TEST_F(ProbeTest, AddParamFailsAtTheChosenCall) {
  OnCommand(ParamsHandler());
  // Calls are counted from 1: the popup is call 1 and is stored, the checkbox is call 2 and gets
  // code 7, and the slider is never reached.
  host_->faults().add_param_fail_at = 2;
  host_->faults().add_param_fail_code = 7;
  corvane::Effect& effect = host_->GetEffect("CRVN Probe");
  ASSERT_EQ(effect.GlobalSetup(), PF_Err_NONE);
  EXPECT_EQ(effect.ParamsSetup(), 7);
  ASSERT_EQ(effect.param_defs.size(), 2u);   // the layer and the one added before the failure
  // AddProbeParams returned before it wrote param_count, so the effect still has 0 although two
  // definitions are in the list.
  EXPECT_EQ(effect.param_count, 0);
  // Every later parameter setup counts its own calls.
  host_->faults().add_param_fail_at = 0;
  EXPECT_EQ(effect.ParamsSetup(), PF_Err_NONE);
  // Four and not six: a repeated setup starts its list afresh instead of adding to the two
  // definitions left by the failed one.
  EXPECT_EQ(effect.param_defs.size(), 4u);
}

TEST_F(ProbeTest, CheckoutGivesTheCurrentValueAndHonoursFaults) {
  OnCommand(ParamsHandler());
  corvane::EffectInstance& fx = NewProbe();
  fx.SetPopup(1, 3);
  // Runs one checkout inside a command and passes its result out through a local, while the
  // command itself reports success. Only a successful checkout is checked in again, since a
  // parameter left out is a misuse.
  auto checkout = [&](ParamIndex index, PF_ParamDef* def) {
    PF_Err result = PF_Err_NONE;
    RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
      result = in->interact.check_out_param(in->effect, index, in->time, in->time_step, in->time_scale, def);
      if (result == PF_Err_NONE) in->interact.check_in_param(in->effect, def);
      return PF_Err_NONE;
    });
    return result;
  };
  PF_ParamDef def{};
  EXPECT_EQ(checkout(1, &def), PF_Err_NONE);
  EXPECT_EQ(def.popup.value, 3);
  // Valid indices are 0 to 3, so 4 is the first one past the end.
  EXPECT_EQ(checkout(4, &def), Err_BadParamIndex);
  EXPECT_EQ(checkout(-1, &def), Err_BadParamIndex);
  // The fault is tied to parameter index 2. Index 1 must still work afterwards, which the last
  // check shows.
  host_->faults().checkout_param_errors[2] = 33;
  EXPECT_EQ(checkout(2, &def), 33);
  EXPECT_EQ(checkout(1, &def), PF_Err_NONE);
}

TEST_F(ProbeTest, ParameterLeftCheckedOutIsAMisuse) {
  OnCommand(ParamsHandler());
  corvane::EffectInstance& fx = NewProbe();
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    PF_ParamDef def;
    // Returns without a check-in on purpose. The host notices this itself and records one misuse
    // for the command.
    return in->interact.check_out_param(in->effect, 1, 0, 1, 24, &def);
  });
  const auto misuses = host_->TakeMisuses();
  ASSERT_EQ(misuses.size(), 1u);
  EXPECT_NE(misuses[0].find("not checked in"), std::string::npos);
}

TEST_F(ProbeTest, HandlesAreCountedAndFaultsApply) {
  corvane::EffectInstance& fx = NewProbe();
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    HostHandle h = in->utility->new_handle(548);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(host_->Live().handles, 1u);
    EXPECT_EQ(in->utility->handle_size(h), 548u);
    // Locking returns the address the handle points to, the same as *h, so code may use either
    // while the handle is alive. Byte 547 is the last of the 548.
    auto* block = static_cast<uint8_t*>(in->utility->lock_handle(h));
    EXPECT_EQ(block, *h);
    EXPECT_EQ(block[547], 0);   // new handles are cleared
    in->utility->unlock_handle(h);
    in->utility->dispose_handle(h);
    EXPECT_EQ(host_->Live().handles, 0u);
    in->utility->dispose_handle(h);   // twice: detected, nothing freed again
    return PF_Err_NONE;
  });
  // The second dispose is the only misuse. Taking the list here also keeps it out of any later
  // check.
  EXPECT_EQ(host_->TakeMisuses().size(), 1u);

  // The two faults are separate: one refuses every allocation, the other lets a number through
  // first. With after = 2, allocations 1 and 2 succeed and 3 and 4 return null; with 0 the first
  // one already fails.
  struct Case {
    bool always;
    std::optional<int> after;
    std::vector<bool> expected;   // success of four allocations
  } cases[] = {
      {false, std::nullopt, {true, true, true, true}},
      {true, std::nullopt, {false, false, false, false}},
      {false, 0, {false, false, false, false}},
      {false, 2, {true, true, false, false}},
  };
  for (const Case& c : cases) {
    // Prints the limit of the failing case, or -1 when the case has none.
    SCOPED_TRACE(c.after ? *c.after : -1);
    host_->faults().new_handle_always_fails = c.always;
    host_->faults().new_handle_fails_after = c.after;
    std::vector<bool> got;
    std::vector<HostHandle> made;
    RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
      for (int i = 0; i < 4; ++i) {
        HostHandle h = in->utility->new_handle(16);
        got.push_back(h != nullptr);
        // Only handles that were really made are kept for disposal, as the faults return null for
        // the others.
        if (h) made.push_back(h);
      }
      for (HostHandle h : made) in->utility->dispose_handle(h);
      return PF_Err_NONE;
    });
    EXPECT_EQ(got, c.expected);
  }
}

// A string table as the module hands it over.
struct FakeTable {
  // Each text follows a key and an equals sign, and lookups return only the part after it, with
  // each #{cr} turned into a newline. The last entry has no text, so asking for number 3 counts as
  // outside the table.
  StringTableEntry entries[4] = {
      {"$$$/KX/Tintwell/LStr/0000=About v%ld.%ld#{cr}#{cr}Text.", {0, 0, 0}},
      {"$$$/KX/Tintwell/LStr/0001=Input Profile", {0, 0, 0}},
      {"$$$/KX/Tintwell/LStr/0002=Info...", {0, 0, 0}},
      {nullptr, {~0ull, ~0ull, 0}},
  };
  StringTableDescriptor table{"FX", 4, entries, 0};
};

TEST_F(ProbeTest, StringTableTextsByNumber) {
  corvane::EffectInstance& fx = NewProbe();
  FakeTable fake;
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    // The variable goes in holding the address of the module's table and is passed by address,
    // because the host writes to it: after registration it is the context for lookups, and release
    // sets it to 0.
    uint64_t var = reinterpret_cast<uintptr_t>(&fake.table);
    EXPECT_EQ(in->interact.lstr_register(&var, kLocalizedStringTableNumber), PF_Err_NONE);
    EXPECT_EQ(host_->Live().string_tables, 1u);
    EXPECT_STREQ(in->interact.lstr_get(var, 0, 0, 0), "About v%ld.%ld\n\nText.");
    EXPECT_STREQ(in->interact.lstr_get(var, 2, 0, 0), "Info...");
    EXPECT_STREQ(in->interact.lstr_get(var, 3, 0, 0), "");   // beyond the table: empty, not a crash
    // Release clears var, so a copy is kept to show that a lookup with a released context gives an
    // empty string and not stale text.
    uint64_t context = var;
    in->interact.lstr_release(&var);
    EXPECT_EQ(var, 0u);
    EXPECT_EQ(host_->Live().string_tables, 0u);
    EXPECT_STREQ(in->interact.lstr_get(context, 1, 0, 0), "");
    // The module's words are never touched.
    EXPECT_EQ(fake.entries[1].words[0], 0u);
    EXPECT_EQ(fake.entries[3].words[0], ~0ull);
    return PF_Err_NONE;
  });
  // One is the lookup of number 3, the other the lookup through the released context. Neither
  // returned null, so the misuse list is the only sign of them.
  EXPECT_EQ(host_->TakeMisuses().size(), 2u);   // the two gets outside the table

  host_->faults().lstr_register_error = 21;
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    uint64_t var = reinterpret_cast<uintptr_t>(&fake.table);
    EXPECT_EQ(in->interact.lstr_register(&var, kLocalizedStringTableNumber), 21);
    // A failed registration leaves the variable as it was, still the table's address, and
    // registers nothing.
    EXPECT_EQ(var, reinterpret_cast<uintptr_t>(&fake.table));
    return PF_Err_NONE;
  });
  EXPECT_EQ(host_->Live().string_tables, 0u);
}

TEST_F(ProbeTest, MessageBuffersNeverOverflow) {
  corvane::EffectInstance& fx = NewProbe();
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData* out, PF_ParamDef**) {
    // Larger than the 256 bytes a message may take, and filled with a marker, so a write past the
    // limit changes a # instead of damaging the stack.
    char buffer[300];
    std::memset(buffer, '#', sizeof buffer);
    const std::string long_text(400, 'a');
    in->utility->text.format(buffer, "%s", long_text.c_str());
    // 400 characters are cut to 255 plus the terminator, which fills bytes 0 to 255. Byte 256 must
    // still hold the marker.
    EXPECT_EQ(std::strlen(buffer), 255u);
    EXPECT_EQ(buffer[256], '#');
    // A multibyte character across the limit is left out whole.
    std::string accents = std::string(254, 'b') + "\xC3\xA9" + "tail";
    // The accented letter takes two bytes, so 254 + 2 = 256 would pass the limit of 255. Cutting
    // between the two bytes would leave invalid UTF-8, so the text ends after 254.
    in->utility->text.format(buffer, "%s", accents.c_str());
    EXPECT_EQ(std::string(buffer), std::string(254, 'b'));
    // The string copy into the message text stops at its end.
    in->utility->text.copy(out->message, long_text.c_str());
    EXPECT_EQ(std::strlen(out->message), 255u);
    // The copy does not know the size of its target. This short text needs 8 of the 16 bytes, and
    // filling the rest up to the message limit would run past the array.
    char small[16];
    in->utility->text.copy(small, "Info...");
    EXPECT_STREQ(small, "Info...");
    return PF_Err_NONE;
  });
  // The text written to out->message during the command is what the instance reports after it,
  // here the 255 characters that fitted.
  EXPECT_EQ(fx.LastMessage(), std::string(255, 'a'));
}

TEST_F(ProbeTest, AllNineSuitesAreServedAndCounted) {
  corvane::EffectInstance& fx = NewProbe();
  const std::pair<const char*, int32_t> suites[] = {
      {kParamUtilsSuiteName, 3},    {kAdvAppSuiteName, 1},       {kEffectUISuiteName, 1},
      {kTextQBXSuiteName, 1},     {kSequenceDataSuiteName, 1}, {kWorldSuiteName, 2},
      {kColorSettingsSuiteName, 3}, {kPFInterfaceSuiteName, 1},  {kLayerSuiteName, 11},
  };
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    // All nine are held at the same time before any is released, so the live count must rise to 9
    // and then return to 0.
    for (auto [name, version] : suites) {
      SCOPED_TRACE(name);
      const void* suite = nullptr;
      EXPECT_EQ(in->basic_suite->acquire(name, version, &suite), 0);
      EXPECT_NE(suite, nullptr);
    }
    EXPECT_EQ(host_->Live().suites, 9u);
    for (auto [name, version] : suites) EXPECT_EQ(in->basic_suite->release(name, version), 0);
    EXPECT_EQ(host_->Live().suites, 0u);
    // Starts as a non-null pointer, so the null found after the failed call was written by the
    // host and is not just the initial value.
    const void* suite = &suite;
    EXPECT_NE(in->basic_suite->acquire(kWorldSuiteName, 1, &suite), 0);   // wrong version
    EXPECT_EQ(suite, nullptr);
    return PF_Err_NONE;
  });
}

TEST_F(ProbeTest, SuiteFaults) {
  corvane::EffectInstance& fx = NewProbe();
  // Two different failures: the first suite is simply not there and gives a null pointer, while
  // the second reports error 99 and still fills the pointer, which a module must not take for
  // success.
  host_->faults().missing_suites.insert(kParamUtilsSuiteName);
  host_->faults().suite_error_with_pointer[kEffectUISuiteName] = 99;
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    const void* suite = &suite;
    EXPECT_NE(in->basic_suite->acquire(kParamUtilsSuiteName, 3, &suite), 0);
    EXPECT_EQ(suite, nullptr);
    EXPECT_EQ(in->basic_suite->acquire(kEffectUISuiteName, 1, &suite), 99);
    EXPECT_NE(suite, nullptr);
    EXPECT_EQ(host_->Live().suites, 0u);   // an acquisition that reported an error is not held
    in->basic_suite->release(kEffectUISuiteName, 1);   // allowed: the pointer was filled
    return PF_Err_NONE;
  });
  // Neither the failed acquisitions nor the release after error 99 counts as a misuse, so a module
  // may release whenever it was given a pointer.
  EXPECT_TRUE(host_->TakeMisuses().empty());

  host_->faults().no_basic_suite = true;
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    EXPECT_EQ(in->basic_suite, nullptr);
    return PF_Err_NONE;
  });
  host_->faults().no_basic_suite = false;

  // A replaced suite is handed out instead of the host's.
  static EffectUISuiteV1 replacement{[](EffectRef, const char*) -> PF_Err { return 1234; }};
  // The host hands out this very object, which is static so that it outlives every command that
  // may still use it. Its function returns 1234, a value that shows whose suite was called.
  host_->ReplaceSuite(kEffectUISuiteName, 1, &replacement);
  // The error fault set for this suite above has to go first, or the acquisition below would
  // return 99 again.
  host_->faults().suite_error_with_pointer.clear();
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    const void* suite = nullptr;
    EXPECT_EQ(in->basic_suite->acquire(kEffectUISuiteName, 1, &suite), 0);
    EXPECT_EQ(static_cast<const EffectUISuiteV1*>(suite)->PF_SetOptionsButtonName(in->effect, "x"), 1234);
    in->basic_suite->release(kEffectUISuiteName, 1);
    in->basic_suite->release(kEffectUISuiteName, 1);   // once too often
    return PF_Err_NONE;
  });
  // One acquisition allows one release, so only the second release is recorded.
  EXPECT_EQ(host_->TakeMisuses().size(), 1u);
}

// Calls one function of a suite inside a command of fx.
template <class Suite, class Fn>
PF_Err WithSuite(ProbeTest& test, corvane::EffectInstance& fx, const char* name, int32_t version, Fn fn) {
  // The function's result is handed back through this local, while the command itself always
  // reports success, so an injected suite error is not mixed up with a failed command. If the
  // suite cannot be acquired, fn is not called and the result is -1.
  PF_Err result = PF_Err_NONE;
  RunInCommand(test, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    const void* suite = nullptr;
    if (in->basic_suite->acquire(name, version, &suite) != 0) {
      result = -1;
      return PF_Err_NONE;
    }
    result = fn(in, static_cast<const Suite*>(suite));
    in->basic_suite->release(name, version);
    return PF_Err_NONE;
  });
  return result;
}

TEST_F(ProbeTest, ParamUtilsAdvAppEffectUIAndBridgeSuites) {
  OnCommand(ParamsHandler());
  corvane::EffectInstance& fx = NewProbe();
  // Drops the calls logged while the instance was made, so the count further down covers only the
  // updates of this test.
  host_->ClearCallLog();
  auto update = [&](ParamIndex index, int32_t value) {
    return WithSuite<ParamUtilsSuiteV3>(*this, fx, kParamUtilsSuiteName, 3,
                                          [&](PF_InData* in, const ParamUtilsSuiteV3* s) {
                                            // Always a copy of parameter 1, whatever index is
                                            // passed. In the call with index 7 the definition is
                                            // therefore valid and only the index is wrong.
                                            PF_ParamDef def = fx.Param(1);
                                            def.popup.value = value;
                                            return s->PF_UpdateParamUI(in->effect, index, &def);
                                          });
  };
  EXPECT_EQ(update(1, 3), PF_Err_NONE);
  EXPECT_EQ(fx.PopupValue(1), 3);
  EXPECT_EQ(host_->CountCalls("PF_UpdateParamUI index=1 value=3"), 1u);
  EXPECT_EQ(update(7, 1), Err_BadParamIndex);
  host_->faults().update_param_ui_error = 41;
  EXPECT_EQ(update(1, 1), 41);
  // The failed update asked for 1, but the popup keeps the 3 set before: an error must leave the
  // value alone.
  EXPECT_EQ(fx.PopupValue(1), 3);

  corvane::Project* project = &fx.layer().composition().project();
  // The parameter update above has not marked the project as changed, so the dirty count below
  // starts from zero and comes from the suite call alone.
  EXPECT_FALSE(project->dirty());
  auto dirty = [&] {
    return WithSuite<AdvAppSuiteV1>(*this, fx, kAdvAppSuiteName, 1,
                                        [](PF_InData*, const AdvAppSuiteV1* s) { return s->PF_SetProjectDirty(); });
  };
  EXPECT_EQ(dirty(), PF_Err_NONE);
  EXPECT_EQ(project->dirty_count(), 1);
  host_->faults().set_project_dirty_error = 42;
  EXPECT_EQ(dirty(), 42);
  // Still 1, as a call that reports an error does not count as a change.
  EXPECT_EQ(project->dirty_count(), 1);

  auto name = [&](const char* text) {
    return WithSuite<EffectUISuiteV1>(*this, fx, kEffectUISuiteName, 1, [&](PF_InData* in, const EffectUISuiteV1* s) {
      return s->PF_SetOptionsButtonName(in->effect, text);
    });
  };
  EXPECT_EQ(name("Info..."), PF_Err_NONE);
  EXPECT_EQ(fx.effect().options_button_name, "Info...");
  host_->faults().set_options_button_name_error = 43;
  EXPECT_EQ(name("Other"), 43);
  // The name belongs to the effect, not to the instance, and a refused change keeps the earlier
  // one.
  EXPECT_EQ(fx.effect().options_button_name, "Info...");

  QBXGetProcEntry entry = nullptr;
  WithSuite<TextQBXSuiteV1>(*this, fx, kTextQBXSuiteName, 1, [&](PF_InData*, const TextQBXSuiteV1* s) {
    entry = s->bridge_entry();
    return PF_Err_NONE;
  });
  // The suite only passes on the bridge's own lookup function, so the two pointers must be equal.
  EXPECT_EQ(entry, corvane::qbx::Bridge::LookupEntry());
}


TEST_F(ProbeTest, SequenceDataSuiteGivesTheInstanceHandle) {
  corvane::EffectInstance& fx = NewProbe();
  HostHandle handle = host_->NewHandle(std::vector<uint8_t>{1, 2, 3});
  fx.SetSequenceData(handle);
  // The place is passed in by the caller, so a test can see whether the host wrote to it in each
  // of the cases below.
  auto get = [&](ConstHostHandle* place) {
    return WithSuite<SequenceDataSuiteV1>(
        *this, fx, kSequenceDataSuiteName, 1,
        [&](PF_InData* in, const SequenceDataSuiteV1* s) { return s->const_sequence_data(in->effect, place); });
  };
  ConstHostHandle got = nullptr;
  EXPECT_EQ(get(&got), PF_Err_NONE);
  // The suite gives the very handle set on the instance, only typed as const, and not a copy of
  // its data.
  EXPECT_EQ(got, reinterpret_cast<ConstHostHandle>(handle));
  host_->faults().sequence_data_null = true;
  EXPECT_EQ(get(&got), PF_Err_NONE);
  // Success with a null handle is a possible answer. got still held the handle from the first
  // call, so the host must have written the null.
  EXPECT_EQ(got, nullptr);
  host_->faults().sequence_data_error = 44;
  EXPECT_EQ(get(&got), 44);
  // This test made the handle and disposes it itself. The instance is then set to null so that it
  // does not keep a handle that is gone.
  host_->DisposeHandle(handle);
  fx.SetSequenceData(nullptr);
}

TEST_F(ProbeTest, WorldSuiteMakesEveryFormat) {
  corvane::EffectInstance& fx = NewProbe();
  // Four channels of 1, 2 or 4 bytes make 4, 8 or 16 bytes per pixel. The alternative formats have
  // the same size as their plain ones but must be reported back as themselves.
  struct Case {
    PixelFormat format;
    int32_t pixel_bytes;
  } cases[] = {{PixelFormat_ARGB8, 4}, {PixelFormat_ARGB16, 8}, {PixelFormat_ARGB16_Alt, 8},
               {PixelFormat_ARGBFloat, 16}, {PixelFormat_ARGBFloat_Alt, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    WithSuite<WorldSuiteV2>(*this, fx, kWorldSuiteName, 2, [&](PF_InData* in, const WorldSuiteV2* s) {
      PF_EffectWorld world{};
      EXPECT_EQ(s->new_world(in->effect, 5, 3, true, c.format, &world), PF_Err_NONE);
      EXPECT_EQ(world.width, 5);
      EXPECT_EQ(world.height, 3);
      // Rows may be padded, so this is only a lower bound: at 16 bytes per pixel, 5 pixels need at
      // least 80. Code must step by rowbytes, not by width.
      EXPECT_GE(world.rowbytes, 5 * c.pixel_bytes);
      EXPECT_EQ(host_->Live().worlds, 1u);
      PixelFormat format = 0;
      EXPECT_EQ(s->get_pixel_format(&world, &format), PF_Err_NONE);
      EXPECT_EQ(format, c.format);
      // A world made by the suite can also be disposed through the utility callbacks. The suite's
      // own dispose is used further down, and both work on the same registry.
      EXPECT_EQ(in->utility->dispose_world(in->effect, &world), PF_Err_NONE);
      EXPECT_EQ(host_->Live().worlds, 0u);
      return PF_Err_NONE;
    });
  }
  WithSuite<WorldSuiteV2>(*this, fx, kWorldSuiteName, 2, [&](PF_InData* in, const WorldSuiteV2* s) {
    PF_EffectWorld world{};
    // A refused format makes no world, so there is nothing to dispose afterwards.
    EXPECT_NE(s->new_world(in->effect, 5, 3, true, PixelFormat_Unknown, &world), PF_Err_NONE);
    EXPECT_EQ(host_->Live().worlds, 0u);
    EXPECT_EQ(s->new_world(in->effect, 2, 2, false, PixelFormat_ARGB8, &world), PF_Err_NONE);
    // The override changes only what is reported. The world stays an 8-bit one and is disposed
    // normally.
    host_->faults().pixel_format_override = PixelFormat_Unknown;
    PixelFormat format = 0;
    EXPECT_EQ(s->get_pixel_format(&world, &format), PF_Err_NONE);
    EXPECT_EQ(format, PixelFormat_Unknown);
    EXPECT_EQ(s->dispose_world(in->effect, &world), PF_Err_NONE);
    EXPECT_NE(s->dispose_world(in->effect, &world), PF_Err_NONE);   // twice
    return PF_Err_NONE;
  });
  // Only the second dispose is recorded; the refused format above returned an error without being
  // a misuse.
  EXPECT_EQ(host_->TakeMisuses().size(), 1u);
}

TEST_F(ProbeTest, LayerCompositionAndColorSettings) {
  corvane::EffectInstance& fx = NewProbe();
  corvane::Composition& comp = fx.layer().composition();
  corvane::ColorSettings settings;
  settings.working_gamma = OCH_KRO_WorkingGamma_2_4;
  settings.scene_referred = false;
  comp.SetSettings(settings);

  QEM_CompItem* got = nullptr;
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    const void* pf = nullptr;
    const void* layers = nullptr;
    in->basic_suite->acquire(kPFInterfaceSuiteName, 1, &pf);
    in->basic_suite->acquire(kLayerSuiteName, 11, &layers);
    HostLayerRef layer = nullptr;
    // A module gets from its effect to the composition in two steps: one suite turns the effect
    // into its layer, the other turns that layer into the composition.
    EXPECT_EQ(static_cast<const PFInterfaceSuiteV1*>(pf)->effect_layer(in->effect, &layer), PF_Err_NONE);
    EXPECT_EQ(static_cast<const LayerSuiteV11*>(layers)->layer_comp(layer, &got), PF_Err_NONE);
    in->basic_suite->release(kLayerSuiteName, 11);
    in->basic_suite->release(kPFInterfaceSuiteName, 1);
    return PF_Err_NONE;
  });
  // The cast makes both sides the same interface pointer, since the address of a base class can
  // differ from that of the whole object.
  ASSERT_EQ(got, static_cast<QEM_CompItem*>(&comp));
  auto color = got->GetColorSettings();
  ASSERT_TRUE(color);
  EXPECT_EQ(color->workingGamma, OCH_KRO_WorkingGamma_2_4);
  // Only gamma and scene referral were set, so the working space comes back as an empty string,
  // not as a missing settings object.
  EXPECT_TRUE(color->workingSpace.empty());
  EXPECT_FALSE(color->sceneReferredCompensation);

  host_->faults().layer_comp_error = 45;
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    const void* layers = nullptr;
    in->basic_suite->acquire(kLayerSuiteName, 11, &layers);
    QEM_CompItem* c = nullptr;
    // The layer reference is built from the layer itself here, so the other suite is not needed
    // and the error can only come from this call.
    EXPECT_EQ(static_cast<const LayerSuiteV11*>(layers)->layer_comp(
                  reinterpret_cast<HostLayerRef>(&fx.layer()), &c), 45);
    in->basic_suite->release(kLayerSuiteName, 11);
    return PF_Err_NONE;
  });
}

// The working-space profile object of the composition, its name and whether it is the empty profile.
struct WorkingSpace {
  PF_Err err = PF_Err_NONE;
  std::string name;
  bool empty = false;
};

// Asks for the profile inside a command and copies out what the tests need. A profile belongs to
// the caller until it is disposed, so its id and name are read first, and nothing of it is kept in
// the result.
WorkingSpace QueryWorkingSpace(ProbeTest& test, corvane::EffectInstance& fx) {
  WorkingSpace result;
  WithSuite<ColorSettingsSuiteV3>(test, fx, kColorSettingsSuiteName, 3, [&](PF_InData*, const ColorSettingsSuiteV3* s) {
    const OCH_KRO_Profile* profile = nullptr;
    result.err = s->comp_working_space_profile(nullptr, &fx.layer().composition(), &profile);
    if (profile != nullptr) {
      // Exactly one profile is alive between the query and the dispose, which also shows that
      // earlier queries left none behind.
      EXPECT_EQ(test.host_->Live().color_profiles, 1u);
      result.empty = OCH_EqualKROIDs(profile->GetID(), KRO_EmptyProfile_ID);
      result.name = Xo_UTF16ToMBString(profile->GetName(), false);
      EXPECT_EQ(s->dispose_profile(profile), PF_Err_NONE);
    }
    return PF_Err_NONE;
  });
  return result;
}

TEST_F(ProbeTest, ColorSettingsSuiteHandsOutTheWorkingSpace) {
  corvane::EffectInstance& fx = NewProbe();
  WorkingSpace none = QueryWorkingSpace(*this, fx);
  EXPECT_EQ(none.err, PF_Err_NONE);
  // A composition without a working space still gives a profile object, the one with the empty
  // profile's id. Callers have to compare ids and cannot rely on a null pointer.
  EXPECT_TRUE(none.empty);

  corvane::ColorSettings settings;
  settings.working_space = "Display P3";
  fx.layer().composition().SetSettings(settings);
  WorkingSpace p3 = QueryWorkingSpace(*this, fx);
  EXPECT_EQ(p3.err, PF_Err_NONE);
  EXPECT_FALSE(p3.empty);
  EXPECT_EQ(p3.name, "Display P3");

  // An unknown name is accepted by the settings and fails only when the profile is asked for. The
  // error log then names the profile, and no profile object is left alive.
  settings.working_space = "No Such Profile";
  fx.layer().composition().SetSettings(settings);
  WorkingSpace missing = QueryWorkingSpace(*this, fx);
  EXPECT_NE(missing.err, PF_Err_NONE);
  ASSERT_FALSE(host_->ErrorLog().empty());
  EXPECT_NE(host_->ErrorLog().back().find("No Such Profile"), std::string::npos);
  EXPECT_EQ(host_->Live().color_profiles, 0u);
}

}  // namespace
}  // namespace host_test
