// OpenEXR files as a compositor makes them, through the built tintwell: the color layer converted,
// every other channel and part carried through bit for bit with its names, types, sampling and
// attributes; layers picked with --layer; what other formats cannot hold refused; headers that
// promise more than the file holds refused before anything is allocated; and the files the OpenEXR
// code writes read by OpenImageIO (in this process and by oiiotool) with the same pixels as the
// files that OpenImageIO itself writes (TINTWELL_OPENIMAGEIO_FORMATS=openexr).
#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineInputPart.h>
#include <ImfDeepScanLineOutputPart.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfStandardAttributes.h>
#include <ImfStringAttribute.h>
#include <ImfTiledOutputPart.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <half.h>

#include <sys/stat.h>

#include <cstring>
#include <map>

#include "tests/cli/CliTestSupport.h"

namespace clitest {
namespace {

using ::testing::HasSubstr;

// A program of the test machine (oiiotool, sh) run with its output collected in `dir`.
RunResult RunProgram(const std::vector<std::string>& args, const fs::path& dir) {
  return Wait(Spawn(std::vector<std::string>(args.begin() + 1, args.end()), dir, args[0]), dir);
}

// The tool run while this lives moves pixels in bands of that many rows.
struct BandRowsScope {
  explicit BandRowsScope(const char* rows) { ::setenv("TINTWELL_BAND_ROWS", rows, 1); }
  ~BandRowsScope() { ::unsetenv("TINTWELL_BAND_ROWS"); }
  BandRowsScope(const BandRowsScope&) = delete;
  BandRowsScope& operator=(const BandRowsScope&) = delete;
};

// One channel of a fixture: its name, type and sampling; its samples follow from its name.
struct ChannelSpec {
  std::string name;
  Imf::PixelType type = Imf::HALF;
  int sampling = 1;
};

// One part of a fixture.
struct PartSpec {
  std::string name;   // "" in a single-part file
  std::vector<ChannelSpec> channels;
  bool tiled = false;
  Imf::Compression compression = Imf::ZIP_COMPRESSION;
  bool deep = false;   // a deep scanline part: 0 to 2 samples a pixel
};

// The samples of a deep pixel of the fixtures.
unsigned DeepCount(int x, int y) { return unsigned(x + y) % 3; }

// Deterministic samples of a channel: distinct per name and position, in 0..2 (alpha in 0..1).
float SampleOf(const std::string& channel, int x, int y) {
  uint32_t h = 2166136261u;
  for (char c : channel) h = (h ^ uint8_t(c)) * 16777619u;
  h ^= uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
  h *= 2654435761u;
  const float u = float(h >> 8) / float(1u << 24);
  return channel.size() >= 1 && channel.back() == 'A' ? u : 2.0f * u;
}

// The fixture's data window: not at the origin, inside a larger display window.
const Imath::Box2i kData(Imath::V2i(6, 4), Imath::V2i(6 + 69, 4 + 41));   // 70x42, even for 2x2 sampling
const Imath::Box2i kDisplay(Imath::V2i(0, 0), Imath::V2i(89, 49));

// Writes the parts with the OpenEXR library, each channel with SampleOf; each part carries a string
// attribute "tag" of its own and a frame rate.
void WriteFixture(const fs::path& path, const std::vector<PartSpec>& parts) {
  std::vector<Imf::Header> headers;
  for (const PartSpec& p : parts) {
    Imf::Header h(kDisplay, kData);
    h.compression() = p.compression;
    if (!p.name.empty()) h.setName(p.name);
    h.setType(p.deep ? Imf::DEEPSCANLINE : p.tiled ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE);
    if (p.tiled) h.setTileDescription(Imf::TileDescription(16, 16, Imf::ONE_LEVEL));
    for (const ChannelSpec& c : p.channels) h.channels().insert(c.name, Imf::Channel(c.type, c.sampling, c.sampling));
    h.insert("tag", Imf::StringAttribute("part " + (p.name.empty() ? std::string("main") : p.name)));
    Imf::addFramesPerSecond(h, Imf::Rational(24, 1));
    headers.push_back(h);
  }
  Imf::MultiPartOutputFile out(path.c_str(), headers.data(), int(headers.size()));
  const int w = kData.max.x - kData.min.x + 1, h = kData.max.y - kData.min.y + 1;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    if (parts[p].deep) {
      // Deep samples of float channels: each pixel's samples in a block of their own.
      std::vector<unsigned> counts(std::size_t(w * h));
      std::vector<std::vector<float>> samples(parts[p].channels.size(), std::vector<float>(std::size_t(w * h) * 2));
      std::vector<std::vector<float*>> pointers(parts[p].channels.size(), std::vector<float*>(std::size_t(w * h)));
      Imf::DeepFrameBuffer fb;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) counts[std::size_t(y * w + x)] = DeepCount(x, y);
      fb.insertSampleCountSlice(Imf::Slice::Make(Imf::UINT, counts.data(), kData.min, w, h));
      for (std::size_t c = 0; c < parts[p].channels.size(); ++c) {
        for (int i = 0; i < w * h; ++i) {
          pointers[c][std::size_t(i)] = samples[c].data() + 2 * i;
          for (int k = 0; k < 2; ++k) samples[c][std::size_t(2 * i + k)] = SampleOf(parts[p].channels[c].name, i, k);
        }
        char* base = reinterpret_cast<char*>(pointers[c].data()) -
                     (intptr_t(kData.min.x) + intptr_t(kData.min.y) * w) * intptr_t(sizeof(float*));
        fb.insert(parts[p].channels[c].name, Imf::DeepSlice(Imf::FLOAT, base, sizeof(float*), sizeof(float*) * std::size_t(w), sizeof(float)));
      }
      Imf::DeepScanLineOutputPart part(out, int(p));
      part.setFrameBuffer(fb);
      part.writePixels(h);
      continue;
    }
    std::vector<std::vector<char>> planes;
    Imf::FrameBuffer fb;
    for (const ChannelSpec& c : parts[p].channels) {
      const int cw = w / c.sampling, ch = h / c.sampling;
      const std::size_t bytes = c.type == Imf::HALF ? 2 : 4;
      planes.emplace_back(bytes * std::size_t(cw * ch));
      for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
          const float v = SampleOf(c.name, x, y);
          char* at = planes.back().data() + bytes * std::size_t(y * cw + x);
          if (c.type == Imf::HALF) {
            const half hv(v);
            std::memcpy(at, &hv, 2);
          } else if (c.type == Imf::FLOAT) {
            std::memcpy(at, &v, 4);
          } else {
            const uint32_t u = uint32_t(v * 1000.0f);
            std::memcpy(at, &u, 4);
          }
        }
      fb.insert(c.name, Imf::Slice::Make(c.type, planes.back().data(), Imath::V2i(kData.min.x, kData.min.y), cw, ch, bytes,
                                         bytes * std::size_t(cw), c.sampling, c.sampling));
    }
    if (parts[p].tiled) {
      Imf::TiledOutputPart part(out, int(p));
      part.setFrameBuffer(fb);
      part.writeTiles(0, part.numXTiles() - 1, 0, part.numYTiles() - 1);
    } else {
      Imf::OutputPart part(out, int(p));
      part.setFrameBuffer(fb);
      part.writePixels(h);
    }
  }
}

