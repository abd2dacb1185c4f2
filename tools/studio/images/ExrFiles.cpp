// OpenEXR files on the OpenEXR library (see ExrFiles.h). Linked into tintwell itself: reading and
// writing these files loads no other image library.
#include "tools/studio/images/ExrFiles.h"

#include <ImfBoxAttribute.h>
#include <ImfChannelList.h>
#include <ImfChromaticities.h>
#include <ImfCompression.h>
#include <ImfDeepScanLineInputPart.h>
#include <ImfDeepScanLineOutputPart.h>
#include <ImfDeepTiledInputPart.h>
#include <ImfDeepTiledOutputPart.h>
#include <ImfDoubleAttribute.h>
#include <ImfFloatAttribute.h>
#include <ImfFloatVectorAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputPart.h>
#include <ImfIntAttribute.h>
#include <ImfKeyCodeAttribute.h>
#include <ImfMatrixAttribute.h>
#include <ImfMultiPartInputFile.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfRationalAttribute.h>
#include <ImfStandardAttributes.h>
#include <ImfStringAttribute.h>
#include <ImfStringVectorAttribute.h>
#include <ImfTiledInputPart.h>
#include <ImfTiledOutputPart.h>
#include <ImfThreading.h>
#include <ImfTimeCodeAttribute.h>
#include <ImfVecAttribute.h>
#include <ImfVersion.h>
#include <Iex.h>
#include <half.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>

#include "platform/kro/KROProcs.h"
#include "tools/studio/base/Status.h"
#include "tools/studio/base/Text.h"
#include "tools/studio/base/WorkPool.h"
#include "tools/studio/images/FileMetadata.h"
#include "tools/studio/images/FileParts.h"
#include "tools/studio/images/FormatTable.h"

namespace tintwell::studio {

struct ExrSource {
  std::filesystem::path path;
  std::vector<Imf::Header> headers;   // every part's, as the file has it
  int color_part = 0;
  // The channels read as R, G, B and A ("" for no alpha); a gray image reads Y three times.
  std::array<std::string, 4> color;
  bool gray = false;
  std::string prefix;                 // the layer's name and its dot ("diffuse."), "" for the unnamed layer
  std::vector<std::string> others;    // the color part's other channels
  std::string other_data;             // what the file holds besides the color, for messages
  // The bytes of an input that came through a pipe, which cannot be read again for what passes through.
  std::shared_ptr<const std::vector<unsigned char>> piped;
};

namespace exr {
namespace {

constexpr std::size_t kBandBytes = std::size_t(8) << 20;

// A name from the file (a channel, layer or part) as a message shows it: control characters (a
// newline would break the one line of a message) as '?', and at most 80 bytes.
std::string Shown(std::string_view name) {
  std::string text(name.substr(0, 80));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return name.size() > 80 ? text + "..." : text;
}

// The library's message as one sentence of ours: its last sentence, without the file's name.
std::string Reason(const std::string& what, const std::filesystem::path& path) {
  std::string text = what;
  for (const std::string& name : {"\"" + path.string() + "\"", path.string()})
    for (std::size_t at; !name.empty() && (at = text.find(name)) != std::string::npos;) text.erase(at, name.size());
  while (!text.empty() && (text.back() == '.' || std::isspace(static_cast<unsigned char>(text.back())))) text.pop_back();
  if (const std::size_t dot = text.rfind(". "); dot != std::string::npos) text = text.substr(dot + 2);
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';   // names from the file, quoted by the library
  return text.empty() ? "damaged image data" : text;
}

Error ReadError(const std::filesystem::path& path, const std::string& why) {
  return Error("cannot read " + Quoted(path) + ": " + why);
}

// A file read from memory: pipes and devices, which the library cannot seek, are read whole first.
class MemoryStream final : public Imf::IStream {
 public:
  MemoryStream(const std::filesystem::path& path, std::shared_ptr<const std::vector<unsigned char>> bytes)
      : Imf::IStream(path.c_str()), bytes_(std::move(bytes)) {}
  bool read(char c[], int n) override {
    if (n < 0 || uint64_t(n) > bytes_->size() - at_) throw Iex::InputExc("Unexpected end of file.");
    std::memcpy(c, bytes_->data() + at_, std::size_t(n));
    at_ += uint64_t(n);
    return at_ < bytes_->size();
  }
  uint64_t tellg() override { return at_; }
  void seekg(uint64_t pos) override { at_ = std::min<uint64_t>(pos, bytes_->size()); }

