// The tool's file formats, pixel moves and frame patterns, below the commands: the faults here would
// show end to end only as slightly wrong pixels.
#include <gtest/gtest.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <tiffio.h>

#include <algorithm>

#include <cstring>

#include "platform/host/AtomicFile.h"
#include "tests/cli/CliTestSupport.h"
#include "tools/studio/images/FileParts.h"

namespace clitest {
namespace {

using tintwell::studio::Error;
using tintwell::studio::FileFormat;
using tintwell::studio::ReadImage;
using tintwell::studio::WorldPixels;
using tintwell::studio::WriteImageAtomic;

struct RoundTripCase {
  const char* name;
  SampleType type;
  int channels;
  bool keeps_icc;
};

class ImageRoundTrip : public CliTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Every format and sample type reads back exactly what was written, with the ICC profile where the
// format holds one.
TEST_P(ImageRoundTrip, ReadsBackWhatWasWritten) {
  const RoundTripCase& c = GetParam();
  Image image = MakeImage(37, 11, c.channels, c.type == SampleType::kF16 ? SampleType::kF32 : c.type, 7,
                          c.type == SampleType::kF32 ? 16.0f : 1.0f);
  if (c.type == SampleType::kF16) {
    // Values a half holds exactly, so that the round trip is exact.
    for (std::size_t i = 0; i < SampleCount(image); ++i) {
      float& v = reinterpret_cast<float*>(image.data.data())[i];
      v = std::round(v * 1024.0f) / 1024.0f;
    }
    image.type = SampleType::kF16;
  }
  cmsHPROFILE p = MakeTestProfile("Round Trip Profile");
  image.icc = ProfileBytes(p);
  cmsCloseProfile(p);
  const fs::path path = Path(c.name);
  WriteImageAtomic(path, image);
  const Image back = ReadImage(path);
  EXPECT_EQ(back.width, image.width);
  EXPECT_EQ(back.height, image.height);
  EXPECT_EQ(back.channels, image.channels);
  EXPECT_EQ(back.type, image.type);
  EXPECT_EQ(back.data, image.data);
  if (c.keeps_icc) EXPECT_EQ(back.icc, image.icc);
  else EXPECT_TRUE(back.icc.empty());
  std::vector<std::string> expected = {c.name, "profiles"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listing(dir_), expected);   // no temporary left
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageRoundTrip,
                         ::testing::Values(RoundTripCase{"rgb8.png", SampleType::kU8, 3, true},
                                           RoundTripCase{"rgba16.png", SampleType::kU16, 4, true},
                                           RoundTripCase{"rgba8.tif", SampleType::kU8, 4, true},
                                           RoundTripCase{"rgb16.tiff", SampleType::kU16, 3, true},
                                           RoundTripCase{"rgbaf.tif", SampleType::kF32, 4, true},
                                           RoundTripCase{"half.exr", SampleType::kF16, 4, false},
                                           RoundTripCase{"float.exr", SampleType::kF32, 3, false}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Damaged or foreign bytes under each extension give one clear sentence, never a crash.
TEST_F(CliTest, DamagedFilesAreRefusedWithAMessage) {
  Image good = MakeImage(64, 64, 3, SampleType::kU16);
  WriteImageAtomic(Path("good.png"), good);
  WriteImageAtomic(Path("good.tif"), good);
  Image f = MakeImage(64, 64, 3, SampleType::kF32);
  WriteImageAtomic(Path("good.exr"), f);
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const auto truncated = [&](const char* name) {
    std::vector<uint8_t> b = ReadBytes(Path(name));
    b.resize(b.size() / 2);
    return b;
  };
  const std::vector<Case> cases = {
      {"text.png", {'h', 'e', 'l', 'l', 'o'}, "not a PNG file"},
      {"cut.png", truncated("good.png"), "cannot read"},
      {"text.tif", {'h', 'e', 'l', 'l', 'o'}, "not a TIFF file"},
      {"cut.tif", truncated("good.tif"), "cannot read"},
      {"text.exr", {'h', 'e', 'l', 'l', 'o'}, "not an OpenEXR file"},
      {"cut.exr", truncated("good.exr"), "cannot read"},
      {"empty.png", {}, "not a PNG file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path(c.name), c.bytes);
    try {
      ReadImage(Path(c.name));
      ADD_FAILURE() << "read without error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(ReadImage(Path("missing.png")), Error);
  EXPECT_THROW(ReadImage(Path("picture.jpg")), Error);
}

// A TIFF whose header promises far more pixels than the file holds (strips shorter than the image
// could ever decode to) fails before the caller is told the image's
// size: no world is allocated for it. Only the direct backend knows the strips before reading them.
TEST_F(CliTest, TiffPromisingMorePixelsThanItHoldsFailsBeforeAnyPixel) {
  if (tintwell::studio::ServedByOpenImageIO(FileFormat::kTiff)) GTEST_SKIP() << "OpenImageIO serves TIFF";
  const auto forge = [&](const char* name, uint16_t compression, uint64_t bytes) {
    TIFF* tif = TIFFOpen(Path(name).c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(16000));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(16000));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(32));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_IEEEFP));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(16000));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    std::vector<uint8_t> few(std::size_t(bytes), 7);
    TIFFWriteRawStrip(tif, 0, few.data(), tmsize_t(few.size()));
    TIFFClose(tif);
  };
  forge("short.tif", COMPRESSION_NONE, 4096);
  forge("deflated.tif", COMPRESSION_ADOBE_DEFLATE, 4096);
  // (deflate gives at most 1032 bytes a byte: 4096 of them cannot hold the image either)
  for (const char* name : {"short.tif", "deflated.tif"}) {
    SCOPED_TRACE(name);
    bool begun = false;
    tintwell::studio::RowsReader reader;
    reader.begin = [&](const Image&) { begun = true; };
    reader.rows = [](const uint8_t*, int32_t, int32_t) {};
    Image image;
    try {
      tintwell::studio::ReadImageRows(Path(name), image, reader);
      ADD_FAILURE() << "read without error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("cannot read '" + Path(name).string() + "': the file ends before its pixels do"));
    }
    EXPECT_FALSE(begun);
    const RunResult r = Run({"convert", Path(name).string(), Path("out.exr").string(), "--from", "working", "--to", "working"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::HasSubstr("the file ends before its pixels do"));
  }
}

// A TIFF of a layout left to OpenImageIO (YCbCr) is handed to it only with an embedded profile whose
// tags and text records lie inside it: the library parses the profile itself when it opens the file
// and reads wherever a damaged one points (a crash). The sound profile still reads.
TEST_F(CliTest, TiffLeftToTheImageLibraryWithADamagedProfileIsRefused) {
  if (tintwell::studio::ServedByOpenImageIO(FileFormat::kTiff)) GTEST_SKIP() << "OpenImageIO serves TIFF: its own checks only";
  cmsHPROFILE p = MakeTestProfile("Palette Profile");
  const std::vector<uint8_t> sound = ProfileBytes(p);
  cmsCloseProfile(p);
  const auto u32 = [](const std::vector<uint8_t>& b, std::size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
  };
  const auto put32 = [](std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = uint8_t(v >> (24 - 8 * i));
  };
  // The tag table entry of the description, whose data is a multi-localized text ('mluc').
  std::size_t desc_entry = 0;
  for (uint32_t t = 0; t < u32(sound, 128); ++t)
    if (std::memcmp(sound.data() + 132 + 12 * t, "desc", 4) == 0) desc_entry = 132 + 12 * t;
  ASSERT_NE(desc_entry, 0u);
  const std::size_t desc = u32(sound, desc_entry + 4);
  ASSERT_EQ(std::memcmp(sound.data() + desc, "mluc", 4), 0);

  struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
  };
  const std::vector<Damage> damages = {
      {"text record far past its tag", [&](std::vector<uint8_t>& b) { put32(b, desc + 16 + 8, 0x56565656); }},
      {"text record longer than its tag", [&](std::vector<uint8_t>& b) { put32(b, desc + 16 + 4, 0x10000); }},
      {"tag data past the profile", [&](std::vector<uint8_t>& b) { put32(b, desc_entry + 4, uint32_t(b.size()) - 4); }},
      {"size field past the bytes", [&](std::vector<uint8_t>& b) { put32(b, 0, uint32_t(b.size()) + 4096); }},
      {"tag table past the profile", [&](std::vector<uint8_t>& b) { put32(b, 128, 0x00FFFFFF); }},
  };
  const auto write_ycbcr_tiff = [&](const fs::path& path, const std::vector<uint8_t>& icc) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(4));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(2));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_YCBCR));
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, uint16_t(1), uint16_t(1));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(2));
    TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
    std::vector<uint8_t> rows(4 * 2 * 3);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i % 3 ? 128 : uint8_t(i * 10);
    TIFFWriteEncodedStrip(tif, 0, rows.data(), tmsize_t(rows.size()));
    TIFFClose(tif);
  };

  write_ycbcr_tiff(Path("sound.tif"), sound);
  const RunResult ok = Run({"convert", Path("sound.tif").string(), Path("sound-out.tif").string(), "--from", "embedded", "--to",
                            "working"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::vector<uint8_t> icc = sound;
    d.apply(icc);
    write_ycbcr_tiff(Path("damaged.tif"), icc);
    const RunResult r = Run({"convert", Path("damaged.tif").string(), Path("out.tif").string(), "--from", "working", "--to",
                             "working"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("its embedded ICC profile is damaged"));
    EXPECT_FALSE(fs::exists(Path("out.tif")));
  }
}

// PNG's cICP chunk: written before the image data when the image has code points, read back as they
// were, carried into an output in the input's own profile and not into an output in another.
TEST_F(CliTest, PngCodePointsInAndOut) {
  if (tintwell::studio::ServedByOpenImageIO(FileFormat::kPng)) GTEST_SKIP() << "OpenImageIO serves PNG";
  Image image = MakeImage(24, 12, 3, SampleType::kU16, 4);
  cmsHPROFILE p = MakeTestProfile("Code Point Profile");
  image.icc = ProfileBytes(p);
  cmsCloseProfile(p);
  image.cicp = std::array<uint8_t, 4>{9, 16, 0, 1};   // BT.2020 primaries, PQ, full range
  WriteImageAtomic(Path("pq.png"), image);
  const std::vector<uint8_t> bytes = ReadBytes(Path("pq.png"));
  const auto chunk = [&](const char* name) {
    for (std::size_t at = 8; at + 8 <= bytes.size();) {
      const uint32_t length = uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
      if (std::memcmp(&bytes[at + 4], name, 4) == 0) return std::optional<std::size_t>(at);
      at += 12 + length;
    }
    return std::optional<std::size_t>();
  };
  ASSERT_TRUE(chunk("cICP"));
  ASSERT_TRUE(chunk("IDAT"));
  EXPECT_LT(*chunk("cICP"), *chunk("IDAT"));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(*chunk("cICP")), bytes.begin() + std::ptrdiff_t(*chunk("cICP") + 12)),
            (std::vector<uint8_t>{0, 0, 0, 4, 'c', 'I', 'C', 'P', 9, 16, 0, 1}));
  const Image back = ReadImage(Path("pq.png"));
  ASSERT_TRUE(back.cicp);
  EXPECT_EQ(*back.cicp, (std::array<uint8_t, 4>{9, 16, 0, 1}));
  EXPECT_EQ(back.data, image.data);
  EXPECT_FALSE(ReadImage(Path("pq.png")).icc.empty());
  image.cicp.reset();
  WriteImageAtomic(Path("none.png"), image);
  EXPECT_FALSE(ReadImage(Path("none.png")).cicp);

  const std::string own = (profiles_ / "own.icc").string();
  WriteBytes(profiles_ / "own.icc", back.icc);
  ASSERT_EQ(Run({"convert", Path("pq.png").string(), Path("same.png").string(), "--from", "embedded", "--to", own}).status, 0);
  ASSERT_EQ(Run({"convert", Path("pq.png").string(), Path("other.png").string(), "--from", "embedded", "--to", "Display P3"}).status, 0);
  const Image same = ReadImage(Path("same.png")), other = ReadImage(Path("other.png"));
  ASSERT_TRUE(same.cicp);
  EXPECT_EQ(*same.cicp, (std::array<uint8_t, 4>{9, 16, 0, 1}));
  EXPECT_FALSE(other.cicp);
}

