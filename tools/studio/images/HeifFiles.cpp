#include "tools/studio/images/HeifFiles.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "tools/studio/base/Text.h"
#include "tools/studio/images/FileMetadata.h"
#include "tools/studio/images/Pixels.h"

namespace tintwell::studio::heif {
namespace {

using namespace format_table;

// libheif's objects, each given back once on every path.
struct ContextFree {
  void operator()(heif_context* c) const noexcept { heif_context_free(c); }
};
struct HandleFree {
  void operator()(heif_image_handle* h) const noexcept { heif_image_handle_release(h); }
};
struct ImageFree {
  void operator()(heif_image* i) const noexcept { heif_image_release(i); }
};
struct EncoderFree {
  void operator()(heif_encoder* e) const noexcept { heif_encoder_release(e); }
};
struct OptionsFree {
  void operator()(heif_encoding_options* o) const noexcept { heif_encoding_options_free(o); }
};
struct NclxFree {
  void operator()(heif_color_profile_nclx* n) const noexcept { heif_nclx_color_profile_free(n); }
};
using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleFree>;
using HeifImage = std::unique_ptr<heif_image, ImageFree>;
using Encoder = std::unique_ptr<heif_encoder, EncoderFree>;
using EncodingOptions = std::unique_ptr<heif_encoding_options, OptionsFree>;
using Nclx = std::unique_ptr<heif_color_profile_nclx, NclxFree>;

// libheif's message as the end of a sentence; data that ends early says so.
std::string Reason(const heif_error& error, const char* fallback) {
  if (error.subcode == heif_suberror_End_of_data) return "the file ends before its pixels do";
  std::string text = error.message ? error.message : "";
  // libheif's messages may run over several lines: one sentence, its lines joined.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text.empty() ? fallback : text;
}

// True when a top-level box of the file reaches past its end: a file cut short, whatever box libheif
// then misses first.
bool EndsEarly(const std::vector<unsigned char>& bytes) noexcept {
  const auto u32 = [&](std::size_t at) {
    return uint64_t(bytes[at]) << 24 | uint64_t(bytes[at + 1]) << 16 | uint64_t(bytes[at + 2]) << 8 | uint64_t(bytes[at + 3]);
  };
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    uint64_t size = u32(at);
    if (size == 1) {
      if (at + 16 > bytes.size()) return true;
      size = u32(at + 8) << 32 | u32(at + 12);
    } else if (size == 0) {
      return false;   // the box runs to the end
    }
    if (size < 8) return false;   // damaged, not short
    if (size > bytes.size() - at) return true;
    at += std::size_t(size);
  }
  return false;
}

// An open file: its bytes (libheif reads them in place), its context and its primary image.
struct Opened {
  std::vector<unsigned char> bytes;
  Context context;
  Handle handle;
};

void Open(const std::filesystem::path& path, Opened& file, Image& image) {
  CheckInputPath(path);
  const auto fail = [&](const std::string& why) { return Error("cannot read " + Quoted(path) + ": " + why); };
  // Read whole (a pipe's bytes too): HEIF boxes point anywhere in the file.
  file.bytes = ReadWhole(path);
  const int probe = int(std::min<std::size_t>(file.bytes.size(), 64));
  if (file.bytes.size() < 12 || heif_check_filetype(file.bytes.data(), probe) == heif_filetype_no) {
    // A pipe's bytes are gone once read: nothing else can take them.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw fail("not a HEIF file");
    throw NotForThisBackend("not HEIF bytes");
  }
  file.context.reset(heif_context_alloc());
  if (!file.context) throw fail("out of memory");
  heif_error error = heif_context_read_from_memory_without_copy(file.context.get(), file.bytes.data(), file.bytes.size(), nullptr);
  if (error.code != heif_error_Ok)
    throw fail(EndsEarly(file.bytes) ? "the file ends before its pixels do" : "HEIF read error: " + Reason(error, "damaged HEIF file"));
  heif_image_handle* handle = nullptr;
  error = heif_context_get_primary_image_handle(file.context.get(), &handle);
  file.handle.reset(handle);
  if (error.code != heif_error_Ok || !handle) throw fail("HEIF read error: " + Reason(error, "the file has no image"));

  CheckDimensions(path, heif_image_handle_get_width(handle), heif_image_handle_get_height(handle));
  image.width = heif_image_handle_get_width(handle);
  image.height = heif_image_handle_get_height(handle);
  image.channels = heif_image_handle_has_alpha_channel(handle) ? 4 : 3;
  const int bits = heif_image_handle_get_luma_bits_per_pixel(handle);
  if (bits < 1 || bits > 16) throw fail("the HEIF image has samples of " + std::to_string(bits) + " bits");
  image.type = bits <= 8 ? SampleType::kU8 : SampleType::kU16;
  image.bits = bits <= 8 || bits > 12 ? 16 : bits;
  image.chromaticities.reset();
  image.color_fields = {};
  image.icc.clear();
  image.cicp.reset();
  if (const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle); size > 0) {
    image.icc.resize(size);
    if (heif_image_handle_get_raw_color_profile(handle, image.icc.data()).code != heif_error_Ok) image.icc.clear();
  }
  heif_color_profile_nclx* nclx_out = nullptr;
  if (heif_image_handle_get_nclx_color_profile(handle, &nclx_out).code == heif_error_Ok && nclx_out) {
    const Nclx nclx(nclx_out);
    // The matrix is the YCbCr coding's, which decoding undoes: the image comes as RGB (matrix 0).
    const auto primaries = unsigned(nclx->color_primaries), transfer = unsigned(nclx->transfer_characteristics);
    if (primaries <= 255 && transfer <= 255)
      image.cicp = std::array<uint8_t, 4>{uint8_t(primaries), uint8_t(transfer), 0, uint8_t(nclx->full_range_flag ? 1 : 0)};
  }
  auto metadata = std::make_shared<FileMetadata>();
  metadata->source_bits = bits <= 8 ? 8 : bits;
  metadata->source_format = "heif";
  metadata->file_date = FileDate(path);
  image.metadata = std::move(metadata);
}

