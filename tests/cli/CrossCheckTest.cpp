// The direct TIFF and PNG backends against other implementations of the formats: every layout they
// write is read back by OpenImageIO (and by oiiotool) with the same samples and metadata, and files
// that OpenImageIO, oiiotool and ImageMagick write are read by them with the samples those tools read.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <Imath/half.h>

#include <sstream>

#include "tests/cli/CliTestSupport.h"
#include "tests/cli/FileCompression.h"
#include "tools/studio/images/FileMetadata.h"
#include "tools/studio/images/PngFiles.h"
#include "tools/studio/images/TiffFiles.h"

namespace clitest {
namespace {

using ::testing::HasSubstr;
using tintwell::studio::FileAttribute;
using tintwell::studio::FileMetadata;
using tintwell::studio::RowsReader;
using tintwell::studio::WriteImageAtomic;
using tintwell::studio::WriteOptions;

// The samples as OpenImageIO reads them, each as a fraction of white (float files: the value), with
// gray widened to RGB as tintwell holds it.
struct Decoded {
  OIIO::ImageSpec spec;
  std::vector<double> values;   // width * height * channels (3 or 4)
  int channels = 0;
};

Decoded ReadWithLibrary(const fs::path& path) {
  Decoded out;
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path.string(), &config);
  if (!in) {
    ADD_FAILURE() << "OpenImageIO cannot open " << path << ": " << OIIO::geterror();
    return out;
  }
  out.spec = in->spec();
  const int n = out.spec.nchannels;
  std::vector<float> v(std::size_t(out.spec.width) * out.spec.height * n);
  EXPECT_TRUE(in->read_image(0, 0, 0, n, OIIO::TypeDesc::FLOAT, v.data())) << in->geterror();
  out.channels = n == 1 ? 3 : n == 2 ? 4 : n;
  for (std::size_t p = 0; p < std::size_t(out.spec.width) * out.spec.height; ++p)
    for (int c = 0; c < out.channels; ++c) {
      const int from = n <= 2 ? (c < 3 ? 0 : 1) : c;
      out.values.push_back(v[p * n + std::size_t(from)]);
    }
  return out;
}

// The image's samples as fractions of white (float samples as they are).
std::vector<double> Fractions(const Image& image) {
  std::vector<double> v(CliTest::SampleCount(image));
  for (std::size_t i = 0; i < v.size(); ++i) {
    switch (image.type) {
      case SampleType::kU8: v[i] = image.data[i] / 255.0; break;
      case SampleType::kU16: v[i] = reinterpret_cast<const uint16_t*>(image.data.data())[i] / 65535.0; break;
      default: v[i] = reinterpret_cast<const float*>(image.data.data())[i]; break;
    }
  }
  return v;
}

// Reads the file with the direct backend of its format, never handing it to OpenImageIO.
Image ReadDirect(const fs::path& path) {
  Image image;
  RowsReader reader;
  reader.begin = [&](const Image& header) { image.Allocate(); (void)header; };
  reader.rows = [&](const uint8_t* rows, int32_t first, int32_t count) {
    std::memcpy(image.data.data() + std::size_t(first) * image.RowBytes(), rows, std::size_t(count) * image.RowBytes());
  };
  if (path.extension() == ".png") tintwell::studio::png::ReadImageRows(path, image, reader);
  else tintwell::studio::tiff::ReadImageRows(path, image, reader);
  return image;
}

// The same samples: within a millionth of white, far below the 1/65535 between 16-bit codes (the
// library gives floats, whose rounding is all that may differ).
void ExpectSameSamples(const std::vector<double>& ours, const Decoded& theirs, double tolerance) {
  tolerance = std::max(tolerance, 1e-6);
  ASSERT_EQ(ours.size(), theirs.values.size());
  for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], theirs.values[i], tolerance) << "sample " << i;
}

struct WrittenCase {
  const char* name;   // the extension picks the format
  SampleType type;
  int channels;
  std::optional<int> bits;
  const char* compression;   // "" for the default
};

class WrittenByTheDirectBackend : public CliTest, public ::testing::WithParamInterface<WrittenCase> {};