// A disk that fills while an output is written (here a file size limit, whose writes fail with EFBIG)
// fails the run in one sentence naming the output, and leaves neither it nor its temporary file, at
// any point of the file: inside the samples of each compression, and in its last bytes.
TEST_F(CliTest, FullDiskFailsTheWriteAndLeavesNothing) {
  WriteImageAtomic(Path("in.tif"), MakeImage(256, 128, 3, SampleType::kU16, 8));
  fs::create_directories(Path("out"));
  struct Case {
    const char* output;
    std::vector<std::string> options;
    int kib;   // the limit, in KiB
  };
  const Case cases[] = {{"a.tif", {"--compression", "none"}, 64}, {"b.tif", {"--compression", "zip"}, 16},
                        {"c.tif", {"--compression", "lzw"}, 16},  {"d.tif", {"--compression", "none"}, 191},
                        {"e.png", {}, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const fs::path out = Path("out") / c.output;
    std::string command = "trap '' XFSZ; ulimit -f " + std::to_string(c.kib * 2) + "; exec '" + std::string(TINTWELL_EXE) +
                          "' convert '" + Path("in.tif").string() + "' '" + out.string() +
                          "' --from working --to working --no-progress --profile-dir '" + profiles_.string() + "'";
    for (const std::string& o : c.options) command += " " + o;
    const RunResult r = Wait(Spawn({"-c", command}, dir_, "/bin/sh"), dir_);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "tintwell: cannot write '" + out.string() + "': File too large\n");
    EXPECT_EQ(Listing(Path("out")), std::vector<std::string>{});
  }
}

