// Reading ICC bytes into a profile core, and the handle records.
#include <cmath>

#include "platform/kro/HdrSignal.h"
#include "platform/kro/Md5.h"
#include "platform/kro/Objects.h"
#include "platform/kro/ProfileUse.h"
#include "platform/kro/Transform.h"

namespace corvane::kro {

namespace {

// One of these tags is enough to keep a profile off the matrix path in MakeProfileCore, even when
// its colorant and curve tags are complete. lcms2 prefers a table to the matrix, so the two paths
// would give different colors.
constexpr cmsTagSignature kLutTags[] = {
    cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag, cmsSigBToA0Tag, cmsSigBToA1Tag, cmsSigBToA2Tag,
    cmsSigDToB0Tag, cmsSigDToB1Tag, cmsSigDToB2Tag, cmsSigDToB3Tag, cmsSigBToD0Tag, cmsSigBToD1Tag,
    cmsSigBToD2Tag, cmsSigBToD3Tag};

// Inverts a row-major matrix as its adjugate over its determinant. The elements are copied to
// locals first, so out may be the same array as m; on false, out is left as it was.
bool Invert3x3(const std::array<double, 9>& m, std::array<double, 9>* out) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  // The finite test is needed beside the limit: a NaN determinant compares false with 1e-12 and
  // would pass.
  if (!std::isfinite(det) || std::fabs(det) < 1e-12) return false;
  const double k = 1.0 / det;
  *out = {(e * i - f * h) * k, (c * h - b * i) * k, (b * f - c * e) * k,
          (f * g - d * i) * k, (a * i - c * g) * k, (c * d - a * f) * k,
          (d * h - e * g) * k, (b * g - a * h) * k, (a * e - b * d) * k};
  return true;
}

// Copies a curve tag into a ToneCurve; the tag itself stays owned by the profile handle. On false,
// *out is unchanged and the caller gives up the matrix path for the whole profile.
bool ReadCurve(cmsHPROFILE h, cmsTagSignature tag, ToneCurve* out) {
  const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(h, tag));
  if (!curve) return false;
  // lcms2 numbers the ICC parametric functions from 1, and gives 0 for a curve that is held as a
  // table.
  const int type = cmsGetToneCurveParametricType(curve);
  if (type >= 1 && type <= 5) {
    const double* params = cmsGetToneCurveParams(curve);
    if (!params) return false;
    // All seven are checked whatever the type, though only type 5 uses them all. One NaN here
    // would spread to every color the curve touches.
    for (int i = 0; i < 7; ++i) {
      if (!std::isfinite(params[i])) return false;
    }
    *out = ToneCurve::Parametric(type, params);
    return true;
  }
  if (type != 0) return false;   // other function types go through lcms2
  const cmsUInt32Number n = cmsGetToneCurveEstimatedTableEntries(curve);
  const cmsUInt16Number* table = cmsGetToneCurveEstimatedTable(curve);
  // Two entries are the least that can be interpolated; ToneCurve::Sampled would turn a shorter
  // table into the identity.
  if (n < 2 || !table) return false;
  std::vector<double> values(n);
  for (cmsUInt32Number i = 0; i < n; ++i) values[i] = table[i] / 65535.0;
  *out = ToneCurve::Sampled(std::move(values));
  return true;
}

// The media white point as lcms2 takes it for the absolute intent: none, or a v2 display profile, is D50.
cmsCIEXYZ MediaWhite(cmsHPROFILE h, uint32_t version, uint32_t device_class) {
  const auto* tag = static_cast<const cmsCIEXYZ*>(cmsReadTag(h, cmsSigMediaWhitePointTag));
  // The encoded version has the major number in its top byte: 2.4 is 0x02400000 and falls below
  // the limit, 4.0 is 0x04000000 and does not.
  if (!tag || (version < 0x4000000 && device_class == cmsSigDisplayClass)) return *cmsD50_XYZ();
  return *tag;
}

}  // namespace

