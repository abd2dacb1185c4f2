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
  char items[64];
  char label[64];
  PF_ParamDef def;
  std::memset(&def, 0, sizeof def);
  def.param_type = PF_Param_POPUP;
  std::strcpy(def.name, "Menu");
  def.flags = PF_ParamFlag_SUPERVISE;
  std::strcpy(items, "One|Two|Three");
  def.u.pd.u_names = items;
  def.u.pd.num_choices = 3;
  def.u.pd.value = def.u.pd.dephault = 2;
  if (PF_Err err = in->inter.add_param(in->effect_ref, -1, &def)) return err;
  std::memset(items, 'X', sizeof items - 1);

  std::memset(&def, 0, sizeof def);
  def.param_type = PF_Param_CHECKBOX;
  std::strcpy(label, "Enable");
  def.u.bd.u_nameptr = label;
  def.u.bd.value = def.u.bd.dephault = 1;
  if (PF_Err err = in->inter.add_param(in->effect_ref, -1, &def)) return err;
  std::memset(label, 'Y', sizeof label - 1);

  std::memset(&def, 0, sizeof def);
  def.param_type = PF_Param_FLOAT_SLIDER;
  std::strcpy(def.name, "Amount");
  def.u.fs_d.value = 50.0;
  def.u.fs_d.dephault = 50.0f;
  if (PF_Err err = in->inter.add_param(in->effect_ref, -1, &def)) return err;
  out->num_params = 4;
  return PF_Err_NONE;
}

Handler ParamsHandler() {
  return [](PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef**, PF_LayerDef*, void*) {
    return cmd == PF_Cmd_PARAMS_SETUP ? AddProbeParams(in, out) : PF_Err_NONE;
  };
}

TEST_F(ProbeTest, AddParamKeepsCopiesOfTheTexts) {
  OnCommand(ParamsHandler());
  corvane::Effect& effect = probe();
  ASSERT_EQ(effect.params_setup_result, PF_Err_NONE);
  EXPECT_EQ(effect.num_params, 4);
  ASSERT_EQ(effect.param_defs.size(), 4u);
  EXPECT_EQ(effect.param_defs[0].param_type, PF_Param_LAYER);
  EXPECT_STREQ(effect.param_defs[1].u.pd.u_names, "One|Two|Three");
  EXPECT_STREQ(effect.param_defs[1].name, "Menu");
  EXPECT_STREQ(effect.param_defs[2].u.bd.u_nameptr, "Enable");
  corvane::EffectInstance& fx = NewProbe();
  EXPECT_EQ(fx.PopupValue(1), 2);
  EXPECT_TRUE(fx.CheckboxValue(2));
  EXPECT_DOUBLE_EQ(fx.FloatValue(3), 50.0);
  EXPECT_THROW(fx.SetCheckbox(1, true), std::out_of_range);   // a popup is not a checkbox
  EXPECT_THROW(fx.SetPopup(9, 1), std::out_of_range);
}

TEST_F(ProbeTest, AddParamFailsAtTheChosenCall) {
  OnCommand(ParamsHandler());
  host_->faults().add_param_fail_at = 2;
  host_->faults().add_param_fail_code = 7;
  corvane::Effect& effect = host_->GetEffect("CRVN Probe");
  ASSERT_EQ(effect.GlobalSetup(), PF_Err_NONE);
  EXPECT_EQ(effect.ParamsSetup(), 7);
  ASSERT_EQ(effect.param_defs.size(), 2u);   // the layer and the one added before the failure
  EXPECT_EQ(effect.num_params, 0);
  // Every later parameter setup counts its own calls.
  host_->faults().add_param_fail_at = 0;
  EXPECT_EQ(effect.ParamsSetup(), PF_Err_NONE);
  EXPECT_EQ(effect.param_defs.size(), 4u);
}

