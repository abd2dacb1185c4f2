// The converter's per-frame settings and the per-depth conversion of one frame.
#pragma once

#include <cstdint>

#include "converter/ProfileCatalogue.h"
#include "converter/SequenceData.h"
#include "host/sdk/Records.h"

struct ConversionSettings {
  uint32_t intent;                  // ICC rendering intent: 0 perceptual, 1 relative, 2 saturation, 3 absolute
  ProfileChoice inputChoice;
  bool linearizeInput;
  ProfileChoice outputChoice;
  bool linearizeOutput;
  bool blackPointCompensation;
  uint32_t sceneReferredMode;       // 1 project setting, 2 on, 3 off
};

// Convert every row of the input world into the output world through one engine transform and copy
// the input's alpha over the result. The sequence record is read only, never past its end.
// Failures leave as exceptions: an integer PF_Err, or a standard exception (engine or bridge errors).
void ConvertPixels8(PF_InData* in_data, PF_OutData* out_data, const SequenceRecordView& sequence,
                    const ConversionSettings& settings, const PF_EffectWorld& input, PF_EffectWorld& output);
void ConvertPixels16(PF_InData* in_data, PF_OutData* out_data, const SequenceRecordView& sequence,
                     const ConversionSettings& settings, const PF_EffectWorld& input, PF_EffectWorld& output);
void ConvertPixelsFloat(PF_InData* in_data, PF_OutData* out_data, const SequenceRecordView& sequence,
                        const ConversionSettings& settings, const PF_EffectWorld& input, PF_EffectWorld& output);