// Every channel of every part of a file, as the file stores its samples (raw bytes), and the headers.
struct ExrContents {
  std::vector<Imf::Header> headers;
  std::vector<std::map<std::string, std::vector<char>>> samples;   // per part, per channel
};

ExrContents ReadContents(const fs::path& path) {
  ExrContents out;
  Imf::MultiPartInputFile in(path.c_str());
  for (int p = 0; p < in.parts(); ++p) {
    const Imf::Header& header = in.header(p);
    out.headers.push_back(header);
    out.samples.emplace_back();
    const Imath::Box2i dw = header.dataWindow();
    const int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
    if (header.hasType() && header.type() == Imf::DEEPSCANLINE) {
      // Each float channel's samples in pixel order, behind the counts of every pixel.
      Imf::DeepScanLineInputPart part(in, p);
      std::vector<unsigned> counts(std::size_t(w * h));
      Imf::DeepFrameBuffer fb;
      fb.insertSampleCountSlice(Imf::Slice::Make(Imf::UINT, counts.data(), dw.min, w, h));
      std::vector<std::vector<float>> samples;
      std::vector<std::vector<float*>> pointers;
      for (auto it = header.channels().begin(); it != header.channels().end(); ++it) {
        samples.emplace_back(std::size_t(w * h) * 2);   // at most 2 samples a pixel in the fixtures
        pointers.emplace_back(std::size_t(w * h));
        for (int i = 0; i < w * h; ++i) pointers.back()[std::size_t(i)] = samples.back().data() + 2 * i;
        char* base = reinterpret_cast<char*>(pointers.back().data()) - (intptr_t(dw.min.x) + intptr_t(dw.min.y) * w) * intptr_t(sizeof(float*));
        fb.insert(it.name(), Imf::DeepSlice(Imf::FLOAT, base, sizeof(float*), sizeof(float*) * std::size_t(w), sizeof(float)));
      }
      part.setFrameBuffer(fb);
      part.readPixelSampleCounts(dw.min.y, dw.max.y);
      part.readPixels(dw.min.y, dw.max.y);
      std::size_t c = 0;
      for (auto it = header.channels().begin(); it != header.channels().end(); ++it, ++c) {
        std::vector<char>& plane = out.samples.back()[it.name()];
        for (int i = 0; i < w * h; ++i) {
          const auto* bytes = reinterpret_cast<const char*>(&counts[std::size_t(i)]);
          plane.insert(plane.end(), bytes, bytes + sizeof(unsigned));
          const auto* values = reinterpret_cast<const char*>(samples[c].data() + 2 * i);
          plane.insert(plane.end(), values, values + counts[std::size_t(i)] * sizeof(float));
        }
      }
      continue;
    }
    Imf::FrameBuffer fb;
    for (auto it = header.channels().begin(); it != header.channels().end(); ++it) {
      const Imf::Channel& c = it.channel();
      const int cw = w / c.xSampling, ch = h / c.ySampling;
      const std::size_t bytes = c.type == Imf::HALF ? 2 : 4;
      std::vector<char>& plane = out.samples.back()[it.name()];
      plane.resize(bytes * std::size_t(cw * ch));
      fb.insert(it.name(), Imf::Slice::Make(c.type, plane.data(), Imath::V2i(dw.min.x, dw.min.y), cw, ch, bytes,
                                            bytes * std::size_t(cw), c.xSampling, c.ySampling));
    }
    Imf::InputPart part(in, p);   // tiled parts read as scanlines
    part.setFrameBuffer(fb);
    part.readPixels(dw.min.y, dw.max.y);
  }
  return out;
}