// Each layout the direct backends write reads back in OpenImageIO with the samples written, the ICC
// profile, the compression, and the text, date and resolution of the metadata.
TEST_P(WrittenByTheDirectBackend, OpenImageIOReadsTheSameSamplesAndMetadata) {
  const WrittenCase& c = GetParam();
  Image image = MakeImage(131, 67, c.channels, c.type, 3, c.type == SampleType::kF32 ? 4.0f : 1.0f);
  if (c.bits == tintwell::studio::kHalfBits)
    for (std::size_t i = 0; i < SampleCount(image); ++i) {
      float& f = reinterpret_cast<float*>(image.data.data())[i];
      f = float(Imath::half(f));
    }
  cmsHPROFILE p = MakeTestProfile("Cross Check Profile");
  image.icc = ProfileBytes(p);
  cmsCloseProfile(p);
  auto metadata = std::make_shared<FileMetadata>();
  metadata->attributes.push_back(FileAttribute::Text("ImageDescription", "plate 12, take 3"));
  metadata->attributes.push_back(FileAttribute::Text("Artist", "the lighting team"));
  metadata->attributes.push_back(FileAttribute::Text("Copyright", "(c) the studio"));
  metadata->attributes.push_back(FileAttribute::Text("DateTime", "2026:11:30 18:04:05"));
  metadata->attributes.push_back(FileAttribute::Numbers("XResolution", FileAttribute::Base::kFloat, std::vector<float>{300}));
  metadata->attributes.push_back(FileAttribute::Numbers("YResolution", FileAttribute::Base::kFloat, std::vector<float>{300}));
  metadata->attributes.push_back(FileAttribute::Text("ResolutionUnit", "in"));
  image.metadata = metadata;
  WriteOptions options;
  options.bits = c.bits;
  if (*c.compression) options.compression = tintwell::studio::Compression{c.compression, std::nullopt};
  const fs::path path = Path(c.name);
  WriteImageAtomic(path, image, options);

  const Decoded theirs = ReadWithLibrary(path);
  ASSERT_EQ(theirs.spec.width, image.width);
  ASSERT_EQ(theirs.spec.height, image.height);
  ASSERT_EQ(theirs.channels, image.channels);
  const bool half = c.bits == tintwell::studio::kHalfBits;
  EXPECT_EQ(theirs.spec.format, half ? OIIO::TypeDesc::HALF
                                : c.type == SampleType::kU8  ? OIIO::TypeDesc::UINT8
                                : c.type == SampleType::kU16 ? OIIO::TypeDesc::UINT16
                                                             : OIIO::TypeDesc::FLOAT);
  ExpectSameSamples(Fractions(image), theirs, 0);
  const OIIO::ParamValue* icc = theirs.spec.find_attribute("ICCProfile");
  ASSERT_NE(icc, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t*>(icc->data()), static_cast<const uint8_t*>(icc->data()) + icc->type().size()),
            image.icc);
  EXPECT_EQ(theirs.spec.get_string_attribute("ImageDescription"), "plate 12, take 3");
  EXPECT_EQ(theirs.spec.get_string_attribute("Artist"), "the lighting team");
  EXPECT_EQ(theirs.spec.get_string_attribute("Copyright"), "(c) the studio");
  EXPECT_EQ(theirs.spec.get_string_attribute("DateTime"), "2026:11:30 18:04:05");
  EXPECT_NEAR(theirs.spec.get_float_attribute("XResolution"), 300.0f, 0.01f);
  EXPECT_THAT(std::string(theirs.spec.get_string_attribute("ResolutionUnit")), ::testing::AnyOf("in", "inch"));
  if (fs::path(c.name).extension() == ".tif") {
    EXPECT_EQ(FileCompression(path), *c.compression ? c.compression : "zip");
    // And read back by the direct backend with the same samples and metadata.
    const Image back = ReadDirect(path);
    EXPECT_EQ(back.data, image.data);
    EXPECT_EQ(back.icc, image.icc);
    ASSERT_TRUE(back.metadata);
    EXPECT_EQ(back.metadata->Text("Artist"), "the lighting team");
    EXPECT_EQ(back.metadata->Text("DateTime"), "2026:11:30 18:04:05");
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, WrittenByTheDirectBackend,
                         ::testing::Values(WrittenCase{"rgb8.png", SampleType::kU8, 3, {}, ""},
                                           WrittenCase{"rgba16.png", SampleType::kU16, 4, {}, ""},
                                           WrittenCase{"rgba8-zip.tif", SampleType::kU8, 4, {}, ""},
                                           WrittenCase{"rgb16-lzw.tif", SampleType::kU16, 3, {}, "lzw"},
                                           WrittenCase{"rgba16-packbits.tif", SampleType::kU16, 4, {}, "packbits"},
                                           WrittenCase{"rgb8-none.tif", SampleType::kU8, 3, {}, "none"},
                                           WrittenCase{"rgbf-zip.tif", SampleType::kF32, 3, {}, "zip"},
                                           WrittenCase{"rgbaf-lzw.tif", SampleType::kF32, 4, {}, "lzw"},
                                           WrittenCase{"rgbhalf-zip.tif", SampleType::kF32, 3, tintwell::studio::kHalfBits, "zip"},
                                           WrittenCase{"rgbahalf-none.tif", SampleType::kF32, 4, tintwell::studio::kHalfBits, "none"}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Runs a tool of the test machine; true when it exited with 0 (its output is in `out`).
bool Tool(const std::vector<std::string>& args, const fs::path& dir, std::string* out = nullptr) {
  const RunResult r = Wait(Spawn(std::vector<std::string>(args.begin() + 1, args.end()), dir, args[0]), dir);
  if (r.status != 0) ADD_FAILURE() << args[0] << " failed: " << r.err;
  if (out) *out = r.out;
  return r.status == 0;
}

// oiiotool's statistics of files the direct backend wrote: the minimum and maximum of each channel
// are those of the samples written (here, a ramp from 0 to white in red and a constant in green).
TEST_F(CliTest, OiiotoolStatsOfWrittenFiles) {
  for (const char* name : {"ramp16.tif", "ramp8.png"}) {
    SCOPED_TRACE(name);
    const bool sixteen = std::string(name).find("16") != std::string::npos;
    Image image;
    image.width = 256;
    image.height = 4;
    image.channels = 3;
    image.type = sixteen ? SampleType::kU16 : SampleType::kU8;
    image.Allocate();
    for (int32_t y = 0; y < image.height; ++y)
      for (int32_t x = 0; x < image.width; ++x) {
        const uint32_t red = sixteen ? uint32_t(x) * 257u : uint32_t(x);
        const uint32_t green = sixteen ? 32768u : 128u;
        if (sixteen) {
          image.Row<uint16_t>(y)[x * 3] = uint16_t(red);
          image.Row<uint16_t>(y)[x * 3 + 1] = uint16_t(green);
          image.Row<uint16_t>(y)[x * 3 + 2] = 0;
        } else {
          image.Row<uint8_t>(y)[x * 3] = uint8_t(red);
          image.Row<uint8_t>(y)[x * 3 + 1] = uint8_t(green);
          image.Row<uint8_t>(y)[x * 3 + 2] = 0;
        }
      }
    WriteImageAtomic(Path(name), image);
    std::string stats;
    ASSERT_TRUE(Tool({"/usr/bin/oiiotool", "--stats", Path(name).string()}, dir_, &stats));
    EXPECT_THAT(stats, HasSubstr(sixteen ? "uint16 tiff" : "uint8 png"));
    EXPECT_THAT(stats, HasSubstr(sixteen ? "Stats Min: 0 32768 0 (of 65535)" : "Stats Min: 0 128 0 (of 255)"));
    EXPECT_THAT(stats, HasSubstr(sixteen ? "Stats Max: 65535 32768 0 (of 65535)" : "Stats Max: 255 128 0 (of 255)"));
    EXPECT_THAT(stats, HasSubstr("Stats FiniteCount: 1024 1024 1024"));
  }
}

struct ForeignCase {
  const char* name;                 // the file made, in the folder of the test
  std::vector<std::string> maker;   // the command that makes it from "src.png" / "src16.png"; "@" is the folder
  double tolerance;                 // 0: the same samples as OpenImageIO reads
};

class WrittenByOtherTools : public CliTest, public ::testing::WithParamInterface<ForeignCase> {};

// Files that ImageMagick, oiiotool and OpenImageIO make read with the direct backend (never handed
// to OpenImageIO) with the samples OpenImageIO reads from them.
TEST_P(WrittenByOtherTools, DirectBackendReadsWhatOpenImageIOReads) {
  const ForeignCase& c = GetParam();
  WriteOptions plain;
  plain.embed_profile = false;
  WriteImageAtomic(Path("src.png"), MakeImage(77, 45, 3, SampleType::kU8, 5), plain);
  WriteImageAtomic(Path("src16.png"), MakeImage(77, 45, 4, SampleType::kU16, 6), plain);
  std::vector<std::string> args;
  for (std::string a : c.maker) {
    if (const auto at = a.find('@'); at != std::string::npos) a.replace(at, 1, dir_.string() + "/");
    args.push_back(a);
  }
  ASSERT_TRUE(Tool(args, dir_));
  const fs::path path = Path(c.name);
  const Image ours = ReadDirect(path);
  const Decoded theirs = ReadWithLibrary(path);
  ASSERT_EQ(ours.width, theirs.spec.width);
  ASSERT_EQ(ours.height, theirs.spec.height);
  ASSERT_EQ(ours.channels, theirs.channels);
  ExpectSameSamples(Fractions(ours), theirs, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WrittenByOtherTools,
    ::testing::Values(
        ForeignCase{"im-lzw16.tif", {"/usr/bin/convert", "@src16.png", "-compress", "LZW", "@im-lzw16.tif"}, 0},
        ForeignCase{"im-zip8.tif", {"/usr/bin/convert", "@src.png", "-compress", "Zip", "@im-zip8.tif"}, 0},
        ForeignCase{"im-none-msb.tif", {"/usr/bin/convert", "@src16.png", "-endian", "MSB", "-compress", "None", "@im-none-msb.tif"}, 0},
        ForeignCase{"im-gray.tif", {"/usr/bin/convert", "@src.png", "-colorspace", "Gray", "@im-gray.tif"}, 0},
        ForeignCase{"im-float.tif", {"/usr/bin/convert", "@src16.png", "-define", "quantum:format=floating-point", "-depth", "32", "@im-float.tif"}, 1e-6},
        ForeignCase{"im-palette.png", {"/usr/bin/convert", "@src.png", "-colors", "40", "PNG8:@im-palette.png"}, 0},
        ForeignCase{"im-interlaced.png", {"/usr/bin/convert", "@src16.png", "-interlace", "PNG", "@im-interlaced.png"}, 0},
        ForeignCase{"im-gray-alpha.png", {"/usr/bin/convert", "@src16.png", "-colorspace", "Gray", "@im-gray-alpha.png"}, 0},
        ForeignCase{"oiio-tiled.tif", {"/usr/bin/oiiotool", "@src16.png", "--tile", "16", "16", "-o", "@oiio-tiled.tif"}, 0},
        ForeignCase{"oiio-planar.tif", {"/usr/bin/oiiotool", "@src.png", "--planarconfig", "separate", "-o", "@oiio-planar.tif"}, 0},
        ForeignCase{"oiio-half.tif", {"/usr/bin/oiiotool", "@src16.png", "-d", "half", "--compression", "lzw", "-o", "@oiio-half.tif"}, 0},
        ForeignCase{"oiio-float-zip.tif", {"/usr/bin/oiiotool", "@src.png", "-d", "float", "--compression", "zip", "-o", "@oiio-float-zip.tif"}, 0},
        ForeignCase{"oiio-rgb16.png", {"/usr/bin/oiiotool", "@src16.png", "--ch", "R,G,B", "-o", "@oiio-rgb16.png"}, 0}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace clitest
