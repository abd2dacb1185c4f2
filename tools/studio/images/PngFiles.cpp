/*
 * Reads PNG files into packed 8- or 16-bit RGB or RGBA rows with their metadata, and writes such
 * rows back, through libpng. The callers of the small libpng functions turn a false result into an
 * exception, worded from the message kept in PngState. Reading starts with Open, which takes in
 * what stands ahead of the pixels and fills the Image; rows are then decoded in bands and handed
 * to the caller's callbacks. Writing sets profile, colour codes, time, text and resolution first,
 * then asks the source for bands from top to bottom and ends by closing the output.
 */
#include "tools/studio/images/PngFiles.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/studio/base/Text.h"
#include "tools/studio/base/WorkPool.h"
#include "tools/studio/images/FileMetadata.h"
#include "tools/studio/images/FileParts.h"

namespace tintwell::studio::png {
namespace {

using namespace format_table;

// libpng reports errors by a long jump: each call into it is made by one of the small functions
// below, which hold no object with a destructor, set the jump target and return false on an error.
// The message is kept here; warnings are dropped (libpng would print them).
struct PngState {
  // libpng keeps the address of this struct as its error pointer, and when writing as its I/O
  // pointer too, so the struct must stay in place while png lives.
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::FILE* file = nullptr;        // reading
  CheckedOutput* output = nullptr;  // writing
  char error[256] = {};
};

// Keeps the first message, cut to 255 characters, for Reason. It must not return to libpng: the
// jump lands in the setjmp of whichever small function made the call, and that function then
// returns false.
void OnError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  if (state && !state->error[0]) std::snprintf(state->error, sizeof state->error, "%s", message ? message : "");
  png_longjmp(png, 1);
}
void OnWarning(png_structp, png_const_charp) {}

void WriteData(png_structp png, png_bytep data, png_size_t size) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  if (state->output->Write(data, size) != size) png_error(png, "write failed");
}
// Empty but needed: given null, libpng would install its own flush, which treats the I/O pointer
// as a FILE, and here that pointer is a PngState.
void FlushData(png_structp) {}

constexpr png_byte kCicpName[5] = {'c', 'I', 'C', 'P', 0};

// Asks for conversions that leave only 8- or 16-bit RGB or RGBA. They must be set after
// png_read_info and before png_read_update_info, which makes the getters used in Open report the
// converted layout: a 4-bit palette file with tRNS shows 8 bits and 4 channels.
bool ReadHeader(PngState* s, int* passes) {
  // Each guarded function sets its own target, since a jump into a function that has already
  // returned is undefined.
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_init_io(s->png, s->file);
  png_set_sig_bytes(s->png, 8);
  png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_ALWAYS, kCicpName, 1);
  png_read_info(s->png, s->info);
  const int color = png_get_color_type(s->png, s->info);
  const int depth = png_get_bit_depth(s->png, s->info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s->png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(s->png);
  if (png_get_valid(s->png, s->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(s->png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(s->png);
  if (depth == 16) png_set_swap(s->png);   // samples in host order (little-endian)
  *passes = png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
  return true;
}

// For an interlaced file this is called once per pass with the same row buffers, whose contents
// must be left alone in between, because a pass fills in only some of the pixels.
bool ReadRows(PngState* s, png_bytepp rows, png_uint_32 count) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_read_rows(s->png, rows, nullptr, count);
  return true;
}

bool ReadEnd(PngState* s) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_read_end(s->png, nullptr);
  return true;
}

bool WriteHeader(PngState* s, png_uint_32 width, png_uint_32 height, int depth, int color, int level) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_write_fn(s->png, s, &WriteData, &FlushData);
  png_set_benign_errors(s->png, 1);
  png_set_compression_level(s->png, level);
  png_set_IHDR(s->png, s->info, width, height, depth, color, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  return true;
}

bool SetIcc(PngState* s, const uint8_t* icc, png_uint_32 size) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_iCCP(s->png, s->info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, icc, size);
  return true;
}

