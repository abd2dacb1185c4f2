// The module's exported entry points and the registration callback the host passes.
#pragma once

#include "host/sdk/Commands.h"
#include "host/sdk/Records.h"

// The host's registration callback: one call per effect the module offers.
typedef PF_Err (*RegisterEffectFn)(void* host_ptr, const char* name_key, const char* match_name,
                                   const char* category_key, const char* entry_point_name, int32_t kind,
                                   int32_t api_major, int32_t api_minor, int32_t reserved_info);

// The kind of module entry, 'eFKT', and the effect API version the module is built for.
inline constexpr int32_t kEffectKind = 0x65464B54;
inline constexpr int32_t kEffectApiMajor = 13;
inline constexpr int32_t kEffectApiMinor = 28;

extern "C" {
typedef PF_Err (*PluginDataEntryFn)(void* host_ptr, RegisterEffectFn register_effect);
typedef PF_Err (*EffectEntryFn)(EffectCommand cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                PF_EffectWorld* output, void* extra);
}
