// The converter's reaction to a change of one of its profile popups.
#pragma once

#include "host/sdk/Records.h"

// Records the picked profile popup item as the side's choice, moves the popup back when the item
// cannot be honoured, rewrites both sides' names and asks for a new render. Other parameters: nothing.
PF_Err UserChangedParam(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EffectWorld* output,
                        ParamIndex changed_index);

// Shows a new value in a popup through "PF Param Utils Suite" (PF_UpdateParamUI on a copy of its definition).
PF_Err SetProfilePopupValue(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], ParamIndex index,
                            int32_t value);