// 16-bit files hold 0..65535, worlds 0..32768: every world value survives file and back exactly, and
// every file value comes back within the one step the world cannot tell apart.
// OpenEXR samples go straight between the file and a float world (A, R, G, B lanes, rows with room
// beyond the pixels): the pixels the rows give, alpha 1 where the file has none, nothing written past
// a row, and the same file written from the world as from the rows. A gray file still comes as rows.
TEST_F(CliTest, OpenExrMovesFloatWorldsInPlace) {
  if (tintwell::studio::ServedByOpenImageIO(FileFormat::kExr)) GTEST_SKIP() << "OpenImageIO serves OpenEXR: rows only";
  constexpr float kUntouched = -7.0f;
  for (const auto& [type, channels] : {std::pair{SampleType::kF32, 3}, std::pair{SampleType::kF32, 4},
                                       std::pair{SampleType::kF16, 3}, std::pair{SampleType::kF16, 4}}) {
    SCOPED_TRACE(std::to_string(int(type)) + " with " + std::to_string(channels) + " channels");
    Image image = MakeImage(301, 67, channels, SampleType::kF32, 5, 4.0f);
    image.type = type;
    const std::size_t row_bytes = image.RowBytes();
    const std::size_t stride = std::size_t(image.width) * 4 + 8;   // floats a world row
    const auto lane = [](std::size_t c) { return c == 3 ? 0 : c + 1; };
    std::vector<float> world(stride * std::size_t(image.height), kUntouched);
    for (std::size_t y = 0; y < std::size_t(image.height); ++y)
      for (std::size_t x = 0; x < std::size_t(image.width); ++x) {
        const float* px = image.Row<float>(int32_t(y)) + x * std::size_t(channels);
        float* out = &world[y * stride + x * 4];
        out[0] = 1.0f;
        for (std::size_t c = 0; c < std::size_t(channels); ++c) out[lane(c)] = px[c];
      }
    const fs::path from_rows = Path("rows.exr"), from_world = Path("world.exr");
    WriteImageAtomic(from_rows, image);
    tintwell::studio::WriteImageAtomicRows(
        from_world, image, {}, [&](int32_t first, int32_t) { return image.data.data() + std::size_t(first) * row_bytes; },
        {world.data(), std::ptrdiff_t(stride * sizeof(float))});
    EXPECT_EQ(ReadBytes(from_world), ReadBytes(from_rows));

    const Image back = ReadImage(from_rows);
    std::vector<float> read(stride * std::size_t(image.height), kUntouched);
    bool rows_came = false;
    Image header;
    tintwell::studio::RowsReader reader;
    reader.begin = [](const Image&) {};
    reader.rows = [&](const uint8_t*, int32_t, int32_t) { rows_came = true; };
    reader.float_world = [&] { return tintwell::studio::FloatWorldRows{read.data(), std::ptrdiff_t(stride * sizeof(float))}; };
    tintwell::studio::ReadImageRows(from_rows, header, reader);
    EXPECT_FALSE(rows_came);
    std::size_t wrong = 0;
    for (std::size_t y = 0; y < std::size_t(image.height); ++y) {
      for (std::size_t x = 0; x < std::size_t(image.width); ++x) {
        const float* px = back.Row<float>(int32_t(y)) + x * std::size_t(channels);
        const float* in = &read[y * stride + x * 4];
        if (in[0] != (channels == 4 ? px[3] : 1.0f)) ++wrong;
        for (std::size_t c = 0; c < 3; ++c) wrong += in[lane(c)] != px[c];
      }
      for (std::size_t i = std::size_t(image.width) * 4; i < stride; ++i) wrong += read[y * stride + i] != kUntouched;
    }
    EXPECT_EQ(wrong, 0u);
  }

  // Y alone: gray, read as rows of Y three times, the world left to the caller.
  const fs::path gray = Path("gray.exr");
  {
    std::vector<float> y(16 * 8, 0.25f);
    Imf::Header h(16, 8);
    h.channels().insert("Y", Imf::Channel(Imf::FLOAT));
    Imf::OutputFile file(gray.c_str(), h);
    Imf::FrameBuffer buffer;
    buffer.insert("Y", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(y.data()), sizeof(float), 16 * sizeof(float)));
    file.setFrameBuffer(buffer);
    file.writePixels(8);
  }
  std::vector<float> world(16 * 4 * 8, kUntouched);
  int32_t rows = 0;
  Image header;
  tintwell::studio::RowsReader reader;
  reader.begin = [](const Image&) {};
  reader.rows = [&](const uint8_t* samples, int32_t, int32_t count) {
    rows += count;
    EXPECT_EQ(reinterpret_cast<const float*>(samples)[2], 0.25f);
  };
  reader.float_world = [&] { return tintwell::studio::FloatWorldRows{world.data(), std::ptrdiff_t(16 * 4 * sizeof(float))}; };
  tintwell::studio::ReadImageRows(gray, header, reader);
  EXPECT_EQ(rows, 8);
  EXPECT_EQ(std::count(world.begin(), world.end(), kUntouched), std::ptrdiff_t(world.size()));
}