// The interleaved layout of `channels` samples of that depth.
heif_chroma InterleavedChroma(int channels, int bits) noexcept {
  if (bits <= 8) return channels == 4 ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
  return channels == 4 ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE;
}

// The nclx colour box of the image's code points, with the YCbCr matrix the encoder codes with:
// BT.2020's non-constant luminance one for BT.2020 primaries, BT.601's for others (libheif's own, and
// what cameras write with P3 primaries), in full range. None when the image has no code points.
Nclx NclxOf(const Image& image, const std::filesystem::path& path) {
  if (!image.cicp) return nullptr;
  Nclx nclx(heif_nclx_color_profile_alloc());
  if (!nclx) throw Error("cannot write " + Quoted(path) + ": out of memory");
  const uint8_t primaries = (*image.cicp)[0], transfer = (*image.cicp)[1];
  const uint8_t matrix = primaries == heif_color_primaries_ITU_R_BT_2020_2_and_2100_0
                             ? uint8_t(heif_matrix_coefficients_ITU_R_BT_2020_2_non_constant_luminance)
                             : uint8_t(heif_matrix_coefficients_ITU_R_BT_601_6);
  if (heif_nclx_color_profile_set_color_primaries(nclx.get(), primaries).code != heif_error_Ok ||
      heif_nclx_color_profile_set_transfer_characteristics(nclx.get(), transfer).code != heif_error_Ok ||
      heif_nclx_color_profile_set_matrix_coefficients(nclx.get(), matrix).code != heif_error_Ok)
    throw Error("cannot write " + Quoted(path) + ": HEIF's colour box takes no primaries " + std::to_string(primaries) +
                " with transfer characteristics " + std::to_string(transfer));
  nclx->full_range_flag = 1;
  return nclx;
}

struct WriteTarget {
  CheckedOutput* output;
};

heif_error WriteBytes(heif_context*, const void* data, size_t size, void* userdata) {
  auto* target = static_cast<WriteTarget*>(userdata);
  if (target->output->Write(data, size) != size)
    return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "write failed"};
  return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

}  // namespace