std::vector<std::string> ChannelNames(const Imf::Header& header) {
  std::vector<std::string> names;
  for (auto it = header.channels().begin(); it != header.channels().end(); ++it) names.push_back(it.name());
  return names;
}

std::string TagOf(const Imf::Header& header) {
  const auto* tag = header.findTypedAttribute<Imf::StringAttribute>("tag");
  return tag ? tag->value() : "";
}

// A plain file of the color layer alone (R, G, B[, A], the same samples of the same type), made from
// the fixture's part.
void WritePlainColor(const fs::path& path, const std::vector<std::string>& color, Imf::PixelType type) {
  static const char* const kPlain[] = {"R", "G", "B", "A"};
  Imf::Header h(kDisplay, kData);
  h.setType(Imf::SCANLINEIMAGE);
  Imf::FrameBuffer fb;
  const int w = kData.max.x - kData.min.x + 1, hgt = kData.max.y - kData.min.y + 1;
  const std::size_t bytes = type == Imf::HALF ? 2 : 4;
  std::vector<std::vector<char>> planes(color.size(), std::vector<char>(bytes * std::size_t(w * hgt)));
  for (std::size_t c = 0; c < color.size(); ++c) {
    h.channels().insert(kPlain[c], Imf::Channel(type));
    for (int y = 0; y < hgt; ++y)
      for (int x = 0; x < w; ++x) {
        const float v = SampleOf(color[c], x, y);
        const half hv(v);
        std::memcpy(planes[c].data() + bytes * std::size_t(y * w + x), type == Imf::HALF ? static_cast<const void*>(&hv) : &v, bytes);
      }
    fb.insert(kPlain[c], Imf::Slice::Make(type, planes[c].data(), Imath::V2i(kData.min.x, kData.min.y), w, hgt));
  }
  Imf::MultiPartOutputFile out(path.c_str(), &h, 1);
  Imf::OutputPart part(out, 0);
  part.setFrameBuffer(fb);
  part.writePixels(hgt);
}

struct LayerCase {
  const char* name;
  std::vector<PartSpec> parts;
  std::vector<std::string> args;      // besides IN OUT --from --to
  int color_part;
  std::vector<std::string> color;     // the channels converted: R, G, B[, A] of the layer
};

void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

class ExrLayers : public CliTest, public ::testing::WithParamInterface<LayerCase> {};

