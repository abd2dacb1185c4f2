// HDR delivery through the built tintwell: PQ masters in 10-bit DPX and 16-bit TIFF that come back
// code for code through ACEScg float, a file's PQ or HLG profile taken by the built-in of its signal,
// and the content light levels (MaxCLL, MaxFALL) of what is written.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <sstream>

#include "tests/cli/CliTestSupport.h"
#include "tests/kro/KroTest.h"

namespace clitest {
namespace {

using ::testing::HasSubstr;
using tintwell::studio::ReadImage;
using tintwell::studio::WriteImageAtomic;
using tintwell::studio::WriteOptions;

constexpr const char* kPQ = "Rec. ITU-R BT.2100 PQ";
constexpr const char* kHLG = "Rec. ITU-R BT.2100 HLG";

class HdrDeliveryTest : public CliTest {};

// Codes of `bits` bits as 16-bit samples with their bits repeated (code 1023 of 10 bits is 65535).
uint16_t Repeated(uint32_t code, int bits) {
  return bits == 16 ? uint16_t(code) : uint16_t(code << (16 - bits) | code >> (2 * bits - 16));
}

// Every code of the depth on a gray row, and on a colored row where each channel runs through every
// code against channels no more than 4x brighter or darker in light.
Image EveryCode(int bits) {
  const uint32_t codes = 1u << bits;
  Image image;
  image.width = 1024;
  image.height = int32_t((codes + 1023) / 1024) * 2;
  image.channels = 3;
  image.type = SampleType::kU16;
  image.bits = bits;
  image.Allocate();
  const uint32_t shift = codes / 64;   // about a tenth of the signal: light within a few times
  for (uint32_t code = 0; code < codes; ++code) {
    uint16_t* gray = image.Row<uint16_t>(int32_t(code / 1024)) + (code % 1024) * 3;
    gray[0] = gray[1] = gray[2] = Repeated(code, bits);
    uint16_t* color = image.Row<uint16_t>(int32_t(image.height / 2 + code / 1024)) + (code % 1024) * 3;
    color[0] = Repeated(code, bits);
    color[1] = Repeated(std::min(code + shift, codes - 1), bits);
    color[2] = Repeated(code > shift ? code - shift : 0, bits);
  }
  return image;
}

TEST_F(HdrDeliveryTest, PqMastersComeBackCodeForCodeThroughAcescgFloat) {
  struct Case {
    const char* file;
    int bits;
    const char* bits_option;
  };
  for (const Case& c : {Case{"master.dpx", 10, "10"}, Case{"master.tif", 16, "16"}}) {
    SCOPED_TRACE(c.file);
    const Image master = EveryCode(c.bits);
    WriteOptions options;
    options.bits = c.bits;
    WriteImageAtomic(Path(c.file), master, options);
    ASSERT_EQ(ReadImage(Path(c.file)).data, master.data);
    // Float worlds both ways: a 16-bit world holds only every other 16-bit file code.
    const RunResult in = Run({"convert", Path(c.file), Path("aces.exr"), "--from", kPQ, "--to", "ACEScg", "--depth", "32",
                              "--bits", "float"});
    ASSERT_EQ(in.status, 0) << in.err;
    const std::string back = std::string("back") + fs::path(c.file).extension().string();
    const RunResult out = Run({"convert", Path("aces.exr"), Path(back), "--from", "ACEScg", "--to", kPQ, "--depth", "32",
                               "--bits", c.bits_option});
    ASSERT_EQ(out.status, 0) << out.err;
    const Image again = ReadImage(Path(back));
    ASSERT_EQ(again.bits, c.bits);
    ASSERT_EQ(again.data.size(), master.data.size());
    const auto* want = reinterpret_cast<const uint16_t*>(master.data.data());
    const auto* got = reinterpret_cast<const uint16_t*>(again.data.data());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < master.data.size() / 2; ++i) {
      if (got[i] != want[i] && ++differ <= 5) ADD_FAILURE() << "sample " << i << ": " << got[i] << ", was " << want[i];
    }
    EXPECT_EQ(differ, 0u);
  }
}

// A file whose profile's cicp tag names PQ or HLG is converted by the built-in of its signal, whatever
// its tables say; other profiles keep their bytes.
TEST_F(HdrDeliveryTest, EmbeddedProfilesNamingASignalUseItsBuiltIn) {
  WriteImageAtomic(Path("plate.exr"), MakeImage(16, 4, 3, SampleType::kF32, 3, 4.0f));
  for (const char* profile : {kPQ, "P3-D65 PQ", kHLG}) {
    SCOPED_TRACE(profile);
    ASSERT_EQ(Run({"convert", Path("plate.exr"), Path("signal.tif"), "--from", "ACEScg", "--to", profile, "--depth", "32",
                   "--bits", "16"}).status, 0);
    const RunResult r = Run({"convert", Path("signal.tif"), Path("back.exr"), "--from", "embedded", "--to", "ACEScg", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json summary = nlohmann::json::parse(r.out.substr(r.out.rfind("{\"command\"")));
    EXPECT_EQ(summary["profiles"]["input"]["description"], profile);
    EXPECT_EQ(summary["profiles"]["input"]["source"], "menu");
  }
  // The same tables with the cicp tag taken out: the file's own profile, by its bytes.
  Image plain = ReadImage(Path("signal.tif"));
  cmsHPROFILE h = cmsOpenProfileFromMem(plain.icc.data(), cmsUInt32Number(plain.icc.size()));
  cmsWriteTag(h, cmsSigcicpTag, nullptr);
  WriteBytes(Path("plain.icc"), ProfileBytes(h));
  cmsCloseProfile(h);
  plain.icc = ReadBytes(Path("plain.icc"));
  WriteImageAtomic(Path("plain.tif"), plain);
  const RunResult r = Run({"convert", Path("plain.tif"), Path("back.exr"), "--from", "embedded", "--to", "ACEScg", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"source\":\"embedded\""));
}

// Light levels of an image of known light: a pixel at 1000 cd/m2, one at 100 cd/m2 with its largest
// channel, and black; MaxCLL is the brightest, MaxFALL the average of the four.
TEST_F(HdrDeliveryTest, ReportsMaxCllAndMaxFallPerFrameAndForTheSequence) {
  const auto frame = [](double scale) {
    Image image;
    image.width = 2;
    image.height = 2;
    image.channels = 3;
    image.type = SampleType::kF32;
    image.Allocate();
    const float bright = float(1000.0 / 203.0 * scale), dim = float(100.0 / 203.0);
    const float values[12] = {bright, bright, bright, dim, dim * 0.5f, dim * 0.25f, 0, 0, 0, 0, 0, 0};
    std::memcpy(image.data.data(), values, sizeof values);
    return image;
  };
  WriteImageAtomic(Path("light.0001.exr"), frame(1.0));
  WriteImageAtomic(Path("light.0002.exr"), frame(0.5));
  // In linear Rec. 2100 (the working space linearized): BT.2020 light, 1.0 at 203 cd/m2.
  struct Case {
    const char* to;
    const char* bits;
    double tolerance;   // of the signal's quantization, in cd/m2 at 1000 cd/m2
  };
  for (const Case& c : {Case{kPQ, "float", 0.01}, Case{kPQ, "16", 0.1}, Case{kHLG, "float", 0.01}}) {
    SCOPED_TRACE(std::string(c.to) + " " + c.bits);
    const RunResult r = Run({"convert", Path("light.%04d.exr"), Path("out.%04d.tif"), "--frames", "1-2", "--from", c.to,
                             "--linearize-input", "--to", c.to, "--depth", "32", "--bits", c.bits, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<nlohmann::json> frames;
    nlohmann::json summary;
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json j = nlohmann::json::parse(line);
      (j["type"] == "frame" ? frames.emplace_back() : summary) = j;
    }
    ASSERT_EQ(frames.size(), 2u);
    for (const nlohmann::json& f : frames) {
      const double scale = f["frame"] == 1 ? 1.0 : 0.5;
      EXPECT_NEAR(f["max_cll"].get<double>(), 1000 * scale, c.tolerance);
      EXPECT_NEAR(f["max_fall"].get<double>(), (1000 * scale + 100) / 4, c.tolerance);
    }
    EXPECT_NEAR(summary["max_cll"].get<double>(), 1000, c.tolerance);
    EXPECT_NEAR(summary["max_fall"].get<double>(), 275, c.tolerance);
  }
  // -v says them; an SDR output has none.
  const RunResult v = Run({"convert", Path("light.0001.exr"), Path("one.tif"), "--from", kPQ, "--linearize-input", "--to",
                           kPQ, "--depth", "32", "-v"});
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_THAT(v.err, HasSubstr("MaxCLL 1000.00 cd/m2, MaxFALL 275.00 cd/m2"));
  const RunResult sdr = Run({"convert", Path("light.0001.exr"), Path("sdr.tif"), "--from", "ACEScg", "--to",
                             "sRGB IEC61966-2.1", "--json"});
  ASSERT_EQ(sdr.status, 0) << sdr.err;
  EXPECT_EQ(sdr.out.find("max_cll"), std::string::npos);
}

// Without --depth a conversion out of or into PQ or HLG renders in float worlds, whatever the files'
// depths: light above reference white (PQ 0.58, HLG 0.75) would be clipped by integer worlds, which
// hold 0 to 1. --depth still chooses.
TEST_F(HdrDeliveryTest, SignalConversionsKeepLightAboveReferenceWhite) {
  Image master;
  master.width = 2;
  master.height = 1;
  master.channels = 3;
  master.type = SampleType::kU16;
  master.Allocate();
  const uint16_t pq1000 = uint16_t(std::lround(0.7518271 * 65535));   // 1000 cd/m2, 4.926 x reference white
  for (int i = 0; i < 6; ++i) master.Row<uint16_t>(0)[i] = i < 3 ? pq1000 : 0;
  WriteImageAtomic(Path("master.tif"), master);
  // A 16-bit input gives a half-float OpenEXR file (held as floats when read; to a few thousandths).
  const RunResult r = Run({"convert", Path("master.tif"), Path("light.exr"), "--from", kPQ, "--to", "ACEScg", "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("float worlds"));
  const Image light = ReadImage(Path("light.exr"));
  ASSERT_EQ(light.type, SampleType::kF16);
  EXPECT_NEAR(Sample(light, 1), 1000.0 / 203.0, 4e-3);
  // Through a float file and back into 16-bit PQ (--bits 16 alone once meant 16-bit worlds): the code.
  ASSERT_EQ(Run({"convert", Path("master.tif"), Path("light32.exr"), "--from", kPQ, "--to", "ACEScg", "--bits", "float"}).status, 0);
  ASSERT_EQ(Run({"convert", Path("light32.exr"), Path("again.tif"), "--from", "ACEScg", "--to", kPQ, "--bits", "16"}).status, 0);
  EXPECT_EQ(ReadImage(Path("again.tif")).Row<uint16_t>(0)[1], pq1000);
  // Asked for, 16-bit worlds clip at reference white.
  ASSERT_EQ(Run({"convert", Path("master.tif"), Path("clipped.exr"), "--from", kPQ, "--to", "ACEScg", "--depth", "16",
                 "--bits", "float"}).status, 0);
  EXPECT_NEAR(Sample(ReadImage(Path("clipped.exr")), 1), 1.0, 1e-3);
}

// Through the binary, float files: linear light (the signal's linear variant, reference white at 1)
// to PQ and HLG and back within 1e-6 relative (1e-7 absolute near 0) of the formulas in double.
TEST_F(HdrDeliveryTest, FloatFilesFollowTheFormulas) {
  struct Case {
    const char* profile;
    double top;                     // the light of signal 1
    double (*encode)(double light);
  };
  const auto pq = [](double light) { return kro_test::NitsToPq(light * 203.0); };
  const auto hlg = [](double light) { return kro_test::SceneToHlg(std::pow(light * 203.0 / 1000.0, 1 / 1.2)); };
  for (const Case& c : {Case{kPQ, 10000 / 203.0, +pq}, Case{kHLG, 1000 / 203.0, +hlg}}) {
    SCOPED_TRACE(c.profile);
    Image ramp;
    // A gray ramp, and a row of unequal channels.
    ramp.width = 512;
    ramp.height = 2;
    ramp.channels = 3;
    ramp.type = SampleType::kF32;
    ramp.Allocate();
    for (int i = 0; i < ramp.width; ++i)
      for (int k = 0; k < 3; ++k) {
        ramp.Row<float>(0)[i * 3 + k] = float(c.top * std::pow(i / 511.0, 3.0));
        ramp.Row<float>(1)[i * 3 + k] = float(c.top * std::pow(i / 511.0, 2.0 + k));
      }
    WriteImageAtomic(Path("light.exr"), ramp);
    ASSERT_EQ(Run({"convert", Path("light.exr"), Path("signal.exr"), "--from", c.profile, "--linearize-input", "--to",
                   c.profile, "--bits", "float"}).status, 0);
    ASSERT_EQ(Run({"convert", Path("signal.exr"), Path("back.exr"), "--from", c.profile, "--to", c.profile,
                   "--linearize-output", "--bits", "float"}).status, 0);
    const Image signal = ReadImage(Path("signal.exr")), back = ReadImage(Path("back.exr"));
    // The grays (HLG's OOTF works on luminance: a gray follows the gray curve).
    for (std::size_t i = 0; i < std::size_t(ramp.width) * 3; ++i) {
      const double light = Sample(ramp, i);
      ASSERT_NEAR(Sample(signal, i), c.encode(light), 1e-6 * c.encode(light) + 1e-7) << "light " << light;
    }
    for (std::size_t i = 0; i < SampleCount(ramp); ++i)
      ASSERT_NEAR(Sample(back, i), Sample(ramp, i), 1e-6 * Sample(ramp, i) + 1e-7) << "sample " << i;
  }
}

// PNG's cICP chunk: written for outputs in PQ or HLG, and taken by --from embedded, before the ICC
// profile (as PNG's third edition orders them), also in a file that has no ICC profile.
TEST_F(HdrDeliveryTest, PngCicpChunkNamesTheSignalBothWays) {
  WriteImageAtomic(Path("plate.exr"), MakeImage(16, 4, 3, SampleType::kF32, 5, 4.0f));
  const auto to_png = [&](const char* profile, const char* name) {
    const RunResult r = Run({"convert", Path("plate.exr"), Path(name), "--from", "ACEScg", "--to", profile, "--bits", "16"});
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadImage(Path(name));
  };
  const Image pq = to_png(kPQ, "pq.png"), hlg = to_png(kHLG, "hlg.png"), sdr = to_png("sRGB IEC61966-2.1", "sdr.png");
  ASSERT_TRUE(pq.cicp && hlg.cicp);
  EXPECT_EQ(*pq.cicp, (std::array<uint8_t, 4>{9, 16, 0, 1}));
  EXPECT_EQ(*hlg.cicp, (std::array<uint8_t, 4>{9, 18, 0, 1}));
  EXPECT_FALSE(sdr.cicp);

  const auto input_profile = [&](const char* name) {
    const RunResult r = Run({"convert", Path(name), Path("back.exr"), "--from", "embedded", "--to", "ACEScg", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out.substr(r.out.rfind("{\"command\"")))["profiles"]["input"]["description"];
  };
  Image chunk_only = pq;
  chunk_only.icc.clear();
  WriteImageAtomic(Path("chunk-only.png"), chunk_only);
  EXPECT_EQ(input_profile("chunk-only.png"), kPQ);
  Image chunk_first = pq;   // the PQ profile, and a chunk that names HLG
  chunk_first.cicp = std::array<uint8_t, 4>{9, 18, 0, 1};
  WriteImageAtomic(Path("chunk-first.png"), chunk_first);
  EXPECT_EQ(input_profile("chunk-first.png"), kHLG);
  // A chunk of another signal (BT.709) with no profile is no profile to convert from.
  Image other = chunk_only;
  other.cicp = std::array<uint8_t, 4>{1, 1, 0, 1};
  WriteImageAtomic(Path("other.png"), other);
  const RunResult refused = Run({"convert", Path("other.png"), Path("no.exr"), "--from", "embedded", "--to", "ACEScg"});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("its cICP chunk names no signal of a built-in profile"));
}

}  // namespace
}  // namespace clitest
