/*
 * Groundwork for reading and writing image files: checks on headers and paths, whole-file reads,
 * band sizes, dates and frame rates, the choice of sample depth and compression, and the
 * conversion of rows into the samples a file holds. On the writing side, a depth such as FileBits
 * picks tells FileSamplesOfRows which conversion to run on each band. CheckedOutput gives a file
 * with its own position, and keeps its first write failure as text until Close. The read, path and
 * format checks throw Error instead. Converted rows sit in a buffer that belongs to the thread, so
 * a band must be used before the next one is converted.
 */
#include "tools/studio/images/FileParts.h"

#include <Imath/half.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tools/studio/base/Text.h"
#include "tools/studio/base/WorkPool.h"
#include "tools/studio/images/FileMetadata.h"
#include "tools/studio/images/Pixels.h"

namespace tintwell::studio {

using namespace format_table;

// Walks the profile from header to tag table to tag contents, and tests every range before reading
// from it. A null pointer or fewer than 132 bytes gives false. Only the layout is judged, not the
// meaning of the values.
bool IccLayoutIsSound(const uint8_t* bytes, std::size_t size) noexcept {
  // Profile numbers are big-endian. The helper tests no bounds, so the four bytes at `at` must
  // already be known to lie inside the data.
  const auto u32 = [&](std::size_t at) {
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | uint32_t(bytes[at + 3]);
  };
  constexpr std::size_t kHeader = 128, kTagEntry = 12;
  if (!bytes || size < kHeader + 4) return false;
  const uint64_t declared = u32(0);
  // The profile may declare less than `size`, leaving bytes after it. From here on the declared
  // length, not `size`, is the limit.
  if (declared < kHeader + 4 || declared > size) return false;
  const uint64_t tags = u32(kHeader);
  // The tag count is held in 64 bits, so a count near 2^32 times 12 cannot wrap and slip under the
  // limit.
  if (kHeader + 4 + tags * kTagEntry > declared) return false;
  for (uint64_t t = 0; t < tags; ++t) {
    const std::size_t entry = kHeader + 4 + std::size_t(t) * kTagEntry;
    const uint64_t offset = u32(entry + 4), length = u32(entry + 8);
    // The offset is tested first so that the subtraction cannot wrap. With 200 bytes declared and
    // a tag at 180, a length of 20 passes and 21 fails.
    if (offset < kHeader + 4 || offset > declared || length > declared - offset) return false;
    // The text tags a library decodes on its own: their records must lie inside the tag.
    const uint8_t* data = bytes + offset;
    if (length >= 4 && std::memcmp(data, "mluc", 4) == 0) {
      if (length < 16) return false;
      const uint64_t records = u32(offset + 8), record_size = u32(offset + 12);
      // The loop reads two numbers at bytes 4 and 8 of each record, so a record needs at least 12
      // bytes. A larger record size is accepted and used as the stride.
      if (record_size < 12 || 16 + records * record_size > length) return false;
      for (uint64_t r = 0; r < records; ++r) {
        const std::size_t at = offset + 16 + std::size_t(r * record_size);
        const uint64_t text_length = u32(at + 4), text_offset = u32(at + 8);
        // Text offsets count from the start of the tag, not of the profile, so they are held
        // against the tag's length.
        if (text_offset > length || text_length > length - text_offset) return false;
      }
    } else if (length >= 4 && std::memcmp(data, "desc", 4) == 0) {
      if (length < 12 || 12 + uint64_t(u32(offset + 8)) > length) return false;
    }
  }
  return true;
}

void CheckDimensions(const std::filesystem::path& path, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) throw Error("cannot read " + Quoted(path) + ": the image has no pixels");
  // A side of exactly 1048576 still passes. Because both sides are bounded first, their product is
  // at most 2^40 and cannot overflow before it meets kMaxPixels.
  if (width > 1 << 20 || height > 1 << 20 || uint64_t(width) * uint64_t(height) > kMaxPixels)
    throw Error("cannot read " + Quoted(path) + ": the image is too large (" + std::to_string(width) + "x" +
                   std::to_string(height) + ")");
}

