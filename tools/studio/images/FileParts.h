// What every image-file backend (TIFF, PNG, OpenImageIO for the rest) shares: the checks on a file's
// size, band heights, gray rows widened to RGB, the output's sample depth and compression, rows
// converted to the file's samples, the bytes of an input and an output file whose every write is checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/studio/images/FormatTable.h"
#include "tools/studio/images/Image.h"

namespace tintwell::studio {

struct FileMetadata;

// Largest image accepted: keeps every size computation far from overflow.
inline constexpr uint64_t kMaxPixels = uint64_t(1) << 28;

// Thrown by a direct backend, before the caller sees anything of the file, for a file it does not read
// itself (a layout of the format it leaves to OpenImageIO, or bytes of another format).
class NotForThisBackend : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when ICC bytes hold together as the ICC lays them out: a 128-byte header whose size field the
// bytes cover, a tag table inside that size, every tag's data inside it, and the records of its text
// tags ('mluc', 'desc') inside their tag. Bytes that fail are damaged
// and are never handed to a library that parses them on its own (OpenImageIO reads past such tags).
bool IccLayoutIsSound(const uint8_t* bytes, std::size_t size) noexcept;

// Throws Error for an image without pixels or beyond kMaxPixels.
void CheckDimensions(const std::filesystem::path& path, int64_t width, int64_t height);

// Gray (and gray with alpha) rows widened to RGB (and RGBA) in place, from the end backwards.
void ExpandGrayRow(uint8_t* row, int32_t width, int gray_channels, std::size_t sample_bytes);

// How many rows a band read or written at once holds: whole strips or blocks (`unit` rows) of the file,
// about 8 MiB of samples. TINTWELL_BAND_ROWS sets the band's rows exactly (for tests of band edges).
int32_t BandRows(int32_t height, std::size_t row_bytes, int32_t unit);

// The file's modification time, local, as TIFF and EXIF write dates; empty when it cannot be read.
std::string FileDate(const std::filesystem::path& path);

// A DPX input's frame rate (dpx:FrameRate, a float) as OpenEXR's rational FramesPerSecond: the rates
// of video as their exact fractions (24000/1001), any other to a thousandth; none without one.
std::optional<std::pair<int32_t, int32_t>> RationalFrameRate(const FileMetadata& metadata);

// The date an output file carries: its input's (from the metadata or the input file's time), else the
// form EXIF gives an unknown date, so that the same work writes the same bytes on every run.
std::string OutputDate(const Image& image);

// The whole content of a file that is no regular file (a pipe); throws Error, also when a signal comes.
std::vector<unsigned char> ReadWhole(const std::filesystem::path& path);
// The same from a descriptor already open on `path` (a pipe opened once cannot be opened again); the
// descriptor is closed on every path.
std::vector<unsigned char> ReadWholeFrom(int fd, const std::filesystem::path& path);

// Throws Error unless `path` names something that can be opened as an input file.
void CheckInputPath(const std::filesystem::path& path);

// ---- Writing ---------------------------------------------------------------------------------------

bool Holds(const format_table::FormatEntry& entry, int bits) noexcept;
std::string BitsName(int bits);
// The file's sample depth for this image and these options; throws Error naming `path`.
int FileBits(const format_table::FormatEntry& entry, const Image& image, const WriteOptions& options,
             const std::filesystem::path& path);
// Throws Error when the format is only read or cannot hold the image's samples.
void CheckWritable(const format_table::FormatEntry& entry, const Image& image, const WriteOptions& options,
                   const std::filesystem::path& path);

// The compression of the output file: the one asked for; else, for TIFF from a TIFF input, the input's
// where TIFF output has it; else the format's default (null for formats without a choice).
struct ChosenCompression {
  const format_table::CompressionEntry* entry = nullptr;
  std::optional<int> level;
};
ChosenCompression ChooseCompression(const format_table::FormatEntry& entry, const Image& image,
                                    const WriteOptions& options, const std::filesystem::path& path);

// Rows of the image's layout as the file takes them, a band at a time: as they are, or converted on
// the job's threads into a buffer the writing thread keeps for its next band (16-bit codes of 10- and
// 12-bit files with their bits repeated, 16-bit samples of a 10- or 12-bit image, half floats, and
// samples of another kind than the file's as fractions of white).
class FileSamplesOfRows {
 public:
  FileSamplesOfRows(const Image& image, int bits, int32_t band_rows);
  const void* operator()(const uint8_t* rows, int32_t count) const;
  // What the returned samples are: 1 (8-bit), 2 (16-bit integers or half bits), 4 (float) bytes.
  std::size_t sample_bytes() const noexcept { return sample_bytes_; }
  bool half() const noexcept { return bits_ == kHalfBits; }

 private:
  enum class Mode { kAsIs, kCodes, kHalf, kConvert };
  const Image& image_;
  int bits_;
  Mode mode_ = Mode::kAsIs;
  std::size_t sample_bytes_;
  uint8_t* buffer_ = nullptr;
};

// An output file whose every write is checked, so that a full disk or a file size limit fails the
// write instead of leaving a short file behind.
class CheckedOutput {
 public:
  explicit CheckedOutput(const std::filesystem::path& path);
  ~CheckedOutput();
  CheckedOutput(const CheckedOutput&) = delete;
  CheckedOutput& operator=(const CheckedOutput&) = delete;

  bool opened() const noexcept { return fd_ >= 0; }
  std::size_t Write(const void* data, std::size_t size);   // at the current offset
  std::size_t Read(void* data, std::size_t size);          // at the current offset
  bool Seek(uint64_t offset) noexcept;
  uint64_t offset() const noexcept { return offset_; }
  uint64_t size() const noexcept { return size_; }
  // Closes the file; the first failure as the system named it, empty when every write went through.
  std::string Close();
  const std::string& failure() const noexcept { return failure_; }

 private:
  int fd_ = -1;
  uint64_t offset_ = 0, size_ = 0;
  std::string failure_;
};

}  // namespace tintwell::studio