// The color layer converts exactly as the same samples in a plain file do; every other channel and
// part comes out bit for bit, with its name, type, sampling, part name and attributes, and the data
// and display windows stay.
TEST_P(ExrLayers, ConvertsTheColorLayerAndCarriesEverythingElse) {
  const LayerCase& c = GetParam();
  WriteFixture(Path("in.exr"), c.parts);
  std::vector<std::string> args = {"convert", Path("in.exr").string(), Path("out.exr").string(), "--from", "ACEScg",
                                   "--to", "Display P3"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult r = Run(args);
  ASSERT_EQ(r.status, 0) << r.err;

  const ExrContents in = ReadContents(Path("in.exr")), out = ReadContents(Path("out.exr"));
  ASSERT_EQ(out.headers.size(), in.headers.size());
  for (std::size_t p = 0; p < in.headers.size(); ++p) {
    SCOPED_TRACE("part " + std::to_string(p));
    const Imf::Header &hi = in.headers[p], &ho = out.headers[p];
    EXPECT_EQ(ho.hasName() ? ho.name() : "", hi.hasName() ? hi.name() : "");
    EXPECT_EQ(TagOf(ho), TagOf(hi));
    EXPECT_EQ(ho.dataWindow(), hi.dataWindow());
    EXPECT_EQ(ho.displayWindow(), hi.displayWindow());
    ASSERT_TRUE(Imf::hasFramesPerSecond(ho));
    EXPECT_EQ(double(Imf::framesPerSecond(ho)), 24.0);
    EXPECT_EQ(ChannelNames(ho), ChannelNames(hi));
    for (auto it = hi.channels().begin(); it != hi.channels().end(); ++it) {
      const std::string name = it.name();
      const bool color = int(p) == c.color_part && std::find(c.color.begin(), c.color.end(), name) != c.color.end();
      const Imf::Channel* o = ho.channels().findChannel(name);
      ASSERT_NE(o, nullptr) << name;
      EXPECT_EQ(o->xSampling, it.channel().xSampling) << name;
      EXPECT_EQ(o->ySampling, it.channel().ySampling) << name;
      if (color) continue;
      EXPECT_EQ(o->type, it.channel().type) << name;
      EXPECT_TRUE(out.samples[p].at(name) == in.samples[p].at(name)) << name << " changed";
    }
    if (int(p) != c.color_part) {
      EXPECT_EQ(ho.compression(), hi.compression());
      EXPECT_EQ(ho.hasTileDescription(), hi.hasTileDescription());
    }
  }
  // The color layer against the same samples converted from a plain file.
  const Imf::PixelType color_type = in.headers[std::size_t(c.color_part)].channels().findChannel(c.color[0])->type;
  WritePlainColor(Path("plain.exr"), c.color, color_type);
  ASSERT_EQ(Run({"convert", Path("plain.exr").string(), Path("plain-out.exr").string(), "--from", "ACEScg", "--to",
                 "Display P3"}).status, 0);
  const ExrContents plain = ReadContents(Path("plain-out.exr"));
  static const char* const kPlain[] = {"R", "G", "B", "A"};
  for (std::size_t i = 0; i < c.color.size(); ++i) {
    SCOPED_TRACE(c.color[i]);
    EXPECT_EQ(out.headers[std::size_t(c.color_part)].channels().findChannel(c.color[i])->type,
              plain.headers[0].channels().findChannel(kPlain[i])->type);
    EXPECT_TRUE(out.samples[std::size_t(c.color_part)].at(c.color[i]) == plain.samples[0].at(kPlain[i]));
  }
  // A converted color layer is really converted (not passed through).
  EXPECT_FALSE(out.samples[std::size_t(c.color_part)].at(c.color[0]) == in.samples[std::size_t(c.color_part)].at(c.color[0]));

  // OpenImageIO reads the file: every part, with its channels (it reads no subsampled channels).
  for (const PartSpec& part : c.parts)
    for (const ChannelSpec& channel : part.channels)
      if (channel.sampling != 1 || part.deep) return;
  auto oiio = OIIO::ImageInput::open(Path("out.exr").string());
  ASSERT_TRUE(oiio) << OIIO::geterror();
  for (std::size_t p = 0; p < in.headers.size(); ++p) {
    ASSERT_TRUE(oiio->seek_subimage(int(p), 0)) << p;
    EXPECT_EQ(oiio->spec().nchannels, int(ChannelNames(in.headers[p]).size())) << p;
  }
}

const std::vector<ChannelSpec> kRgba = {{"R"}, {"G"}, {"B"}, {"A"}};

INSTANTIATE_TEST_SUITE_P(
    Files, ExrLayers,
    ::testing::Values(
        LayerCase{"RGBAZ", {{"", {{"R"}, {"G"}, {"B"}, {"A"}, {"Z", Imf::FLOAT}}}}, {}, 0, {"R", "G", "B", "A"}},
        LayerCase{"DiffuseAndSpecularLayers",
                  {{"", {{"diffuse.R"}, {"diffuse.G"}, {"diffuse.B"}, {"specular.R"}, {"specular.G"}, {"specular.B"},
                         {"Z", Imf::FLOAT}, {"id", Imf::UINT}}}},
                  {"--layer", "diffuse"}, 0, {"diffuse.R", "diffuse.G", "diffuse.B"}},
        LayerCase{"TheOnlyRgbLayerByDefault",
                  {{"", {{"diffuse.R", Imf::FLOAT}, {"diffuse.G", Imf::FLOAT}, {"diffuse.B", Imf::FLOAT}, {"diffuse.A", Imf::FLOAT},
                         {"depth.Z", Imf::FLOAT}}}},
                  {}, 0, {"diffuse.R", "diffuse.G", "diffuse.B", "diffuse.A"}},
        LayerCase{"SubsampledChannelsBeside",
                  {{"", {{"R"}, {"G"}, {"B"}, {"matte", Imf::HALF, 2}, {"coarse", Imf::FLOAT, 2}}}}, {}, 0, {"R", "G", "B"}},
        LayerCase{"MultiPart",
                  {{"beauty", kRgba},
                   {"depth", {{"Z", Imf::FLOAT}}, false, Imf::PIZ_COMPRESSION},
                   {"normals", {{"N.x"}, {"N.y"}, {"N.z"}}, true, Imf::ZIPS_COMPRESSION}},
                  {}, 0, {"R", "G", "B", "A"}},
        LayerCase{"DeepPartBeside",
                  {{"beauty", kRgba}, {"deep", {{"Z", Imf::FLOAT}, {"A", Imf::FLOAT}}, false, Imf::ZIPS_COMPRESSION, true}},
                  {}, 0, {"R", "G", "B", "A"}},
        LayerCase{"MultiPartColorInTheSecondPart",
                  {{"depth", {{"Z", Imf::FLOAT}}}, {"beauty", kRgba, true, Imf::RLE_COMPRESSION},
                   {"spec", {{"R"}, {"G"}, {"B"}}}},
                  {}, 1, {"R", "G", "B", "A"}},
        LayerCase{"MultiPartLayerByPartName",
                  {{"beauty", kRgba}, {"spec", {{"R"}, {"G"}, {"B"}}}}, {"--layer", "spec"}, 1, {"R", "G", "B"}}),
    [](const ::testing::TestParamInfo<LayerCase>& info) { return std::string(info.param.name); });

// hdr and render take --layer as convert does: the layer picked is rendered as the same samples in a
// plain file are, and the other layer stays bit for bit.
TEST_F(CliTest, HdrAndRenderRenderTheLayerPicked) {
  WriteFixture(Path("in.exr"), {{"", {{"diffuse.R"}, {"diffuse.G"}, {"diffuse.B"}, {"spec.R"}, {"spec.G"}, {"spec.B"}}}});
  WritePlainColor(Path("plain.exr"), {"spec.R", "spec.G", "spec.B"}, Imf::HALF);
  ASSERT_EQ(Run({"convert", Path("plain.exr").string(), Path("unused.exr").string(), "--from", "ACEScg", "--to",
                 "Display P3", "--save-project", Path("p3.tintwell").string()}).status, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"hdr", "IN", "OUT", "--amount", "80", "--working-space", "ACEScg"},
      {"render", Path("p3.tintwell").string(), "IN", "OUT"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0]);
    const auto with = [&](const std::string& in, const std::string& out, bool layer) {
      std::vector<std::string> args;
      for (const std::string& a : command) args.push_back(a == "IN" ? Path(in).string() : a == "OUT" ? Path(out).string() : a);
      if (layer) args.insert(args.end(), {"--layer", "spec"});
      return Run(args);
    };
    RunResult r = with("in.exr", "layered.exr", true);
    ASSERT_EQ(r.status, 0) << r.err;
    r = with("plain.exr", "plain-out.exr", false);
    ASSERT_EQ(r.status, 0) << r.err;
    const ExrContents in = ReadContents(Path("in.exr")), out = ReadContents(Path("layered.exr")),
                      plain = ReadContents(Path("plain-out.exr"));
    for (const char* c : {"R", "G", "B"}) {
      EXPECT_TRUE(out.samples[0].at(std::string("spec.") + c) == plain.samples[0].at(c)) << c;
      EXPECT_TRUE(out.samples[0].at(std::string("diffuse.") + c) == in.samples[0].at(std::string("diffuse.") + c)) << c;
    }
    EXPECT_FALSE(out.samples[0].at("spec.R") == in.samples[0].at("spec.R"));
  }
}

