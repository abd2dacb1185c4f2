// Profiles the engine makes itself: the built-in set, the generic DPX film-scan profile and linear variants.
#pragma once

#include <string>
#include <vector>

#include "platform/kro/Objects.h"

namespace corvane::kro {

// The built-in profiles, in the order of the standard list.
std::vector<CorePtr> MakeBuiltinProfiles();

// "Generic Film Scan (DPX Log)": 10-bit printing-density log, code value / 1023.
CorePtr MakeDpxProfile();

// A matrix-shaper profile with the source's primaries and white and linear curves, described as the
// source's description followed by " (Linear)". A LUT profile's primaries are measured through it.
CorePtr MakeLinearProfile(const ProfileCore& source, KRO_Error* error);

// A matrix-shaper profile of those primaries and white (CIE xy) with linear curves; null when lcms2
// cannot make one of them.
CorePtr MakeLinearProfileFromPrimaries(const double (&xy)[8], const std::u16string& description, KRO_Error* error);

// The primaries and white (CIE xy, red, green, blue, white) of a matrix-shaper profile, undoing the
// colorants' adaptation to D50; false for other profiles.
bool MatrixShaperChromaticities(const ProfileCore& profile, double (&xy)[8]);

}  // namespace corvane::kro
