// Image files on OpenImageIO: every format the tool does not read and write with a library of its
// own. Built into libtintwell_images.so, which tintwell loads on the first file of such a format it
// touches, and linked directly into the tests.
#include "tools/studio/images/OiioFiles.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <Imath/half.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>

#include "platform/kro/KROProcs.h"
#include "tools/studio/base/Text.h"
#include "tools/studio/base/WorkPool.h"
#include "tools/studio/images/FileMetadata.h"
#include "tools/studio/images/FileParts.h"
#include "tools/studio/images/FilmHeaders.h"
#include "tools/studio/images/FormatTable.h"
#include "tools/studio/images/Pixels.h"

namespace tintwell::studio::oiio {
namespace {

using namespace format_table;

// OpenImageIO's formats by extension, "name:ext,ext;name:ext" as it lists them.
std::vector<std::pair<std::string, std::vector<std::string>>> LibraryExtensions() {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  const std::string list = OIIO::get_string_attribute("extension_list");
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = std::min(list.find(';', start), list.size());
    const std::string item = list.substr(start, end - start);
    const std::size_t colon = item.find(':');
    if (colon != std::string::npos) {
      std::vector<std::string> exts;
      std::size_t s = colon + 1;
      while (s <= item.size()) {
        const std::size_t e = std::min(item.find(',', s), item.size());
        if (e > s) exts.push_back(Lower(item.substr(s, e - s)));
        s = e + 1;
      }
      out.emplace_back(item.substr(0, colon), std::move(exts));
    }
    start = end + 1;
  }
  return out;
}

bool LibraryKnowsExtension(const std::string& ext) {
  static const auto formats = LibraryExtensions();
  for (const auto& [name, exts] : formats)
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) return true;
  return false;
}

// The library's error text as one line: its last line, without the trailing period.
std::string OneLine(std::string text, const char* fallback) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (const std::size_t nl = text.rfind('\n'); nl != std::string::npos) text = text.substr(nl + 1);
  while (!text.empty() && (text.back() == '.' || std::isspace(static_cast<unsigned char>(text.back())))) text.pop_back();
  return text.empty() ? fallback : text;
}

// The library's message names the file in its own way; messages name it once, first.
std::string WithoutPath(std::string text, const std::filesystem::path& path) {
  for (const std::string& name : {"\"" + path.string() + "\"", "'" + path.string() + "'", path.string()})
    for (std::size_t at; !name.empty() && (at = text.find(name)) != std::string::npos;) text.erase(at, name.size());
  // What naming the file left at the start: ": ", spaces.
  const std::size_t start = text.find_first_not_of(": \t");
  return start == std::string::npos ? std::string() : text.substr(start);
}

// Readers and writers given back with their last error taken: the library keeps an error it was not
// asked for past the object's life.
struct TakeErrorsAndDelete {
  template <class T>
  void operator()(T* object) const {
    if (!object) return;
    (void)object->geterror();
    delete object;
  }
};
using InputPtr = std::unique_ptr<OIIO::ImageInput, TakeErrorsAndDelete>;
using OutputPtr = std::unique_ptr<OIIO::ImageOutput, TakeErrorsAndDelete>;

// Settles the library's global threads once: its own pool has no threads until a job gives TIFF
// files some (SetFileThreads), and its OpenEXR reads and writes use the OpenEXR thread provider the
// job installs.
void ConfigureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    OIIO::attribute("threads", 1);
    // Never resizing OpenEXR's global pool: the job's provider stays in place.
    OIIO::attribute("exr_threads", -1);
  });
}

// The threads of SetFileThreads. OpenImageIO's TIFF reader decompresses the strips of one read in
// parallel on the library's global pool whatever the reader's own threads() say, and its writer
// compresses the strips of one write_scanlines or write_image call in parallel there when the
// writer's threads() are not 1 (deflate only; LZW and PackBits stay on the calling thread): the pool's
// size, set by the global "threads" attribute, is what bounds both. That pool serves nothing else of
// ours (readers and writers of other formats keep threads(1), OpenEXR has the job's provider).
std::mutex g_file_threads_mutex;
std::atomic<int> g_file_threads{1};

// The threads the writer of that format is given: the job's share for TIFF, else its own thread.
int FileThreads(const FormatEntry& entry) {
  return entry.format == FileFormat::kTiff ? g_file_threads.load() : 1;
}

