// Small ICC profiles made with lcms2 for the converter's tests, and a folder that removes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tintwell_test {

// An RGB matrix-shaper profile with this description (UTF-8). With exact_size, a padding tag makes the
// serialised profile exactly that many bytes (a multiple of 4). gamma tells otherwise equal profiles apart.
std::vector<uint8_t> MakeRgbProfile(const std::string& description, std::size_t exact_size = 0, double gamma = 2.2);

// The profile as lcms2 saves it with its ICC profile ID computed into the header.
std::vector<uint8_t> WithComputedProfileId(const std::vector<uint8_t>& bytes);
// The profile with its curves replaced by this gamma and saved again keeping the profile ID it had (so
// the ID no longer matches the bytes), as editors that keep the ID they read leave it.
std::vector<uint8_t> EditedKeepingItsId(const std::vector<uint8_t>& original, double gamma);

// A folder under the system's temporary folder, removed with everything in it when the object ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }
  // Writes bytes to a file of that name inside the folder and returns its path.
  std::filesystem::path Write(const std::string& name, const std::vector<uint8_t>& bytes) const;

 private:
  std::filesystem::path path_;
};

// Reads a big-endian 32-bit value at offset.
uint32_t ReadBigEndian32(const std::vector<uint8_t>& bytes, std::size_t offset);
// Reads a native-order 32-bit value at offset.
uint32_t ReadNative32(const std::vector<uint8_t>& bytes, std::size_t offset);
void WriteBigEndian32(std::vector<uint8_t>& bytes, std::size_t offset, uint32_t value);
void WriteNative32(std::vector<uint8_t>& bytes, std::size_t offset, uint32_t value);

}  // namespace tintwell_test
