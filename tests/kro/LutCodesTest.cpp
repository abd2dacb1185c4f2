// LUT-based pairs between equal layouts: exactly lcms2's results for the same profiles and flags,
// 16-bit channels scaled to lcms2's 0..65535 by the rounded formulas and back, float channels with NaN
// as 0 and magnitudes held within 1e6, alpha kept bit for bit, whether the row is converted into
// another or in place.
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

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

// lcms2 called directly on the color channels, with the engine's flags for this pair (no cache, no
// black point compensation), and 16-bit codes scaled by (v * 65535 + 16384) / 32768 (v at most 32768)
// and back by (w * 32768 + 32767) / 65535.
template <class Channel>
std::vector<Channel> Direct(const Profile& from, const Profile& to, const std::vector<Channel>& pixels) {
  const bool sixteen = sizeof(Channel) == 2;
  const std::vector<uint8_t> fb = Bytes(from), tb = Bytes(to);
  cmsHPROFILE hs = cmsOpenProfileFromMem(fb.data(), uint32_t(fb.size()));
  cmsHPROFILE hd = cmsOpenProfileFromMem(tb.data(), uint32_t(tb.size()));
  const cmsUInt32Number format = sixteen ? TYPE_RGB_16 : TYPE_RGB_8;
  cmsHTRANSFORM t = cmsCreateTransform(hs, format, hd, format, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
  std::vector<Channel> out(pixels.size());
  if (t) {
    const std::size_t n = pixels.size() / 4;
    std::vector<Channel> in(n * 3), converted(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) {
        const uint32_t v = pixels[i * 4 + 1 + c];
        in[i * 3 + c] = sixteen ? Channel(((v < 32768 ? v : 32768) * 65535u + 16384u) / 32768u) : Channel(v);
      }
    }
    cmsDoTransform(t, in.data(), converted.data(), uint32_t(n));
    for (std::size_t i = 0; i < n; ++i) {
      out[i * 4] = pixels[i * 4];
      for (int c = 0; c < 3; ++c) {
        const uint32_t w = converted[i * 3 + c];
        out[i * 4 + 1 + c] = sixteen ? Channel((w * 32768u + 32767u) / 65535u) : Channel(w);
      }
    }
    cmsDeleteTransform(t);
  }
  cmsCloseProfile(hs);
  cmsCloseProfile(hd);
  return out;
}

template <class Channel>
void ExpectLcmsCodes(const Profile& from, const Profile& to, uint32_t layout, uint32_t top) {
  const std::vector<Channel> pixels = Pixels<Channel>(top);
  const std::vector<Channel> want = Direct(from, to, pixels);
  const uint32_t n = uint32_t(pixels.size() / 4);
  Transform t = MakeTransform(from, to);

  std::vector<Channel> into(pixels.size(), Channel(0x5A5A));
  ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), pixels.data(), into.data(), n, layout, layout, nullptr), kKRO_Err_None);
  std::vector<Channel> in_place = pixels;
  ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), in_place.data(), in_place.data(), n, layout, layout, nullptr),
            kKRO_Err_None);
  for (const std::vector<Channel>* got : {&into, &in_place}) {
    SCOPED_TRACE(got == &into ? "into another row" : "in place");
    int mismatches = 0;
    for (std::size_t i = 0; i < pixels.size() && mismatches < 10; ++i) {
      if ((*got)[i] != want[i]) {
        ++mismatches;
        ADD_FAILURE() << "pixel " << i / 4 << " channel " << i % 4 << ": " << (*got)[i] << ", lcms2 " << want[i]
                      << " (input " << pixels[i] << ")";
      }
    }
  }
}

TEST_F(LutCodesTest, IntegerRowsAreLcms2sCodesOnTheScaledChannels) {
  Profile lut = FromBytes(LutProfileBytes("LUT sRGB"));
  Profile p3 = ByDescription("Display P3");
  const struct {
    const char* name;
    const Profile* from;
    const Profile* to;
  } pairs[] = {{"LUT to matrix", &lut, &p3}, {"matrix to LUT", &p3, &lut}, {"LUT to LUT", &lut, &lut}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.name);
    {
      SCOPED_TRACE("8-bit");
      ExpectLcmsCodes<uint8_t>(*pair.from, *pair.to, kKRO_Layout_ARGB8, 255);
    }
    {
      SCOPED_TRACE("16-bit");
      ExpectLcmsCodes<uint16_t>(*pair.from, *pair.to, kKRO_Layout_ARGB16, 32768);
    }
  }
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
