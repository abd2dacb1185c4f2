// "HDR Highlight Compression": the working space goes to its linear variant, the engine's HDR transform
// brings it back with the highlights compressed, and "Amount" blends that result with the input.
#include "render/ToneMap.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/KROEngine.h"
#include "host/OCH.h"
#include "plugin/LocalizedStrings.h"
#include "render/RenderSupport.h"
#include "render/SmartRender.h"
#include "render/WorkingSpace.h"

namespace {

// The low bits of a single-precision value truncated toward zero; 0 for values no integer holds.
int32_t TruncatedLowBits(float value, uint32_t mask) noexcept {
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18f) return 0;
  return int32_t(uint32_t(uint64_t(int64_t(value))) & mask);
}

// Blend of one channel in each depth: s from the input, d the HDR result, with the weight of the depth.
struct Blend8 {
  int32_t weight;
  explicit Blend8(float amount) noexcept : weight(TruncatedLowBits(amount * 255.0f, 0xFFu)) {}
  uint8_t operator()(uint8_t s, uint8_t d) const noexcept {
    const int32_t t = (int32_t(d) - int32_t(s)) * weight + 128;
    return uint8_t(int32_t(s) + ((t + (t >> 8)) >> 8));
  }
};

struct Blend16 {
  int32_t weight;
  explicit Blend16(float amount) noexcept : weight(TruncatedLowBits(amount * 32768.0f, 0xFFFFu)) {}
  uint16_t operator()(uint16_t s, uint16_t d) const noexcept {
    // The product is taken in 64 bits and wrapped to 32, as 32-bit arithmetic gives it, without overflow.
    const int32_t product = int32_t(int64_t(int32_t(d) - int32_t(s)) * weight);
    return uint16_t(int32_t(s) + (product >> 15));
  }
};

struct BlendFloat {
  float amount;
  explicit BlendFloat(float a) noexcept : amount(a) {}
  float operator()(float s, float d) const noexcept {
    const float difference = d - s;
    const float scaled = difference * amount;
    return scaled + s;
  }
};

template <uint32_t Layout, class Channel, class Blend>
void CompressHighlightsAs(PF_InData* in_data, PF_OutData* out_data, const PF_EffectWorld& input, float amount,
                          PF_EffectWorld& output) {
  const Blend blend(amount);   // the weight, once per call

  KROProfileScope working_space;
  GetWorkingSpaceProfile(in_data, out_data, working_space.put());
  KROProfileScope linear;
  OCH_KRO_ETX(KRO_CALL(MakeLinearRGB, working_space.get(), linear.put(), 0u));

  TemporaryWorldScope float_row(in_data, out_data, output.width, 1, 0);

  const _t_KRO_Options options = OCH_GetDefaultKROOptions(nullptr);
  const uint32_t method = kKRO_HDR_HighlightCompression;
  KROTransformScope to_linear;
  OCH_KRO_ETX(KRO_CALL(MakeColorTransform, to_linear.put(), working_space.get(), linear.get(),
                       uint32_t(kKRO_Intent_RelativeColorimetric), &options));
  KROTransformScope hdr;
  OCH_KRO_ETX(KRO_CALL(MakeHDRTransform, hdr.put(), linear.get(), working_space.get(),
                       uint32_t(kKRO_Intent_RelativeColorimetric), &method, &options));
  // The HDR stage reads float pixels: integer rows cannot go to it without the first stage.
  if (!to_linear && !std::is_same_v<Channel, float>) OCH_KRO_ETX(kKRO_Err_TransformFailed);

  const A_long width = output.width > 0 ? output.width : 0;
  for (A_long row = 0; row < output.height; ++row) {
    const unsigned char* source_row = tintwell_render::RowOf(input, row);
    unsigned char* destination_row = tintwell_render::RowOf(output, row);
    const void* hdr_source = source_row;
    if (to_linear) {
      OCH_KRO_ETX(KRO_CALL(ApplyTransform, to_linear.get(), static_cast<const void*>(source_row),
                           float_row.world().data, static_cast<uint32_t>(width), uint32_t(Layout),
                           uint32_t(kKRO_Layout_ARGBFloat), &options));
      hdr_source = float_row.world().data;
    }
    OCH_KRO_ETX(KRO_CALL(ApplyTransform, hdr.get(), hdr_source, static_cast<void*>(destination_row),
                         static_cast<uint32_t>(width), uint32_t(kKRO_Layout_ARGBFloat), uint32_t(Layout),
                         &options));
    const auto* s = reinterpret_cast<const Channel*>(source_row);
    auto* d = reinterpret_cast<Channel*>(destination_row);
    for (A_long x = 0; x < width; ++x, s += 4, d += 4) {
      // Alpha is the input's, bit for bit; the three color channels are blended.
      std::memcpy(&d[0], &s[0], sizeof(Channel));
      d[1] = blend(s[1], d[1]);
      d[2] = blend(s[2], d[2]);
      d[3] = blend(s[3], d[3]);
    }
    tintwell_render::ReportRowDone(in_data, row);
  }
  // The scopes give back the HDR transform, the first transform, the float row, the linear profile and
  // the working-space profile, in that order.
}

}  // namespace

