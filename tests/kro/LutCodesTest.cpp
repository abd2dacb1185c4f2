// LUT-based pairs between equal layouts: integer rows the float path's codes (lcms2's float pipeline
// evaluated stage by stage, not lcms2's integer optimizer), float rows exactly lcms2's results for the
// same profiles and flags with magnitudes held within 1e6 and a pixel with a NaN channel passing as NaN,
// alpha kept bit for bit, whether the row is converted into another or in place; and the lanes of the
// pipeline's stages against lcms2's own arithmetic.
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "platform/kro/LutKernel.h"
#include "platform/kro/LutLanes.h"
#include "platform/kro/Objects.h"
#include "platform/kro/Transform.h"
#include "tests/kro/KroTest.h"

namespace kro_test {
namespace {

class LutCodesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
  }
};

// Pixels of an integer layout (channels of Channel, alpha first): every channel at the edges and
// around the middle, values past white in 16 bits, and random pixels.
template <class Channel>
std::vector<Channel> Pixels(uint32_t top) {
  std::vector<uint32_t> values = {0, 1, 2, top / 2 - 1, top / 2, top / 2 + 1, top - 1, top};
  if (top == 32768) values.insert(values.end(), {32769, 40000, 65535});
  std::vector<Channel> pixels;
  uint32_t alpha = 0;
  for (uint32_t r : values) {
    for (uint32_t g : values) {
      for (uint32_t b : values) pixels.insert(pixels.end(), {Channel(alpha++ * 7919u), Channel(r), Channel(g), Channel(b)});
    }
  }
  std::mt19937 random(7);
  for (int i = 0; i < 4099; ++i) {
    for (int c = 0; c < 4; ++c) pixels.push_back(Channel(random() % (c == 0 ? 65536u : top + 1)));
  }
  return pixels;
}

// The float path's codes for integer pixels: the same pixels as floats (code over white) through the
// same transform, rounded to nearest and clipped.
template <class Channel>
std::vector<Channel> ThroughFloat(const Transform& t, const std::vector<Channel>& pixels, uint32_t top) {
  const std::size_t n = pixels.size() / 4;
  std::vector<float> in(pixels.size()), out(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) in[i] = float(std::min<uint32_t>(pixels[i], top)) / float(top);
  EXPECT_EQ(KRO_ApplyTransformProc2(t.get(), in.data(), out.data(), uint32_t(n), kKRO_Layout_ARGBFloat,
                                    kKRO_Layout_ARGBFloat, nullptr),
            kKRO_Err_None);
  std::vector<Channel> codes(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const float v = out[i];
    // Rounded as the engine rounds a float result to a code: in double, half up.
    codes[i] = i % 4 == 0 ? pixels[i] : !(v > 0.0f) ? 0 : v >= 1.0f ? Channel(top) : Channel(double(v) * top + 0.5);
  }
  return codes;
}

// Integer rows against the float path: at most `bound` codes apart on every channel, alpha equal,
// into another row and in place alike. Returns the largest difference.
template <class Channel>
int ExpectNearFloatPath(const Transform& t, uint32_t layout, uint32_t top, int bound) {
  const std::vector<Channel> pixels = Pixels<Channel>(top);
  const std::vector<Channel> want = ThroughFloat(t, pixels, top);
  const uint32_t n = uint32_t(pixels.size() / 4);
  std::vector<Channel> into(pixels.size(), Channel(0x5A5A));
  EXPECT_EQ(KRO_ApplyTransformProc2(t.get(), pixels.data(), into.data(), n, layout, layout, nullptr), kKRO_Err_None);
  std::vector<Channel> in_place = pixels;
  EXPECT_EQ(KRO_ApplyTransformProc2(t.get(), in_place.data(), in_place.data(), n, layout, layout, nullptr),
            kKRO_Err_None);
  EXPECT_EQ(into, in_place);
  int worst = 0, reported = 0;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const int d = std::abs(int(into[i]) - int(want[i]));
    if (i % 4 == 0) {
      EXPECT_EQ(into[i], pixels[i]) << "alpha of pixel " << i / 4;
      continue;
    }
    worst = std::max(worst, d);
    if (d > bound && ++reported <= 5) {
      ADD_FAILURE() << "pixel " << i / 4 << " channel " << i % 4 << ": " << +into[i] << ", float path " << +want[i]
                    << " (input " << +pixels[i - i % 4 + 1] << ", " << +pixels[i - i % 4 + 2] << ", "
                    << +pixels[i - i % 4 + 3] << ")";
    }
  }
  return worst;
}