TEST(Pixels16, WorldValuesSurviveTheFileExactly) {
  using tintwell::studio::File16ToWorld16;
  using tintwell::studio::World16ToFile16;
  EXPECT_EQ(File16ToWorld16(0), 0);
  EXPECT_EQ(File16ToWorld16(65535), 32768);
  EXPECT_EQ(World16ToFile16(32768), 65535);
  for (uint32_t w = 0; w <= 32768; ++w) ASSERT_EQ(File16ToWorld16(World16ToFile16(uint16_t(w))), w) << w;
  for (uint32_t v = 0; v <= 65535; ++v) {
    const uint16_t w = File16ToWorld16(uint16_t(v));
    ASSERT_LE(w, 32768);
    ASSERT_NEAR(double(w), v * 32768.0 / 65535.0, 0.5 + 1e-9) << v;
  }
}

// The mapping between file codes and the host's 16-bit worlds, for every value both ways, against
// rounding to nearest computed in double precision: a mapping that truncates fails here.
TEST(Pixels16, EveryValueMapsToTheNearestBothWays) {
  using tintwell::studio::FileCodeToWorld16;
  using tintwell::studio::World16ToFileCode;
  struct Named {
    int bits;
    uint32_t world, file;   // world -> file
  };
  const Named named[] = {{16, 0, 0},        {16, 1, 2},        {16, 2, 4},         {16, 16384, 32768},
                         {16, 32767, 65533}, {16, 32768, 65535}, {10, 32768, 1023},  {10, 16, 0},
                         {10, 17, 1},        {12, 8, 1},         {12, 32768, 4095}};
  for (const Named& n : named) EXPECT_EQ(World16ToFileCode(n.world, n.bits), n.file) << n.bits << " " << n.world;
  const struct {
    int bits;
    uint32_t file, world;   // file -> world
  } back[] = {{16, 1, 1}, {16, 2, 1}, {16, 3, 2}, {16, 65534, 32767}, {16, 32768, 16384}, {10, 1, 32}, {10, 1023, 32768}, {12, 1, 8}};
  for (const auto& b : back) EXPECT_EQ(FileCodeToWorld16(b.file, b.bits), b.world) << b.bits << " " << b.file;
  for (int bits : {10, 12, 16}) {
    SCOPED_TRACE(bits);
    const double max = double((1u << bits) - 1u);
    for (uint32_t w = 0; w <= 32768; ++w)
      ASSERT_EQ(World16ToFileCode(w, bits), uint32_t(std::floor(w * max / 32768.0 + 0.5))) << w;
    for (uint32_t v = 0; v <= uint32_t(max); ++v) {
      ASSERT_EQ(FileCodeToWorld16(v, bits), uint32_t(std::floor(v * 32768.0 / max + 0.5))) << v;
    }
    // 10- and 12-bit codes survive a world; their 16-bit sample form reads back as the code.
    if (bits < 16)
      for (uint32_t code = 0; code <= uint32_t(max); ++code) {
        ASSERT_EQ(World16ToFileCode(FileCodeToWorld16(code, bits), bits), code);
        ASSERT_EQ(tintwell::studio::Sample16ToCode(tintwell::studio::CodeToSample16(code, bits), bits), code);
        ASSERT_EQ(tintwell::studio::Sample16ToCode(uint32_t(std::lround(code * 65535.0 / max)), bits), code);
      }
  }
}

