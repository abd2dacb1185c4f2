#include "tools/studio/images/TiffFiles.h"

#include <Imath/half.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "tools/studio/base/Text.h"
#include "tools/studio/base/WorkPool.h"
#include "tools/studio/images/FileMetadata.h"
#include "tools/studio/images/FileParts.h"
#include "tools/studio/images/Pixels.h"

namespace tintwell::studio::tiff {
namespace {

using namespace format_table;

// The first error libtiff reported on a handle, and the first warning since the last strip or tile
// read began (libtiff would print them).
struct ErrorText {
  char text[512] = {};
  char warning[512] = {};
};

int OnError(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* error = static_cast<ErrorText*>(user);
  if (error && !error->text[0]) std::vsnprintf(error->text, sizeof error->text, format, args);
  return 1;
}
int OnWarning(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* error = static_cast<ErrorText*>(user);
  if (error && !error->warning[0]) std::vsnprintf(error->warning, sizeof error->warning, format, args);
  return 1;
}

// A message of libtiff as one sentence part: on one line (its line breaks and other control bytes as
// single spaces), without a trailing period, or `fallback`.
std::string OneLine(const char* message, const char* fallback) {
  std::string text;
  for (const char* c = message; *c; ++c) {
    const bool control = static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f;
    if ((control || *c == ' ') && (text.empty() || text.back() == ' ')) continue;
    text += control ? ' ' : *c;
  }
  while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? fallback : text;
}
std::string Reason(const ErrorText& error, const char* fallback) { return OneLine(error.text, fallback); }

// Whether a strip or tile that decoded to its size holds what the file has: libtiff's fax decoders
// report rows cut short (a premature end of line or of the data) as warnings and return the whole
// size with the rest never written, and its JPEG codec does the same with data that ends early.
bool DecodedWhole(const ErrorText& error, uint16_t compression) {
  if (!error.warning[0]) return true;
  switch (compression) {
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4: return false;
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG: return std::strstr(error.warning, "Premature end") == nullptr;
    default: return true;
  }
}

// Why a strip or tile did not decode whole: libtiff's error, else its warning.
std::string DecodeReason(const ErrorText& error) {
  return error.text[0] ? Reason(error, "") : OneLine(error.warning, "damaged image data");
}

// libtiff's options with handlers that keep the first error on the handle's own ErrorText.
struct Options {
  explicit Options(ErrorText* error) : options(TIFFOpenOptionsAlloc()) {
    TIFFOpenOptionsSetErrorHandlerExtR(options, &OnError, error);
    TIFFOpenOptionsSetWarningHandlerExtR(options, &OnWarning, error);
  }
  ~Options() { TIFFOpenOptionsFree(options); }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  TIFFOpenOptions* options;
};

// ---- Reading ---------------------------------------------------------------------------------------

// The file's bytes: the regular file, read where libtiff asks (never mapped, so that the frame's
// samples count once in the process's memory), or a pipe's bytes read whole.
class InputBytes {
 public:
  explicit InputBytes(const std::filesystem::path& path) {
    CheckInputPath(path);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      piped_ = ReadWhole(path);
      size_ = piped_.size();
      return;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw Error("cannot read " + Quoted(path) + ": " + std::strerror(errno));
    struct stat info{};
    if (::fstat(fd_, &info) != 0) {
      const int error = errno;
      ::close(fd_);
      fd_ = -1;
      throw Error("cannot read " + Quoted(path) + ": " + std::strerror(error));
    }
    size_ = uint64_t(info.st_size);
  }
  ~InputBytes() {
    if (fd_ >= 0) ::close(fd_);
  }
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;

  uint64_t size() const noexcept { return size_; }
  // Up to `count` bytes from `offset` into `out`; the bytes read.
  std::size_t Read(uint64_t offset, void* out, std::size_t count) const noexcept {
    if (offset >= size_) return 0;
    count = std::size_t(std::min<uint64_t>(count, size_ - offset));
    if (fd_ < 0) {
      std::memcpy(out, piped_.data() + offset, count);
      return count;
    }
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::pread(fd_, static_cast<uint8_t*>(out) + done, count - done, off_t(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += std::size_t(n);
    }
    return done;
  }
  bool IsTiff() const noexcept {
    uint8_t b[4] = {};
    if (size_ < 8 || Read(0, b, 4) != 4) return false;
    return (b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43));
  }

 private:
  std::vector<unsigned char> piped_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// One libtiff handle on the input's bytes, with its own position and error. Several decode the strips
// of one band on several threads.
struct ReadHandle {
  const InputBytes* bytes = nullptr;
  uint64_t position = 0;
  ErrorText error;
  TIFF* tif = nullptr;

  ~ReadHandle() {
    if (tif) TIFFClose(tif);
  }

  static tmsize_t Read(thandle_t h, void* buffer, tmsize_t size) {
    auto* self = static_cast<ReadHandle*>(h);
    if (size < 0) return 0;
    const std::size_t n = self->bytes->Read(self->position, buffer, std::size_t(size));
    self->position += n;
    return tmsize_t(n);
  }
  static tmsize_t Write(thandle_t, void*, tmsize_t) { return 0; }
  static toff_t Seek(thandle_t h, toff_t offset, int whence) {
    auto* self = static_cast<ReadHandle*>(h);
    const uint64_t base = whence == SEEK_CUR ? self->position : whence == SEEK_END ? self->bytes->size() : 0;
    self->position = base + offset;
    return self->position;
  }
  static int Close(thandle_t) { return 0; }
  static toff_t Size(thandle_t h) { return static_cast<ReadHandle*>(h)->bytes->size(); }
  static int Map(thandle_t, void**, toff_t*) { return 0; }
  static void Unmap(thandle_t, void*, toff_t) {}

