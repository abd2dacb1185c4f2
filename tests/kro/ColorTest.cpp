// Color results of the engine, checked against matrices from primaries and the published curves.
#include <algorithm>
#include <cfloat>
#include <cstring>
#include <cmath>
#include <random>
#include <functional>
#include <limits>

#include "tests/kro/KroTest.h"

namespace kro_test {
namespace {

// Runs colors through the engine and compares the results with values worked out separately,
// either from chromaticities and curve formulas in the test code or from lcms2 working on the same
// profile bytes. A test typically takes profiles by description or from generated bytes, builds a
// transform, applies it to ARGB pixels and checks the colors within a stated tolerance. The
// fixture starts the engine before the test body, so the tests share only constants such as this
// D50 white, which the ICC connection space uses. Expected matrices are row by row and adapted to
// it with Bradford.
constexpr std::array<double, 3> kD50 = {0.9642, 1.0, 0.8249};
// Turns a white's chromaticity into XYZ with Y fixed at 1, so y must not be zero. For 0.3127,
// 0.3290 this gives about 0.9505, 1, 1.0891.
std::array<double, 3> WhiteXYZ(double x, double y) { return {x / y, 1.0, (1 - x - y) / y}; }

// The straight segment takes all light below 0.018, negative light included, so the power never
// sees a negative base. The two pieces meet to about 0.0002: at 0.018 the line gives 0.0810 and
// the power 0.0812.
double Bt709Encode(double l) {
  return l < 0.018 ? 4.5 * l : 1.099 * std::pow(l, 0.45) - 0.099;
}
// std::pow gives NaN for a negative base with a fractional exponent, so the magnitude is raised
// and the sign put back: -0.25 to the power 0.5 gives -0.5.
double SignedPow(double v, double e) { return v < 0 ? -std::pow(-v, e) : std::pow(v, e); }

class ColorTest : public EngineTest {
 protected:
  // GoogleTest calls this before each test body. The base fixture is set up first and the engine
  // started after it, so a test can ask for profiles at once.
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
  }
};

// Nine values row by row, column k being the XYZ of primary k. This one and the P3 matrix below
// share the same white, so a product of one with the other's inverse needs no adaptation step.
const std::array<double, 9> kSrgbToXYZ = RGBToXYZ(0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290);
const std::array<double, 9> kP3ToXYZ = RGBToXYZ(0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290);

TEST_F(ColorTest, SrgbToDisplayP3InFloatMatchesPrimariesAndCurves) {
  Profile srgb = ByDescription("sRGB IEC61966-2.1"), p3 = ByDescription("Display P3");
  Transform t = MakeTransform(srgb, p3);
  // Literal numbers anchor the test: they do not pass through the matrix and curve helpers used
  // below, so an error shared by those helpers and the engine would still show here.
  EXPECT_RGB_NEAR(ApplyFloat(t, {1, 0, 0}), (RGB{0.9175, 0.2003, 0.1386}), 0.0005);

  // Read from right to left: linear sRGB to XYZ, then XYZ to linear P3. Swapping the factors would
  // give a different matrix, since the product does not commute.
  const auto m = Multiply(Invert(kP3ToXYZ), kSrgbToXYZ);
  for (RGB in : std::vector<RGB>{{0, 1, 0}, {0, 0, 1}, {0.5, 0.5, 0.5}, {0.2, 0.7, 0.4}, {1, 1, 1}, {0.9, 0.1, 0.6}}) {
    SCOPED_TRACE(testing::Message() << in.r << "," << in.g << "," << in.b);
    // The matrix holds for linear light only, so the signal is decoded first and the result
    // encoded again on the next line. Both profiles use the sRGB curve, which is why one pair of
    // helpers serves both ends.
    const RGB lin = Apply(m, {SrgbDecode(in.r), SrgbDecode(in.g), SrgbDecode(in.b)});
    EXPECT_RGB_NEAR(ApplyFloat(t, in), (RGB{SrgbEncode(lin.r), SrgbEncode(lin.g), SrgbEncode(lin.b)}), 0.0005);
  }
}

TEST_F(ColorTest, FloatRoundTripThroughACEScgIsExactAndUnbounded) {
  Profile srgb = ByDescription("sRGB IEC61966-2.1"), aces = ByDescription("ACEScg");
  Transform there = MakeTransform(srgb, aces), back = MakeTransform(aces, srgb);
  // The values above 1 and below 0 are the point of the list: a path that clipped to the encoding
  // range anywhere between the two transforms could not bring 4.0 or -0.25 back.
  const std::vector<RGB> in = {{0, 0, 0},     {1, 1, 1},        {0.25, 0.5, 0.75}, {4.0, -0.25, 0.5},
                               {-0.25, 4, 1}, {0.001, 0.02, 2}, {10, 10, 10}};
  const std::vector<RGB> out = ApplyFloat(back, ApplyFloat(there, in));
  for (std::size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    // The tolerance grows with the size of red and green but never falls below 1e-5: a pixel of
    // 10, 10, 10 is allowed 2e-4, while black is allowed 1e-5.
    EXPECT_RGB_NEAR(out[i], in[i], 1e-5 * std::max(1.0, std::fabs(in[i].r) + std::fabs(in[i].g)));
  }
}

// Each built-in profile: its curve (through its own linear variant) and its primaries and white
// (through the linear variant of sRGB, both adapted to D50 as ICC profiles are).
struct BuiltinCase {
  const char* description;
  // Chromaticities x, y of red, green, blue and white. They are used to build the expected matrix,
  // so they must be the published ones and not values read back from a profile.
  double rx, ry, gx, gy, bx, by, wx, wy;
  // Signal to linear light. The test also calls it with -0.3, so it must be defined below zero,
  // either by mirroring or by a straight segment that runs on.
  std::function<double(double)> decode;
  // Decides whether the profile must carry the colorimetric intent image state tag (true) or must
  // lack it altogether (false).
  bool scene_referred;
  double top = 1.5;   // the largest signal checked (the HDR signals are defined up to 1)
};

double Gamma(double v, double g) { return SignedPow(v, g); }   // pure powers are mirrored below 0
// The straight segment covers signals below 4.5 * b, about 0.0812, and negative ones too. With
// these long constants both pieces give about 0.01805 at the break, so there is no visible step
// there.
double Bt2020Decode(double v) {
  const double a = 1.09929682680944, b = 0.018053968510807;
  return v < 4.5 * b ? v / 4.5 : std::pow((v + a - 1) / a, 1 / 0.45);
}

// Linear light has HDR reference white, 203 cd/m2, at 1; HLG's display light is its OOTF's for a
// display of 1000 cd/m2, on a gray a power of 1.2 of scene light. Negative signals mirror.
double PqDecode(double v) { return std::copysign(PqToNits(std::fabs(v)) / 203.0, v); }
// The power works on the magnitude and copysign restores the sign. Scene light of 1 gives 1000 /
// 203, about 4.93 times reference white, so results above 1 are normal here.
double HlgDecode(double v) { return std::copysign(1000.0 / 203.0 * std::pow(HlgToScene(std::fabs(v)), 1.2), v); }

// The order of the rows is checked as well as their content: the test below expects the engine to
// list its standard profiles in exactly this sequence. A new built-in profile therefore needs its
// row at the matching place. Rows that leave out the last value get the default top of 1.5.
const BuiltinCase kBuiltins[] = {
    {"sRGB IEC61966-2.1", 0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290, SrgbDecode, false},
    {"Rec. ITU-R BT.709 (camera)", 0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290, Bt709Decode, true},
    {"Rec. ITU-R BT.709 (gamma 2.4)", 0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290,
     [](double v) { return Gamma(v, 2.4); }, false},
    {"Rec. ITU-R BT.601 525", 0.630, 0.340, 0.310, 0.595, 0.155, 0.070, 0.3127, 0.3290, Bt709Decode, true},
    {"Rec. ITU-R BT.601 625", 0.64, 0.33, 0.29, 0.60, 0.15, 0.06, 0.3127, 0.3290, Bt709Decode, true},
    {"Rec. ITU-R BT.2020 (camera)", 0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290, Bt2020Decode, true},
    {"Display P3", 0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290, SrgbDecode, false},
    {"DCI-P3", 0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351, [](double v) { return Gamma(v, 2.6); },
     false},
    {"ROMM RGB", 0.7347, 0.2653, 0.1596, 0.8404, 0.0366, 0.0001, 0.3457, 0.3585,
     [](double v) { return Gamma(v, 1.8); }, false},
    {"ACEScg", 0.713, 0.293, 0.165, 0.830, 0.128, 0.044, 0.32168, 0.33767, [](double v) { return v; }, false},
    {"ACES2065-1", 0.7347, 0.2653, 0.0, 1.0, 0.0001, -0.0770, 0.32168, 0.33767, [](double v) { return v; }, false},
    {"Rec. ITU-R BT.2100 PQ", 0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290, PqDecode, false, 1.0},
    {"P3-D65 PQ", 0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290, PqDecode, false, 1.0},
    {"Rec. ITU-R BT.2100 HLG", 0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290, HlgDecode, false, 1.0},
};

TEST_F(ColorTest, BuiltinProfilesHaveTheirPublishedCurvesPrimariesWhitesAndImageState) {
  std::vector<std::string> expected_order;
  for (const BuiltinCase& c : kBuiltins) expected_order.push_back(c.description);
  // Comparing whole vectors catches a missing, an extra and a misplaced profile in one check.
  EXPECT_EQ(ListDescriptions(kKRO_List_Standard), expected_order);

  // A common linear destination for all cases: going from one linear profile to another leaves no
  // curve in the result, so only primaries and white are measured.
  Profile srgb_linear = Linear(ByDescription("sRGB IEC61966-2.1"));
  // Linear sRGB to XYZ, then from its D65 white to D50. Each case below gets the same treatment
  // with its own white, which makes the two matrices comparable.
  const auto srgb_to_d50 = Multiply(Bradford(WhiteXYZ(0.3127, 0.3290), kD50), kSrgbToXYZ);
  for (const BuiltinCase& c : kBuiltins) {
    SCOPED_TRACE(c.description);
    Profile p = ByDescription(c.description);
    EXPECT_EQ(Description(p), c.description);
    Profile lin = Linear(p);
    EXPECT_EQ(Description(lin), std::string(c.description) + " (Linear)");

    // A profile and its linear variant have the same primaries, so an equal-channel input shows
    // the curve alone and must come out with equal channels.
    Transform decode = MakeTransform(p, lin);
    for (double v : {0.01, 0.05, 0.2, 0.5, 0.9, 1.0, 1.5, -0.3}) {
      // Only the PQ and HLG rows set top to 1, so for them the 1.5 sample is left out; the
      // negative sample is kept for every row.
      if (v > c.top) continue;
      SCOPED_TRACE(v);
      const double l = c.decode(v);
      // The tolerance is absolute up to light 1 and relative above. With gamma 2.6, signal 1.5
      // gives about 2.87 and is allowed about 5.7e-4.
      EXPECT_RGB_NEAR(ApplyFloat(decode, {v, v, v}), (RGB{l, l, l}), 2e-4 * std::max(1.0, std::fabs(l)));
    }

    const auto to_d50 = Multiply(Bradford(WhiteXYZ(c.wx, c.wy), kD50),
                                 RGBToXYZ(c.rx, c.ry, c.gx, c.gy, c.bx, c.by, c.wx, c.wy));
    // Profile light to D50 XYZ, then through the inverse of the sRGB matrix: the matrix the engine
    // should be applying between the two linear profiles.
    const auto expected = Multiply(Invert(srgb_to_d50), to_d50);
    Transform primaries = MakeTransform(lin, srgb_linear);
    // Feeding pure red, green and blue reads the engine's matrix back, one column for each pixel.
    // Linear input and output are needed for this to hold.
    const std::vector<RGB> units = ApplyFloat(primaries, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    for (int ch = 0; ch < 3; ++ch) {
      SCOPED_TRACE(ch);
      // Channel ch of the source fills column ch, whose entries lie three apart in the row-by-row
      // array: for green these are elements 1, 4 and 7.
      EXPECT_RGB_NEAR(units[ch], (RGB{expected[ch], expected[3 + ch], expected[6 + ch]}), 1e-3);
    }

    // The image state is read from the serialized bytes with lcms2, so this checks what another
    // program would find in the profile.
    const std::vector<uint8_t> bytes = Bytes(p);
    cmsHPROFILE h = cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size()));
    ASSERT_NE(h, nullptr);
    // The returned pointer refers to memory owned by the open profile, so it is examined before
    // cmsCloseProfile. A null result means the tag could not be read, which is what
    // display-referred rows expect.
    const auto* state = static_cast<const cmsSignature*>(cmsReadTag(h, cmsSigColorimetricIntentImageStateTag));
    if (c.scene_referred) {
      ASSERT_NE(state, nullptr);
      EXPECT_EQ(*state, cmsSignature(cmsSigSceneColorimetryEstimates));
    } else {
      EXPECT_EQ(state, nullptr);
    }
    cmsCloseProfile(h);
  }
}