// Another format's fields reach an OpenEXR output in OpenEXR's own attributes (DPX timecode and
// frame rate, TIFF date and artist), and an OpenEXR input's reach a DPX and a TIFF, without
// OpenImageIO between them on the OpenEXR side.
TEST_F(CliTest, FieldsOfOtherFormatsCrossIntoAndOutOfOpenExr) {
  {
    OIIO::ImageSpec spec(8, 8, 3, OIIO::TypeDesc::UINT16);
    spec.attribute("oiio:BitsPerSample", 10);
    spec.attribute("dpx:FrameRate", 25.0f);
    const uint32_t tc[2] = {0x01020304u, 0u};
    spec.attribute("smpte:TimeCode", OIIO::TypeTimeCode, tc);
    auto out = OIIO::ImageOutput::create("dpx");
    std::vector<uint16_t> px(8 * 8 * 3, 30000);
    ASSERT_TRUE(out->open(Path("in.dpx").string(), spec) && out->write_image(OIIO::TypeDesc::UINT16, px.data()));
    out->close();
    OIIO::ImageSpec tspec(8, 8, 3, OIIO::TypeDesc::UINT8);
    tspec.attribute("DateTime", "2026:12:31 23:59:58");
    tspec.attribute("Artist", "grader");
    auto tif = OIIO::ImageOutput::create("tiff");
    std::vector<uint8_t> px8(8 * 8 * 3, 100);
    ASSERT_TRUE(tif->open(Path("in.tif").string(), tspec) && tif->write_image(OIIO::TypeDesc::UINT8, px8.data()));
    tif->close();
  }
  ASSERT_EQ(Run({"convert", Path("in.dpx").string(), Path("dpx.exr").string(), "--from", "ACEScg", "--to", "ACEScg"}).status, 0);
  ASSERT_EQ(Run({"convert", Path("in.tif").string(), Path("tif.exr").string(), "--from", "working", "--to", "ACEScg"}).status, 0);
  const ExrContents dpx = ReadContents(Path("dpx.exr")), tif = ReadContents(Path("tif.exr"));
  ASSERT_TRUE(Imf::hasTimeCode(dpx.headers[0]));
  EXPECT_EQ(Imf::timeCode(dpx.headers[0]).timeAndFlags(), 0x01020304u);
  ASSERT_TRUE(Imf::hasFramesPerSecond(dpx.headers[0]));
  EXPECT_EQ(double(Imf::framesPerSecond(dpx.headers[0])), 25.0);
  ASSERT_TRUE(Imf::hasCapDate(tif.headers[0]));
  EXPECT_EQ(Imf::capDate(tif.headers[0]), "2026:12:31 23:59:58");
  const auto* artist = tif.headers[0].findTypedAttribute<Imf::StringAttribute>("Artist");
  ASSERT_NE(artist, nullptr);
  EXPECT_EQ(artist->value(), "grader");
  // And back out of OpenEXR: the timecode and frame rate into DPX, the date into TIFF.
  ASSERT_EQ(Run({"convert", Path("dpx.exr").string(), Path("back.dpx").string(), "--from", "ACEScg", "--to", "ACEScg"}).status, 0);
  ASSERT_EQ(Run({"convert", Path("tif.exr").string(), Path("back.tif").string(), "--from", "ACEScg", "--to", "ACEScg"}).status, 0);
  auto back = OIIO::ImageInput::open(Path("back.dpx").string());
  ASSERT_TRUE(back);
  EXPECT_NEAR(back->spec().get_float_attribute("dpx:FrameRate", 0.0f), 25.0f, 1e-4f);
  const OIIO::ParamValue* code = back->spec().find_attribute("smpte:TimeCode");
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(static_cast<const uint32_t*>(code->data())[0], 0x01020304u);
  auto back_tif = OIIO::ImageInput::open(Path("back.tif").string());
  ASSERT_TRUE(back_tif);
  EXPECT_EQ(back_tif->spec().get_string_attribute("DateTime"), "2026:12:31 23:59:58");
}

