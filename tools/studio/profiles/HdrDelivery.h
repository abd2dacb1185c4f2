// What the tool knows of HDR delivery: the Rec. 2100 signal an ICC profile names by its cicp tag, the
// built-in profile that converts it, and the content light levels of frames rendered in PQ or HLG
// (MaxCLL and MaxFALL in cd/m2, as CTA-861.3 defines them).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/studio/images/Pixels.h"
#include "tools/studio/session/Reports.h"

namespace tintwell::studio {

// cicp code points (ITU-T H.273): colour primaries, transfer characteristics, matrix coefficients and
// the full-range flag.
using Cicp = std::array<uint8_t, 4>;

// The cicp tag of ICC bytes; none when they carry none (or cannot be read).
std::optional<Cicp> CicpOfProfile(const std::vector<uint8_t>& icc);
// The built-in profile that converts that signal ("Rec. ITU-R BT.2100 PQ", "P3-D65 PQ",
// "Rec. ITU-R BT.2100 HLG"); empty for any other.
std::string BuiltinOfSignal(const Cicp& cicp);

// The light of frames rendered into worlds whose values are PQ or HLG signals (a fraction of the
// signal's range). Light is measured on each pixel's largest channel, negative signals as none; HLG's
// display light is its OOTF's for a display of 1000 cd/m2.
class LightMeter {
 public:
  // A meter for the output profile's signal; none when the profile names neither signal.
  static std::optional<LightMeter> ForProfile(const std::vector<uint8_t>& icc);
  ContentLight Measure(const WorldPixels& world) const;

 private:
  explicit LightMeter(uint8_t transfer);
  double Light(double signal) const noexcept;   // a gray's light (PQ) or scene light (HLG) of a signal
  double PixelLight(double r, double g, double b) const noexcept;   // the pixel's display light, cd/m2
  template <class Sample>
  ContentLight MeasureRows(const WorldPixels& world, double max_code) const;

  uint8_t transfer_;
  std::vector<double> table_;   // Light at evenly spaced signals from 0 to 1
};

// A sequence's levels: the largest of its frames' MaxCLL and of their MaxFALL.
ContentLight Combine(const ContentLight& a, const ContentLight& b) noexcept;

}  // namespace tintwell::studio
