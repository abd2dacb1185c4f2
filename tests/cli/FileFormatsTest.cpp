// The formats of a compositor's pipeline on files other tools make: inputs written here with
// OpenImageIO (and ImageMagick, oiiotool where a test says so), read by tintwell, written again and
// read back by OpenImageIO; then the film-scan, embedded-profile, chromaticity and metadata paths
// through the built tintwell.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "tests/cli/CliTestSupport.h"

namespace clitest {
namespace {

using ::testing::HasSubstr;
using tintwell::studio::ReadImage;
using tintwell::studio::WriteImageAtomic;
using tintwell::studio::WriteOptions;

// A file as OpenImageIO reads it: every sample as the file's integer code (or float), spec kept.
struct FileSamples {
  OIIO::ImageSpec spec;
  std::vector<float> values;   // integer files: codes as floats (exact); float files: the values
};

FileSamples ReadFile(const fs::path& path) {
  FileSamples out;
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);   // samples as stored
  auto in = OIIO::ImageInput::open(path.string(), &config);
  if (!in) {
    ADD_FAILURE() << "OpenImageIO cannot open " << path << ": " << OIIO::geterror();
    return out;
  }
  out.spec = in->spec();
  const int bits = out.spec.get_int_attribute("oiio:BitsPerSample", 0);
  const bool integer = out.spec.format.is_floating_point() == false;
  std::vector<float> v(std::size_t(out.spec.width) * out.spec.height * out.spec.nchannels);
  EXPECT_TRUE(in->read_image(0, 0, 0, out.spec.nchannels, OIIO::TypeDesc::FLOAT, v.data())) << in->geterror();
  if (integer) {
    const double max = bits == 10 || bits == 12 ? double((1 << bits) - 1) : out.spec.format.size() == 1 ? 255.0 : 65535.0;
    for (float& f : v) f = float(std::round(f * max));
  }
  out.values = std::move(v);
  return out;
}

// Deterministic codes (or values) of an image: integer formats get every code step they hold.
std::vector<float> Pattern(int w, int h, int channels, double max, bool floating, unsigned seed) {
  std::vector<float> v(std::size_t(w) * h * channels);
  uint32_t state = seed * 2654435761u + 7u;
  for (std::size_t i = 0; i < v.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const double u = double(state >> 8) / double(1u << 24);
    v[i] = floating ? float(std::round(u * 4.0 * 1024.0) / 1024.0) : float(std::floor(u * (max + 1.0)));
  }
  return v;
}

struct FileCase {
  const char* name;       // file name; the extension picks the format
  OIIO::TypeDesc type;
  int bits;               // 0: the type's
  int channels;
  const char* compression;   // "" for the format's default
  const char* packing;       // DPX: "Packed", "Filled, method A" or ""
  bool tiled;
  float tolerance;        // 0: bit for bit; else largest difference of normalized samples
};

// The largest code of the case's samples (1 for float).
double CaseMax(const FileCase& c) {
  const int bits = c.bits ? c.bits : int(c.type.size() * 8);
  return c.type.is_floating_point() ? 1.0 : double((1u << bits) - 1u);
}

// Writes the case's file with OpenImageIO, the samples of Pattern(seed); `codes` gets them (integer
// formats: the codes).
void WriteCase(const FileCase& c, int w, int h, unsigned seed, const fs::path& input, std::vector<float>& codes) {
  const bool floating = c.type.is_floating_point();
  const int bits = c.bits ? c.bits : int(c.type.size() * 8);
  const double max = CaseMax(c);
  codes = Pattern(w, h, c.channels, max, floating, seed);
  std::vector<float> normalized(codes);
  if (!floating)
    for (float& f : normalized) f = float(f / max);
  OIIO::ImageSpec spec(w, h, c.channels, c.type);
  spec.attribute("oiio:UnassociatedAlpha", 1);
  if (c.bits) spec.attribute("oiio:BitsPerSample", c.bits);
  if (*c.compression) spec.attribute("compression", c.compression);
  if (*c.packing) spec.attribute("dpx:Packing", c.packing);
  if (c.tiled) spec.tile_width = spec.tile_height = 16;
  auto out = OIIO::ImageOutput::create(input.string());
  ASSERT_TRUE(out) << OIIO::geterror();
  ASSERT_TRUE(out->open(input.string(), spec)) << out->geterror();
  // Integer codes written as 16-bit samples with their bits repeated, so that any writer keeps them.
  if (!floating && (bits == 10 || bits == 12)) {
    std::vector<uint16_t> samples(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i)
      samples[i] = tintwell::studio::CodeToSample16(uint32_t(codes[i]), bits);
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT16, samples.data())) << out->geterror();
  } else {
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, normalized.data())) << out->geterror();
  }
  ASSERT_TRUE(out->close());
}

