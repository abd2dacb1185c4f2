// "HDR Highlight Compression": the working space goes to its linear variant, the engine's HDR transform
// brings it back with the highlights compressed, and "Amount" blends that result with the input.
#include "render/ToneMap.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/KROEngine.h"
#include "host/OCH.h"
#include "plugin/LocalizedStrings.h"
#include "render/AlphaRow.h"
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
  static constexpr int32_t kFull = 255;   // gives d itself, as 0 gives s
  int32_t weight;
  explicit Blend8(float amount) noexcept : weight(TruncatedLowBits(amount * 255.0f, 0xFFu)) {}
  uint8_t operator()(uint8_t s, uint8_t d) const noexcept {
    const int32_t t = (int32_t(d) - int32_t(s)) * weight + 128;
    return uint8_t(int32_t(s) + ((t + (t >> 8)) >> 8));
  }
};

struct Blend16 {
  static constexpr int32_t kFull = 32768;   // gives d itself, as 0 gives s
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

// The scalar blend of the pixels from first on, alpha copied.
template <class Channel, class Blend>
void BlendTail(const Channel* s, Channel* d, std::size_t first, std::size_t width, const Blend& blend) noexcept {
  for (std::size_t x = first; x < width; ++x) {
    const Channel* sp = s + 4 * x;
    Channel* dp = d + 4 * x;
    std::memcpy(&dp[0], &sp[0], sizeof(Channel));
    dp[1] = blend(sp[1], dp[1]);
    dp[2] = blend(sp[2], dp[2]);
    dp[3] = blend(sp[3], dp[3]);
  }
}

// Rows are blended sixteen bytes at a time, every lane computing exactly what the scalar blend above
// computes for its channel; the pixels left over go through the scalar blend. Alpha lanes keep the
// input: a weight of 0 gives back s exactly in the integer depths, and the float depth selects the
// input's bits.
#if defined(__SSE2__)

// Low 32 bits of the lane-wise products of a and b (what 32-bit multiplication keeps).
inline __m128i MultiplyLow32(__m128i a, __m128i b) noexcept {
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// Eight 32-bit lanes to their low 16 bits, as a conversion to uint16_t keeps them.
inline __m128i Low16Of32(__m128i lo, __m128i hi) noexcept {
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16), _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
}

// Four pixels: t = (d - s) * w + 128, s + ((t + (t >> 8)) >> 8), in 32-bit lanes, kept to 8 bits.
void BlendRow(const uint8_t* s, uint8_t* d, std::size_t width, const Blend8& blend) noexcept {
  const auto w = int16_t(blend.weight);   // 0 to 255
  const __m128i weights = _mm_setr_epi16(0, w, w, w, 0, w, w, w);
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi32(128);
  const __m128i low_byte = _mm_set1_epi16(0x00FF);
  std::size_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x));
    const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 4 * x));
    __m128i halves[2];
    for (int h = 0; h < 2; ++h) {
      const __m128i s16 = h == 0 ? _mm_unpacklo_epi8(sv, zero) : _mm_unpackhi_epi8(sv, zero);
      const __m128i d16 = h == 0 ? _mm_unpacklo_epi8(dv, zero) : _mm_unpackhi_epi8(dv, zero);
      const __m128i difference = _mm_sub_epi16(d16, s16);   // -255 to 255
      const __m128i product_low = _mm_mullo_epi16(difference, weights);
      const __m128i product_high = _mm_mulhi_epi16(difference, weights);
      __m128i r[2];
      for (int q = 0; q < 2; ++q) {
        const __m128i product = q == 0 ? _mm_unpacklo_epi16(product_low, product_high)
                                       : _mm_unpackhi_epi16(product_low, product_high);
        const __m128i t = _mm_add_epi32(product, half);
        r[q] = _mm_srai_epi32(_mm_add_epi32(t, _mm_srai_epi32(t, 8)), 8);
      }
      // The step fits 16 bits; s plus the step, kept to its low byte.
      const __m128i step = _mm_packs_epi32(r[0], r[1]);
      halves[h] = _mm_and_si128(_mm_add_epi16(s16, step), low_byte);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), _mm_packus_epi16(halves[0], halves[1]));
  }
  BlendTail(s, d, x, width, blend);
}

// Two pixels: s + (((d - s) * w) >> 15), the product wrapped to 32 bits, kept to 16 bits.
void BlendRow(const uint16_t* s, uint16_t* d, std::size_t width, const Blend16& blend) noexcept {
  const int32_t w = blend.weight;   // 0 to 65535
  const __m128i weights = _mm_setr_epi32(0, w, w, w);
  const __m128i zero = _mm_setzero_si128();
  std::size_t x = 0;
  for (; x + 2 <= width; x += 2) {
    const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x));
    const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 4 * x));
    __m128i r[2];
    for (int p = 0; p < 2; ++p) {
      const __m128i s32 = p == 0 ? _mm_unpacklo_epi16(sv, zero) : _mm_unpackhi_epi16(sv, zero);
      const __m128i d32 = p == 0 ? _mm_unpacklo_epi16(dv, zero) : _mm_unpackhi_epi16(dv, zero);
      const __m128i product = MultiplyLow32(_mm_sub_epi32(d32, s32), weights);
      r[p] = _mm_add_epi32(s32, _mm_srai_epi32(product, 15));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), Low16Of32(r[0], r[1]));
  }
  BlendTail(s, d, x, width, blend);
}