 private:
  std::shared_ptr<const std::vector<unsigned char>> bytes_;
  uint64_t at_ = 0;
};

// A file opened for reading, through the descriptor (regular files) with every read checked.
class FileStream final : public Imf::IStream {
 public:
  FileStream(const std::filesystem::path& path, int fd, uint64_t size) : Imf::IStream(path.c_str()), fd_(fd), size_(size) {}
  ~FileStream() override { ::close(fd_); }
  bool read(char c[], int n) override {
    for (int done = 0; done < n;) {
      const ssize_t got = ::pread(fd_, c + done, std::size_t(n - done), off_t(at_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw Iex::InputExc(std::string(std::strerror(errno)) + ".");
      if (got == 0) throw Iex::InputExc("Unexpected end of file.");
      done += int(got);
      at_ += uint64_t(got);
    }
    return at_ < size_;
  }
  uint64_t tellg() override { return at_; }
  void seekg(uint64_t pos) override { at_ = pos; }
  uint64_t size() const { return size_; }

 private:
  const int fd_;
  const uint64_t size_;
  uint64_t at_ = 0;
};

// An opened input: its stream, the library's file over it, and the color layer found.
struct OpenedFile {
  std::unique_ptr<Imf::IStream> stream;
  uint64_t size = 0;
  std::shared_ptr<const std::vector<unsigned char>> piped;   // the whole input, when it came through a pipe
  std::unique_ptr<Imf::MultiPartInputFile> file;
  std::shared_ptr<ExrSource> source;
};

std::string PartType(const Imf::Header& header) {
  if (header.hasType()) return header.type();
  return header.hasTileDescription() ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE;
}

bool IsDeep(const Imf::Header& header) {
  const std::string type = PartType(header);
  return type == Imf::DEEPSCANLINE || type == Imf::DEEPTILE;
}

std::string PartName(const Imf::Header& header, int part) {
  return header.hasName() ? Shown(header.name()) : "part " + std::to_string(part);
}

// The layer of a channel name: what comes before its last dot ("" for R, "diffuse" for diffuse.R).
std::string LayerOf(const std::string& channel) {
  const std::size_t dot = channel.rfind('.');
  return dot == std::string::npos ? std::string() : channel.substr(0, dot);
}

bool HasChannel(const Imf::Header& header, const std::string& name) { return header.channels().findChannel(name) != nullptr; }

bool HasRgb(const Imf::Header& header, const std::string& prefix) {
  return HasChannel(header, prefix + "R") && HasChannel(header, prefix + "G") && HasChannel(header, prefix + "B");
}

// The RGB layers of the file as --layer names them: "diffuse", or a part's name for the unnamed
// layer of a part of several.
std::vector<std::string> RgbLayers(const std::vector<Imf::Header>& headers) {
  std::vector<std::string> names;
  for (std::size_t p = 0; p < headers.size(); ++p) {
    if (IsDeep(headers[p])) continue;
    std::vector<std::string> layers;
    for (auto it = headers[p].channels().begin(); it != headers[p].channels().end(); ++it) {
      const std::string layer = LayerOf(it.name());
      const std::string prefix = layer.empty() ? "" : layer + ".";
      if (std::find(layers.begin(), layers.end(), layer) == layers.end() && HasRgb(headers[p], prefix)) layers.push_back(layer);
    }
    for (const std::string& layer : layers) {
      const std::string name = !layer.empty() ? layer : headers.size() > 1 && headers[p].hasName() ? headers[p].name() : "";
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

std::string LayerList(const std::vector<std::string>& layers) {
  std::string text;
  for (std::size_t i = 0; i < layers.size(); ++i)
    text += (i == 0 ? "" : i + 1 == layers.size() ? " and " : ", ") + (layers[i].empty() ? "the unnamed layer" : Quoted(Shown(layers[i])));
  return text;
}

// Finds the color layer: `wanted`, or by default R, G, B of the unnamed layer of the first part that
// has them, else the only RGB layer of the file, else an unnamed Y (gray).
void FindColor(const std::filesystem::path& path, const std::string& wanted, ExrSource& source) {
  const std::vector<Imf::Header>& headers = source.headers;
  const std::vector<std::string> layers = RgbLayers(headers);
  const auto take = [&](int part, const std::string& prefix) {
    source.color_part = part;
    source.prefix = prefix;
    source.gray = !HasRgb(headers[std::size_t(part)], prefix);
    const std::string y = prefix + "Y";
    source.color = source.gray ? std::array<std::string, 4>{y, y, y, ""}
                               : std::array<std::string, 4>{prefix + "R", prefix + "G", prefix + "B", ""};
    if (HasChannel(headers[std::size_t(part)], prefix + "A")) source.color[3] = prefix + "A";
  };
  if (!wanted.empty()) {
    const std::string prefix = wanted + ".";
    for (std::size_t p = 0; p < headers.size(); ++p)
      if (!IsDeep(headers[p]) && HasRgb(headers[p], prefix)) return take(int(p), prefix);
    for (std::size_t p = 0; p < headers.size(); ++p)
      if (!IsDeep(headers[p]) && headers[p].hasName() && headers[p].name() == wanted && HasRgb(headers[p], ""))
        return take(int(p), "");
    throw Error("cannot read " + Quoted(path) + ": it has no layer " + Quoted(Shown(wanted)) +
                       (layers.empty() ? std::string(" (and no RGB layer)") : " (its RGB layers: " + LayerList(layers) + ")"),
                   kExitUsage);
  }
  for (std::size_t p = 0; p < headers.size(); ++p)
    if (!IsDeep(headers[p]) && HasRgb(headers[p], "")) return take(int(p), "");
  if (layers.size() == 1) {
    for (std::size_t p = 0; p < headers.size(); ++p)
      if (!IsDeep(headers[p]) && HasRgb(headers[p], layers[0] + ".")) return take(int(p), layers[0] + ".");
  }
  if (layers.size() > 1)
    throw Error("cannot read " + Quoted(path) + ": it has no unnamed R, G, B layer but several RGB layers (" +
                       LayerList(layers) + "): pick one with --layer",
                   kExitUsage);
  for (std::size_t p = 0; p < headers.size(); ++p)
    // Gray only where no R, G or B of its own would meet the R, G, B written for it.
    if (!IsDeep(headers[p]) && HasChannel(headers[p], "Y") && !HasChannel(headers[p], "R") && !HasChannel(headers[p], "G") &&
        !HasChannel(headers[p], "B"))
      return take(int(p), "");
  std::string names;
  for (auto it = headers[0].channels().begin(); it != headers[0].channels().end(); ++it)
    names += (names.empty() ? "" : ", ") + Shown(it.name());
  throw Error("unsupported format: " + Quoted(path) + " has no color layer (R, G and B, or a Y without them)" +
                 (names.empty() ? std::string() : "; its channels are " + names));
}

// What the file holds besides the color, in a few words; fills source.others.
void DescribeOthers(ExrSource& source) {
  const Imf::Header& header = source.headers[std::size_t(source.color_part)];
  std::vector<std::string> channels;
  for (auto it = header.channels().begin(); it != header.channels().end(); ++it)
    if (std::find(source.color.begin(), source.color.end(), std::string(it.name())) == source.color.end())
      channels.push_back(it.name());
  source.others = channels;
  std::string text;
  if (!channels.empty()) {
    text = channels.size() == 1 ? "the channel " : "the channels ";
    const std::size_t shown = std::min<std::size_t>(channels.size(), 6);
    for (std::size_t i = 0; i < shown; ++i) text += (i == 0 ? "" : ", ") + Shown(channels[i]);
    if (shown < channels.size()) text += " and " + std::to_string(channels.size() - shown) + " more";
  }
  const std::size_t parts = source.headers.size() - 1;
  if (parts > 0) {
    text += text.empty() ? "" : " and ";
    if (parts == 1) {
      const int other = source.color_part == 0 ? 1 : 0;
      text += "the part " + Quoted(PartName(source.headers[std::size_t(other)], other));
    } else {
      text += std::to_string(parts) + " other parts";
    }
  }
  source.other_data = text;
}

// Rows in one chunk of the file (the line block the compression works on).
int LinesPerChunk(Imf::Compression compression) {
  switch (compression) {
    case Imf::ZIP_COMPRESSION:
    case Imf::PXR24_COMPRESSION: return 16;
    case Imf::PIZ_COMPRESSION:
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION:
    case Imf::DWAA_COMPRESSION: return 32;
    case Imf::DWAB_COMPRESSION: return 256;
    default: return 1;
  }
}

// The fewest bytes a part's pixels can take in the file: every chunk has its coordinates and size
// (8 bytes at least) besides its entry in the offset table; uncompressed data is as large as the
// image, and the other compressions shrink data by no more than their largest ratio (zlib's is about
// 1:1032). A header that promises more than the file holds is refused before anything is allocated.
uint64_t LeastBytes(const Imf::Header& header) {
  const Imath::Box2i dw = header.dataWindow();
  const uint64_t width = uint64_t(int64_t(dw.max.x) - dw.min.x + 1), height = uint64_t(int64_t(dw.max.y) - dw.min.y + 1);
  uint64_t chunks = 0;
  if (header.hasTileDescription()) {
    const Imf::TileDescription tiles = header.tileDescription();
    if (tiles.xSize == 0 || tiles.ySize == 0) return 0;
    chunks = ((width + tiles.xSize - 1) / tiles.xSize) * ((height + tiles.ySize - 1) / tiles.ySize);
  } else {
    chunks = (height + uint64_t(LinesPerChunk(header.compression())) - 1) / uint64_t(LinesPerChunk(header.compression()));
  }
  if (IsDeep(header)) return chunks * 8;
  uint64_t raw = 0;
  for (auto it = header.channels().begin(); it != header.channels().end(); ++it) {
    const Imf::Channel& c = it.channel();
    const uint64_t bytes = c.type == Imf::HALF ? 2 : 4;
    raw += bytes * (width / uint64_t(std::max(1, c.xSampling))) * (height / uint64_t(std::max(1, c.ySampling)));
  }
  uint64_t data = 0;
  switch (header.compression()) {
    case Imf::NO_COMPRESSION: data = raw; break;
    case Imf::RLE_COMPRESSION: data = raw / 128; break;
    case Imf::ZIPS_COMPRESSION:
    case Imf::ZIP_COMPRESSION:
    case Imf::PXR24_COMPRESSION: data = raw / 2048; break;
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION: data = raw / 16; break;
    default: break;
  }
  return chunks * 16 + data;
}

void Open(const std::filesystem::path& path, const std::string& layer, OpenedFile& opened) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw ReadError(path, "no such file");
  if (std::filesystem::is_directory(path, ec)) throw ReadError(path, "it is a folder");
  // Opening a pipe waits for its writer; a signal (Ctrl-C, a farm's cancel) ends the wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ReadError(path, errno == EINTR ? "interrupted" : std::strerror(errno));
  struct stat info{};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    throw ReadError(path, std::strerror(error));
  }
  if (S_ISREG(info.st_mode)) {
    opened.size = uint64_t(info.st_size);
    opened.stream = std::make_unique<FileStream>(path, fd, opened.size);
  } else {
    // A pipe (or device) is read whole first; a signal (Ctrl-C, a farm's cancel) ends the wait.
    std::vector<unsigned char> bytes = ReadWholeFrom(fd, path);
    opened.size = bytes.size();
    opened.piped = std::make_shared<const std::vector<unsigned char>>(std::move(bytes));
    opened.stream = std::make_unique<MemoryStream>(path, opened.piped);
  }
  char magic[4] = {};
  bool is_exr = false;
  try {
    opened.stream->seekg(0);
    if (opened.size >= 8) {
      opened.stream->read(magic, 4);
      is_exr = Imf::isImfMagic(magic);
    }
    opened.stream->seekg(0);
  } catch (const std::exception&) {
    is_exr = false;
  }
  if (!is_exr) throw ReadError(path, "not an OpenEXR file");
  auto source = std::make_shared<ExrSource>();
  source->path = path;
  source->piped = opened.piped;
  try {
    opened.file = std::make_unique<Imf::MultiPartInputFile>(*opened.stream, Imf::globalThreadCount(), true);
    for (int p = 0; p < opened.file->parts(); ++p) source->headers.push_back(opened.file->header(p));
  } catch (const std::bad_alloc&) {
    throw ReadError(path, "the header is damaged (it asks for more memory than there is)");
  } catch (const std::exception& error) {
    throw ReadError(path, Reason(error.what(), path));
  }
  FindColor(path, layer, *source);
  DescribeOthers(*source);
  const Imf::Header& header = source->headers[std::size_t(source->color_part)];
  const Imath::Box2i dw = header.dataWindow();
  const int64_t width = int64_t(dw.max.x) - dw.min.x + 1, height = int64_t(dw.max.y) - dw.min.y + 1;
  CheckDimensions(path, width, height);
  if (header.hasTileDescription() && header.tileDescription().mode != Imf::ONE_LEVEL)
    throw Error("unsupported format: " + Quoted(path) +
                   " is a MIP- or RIP-mapped texture (its color part has several resolution levels); single-level "
                   "images are converted");
  for (const std::string& name : source->color) {
    if (name.empty()) continue;
    const Imf::Channel* c = header.channels().findChannel(name);
    if (c->xSampling != 1 || c->ySampling != 1)
      throw Error("unsupported format: " + Quoted(path) + " has its color channel " + Shown(name) + " subsampled (" +
                     std::to_string(c->xSampling) + "x" + std::to_string(c->ySampling) + ")");
    if (c->type == Imf::UINT)
      throw Error("unsupported format: " + Quoted(path) + " has 32-bit samples of unsigned integers in its color channel " +
                     Shown(name) + " (half and float are read)");
  }
  uint64_t least = 0;
  for (const Imf::Header& h : source->headers) least += LeastBytes(h) + 8 * (source->headers.size() > 1 ? 1 : 0);
  if (opened.size < least)
    throw ReadError(path, "the file is cut short (" + std::to_string(opened.size) + " bytes, where its header's " +
                              std::to_string(width) + "x" + std::to_string(height) + " image needs at least " +
                              std::to_string(least) + ")");
  opened.source = std::move(source);
}

// ---- Attributes between OpenEXR headers and the metadata every backend reads ---------------------

// OpenEXR's standard attributes under the names the other backends give the same fields.
constexpr std::pair<std::string_view, std::string_view> kStandardNames[] = {
    {"timeCode", "smpte:TimeCode"}, {"keyCode", "smpte:KeyCode"},       {"framesPerSecond", "FramesPerSecond"},
    {"owner", "Copyright"},         {"comments", "ImageDescription"},   {"capDate", "DateTime"},
    {"expTime", "ExposureTime"},    {"aperture", "FNumber"},            {"pixelAspectRatio", "PixelAspectRatio"}};

// Attributes that describe a file's layout or color, which each output sets itself.
bool IsLayoutOrColor(std::string_view name) {
  static constexpr std::string_view kNames[] = {"channels", "compression", "dataWindow", "displayWindow", "lineOrder",
                                                "screenWindowCenter", "screenWindowWidth", "tiles", "type", "name",
                                                "version", "chunkCount", "chromaticities", "dwaCompressionLevel",
                                                "zipCompressionLevel", "preview", "envmap", "deepImageState"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Names of other formats' own fields ("dpx:Packing"), which an OpenEXR header does not take.
bool IsOtherFormatsField(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"dpx:", "tiff:", "png:", "jpeg:", "oiio:", "openexr:", "cineon:",
                                                   "heif:", "webp:", "targa:", "bmp:", "jpeg2000:", "ICCProfile"};
  for (std::string_view p : kPrefixes)
    if (name.substr(0, p.size()) == p) return true;
  return false;
}

template <class T>
FileAttribute Values(std::string name, FileAttribute::Base base, std::vector<T> values, uint8_t aggregate,
                     FileAttribute::Meaning meaning = FileAttribute::Meaning::kPlain, bool array = false) {
  FileAttribute a = FileAttribute::Numbers(std::move(name), base, values, aggregate, meaning);
  a.array = array;
  return a;
}

// One header attribute as every backend holds it; none for a type that has no such form.
std::optional<FileAttribute> ToAttribute(std::string name, const Imf::Attribute& attribute) {
  using Base = FileAttribute::Base;
  using Meaning = FileAttribute::Meaning;
  if (const auto* a = dynamic_cast<const Imf::StringAttribute*>(&attribute)) return FileAttribute::Text(name, a->value());
  if (const auto* a = dynamic_cast<const Imf::IntAttribute*>(&attribute))
    return Values(name, Base::kInt32, std::vector<int32_t>{a->value()}, 1);
  if (const auto* a = dynamic_cast<const Imf::FloatAttribute*>(&attribute))
    return Values(name, Base::kFloat, std::vector<float>{a->value()}, 1);
  if (const auto* a = dynamic_cast<const Imf::DoubleAttribute*>(&attribute))
    return Values(name, Base::kDouble, std::vector<double>{a->value()}, 1);
  if (const auto* a = dynamic_cast<const Imf::V2iAttribute*>(&attribute))
    return Values(name, Base::kInt32, std::vector<int32_t>{a->value().x, a->value().y}, 2);
  if (const auto* a = dynamic_cast<const Imf::V2fAttribute*>(&attribute))
    return Values(name, Base::kFloat, std::vector<float>{a->value().x, a->value().y}, 2);
  if (const auto* a = dynamic_cast<const Imf::V3fAttribute*>(&attribute))
    return Values(name, Base::kFloat, std::vector<float>{a->value().x, a->value().y, a->value().z}, 3, Meaning::kVector);
  if (const auto* a = dynamic_cast<const Imf::M33fAttribute*>(&attribute))
    return Values(name, Base::kFloat, std::vector<float>(&a->value()[0][0], &a->value()[0][0] + 9), 9);
  if (const auto* a = dynamic_cast<const Imf::M44fAttribute*>(&attribute))
    return Values(name, Base::kFloat, std::vector<float>(&a->value()[0][0], &a->value()[0][0] + 16), 16);
  if (const auto* a = dynamic_cast<const Imf::Box2iAttribute*>(&attribute)) {
    const Imath::Box2i& b = a->value();
    return Values(name, Base::kInt32, std::vector<int32_t>{b.min.x, b.min.y, b.max.x, b.max.y}, 2, Meaning::kBox, true);
  }
  if (const auto* a = dynamic_cast<const Imf::RationalAttribute*>(&attribute))
    return Values(name, Base::kInt32, std::vector<int32_t>{a->value().n, int32_t(a->value().d)}, 2, Meaning::kRational);
  if (const auto* a = dynamic_cast<const Imf::TimeCodeAttribute*>(&attribute))
    return Values(name, Base::kUInt32, std::vector<uint32_t>{a->value().timeAndFlags(), a->value().userData()}, 1,
                  Meaning::kTimeCode, true);
  if (const auto* a = dynamic_cast<const Imf::KeyCodeAttribute*>(&attribute)) {
    const Imf::KeyCode& k = a->value();
    return Values(name, Base::kInt32,
                  std::vector<int32_t>{k.filmMfcCode(), k.filmType(), k.prefix(), k.count(), k.perfOffset(),
                                       k.perfsPerFrame(), k.perfsPerCount()},
                  1, Meaning::kKeyCode, true);
  }
  if (const auto* a = dynamic_cast<const Imf::StringVectorAttribute*>(&attribute)) {
    FileAttribute out;
    out.name = std::move(name);
    out.strings = a->value();
    out.count = int(out.strings.size());
    out.array = true;
    return out;
  }
  if (const auto* a = dynamic_cast<const Imf::FloatVectorAttribute*>(&attribute))
    return Values(name, Base::kFloat, a->value(), 1, Meaning::kPlain, true);
  return std::nullopt;
}

// The values of an attribute of numbers, as T; empty when it holds another kind or count.
template <class T>
std::vector<T> NumbersOf(const FileAttribute& a, FileAttribute::Base base, std::size_t count) {
  if (a.base != base || a.Values() != count || a.bytes.size() != count * sizeof(T)) return {};
  std::vector<T> values(count);
  std::memcpy(values.data(), a.bytes.data(), a.bytes.size());
  return values;
}

// The attribute in the header, in the type OpenEXR has for its shape; false for a shape it has none for.
bool PutAttribute(const FileAttribute& a, const std::string& name, Imf::Header& header) {
  using Base = FileAttribute::Base;
  using Meaning = FileAttribute::Meaning;
  const std::size_t n = a.Values();
  if (a.base == Base::kString) {
    if (a.strings.empty()) return false;
    if (!a.array && a.strings.size() == 1) header.insert(name, Imf::StringAttribute(a.strings[0]));
    else header.insert(name, Imf::StringVectorAttribute(a.strings));
    return true;
  }
  if (a.meaning == Meaning::kTimeCode) {
    const auto v = NumbersOf<uint32_t>(a, Base::kUInt32, 2);
    if (v.empty()) return false;
    header.insert(name, Imf::TimeCodeAttribute(Imf::TimeCode(v[0], v[1])));
    return true;
  }
  if (a.meaning == Meaning::kKeyCode) {
    const auto v = NumbersOf<int32_t>(a, Base::kInt32, 7);
    if (v.empty()) return false;
    header.insert(name, Imf::KeyCodeAttribute(Imf::KeyCode(v[0], v[1], v[2], v[3], v[4], v[5], v[6])));
    return true;
  }
  if (a.meaning == Meaning::kRational) {
    const auto v = NumbersOf<int32_t>(a, Base::kInt32, 2);
    if (v.empty() || v[1] < 0) return false;
    header.insert(name, Imf::RationalAttribute(Imf::Rational(v[0], unsigned(v[1]))));
    return true;
  }
  if (a.meaning == Meaning::kBox) {
    const auto v = NumbersOf<int32_t>(a, Base::kInt32, 4);
    if (v.empty()) return false;
    header.insert(name, Imf::Box2iAttribute(Imath::Box2i(Imath::V2i(v[0], v[1]), Imath::V2i(v[2], v[3]))));
    return true;
  }
  if (a.base == Base::kInt32 && n == 1 && !a.array) {
    header.insert(name, Imf::IntAttribute(NumbersOf<int32_t>(a, Base::kInt32, 1)[0]));
    return true;
  }
  if (a.base == Base::kInt32 && n == 2 && a.aggregate == 2) {
    const auto v = NumbersOf<int32_t>(a, Base::kInt32, 2);
    header.insert(name, Imf::V2iAttribute(Imath::V2i(v[0], v[1])));
    return true;
  }
  if (a.base == Base::kDouble && n == 1) {
    header.insert(name, Imf::DoubleAttribute(NumbersOf<double>(a, Base::kDouble, 1)[0]));
    return true;
  }
  if (a.base != Base::kFloat) return false;
  const auto v = NumbersOf<float>(a, Base::kFloat, n);
  if (v.empty()) return false;
  if (n == 1 && !a.array) header.insert(name, Imf::FloatAttribute(v[0]));
  else if (n == 2 && a.aggregate == 2) header.insert(name, Imf::V2fAttribute(Imath::V2f(v[0], v[1])));
  else if (n == 3 && a.aggregate == 3) header.insert(name, Imf::V3fAttribute(Imath::V3f(v[0], v[1], v[2])));
  else if (n == 9 && a.aggregate == 9) header.insert(name, Imf::M33fAttribute(Imath::M33f(reinterpret_cast<const float(*)[3]>(v.data()))));
  else if (n == 16 && a.aggregate == 16) header.insert(name, Imf::M44fAttribute(Imath::M44f(reinterpret_cast<const float(*)[4]>(v.data()))));
  else header.insert(name, Imf::FloatVectorAttribute(v));
  return true;
}

// What the part's header says beyond the pixels, as every backend holds it: its attributes (OpenEXR's
// standard ones under the other backends' names), its compression and the file's date.
std::shared_ptr<FileMetadata> MetadataOf(const Imf::Header& header, const std::filesystem::path& path) {
  auto metadata = std::make_shared<FileMetadata>();
  for (auto it = header.begin(); it != header.end(); ++it) {
    std::string name = it.name();
    if (IsLayoutOrColor(name)) continue;
    for (const auto& [exr_name, common] : kStandardNames)
      if (name == exr_name) name = common;
    if (std::optional<FileAttribute> a = ToAttribute(name, it.attribute())) metadata->attributes.push_back(std::move(*a));
  }
  metadata->source_bits = 16;
  metadata->source_format = "openexr";
  static const char* const kCompressions[] = {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"};
  if (std::size_t(header.compression()) < std::size(kCompressions)) metadata->compression = kCompressions[header.compression()];
  if (!metadata->Find("DateTime")) metadata->file_date = FileDate(path);
  return metadata;
}

// The attributes of another format's input (a DPX's timecode and frame rate, a TIFF's date, ...) in
// the header of an OpenEXR output, where OpenEXR has a type for them.
void PutMetadata(const FileMetadata& metadata, Imf::Header& header) {
  for (const FileAttribute& a : metadata.attributes) {
    std::string name = a.name;
    for (const auto& [exr_name, common] : kStandardNames)
      if (strcasecmp(name.c_str(), std::string(common).c_str()) == 0) name = exr_name;
    if (IsLayoutOrColor(name) || IsOtherFormatsField(name)) continue;
    try {
      PutAttribute(a, name, header);
    } catch (const std::exception&) {
      // An attribute of that name and another type is already there (a required one): it stays.
    }
  }
  if (!Imf::hasFramesPerSecond(header))
    if (const auto rate = RationalFrameRate(metadata))
      Imf::addFramesPerSecond(header, Imf::Rational(rate->first, unsigned(rate->second)));
}

// The image as the file describes it: size, channels, sample type, chromaticities.
void Describe(const OpenedFile& opened, Image& image) {
  const ExrSource& source = *opened.source;
  const Imf::Header& header = source.headers[std::size_t(source.color_part)];
  const Imath::Box2i dw = header.dataWindow();
  image.width = dw.max.x - dw.min.x + 1;
  image.height = dw.max.y - dw.min.y + 1;
  image.channels = source.color[3].empty() ? 3 : 4;
  bool all_half = true;
  for (const std::string& name : source.color)
    if (!name.empty() && header.channels().findChannel(name)->type != Imf::HALF) all_half = false;
  image.type = all_half ? SampleType::kF16 : SampleType::kF32;
  image.bits = 16;
  image.data.clear();
  image.icc.clear();
  image.chromaticities.reset();
  image.color_fields = {};
  image.metadata = MetadataOf(header, source.path);
  if (Imf::hasChromaticities(header)) {
    const Imf::Chromaticities& c = Imf::chromaticities(header);
    image.chromaticities = std::array<float, 8>{c.red.x, c.red.y, c.green.x, c.green.y, c.blue.x, c.blue.y, c.white.x, c.white.y};
  }
  image.exr = opened.source;
}

// Rows of a band: about kBandBytes, whole line blocks. TINTWELL_BAND_ROWS (tests of band edges) is
// rounded up to whole units here, unlike for other formats: channels sampled every second row pass
// through only in bands of whole sample rows.
int32_t ExrBandRows(int32_t height, std::size_t row_bytes, int32_t unit) {
  static const int32_t forced = [] {
    const char* text = std::getenv("TINTWELL_BAND_ROWS");
    const long rows = text ? std::strtol(text, nullptr, 10) : 0;
    return rows > 0 && rows < (1L << 20) ? int32_t(rows) : 0;
  }();
  unit = std::max<int32_t>(1, unit);
  if (forced) return std::min(std::max<int32_t>(1, height), (forced + unit - 1) / unit * unit);
  const auto wanted = int32_t(std::min<std::size_t>(std::size_t(height), std::max<std::size_t>(64, kBandBytes / std::max<std::size_t>(1, row_bytes))));
  return std::min((wanted + unit - 1) / unit * unit, height);
}

// The rows a band of that part must be a multiple of: its line blocks (or tile rows) and the vertical
// sampling of its channels.
int32_t BandUnit(const Imf::Header& header) {
  int32_t unit = header.hasTileDescription() ? int32_t(header.tileDescription().ySize) : LinesPerChunk(header.compression());
  for (auto it = header.channels().begin(); it != header.channels().end(); ++it)
    unit = std::lcm(unit, std::max(1, it.channel().ySampling));
  return unit;
}

// The bytes of each channel's samples of one band, for the channels passed through: one plane each.
struct PassThroughPlanes {
  std::vector<std::vector<char>> planes;

  void Insert(Imf::FrameBuffer& buffer, const Imf::Header& header, const std::vector<std::string>& names, int32_t y0,
              int32_t rows) {
    const Imath::Box2i dw = header.dataWindow();
    const int64_t width = int64_t(dw.max.x) - dw.min.x + 1;
    planes.resize(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Imf::Channel& c = *header.channels().findChannel(names[i]);
      const std::size_t bytes = c.type == Imf::HALF ? 2 : 4;
      const int64_t w = (width + c.xSampling - 1) / c.xSampling + 1, h = (rows + c.ySampling - 1) / c.ySampling + 1;
      if (planes[i].size() < bytes * std::size_t(w * h)) planes[i].resize(bytes * std::size_t(w * h));
      // Addressed as the library does for sampled channels: sample (x / xSampling, y / ySampling) of
      // the band's first row at the plane's start.
      const intptr_t base = reinterpret_cast<intptr_t>(planes[i].data()) -
                            intptr_t(dw.min.x / c.xSampling) * intptr_t(bytes) -
                            intptr_t((dw.min.y + y0) / c.ySampling) * intptr_t(bytes) * intptr_t(w);
      buffer.insert(names[i], Imf::Slice(c.type, reinterpret_cast<char*>(base), bytes, bytes * std::size_t(w), c.xSampling,
                                         c.ySampling));
    }
  }
};

// The output's compression as --compression asks, else the default (zip), with its level.
void SetCompression(Imf::Header& header, const WriteOptions& options) {
  static const std::pair<const char*, Imf::Compression> kNames[] = {
      {"none", Imf::NO_COMPRESSION}, {"rle", Imf::RLE_COMPRESSION},     {"zips", Imf::ZIPS_COMPRESSION},
      {"zip", Imf::ZIP_COMPRESSION}, {"piz", Imf::PIZ_COMPRESSION},     {"pxr24", Imf::PXR24_COMPRESSION},
      {"b44", Imf::B44_COMPRESSION}, {"b44a", Imf::B44A_COMPRESSION},   {"dwaa", Imf::DWAA_COMPRESSION},
      {"dwab", Imf::DWAB_COMPRESSION}};
  const format_table::CompressionEntry* chosen = format_table::DefaultCompressionOf(FileFormat::kExr);
  if (options.compression) chosen = format_table::CompressionOf(FileFormat::kExr, options.compression->name);
  if (!chosen) throw Error("OpenEXR files take no compression '" + options.compression->name + "'", kExitUsage);
  for (const auto& [name, value] : kNames)
    if (std::strcmp(name, chosen->name) == 0) header.compression() = value;
  if (options.compression && options.compression->level) {
    if (header.compression() == Imf::DWAA_COMPRESSION || header.compression() == Imf::DWAB_COMPRESSION)
      header.dwaCompressionLevel() = float(*options.compression->level);
    else
      header.zipCompressionLevel() = *options.compression->level;
  }
}

// The file's sample type for the color channels.
std::optional<Imf::PixelType> FileType(const Image& image, const WriteOptions& options) {
  if (options.bits) {
    if (*options.bits == kHalfBits) return Imf::HALF;
    if (*options.bits == 32) return Imf::FLOAT;
    return std::nullopt;
  }
  return image.type == SampleType::kF32 ? Imf::FLOAT : Imf::HALF;
}

// The chromaticities of an output profile, when it is a matrix-shaper one.
std::optional<Imf::Chromaticities> ProfileChromaticities(const std::vector<uint8_t>& icc) {
  if (icc.empty() || icc.size() > UINT32_MAX) return std::nullopt;
  KROProfile profile = nullptr;
  if (KRO_MakeBufferProfileProc2(&profile, icc.data(), uint32_t(icc.size())) != kKRO_Err_None || !profile) return std::nullopt;
  corvane::kro::Chromaticities c;
  const KRO_Error err = corvane::kro::ProfileChromaticities(profile, &c);
  KRO_UnReferenceProfileProc2(profile);
  if (err != kKRO_Err_None) return std::nullopt;
  return Imf::Chromaticities(Imath::V2f(float(c.red_x), float(c.red_y)), Imath::V2f(float(c.green_x), float(c.green_y)),
                             Imath::V2f(float(c.blue_x), float(c.blue_y)), Imath::V2f(float(c.white_x), float(c.white_y)));
}

// The output file, every write checked so that a full disk or a size limit fails the write instead of
// leaving a short file.
class CheckedOutput final : public Imf::OStream {
 public:
  explicit CheckedOutput(const std::filesystem::path& path)
      : Imf::OStream(path.c_str()), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
    if (fd_ < 0) throw Error("cannot write " + Quoted(path) + ": " + std::strerror(errno));
  }
  ~CheckedOutput() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(const char c[], int n) override {
    for (int done = 0; done < n;) {
      const ssize_t put = ::pwrite(fd_, c + done, std::size_t(n - done), off_t(at_));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) throw Iex::IoExc(std::string(put < 0 ? std::strerror(errno) : "write failed") + ".");
      done += int(put);
      at_ += uint64_t(put);
    }
  }
  uint64_t tellp() override { return at_; }
  void seekp(uint64_t pos) override { at_ = pos; }
  // Closes the file; throws when the system reports a failure only now.
  void Close(const std::filesystem::path& path) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw Error("cannot write " + Quoted(path) + ": " + std::strerror(errno));
  }

 private:
  int fd_;
  uint64_t at_ = 0;
};

// The header without the attributes named (copied: the library's own erase leaves what it removes
// allocated).
Imf::Header Without(const Imf::Header& header, std::initializer_list<std::string_view> names) {
  Imf::Header copy;
  for (auto it = header.begin(); it != header.end(); ++it)
    if (std::find(names.begin(), names.end(), std::string_view(it.name())) == names.end()) copy.insert(it.name(), it.attribute());
  return copy;
}

// The color part's header for the output: the input's (or a new one), its color channels in the
// file's type, scanlines, the compression asked for, the output profile's chromaticities.
Imf::Header ColorHeader(const Image& image, const WriteOptions& options, Imf::PixelType type, const ExrSource* source,
                        std::array<std::string, 4>& names) {
  Imf::Header header(image.width, image.height);
  if (source) {
    header = Without(source->headers[std::size_t(source->color_part)], {"tiles", "chromaticities"});
    if (header.hasType()) header.setType(Imf::SCANLINEIMAGE);
    header.lineOrder() = Imf::INCREASING_Y;
    Imf::ChannelList channels;
    for (auto it = header.channels().begin(); it != header.channels().end(); ++it)
      if (std::find(source->color.begin(), source->color.end(), std::string(it.name())) == source->color.end())
        channels.insert(it.name(), it.channel());
    const Imf::Channel* alpha = source->color[3].empty() ? nullptr : header.channels().findChannel(source->color[3]);
    const bool linear = alpha ? alpha->pLinear : false;
    names = {source->prefix + "R", source->prefix + "G", source->prefix + "B", image.channels == 4 ? source->prefix + "A" : ""};
    for (const std::string& name : names)
      if (!name.empty()) channels.insert(name, Imf::Channel(type, 1, 1, linear));
    header.channels() = channels;
  } else {
    names = {"R", "G", "B", image.channels == 4 ? "A" : ""};
    for (const std::string& name : names)
      if (!name.empty()) header.channels().insert(name, Imf::Channel(type));
    if (image.metadata) PutMetadata(*image.metadata, header);
  }
  SetCompression(header, options);
  if (options.embed_profile)
    if (const std::optional<Imf::Chromaticities> c = ProfileChromaticities(image.icc)) Imf::addChromaticities(header, *c);
  return header;
}

// The band of source rows in float, for an image of integer samples written as OpenEXR (as fractions
// of white); float rows are used as they are.
const float* FloatRows(const Image& image, const uint8_t* rows, int32_t count, std::vector<float>& buffer) {
  if (image.type == SampleType::kF32 || image.type == SampleType::kF16) return reinterpret_cast<const float*>(rows);
  const std::size_t n = std::size_t(image.width) * std::size_t(image.channels) * std::size_t(count);
  buffer.resize(n);
  if (image.type == SampleType::kU8)
    for (std::size_t i = 0; i < n; ++i) buffer[i] = float(rows[i]) / 255.0f;
  else
    for (std::size_t i = 0; i < n; ++i) buffer[i] = float(reinterpret_cast<const uint16_t*>(rows)[i]) / 65535.0f;
  return buffer.data();
}

template <class In, class Out>
void CopyPart(Imf::MultiPartInputFile& in, Imf::MultiPartOutputFile& out, int part) {
  In input(in, part);
  Out output(out, part);
  output.copyPixels(input);
}

void Write(const std::filesystem::path& path, const Image& image, const WriteOptions& options, const RowsSource& source_rows,
           FloatWorldRows world) {
  const std::optional<Imf::PixelType> type = FileType(image, options);
  if (!type)
    throw Error("cannot write " + Quoted(path) + ": OpenEXR holds no " + std::to_string(*options.bits) +
                   "-bit samples (it holds half-float, float)");
  // The input's layout serves only an image of its size (a render of that file).
  const ExrSource* source = image.exr.get();
  if (source) {
    const Imath::Box2i dw = source->headers[std::size_t(source->color_part)].dataWindow();
    if (dw.max.x - dw.min.x + 1 != image.width || dw.max.y - dw.min.y + 1 != image.height) source = nullptr;
  }
  std::array<std::string, 4> names;
  std::vector<Imf::Header> headers;
  const int color_part = source ? source->color_part : 0;
  if (source) headers = source->headers;
  else headers.resize(1);
  headers[std::size_t(color_part)] = ColorHeader(image, options, *type, source, names);
  // Chromaticities are shared by every part of a file: the other parts take the color part's.
  for (std::size_t p = 0; p < headers.size(); ++p) {
    if (!headers[p].hasType()) headers[p].setType(PartType(headers[p]));   // the library's writer asks for it
    if (int(p) == color_part) continue;
    headers[p] = Without(headers[p], {"chromaticities"});
    if (Imf::hasChromaticities(headers[std::size_t(color_part)]))
      Imf::addChromaticities(headers[p], Imf::chromaticities(headers[std::size_t(color_part)]));
  }

  CheckedOutput stream(path);
  try {
    std::unique_ptr<Imf::MultiPartInputFile> input;
    std::unique_ptr<Imf::IStream> input_stream;
    if (source && (headers.size() > 1 || !source->others.empty())) {
      // The other channels and parts come from the input file as it is (or the bytes of its pipe).
      if (source->piped) {
        input_stream = std::make_unique<MemoryStream>(source->path, source->piped);
      } else {
        const int fd = ::open(source->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw Error("cannot read " + Quoted(source->path) + ": " + std::strerror(errno));
        struct stat info{};
        ::fstat(fd, &info);
        input_stream = std::make_unique<FileStream>(source->path, fd, uint64_t(info.st_size));
      }
      input = std::make_unique<Imf::MultiPartInputFile>(*input_stream, Imf::globalThreadCount(), true);
      if (input->parts() != int(headers.size())) throw Error("cannot read " + Quoted(source->path) + ": it changed while it was converted");
    }
    Imf::MultiPartOutputFile out(stream, headers.data(), int(headers.size()), false, Imf::globalThreadCount());
    {
      Imf::OutputPart part(out, color_part);
      const Imf::Header& header = headers[std::size_t(color_part)];
      const Imath::Box2i dw = header.dataWindow();
      const std::size_t pixel = std::size_t(image.channels) * sizeof(float);
      std::optional<Imf::InputPart> others;
      if (input && source && !source->others.empty()) others.emplace(*input, color_part);
      // Float samples of a float world are taken from its lanes by the library itself, every line
      // block at once when nothing passes through beside the color (its line buffers then never wait
      // for the next band).
      const bool from_world = world.data && *type == Imf::FLOAT;
      const int32_t band = from_world && !others ? image.height : ExrBandRows(image.height, image.RowBytes(), BandUnit(header));
      const std::size_t lane = sizeof(float);
      // The world's lane of each file channel (R, G, B, A): A comes first in a world.
      const auto lane_of = [](int c) { return c == 3 ? 0 : c + 1; };
      thread_local std::vector<float> floats;
      thread_local std::vector<half> halves;
      thread_local PassThroughPlanes planes;
      for (int32_t y = 0; y < image.height; y += band) {
        const int32_t n = std::min(band, image.height - y);
        Imf::FrameBuffer buffer;
        const Imath::V2i origin(dw.min.x, dw.min.y + y);
        if (from_world) {
          const char* const rows = reinterpret_cast<const char*>(world.data) + std::ptrdiff_t(y) * world.rowbytes;
          for (int c = 0; c < image.channels; ++c)
            buffer.insert(names[std::size_t(c)], Imf::Slice::Make(Imf::FLOAT, rows + std::size_t(lane_of(c)) * lane, origin,
                                                                  image.width, n, 4 * lane, std::size_t(world.rowbytes)));
        } else {
          // The library writes samples of the file's own type only: half samples are made on the job's
          // threads (from the world's lanes, or the source's rows) into a buffer the thread keeps for
          // its next band.
          const float* rows = world.data ? nullptr : FloatRows(image, source_rows(y, n), n, floats);
          const char* samples = reinterpret_cast<const char*>(rows);
          std::size_t sample_pixel = pixel;
          if (*type == Imf::HALF) {
            const auto channels = std::size_t(image.channels);
            const std::size_t per_row = std::size_t(image.width) * channels;
            halves.resize(per_row * std::size_t(n));
            half* const out_halves = halves.data();
            ParallelRows(std::size_t(n), [&](std::size_t first, std::size_t last) {
              if (!world.data) {
                for (std::size_t i = first * per_row, end = last * per_row; i < end; ++i) out_halves[i] = half(rows[i]);
                return;
              }
              for (std::size_t r = first; r < last; ++r) {
                const float* in = reinterpret_cast<const float*>(reinterpret_cast<const char*>(world.data) +
                                                                 std::ptrdiff_t(y + int32_t(r)) * world.rowbytes);
                half* out_row = out_halves + r * per_row;
                for (int32_t x = 0; x < image.width; ++x, in += 4, out_row += channels)
                  for (std::size_t c = 0; c < channels; ++c) out_row[c] = half(in[lane_of(int(c))]);
              }
            });
            samples = reinterpret_cast<const char*>(out_halves);
            sample_pixel = channels * sizeof(half);
          }
          for (int c = 0; c < image.channels; ++c)
            buffer.insert(names[std::size_t(c)],
                          Imf::Slice::Make(*type, samples + std::size_t(c) * (sample_pixel / std::size_t(image.channels)),
                                           origin, image.width, n, sample_pixel, sample_pixel * std::size_t(image.width)));
        }
        if (others) {
          Imf::FrameBuffer read;
          planes.Insert(read, header, source->others, y, n);
          others->setFrameBuffer(read);
          WaitScope wait;   // line buffers decompress on the job's threads meanwhile
          others->readPixels(dw.min.y + y, dw.min.y + y + n - 1);
          for (auto it = read.begin(); it != read.end(); ++it) buffer.insert(it.name(), it.slice());
        }
        part.setFrameBuffer(buffer);
        WaitScope wait;   // line buffers compress on the job's threads meanwhile
        part.writePixels(n);
      }
    }
    for (int p = 0; p < int(headers.size()); ++p) {
      if (p == color_part) continue;
      const std::string kind = PartType(headers[std::size_t(p)]);
      WaitScope wait;
      if (kind == Imf::TILEDIMAGE) CopyPart<Imf::TiledInputPart, Imf::TiledOutputPart>(*input, out, p);
      else if (kind == Imf::DEEPSCANLINE) CopyPart<Imf::DeepScanLineInputPart, Imf::DeepScanLineOutputPart>(*input, out, p);
      else if (kind == Imf::DEEPTILE) CopyPart<Imf::DeepTiledInputPart, Imf::DeepTiledOutputPart>(*input, out, p);
      else CopyPart<Imf::InputPart, Imf::OutputPart>(*input, out, p);
    }
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    throw Error("cannot write " + Quoted(path) + ": " + Reason(error.what(), path));
  }
  stream.Close(path);
}

}  // namespace

void ReadImageInfo(const std::filesystem::path& path, Image& image) {
  OpenedFile opened;
  Open(path, image.layer, opened);
  Describe(opened, image);
}

void ReadImageRows(const std::filesystem::path& path, Image& image, const RowsReader& reader) {
  OpenedFile opened;
  Open(path, image.layer, opened);
  Describe(opened, image);
  const ExrSource& source = *opened.source;
  const Imf::Header& header = source.headers[std::size_t(source.color_part)];
  const Imath::Box2i dw = header.dataWindow();
  reader.begin(image);
  // Straight into the caller's float world: one read of every line block, decoded on the job's
  // threads into the world's lanes (an input without alpha gets the library's fill of 1), with no
  // band to fill and copy on the way.
  const FloatWorldRows world = reader.float_world && !source.gray ? reader.float_world() : FloatWorldRows{};
  if (world.data) {
    try {
      Imf::InputPart part(*opened.file, source.color_part);
      Imf::FrameBuffer buffer;
      const std::size_t lane = sizeof(float), pixel = 4 * lane;
      char* const base = reinterpret_cast<char*>(world.data);
      for (int c = 0; c < 4; ++c) {
        // A missing alpha is named as the layer's own A, which the part then has not.
        const std::string& name = c == 3 && image.channels == 3 ? source.prefix + "A" : source.color[std::size_t(c)];
        buffer.insert(name, Imf::Slice::Make(Imf::FLOAT, base + (c == 3 ? 0 : std::size_t(c + 1) * lane), dw.min,
                                             image.width, image.height, pixel, std::size_t(world.rowbytes), 1, 1, 1.0));
      }
      part.setFrameBuffer(buffer);
      WaitScope wait;   // line buffers decompress on the job's threads meanwhile
      part.readPixels(dw.min.y, dw.max.y);
    } catch (const Error&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& error) {
      throw ReadError(path, Reason(error.what(), path));
    }
    return;
  }
  const std::size_t row_bytes = image.RowBytes();
  const std::size_t pixel = std::size_t(image.channels) * sizeof(float);
  const int32_t band = ExrBandRows(image.height, row_bytes, BandUnit(header));
  thread_local std::vector<float> rows;
  if (rows.size() < row_bytes / sizeof(float) * std::size_t(band)) {
    std::vector<float>().swap(rows);
    rows.resize(row_bytes / sizeof(float) * std::size_t(band));
  }
  try {
    Imf::InputPart part(*opened.file, source.color_part);
    for (int32_t y = 0; y < image.height; y += band) {
      const int32_t n = std::min(band, image.height - y);
      Imf::FrameBuffer buffer;
      const Imath::V2i origin(dw.min.x, dw.min.y + y);
      const int channels = source.gray ? 1 : 3;
      for (int c = 0; c < channels; ++c)
        buffer.insert(source.color[std::size_t(c)], Imf::Slice::Make(Imf::FLOAT, rows.data() + c, origin, image.width, n, pixel,
                                                                     pixel * std::size_t(image.width)));
      if (image.channels == 4)
        buffer.insert(source.color[3], Imf::Slice::Make(Imf::FLOAT, rows.data() + 3, origin, image.width, n, pixel,
                                                        pixel * std::size_t(image.width)));
      part.setFrameBuffer(buffer);
      {
        WaitScope wait;   // line buffers decompress on the job's threads meanwhile
        part.readPixels(dw.min.y + y, dw.min.y + y + n - 1);
      }
      if (source.gray) {
        const std::size_t count = std::size_t(image.width) * std::size_t(n);
        for (std::size_t i = 0; i < count; ++i) rows[i * std::size_t(image.channels) + 1] = rows[i * std::size_t(image.channels) + 2] = rows[i * std::size_t(image.channels)];
      }
      reader.rows(reinterpret_cast<const uint8_t*>(rows.data()), y, n);
    }
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    throw ReadError(path, Reason(error.what(), path));
  }
}

void WriteImageFileRows(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                        const RowsSource& source) {
  Write(path, image, options, source, {});
}

void WriteImageFileRows(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                        const RowsSource& source, FloatWorldRows world) {
  Write(path, image, options, source, world);
}

std::string WrittenDepthName(const Image& image, const WriteOptions& options) {
  const std::optional<Imf::PixelType> type = FileType(image, options);
  if (!type) return "";
  return *type == Imf::HALF ? "half-float" : "float";
}

std::string OtherData(const Image& image) { return image.exr ? image.exr->other_data : std::string(); }

void CheckOutputKeepsAll(const Image& image, FileFormat format, const std::filesystem::path& output) {
  if (format == FileFormat::kExr || !image.exr || image.exr->other_data.empty()) return;
  throw Error("cannot write " + Quoted(output) + " from " + Quoted(image.exr->path) + ": " + FormatName(format) +
                     " holds only the color layer, and the input also has " + image.exr->other_data +
                     " (write OpenEXR to keep everything)",
                 kExitUsage);
}

std::filesystem::path SourcePath(const Image& image) { return image.exr ? image.exr->path : std::filesystem::path(); }

}  // namespace exr
}  // namespace tintwell::studio
