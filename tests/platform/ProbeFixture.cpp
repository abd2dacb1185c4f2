/*
 * Routes the commands of the loaded probe module to a handler that a test can replace at any time.
 * SetUp creates the host, loads the module and gives it a plain function that forwards to one
 * shared handler. TearDown clears that handler before shutting the host down, then checks that no
 * host objects are left.
 */
#include "tests/platform/ProbeFixture.h"

#include <dlfcn.h>

namespace host_test {
namespace {

Handler g_handler;

PF_Err Trampoline(EffectCommand cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_EffectWorld* output,
                  void* extra) {
  // With no handler installed, commands succeed without doing anything.
  return g_handler ? g_handler(cmd, in, out, params, output, extra) : PF_Err_NONE;
}

using SetHandlerFn = void (*)(PF_Err (*)(EffectCommand, PF_InData*, PF_OutData*, PF_ParamDef**, PF_EffectWorld*, void*));

}  // namespace

void ProbeTest::SetUp() {
  g_handler = nullptr;
  host_ = std::make_unique<corvane::Host>(corvane::HostOptions{});
  ASSERT_EQ(host_->LoadModule(PROBE_MODULE_PATH), PF_Err_NONE);
  // RTLD_NOLOAD only finds a module that is already loaded, so this must follow LoadModule.
  void* module = dlopen(PROBE_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  auto set_handler = reinterpret_cast<SetHandlerFn>(dlsym(module, "ProbeSetHandler"));
  ASSERT_NE(set_handler, nullptr);
  set_handler(&Trampoline);
  dlclose(module);   // the host keeps its own reference
}

void ProbeTest::TearDown() {
  // Handlers may capture the test's locals, which are gone by now; a test whose handler holds
  // resources sends the setdowns itself (host_->Shutdown()) before it ends.
  g_handler = nullptr;
  // The host is null if its constructor threw in SetUp.
  if (!host_) return;
  host_->ResetFaults();
  host_->Shutdown();
  EXPECT_EQ(host_->Live().total(), 0u) << host_->Describe();
  host_.reset();
  g_handler = nullptr;
}

void ProbeTest::OnCommand(Handler handler) { g_handler = std::move(handler); }

corvane::Effect& ProbeTest::probe() {
  corvane::Effect& effect = host_->GetEffect("CRVN Probe");
  effect.EnsureSetup();
  return effect;
}

corvane::EffectInstance& ProbeTest::NewProbe() { return host_->NewInstance("CRVN Probe"); }

PF_Err RunInCommand(ProbeTest& test, corvane::EffectInstance& instance,
                    const std::function<PF_Err(PF_InData*, PF_OutData*, PF_ParamDef**)>& body) {
  test.OnCommand([&](EffectCommand cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_EffectWorld*, void*) {
    return cmd == PF_Cmd_DO_DIALOG ? body(in, out, params) : PF_Err_NONE;
  });
  PF_Err err = instance.Send(PF_Cmd_DO_DIALOG);
  // The handler refers to body, so it is removed before returning; a handler installed earlier is
  // not restored.
  test.OnCommand(nullptr);
  return err;
}

}  // namespace host_test