  bool Open(const InputBytes& input, const std::string& name) {
    bytes = &input;
    const Options options(&error);
    tif = TIFFClientOpenExt(name.c_str(), "rm", this, &Read, &Write, &Seek, &Close, &Size, &Map, &Unmap, options.options);
    return tif != nullptr;
  }
};

// The most samples a pixel may have.
constexpr uint16_t kMaxSamples = 16;

// How the file stores its image, and how it maps to the image the tool holds.
struct Layout {
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, bits = 8, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_RGB;
  uint16_t planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
  bool tiled = false;
  uint32_t unit_width = 0, unit_rows = 0;   // a strip (the width, its rows) or a tile
  bool gray = false;                        // one color sample (gray, or a palette's index)
  int alpha = -1;                           // the alpha sample, or -1
  // Decoded samples are held a code in 1, 2 or 4 bytes; samples of other widths than 8, 16 and 32
  // bits (1 to 16) are packed in the file, most significant bit first, each row from a byte's start.
  std::size_t sample_bytes = 1;
  bool packed = false;
  // Codes to the image's samples where they are not the same: the color sample's (a palette holds
  // three tables of its entries, red, green, blue; white at zero is inverted), and the alpha sample's.
  std::vector<uint16_t> color_map, alpha_map;
  std::size_t NativeRowBytes() const noexcept { return std::size_t(width) * samples * sample_bytes; }
  // The bytes of `columns` pixels of one row of a strip or tile as the file stores them.
  std::size_t FileRowBytes(uint32_t columns, uint32_t unit_samples) const noexcept {
    return std::size_t((uint64_t(columns) * unit_samples * bits + 7) / 8);
  }
};

const char* CompressionName(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return "none";
    case COMPRESSION_LZW: return "lzw";
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return "zip";
    case COMPRESSION_PACKBITS: return "packbits";
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG: return "jpeg";
    case COMPRESSION_ZSTD: return "zstd";
    case COMPRESSION_LZMA: return "lzma";
    case COMPRESSION_WEBP: return "webp";
    case COMPRESSION_CCITTRLE: return "ccittrle";
    default: return "";
  }
}

// The text tags a TIFF carries that outputs keep, by the names the other backends give them.
constexpr std::pair<ttag_t, const char*> kTextTags[] = {
    {TIFFTAG_IMAGEDESCRIPTION, "ImageDescription"}, {TIFFTAG_MAKE, "Make"},           {TIFFTAG_MODEL, "Model"},
    {TIFFTAG_ARTIST, "Artist"},                     {TIFFTAG_HOSTCOMPUTER, "HostComputer"},
    {TIFFTAG_COPYRIGHT, "Copyright"},               {TIFFTAG_DOCUMENTNAME, "DocumentName"},
    {TIFFTAG_PAGENAME, "PageName"},                 {TIFFTAG_DATETIME, "DateTime"}};

// An open input: its bytes, the first handle, and the layout checked.
struct OpenedTiff {
  std::unique_ptr<InputBytes> bytes;
  std::unique_ptr<ReadHandle> first;
  Layout layout;
};

// The tables from the file's integer codes to the image's samples (Layout::color_map, alpha_map):
// codes of fewer than 8 bits scaled to 8-bit samples (round(code * 255 / max)), of 9 to 15 bits
// widened to 16-bit ones by repeating their bits; white at zero inverted; a palette's entries as
// 8-bit samples (a color map of 16-bit entries, as TIFF stores it, by its high byte, unless every
// entry is below 256: then the writer gave 8-bit values).
void MakeCodeMaps(TIFF* tif, Layout& l, bool white_zero, bool palette, const std::filesystem::path& path) {
  const uint32_t codes = uint32_t(1) << l.bits;
  const uint32_t max = codes - 1;
  const uint32_t out_max = l.bits <= 8 ? 255 : 65535;
  const auto scale = [&](uint32_t code) -> uint16_t {
    if (l.bits == 8 || l.bits == 16) return uint16_t(code);
    if (l.bits < 8) return uint16_t((code * 255 + max / 2) / max);
    return CodeToSample16(code, l.bits);
  };
  if (l.packed) {
    l.alpha_map.resize(codes);
    for (uint32_t c = 0; c < codes; ++c) l.alpha_map[c] = scale(c);
  }
  if (palette) {
    uint16_t* red = nullptr;
    uint16_t* green = nullptr;
    uint16_t* blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
      throw Error("cannot read " + Quoted(path) + ": a palette image without its color map");
    bool wide = false;
    for (uint32_t c = 0; c < codes; ++c) wide = wide || red[c] > 255 || green[c] > 255 || blue[c] > 255;
    l.color_map.resize(std::size_t(codes) * 3);
    for (uint32_t c = 0; c < codes; ++c) {
      const uint16_t entry[3] = {red[c], green[c], blue[c]};
      for (int k = 0; k < 3; ++k) l.color_map[std::size_t(k) * codes + c] = uint16_t(wide ? entry[k] >> 8 : entry[k]);
    }
  } else if (white_zero) {
    l.color_map.resize(codes);
    for (uint32_t c = 0; c < codes; ++c) l.color_map[c] = uint16_t(out_max - scale(c));
  } else {
    l.color_map = l.alpha_map;
  }
}

// Decodes every strip or tile of the file and refuses it if one gives fewer bytes than its rows hold
// (or fails): for the layouts left to OpenImageIO, whose reads report such a file as complete.
void CheckEveryUnitDecodes(TIFF* tif, const Layout& l, uint32_t units, ErrorText& error, const std::filesystem::path& path) {
  const uint32_t per_plane = l.tiled ? 0 : (l.height + l.unit_rows - 1) / l.unit_rows;
  std::vector<uint8_t> unit;
  for (uint32_t u = 0; u < units; ++u) {
    uint64_t expected = 0;
    if (l.tiled) {
      expected = uint64_t(TIFFTileSize64(tif));
    } else {
      const uint32_t y = u % per_plane * l.unit_rows;
      expected = uint64_t(TIFFVStripSize64(tif, std::min(l.unit_rows, l.height - y)));
    }
    if (expected == 0) throw Error("cannot read " + Quoted(path) + ": " + Reason(error, "damaged image layout"));
    if (unit.size() < expected) unit.resize(std::size_t(expected));
    error.warning[0] = 0;
    const tmsize_t got = l.tiled ? TIFFReadEncodedTile(tif, u, unit.data(), tmsize_t(expected))
                                 : TIFFReadEncodedStrip(tif, u, unit.data(), tmsize_t(expected));
    if (got != tmsize_t(expected))
      throw Error("cannot read " + Quoted(path) + ": " +
                  Reason(error, (std::string(l.tiled ? "tile " : "strip ") + std::to_string(u) + " holds fewer bytes than its rows").c_str()));
    if (!DecodedWhole(error, l.compression)) throw Error("cannot read " + Quoted(path) + ": " + DecodeReason(error));
  }
}

// Opens the file and reads its header into `image`. A layout left to OpenImageIO throws
// NotForThisBackend; with `check_units` (the pixels are to be read) only once every strip or tile of it
// has decoded whole. `for_library`: OpenImageIO serves every TIFF (TINTWELL_OPENIMAGEIO_FORMATS), so any
// layout is checked as one left to it, and Open returns once the checks pass.
void Open(const std::filesystem::path& path, OpenedTiff& opened, Image& image, bool check_units, bool for_library = false) {
  opened.bytes = std::make_unique<InputBytes>(path);
  const InputBytes& bytes = *opened.bytes;
  if (!bytes.IsTiff()) throw NotForThisBackend("not TIFF bytes");
  opened.first = std::make_unique<ReadHandle>();
  TIFF* tif = nullptr;
  if (!opened.first->Open(bytes, path.string()))
    throw Error("cannot read " + Quoted(path) + ": " + Reason(opened.first->error, "damaged TIFF header"));
  tif = opened.first->tif;
  const auto unsupported = [&](const std::string& what) { return Error("unsupported format: " + Quoted(path) + " " + what); };
  Layout& l = opened.layout;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height);
  CheckDimensions(path, l.width, l.height);
  uint32_t depth = 1;
  if (TIFFGetField(tif, TIFFTAG_IMAGEDEPTH, &depth) && depth > 1) throw unsupported("is a volume image");
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l.format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &l.compression);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric))
    l.photometric = l.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  // The samples of a pixel beyond color and alpha are decoded with them but not kept: a few (masks,
  // depth) are what files carry, thousands on a few bytes only ask for memory.
  if (l.samples > kMaxSamples)
    throw unsupported("has " + std::to_string(l.samples) + " samples a pixel (up to " + std::to_string(kMaxSamples) +
                      " are read)");
  if (l.photometric == PHOTOMETRIC_SEPARATED)
    throw unsupported("is a CMYK image (photometric 5); RGB and grayscale images are read");
  if (l.format == SAMPLEFORMAT_INT)
    throw unsupported("has " + std::to_string(l.bits) +
                      "-bit samples of signed integers (8-, 10-, 12- and 16-bit unsigned integers, half and float are read)");
  const bool floating = l.format == SAMPLEFORMAT_IEEEFP && (l.bits == 16 || l.bits == 32);
  const bool integer = (l.format == SAMPLEFORMAT_UINT || l.format == SAMPLEFORMAT_VOID) && l.bits >= 1 && l.bits <= 16;
  const bool rgb = l.photometric == PHOTOMETRIC_RGB && l.samples >= 3;
  const bool white_zero = l.photometric == PHOTOMETRIC_MINISWHITE;
  const bool gray = (l.photometric == PHOTOMETRIC_MINISBLACK || white_zero) && l.samples >= 1;
  const bool palette = l.photometric == PHOTOMETRIC_PALETTE && l.samples >= 1;
  if (palette && !(integer && l.bits <= 8))
    throw unsupported("is a palette image of " + std::to_string(l.bits) + "-bit " +
                      (l.format == SAMPLEFORMAT_IEEEFP ? "float " : "") + "indexes (1- to 8-bit indexes are read)");
  if (white_zero && floating)
    throw unsupported("is a grayscale image of float samples with white at zero (photometric 0); integer ones are read");
  const bool readable = (integer || floating) && (rgb || gray || palette) && l.compression != COMPRESSION_OJPEG &&
                        TIFFIsCODECConfigured(l.compression);
  // What goes to OpenImageIO is only the color encodings it converts (YCbCr, CIE L*a*b*, LogLuv) and
  // old-style JPEG: any other layout not read here is refused by what it is, since the library reads
  // some of them leaving rows of the image unwritten while it reports the read as complete.
  if (!readable) {
    const uint16_t p = l.photometric;
    const bool encoding = (p == PHOTOMETRIC_YCBCR && l.bits == 8 && l.samples >= 3) ||
                          ((p == PHOTOMETRIC_CIELAB || p == PHOTOMETRIC_ICCLAB || p == PHOTOMETRIC_ITULAB) &&
                           (l.bits == 8 || l.bits == 16) && l.samples >= 3) ||
                          ((p == PHOTOMETRIC_LOGL || p == PHOTOMETRIC_LOGLUV) &&
                           (l.compression == COMPRESSION_SGILOG || l.compression == COMPRESSION_SGILOG24));
    const bool old_jpeg = l.compression == COMPRESSION_OJPEG && l.bits == 8 && (rgb || gray || p == PHOTOMETRIC_YCBCR);
    if (!TIFFIsCODECConfigured(l.compression))
      throw unsupported("is compressed with a scheme this build does not decode (compression " + std::to_string(l.compression) + ")");
    if (!encoding && !old_jpeg) {
      if (!integer && !floating)
        throw unsupported("has " + std::to_string(l.bits) + "-bit samples of " +
                          (l.format == SAMPLEFORMAT_IEEEFP ? "float" : l.format == SAMPLEFORMAT_UINT ? "unsigned integers" : "another type") +
                          " (1- to 16-bit unsigned integers, half and float are read)");
      if (p == PHOTOMETRIC_RGB)
        throw unsupported("is an RGB image of " + std::to_string(l.samples) + " sample" + (l.samples == 1 ? "" : "s") + " a pixel");
      throw unsupported("has a color encoding this build does not read (photometric " + std::to_string(p) + " of " +
                        std::to_string(l.samples) + " " + std::to_string(l.bits) + "-bit samples)");
    }
  }
  const bool direct = readable && !for_library;
  l.tiled = TIFFIsTiled(tif);
  if (l.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l.unit_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &l.unit_rows);
    if (l.unit_width == 0 || l.unit_rows == 0) throw Error("cannot read " + Quoted(path) + ": damaged tile layout");
  } else {
    uint32_t rows = l.height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    l.unit_width = l.width;
    l.unit_rows = std::clamp<uint32_t>(rows, 1, l.height);
  }
  // Every strip or tile's bytes must lie inside the file: a file cut short fails here, before the
  // caller allocates anything for its image. Uncompressed data must also hold what the layout needs.
  const uint32_t units = l.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  const uint64_t* offsets = nullptr;
  const uint64_t* counts = nullptr;
  if (!TIFFGetField(tif, l.tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
      !TIFFGetField(tif, l.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts)
    throw Error("cannot read " + Quoted(path) + ": the file has no image data");
  const uint64_t unit_bytes = uint64_t(l.tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif));
  const bool separate = l.planar == PLANARCONFIG_SEPARATE;
  const uint64_t per_plane = separate ? l.samples : 1;
  uint64_t present = 0;
  const uint32_t strips_per_plane = (l.height + l.unit_rows - 1) / l.unit_rows;
  for (uint32_t u = 0; u < units; ++u) {
    if (offsets[u] > bytes.size() || counts[u] > bytes.size() - offsets[u])
      throw Error("cannot read " + Quoted(path) + ": the file ends before its pixels do (" + std::to_string(bytes.size()) +
                     " bytes)");
    // Uncompressed, a unit's bytes are its samples: libtiff would take the missing ones from whatever
    // follows in the file.
    if (l.compression == COMPRESSION_NONE) {
      const uint64_t size = l.tiled ? unit_bytes
                                    : uint64_t(TIFFVStripSize64(tif, std::min(l.unit_rows, l.height - u % strips_per_plane * l.unit_rows)));
      if (counts[u] < size)
        throw Error("cannot read " + Quoted(path) + ": " + (l.tiled ? "tile " : "strip ") + std::to_string(u) + " holds " +
                    std::to_string(counts[u]) + " bytes of the " + std::to_string(size) + " its pixels need");
    }
    present += counts[u];
  }
  // The most a byte of each compression can give: data shorter than the image over that cannot be it.
  const uint64_t most = l.compression == COMPRESSION_NONE ? 1
                        : l.compression == COMPRESSION_ADOBE_DEFLATE || l.compression == COMPRESSION_DEFLATE ? 1032
                        : l.compression == COMPRESSION_PACKBITS ? 64
                        : l.compression == COMPRESSION_LZW ? 4096 : 0;
  if (most) {
    // The image's rows as the file stores them (a plane's rows each, for planes).
    uint64_t needed = uint64_t(TIFFVStripSize64(tif, l.height)) * per_plane;
    if (l.tiled && l.compression == COMPRESSION_NONE) needed = uint64_t(units) * unit_bytes;
    if (present * most < needed)
      throw Error("cannot read " + Quoted(path) + ": the file ends before its pixels do (it holds " + std::to_string(present) +
                     " bytes of pixels, its header promises " + std::to_string(needed) + ")");
  }
  if (!direct) {
    // OpenImageIO parses an embedded profile itself when it opens the file, and reads past the tags of a
    // damaged one: such a file is refused here instead.
    uint32_t icc_size = 0;
    const void* icc = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc && icc_size &&
        !IccLayoutIsSound(static_cast<const uint8_t*>(icc), icc_size))
      throw Error("cannot read " + Quoted(path) + ": its embedded ICC profile is damaged (" + std::to_string(icc_size) +
                     " bytes that its tags run past)");
    // Before its pixels are handed on, each strip or tile must decode to all of its bytes: the library
    // reports a read as complete with the rows of a short one never written.
    if (check_units) CheckEveryUnitDecodes(tif, l, units, opened.first->error, path);
    if (for_library) return;
    throw NotForThisBackend("a TIFF layout left to OpenImageIO");
  }
  l.gray = gray || palette;
  l.packed = l.bits != 8 && l.bits != 16 && l.bits != 32;
  l.sample_bytes = l.bits <= 8 ? 1 : l.bits <= 16 ? 2 : 4;
  // Alpha: the first extra sample marked as alpha; an unmarked fourth (or, for gray, second) sample too.
  const int color = l.gray ? 1 : 3;
  uint16_t extra_count = 0;
  const uint16_t* extra = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra)
    for (uint16_t i = 0; i < extra_count && l.alpha < 0; ++i)
      if ((extra[i] == EXTRASAMPLE_ASSOCALPHA || extra[i] == EXTRASAMPLE_UNASSALPHA) && color + i < l.samples) l.alpha = color + i;
  if (l.alpha < 0 && l.samples == color + 1 && extra_count == 0) l.alpha = color;
  if (integer) MakeCodeMaps(tif, l, white_zero, palette, path);
  image.width = int32_t(l.width);
  image.height = int32_t(l.height);
  image.channels = l.alpha >= 0 ? 4 : 3;
  // Integer codes of up to 8 bits (and a palette's entries) become 8-bit samples, wider ones 16-bit,
  // with 10- and 12-bit codes named as such (their bits repeated into 16).
  image.type = floating ? (l.bits == 16 ? SampleType::kF16 : SampleType::kF32)
               : l.bits <= 8 ? SampleType::kU8 : SampleType::kU16;
  image.bits = !floating && (l.bits == 10 || l.bits == 12) ? l.bits : 16;
  image.cicp.reset();
  image.chromaticities.reset();
  image.color_fields = {};
  image.icc.clear();
  uint32_t icc_size = 0;
  const void* icc = nullptr;
  if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc && icc_size)
    image.icc.assign(static_cast<const uint8_t*>(icc), static_cast<const uint8_t*>(icc) + icc_size);

  auto metadata = std::make_shared<FileMetadata>();
  metadata->source_bits = image.bits;
  metadata->source_format = "tiff";
  metadata->compression = CompressionName(l.compression);
  for (const auto& [tag, name] : kTextTags) {
    const char* text = nullptr;
    if (TIFFGetField(tif, tag, &text) && text && *text) metadata->attributes.push_back(FileAttribute::Text(name, text));
  }
  if (!metadata->Find("DateTime")) metadata->file_date = FileDate(path);
  float xres = 0, yres = 0;
  uint16_t unit = RESUNIT_INCH, orientation = ORIENTATION_TOPLEFT;
  if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres)) {
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    metadata->attributes.push_back(FileAttribute::Numbers("XResolution", FileAttribute::Base::kFloat, std::vector<float>{xres}));
    metadata->attributes.push_back(FileAttribute::Numbers("YResolution", FileAttribute::Base::kFloat, std::vector<float>{yres}));
    metadata->attributes.push_back(
        FileAttribute::Text("ResolutionUnit", unit == RESUNIT_CENTIMETER ? "cm" : unit == RESUNIT_NONE ? "none" : "in"));
  }
  if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) && orientation != ORIENTATION_TOPLEFT)
    metadata->attributes.push_back(FileAttribute::Numbers("Orientation", FileAttribute::Base::kInt32, std::vector<int32_t>{orientation}));
  image.metadata = std::move(metadata);
}