PF_Err ToneMapParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[],
                          PF_LayerDef* /*output*/) {
  PF_ParamDef def;
  std::memset(&def, 0, sizeof def);
  def.param_type = PF_Param_FLOAT_SLIDER;
  // The name is cut to the field's size before the host copies it in.
  char name[PF_MAX_EFFECT_PARAM_NAME_LEN + 1] = {};
  const char* text = GetLocalizedString(in_data, kStr_Amount);
  std::strncpy(name, text ? text : "", PF_MAX_EFFECT_PARAM_NAME_LEN);
  if (in_data->utils && in_data->utils->ansi.strcpy) {
    in_data->utils->ansi.strcpy(def.name, name);
  } else {
    std::memcpy(def.name, name, sizeof def.name);
  }
  def.u.fs_d.value = 100.0;
  def.u.fs_d.valid_min = 0.0f;
  def.u.fs_d.valid_max = 100.0f;
  def.u.fs_d.slider_min = 0.0f;
  def.u.fs_d.slider_max = 100.0f;
  def.u.fs_d.dephault = 100.0f;
  def.u.fs_d.precision = 0;
  def.u.fs_d.display_flags = PF_ValueDisplayFlag_PERCENT;
  if (!in_data->inter.add_param) return PF_Err_BAD_CALLBACK_PARAM;
  PF_Err err = in_data->inter.add_param(in_data->effect_ref, -1, &def);
  if (err == PF_Err_NONE) out_data->num_params = TONEMAP_PARAM_COUNT;
  return err;
}

PF_Err ToneMapSmartRender(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[],
                          PF_SmartRenderExtra* extra) {
  if (!extra || !extra->cb || !extra->cb->checkout_layer_pixels || !extra->cb->checkout_output) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  return tintwell_render::GuardRender([&]() -> PF_Err {
    PF_EffectWorld* input = nullptr;
    PF_EffectWorld* output = nullptr;
    A_long depth = 0;
    if (PF_Err err = CheckoutRenderWorlds(in_data, out_data, extra, &input, &output, &depth)) return err;

    if (!in_data->inter.checkout_param || !in_data->inter.checkin_param) return PF_Err_BAD_CALLBACK_PARAM;
    PF_ParamDef param;
    std::memset(&param, 0, sizeof param);
    if (PF_Err err = in_data->inter.checkout_param(in_data->effect_ref, TONEMAP_PARAM_AMOUNT, in_data->current_time,
                                                   in_data->time_step, in_data->time_scale, &param)) {
      return err;
    }
    const float value = static_cast<float>(param.u.fs_d.value);
    if (PF_Err err = in_data->inter.checkin_param(in_data->effect_ref, &param)) return err;
    const float amount = value / 100.0f;

    if (!tintwell_render::InputCoversOutput(*input, *output, tintwell_render::PixelBytesOfDepth(depth))) {
      tintwell_render::ShowMessage(in_data, out_data,
                                   "The input and output images of the render do not match in size.");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    switch (depth) {
      case kWorldDepth8: CompressHighlights8(in_data, out_data, *input, amount, *output); break;
      case kWorldDepth16: CompressHighlights16(in_data, out_data, *input, amount, *output); break;
      case kWorldDepth32: CompressHighlightsFloat(in_data, out_data, *input, amount, *output); break;
      default: break;
    }
    return PF_Err_NONE;
  });
}

void CompressHighlights8(PF_InData* in_data, PF_OutData* out_data, const PF_EffectWorld& input, float amount,
                         PF_EffectWorld& output) {
  CompressHighlightsAs<kKRO_Layout_ARGB8, uint8_t, Blend8>(in_data, out_data, input, amount, output);
}

void CompressHighlights16(PF_InData* in_data, PF_OutData* out_data, const PF_EffectWorld& input, float amount,
                          PF_EffectWorld& output) {
  CompressHighlightsAs<kKRO_Layout_ARGB16, uint16_t, Blend16>(in_data, out_data, input, amount, output);
}

void CompressHighlightsFloat(PF_InData* in_data, PF_OutData* out_data, const PF_EffectWorld& input, float amount,
                             PF_EffectWorld& output) {
  CompressHighlightsAs<kKRO_Layout_ARGBFloat, float, BlendFloat>(in_data, out_data, input, amount, output);
}