// A sequence of layered frames gives the same bytes for every --jobs (the other channels and parts
// read and written on the job's threads alongside the color).
TEST_F(CliTest, LayeredFramesGiveTheSameBytesForEveryJobCount) {
  for (int f = 1; f <= 3; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "in.%04d.exr", f);
    WriteFixture(Path(name), {{"beauty", {{"R"}, {"G"}, {"B"}, {"A"}, {"Z", Imf::FLOAT}}},
                              {"depth", {{"Z", Imf::FLOAT}}, true, Imf::PIZ_COMPRESSION}});
  }
  const BandRowsScope bands("16");
  for (const char* jobs : {"1", "4"}) {
    const RunResult r = Run({"convert", Path("in.%04d.exr").string(), Path(std::string("j") + jobs + ".%04d.exr").string(),
                             "--from", "ACEScg", "--to", "Display P3", "--jobs", jobs});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (const char* f : {"0001", "0002", "0003"})
    EXPECT_EQ(ReadBytes(Path(std::string("j1.") + f + ".exr")), ReadBytes(Path(std::string("j4.") + f + ".exr"))) << f;
}

// A layered file that comes through a pipe (read whole first: the library seeks) converts as the
// file itself does.
TEST_F(CliTest, LayeredFileThroughAPipeConvertsLikeTheFile) {
  WriteFixture(Path("src.exr"), {{"beauty", kRgba}, {"depth", {{"Z", Imf::FLOAT}}}});
  ASSERT_EQ(::mkfifo(Path("piped.exr").c_str(), 0644), 0);
  fs::create_directory(Path("writer"));   // the writer's own stdout and stderr
  const pid_t writer = Spawn({"-c", "cat '" + Path("src.exr").string() + "' > '" + Path("piped.exr").string() + "'"},
                             Path("writer"), "/bin/sh");
  const RunResult r = Run({"convert", Path("piped.exr").string(), Path("from-pipe.exr").string(), "--from", "ACEScg",
                           "--to", "Display P3"});
  int status = 0;
  ::waitpid(writer, &status, 0);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Run({"convert", Path("src.exr").string(), Path("from-file.exr").string(), "--from", "ACEScg", "--to",
                 "Display P3"}).status, 0);
  EXPECT_EQ(ReadBytes(Path("from-pipe.exr")), ReadBytes(Path("from-file.exr")));
}

// Layers that cannot be found or chosen, --layer where it means nothing, and outputs of formats
// that cannot hold what the input has: one sentence each, a usage error, nothing written.
TEST_F(CliTest, LayerChoicesAndDataOtherFormatsCannotHoldAreRefused) {
  WriteFixture(Path("rgbaz.exr"), {{"", {{"R"}, {"G"}, {"B"}, {"A"}, {"Z", Imf::FLOAT}}}});
  WriteFixture(Path("two.exr"), {{"", {{"diffuse.R"}, {"diffuse.G"}, {"diffuse.B"}, {"spec.R"}, {"spec.G"}, {"spec.B"}}}});
  WriteFixture(Path("parts.exr"), {{"beauty", {{"R"}, {"G"}, {"B"}}}, {"depth", {{"Z", Imf::FLOAT}}}});
  WriteFixture(Path("plain.exr"), {{"", {{"R"}, {"G"}, {"B"}}}});
  WriteFixture(Path("y-and-r.exr"), {{"", {{"Y"}, {"R"}}}});   // gray written as R, G, B would meet its R
  // Names from the file stay within the message's one line.
  WriteFixture(Path("newline.exr"), {{"", {{"a\nb.R"}, {"a\nb.G"}, {"a\nb.B"}, {"c.R"}, {"c.G"}, {"c.B"}}}});
  Image png = MakeImage(8, 8, 3, SampleType::kU8);
  tintwell::studio::WriteImageAtomic(Path("in.png"), png);
  const std::vector<std::string> conv = {"--from", "ACEScg", "--to", "Display P3"};
  const auto args = [&](std::vector<std::string> a) {
    a.insert(a.begin(), "convert");
    a.insert(a.end(), conv.begin(), conv.end());
    return a;
  };
  ExpectErrors({
      {"NoSuchLayer", args({"@/two.exr", "@/o.exr", "--layer", "nope"}), 2, {"two.exr", "no layer 'nope'", "'diffuse' and 'spec'"}},
      {"SeveralLayersNoneChosen", args({"@/two.exr", "@/o.exr"}), 2, {"two.exr", "several RGB layers", "--layer"}},
      {"LayerOfAPng", args({"@/in.png", "@/o.png", "--layer", "diffuse"}), 2, {"--layer", "in.png", "no OpenEXR file"}},
      {"EmptyLayer", args({"@/plain.exr", "@/o.exr", "--layer", ""}), 2, {"--layer needs a layer name"}},
      {"DepthIntoPng", args({"@/rgbaz.exr", "@/o.png"}), 2, {"o.png", "PNG holds only the color layer", "the channel Z"}},
      {"PartsIntoTiff", args({"@/parts.exr", "@/o.tif"}), 2, {"o.tif", "the part 'depth'"}},
      {"HdrDepthIntoDpx", {"hdr", "@/rgbaz.exr", "@/o.dpx"}, 2, {"o.dpx", "the channel Z"}},
      {"GrayBesideAnR", args({"@/y-and-r.exr", "@/o.exr"}), 1, {"y-and-r.exr", "no color layer", "R, Y"}},
      {"NewlineInALayerName", args({"@/newline.exr", "@/o.exr"}), 2, {"several RGB layers", "'a?b' and 'c'"}},
  });
  // A file with its color layer alone goes into any format.
  EXPECT_EQ(Run(args({Path("plain.exr").string(), Path("o.png").string()})).status, 0);
}