// libpng prints its errors to stderr itself, besides handing them to the library, whose message the
// tool reports: while PNG files are read or written, stderr that is no terminal (a log, a pipe, a
// farm's output) goes to a scratch file, and when the last such call ends whatever other threads wrote
// meanwhile is passed on without libpng's own lines, so that a failure stays one line and no other
// message is lost. On a terminal the progress bar draws meanwhile, so stderr stays.
class QuietStderr {
 public:
  explicit QuietStderr(bool wanted) : active_(wanted && !isatty(STDERR_FILENO)) {
    if (!active_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (users_++ == 0) {
      std::fflush(stderr);
      saved_ = dup(STDERR_FILENO);
      scratch_ = memfd_create("tintwell-stderr", MFD_CLOEXEC);
      if (saved_ >= 0 && scratch_ >= 0 && dup2(scratch_, STDERR_FILENO) >= 0) return;
      if (scratch_ >= 0) close(scratch_);
      if (saved_ >= 0) close(saved_);
      saved_ = scratch_ = -1;
    }
  }
  ~QuietStderr() {
    if (!active_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (--users_ != 0 || saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(scratch_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, std::size_t(n));
      at += n;
    }
    close(scratch_);
    scratch_ = -1;
    std::string kept;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end + 1;
      if (text.compare(start, 7, "libpng ") != 0) kept.append(text, start, end - start);
      start = end;
    }
    for (std::size_t done = 0; done < kept.size();) {
      const ssize_t n = write(STDERR_FILENO, kept.data() + done, kept.size() - done);
      if (n <= 0) break;
      done += std::size_t(n);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  const bool active_;
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline int saved_ = -1;
  static inline int scratch_ = -1;
};

// Attributes that describe the file's layout, compression or color: the output sets its own.
bool IsLayoutOrColor(const std::string& name) {
  static const char* const kExact[] = {
      "icc_profile", "iccprofile", "chromaticities", "compression", "compressionquality", "planarconfig",
      "oiio:bitspersample", "oiio:colorspace", "oiio:gamma", "oiio:unassociatedalpha", "oiio:subimages",
      "oiio:movie", "oiio:borderColor", "exif:colorspace", "dpx:transfer", "dpx:colorimetric", "dpx:packing",
      "dpx:imagedescriptor", "dpx:endoflinepadding", "dpx:endofimagepadding", "dpx:version", "dpx:signal",
      "dpx:dittokey", "dpx:highdata", "dpx:lowdata", "dpx:highquantity", "dpx:lowquantity", "dpx:encoding",
      "jpeg:subsampling", "jpeg:colorspace", "jpeg:progressive", "png:compressionlevel", "software"};
  static const char* const kPrefixes[] = {"tiff:", "openexr:", "oiio:", "thumbnail_", "heif:", "webp:", "png:",
                                          "cineon:", "jpeg2000:", "targa:", "bmp:"};
  const std::string lower = Lower(name);
  for (const char* e : kExact)
    if (lower == Lower(e)) return true;
  for (const char* p : kPrefixes)
    if (lower.rfind(p, 0) == 0) return true;
  return false;
}

SampleType SampleTypeOf(const OIIO::TypeDesc& format, const std::filesystem::path& path) {
  switch (format.basetype) {
    case OIIO::TypeDesc::UINT8: return SampleType::kU8;
    case OIIO::TypeDesc::UINT16: return SampleType::kU16;
    case OIIO::TypeDesc::HALF: return SampleType::kF16;
    case OIIO::TypeDesc::FLOAT:
    case OIIO::TypeDesc::DOUBLE: return SampleType::kF32;
    default: break;
  }
  const bool is_signed = format.basetype == OIIO::TypeDesc::INT8 || format.basetype == OIIO::TypeDesc::INT16 ||
                         format.basetype == OIIO::TypeDesc::INT32 || format.basetype == OIIO::TypeDesc::INT64;
  throw Error("unsupported format: " + Quoted(path) + " has " + std::to_string(format.size() * 8) +
                 "-bit samples of " + (is_signed ? "signed" : "unsigned") +
                 " integers (8-, 10-, 12- and 16-bit unsigned integers, half and float are read)");
}

int ChannelNamed(const OIIO::ImageSpec& spec, const char* name) {
  for (int c = 0; c < spec.nchannels; ++c)
    if (spec.channel_name(c) == name) return c;
  return -1;
}

// Where the color channels are in the file: R, G, B (or one gray channel) and alpha.
struct ChannelPlan {
  int color[3] = {0, 1, 2};
  int alpha = -1;
  bool gray = false;
};

ChannelPlan PlanChannels(const OIIO::ImageSpec& spec, const std::filesystem::path& path) {
  ChannelPlan plan;
  const auto unsupported = [&](const std::string& what) {
    return Error("unsupported format: " + Quoted(path) + " " + what);
  };
  const int photometric = spec.get_int_attribute("tiff:PhotometricInterpretation", -1);
  const std::string color_space = Lower(std::string(spec.get_string_attribute("tiff:ColorSpace")) +
                                        std::string(spec.get_string_attribute("jpeg:ColorSpace")));
  if (photometric == 5 || color_space.find("cmyk") != std::string::npos ||
      (ChannelNamed(spec, "C") >= 0 && ChannelNamed(spec, "M") >= 0 && ChannelNamed(spec, "K") >= 0))
    throw unsupported("is a CMYK image (photometric 5); RGB and grayscale images are read");
  const int r = ChannelNamed(spec, "R"), g = ChannelNamed(spec, "G"), b = ChannelNamed(spec, "B");
  plan.alpha = spec.alpha_channel >= 0 && spec.alpha_channel < spec.nchannels ? spec.alpha_channel : ChannelNamed(spec, "A");
  if (r >= 0 && g >= 0 && b >= 0) {
    plan.color[0] = r, plan.color[1] = g, plan.color[2] = b;
  } else if (const int y = ChannelNamed(spec, "Y"); y >= 0 && (spec.nchannels <= 2 || r < 0)) {
    plan.gray = true;
    plan.color[0] = plan.color[1] = plan.color[2] = y;
  } else if (spec.nchannels == 1 || (spec.nchannels == 2 && plan.alpha == 1)) {
    plan.gray = true;
    plan.color[0] = plan.color[1] = plan.color[2] = 0;
  } else if (spec.nchannels >= 3) {
    // Unnamed channels: the first three are the color.
  } else {
    throw unsupported("has " + std::to_string(spec.nchannels) + " channels and no R, G, B or Y channel");
  }
  return plan;
}

// The library's type of samples held in memory as `type` (half samples are held as float).
OIIO::TypeDesc MemoryType(SampleType type) {
  return type == SampleType::kU8 ? OIIO::TypeDesc::UINT8 : type == SampleType::kU16 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::FLOAT;
}

// Reads channels [first, first + count) of rows [y0, y1) of a scanline file as it stores them, rows
// packed, into `data`: straight from the library's decoder, without the copy its converting reads make.
bool ReadNative(OIIO::ImageInput& in, int first, int count, int32_t y0, int32_t y1, void* data) {
  const OIIO::ImageSpec& spec = in.spec();
  WaitScope wait;   // OpenEXR's line buffers decompress on the job's pool meanwhile
  return in.read_native_scanlines(0, 0, spec.y + y0, spec.y + y1, spec.z, first, first + count, data);
}

// The one type the channels [first, first + count) are stored in; UNKNOWN when they differ.
OIIO::TypeDesc NativeType(const OIIO::ImageSpec& spec, int first, int count) {
  if (spec.channelformats.empty()) return spec.format;
  const OIIO::TypeDesc type = spec.channelformats[std::size_t(first)];
  for (int c = first; c < first + count; ++c)
    if (spec.channelformats[std::size_t(c)] != type) return OIIO::TypeDesc::UNKNOWN;
  return type;
}

// Rows [y0, y1) of the file into `data`, packed in the layout `image` describes (its size, channels and
// sample type). Tiled files are read whole only (y0 = 0, y1 = the height): the library assembles them.
void ReadPixels(OIIO::ImageInput& in, const std::filesystem::path& path, const ChannelPlan& plan, const Image& image,
                uint8_t* data, int32_t y0, int32_t y1) {
  const OIIO::ImageSpec& spec = in.spec();
  const int32_t rows = y1 - y0;
  const OIIO::TypeDesc memory = MemoryType(image.type);
  const std::size_t sample = Image::SampleBytes(image.type);
  const std::size_t row_bytes = image.RowBytes();
  const auto fail = [&](const char* fallback) {
    return Error("cannot read " + Quoted(path) + ": " + OneLine(WithoutPath(in.geterror(), path), fallback));
  };
  (void)in.geterror();   // what opening left: only the read's own errors count below
  const int gray_channels = plan.alpha >= 0 ? 2 : 1;
  const bool in_order = plan.gray ? plan.alpha < 0 || plan.alpha == plan.color[0] + 1
                                  : plan.color[1] == plan.color[0] + 1 && plan.color[2] == plan.color[0] + 2 &&
                                        (plan.alpha < 0 || plan.alpha == plan.color[0] + 3);
  const int first = plan.color[0];
  const int count = plan.gray ? gray_channels : image.channels;
  const bool tiled = spec.tile_width != 0;
  // Tiled files go through the library's converting read, which assembles the tiles.
  const OIIO::TypeDesc native = in_order && !tiled ? NativeType(spec, first, count) : OIIO::TypeDesc::UNKNOWN;
  bool packed = false;   // rows packed one after the other rather than at the image's row starts
  if (in_order && native == memory) {
    packed = true;
    // The file's channels in the image's order and type: decoded straight into place.
    if (!ReadNative(in, first, count, y0, y1, data)) throw fail("damaged image data");
  } else if (in_order && native == OIIO::TypeDesc::HALF && memory == OIIO::TypeDesc::FLOAT) {
    // Half samples decoded into a buffer the thread keeps for its next band, then widened to float on
    // the job's threads.
    const std::size_t per_row = std::size_t(image.width) * std::size_t(count);
    thread_local std::vector<Imath::half> halves;
    halves.resize(per_row * std::size_t(rows));
    if (!ReadNative(in, first, count, y0, y1, halves.data())) throw fail("damaged image data");
    const Imath::half* const src = halves.data();
    float* const dst = reinterpret_cast<float*>(data);
    const std::size_t dst_row = row_bytes / sizeof(float);
    ParallelRows(std::size_t(rows), [&](std::size_t begin, std::size_t end) {
      for (std::size_t y = begin; y < end; ++y)
        for (std::size_t i = 0; i < per_row; ++i) dst[y * dst_row + i] = float(src[y * per_row + i]);
    });
  } else if (in_order) {
    // Another sample type (or channels of several): the library converts while it reads.
    WaitScope wait;
    const bool ok = tiled ? in.read_image(0, 0, first, first + count, memory, data, OIIO::stride_t(count * sample),
                                          OIIO::stride_t(row_bytes))
                          : in.read_scanlines(0, 0, spec.y + y0, spec.y + y1, spec.z, first, first + count, memory, data,
                                              OIIO::stride_t(count * sample), OIIO::stride_t(row_bytes));
    if (!ok) throw fail("damaged image data");
  } else {
    // Channels in another order: all of them in a buffer, then each to its place.
    const std::size_t pixel = std::size_t(spec.nchannels) * sample;
    thread_local std::vector<uint8_t> all;
    all.resize(pixel * std::size_t(image.width) * std::size_t(rows));
    {
      WaitScope wait;
      const bool ok = tiled ? in.read_image(0, 0, 0, spec.nchannels, memory, all.data())
                            : in.read_scanlines(0, 0, spec.y + y0, spec.y + y1, spec.z, 0, spec.nchannels, memory,
                                                all.data());
      if (!ok) throw fail("damaged image data");
    }
    const int picks[4] = {plan.color[0], plan.color[1], plan.color[2], plan.alpha};
    const int out_channels = plan.gray ? gray_channels : image.channels;
    for (int32_t y = 0; y < rows; ++y) {
      uint8_t* dst = data + std::size_t(y) * row_bytes;
      const uint8_t* src = all.data() + std::size_t(y) * std::size_t(image.width) * pixel;
      for (int32_t x = 0; x < image.width; ++x)
        for (int c = 0; c < out_channels; ++c) {
          const int from = plan.gray ? (c == 0 ? picks[0] : picks[3]) : picks[c];
          std::memcpy(dst + (std::size_t(x) * out_channels + c) * sample, src + std::size_t(x) * pixel + from * sample, sample);
        }
    }
  }
  // Some readers report damaged data (a strip cut short) only as an error message.
  if (in.has_error()) throw fail("damaged image data");
  if (const std::string error = in.geterror(); !error.empty())
    throw Error("cannot read " + Quoted(path) + ": " + OneLine(WithoutPath(error, path), "damaged image data"));
  if (plan.gray) {
    // Gray rows were read packed (or, out of order, at the rows' starts): widened in place from the
    // last row backwards, each row from its end, so that no sample is overwritten before it moves.
    const std::size_t packed_row = std::size_t(image.width) * std::size_t(gray_channels) * sample;
    for (int32_t y = rows - 1; y >= 0; --y) {
      uint8_t* row = data + std::size_t(y) * row_bytes;
      if (packed) std::memmove(row, data + std::size_t(y) * packed_row, packed_row);
      ExpandGrayRow(row, image.width, gray_channels, sample);
    }
  }
}


// The rows of one strip (TIFF) or line block (OpenEXR, whose largest blocks hold 256 lines).
int32_t StripRows(const OIIO::ImageSpec& spec, const FormatEntry* entry) {
  if (const int strip = spec.get_int_attribute("tiff:RowsPerStrip", 0); strip > 0) return strip;
  if (entry && entry->format == FileFormat::kExr) return 256;
  return 1;
}

// Attributes between the library's form and the one every backend shares (FileMetadata.h).
constexpr std::pair<OIIO::TypeDesc::BASETYPE, FileAttribute::Base> kBases[] = {
    {OIIO::TypeDesc::UINT8, FileAttribute::Base::kUInt8},   {OIIO::TypeDesc::INT8, FileAttribute::Base::kInt8},
    {OIIO::TypeDesc::UINT16, FileAttribute::Base::kUInt16}, {OIIO::TypeDesc::INT16, FileAttribute::Base::kInt16},
    {OIIO::TypeDesc::UINT32, FileAttribute::Base::kUInt32}, {OIIO::TypeDesc::INT32, FileAttribute::Base::kInt32},
    {OIIO::TypeDesc::UINT64, FileAttribute::Base::kUInt64}, {OIIO::TypeDesc::INT64, FileAttribute::Base::kInt64},
    {OIIO::TypeDesc::HALF, FileAttribute::Base::kHalf},     {OIIO::TypeDesc::FLOAT, FileAttribute::Base::kFloat},
    {OIIO::TypeDesc::DOUBLE, FileAttribute::Base::kDouble}, {OIIO::TypeDesc::STRING, FileAttribute::Base::kString}};
constexpr std::pair<OIIO::TypeDesc::VECSEMANTICS, FileAttribute::Meaning> kMeanings[] = {
    {OIIO::TypeDesc::NOSEMANTICS, FileAttribute::Meaning::kPlain}, {OIIO::TypeDesc::COLOR, FileAttribute::Meaning::kColor},
    {OIIO::TypeDesc::POINT, FileAttribute::Meaning::kPoint},       {OIIO::TypeDesc::VECTOR, FileAttribute::Meaning::kVector},
    {OIIO::TypeDesc::NORMAL, FileAttribute::Meaning::kNormal},     {OIIO::TypeDesc::TIMECODE, FileAttribute::Meaning::kTimeCode},
    {OIIO::TypeDesc::KEYCODE, FileAttribute::Meaning::kKeyCode},   {OIIO::TypeDesc::RATIONAL, FileAttribute::Meaning::kRational},
    {OIIO::TypeDesc::BOX, FileAttribute::Meaning::kBox}};

std::optional<FileAttribute> ToAttribute(const OIIO::ParamValue& p) {
  const OIIO::TypeDesc type = p.type();
  FileAttribute a;
  a.name = p.name().string();
  bool known = false;
  for (const auto& [library, ours] : kBases)
    if (type.basetype == library) a.base = ours, known = true;
  if (!known) return std::nullopt;
  for (const auto& [library, ours] : kMeanings)
    if (type.vecsemantics == library) a.meaning = ours;
  a.aggregate = uint8_t(type.aggregate);
  a.array = type.arraylen != 0;
  a.count = p.nvalues() * std::max(1, type.arraylen);
  if (a.base == FileAttribute::Base::kString) {
    for (int i = 0; i < a.count * int(type.aggregate); ++i) a.strings.push_back(p.get<OIIO::ustring>(i).string());
  } else {
    const auto* bytes = static_cast<const uint8_t*>(p.data());
    a.bytes.assign(bytes, bytes + std::size_t(p.nvalues()) * type.size());
  }
  return a;
}

void SetAttribute(OIIO::ImageSpec& spec, const FileAttribute& a) {
  OIIO::TypeDesc::BASETYPE base = OIIO::TypeDesc::UNKNOWN;
  OIIO::TypeDesc::VECSEMANTICS meaning = OIIO::TypeDesc::NOSEMANTICS;
  for (const auto& [library, ours] : kBases)
    if (a.base == ours) base = library;
  for (const auto& [library, ours] : kMeanings)
    if (a.meaning == ours) meaning = library;
  const OIIO::TypeDesc type(base, OIIO::TypeDesc::AGGREGATE(a.aggregate), meaning, a.array ? a.count : 0);
  if (a.base == FileAttribute::Base::kString) {
    std::vector<OIIO::ustring> strings;
    for (const std::string& text : a.strings) strings.emplace_back(text);
    if (strings.size() != a.Values()) return;
    spec.attribute(a.name, type, strings.data());
  } else if (a.bytes.size() == a.Values() * FileAttribute::BaseBytes(a.base)) {
    spec.attribute(a.name, type, a.bytes.data());
  }
}

void TakeMetadata(const OIIO::ImageSpec& spec, const char* format_name, const std::filesystem::path& path, Image& image) {
  image.icc.clear();
  image.chromaticities.reset();
  image.color_fields = {};
  if (const OIIO::ParamValue* icc = spec.find_attribute("ICCProfile"); icc && icc->type().basetype == OIIO::TypeDesc::UINT8) {
    const auto* bytes = static_cast<const uint8_t*>(icc->data());
    image.icc.assign(bytes, bytes + icc->type().size());
  }
  if (const OIIO::ParamValue* c = spec.find_attribute("chromaticities", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 8))) {
    std::array<float, 8> xy;
    std::memcpy(xy.data(), c->data(), sizeof xy);
    image.chromaticities = xy;
  }
  image.color_fields.transfer = std::string(spec.get_string_attribute("dpx:Transfer"));
  image.color_fields.colorimetric = std::string(spec.get_string_attribute("dpx:Colorimetric"));
  auto metadata = std::make_shared<FileMetadata>();
  metadata->source_bits = image.bits;
  if (!spec.find_attribute("DateTime")) metadata->file_date = FileDate(path);
  metadata->source_format = format_name ? format_name : "";
  // "zip", or "zip:4" where the reader knows the level.
  const std::string compression = Lower(std::string(spec.get_string_attribute("compression")));
  const std::size_t colon = compression.find(':');
  metadata->compression = compression.substr(0, colon);
  if (colon != std::string::npos) {
    int level = 0;
    const char* begin = compression.data() + colon + 1;
    const char* end = compression.data() + compression.size();
    if (const auto [stop, ec] = std::from_chars(begin, end, level); ec == std::errc() && stop == end && begin != end)
      metadata->compression_level = level;
  }
  for (const OIIO::ParamValue& p : spec.extra_attribs)
    if (!IsLayoutOrColor(p.name().string()))
      if (std::optional<FileAttribute> a = ToAttribute(p)) metadata->attributes.push_back(std::move(*a));
  image.metadata = std::move(metadata);
}

// ---- Writing ------------------------------------------------------------------------------------

OIIO::TypeDesc FileType(int bits) {
  switch (bits) {
    case 8: return OIIO::TypeDesc::UINT8;
    case 10:
    case 12:
    case 16: return OIIO::TypeDesc::UINT16;
    case kHalfBits: return OIIO::TypeDesc::HALF;
    default: return OIIO::TypeDesc::FLOAT;
  }
}

// The chromaticities of an output profile, when it is a matrix-shaper one.
std::optional<std::array<float, 8>> ProfileChromaticities(const std::vector<uint8_t>& icc) {
  if (icc.empty() || icc.size() > UINT32_MAX) return std::nullopt;
  KROProfile profile = nullptr;
  if (KRO_MakeBufferProfileProc2(&profile, icc.data(), uint32_t(icc.size())) != kKRO_Err_None || !profile)
    return std::nullopt;
  corvane::kro::Chromaticities c;
  const KRO_Error err = corvane::kro::ProfileChromaticities(profile, &c);
  KRO_UnReferenceProfileProc2(profile);
  if (err != kKRO_Err_None) return std::nullopt;
  return std::array<float, 8>{float(c.red_x),  float(c.red_y),  float(c.green_x), float(c.green_y),
                              float(c.blue_x), float(c.blue_y), float(c.white_x), float(c.white_y)};
}

// The output file, for the writers that take one: every write is checked, so that a full disk or a
// file size limit fails the write instead of leaving a short file behind (the writers themselves do
// not all look at what their writes return).
class CheckedFile final : public OIIO::Filesystem::IOFile {
 public:
  explicit CheckedFile(const std::filesystem::path& path) : IOFile(path.string(), Write) {}
  size_t write(const void* buf, size_t size) override { return Check(IOFile::write(buf, size), size); }
  size_t pwrite(const void* buf, size_t size, int64_t offset) override {
    return Check(IOFile::pwrite(buf, size, offset), size);
  }
  // The first failure, as the system named it; empty when every write went through.
  std::string Failure() {
    if (failure_.empty() && handle() && std::fflush(handle()) != 0) failure_ = std::strerror(errno);
    return failure_;
  }

 private:
  size_t Check(size_t written, size_t size) {
    if (written != size && failure_.empty()) failure_ = errno ? std::strerror(errno) : "write failed";
    return written;
  }
  std::string failure_;
};

// The DPX writer records the name it was opened with in the header's file-name field: the temporary
// name of an atomic write, a random string that would make every run's file differ and name a file
// that never exists. The field is optional, so it is left empty.
void ClearDpxFileName(const std::filesystem::path& path) {
  constexpr off_t kFileNameOffset = 36;
  constexpr std::size_t kFileNameBytes = 100;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw Error("cannot write " + Quoted(path) + ": " + std::strerror(errno));
  const char zeros[kFileNameBytes] = {};
  const bool ok = ::pwrite(fd, zeros, kFileNameBytes, kFileNameOffset) == ssize_t(kFileNameBytes);
  const int saved = errno;
  ::close(fd);
  if (!ok) throw Error("cannot write " + Quoted(path) + ": " + std::strerror(saved));
}

// Rows of every strip of a TIFF output, as OpenImageIO makes them by default, given so that a write of
// whole strips is known: the writer compresses in parallel only the strips of one call that starts at
// a strip and covers whole strips, so rows go to it in bands of a multiple of this, and of at least
// this times FileThreads rows to keep every thread busy.
constexpr int kTiffStripRows = 32;

// OpenEXR's frame rate (FramesPerSecond, a rational) and DPX's (dpx:FrameRate, a float) are one
// field: an output of the other format gets it in its own form. The DPX header's transfer and
// colorimetric fields are the image's own where it has them (an output in printing density says so).
void WriteFrameRate(OIIO::ImageSpec& spec, const FormatEntry& entry, const Image& image) {
  if (entry.format == FileFormat::kDpx) {
    if (!image.color_fields.transfer.empty()) spec.attribute("dpx:Transfer", image.color_fields.transfer);
    if (!image.color_fields.colorimetric.empty()) spec.attribute("dpx:Colorimetric", image.color_fields.colorimetric);
  }
  if (!image.metadata) return;
  const FileMetadata& m = *image.metadata;
  if (entry.format == FileFormat::kDpx && !spec.find_attribute("dpx:FrameRate")) {
    const FileAttribute* fps = m.Find("FramesPerSecond");
    if (fps && fps->meaning == FileAttribute::Meaning::kRational && fps->Values() >= 2 && fps->Number(1) && *fps->Number(1) != 0)
      spec.attribute("dpx:FrameRate", float(*fps->Number(0) / *fps->Number(1)));
  }
  if (entry.format == FileFormat::kExr && !spec.find_attribute("FramesPerSecond")) {
    if (const auto rate = RationalFrameRate(m)) {
      const int32_t value[2] = {rate->first, rate->second};
      spec.attribute("FramesPerSecond", OIIO::TypeRational, value);
    }
  }
}

// The compression of the output file (ChooseCompression) as the library takes it. Lossy JPEG, WebP
// and HEIF take --quality.
void SetCompression(OIIO::ImageSpec& spec, const FormatEntry& entry, const Image& image, const WriteOptions& options,
                    const std::filesystem::path& path) {
  const ChosenCompression chosen = ChooseCompression(entry, image, options, path);
  const CompressionEntry* c = chosen.entry;
  const std::optional<int> level = chosen.level;
  switch (entry.format) {
    case FileFormat::kPng: spec.attribute("png:compressionLevel", level.value_or(kPngDefaultLevel)); break;
    case FileFormat::kJpeg:
    case FileFormat::kWebp:
    case FileFormat::kHeif:
      spec.attribute("Compression", std::string(entry.format == FileFormat::kJpeg ? "jpeg:" : "") + std::to_string(options.quality));
      spec.attribute("CompressionQuality", options.quality);
      break;
    default:
      // Formats that only write uncompressed files (DPX, BMP) are left as their writers make them.
      if (c && !(c->is_default && std::strcmp(c->name, "none") == 0))
        spec.attribute("compression", std::string(c->library) + (level ? ":" + std::to_string(*level) : ""));
      break;
  }
  if (entry.format == FileFormat::kTiff) spec.attribute("tiff:RowsPerStrip", kTiffStripRows);
}

void WriteWithLibrary(const std::filesystem::path& path, const FormatEntry& entry, const Image& image,
                      const WriteOptions& options, const RowsSource& source) {
  CheckWritable(entry, image, options, path);
  const int bits = FileBits(entry, image, options, path);
  OIIO::ImageSpec spec(image.width, image.height, image.channels, FileType(bits));
  spec.channelnames = image.channels == 4 ? std::vector<std::string>{"R", "G", "B", "A"} : std::vector<std::string>{"R", "G", "B"};
  spec.alpha_channel = image.channels == 4 ? 3 : -1;
  if (image.metadata)
    for (const FileAttribute& a : image.metadata->attributes) SetAttribute(spec, a);
  // The library's DPX writer swaps the header's width and height for the transposed orientations (5
  // to 8) while it takes the rows as given, which would leave the image scrambled in the file: a DPX
  // output keeps only an orientation its rows can have.
  if (entry.format == FileFormat::kDpx && spec.get_int_attribute("Orientation", 1) > 4) spec.erase_attribute("Orientation");
  // The TIFF and OpenEXR writers stamp the time of writing on a file without a date: it gets its
  // input's date instead (OutputDate), so that the same work writes the same bytes on every run.
  if (!spec.find_attribute("DateTime")) spec.attribute("DateTime", OutputDate(image));
  // Samples as they are: the library neither multiplies nor divides by alpha.
  spec.attribute("oiio:UnassociatedAlpha", 1);
  if (bits == 10 || bits == 12 || bits == 8 || bits == 16) spec.attribute("oiio:BitsPerSample", bits);
  // The TIFF writer widens half samples to float unless told to keep them.
  if (bits == kHalfBits && entry.format == FileFormat::kTiff) spec.attribute("tiff:half", 1);
  SetCompression(spec, entry, image, options, path);
  if (options.embed_profile && !image.icc.empty()) {
    if (entry.icc) spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(image.icc.size())), image.icc.data());
    if (entry.format == FileFormat::kExr)
      if (const auto xy = ProfileChromaticities(image.icc))
        spec.attribute("chromaticities", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 8), xy->data());
  }
  WriteFrameRate(spec, entry, image);

  const QuietStderr quiet(entry.format == FileFormat::kPng);
  OutputPtr out(OIIO::ImageOutput::create(entry.oiio_name).release());
  const auto fail = [&](const std::string& text, const char* fallback) {
    return Error("cannot write " + Quoted(path) + ": " + OneLine(WithoutPath(text, path), fallback));
  };
  if (!out) throw fail(OIIO::geterror(), "this build cannot write the format");
  out->threads(FileThreads(entry));
  std::unique_ptr<CheckedFile> file;
  if (out->supports("ioproxy")) {
    file = std::make_unique<CheckedFile>(path);
    if (!file->opened()) throw Error("cannot write " + Quoted(path) + ": " + std::strerror(errno));
    out->set_ioproxy(file.get());
  }
  if (!out->open(path.string(), spec)) throw fail(out->geterror(), "cannot create the file");

  const int32_t band = BandRows(image.height, image.RowBytes(), StripRows(out->spec(), &entry));
  // Each band as the library takes it: the source's rows as they are, or their samples converted on
  // the job's threads (FileSamplesOfRows).
  const FileSamplesOfRows to_file(image, bits, band);
  const OIIO::TypeDesc band_type = to_file.half()               ? OIIO::TypeDesc::HALF
                                   : to_file.sample_bytes() == 1 ? OIIO::TypeDesc::UINT8
                                   : to_file.sample_bytes() == 2 ? OIIO::TypeDesc::UINT16
                                                                 : OIIO::TypeDesc::FLOAT;
  bool ok = true;
  for (int32_t y = 0; ok && y < image.height; y += band) {
    const int32_t n = std::min(band, image.height - y);
    const void* data = to_file(source(y, n), n);
    WaitScope wait;   // OpenEXR line buffers and TIFF strips compress on the job's threads meanwhile
    ok = out->write_scanlines(y, y + n, 0, band_type, data);
  }
  // A write the system refused (a full disk) says so in the system's words, not the writer's.
  const auto system_failure = [&]() -> std::string { return file ? file->Failure() : std::string(); };
  if (!ok) {
    const std::string error = out->geterror();
    out->close();
    if (const std::string failure = system_failure(); !failure.empty())
      throw Error("cannot write " + Quoted(path) + ": " + failure);
    throw fail(error, "write failed");
  }
  if (!out->close()) {
    if (const std::string failure = system_failure(); !failure.empty())
      throw Error("cannot write " + Quoted(path) + ": " + failure);
    throw fail(out->geterror(), "write failed");
  }
  if (file)
    if (const std::string failure = file->Failure(); !failure.empty())
      throw Error("cannot write " + Quoted(path) + ": " + failure);
  if (std::strcmp(entry.oiio_name, "dpx") == 0) ClearDpxFileName(path);
}

}  // namespace

