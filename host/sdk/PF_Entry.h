// The module's exported entry points and the registration callback the host passes.
#pragma once

#include "host/sdk/PF_Commands.h"
#include "host/sdk/PF_Records.h"

// The host's registration callback: one call per effect the module offers.
typedef PF_Err (*PF_RegisterEffectCallback)(void* host_ptr, const char* name_key, const char* match_name,
                                            const char* category_key, const char* entry_point_name,
                                            A_long kind, A_long api_major, A_long api_minor,
                                            A_long reserved_info);

// The kind of module entry: 'eFKT'.
enum : A_long { PF_PluginKind_Effect = 0x65464B54 };
enum : A_long { PF_PLUG_IN_API_MAJOR = 13, PF_PLUG_IN_API_MINOR = 28 };

extern "C" {
typedef PF_Err (*PF_PluginDataEntryFunc)(void* host_ptr, PF_RegisterEffectCallback register_effect);
typedef PF_Err (*PF_EffectEntryFunc)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                     PF_LayerDef* output, void* extra);
}