// Handles on the input for the threads of one read: the first one opened, the others opened when a
// thread first needs one and kept for the other bands.
class HandlePool {
 public:
  HandlePool(OpenedTiff& opened, const std::filesystem::path& path) : opened_(opened), name_(path.string()) {
    free_.push_back(opened.first.get());
  }
  ReadHandle* Take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        ReadHandle* h = free_.back();
        free_.pop_back();
        return h;
      }
    }
    auto handle = std::make_unique<ReadHandle>();
    if (!handle->Open(*opened_.bytes, name_)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    owned_.push_back(std::move(handle));
    return owned_.back().get();
  }
  void Give(ReadHandle* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(handle);
  }

 private:
  OpenedTiff& opened_;
  std::string name_;
  std::mutex mutex_;
  std::vector<ReadHandle*> free_;
  std::vector<std::unique_ptr<ReadHandle>> owned_;
};

// The first failure of the threads of a band.
class FirstFailure {
 public:
  void Set(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (text_.empty()) text_ = std::move(text);
    failed_ = true;
  }
  bool failed() const noexcept { return failed_.load(); }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  std::atomic<bool> failed_{false};
};

// Codes of `bits` bits (1 to 16), packed most significant bit first from `src`, into `count` codes of
// `code_bytes` bytes (1 for up to 8 bits, else 2) at `out`.
void UnpackCodes(const uint8_t* src, unsigned bits, std::size_t count, uint8_t* out, std::size_t code_bytes) {
  if (code_bytes == 1 && 8 % bits == 0) {
    // 1, 2 and 4 bits: whole bytes of codes, then the last byte's first ones.
    const unsigned per_byte = 8 / bits, mask = (1u << bits) - 1;
    std::size_t i = 0;
    for (; i + per_byte <= count; i += per_byte, ++src)
      for (unsigned k = 0; k < per_byte; ++k) out[i + k] = uint8_t(*src >> (8 - bits * (k + 1)) & mask);
    for (unsigned k = 0; i < count; ++i, ++k) out[i] = uint8_t(*src >> (8 - bits * (k + 1)) & mask);
    return;
  }
  uint32_t held = 0;
  unsigned have = 0;
  const uint32_t mask = (uint32_t(1) << bits) - 1;
  for (std::size_t i = 0; i < count; ++i) {
    while (have < bits) {
      held = held << 8 | *src++;
      have += 8;
    }
    have -= bits;
    const uint32_t code = held >> have & mask;
    if (code_bytes == 1) {
      out[i] = uint8_t(code);
    } else {
      const uint16_t wide = uint16_t(code);
      std::memcpy(out + 2 * i, &wide, 2);
    }
  }
}

