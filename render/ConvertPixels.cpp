// One frame of the converter: the choices and options become one engine transform, every row goes
// through it from the input world straight into the output world, and the input's alpha is kept.
#include "render/ConvertPixels.h"

#include <cstring>
#include <span>

#include "engine/KROEngine.h"
#include "host/OCH.h"
#include "plugin/GlobalData.h"
#include "render/AlphaRow.h"
#include "render/RenderSupport.h"
#include "render/WorkingSpace.h"

namespace {

// Given to the engine in place of the bytes of an empty embedded slot, so that it never sees null.
constexpr uint8_t kNoBytes[1] = {0};

// The engine profile a choice names, with its own reference, or an empty scope for "no profile".
KROProfileScope ResolveProfile(PF_InData* in_data, PF_OutData* out_data, ProfileChoice choice,
                               const ProfileCatalogueList* list, const SequenceRecordView& sequence) {
  KROProfileScope profile;
  if (choice == kChoiceWorkingSpace) {
    GetWorkingSpaceProfile(in_data, out_data, profile.put());
    return profile;
  }
  if (choice >= 0) {
    const Pelkit::UTF16String* description = CatalogueEntry(list, choice);
    if (!description || description->empty()) return profile;   // a separator, or beyond the list
    KROStringScope text;
    OCH_KRO_UTF16StringToKroString(*description, text.put());
    const KRO_Error found = KRO_CALL(ProfileFromDescription, profile.put(), text.get());
    text.reset();
    OCH_KRO_ETX(found);
  } else if (choice == kChoiceEmbeddedSlot1 || choice == kChoiceEmbeddedSlot2) {
    const std::span<const uint8_t> bytes = sequence.Slot(choice == kChoiceEmbeddedSlot1 ? 1 : 2);
    const void* data = bytes.empty() ? static_cast<const void*>(kNoBytes) : bytes.data();
    OCH_KRO_ETX(KRO_CALL(MakeBufferProfile, profile.put(), data, static_cast<uint32_t>(bytes.size())));
  } else {
    return profile;   // no profile for any other code
  }
  uint32_t byte_count = 0;
  OCH_KRO_ETX(KRO_CALL(ProfileSize, profile.get(), &byte_count));
  return profile;
}

// The host's default options with the converter's choices: the first 'rndr' pair follows the
// scene-referred popup unless it says "Use Project Setting"; 'bpc ' follows the checkbox, set in the
// first such pair or appended when the record has room.
_t_KRO_Options MakeOptions(const ConversionSettings& settings) {
  _t_KRO_Options options = OCH_GetDefaultKROOptions(nullptr);
  const uint32_t pairs = options.count < kKRO_Options_MaxPairs ? options.count : uint32_t(kKRO_Options_MaxPairs);
  if (settings.sceneReferredMode != 1) {
    for (uint32_t i = 0; i < pairs; ++i) {
      if (options.pairs[i].selector == kKRO_Option_SceneReferred) {
        options.pairs[i].value = settings.sceneReferredMode == 2 ? 1 : 0;
        break;
      }
    }
  }
  const uint32_t bpc = settings.blackPointCompensation ? 1 : 0;
  bool bpc_set = false;
  for (uint32_t i = 0; i < pairs; ++i) {
    if (options.pairs[i].selector == kKRO_Option_BlackPointCompensation) {
      options.pairs[i].value = bpc;
      bpc_set = true;
      break;
    }
  }
  if (!bpc_set && options.count < kKRO_Options_MaxPairs) {
    options.pairs[options.count] = {kKRO_Option_BlackPointCompensation, bpc};
    ++options.count;
  }
  return options;
}

// The conversion of one frame for a pixel layout whose channels are of type Channel (alpha first).
template <uint32_t Layout, class Channel>
void ConvertPixelsAs(PF_InData* in_data, PF_OutData* out_data, const SequenceRecordView& sequence,
                     const ConversionSettings& settings, const PF_EffectWorld& input, PF_EffectWorld& output) {
  const GlobalDataBlock* global = GetCompleteGlobalData(in_data);
  if (!global) return;

  KROProfileScope input_profile =
      ResolveProfile(in_data, out_data, settings.inputChoice, global->inputList, sequence);
  KROProfileScope linear_input;
  if (settings.linearizeInput) OCH_KRO_ETX(KRO_CALL(MakeLinearRGB, input_profile.get(), linear_input.put(), 0u));
  KROProfileScope output_profile =
      ResolveProfile(in_data, out_data, settings.outputChoice, global->outputList, sequence);
  KROProfileScope linear_output;
  if (settings.linearizeOutput) OCH_KRO_ETX(KRO_CALL(MakeLinearRGB, output_profile.get(), linear_output.put(), 0u));

  const _t_KRO_Options options = MakeOptions(settings);
  KROProfile source = settings.linearizeInput ? linear_input.get() : input_profile.get();
  KROProfile destination = settings.linearizeOutput ? linear_output.get() : output_profile.get();
  KROTransformScope transform;
  OCH_KRO_ETX(KRO_CALL(MakeColorTransform, transform.put(), source, destination, settings.intent, &options));

  const int32_t width = output.width > 0 ? output.width : 0;
  for (int32_t row = 0; row < output.height; ++row) {
    const unsigned char* source_row = tintwell_render::RowOf(input, row);
    unsigned char* destination_row = tintwell_render::RowOf(output, row);
    OCH_KRO_ETX(KRO_CALL(ApplyTransform, transform.get(), static_cast<const void*>(source_row),
                         static_cast<void*>(destination_row), static_cast<uint32_t>(width), uint32_t(Layout),
                         uint32_t(Layout), &options));
    tintwell_render::CopyAlphaRow<Channel>(source_row, destination_row, std::size_t(width));
    tintwell_render::ReportRowDone(in_data, row);
  }
  // The scopes give back the transform, the linear output, the output, the linear input and the input
  // profile, in that order.
}

}  // namespace

void ConvertPixels8(PF_InData* in_data, PF_OutData* out_data, const SequenceRecordView& sequence,
                    const ConversionSettings& settings, const PF_EffectWorld& input, PF_EffectWorld& output) {
  ConvertPixelsAs<kKRO_Layout_ARGB8, uint8_t>(in_data, out_data, sequence, settings, input, output);
}

void ConvertPixels16(PF_InData* in_data, PF_OutData* out_data, const SequenceRecordView& sequence,
                     const ConversionSettings& settings, const PF_EffectWorld& input, PF_EffectWorld& output) {
  ConvertPixelsAs<kKRO_Layout_ARGB16, uint16_t>(in_data, out_data, sequence, settings, input, output);
}

void ConvertPixelsFloat(PF_InData* in_data, PF_OutData* out_data, const SequenceRecordView& sequence,
                        const ConversionSettings& settings, const PF_EffectWorld& input, PF_EffectWorld& output) {
  ConvertPixelsAs<kKRO_Layout_ARGBFloat, float>(in_data, out_data, sequence, settings, input, output);
}