// LUT-based pairs (v2 and v4 tables with a raised black and distinct tables per intent, and LUTs of
// sRGB) in 8 and 16 bits: within one code of the float path in 8-bit and two of 32768 in 16-bit, for
// every intent but the absolute, with and without black point compensation.
TEST_F(LutCodesTest, IntegerRowsStayWithinACodeOrTwoOfTheFloatPath) {
  Profile v2 = FromBytes(RaisedBlackLutBytes("Raised black v2", false));
  Profile v4 = FromBytes(RaisedBlackLutBytes("Raised black v4", true));
  Profile lut = FromBytes(LutProfileBytes("LUT sRGB"));
  Profile p3 = ByDescription("Display P3");
  Profile srgb = ByDescription("sRGB IEC61966-2.1");
  const struct {
    const char* name;
    const Profile* from;
    const Profile* to;
  } pairs[] = {{"v2 raised black to P3", &v2, &p3}, {"v4 raised black to P3", &v4, &p3},
               {"sRGB to v4 raised black", &srgb, &v4}, {"v2 to v4 raised black", &v2, &v4},
               {"LUT sRGB to P3", &lut, &p3}, {"P3 to LUT sRGB", &p3, &lut}, {"LUT to LUT", &lut, &lut}};
  int worst8 = 0, worst16 = 0;
  for (const auto& pair : pairs) {
    for (uint32_t intent : {kKRO_Intent_Perceptual, kKRO_Intent_RelativeColorimetric, kKRO_Intent_Saturation}) {
      for (uint32_t bpc : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << pair.name << ", intent " << intent << ", bpc " << bpc);
        const _t_KRO_Options options = Options({{kKRO_Option_BlackPointCompensation, bpc}});
        Transform t = MakeTransform(*pair.from, *pair.to, intent, &options);
        ASSERT_FALSE(t.get()->impl->UsesOwnPath());
        worst8 = std::max(worst8, ExpectNearFloatPath<uint8_t>(t, kKRO_Layout_ARGB8, 255, 1));
        worst16 = std::max(worst16, ExpectNearFloatPath<uint16_t>(t, kKRO_Layout_ARGB16, 32768, 2));
      }
    }
  }
  RecordProperty("worst 8-bit codes", worst8);
  RecordProperty("worst 16-bit codes", worst16);
}