// Decodes rows [y0, y0 + rows) of the file, in its own sample layout (interleaved, `samples` a pixel,
// each a code of sample_bytes), into `native`: each strip or tile on a thread of the job with a handle
// of its own.
void DecodeBand(HandlePool& handles, const Layout& l, uint32_t y0, uint32_t rows, uint8_t* native,
                const std::filesystem::path& path) {
  const std::size_t pixel = std::size_t(l.samples) * l.sample_bytes;
  const std::size_t row_bytes = l.NativeRowBytes();
  const bool separate = l.planar == PLANARCONFIG_SEPARATE && l.samples > 1;
  const uint32_t planes = separate ? l.samples : 1;
  const uint32_t across = l.tiled ? (l.width + l.unit_width - 1) / l.unit_width : 1;
  const uint32_t down = (rows + l.unit_rows - 1) / l.unit_rows;
  const std::size_t units = std::size_t(across) * down * planes;
  const uint32_t unit_samples = separate ? 1 : l.samples;
  FirstFailure failure;
  ParallelTasks(units, [&](std::size_t first, std::size_t last) {
    ReadHandle* handle = failure.failed() ? nullptr : handles.Take();
    if (!handle) {
      if (!failure.failed()) failure.Set("cannot open another reader");
      return;
    }
    TIFF* tif = handle->tif;
    thread_local std::vector<uint8_t> scratch, codes;
    for (std::size_t u = first; u < last && !failure.failed(); ++u) {
      const uint32_t plane = uint32_t(u % planes);
      const uint32_t tile_x = uint32_t(u / planes % across);
      const uint32_t band_unit = uint32_t(u / planes / across);
      const uint32_t y = y0 + band_unit * l.unit_rows;
      const uint32_t x = tile_x * l.unit_width;
      const uint32_t unit_rows = std::min(l.unit_rows, l.height - y);
      const uint32_t unit_cols = std::min(l.unit_width, l.width - x);
      // The unit as libtiff gives it: a tile is always whole; a strip has its rows only.
      const std::size_t file_row_bytes = l.FileRowBytes(l.unit_width, unit_samples);
      const std::size_t unit_bytes = file_row_bytes * (l.tiled ? l.unit_rows : unit_rows);
      // Contiguous strips of whole-byte samples decode straight into place.
      const bool in_place = !l.tiled && !separate && !l.packed;
      uint8_t* dst = native + std::size_t(y - y0) * row_bytes;
      if (!in_place) {
        if (scratch.size() < unit_bytes) scratch.resize(unit_bytes);
        dst = scratch.data();
      }
      tmsize_t got = -1;
      handle->error.warning[0] = 0;
      if (l.tiled) {
        got = TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, uint16_t(plane)), dst, tmsize_t(unit_bytes));
      } else {
        const uint32_t strip = TIFFComputeStrip(tif, y, uint16_t(plane));
        got = TIFFReadEncodedStrip(tif, strip, dst, tmsize_t(unit_bytes));
      }
      if (got != tmsize_t(unit_bytes) || !DecodedWhole(handle->error, l.compression)) {
        failure.Set(got != tmsize_t(unit_bytes) ? Reason(handle->error, "damaged image data") : DecodeReason(handle->error));
        break;
      }
      if (in_place) continue;
      const std::size_t row_codes = std::size_t(unit_cols) * unit_samples;
      if (l.packed && codes.size() < row_codes * l.sample_bytes) codes.resize(row_codes * l.sample_bytes);
      for (uint32_t r = 0; r < unit_rows; ++r) {
        const uint8_t* src = scratch.data() + std::size_t(r) * file_row_bytes;
        if (l.packed) {
          UnpackCodes(src, l.bits, row_codes, codes.data(), l.sample_bytes);
          src = codes.data();
        }
        uint8_t* out = native + std::size_t(y - y0 + r) * row_bytes + std::size_t(x) * pixel;
        if (!separate) {
          std::memcpy(out, src, std::size_t(unit_cols) * pixel);
        } else {
          out += std::size_t(plane) * l.sample_bytes;
          for (uint32_t c = 0; c < unit_cols; ++c)
            std::memcpy(out + std::size_t(c) * pixel, src + std::size_t(c) * l.sample_bytes, l.sample_bytes);
        }
      }
    }
    handles.Give(handle);
  });
  if (failure.failed()) throw Error("cannot read " + Quoted(path) + ": " + failure.text());
}