void ReadImageInfo(const std::filesystem::path& path, Image& image) {
  Opened file;
  Open(path, file, image);
  image.data.clear();
}

void ReadImageRows(const std::filesystem::path& path, Image& image, const RowsReader& reader) {
  Opened file;
  Open(path, file, image);
  image.data.clear();
  const int file_bits = image.type == SampleType::kU8 ? 8 : image.metadata->source_bits;
  heif_image* decoded_out = nullptr;
  const heif_error error = heif_decode_image(file.handle.get(), &decoded_out, heif_colorspace_RGB,
                                             InterleavedChroma(image.channels, file_bits), nullptr);
  const HeifImage decoded(decoded_out);
  if (error.code != heif_error_Ok || !decoded)
    throw Error("cannot read " + Quoted(path) + ": " +
                (EndsEarly(file.bytes) ? "the file ends before its pixels do" : "HEIF decode error: " + Reason(error, "damaged image data")));
  // The image as decoded (after the file's rotation and crop) must be the one its header announced.
  const int width = heif_image_get_primary_width(decoded.get()), height = heif_image_get_primary_height(decoded.get());
  if (width != image.width || height != image.height)
    throw Error("cannot read " + Quoted(path) + ": the image decodes as " + std::to_string(width) + "x" +
                std::to_string(height) + " where its header says " + std::to_string(image.width) + "x" +
                std::to_string(image.height));
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
  const int range = heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved);
  const std::size_t row_bytes = image.RowBytes();
  if (!plane || stride < 0 || std::size_t(stride) < row_bytes || range != file_bits)
    throw Error("cannot read " + Quoted(path) + ": HEIF decode error: the decoder gave another layout than the file's");
  reader.begin(image);
  if (image.type == SampleType::kU8 && std::size_t(stride) == row_bytes) {
    reader.rows(plane, 0, image.height);
    return;
  }
  // Rows of another stride, or codes of 10 and 12 bits, go through a band as the image holds them
  // (16-bit samples with the code's bits repeated).
  const int32_t band = BandRows(image.height, row_bytes, 1);
  std::vector<uint8_t> rows(row_bytes * std::size_t(band));
  const std::size_t samples = std::size_t(image.width) * std::size_t(image.channels);
  const int bits = image.bits;
  for (int32_t y = 0; y < image.height; y += band) {
    const int32_t n = std::min(band, image.height - y);
    for (int32_t r = 0; r < n; ++r) {
      const uint8_t* src = plane + std::size_t(y + r) * std::size_t(stride);
      uint8_t* dst = rows.data() + std::size_t(r) * row_bytes;
      if (image.type == SampleType::kU8 || bits == 16) {
        std::memcpy(dst, src, row_bytes);
        continue;
      }
      for (std::size_t i = 0; i < samples; ++i) {
        uint16_t code;
        std::memcpy(&code, src + 2 * i, 2);
        const uint16_t sample = CodeToSample16(std::min<uint32_t>(code, (1u << bits) - 1u), bits);
        std::memcpy(dst + 2 * i, &sample, 2);
      }
    }
    reader.rows(rows.data(), y, n);
  }
}