// Pairs whose pipelines lcms2 links from curves, matrices and 16-bit tables (XYZ PCS, and Lab PCS
// on both sides, whose output tables lcms2 interpolates trilinearly), and from stages lcms2 alone
// evaluates (the version 2 Lab encoding's, a table of floats): their integer rows evaluate the
// pipeline as lcms2 does in float, and give the float path's codes themselves.
TEST_F(LutCodesTest, EvaluatedPipelinesGiveTheFloatPathsCodes) {
  Profile v2 = FromBytes(RaisedBlackLutBytes("Raised black v2", false));
  Profile v4 = FromBytes(RaisedBlackLutBytes("Raised black v4", true));
  Profile lut = FromBytes(LutProfileBytes("LUT sRGB"));
  Profile lab2 = FromBytes(V2LabLutBytes("Lab v2 LUT"));
  Profile floats = FromBytes(FloatTableLutBytes("Float table LUT"));
  Profile p3 = ByDescription("Display P3");
  const struct {
    const char* name;
    const Profile* from;
    const Profile* to;
    uint32_t intent, bpc;
  } cases[] = {{"LUT sRGB to P3", &lut, &p3, kKRO_Intent_RelativeColorimetric, 0},
               {"LUT sRGB to P3, bpc", &lut, &p3, kKRO_Intent_RelativeColorimetric, 1},
               {"P3 to LUT sRGB", &p3, &lut, kKRO_Intent_Perceptual, 0},
               {"LUT to LUT", &lut, &lut, kKRO_Intent_RelativeColorimetric, 0},
               {"v2 raised black to P3", &v2, &p3, kKRO_Intent_Saturation, 1},
               {"v4 raised black to itself, perceptual", &v4, &v4, kKRO_Intent_Perceptual, 0},
               {"v4 raised black to itself, relative", &v4, &v4, kKRO_Intent_RelativeColorimetric, 0},
               {"v2 Lab LUT to P3", &lab2, &p3, kKRO_Intent_RelativeColorimetric, 0},
               {"P3 to v2 Lab LUT, bpc", &p3, &lab2, kKRO_Intent_Perceptual, 1},
               {"float table LUT to P3", &floats, &p3, kKRO_Intent_Perceptual, 0},
               {"v4 raised black to P3, absolute", &v4, &p3, kKRO_Intent_AbsoluteColorimetric, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const _t_KRO_Options options = Options({{kKRO_Option_BlackPointCompensation, c.bpc}});
    Transform t = MakeTransform(*c.from, *c.to, c.intent, &options);
    EXPECT_TRUE(t.get()->impl->EvaluatesLutPipeline(kKRO_Layout_ARGB8));
    EXPECT_TRUE(t.get()->impl->EvaluatesLutPipeline(kKRO_Layout_ARGB16));
    EXPECT_EQ(ExpectNearFloatPath<uint8_t>(t, kKRO_Layout_ARGB8, 255, 0), 0);
    EXPECT_EQ(ExpectNearFloatPath<uint16_t>(t, kKRO_Layout_ARGB16, 32768, 0), 0);
  }
}

// One 16-bit table of three inputs, interpolated by the lanes and by the table's own loop, against
// lcms2's own interpolation of the same table: random entries (jumps of the whole range between
// neighbours, where the 32-bit sums wrap), grids of 2, 9 and 33 nodes, every edge word and random words.
TEST(LutTableTest, InterpolatesAsLcms2Does) {
  std::mt19937 random(5);
  for (uint32_t nodes : {2u, 9u, 33u}) {
    SCOPED_TRACE(testing::Message() << nodes << " nodes");
    std::vector<uint16_t> entries(std::size_t(nodes) * nodes * nodes * 3);
    for (uint16_t& e : entries) e = uint16_t(random() % 4 == 0 ? (random() % 2) * 65535u : random() % 65536u);
    cmsStage* stage = cmsStageAllocCLut16bit(nullptr, nodes, 3, 3, entries.data());
    ASSERT_NE(stage, nullptr);
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 3, 3);
    ASSERT_TRUE(cmsPipelineInsertStage(pipeline, cmsAT_END, stage));
    const uint32_t samples[3] = {nodes, nodes, nodes}, opta[3] = {3, 3 * nodes, 3 * nodes * nodes};
    corvane::kro::LutTable table;
    ASSERT_TRUE(table.Set(entries.data(), uint32_t(entries.size()), samples, opta, false));
    const uint16_t edges[] = {0, 1, 2, 0x7fff, 0x8000, 0xfffd, 0xfffe, 0xffff};
    std::vector<uint16_t> words;
    for (uint16_t r : edges) {
      for (uint16_t g : edges) {
        for (uint16_t b : edges) words.insert(words.end(), {r, g, b});
      }
    }
    for (int i = 0; i < 3 * 5000; ++i) words.push_back(uint16_t(random() % 65536u));
    const uint32_t n = uint32_t(words.size() / 3);
    // The lanes: words as 16-bit pixels through identity maps of codes to words and back.
    std::vector<uint16_t> identity(65536);
    for (uint32_t v = 0; v < 65536; ++v) identity[v] = uint16_t(v);
    const uint16_t* const maps[3] = {identity.data(), identity.data(), identity.data()};
    std::vector<uint16_t> row(std::size_t(n) * 4);
    for (uint32_t i = 0; i < n; ++i) {
      row[i * 4] = uint16_t(i);
      for (int c = 0; c < 3; ++c) row[i * 4 + 1 + c] = words[i * 3 + c];
    }
    const corvane::kro::LutTable* tables[] = {&table};
    corvane::kro::RunLutKernel<uint16_t>(maps, tables, 1, identity.data(), row.data(), row.data(), n);
    int mismatches = 0;
    for (uint32_t start = 0; start < n; start += corvane::kro::LutTable::kBlock) {
      const uint32_t count = std::min(corvane::kro::LutTable::kBlock, n - start);
      alignas(32) int32_t w[3][corvane::kro::LutTable::kBlock];
      for (uint32_t i = 0; i < count; ++i) {
        for (int c = 0; c < 3; ++c) w[c][i] = words[(start + i) * 3 + c];
      }
      table.Evaluate(w, count);
      for (uint32_t i = 0; i < count && mismatches < 10; ++i) {
        const uint32_t k = start + i;
        uint16_t want[3];
        cmsPipelineEval16(&words[k * 3], want, pipeline);
        for (int c = 0; c < 3; ++c) {
          if (w[c][i] != want[c] || row[k * 4 + 1 + c] != want[c] || row[k * 4] != uint16_t(k)) {
            ++mismatches;
            ADD_FAILURE() << "words " << words[k * 3] << ", " << words[k * 3 + 1] << ", " << words[k * 3 + 2]
                          << " output " << c << ": loop " << w[c][i] << ", lanes " << row[k * 4 + 1 + c] << ", lcms2 "
                          << want[c];
          }
        }
      }
    }
    cmsPipelineFree(pipeline);
  }
}