// Widens gray to RGB, or gray and alpha to RGBA, inside the same row. The row must already have
// room for `width` pixels of the wider layout.
void ExpandGrayRow(uint8_t* row, int32_t width, int gray_channels, std::size_t sample_bytes) {
  const int out_channels = gray_channels == 1 ? 3 : 4;
  // Runs from right to left, since each pixel lands at or beyond its old place. With three
  // one-byte gray pixels, the last moves from byte 2 to bytes 6 to 8 before anything overwrites
  // the others.
  for (int32_t x = width - 1; x >= 0; --x) {
    // A copy is needed because input and output overlap at the left end: at x = 0 the second color
    // sample would overwrite the alpha. Eight bytes hold two samples of up to four bytes.
    uint8_t pixel[8];
    std::memcpy(pixel, row + std::size_t(x) * gray_channels * sample_bytes, gray_channels * sample_bytes);
    uint8_t* out = row + std::size_t(x) * out_channels * sample_bytes;
    for (int c = 0; c < 3; ++c) std::memcpy(out + c * sample_bytes, pixel, sample_bytes);
    if (gray_channels == 2) std::memcpy(out + 3 * sample_bytes, pixel + sample_bytes, sample_bytes);
  }
}

// About kBandBytes of samples a band, so that the band stays small beside the frame while a library
// still has many strips or line blocks at once to decode or encode in parallel.
constexpr std::size_t kBandBytes = std::size_t(8) << 20;

// Rows per band: as many as fit kBandBytes but at least 64, rounded up to whole units and cut to
// the height. Rows of 100000 bytes give 83, which a unit of 32 raises to 96.
int32_t BandRows(int32_t height, std::size_t row_bytes, int32_t unit) {
  // Read once per process, so later changes of the variable have no effect. Text that is no
  // number, zero, negative values and values from 2^20 up are ignored. A forced count skips the
  // rounding to `unit`.
  static const int32_t forced = [] {
    const char* text = std::getenv("TINTWELL_BAND_ROWS");
    const long rows = text ? std::strtol(text, nullptr, 10) : 0;
    return rows > 0 && rows < (1L << 20) ? int32_t(rows) : 0;
  }();
  if (forced) return std::min(forced, std::max<int32_t>(1, height));
  unit = std::max<int32_t>(1, unit);
  const auto wanted = int32_t(std::min<std::size_t>(
      std::size_t(height), std::max<std::size_t>(64, kBandBytes / std::max<std::size_t>(1, row_bytes))));
  const int32_t rows = (wanted + unit - 1) / unit * unit;
  return std::min(rows, height);
}

// The modification time in the local time zone, or an empty string when the file cannot be
// examined or the time cannot be converted.
std::string FileDate(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return {};
  std::tm local{};
  if (!localtime_r(&info.st_mtime, &local)) return {};
  char text[32];
  return std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &local) ? text : "";
}

std::optional<std::pair<int32_t, int32_t>> RationalFrameRate(const FileMetadata& metadata) {
  const FileAttribute* rate = metadata.Find("dpx:FrameRate");
  const std::optional<double> fps = rate ? rate->Number() : std::nullopt;
  // Written so that NaN fails too. The upper bound keeps the rate times 1000 within 32 bits.
  if (!fps || !(*fps > 0 && *fps < 1e6)) return std::nullopt;
  int32_t num = int32_t(std::lround(*fps * 1000.0)), den = 1000;
  // Snaps to the exact NTSC-style fraction: 23.976 lies within 0.005 of 24000/1001 and becomes
  // that pair, not 23976/1000. Both assignments belong to the condition.
  for (const int32_t base : {24, 30, 48, 60, 120})
    if (std::fabs(*fps - base * 1000.0 / 1001.0) < 0.005) num = base * 1000, den = 1001;
  // Tries divisors from the largest down, so the first common one is the greatest. 12.5 starts as
  // 12500/1000 and becomes 25/2 at d = 500.
  for (int32_t d = den; d > 1; --d)
    if (num % d == 0 && den % d == 0) num /= d, den /= d;
  return std::pair{num, den};
}

std::string OutputDate(const Image& image) {
  if (image.metadata) {
    if (std::string date = image.metadata->Text("DateTime"); !date.empty()) return date;
    if (!image.metadata->file_date.empty()) return image.metadata->file_date;
  }
  // Blanks in the same 19-character shape as a real date. The current time is not used, so it
  // cannot make two outputs differ.
  return "    :  :     :  :  ";
}

