// Global setup and setdown of both effects, and the module's attachment to the interface bridge.
#pragma once

#include "host/sdk/Records.h"

// Global setup: string table, global data block with the profile catalogue, bridge attach, the
// converter's options button, version and capability flags. converter is false for the HDR effect.
PF_Err GlobalSetup(bool converter, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                   PF_EffectWorld* output);
// Global setdown: takes down what global setup made and detaches from the bridge.
PF_Err GlobalSetdown(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EffectWorld* output);

// The first attach (a module-wide atomic count) starts the bridge client through "KXFX Text QBX Suite";
// out_data, when given, receives the message for a missing suite.
PF_Err AttachBridge(PF_InData* in_data, PF_OutData* out_data);
// The last detach stops the bridge client.
PF_Err DetachBridge();

// Names the effect's options button through "PF Effect UI Suite".
PF_Err SetOptionsButtonName(PF_InData* in_data, PF_OutData* out_data, const char* name);