// True when the file's samples are the image's layout as they are.
bool SameLayout(const Layout& l, const Image& image) {
  return !l.gray && l.samples == image.channels && (image.channels == 3 || l.alpha == 3) && image.type != SampleType::kF16 &&
         l.color_map.empty() && l.alpha_map.empty();
}

// Native rows to the image's layout: color and alpha picked, gray widened, codes through the layout's
// maps (scaled, inverted, a palette's entries), half widened to float.
void ToImageRows(const Layout& l, const Image& image, const uint8_t* native, uint8_t* out, int32_t rows) {
  const std::size_t in_row = l.NativeRowBytes(), out_row = image.RowBytes();
  const std::size_t pixel = std::size_t(l.samples) * l.sample_bytes;
  const std::size_t out_sample = Image::SampleBytes(image.type);
  int picks[4] = {0, 1, 2, l.alpha};
  if (l.gray) picks[1] = picks[2] = 0;
  // Where each channel's codes start in its map (a palette's three tables one after another).
  const std::size_t codes = l.packed || !l.color_map.empty() ? std::size_t(1) << l.bits : 0;
  const bool three_tables = l.color_map.size() == codes * 3 && codes;
  const uint16_t* maps[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int c = 0; c < 3; ++c)
    if (!l.color_map.empty()) maps[c] = l.color_map.data() + (three_tables ? std::size_t(c) * codes : 0);
  if (!l.alpha_map.empty()) maps[3] = l.alpha_map.data();
  ParallelRows(std::size_t(rows), [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      const uint8_t* src = native + r * in_row;
      uint8_t* dst = out + r * out_row;
      for (int32_t x = 0; x < image.width; ++x) {
        const uint8_t* p = src + std::size_t(x) * pixel;
        for (int c = 0; c < image.channels; ++c) {
          const uint8_t* s = p + std::size_t(picks[c]) * l.sample_bytes;
          uint8_t* d = dst + (std::size_t(x) * image.channels + c) * out_sample;
          if (const uint16_t* map = maps[c]) {
            uint16_t code = *s;
            if (l.sample_bytes == 2) std::memcpy(&code, s, 2);
            const uint16_t value = map[code];
            if (out_sample == 1) *d = uint8_t(value);
            else std::memcpy(d, &value, 2);
          } else if (image.type == SampleType::kF16) {
            uint16_t bits;
            std::memcpy(&bits, s, 2);
            Imath::half h;
            h.setBits(bits);
            const float f = h;
            std::memcpy(d, &f, 4);
          } else {
            std::memcpy(d, s, out_sample);
          }
        }
      }
    }
  });
}