// The tool run while this lives moves pixels in bands of that many rows.
struct BandRows {
  explicit BandRows(const char* rows) { ::setenv("TINTWELL_BAND_ROWS", rows, 1); }
  ~BandRows() { ::unsetenv("TINTWELL_BAND_ROWS"); }
  BandRows(const BandRows&) = delete;
  BandRows& operator=(const BandRows&) = delete;
};

class FileRoundTrip : public CliTest, public ::testing::WithParamInterface<FileCase> {};

// A file another writer made reads into the image with its samples as they are, and the tool writes
// it back in the same format and depth: bit for bit where the format is lossless.
TEST_P(FileRoundTrip, ReadsAndWritesBackTheSameSamples) {
  const FileCase& c = GetParam();
  const int w = 67, h = 35;
  const bool floating = c.type.is_floating_point();
  const int bits = c.bits ? c.bits : int(c.type.size() * 8);
  const double max = CaseMax(c);
  const fs::path input = Path(std::string("in-") + c.name);
  std::vector<float> codes;
  WriteCase(c, w, h, 5, input, codes);
  if (HasFatalFailure()) return;
  const FileSamples made = ReadFile(input);
  ASSERT_EQ(made.spec.nchannels, c.channels);

  const Image image = ReadImage(input);
  ASSERT_EQ(image.width, w);
  ASSERT_EQ(image.height, h);
  ASSERT_EQ(image.channels, c.channels == 4 ? 4 : 3);
  if (!floating) {
    EXPECT_EQ(image.bits, bits == 10 || bits == 12 ? bits : 16);
  }
  const fs::path output = Path(std::string("out-") + c.name);
  WriteImageAtomic(output, image);
  const FileSamples back = ReadFile(output);
  EXPECT_EQ(back.spec.format, made.spec.format);
  EXPECT_EQ(back.spec.get_int_attribute("oiio:BitsPerSample", 0), made.spec.get_int_attribute("oiio:BitsPerSample", 0));
  ASSERT_EQ(back.values.size(), made.values.size());
  float worst = 0;
  for (std::size_t i = 0; i < made.values.size(); ++i) {
    const float scale = floating ? 1.0f : float(max);
    worst = std::max(worst, std::fabs(back.values[i] - made.values[i]) / scale);
    if (c.tolerance == 0) {
      ASSERT_EQ(back.values[i], made.values[i]) << "sample " << i;
    }
    // The first file holds the codes written (lossy files are checked against their own decoding).
    if (c.tolerance == 0 && !floating) {
      ASSERT_EQ(made.values[i], codes[i]) << "sample " << i;
    }
  }
  EXPECT_LE(worst, c.tolerance);
}

