// ICC profiles made with lcms2 for the tests, and a temporary folder to install them in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace plugin_test {

// An RGB matrix-shaper profile (sRGB primaries, D65, gamma 2.2) with this description and, when not 0,
// this ICC technology signature (such as 'dmpc').
std::vector<uint8_t> RgbProfileBytes(const std::string& description, uint32_t technology = 0);
// A valid profile whose data color space is CMYK.
std::vector<uint8_t> CmykProfileBytes(const std::string& description);

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// A new empty folder, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace plugin_test
