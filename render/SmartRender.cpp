// Smart pre-render (both effects), the converter's smart render and the shared render-time helpers.
#include "render/SmartRender.h"

#include <cstring>

#include "converter/ConverterParams.h"
#include "converter/SequenceData.h"
#include "host/sdk/PF_Suites.h"
#include "plugin/Suites.h"
#include "render/ConvertPixels.h"
#include "render/RenderSupport.h"

using tintwell_render::GuardRender;
using tintwell_render::ShowMessage;

namespace {

constexpr char kUnexpectedFormatDepth[] = "Unexpected pixel format in KXFX_GetEffectWorldRGBDepth()";
constexpr char kUnexpectedFormatNewWorld[] = "Unexpected pixel format in KXFX_NewWorldRGBDepth()";
constexpr char kWorldsDoNotMatch[] = "The input and output images of the render do not match in size.";

// The record a render uses when the host gives no sequence data: a new instance, both sides on the
// working space.
const ConverterSequenceData kFreshSequenceData = [] {
  ConverterSequenceData record{};
  record.inputChoice = kChoiceWorkingSpace;
  record.outputChoice = kChoiceWorkingSpace;
  return record;
}();

// Reads the first 32-bit word of the parameter's value at the current time into *word; *read tells
// whether the check-out succeeded. Result: the check-out error, else the check-in error.
PF_Err CheckoutFirstWord(const PF_InData* in_data, PF_ParamIndex index, A_u_long* word, bool* read) {
  *read = false;
  if (!in_data->inter.checkout_param || !in_data->inter.checkin_param) return PF_Err_BAD_CALLBACK_PARAM;
  PF_ParamDef param;
  std::memset(&param, 0, sizeof param);
  if (PF_Err err = in_data->inter.checkout_param(in_data->effect_ref, index, in_data->current_time,
                                                 in_data->time_step, in_data->time_scale, &param)) {
    return err;
  }
  std::memcpy(word, &param.u, sizeof *word);
  *read = true;
  return in_data->inter.checkin_param(in_data->effect_ref, &param);
}

// Popup value of "Intent" to the ICC rendering intent.
uint32_t EngineIntent(A_u_long popup_value) noexcept {
  switch (popup_value) {
    case 1: return 0;   // Perceptual
    case 2: return 2;   // Saturation
    case 3: return 1;   // Relative Colorimetric
    case 4: return 3;   // Absolute Colorimetric
    default: return 1;
  }
}

}  // namespace

PF_Err CheckoutCheckboxValue(const PF_InData* in_data, PF_ParamIndex index, bool* value) {
  A_u_long word = 0;
  bool read = false;
  PF_Err err = CheckoutFirstWord(in_data, index, &word, &read);
  if (read) *value = word != 0;
  return err;
}

PF_Err CheckoutPopupValue(const PF_InData* in_data, PF_ParamIndex index, A_u_long* value) {
  A_u_long word = 0;
  bool read = false;
  PF_Err err = CheckoutFirstWord(in_data, index, &word, &read);
  if (read) *value = word;
  return err;
}

PF_Err KXFX_GetEffectWorldRGBDepth(const PF_InData* in_data, PF_OutData* out_data, const PF_EffectWorld* world,
                                   A_long* depth) {
  const void* suite = nullptr;
  if (PF_Err err = KXFX_AcquireSuite(in_data, out_data, kPFWorldSuite, kPFWorldSuiteVersion2, nullptr, &suite)) {
    return err;
  }
  PF_PixelFormat format = PF_PixelFormat_INVALID;
  PF_Err err = static_cast<const PF_WorldSuite2*>(suite)->PF_GetPixelFormat(world, &format);
  PF_Err release_err = KXFX_ReleaseSuite(in_data, out_data, kPFWorldSuite, kPFWorldSuiteVersion2, nullptr);
  if (err) return err;
  if (release_err) return release_err;
  switch (format) {
    case PF_PixelFormat_ARGB32: *depth = kWorldDepth8; return PF_Err_NONE;
    case PF_PixelFormat_ARGB64:
    case PF_PixelFormat_ARGB64_ALT: *depth = kWorldDepth16; return PF_Err_NONE;
    case PF_PixelFormat_ARGB128:
    case PF_PixelFormat_ARGB128_ALT: *depth = kWorldDepth32; return PF_Err_NONE;
    default:
      ShowMessage(in_data, out_data, kUnexpectedFormatDepth);
      return PF_Err_BAD_CALLBACK_PARAM;
  }
}

PF_Err KXFX_NewWorldRGBDepth(const PF_InData* in_data, PF_OutData* out_data, A_long width, A_long height,
                             A_long depth, PF_Boolean clear, PF_EffectWorld* world) {
  PF_PixelFormat format;
  switch (depth) {
    case kWorldDepth8: format = PF_PixelFormat_ARGB32; break;
    case kWorldDepth16: format = PF_PixelFormat_ARGB64; break;
    case kWorldDepth32: format = PF_PixelFormat_ARGB128; break;
    default:
      ShowMessage(in_data, out_data, kUnexpectedFormatNewWorld);
      return PF_Err_BAD_CALLBACK_PARAM;
  }
  const void* suite = nullptr;
  if (PF_Err err = KXFX_AcquireSuite(in_data, out_data, kPFWorldSuite, kPFWorldSuiteVersion2, nullptr, &suite)) {
    return err;
  }
  PF_Err err = static_cast<const PF_WorldSuite2*>(suite)->PF_NewWorld(in_data->effect_ref, width, height, clear,
                                                                      format, world);
  PF_Err release_err = KXFX_ReleaseSuite(in_data, out_data, kPFWorldSuite, kPFWorldSuiteVersion2, nullptr);
  return err ? err : release_err;
}