bool SetCicp(PngState* s, png_unknown_chunk* chunk) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  // The capital P at the end of the name marks the chunk as unsafe to copy, and libpng writes such
  // an unknown chunk only when told to keep it.
  png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_ALWAYS, kCicpName, 1);
  png_set_unknown_chunks(s->png, s->info, chunk, 1);
  return true;
}

bool SetText(PngState* s, png_text* text, int count) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_text(s->png, s->info, text, count);
  return true;
}

bool SetTime(PngState* s, png_time* time) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_tIME(s->png, s->info, time);
  return true;
}

bool SetResolution(PngState* s, png_uint_32 x, png_uint_32 y) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_pHYs(s->png, s->info, x, y, PNG_RESOLUTION_METER);
  return true;
}

bool WriteInfo(PngState* s, bool swap) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_write_info(s->png, s->info);
  // Must follow png_write_info: png_set_swap has an effect only once libpng's depth is 16, and on
  // writing it is the header that sets it. PNG stores the high byte first.
  if (swap) png_set_swap(s->png);
  return true;
}

bool WriteRows(PngState* s, png_bytepp rows, png_uint_32 count) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_write_rows(s->png, rows, count);
  return true;
}

bool WriteEnd(PngState* s) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_write_end(s->png, s->info);
  return true;
}

// libpng's message as the sentence's end; a file that ends early says so.
std::string Reason(const PngState& s, const char* fallback) {
  // file is set only when reading, so it also tells the two directions apart below. The end of the
  // file is tested first and wins over libpng's message.
  if (s.file && std::feof(s.file)) return "the file ends before its pixels do";
  std::string text = s.error;
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text.empty() ? fallback : s.file ? "PNG read error: " + text : text;
}

// A reader's libpng structures and file, given back once on every path.
class Reader {
 public:
  Reader() = default;
  ~Reader() {
    if (s_.png) png_destroy_read_struct(&s_.png, s_.info ? &s_.info : nullptr, nullptr);
    if (s_.file) std::fclose(s_.file);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  PngState& state() noexcept { return s_; }
  int passes = 1;

 private:
  PngState s_;
};

// PNG text keys and the attribute names the other backends give the same fields.
constexpr std::pair<const char*, const char*> kTextNames[] = {
    {"Description", "ImageDescription"}, {"Author", "Artist"}, {"Copyright", "Copyright"}};

std::string AttributeNameOfKey(const std::string& key) {
  for (const auto& [png_key, name] : kTextNames)
    if (key == png_key) return name;
  // Other keys pass unchanged. A key already spelled Artist therefore stays Artist here, and
  // KeyOfAttributeName turns it into Author on writing.
  return key;
}

std::string KeyOfAttributeName(const std::string& name) {
  for (const auto& [png_key, attribute] : kTextNames)
    if (name == attribute) return png_key;
  return name;
}

// Leaves libpng at the first row, ready for ReadRows, with image describing the converted rows;
// its data is left for the callers to clear. On a throw the Reader still owns the file and the
// structures and releases them.
void Open(const std::filesystem::path& path, Reader& reader, Image& image) {
  CheckInputPath(path);
  PngState& s = reader.state();
  s.file = std::fopen(path.c_str(), "rbe");
  if (!s.file) throw Error("cannot read " + Quoted(path) + ": " + std::strerror(errno));
  unsigned char signature[8] = {};
  const std::size_t got = std::fread(signature, 1, 8, s.file);
  std::error_code ec;
  // A regular file can be read again from its start, so wrong or too few bytes raise a separate
  // exception type there.
  if (got != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    // A pipe's bytes are gone once read: nothing else can take them.
    if (!std::filesystem::is_regular_file(path, ec)) throw Error("cannot read " + Quoted(path) + ": not a PNG file");
    throw NotForThisBackend("not PNG bytes");
  }
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, &OnError, &OnWarning);
  if (s.png) s.info = png_create_info_struct(s.png);
  if (!s.png || !s.info) throw Error("cannot read " + Quoted(path) + ": out of memory");
  if (!ReadHeader(&s, &reader.passes)) throw Error("cannot read " + Quoted(path) + ": " + Reason(s, "damaged PNG header"));
  const png_uint_32 width = png_get_image_width(s.png, s.info), height = png_get_image_height(s.png, s.info);
  CheckDimensions(path, width, height);
  image.width = int32_t(width);
  image.height = int32_t(height);
  image.channels = png_get_channels(s.png, s.info) == 4 ? 4 : 3;
  image.type = png_get_bit_depth(s.png, s.info) == 16 ? SampleType::kU16 : SampleType::kU8;
  image.bits = 16;
  // The image may have held another file, so fields that this one may lack are emptied first.
  image.chromaticities.reset();
  image.color_fields = {};
  image.icc.clear();
  image.cicp.reset();
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_size = 0;
  if (png_get_iCCP(s.png, s.info, &name, &compression, &profile, &profile_size) && profile && profile_size)
    image.icc.assign(profile, profile + profile_size);
  png_unknown_chunkp chunks = nullptr;
  const int unknown = png_get_unknown_chunks(s.png, s.info, &chunks);
  for (int i = 0; i < unknown; ++i)
    if (std::memcmp(chunks[i].name, kCicpName, 4) == 0 && chunks[i].size == 4)
      image.cicp = std::array<uint8_t, 4>{chunks[i].data[0], chunks[i].data[1], chunks[i].data[2], chunks[i].data[3]};