// Every 10- and 12-bit code enters an 8-bit world as round(code * 255 / max) and a 16-bit world as
// round(code * 32768 / max); written back into a file of its depth, every 16-bit world value of a code
// gives the code again, and every 8-bit world value round(value * max / 255).
TEST(Pixels, TenAndTwelveBitCodesEnterAndLeaveWorldsRounded) {
  for (const int bits : {10, 12}) {
    SCOPED_TRACE(bits);
    const uint32_t max = (1u << bits) - 1u;
    Image file;
    file.width = int32_t(max + 1);
    file.height = 1;
    file.channels = 3;
    file.type = SampleType::kU16;
    file.bits = bits;
    file.Allocate();
    for (uint32_t code = 0; code <= max; ++code)
      for (int c = 0; c < 3; ++c) file.Row<uint16_t>(0)[code * 3 + c] = tintwell::studio::CodeToSample16(code, bits);
    std::vector<uint8_t> world8(std::size_t(file.width) * 4);
    std::vector<uint16_t> world16(std::size_t(file.width) * 4);
    tintwell::studio::RowsToWorld(file, file.data.data(), {world8.data(), std::ptrdiff_t(world8.size()), file.width, 1, 8});
    tintwell::studio::RowsToWorld(file, file.data.data(), {world16.data(), std::ptrdiff_t(world16.size() * 2), file.width, 1, 16});
    for (uint32_t code = 0; code <= max; ++code) {
      ASSERT_EQ(world8[code * 4 + 1], uint8_t(std::floor(code * 255.0 / max + 0.5))) << code;
      ASSERT_EQ(world16[code * 4 + 1], uint16_t(std::floor(code * 32768.0 / max + 0.5))) << code;
    }
    // Back: the worlds' rows as the writer of a file of that depth takes them.
    const auto written = [&](const void* world, int depth) {
      Image rows = file;
      rows.type = depth == 8 ? SampleType::kU8 : SampleType::kU16;
      rows.bits = 16;
      rows.Allocate();
      tintwell::studio::WorldToRows({const_cast<void*>(world), std::ptrdiff_t(file.width) * 4 * (depth / 8), file.width, 1, depth}, rows,
                                 rows.data.data());
      const tintwell::studio::FileSamplesOfRows to_file(rows, bits, 1);
      const auto* samples = static_cast<const uint16_t*>(to_file(rows.data.data(), 1));
      return std::vector<uint16_t>(samples, samples + std::size_t(file.width) * 3);
    };
    const std::vector<uint16_t> from16 = written(world16.data(), 16), from8 = written(world8.data(), 8);
    for (uint32_t code = 0; code <= max; ++code) {
      ASSERT_EQ(tintwell::studio::Sample16ToCode(from16[code * 3], bits), code) << code;
      const uint32_t w8 = world8[code * 4 + 1];
      ASSERT_EQ(tintwell::studio::Sample16ToCode(from8[code * 3], bits), uint32_t(std::floor(w8 * double(max) / 255.0 + 0.5))) << code;
    }
  }
}