namespace {
Error ReadFailure(const std::filesystem::path& path, int error) {
  return Error("cannot read " + Quoted(path) + ": " + (error == EINTR ? std::string("interrupted") : std::strerror(error)));
}
}  // namespace

std::vector<unsigned char> ReadWhole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ReadFailure(path, errno);
  return ReadWholeFrom(fd, path);
}

// Takes over `fd`: it is closed at the end of the data and before each Error thrown here, so the
// caller must not close it again. Reading starts at the descriptor's current position.
std::vector<unsigned char> ReadWholeFrom(int fd, const std::filesystem::path& path) {
  std::vector<unsigned char> bytes;
  for (;;) {
    // Tested before each further piece, so the total can pass 8 GiB by at most one piece of 1 MiB.
    if (bytes.size() > (std::size_t(1) << 33)) {
      ::close(fd);
      throw Error("cannot read " + Quoted(path) + ": the image is too large");
    }
    const std::size_t at = bytes.size();
    bytes.resize(at + (1 << 20));
    const ssize_t n = ::read(fd, bytes.data() + at, 1 << 20);
    if (n < 0) {
      // Saved first, because close may change errno.
      const int error = errno;
      ::close(fd);
      throw ReadFailure(path, error);
    }
    // A read may return less than asked, so the buffer is cut to what arrived. Only a read of zero
    // bytes ends the loop.
    bytes.resize(at + std::size_t(n));
    if (n == 0) break;
  }
  ::close(fd);
  return bytes;
}

void CheckInputPath(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw Error("cannot read " + Quoted(path) + ": no such file");
  if (std::filesystem::is_directory(path, ec)) throw Error("cannot read " + Quoted(path) + ": it is a folder");
}

// ---- Writing ---------------------------------------------------------------------------------------

bool Holds(const FormatEntry& entry, int bits) noexcept { return (entry.depths & DepthBit(bits)) != 0; }

std::string BitsName(int bits) {
  return bits == kHalfBits ? "half-float" : bits == 32 ? "float" : std::to_string(bits) + "-bit";
}

// A depth asked for is used or refused, never replaced. Without one, the depth follows the image's
// sample type and falls back to another the format holds.
int FileBits(const FormatEntry& entry, const Image& image, const WriteOptions& options, const std::filesystem::path& path) {
  if (options.bits) {
    if (!Holds(entry, *options.bits))
      throw Error("cannot write " + Quoted(path) + ": " + entry.label + " holds no " + BitsName(*options.bits) +
                     " samples (it holds " + DepthNames(entry.depths) + ")");
    return *options.bits;
  }
  int bits = 32;
  switch (image.type) {
    case SampleType::kU8: bits = 8; break;
    case SampleType::kU16:
      bits = 16;
      if (options.keep_input_bits && image.metadata) {
        const int source = image.metadata->source_bits;
        // 16-bit samples from a 10- or 12-bit input return to that depth only if the caller wants
        // it and the format holds it; otherwise they stay at 16.
        if ((source == 10 || source == 12) && Holds(entry, source)) bits = source;
      }
      break;
    case SampleType::kF16: bits = kHalfBits; break;
    default: break;
  }
  if (Holds(entry, bits)) return bits;
  // The nearest depth the format holds: float formats take integers as half (OpenEXR) or float.
  for (int other : {kHalfBits, 32, 16, 8})
    if (Holds(entry, other)) return other;
  return bits;
}

void CheckWritable(const FormatEntry& entry, const Image& image, const WriteOptions& options,
                   const std::filesystem::path& path) {
  if (!entry.depths) throw Error("cannot write " + Quoted(path) + ": " + entry.label + " files are only read");
  // Integer samples go into any format (float-only ones take them as fractions of white); float
  // samples only into formats that hold float.
  const bool integer = image.type == SampleType::kU8 || image.type == SampleType::kU16;
  // An explicit depth skips this test, so float samples can go into an integer format when the
  // caller names the depth. FileBits then checks that the format holds it.
  if (!options.bits && !integer && !(entry.depths & (kHalf | kFloat)))
    throw Error("cannot write " + Quoted(path) + ": " + entry.label + " holds only " + DepthNames(entry.depths) +
                   " samples");
}