// Checks the bytes, then fills a core from them step by step. The error is set to invalid at the
// start, so the early returns need only give null; the color space check replaces it, and only the
// end clears it.
CorePtr MakeProfileCore(std::vector<uint8_t> bytes, KRO_Error* error) {
  *error = kKRO_Err_InvalidProfile;
  if (bytes.size() < 132) return nullptr;   // a header and a tag count at least
  LcmsProfile h = OpenProfile(bytes);
  if (!h) return nullptr;
  auto core = std::make_shared<ProfileCore>();
  core->device_class = cmsGetDeviceClass(h.get());
  // Tested before the connection space and the tags, so that a sound CMYK profile or a device link
  // is reported as unsupported and not as invalid.
  if (cmsGetColorSpace(h.get()) != cmsSigRgbData || core->device_class == cmsSigLinkClass ||
      core->device_class == cmsSigAbstractClass || core->device_class == cmsSigNamedColorClass) {
    *error = kKRO_Err_UnsupportedColorSpace;
    return nullptr;
  }
  // Held as a plain number: a damaged header can hold a value that is no enumerator of the type.
  const uint32_t pcs = static_cast<uint32_t>(cmsGetPCS(h.get()));
  if (pcs != uint32_t(cmsSigXYZData) && pcs != uint32_t(cmsSigLabData)) return nullptr;

  // Reading every tag a conversion needs is the real test of the bytes.
  const ProfileUse use = ReadProfileUse(h.get());
  const bool as_source = use.converts_from, as_destination = use.converts_to;
  // One direction is enough: a profile with A2B1 but no B2A table or matrix tags makes a core that
  // serves as source only.
  if (!as_source && !as_destination) return nullptr;
  // Listed in a direction when relative colorimetric is supported that way (a profile with only the
  // perceptual tables still converts, through lcms2's fallback, when given by description or bytes).
  core->input_capable = use.as_source;
  core->output_capable = use.as_destination;

  core->description = ReadDescription(h.get());
  core->version = cmsGetEncodedICCversion(h.get());
  if (const auto* tech = static_cast<const cmsSignature*>(cmsReadTag(h.get(), cmsSigTechnologyTag))) {
    core->technology = *tech;
  }
  if (const auto* state = static_cast<const cmsSignature*>(cmsReadTag(h.get(), cmsSigColorimetricIntentImageStateTag))) {
    core->image_state = *state;
    core->scene_referred = *state == cmsSigSceneColorimetryEstimates || *state == cmsSigSceneAppearanceEstimates ||
                           *state == cmsSigFocalPlaneColorimetryEstimates;
  }
  // Needs the version and the class, so it comes after both are set.
  core->media_white = MediaWhite(h.get(), core->version, core->device_class);

  // Colorants are XYZ values, so a Lab connection space rules the matrix out. From here on the
  // flag only ever goes from true to false.
  bool matrix = pcs == cmsSigXYZData && cmsIsMatrixShaper(h.get());
  for (cmsTagSignature tag : kLutTags) matrix = matrix && !cmsIsTag(h.get(), tag);
  if (matrix) {
    const cmsTagSignature colorant_tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    const cmsTagSignature curve_tags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    // A failure ends the loop with colorants and curves partly filled. That does no harm as long
    // as readers look at matrix_shaper or matrix_invertible first, both of which are then false.
    for (int ch = 0; ch < 3 && matrix; ++ch) {
      const auto* xyz_tag = static_cast<const cmsCIEXYZ*>(cmsReadTag(h.get(), colorant_tags[ch]));
      if (!xyz_tag || !std::isfinite(xyz_tag->X) || !std::isfinite(xyz_tag->Y) || !std::isfinite(xyz_tag->Z)) {
        matrix = false;
        break;
      }
      // Rows are X, Y, Z and columns are the channels: green (ch 1) goes to elements 1, 4 and 7.
      // The matrix thus takes linear RGB to XYZ, and its inverse goes back.
      core->colorants[0 * 3 + ch] = xyz_tag->X;
      core->colorants[1 * 3 + ch] = xyz_tag->Y;
      core->colorants[2 * 3 + ch] = xyz_tag->Z;
      matrix = ReadCurve(h.get(), curve_tags[ch], &core->curves[ch]);
    }
  }
  // Gets the core writable once all colorants and curves are in, and before the inverse and the
  // curve tests, so that these judge what it leaves.
  if (matrix) RecognizeHdrSignal(h.get(), core.get());
  core->matrix_shaper = matrix && as_source;
  // Stricter than matrix_shaper: a profile whose curve falls somewhere can still be a matrix
  // source while this is false. The inverse is computed only when the first two conditions hold.
  core->matrix_invertible = matrix && as_destination && Invert3x3(core->colorants, &core->inverse) &&
                            core->curves[0].Invertible() && core->curves[1].Invertible() &&
                            core->curves[2].Invertible();
  // The identity and the digest must be taken before the bytes are moved into the core, which
  // empties the vector.
  core->id = ProfileIdentityOf(bytes.data(), bytes.size());
  core->digest = ContentDigest(bytes.data(), bytes.size());
  core->bytes = std::move(bytes);
  *error = kKRO_Err_None;
  return core;
}

// Detects a black point once per direction and intent and keeps it in the core. The lock is held
// during detection, so threads asking at once wait for one result; a failure is not kept and the
// next call tries again.
bool ProfileCore::BlackPoint(uint32_t intent, bool as_destination, cmsCIEXYZ* out) const {
  // The intent indexes black_ below, so lcms2's intents past the four ICC ones must stop here.
  if (intent > INTENT_ABSOLUTE_COLORIMETRIC) return false;
  std::lock_guard lock(black_mutex_);
  std::optional<cmsCIEXYZ>& slot = black_[as_destination ? 1 : 0][intent];
  if (!slot) {
    LcmsProfile h = Open();
    cmsCIEXYZ found{};
    if (!h) return false;
    const bool ok = as_destination ? cmsDetectDestinationBlackPoint(&found, h.get(), intent, 0)
                                   : cmsDetectBlackPoint(&found, h.get(), intent, 0);
    if (!ok) return false;
    slot = found;
  }
  *out = *slot;
  return true;
}

LiveCounters& Live() noexcept {
  static LiveCounters counters;
  return counters;
}

// The caller owns the new record, which holds a share of the core: several handles can stand for
// one profile, and it lives until the last share goes. The count rises only once the allocation
// has succeeded.
KROProfile NewProfileHandle(CorePtr core) {
  auto* rec = new KRO_ProfileRec;
  rec->core = std::move(core);
  ++Live().profiles;
  return rec;
}

KROString NewStringHandle(std::u16string text) {
  auto* rec = new KRO_StringRec;
  rec->text = std::move(text);
  ++Live().strings;
  return rec;
}

KROProfileList NewListHandle(std::vector<std::u16string> descriptions) {
  auto* rec = new KRO_ProfileListRec;
  rec->descriptions = std::move(descriptions);
  ++Live().lists;
  return rec;
}

// Shares the transform as profile handles share a core; being const, it can't be changed through a
// handle.
KROTransform NewTransformHandle(std::shared_ptr<const ColorTransform> impl) {
  auto* rec = new KRO_TransformRec;
  rec->impl = std::move(impl);
  ++Live().transforms;
  return rec;
}

}  // namespace corvane::kro

KRO_TransformRec::~KRO_TransformRec() = default;
