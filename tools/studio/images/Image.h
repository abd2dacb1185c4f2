// Images as files hold them: TIFF and PNG read and written with libtiff and libpng, every other
// format through OpenImageIO (loaded only when such a file is touched), chosen by extension. In memory an image is
// interleaved RGB or RGBA of 8-bit, 16-bit (also holding 10- and 12-bit codes) or float samples, with
// the ICC profile, OpenEXR chromaticities and the other metadata the file carried.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/studio/base/Status.h"

namespace tintwell::studio {

// The formats the tool names itself; kOther is any further format OpenImageIO reads.
enum class FileFormat { kPng, kTiff, kExr, kDpx, kCineon, kJpeg, kHdr, kWebp, kHeif, kJpeg2000, kTarga, kBmp, kOther };

// How samples are stored in memory. Half-float samples are held as float.
enum class SampleType { kU8, kU16, kF16, kF32 };

// What a file said beyond its pixels (timecode, frame rate, camera fields, custom attributes), kept so
// that the output file carries it where its format can. Opaque outside the file code.
struct FileMetadata;

// An OpenEXR input's headers and what it holds besides the color layer (other channels, other parts),
// which an OpenEXR output carries through unchanged. Opaque outside the OpenEXR code (ExrFiles.h).
struct ExrSource;

// A DPX or Cineon header's own words on the image's color, as the file gives them ("" when absent).
struct FileColorFields {
  std::string transfer;       // e.g. "Printing density", "Linear", "ITU-R 709-4"
  std::string colorimetric;   // e.g. "Printing density", "ITU-R 709-4", "User defined"
};

struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int channels = 4;                  // 3 (RGB) or 4 (RGBA)
  SampleType type = SampleType::kU8;
  // Significant bits of 16-bit samples: 16, or 10 and 12 for codes the file held in fewer bits, stored
  // with their bits repeated into 16 (code 1023 of 10 bits is 65535), as OpenImageIO gives them.
  int bits = 16;
  std::vector<uint8_t> data;         // rows top to bottom, samples of SampleBytes(type) bytes
  std::vector<uint8_t> icc;          // embedded ICC profile; empty when there is none
  // OpenEXR chromaticities: red, green, blue and white, x then y each.
  std::optional<std::array<float, 8>> chromaticities;
  FileColorFields color_fields;
  std::shared_ptr<const FileMetadata> metadata;
  // Asked of a reader of OpenEXR files: the layer taken as the color ("diffuse" for diffuse.R, .G and
  // .B, or the name of a part), empty for the default. Readers leave it as it is.
  std::string layer;
  std::shared_ptr<const ExrSource> exr;   // set by the OpenEXR reader; null for other files
  // PNG's coding-independent code points (the cICP chunk): colour primaries, transfer function,
  // matrix (0) and full-range flag, as the file gives them or as the caller sets them for the output.
  std::optional<std::array<uint8_t, 4>> cicp;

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

// An output file's compression as --compression gives it: one of the format's names (FormatTable.h)
// and, for the names that take one, a level.
struct Compression {
  std::string name;              // lower case, "deflate" given as "zip"
  std::optional<int> level;      // none: the library's default level
};

// How an output file is written, beyond what its extension says.
struct WriteOptions {
  // File sample depth: 8, 10, 12, 16 (integer), 'h' (half float) or 32 (float); none: from the image
  // (an image read from a 10- or 12-bit file keeps that depth where the format holds it, unless
  // keep_input_bits is off).
  std::optional<int> bits;
  bool keep_input_bits = true;
  int quality = 95;                  // JPEG, WebP and HEIF, 1..100
  bool embed_profile = true;         // the ICC profile (and OpenEXR chromaticities) go into the file
  // None: the format's default (zip for TIFF, OpenEXR and PNG at level 6), except that a TIFF file
  // made from a TIFF input keeps the input's compression where TIFF output has it.
  std::optional<Compression> compression;
  // The file's own name where it is written under a temporary one (WriteImageAtomic): HEIF files take
  // their codec from it (AV1 for .avif, HEVC for .heic and .heif). Empty: the path written is the name.
  std::filesystem::path destination;
};
inline constexpr int kHalfBits = 'h';

// --compression's value NAME or NAME:LEVEL for files of that format; throws a usage error (exit status
// 2) naming the format and the compressions it takes.
Compression ParseCompression(FileFormat format, const std::string& text);
// What --compression takes for that format, as messages and `tintwell formats` show it ("none",
// "zip[:1-9]", ...); empty for a format written with no choice of compression.
std::vector<std::string> CompressionChoices(FileFormat format);

// The threads that one TIFF file's strips are compressed and decompressed on (OpenImageIO's own pool,
// which its TIFF code uses for nothing else): the job's threads when it reads and writes one file at a
// time, its share when several files are in flight, 1 (the default) to keep every file on the thread
// that reads or writes it.
void SetFileThreads(int threads);

// The format named by the file's extension (any case); throws Error for one that OpenImageIO does
// not know. The output form also throws for a format this build only reads.
FileFormat FormatFromPath(const std::filesystem::path& path);
FileFormat OutputFormatFromPath(const std::filesystem::path& path);
const char* FormatName(FileFormat format) noexcept;
// True when the tool writes the ICC profile into files of that format.
bool FormatCarriesIcc(FileFormat format) noexcept;

// Reads a whole image (the first subimage). Grayscale files are expanded to RGB. Throws Error with
// a sentence naming the file for anything unreadable or unsupported.
Image ReadImage(const std::filesystem::path& path);
// The same into `image`, reusing its buffers: a sequence reads every frame into one image.
void ReadImage(const std::filesystem::path& path, Image& image);

// The pixels of an image moved a band of rows at a time between its file and the caller's own buffers
// (the host's worlds), so that no copy of the whole frame is made. Bands come in order, top to bottom,
// as `count` rows from row `first` on, packed in the layout of the image (RowBytes() a row).
// The whole image as a float world holds it: A, R, G, B floats a pixel, rows `rowbytes` apart. A file
// library that addresses samples itself (OpenEXR) moves them straight between the file and it, with no
// band in between; `data` null: no such rows.
struct FloatWorldRows {
  float* data = nullptr;
  std::ptrdiff_t rowbytes = 0;
};

struct RowsReader {
  // Once the file is open: `image` holds its size, channels, sample type, depth, color and metadata,
  // and no pixels.
  std::function<void(const Image& image)> begin;
  // Each band, valid during the call.
  std::function<void(const uint8_t* rows, int32_t first, int32_t count)> rows;
  // Optional, asked after `begin`: where the image's samples may go directly. A reader that puts them
  // there (an OpenEXR color layer of R, G, B) calls `rows` for none; a gray image, or one of another
  // format, still comes through `rows`.
  std::function<FloatWorldRows()> float_world;
};
// Gives the rows of a band; they stay valid until the next call.
using RowsSource = std::function<const uint8_t*(int32_t first, int32_t count)>;

// What the file says of its image without reading its pixels: size, channels, sample type, depth,
// ICC profile, chromaticities and metadata (`data` is left empty).
void ReadImageInfo(const std::filesystem::path& path, Image& image);

// Reads the image (the first subimage) into the reader's buffers. A tiled file comes as one band.
void ReadImageRows(const std::filesystem::path& path, Image& image, const RowsReader& reader);

// The DPX header's color fields of the file, without reading its pixels; empty for other formats and
// for files that cannot be opened (reading them reports that).
FileColorFields ReadColorFields(const std::filesystem::path& path);

// Writes the image at `path` exactly as given (the caller makes it atomic). Throws Error.
void WriteImageFile(const std::filesystem::path& path, FileFormat format, const Image& image,
                    const WriteOptions& options = {});

// The same for an image whose rows `source` gives (its own data is not used).
void WriteImageFileRows(const std::filesystem::path& path, FileFormat format, const Image& image,
                        const WriteOptions& options, const RowsSource& source);

// Writes through a temporary file in the same folder renamed over `path` once complete, so that a
// failure never leaves a partial file under the final name.
void WriteImageAtomic(const std::filesystem::path& path, const Image& image, const WriteOptions& options = {});
// `world`, when given, holds the same rows as `source` as a float world: an OpenEXR file takes its
// samples from there directly; other formats take `source`.
void WriteImageAtomicRows(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                          const RowsSource& source, FloatWorldRows world = {});

// The sample depth the file of that image gets, as messages name it ("10-bit", "half-float", ...); `path`
// is the file's name, where its extension decides (AVIF's depths are not HEIF's).
std::string WrittenDepthName(FileFormat format, const Image& image, const WriteOptions& options,
                             const std::filesystem::path& path = {});

// What a file of that name is written with by the backend that serves its format: the format's label
// ("AVIF" for .avif, which holds other depths than HEIF's HEVC) and its depths (format_table::Depth
// bits; 0 for a format only read or one the table does not name).
struct OutputDepths {
  const char* label = "";
  unsigned depths = 0;
};
OutputDepths WrittenDepthsOf(const std::filesystem::path& path);

// The sample type an image of that world depth (8, 16, 32) is written with in that format.
// source_type is the sample type the input came with: a float world written to OpenEXR or TIFF keeps
// half samples when the input had them.
SampleType OutputSampleType(FileFormat format, int world_depth, SampleType source_type) noexcept;

// The world depth (8, 16, 32) that holds an image of that sample type.
int DepthForSampleType(SampleType type) noexcept;

// The world depth that a file sample depth of WriteOptions::bits is rendered in.
int DepthForBits(int bits) noexcept;

// The library that reads and writes files of that format, as `tintwell formats` names it: "libtiff",
// "libpng" and "OpenEXR" for the formats the tool reads directly, "OpenImageIO" for the others and for
// those that TINTWELL_OPENIMAGEIO_FORMATS names ("tiff,png", or "all"), which OpenImageIO then serves.
const char* FormatBackend(FileFormat format) noexcept;
bool ServedByOpenImageIO(FileFormat format) noexcept;

// What this build reads and writes, for `tintwell formats`.
struct FormatListing {
  std::string name;                  // the format's short name (OpenImageIO's for it)
  std::string backend;               // FormatBackend
  std::vector<std::string> extensions;
  bool reads = false;
  bool writes = false;
  bool icc = false;                  // carries an ICC profile in and out
  std::string depths;                // the sample depths written, e.g. "8, 10, 12, 16, float"
  std::vector<std::string> compressions;   // what --compression takes (CompressionChoices)
  std::string default_compression;   // what a file gets when nothing is asked
};
std::vector<FormatListing> ListFormats();

}  // namespace tintwell::studio
