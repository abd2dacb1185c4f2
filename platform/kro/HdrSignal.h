// The two HDR delivery signals of Rec. 2100, PQ (SMPTE ST 2084) and HLG, as the engine computes them:
// the curves in double, HLG's reference OOTF, the built-in profiles that carry them and how a profile
// is recognised as one of them.
//
// Linear light 1.0 is HDR reference white, 203 cd/m2. A PQ profile's curve gives light as a fraction of
// 10000 cd/m2 and its colorants are scaled by 10000 / 203, so that the PCS holds reference white at 1.
// An HLG profile's curve is the inverse OETF (scene light, 1.0 at the signal's top); its OOTF for a
// display of 1000 cd/m2 (system gamma 1.2, black 0) takes scene light to display light as a fraction of
// 1000 cd/m2, and its colorants are scaled by 1000 / 203. In ICC form (v4.4) both carry the cicp tag;
// their TRCs tabulate what a gray goes through (for HLG, the inverse OETF and the OOTF together), which
// is what other ICC engines use.
#pragma once

#include <cstdint>

#include "platform/kro/Lcms.h"

namespace corvane::kro {

struct ProfileCore;

// cicp transfer characteristics (ITU-T H.273) of the two signals.
inline constexpr uint8_t kCicpTransferPQ = 16;
inline constexpr uint8_t kCicpTransferHLG = 18;
inline constexpr uint8_t kCicpTransferLinear = 8;
// cicp colour primaries of the built-ins.
inline constexpr uint8_t kCicpPrimariesBT2020 = 9;
inline constexpr uint8_t kCicpPrimariesP3D65 = 12;

inline constexpr double kReferenceWhiteNits = 203.0;
inline constexpr double kPQPeakNits = 10000.0;
inline constexpr double kHLGPeakNits = 1000.0;
inline constexpr double kHLGSystemGamma = 1.2;
// BT.2100's luminance of BT.2020 RGB, on which HLG's OOTF works.
inline constexpr double kBT2100Luminance[3] = {0.2627, 0.6780, 0.0593};

// PQ signal (0..1) to light as a fraction of 10000 cd/m2, and back; beyond signal 1 (and light 1) both
// continue as the power law that meets the curve's value and slope at 1, so that each stays the other's
// inverse. Arguments at or above 0.
double PqSignalToLight(double signal) noexcept;
double PqLightToSignal(double light) noexcept;
// HLG's inverse OETF (signal to scene light, 0..1) and its OETF. Arguments at or above 0.
double HlgSignalToScene(double signal) noexcept;
double HlgSceneToSignal(double scene) noexcept;
// HLG's reference OOTF on one pixel of BT.2020 RGB, in place: scene light to display light as a fraction
// of the display's peak, all three channels scaled by |Y|^(gamma - 1) of their luminance Y; and its
// inverse. NaN passes; a pixel of luminance 0 stays (or becomes) black.
void HlgSceneToDisplay(double rgb[3]) noexcept;
void HlgDisplayToScene(double rgb[3]) noexcept;

// The TRC of a signal's ICC form: 4096 entries of what a gray goes through, as a fraction of the peak.
LcmsCurve HdrSignalCurve(uint8_t transfer);
// Makes a matrix-shaper profile with HdrSignalCurve TRCs the signal's ICC form: colorants scaled so that
// reference white is 1 in the PCS, ICC version 4.4 and the cicp tag (those primaries, that transfer,
// RGB matrix, full range). False when lcms2 cannot write a tag.
bool MarkHdrSignal(cmsHPROFILE h, uint8_t cicp_primaries, uint8_t transfer);
// Marks the linear variant of such a profile (reference white at 1) as linear light of those primaries
// (cicp transfer 8), so that its colorants are read back exact too.
bool MarkLinearOfHdrSignal(cmsHPROFILE h, uint8_t cicp_primaries);

// Called on every profile read as matrix-shaper: one whose cicp tag names PQ or HLG (full range, RGB
// matrix) and whose TRCs tabulate that signal gets the exact curves of the signal, and for HLG the
// OOTF, in place of its tables. Such a profile, or a linear one so marked, of primaries the engine knows
// (BT.2020, P3-D65) gets its colorants computed in double in place of their 15.16 rounding, when they
// agree with it: near-zero channels then stay near zero through the signal's steep start.
void RecognizeHdrSignal(cmsHPROFILE h, ProfileCore* core);

}  // namespace corvane::kro