FileFormat FormatFromPath(const std::filesystem::path& path) {
  if (const std::optional<FileFormat> format = TableFormatOf(path)) return *format;
  const std::string ext = ExtensionOf(path);
  if (!ext.empty() && LibraryKnowsExtension(ext)) return FileFormat::kOther;
  throw Error("unsupported format: " + Quoted(path) + " (see 'tintwell formats' for the extensions this build reads and writes)");
}

FileFormat OutputFormatFromPath(const std::filesystem::path& path) {
  const FileFormat format = FormatFromPath(path);
  const FormatEntry* e = EntryOf(format);
  if (!e || !e->depths)
    throw Error("unsupported output format: " + Quoted(path) + " (this build reads " + (e ? e->label : "it") +
                   " files but does not write them; see 'tintwell formats')");
  return format;
}

namespace {

// An open input file, its channels planned and the image it holds described.
struct OpenedInput {
  // A pipe's bytes, which the reader reads from memory: declared first, so that they outlive it.
  std::vector<unsigned char> piped;
  std::optional<OIIO::Filesystem::IOMemReader> piped_proxy;
  InputPtr in;
  ChannelPlan plan;
  const FormatEntry* entry = nullptr;
};

// Opens the file and describes its image in `image` (size, channels, sample type, depth, color and
// metadata); its pixels are not read.
void OpenInput(const std::filesystem::path& path, OpenedInput& opened, Image& image) {
  const FileFormat format = FormatFromPath(path);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw Error("cannot read " + Quoted(path) + ": no such file");
  if (std::filesystem::is_directory(path, ec)) throw Error("cannot read " + Quoted(path) + ": it is a folder");
  // DPX and Cineon headers are checked before the library reads them (FilmHeaders.h).
  if (std::filesystem::is_regular_file(path, ec)) {
    if (format == FileFormat::kDpx) CheckDpxHeader(path);
    if (format == FileFormat::kCineon) CheckCineonHeader(path);
  }
  ConfigureLibrary();
  // Pixels as the file stores them: unassociated alpha is not multiplied in.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  InputPtr& in = opened.in;
  const FormatEntry* entry = EntryOf(format);
  opened.entry = entry;
  // A pipe (or device) is read whole first, the readers seek. Opening and reading it wait for the
  // writer; a signal (Ctrl-C, a farm's cancel) ends the wait with the read failed.
  if (!std::filesystem::is_regular_file(path, ec)) {
    opened.piped = ReadWhole(path);
    opened.piped_proxy.emplace(opened.piped.data(), opened.piped.size());
    void* proxy = &*opened.piped_proxy;
    config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
  }
  if (entry) {
    // The reader of the extension; when the bytes are not of its format, any reader that takes them.
    in.reset(OIIO::ImageInput::create(entry->oiio_name).release());
    OIIO::ImageSpec spec;
    if (in && !in->open(path.string(), spec, config)) {
      const std::string error = in->geterror();
      if (opened.piped_proxy || in->valid_file(path.string()))
        throw Error("cannot read " + Quoted(path) + ": " + OneLine(WithoutPath(error, path), "damaged image data"));
      in.reset();
    }
  }
  if (!in) {
    if (opened.piped_proxy)
      throw Error("cannot read " + Quoted(path) + ": not a file of a format this build reads from a pipe");
    in.reset(OIIO::ImageInput::open(path.string(), &config).release());
    if (!in) {
      (void)OIIO::geterror();
      throw Error("cannot read " + Quoted(path) + ": not " +
                     (entry ? std::string(entry->format == FileFormat::kExr ? "an " : "a ") + entry->label + " file"
                            : std::string("an image file this build reads")));
    }
  }
  in->threads(1);
  const OIIO::ImageSpec& spec = in->spec();
  CheckDimensions(path, spec.width, spec.height);
  // Rows are addressed from the data window's origin on: it must leave them all within an int.
  if (int64_t(spec.x) + spec.width > INT32_MAX || int64_t(spec.y) + spec.height > INT32_MAX)
    throw Error("cannot read " + Quoted(path) + ": its data window lies beyond the coordinates an image can have");
  if (spec.depth > 1) throw Error("unsupported format: " + Quoted(path) + " is a volume image");
  opened.plan = PlanChannels(spec, path);
  image.width = spec.width;
  image.height = spec.height;
  image.channels = opened.plan.alpha >= 0 ? 4 : 3;
  image.type = SampleTypeOf(spec.format, path);
  const int file_bits = spec.get_int_attribute("oiio:BitsPerSample", 0);
  image.bits = image.type == SampleType::kU16 && (file_bits == 10 || file_bits == 12) ? file_bits : 16;
  TakeMetadata(spec, in->format_name(), path, image);
}

}  // namespace

