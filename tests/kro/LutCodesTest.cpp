// LUT-based pairs between equal layouts: integer rows within a code or two of the float path (a grid
// of exact results, not lcms2's integer optimizer), float rows exactly lcms2's results for the same
// profiles and flags with NaN as 0 and magnitudes held within 1e6, alpha kept bit for bit, whether
// the row is converted into another or in place.
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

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
    codes[i] = i % 4 == 0 ? pixels[i] : !(v > 0.0f) ? 0 : v >= 1.0f ? Channel(top) : Channel(std::lround(v * float(top)));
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
      ADD_FAILURE() << "pixel " << i / 4 << " channel " << i % 4 << ": " << into[i] << ", float path " << want[i]
                    << " (input " << pixels[i - i % 4 + 1] << ", " << pixels[i - i % 4 + 2] << ", "
                    << pixels[i - i % 4 + 3] << ")";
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
      for (int c = 0; c < 3; ++c) {
        const float w = converted[i * 3 + c];
        out[i * 4 + 1 + c] = std::isnan(w) ? 0.0f : w;
      }
    }
    cmsDeleteTransform(t);
  }
  cmsCloseProfile(hs);
  cmsCloseProfile(hd);
  return out;
}

TEST_F(LutCodesTest, FloatRowsAreLcms2sValuesWithNaNAsZero) {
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
        if (std::memcmp(&(*got)[i], &want[i], sizeof(float)) != 0) {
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
