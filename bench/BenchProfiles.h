// ICC profiles for the benchmarks, made with lcms2: the matrix-shaper pair as the engine builds it,
// and LUT-based variants (A2B/B2A tables) written into a profile folder the host scans.
#pragma once

#include <lcms2.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace bench {

struct ProfileCloser {
  void operator()(void* profile) const noexcept { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

struct TransformDeleter {
  void operator()(void* transform) const noexcept { cmsDeleteTransform(transform); }
};
using Transform = std::unique_ptr<void, TransformDeleter>;

inline constexpr const char* kSrgbDescription = "sRGB IEC61966-2.1";
inline constexpr const char* kDisplayP3Description = "Display P3";
inline constexpr const char* kLutSrgbDescription = "Tintwell Bench sRGB (LUT)";
inline constexpr const char* kLutDisplayP3Description = "Tintwell Bench Display P3 (LUT)";

// Matrix-shaper profiles from their primaries, white point and curve (sRGB curve for both).
Profile MakeSrgb();
Profile MakeDisplayP3();

// A v4 display profile with Lab PCS whose A2B0/A2B1 and B2A0/B2A1 tables sample `model`
// (grid of `grid` points per axis). Returns the ICC bytes.
std::vector<uint8_t> MakeLutProfileBytes(cmsHPROFILE model, const std::string& description, int grid);

Profile OpenFromMemory(const std::vector<uint8_t>& bytes);
void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// A folder under the system temp folder, removed with everything in it when the object ends.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace bench