TEST_F(ColorTest, IntegerLayoutsAgreeWithFloat) {
  struct Pair {
    const char* from;
    const char* to;
  };
  // The pairs take in an encoded source and destination, a linear source and a change of white, so
  // the integer paths meet different curves and matrices.
  for (Pair pair : {Pair{"sRGB IEC61966-2.1", "Display P3"}, Pair{"ACEScg", "sRGB IEC61966-2.1"},
                    Pair{"Rec. ITU-R BT.2020 (camera)", "ROMM RGB"}}) {
    SCOPED_TRACE(pair.from);
    Profile a = ByDescription(pair.from), b = ByDescription(pair.to);
    Transform t = MakeTransform(a, b);
    std::vector<uint8_t> src8;
    std::vector<uint16_t> src16;
    std::vector<float> srcf;
    // The steps 15, 17 and 51 all divide 255, so both 0 and 255 occur in each channel. That makes
    // 18 * 16 * 6 = 1728 pixels.
    for (int r = 0; r < 256; r += 15) {
      for (int g = 0; g < 256; g += 17) {
        for (int bl = 0; bl < 256; bl += 51) {
          src8.insert(src8.end(), {255, uint8_t(r), uint8_t(g), uint8_t(bl)});
          // The small offsets produce 16-bit codes that are not plain multiples of 128. The
          // largest is 255 * 128 + 5 = 32645, still below the white code 32768.
          src16.insert(src16.end(), {32768, uint16_t(r * 128 + 1), uint16_t(g * 128), uint16_t(bl * 128 + 5)});
        }
      }
    }
    const uint32_t n = uint32_t(src8.size() / 4);
    std::vector<uint8_t> out8(src8.size());
    std::vector<uint16_t> out16(src16.size());
    ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), src8.data(), out8.data(), n, kKRO_Layout_ARGB8, kKRO_Layout_ARGB8,
                                      nullptr),
              kKRO_Err_None);
    ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), src16.data(), out16.data(), n, kKRO_Layout_ARGB16,
                                      kKRO_Layout_ARGB16, nullptr),
              kKRO_Err_None);
    for (int depth : {8, 16}) {
      std::vector<float> fin, fout(src8.size());
      // The float input is the very same integer code divided by its white, 255 or 32768, so any
      // difference in the results comes from the integer path and not from the input.
      for (uint32_t i = 0; i < n * 4; ++i) fin.push_back(depth == 8 ? src8[i] / 255.0f : src16[i] / 32768.0f);
      ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), fin.data(), fout.data(), n, kKRO_Layout_ARGBFloat,
                                        kKRO_Layout_ARGBFloat, nullptr),
                kKRO_Err_None);
      for (uint32_t i = 0; i < n; ++i) {
        for (int c = 1; c < 4; ++c) {
          // Integer output cannot hold values outside 0 to 1, while float output can. The clamp
          // brings the float result to what an integer code is able to show.
          const double f = std::clamp(double(fout[i * 4 + c]), 0.0, 1.0);
          if (depth == 8) {
            // The float value is not rounded here, so rounding alone accounts for up to half a
            // code of the one allowed. In 16 bits the limit is 4 codes, about 1.2e-4 of white.
            ASSERT_LE(std::fabs(out8[i * 4 + c] - f * 255.0), 1.0) << "pixel " << i << " channel " << c;
          } else {
            ASSERT_LE(std::fabs(out16[i * 4 + c] - f * 32768.0), 4.0) << "pixel " << i << " channel " << c;
          }
        }
      }
    }
  }
}

