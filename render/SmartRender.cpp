// Smart pre-render (both effects), the converter's smart render and the shared render-time helpers.
#include "render/SmartRender.h"

#include <cstring>

#include "converter/ConverterParams.h"
#include "converter/SequenceData.h"
#include "host/sdk/Suites.h"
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
  // Value-initialization leaves no field indeterminate before the two choices are set. The record
  // is static because a render's sequence view may point at it for the whole frame.
  ConverterSequenceData record{};
  record.inputChoice = kChoiceWorkingSpace;
  record.outputChoice = kChoiceWorkingSpace;
  return record;
}();

// Reads the first 32-bit word of the parameter's value at the current time into *word; *read tells
// whether the check-out succeeded. Result: the check-out error, else the check-in error.
PF_Err CheckoutFirstWord(const PF_InData* in_data, ParamIndex index, uint32_t* word, bool* read) {
  *read = false;
  // Both callbacks are tested before either is used, so a parameter is never checked out without a
  // means to check it in again.
  if (!in_data->interact.check_out_param || !in_data->interact.check_in_param) return PF_Err_BAD_CALLBACK_PARAM;
  PF_ParamDef param;
  std::memset(&param, 0, sizeof param);
  if (PF_Err err = in_data->interact.check_out_param(in_data->effect, index, in_data->time,
                                                 in_data->time_step, in_data->time_scale, &param)) {
    // Nothing was checked out, so nothing is checked in. *read stays false and the callers leave
    // their value as it was.
    return err;
  }
  // The word is copied before the check-in, while the parameter is still held.
  std::memcpy(word, &param.popup.value, sizeof *word);  // the first 32-bit word of a checkbox or popup
  *read = true;
  // *read is already true here, so a failing check-in gives the caller both the value and the
  // error.
  return in_data->interact.check_in_param(in_data->effect, &param);
}

// Popup value of "Intent" to the ICC rendering intent.
uint32_t EngineIntent(uint32_t popup_value) noexcept {
  // The popup counts from 1 and lists Saturation before Relative Colorimetric, so subtracting 1
  // would not do: popup 2 gives 2 and popup 3 gives 1, while 1 gives 0 and 4 gives 3.
  switch (popup_value) {
    case 1: return 0;   // Perceptual
    case 2: return 2;   // Saturation
    case 3: return 1;   // Relative Colorimetric
    case 4: return 3;   // Absolute Colorimetric
    // 0 and values above 4 fall back to Relative Colorimetric.
    default: return 1;
  }
}

}  // namespace

// Any non-zero word counts as checked. After a failed check-out *value keeps what the caller put
// there, so callers should initialize it.
PF_Err CheckoutCheckboxValue(const PF_InData* in_data, ParamIndex index, bool* value) {
  uint32_t word = 0;
  bool read = false;
  PF_Err err = CheckoutFirstWord(in_data, index, &word, &read);
  if (read) *value = word != 0;
  return err;
}

// The word is passed on without a range check, so whoever uses it has to cope with values outside
// the popup's list, as EngineIntent does with its default.
PF_Err CheckoutPopupValue(const PF_InData* in_data, ParamIndex index, uint32_t* value) {
  uint32_t word = 0;
  bool read = false;
  PF_Err err = CheckoutFirstWord(in_data, index, &word, &read);
  if (read) *value = word;
  return err;
}

PF_Err KXFX_GetEffectWorldRGBDepth(const PF_InData* in_data, PF_OutData* out_data, const PF_EffectWorld* world,
                                   int32_t* depth) {
  const void* suite = nullptr;
  if (PF_Err err = KXFX_AcquireSuite(in_data, out_data, kWorldSuiteName, kWorldSuiteVersion, nullptr, &suite)) {
    return err;
  }
  PixelFormat format = PixelFormat_Unknown;
  PF_Err err = static_cast<const WorldSuiteV2*>(suite)->get_pixel_format(world, &format);
  // The suite is released before either error is examined, so a failed query does not keep it
  // acquired. The query's error takes precedence over the release's.
  PF_Err release_err = KXFX_ReleaseSuite(in_data, out_data, kWorldSuiteName, kWorldSuiteVersion, nullptr);
  if (err) return err;
  if (release_err) return release_err;
  // Both variants of a format give the same depth, so the variant is lost: a 16-bit _Alt world
  // yields 16, and KXFX_NewWorldRGBDepth turns 16 into plain ARGB16. *depth is written only on
  // success.
  switch (format) {
    case PixelFormat_ARGB8: *depth = kWorldDepth8; return PF_Err_NONE;
    case PixelFormat_ARGB16:
    case PixelFormat_ARGB16_Alt: *depth = kWorldDepth16; return PF_Err_NONE;
    case PixelFormat_ARGBFloat:
    case PixelFormat_ARGBFloat_Alt: *depth = kWorldDepth32; return PF_Err_NONE;
    default:
      ShowMessage(in_data, out_data, kUnexpectedFormatDepth);
      return PF_Err_BAD_CALLBACK_PARAM;
  }
}