TEST_F(ProbeTest, CheckoutGivesTheCurrentValueAndHonoursFaults) {
  OnCommand(ParamsHandler());
  corvane::EffectInstance& fx = NewProbe();
  fx.SetPopup(1, 3);
  auto checkout = [&](PF_ParamIndex index, PF_ParamDef* def) {
    PF_Err result = PF_Err_NONE;
    RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
      result = in->inter.checkout_param(in->effect_ref, index, in->current_time, in->time_step, in->time_scale, def);
      if (result == PF_Err_NONE) in->inter.checkin_param(in->effect_ref, def);
      return PF_Err_NONE;
    });
    return result;
  };
  PF_ParamDef def{};
  EXPECT_EQ(checkout(1, &def), PF_Err_NONE);
  EXPECT_EQ(def.u.pd.value, 3);
  EXPECT_EQ(checkout(4, &def), PF_Err_INVALID_INDEX);
  EXPECT_EQ(checkout(-1, &def), PF_Err_INVALID_INDEX);
  host_->faults().checkout_param_errors[2] = 33;
  EXPECT_EQ(checkout(2, &def), 33);
  EXPECT_EQ(checkout(1, &def), PF_Err_NONE);
}

TEST_F(ProbeTest, ParameterLeftCheckedOutIsAMisuse) {
  OnCommand(ParamsHandler());
  corvane::EffectInstance& fx = NewProbe();
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    PF_ParamDef def;
    return in->inter.checkout_param(in->effect_ref, 1, 0, 1, 24, &def);
  });
  const auto misuses = host_->TakeMisuses();
  ASSERT_EQ(misuses.size(), 1u);
  EXPECT_NE(misuses[0].find("not checked in"), std::string::npos);
}

TEST_F(ProbeTest, HandlesAreCountedAndFaultsApply) {
  corvane::EffectInstance& fx = NewProbe();
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    PF_Handle h = in->utils->host_new_handle(548);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(host_->Live().handles, 1u);
    EXPECT_EQ(in->utils->host_get_handle_size(h), 548u);
    auto* block = static_cast<uint8_t*>(in->utils->host_lock_handle(h));
    EXPECT_EQ(block, *h);
    EXPECT_EQ(block[547], 0);   // new handles are cleared
    in->utils->host_unlock_handle(h);
    in->utils->host_dispose_handle(h);
    EXPECT_EQ(host_->Live().handles, 0u);
    in->utils->host_dispose_handle(h);   // twice: detected, nothing freed again
    return PF_Err_NONE;
  });
  EXPECT_EQ(host_->TakeMisuses().size(), 1u);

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
    SCOPED_TRACE(c.after ? *c.after : -1);
    host_->faults().new_handle_always_fails = c.always;
    host_->faults().new_handle_fails_after = c.after;
    std::vector<bool> got;
    std::vector<PF_Handle> made;
    RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
      for (int i = 0; i < 4; ++i) {
        PF_Handle h = in->utils->host_new_handle(16);
        got.push_back(h != nullptr);
        if (h) made.push_back(h);
      }
      for (PF_Handle h : made) in->utils->host_dispose_handle(h);
      return PF_Err_NONE;
    });
    EXPECT_EQ(got, c.expected);
  }
}

// A string table as the module hands it over.
struct FakeTable {
  KX_LocalizedStringEntry entries[4] = {
      {"$$$/KX/Tintwell/LStr/0000=About v%ld.%ld#{cr}#{cr}Text.", {0, 0, 0}},
      {"$$$/KX/Tintwell/LStr/0001=Input Profile", {0, 0, 0}},
      {"$$$/KX/Tintwell/LStr/0002=Info...", {0, 0, 0}},
      {nullptr, {~0ull, ~0ull, 0}},
  };
  KX_LocalizedStringTable table{"FX", 4, entries, 0};
};

