#include "platform/kro/Transform.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "platform/kro/Builders.h"
#include "platform/kro/HdrSignal.h"

// The most codes of an integer layout that the engine builds tables for. Above it a layout's pixels are
// decoded and encoded one by one from the curves, exactly as the tables would. Release builds table
// every layout; fuzzing builds lower the limit, because a fuzzed profile needs new tables for every
// input and the 16-bit ones (32769 decision points per curve) would take nearly all of its time.
#ifndef CORVANE_KRO_MAX_TABLE_CODES
#define CORVANE_KRO_MAX_TABLE_CODES 32768
#endif
// Likewise the most codes of an integer layout whose rows between LUT-based profiles are evaluated as
// lcms2's pipeline: above it they take the float path pixel by pixel (the same codes within the
// pipeline's tolerance), so that fuzzing does not spend its time checking 16-bit pipelines.
#ifndef CORVANE_KRO_MAX_PIPELINE_CODES
#define CORVANE_KRO_MAX_PIPELINE_CODES 32768
#endif

namespace corvane::kro {

namespace {

// Pixel layouts: alpha, red, green, blue, channels of one width.
struct Argb8 {
  using T = uint8_t;
  static constexpr std::size_t kBytes = 4;
  static constexpr bool kInteger = true;
  static constexpr uint32_t kMaxCode = 255;
};
struct Argb16 {
  using T = uint16_t;
  static constexpr std::size_t kBytes = 8;
  static constexpr bool kInteger = true;
  static constexpr uint32_t kMaxCode = 32768;   // 32768 is white
};
struct ArgbFloat {
  using T = float;
  static constexpr std::size_t kBytes = 16;
  static constexpr bool kInteger = false;
};

// True when the layout's codes are converted through tables (see CORVANE_KRO_MAX_TABLE_CODES).
template <class L>
constexpr bool Tabled() noexcept {
  if constexpr (L::kInteger) {
    return L::kMaxCode <= CORVANE_KRO_MAX_TABLE_CODES;
  } else {
    return true;
  }
}

// Without tables: the code the rounded inverse curve gives, which is what an encoder's decision points
// give (NaN and values below the first point give 0).
template <class L>
inline uint32_t CodeOfInverse(const ToneCurve& curve, double linear) noexcept {
  const double code = curve.Inverse(linear) * double(L::kMaxCode) + 0.5;
  if (!(code >= 1.0)) return 0;
  return code >= double(L::kMaxCode) ? L::kMaxCode : uint32_t(code);
}

template <class L>
inline void Load(const uint8_t* p, typename L::T (&ch)[4]) noexcept {
  std::memcpy(ch, p, sizeof ch);
}

// The encoded value of a channel as a fraction of white.
template <class L>
inline double Normalized(typename L::T v) noexcept {
  if constexpr (L::kInteger) {
    return double(std::min<uint32_t>(v, L::kMaxCode)) / double(L::kMaxCode);
  } else {
    return double(v);
  }
}

// Integers round to nearest and clip to the layout's range (NaN gives 0). Floats keep any value;
// only a finite value too large for single precision is held at the largest one.
template <class L>
inline typename L::T FromNormalized(double v) noexcept {
  if constexpr (L::kInteger) {
    if (!(v > 0.0)) return 0;
    if (v >= 1.0) return typename L::T(L::kMaxCode);
    return typename L::T(v * double(L::kMaxCode) + 0.5);
  } else {
    if (std::isfinite(v)) v = std::clamp(v, -double(FLT_MAX), double(FLT_MAX));
    return float(v);
  }
}

template <class Src, class Dst>
inline typename Dst::T ConvertAlpha(typename Src::T a) noexcept {
  if constexpr (std::is_same_v<Src, Dst>) {
    return a;
  } else {
    return FromNormalized<Dst>(Normalized<Src>(a));
  }
}

template <class Dst>
inline void Store(uint8_t* p, typename Dst::T alpha, double r, double g, double b) noexcept {
  const typename Dst::T ch[4] = {alpha, FromNormalized<Dst>(r), FromNormalized<Dst>(g), FromNormalized<Dst>(b)};
  std::memcpy(p, ch, sizeof ch);
}

inline double SignedPow(double v, double e) noexcept { return v < 0.0 ? -std::pow(-v, e) : std::pow(v, e); }

// Values handed to lcms2: NaN becomes 0 and magnitudes stay within a range its stages handle.
inline float ForLcms(double v) noexcept {
  if (std::isnan(v)) return 0.0f;
  return float(std::clamp(v, -1.0e6, 1.0e6));
}

constexpr double kSceneReferredGamma = 1.2;
constexpr double kLargestBelowOne = 0.99999994039535522;   // the largest float below 1

bool IsLayout(uint32_t layout) noexcept {
  return layout == kKRO_Layout_ARGB8 || layout == kKRO_Layout_ARGB16 || layout == kKRO_Layout_ARGBFloat;
}

void Multiply3x3(const double* a, const double* b, double* out) noexcept {
  double r[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
  }
  std::memcpy(out, r, sizeof r);
}

// The Bradford adaptation that takes the XYZ white `from` to the XYZ white `to`, row-major. The cone
// matrix is inverted here in full precision, so that `from` lands on `to` up to rounding.
void Adaptation(const double from[3], const double to[3], double* out) noexcept {
  static constexpr double m[9] = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  const double inverse[9] = {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
                             (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
                             (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
                             (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
                             (m[0] * m[4] - m[1] * m[3]) / det};
  double scaled[9];
  for (int i = 0; i < 3; ++i) {
    const double cone_from = m[i * 3] * from[0] + m[i * 3 + 1] * from[1] + m[i * 3 + 2] * from[2];
    const double cone_to = m[i * 3] * to[0] + m[i * 3 + 1] * to[1] + m[i * 3 + 2] * to[2];
    for (int j = 0; j < 3; ++j) scaled[i * 3 + j] = cone_to / cone_from * m[i * 3 + j];
  }
  Multiply3x3(inverse, scaled, out);
}

// Where a matrix-shaper profile's device white (the sum of its colorants) should lie in the PCS: on
// D50, at the device white's own luminance when that is meant to differ from 1 (a profile that keeps
// light above white by scaling its colorants). False when the device white is not D50 but for the
// rounding of the colorants (a v2 profile with colorants left unadapted, say): such a profile keeps
// its white as written.
bool PcsWhiteOf(const std::array<double, 9>& colorants, double device[3], double pcs[3]) noexcept {
  constexpr double kRounding = 1e-3;   // 15.16 colorants sum to within 3 * 2^-17 of what they mean
  const cmsCIEXYZ* d50 = cmsD50_XYZ();
  const double white[3] = {d50->X, d50->Y, d50->Z};
  for (int i = 0; i < 3; ++i) device[i] = colorants[i * 3] + colorants[i * 3 + 1] + colorants[i * 3 + 2];
  double luminance = device[1] / white[1];
  if (!(luminance > 0.0)) return false;
  if (std::fabs(luminance - 1.0) <= kRounding) luminance = 1.0;
  for (int i = 0; i < 3; ++i) {
    pcs[i] = white[i] * luminance;
    if (!(std::fabs(device[i] - pcs[i]) <= kRounding * pcs[i])) return false;
  }
  return true;
}

}  // namespace

TransformOptions ParseOptions(const _t_KRO_Options* options) noexcept {
  TransformOptions out;
  if (!options) return out;
  const uint32_t count = std::min<uint32_t>(options->count, kKRO_Options_MaxPairs);
  bool seen_rndr = false, seen_bpc = false;
  for (uint32_t i = 0; i < count; ++i) {
    const auto& pair = options->pairs[i];
    if (pair.selector == kKRO_Option_SceneReferred && !seen_rndr) {
      out.scene_referred = pair.value == 1;
      seen_rndr = true;
    } else if (pair.selector == kKRO_Option_BlackPointCompensation && !seen_bpc) {
      out.black_point = pair.value == 1;
      seen_bpc = true;
    }
  }
  return out;
}

void CompressHighlights(double rgb[3]) noexcept {
  constexpr double kKnee = 0.8, kPower = 1.2;
  if (std::isnan(rgb[0]) || std::isnan(rgb[1]) || std::isnan(rgb[2])) return;
  const double m = std::max({rgb[0], rgb[1], rgb[2]});
  if (!(m > kKnee)) return;
  if (std::isinf(m)) {
    // The limit of the curve: infinite channels reach the top, every finite one goes to 0.
    for (int c = 0; c < 3; ++c) rgb[c] = std::isinf(rgb[c]) && rgb[c] > 0 ? kLargestBelowOne : 0.0;
    return;
  }
  const double n = (m - kKnee) / (1.0 - kKnee);
  // n / (1 + n^p)^(1/p) tends to 1; past 1e12 it equals 1 in double.
  const double ratio = n > 1e12 ? 1.0 : n / std::pow(1.0 + std::pow(n, kPower), 1.0 / kPower);
  const double compressed = std::min(kKnee + (1.0 - kKnee) * ratio, kLargestBelowOne);
  const double scale = compressed / m;
  for (int c = 0; c < 3; ++c) rgb[c] *= scale;
}

ColorTransform::~ColorTransform() = default;

std::unique_ptr<ColorTransform> ColorTransform::Make(const CorePtr& source, const CorePtr& destination,
                                                     uint32_t intent, const TransformOptions& options,
                                                     bool compress_highlights, KRO_Error* error) {
  *error = kKRO_Err_BadParameter;
  if (!source || !destination || intent > kKRO_Intent_AbsoluteColorimetric) return nullptr;
  std::unique_ptr<ColorTransform> t(new ColorTransform);
  t->source_ = source;
  t->destination_ = destination;
  t->compress_ = compress_highlights;
  if (options.scene_referred && source->scene_referred != destination->scene_referred) {
    t->compensation_ = source->scene_referred ? kSceneReferredGamma : 1.0 / kSceneReferredGamma;
    if (source->matrix_shaper) {
      // Device white (1, 1, 1) has the luminance of the colorants' Y row; the 15.16 rounding of an
      // ordinary profile's colorants is left out.
      const double white = source->colorants[3] + source->colorants[4] + source->colorants[5];
      if (white > 0.0 && std::abs(white - 1.0) > 1e-3) t->compensation_white_ = white;
    }
  }

  if (source->matrix_shaper && destination->matrix_invertible) {
    // XYZ to XYZ between the two profiles as lcms2 connects them: a scale for the absolute intent,
    // or black point compensation (asked for, or implied for v4 destinations in perceptual and saturation).
    double scale[3] = {1.0, 1.0, 1.0};
    double shift[3] = {0.0, 0.0, 0.0};
    const bool implied_bpc = (intent == kKRO_Intent_Perceptual || intent == kKRO_Intent_Saturation) &&
                             destination->version >= 0x4000000;
    if (intent == kKRO_Intent_AbsoluteColorimetric) {
      scale[0] = source->media_white.X / destination->media_white.X;
      scale[1] = source->media_white.Y / destination->media_white.Y;
      scale[2] = source->media_white.Z / destination->media_white.Z;
      // Whites apart only by the 15.16 rounding of a tag (the D50 a version 2 display profile stands
      // for against a D50 media white tag) are one white, as lcms2 takes them: no scale.
      constexpr double kTagRounding = 1e-4;
      if (std::abs(scale[0] - 1.0) < kTagRounding && std::abs(scale[1] - 1.0) < kTagRounding &&
          std::abs(scale[2] - 1.0) < kTagRounding) {
        scale[0] = scale[1] = scale[2] = 1.0;
      }
    } else if (options.black_point || implied_bpc) {
      cmsCIEXYZ in{}, out{};
      if (source->BlackPoint(intent, false, &in) && destination->BlackPoint(intent, true, &out) &&
          (in.X != out.X || in.Y != out.Y || in.Z != out.Z)) {
        const cmsCIEXYZ* d50 = cmsD50_XYZ();
        const double white[3] = {d50->X, d50->Y, d50->Z};
        const double bin[3] = {in.X, in.Y, in.Z}, bout[3] = {out.X, out.Y, out.Z};
        for (int c = 0; c < 3; ++c) {
          const double span = bin[c] - white[c];
          scale[c] = (bout[c] - white[c]) / span;
          shift[c] = -white[c] * (bout[c] - bin[c]) / span;
        }
      }
    }
    // Outside the absolute intent the device white of each side is the PCS white. The colorants, held
    // in 15.16 fixed point, do not sum to it exactly (off by up to 2e-5): each side's device white is
    // adapted onto its PCS white, so that white maps to white and the neutral axis to the neutral axis.
    double to_pcs[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, from_pcs[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (intent != kKRO_Intent_AbsoluteColorimetric) {
      double device[3], pcs[3];
      if (PcsWhiteOf(source->colorants, device, pcs)) Adaptation(device, pcs, to_pcs);
      if (PcsWhiteOf(destination->colorants, device, pcs)) Adaptation(pcs, device, from_pcs);
    }
    // destination inverse * from_pcs * (scale, shift) * to_pcs * source colorants
    double scaled[9];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) scaled[i * 3 + j] = scale[i] * to_pcs[i * 3 + j];
    }
    double out_side[9];
    Multiply3x3(destination->inverse.data(), from_pcs, out_side);
    Multiply3x3(scaled, source->colorants.data(), scaled);
    Multiply3x3(out_side, scaled, t->matrix_);
    for (int i = 0; i < 3; ++i) {
      t->offset_[i] = out_side[i * 3] * shift[0] + out_side[i * 3 + 1] * shift[1] + out_side[i * 3 + 2] * shift[2];
    }
    for (int c = 0; c < 3; ++c) {
      t->decode_[c] = &source->curves[c];
      t->encode_[c] = &destination->curves[c];
    }
    t->source_ootf_ = source->hdr_transfer == kCicpTransferHLG;
    t->destination_ootf_ = destination->hdr_transfer == kCicpTransferHLG;
    t->own_path_ = true;
    *error = kKRO_Err_None;
    return t;
  }

  *error = kKRO_Err_InvalidProfile;
  LcmsProfile hs = source->Open(), hd = destination->Open();
  if (!hs || !hd) return nullptr;
  *error = kKRO_Err_TransformFailed;
  const cmsUInt32Number flags = cmsFLAGS_NOCACHE | (options.black_point ? cmsFLAGS_BLACKPOINTCOMPENSATION : 0);
  t->intent_ = intent;
  t->lcms_flags_ = flags;
  cmsContext ctx = LcmsContext();
  if (t->compensation_ == 0.0) {
    t->direct_.reset(cmsCreateTransformTHR(ctx, hs.get(), TYPE_RGB_FLT, hd.get(), TYPE_RGB_FLT, intent, flags));
    if (!t->direct_) return nullptr;
  } else {
    // Compensation raises the source's linear channels, as on the engine's own path: the source's linear
    // variant stands between the two halves. A matrix-shaper source is decoded by its own curves (exact
    // and unbounded); any other reaches its linear channels through lcms2.
    KRO_Error linear_error = kKRO_Err_None;
    const CorePtr linear = MakeLinearProfile(*source, &linear_error);
    LcmsProfile hl = linear ? linear->Open() : LcmsProfile();
    if (!hl) {
      *error = linear ? kKRO_Err_TransformFailed : linear_error;
      return nullptr;
    }
    if (source->matrix_shaper) {
      for (int c = 0; c < 3; ++c) t->decode_[c] = &source->curves[c];
    } else {
      t->to_linear_.reset(cmsCreateTransformTHR(ctx, hs.get(), TYPE_RGB_FLT, hl.get(), TYPE_RGB_FLT, intent, flags));
      if (!t->to_linear_) return nullptr;
    }
    t->from_linear_.reset(cmsCreateTransformTHR(ctx, hl.get(), TYPE_RGB_FLT, hd.get(), TYPE_RGB_FLT, intent, flags));
    if (!t->from_linear_) return nullptr;
  }
  *error = kKRO_Err_None;
  return t;
}

double ColorTransform::DecodeChannel(int channel, double encoded) const noexcept {
  double linear = decode_[channel]->Eval(encoded);
  // After an OOTF, compensation works on the display light it gives (ApplySourceOotf).
  if (compensation_ != 0.0 && !source_ootf_) linear = Compensate(linear);
  return linear;
}

double ColorTransform::Compensate(double linear) const noexcept {
  return SignedPow(linear * compensation_white_, compensation_) / compensation_white_;
}

void ColorTransform::ApplySourceOotf(double lin[3]) const noexcept {
  HlgSceneToDisplay(lin);
  if (compensation_ != 0.0) {
    for (int c = 0; c < 3; ++c) lin[c] = Compensate(lin[c]);
  }
}

void ColorTransform::BuildDecode(DecodeTable& table, uint32_t max_code) const {
  for (int c = 0; c < 3; ++c) {
    int same = -1;
    for (int j = 0; j < c; ++j) {
      if (*decode_[j] == *decode_[c]) same = j;
    }
    if (same >= 0) {
      table.values[c] = table.values[same];
      continue;
    }
    table.values[c].resize(max_code + 1);
    for (uint32_t v = 0; v <= max_code; ++v) table.values[c][v] = DecodeChannel(c, double(v) / double(max_code));
  }
}

void ColorTransform::BuildEncode(EncodeTable& table, uint32_t max_code) const {
  for (int c = 0; c < 3; ++c) {
    for (int j = 0; j < c && !table.channel[c]; ++j) {
      if (*encode_[j] == *encode_[c]) table.channel[c] = table.channel[j];
    }
    if (!table.channel[c]) {
      table.encoders[c].Build(*encode_[c], max_code);
      table.channel[c] = &table.encoders[c];
    }
  }
}

const ColorTransform::DecodeTable& ColorTransform::Table8() const {
  std::call_once(once8_, [this] {
    auto table = std::make_unique<DecodeTable>();
    BuildDecode(*table, Argb8::kMaxCode);
    table8_ = std::move(table);
  });
  return *table8_;
}

const ColorTransform::DecodeTable& ColorTransform::Table16() const {
  std::call_once(once16_, [this] {
    auto table = std::make_unique<DecodeTable>();
    BuildDecode(*table, Argb16::kMaxCode);
    table16_ = std::move(table);
  });
  return *table16_;
}

const ColorTransform::EncodeTable& ColorTransform::Encode8() const {
  std::call_once(once_enc8_, [this] {
    auto table = std::make_unique<EncodeTable>();
    BuildEncode(*table, Argb8::kMaxCode);
    enc8_ = std::move(table);
  });
  return *enc8_;
}

const ColorTransform::EncodeTable& ColorTransform::Encode16() const {
  std::call_once(once_enc16_, [this] {
    auto table = std::make_unique<EncodeTable>();
    BuildEncode(*table, Argb16::kMaxCode);
    enc16_ = std::move(table);
  });
  return *enc16_;
}

const ColorTransform::FastTable& ColorTransform::FastDecode() const {
  std::call_once(once_fast_decode_, [this] {
    auto table = std::make_unique<FastTable>();
    for (int c = 0; c < 3; ++c) {
      if (!decode_[c]->IsFormula()) continue;
      for (int j = 0; j < c && !table->channel[c]; ++j) {
        if (table->channel[j] && *decode_[j] == *decode_[c]) table->channel[c] = table->channel[j];
      }
      if (!table->channel[c]) {
        table->curves[c].Build([this, c](double x) { return DecodeChannel(c, x); }, decode_[c]->Breaks(false));
        table->channel[c] = &table->curves[c];
      }
    }
    fast_decode_ = std::move(table);
  });
  return *fast_decode_;
}

const ColorTransform::FastTable& ColorTransform::FastEncode() const {
  std::call_once(once_fast_encode_, [this] {
    auto table = std::make_unique<FastTable>();
    for (int c = 0; c < 3; ++c) {
      if (!encode_[c]->IsFormula()) continue;
      for (int j = 0; j < c && !table->channel[c]; ++j) {
        if (table->channel[j] && *encode_[j] == *encode_[c]) table->channel[c] = table->channel[j];
      }
      if (!table->channel[c]) {
        const ToneCurve* curve = encode_[c];
        table->curves[c].Build([curve](double y) { return curve->Inverse(y); }, curve->Breaks(true));
        table->channel[c] = &table->curves[c];
      }
    }
    fast_encode_ = std::move(table);
  });
  return *fast_encode_;
}

void ColorTransform::BuildFastInt(FastInt& table, const DecodeTable& exact) const {
  for (int c = 0; c < 3; ++c) {
    for (int j = 0; j < c && !table.channel[c]; ++j) {
      if (exact.values[j] == exact.values[c]) table.channel[c] = table.channel[j];
    }
    if (table.channel[c]) continue;
    table.values[c].assign(exact.values[c].begin(), exact.values[c].end());
    // Every value a channel can hold has an entry: codes above white read white's value, as the exact
    // path clips them, so the kernels look codes up without clipping them first.
    if (table.values[c].size() == std::size_t(Argb16::kMaxCode) + 1) table.values[c].resize(0x10000, table.values[c].back());
    table.channel[c] = table.values[c].data();
  }
}

void ColorTransform::BuildFastCodes(FastCodes& table, uint32_t max_code) const {
  for (int c = 0; c < 3; ++c) {
    for (int j = 0; j < c && !table.channel[c]; ++j) {
      if (*encode_[j] == *encode_[c]) table.channel[c] = table.channel[j];
    }
    if (table.channel[c]) continue;
    table.encoders[c].Build(*encode_[c], max_code);
    table.channel[c] = &table.encoders[c];
  }
}

const ColorTransform::FastInt& ColorTransform::FastInt8() const {
  std::call_once(once_fi8_, [this] {
    auto table = std::make_unique<FastInt>();
    BuildFastInt(*table, Table8());
    fast_int8_ = std::move(table);
  });
  return *fast_int8_;
}

const ColorTransform::FastInt& ColorTransform::FastInt16() const {
  std::call_once(once_fi16_, [this] {
    auto table = std::make_unique<FastInt>();
    BuildFastInt(*table, Table16());
    fast_int16_ = std::move(table);
  });
  return *fast_int16_;
}

const ColorTransform::FastCodes& ColorTransform::FastCodes8() const {
  std::call_once(once_fc8_, [this] {
    auto table = std::make_unique<FastCodes>();
    BuildFastCodes(*table, Argb8::kMaxCode);
    fast_codes8_ = std::move(table);
  });
  return *fast_codes8_;
}

const ColorTransform::FastCodes& ColorTransform::FastCodes16() const {
  std::call_once(once_fc16_, [this] {
    auto table = std::make_unique<FastCodes>();
    BuildFastCodes(*table, Argb16::kMaxCode);
    fast_codes16_ = std::move(table);
  });
  return *fast_codes16_;
}

const ColorTransform::FloatCurves& ColorTransform::FloatDecode() const {
  std::call_once(once_fdec_, [this] {
    auto table = std::make_unique<FloatCurves>();
    for (int c = 0; c < 3; ++c) {
      if (decode_[c]->IsIdentity() && compensation_ == 0.0) continue;   // null: the value itself
      for (int j = 0; j < c && !table->channel[c]; ++j) {
        if (table->channel[j] && *decode_[j] == *decode_[c]) table->channel[c] = table->channel[j];
      }
      if (table->channel[c]) continue;
      std::vector<double> breaks = decode_[c]->Breaks(false);
      table->curves[c].Build([this, c](double x) { return DecodeChannel(c, x); }, breaks);
      table->channel[c] = &table->curves[c];
    }
    float_decode_ = std::move(table);
  });
  return *float_decode_;
}

// The factor the highlight curve scales a finite pixel by, as a function of its largest channel.
static double CompressionScale(double m) noexcept {
  double rgb[3] = {m, 0.0, 0.0};
  CompressHighlights(rgb);
  return m > 0.0 ? rgb[0] / m : 1.0;
}

const FloatCurve& ColorTransform::CompressionCurve() const {
  std::call_once(once_compress_, [this] {
    auto curve = std::make_unique<FloatCurve>();
    curve->Build(CompressionScale, {0.8});
    compression_ = std::move(curve);
  });
  return *compression_;
}

const LinearPieces& ColorTransform::CompressionPieces() const {
  std::call_once(once_compress_pieces_, [this] {
    auto pieces = std::make_unique<LinearPieces>();
    // Below the knee the scale is 1 exactly; past 2^20 a channel is beyond the kernels' limit anyway.
    BuildLinearPieces(CompressionScale, 0.5f, 0x1p20f, 11, 2e-7, pieces.get());
    compression_pieces_ = std::move(pieces);
  });
  return *compression_pieces_;
}

const ColorTransform::FloatFloatTable& ColorTransform::FloatFloat() const {
  std::call_once(once_float_float_, [this] {
    auto table = std::make_unique<FloatFloatTable>();
    for (int c = 0; c < 3; ++c) {
      if (!decode_[c]->IsIdentity() || compensation_ != 0.0) {
        for (int j = 0; j < c && !table->decode_channel[c]; ++j) {
          if (table->decode_channel[j] && *decode_[j] == *decode_[c]) table->decode_channel[c] = table->decode_channel[j];
        }
        if (!table->decode_channel[c]) {
          table->decode[c].Build([this, c](double x) { return DecodeChannel(c, x); }, decode_[c]->Breaks(false));
          table->decode_channel[c] = &table->decode[c];
        }
      }
      if (!encode_[c]->IsIdentity()) {
        for (int j = 0; j < c && !table->encode_channel[c]; ++j) {
          if (table->encode_channel[j] && *encode_[j] == *encode_[c]) table->encode_channel[c] = table->encode_channel[j];
        }
        if (!table->encode_channel[c]) {
          const ToneCurve* curve = encode_[c];
          table->encode[c].Build([curve](double y) { return curve->Inverse(y); }, curve->Breaks(true));
          table->encode_channel[c] = &table->encode[c];
        }
      }
    }
    float_float_ = std::move(table);
  });
  return *float_float_;
}

bool ColorTransform::ConvertFlagged(const float* in, float* out, const FloatFloatTable& table) const noexcept {
  constexpr double kLimit = 0x1p20;   // the identity's limit, as in the kernel
  // Decoded within 3e-9: a result a 256th of its terms' sum keeps 1e-6 of itself.
  constexpr double kCancel = 256.0;
  double lin[3];
  for (int c = 0; c < 3; ++c) {
    const float x = in[1 + c];
    if (!table.decode_channel[c]) {
      if (!(std::fabs(x) <= kLimit)) return false;
      lin[c] = x;
    } else if (!table.decode_channel[c]->Precise(x, &lin[c])) {
      return false;
    }
  }
  if (compress_) CompressHighlights(lin);
  const double* m = matrix_;
  float result[4] = {in[0], 0.0f, 0.0f, 0.0f};
  for (int c = 0; c < 3; ++c) {
    const double v = m[c * 3] * lin[0] + m[c * 3 + 1] * lin[1] + m[c * 3 + 2] * lin[2] + offset_[c];
    const double terms = std::fabs(m[c * 3] * lin[0]) + std::fabs(m[c * 3 + 1] * lin[1]) +
                         std::fabs(m[c * 3 + 2] * lin[2]) + std::fabs(offset_[c]);
    if (!std::isfinite(v) || std::fabs(v) * kCancel < terms) return false;
    double e = v;
    if (table.encode_channel[c] && !table.encode_channel[c]->Evaluate(float(v), &e)) return false;
    if (!(std::fabs(e) <= double(FLT_MAX))) return false;
    result[1 + c] = float(e);
  }
  std::memcpy(out, result, sizeof result);
  return true;
}

// Float pixels to float pixels through the kernel, in blocks; the pixels it flags by the pieces in double
// or the exact path (from a copy of the block's source when the conversion runs in place), and the
// row's last few by the exact path.
bool ColorTransform::RunFloatToFloat(const uint8_t* source, uint8_t* destination, uint32_t count) const {
  if (!KernelAvailable()) return false;
  FloatKernel kernel;
  if (compress_) {
    const LinearPieces& pieces = CompressionPieces();
    if (pieces.data.empty()) return false;
    kernel.scale_pieces = pieces.data.data();
    kernel.scale_low = pieces.low;
    kernel.scale_high = pieces.high;
    kernel.scale_shift = pieces.shift;
    kernel.scale_key_min = pieces.key_min;
  }
  const FloatFloatTable& table = FloatFloat();
  for (int c = 0; c < 3; ++c) {
    if (table.decode_channel[c]) kernel.decode[c] = KernelCurve(*table.decode_channel[c]);
    if (table.encode_channel[c]) kernel.encode[c] = KernelCurve(*table.encode_channel[c]);
  }
  for (int i = 0; i < 9; ++i) kernel.m[i] = float(matrix_[i]);
  for (int i = 0; i < 3; ++i) kernel.o[i] = float(offset_[i]);
  constexpr uint32_t kBlock = 512;
  constexpr std::size_t kBytes = ArgbFloat::kBytes;
  uint32_t flagged[kBlock + 8];
  alignas(64) uint8_t saved[kBlock * kBytes];
  const bool in_place = source < destination + std::size_t(count) * kBytes &&
                        destination < source + std::size_t(count) * kBytes;
  for (uint32_t start = 0; start < count; start += kBlock) {
    const uint32_t n = std::min(kBlock, count - start);
    uint8_t* d = destination + std::size_t(start) * kBytes;
    // The kernel writes flagged pixels too: in place, they are converted from a copy of the block.
    const uint8_t* s = source + std::size_t(start) * kBytes;
    if (in_place) {
      std::memcpy(saved, s, std::size_t(n) * kBytes);
      s = saved;
    }
    uint32_t n_flagged = 0;
    const uint32_t done = RunFloatToFloatKernel(kernel, reinterpret_cast<const float*>(s), reinterpret_cast<float*>(d),
                                                n, flagged, &n_flagged);
    // Flagged pixels: in double where the pieces in double serve, the others gathered into one run of the
    // exact path and scattered back.
    if (n_flagged > 0) {
      uint32_t n_exact = 0;
      for (uint32_t j = 0; j < n_flagged; ++j) {
        const std::size_t at = std::size_t(flagged[j]) * kBytes;
        if (!ConvertFlagged(reinterpret_cast<const float*>(s + at), reinterpret_cast<float*>(d + at), table)) {
          flagged[n_exact++] = flagged[j];
        }
      }
      alignas(64) uint8_t gathered[kBlock * kBytes];
      for (uint32_t j = 0; j < n_exact; ++j) std::memcpy(gathered + j * kBytes, s + std::size_t(flagged[j]) * kBytes, kBytes);
      if (n_exact > 0) RunOwn<ArgbFloat, ArgbFloat>(gathered, gathered, n_exact);
      for (uint32_t j = 0; j < n_exact; ++j) std::memcpy(d + std::size_t(flagged[j]) * kBytes, gathered + j * kBytes, kBytes);
    }
    if (done < n) RunOwn<ArgbFloat, ArgbFloat>(s + std::size_t(done) * kBytes, d + std::size_t(done) * kBytes, n - done);
  }
  return true;
}

// Calls f for each pixel below n the kernel flagged or did not convert (from done on), skipping eight
// clear flags at a time. special holds room for n rounded up to eight.
template <class F>
inline void ForEachFlagged(uint8_t* special, uint32_t done, uint32_t n, F&& f) {
  std::fill(special + done, special + n, uint8_t(1));
  std::fill(special + n, special + ((n + 7) & ~7u), uint8_t(0));
  for (uint32_t i = 0; i < n; i += 8) {
    uint64_t eight;
    std::memcpy(&eight, special + i, sizeof eight);
    if (eight == 0) continue;
    for (uint32_t j = i; j < i + 8 && j < n; ++j) {
      if (special[j]) f(j);
    }
  }
}

// Float pixels to integer pixels in blocks through the kernel; flagged pixels by the exact path, from a
// copy of the block's source when the conversion runs in place.
template <class Dst>
void ColorTransform::RunFloatKernel(const FloatToCodesKernel& kernel, const uint8_t* source, uint8_t* destination,
                                    uint32_t count) const {
  constexpr uint32_t kBlock = 128;
  uint8_t special[kBlock];
  alignas(64) uint8_t saved[kBlock * ArgbFloat::kBytes];
  const bool in_place = source < destination + std::size_t(count) * Dst::kBytes &&
                        destination < source + std::size_t(count) * ArgbFloat::kBytes;
  for (uint32_t start = 0; start < count; start += kBlock) {
    const uint32_t n = std::min(kBlock, count - start);
    const uint8_t* s = source + std::size_t(start) * ArgbFloat::kBytes;
    uint8_t* d = destination + std::size_t(start) * Dst::kBytes;
    if (in_place) std::memcpy(saved, s, std::size_t(n) * ArgbFloat::kBytes);
    const uint8_t* from = in_place ? saved : s;
    const uint32_t done = std::is_same_v<Dst, Argb8> ? RunFloatToArgb8Kernel(kernel, s, d, n, special)
                                                     : RunFloatToArgb16Kernel(kernel, s, d, n, special);
    ForEachFlagged(special, done, n, [&](uint32_t i) {
      RunOwn<ArgbFloat, Dst>(from + std::size_t(i) * ArgbFloat::kBytes, d + std::size_t(i) * Dst::kBytes, 1);
    });
  }
}

// Integer pixels to linear float values through the kernel; flagged pixels by the exact path.
template <class Src>
void ColorTransform::RunLinearKernel(const IntKernel& kernel, const uint8_t* source, uint8_t* destination,
                                     uint32_t count) const {
  constexpr uint32_t kBlock = 128;
  uint8_t special[kBlock];
  for (uint32_t start = 0; start < count; start += kBlock) {
    const uint32_t n = std::min(kBlock, count - start);
    const uint8_t* s = source + std::size_t(start) * Src::kBytes;
    uint8_t* d = destination + std::size_t(start) * ArgbFloat::kBytes;
    const uint32_t done = std::is_same_v<Src, Argb8> ? RunArgb8ToLinearKernel(kernel, s, d, n, special)
                                                     : RunArgb16ToLinearKernel(kernel, s, d, n, special);
    ForEachFlagged(special, done, n, [&](uint32_t i) {
      RunOwn<Src, ArgbFloat>(s + std::size_t(i) * Src::kBytes, d + std::size_t(i) * ArgbFloat::kBytes, 1);
    });
  }
}

// Blocks of pixels as three planes on the stack: decoding by table, the 3x3 matrix, encoding by table.
// Integer destinations work in single precision (their exact encoders decide on the float); float
// destinations in double, so that a matrix that cancels near black still meets single precision. A pixel
// the tables do not cover (NaN, infinities, values out of the tables' range, the pieces around a curve's
// break) is converted by the exact path instead.
template <class Src, class Dst>
void ColorTransform::RunFast(const uint8_t* source, uint8_t* destination, uint32_t count) const {
  using P = std::conditional_t<Dst::kInteger, float, double>;
  constexpr uint32_t kBlock = 128;
  constexpr P kIdentityLimit = P(0x1p20);   // linear values the matrix takes without overflow
  if constexpr (!Src::kInteger && !Dst::kInteger) {
    // Rows too short to pay for the kernel's tables (single pixels, probes) take the loop below.
    constexpr uint32_t kKernelRow = 64;
    if (count >= kKernelRow && RunFloatToFloat(source, destination, count)) return;
  }
  const FastInt* int_decode_f = nullptr;     // integer source, single precision
  const DecodeTable* int_decode_d = nullptr; // integer source, double
  if constexpr (Src::kInteger) {
    if constexpr (Dst::kInteger) {
      int_decode_f = std::is_same_v<Src, Argb8> ? &FastInt8() : &FastInt16();
    } else {
      int_decode_d = std::is_same_v<Src, Argb8> ? &Table8() : &Table16();
    }
  }
  const FloatCurves* float_decode_f = nullptr;   // float source, single precision
  const FastTable* float_decode_d = nullptr;     // float source, double
  if constexpr (!Src::kInteger) {
    if constexpr (Dst::kInteger) {
      float_decode_f = &FloatDecode();
    } else {
      float_decode_d = &FastDecode();
    }
  }
  const FastCodes* codes = nullptr;
  if constexpr (std::is_same_v<Dst, Argb8>) codes = &FastCodes8();
  if constexpr (std::is_same_v<Dst, Argb16>) codes = &FastCodes16();
  const FastTable* float_encode = nullptr;
  if constexpr (!Dst::kInteger) float_encode = &FastEncode();
  const FloatCurve* compression = compress_ ? &CompressionCurve() : nullptr;

  if constexpr (std::is_same_v<Src, Dst> && Src::kInteger) {
    // Whole pixels eight at a time where the processor allows; the rest of the row below.
    IntKernel kernel;
    bool usable = !compression && KernelAvailable();
    for (int c = 0; c < 3 && usable; ++c) {
      kernel.decode[c] = int_decode_f->channel[c];
      usable = codes->channel[c]->Words(&kernel.encode[c]);
    }
    if (usable) {
      for (int i = 0; i < 9; ++i) kernel.m[i] = float(matrix_[i]);
      for (int i = 0; i < 3; ++i) kernel.o[i] = float(offset_[i]);
      const uint32_t done = std::is_same_v<Src, Argb8> ? RunArgb8Kernel(kernel, source, destination, count)
                                                       : RunArgb16Kernel(kernel, source, destination, count);
      source += std::size_t(done) * Src::kBytes;
      destination += std::size_t(done) * Dst::kBytes;
      count -= done;
    }
  }

  if constexpr (Src::kInteger && !Dst::kInteger) {
    // To linear float values (identity curves on the destination) by the kernel.
    IntKernel kernel;
    bool usable = !compression && KernelAvailable();
    for (int c = 0; c < 3 && usable; ++c) usable = encode_[c]->IsIdentity();
    if (usable) {
      const FastInt& decode = std::is_same_v<Src, Argb8> ? FastInt8() : FastInt16();
      for (int c = 0; c < 3; ++c) kernel.decode[c] = decode.channel[c];
      for (int i = 0; i < 9; ++i) kernel.m[i] = float(matrix_[i]);
      for (int i = 0; i < 3; ++i) kernel.o[i] = float(offset_[i]);
      RunLinearKernel<Src>(kernel, source, destination, count);
      return;
    }
  }
  if constexpr (!Src::kInteger && Dst::kInteger) {
    // Float channels taken as they are (the highlight compression's input) to codes by the kernel.
    FloatToCodesKernel kernel;
    bool usable = KernelAvailable();
    for (int c = 0; c < 3 && usable; ++c) {
      usable = float_decode_f->channel[c] == nullptr && codes->channel[c]->Words(&kernel.encode[c]);
    }
    if (usable && compression) {
      const LinearPieces& pieces = CompressionPieces();
      kernel.scale_pieces = pieces.data.data();
      kernel.scale_low = pieces.low;
      kernel.scale_high = pieces.high;
      kernel.scale_shift = pieces.shift;
      kernel.scale_key_min = pieces.key_min;
      usable = !pieces.data.empty();
    }
    if (usable) {
      for (int i = 0; i < 9; ++i) kernel.m[i] = float(matrix_[i]);
      for (int i = 0; i < 3; ++i) kernel.o[i] = float(offset_[i]);
      kernel.limit = float(kIdentityLimit);
      RunFloatKernel<Dst>(kernel, source, destination, count);
      return;
    }
  }

  alignas(64) P plane[3][kBlock];
  alignas(64) P out[3][kBlock];
  bool special[kBlock];
  alignas(64) uint8_t saved[kBlock * Src::kBytes];
  P m[9], o[3];
  for (int i = 0; i < 9; ++i) m[i] = P(matrix_[i]);
  for (int i = 0; i < 3; ++i) o[i] = P(offset_[i]);

  for (uint32_t start = 0; start < count; start += kBlock) {
    const uint32_t n = std::min(kBlock, count - start);
    const uint8_t* s = source + std::size_t(start) * Src::kBytes;
    uint8_t* d = destination + std::size_t(start) * Dst::kBytes;
    bool any_special = false;
    std::fill(special, special + n, false);

    if constexpr (Src::kInteger) {
      const auto* in = reinterpret_cast<const typename Src::T*>(s);
      for (int c = 0; c < 3; ++c) {
        P* __restrict p = plane[c];
        if constexpr (Dst::kInteger) {
          const float* __restrict table = int_decode_f->channel[c];
          for (uint32_t i = 0; i < n; ++i) p[i] = table[std::min<uint32_t>(in[i * 4 + 1 + c], Src::kMaxCode)];
        } else {
          const double* __restrict table = int_decode_d->values[c].data();
          for (uint32_t i = 0; i < n; ++i) p[i] = table[std::min<uint32_t>(in[i * 4 + 1 + c], Src::kMaxCode)];
        }
      }
    } else {
      const auto* in = reinterpret_cast<const float*>(s);
      for (int c = 0; c < 3; ++c) {
        P* __restrict p = plane[c];
        const bool identity = Dst::kInteger ? float_decode_f->channel[c] == nullptr
                                            : decode_[c]->IsIdentity() && compensation_ == 0.0;
        for (uint32_t i = 0; i < n; ++i) {
          const float x = in[i * 4 + 1 + c];
          bool ok;
          if (identity) {
            p[i] = P(x);
            ok = std::fabs(p[i]) <= kIdentityLimit;
          } else if constexpr (Dst::kInteger) {
            ok = float_decode_f->channel[c]->Lookup(x, &p[i]);
          } else {
            const FastCurve* fast = float_decode_d->channel[c];
            ok = fast && fast->Lookup(double(x), &p[i]);
          }
          if (!ok) {
            p[i] = 0;
            special[i] = true;
          }
        }
      }
      for (uint32_t i = 0; i < n; ++i) any_special |= special[i];
    }

    if (compression) {
      // The scale by table; the piece around the knee, tiny, negative and very large values exactly.
      // (Pixels already left to the exact path hold zeros here.)
      alignas(64) P scale[kBlock];
      for (uint32_t i = 0; i < n; ++i) {
        const P top = std::max(plane[0][i], std::max(plane[1][i], plane[2][i]));
        float s;
        if (compression->Lookup(float(top), &s)) {
          scale[i] = P(s);
        } else {
          scale[i] = top > P(0.8) ? P(CompressionScale(double(top))) : P(1);
        }
      }
      for (int c = 0; c < 3; ++c) {
        P* __restrict p = plane[c];
        for (uint32_t i = 0; i < n; ++i) p[i] *= scale[i];
      }
    }

    {
      const P* __restrict r = plane[0];
      const P* __restrict g = plane[1];
      const P* __restrict b = plane[2];
      P* __restrict x = out[0];
      P* __restrict y = out[1];
      P* __restrict z = out[2];
      for (uint32_t i = 0; i < n; ++i) {
        x[i] = m[0] * r[i] + m[1] * g[i] + m[2] * b[i] + o[0];
        y[i] = m[3] * r[i] + m[4] * g[i] + m[5] * b[i] + o[1];
        z[i] = m[6] * r[i] + m[7] * g[i] + m[8] * b[i] + o[2];
      }
    }

    // The source of pixels left to the exact path, kept in case the conversion runs in place.
    if (any_special) std::memcpy(saved, s, std::size_t(n) * Src::kBytes);
    const auto* in = reinterpret_cast<const typename Src::T*>(s);
    auto* dst = reinterpret_cast<typename Dst::T*>(d);
    if constexpr (Dst::kInteger) {
      alignas(64) uint32_t code[3][kBlock];
      for (int c = 0; c < 3; ++c) codes->channel[c]->EncodeBlock(out[c], code[c], n);
      for (uint32_t i = 0; i < n; ++i) {
        const typename Dst::T px[4] = {ConvertAlpha<Src, Dst>(in[i * 4]), typename Dst::T(code[0][i]),
                                       typename Dst::T(code[1][i]), typename Dst::T(code[2][i])};
        std::memcpy(dst + i * 4, px, sizeof px);
      }
    } else {
      for (uint32_t i = 0; i < n; ++i) dst[i * 4] = ConvertAlpha<Src, Dst>(in[i * 4]);
      for (int c = 0; c < 3; ++c) {
        const P* __restrict v = out[c];
        if (encode_[c]->IsIdentity()) {
          for (uint32_t i = 0; i < n; ++i) dst[i * 4 + 1 + c] = FromNormalized<Dst>(v[i]);
          continue;
        }
        const FastCurve* fast = float_encode->channel[c];
        for (uint32_t i = 0; i < n; ++i) {
          double e;
          if (!fast || !fast->Lookup(v[i], &e)) e = encode_[c]->Inverse(v[i]);
          dst[i * 4 + 1 + c] = FromNormalized<Dst>(e);
        }
      }
    }
    if (any_special) {
      for (uint32_t i = 0; i < n; ++i) {
        if (special[i]) RunOwn<Src, Dst>(saved + std::size_t(i) * Src::kBytes, d + std::size_t(i) * Dst::kBytes, 1);
      }
    }
  }
}

template <class Src, class Dst>
void ColorTransform::RunOwn(const uint8_t* source, uint8_t* destination, uint32_t count) const {
  const DecodeTable* table = nullptr;
  if constexpr (std::is_same_v<Src, Argb8> && Tabled<Src>()) table = &Table8();
  if constexpr (std::is_same_v<Src, Argb16> && Tabled<Src>()) table = &Table16();
  const EncodeTable* enc = nullptr;
  if constexpr (std::is_same_v<Dst, Argb8> && Tabled<Dst>()) enc = &Encode8();
  if constexpr (std::is_same_v<Dst, Argb16> && Tabled<Dst>()) enc = &Encode16();

  const FastTable* fast_decode = nullptr;
  if constexpr (!Src::kInteger) fast_decode = &FastDecode();
  const FastTable* fast_encode = nullptr;
  if constexpr (!Dst::kInteger) fast_encode = &FastEncode();
  const double* m = matrix_;
  for (uint32_t i = 0; i < count; ++i, source += Src::kBytes, destination += Dst::kBytes) {
    typename Src::T ch[4];
    Load<Src>(source, ch);
    double lin[3];
    for (int c = 0; c < 3; ++c) {
      if constexpr (Src::kInteger) {
        lin[c] = table ? table->values[c][std::min<uint32_t>(ch[c + 1], Src::kMaxCode)]
                       : DecodeChannel(c, Normalized<Src>(ch[c + 1]));
      } else {
        const double v = double(ch[c + 1]);
        const FastCurve* fast = fast_decode->channel[c];
        if (!fast || !fast->Lookup(v, &lin[c])) lin[c] = DecodeChannel(c, v);
      }
    }
    if (source_ootf_) ApplySourceOotf(lin);
    if (compress_) CompressHighlights(lin);
    double v[3] = {m[0] * lin[0] + m[1] * lin[1] + m[2] * lin[2] + offset_[0],
                   m[3] * lin[0] + m[4] * lin[1] + m[5] * lin[2] + offset_[1],
                   m[6] * lin[0] + m[7] * lin[1] + m[8] * lin[2] + offset_[2]};
    if (destination_ootf_) HlgDisplayToScene(v);
    if constexpr (Dst::kInteger) {
      typename Dst::T out[4] = {ConvertAlpha<Src, Dst>(ch[0]), 0, 0, 0};
      for (int c = 0; c < 3; ++c) {
        out[1 + c] = typename Dst::T(enc ? enc->channel[c]->Encode(v[c]) : CodeOfInverse<Dst>(*encode_[c], v[c]));
      }
      std::memcpy(destination, out, sizeof out);
    } else {
      double e[3];
      for (int c = 0; c < 3; ++c) {
        const FastCurve* fast = fast_encode->channel[c];
        if (!fast || !fast->Lookup(v[c], &e[c])) e[c] = encode_[c]->Inverse(v[c]);
      }
      Store<Dst>(destination, ConvertAlpha<Src, Dst>(ch[0]), e[0], e[1], e[2]);
    }
  }
}

// Copies the first channel (alpha) of every pixel from source to destination, sixteen bytes at a time,
// leaving the other channels of the destination as they are.
template <class L>
void CopyAlpha(const uint8_t* source, uint8_t* destination, uint32_t count) noexcept {
  typedef uint8_t Bytes16 __attribute__((vector_size(16)));
  constexpr std::size_t kChannel = sizeof(typename L::T);
  Bytes16 alpha;
  for (std::size_t i = 0; i < 16; ++i) alpha[i] = i % L::kBytes < kChannel ? 0xFF : 0x00;
  const std::size_t bytes = std::size_t(count) * L::kBytes;
  std::size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    Bytes16 s, d;
    std::memcpy(&s, source + i, 16);
    std::memcpy(&d, destination + i, 16);
    d = (d & ~alpha) | (s & alpha);
    std::memcpy(destination + i, &d, 16);
  }
  for (; i < bytes; i += L::kBytes) std::memcpy(destination + i, source + i, kChannel);
}

const LutPipeline* ColorTransform::BuildPipeline(uint32_t max_code, std::unique_ptr<LutPipeline>* slot) const {
  // The float path's codes on every pixel checked: the pipeline's results are lcms2's own, and a stage
  // that rounded otherwise would leave the rows to the float path itself.
  constexpr int kTolerance = 0;
  auto pipeline = std::make_unique<LutPipeline>();
  if (pipeline->Build(source_->bytes, destination_->bytes, intent_, lcms_flags_, max_code, direct_.get(), kTolerance)) {
    *slot = std::move(pipeline);
  }
  return slot->get();
}

const LutPipeline* ColorTransform::Pipeline8() const {
  std::call_once(once_pipeline8_, [this] { BuildPipeline(Argb8::kMaxCode, &pipeline8_); });
  return pipeline8_.get();
}

const LutPipeline* ColorTransform::Pipeline16() const {
  if constexpr (Argb16::kMaxCode > CORVANE_KRO_MAX_PIPELINE_CODES) return nullptr;
  std::call_once(once_pipeline16_, [this] { BuildPipeline(Argb16::kMaxCode, &pipeline16_); });
  return pipeline16_.get();
}

bool ColorTransform::EvaluatesLutPipeline(uint32_t layout) const {
  if (own_path_ || !direct_ || compress_) return false;
  if (layout == kKRO_Layout_ARGB8) return Pipeline8() != nullptr;
  if (layout == kKRO_Layout_ARGB16) return Pipeline16() != nullptr;
  return false;
}

const void* ColorTransform::LcmsFloat() const {
  std::call_once(once_lcms_float_, [this] {
    LcmsProfile hs = source_->Open(), hd = destination_->Open();
    if (!hs || !hd) return;
    lcms_float_.reset(cmsCreateTransformTHR(LcmsContext(), hs.get(), kLcmsHostARGBFloat, hd.get(), kLcmsHostARGBFloat,
                                            intent_, lcms_flags_));
  });
  return lcms_float_.get();
}

template <class Src, class Dst>
void ColorTransform::RunLcms(const uint8_t* source, uint8_t* destination, uint32_t count) const noexcept {
  if constexpr (std::is_same_v<Src, Dst>) {
    if constexpr (Src::kInteger) {
      // lcms2's float pipeline for the pair, evaluated as lcms2 evaluates it: its 16-bit tables take
      // 16-bit steps even in float, and near black one step of a destination's table can be several
      // codes of 32768, a staircase no interpolated grid follows; the same arithmetic follows it.
      // Without the pipeline (out of memory, a pipeline of other than three channels) the rows take the
      // float path below, pixel by pixel.
      if (direct_ && !compress_) {
        const LutPipeline* pipeline = std::is_same_v<Src, Argb8> ? Pipeline8() : Pipeline16();
        if (pipeline) {
          pipeline->Run(reinterpret_cast<const typename Src::T*>(source),
                        reinterpret_cast<typename Src::T*>(destination), count);
          return;
        }
      }
    } else {
      // Float on both sides, one lcms2 transform: lcms2 reads and writes the rows itself, a block at a
      // time. A pixel with a NaN channel has no color to convert: it comes out NaN, as on every other
      // path (lcms2 would give a color for it), so its place is noted before an in-place block is written.
      const void* same = direct_ && !compress_ ? LcmsFloat() : nullptr;
      if (same) {
        constexpr uint32_t kBlock = 256;
        for (uint32_t start = 0; start < count; start += kBlock) {
          const uint32_t n = std::min(kBlock, count - start);
          const auto* from = reinterpret_cast<const float*>(source + std::size_t(start) * Src::kBytes);
          auto* to = reinterpret_cast<float*>(destination + std::size_t(start) * Src::kBytes);
          uint32_t nan_at[kBlock];
          uint32_t nans = 0;
          for (uint32_t i = 0; i < n; ++i) {
            const float* p = from + std::size_t(i) * 4;
            if (std::isnan(p[1]) || std::isnan(p[2]) || std::isnan(p[3])) nan_at[nans++] = i;
          }
          cmsDoTransform(const_cast<void*>(same), from, to, n);
          for (uint32_t k = 0; k < nans; ++k) {
            float* q = to + std::size_t(nan_at[k]) * 4;
            q[1] = q[2] = q[3] = std::numeric_limits<float>::quiet_NaN();
          }
        }
        if (source != destination) CopyAlpha<Src>(source, destination, count);
        return;
      }
    }
  }
  constexpr uint32_t kChunk = 256;
  float in[kChunk * 3], out[kChunk * 3];
  for (uint32_t start = 0; start < count; start += kChunk) {
    const uint32_t n = std::min(kChunk, count - start);
    const uint8_t* s = source + std::size_t(start) * Src::kBytes;
    for (uint32_t i = 0; i < n; ++i) {
      typename Src::T ch[4];
      Load<Src>(s + std::size_t(i) * Src::kBytes, ch);
      double rgb[3] = {Normalized<Src>(ch[1]), Normalized<Src>(ch[2]), Normalized<Src>(ch[3])};
      if (compress_) CompressHighlights(rgb);
      // A matrix-shaper source under compensation: its compensated linear channels (DecodeChannel).
      if (!direct_ && !to_linear_) {
        for (int c = 0; c < 3; ++c) rgb[c] = DecodeChannel(c, rgb[c]);
        if (source_ootf_) ApplySourceOotf(rgb);
      }
      for (int c = 0; c < 3; ++c) in[i * 3 + c] = ForLcms(rgb[c]);
    }
    if (direct_) {
      cmsDoTransform(direct_.get(), in, out, n);
    } else {
      if (to_linear_) {
        // Scene-referred compensation on the source's linear channels, between the two halves.
        cmsDoTransform(to_linear_.get(), in, out, n);
        for (uint32_t i = 0; i < n * 3; ++i) out[i] = ForLcms(SignedPow(double(out[i]), compensation_));
        std::memcpy(in, out, sizeof(float) * n * 3);
      }
      cmsDoTransform(from_linear_.get(), in, out, n);
    }
    uint8_t* d = destination + std::size_t(start) * Dst::kBytes;
    for (uint32_t i = 0; i < n; ++i) {
      typename Src::T ch[4];
      Load<Src>(s + std::size_t(i) * Src::kBytes, ch);
      double rgb[3];
      for (int c = 0; c < 3; ++c) rgb[c] = std::isnan(out[i * 3 + c]) ? 0.0 : double(out[i * 3 + c]);
      // A source pixel with a NaN channel comes out NaN (0 in integer layouts), as on the engine's own path.
      if constexpr (!Src::kInteger) {
        if (std::isnan(Normalized<Src>(ch[1])) || std::isnan(Normalized<Src>(ch[2])) || std::isnan(Normalized<Src>(ch[3])))
          rgb[0] = rgb[1] = rgb[2] = std::numeric_limits<double>::quiet_NaN();
      }
      Store<Dst>(d + std::size_t(i) * Dst::kBytes, ConvertAlpha<Src, Dst>(ch[0]), rgb[0], rgb[1], rgb[2]);
    }
  }
}

template <class Src>
KRO_Error ColorTransform::Dispatch(const uint8_t* source, uint8_t* destination, uint32_t count,
                                   uint32_t destination_layout, bool exact) const {
  auto run = [&](auto dst_tag) {
    using Dst = decltype(dst_tag);
    // The OOTF mixes the channels between the curves and the matrix: such pairs take the exact path.
    if (own_path_ && !exact && !source_ootf_ && !destination_ootf_ && Tabled<Src>() && Tabled<Dst>()) {
      RunFast<Src, Dst>(source, destination, count);
    } else if (own_path_) {
      RunOwn<Src, Dst>(source, destination, count);
    } else {
      RunLcms<Src, Dst>(source, destination, count);
    }
  };
  switch (destination_layout) {
    case kKRO_Layout_ARGB8:
      run(Argb8{});
      break;
    case kKRO_Layout_ARGB16:
      run(Argb16{});
      break;
    default:
      run(ArgbFloat{});
      break;
  }
  return kKRO_Err_None;
}

KRO_Error ColorTransform::Apply(const void* source, void* destination, uint32_t pixel_count, uint32_t source_layout,
                                uint32_t destination_layout) const noexcept {
  return Run(source, destination, pixel_count, source_layout, destination_layout, false);
}

KRO_Error ColorTransform::ApplyExact(const void* source, void* destination, uint32_t pixel_count,
                                     uint32_t source_layout, uint32_t destination_layout) const noexcept {
  return Run(source, destination, pixel_count, source_layout, destination_layout, true);
}

KRO_Error ColorTransform::Run(const void* source, void* destination, uint32_t pixel_count, uint32_t source_layout,
                              uint32_t destination_layout, bool exact) const noexcept {
  if (!IsLayout(source_layout) || !IsLayout(destination_layout)) return kKRO_Err_BadLayout;
  if (pixel_count == 0) return kKRO_Err_None;
  if (!source || !destination) return kKRO_Err_BadParameter;
  const auto* s = static_cast<const uint8_t*>(source);
  auto* d = static_cast<uint8_t*>(destination);
  try {
    switch (source_layout) {
      case kKRO_Layout_ARGB8:
        return Dispatch<Argb8>(s, d, pixel_count, destination_layout, exact);
      case kKRO_Layout_ARGB16:
        return Dispatch<Argb16>(s, d, pixel_count, destination_layout, exact);
      default:
        return Dispatch<ArgbFloat>(s, d, pixel_count, destination_layout, exact);
    }
  } catch (const std::bad_alloc&) {
    return kKRO_Err_OutOfMemory;   // a decode table could not be made
  } catch (...) {
    return kKRO_Err_Internal;
  }
}

}  // namespace corvane::kro
