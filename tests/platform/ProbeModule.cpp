// A minimal effect module for tests of the host runtime: it registers one effect whose entry point
// forwards every command to a handler the test installs, so the test acts as the module.
#include "host/sdk/PF_Entry.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

typedef PF_Err (*ProbeHandler)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                               PF_LayerDef* output, void* extra);

namespace {
ProbeHandler g_handler = nullptr;
}

PROBE_EXPORT void ProbeSetHandler(ProbeHandler handler) { g_handler = handler; }

PROBE_EXPORT PF_Err ProbeMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                              PF_LayerDef* output, void* extra) {
  return g_handler ? g_handler(cmd, in_data, out_data, params, output, extra) : PF_Err_NONE;
}

PROBE_EXPORT PF_Err PluginDataEntryFunction(void* host_ptr, PF_RegisterEffectCallback register_effect) {
  return register_effect(host_ptr, "$$$/Probe/Name=Host Probe", "CRVN Probe", "$$$/Probe/Category=Testing",
                         "ProbeMain", PF_PluginKind_Effect, PF_PLUG_IN_API_MAJOR, PF_PLUG_IN_API_MINOR, 0);
}