// The tables differ per intent: the perceptual and relative results of one pixel are not the same.
TEST_F(LutCodesTest, EachIntentTakesItsOwnTable) {
  Profile v4 = FromBytes(RaisedBlackLutBytes("Raised black v4", true));
  Profile p3 = ByDescription("Display P3");
  const uint8_t black[4] = {255, 0, 0, 0};
  uint8_t out[2][4];
  for (uint32_t intent : {kKRO_Intent_Perceptual, kKRO_Intent_RelativeColorimetric}) {
    Transform t = MakeTransform(v4, p3, intent);
    ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), black, out[intent], 1, kKRO_Layout_ARGB8, kKRO_Layout_ARGB8, nullptr),
              kKRO_Err_None);
  }
  EXPECT_NE(out[0][1], out[1][1]);
}

// Float pixels: values inside and outside [0, 1], signed zeros, the largest magnitudes, infinities,
// NaN in color and alpha, and random values.
std::vector<float> FloatPixels() {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float values[] = {0.0f, -0.0f, 1e-7f, 0.25f, 0.5f, 1.0f, 1.5f, -0.3f, 16.0f, 2e6f, -3e7f, inf, -inf, nan};
  std::vector<float> pixels;
  float alpha = -1.0f;
  for (float r : values) {
    for (float g : values) {
      for (float b : values) pixels.insert(pixels.end(), {alpha += 0.37f, r, g, b});
    }
  }
  pixels[0] = nan;
  std::mt19937 random(11);
  std::uniform_real_distribution<float> spread(-0.5f, 2.0f);
  for (int i = 0; i < 4099; ++i) {
    for (int c = 0; c < 4; ++c) pixels.push_back(spread(random));
  }
  return pixels;
}

std::vector<float> DirectFloat(const Profile& from, const Profile& to, const std::vector<float>& pixels) {
  const std::vector<uint8_t> fb = Bytes(from), tb = Bytes(to);
  cmsHPROFILE hs = cmsOpenProfileFromMem(fb.data(), uint32_t(fb.size()));
  cmsHPROFILE hd = cmsOpenProfileFromMem(tb.data(), uint32_t(tb.size()));
  cmsHTRANSFORM t = cmsCreateTransform(hs, TYPE_RGB_FLT, hd, TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
  std::vector<float> out(pixels.size());
  if (t) {
    const std::size_t n = pixels.size() / 4;
    std::vector<float> in(n * 3), converted(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) {
        const float v = pixels[i * 4 + 1 + c];
        in[i * 3 + c] = std::isnan(v) ? 0.0f : std::clamp(v, -1.0e6f, 1.0e6f);
      }
    }
    cmsDoTransform(t, in.data(), converted.data(), uint32_t(n));
    for (std::size_t i = 0; i < n; ++i) {
      out[i * 4] = pixels[i * 4];
      const bool has_nan = std::isnan(pixels[i * 4 + 1]) || std::isnan(pixels[i * 4 + 2]) || std::isnan(pixels[i * 4 + 3]);
      for (int c = 0; c < 3; ++c) {
        const float w = converted[i * 3 + c];
        // A pixel with a NaN channel passes as NaN, as on the matrix-shaper path.
        out[i * 4 + 1 + c] = has_nan ? std::numeric_limits<float>::quiet_NaN() : std::isnan(w) ? 0.0f : w;
      }
    }
    cmsDeleteTransform(t);
  }
  cmsCloseProfile(hs);
  cmsCloseProfile(hd);
  return out;
}

