// A host with the probe module loaded: the test's handler answers every command of the probe effect.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/host/Host.h"

namespace host_test {

using Handler = std::function<PF_Err(EffectCommand cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[],
                                     PF_EffectWorld* output, void* extra)>;

class ProbeTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;   // setdowns, then no live object and no misuse

  // Installs the handler of every later command (GLOBAL_SETUP and PARAMS_SETUP included).
  void OnCommand(Handler handler);
  // The probe effect, global and params setup sent.
  corvane::Effect& probe();
  corvane::EffectInstance& NewProbe();

  std::unique_ptr<corvane::Host> host_;
};

// Runs body inside one command of a fresh probe instance (the command DO_DIALOG), with its records.
PF_Err RunInCommand(ProbeTest& test, corvane::EffectInstance& instance,
                    const std::function<PF_Err(PF_InData*, PF_OutData*, PF_ParamDef**)>& body);

}  // namespace host_test
