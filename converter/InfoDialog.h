// The converter's "Info..." text: which profiles an instance really uses.
#pragma once

#include <string>

#include "host/sdk/Records.h"

// The two lines of the Info text, before it is fitted to the message field.
std::string MakeInfoText(const PF_InData* in_data);

// Writes the Info text, cut at a character boundary to the 255 bytes the message field holds, into
// out_data->message. Sets no flag; a missing record reads as a new instance.
PF_Err DoInfoDialog(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EffectWorld* output);