// The tool moves pixels between files and worlds a band of rows at a time; bands of any height, across
// strips, tiles and OpenEXR line blocks, give the file that one band of the whole image gives.
TEST_P(FileRoundTrip, ConvertsTheSameInBandsOfAnyHeight) {
  const FileCase& c = GetParam();
  const fs::path input = Path(std::string("in-") + c.name);
  std::vector<float> codes;
  WriteCase(c, 67, 35, 9, input, codes);
  if (HasFatalFailure()) return;
  const std::string ext = fs::path(c.name).extension().string();
  const auto convert = [&](const std::string& out) {
    return Run({"convert", input.string(), Path(out).string(), "--from", "working", "--to", "Display P3"});
  };
  const RunResult whole = convert("whole" + ext);
  ASSERT_EQ(whole.status, 0) << whole.err;
  for (const char* rows : {"1", "6", "16"}) {
    const BandRows band(rows);
    const RunResult banded = convert(std::string("bands-") + rows + ext);
    ASSERT_EQ(banded.status, 0) << banded.err;
    EXPECT_EQ(ReadBytes(Path("whole" + ext)), ReadBytes(Path(std::string("bands-") + rows + ext))) << rows << "-row bands";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FileRoundTrip,
    ::testing::Values(FileCase{"rgb8.png", OIIO::TypeDesc::UINT8, 0, 3, "", "", false, 0},
                      FileCase{"rgba16.png", OIIO::TypeDesc::UINT16, 0, 4, "", "", false, 0},
                      FileCase{"rgb8-lzw.tif", OIIO::TypeDesc::UINT8, 0, 3, "lzw", "", false, 0},
                      FileCase{"rgba16-tiled.tif", OIIO::TypeDesc::UINT16, 0, 4, "zip", "", true, 0},
                      FileCase{"rgbhalf.tif", OIIO::TypeDesc::HALF, 0, 3, "zip", "", false, 0},
                      FileCase{"rgbaf-none.tif", OIIO::TypeDesc::FLOAT, 0, 4, "none", "", false, 0},
                      FileCase{"half-piz.exr", OIIO::TypeDesc::HALF, 0, 4, "piz", "", false, 0},
                      FileCase{"half-tiled-zips.exr", OIIO::TypeDesc::HALF, 0, 3, "zips", "", true, 0},
                      FileCase{"float-none.exr", OIIO::TypeDesc::FLOAT, 0, 3, "none", "", false, 0},
                      FileCase{"float-tiled-rle.exr", OIIO::TypeDesc::FLOAT, 0, 4, "rle", "", true, 0},
                      FileCase{"rgb8.dpx", OIIO::TypeDesc::UINT8, 0, 3, "", "", false, 0},
                      FileCase{"rgb10-filled.dpx", OIIO::TypeDesc::UINT16, 10, 3, "", "Filled, method A", false, 0},
                      FileCase{"rgb10-packed.dpx", OIIO::TypeDesc::UINT16, 10, 3, "", "Packed", false, 0},
                      FileCase{"rgba12.dpx", OIIO::TypeDesc::UINT16, 12, 4, "", "Filled, method A", false, 0},
                      FileCase{"rgb16.dpx", OIIO::TypeDesc::UINT16, 0, 3, "", "", false, 0},
                      FileCase{"rgb8.jpg", OIIO::TypeDesc::UINT8, 0, 3, "", "", false, 0.25f},
                      FileCase{"rgb.hdr", OIIO::TypeDesc::FLOAT, 0, 3, "", "", false, 4.0f / 128.0f},
                      FileCase{"rgb8.webp", OIIO::TypeDesc::UINT8, 0, 3, "", "", false, 0.25f}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Gray files (with and without alpha, in strips of a few rows) widen to RGB band by band as they do
// whole.
TEST_F(CliTest, GrayFilesConvertTheSameInBands) {
  const int w = 41, h = 29;
  for (const auto& [name, channels, type] : {std::tuple{"gray16.tif", 1, OIIO::TypeDesc::UINT16},
                                              std::tuple{"graya8.png", 2, OIIO::TypeDesc::UINT8},
                                              std::tuple{"grayf.exr", 1, OIIO::TypeDesc::FLOAT}}) {
    const fs::path input = Path(std::string("in-") + name);
    OIIO::ImageSpec spec(w, h, channels, type);
    spec.channelnames = channels == 1 ? std::vector<std::string>{"Y"} : std::vector<std::string>{"Y", "A"};
    spec.alpha_channel = channels == 2 ? 1 : -1;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    spec.attribute("tiff:RowsPerStrip", 4);
    const std::vector<float> values = Pattern(w, h, channels, 1.0, true, 3);
    auto out = OIIO::ImageOutput::create(input.string());
    ASSERT_TRUE(out && out->open(input.string(), spec)) << OIIO::geterror();
    std::vector<float> clamped(values);
    for (float& f : clamped) f = std::min(f, 1.0f);
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, clamped.data())) << out->geterror();
    ASSERT_TRUE(out->close());
    const std::string ext = fs::path(name).extension().string();
    const auto convert = [&](const std::string& to) {
      return Run({"convert", input.string(), Path(to).string(), "--from", "working", "--to", "Display P3"});
    };
    ASSERT_EQ(convert(std::string("whole-") + name).status, 0);
    const RunResult banded = [&] {
      const BandRows band("3");
      return convert(std::string("bands-") + name);
    }();
    ASSERT_EQ(banded.status, 0) << banded.err;
    EXPECT_EQ(ReadBytes(Path(std::string("whole-") + name)), ReadBytes(Path(std::string("bands-") + name))) << name;
    EXPECT_EQ(ReadFile(Path(std::string("whole-") + name)).spec.nchannels, channels == 1 ? 3 : 4) << name;
  }
}

// Runs a command line tool of the test machine; true when it exited with 0.
bool Tool(const std::vector<std::string>& args, const fs::path& dir) {
  const RunResult r = Wait(Spawn(std::vector<std::string>(args.begin() + 1, args.end()), dir, args[0]), dir);
  if (r.status != 0) ADD_FAILURE() << args[0] << " failed: " << r.err;
  return r.status == 0;
}

// The host's 16-bit worlds through the built tool (--depth 16): every 16-bit file value converted to
// the same profile comes out as the world's nearest value, written back to its nearest file value.
TEST_F(CliTest, SixteenBitFilesMapToWorldsByRounding) {
  Image in;
  in.width = 256;
  in.height = 256;
  in.channels = 3;
  in.type = SampleType::kU16;
  in.Allocate();
  auto* v = reinterpret_cast<uint16_t*>(in.data.data());
  for (uint32_t i = 0; i < 65536u * 3; ++i) v[i] = uint16_t((i / 3 + i % 3 * 21845) & 0xFFFF);
  WriteImageAtomic(Path("all.png"), in);
  const RunResult r = Run({"convert", Path("all.png").string(), Path("out.png").string(), "--from", "working", "--to",
                           "working", "--depth", "16"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Image out = ReadImage(Path("out.png"));
  ASSERT_EQ(out.type, SampleType::kU16);
  const auto* o = reinterpret_cast<const uint16_t*>(out.data.data());
  for (uint32_t i = 0; i < 65536u * 3; ++i) {
    const double world = std::floor(v[i] * 32768.0 / 65535.0 + 0.5);
    ASSERT_EQ(o[i], uint16_t(std::floor(world * 65535.0 / 32768.0 + 0.5))) << "file value " << v[i];
  }
}

// A 10-bit DPX film scan and a 16-bit TIFF holding the same world values convert alike with the
// generic film-scan profile to ACEScg in OpenEXR; the DPX output keeps 10 bits unless told otherwise.
TEST_F(CliTest, TenBitFilmScanConvertsLikeSixteenBitTiff) {
  const int w = 64, h = 16;   // every 10-bit code once per channel
  std::vector<uint16_t> dpx(std::size_t(w) * h * 3), tiff(dpx.size());
  for (std::size_t i = 0; i < dpx.size(); ++i) {
    const uint32_t code = uint32_t((i / 3 + (i % 3) * 341) % 1024);
    dpx[i] = tintwell::studio::CodeToSample16(code, 10);
    tiff[i] = uint16_t(std::floor(std::floor(code * 32768.0 / 1023.0 + 0.5) * 65535.0 / 32768.0 + 0.5));
  }
  const auto write = [&](const fs::path& path, const std::vector<uint16_t>& samples, int bits) {
    OIIO::ImageSpec spec(w, h, 3, OIIO::TypeDesc::UINT16);
    if (bits) spec.attribute("oiio:BitsPerSample", bits);
    spec.attribute("dpx:Transfer", "Printing density");
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out && out->open(path.string(), spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT16, samples.data()));
    out->close();
  };
  write(Path("scan.dpx"), dpx, 10);
  write(Path("scan.tif"), tiff, 0);
  const char* film = "Generic Film Scan (DPX Log)";
  for (const char* in : {"scan.dpx", "scan.tif"}) {
    const RunResult r = Run({"convert", Path(in).string(), Path(std::string(in) + ".exr").string(), "--from", film, "--to",
                             "ACEScg", "--depth", "16", "--bits", "float"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");   // the header's "Printing density" agrees with the profile: no note
  }
  const FileSamples a = ReadFile(Path("scan.dpx.exr")), b = ReadFile(Path("scan.tif.exr"));
  ASSERT_EQ(a.values.size(), b.values.size());
  for (std::size_t i = 0; i < a.values.size(); ++i)
    ASSERT_NEAR(a.values[i], b.values[i], 1e-6f * std::max(1.0f, std::fabs(b.values[i]))) << i;

  // DPX out: 10 bits kept by default, 16 with --depth 16, 12 with --bits 12.
  const struct {
    std::vector<std::string> extra;
    int bits;
  } outs[] = {{{}, 10}, {{"--depth", "16"}, 16}, {{"--bits", "12"}, 12}};
  for (const auto& o : outs) {
    std::vector<std::string> args = {"convert", Path("scan.dpx").string(), Path("out.dpx").string(), "--from", film, "--to", film};
    args.insert(args.end(), o.extra.begin(), o.extra.end());
    const RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const FileSamples back = ReadFile(Path("out.dpx"));
    EXPECT_EQ(back.spec.get_int_attribute("oiio:BitsPerSample"), o.bits);
    if (o.bits == 10) {   // the same profile both sides: codes above the profile's black come back
      for (std::size_t i = 0; i < dpx.size(); ++i) {
        const float code = float((i / 3 + (i % 3) * 341) % 1024);
        if (code >= 128) {
          ASSERT_NEAR(back.values[i], code, 1.0f) << i;
        }
      }
    }
  }
}

// The DPX header's transfer field, when it disagrees with the chosen input profile, shows in one note.
TEST_F(CliTest, DpxHeaderThatDisagreesGivesOneNote) {
  OIIO::ImageSpec spec(8, 8, 3, OIIO::TypeDesc::UINT16);
  spec.attribute("oiio:BitsPerSample", 10);
  spec.attribute("dpx:Transfer", "Linear");
  auto out = OIIO::ImageOutput::create("dpx");
  std::vector<uint16_t> px(8 * 8 * 3, 20000);
  ASSERT_TRUE(out->open(Path("lin.dpx").string(), spec) && out->write_image(OIIO::TypeDesc::UINT16, px.data()));
  out->close();
  RunResult r = Run({"convert", Path("lin.dpx").string(), Path("o.exr").string(), "--from", "Generic Film Scan (DPX Log)",
                     "--to", "ACEScg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("tintwell: note: the DPX header of '"));
  EXPECT_THAT(r.err, HasSubstr("transfer \"Linear\", but the input profile is 'Generic Film Scan (DPX Log)'"));
  r = Run({"convert", Path("lin.dpx").string(), Path("o.exr").string(), "--from", "ACEScg", "--to", "ACEScg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// --from embedded on a JPEG and a TIFF tagged by ImageMagick, and on an OpenEXR file whose
// chromaticities oiiotool wrote, converts as the same profile named directly does.
TEST_F(CliTest, EmbeddedProfilesOfOtherToolsConvertLikeTheProfile) {
  Image in = MakeImage(32, 16, 3, SampleType::kU8, 9);
  WriteOptions bare;
  bare.embed_profile = false;
  WriteImageAtomic(Path("plain.png"), in, bare);
  const std::string icc = (profiles_ / "test-rgb.icc").string();
  for (const char* ext : {"jpg", "tif"}) {
    SCOPED_TRACE(ext);
    const fs::path tagged = Path(std::string("tagged.") + ext);
    ASSERT_TRUE(Tool({"/usr/bin/convert", Path("plain.png").string(), "-profile", icc, tagged.string()}, dir_));
    const RunResult a = Run({"convert", tagged.string(), Path("a.tif").string(), "--from", "embedded", "--to", "ACEScg"});
    const RunResult b = Run({"convert", tagged.string(), Path("b.tif").string(), "--from", icc, "--to", "ACEScg"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(ReadImage(Path("a.tif")).data, ReadImage(Path("b.tif")).data);
  }
  // AP1 primaries with the ACES white: the file enters as ACEScg does.
  Image f = MakeImage(32, 16, 3, SampleType::kF32, 4, 4.0f);
  WriteImageAtomic(Path("plain.exr"), f);
  ASSERT_TRUE(Tool({"/usr/bin/oiiotool", Path("plain.exr").string(), "--attrib:type=float[8]", "chromaticities",
                    "0.713,0.293,0.165,0.830,0.128,0.044,0.32168,0.33767", "-o", Path("ap1.exr").string()},
                   dir_));
  const RunResult a = Run({"convert", Path("ap1.exr").string(), Path("a.exr").string(), "--from", "embedded", "--to", "Display P3"});
  const RunResult b = Run({"convert", Path("ap1.exr").string(), Path("b.exr").string(), "--from", "ACEScg", "--to", "Display P3"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  const Image ea = ReadImage(Path("a.exr")), eb = ReadImage(Path("b.exr"));
  for (std::size_t i = 0; i < SampleCount(ea); ++i) ASSERT_NEAR(Sample(ea, i), Sample(eb, i), 2e-4f * std::max(1.0f, Sample(eb, i))) << i;
  // Without chromaticities or a profile there is nothing embedded.
  const RunResult none = Run({"convert", Path("plain.exr").string(), Path("c.exr").string(), "--from", "embedded", "--to", "ACEScg"});
  EXPECT_EQ(none.status, 2);   // a usage error: nothing to take
  EXPECT_THAT(none.err, HasSubstr("has no embedded ICC profile"));
}

// Outputs carry the output profile: ICC bytes in PNG, TIFF and JPEG, chromaticities in OpenEXR;
// --no-embed leaves both out. Metadata that is not color goes from input to output.
TEST_F(CliTest, OutputsCarryTheProfileAndTheInputsMetadata) {
  Image f = MakeImage(16, 8, 4, SampleType::kF32, 2);
  WriteImageAtomic(Path("plain.exr"), f);
  ASSERT_TRUE(Tool({"/usr/bin/oiiotool", Path("plain.exr").string(), "--attrib:type=rational", "FramesPerSecond", "24/1", "--attrib",
                    "shot:name", "sh010", "--attrib:type=timecode", "smpte:TimeCode", "01:02:03:04", "-o",
                    Path("shot.exr").string()},
                   dir_));
  for (const char* ext : {"exr", "png", "tif", "jpg", "dpx"}) {
    SCOPED_TRACE(ext);
    const fs::path out = Path(std::string("out.") + ext), bare = Path(std::string("bare.") + ext);
    ASSERT_EQ(Run({"convert", Path("shot.exr").string(), out.string(), "--from", "working", "--to", "ACEScg"}).status, 0);
    ASSERT_EQ(Run({"convert", Path("shot.exr").string(), bare.string(), "--from", "working", "--to", "ACEScg", "--no-embed"}).status, 0);
    const FileSamples o = ReadFile(out), n = ReadFile(bare);
    const bool icc = std::string(ext) != "exr" && std::string(ext) != "dpx";
    EXPECT_EQ(o.spec.find_attribute("ICCProfile") != nullptr, icc);
    EXPECT_EQ(n.spec.find_attribute("ICCProfile"), nullptr);
    if (std::string(ext) == "exr") {
      const OIIO::ParamValue* c = o.spec.find_attribute("chromaticities");
      ASSERT_NE(c, nullptr);
      const float* xy = static_cast<const float*>(c->data());
      const float ap1[8] = {0.713f, 0.293f, 0.165f, 0.830f, 0.128f, 0.044f, 0.32168f, 0.33767f};
      for (int i = 0; i < 8; ++i) EXPECT_NEAR(xy[i], ap1[i], 1e-4f) << i;
      EXPECT_EQ(n.spec.find_attribute("chromaticities"), nullptr);
      EXPECT_EQ(o.spec.get_string_attribute("shot:name"), "sh010");
    }
    if (std::string(ext) == "exr" || std::string(ext) == "dpx") {
      EXPECT_NE(o.spec.find_attribute("smpte:TimeCode"), nullptr);
    }
    if (std::string(ext) == "exr") {   // DPX headers keep no frame rate of OpenImageIO's
      const OIIO::ParamValue* fps = o.spec.find_attribute("FramesPerSecond");
      ASSERT_NE(fps, nullptr);
      EXPECT_EQ(o.spec.metadata_val(*fps), "24/1");
    }
  }
}

// A DPX or Cineon file that ends before its pixels do fails in one sentence and leaves no output (its
// readers would fill the missing rows with whatever their buffer held).
TEST_F(CliTest, FilmScansCutShortFail) {
  Image scan = MakeImage(48, 40, 3, SampleType::kU16, 3);
  scan.bits = 16;
  WriteOptions ten;
  ten.bits = 10;
  WriteImageAtomic(Path("scan.dpx"), scan, ten);
  ASSERT_TRUE(Tool({"/usr/bin/convert", Path("scan.dpx").string(), Path("scan.cin").string()}, dir_));
  for (const char* name : {"scan.dpx", "scan.cin"}) {
    const std::vector<uint8_t> whole = ReadBytes(Path(name));
    ASSERT_EQ(Run({"convert", Path(name).string(), Path("whole.exr").string(), "--from", "working", "--to", "working"}).status, 0) << name;
    for (const std::size_t keep : {whole.size() / 2, whole.size() - 64}) {
      SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(keep) + " bytes");
      const fs::path cut = Path(std::string("cut-") + name);
      WriteBytes(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + std::ptrdiff_t(keep)));
      const RunResult r = Run({"convert", cut.string(), Path("out.exr").string(), "--from", "working", "--to", "working"});
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_THAT(r.err, HasSubstr("cannot read '" + cut.string() + "': "));
      EXPECT_THAT(r.err, ::testing::AnyOf(HasSubstr("the file ends before its pixels"), HasSubstr("places the pixels at byte")));
      EXPECT_FALSE(fs::exists(Path("out.exr")));
    }
  }
}

// A half-float TIFF converts to a half-float TIFF unless --bits says otherwise.
TEST_F(CliTest, HalfTiffStaysHalf) {
  Image half = MakeImage(24, 16, 3, SampleType::kF32, 5);
  WriteOptions as_half;
  as_half.bits = tintwell::studio::kHalfBits;
  WriteImageAtomic(Path("half.tif"), half, as_half);
  ASSERT_EQ(ReadFile(Path("half.tif")).spec.format, OIIO::TypeDesc::HALF);
  const struct {
    std::vector<std::string> extra;
    OIIO::TypeDesc written;
  } cases[] = {{{}, OIIO::TypeDesc::HALF}, {{"--bits", "float"}, OIIO::TypeDesc::FLOAT}, {{"--bits", "16"}, OIIO::TypeDesc::UINT16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "no --bits" : c.extra[1]);
    std::vector<std::string> args = {"convert", Path("half.tif").string(), Path("out.tif").string(), "--from", "working", "--to", "working"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const FileSamples out = ReadFile(Path("out.tif"));
    EXPECT_EQ(out.spec.format, c.written);
    if (c.extra.empty()) {
      EXPECT_EQ(out.values, ReadFile(Path("half.tif")).values);   // the same profile: every half kept
    }
  }
}

// The frame rate goes between DPX (a float) and OpenEXR (a rational) both ways, and a DPX written in
// the film-scan profile says its transfer is printing density.
TEST_F(CliTest, FrameRateAndPrintingDensityReachTheDpxHeader) {
  WriteImageAtomic(Path("plain.exr"), MakeImage(16, 8, 3, SampleType::kF32, 2));
  ASSERT_TRUE(Tool({"/usr/bin/oiiotool", Path("plain.exr").string(), "--attrib:type=rational", "FramesPerSecond", "24000/1001", "-o",
                    Path("ntsc.exr").string()},
                   dir_));
  const char* film = "Generic Film Scan (DPX Log)";
  ASSERT_EQ(Run({"convert", Path("ntsc.exr").string(), Path("scan.dpx").string(), "--from", "ACEScg", "--to", film}).status, 0);
  const FileSamples scan = ReadFile(Path("scan.dpx"));
  EXPECT_NEAR(scan.spec.get_float_attribute("dpx:FrameRate", 0.0f), 23.976f, 1e-3f);
  EXPECT_EQ(scan.spec.get_string_attribute("dpx:Transfer"), "Printing density");
  ASSERT_EQ(Run({"convert", Path("ntsc.exr").string(), Path("video.dpx").string(), "--from", "ACEScg", "--to", "sRGB IEC61966-2.1"}).status, 0);
  EXPECT_NE(ReadFile(Path("video.dpx")).spec.get_string_attribute("dpx:Transfer"), "Printing density");

  for (const auto& [rate, expected] : {std::pair{25.0f, "25/1"}, std::pair{23.976f, "24000/1001"}}) {
    SCOPED_TRACE(expected);
    OIIO::ImageSpec spec(8, 8, 3, OIIO::TypeDesc::UINT16);
    spec.attribute("oiio:BitsPerSample", 10);
    spec.attribute("dpx:FrameRate", rate);
    auto out = OIIO::ImageOutput::create("dpx");
    std::vector<uint16_t> px(8 * 8 * 3, 30000);
    ASSERT_TRUE(out->open(Path("rate.dpx").string(), spec) && out->write_image(OIIO::TypeDesc::UINT16, px.data()));
    out->close();
    ASSERT_EQ(Run({"convert", Path("rate.dpx").string(), Path("rate.exr").string(), "--from", film, "--to", "ACEScg"}).status, 0);
    const FileSamples exr = ReadFile(Path("rate.exr"));
    const OIIO::ParamValue* fps = exr.spec.find_attribute("FramesPerSecond");
    ASSERT_NE(fps, nullptr);
    EXPECT_EQ(exr.spec.metadata_val(*fps), expected);
  }
}

// JPEG quality reaches the file; `tintwell formats` names what this build reads and writes.
TEST_F(CliTest, QualityAndTheFormatList) {
  WriteImageAtomic(Path("in.png"), MakeImage(96, 64, 3, SampleType::kU8, 11));
  ASSERT_EQ(Run({"convert", Path("in.png").string(), Path("q20.jpg").string(), "--from", "working", "--to", "working",
                 "--quality", "20"}).status, 0);
  ASSERT_EQ(Run({"convert", Path("in.png").string(), Path("q95.jpg").string(), "--from", "working", "--to", "working"}).status, 0);
  EXPECT_LT(fs::file_size(Path("q20.jpg")) * 2, fs::file_size(Path("q95.jpg")));
  const RunResult f = RunRaw({"formats"});
  ASSERT_EQ(f.status, 0) << f.err;
  for (const char* line : {"dpx        yes   yes    -    8-bit, 10-bit, 12-bit, 16-bit, float", "cineon     yes   -",
                           "openexr    yes   yes", "jpeg       yes   yes    yes"})
    EXPECT_THAT(f.out, HasSubstr(line));
}

}  // namespace
}  // namespace clitest
