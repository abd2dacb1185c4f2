#include "tools/tintwell/Image.h"

#include <ImathBox.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <half.h>
#include <png.h>
#include <tiffio.h>


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/host/AtomicFile.h"
#include "platform/host/HugePages.h"
#include "tools/tintwell/WorkPool.h"

namespace tintwell::cli {
namespace {

// Largest image accepted: keeps every size computation far from overflow.
constexpr uint64_t kMaxPixels = uint64_t(1) << 28;

std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

void CheckDimensions(const std::filesystem::path& path, uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) throw CliError("cannot read " + Quoted(path) + ": the image has no pixels");
  if (width > 1u << 20 || height > 1u << 20 || width * height > kMaxPixels)
    throw CliError("cannot read " + Quoted(path) + ": the image is too large (" + std::to_string(width) + "x" +
                   std::to_string(height) + ")");
}

struct FileCloser {
  void operator()(FILE* file) const noexcept {
    if (file) std::fclose(file);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr OpenFile(const std::filesystem::path& path, const char* mode, const char* verb) {
  FILE* file = std::fopen(path.c_str(), mode);
  if (!file) throw CliError(std::string("cannot ") + verb + " " + Quoted(path) + ": " + std::strerror(errno));
  return FilePtr(file);
}

// Gray (and gray with alpha) rows widened to RGB (and RGBA) in place, from the end backwards.
void ExpandGrayRow(uint8_t* row, int32_t width, int gray_channels, std::size_t sample_bytes) {
  const int out_channels = gray_channels == 1 ? 3 : 4;
  for (int32_t x = width - 1; x >= 0; --x) {
    uint8_t pixel[8];
    std::memcpy(pixel, row + std::size_t(x) * gray_channels * sample_bytes, gray_channels * sample_bytes);
    uint8_t* out = row + std::size_t(x) * out_channels * sample_bytes;
    for (int c = 0; c < 3; ++c) std::memcpy(out + c * sample_bytes, pixel, sample_bytes);
    if (gray_channels == 2) std::memcpy(out + 3 * sample_bytes, pixel + sample_bytes, sample_bytes);
  }
}

// ---- PNG ----------------------------------------------------------------------------------------

struct PngErrorState {
  char message[256] = "damaged PNG data";
};

void PngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

void ReadPng(const std::filesystem::path& path, Image& image) {
  image.icc.clear();
  FilePtr file = OpenFile(path, "rb", "read");
  png_byte signature[8];
  if (std::fread(signature, 1, 8, file.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0)
    throw CliError("cannot read " + Quoted(path) + ": not a PNG file");

  PngErrorState state;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, PngError, PngWarning);
  if (!png) throw std::bad_alloc();
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw CliError("cannot read " + Quoted(path) + ": " + state.message);
  }
  if (!info) png_error(png, "out of memory");
  png_set_benign_errors(png, 1);
  png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
  png_set_user_limits(png, 1u << 20, 1u << 20);
  png_init_io(png, file.get());
  png_set_sig_bytes(png, 8);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, nullptr, nullptr, nullptr);
  if (uint64_t(width) * height > kMaxPixels) png_error(png, "the image is too large");
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (bit_depth == 16) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_size = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_size) && profile && profile_size)
    image.icc.assign(profile, profile + profile_size);

  image.width = int32_t(width);
  image.height = int32_t(height);
  image.channels = png_get_channels(png, info);
  image.type = png_get_bit_depth(png, info) == 16 ? SampleType::kU16 : SampleType::kU8;
  if (image.channels != 3 && image.channels != 4) png_error(png, "unsupported PNG channel layout");
  image.Allocate();
  rows.resize(image.height);
  for (int32_t y = 0; y < image.height; ++y) rows[y] = image.Row<png_byte>(y);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
}