TEST_F(ProbeTest, StringTableTextsByNumber) {
  corvane::EffectInstance& fx = NewProbe();
  FakeTable fake;
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    uint64_t var = reinterpret_cast<uintptr_t>(&fake.table);
    EXPECT_EQ(in->inter.lstr_register(&var, KX_LocalizedStringTableNumber), PF_Err_NONE);
    EXPECT_EQ(host_->Live().string_tables, 1u);
    EXPECT_STREQ(in->inter.lstr_get(var, 0, 0, 0), "About v%ld.%ld\n\nText.");
    EXPECT_STREQ(in->inter.lstr_get(var, 2, 0, 0), "Info...");
    EXPECT_STREQ(in->inter.lstr_get(var, 3, 0, 0), "");   // beyond the table: empty, not a crash
    uint64_t context = var;
    in->inter.lstr_release(&var);
    EXPECT_EQ(var, 0u);
    EXPECT_EQ(host_->Live().string_tables, 0u);
    EXPECT_STREQ(in->inter.lstr_get(context, 1, 0, 0), "");
    // The module's words are never touched.
    EXPECT_EQ(fake.entries[1].words[0], 0u);
    EXPECT_EQ(fake.entries[3].words[0], ~0ull);
    return PF_Err_NONE;
  });
  EXPECT_EQ(host_->TakeMisuses().size(), 2u);   // the two gets outside the table

  host_->faults().lstr_register_error = 21;
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    uint64_t var = reinterpret_cast<uintptr_t>(&fake.table);
    EXPECT_EQ(in->inter.lstr_register(&var, KX_LocalizedStringTableNumber), 21);
    EXPECT_EQ(var, reinterpret_cast<uintptr_t>(&fake.table));
    return PF_Err_NONE;
  });
  EXPECT_EQ(host_->Live().string_tables, 0u);
}

TEST_F(ProbeTest, MessageBuffersNeverOverflow) {
  corvane::EffectInstance& fx = NewProbe();
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData* out, PF_ParamDef**) {
    char buffer[300];
    std::memset(buffer, '#', sizeof buffer);
    const std::string long_text(400, 'a');
    in->utils->ansi.sprintf(buffer, "%s", long_text.c_str());
    EXPECT_EQ(std::strlen(buffer), 255u);
    EXPECT_EQ(buffer[256], '#');
    // A multibyte character across the limit is left out whole.
    std::string accents = std::string(254, 'b') + "\xC3\xA9" + "tail";
    in->utils->ansi.sprintf(buffer, "%s", accents.c_str());
    EXPECT_EQ(std::string(buffer), std::string(254, 'b'));
    // The string copy into the message text stops at its end.
    in->utils->ansi.strcpy(out->return_msg, long_text.c_str());
    EXPECT_EQ(std::strlen(out->return_msg), 255u);
    char small[16];
    in->utils->ansi.strcpy(small, "Info...");
    EXPECT_STREQ(small, "Info...");
    return PF_Err_NONE;
  });
  EXPECT_EQ(fx.LastMessage(), std::string(255, 'a'));
}

TEST_F(ProbeTest, AllNineSuitesAreServedAndCounted) {
  corvane::EffectInstance& fx = NewProbe();
  const std::pair<const char*, A_long> suites[] = {
      {kPFParamUtilsSuite, 3},    {kPFKXAdvAppSuite, 1},       {kPFEffectUISuite, 1},
      {kKXFXTextQBXSuite, 1},     {kPFEffectSequenceDataSuite, 1}, {kPFWorldSuite, 2},
      {kPFColorSettingsSuite, 3}, {kKXGPPFInterfaceSuite, 1},  {kKXGPLayerSuite, 11},
  };
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    for (auto [name, version] : suites) {
      SCOPED_TRACE(name);
      const void* suite = nullptr;
      EXPECT_EQ(in->pica_basicP->AcquireSuite(name, version, &suite), 0);
      EXPECT_NE(suite, nullptr);
    }
    EXPECT_EQ(host_->Live().suites, 9u);
    for (auto [name, version] : suites) EXPECT_EQ(in->pica_basicP->ReleaseSuite(name, version), 0);
    EXPECT_EQ(host_->Live().suites, 0u);
    const void* suite = &suite;
    EXPECT_NE(in->pica_basicP->AcquireSuite(kPFWorldSuite, 1, &suite), 0);   // wrong version
    EXPECT_EQ(suite, nullptr);
    return PF_Err_NONE;
  });
}