void ReadImageInfo(const std::filesystem::path& path, Image& image) {
  const QuietStderr quiet(FormatFromPath(path) == FileFormat::kPng);
  OpenedInput opened;
  OpenInput(path, opened, image);
  image.data.clear();
  opened.in->close();
}

void ReadImageRows(const std::filesystem::path& path, Image& image, const RowsReader& reader) {
  const QuietStderr quiet(FormatFromPath(path) == FileFormat::kPng);
  OpenedInput opened;
  OpenInput(path, opened, image);
  const OIIO::ImageSpec& spec = opened.in->spec();
  image.data.clear();
  reader.begin(image);
  const std::size_t row_bytes = image.RowBytes();
  // A tiled file is read whole: the library assembles its tiles.
  const int32_t band = spec.tile_width ? image.height : BandRows(image.height, row_bytes, StripRows(spec, opened.entry));
  thread_local std::vector<uint8_t> rows;
  if (rows.size() < row_bytes * std::size_t(band)) {
    std::vector<uint8_t>().swap(rows);
    rows.resize(row_bytes * std::size_t(band));
  }
  for (int32_t y = 0; y < image.height; y += band) {
    const int32_t n = std::min(band, image.height - y);
    ReadPixels(*opened.in, path, opened.plan, image, rows.data(), y, y + n);
    reader.rows(rows.data(), y, n);
  }
  opened.in->close();
}