// Images of each sample type into worlds of each depth: opaque alpha added for RGB, channels in ARGB
// order, and back to the file's sample type.
TEST(Pixels, ImagesEnterAndLeaveWorldsInArgbOrder) {
  for (SampleType type : {SampleType::kU8, SampleType::kU16, SampleType::kF32}) {
    for (int depth : {8, 16, 32}) {
      SCOPED_TRACE(::testing::Message() << "type " << int(type) << " depth " << depth);
      Image rgb = CliTest::MakeImage(5, 3, 3, type);
      const std::size_t pixel = depth / 8 * 4;
      std::vector<uint8_t> world(5 * 3 * pixel + 3 * 16);   // rows padded by 16 bytes
      const WorldPixels view{world.data(), std::ptrdiff_t(5 * pixel + 16), 5, 3, depth};
      tintwell::studio::ImageToWorld(rgb, view);
      const uint8_t* px = world.data() + view.rowbytes * 2 + pixel * 4;   // pixel (4, 2)
      const float alpha = depth == 8 ? px[0] / 255.0f
                          : depth == 16 ? reinterpret_cast<const uint16_t*>(px)[0] / 32768.0f
                                        : reinterpret_cast<const float*>(px)[0];
      EXPECT_EQ(alpha, 1.0f);
      const float red = depth == 8 ? px[1] / 255.0f
                        : depth == 16 ? reinterpret_cast<const uint16_t*>(px)[1] / 32768.0f
                                      : reinterpret_cast<const float*>(px)[1];
      EXPECT_NEAR(red, CliTest::Sample(rgb, (2 * 5 + 4) * 3), depth == 8 ? 0.5f / 255 : 0.5f / 32768 + 1e-6f);
      Image back = rgb;
      std::fill(back.data.begin(), back.data.end(), 0);
      tintwell::studio::WorldToImage(view, back);
      // Exact where the world holds every file value; else within half a world step (one file step
      // for 16-bit files in 16-bit worlds).
      if (type == SampleType::kU8 || depth == 32) {
        EXPECT_EQ(back.data, rgb.data);
      } else {
        const float tol = depth == 8 ? 0.5f / 255 + 0.5f / 65535 : type == SampleType::kU16 ? 1.01f / 65535 : 0.5f / 32768;
        for (std::size_t i = 0; i < CliTest::SampleCount(rgb); ++i)
          ASSERT_NEAR(CliTest::Sample(back, i), CliTest::Sample(rgb, i), tol + 1e-7f) << i;
      }
    }
  }
}