TEST_F(ProbeTest, SuiteFaults) {
  corvane::EffectInstance& fx = NewProbe();
  host_->faults().missing_suites.insert(kPFParamUtilsSuite);
  host_->faults().suite_error_with_pointer[kPFEffectUISuite] = 99;
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    const void* suite = &suite;
    EXPECT_NE(in->pica_basicP->AcquireSuite(kPFParamUtilsSuite, 3, &suite), 0);
    EXPECT_EQ(suite, nullptr);
    EXPECT_EQ(in->pica_basicP->AcquireSuite(kPFEffectUISuite, 1, &suite), 99);
    EXPECT_NE(suite, nullptr);
    EXPECT_EQ(host_->Live().suites, 0u);   // an acquisition that reported an error is not held
    in->pica_basicP->ReleaseSuite(kPFEffectUISuite, 1);   // allowed: the pointer was filled
    return PF_Err_NONE;
  });
  EXPECT_TRUE(host_->TakeMisuses().empty());

  host_->faults().no_basic_suite = true;
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    EXPECT_EQ(in->pica_basicP, nullptr);
    return PF_Err_NONE;
  });
  host_->faults().no_basic_suite = false;

  // A replaced suite is handed out instead of the host's.
  static PF_EffectUISuite1 replacement{[](PF_ProgPtr, const char*) -> PF_Err { return 1234; }};
  host_->ReplaceSuite(kPFEffectUISuite, 1, &replacement);
  host_->faults().suite_error_with_pointer.clear();
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    const void* suite = nullptr;
    EXPECT_EQ(in->pica_basicP->AcquireSuite(kPFEffectUISuite, 1, &suite), 0);
    EXPECT_EQ(static_cast<const PF_EffectUISuite1*>(suite)->PF_SetOptionsButtonName(in->effect_ref, "x"), 1234);
    in->pica_basicP->ReleaseSuite(kPFEffectUISuite, 1);
    in->pica_basicP->ReleaseSuite(kPFEffectUISuite, 1);   // once too often
    return PF_Err_NONE;
  });
  EXPECT_EQ(host_->TakeMisuses().size(), 1u);
}

// Calls one function of a suite inside a command of fx.
template <class Suite, class Fn>
PF_Err WithSuite(ProbeTest& test, corvane::EffectInstance& fx, const char* name, A_long version, Fn fn) {
  PF_Err result = PF_Err_NONE;
  RunInCommand(test, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    const void* suite = nullptr;
    if (in->pica_basicP->AcquireSuite(name, version, &suite) != 0) {
      result = -1;
      return PF_Err_NONE;
    }
    result = fn(in, static_cast<const Suite*>(suite));
    in->pica_basicP->ReleaseSuite(name, version);
    return PF_Err_NONE;
  });
  return result;
}

TEST_F(ProbeTest, ParamUtilsAdvAppEffectUIAndBridgeSuites) {
  OnCommand(ParamsHandler());
  corvane::EffectInstance& fx = NewProbe();
  host_->ClearCallLog();
  auto update = [&](PF_ParamIndex index, A_long value) {
    return WithSuite<PF_ParamUtilsSuite3>(*this, fx, kPFParamUtilsSuite, 3,
                                          [&](PF_InData* in, const PF_ParamUtilsSuite3* s) {
                                            PF_ParamDef def = fx.Param(1);
                                            def.u.pd.value = value;
                                            return s->PF_UpdateParamUI(in->effect_ref, index, &def);
                                          });
  };
  EXPECT_EQ(update(1, 3), PF_Err_NONE);
  EXPECT_EQ(fx.PopupValue(1), 3);
  EXPECT_EQ(host_->CountCalls("PF_UpdateParamUI index=1 value=3"), 1u);
  EXPECT_EQ(update(7, 1), PF_Err_INVALID_INDEX);
  host_->faults().update_param_ui_error = 41;
  EXPECT_EQ(update(1, 1), 41);
  EXPECT_EQ(fx.PopupValue(1), 3);

  corvane::Project* project = &fx.layer().composition().project();
  EXPECT_FALSE(project->dirty());
  auto dirty = [&] {
    return WithSuite<PF_KXAdvAppSuite1>(*this, fx, kPFKXAdvAppSuite, 1,
                                        [](PF_InData*, const PF_KXAdvAppSuite1* s) { return s->PF_SetProjectDirty(); });
  };
  EXPECT_EQ(dirty(), PF_Err_NONE);
  EXPECT_EQ(project->dirty_count(), 1);
  host_->faults().set_project_dirty_error = 42;
  EXPECT_EQ(dirty(), 42);
  EXPECT_EQ(project->dirty_count(), 1);

  auto name = [&](const char* text) {
    return WithSuite<PF_EffectUISuite1>(*this, fx, kPFEffectUISuite, 1, [&](PF_InData* in, const PF_EffectUISuite1* s) {
      return s->PF_SetOptionsButtonName(in->effect_ref, text);
    });
  };
  EXPECT_EQ(name("Info..."), PF_Err_NONE);
  EXPECT_EQ(fx.effect().options_button_name, "Info...");
  host_->faults().set_options_button_name_error = 43;
  EXPECT_EQ(name("Other"), 43);
  EXPECT_EQ(fx.effect().options_button_name, "Info...");

  QBXGetProcEntry entry = nullptr;
  WithSuite<KXFX_TextQBXSuite1>(*this, fx, kKXFXTextQBXSuite, 1, [&](PF_InData*, const KXFX_TextQBXSuite1* s) {
    entry = s->GetQBXProcEntry();
    return PF_Err_NONE;
  });
  EXPECT_EQ(entry, corvane::qbx::Bridge::LookupEntry());
}