PF_Err KXFX_NewWorldRGBDepth(const PF_InData* in_data, PF_OutData* out_data, int32_t width, int32_t height,
                             int32_t depth, bool clear, PF_EffectWorld* world) {
  PixelFormat format;
  switch (depth) {
    case kWorldDepth8: format = PixelFormat_ARGB8; break;
    case kWorldDepth16: format = PixelFormat_ARGB16; break;
    case kWorldDepth32: format = PixelFormat_ARGBFloat; break;
    default:
      ShowMessage(in_data, out_data, kUnexpectedFormatNewWorld);
      return PF_Err_BAD_CALLBACK_PARAM;
  }
  const void* suite = nullptr;
  if (PF_Err err = KXFX_AcquireSuite(in_data, out_data, kWorldSuiteName, kWorldSuiteVersion, nullptr, &suite)) {
    return err;
  }
  PF_Err err = static_cast<const WorldSuiteV2*>(suite)->new_world(in_data->effect, width, height, clear,
                                                                      format, world);
  PF_Err release_err = KXFX_ReleaseSuite(in_data, out_data, kWorldSuiteName, kWorldSuiteVersion, nullptr);
  return err ? err : release_err;
}

TemporaryWorldScope::TemporaryWorldScope(const PF_InData* in_data, PF_OutData* out_data, int32_t width,
                                         int32_t height, bool clear)
    : in_data_(in_data) {
  if (PF_Err err = KXFX_NewWorldRGBDepth(in_data, out_data, width, height, kWorldDepth32, clear, &world_)) {
    throw err;
  }
  // A world that came without pixels is given back at once: rows written into it would go nowhere.
  if (world_.data == nullptr) {
    // Disposal is done by hand because a destructor does not run for an object whose constructor
    // throws.
    in_data_->utility->dispose_world(in_data_->effect, &world_);
    // The cast makes the thrown type PF_Err, the same as in the throw above, so one handler
    // catches both.
    throw PF_Err(PF_Err_OUT_OF_MEMORY);
  }
  owned_ = true;
}

// Disposal goes through the stored in_data_ pointer, so in_data must outlive the scope. Copying is
// deleted, which keeps two scopes from disposing of one world.
TemporaryWorldScope::~TemporaryWorldScope() {
  if (owned_) {
    in_data_->utility->dispose_world(in_data_->effect, &world_);
    owned_ = false;
  }
}

PF_Err SmartPreRender(PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* /*params*/[],
                      PF_EffectWorld* /*output*/, PF_PreRenderExtra* extra) {
  if (!extra || !extra->input || !extra->output || !extra->callbacks || !extra->callbacks->checkout_layer) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  const RenderRequest request = extra->input->output_request;
  LayerCheckoutResult result;
  // Cleared because the rectangles are copied out even after an error: if the host wrote nothing,
  // they are zero instead of stack contents.
  std::memset(&result, 0, sizeof result);
  // The 0 after the layer index is the checkout id. CheckoutRenderWorlds asks for the pixels under
  // the same id, so the two must change together.
  PF_Err err = extra->callbacks->checkout_layer(in_data->effect, PARAM_INPUT_LAYER, 0, &request, in_data->time,
                                         in_data->time_step, in_data->time_scale, &result);
  extra->output->result_rect = result.result_rect;
  extra->output->max_result_rect = result.max_result_rect;
  return err;
}

