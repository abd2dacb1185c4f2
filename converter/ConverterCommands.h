// The converter's state commands as the dispatcher calls them: one function per command, each with the
// arguments of the entry point, each turning what its handler throws into the command's result.
#pragma once

#include "host/sdk/Records.h"

PF_Err ConverterParamsSetupCommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                   PF_EffectWorld* output, void* extra);          // 4
PF_Err ConverterSequenceSetupCommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                     PF_EffectWorld* output, void* extra);        // 5
PF_Err ConverterSequenceResetupCommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                       PF_EffectWorld* output, void* extra);      // 6
PF_Err ConverterSequenceFlattenCommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                       PF_EffectWorld* output, void* extra);      // 7
PF_Err ConverterDoDialogCommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                PF_EffectWorld* output, void* extra);             // 9
// extra is the host's PF_UserChangedParamExtra; null is taken as a change of no profile popup.
PF_Err ConverterUserChangedParamCommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                        PF_EffectWorld* output, void* extra);     // 13
PF_Err ConverterUpdateParamsUICommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                      PF_EffectWorld* output, void* extra);       // 14