  auto metadata = std::make_shared<FileMetadata>();
  metadata->source_bits = image.bits;
  metadata->source_format = "png";
  png_textp text = nullptr;
  int texts = 0;
  // Only text ahead of the pixels is known at this point. For iTXt entries libpng leaves
  // text_length at 0 and puts the length in itxt_length.
  if (png_get_text(s.png, s.info, &text, &texts) > 0)
    for (int i = 0; i < texts; ++i)
      if (text[i].key && text[i].text && std::strcmp(text[i].key, "Software") != 0)
        metadata->Set(FileAttribute::Text(AttributeNameOfKey(text[i].key), std::string(text[i].text, text[i].text_length ? text[i].text_length : text[i].itxt_length)));
  png_timep time = nullptr;
  if (png_get_tIME(s.png, s.info, &time) && time) {
    char date[32];
    std::snprintf(date, sizeof date, "%04u:%02u:%02u %02u:%02u:%02u", unsigned(time->year), unsigned(time->month),
                  unsigned(time->day), unsigned(time->hour), unsigned(time->minute), unsigned(time->second));
    metadata->Set(FileAttribute::Text("DateTime", date));
  }
  png_uint_32 xres = 0, yres = 0;
  int unit = 0;
  // pHYs counts pixels per metre: 2835 * 0.0254 gives about 72 per inch. With an unknown unit it
  // states only the pixel's shape, so no resolution is set.
  if (png_get_pHYs(s.png, s.info, &xres, &yres, &unit) && unit == PNG_RESOLUTION_METER) {
    metadata->Set(FileAttribute::Numbers("XResolution", FileAttribute::Base::kFloat, std::vector<float>{float(xres * 0.0254)}));
    metadata->Set(FileAttribute::Numbers("YResolution", FileAttribute::Base::kFloat, std::vector<float>{float(yres * 0.0254)}));
    metadata->Set(FileAttribute::Text("ResolutionUnit", "in"));
  }
  if (!metadata->Find("DateTime")) metadata->file_date = FileDate(path);
  image.metadata = std::move(metadata);
}

