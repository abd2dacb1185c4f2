#include "platform/kro/Builders.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/kro/HdrSignal.h"
#include "platform/kro/Md5.h"
#include "platform/kro/Primaries.h"

namespace corvane::kro {

namespace {

struct Builtin {
  const char16_t* description;
  Primaries primaries;
  double white_x, white_y;
  int curve_type;        // lcms2 parametric type
  double params[5];
  bool scene_referred;
};

// Decoding curves (code value to linear light), lcms2 type 4: (a x + b)^g above d, c x below.
// sRGB: IEC 61966-2-1.
#define KRO_SRGB_CURVE 4, {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045}
// BT.709 / BT.601 camera: the inverse of V = 1.099 L^0.45 - 0.099 (L >= 0.018), 4.5 L below.
#define KRO_BT709_CURVE 4, {1.0 / 0.45, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081}
// BT.2020 camera: alpha 1.09929682680944, beta 0.018053968510807.
#define KRO_BT2020_CURVE \
  4, {1.0 / 0.45, 1.0 / 1.09929682680944, 0.09929682680944 / 1.09929682680944, 1.0 / 4.5, 4.5 * 0.018053968510807}
#define KRO_GAMMA(g) 1, {g, 0, 0, 0, 0}

const Builtin kBuiltins[] = {
    {u"sRGB IEC61966-2.1", kBT709, kD65x, kD65y, KRO_SRGB_CURVE, false},
    {u"Rec. ITU-R BT.709 (camera)", kBT709, kD65x, kD65y, KRO_BT709_CURVE, true},
    {u"Rec. ITU-R BT.709 (gamma 2.4)", kBT709, kD65x, kD65y, KRO_GAMMA(2.4), false},
    {u"Rec. ITU-R BT.601 525", kSMPTE170M, kD65x, kD65y, KRO_BT709_CURVE, true},
    {u"Rec. ITU-R BT.601 625", kEBU3213, kD65x, kD65y, KRO_BT709_CURVE, true},
    {u"Rec. ITU-R BT.2020 (camera)", kBT2020, kD65x, kD65y, KRO_BT2020_CURVE, true},
    {u"Display P3", kP3, kD65x, kD65y, KRO_SRGB_CURVE, false},
    {u"DCI-P3", kP3, 0.314, 0.351, KRO_GAMMA(2.6), false},
    {u"ROMM RGB", kROMM, kD50x, kD50y, KRO_GAMMA(1.8), false},
    {u"ACEScg", kAP1, kACESx, kACESy, KRO_GAMMA(1.0), false},
    {u"ACES2065-1", kAP0, kACESx, kACESy, KRO_GAMMA(1.0), false},
};

// The HDR delivery profiles, after the others; display-referred, D65 (HdrSignal.h).
struct HdrBuiltin {
  const char16_t* description;
  Primaries primaries;
  uint8_t cicp_primaries, transfer;
};
const HdrBuiltin kHdrBuiltins[] = {
    {u"Rec. ITU-R BT.2100 PQ", kBT2020, kCicpPrimariesBT2020, kCicpTransferPQ},
    {u"P3-D65 PQ", kP3, kCicpPrimariesP3D65, kCicpTransferPQ},
    {u"Rec. ITU-R BT.2100 HLG", kBT2020, kCicpPrimariesBT2020, kCicpTransferHLG},
};

LcmsProfile CreateRGB(const Primaries& p, double wx, double wy, cmsToneCurve* const curves[3]) {
  const cmsCIExyY white = {wx, wy, 1.0};
  const cmsCIExyYTRIPLE primaries = {{p.rx, p.ry, 1.0}, {p.gx, p.gy, 1.0}, {p.bx, p.by, 1.0}};
  cmsToneCurve* c[3] = {curves[0], curves[1], curves[2]};
  return LcmsProfile(cmsCreateRGBProfileTHR(LcmsContext(), &white, &primaries, c));
}

bool WriteSignatureTag(cmsHPROFILE h, cmsTagSignature tag, cmsSignature value) {
  return cmsWriteTag(h, tag, &value) != 0;
}

// The bytes of a profile the engine makes, the same at every run: lcms2 stamps the time of making in
// the header, so the date is set to a fixed one and the profile ID computed over that. Files and
// projects that embed a built-in profile or a linear variant then carry identical bytes whenever and
// wherever they are written.
std::vector<uint8_t> Reproducible(cmsHPROFILE h) {
  constexpr std::size_t kDate = 24, kID = 84, kHeader = 128;
  // 2026-01-01 00:00:00, big-endian year, month, day, hours, minutes, seconds.
  constexpr uint8_t kFixedDate[12] = {0x07, 0xEA, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> bytes = SaveProfile(h);
  if (bytes.size() < kHeader) return {};
  std::copy(std::begin(kFixedDate), std::end(kFixedDate), bytes.begin() + kDate);
  const std::array<uint8_t, 16> id = IccProfileID(bytes.data(), bytes.size());
  std::copy(id.begin(), id.end(), bytes.begin() + kID);
  return bytes;
}

// Serializes with the profile ID and reads the result back as the engine's own profile.
CorePtr Finish(cmsHPROFILE h) {
  KRO_Error error = kKRO_Err_None;
  CorePtr core = MakeProfileCore(Reproducible(h), &error);
  if (!core) throw std::runtime_error("built profile unreadable");
  return core;
}

}  // namespace

std::vector<CorePtr> MakeBuiltinProfiles() {
  std::vector<CorePtr> out;
  for (const Builtin& b : kBuiltins) {
    LcmsCurve curve(cmsBuildParametricToneCurve(LcmsContext(), b.curve_type, b.params));
    if (!curve) throw std::bad_alloc();
    cmsToneCurve* const curves[3] = {curve.get(), curve.get(), curve.get()};
    LcmsProfile h = CreateRGB(b.primaries, b.white_x, b.white_y, curves);
    if (!h || !WriteDescription(h.get(), b.description)) throw std::runtime_error("built-in profile");
    if (b.scene_referred) WriteSignatureTag(h.get(), cmsSigColorimetricIntentImageStateTag, cmsSigSceneColorimetryEstimates);
    out.push_back(Finish(h.get()));
  }
  for (const HdrBuiltin& b : kHdrBuiltins) {
    LcmsCurve curve = HdrSignalCurve(b.transfer);
    if (!curve) throw std::bad_alloc();
    cmsToneCurve* const curves[3] = {curve.get(), curve.get(), curve.get()};
    LcmsProfile h = CreateRGB(b.primaries, kD65x, kD65y, curves);
    if (!h || !WriteDescription(h.get(), b.description) || !MarkHdrSignal(h.get(), b.cicp_primaries, b.transfer)) {
      throw std::runtime_error("HDR built-in profile");
    }
    out.push_back(Finish(h.get()));
  }
  return out;
}

CorePtr MakeDpxProfile() {
  // Printing density: 0.002 per code value, negative gamma 0.6, white at code 685, black at 95.
  auto linear = [](double code) {
    const double black = std::pow(10.0, (95.0 - 685.0) * 0.002 / 0.6);
    return (std::pow(10.0, (code - 685.0) * 0.002 / 0.6) - black) / (1.0 - black);
  };
  // The table spans code 0 to 1023; light above white is kept by scaling the colorants instead.
  const double top = linear(1023.0);
  cmsUInt16Number table[1024];
  for (int code = 0; code < 1024; ++code) {
    const double v = std::clamp(linear(code) / top, 0.0, 1.0);
    table[code] = cmsUInt16Number(std::lround(v * 65535.0));
  }
  LcmsCurve curve(cmsBuildTabulatedToneCurve16(LcmsContext(), 1024, table));
  if (!curve) throw std::bad_alloc();
  cmsToneCurve* const curves[3] = {curve.get(), curve.get(), curve.get()};
  LcmsProfile h = CreateRGB(kBT709, kD65x, kD65y, curves);
  if (!h || !WriteDescription(h.get(), u"Generic Film Scan (DPX Log)")) throw std::runtime_error("DPX profile");
  const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
  for (cmsTagSignature tag : colorants) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(h.get(), tag));
    if (!xyz) throw std::runtime_error("DPX colorants");
    cmsCIEXYZ scaled = {xyz->X * top, xyz->Y * top, xyz->Z * top};
    cmsWriteTag(h.get(), tag, &scaled);
  }
  WriteSignatureTag(h.get(), cmsSigColorimetricIntentImageStateTag, cmsSigSceneColorimetryEstimates);
  WriteSignatureTag(h.get(), cmsSigTechnologyTag, cmsSigMotionPictureFilmScanner);
  return Finish(h.get());
}