// ---- Writing ---------------------------------------------------------------------------------------

// Rows of every strip of an output: the deflate of each strip is one task for the job's threads.
constexpr uint32_t kStripRows = 32;

struct WriteHandle {
  CheckedOutput* file = nullptr;
  static tmsize_t Read(thandle_t h, void* buffer, tmsize_t size) {
    return tmsize_t(static_cast<WriteHandle*>(h)->file->Read(buffer, std::size_t(size)));
  }
  static tmsize_t Write(thandle_t h, void* buffer, tmsize_t size) {
    return tmsize_t(static_cast<WriteHandle*>(h)->file->Write(buffer, std::size_t(size)));
  }
  static toff_t Seek(thandle_t h, toff_t offset, int whence) {
    CheckedOutput& f = *static_cast<WriteHandle*>(h)->file;
    const uint64_t base = whence == SEEK_CUR ? f.offset() : whence == SEEK_END ? f.size() : 0;
    f.Seek(base + offset);
    return f.offset();
  }
  static int Close(thandle_t) { return 0; }
  static toff_t Size(thandle_t h) { return static_cast<WriteHandle*>(h)->file->size(); }
  static int Map(thandle_t, void**, toff_t*) { return 0; }
  static void Unmap(thandle_t, void*, toff_t) {}
};

