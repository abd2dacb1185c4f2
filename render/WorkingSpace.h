// The engine profile of the project working space of the composition that holds the effect's layer.
#pragma once

#include "engine/KRO.h"
#include "host/sdk/Records.h"

class QEM_CompItem;

// The composition of the effect's layer. Result: the first error of the suite acquisitions and queries.
PF_Err GetEffectComp(const PF_InData* in_data, PF_OutData* out_data, QEM_CompItem** comp);

// Stores the working-space profile (or the default profile of the composition's working gamma when no
// working space is set) with one reference that the caller gives back. Throws an integer PF_Err or an
// engine error; nothing is stored then.
void GetWorkingSpaceProfile(const PF_InData* in_data, PF_OutData* out_data, KROProfile* profile);