// Integer codes are the float result rounded to nearest, away from ties, and never more than a code off,
// for every curve kind.
TEST_F(ColorTest, IntegerCodesAreTheRoundedFloatResult) {
  Profile srgb = ByDescription("sRGB IEC61966-2.1"), p3 = ByDescription("Display P3");
  Profile dci = ByDescription("DCI-P3"), aces = ByDescription("ACEScg");
  Profile sampled = FromBytes(SampledGammaProfileBytes("Sampled gamma 2.2"));
  Profile lifted = FromBytes(GammaProfileBytes("Gamma 1.8", 1.8));
  // The destination's curve is the one that encodes, so the second members are what vary: the sRGB
  // curve, a pure power of 2.6, a sampled table and a power of 1.8. The pointers refer to the
  // local profiles above, which must outlive this list.
  const std::vector<std::pair<const Profile*, const Profile*>> pairs = {
      {&srgb, &p3}, {&aces, &dci}, {&srgb, &sampled}, {&p3, &lifted}, {&aces, &srgb}};
  std::vector<float> src;
  for (int i = 0; i <= 4000; ++i) {
    const float v = float(i) / 3600.0f;   // a little beyond white too
    // Green and blue run through their ranges faster than red and wrap, so the three channels
    // drift apart and the matrix sees many mixtures instead of a gray ramp. Red reaches 4000 /
    // 3600, about 1.11.
    src.insert(src.end(), {1.0f, v, float(std::fmod(v * 7.3, 1.1)), float(std::fmod(v * 3.1, 1.0))});
  }
  const uint32_t n = uint32_t(src.size() / 4);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    SCOPED_TRACE(k);
    Transform t = MakeTransform(*pairs[k].first, *pairs[k].second);
    std::vector<float> f(src.size());
    std::vector<uint8_t> c8(src.size());
    std::vector<uint16_t> c16(src.size());
    ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), src.data(), f.data(), n, kKRO_Layout_ARGBFloat, kKRO_Layout_ARGBFloat,
                                      nullptr),
              kKRO_Err_None);
    ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), src.data(), c8.data(), n, kKRO_Layout_ARGBFloat, kKRO_Layout_ARGB8,
                                      nullptr),
              kKRO_Err_None);
    ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), src.data(), c16.data(), n, kKRO_Layout_ARGBFloat, kKRO_Layout_ARGB16,
                                      nullptr),
              kKRO_Err_None);
    for (uint32_t i = 0; i < n; ++i) {
      for (int c = 1; c < 4; ++c) {
        const double v = std::clamp(double(f[i * 4 + c]), 0.0, 1.0);
        // One loop checks both depths against the same float value: 255 selects the 8-bit result
        // and 32768 the 16-bit one.
        for (double top : {255.0, 32768.0}) {
          const double scaled = v * top;
          const double code = top == 255.0 ? c8[i * 4 + c] : c16[i * 4 + c];
          // This limit holds for each pixel, ties included. The exact comparison comes after the
          // skip below, so this line is what still guards the pixels that are skipped.
          ASSERT_LE(std::fabs(code - std::floor(scaled + 0.5)), 1.0) << "pixel " << i << " channel " << c << " of " << top;
          // The integer encoders interpolate the code to within a few hundredths; only that close to a
          // tie may they round the other way.
          if (std::fabs(scaled - std::floor(scaled) - 0.5) < 0.05) continue;
          // For example 100.47 lies 0.03 from the tie at 100.5 and is skipped, while 100.60 must
          // give exactly 101.
          ASSERT_EQ(code, std::floor(scaled + 0.5)) << "pixel " << i << " channel " << c << " of " << top;
        }
      }
    }
  }
}

// Float decoding and encoding follow each profile's own curve (its stored parameters) to single
// precision over the whole range, around the curve's break and across octaves.
TEST_F(ColorTest, FloatCurvesAreExactToSinglePrecision) {
  for (const char* name : {"sRGB IEC61966-2.1", "Rec. ITU-R BT.709 (camera)", "DCI-P3", "Rec. ITU-R BT.2020 (camera)"}) {
    SCOPED_TRACE(name);
    Profile p = ByDescription(name);
    const std::vector<uint8_t> bytes = Bytes(p);
    cmsHPROFILE h = cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size()));
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(h, cmsSigRedTRCTag));
    const int type = cmsGetToneCurveParametricType(curve);
    const double* q = cmsGetToneCurveParams(curve);
    // The values are copied out because the curve belongs to the profile closed on the next line.
    // For type 1 only g is used; type 4 also uses a, b, c and d.
    const double g = q[0], a = q[1], b = q[2], c = q[3], d = q[4];
    cmsCloseProfile(h);
    ASSERT_TRUE(type == 1 || type == 4);
    // Type 1 is a pure power, mirrored below zero. Type 4 is the power piece from d upward and the
    // line c * x below it, and the line also takes the negative inputs.
    auto decode = [&](double x) {
      if (type == 1) return SignedPow(x, g);
      return x >= d ? std::pow(a * x + b, g) : c * x;
    };
    // The inverse chooses its piece by the light at the break, which is the power piece evaluated
    // at d, and not by d itself, which is a signal.
    auto encode = [&](double y) {
      if (type == 1) return SignedPow(y, 1 / g);
      return y >= std::pow(a * d + b, g) ? (std::pow(y, 1 / g) - b) / a : y / c;
    };
    std::vector<RGB> ramp;
    std::vector<double> values;
    // 36 octaves with 97 steps each, from 2 to the power -24, about 6e-8, up to about 4075. Equal
    // steps within an octave give every magnitude the same relative density.
    for (int e = -24; e <= 11; ++e) {
      for (int k = 0; k < 97; ++k) values.push_back(std::ldexp(1.0 + k / 97.0, e));
    }
    if (type == 4) {
      // Points just below, on and just above the break, where choosing the wrong piece would show.
      // The offsets are relative to d, and some of them fall together once rounded to float.
      for (double t : {-1e-6, -1e-9, 0.0, 1e-9, 1e-6}) values.push_back(d * (1 + t));
    }
    for (double v : values) {
      // Rounded to float before use, so the reference formulas start from the same number the
      // engine receives. Otherwise the rounding of the input would count as an error of the curve.
      const double f = float(v);
      // Green carries the mirrored value and blue half of it, so one pixel checks both signs and
      // two neighboring octaves.
      ramp.push_back({f, -f, f * 0.5});
    }
    Profile lin = Linear(p);
    Transform to_linear = MakeTransform(p, lin), from_linear = MakeTransform(lin, p);
    const std::vector<RGB> decoded = ApplyFloat(to_linear, ramp), encoded = ApplyFloat(from_linear, ramp);
    // The relative part is about two float epsilons. The tiny absolute part only matters where the
    // wanted value is zero or nearly so, because a purely relative limit would then shrink to
    // nothing.
    auto near = [](double got, double want) { return std::fabs(got - want) <= 2.5e-7 * std::fabs(want) + 1e-37; };
    for (std::size_t i = 0; i < ramp.size(); ++i) {
      const double x = ramp[i].r;
      ASSERT_TRUE(near(decoded[i].r, decode(x))) << x << ": " << decoded[i].r << " vs " << decode(x);
      ASSERT_TRUE(near(decoded[i].g, decode(-x))) << -x;
      ASSERT_TRUE(near(decoded[i].b, decode(float(x * 0.5)))) << x * 0.5;
      ASSERT_TRUE(near(encoded[i].r, encode(x))) << x << ": " << encoded[i].r << " vs " << encode(x);
      ASSERT_TRUE(near(encoded[i].g, encode(-x))) << -x;
    }
  }
}