CorePtr MakeLinearProfile(const ProfileCore& source, KRO_Error* error) {
  *error = kKRO_Err_InvalidProfile;
  LcmsProfile src = source.Open();
  if (!src) return nullptr;
  cmsContext ctx = LcmsContext();
  cmsCIEXYZ columns[3];
  if (source.matrix_shaper) {
    for (int ch = 0; ch < 3; ++ch) {
      columns[ch] = {source.colorants[ch], source.colorants[3 + ch], source.colorants[6 + ch]};
    }
  } else {
    // Measure the primaries: unit red, green and blue through the profile to XYZ.
    LcmsProfile xyz(cmsCreateXYZProfileTHR(ctx));
    LcmsTransform t(xyz ? cmsCreateTransformTHR(ctx, src.get(), TYPE_RGB_DBL, xyz.get(), TYPE_XYZ_DBL,
                                                INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE)
                        : nullptr);
    *error = kKRO_Err_TransformFailed;
    if (!t) return nullptr;
    const double units[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double measured[9];
    cmsDoTransform(t.get(), units, measured, 3);
    for (int ch = 0; ch < 3; ++ch) columns[ch] = {measured[ch * 3], measured[ch * 3 + 1], measured[ch * 3 + 2]};
  }
  if (source.hdr_transfer != 0) {
    // An HDR signal's colorants hold its peak above reference white: its linear variant gives light
    // with reference white at 1, as conversions out of the signal do.
    const double white = columns[0].Y + columns[1].Y + columns[2].Y;
    if (white > 0.0) {
      for (cmsCIEXYZ& column : columns) column = {column.X / white, column.Y / white, column.Z / white};
    }
  }

  *error = kKRO_Err_OutOfMemory;
  LcmsProfile h(cmsCreateProfilePlaceholder(ctx));
  LcmsCurve linear(cmsBuildGamma(ctx, 1.0));
  if (!h || !linear) return nullptr;
  cmsSetProfileVersion(h.get(), source.version >= 0x4000000 ? 4.3 : 2.1);
  cmsSetDeviceClass(h.get(), cmsSigDisplayClass);
  cmsSetColorSpace(h.get(), cmsSigRgbData);
  cmsSetPCS(h.get(), cmsSigXYZData);
  cmsSetHeaderRenderingIntent(h.get(), INTENT_PERCEPTUAL);
  // The source's media white and adaptation travel along, so that the absolute intent sees the same white.
  const auto* white = static_cast<const cmsCIEXYZ*>(cmsReadTag(src.get(), cmsSigMediaWhitePointTag));
  cmsWriteTag(h.get(), cmsSigMediaWhitePointTag, white ? white : cmsD50_XYZ());
  if (const auto* chad = cmsReadTag(src.get(), cmsSigChromaticAdaptationTag)) {
    cmsWriteTag(h.get(), cmsSigChromaticAdaptationTag, chad);
  }
  const cmsTagSignature colorant_tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
  const cmsTagSignature curve_tags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  for (int ch = 0; ch < 3; ++ch) {
    if (!cmsWriteTag(h.get(), colorant_tags[ch], &columns[ch]) || !cmsWriteTag(h.get(), curve_tags[ch], linear.get())) {
      return nullptr;
    }
  }
  if (!WriteDescription(h.get(), source.description + u" (Linear)")) return nullptr;
  if (source.image_state != 0) WriteSignatureTag(h.get(), cmsSigColorimetricIntentImageStateTag, source.image_state);
  if (source.hdr_transfer != 0 && !MarkLinearOfHdrSignal(h.get(), source.cicp_primaries)) return nullptr;
  return MakeProfileCore(Reproducible(h.get()), error);
}

CorePtr MakeLinearProfileFromPrimaries(const double (&xy)[8], const std::u16string& description, KRO_Error* error) {
  *error = kKRO_Err_BadParameter;
  for (double v : xy)
    if (!std::isfinite(v)) return nullptr;
  for (int i = 1; i < 8; i += 2)
    if (!(std::abs(xy[i]) > 1e-9)) return nullptr;
  // Primaries on one line span no gamut: the colorant matrix would not invert.
  const double area = (xy[2] - xy[0]) * (xy[5] - xy[1]) - (xy[4] - xy[0]) * (xy[3] - xy[1]);
  if (!(std::abs(area) > 1e-9)) return nullptr;
  LcmsCurve linear(cmsBuildGamma(LcmsContext(), 1.0));
  *error = kKRO_Err_OutOfMemory;
  if (!linear) return nullptr;
  cmsToneCurve* const curves[3] = {linear.get(), linear.get(), linear.get()};
  LcmsProfile h = CreateRGB({xy[0], xy[1], xy[2], xy[3], xy[4], xy[5]}, xy[6], xy[7], curves);
  *error = kKRO_Err_BadParameter;
  if (!h || !WriteDescription(h.get(), description)) return nullptr;
  CorePtr core = MakeProfileCore(Reproducible(h.get()), error);
  if (core && !core->matrix_invertible) {
    *error = kKRO_Err_BadParameter;
    return nullptr;
  }
  return core;
}

namespace {

// The chromaticities the colorants of a matrix-shaper profile give, white included.
bool MeasuredChromaticities(const ProfileCore& profile, double (&xy)[8]) {
  LcmsProfile h = profile.Open();
  if (!h) return false;
  const auto to_xy = [](const double (&c)[3], double* out) {
    const double sum = c[0] + c[1] + c[2];
    if (!(std::abs(sum) > 1e-12)) return false;
    out[0] = c[0] / sum;
    out[1] = c[1] / sum;
    return true;
  };
  const cmsCIEXYZ* d50 = cmsD50_XYZ();
  // The chromatic adaptation tag holds the 3x3 matrix (row-major) from the profile's white to D50:
  // its inverse gives XYZ under the profile's own white back.
  if (const auto* chad = static_cast<const double*>(cmsReadTag(h.get(), cmsSigChromaticAdaptationTag))) {
    const double* m = chad;
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    if (!(std::abs(det) > 1e-12)) return false;
    const double inv[9] = {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
                           (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
                           (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
                           (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
                           (m[0] * m[4] - m[1] * m[3]) / det};
    const auto apply = [&](double x, double y, double z, double (&out)[3]) {
      for (int r = 0; r < 3; ++r) out[r] = inv[3 * r] * x + inv[3 * r + 1] * y + inv[3 * r + 2] * z;
    };
    for (int ch = 0; ch < 3; ++ch) {
      double own[3];
      apply(profile.colorants[ch], profile.colorants[3 + ch], profile.colorants[6 + ch], own);
      if (!to_xy(own, &xy[2 * ch])) return false;
    }
    double white[3];
    apply(d50->X, d50->Y, d50->Z, white);
    return to_xy(white, &xy[6]);
  }
  // Without the tag the colorants were adapted from the media white to D50 by Bradford.
  const auto* media = static_cast<const cmsCIEXYZ*>(cmsReadTag(h.get(), cmsSigMediaWhitePointTag));
  const cmsCIEXYZ white = media ? *media : *d50;
  for (int ch = 0; ch < 3; ++ch) {
    const cmsCIEXYZ adapted = {profile.colorants[ch], profile.colorants[3 + ch], profile.colorants[6 + ch]};
    cmsCIEXYZ own;
    if (!cmsAdaptToIlluminant(&own, d50, &white, &adapted)) return false;
    const double c[3] = {own.X, own.Y, own.Z};
    if (!to_xy(c, &xy[2 * ch])) return false;
  }
  const double w[3] = {white.X, white.Y, white.Z};
  return to_xy(w, &xy[6]);
}

// A built-in profile's colorants are its primaries rounded to 15.16 fixed point (ACEScg's red comes back
// as x 0.712991): a profile of a built-in's description whose measured chromaticities are those of the
// built-in up to that rounding gives the built-in's exact ones.
void SnapToBuiltin(const std::u16string& description, double (&xy)[8]) {
  constexpr double kRounding = 1e-4;
  for (const Builtin& b : kBuiltins) {
    if (description != b.description) continue;
    const Primaries& p = b.primaries;
    const double exact[8] = {p.rx, p.ry, p.gx, p.gy, p.bx, p.by, b.white_x, b.white_y};
    for (int i = 0; i < 8; ++i) {
      if (!(std::abs(xy[i] - exact[i]) <= kRounding)) return;
    }
    std::copy(std::begin(exact), std::end(exact), xy);
    return;
  }
}

}  // namespace

bool MatrixShaperChromaticities(const ProfileCore& profile, double (&xy)[8]) {
  if (!profile.matrix_shaper || !MeasuredChromaticities(profile, xy)) return false;
  SnapToBuiltin(profile.description, xy);
  return true;
}

}  // namespace corvane::kro
