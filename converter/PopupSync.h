// Bringing the converter's profile popups in line with its sequence data after a parameter change
// or when the host asks for the parameter UI, and marking the project as changed.
#pragma once

#include "host/sdk/Records.h"

// Sets each profile popup from its side's choice (an entry, or "Embedded"; the working space leaves the
// popup as it is), then, when the command asked for a new render, marks the project as changed.
PF_Err SyncProfilePopups(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[]);