TEST_F(ProbeTest, SequenceDataSuiteGivesTheInstanceHandle) {
  corvane::EffectInstance& fx = NewProbe();
  PF_Handle handle = host_->NewHandle(std::vector<uint8_t>{1, 2, 3});
  fx.SetSequenceData(handle);
  auto get = [&](PF_ConstHandle* place) {
    return WithSuite<PF_EffectSequenceDataSuite1>(
        *this, fx, kPFEffectSequenceDataSuite, 1,
        [&](PF_InData* in, const PF_EffectSequenceDataSuite1* s) { return s->PF_GetConstSequenceData(in->effect_ref, place); });
  };
  PF_ConstHandle got = nullptr;
  EXPECT_EQ(get(&got), PF_Err_NONE);
  EXPECT_EQ(got, reinterpret_cast<PF_ConstHandle>(handle));
  host_->faults().sequence_data_null = true;
  EXPECT_EQ(get(&got), PF_Err_NONE);
  EXPECT_EQ(got, nullptr);
  host_->faults().sequence_data_error = 44;
  EXPECT_EQ(get(&got), 44);
  host_->DisposeHandle(handle);
  fx.SetSequenceData(nullptr);
}

TEST_F(ProbeTest, WorldSuiteMakesEveryFormat) {
  corvane::EffectInstance& fx = NewProbe();
  struct Case {
    PF_PixelFormat format;
    A_long pixel_bytes;
  } cases[] = {{PF_PixelFormat_ARGB32, 4}, {PF_PixelFormat_ARGB64, 8}, {PF_PixelFormat_ARGB64_ALT, 8},
               {PF_PixelFormat_ARGB128, 16}, {PF_PixelFormat_ARGB128_ALT, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    WithSuite<PF_WorldSuite2>(*this, fx, kPFWorldSuite, 2, [&](PF_InData* in, const PF_WorldSuite2* s) {
      PF_EffectWorld world{};
      EXPECT_EQ(s->PF_NewWorld(in->effect_ref, 5, 3, true, c.format, &world), PF_Err_NONE);
      EXPECT_EQ(world.width, 5);
      EXPECT_EQ(world.height, 3);
      EXPECT_GE(world.rowbytes, 5 * c.pixel_bytes);
      EXPECT_EQ(host_->Live().worlds, 1u);
      PF_PixelFormat format = 0;
      EXPECT_EQ(s->PF_GetPixelFormat(&world, &format), PF_Err_NONE);
      EXPECT_EQ(format, c.format);
      EXPECT_EQ(in->utils->dispose_world(in->effect_ref, &world), PF_Err_NONE);
      EXPECT_EQ(host_->Live().worlds, 0u);
      return PF_Err_NONE;
    });
  }
  WithSuite<PF_WorldSuite2>(*this, fx, kPFWorldSuite, 2, [&](PF_InData* in, const PF_WorldSuite2* s) {
    PF_EffectWorld world{};
    EXPECT_NE(s->PF_NewWorld(in->effect_ref, 5, 3, true, PF_PixelFormat_INVALID, &world), PF_Err_NONE);
    EXPECT_EQ(host_->Live().worlds, 0u);
    EXPECT_EQ(s->PF_NewWorld(in->effect_ref, 2, 2, false, PF_PixelFormat_ARGB32, &world), PF_Err_NONE);
    host_->faults().pixel_format_override = PF_PixelFormat_INVALID;
    PF_PixelFormat format = 0;
    EXPECT_EQ(s->PF_GetPixelFormat(&world, &format), PF_Err_NONE);
    EXPECT_EQ(format, PF_PixelFormat_INVALID);
    EXPECT_EQ(s->PF_DisposeWorld(in->effect_ref, &world), PF_Err_NONE);
    EXPECT_NE(s->PF_DisposeWorld(in->effect_ref, &world), PF_Err_NONE);   // twice
    return PF_Err_NONE;
  });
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
    in->pica_basicP->AcquireSuite(kKXGPPFInterfaceSuite, 1, &pf);
    in->pica_basicP->AcquireSuite(kKXGPLayerSuite, 11, &layers);
    KXGP_LayerH layer = nullptr;
    EXPECT_EQ(static_cast<const KXGP_PFInterfaceSuite1*>(pf)->KXGP_GetEffectLayer(in->effect_ref, &layer), PF_Err_NONE);
    EXPECT_EQ(static_cast<const KXGP_LayerSuite11*>(layers)->KXGP_GetLayerParentComp(layer, &got), PF_Err_NONE);
    in->pica_basicP->ReleaseSuite(kKXGPLayerSuite, 11);
    in->pica_basicP->ReleaseSuite(kKXGPPFInterfaceSuite, 1);
    return PF_Err_NONE;
  });
  ASSERT_EQ(got, static_cast<QEM_CompItem*>(&comp));
  auto color = got->GetColorSettings();
  ASSERT_TRUE(color);
  EXPECT_EQ(color->workingGamma, OCH_KRO_WorkingGamma_2_4);
  EXPECT_TRUE(color->workingSpace.empty());
  EXPECT_FALSE(color->sceneReferredCompensation);

  host_->faults().layer_comp_error = 45;
  RunInCommand(*this, fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
    const void* layers = nullptr;
    in->pica_basicP->AcquireSuite(kKXGPLayerSuite, 11, &layers);
    QEM_CompItem* c = nullptr;
    EXPECT_EQ(static_cast<const KXGP_LayerSuite11*>(layers)->KXGP_GetLayerParentComp(
                  reinterpret_cast<KXGP_LayerH>(&fx.layer()), &c), 45);
    in->pica_basicP->ReleaseSuite(kKXGPLayerSuite, 11);
    return PF_Err_NONE;
  });
}