// Float worlds leave integer files clamped, never wrapped; NaN becomes 0.
TEST(Pixels, FloatOutOfRangeClampsIntoIntegerFiles) {
  float world[8] = {2.0f, -1.0f, 1e30f, std::nanf(""), 0.5f, 1.0f, 0.0f, -0.0f};
  for (SampleType type : {SampleType::kU8, SampleType::kU16}) {
    Image out;
    out.width = 2;
    out.height = 1;
    out.channels = 4;
    out.type = type;
    out.Allocate();
    tintwell::studio::WorldToImage({world, 32, 2, 1, 32}, out);
    const float full = 1.0f;
    EXPECT_EQ(CliTest::Sample(out, 0), 0.0f);    // red -1
    EXPECT_EQ(CliTest::Sample(out, 1), full);    // green 1e30
    EXPECT_EQ(CliTest::Sample(out, 2), 0.0f);    // blue NaN
    EXPECT_EQ(CliTest::Sample(out, 3), full);    // alpha 2
    EXPECT_EQ(CliTest::Sample(out, 5), 0.0f);
  }
}

// A write that fails leaves neither the destination nor its temporary file behind.
TEST_F(CliTest, FailedWriteLeavesNothing) {
  Image f = MakeImage(4, 4, 3, SampleType::kF32);
  EXPECT_THROW(WriteImageAtomic(Path("float.png"), f), Error);   // PNG holds no float samples
  EXPECT_THROW(WriteImageAtomic(Path("missing-folder") / "x.png", MakeImage(4, 4, 3, SampleType::kU8)), Error);
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{"profiles"});
  {
    corvane::AtomicOutput output(Path("never.png"));
    EXPECT_TRUE(fs::exists(output.temp_path()));
  }
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{"profiles"});
}

}  // namespace
}  // namespace clitest