TEST_F(ColorTest, SixteenBitWhiteIs32768AndLayoutsMayDiffer) {
  Profile srgb = ByDescription("sRGB IEC61966-2.1"), p3 = ByDescription("Display P3");
  // Source and destination are the same profile, so white must stay white and only the conversion
  // between layouts can alter the code.
  Transform same = MakeTransform(srgb, srgb);
  const uint16_t white16[4] = {32768, 32768, 32768, 32768};
  uint16_t out16[4] = {};
  float outf[4] = {};
  uint8_t out8[4] = {};
  ASSERT_EQ(KRO_ApplyTransformProc2(same.get(), white16, out16, 1, kKRO_Layout_ARGB16, kKRO_Layout_ARGB16, nullptr),
            kKRO_Err_None);
  // White must come back as exactly 32768, not 32767 and not a value near 65535. The checks that
  // follow ask for the same white as 1.0 in float and 255 in 8 bits.
  EXPECT_EQ(out16[1], 32768);
  EXPECT_EQ(out16[2], 32768);
  EXPECT_EQ(out16[3], 32768);
  ASSERT_EQ(KRO_ApplyTransformProc2(same.get(), white16, outf, 1, kKRO_Layout_ARGB16, kKRO_Layout_ARGBFloat, nullptr),
            kKRO_Err_None);
  EXPECT_NEAR(outf[1], 1.0f, 1e-6);
  ASSERT_EQ(KRO_ApplyTransformProc2(same.get(), white16, out8, 1, kKRO_Layout_ARGB16, kKRO_Layout_ARGB8, nullptr),
            kKRO_Err_None);
  EXPECT_EQ(out8[1], 255);

  // Every pair of layouts gives the float result at the destination's precision.
  Transform t = MakeTransform(srgb, p3);
  const RGB reference = ApplyFloat(t, {128 / 255.0, 64 / 255.0, 200 / 255.0});
  const uint8_t in8[4] = {255, 128, 64, 200};
  // The same color expressed in 16 bits: 128 / 255 of 32768 is 16448.25 and becomes 16448. These
  // roundings are far smaller than the 16-bit tolerance used below.
  const uint16_t in16[4] = {32768, uint16_t(std::lround(128 / 255.0 * 32768)), uint16_t(std::lround(64 / 255.0 * 32768)),
                            uint16_t(std::lround(200 / 255.0 * 32768))};
  const float inf[4] = {1.0f, 128 / 255.0f, 64 / 255.0f, 200 / 255.0f};
  const void* inputs[3] = {in8, in16, inf};
  const uint32_t layouts[3] = {kKRO_Layout_ARGB8, kKRO_Layout_ARGB16, kKRO_Layout_ARGBFloat};
  for (int s = 0; s < 3; ++s) {
    for (int d = 0; d < 3; ++d) {
      SCOPED_TRACE(testing::Message() << s << "->" << d);
      // Sixteen bytes hold one pixel of the largest layout, four floats. The alignment matters
      // because the engine writes 16-bit or float values into this byte array.
      alignas(16) uint8_t out[16] = {};
      ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), inputs[s], out, 1, layouts[s], layouts[d], nullptr), kKRO_Err_None);
      RGB got;
      double tol;
      // The result is brought back to 0 to 1 with the destination's own white, and the tolerance
      // follows its precision: one code in 8 bits, four codes in 16 bits, 1e-4 in float.
      if (d == 0) {
        got = {out[1] / 255.0, out[2] / 255.0, out[3] / 255.0};
        tol = 1.0 / 255;
      } else if (d == 1) {
        uint16_t v[4];
        // Copying the bytes reads them as another type without breaking the aliasing rules that a
        // pointer cast would break.
        std::memcpy(v, out, sizeof v);
        got = {v[1] / 32768.0, v[2] / 32768.0, v[3] / 32768.0};
        tol = 4.0 / 32768;
      } else {
        float v[4];
        std::memcpy(v, out, sizeof v);
        got = {v[1], v[2], v[3]};
        tol = 1e-4;
      }
      EXPECT_RGB_NEAR(got, reference, tol);
    }
  }
}

TEST_F(ColorTest, AlphaNeverChangesTheColors) {
  Profile srgb = ByDescription("sRGB IEC61966-2.1"), p3 = ByDescription("Display P3");
  Transform t = MakeTransform(srgb, p3);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Three pixels with the same color and the alphas 0, NaN and 7.5. Multiplying or dividing the
  // color by alpha would show in at least one of them.
  const float src[12] = {0.0f, 0.3f, 0.6f, 0.9f, nan, 0.3f, 0.6f, 0.9f, 7.5f, 0.3f, 0.6f, 0.9f};
  float clean[12] = {}, dirty[12];
  // The second destination starts with other contents than the zeroed one. If the two results have
  // the same colors, what was in the destination before did not leak into them.
  for (float& v : dirty) v = -123.0f;
  ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), src, clean, 3, kKRO_Layout_ARGBFloat, kKRO_Layout_ARGBFloat, nullptr),
            kKRO_Err_None);
  ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), src, dirty, 3, kKRO_Layout_ARGBFloat, kKRO_Layout_ARGBFloat, nullptr),
            kKRO_Err_None);
  for (int px = 0; px < 3; ++px) {
    for (int c = 1; c < 4; ++c) {
      EXPECT_EQ(clean[px * 4 + c], dirty[px * 4 + c]);
      EXPECT_EQ(clean[px * 4 + c], clean[c]);   // same color whatever the source alpha
    }
  }
  // In place works too.
  float in_place[4] = {1.0f, 0.3f, 0.6f, 0.9f};
  // Source and destination are the same buffer, so a pixel must be read completely before it is
  // written. The result is compared with the color from separate buffers.
  ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), in_place, in_place, 1, kKRO_Layout_ARGBFloat, kKRO_Layout_ARGBFloat,
                                    nullptr),
            kKRO_Err_None);
  EXPECT_EQ(in_place[1], clean[1]);
}

TEST_F(ColorTest, SampledCurvesStayUnboundedInFloat) {
  Profile sampled = FromBytes(SampledGammaProfileBytes("Sampled gamma 2.2"));
  Profile aces = ByDescription("ACEScg");
  Transform there = MakeTransform(sampled, aces), back = MakeTransform(aces, sampled);
  // 4.0 and -0.25 lie outside the table's domain, so they return only if decoding and encoding
  // extend the curve in matching ways on both sides.
  const std::vector<RGB> in = {{4.0, 0.5, -0.25}, {-0.25, 4.0, 0.1}, {0.5, 0.5, 0.5}, {2.0, 2.0, 2.0}};
  const std::vector<RGB> mid = ApplyFloat(there, in);
  const std::vector<RGB> out = ApplyFloat(back, mid);
  for (std::size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_RGB_NEAR(out[i], in[i], 1e-3);
  }
  // Past the table the curve continues as a power law with the table's end slope (about 2.2 here).
  Transform decode = MakeTransform(sampled, Linear(sampled));
  const RGB four = ApplyFloat(decode, {4.0, 1.0, -4.0});
  // 4 to the power 2.2 is about 21.1. The wide tolerance allows for an end slope taken from table
  // samples, which need not be exactly 2.2.
  EXPECT_NEAR(four.r, std::pow(4.0, 2.2), 0.3);
  EXPECT_NEAR(four.g, 1.0, 1e-4);
  EXPECT_NEAR(four.b, -four.r, 1e-6);   // mirrored below 0
}

TEST_F(ColorTest, NaNAndInfinityNeverCrashAndFiniteStaysFinite) {
  Profile srgb = ByDescription("sRGB IEC61966-2.1"), p3 = ByDescription("Display P3");
  Profile sampled = FromBytes(SampledGammaProfileBytes("Sampled gamma 2.2"));
  Profile lut = FromBytes(LutProfileBytes("LUT sRGB"));
  Profile linear = Linear(srgb);
  // Methods are passed as a list with a count, here one entry, so the call takes the address of
  // this variable.
  const uint32_t hico = kKRO_HDR_HighlightCompression;
  Transform hdr;
  ASSERT_EQ(KRO_MakeHDRTransformProc2(hdr.put(), linear.get(), srgb.get(), 1, &hico, nullptr), kKRO_Err_None);
  // One transform for each kind of path: built-in curves, a sampled curve as source and as
  // destination, a LUT as source and as destination, and highlight compression.
  std::vector<Transform> transforms;
  transforms.push_back(MakeTransform(srgb, p3));
  transforms.push_back(MakeTransform(sampled, srgb));
  transforms.push_back(MakeTransform(srgb, sampled));
  transforms.push_back(MakeTransform(lut, srgb));
  transforms.push_back(MakeTransform(srgb, lut));
  transforms.push_back(std::move(hdr));

  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), FLT_MAX, -FLT_MAX, 1e30f, -1e30f, 1e-30f, 0.5f};
  std::vector<float> src;
  // Every pairing of two specials in red and green, 81 pixels in all, beside an ordinary blue. The
  // matrix mixes the channels, so a special value can reach channels that were normal.
  for (float a : specials) {
    for (float b : specials) src.insert(src.end(), {1.0f, a, b, 0.25f});
  }
  const uint32_t n = uint32_t(src.size() / 4);
  for (std::size_t k = 0; k < transforms.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<float> outf(src.size());
    std::vector<uint8_t> out8(src.size());
    std::vector<uint16_t> out16(src.size());
    ASSERT_EQ(KRO_ApplyTransformProc2(transforms[k].get(), src.data(), outf.data(), n, kKRO_Layout_ARGBFloat,
                                      kKRO_Layout_ARGBFloat, nullptr),
              kKRO_Err_None);
    ASSERT_EQ(KRO_ApplyTransformProc2(transforms[k].get(), src.data(), out8.data(), n, kKRO_Layout_ARGBFloat,
                                      kKRO_Layout_ARGB8, nullptr),
              kKRO_Err_None);
    ASSERT_EQ(KRO_ApplyTransformProc2(transforms[k].get(), src.data(), out16.data(), n, kKRO_Layout_ARGBFloat,
                                      kKRO_Layout_ARGB16, nullptr),
              kKRO_Err_None);
    for (uint32_t i = 0; i < n; ++i) {
      // FLT_MAX counts as finite, so for it the engine must also avoid overflowing to infinity
      // inside the curves and the matrix. Pixels holding NaN or infinity may give any float.
      const bool finite = std::isfinite(src[i * 4 + 1]) && std::isfinite(src[i * 4 + 2]);
      for (int c = 1; c < 4; ++c) {
        if (finite) {
          EXPECT_TRUE(std::isfinite(outf[i * 4 + c])) << "pixel " << i << " channel " << c;
        }
        // Checked for non-finite input too. A uint16_t can hold codes up to 65535, so a value
        // beyond white 32768 is possible by type and must be ruled out; an 8-bit code has no such
        // spare range.
        EXPECT_LE(out16[i * 4 + c], 32768);
      }
    }
  }
}