void WriteImageFileRows(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                        const RowsSource& source) {
  const FormatEntry& entry = *EntryOf(FileFormat::kHeif);
  CheckWritable(entry, image, options, path);
  const int bits = FileBitsOf(image, options, path);
  (void)ChooseCompression(entry, image, options, path);   // refuses any --compression: HEIF takes --quality
  const bool avif = IsAvif(path, options);
  const char* codec = avif ? "AV1" : "HEVC";
  const auto fail = [&](const std::string& why) { return Error("cannot write " + Quoted(path) + ": " + why); };

  const Context context(heif_context_alloc());
  if (!context) throw fail("out of memory");
  heif_encoder* encoder_out = nullptr;
  heif_error error = heif_context_get_encoder_for_format(context.get(), avif ? heif_compression_AV1 : heif_compression_HEVC,
                                                         &encoder_out);
  const Encoder encoder(encoder_out);
  if (error.code != heif_error_Ok || !encoder) throw fail(std::string("this libheif has no ") + codec + " encoder");
  if (heif_encoder_set_lossy_quality(encoder.get(), std::clamp(options.quality, 1, 100)).code != heif_error_Ok)
    throw fail("the encoder takes no quality " + std::to_string(options.quality));
  // The encoder's own reports would go to stderr, between tintwell's lines: it says nothing, and its
  // failures come back as errors.
  if (!avif) (void)heif_encoder_set_parameter_string(encoder.get(), "x265:log-level", "none");

  heif_image* picture_out = nullptr;
  error = heif_image_create(image.width, image.height, heif_colorspace_RGB, InterleavedChroma(image.channels, bits), &picture_out);
  const HeifImage picture(picture_out);
  if (error.code != heif_error_Ok || !picture) throw fail("out of memory");
  error = heif_image_add_plane(picture.get(), heif_channel_interleaved, image.width, image.height, bits);
  if (error.code != heif_error_Ok) throw fail("out of memory");
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
  const std::size_t samples = std::size_t(image.width) * std::size_t(image.channels);
  const std::size_t file_row = samples * (bits == 8 ? 1 : 2);
  if (!plane || stride < 0 || std::size_t(stride) < file_row) throw fail("out of memory");

  // The rows as the file's samples, a band at a time, into the encoder's picture (10- and 12-bit as
  // their codes, which libheif takes in the low bits of each 16-bit sample).
  const int32_t band = BandRows(image.height, image.RowBytes(), 1);
  const FileSamplesOfRows to_file(image, bits, band);
  for (int32_t y = 0; y < image.height; y += band) {
    const int32_t n = std::min(band, image.height - y);
    const auto* rows = static_cast<const uint8_t*>(to_file(source(y, n), n));
    for (int32_t r = 0; r < n; ++r) {
      const uint8_t* src = rows + std::size_t(r) * file_row;
      uint8_t* dst = plane + std::size_t(y + r) * std::size_t(stride);
      if (bits == 8) {
        std::memcpy(dst, src, file_row);
        continue;
      }
      for (std::size_t i = 0; i < samples; ++i) {
        uint16_t sample;
        std::memcpy(&sample, src + 2 * i, 2);
        const uint16_t code = Sample16ToCode(sample, bits);
        std::memcpy(dst + 2 * i, &code, 2);
      }
    }
  }

  if (options.embed_profile && !image.icc.empty() &&
      heif_image_set_raw_color_profile(picture.get(), "prof", image.icc.data(), image.icc.size()).code != heif_error_Ok)
    throw fail("cannot write the ICC profile");
  const Nclx nclx = NclxOf(image, path);
  const EncodingOptions encoding(heif_encoding_options_alloc());
  if (!encoding) throw fail("out of memory");
  if (nclx) {
    if (heif_image_set_nclx_color_profile(picture.get(), nclx.get()).code != heif_error_Ok)
      throw fail("cannot write the nclx colour box");
    // Both colour boxes: the ICC profile for ICC-managed viewers, the nclx box for players and
    // decoders that take the signal's code points (libheif leaves the nclx box out unless told).
    encoding->output_nclx_profile = nclx.get();
    encoding->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
    encoding->macOS_compatibility_workaround_no_nclx_profile = 0;
  }
  error = heif_context_encode_image(context.get(), picture.get(), encoder.get(), encoding.get(), nullptr);
  if (error.code != heif_error_Ok) throw fail(std::string("the ") + codec + " encoder failed: " + Reason(error, "no reason given"));

  CheckedOutput file(path);
  if (!file.opened()) throw fail(std::strerror(errno));
  WriteTarget target{&file};
  heif_writer writer{1, &WriteBytes};
  error = heif_context_write(context.get(), &writer, &target);
  const std::string failure = file.Close();
  if (!failure.empty()) throw fail(failure);
  if (error.code != heif_error_Ok) throw fail(Reason(error, "write failed"));
}

const HeifLibraryProcs* Procs() {
  static const HeifLibraryProcs procs = {sizeof(HeifLibraryProcs), &ReadImageInfo, &ReadImageRows, &WriteImageFileRows};
  return &procs;
}

}  // namespace tintwell::studio::heif