FileColorFields ReadColorFields(const std::filesystem::path& path) {
  const FileFormat format = FormatFromPath(path);
  if (format != FileFormat::kDpx) return {};
  // A header the pixel read refuses says nothing here either (FilmHeaders.h).
  try {
    CheckDpxHeader(path);
  } catch (const Error&) {
    return {};
  }
  ConfigureLibrary();
  InputPtr in(OIIO::ImageInput::open(path.string()).release());
  if (!in) {
    (void)OIIO::geterror();
    return {};
  }
  FileColorFields fields{std::string(in->spec().get_string_attribute("dpx:Transfer")),
                         std::string(in->spec().get_string_attribute("dpx:Colorimetric"))};
  in->close();
  return fields;
}

void WriteImageFileRows(const std::filesystem::path& path, FileFormat format, const Image& image,
                        const WriteOptions& options, const RowsSource& source) {
  ConfigureLibrary();
  const FormatEntry* entry = EntryOf(format);
  if (!entry) throw Error("cannot write " + Quoted(path) + ": this build reads that format but does not write it");
  WriteWithLibrary(path, *entry, image, options, source);
}

void SetFileThreads(int threads) {
  ConfigureLibrary();
  threads = std::max(1, threads);
  std::lock_guard<std::mutex> lock(g_file_threads_mutex);
  if (threads == g_file_threads.load()) return;
  OIIO::attribute("threads", threads);
  g_file_threads = threads;
}

const ImageLibraryProcs* Procs() {
  static const ImageLibraryProcs procs = {
      sizeof(ImageLibraryProcs), &FormatFromPath, &OutputFormatFromPath, &ReadImageInfo, &ReadImageRows,
      &ReadColorFields,          &WriteImageFileRows, &SetFileThreads,
  };
  return &procs;
}

}  // namespace tintwell::studio::oiio