void WritePng(const std::filesystem::path& path, const Image& image) {
  if (image.type != SampleType::kU8 && image.type != SampleType::kU16)
    throw CliError("cannot write " + Quoted(path) + ": PNG holds only 8- and 16-bit samples");
  FilePtr file = OpenFile(path, "wb", "write");
  PngErrorState state;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, PngError, PngWarning);
  if (!png) throw std::bad_alloc();
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw CliError("cannot write " + Quoted(path) + ": " + state.message);
  }
  if (!info) png_error(png, "out of memory");
  png_set_benign_errors(png, 1);
  png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
  png_init_io(png, file.get());
  png_set_compression_level(png, 6);
  png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), image.type == SampleType::kU16 ? 16 : 8,
               image.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!image.icc.empty())
    png_set_iCCP(png, info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, image.icc.data(), png_uint_32(image.icc.size()));
  png_write_info(png, info);
  if (image.type == SampleType::kU16) png_set_swap(png);
  for (int32_t y = 0; y < image.height; ++y) png_write_row(png, const_cast<png_bytep>(image.Row<png_byte>(y)));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
    throw CliError("cannot write " + Quoted(path) + ": " + std::strerror(errno));
}

// ---- TIFF ---------------------------------------------------------------------------------------

thread_local std::string tiff_error;

void TiffError(const char*, const char* format, va_list args) {
  char buffer[256];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  if (tiff_error.empty()) tiff_error = buffer;
}

struct TiffCloser {
  void operator()(TIFF* tif) const noexcept {
    if (tif) TIFFClose(tif);
  }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

void InstallTiffHandlers() {
  static const bool installed = [] {
    TIFFSetErrorHandler(TiffError);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)installed;
}

std::string TiffMessage(const char* fallback) { return tiff_error.empty() ? fallback : tiff_error; }

void ReadTiff(const std::filesystem::path& path, Image& image) {
  image.icc.clear();
  InstallTiffHandlers();
  tiff_error.clear();
  {
    FilePtr probe = OpenFile(path, "rb", "read");
    unsigned char magic[4] = {};
    if (std::fread(magic, 1, 4, probe.get()) != 4 ||
        !((magic[0] == 'I' && magic[1] == 'I') || (magic[0] == 'M' && magic[1] == 'M')))
      throw CliError("cannot read " + Quoted(path) + ": not a TIFF file");
  }
  TiffPtr tif(TIFFOpen(path.c_str(), "r"));
  if (!tif) throw CliError("cannot read " + Quoted(path) + ": " + TiffMessage("not a TIFF file"));

  uint32_t width = 0, height = 0;
  uint16_t samples = 1, bits = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric))
    throw CliError("cannot read " + Quoted(path) + ": the TIFF file has no photometric interpretation");
  CheckDimensions(path, width, height);

  const auto unsupported = [&](const std::string& what) {
    return CliError("unsupported format: " + Quoted(path) + " is " + what);
  };
  SampleType type;
  if (bits == 8 && format == SAMPLEFORMAT_UINT) type = SampleType::kU8;
  else if (bits == 16 && format == SAMPLEFORMAT_UINT) type = SampleType::kU16;
  else if (bits == 32 && format == SAMPLEFORMAT_IEEEFP) type = SampleType::kF32;
  else throw unsupported("a TIFF with " + std::to_string(bits) + "-bit samples of format " + std::to_string(format) +
                         " (8- and 16-bit integer and 32-bit float are read)");
  bool gray;
  if (photometric == PHOTOMETRIC_RGB && (samples == 3 || samples == 4)) gray = false;
  else if (photometric == PHOTOMETRIC_MINISBLACK && (samples == 1 || samples == 2)) gray = true;
  else throw unsupported("a TIFF with photometric " + std::to_string(photometric) + " and " + std::to_string(samples) +
                         " samples (RGB, RGBA and grayscale are read)");
  if (planar != PLANARCONFIG_CONTIG && samples > 1) throw unsupported("a TIFF with separate color planes");

  image.width = int32_t(width);
  image.height = int32_t(height);
  image.channels = gray ? (samples == 1 ? 3 : 4) : samples;
  image.type = type;
  image.Allocate();
  const std::size_t sample_bytes = Image::SampleBytes(type);
  const std::size_t file_row = std::size_t(width) * samples * sample_bytes;

  if (TIFFIsTiled(tif.get())) {
    uint32_t tile_w = 0, tile_h = 0;
    TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tile_w);
    TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &tile_h);
    const tmsize_t tile_size = TIFFTileSize(tif.get());
    if (tile_w == 0 || tile_h == 0 || tile_size <= 0 ||
        uint64_t(tile_size) < uint64_t(tile_w) * tile_h * samples * sample_bytes)
      throw CliError("cannot read " + Quoted(path) + ": " + TiffMessage("damaged TIFF tiles"));
    std::vector<uint8_t> tile(static_cast<std::size_t>(tile_size));
    for (uint32_t ty = 0; ty < height; ty += tile_h) {
      for (uint32_t tx = 0; tx < width; tx += tile_w) {
        if (TIFFReadTile(tif.get(), tile.data(), tx, ty, 0, 0) < 0)
          throw CliError("cannot read " + Quoted(path) + ": " + TiffMessage("damaged TIFF data"));
        const uint32_t cols = std::min(tile_w, width - tx);
        for (uint32_t y = 0; y < tile_h && ty + y < height; ++y) {
          uint8_t* dst = image.Row<uint8_t>(int32_t(ty + y)) + std::size_t(tx) * samples * sample_bytes;
          std::memcpy(dst, tile.data() + std::size_t(y) * tile_w * samples * sample_bytes,
                      std::size_t(cols) * samples * sample_bytes);
        }
      }
    }
  } else {
    if (TIFFScanlineSize(tif.get()) != tmsize_t(file_row))
      throw CliError("cannot read " + Quoted(path) + ": " + TiffMessage("damaged TIFF layout"));
    for (uint32_t y = 0; y < height; ++y)
      if (TIFFReadScanline(tif.get(), image.Row<uint8_t>(int32_t(y)), y, 0) < 0)
        throw CliError("cannot read " + Quoted(path) + ": " + TiffMessage("damaged TIFF data"));
  }
  if (gray)
    for (int32_t y = 0; y < image.height; ++y) ExpandGrayRow(image.Row<uint8_t>(y), image.width, samples, sample_bytes);

  uint32_t icc_size = 0;
  void* icc = nullptr;
  if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc && icc_size)
    image.icc.assign(static_cast<const uint8_t*>(icc), static_cast<const uint8_t*>(icc) + icc_size);
}

