// Output compression: every compression of every writable format that has a choice, written and read
// back; TIFF outputs that keep a TIFF input's compression; --compression refused for what a format does
// not take. (TIFF strips compressed on many threads: SequenceTest.)
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "tests/cli/CliTestSupport.h"
#include "tests/cli/FileCompression.h"
#include "tools/studio/session/Frames.h"

namespace clitest {
namespace {

using ::testing::HasSubstr;
using tintwell::studio::Compression;
using tintwell::studio::FormatFrame;
using tintwell::studio::ReadImage;
using tintwell::studio::WriteImageAtomic;
using tintwell::studio::WriteOptions;

struct CompressionCase {
  const char* file;          // the extension picks the format
  SampleType type;
  int channels;
  std::optional<int> bits;   // the file's sample depth; none: the image's
  const char* name;          // --compression NAME ...
  std::optional<int> level;  // ... :LEVEL
  const char* in_file;       // what the file says of its compression
  bool lossless;
};

class CompressionRoundTrip : public CliTest, public ::testing::WithParamInterface<CompressionCase> {};

// Each compression reaches the file, which reads back with the samples an uncompressed file of the
// same depth holds, bit for bit where the compression is lossless.
TEST_P(CompressionRoundTrip, FileSaysItsCompressionAndKeepsTheSamples) {
  const CompressionCase& c = GetParam();
  // Several strips, tiles and blocks of every kind, and edges that fit none of them.
  const Image image = MakeImage(133, 71, c.channels, c.type, 9);
  const fs::path reference = Path(std::string("reference.") + fs::path(c.file).extension().string().substr(1));
  const fs::path path = Path(c.file);
  WriteOptions plain;
  plain.bits = c.bits;
  if (fs::path(c.file).extension() != ".png") plain.compression = Compression{"none", std::nullopt};
  WriteImageAtomic(reference, image, plain);
  WriteImageAtomic(path, image, Compressed(c.name, c.level, c.bits));
  EXPECT_EQ(FileCompression(path), c.in_file);
  const Image expected = ReadImage(reference), back = ReadImage(path);
  ASSERT_EQ(back.width, image.width);
  ASSERT_EQ(back.height, image.height);
  ASSERT_EQ(back.channels, image.channels);
  ASSERT_EQ(back.type, expected.type);
  if (c.lossless) {
    EXPECT_EQ(back.data, expected.data);
  } else {
    EXPECT_NE(back.data, expected.data) << "a lossy compression that changed nothing was not applied";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CompressionRoundTrip,
    ::testing::Values(CompressionCase{"rgb8-none.tif", SampleType::kU8, 3, {}, "none", {}, "none", true},
                      CompressionCase{"rgba16-lzw.tif", SampleType::kU16, 4, {}, "lzw", {}, "lzw", true},
                      CompressionCase{"rgb16-zip9.tif", SampleType::kU16, 3, {}, "zip", 9, "zip", true},
                      CompressionCase{"rgbaf-zip1.tif", SampleType::kF32, 4, {}, "zip", 1, "zip", true},
                      CompressionCase{"rgb8-packbits.tif", SampleType::kU8, 3, {}, "packbits", {}, "packbits", true},
                      CompressionCase{"rgbhalf-lzw.tif", SampleType::kF32, 3, 'h', "lzw", {}, "lzw", true},
                      CompressionCase{"half-none.exr", SampleType::kF32, 4, 'h', "none", {}, "none", true},
                      CompressionCase{"half-rle.exr", SampleType::kF32, 4, 'h', "rle", {}, "rle", true},
                      CompressionCase{"half-zips3.exr", SampleType::kF32, 3, 'h', "zips", 3, "zips", true},
                      CompressionCase{"float-zip9.exr", SampleType::kF32, 4, 32, "zip", 9, "zip", true},
                      CompressionCase{"half-piz.exr", SampleType::kF32, 3, 'h', "piz", {}, "piz", true},
                      CompressionCase{"half-pxr24.exr", SampleType::kF32, 4, 'h', "pxr24", {}, "pxr24", true},
                      CompressionCase{"float-pxr24.exr", SampleType::kF32, 3, 32, "pxr24", {}, "pxr24", false},
                      CompressionCase{"half-b44.exr", SampleType::kF32, 3, 'h', "b44", {}, "b44", false},
                      CompressionCase{"half-b44a.exr", SampleType::kF32, 4, 'h', "b44a", {}, "b44a", false},
                      CompressionCase{"half-dwaa.exr", SampleType::kF32, 3, 'h', "dwaa", 200, "dwaa", false},
                      CompressionCase{"float-dwab.exr", SampleType::kF32, 4, 32, "dwab", {}, "dwab", false},
                      CompressionCase{"rgb8-zip0.png", SampleType::kU8, 3, {}, "zip", 0, "", true},
                      CompressionCase{"rgba16-zip9.png", SampleType::kU16, 4, {}, "zip", 9, "", true},
                      CompressionCase{"rgb8-rle.tga", SampleType::kU8, 3, {}, "rle", {}, "rle", true},
                      CompressionCase{"rgba8-none.tga", SampleType::kU8, 4, {}, "none", {}, "", true},
                      CompressionCase{"rgb10-none.dpx", SampleType::kU16, 3, 10, "none", {}, "", true}),
    [](const auto& info) {
      std::string n = info.param.file;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Levels are the library's: a PNG at zip:0 is stored, at zip:9 deflated; a TIFF at zip:1 is larger
// than at zip:9.
TEST_F(CliTest, CompressionLevelsReachTheFile) {
  Image smooth = MakeImage(256, 64, 3, SampleType::kU16, 3);
  for (int32_t y = 0; y < smooth.height; ++y)
    for (int32_t x = 0; x < smooth.width * 3; ++x) smooth.Row<uint16_t>(y)[x] = uint16_t((x * 97 + y * 13) % 4096);
  WriteImageAtomic(Path("stored.png"), smooth, Compressed("zip", 0));
  WriteImageAtomic(Path("deflated.png"), smooth, Compressed("zip", 9));
  WriteImageAtomic(Path("fast.tif"), smooth, Compressed("zip", 1));
  WriteImageAtomic(Path("small.tif"), smooth, Compressed("zip", 9));
  EXPECT_GT(fs::file_size(Path("stored.png")), smooth.data.size());
  EXPECT_LT(fs::file_size(Path("deflated.png")) * 4, smooth.data.size());
  EXPECT_GT(fs::file_size(Path("fast.tif")), fs::file_size(Path("small.tif")));
  EXPECT_EQ(ReadImage(Path("stored.png")).data, smooth.data);
  EXPECT_EQ(ReadImage(Path("small.tif")).data, smooth.data);
}

// A TIFF output keeps the compression of a TIFF input unless --compression says otherwise; an input of
// another format gives zip, as does a TIFF compression that TIFF output does not have (JPEG in TIFF).
TEST_F(CliTest, TiffOutputKeepsTheInputsCompression) {
  const Image image = MakeImage(40, 24, 3, SampleType::kU16, 4);
  for (const char* name : {"none", "lzw", "packbits", "zip"}) WriteImageAtomic(Path(std::string("in-") + name + ".tif"), image, Compressed(name));
  WriteImageAtomic(Path("in.png"), image);
  {
    Image eight = MakeImage(40, 24, 3, SampleType::kU8, 4);
    OIIO::ImageSpec spec(eight.width, eight.height, 3, OIIO::TypeDesc::UINT8);
    spec.attribute("compression", "jpeg");
    auto out = OIIO::ImageOutput::create("tiff");
    ASSERT_TRUE(out->open(Path("in-jpeg.tif").string(), spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, eight.data.data()));
    ASSERT_TRUE(out->close());
    ASSERT_EQ(FileCompression(Path("in-jpeg.tif")), "jpeg");
  }
  struct Case {
    const char* input;
    std::vector<std::string> options;
    const char* written;
  };
  const Case cases[] = {
      {"in-none.tif", {}, "none"},
      {"in-lzw.tif", {}, "lzw"},
      {"in-packbits.tif", {}, "packbits"},
      {"in-zip.tif", {}, "zip"},
      {"in-jpeg.tif", {}, "zip"},
      {"in.png", {}, "zip"},
      {"in-none.tif", {"--compression", "lzw"}, "lzw"},
      {"in-lzw.tif", {"--compression", "none"}, "none"},
      {"in-lzw.tif", {"--compression", "DEFLATE:3"}, "zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.options.empty() ? "" : " " + c.options[1]));
    std::vector<std::string> args = {"convert", Path(c.input).string(), Path("out.tif").string(), "--from", "working", "--to", "working"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FileCompression(Path("out.tif")), c.written);
  }
  // hdr writes through the same options; an OpenEXR output keeps its own default.
  ASSERT_EQ(Run({"hdr", Path("in-lzw.tif").string(), Path("hdr.tif").string()}).status, 0);
  EXPECT_EQ(FileCompression(Path("hdr.tif")), "lzw");
  ASSERT_EQ(Run({"hdr", Path("in-lzw.tif").string(), Path("hdr.exr").string(), "--compression", "piz"}).status, 0);
  EXPECT_EQ(FileCompression(Path("hdr.exr")), "piz");
  ASSERT_EQ(Run({"hdr", Path("in-none.tif").string(), Path("hdr-default.exr").string()}).status, 0);
  EXPECT_EQ(FileCompression(Path("hdr-default.exr")), "zip");
  ASSERT_EQ(Run({"chart", Path("chart.tif").string(), "--size", "64x32", "--compression", "packbits"}).status, 0);
  EXPECT_EQ(FileCompression(Path("chart.tif")), "packbits");
}

// A farm job's tasks write their frames with the compression the job was submitted with.
TEST_F(CliTest, FarmTasksTakeTheCompression) {
  fs::create_directories(Path("in"));
  fs::create_directories(Path("out"));
  for (int f = 1; f <= 2; ++f) WriteImageAtomic(Path("in") / FormatFrame("shot.%04d.exr", f), MakeImage(8, 4, 3, SampleType::kF32, unsigned(f)));
  const RunResult r = Run({"farm", "submit", "--dry-run", "hdr", (Path("in") / "shot.%04d.exr").string(),
                           (Path("out") / "out.%04d.exr").string(), "--frames", "1-2", "--compression", "DWAB:90"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(ReadText(Path("out") / "out.farm" / "job.sh"), HasSubstr("'--compression' 'DWAB:90'"));
}

// `tintwell formats --json` gives the compressions of each written format and its default.
TEST_F(CliTest, TheFormatListGivesTheCompressions) {
  const RunResult r = RunRaw({"formats", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json formats = nlohmann::json::parse(r.out);
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& f : formats) by_name[f["name"].get<std::string>()] = f;
  ASSERT_TRUE(by_name.count("tiff") && by_name.count("openexr") && by_name.count("png") && by_name.count("jpeg"));
  EXPECT_EQ(by_name["tiff"]["compressions"], nlohmann::json({"none", "lzw", "zip[:1-9]", "packbits"}));
  EXPECT_EQ(by_name["tiff"]["default_compression"], "zip");
  EXPECT_EQ(by_name["openexr"]["default_compression"], "zip");
  EXPECT_EQ(by_name["openexr"]["compressions"].size(), 10u);
  EXPECT_EQ(by_name["png"]["compressions"], nlohmann::json({"zip[:0-9]"}));
  EXPECT_EQ(by_name["png"]["default_compression"], "zip:6");
  EXPECT_TRUE(by_name["jpeg"]["compressions"].empty());
  EXPECT_TRUE(by_name["jpeg"]["default_compression"].is_null());
  // The library of each format: TIFF and PNG on their own unless OpenImageIO is asked to serve them.
  const bool library = tintwell::studio::ServedByOpenImageIO(tintwell::studio::FileFormat::kTiff);
  EXPECT_EQ(by_name["tiff"]["library"], library ? "OpenImageIO" : "libtiff");
  EXPECT_EQ(by_name["png"]["library"], library ? "OpenImageIO" : "libpng");
  EXPECT_EQ(by_name["dpx"]["library"], "OpenImageIO");
  EXPECT_EQ(by_name["jpeg"]["library"], "OpenImageIO");
}


// A compression the output format does not take is a usage error of one line naming the format and
// its choices, before anything is read or written.
TEST_F(CliTest, CompressionsAFormatDoesNotTakeAreRefused) {
  WriteImageAtomic(Path("in.tif"), MakeImage(16, 8, 3, SampleType::kU16));
  const std::string tiff_choices = "none, lzw, zip[:1-9] (alias deflate) or packbits";
  const std::vector<ErrorCase> cases = {
      {"unknown name", {"convert", "@/in.tif", "@/out.tif", "--from", "working", "--to", "working", "--compression", "zstd"}, 2,
       {"--compression for TIFF must be " + tiff_choices + ", not 'zstd'"}},
      {"level out of range", {"hdr", "@/in.tif", "@/out.tif", "--compression", "zip:10"}, 2, {"for TIFF", "not 'zip:10'"}},
      {"level that is no number", {"hdr", "@/in.tif", "@/out.tif", "--compression", "zip:"}, 2, {"for TIFF", "not 'zip:'"}},
      {"level of a name without levels", {"hdr", "@/in.tif", "@/out.tif", "--compression", "lzw:3"}, 2, {"for TIFF", "not 'lzw:3'"}},
      {"name of another format", {"hdr", "@/in.tif", "@/out.exr", "--compression", "lzw"}, 2,
       {"--compression for OpenEXR must be none, rle, zips[:1-9], zip[:1-9] (alias deflate), piz, pxr24, b44, b44a, "
        "dwaa[:1-1000] or dwab[:1-1000], not 'lzw'"}},
      {"PNG level out of range", {"hdr", "@/in.tif", "@/out.png", "--compression", "zip:10"}, 2,
       {"--compression for PNG must be zip[:0-9] (alias deflate), not 'zip:10'"}},
      {"PNG level alone", {"hdr", "@/in.tif", "@/out.png", "--compression", "6"}, 2, {"for PNG", "not '6'"}},
      {"format without compressions", {"hdr", "@/in.tif", "@/out.jpg", "--compression", "zip"}, 2,
       {"JPEG files take no --compression (their size is set by --quality)"}},
      {"DPX compression", {"hdr", "@/in.tif", "@/out.dpx", "--compression", "rle"}, 2, {"--compression for DPX must be none, not 'rle'"}},
      {"frame patterns", {"hdr", "@/in.%04d.tif", "@/out.%04d.tif", "--frames", "1-2", "--compression", "jpeg"}, 2,
       {"for TIFF", "not 'jpeg'"}},
      {"render", {"render", "@/none.project", "@/in.tif", "@/out.tif", "--compression", "zip:0"}, 2, {"for TIFF", "not 'zip:0'"}},
      {"chart", {"chart", "@/chart.exr", "--compression", "dwaa:0"}, 2, {"for OpenEXR", "not 'dwaa:0'"}},
      {"farm", {"farm", "submit", "--dry-run", "hdr", "@/in.%04d.tif", "@/out.%04d.tif", "--frames", "1-2", "--compression", "piz"}, 2,
       {"for TIFF", "not 'piz'"}},
  };
  ExpectErrors(cases);
}

}  // namespace
}  // namespace clitest