TEST_F(LutCodesTest, FloatRowsAreLcms2sValuesAndNaNPasses) {
  Profile lut = FromBytes(LutProfileBytes("LUT sRGB"));
  Profile p3 = ByDescription("Display P3");
  const std::vector<float> pixels = FloatPixels();
  const uint32_t n = uint32_t(pixels.size() / 4);
  for (const auto& [from, to] : {std::pair{&lut, &p3}, std::pair{&p3, &lut}, std::pair{&lut, &lut}}) {
    const std::vector<float> want = DirectFloat(*from, *to, pixels);
    Transform t = MakeTransform(*from, *to);
    std::vector<float> into(pixels.size(), 7.0f);
    ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), pixels.data(), into.data(), n, kKRO_Layout_ARGBFloat,
                                      kKRO_Layout_ARGBFloat, nullptr),
              kKRO_Err_None);
    std::vector<float> in_place = pixels;
    ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), in_place.data(), in_place.data(), n, kKRO_Layout_ARGBFloat,
                                      kKRO_Layout_ARGBFloat, nullptr),
              kKRO_Err_None);
    for (const std::vector<float>* got : {&into, &in_place}) {
      SCOPED_TRACE(got == &into ? "into another row" : "in place");
      int mismatches = 0;
      for (std::size_t i = 0; i < pixels.size() && mismatches < 10; ++i) {
        const bool both_nan = std::isnan((*got)[i]) && std::isnan(want[i]);
        if (!both_nan && std::memcmp(&(*got)[i], &want[i], sizeof(float)) != 0) {
          ++mismatches;
          ADD_FAILURE() << "pixel " << i / 4 << " channel " << i % 4 << ": " << (*got)[i] << ", lcms2 " << want[i]
                        << " (input " << pixels[i] << ")";
        }
      }
    }
  }
}

}  // namespace
}  // namespace kro_test