// A writer's libpng structures, given back once on every path.
class Writer {
 public:
  Writer() = default;
  ~Writer() {
    if (s_.png) png_destroy_write_struct(&s_.png, s_.info ? &s_.info : nullptr);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  PngState& state() noexcept { return s_; }

 private:
  PngState s_;
};

// "YYYY:MM:DD HH:MM:SS" as PNG's time; false for any other text (an unknown date).
bool ParseDate(const std::string& text, png_time& time) {
  unsigned y, mo, d, h, mi, se;
  if (std::sscanf(text.c_str(), "%4u:%2u:%2u %2u:%2u:%2u", &y, &mo, &d, &h, &mi, &se) != 6) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  time = {png_uint_16(y), png_byte(mo), png_byte(d), png_byte(h), png_byte(mi), png_byte(se)};
  return true;
}

// PNG keys are 1 to 79 printable Latin-1 characters without leading, trailing or double spaces.
bool IsKey(const std::string& key) {
  if (key.empty() || key.size() > 79 || key.front() == ' ' || key.back() == ' ' || key.find("  ") != std::string::npos) return false;
  // The casts matter where char is signed: Latin-1 letters above 127 would be negative there and
  // fail the test against 32.
  return std::all_of(key.begin(), key.end(), [](char c) { return (unsigned char)c >= 32 && (unsigned char)c != 127; });
}

}  // namespace

void ReadImageInfo(const std::filesystem::path& path, Image& image) {
  Reader reader;
  Open(path, reader, image);
  image.data.clear();
}

void ReadImageRows(const std::filesystem::path& path, Image& image, const RowsReader& reader_calls) {
  Reader reader;
  Open(path, reader, image);
  image.data.clear();
  // begin sees the complete description before the first rows call. The buffer is reused for each
  // band, so the callback must be done with it when it returns.
  reader_calls.begin(image);
  PngState& s = reader.state();
  const std::size_t row_bytes = image.RowBytes();
  // An interlaced file comes whole: its passes cover every row.
  const int32_t band = reader.passes > 1 ? image.height : BandRows(image.height, row_bytes, 1);
  // The band lives for this read only: given back before the caller renders.
  std::vector<uint8_t> rows(row_bytes * std::size_t(band));
  std::vector<png_bytep> pointers(static_cast<std::size_t>(band));
  for (int32_t i = 0; i < band; ++i) pointers[std::size_t(i)] = rows.data() + std::size_t(i) * row_bytes;
  for (int32_t y = 0; y < image.height; y += band) {
    // The last band may be short: with height 1000 and band 300 the bands start at 0, 300, 600 and
    // 900, the last with 100 rows.
    const int32_t n = std::min(band, image.height - y);
    for (int pass = 0; pass < reader.passes; ++pass)
      if (!ReadRows(&s, pointers.data(), png_uint_32(n)))
        throw Error("cannot read " + Quoted(path) + ": " + Reason(s, "damaged image data"));
    reader_calls.rows(rows.data(), y, n);
  }
  // What follows the pixels (text, IEND) is not needed: a damaged tail loses nothing.
  (void)ReadEnd(&s);
}