// The working-space profile object of the composition, its name and whether it is the empty profile.
struct WorkingSpace {
  PF_Err err = PF_Err_NONE;
  std::string name;
  bool empty = false;
};

WorkingSpace QueryWorkingSpace(ProbeTest& test, corvane::EffectInstance& fx) {
  WorkingSpace result;
  WithSuite<PF_ColorSettingsSuite3>(test, fx, kPFColorSettingsSuite, 3, [&](PF_InData*, const PF_ColorSettingsSuite3* s) {
    const OCH_KRO_Profile* profile = nullptr;
    result.err = s->PF_GetCompWorkingSpaceProfile(nullptr, &fx.layer().composition(), &profile);
    if (profile != nullptr) {
      EXPECT_EQ(test.host_->Live().color_profiles, 1u);
      result.empty = OCH_EqualKROIDs(profile->GetID(), KRO_EmptyProfile_ID);
      result.name = Xo_UTF16ToMBString(profile->GetName(), false);
      EXPECT_EQ(s->PF_DisposeProfile(profile), PF_Err_NONE);
    }
    return PF_Err_NONE;
  });
  return result;
}

TEST_F(ProbeTest, ColorSettingsSuiteHandsOutTheWorkingSpace) {
  corvane::EffectInstance& fx = NewProbe();
  WorkingSpace none = QueryWorkingSpace(*this, fx);
  EXPECT_EQ(none.err, PF_Err_NONE);
  EXPECT_TRUE(none.empty);

  corvane::ColorSettings settings;
  settings.working_space = "Display P3";
  fx.layer().composition().SetSettings(settings);
  WorkingSpace p3 = QueryWorkingSpace(*this, fx);
  EXPECT_EQ(p3.err, PF_Err_NONE);
  EXPECT_FALSE(p3.empty);
  EXPECT_EQ(p3.name, "Display P3");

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