void WriteTiff(const std::filesystem::path& path, const Image& image) {
  if (image.type == SampleType::kF16) throw CliError("cannot write " + Quoted(path) + ": TIFF half samples are not written");
  InstallTiffHandlers();
  tiff_error.clear();
  TiffPtr tif(TIFFOpen(path.c_str(), "w"));
  if (!tif) throw CliError("cannot write " + Quoted(path) + ": " + TiffMessage("cannot create the file"));
  const uint16_t bits = uint16_t(Image::SampleBytes(image.type) * 8);
  TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, uint32_t(image.width));
  TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, uint32_t(image.height));
  TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, uint16_t(image.channels));
  TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif.get(), TIFFTAG_SAMPLEFORMAT, uint16_t(image.type == SampleType::kF32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
  TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
  TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  TIFFSetField(tif.get(), TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
  TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
  if (image.channels == 4) {
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif.get(), TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
  }
  TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif.get(), 0));
  if (!image.icc.empty()) TIFFSetField(tif.get(), TIFFTAG_ICCPROFILE, uint32_t(image.icc.size()), image.icc.data());
  std::vector<uint8_t> row(image.RowBytes());
  for (int32_t y = 0; y < image.height; ++y) {
    std::memcpy(row.data(), image.Row<uint8_t>(y), row.size());   // libtiff may encode in place
    if (TIFFWriteScanline(tif.get(), row.data(), uint32_t(y), 0) < 0)
      throw CliError("cannot write " + Quoted(path) + ": " + TiffMessage("write failed"));
  }
  if (!TIFFFlush(tif.get())) throw CliError("cannot write " + Quoted(path) + ": " + TiffMessage("write failed"));
  TIFF* raw = tif.release();
  TIFFClose(raw);
  if (!tiff_error.empty()) throw CliError("cannot write " + Quoted(path) + ": " + tiff_error);
}

// ---- OpenEXR ------------------------------------------------------------------------------------

