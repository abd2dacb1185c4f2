#include "platform/kro/ProfileUse.h"

#include <cmath>

namespace corvane::kro {

namespace {

constexpr cmsTagSignature kColorantTags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
constexpr cmsTagSignature kCurveTags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};

bool HasMatrixShaperTags(cmsHPROFILE h) {
  for (int ch = 0; ch < 3; ++ch) {
    if (!cmsIsTag(h, kColorantTags[ch]) || !cmsIsTag(h, kCurveTags[ch])) return false;
  }
  return true;
}

// The matrix-shaper tags read as lcms2 reads them for a transform; towards the device the matrix must
// invert (lcms2 refuses a determinant below 1e-4).
bool MatrixShaperReads(cmsHPROFILE h, bool towards_device) {
  double m[3][3];
  for (int ch = 0; ch < 3; ++ch) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(h, kColorantTags[ch]));
    if (!xyz || !cmsReadTag(h, kCurveTags[ch])) return false;
    m[0][ch] = xyz->X;
    m[1][ch] = xyz->Y;
    m[2][ch] = xyz->Z;
  }
  if (!towards_device) return true;
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  return std::isfinite(det) && std::fabs(det) >= 1e-4;
}

bool TableReads(cmsHPROFILE h, cmsTagSignature tag) {
  const auto* lut = static_cast<const cmsPipeline*>(cmsReadTag(h, tag));
  return lut && cmsPipelineInputChannels(lut) == 3 && cmsPipelineOutputChannels(lut) == 3;
}

// The tags lcms2 takes for a relative colorimetric transform in one direction, in its order.
bool Converts(cmsHPROFILE h, bool towards_device) {
  const cmsTagSignature float_tag = towards_device ? cmsSigBToD1Tag : cmsSigDToB1Tag;
  const cmsTagSignature intent_tag = towards_device ? cmsSigBToA1Tag : cmsSigAToB1Tag;
  const cmsTagSignature perceptual_tag = towards_device ? cmsSigBToA0Tag : cmsSigAToB0Tag;
  if (cmsIsTag(h, float_tag)) return TableReads(h, float_tag);
  if (cmsIsTag(h, intent_tag)) return TableReads(h, intent_tag);
  if (cmsIsTag(h, perceptual_tag)) return TableReads(h, perceptual_tag);
  return HasMatrixShaperTags(h) && MatrixShaperReads(h, towards_device);
}

}  // namespace

ProfileUse ReadProfileUse(cmsHPROFILE h) {
  ProfileUse use;
  if (cmsGetColorSpace(h) != cmsSigRgbData) return use;
  switch (cmsGetDeviceClass(h)) {
    case cmsSigInputClass:
    case cmsSigDisplayClass:
    case cmsSigOutputClass:
    case cmsSigColorSpaceClass:
      break;
    default:
      return use;   // device links, abstract and named-color profiles are no source or destination
  }
  use.converts_from = Converts(h, false);
  use.converts_to = Converts(h, true);
  const bool matrix_shaper = HasMatrixShaperTags(h);
  use.as_source = use.converts_from && (cmsIsTag(h, cmsSigAToB1Tag) || matrix_shaper);
  use.as_destination = use.converts_to && (cmsIsTag(h, cmsSigBToA1Tag) || matrix_shaper);
  return use;
}

}  // namespace corvane::kro
