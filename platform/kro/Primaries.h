// Primaries and white points (CIE 1931 xy) of the color spaces the engine makes profiles for.
#pragma once

namespace corvane::kro {

// Each pair is the x and y of one primary, in the order red, green, blue. Values are given by
// position, so reordering the fields would silently change every constant below.
struct Primaries {
  double rx, ry, gx, gy, bx, by;
};

inline constexpr Primaries kBT709 = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
inline constexpr Primaries kSMPTE170M = {0.630, 0.340, 0.310, 0.595, 0.155, 0.070};
inline constexpr Primaries kEBU3213 = {0.64, 0.33, 0.29, 0.60, 0.15, 0.06};
inline constexpr Primaries kBT2020 = {0.708, 0.292, 0.170, 0.797, 0.131, 0.046};
inline constexpr Primaries kP3 = {0.680, 0.320, 0.265, 0.690, 0.150, 0.060};
inline constexpr Primaries kROMM = {0.7347, 0.2653, 0.1596, 0.8404, 0.0366, 0.0001};
inline constexpr Primaries kAP1 = {0.713, 0.293, 0.165, 0.830, 0.128, 0.044};
// Not all of these primaries are real colors: blue has a negative y, so its z is 1 - 0.0001 +
// 0.0770 = 1.0769. Code using them can't assume 0 to 1.
inline constexpr Primaries kAP0 = {0.7347, 0.2653, 0.0, 1.0, 0.0001, -0.0770};
inline constexpr double kD65x = 0.3127, kD65y = 0.3290;
inline constexpr double kD50x = 0.3457, kD50y = 0.3585;
inline constexpr double kACESx = 0.32168, kACESy = 0.33767;

}  // namespace corvane::kro
