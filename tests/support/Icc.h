// ICC profiles made with Little CMS for tests: RGB matrix-shaper profiles with a chosen description,
// gray profiles, and files of them in a directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tintwell::test {

struct Chromaticity {
  double x, y;
};

struct RGBProfileSpec {
  std::string description;
  Chromaticity red{0.64, 0.33}, green{0.30, 0.60}, blue{0.15, 0.06};   // BT.709 primaries
  Chromaticity white{0.3127, 0.3290};                                  // D65
  double gamma = 2.2;
  uint32_t device_class = 0x6D6E7472;   // 'mntr'
  uint32_t technology = 0;              // ICC technology signature; 0: none
};

// The ICC bytes of an RGB matrix-shaper profile.
std::vector<uint8_t> MakeRGBProfile(const RGBProfileSpec& spec);
// A gray profile (not RGB) with that description.
std::vector<uint8_t> MakeGrayProfile(const std::string& description);

// Writes bytes to dir/name and returns the path.
std::filesystem::path WriteFile(const std::filesystem::path& dir, const std::string& name,
                                const std::vector<uint8_t>& bytes);
// Writes an RGB profile file (MakeRGBProfile) to dir/name.
std::filesystem::path WriteRGBProfile(const std::filesystem::path& dir, const std::string& name,
                                      const RGBProfileSpec& spec);

// Well-known primaries.
RGBProfileSpec OpRgbLike(std::string description);   // opRGB (IEC 61966-2-5) primaries, gamma 2.2
RGBProfileSpec WideGamutLike(std::string description);  // BT.2020 primaries, gamma 2.4

}  // namespace tintwell::test