// A strip's samples as the predictor leaves them before deflate (TIFF predictors 2 and 3), row by row.
void Predict(uint8_t* strip, uint32_t rows, std::size_t row_bytes, int samples, std::size_t sample_bytes, bool floating,
             std::vector<uint8_t>& shuffle) {
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* row = strip + std::size_t(r) * row_bytes;
    if (floating) {
      // Bytes of each sample in planes, most significant first, then differenced byte by byte.
      const std::size_t count = row_bytes / sample_bytes;
      shuffle.assign(row, row + row_bytes);
      for (std::size_t i = 0; i < count; ++i)
        for (std::size_t b = 0; b < sample_bytes; ++b) row[(sample_bytes - b - 1) * count + i] = shuffle[i * sample_bytes + b];
      for (std::size_t i = row_bytes - 1; i >= std::size_t(samples); --i) row[i] = uint8_t(row[i] - row[i - samples]);
    } else if (sample_bytes == 1) {
      for (std::size_t i = row_bytes - 1; i >= std::size_t(samples); --i) row[i] = uint8_t(row[i] - row[i - samples]);
    } else {
      auto* v = reinterpret_cast<uint16_t*>(row);
      const std::size_t count = row_bytes / 2;
      for (std::size_t i = count - 1; i >= std::size_t(samples); --i) v[i] = uint16_t(v[i] - v[i - samples]);
    }
  }
}

}  // namespace

void ReadImageInfo(const std::filesystem::path& path, Image& image) {
  OpenedTiff opened;
  Open(path, opened, image, false);
  image.data.clear();
}

void CheckBeforeImageLibrary(const std::filesystem::path& path) {
  OpenedTiff opened;
  Image header;
  try {
    Open(path, opened, header, true, true);
  } catch (const NotForThisBackend&) {
    // Not TIFF bytes: the library tells what they are.
  }
}

void ReadImageRows(const std::filesystem::path& path, Image& image, const RowsReader& reader) {
  OpenedTiff opened;
  Open(path, opened, image, true);
  image.data.clear();
  reader.begin(image);
  const Layout& l = opened.layout;
  HandlePool handles(opened, path);
  const int32_t band = BandRows(image.height, image.RowBytes(), int32_t(l.unit_rows));
  const bool same = SameLayout(l, image);
  // The band's buffers live for this read only: given back before the caller renders, so that the
  // peak memory of a conversion is its worlds and the writer's band, not the reader's too.
  std::vector<uint8_t> native(l.NativeRowBytes() * std::size_t(band));
  std::vector<uint8_t> rows(same ? 0 : image.RowBytes() * std::size_t(band));
  // A band starts at a strip or tile row (bands of a forced height decode the units they touch).
  uint32_t decoded_from = 0, decoded_rows = 0;
  std::vector<uint8_t> units;
  for (int32_t y = 0; y < image.height; y += band) {
    const int32_t n = std::min(band, image.height - y);
    const uint8_t* band_native = native.data();
    if (uint32_t(y) % l.unit_rows == 0 && (uint32_t(n) % l.unit_rows == 0 || y + n == image.height)) {
      DecodeBand(handles, l, uint32_t(y), uint32_t(n), native.data(), path);
    } else {
      // Rows that cut strips: the strips around them decoded once, kept for the next band.
      const uint32_t from = uint32_t(y) / l.unit_rows * l.unit_rows;
      const uint32_t to = std::min<uint32_t>(l.height, (uint32_t(y + n) + l.unit_rows - 1) / l.unit_rows * l.unit_rows);
      if (from < decoded_from || to > decoded_from + decoded_rows) {
        units.resize(l.NativeRowBytes() * (to - from));
        DecodeBand(handles, l, from, to - from, units.data(), path);
        decoded_from = from;
        decoded_rows = to - from;
      }
      band_native = units.data() + l.NativeRowBytes() * (uint32_t(y) - decoded_from);
    }
    if (same) {
      reader.rows(band_native, y, n);
    } else {
      ToImageRows(l, image, band_native, rows.data(), n);
      reader.rows(rows.data(), y, n);
    }
  }
}