// Scene-referred compensation: only between a scene-referred and a display-referred profile, only with
// 'rndr' = 1 (the first pair counts), as a power on the source's linear light.
TEST_F(ColorTest, SceneReferredCompensationAppliesExactlyBetweenKinds) {
  Profile camera = ByDescription("Rec. ITU-R BT.709 (camera)");
  Profile srgb = ByDescription("sRGB IEC61966-2.1");
  Profile camera_linear = Linear(camera);
  Profile p3 = ByDescription("Display P3");
  const _t_KRO_Options on = Options({{kKRO_Option_SceneReferred, 1}});
  const _t_KRO_Options off = Options({{kKRO_Option_SceneReferred, 0}});
  // Holds the same key twice with opposite values. An engine that let the last pair win would
  // switch compensation on, and the case using this would fail.
  const _t_KRO_Options first_wins = Options({{kKRO_Option_BlackPointCompensation, 0},
                                             {kKRO_Option_SceneReferred, 0},
                                             {kKRO_Option_SceneReferred, 1}});
  // The count stays at 1 while the next slot is filled by hand, so the pair is present in memory
  // but outside the list. The lambda allows the finished object to be const.
  const _t_KRO_Options beyond_count = [] {
    _t_KRO_Options o = Options({{kKRO_Option_BlackPointCompensation, 0}});
    o.pairs[1] = {kKRO_Option_SceneReferred, 1};   // not counted
    return o;
  }();

  struct Case {
    const char* name;
    const Profile* src;
    const Profile* dst;
    const _t_KRO_Options* options;
    // A function of a single value is enough because the pixels are gray and the profiles here
    // share their primaries, so all channels follow the same curve.
    std::function<double(double)> expected;
  };
  // Worked example for the first case: signal 0.6 is about 0.366 in linear light, which to the
  // power 1.2 is about 0.299 and encodes to about 0.583. Without compensation it would be about
  // 0.639. The opposite direction uses the power 1 / 1.2.
  const std::vector<Case> cases = {
      {"camera to display, on", &camera, &srgb, &on,
       [](double v) { return SrgbEncode(SignedPow(Bt709Decode(v), 1.2)); }},
      {"display to camera, on", &srgb, &camera, &on,
       [](double v) { return Bt709Encode(SignedPow(SrgbDecode(v), 1 / 1.2)); }},
      {"camera to display, off", &camera, &srgb, &off, [](double v) { return SrgbEncode(Bt709Decode(v)); }},
      {"camera to display, absent", &camera, &srgb, nullptr, [](double v) { return SrgbEncode(Bt709Decode(v)); }},
      {"camera to display, first pair wins", &camera, &srgb, &first_wins,
       [](double v) { return SrgbEncode(Bt709Decode(v)); }},
      {"pair beyond the count", &camera, &srgb, &beyond_count, [](double v) { return SrgbEncode(Bt709Decode(v)); }},
      {"scene to scene, on", &camera, &camera_linear, &on, [](double v) { return Bt709Decode(v); }},
      {"display to display, on", &srgb, &srgb, &on, [](double v) { return v; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transform t = MakeTransform(*c.src, *c.dst, kKRO_Intent_RelativeColorimetric, c.options);
    for (double v : {0.05, 0.3, 0.6, 0.95, 1.2, -0.2}) {
      SCOPED_TRACE(v);
      const double e = c.expected(v);
      EXPECT_RGB_NEAR(ApplyFloat(t, {v, v, v}), (RGB{e, e, e}), 2e-4 * std::max(1.0, std::fabs(e)));
    }
  }
  // Display to display with different primaries: on and off agree.
  Transform a = MakeTransform(srgb, p3, 1, &on), b = MakeTransform(srgb, p3, 1, &off);
  EXPECT_RGB_NEAR(ApplyFloat(a, {0.8, 0.3, 0.1}), ApplyFloat(b, {0.8, 0.3, 0.1}), 1e-7);
}

// Scene-referred compensation is one rule whatever kind of profile stands on either side: the source's
// linear channels raised to 1.2 (or 1/1.2), then converted. Into a LUT-based destination that is the
// uncompensated conversion of the raised linear channels through the same tables; from a LUT-based
// source (a LUT copy of linear-light sRGB, whose A2B tables interpolate exactly) it is what its
// matrix-shaper twin gives. Compensation on XYZ instead gives red 0.953 where the rule gives 1.
TEST_F(ColorTest, SceneReferredCompensationIsOneRuleOnEveryPath) {
  const _t_KRO_Options on = Options({{kKRO_Option_SceneReferred, 1}});
  const _t_KRO_Options off = Options({{kKRO_Option_SceneReferred, 0}});
  Profile lut_srgb = FromBytes(LutProfileBytes("LUT sRGB", true, true));
  Profile matrix_twin = Linear(ByDescription("sRGB IEC61966-2.1"));
  Profile lut_twin = FromBytes(LinearLutProfileBytes("LUT linear sRGB"));
  const std::vector<RGB> pixels = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0.9, 0.2, 0.1},
                                   {0.5, 0.5, 0.5}, {0.2, 0.6, 0.9}, {1, 1, 1}, {0.05, 0.1, 0.02}};
  // Does the compensation by hand on already linear pixels. SignedPow keeps the sign if a channel
  // comes in below zero.
  const auto raised = [](const std::vector<RGB>& linear, double power) {
    std::vector<RGB> out;
    for (const RGB& v : linear) out.push_back({SignedPow(v.r, power), SignedPow(v.g, power), SignedPow(v.b, power)});
    return out;
  };
  for (const char* scene_name : {"Rec. ITU-R BT.709 (camera)", "Rec. ITU-R BT.2020 (camera)", "Rec. ITU-R BT.601 525"}) {
    SCOPED_TRACE(scene_name);
    Profile scene = ByDescription(scene_name), scene_linear = Linear(scene);
    {
      SCOPED_TRACE("scene-referred matrix-shaper into a LUT-based display profile");
      const std::vector<RGB> linear = ApplyFloat(MakeTransform(scene, scene_linear, 1, &off), pixels);
      // The wanted result is built in steps with the option off: decode to the scene's own linear
      // channels, raise them, then convert. The engine does the same in one transform with the
      // option on, and must agree.
      const std::vector<RGB> want = ApplyFloat(MakeTransform(scene_linear, lut_srgb, 1, &off), raised(linear, 1.2));
      const std::vector<RGB> got = ApplyFloat(MakeTransform(scene, lut_srgb, 1, &on), pixels);
      for (std::size_t i = 0; i < pixels.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_RGB_NEAR(got[i], want[i], 1e-4);
      }
    }
    {
      SCOPED_TRACE("LUT-based display profile into a scene-referred one");
      // The reference is the engine's own matrix path. Its compensation from display to scene is
      // checked against formulas in the test above, so here only the LUT path is in question.
      const std::vector<RGB> want = ApplyFloat(MakeTransform(matrix_twin, scene, 1, &on), pixels);
      const std::vector<RGB> got = ApplyFloat(MakeTransform(lut_twin, scene, 1, &on), pixels);
      for (std::size_t i = 0; i < pixels.size(); ++i) {
        SCOPED_TRACE(i);
        // Wider than the 1e-4 above, where both sides pass through the same tables. Here a path
        // through tables is compared with one through a matrix and curves.
        EXPECT_RGB_NEAR(got[i], want[i], 2e-3);
      }
    }
  }
}