void WriteImageFileRows(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                        const RowsSource& source) {
  const FormatEntry& entry = *EntryOf(FileFormat::kPng);
  CheckWritable(entry, image, options, path);
  const int bits = FileBits(entry, image, options, path);
  const ChosenCompression chosen = ChooseCompression(entry, image, options, path);
  const int level = chosen.level.value_or(kPngDefaultLevel);
  // Declared before writer, so it is destroyed after the libpng structure that writes to it.
  CheckedOutput file(path);
  if (!file.opened()) throw Error("cannot write " + Quoted(path) + ": " + std::strerror(errno));
  Writer writer;
  PngState& s = writer.state();
  s.output = &file;
  const auto fail = [&](const char* fallback) {
    const std::string failure = file.failure();
    return Error("cannot write " + Quoted(path) + ": " + (failure.empty() ? Reason(s, fallback) : failure));
  };
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, &OnError, &OnWarning);
  if (s.png) s.info = png_create_info_struct(s.png);
  if (!s.png || !s.info) throw Error("cannot write " + Quoted(path) + ": out of memory");
  if (!WriteHeader(&s, png_uint_32(image.width), png_uint_32(image.height), bits == 8 ? 8 : 16,
                   image.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, level))
    throw fail("cannot write the header");
  if (options.embed_profile && !image.icc.empty() && image.icc.size() < UINT32_MAX)
    if (!SetIcc(&s, image.icc.data(), png_uint_32(image.icc.size()))) throw fail("cannot write the ICC profile");
  png_unknown_chunk cicp{};
  if (image.cicp) {
    std::memcpy(cicp.name, kCicpName, 5);
    cicp.data = const_cast<png_bytep>(image.cicp->data());
    cicp.size = 4;
    // Places the chunk straight after the header, for cICP must come before PLTE and IDAT.
    cicp.location = PNG_HAVE_IHDR;
    if (!SetCicp(&s, &cicp)) throw fail("cannot write the cICP chunk");
  }
  png_time time{};
  if (ParseDate(OutputDate(image), time) && !SetTime(&s, &time)) throw fail("cannot write the time");
  std::vector<std::string> keys, values;
  if (image.metadata) {
    for (const FileAttribute& a : image.metadata->attributes) {
      if (a.base != FileAttribute::Base::kString || a.strings.empty() || a.name == "DateTime" || a.name == "ResolutionUnit") continue;
      const std::string key = KeyOfAttributeName(a.name);
      // Names that PNG does not allow as keys are dropped silently rather than failing the write.
      if (!IsKey(key)) continue;
      keys.push_back(key);
      values.push_back(a.strings[0]);
    }
    const FileAttribute* x = image.metadata->Find("XResolution");
    const FileAttribute* y = image.metadata->Find("YResolution");
    const std::string unit = Lower(image.metadata->Text("ResolutionUnit"));
    if (x && y && x->Number() && y->Number() && (unit == "in" || unit == "inch" || unit == "cm")) {
      // 300 per inch is 300 / 0.0254 + 0.5, cut to 11811 per metre; 118 per centimetre is 11800.
      // Any other unit writes no pHYs.
      const double per_meter = unit == "cm" ? 100.0 : 1.0 / 0.0254;
      if (!SetResolution(&s, png_uint_32(*x->Number() * per_meter + 0.5), png_uint_32(*y->Number() * per_meter + 0.5)))
        throw fail("cannot write the resolution");
    }
  }
  // Pointers are taken only now that keys and values have stopped growing: growth can move the
  // strings and would leave key and text dangling. Both vectors must live until SetText returns.
  std::vector<png_text> texts(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    texts[i].compression = values[i].size() > 1024 ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE;
    texts[i].key = keys[i].data();
    texts[i].text = values[i].data();
    texts[i].text_length = values[i].size();
  }
  if (!texts.empty() && !SetText(&s, texts.data(), int(texts.size()))) throw fail("cannot write the text");
  // Everything set so far goes out here. The profile and cICP must stand ahead of the pixels, so
  // no call that sets them may follow.
  if (!WriteInfo(&s, bits != 8)) throw fail("write failed");

  const int32_t band = BandRows(image.height, image.RowBytes(), 1);
  const FileSamplesOfRows to_file(image, bits, band);
  const std::size_t file_row = std::size_t(image.width) * std::size_t(image.channels) * (bits == 8 ? 1 : 2);
  std::vector<png_bytep> pointers(static_cast<std::size_t>(band));
  for (int32_t y = 0; y < image.height; y += band) {
    const int32_t n = std::min(band, image.height - y);
    // libpng's interface wants non-const rows but copies each into its own buffer before changing
    // it. Bands are asked for in order, each once.
    auto* rows = static_cast<uint8_t*>(const_cast<void*>(to_file(source(y, n), n)));
    for (int32_t i = 0; i < n; ++i) pointers[std::size_t(i)] = rows + std::size_t(i) * file_row;
    if (!WriteRows(&s, pointers.data(), png_uint_32(n))) throw fail("write failed");
  }
  if (!WriteEnd(&s)) throw fail("write failed");
  // Closing can still fail after the writes succeeded, so its result is checked as well. An
  // earlier throw skips this call and leaves the file to CheckedOutput's destructor.
  if (const std::string failure = file.Close(); !failure.empty()) throw Error("cannot write " + Quoted(path) + ": " + failure);
}

}  // namespace tintwell::studio::png
