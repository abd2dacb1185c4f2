// Both entry points as the host calls them: the range check, codes without a handler, the about text,
// the converter's sequence setdown and the guard that keeps every exception inside the module.
#include <cstring>
#include <stdexcept>

#include "tests/plugin/ModuleFixture.h"

namespace plugin_test {
namespace {

using corvane::Effect;

class DispatchTest : public ModuleTest {
 protected:
};

TEST_F(DispatchTest, CodesOutsideTheRangeTouchNoRecord) {
  // Records full of garbage: any access to them before the range check would show or crash.
  PF_InData in_data;
  PF_OutData out_data;
  std::memset(&in_data, 0xA5, sizeof in_data);
  std::memset(&out_data, 0x5A, sizeof out_data);
  const PF_InData in_before = in_data;
  const PF_OutData out_before = out_data;
  auto* params = reinterpret_cast<PF_ParamDef**>(uintptr_t{0xBAD0});
  auto* world = reinterpret_cast<PF_EffectWorld*>(uintptr_t{0xBAD1});
  auto* extra = reinterpret_cast<void*>(uintptr_t{0xBAD2});
  host_->ClearCallLog();
  for (Effect* effect : {converter_, tonemap_}) {
    for (EffectCommand cmd : {-1, 25, 26, 1000, INT32_MIN, INT32_MAX}) {
      SCOPED_TRACE(effect->match_name + " command " + std::to_string(cmd));
      EXPECT_EQ(effect->entry(cmd, &in_data, &out_data, params, world, extra), PF_Err_NONE);
      EXPECT_EQ(std::memcmp(&in_data, &in_before, sizeof in_data), 0);
      EXPECT_EQ(std::memcmp(&out_data, &out_before, sizeof out_data), 0);
    }
  }
  EXPECT_EQ(ModuleCalls(), std::vector<std::string>{});
}

TEST_F(DispatchTest, CodesWithoutHandlerAreAnsweredWithNoneAndDoNothing) {
  std::vector<EffectCommand> common = {2, 10, 11, 12, 15, 16, 17, 18, 19, 20, 21, 22};
  std::vector<EffectCommand> tonemap_only = {5, 6, 7, 8, 9, 13, 14};
  corvane::EffectInstance& hdr = host_->NewInstance("VRNT HDR ToneMap");
  corvane::EffectInstance& cpc = host_->NewInstance("VRNT Tintwell");
  ASSERT_EQ(hdr.LastErr(), PF_Err_NONE);
  ASSERT_EQ(cpc.LastErr(), PF_Err_NONE);
  // The HDR instance gets a handle of its own, which none of its commands may touch.
  HostHandle handle = host_->NewHandle(16);
  hdr.SetSequenceData(handle);
  const corvane::LiveCounts before = host_->Live();

  struct Case {
    corvane::EffectInstance* instance;
    std::vector<EffectCommand> codes;
  } cases[] = {{&cpc, common}, {&hdr, common}, {&hdr, tonemap_only}};
  PF_UserChangedParamExtra change{1};
  for (const Case& c : cases) {
    for (EffectCommand cmd : c.codes) {
      SCOPED_TRACE(c.instance->effect().match_name + " command " + std::to_string(cmd));
      host_->ClearCallLog();
      EXPECT_EQ(c.instance->Send(cmd, cmd == PF_Cmd_USER_CHANGED_PARAM ? &change : nullptr), PF_Err_NONE);
      EXPECT_EQ(ModuleCalls(), std::vector<std::string>{});
      EXPECT_EQ(c.instance->LastOut().reply_flags, 0);
      EXPECT_STREQ(c.instance->LastOut().message, "");
    }
  }
  EXPECT_TRUE(host_->IsHandleAlive(handle)) << "the HDR effect disposed of a handle";
  EXPECT_EQ(host_->Live().total(), before.total());
  hdr.SetSequenceData(nullptr);
  host_->DisposeHandle(handle);
}

TEST_F(DispatchTest, AboutShowsNameVersionAndDescription) {
  struct Case {
    Effect* effect;
    const char* text;
  } cases[] = {
      {converter_, "Color Profile Converter, v1.0\n\nConvert an image between color spaces using ICC profiles."},
      {tonemap_, "HDR Highlight Compression, v1.0\n\nCompress highlight values in high-dynamic-range images."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.effect->match_name);
    PF_Err err = -1;
    // Without global data the text cannot come from the string table; the same words are shown.
    EXPECT_EQ(c.effect->About(&err), c.text);
    EXPECT_EQ(err, PF_Err_NONE);
    ASSERT_EQ(c.effect->GlobalSetup(), PF_Err_NONE);
    host_->ClearCallLog();
    EXPECT_EQ(c.effect->About(&err), c.text);
    EXPECT_EQ(err, PF_Err_NONE);
    EXPECT_EQ(host_->CountCalls("lstr_get number=" + std::to_string(c.effect == converter_ ? 0 : 11)), 1u);
  }
}

// A string table whose about text holds other directives is shown as text, never used as a format.
const char* g_about_text = nullptr;
const char* FixedAboutText(uint64_t, int32_t, int32_t, int32_t) { return g_about_text; }

TEST_F(DispatchTest, AboutPrintsOnlyTheVersionDirectives) {
  ASSERT_EQ(converter_->GlobalSetup(), PF_Err_NONE);
  auto saved = host_->interact_callbacks().lstr_get;
  host_->interact_callbacks().lstr_get = &FixedAboutText;
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"Name, v%ld.%ld", "Name, v1.0"},
      {"100%% v%ld", "100% v1"},
      {"Name %s v%ld.%ld", "Name %s v%ld.%ld"},
      {"Name %n%n%ld", "Name %n%n%ld"},
      {"v%ld.%ld.%ld", "v%ld.%ld.%ld"},
      {"trailing %", "trailing %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    g_about_text = c.text;
    EXPECT_EQ(converter_->About(), c.shown);
  }
  host_->interact_callbacks().lstr_get = saved;
}

TEST_F(DispatchTest, SequenceSetdownDisposesTheHandleAndClearsTheField) {
  Effect& effect = *converter_;
  ASSERT_EQ(effect.EnsureSetup(), PF_Err_NONE);
  corvane::EffectInstance& instance = host_->DefaultComposition().AddLayer("plain").AddEffect(effect, false);
  HostHandle handle = host_->NewHandle(548);
  instance.SetSequenceData(handle);
  host_->ClearCallLog();
  EXPECT_EQ(instance.SequenceSetdown(), PF_Err_NONE);
  EXPECT_FALSE(host_->IsHandleAlive(handle));
  EXPECT_EQ(instance.SequenceData(), nullptr);
  EXPECT_EQ(host_->CountCalls("dispose_handle"), 1u);

  // Without sequence data there is nothing to dispose of.
  host_->ClearCallLog();
  EXPECT_EQ(instance.Send(PF_Cmd_SEQUENCE_SETDOWN), PF_Err_NONE);
  EXPECT_EQ(host_->CountCalls("dispose_handle"), 0u);

  // The field of PF_InData is cleared, so that nothing later in the command can reach the handle.
  PF_InData in_data{};
  PF_OutData out_data{};
  in_data.utility = &host_->util_callbacks();
  in_data.sequence_data = host_->NewHandle(548);
  HostHandle direct = in_data.sequence_data;
  EXPECT_EQ(effect.entry(PF_Cmd_SEQUENCE_SETDOWN, &in_data, &out_data, nullptr, nullptr, nullptr), PF_Err_NONE);
  EXPECT_EQ(in_data.sequence_data, nullptr);
  EXPECT_FALSE(host_->IsHandleAlive(direct));
}

// Callbacks that throw: the entry point's guard turns every kind of exception into a result.
enum class Throw { Integer, Standard, Other };
Throw g_throw = Throw::Integer;
void ThrowingDispose(HostHandle) {
  switch (g_throw) {
    case Throw::Integer: throw PF_Err(77);
    case Throw::Standard: throw std::runtime_error("dispose went wrong");
    case Throw::Other: throw 3.5;
  }
}

TEST_F(DispatchTest, NoExceptionReachesTheHost) {
  ASSERT_EQ(converter_->EnsureSetup(), PF_Err_NONE);
  corvane::EffectInstance& instance = host_->DefaultComposition().AddLayer("plain").AddEffect(*converter_, false);
  auto saved = host_->util_callbacks().dispose_handle;
  struct Case {
    Throw kind;
    PF_Err result;
    std::size_t reported;
  } cases[] = {{Throw::Integer, 77, 0}, {Throw::Standard, PF_Err_INTERNAL_STRUCT_DAMAGED, 1},
               {Throw::Other, PF_Err_INTERNAL_STRUCT_DAMAGED, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    host_->ClearErrorLog();
    HostHandle handle = host_->NewHandle(548);
    instance.SetSequenceData(handle);
    g_throw = c.kind;
    host_->util_callbacks().dispose_handle = &ThrowingDispose;
    EXPECT_EQ(instance.Send(PF_Cmd_SEQUENCE_SETDOWN), c.result);
    host_->util_callbacks().dispose_handle = saved;
    EXPECT_EQ(host_->ErrorLog().size(), c.reported);
    instance.SetSequenceData(nullptr);
    host_->DisposeHandle(handle);
  }
}

}  // namespace
}  // namespace plugin_test