// Less address space than the worlds of a 16000x16000 image take, for the run that must not allocate
// them (sanitizers reserve far more address space of their own, so their runs go without).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* kAddressLimit = "";
#else
constexpr const char* kAddressLimit = "ulimit -v 3000000; ";
#endif

// Writes the header of a big image with no pixels behind it: the offset table only.
void WriteEmptyHeader(const fs::path& path, int size, Imf::Compression compression) {
  Imf::Header h(size, size);
  h.setType(Imf::SCANLINEIMAGE);
  h.compression() = compression;
  for (const char* c : {"R", "G", "B", "A"}) h.channels().insert(c, Imf::Channel(Imf::FLOAT));
  Imf::MultiPartOutputFile out(path.c_str(), &h, 1);   // closed with no line written
}

// A header that promises far more than the file holds fails at once with a sentence (a 16000x16000
// float image would take gigabytes of worlds before the missing pixels were noticed: the run is
// given less address space than that, so that allocating first fails otherwise); highly compressible
// images of every compression still read.
TEST_F(CliTest, HeadersThatPromiseMoreThanTheFileHoldsFailFirst) {
  for (const auto& [name, compression] : {std::pair{"none", Imf::NO_COMPRESSION}, std::pair{"zip", Imf::ZIP_COMPRESSION},
                                          std::pair{"rle", Imf::RLE_COMPRESSION}, std::pair{"piz", Imf::PIZ_COMPRESSION}}) {
    SCOPED_TRACE(name);
    const fs::path in = Path(std::string("big-") + name + ".exr");
    try {
      WriteEmptyHeader(in, 16000, compression);
    } catch (const std::exception&) {
      // The library may refuse to close a file with lines missing; what it wrote is the header.
    }
    const std::string command = std::string(kAddressLimit) + "exec '" + std::string(TINTWELL_EXE) + "' convert '" + in.string() +
                                "' '" + Path("o.exr").string() + "' --from ACEScg --to ACEScg";
    const RunResult r = RunProgram({"/bin/sh", "-c", command}, dir_);
    EXPECT_EQ(r.status, 1) << r.err;
    if (compression != Imf::PIZ_COMPRESSION) {
      EXPECT_THAT(r.err, HasSubstr("cut short")) << r.err;
    }
    EXPECT_THAT(r.err, HasSubstr("cannot read")) << r.err;
    EXPECT_FALSE(fs::exists(Path("o.exr")));
  }
  // Constant images compress as far as each compression goes, and are no short files.
  for (const Imf::Compression compression :
       {Imf::NO_COMPRESSION, Imf::RLE_COMPRESSION, Imf::ZIPS_COMPRESSION, Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION,
        Imf::PXR24_COMPRESSION, Imf::B44_COMPRESSION, Imf::B44A_COMPRESSION, Imf::DWAA_COMPRESSION, Imf::DWAB_COMPRESSION}) {
    SCOPED_TRACE(int(compression));
    for (const Imf::PixelType type : {Imf::HALF, Imf::FLOAT}) {
      Imf::Header h(1024, 1024);
      h.setType(Imf::SCANLINEIMAGE);
      h.compression() = compression;
      for (const char* c : {"R", "G", "B"}) h.channels().insert(c, Imf::Channel(type));
      const std::vector<float> zero(1024 * 1024, 0.0f);
      std::vector<half> zero_half(1024 * 1024, half(0.0f));
      Imf::FrameBuffer fb;
      for (const char* c : {"R", "G", "B"})
        fb.insert(c, type == Imf::HALF ? Imf::Slice(Imf::HALF, reinterpret_cast<char*>(zero_half.data()), 2, 2 * 1024)
                                       : Imf::Slice(Imf::FLOAT, const_cast<char*>(reinterpret_cast<const char*>(zero.data())), 4, 4 * 1024));
      {
        Imf::MultiPartOutputFile out(Path("flat.exr").c_str(), &h, 1);
        Imf::OutputPart part(out, 0);
        part.setFrameBuffer(fb);
        part.writePixels(1024);
      }
      const RunResult r = Run({"convert", Path("flat.exr").string(), Path("flat-out.exr").string(), "--from", "ACEScg", "--to", "ACEScg"});
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
}

// The same conversions with OpenImageIO serving OpenEXR (TINTWELL_OPENIMAGEIO_FORMATS=openexr) and with
// the OpenEXR library: every compression and depth gives the same pixels, chromaticities and
// attributes; files written by oiiotool (scanline and tiled) read the same both ways; and oiiotool
// reads what the OpenEXR code writes.
TEST_F(CliTest, TheOpenExrCodeAndOpenImageIoAgree) {
  Image f = MakeImage(67, 45, 4, SampleType::kF32, 5, 3.0f);
  tintwell::studio::WriteImageAtomic(Path("base.exr"), f);
  for (const std::vector<std::string>& tool :
       {std::vector<std::string>{"/usr/bin/oiiotool", Path("base.exr").string(), "--attrib", "shot:name", "sh020",
                                 "--attrib:type=timecode", "smpte:TimeCode", "01:02:03:04", "-o", Path("scan.exr").string()},
        std::vector<std::string>{"/usr/bin/oiiotool", Path("scan.exr").string(), "-d", "half", "--tile", "16", "16",
                                 "--compression", "piz", "-o", Path("tiled.exr").string()}}) {
    const RunResult made = RunProgram(tool, dir_);
    ASSERT_EQ(made.status, 0) << made.err;
  }
  struct Case {
    const char* input;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"scan.exr", {}}, {"scan.exr", {"--bits", "float", "--compression", "none"}}, {"tiled.exr", {}},
      {"tiled.exr", {"--compression", "rle"}}, {"scan.exr", {"--compression", "zips:3"}}, {"scan.exr", {"--compression", "piz"}},
      {"scan.exr", {"--compression", "pxr24"}}, {"tiled.exr", {"--compression", "b44"}}, {"tiled.exr", {"--compression", "b44a"}},
      {"scan.exr", {"--compression", "dwaa:90"}}, {"scan.exr", {"--compression", "dwab"}}, {"scan.exr", {"--depth", "16"}},
  };
  for (const Case& c : cases) {
    std::string label = c.input;
    for (const std::string& o : c.options) label += " " + o;
    SCOPED_TRACE(label);
    std::vector<std::string> args = {"convert", Path(c.input).string(), "", "--from", "ACEScg", "--to", "Rec. ITU-R BT.2020 (camera)"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args[2] = Path("direct.exr").string();
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ::setenv("TINTWELL_OPENIMAGEIO_FORMATS", "openexr", 1);
    args[2] = Path("library.exr").string();
    r = Run(args);
    ::unsetenv("TINTWELL_OPENIMAGEIO_FORMATS");
    ASSERT_EQ(r.status, 0) << r.err;
    auto a = OIIO::ImageInput::open(Path("direct.exr").string()), b = OIIO::ImageInput::open(Path("library.exr").string());
    ASSERT_TRUE(a && b) << OIIO::geterror();
    const OIIO::ImageSpec &sa = a->spec(), &sb = b->spec();
    EXPECT_EQ(sa.format, sb.format);
    EXPECT_EQ(sa.channelnames, sb.channelnames);
    EXPECT_EQ(sa.get_string_attribute("compression"), sb.get_string_attribute("compression"));
    EXPECT_EQ(sa.get_string_attribute("shot:name"), "sh020");
    EXPECT_EQ(sa.get_string_attribute("smpte:TimeCode"), sb.get_string_attribute("smpte:TimeCode"));
    const OIIO::ParamValue *ca = sa.find_attribute("chromaticities"), *cb = sb.find_attribute("chromaticities");
    ASSERT_TRUE(ca && cb);
    EXPECT_EQ(std::memcmp(ca->data(), cb->data(), 8 * sizeof(float)), 0);
    std::vector<float> pa(std::size_t(sa.image_pixels()) * sa.nchannels), pb(pa.size());
    ASSERT_TRUE(a->read_image(0, 0, 0, sa.nchannels, OIIO::TypeDesc::FLOAT, pa.data()));
    ASSERT_TRUE(b->read_image(0, 0, 0, sb.nchannels, OIIO::TypeDesc::FLOAT, pb.data()));
    EXPECT_TRUE(pa == pb) << "the pixels differ";
  }
  // The variable really hands the files to OpenImageIO, which writes the color layer alone.
  WriteFixture(Path("rgbaz.exr"), {{"", {{"R"}, {"G"}, {"B"}, {"A"}, {"Z", Imf::FLOAT}}}});
  ::setenv("TINTWELL_OPENIMAGEIO_FORMATS", "png, openexr", 1);
  const RunResult forced = Run({"convert", Path("rgbaz.exr").string(), Path("rgba.exr").string(), "--from", "ACEScg", "--to", "ACEScg"});
  ::unsetenv("TINTWELL_OPENIMAGEIO_FORMATS");
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(ChannelNames(ReadContents(Path("rgba.exr")).headers[0]), (std::vector<std::string>{"A", "B", "G", "R"}));

  // oiiotool's own statistics of a multi-part file the OpenEXR code wrote.
  WriteFixture(Path("parts.exr"), {{"beauty", kRgba}, {"depth", {{"Z", Imf::FLOAT}}}});
  ASSERT_EQ(Run({"convert", Path("parts.exr").string(), Path("parts-out.exr").string(), "--from", "ACEScg", "--to", "ACEScg"}).status, 0);
  const RunResult stats = RunProgram({"/usr/bin/oiiotool", "-a", "--stats", Path("parts-out.exr").string()}, dir_);
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_THAT(stats.out, HasSubstr("2 subimages"));
  EXPECT_THAT(stats.out, HasSubstr("Stats FiniteCount: 2940"));   // 70x42 samples of Z, all finite
}

}  // namespace
}  // namespace clitest