// A profile whose black is lifted: (a x + b)^g + e from 0 on, black 0.05 and white 1.
std::vector<uint8_t> LiftedBlackBytes() {
  // In the order g, a, b, c, d, e, f of lcms2's type 5. With a = 0.95 to the power 1 / 2.2, input
  // 1 gives 0.95 + 0.05 = 1 and input 0 gives 0.05. As d is 0, the power piece holds from 0
  // upward.
  const double params[7] = {2.2, std::pow(0.95, 1 / 2.2), 0.0, 0.0, 0.0, 0.05, 0.05};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 5, params);
  std::vector<uint8_t> bytes = MatrixShaperBytes("Lifted black", curve);
  // The curve still belongs to this function after the profile bytes are made, so it is freed
  // here.
  cmsFreeToneCurve(curve);
  return bytes;
}

TEST_F(ColorTest, BlackPointCompensationMapsBlackToBlackAndChangesNothingElse) {
  Profile lifted = FromBytes(LiftedBlackBytes());
  Profile srgb = ByDescription("sRGB IEC61966-2.1"), p3 = ByDescription("Display P3");
  // The two option sets differ only in the black point pair, so any difference between the two
  // transforms comes from that setting.
  const _t_KRO_Options bpc = Options({{kKRO_Option_SceneReferred, 1}, {kKRO_Option_BlackPointCompensation, 1}});
  const _t_KRO_Options no_bpc = Options({{kKRO_Option_SceneReferred, 1}, {kKRO_Option_BlackPointCompensation, 0}});

  Transform with = MakeTransform(lifted, srgb, kKRO_Intent_RelativeColorimetric, &bpc);
  Transform without = MakeTransform(lifted, srgb, kKRO_Intent_RelativeColorimetric, &no_bpc);
  const RGB black_with = ApplyFloat(with, {0, 0, 0}), black_without = ApplyFloat(without, {0, 0, 0});
  EXPECT_RGB_NEAR(black_with, (RGB{0, 0, 0}), 2e-3);
  // Without compensation the lifted black of 0.05 in linear light stays visible and encodes to
  // about 0.248 in sRGB. With it the same input must come out as 0, while white stays at 1 both
  // ways.
  const double lifted_black = SrgbEncode(0.05);
  EXPECT_RGB_NEAR(black_without, (RGB{lifted_black, lifted_black, lifted_black}), 2e-3);
  EXPECT_RGB_NEAR(ApplyFloat(with, {1, 1, 1}), (RGB{1, 1, 1}), 1e-4);
  EXPECT_RGB_NEAR(ApplyFloat(without, {1, 1, 1}), (RGB{1, 1, 1}), 1e-4);

  // Between profiles whose blacks are both zero it changes nothing; nor with the absolute intent.
  Transform p3_with = MakeTransform(srgb, p3, kKRO_Intent_RelativeColorimetric, &bpc);
  Transform p3_without = MakeTransform(srgb, p3, kKRO_Intent_RelativeColorimetric, &no_bpc);
  Transform abs_with = MakeTransform(lifted, srgb, kKRO_Intent_AbsoluteColorimetric, &bpc);
  Transform abs_without = MakeTransform(lifted, srgb, kKRO_Intent_AbsoluteColorimetric, &no_bpc);
  for (RGB v : std::vector<RGB>{{0, 0, 0}, {0.2, 0.5, 0.8}, {1, 1, 1}}) {
    EXPECT_RGB_NEAR(ApplyFloat(p3_with, v), ApplyFloat(p3_without, v), 1e-7);
    EXPECT_RGB_NEAR(ApplyFloat(abs_with, v), ApplyFloat(abs_without, v), 1e-7);
  }
}

// For in-range values of matrix-shaper pairs the engine's own path gives what lcms2 gives, for every
// intent and both black point settings (its black point compensation is lcms2's), lcms2 taking each
// side's colorants adapted onto the exact white as the engine does outside the absolute intent.
// A version 2 profile with an unadapted D65 media white, of a device class (the absolute intent takes a
// v2 display profile's white as D50, every other class's as written).
std::vector<uint8_t> Version2Bytes(cmsProfileClassSignature device_class) {
  // Starts from a finished profile and changes only version, class and media white. The colorants
  // keep their values, which is what leaves the white tag at odds with them.
  const std::vector<uint8_t> v4 = GammaProfileBytes("Version 2", 2.2);
  cmsHPROFILE h = cmsOpenProfileFromMem(v4.data(), cmsUInt32Number(v4.size()));
  cmsSetProfileVersion(h, 2.1);
  cmsSetDeviceClass(h, device_class);
  const cmsCIEXYZ d65 = {0.9505, 1.0, 1.0890};
  cmsWriteTag(h, cmsSigMediaWhitePointTag, &d65);
  // The profile must still be open when it is saved, and the handle is closed only afterwards.
  // lcms2 keeps its own copy of the written tag, so the local white need not outlive the call.
  std::vector<uint8_t> bytes = Save(h);
  cmsCloseProfile(h);
  return bytes;
}

TEST_F(ColorTest, OwnPathAgreesWithLcmsInRange) {
  const std::vector<std::vector<uint8_t>> profiles = {LiftedBlackBytes(), Bytes(ByDescription("sRGB IEC61966-2.1")),
                                                      Bytes(ByDescription("DCI-P3")), Bytes(ByDescription("ROMM RGB")),
                                                      GammaProfileBytes("Gamma 1.8", 1.8),
                                                      Version2Bytes(cmsSigDisplayClass),
                                                      Version2Bytes(cmsSigInputClass)};
  // All ordered pairs, a profile with itself included: 7 * 7 pairs with 4 intents and 2 black
  // point settings make 392 combinations.
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    for (std::size_t j = 0; j < profiles.size(); ++j) {
      for (uint32_t intent = 0; intent < 4; ++intent) {
        for (uint32_t bpc = 0; bpc < 2; ++bpc) {
          SCOPED_TRACE(testing::Message() << i << "->" << j << " intent " << intent << " bpc " << bpc);
          Profile a = FromBytes(profiles[i]), b = FromBytes(profiles[j]);
          const _t_KRO_Options o = Options({{kKRO_Option_BlackPointCompensation, bpc}});
          Transform t = MakeTransform(a, b, intent, &o);
          // The absolute intent keeps each side's colorants as written.
          auto open = [intent](const std::vector<uint8_t>& bytes) {
            return intent == kKRO_Intent_AbsoluteColorimetric
                       ? cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size()))
                       : OpenWhiteExact(bytes);
          };
          cmsHPROFILE ha = open(profiles[i]);
          cmsHPROFILE hb = open(profiles[j]);
          cmsHTRANSFORM lt = cmsCreateTransform(ha, TYPE_RGB_DBL, hb, TYPE_RGB_DBL, intent,
                                                bpc ? cmsFLAGS_BLACKPOINTCOMPENSATION : 0);
          ASSERT_NE(lt, nullptr);
          for (RGB v : std::vector<RGB>{{0, 0, 0}, {0.1, 0.1, 0.1}, {0.5, 0.4, 0.3}, {0.9, 0.2, 0.6}, {1, 1, 1}}) {
            // TYPE_RGB_DBL means three doubles for each pixel without alpha, so the color is
            // passed as a plain array and not in the engine's ARGB order.
            double in[3] = {v.r, v.g, v.b}, out[3];
            cmsDoTransform(lt, in, out, 1);
            const RGB mine = ApplyFloat(t, v);
            // lcms2 clips its own results to the destination's range; compare where it did not.
            for (int c = 0; c < 3; ++c) {
              const double m = c == 0 ? mine.r : c == 1 ? mine.g : mine.b;
              // If the engine gives -0.02 and lcms2 has clipped to 0, the two differ for a reason
              // the test does not examine. Exact 0 and 1 are left out as well.
              if (m > 0.0 && m < 1.0) {
                EXPECT_NEAR(m, out[c], 2e-3);
              }
            }
          }
          // lcms2 objects are not released by themselves, so each of the many combinations frees
          // its transform and both profiles.
          cmsDeleteTransform(lt);
          cmsCloseProfile(ha);
          cmsCloseProfile(hb);
        }
      }
    }
  }
}

