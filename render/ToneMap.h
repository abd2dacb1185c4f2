// "HDR Highlight Compression": its parameter, its smart render and the per-depth compression.
#pragma once

#include "host/sdk/CommandExtras.h"
#include "host/sdk/Records.h"

enum : ParamIndex { TONEMAP_PARAM_AMOUNT = 1, TONEMAP_PARAM_COUNT = 2 };

PF_Err ToneMapParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EffectWorld* output);
PF_Err ToneMapSmartRender(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                          PF_SmartRenderExtra* extra);

// Compress the highlights of the input in the working space and blend the result with the input by
// amount (0 to 1) into the output. Failures leave as exceptions (integer PF_Err or engine errors).
void CompressHighlights8(PF_InData* in_data, PF_OutData* out_data, const PF_EffectWorld& input, float amount,
                         PF_EffectWorld& output);
void CompressHighlights16(PF_InData* in_data, PF_OutData* out_data, const PF_EffectWorld& input, float amount,
                          PF_EffectWorld& output);
void CompressHighlightsFloat(PF_InData* in_data, PF_OutData* out_data, const PF_EffectWorld& input, float amount,
                             PF_EffectWorld& output);