void WriteImageFileRows(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                        const RowsSource& source) {
  const FormatEntry& entry = *EntryOf(FileFormat::kTiff);
  CheckWritable(entry, image, options, path);
  const int bits = FileBits(entry, image, options, path);
  const ChosenCompression chosen = ChooseCompression(entry, image, options, path);
  const std::string name = chosen.entry ? chosen.entry->name : "zip";
  const uint16_t compression = name == "none"  ? COMPRESSION_NONE
                               : name == "lzw" ? COMPRESSION_LZW
                               : name == "packbits" ? COMPRESSION_PACKBITS
                                                    : COMPRESSION_ADOBE_DEFLATE;
  const int level = chosen.level.value_or(6);
  const bool floating = bits == kHalfBits || bits == 32;
  const std::size_t sample_bytes = bits == 8 ? 1 : bits == 32 ? 4 : 2;
  const uint16_t samples = uint16_t(image.channels);
  const std::size_t row_bytes = std::size_t(image.width) * samples * sample_bytes;
  const uint16_t predictor = compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE
                                 ? (floating ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL)
                                 : PREDICTOR_NONE;

  CheckedOutput file(path);
  if (!file.opened()) throw Error("cannot write " + Quoted(path) + ": " + std::strerror(errno));
  WriteHandle io{&file};
  ErrorText error;
  const auto fail = [&](const char* fallback) {
    const std::string failure = file.failure();
    return Error("cannot write " + Quoted(path) + ": " + (failure.empty() ? Reason(error, fallback) : failure));
  };
  // BigTIFF once the samples alone come near the 4 GiB that classic TIFF offsets reach.
  const bool big = row_bytes * std::size_t(image.height) > (std::size_t(3) << 30);
  TIFF* tif = nullptr;
  {
    const Options opts(&error);
    tif = TIFFClientOpenExt(path.c_str(), big ? "w8" : "w", &io, &WriteHandle::Read, &WriteHandle::Write, &WriteHandle::Seek,
                            &WriteHandle::Close, &WriteHandle::Size, &WriteHandle::Map, &WriteHandle::Unmap, opts.options);
  }
  if (!tif) throw fail("cannot create the file");
  std::unique_ptr<TIFF, void (*)(TIFF*)> closer(tif, &TIFFClose);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(image.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(image.height));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(sample_bytes * 8));
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, uint16_t(floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  if (samples == 4) {
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
  }
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kStripRows);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  if (predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, predictor);
  if (compression == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(tif, TIFFTAG_ZIPQUALITY, level);
  if (options.embed_profile && !image.icc.empty())
    TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(image.icc.size()), image.icc.data());
  const std::string date = OutputDate(image);
  TIFFSetField(tif, TIFFTAG_DATETIME, date.c_str());
  if (image.metadata) {
    const FileMetadata& m = *image.metadata;
    for (const auto& [tag, tag_name] : kTextTags)
      if (tag != TIFFTAG_DATETIME)
        if (const std::string text = m.Text(tag_name); !text.empty()) TIFFSetField(tif, tag, text.c_str());
    const FileAttribute* x = m.Find("XResolution");
    const FileAttribute* y = m.Find("YResolution");
    if (x && y && x->Number() && y->Number()) {
      TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(*x->Number()));
      TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(*y->Number()));
      const std::string unit = Lower(m.Text("ResolutionUnit"));
      TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT,
                   uint16_t(unit == "cm" ? RESUNIT_CENTIMETER : unit == "none" ? RESUNIT_NONE : RESUNIT_INCH));
    }
    if (const FileAttribute* o = m.Find("Orientation"); o && o->Number() && *o->Number() >= 1 && *o->Number() <= 8)
      TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(*o->Number()));
  }

  // Bands of whole strips (even when TINTWELL_BAND_ROWS asks for fewer rows): each strip is written once.
  const int32_t band = std::min(image.height, (BandRows(image.height, image.RowBytes(), int32_t(kStripRows)) + int32_t(kStripRows) - 1) /
                                                  int32_t(kStripRows) * int32_t(kStripRows));
  const FileSamplesOfRows to_file(image, bits, band);
  const bool deflate = compression == COMPRESSION_ADOBE_DEFLATE;
  const std::size_t strips_per_band = (std::size_t(band) + kStripRows - 1) / kStripRows;
  const std::size_t strip_bytes = row_bytes * kStripRows;
  // Per strip of a band, its deflated bytes: buffers of the largest size deflate can give, left
  // uninitialized so that only the bytes written take memory.
  const std::size_t packed_capacity = deflate ? compressBound(uLong(strip_bytes)) : 0;
  std::vector<std::unique_ptr<uint8_t[]>> packed_strips(deflate ? strips_per_band : 0);
  for (auto& strip : packed_strips) strip.reset(new uint8_t[packed_capacity]);
  std::vector<std::size_t> packed_sizes(strips_per_band);
  std::vector<uint8_t> copy;
  for (int32_t y = 0; y < image.height; y += band) {
    const int32_t n = std::min(band, image.height - y);
    const auto* rows = static_cast<const uint8_t*>(to_file(source(y, n), n));
    const std::size_t strips = (std::size_t(n) + kStripRows - 1) / kStripRows;
    const uint32_t first_strip = uint32_t(y) / kStripRows;
    if (deflate) {
      FirstFailure failure;
      ParallelTasks(strips, [&](std::size_t first, std::size_t last) {
        // The strip's predicted samples in a buffer of the thread that deflates it.
        thread_local std::vector<uint8_t> strip, shuffle;
        if (strip.size() < strip_bytes) strip.resize(strip_bytes);
        for (std::size_t s = first; s < last; ++s) {
          const uint32_t strip_rows = std::min<uint32_t>(kStripRows, uint32_t(n) - uint32_t(s) * kStripRows);
          const std::size_t bytes = row_bytes * strip_rows;
          std::memcpy(strip.data(), rows + s * strip_bytes, bytes);
          Predict(strip.data(), strip_rows, row_bytes, samples, sample_bytes, floating, shuffle);
          uLongf size = uLongf(packed_capacity);
          if (compress2(packed_strips[s].get(), &size, strip.data(), uLong(bytes), level) != Z_OK) {
            failure.Set("deflate failed");
            return;
          }
          packed_sizes[s] = size;
        }
      });
      if (failure.failed()) throw Error("cannot write " + Quoted(path) + ": " + failure.text());
      WaitScope wait;
      for (std::size_t s = 0; s < strips; ++s)
        if (TIFFWriteRawStrip(tif, first_strip + uint32_t(s), packed_strips[s].get(), tmsize_t(packed_sizes[s])) < 0)
          throw fail("write failed");
    } else {
      // libtiff's own encoders; the predictor changes the samples it is given, so they go as a copy.
      for (std::size_t s = 0; s < strips; ++s) {
        const uint32_t strip_rows = std::min<uint32_t>(kStripRows, uint32_t(n) - uint32_t(s) * kStripRows);
        const std::size_t bytes = row_bytes * strip_rows;
        const uint8_t* strip = rows + s * strip_bytes;
        if (compression != COMPRESSION_NONE) {
          copy.assign(strip, strip + bytes);
          strip = copy.data();
        }
        if (TIFFWriteEncodedStrip(tif, first_strip + uint32_t(s), const_cast<uint8_t*>(strip), tmsize_t(bytes)) < 0)
          throw fail("write failed");
      }
    }
  }
  if (!TIFFWriteDirectory(tif)) throw fail("write failed");
  TIFFClose(closer.release());
  if (const std::string failure = file.Close(); !failure.empty()) throw Error("cannot write " + Quoted(path) + ": " + failure);
}

}  // namespace tintwell::studio::tiff