// The absolute colorimetric intent in float is lcms2's unoptimized float transform of the same profiles
// on the same pixels, to 1e-6, on the engine's own path and on lcms2's: each side's colorants as
// written and the media whites' ratio, never the adaptation of device white onto the PCS white that the
// other intents take. Pairs whose whites differ show that adaptation if it is applied.
TEST_F(ColorTest, AbsoluteColorimetricIsLcms2sUnoptimizedFloatTransform) {
  struct Case {
    const char* name;
    // The cases hold profile bytes and not profiles, so the engine and lcms2 can each open the
    // very same data.
    std::vector<uint8_t> from, to;
  };
  const auto bytes_of = [](const char* description) { return Bytes(ByDescription(description)); };
  const Case cases[] = {
      {"DCI-P3 (DCI white) into sRGB", bytes_of("DCI-P3"), bytes_of("sRGB IEC61966-2.1")},
      {"sRGB into DCI-P3", bytes_of("sRGB IEC61966-2.1"), bytes_of("DCI-P3")},
      {"ROMM RGB (D50) into ACEScg (ACES white)", bytes_of("ROMM RGB"), bytes_of("ACEScg")},
      {"ACES2065-1 into Display P3", bytes_of("ACES2065-1"), bytes_of("Display P3")},
      {"v2 display profile with a D65 media white into sRGB", Version2Bytes(cmsSigDisplayClass),
       bytes_of("sRGB IEC61966-2.1")},
      {"v2 input profile with a D65 media white into Display P3", Version2Bytes(cmsSigInputClass),
       bytes_of("Display P3")},
      {"lifted black into sRGB", LiftedBlackBytes(), bytes_of("sRGB IEC61966-2.1")},
      {"LUT sRGB into DCI-P3", LutProfileBytes("LUT sRGB", true, true), bytes_of("DCI-P3")},
  };
  // The encoding range: a lattice of 9 codes an axis and random pixels.
  std::vector<float> pixels;
  // Steps of one eighth are exact in float, so the ends 0 and 1 are hit exactly. The lattice gives
  // 9 * 9 * 9 = 729 pixels and the random ones bring the total to 2729.
  for (int r = 0; r <= 8; ++r) {
    for (int g = 0; g <= 8; ++g) {
      for (int b = 0; b <= 8; ++b) pixels.insert(pixels.end(), {1.0f, r / 8.0f, g / 8.0f, b / 8.0f});
    }
  }
  // A fixed seed keeps the pixels the same from run to run, so a failure can be repeated.
  std::mt19937 random(17);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int i = 0; i < 2000; ++i) pixels.insert(pixels.end(), {1.0f, unit(random), unit(random), unit(random)});
  const uint32_t n = uint32_t(pixels.size() / 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile from = FromBytes(c.from), to = FromBytes(c.to);
    Transform t = MakeTransform(from, to, kKRO_Intent_AbsoluteColorimetric);
    std::vector<float> got(pixels.size());
    ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), pixels.data(), got.data(), n, kKRO_Layout_ARGBFloat,
                                      kKRO_Layout_ARGBFloat, nullptr),
              kKRO_Err_None);
    cmsHPROFILE hs = cmsOpenProfileFromMem(c.from.data(), cmsUInt32Number(c.from.size()));
    cmsHPROFILE hd = cmsOpenProfileFromMem(c.to.data(), cmsUInt32Number(c.to.size()));
    // Without the first flag lcms2 may replace the chain of steps by an approximation, whose error
    // could exceed the 1e-6 allowed here. The second turns off its reuse of the last pixel's
    // result.
    cmsHTRANSFORM lt = cmsCreateTransform(hs, TYPE_RGB_FLT, hd, TYPE_RGB_FLT, INTENT_ABSOLUTE_COLORIMETRIC,
                                          cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
    ASSERT_NE(lt, nullptr);
    std::vector<float> in(std::size_t(n) * 3), want(std::size_t(n) * 3);
    for (uint32_t i = 0; i < n; ++i) {
      // lcms2 gets packed RGB, so alpha is dropped: channel k of pixel i moves from index i * 4 +
      // 1 + k to i * 3 + k. The comparison below uses the same two index forms.
      for (int k = 0; k < 3; ++k) in[i * 3 + k] = pixels[i * 4 + 1 + k];
    }
    cmsDoTransform(lt, in.data(), want.data(), n);
    cmsDeleteTransform(lt);
    cmsCloseProfile(hs);
    cmsCloseProfile(hd);
    int reported = 0;
    for (uint32_t i = 0; i < n; ++i) {
      for (int k = 0; k < 3; ++k) {
        const double w = want[i * 3 + k], g = got[i * 4 + 1 + k];
        // lcms2 holds some results at the ends of the destination's curves; compare the others.
        if (!(w > 0.0 && w < 1.0)) continue;
        // The count goes up for every mismatch, but only the first five are printed, so a broken
        // transform does not flood the log. The check after the loop reports the total.
        if (std::fabs(g - w) > 1e-6 * std::max(1.0, std::fabs(w)) && ++reported <= 5) {
          ADD_FAILURE() << "pixel " << in[i * 3] << ", " << in[i * 3 + 1] << ", " << in[i * 3 + 2] << " channel " << k
                        << ": " << g << ", lcms2 " << w;
        }
      }
    }
    EXPECT_EQ(reported, 0);
  }
}

TEST_F(ColorTest, LutProfilesConvertThroughLcms) {
  Profile lut = FromBytes(LutProfileBytes("LUT sRGB"));
  Profile srgb = ByDescription("sRGB IEC61966-2.1");
  Transform t = MakeTransform(lut, srgb);
  // The LUT profile describes sRGB itself, so converting to sRGB should return the input. The
  // tolerance of 0.01 leaves room for interpolation in the tables.
  for (RGB v : std::vector<RGB>{{0.2, 0.5, 0.8}, {1, 0, 0}, {0.5, 0.5, 0.5}}) {
    EXPECT_RGB_NEAR(ApplyFloat(t, v), v, 0.01);
  }
  // Its linear variant measures the primaries through the LUT: those of sRGB.
  Profile lin = Linear(lut);
  EXPECT_EQ(Description(lin), "LUT sRGB (Linear)");
  // sRGB into this variant should only remove the curve. If the primaries were measured wrongly,
  // pure red would spill into green and blue.
  Transform to_linear = MakeTransform(srgb, lin);
  for (RGB v : std::vector<RGB>{{1, 0, 0}, {0, 1, 0}, {0.5, 0.5, 0.5}}) {
    EXPECT_RGB_NEAR(ApplyFloat(to_linear, v), (RGB{SrgbDecode(v.r), SrgbDecode(v.g), SrgbDecode(v.b)}), 0.01);
  }
}

TEST_F(ColorTest, GenericFilmScanDecodesPrintingDensity) {
  Profile dpx;
  ASSERT_EQ(KRO_MakeDPXProc2(dpx.put(), kKRO_DPX_GenericInput), kKRO_Err_None);
  EXPECT_EQ(Description(dpx), "Generic Film Scan (DPX Log)");
  Profile srgb_linear = Linear(ByDescription("sRGB IEC61966-2.1"));
  Transform t = MakeTransform(dpx, srgb_linear);
  // Reference formula for the scan: light grows tenfold every 300 codes, then is shifted and
  // scaled so that code 95 gives 0 and code 685 gives 1. Code 470 gives about 0.183 and the top
  // code 1023 about 13.5, far above white.
  auto linear = [](double code) {
    const double black = std::pow(10.0, (95 - 685) * 0.002 / 0.6);
    return (std::pow(10.0, (code - 685) * 0.002 / 0.6) - black) / (1 - black);
  };
  for (double code : {95.0, 300.0, 470.0, 685.0, 900.0, 1023.0}) {
    SCOPED_TRACE(code);
    const double v = code / 1023.0, l = linear(code);
    EXPECT_RGB_NEAR(ApplyFloat(t, {v, v, v}), (RGB{l, l, l}), 2e-3 * std::max(1.0, l));
  }
  // Scene-referred compensation into a display-referred profile raises light relative to the scan's
  // reference white (code 685), which stays white, not relative to its top code.
  const _t_KRO_Options compensated = Options({{kKRO_Option_SceneReferred, 1}});
  Transform to_display = MakeTransform(dpx, srgb_linear, kKRO_Intent_RelativeColorimetric, &compensated);
  for (double code : {300.0, 470.0, 685.0, 900.0}) {
    SCOPED_TRACE(code);
    // Code 685 has light 1, and 1 to any power is 1, so it stays put. Code 900 goes from about
    // 5.25 to about 7.3, which would come out differently if the power were taken relative to the
    // top code.
    const double v = code / 1023.0, l = SignedPow(linear(code), 1.2);
    EXPECT_RGB_NEAR(ApplyFloat(to_display, {v, v, v}), (RGB{l, l, l}), 2e-3 * std::max(1.0, l));
  }
  // The film scan profile can be found by its description (the catalogue offers it).
  EXPECT_EQ(Bytes(ByDescription("Generic Film Scan (DPX Log)")), Bytes(dpx));
  Profile other;
  // A kind the engine does not know must fail and leave the output handle empty, which the next
  // line checks.
  EXPECT_NE(KRO_MakeDPXProc2(other.put(), KRO_FourCC("gout")), kKRO_Err_None);
  EXPECT_EQ(other.get(), nullptr);
}