// Starts from the format's default. A compression asked for replaces it or throws; otherwise a
// TIFF made from a TIFF keeps the input's compression if the table knows its name.
ChosenCompression ChooseCompression(const FormatEntry& entry, const Image& image, const WriteOptions& options,
                                    const std::filesystem::path& path) {
  ChosenCompression chosen{DefaultCompressionOf(entry.format), std::nullopt};
  if (options.compression) {
    chosen.entry = CompressionOf(entry.format, options.compression->name);
    chosen.level = options.compression->level;
    const CompressionEntry* c = chosen.entry;
    // A max_level of zero marks a compression without levels, so giving it any level is an error.
    if (!c || (chosen.level && (!c->max_level || *chosen.level < c->min_level || *chosen.level > c->max_level)))
      throw Error("cannot write " + Quoted(path) + ": " + entry.label + " files take no compression '" +
                     options.compression->name + (chosen.level ? ":" + std::to_string(*chosen.level) : "") + "'");
  } else if (entry.format == FileFormat::kTiff && image.metadata && image.metadata->source_format == "tiff") {
    if (const CompressionEntry* kept = CompressionOf(entry.format, image.metadata->compression)) {
      chosen.entry = kept;
      if (kept->max_level) chosen.level = image.metadata->compression_level;
    }
  }
  return chosen;
}

// Picks the conversion once for the whole file and sizes the buffer for `band_rows` rows. Later
// calls must not pass more rows than that, as the count is not checked again.
FileSamplesOfRows::FileSamplesOfRows(const Image& image, int bits, int32_t band_rows)
    : image_(image), bits_(bits), sample_bytes_(Image::SampleBytes(image.type)) {
  const std::size_t samples = std::size_t(image.width) * std::size_t(image.channels) * std::size_t(std::max(1, band_rows));
  const bool integer_file = bits == 8 || bits == 10 || bits == 12 || bits == 16;
  const bool float_image = image.type == SampleType::kF32 || image.type == SampleType::kF16;
  // 16-bit samples that need no change of code, meaning 16 bits in and 16 bits out, miss this
  // branch and the next two and are passed through as they are.
  if (image.type == SampleType::kU16 && (bits == 10 || bits == 12 || (bits == 16 && image.bits != 16))) {
    mode_ = Mode::kCodes;
    sample_bytes_ = 2;
  } else if (bits == kHalfBits && float_image) {
    mode_ = Mode::kHalf;
    sample_bytes_ = 2;
  } else if ((bits == 8 && image.type != SampleType::kU8) || (bits != 8 && integer_file && image.type != SampleType::kU16) ||
             (!integer_file && !float_image)) {
    mode_ = Mode::kConvert;
    sample_bytes_ = bits == 8 ? 1 : bits == 32 ? 4 : 2;
  }
  if (mode_ != Mode::kAsIs) {
    // One buffer per writing thread, kept for its next file.
    thread_local std::vector<uint8_t> buffer;
    // The buffer only grows. Growing may move it, so an earlier converter made on the same thread
    // must no longer be in use.
    if (buffer.size() < samples * sample_bytes_) buffer.resize(samples * sample_bytes_);
    buffer_ = buffer.data();
  }
}

namespace {

// Float types, half included, are read as 32-bit floats, the form in which the rows hold them.
float Fraction(const uint8_t* row, std::size_t i, SampleType type, int bits) noexcept {
  switch (type) {
    case SampleType::kU8: return float(row[i]) / 255.0f;
    case SampleType::kU16: {
      uint16_t v;
      std::memcpy(&v, row + 2 * i, 2);
      // 10- and 12-bit samples are divided by their own largest code, so code 1023 of 10 bits
      // gives exactly 1.0.
      return bits == 10 || bits == 12 ? float(Sample16ToCode(v, bits)) / float((1u << bits) - 1u) : float(v) / 65535.0f;
    }
    default: {
      float f;
      std::memcpy(&f, row + 4 * i, 4);
      return f;
    }
  }
}

uint32_t Scaled(float value, float max) noexcept {
  // Zero, negative values and NaN all end here, before a conversion to unsigned that could not
  // represent them.
  if (!(value > 0.0f)) return 0;
  // Adding a half rounds to nearest: 0.5 with a maximum of 255 gives 128. Values above white,
  // infinity included, become the maximum.
  const float v = value * max + 0.5f;
  return v >= max ? uint32_t(max) : uint32_t(v);
}

}  // namespace