TemporaryWorldScope::TemporaryWorldScope(const PF_InData* in_data, PF_OutData* out_data, A_long width,
                                         A_long height, PF_Boolean clear)
    : in_data_(in_data) {
  if (PF_Err err = KXFX_NewWorldRGBDepth(in_data, out_data, width, height, kWorldDepth32, clear, &world_)) {
    throw err;
  }
  owned_ = true;
}

TemporaryWorldScope::~TemporaryWorldScope() {
  if (owned_) {
    in_data_->utils->dispose_world(in_data_->effect_ref, &world_);
    owned_ = false;
  }
}

PF_Err SmartPreRender(PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* /*params*/[],
                      PF_LayerDef* /*output*/, PF_PreRenderExtra* extra) {
  if (!extra || !extra->input || !extra->output || !extra->cb || !extra->cb->checkout_layer) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  const PF_RenderRequest request = extra->input->output_request;
  PF_CheckoutResult result;
  std::memset(&result, 0, sizeof result);
  PF_Err err = extra->cb->checkout_layer(in_data->effect_ref, PARAM_INPUT_LAYER, 0, &request, in_data->current_time,
                                         in_data->time_step, in_data->time_scale, &result);
  extra->output->result_rect = result.result_rect;
  extra->output->max_result_rect = result.max_result_rect;
  return err;
}

PF_Err CheckoutRenderWorlds(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra,
                            PF_EffectWorld** input, PF_EffectWorld** output, A_long* depth) {
  if (PF_Err err = extra->cb->checkout_layer_pixels(in_data->effect_ref, 0, input)) return err;
  if (PF_Err err = extra->cb->checkout_output(in_data->effect_ref, output)) return err;
  if (!*input || !*output) return PF_Err_BAD_CALLBACK_PARAM;
  return KXFX_GetEffectWorldRGBDepth(in_data, out_data, *output, depth);
}

PF_Err ConverterSmartRender(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[],
                            PF_SmartRenderExtra* extra) {
  if (!extra || !extra->cb || !extra->cb->checkout_layer_pixels || !extra->cb->checkout_output) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  AcquiredSuite sequence_suite(in_data, out_data, kPFEffectSequenceDataSuite, kPFEffectSequenceDataSuiteVersion1,
                               nullptr);
  if (PF_Err err = sequence_suite.error()) return err;

  return GuardRender([&]() -> PF_Err {
    // The instance's record. Without one (or when the host reports an error) the frame renders as a
    // new instance would.
    PF_ConstHandle handle = nullptr;
    PF_Err sequence_err =
        sequence_suite.get<PF_EffectSequenceDataSuite1>().PF_GetConstSequenceData(in_data->effect_ref, &handle);
    SequenceRecordView sequence;
    if (sequence_err == PF_Err_NONE && handle) sequence = ViewSequenceData(in_data, handle);
    if (!sequence.record) {
      sequence.record = &kFreshSequenceData;
      sequence.size = sizeof kFreshSequenceData;
    }

    PF_EffectWorld* input = nullptr;
    PF_EffectWorld* output = nullptr;
    A_long depth = 0;
    if (PF_Err err = CheckoutRenderWorlds(in_data, out_data, extra, &input, &output, &depth)) return err;

    bool black_point = false, linearize_input = false, linearize_output = false;
    A_u_long intent = 0, scene_referred = 0;
    if (PF_Err err = CheckoutCheckboxValue(in_data, PARAM_BLACK_POINT_COMPENSATION, &black_point)) return err;
    if (PF_Err err = CheckoutCheckboxValue(in_data, PARAM_LINEARIZE_INPUT, &linearize_input)) return err;
    if (PF_Err err = CheckoutCheckboxValue(in_data, PARAM_LINEARIZE_OUTPUT, &linearize_output)) return err;
    if (PF_Err err = CheckoutPopupValue(in_data, PARAM_INTENT, &intent)) return err;
    if (PF_Err err = CheckoutPopupValue(in_data, PARAM_SCENE_REFERRED_COMPENSATION, &scene_referred)) return err;

    ConversionSettings settings{};
    settings.intent = EngineIntent(intent);
    settings.inputChoice = sequence.record->inputChoice;
    settings.linearizeInput = linearize_input;
    settings.outputChoice = sequence.record->outputChoice;
    settings.linearizeOutput = linearize_output;
    settings.blackPointCompensation = black_point;
    settings.sceneReferredMode = scene_referred;

    if (!tintwell_render::InputCoversOutput(*input, *output, tintwell_render::PixelBytesOfDepth(depth))) {
      ShowMessage(in_data, out_data, kWorldsDoNotMatch);
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    switch (depth) {
      case kWorldDepth8: ConvertPixels8(in_data, out_data, sequence, settings, *input, *output); break;
      case kWorldDepth16: ConvertPixels16(in_data, out_data, sequence, settings, *input, *output); break;
      case kWorldDepth32: ConvertPixelsFloat(in_data, out_data, sequence, settings, *input, *output); break;
      default: break;
    }
    return PF_Err_NONE;
  });
}