namespace kro_test {
namespace {

// 8-bit rows of LUT-based pairs and of LUT-based profiles paired with matrix-shapers (Lab and XYZ PCS,
// raised blacks, every intent kind, with and without black point compensation) against the float path
// of the same transform, over the whole 8-bit cube: every code is the float result rounded to nearest.
// (An interpolated grid checked between its nodes only, or one that truncates, is a code off in places.)
// Among them a version 2 profile of 16-bit tables with the Lab PCS (both directions), and a profile
// whose float tag holds a table of floats, a stage kind lcms2 alone evaluates.
struct WholeCubeCase {
  const char* name;
  const char* from;   // a description, or "v2 raised black", "v4 raised black", "LUT sRGB", "v2 Lab LUT",
                      // "float table LUT"
  const char* to;
  uint32_t intent;
  uint32_t bpc;
};

const WholeCubeCase kWholeCubeCases[] = {
    {"LutSrgbIntoDisplayP3Relative", "LUT sRGB", "Display P3", kKRO_Intent_RelativeColorimetric, 0},
    {"SrgbIntoV4LabLutPerceptual", "sRGB IEC61966-2.1", "v4 raised black", kKRO_Intent_Perceptual, 0},
    {"V4LabLutIntoDisplayP3Perceptual", "v4 raised black", "Display P3", kKRO_Intent_Perceptual, 0},
    {"V4LabLutIntoDisplayP3RelativeBpc", "v4 raised black", "Display P3", kKRO_Intent_RelativeColorimetric, 1},
    {"V2RaisedBlackIntoDisplayP3PerceptualNoBpc", "v2 raised black", "Display P3", kKRO_Intent_Perceptual, 0},
    {"DisplayP3IntoV2RaisedBlackSaturation", "Display P3", "v2 raised black", kKRO_Intent_Saturation, 0},
    {"V2IntoV4RaisedBlackRelative", "v2 raised black", "v4 raised black", kKRO_Intent_RelativeColorimetric, 0},
    {"V2LabLutIntoDisplayP3Relative", "v2 Lab LUT", "Display P3", kKRO_Intent_RelativeColorimetric, 0},
    {"DisplayP3IntoV2LabLutPerceptualBpc", "Display P3", "v2 Lab LUT", kKRO_Intent_Perceptual, 1},
    {"FloatTableLutIntoDisplayP3Perceptual", "float table LUT", "Display P3", kKRO_Intent_Perceptual, 0},
};

class WholeCubeTest : public LutCodesTest, public ::testing::WithParamInterface<WholeCubeCase> {
 protected:
  Profile Named(const std::string& what) {
    if (what == "v2 raised black") return FromBytes(RaisedBlackLutBytes("Raised black v2", false));
    if (what == "v4 raised black") return FromBytes(RaisedBlackLutBytes("Raised black v4", true));
    if (what == "LUT sRGB") return FromBytes(LutProfileBytes("LUT sRGB"));
    if (what == "v2 Lab LUT") return FromBytes(V2LabLutBytes("Lab v2 LUT"));
    if (what == "float table LUT") return FromBytes(FloatTableLutBytes("Float table LUT"));
    return ByDescription(what);
  }
};

TEST_P(WholeCubeTest, EightBitRowsAreTheFloatPathRoundedToNearest) {
  const WholeCubeCase& c = GetParam();
  const Profile from = Named(c.from), to = Named(c.to);
  const _t_KRO_Options options = Options({{kKRO_Option_BlackPointCompensation, c.bpc}});
  Transform t = MakeTransform(from, to, c.intent, &options);
  ASSERT_FALSE(t.get()->impl->UsesOwnPath());
  // Every one of these pairs has its pipeline evaluated (Lab to XYZ and back included).
  EXPECT_TRUE(t.get()->impl->EvaluatesLutPipeline(kKRO_Layout_ARGB8));
  // One slice of the cube at a time: every green and blue code for one red code.
  constexpr uint32_t kSlice = 256 * 256;
  std::vector<uint8_t> codes(kSlice * 4), converted(kSlice * 4);
  std::vector<float> values(kSlice * 4), through_float(kSlice * 4);
  uint64_t mismatches = 0;
  int worst = 0;
  for (uint32_t r = 0; r < 256; ++r) {
    for (uint32_t i = 0; i < kSlice; ++i) {
      const uint8_t px[4] = {uint8_t(i * 31), uint8_t(r), uint8_t(i >> 8), uint8_t(i)};
      for (int k = 0; k < 4; ++k) {
        codes[i * 4 + k] = px[k];
        values[i * 4 + k] = float(px[k]) / 255.0f;
      }
    }
    ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), codes.data(), converted.data(), kSlice, kKRO_Layout_ARGB8,
                                      kKRO_Layout_ARGB8, nullptr),
              kKRO_Err_None);
    ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), values.data(), through_float.data(), kSlice, kKRO_Layout_ARGBFloat,
                                      kKRO_Layout_ARGBFloat, nullptr),
              kKRO_Err_None);
    for (uint32_t i = 0; i < kSlice; ++i) {
      for (int k = 1; k < 4; ++k) {
        const float v = through_float[i * 4 + k];
        // Rounded as the engine rounds a float result to a code: in double, half up.
        const int want = !(v > 0.0f) ? 0 : v >= 1.0f ? 255 : int(double(v) * 255.0 + 0.5);
        const int got = converted[i * 4 + k];
        if (got == want) continue;
        worst = std::max(worst, std::abs(got - want));
        if (++mismatches <= 5) {
          ADD_FAILURE() << "codes " << r << ", " << (i >> 8) << ", " << (i & 255) << " channel " << k << ": " << got
                        << ", float path " << v * 255.0f;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u) << "largest difference " << worst << " codes";
}

INSTANTIATE_TEST_SUITE_P(Pairs, WholeCubeTest, ::testing::ValuesIn(kWholeCubeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kro_test

namespace kro_test {
namespace {

// lcms2's conversion of one pixel from its XYZ encoding to its Lab encoding (its stage's arithmetic on
// lcms2's own cmsXYZ2Lab).
void LcmsXyzToLab(const float in[3], float out[3]) {
  const double adj = 1.0 + 32767.0 / 32768.0;
  const cmsCIEXYZ xyz{double(in[0]) * adj, double(in[1]) * adj, double(in[2]) * adj};
  cmsCIELab lab;
  cmsXYZ2Lab(nullptr, &lab, &xyz);
  out[0] = float(lab.L / 100.0);
  out[1] = float((lab.a + 128.0) / 255.0);
  out[2] = float((lab.b + 128.0) / 255.0);
}

// The lanes' XYZ-to-Lab against lcms2's, bit for bit: on XYZ encodings whose Lab results a cube root
// within a couple of units in the last place of pow's, taken without a bound, turns into another float
// (13 among 200 million random ones), on black, the linear piece, the encodings' edges, values beyond
// them, NaN, and random values.
TEST(LutLanesTest, XyzToLabIsLcms2sToTheBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::array<float, 3>> pixels = {
      {0x1.79a0d8p-3f, 0x1.e4e692p-2f, 0x1.33bfc8p-3f}, {0x1.740196p-2f, 0x1.be85b6p-3f, 0x1.10bd6cp-1f},
      {0x1.e652fp-4f, 0x1.6047d6p-2f, 0x1.d163e8p-2f},  {0x1.7325d8p-6f, 0x1.1f9e82p-3f, 0x1.8bcc24p-2f},
      {0x1.88efc8p-3f, 0x1.f32888p-2f, 0x1.decb2ep-4f}, {0x1.78503ap-3f, 0x1.e33e88p-2f, 0x1.ec6d06p-2f},
      {0x1.02918ep-3f, 0x1.7008acp-2f, 0x1.a41afap-2f}, {0x1.79e68cp-3f, 0x1.e4ee82p-2f, 0x1.23bedap-2f},
      {0x1.88c29ap-3f, 0x1.f2fb3p-2f, 0x1.435c58p-4f},  {0x1.3cc538p-3f, 0x1.aa0cdep-2f, 0x1.0d533p-1f},
      {0x1.e9293p-5f, 0x1.583eaep-5f, 0x1.058d0ep-1f},  {0x1.c80efap-3f, 0x1.14bd7ep-1f, 0x1.6225bp-6f},
      {0x1.527ceep-3f, 0x1.bf2f04p-2f, 0x1.403af4p-3f},
      {0.0f, 0.0f, 0.0f}, {-0.0f, 0.0f, -0.0f}, {1e-30f, 1e-7f, 0.004f}, {0.0044f, 0.0045f, 0.0037f},
      {1.0f, 1.0f, 1.0f}, {0.9642f / 2, 0.5f, 0.8249f / 2}, {-0.2f, 0.3f, 1.5f}, {40.0f, 0.5f, 0.2f},
      {nan, 0.5f, 0.5f}, {0.5f, std::numeric_limits<float>::infinity(), 0.5f}};
  std::mt19937 random(31);
  std::uniform_real_distribution<float> spread(0.0f, 0.55f);
  for (int i = 0; i < 200000; ++i) pixels.push_back({spread(random), spread(random), spread(random)});
  const double white[3] = {cmsD50_XYZ()->X, cmsD50_XYZ()->Y, cmsD50_XYZ()->Z};
  constexpr uint32_t kBlock = corvane::kro::LutTable::kBlock;
  int mismatches = 0;
  for (std::size_t start = 0; start < pixels.size(); start += kBlock) {
    const uint32_t n = uint32_t(std::min<std::size_t>(kBlock, pixels.size() - start));
    alignas(32) corvane::kro::ValuePlanes f = {};
    for (uint32_t i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) f[c][i] = pixels[start + i][c];
    }
    corvane::kro::XyzToLabValues(white, f, n, LcmsXyzToLab);
    for (uint32_t i = 0; i < n && mismatches < 10; ++i) {
      float want[3];
      LcmsXyzToLab(pixels[start + i].data(), want);
      for (int c = 0; c < 3; ++c) {
        if (std::memcmp(&want[c], &f[c][i], sizeof(float)) != 0) {
          ++mismatches;
          ADD_FAILURE() << "XYZ " << pixels[start + i][0] << ", " << pixels[start + i][1] << ", " << pixels[start + i][2]
                        << " channel " << c << ": " << f[c][i] << ", lcms2 " << want[c];
        }
      }
    }
  }
}

}  // namespace
}  // namespace kro_test