// Identity up to 0.8, then the excess is measured in units of the remaining 0.2 and bent so that
// the result approaches 1. An input of 1 gives about 0.912 and 3 gives about 0.991. The early
// return also keeps a negative n away from pow, which would give NaN.
double Compressed(double m) {
  if (m <= 0.8) return m;
  const double n = (m - 0.8) / 0.2;
  return 0.8 + 0.2 * n / std::pow(1 + std::pow(n, 1.2), 1 / 1.2);
}

TEST_F(ColorTest, HighlightCompressionFollowsItsCurve) {
  Profile srgb = ByDescription("sRGB IEC61966-2.1");
  Profile linear = Linear(srgb);
  const uint32_t hico = kKRO_HDR_HighlightCompression;
  Transform hdr;
  // Linear on both sides with the same primaries, so the output shows the compression alone.
  ASSERT_EQ(KRO_MakeHDRTransformProc2(hdr.put(), linear.get(), linear.get(), 1, &hico, nullptr), kKRO_Err_None);

  // At or below the knee nothing changes; negative channels never raise the maximum.
  for (RGB v : std::vector<RGB>{{0.8, 0.5, 0.1}, {0.2, 0.3, 0.4}, {-0.5, 0.8, 0.0}, {-3, -2, 0.1}, {0, 0, 0}}) {
    EXPECT_RGB_NEAR(ApplyFloat(hdr, v), v, 1e-6);
  }
  // Above it: the maximum follows the curve, all channels scale alike (ratios and hue kept).
  for (RGB v : std::vector<RGB>{{2, 1, 0.5}, {0.9, 0.3, -0.2}, {40, 10, 20}, {1, 1, 1}}) {
    SCOPED_TRACE(v.r);
    // One factor taken from the largest channel scales all three. For 2, 1, 0.5 the maximum
    // becomes about 0.982, so the factor is about 0.491 and the pixel 0.982, 0.491, 0.246. A
    // negative channel is scaled with the same factor.
    const double m = std::max({v.r, v.g, v.b}), s = Compressed(m) / m;
    EXPECT_RGB_NEAR(ApplyFloat(hdr, v), (RGB{v.r * s, v.g * s, v.b * s}), 1e-6);
  }
  // Slope 1 at the knee; strictly rising; below 1 for every finite value.
  EXPECT_NEAR((ApplyFloat(hdr, {0.8001, 0, 0}).r - 0.8) / 0.0001, 1.0, 1e-3);
  std::vector<RGB> ramp;
  // Ending at 20 keeps the steps measurable: there 0.05 more input still raises the result by
  // about 2e-6, well above the float spacing just below 1.
  for (double m = 0.0; m < 20.0; m += 0.05) ramp.push_back({m, m * 0.5, 0});
  const std::vector<RGB> out = ApplyFloat(hdr, ramp);
  for (std::size_t i = 1; i < out.size(); ++i) ASSERT_GT(out[i].r, out[i - 1].r) << ramp[i].r;
  // From 1e6 upward the formula lies so close to 1 that rounding it to float gives exactly 1, so
  // the strict comparison asks the engine to hold its result below that.
  for (double big : {1e3, 1e6, 1e30, double(FLT_MAX)}) {
    const RGB r = ApplyFloat(hdr, {big, big / 2, 0});
    EXPECT_LT(r.r, 1.0) << big;
    EXPECT_GT(r.r, 0.99) << big;
  }
  // Into a non-linear destination: compressed, then encoded.
  Transform to_srgb;
  ASSERT_EQ(KRO_MakeHDRTransformProc2(to_srgb.put(), linear.get(), srgb.get(), 1, &hico, nullptr), kKRO_Err_None);
  const double s = Compressed(3.0) / 3.0;
  // The factor is found and applied in linear light and the sRGB curve comes last. For this pixel
  // red is compressed from 3 to about 0.991 before encoding.
  EXPECT_RGB_NEAR(ApplyFloat(to_srgb, {3.0, 1.5, 0.3}), (RGB{SrgbEncode(3 * s), SrgbEncode(1.5 * s), SrgbEncode(0.3 * s)}),
                  1e-5);
}

TEST_F(ColorTest, TransformErrors) {
  Profile srgb = ByDescription("sRGB IEC61966-2.1");
  // The same empty handle is passed to the failing calls, so the null check after them shows that
  // none of them left an object behind.
  Transform t;
  const uint32_t bad_method = KRO_FourCC("xxxx");
  EXPECT_EQ(KRO_MakeHDRTransformProc2(t.put(), srgb.get(), srgb.get(), 1, &bad_method, nullptr), kKRO_Err_BadMethod);
  // The count says one method but the list is null, which is reported as a bad parameter and not
  // as a bad method.
  EXPECT_EQ(KRO_MakeHDRTransformProc2(t.put(), srgb.get(), srgb.get(), 1, nullptr, nullptr), kKRO_Err_BadParameter);
  EXPECT_EQ(KRO_MakeColorTransformProc2(t.put(), nullptr, srgb.get(), 1, nullptr), kKRO_Err_BadParameter);
  EXPECT_EQ(KRO_MakeColorTransformProc2(t.put(), srgb.get(), nullptr, 1, nullptr), kKRO_Err_BadParameter);
  // The ICC rendering intents are numbered 0 to 3, so 4 is the first value out of range.
  EXPECT_EQ(KRO_MakeColorTransformProc2(t.put(), srgb.get(), srgb.get(), 4, nullptr), kKRO_Err_BadParameter);
  EXPECT_EQ(KRO_MakeColorTransformProc2(nullptr, srgb.get(), srgb.get(), 1, nullptr), kKRO_Err_BadParameter);
  EXPECT_EQ(t.get(), nullptr);

  Transform good = MakeTransform(srgb, srgb);
  float px[4] = {1, 0.5f, 0.5f, 0.5f};
  // An unknown layout is rejected on the source side here and on the destination side in the next
  // call, each with the other layout valid.
  EXPECT_EQ(KRO_ApplyTransformProc2(good.get(), px, px, 1, KRO_FourCC("rgb8"), kKRO_Layout_ARGBFloat, nullptr),
            kKRO_Err_BadLayout);
  EXPECT_EQ(KRO_ApplyTransformProc2(good.get(), px, px, 1, kKRO_Layout_ARGBFloat, 0, nullptr), kKRO_Err_BadLayout);
  EXPECT_EQ(KRO_ApplyTransformProc2(good.get(), nullptr, px, 1, kKRO_Layout_ARGBFloat, kKRO_Layout_ARGBFloat, nullptr),
            kKRO_Err_BadParameter);
  EXPECT_EQ(KRO_ApplyTransformProc2(nullptr, px, px, 1, kKRO_Layout_ARGBFloat, kKRO_Layout_ARGBFloat, nullptr),
            kKRO_Err_BadParameter);
  // With a count of zero, null buffers are accepted and the call succeeds, while the same null
  // source with one pixel is an error above.
  EXPECT_EQ(KRO_ApplyTransformProc2(good.get(), nullptr, nullptr, 0, kKRO_Layout_ARGBFloat, kKRO_Layout_ARGBFloat,
                                    nullptr),
            kKRO_Err_None);
}

}  // namespace
}  // namespace kro_test