// One pixel: (d - s) * amount + s, three roundings; alpha is the input's bits.
void BlendRow(const float* s, float* d, std::size_t width, const BlendFloat& blend) noexcept {
  const __m128 amount = _mm_set1_ps(blend.amount);
  const __m128 alpha = _mm_castsi128_ps(_mm_setr_epi32(-1, 0, 0, 0));
  std::size_t x = 0;
  for (; x + 2 <= width; x += 2) {
    for (std::size_t p = 0; p < 2; ++p) {
      const __m128 sv = _mm_loadu_ps(s + 4 * (x + p));
      const __m128 dv = _mm_loadu_ps(d + 4 * (x + p));
      const __m128 difference = _mm_sub_ps(dv, sv);
      const __m128 scaled = _mm_mul_ps(difference, amount);
      const __m128 blended = _mm_add_ps(scaled, sv);
      _mm_storeu_ps(d + 4 * (x + p), _mm_or_ps(_mm_and_ps(alpha, sv), _mm_andnot_ps(alpha, blended)));
    }
  }
  BlendTail(s, d, x, width, blend);
}

#else

template <class Channel, class Blend>
void BlendRow(const Channel* s, Channel* d, std::size_t width, const Blend& blend) noexcept {
  BlendTail(s, d, 0, width, blend);
}

#endif

// What a row's blend comes to: the integer blends give the HDR result itself at their full weight and
// the input itself at 0, bit for bit, so those rows only take alpha, or the whole input, over.
enum class RowBlend { Blend, KeepResult, KeepInput };

template <class Blend>
RowBlend RowBlendOf(const Blend& blend) noexcept {
  if constexpr (!std::is_same_v<Blend, BlendFloat>) {
    if (blend.weight == Blend::kFull) return RowBlend::KeepResult;
    if (blend.weight == 0) return RowBlend::KeepInput;
  }
  return RowBlend::Blend;
}

template <uint32_t Layout, class Channel, class Blend>
void CompressHighlightsAs(PF_InData* in_data, PF_OutData* out_data, const PF_EffectWorld& input, float amount,
                          PF_EffectWorld& output) {
  const Blend blend(amount);   // the weight, once per call
  const RowBlend row_blend = RowBlendOf(blend);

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

  const int32_t width = output.width > 0 ? output.width : 0;
  for (int32_t row = 0; row < output.height; ++row) {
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
    // Alpha is the input's, bit for bit; the three color channels are blended.
    switch (row_blend) {
      case RowBlend::KeepResult:
        tintwell_render::CopyAlphaRow<Channel>(source_row, destination_row, std::size_t(width));
        break;
      case RowBlend::KeepInput:
        std::memmove(destination_row, source_row, std::size_t(width) * 4 * sizeof(Channel));
        break;
      case RowBlend::Blend:
        BlendRow(reinterpret_cast<const Channel*>(source_row), reinterpret_cast<Channel*>(destination_row),
                 std::size_t(width), blend);
        break;
    }
    tintwell_render::ReportRowDone(in_data, row);
  }
  // The scopes give back the HDR transform, the first transform, the float row, the linear profile and
  // the working-space profile, in that order.
}

}  // namespace

PF_Err ToneMapParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[],
                          PF_EffectWorld* /*output*/) {
  PF_ParamDef def;
  std::memset(&def, 0, sizeof def);
  def.kind = ParamKind_FloatSlider;
  // The name is cut to the field's size before the host copies it in.
  char name[kParamNameChars + 1] = {};
  const char* text = GetLocalizedString(in_data, kStr_Amount);
  std::strncpy(name, text ? text : "", kParamNameChars);
  if (in_data->utility && in_data->utility->text.copy) {
    in_data->utility->text.copy(def.name, name);
  } else {
    std::memcpy(def.name, name, sizeof def.name);
  }
  def.slider.value = 100.0;
  def.slider.valid_min = 0.0f;
  def.slider.valid_max = 100.0f;
  def.slider.slider_min = 0.0f;
  def.slider.slider_max = 100.0f;
  def.slider.default_value = 100.0f;
  def.slider.precision = 0;
  def.slider.display_flags = ValueDisplay_Percent;
  if (!in_data->interact.add_param) return PF_Err_BAD_CALLBACK_PARAM;
  PF_Err err = in_data->interact.add_param(in_data->effect, -1, &def);
  if (err == PF_Err_NONE) out_data->param_count = TONEMAP_PARAM_COUNT;
  return err;
}

PF_Err ToneMapSmartRender(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[],
                          PF_SmartRenderExtra* extra) {
  if (!extra || !extra->callbacks || !extra->callbacks->checkout_layer_pixels || !extra->callbacks->checkout_output) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  return tintwell_render::GuardRender([&]() -> PF_Err {
    PF_EffectWorld* input = nullptr;
    PF_EffectWorld* output = nullptr;
    int32_t depth = 0;
    if (PF_Err err = CheckoutRenderWorlds(in_data, out_data, extra, &input, &output, &depth)) return err;

    if (!in_data->interact.check_out_param || !in_data->interact.check_in_param) return PF_Err_BAD_CALLBACK_PARAM;
    PF_ParamDef param;
    std::memset(&param, 0, sizeof param);
    if (PF_Err err = in_data->interact.check_out_param(in_data->effect, TONEMAP_PARAM_AMOUNT, in_data->time,
                                                   in_data->time_step, in_data->time_scale, &param)) {
      return err;
    }
    const float value = static_cast<float>(param.slider.value);
    if (PF_Err err = in_data->interact.check_in_param(in_data->effect, &param)) return err;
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
