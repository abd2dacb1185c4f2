// The module's exported entry points and the exported class RQSession. Everything else is hidden.
#pragma once

#include "host/sdk/EntryPoints.h"

#define TINTWELL_EXPORT __attribute__((visibility("default")))

extern "C" {
// Registration: calls the host's callback once per effect, converter first.
TINTWELL_EXPORT PF_Err PluginDataEntryFunction(void* host_ptr, RegisterEffectFn register_effect);
// Every command sent to a "Color Profile Converter" instance.
TINTWELL_EXPORT PF_Err EffectMainExtra(EffectCommand cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                       PF_EffectWorld* output, void* extra);
// Every command sent to a "HDR Highlight Compression" instance.
TINTWELL_EXPORT PF_Err ToneMapMain(EffectCommand cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                   PF_EffectWorld* output, void* extra);
}

// Exported for hosts that look for it; it has no data and no behaviour, and the module never uses it.
class TINTWELL_EXPORT RQSession {
 public:
  RQSession(const RQSession& other);
  virtual ~RQSession();
  RQSession& operator=(const RQSession& other);

 protected:
  RQSession();
};
