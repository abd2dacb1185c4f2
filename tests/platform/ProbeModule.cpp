// A minimal effect module for tests of the host runtime: it registers one effect whose entry point
// forwards every command to a handler the test installs, so the test acts as the module.
#include "host/sdk/EntryPoints.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

typedef PF_Err (*ProbeHandler)(EffectCommand cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                               PF_EffectWorld* output, void* extra);

namespace {
ProbeHandler g_handler = nullptr;
}

PROBE_EXPORT void ProbeSetHandler(ProbeHandler handler) { g_handler = handler; }

PROBE_EXPORT PF_Err ProbeMain(EffectCommand cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                              PF_EffectWorld* output, void* extra) {
  return g_handler ? g_handler(cmd, in_data, out_data, params, output, extra) : PF_Err_NONE;
}

PROBE_EXPORT PF_Err PluginDataEntryFunction(void* host_ptr, RegisterEffectFn register_effect) {
  return register_effect(host_ptr, "$$$/Probe/Name=Host Probe", "CRVN Probe", "$$$/Probe/Category=Testing",
                         "ProbeMain", kEffectKind, kEffectApiMajor, kEffectApiMinor, 0);
}
