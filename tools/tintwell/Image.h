// Images as files hold them: PNG (8/16-bit), TIFF (8/16-bit, float) and OpenEXR (half, float),
// interleaved RGB or RGBA, with the embedded ICC profile where the format carries one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tintwell::cli {

// Every failure the tool reports to the user: one sentence, printed as "tintwell: <what()>".
class CliError : public std::runtime_error {
 public:
  explicit CliError(const std::string& message, int exit_code = 1) : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const noexcept { return exit_code_; }

 private:
  int exit_code_;
};

enum class FileFormat { kPng, kTiff, kExr };

// How samples are stored in the file. Half-float samples are held as float in memory.
enum class SampleType { kU8, kU16, kF16, kF32 };

struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int channels = 4;                  // 3 (RGB) or 4 (RGBA)
  SampleType type = SampleType::kU8;
  std::vector<uint8_t> data;         // rows top to bottom, samples of SampleBytes(type) bytes
  std::vector<uint8_t> icc;          // embedded ICC profile; empty when there is none

  static std::size_t SampleBytes(SampleType type) noexcept;
  std::size_t RowBytes() const noexcept { return std::size_t(width) * std::size_t(channels) * SampleBytes(type); }
  void Allocate();                   // sizes data for width, height, channels and type (zeroed)
  template <class T>
  T* Row(int32_t y) noexcept { return reinterpret_cast<T*>(data.data() + std::size_t(y) * RowBytes()); }
  template <class T>
  const T* Row(int32_t y) const noexcept {
    return reinterpret_cast<const T*>(data.data() + std::size_t(y) * RowBytes());
  }
};

// The format named by the file's extension (.png, .tif/.tiff, .exr, any case); throws CliError otherwise.
FileFormat FormatFromPath(const std::filesystem::path& path);
const char* FormatName(FileFormat format) noexcept;

// Reads a whole image. Grayscale files are expanded to RGB. Throws CliError with a sentence naming the
// file for anything unreadable or unsupported.
Image ReadImage(const std::filesystem::path& path);
// The same into `image`, reusing its buffers: a sequence reads every frame into one image.
void ReadImage(const std::filesystem::path& path, Image& image);

// Writes the image at `path` exactly as given (the caller makes it atomic). The ICC bytes are written
// into PNG and TIFF files; OpenEXR files carry none. Throws CliError.
void WriteImageFile(const std::filesystem::path& path, FileFormat format, const Image& image);

// Writes through a temporary file in the same folder renamed over `path` once complete, so that a
// failure never leaves a partial file under the final name.
void WriteImageAtomic(const std::filesystem::path& path, const Image& image);

// The sample type an image of that world depth (8, 16, 32) is written with in that format.
// source_type is the sample type the input came with: a float world written to OpenEXR keeps half
// samples when the input had them.
SampleType OutputSampleType(FileFormat format, int world_depth, SampleType source_type) noexcept;

// The world depth (8, 16, 32) that holds an image of that sample type.
int DepthForSampleType(SampleType type) noexcept;

}  // namespace tintwell::cli