// Returns the caller's own rows when nothing changes, else the shared buffer, which holds the
// samples tightly packed until the next conversion on that thread. Threads write separate rows, so
// they need no lock.
const void* FileSamplesOfRows::operator()(const uint8_t* rows, int32_t count) const {
  const std::size_t per_row = std::size_t(image_.width) * std::size_t(image_.channels);
  const std::size_t row_bytes = image_.RowBytes();
  uint8_t* const out = buffer_;
  auto* const out16 = reinterpret_cast<uint16_t*>(buffer_);
  switch (mode_) {
    case Mode::kAsIs: return rows;
    case Mode::kCodes: {
      // Codes of the world values, bits repeated into 16 (the libraries keep the top bits of each
      // sample). A world value is exact in 16-bit samples; 10- and 12-bit samples enter by their codes.
      const int from = image_.bits, bits = bits_;
      ParallelRows(std::size_t(count), [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
          const auto* src = reinterpret_cast<const uint16_t*>(rows + r * row_bytes);
          uint16_t* dst = out16 + r * per_row;
          for (std::size_t i = 0; i < per_row; ++i) {
            const uint16_t world = from == 16 ? File16ToWorld16(src[i]) : FileCodeToWorld16(Sample16ToCode(src[i], from), from);
            const uint16_t code = World16ToFileCode(world, bits);
            dst[i] = bits == 16 ? code : CodeToSample16(code, bits);
          }
        }
      });
      return out;
    }
    case Mode::kHalf: {
      const auto* src = reinterpret_cast<const float*>(rows);
      ParallelRows(std::size_t(count), [&](std::size_t first, std::size_t last) {
        // Source and output share one index across the band, which relies on rows of floats that
        // follow each other without padding.
        for (std::size_t i = first * per_row, end = last * per_row; i < end; ++i) out16[i] = Imath::half(src[i]).bits();
      });
      return out;
    }
    case Mode::kConvert: {
      const SampleType type = image_.type;
      const int from = image_.bits, bits = bits_;
      ParallelRows(std::size_t(count), [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
          const uint8_t* src = rows + r * row_bytes;
          for (std::size_t i = 0; i < per_row; ++i) {
            const float f = Fraction(src, i, type, from);
            const std::size_t at = r * per_row + i;
            if (bits == 8) out[at] = uint8_t(Scaled(f, 255.0f));
            else if (bits == 32) std::memcpy(out + 4 * at, &f, 4);
            else if (bits == kHalfBits) out16[at] = Imath::half(f).bits();
            else out16[at] = bits == 16 ? uint16_t(Scaled(f, 65535.0f)) : CodeToSample16(Scaled(f, float((1u << bits) - 1u)), bits);
          }
        }
      });
      return out;
    }
  }
  return rows;
}

// Opening empties an existing file at once. A failed open throws nothing here and leaves fd_
// negative. Read access is needed for Read.
CheckedOutput::CheckedOutput(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {}

CheckedOutput::~CheckedOutput() {
  if (fd_ >= 0) ::close(fd_);
}

// Continues after partial writes and interruptions, and returns the bytes written. After a first
// failure, later calls write nothing, so the stored message stays the original cause.
std::size_t CheckedOutput::Write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::size_t done = 0;
  while (done < size && failure_.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes + done, size - done, off_t(offset_ + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as a failure; otherwise the loop could run forever.
    if (n <= 0) {
      failure_ = n < 0 ? std::strerror(errno) : "write failed";
      break;
    }
    done += std::size_t(n);
  }
  offset_ += done;
  // Seeking back to rewrite earlier bytes must not shrink the size, so it follows the furthest end
  // written.
  size_ = std::max(size_, offset_);
  return done;
}

std::size_t CheckedOutput::Read(void* data, std::size_t size) {
  const ssize_t n = ::pread(fd_, data, size, off_t(offset_));
  if (n <= 0) return 0;
  offset_ += uint64_t(n);
  return std::size_t(n);
}

bool CheckedOutput::Seek(uint64_t offset) noexcept {
  offset_ = offset;
  return true;
}

// Returns the first failure, or an empty string. Call it to learn of an error on closing, which
// the destructor drops. A second call closes nothing and returns the same text.
std::string CheckedOutput::Close() {
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && failure_.empty()) failure_ = std::strerror(errno);
    fd_ = -1;
  }
  return failure_;
}

}  // namespace tintwell::studio