void ReadExr(const std::filesystem::path& path, Image& image) {
  image.icc.clear();
  {
    FilePtr probe = OpenFile(path, "rb", "read");
    unsigned char magic[4] = {};
    if (std::fread(magic, 1, 4, probe.get()) != 4 || magic[0] != 0x76 || magic[1] != 0x2f || magic[2] != 0x31 ||
        magic[3] != 0x01)
      throw CliError("cannot read " + Quoted(path) + ": not an OpenEXR file");
  }
  try {
    Imf::InputFile file(path.c_str());
    const Imf::Header& header = file.header();
    const Imath::Box2i window = header.dataWindow();
    const int64_t width = int64_t(window.max.x) - window.min.x + 1;
    const int64_t height = int64_t(window.max.y) - window.min.y + 1;
    if (width <= 0 || height <= 0) throw CliError("cannot read " + Quoted(path) + ": the image has no pixels");
    CheckDimensions(path, uint64_t(width), uint64_t(height));
    const Imf::ChannelList& channels = header.channels();
    const bool rgb = channels.findChannel("R") && channels.findChannel("G") && channels.findChannel("B");
    const bool luminance = !rgb && channels.findChannel("Y");
    if (!rgb && !luminance)
      throw CliError("unsupported format: " + Quoted(path) + " has no R, G, B (or Y) channels");
    const char* color[3] = {"R", "G", "B"};
    if (luminance) color[0] = color[1] = color[2] = "Y";
    bool all_half = true;
    for (const char* name : color)
      if (channels.findChannel(name)->type != Imf::HALF) all_half = false;

    image.width = int32_t(width);
    image.height = int32_t(height);
    image.channels = channels.findChannel("A") ? 4 : 3;
    image.type = all_half ? SampleType::kF16 : SampleType::kF32;
    image.Allocate();
    const std::size_t x_stride = sizeof(float) * image.channels;
    const std::size_t y_stride = image.RowBytes();
    char* origin = reinterpret_cast<char*>(image.data.data()) - ptrdiff_t(window.min.x) * ptrdiff_t(x_stride) -
                   ptrdiff_t(window.min.y) * ptrdiff_t(y_stride);
    Imf::FrameBuffer frame;
    if (luminance) {
      // Y read once per color channel: a frame buffer slot per channel name, so read Y into R and copy.
      frame.insert("Y", Imf::Slice(Imf::FLOAT, origin, x_stride, y_stride));
    } else {
      for (int c = 0; c < 3; ++c)
        frame.insert(color[c], Imf::Slice(Imf::FLOAT, origin + c * sizeof(float), x_stride, y_stride));
    }
    if (image.channels == 4) frame.insert("A", Imf::Slice(Imf::FLOAT, origin + 3 * sizeof(float), x_stride, y_stride, 1, 1, 1.0));
    file.setFrameBuffer(frame);
    {
      WaitScope wait;   // the line buffers decompress on the job's pool meanwhile
      file.readPixels(window.min.y, window.max.y);
    }
    if (luminance)
      for (int32_t y = 0; y < image.height; ++y) {
        float* row = image.Row<float>(y);
        for (int32_t x = 0; x < image.width; ++x) row[x * image.channels + 1] = row[x * image.channels + 2] = row[x * image.channels];
      }
  } catch (const CliError&) {
    throw;
  } catch (const std::exception& error) {
    throw CliError("cannot read " + Quoted(path) + ": " + error.what());
  }
}

void WriteExr(const std::filesystem::path& path, const Image& image) {
  try {
    const bool half_samples = image.type != SampleType::kF32;
    Imf::Header header(image.width, image.height);
    header.compression() = Imf::ZIP_COMPRESSION;
    const char* names[4] = {"R", "G", "B", "A"};
    for (int c = 0; c < image.channels; ++c) header.channels().insert(names[c], Imf::Channel(half_samples ? Imf::HALF : Imf::FLOAT));
    // Samples as the file stores them, interleaved: float samples straight from the image, the others
    // converted to half into a buffer that the thread keeps for its next frame.
    const std::size_t per_row = std::size_t(image.width) * std::size_t(image.channels);
    thread_local std::vector<half> halves;
    const char* base = reinterpret_cast<const char*>(image.data.data());
    std::size_t sample_size = sizeof(float);
    if (half_samples) {
      halves.resize(per_row * std::size_t(image.height));
      half* const out = halves.data();
      ParallelRows(std::size_t(image.height), [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first * per_row, end = last * per_row; i < end; ++i) {
          switch (image.type) {
            case SampleType::kU8: out[i] = half(image.data[i] / 255.0f); break;
            case SampleType::kU16: out[i] = half(reinterpret_cast<const uint16_t*>(image.data.data())[i] / 65535.0f); break;
            default: out[i] = half(reinterpret_cast<const float*>(image.data.data())[i]); break;
          }
        }
      });
      base = reinterpret_cast<const char*>(halves.data());
      sample_size = sizeof(half);
    }
    const std::size_t x_stride = sample_size * image.channels;
    const std::size_t y_stride = x_stride * image.width;
    Imf::FrameBuffer frame;
    for (int c = 0; c < image.channels; ++c)
      frame.insert(names[c], Imf::Slice(half_samples ? Imf::HALF : Imf::FLOAT, const_cast<char*>(base) + c * sample_size,
                                        x_stride, y_stride));
    Imf::OutputFile file(path.c_str(), header);
    file.setFrameBuffer(frame);
    WaitScope wait;   // the line buffers compress on the job's pool meanwhile
    file.writePixels(image.height);
  } catch (const std::exception& error) {
    throw CliError("cannot write " + Quoted(path) + ": " + error.what());
  }
}

}  // namespace

