// Profiles the engine makes itself: the built-in set, the generic DPX film-scan profile and linear variants.
#pragma once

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

}  // namespace corvane::kro