namespace clitest {
namespace {

// TIFF layouts other writers make: tiled, grayscale and planar files read like the strips tintwell
// writes; layouts it cannot convert (signed integers, CMYK) are refused by name.
struct TiffLayout {
  const char* name;
  uint16_t samples, bits, format, photometric, planar;
  bool tiled;
  const char* refusal;   // null: readable
};

void WriteTiff(const fs::path& path, const TiffLayout& l, int32_t w, int32_t h, std::vector<uint8_t>& pixels) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, l.format);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.planar);
  if (l.samples == 2 || l.samples == 4) {
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    if (l.photometric != PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
  }
  const std::size_t bytes = l.bits / 8;
  pixels.resize(std::size_t(w) * h * l.samples * bytes);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + 3);
  if (l.tiled) {
    const uint32_t tw = 16, th = 16;
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, th);
    std::vector<uint8_t> tile(std::size_t(tw) * th * l.samples * bytes);
    for (uint32_t ty = 0; ty < uint32_t(h); ty += th)
      for (uint32_t tx = 0; tx < uint32_t(w); tx += tw) {
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t y = 0; y < th && ty + y < uint32_t(h); ++y)
          for (uint32_t x = 0; x < tw && tx + x < uint32_t(w); ++x)
            std::memcpy(&tile[(std::size_t(y) * tw + x) * l.samples * bytes],
                        &pixels[((std::size_t(ty) + y) * w + tx + x) * l.samples * bytes], l.samples * bytes);
        TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0);
      }
  } else if (l.planar == PLANARCONFIG_SEPARATE) {
    // One plane a sample: the interleaved pixels taken apart.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(4));
    std::vector<uint8_t> row(std::size_t(w) * bytes);
    for (uint16_t s = 0; s < l.samples; ++s)
      for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x)
          std::memcpy(&row[std::size_t(x) * bytes], &pixels[((std::size_t(y) * w + x) * l.samples + s) * bytes], bytes);
        TIFFWriteScanline(tif, row.data(), uint32_t(y), s);
      }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(4));
    const std::size_t row = std::size_t(w) * l.samples * bytes;
    for (int32_t y = 0; y < h; ++y) TIFFWriteScanline(tif, &pixels[std::size_t(y) * row], uint32_t(y), 0);
  }
  TIFFClose(tif);
}

TEST_F(CliTest, TiffLayoutsOfOtherWriters) {
  const std::vector<TiffLayout> layouts = {
      {"tiled16.tif", 4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, true, nullptr},
      {"tiledf.tif", 3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, true, nullptr},
      {"gray8.tif", 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, false, nullptr},
      {"grayalpha16.tif", 2, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, false, nullptr},
      {"int32.tif", 3, 32, SAMPLEFORMAT_INT, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, false, "32-bit samples"},
      {"cmyk.tif", 4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_SEPARATED, PLANARCONFIG_CONTIG, false, "photometric 5"},
      {"planar.tif", 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, false, nullptr},
  };
  const int32_t w = 37, h = 21;   // not a multiple of the tile size
  for (const TiffLayout& l : layouts) {
    SCOPED_TRACE(l.name);
    std::vector<uint8_t> pixels;
    WriteTiff(Path(l.name), l, w, h, pixels);
    if (l.refusal) {
      try {
        ReadImage(Path(l.name));
        ADD_FAILURE() << "read without error";
      } catch (const Error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("unsupported format: '"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr(l.refusal));
      }
      continue;
    }
    const Image image = ReadImage(Path(l.name));
    ASSERT_EQ(image.width, w);
    ASSERT_EQ(image.height, h);
    const std::size_t bytes = l.bits / 8;
    if (l.photometric == PHOTOMETRIC_RGB) {
      EXPECT_EQ(image.channels, l.samples);
      EXPECT_EQ(image.data, pixels);
    } else {
      // Gray widened to RGB, alpha kept.
      ASSERT_EQ(image.channels, l.samples == 1 ? 3 : 4);
      for (std::size_t p = 0; p < std::size_t(w) * h; ++p)
        for (int c = 0; c < image.channels; ++c) {
          const int from = c < 3 ? 0 : 1;
          ASSERT_EQ(std::memcmp(&image.data[(p * image.channels + c) * bytes], &pixels[(p * l.samples + from) * bytes], bytes), 0)
              << p << " " << c;
        }
    }
  }
}

}  // namespace
}  // namespace clitest