std::size_t Image::SampleBytes(SampleType type) noexcept {
  switch (type) {
    case SampleType::kU8: return 1;
    case SampleType::kU16: return 2;
    default: return 4;   // half samples are held as float
  }
}

void Image::Allocate() {
  const std::size_t size = RowBytes() * std::size_t(height);
  if (data.capacity() < size) {
    // A frame's samples on huge pages where the system offers them: a few dozen page faults instead
    // of thousands, which the kernel serves one at a time per process when many frames are read at once.
    std::vector<uint8_t>().swap(data);
    data.reserve(size);
    corvane::AdviseHugePages(data.data(), size);
  }
  data.assign(size, 0);
}

FileFormat FormatFromPath(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == ".png") return FileFormat::kPng;
  if (ext == ".tif" || ext == ".tiff") return FileFormat::kTiff;
  if (ext == ".exr") return FileFormat::kExr;
  throw CliError("unsupported format: " + Quoted(path) + " (use .png, .tif, .tiff or .exr)");
}

const char* FormatName(FileFormat format) noexcept {
  switch (format) {
    case FileFormat::kPng: return "PNG";
    case FileFormat::kTiff: return "TIFF";
    default: return "OpenEXR";
  }
}

Image ReadImage(const std::filesystem::path& path) {
  Image image;
  ReadImage(path, image);
  return image;
}

void ReadImage(const std::filesystem::path& path, Image& image) {
  const FileFormat format = FormatFromPath(path);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw CliError("cannot read " + Quoted(path) + ": no such file");
  if (std::filesystem::is_directory(path, ec)) throw CliError("cannot read " + Quoted(path) + ": it is a folder");
  switch (format) {
    case FileFormat::kPng: ReadPng(path, image); break;
    case FileFormat::kTiff: ReadTiff(path, image); break;
    default: ReadExr(path, image); break;
  }
}

void WriteImageFile(const std::filesystem::path& path, FileFormat format, const Image& image) {
  switch (format) {
    case FileFormat::kPng: WritePng(path, image); break;
    case FileFormat::kTiff: WriteTiff(path, image); break;
    default: WriteExr(path, image); break;
  }
}

void WriteImageAtomic(const std::filesystem::path& path, const Image& image) {
  const FileFormat format = FormatFromPath(path);
  try {
    corvane::AtomicOutput output(path);
    try {
      WriteImageFile(output.temp_path(), format, image);
    } catch (const CliError& error) {
      // Name the destination, not the temporary file, in the message.
      std::string message = error.what();
      const std::string temp = Quoted(output.temp_path());
      if (auto at = message.find(temp); at != std::string::npos) message.replace(at, temp.size(), Quoted(path));
      throw CliError(message);
    }
    WaitScope wait;   // syncing the file to disk only waits: the thread's slot serves others meanwhile
    output.Commit();
  } catch (const corvane::FileWriteError& error) {
    throw CliError(error.what());
  }
}

SampleType OutputSampleType(FileFormat format, int world_depth, SampleType source_type) noexcept {
  switch (format) {
    case FileFormat::kPng: return world_depth == 8 ? SampleType::kU8 : SampleType::kU16;
    case FileFormat::kTiff:
      return world_depth == 8 ? SampleType::kU8 : world_depth == 16 ? SampleType::kU16 : SampleType::kF32;
    default: return world_depth == 32 && source_type == SampleType::kF32 ? SampleType::kF32 : SampleType::kF16;
  }
}

int DepthForSampleType(SampleType type) noexcept {
  switch (type) {
    case SampleType::kU8: return 8;
    case SampleType::kU16: return 16;
    default: return 32;
  }
}

}  // namespace tintwell::cli