// The callbacks are used untested here; both smart renders check extra and these two pointers
// before calling.
PF_Err CheckoutRenderWorlds(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra,
                            PF_EffectWorld** input, PF_EffectWorld** output, int32_t* depth) {
  if (PF_Err err = extra->callbacks->checkout_layer_pixels(in_data->effect, 0, input)) return err;
  if (PF_Err err = extra->callbacks->checkout_output(in_data->effect, output)) return err;
  // A host may report no error and still give no world, so the pointers are tested before the
  // depth query uses the output.
  if (!*input || !*output) return PF_Err_BAD_CALLBACK_PARAM;
  // Only the output is queried; the caller picks the pixel type for both worlds from this one
  // depth.
  return KXFX_GetEffectWorldRGBDepth(in_data, out_data, *output, depth);
}

PF_Err ConverterSmartRender(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[],
                            PF_SmartRenderExtra* extra) {
  if (!extra || !extra->callbacks || !extra->callbacks->checkout_layer_pixels || !extra->callbacks->checkout_output) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // Acquired outside the guarded lambda, so the suite object outlives the record view and the
  // conversion that uses it.
  AcquiredSuite sequence_suite(in_data, out_data, kSequenceDataSuiteName, kSequenceDataSuiteVersion,
                               nullptr);
  if (PF_Err err = sequence_suite.error()) return err;

  return GuardRender([&]() -> PF_Err {
    // The instance's record. Without one (or when the host reports an error) the frame renders as a
    // new instance would.
    ConstHostHandle handle = nullptr;
    PF_Err sequence_err =
        sequence_suite.get<SequenceDataSuiteV1>().const_sequence_data(in_data->effect, &handle);
    SequenceRecordView sequence;
    if (sequence_err == PF_Err_NONE && handle) sequence = ViewSequenceData(in_data, handle);
    // Testing the record instead of the handle covers three cases at once: a host error, a null
    // handle, and a handle whose view has no record.
    if (!sequence.record) {
      sequence.record = &kFreshSequenceData;
      sequence.size = sizeof kFreshSequenceData;
    }

    PF_EffectWorld* input = nullptr;
    PF_EffectWorld* output = nullptr;
    int32_t depth = 0;
    if (PF_Err err = CheckoutRenderWorlds(in_data, out_data, extra, &input, &output, &depth)) return err;

    bool black_point = false, linearize_input = false, linearize_output = false;
    uint32_t intent = 0, scene_referred = 0;
    // Each helper finishes its own check-in before returning, so an error in a later read leaves
    // no earlier parameter checked out.
    if (PF_Err err = CheckoutCheckboxValue(in_data, PARAM_BLACK_POINT_COMPENSATION, &black_point)) return err;
    if (PF_Err err = CheckoutCheckboxValue(in_data, PARAM_LINEARIZE_INPUT, &linearize_input)) return err;
    if (PF_Err err = CheckoutCheckboxValue(in_data, PARAM_LINEARIZE_OUTPUT, &linearize_output)) return err;
    if (PF_Err err = CheckoutPopupValue(in_data, PARAM_INTENT, &intent)) return err;
    if (PF_Err err = CheckoutPopupValue(in_data, PARAM_SCENE_REFERRED_COMPENSATION, &scene_referred)) return err;

    ConversionSettings settings{};
    // Only the intent is translated; scene_referred goes into the settings as the raw popup value.
    // The input and output choices come from the instance's record, while the other settings are
    // parameters read at the current time.
    settings.intent = EngineIntent(intent);
    settings.inputChoice = sequence.record->inputChoice;
    settings.linearizeInput = linearize_input;
    settings.outputChoice = sequence.record->outputChoice;
    settings.linearizeOutput = linearize_output;
    settings.blackPointCompensation = black_point;
    settings.sceneReferredMode = scene_referred;

    // This comes after the depth query, which supplies the bytes per pixel, and before the
    // conversion, so a mismatch ends the frame with no pixel written.
    if (!tintwell_render::InputCoversOutput(*input, *output, tintwell_render::PixelBytesOfDepth(depth))) {
      ShowMessage(in_data, out_data, kWorldsDoNotMatch);
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    switch (depth) {
      case kWorldDepth8: ConvertPixels8(in_data, out_data, sequence, settings, *input, *output); break;
      case kWorldDepth16: ConvertPixels16(in_data, out_data, sequence, settings, *input, *output); break;
      case kWorldDepth32: ConvertPixelsFloat(in_data, out_data, sequence, settings, *input, *output); break;
      // Not reached: a successful depth query gives only 8, 16 or 32.
      default: break;
    }
    return PF_Err_NONE;
  });
}
