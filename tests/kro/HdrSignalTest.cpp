// The Rec. 2100 delivery profiles against the signals' formulas in double (SMPTE ST 2084, BT.2100 HLG
// with its reference OOTF for 1000 cd/m2), their published values, OpenColorIO's built-in transforms as
// an independent implementation, integer codes, BT.2100's PQ <-> HLG transcoding, and their ICC form.
// Linear light is the linear variant of each profile (1.0 at HDR reference white, 203 cd/m2).
#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/kro/Objects.h"
#include "platform/kro/Transform.h"
#include "tests/kro/KroTest.h"

namespace OCIO = OCIO_NAMESPACE;

namespace kro_test {
namespace {

constexpr double kWhite = 203.0;   // cd/m2 of linear 1.0
constexpr const char* kPQ = "Rec. ITU-R BT.2100 PQ";
constexpr const char* kP3PQ = "P3-D65 PQ";
constexpr const char* kHLG = "Rec. ITU-R BT.2100 HLG";

class HdrSignalTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
  }
};

// Float pixels through the transform on the fast path (one row) or the exact one.
std::vector<RGB> Convert(const Transform& t, const std::vector<RGB>& in, bool exact) {
  if (!exact) return ApplyFloat(t, in);
  std::vector<float> src, dst(in.size() * 4);
  for (const RGB& c : in) src.insert(src.end(), {1.0f, float(c.r), float(c.g), float(c.b)});
  EXPECT_EQ(t.get()->impl->ApplyExact(src.data(), dst.data(), uint32_t(in.size()), kKRO_Layout_ARGBFloat,
                                      kKRO_Layout_ARGBFloat),
            kKRO_Err_None);
  std::vector<RGB> out;
  for (std::size_t i = 0; i < in.size(); ++i) out.push_back({dst[i * 4 + 1], dst[i * 4 + 2], dst[i * 4 + 3]});
  return out;
}

double Mirror(double (*f)(double), double v) { return std::copysign(f(std::fabs(v)), v); }

// Gray values of each direction, and what the formulas give for them in double.
double PqEncode(double linear) { return NitsToPq(linear * kWhite); }
double PqDecode(double signal) { return PqToNits(signal) / kWhite; }
double HlgEncode(double linear) { return SceneToHlg(std::pow(linear * kWhite / 1000.0, 1 / 1.2)); }
double HlgDecode(double signal) { return 1000.0 / kWhite * std::pow(HlgToScene(signal), 1.2); }

struct CurveCase {
  const char* name;
  std::string source, destination;
  double (*expected)(double);   // over values at or above 0
  double top;                   // the range checked: 0 to top
};

// Values from 0 to top: dense near 0 (1e-9 of top up) and evenly spread, with their negatives.
std::vector<double> Range(double top) {
  std::vector<double> v = {0.0, top};
  for (int i = 0; i <= 900; ++i) v.push_back(top * std::pow(10.0, -9.0 + 9.0 * i / 900.0));
  for (int i = 1; i < 500; ++i) v.push_back(top * i / 500.0);
  const std::size_t positive = v.size();
  for (std::size_t i = 1; i < positive; i += 7) v.push_back(-v[i]);
  return v;
}

TEST_F(HdrSignalTest, FloatEncodesAndDecodesAsTheFormulasInDouble) {
  const double pq_top = 10000.0 / kWhite;   // 49.26: PQ signal 1
  const CurveCase cases[] = {
      {"PQ encode", std::string("linear ") + kPQ, kPQ, PqEncode, pq_top},
      {"PQ decode", kPQ, std::string("linear ") + kPQ, PqDecode, 1.0},
      {"P3-D65 PQ encode", std::string("linear ") + kP3PQ, kP3PQ, PqEncode, pq_top},
      {"P3-D65 PQ decode", kP3PQ, std::string("linear ") + kP3PQ, PqDecode, 1.0},
      {"HLG encode", std::string("linear ") + kHLG, kHLG, HlgEncode, 1000.0 / kWhite},
      {"HLG decode", kHLG, std::string("linear ") + kHLG, HlgDecode, 1.0},
  };
  for (const CurveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Profile src = CaseProfile(c.source), dst = CaseProfile(c.destination);
    Transform t = MakeTransform(src, dst);
    ASSERT_TRUE(t.get()->impl->UsesOwnPath());
    std::vector<RGB> in;
    for (double v : Range(c.top)) in.push_back({v, v, v});
    for (bool exact : {false, true}) {
      SCOPED_TRACE(exact ? "exact path" : "fast path");
      const std::vector<RGB> out = Convert(t, in, exact);
      int bad = 0;
      for (std::size_t i = 0; i < in.size() && bad < 5; ++i) {
        // The input as the float pixel holds it.
        const double v = double(float(in[i].r));
        const double want = Mirror(c.expected, v);
        for (double got : {out[i].r, out[i].g, out[i].b}) {
          if (!(std::fabs(got - want) <= 1e-6 * std::fabs(want) + 1e-7)) {
            ADD_FAILURE() << "value " << v << ": " << got << ", expected " << want;
            ++bad;
            break;
          }
        }
      }
    }
  }
}

TEST_F(HdrSignalTest, PublishedSignalValuesAndReferenceWhite) {
  Profile pq = ByDescription(kPQ), pq_linear = Linear(pq), srgb = ByDescription("sRGB IEC61966-2.1");
  Transform encode = MakeTransform(pq_linear, pq);
  // SMPTE ST 2084's signal of 100, 203 and 1000 cd/m2, to its four digits.
  const std::vector<RGB> out = ApplyFloat(encode, {{100 / kWhite, 100 / kWhite, 100 / kWhite}, {1, 1, 1},
                                                   {1000 / kWhite, 1000 / kWhite, 1000 / kWhite}});
  EXPECT_NEAR(out[0].g, 0.5081, 5e-5);
  EXPECT_NEAR(out[1].g, 0.5807, 5e-5);
  EXPECT_NEAR(out[2].g, 0.7518, 5e-5);
  // SDR white is reference white; PQ signal 1 is 10000 cd/m2.
  Transform from_sdr = MakeTransform(srgb, pq);
  EXPECT_RGB_NEAR(ApplyFloat(from_sdr, RGB{1, 1, 1}), (RGB{0.58069, 0.58069, 0.58069}), 1e-5);
  Transform decode = MakeTransform(pq, pq_linear);
  EXPECT_NEAR(ApplyFloat(decode, RGB{1, 1, 1}).g, 10000 / kWhite, 1e-4);
  // HLG's 75% signal is reference white on a 1000 cd/m2 display (within 0.1%).
  Profile hlg = ByDescription(kHLG);
  Transform hlg_to_sdr = MakeTransform(hlg, srgb);
  const RGB white = ApplyFloat(hlg_to_sdr, RGB{0.75, 0.75, 0.75});
  EXPECT_NEAR(white.g, 1.0, 1e-3);
  EXPECT_NEAR(white.r, white.g, 1e-6);
}

// NaN passes, infinities and huge values do not crash, finite values stay finite, and on a colored
// pixel negative channels keep their sign.
TEST_F(HdrSignalTest, SpecialValuesPassOrStayFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const char* name : {kPQ, kHLG}) {
    SCOPED_TRACE(name);
    Profile p = ByDescription(name), lin = Linear(p), aces = ByDescription("ACEScg");
    for (const auto& [a, b] : {std::pair{&lin, &p}, std::pair{&p, &lin}, std::pair{&aces, &p}, std::pair{&p, &aces}}) {
      Transform t = MakeTransform(*a, *b);
      std::vector<RGB> in = {{nan, 0.5, 0.5}, {1e30, 1, 1}, {-1e30, 1, 1}, {3e38, 3e38, 3e38}, {-0.2, 0.6, 0.1}};
      for (int i = 0; i < 70; ++i) in.push_back({0.01 * i, -0.001 * i, 0.5});   // a row for the kernel
      in.push_back({std::numeric_limits<double>::infinity(), 0, 0});
      for (bool exact : {false, true}) {
        const std::vector<RGB> out = Convert(t, in, exact);
        EXPECT_TRUE(std::isnan(out[0].r));
        for (std::size_t i = 1; i + 1 < out.size(); ++i) {
          EXPECT_TRUE(std::isfinite(out[i].r) && std::isfinite(out[i].g) && std::isfinite(out[i].b)) << i;
        }
      }
      if (a == &lin) {
        const RGB neg = ApplyFloat(t, RGB{-0.2, 0.6, 0.1});
        EXPECT_LT(neg.r, 0.0);
        EXPECT_GT(neg.g, 0.0);
      }
    }
  }
}

// OpenColorIO's built-in transforms, whose linear light is cd/m2 / 100 for PQ. Colors of each
// profile's own primaries, in linear light, go to CIE XYZ (D65) by the primaries' matrix in double.
class OcioReference {
 public:
  explicit OcioReference(const char* style, bool inverse = false) {
    OCIO::BuiltinTransformRcPtr builtin = OCIO::BuiltinTransform::Create();
    builtin->setStyle(style);
    builtin->setDirection(inverse ? OCIO::TRANSFORM_DIR_INVERSE : OCIO::TRANSFORM_DIR_FORWARD);
    OCIO::ConstConfigRcPtr config = OCIO::Config::CreateRaw();
    cpu_ = config->getProcessor(builtin)->getOptimizedCPUProcessor(OCIO::OPTIMIZATION_NONE);
  }
  RGB Apply(RGB in) const {
    float px[3] = {float(in.r), float(in.g), float(in.b)};
    cpu_->applyRGB(px);
    return {px[0], px[1], px[2]};
  }

 private:
  OCIO::ConstCPUProcessorRcPtr cpu_;
};

std::vector<RGB> Colors() {
  std::vector<RGB> out;
  for (double r : {0.0, 0.003, 0.05, 0.4, 1.0, 3.0})
    for (double g : {0.0, 0.01, 0.2, 1.0, 2.5})
      for (double b : {0.0, 0.02, 0.6, 1.0, 4.0}) out.push_back({r, g, b});
  return out;
}

TEST_F(HdrSignalTest, AgreesWithOpenColorIO) {
  const auto bt2020 = RGBToXYZ(0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290);
  const auto p3 = RGBToXYZ(0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290);
  struct Case {
    const char* profile;
    const char* style;
    std::array<double, 9> to_xyz;
    double xyz_nits;            // the cd/m2 of OpenColorIO's XYZ 1.0
    RGB (*light)(RGB signal);   // what a signal stands for (PQ: cd/m2, HLG: scene light)
  };
  auto pq_light = [](RGB s) { return RGB{Mirror(PqToNits, s.r), Mirror(PqToNits, s.g), Mirror(PqToNits, s.b)}; };
  auto hlg_light = [](RGB s) { return RGB{Mirror(HlgToScene, s.r), Mirror(HlgToScene, s.g), Mirror(HlgToScene, s.b)}; };
  // Each transform takes XYZ with 1.0 at 100 cd/m2 (the HLG one for a display of 1000 cd/m2).
  const Case cases[] = {
      {kPQ, "DISPLAY - CIE-XYZ-D65_to_REC.2100-PQ", bt2020, 100.0, pq_light},
      {kP3PQ, "DISPLAY - CIE-XYZ-D65_to_ST2084-P3-D65", p3, 100.0, pq_light},
      {kHLG, "DISPLAY - CIE-XYZ-D65_to_REC.2100-HLG-1000nit", bt2020, 100.0, hlg_light},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    Profile p = ByDescription(c.profile), lin = Linear(p);
    Transform encode = MakeTransform(lin, p), decode = MakeTransform(p, lin);
    const OcioReference to_signal(c.style), from_signal(c.style, true);
    const std::vector<RGB> colors = Colors();
    const std::vector<RGB> ours = ApplyFloat(encode, colors);
    std::vector<RGB> signals;   // theirs, within the signal's range
    for (std::size_t i = 0; i < colors.size(); ++i) {
      SCOPED_TRACE(i);
      const RGB xyz = Apply(c.to_xyz, colors[i]);
      const double k = kWhite / c.xyz_nits;
      const RGB theirs = to_signal.Apply({xyz.r * k, xyz.g * k, xyz.b * k});
      // OpenColorIO clips at signal 1, where HLG's display ends; the engine goes on.
      if (std::max({theirs.r, theirs.g, theirs.b}) >= 1.0f) continue;
      // Compared as the light the signals stand for, relative to the pixel's brightest channel: the
      // signals' steep start makes a near-zero channel's signal show single precision's cross-talk of
      // the other channels (OpenColorIO's matrix is applied in float).
      const RGB a = c.light(ours[i]), b = c.light(theirs);
      EXPECT_RGB_NEAR(a, b, 1e-5 * std::max({a.r, a.g, a.b, 1e-3}));
      signals.push_back(theirs);
    }
    EXPECT_GT(signals.size(), colors.size() / 2);
    // Their signals decoded by us give the light that they decode them to.
    const std::vector<RGB> back = ApplyFloat(decode, signals);
    const auto from_xyz = Invert(c.to_xyz);
    for (std::size_t i = 0; i < signals.size(); ++i) {
      SCOPED_TRACE(i);
      const RGB xyz = from_signal.Apply(signals[i]);
      const double k = c.xyz_nits / kWhite;
      const RGB light = Apply(from_xyz, {xyz.r * k, xyz.g * k, xyz.b * k});
      EXPECT_RGB_NEAR(back[i], light, 1e-5 * std::max({1.0, std::fabs(light.r), std::fabs(light.g), std::fabs(light.b)}));
    }
  }
  // The PQ curve alone, on every channel.
  const OcioReference curve("CURVE - LINEAR_to_ST-2084");
  Profile pq = ByDescription(kPQ);
  Transform encode = MakeTransform(Linear(pq), pq);
  for (double v : {0.0001, 0.01, 0.3, 1.0, 7.0, 49.0}) {
    SCOPED_TRACE(v);
    const RGB theirs = curve.Apply({v * kWhite / 100, v * kWhite / 100, v * kWhite / 100});
    EXPECT_RGB_NEAR(ApplyFloat(encode, RGB{v, v, v}), theirs, 1e-5);
  }
}

// BT.2100's display-light transcoding: PQ decoded to display light, then HLG's inverse EOTF for a
// 1000 cd/m2 display (the inverse OOTF on the luminance, then the OETF); and back.
RGB PqToHlg(RGB pq) {
  double f[3] = {PqToNits(pq.r) / 1000, PqToNits(pq.g) / 1000, PqToNits(pq.b) / 1000};
  const double y = 0.2627 * f[0] + 0.6780 * f[1] + 0.0593 * f[2];
  const double scale = y > 0 ? std::pow(y, (1 - 1.2) / 1.2) : 0.0;
  return {SceneToHlg(f[0] * scale), SceneToHlg(f[1] * scale), SceneToHlg(f[2] * scale)};
}

TEST_F(HdrSignalTest, PqAndHlgTranscodeAsBt2100) {
  Profile pq = ByDescription(kPQ), hlg = ByDescription(kHLG);
  Transform to_hlg = MakeTransform(pq, hlg), to_pq = MakeTransform(hlg, pq);
  // PQ signals up to 1000 cd/m2 (0.7518), where HLG's display ends.
  std::vector<RGB> in;
  for (double r : {0.0, 0.1, 0.3, 0.5, 0.6, 0.7})
    for (double g : {0.05, 0.25, 0.45, 0.58, 0.75})
      for (double b : {0.0, 0.2, 0.5, 0.7}) in.push_back({r, g, b});
  const std::vector<RGB> hlg_out = ApplyFloat(to_hlg, in);
  const std::vector<RGB> pq_back = ApplyFloat(to_pq, hlg_out);
  for (std::size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_RGB_NEAR(hlg_out[i], PqToHlg(in[i]), 1e-4);
    EXPECT_RGB_NEAR(pq_back[i], in[i], 1e-4);
  }
}

// Integer codes: float light to 16-bit codes within one code of the exact one and 8-bit codes
// within half a code (the rounding of the exact value); every code decoded as the formula gives.
TEST_F(HdrSignalTest, IntegerCodesFollowTheExactSignal) {
  struct Case {
    const char* profile;
    double (*encode)(double);
    double (*decode)(double);
    double top;   // the linear light of signal 1
  };
  for (const Case& c : {Case{kPQ, PqEncode, PqDecode, 10000 / kWhite}, Case{kHLG, HlgEncode, HlgDecode, 1000 / kWhite}}) {
    SCOPED_TRACE(c.profile);
    Profile p = ByDescription(c.profile), lin = Linear(p);
    Transform encode = MakeTransform(lin, p), decode = MakeTransform(p, lin);
    std::vector<float> light;
    for (int i = 0; i < 4096; ++i) {
      const float v = float(c.top * std::pow(double(i) / 4095.0, 3.0));
      light.insert(light.end(), {1.0f, v, v, v});
    }
    const uint32_t n = uint32_t(light.size() / 4);
    for (uint32_t max_code : {255u, 32768u}) {
      SCOPED_TRACE(max_code);
      const double tolerance = max_code == 255 ? 0.5 + 1e-9 : 1.0;
      std::vector<uint16_t> codes16(light.size());
      std::vector<uint8_t> codes8(light.size());
      const uint32_t layout = max_code == 255 ? kKRO_Layout_ARGB8 : kKRO_Layout_ARGB16;
      void* codes = max_code == 255 ? static_cast<void*>(codes8.data()) : static_cast<void*>(codes16.data());
      ASSERT_EQ(KRO_ApplyTransformProc2(encode.get(), light.data(), codes, n, kKRO_Layout_ARGBFloat, layout, nullptr),
                kKRO_Err_None);
      int bad = 0;
      for (uint32_t i = 0; i < n && bad < 5; ++i) {
        const double exact = c.encode(double(light[i * 4 + 1])) * max_code;
        const double got = max_code == 255 ? codes8[i * 4 + 2] : codes16[i * 4 + 2];
        if (!(std::fabs(got - exact) <= tolerance)) {
          ADD_FAILURE() << light[i * 4 + 1] << " gives code " << got << ", exact " << exact;
          ++bad;
        }
      }
      // Every code back to light.
      std::vector<uint16_t> all16;
      std::vector<uint8_t> all8;
      for (uint32_t code = 0; code <= max_code; ++code) {
        if (max_code == 255) all8.insert(all8.end(), {255, uint8_t(code), uint8_t(code), uint8_t(code)});
        else all16.insert(all16.end(), {32768, uint16_t(code), uint16_t(code), uint16_t(code)});
      }
      std::vector<float> back((max_code + 1) * 4);
      const void* all = max_code == 255 ? static_cast<const void*>(all8.data()) : static_cast<const void*>(all16.data());
      ASSERT_EQ(KRO_ApplyTransformProc2(decode.get(), all, back.data(), max_code + 1, layout, kKRO_Layout_ARGBFloat, nullptr),
                kKRO_Err_None);
      bad = 0;
      for (uint32_t code = 0; code <= max_code && bad < 5; ++code) {
        const double want = c.decode(double(code) / max_code);
        if (!(std::fabs(back[code * 4 + 2] - want) <= 1e-6 * want + 1e-7)) {
          ADD_FAILURE() << "code " << code << " gives " << back[code * 4 + 2] << ", expected " << want;
          ++bad;
        }
      }
    }
  }
}

// The ICC form: version 4.4 with the cicp tag; read back from its bytes (as a project or a file brings
// it) the engine computes the exact signal again, while a profile whose tables do not follow the cicp
// tag's signal is taken by its tables.
TEST_F(HdrSignalTest, IccFormCarriesCicpAndIsRecognisedFromItsBytes) {
  struct Case {
    const char* profile;
    uint8_t primaries, transfer;
  };
  for (const Case& c : {Case{kPQ, 9, 16}, Case{kP3PQ, 12, 16}, Case{kHLG, 9, 18}}) {
    SCOPED_TRACE(c.profile);
    const std::vector<uint8_t> bytes = Bytes(ByDescription(c.profile));
    cmsHPROFILE h = cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(cmsGetEncodedICCversion(h), 0x04400000u);
    const auto* cicp = static_cast<const cmsVideoSignalType*>(cmsReadTag(h, cmsSigcicpTag));
    ASSERT_NE(cicp, nullptr);
    EXPECT_EQ(cicp->ColourPrimaries, c.primaries);
    EXPECT_EQ(cicp->TransferCharacteristics, c.transfer);
    EXPECT_EQ(cicp->MatrixCoefficients, 0);
    EXPECT_EQ(cicp->VideoFullRangeFlag, 1);
    cmsCloseProfile(h);
    Profile again = FromBytes(bytes);
    EXPECT_EQ(again.get()->core->hdr_transfer, c.transfer);

    // The same tables under a cicp tag of the other signal: not that signal.
    cmsHPROFILE edited = cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size()));
    cmsVideoSignalType other = *static_cast<const cmsVideoSignalType*>(cmsReadTag(edited, cmsSigcicpTag));
    other.TransferCharacteristics = c.transfer == 16 ? 18 : 16;
    other.ColourPrimaries = 9;
    cmsWriteTag(edited, cmsSigcicpTag, &other);
    Profile mislabelled = FromBytes(Save(edited));
    cmsCloseProfile(edited);
    EXPECT_EQ(mislabelled.get()->core->hdr_transfer, 0);
  }
}

// The fast paths (tables, the whole-pixel kernels) against the exact path, every layout pair, on PQ
// both ways, with compensation and with highlight compression: integer codes within one code, floats
// within 2e-6 relative or 1e-9 absolute (PQ's start is so steep that a denormal input moves the signal
// by 1e-11, which single precision cannot follow).
TEST_F(HdrSignalTest, FastPathsAgreeWithTheExactPath) {
  struct Case {
    const char* name;
    const char* source;
    const char* destination;
    std::vector<std::pair<uint32_t, uint32_t>> options;
    bool compress;
  };
  const Case cases[] = {
      {"acescg to 2100 pq", "ACEScg", kPQ, {}, false},
      {"p3-d65 pq to srgb", kP3PQ, "sRGB IEC61966-2.1", {}, false},
      {"camera 709 to 2100 pq, scene-referred", "Rec. ITU-R BT.709 (camera)", kPQ, {{kKRO_Option_SceneReferred, 1}}, false},
      {"2100 pq to srgb, compressed", kPQ, "sRGB IEC61966-2.1", {}, true},
  };
  // Edge values and a spread of random ones, from far below 0 to far above the signals' top.
  std::vector<float> values = {0.0f, -0.0f, 1e-45f, 1e-30f,  1e-8f, 7.3e-7f, 1e-5f, 0.5f,
                               0.5807f, 1.0f, 1.0001f, 49.26f, 1e4f,  -1e-6f,  -0.3f};
  uint32_t state = 7;
  for (int i = 0; i < 3000; ++i) {
    state = state * 1664525u + 1013904223u;
    const double u = double(state >> 8) / double(1u << 24);
    values.push_back(float(i % 3 == 0 ? u * 1.2 - 0.1 : std::pow(10.0, u * 8 - 6)));
  }
  const uint32_t n = uint32_t(values.size());
  std::vector<float> in(std::size_t(n) * 4);
  for (uint32_t i = 0; i < n; ++i) {
    in[i * 4] = 1.0f;
    for (int c = 1; c < 4; ++c) in[i * 4 + c] = values[(i + uint32_t(c) * 977) % n];
  }
  auto codes = [&](uint32_t max_code) {
    std::vector<uint16_t> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = uint16_t(std::lround(std::clamp(in[i], 0.0f, 1.0f) * max_code));
    return out;
  };
  const std::vector<uint16_t> in16 = codes(32768), in8_wide = codes(255);
  const std::vector<uint8_t> in8(in8_wide.begin(), in8_wide.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile src = ByDescription(c.source), dst = ByDescription(c.destination);
    const TransformCase as_case{c.name, c.source, c.destination, kKRO_Intent_RelativeColorimetric, c.options, c.compress};
    Transform t = MakeCaseTransform(as_case, src, dst);
    ASSERT_TRUE(t.get()->impl->UsesOwnPath());
    for (uint32_t from : {kKRO_Layout_ARGB8, kKRO_Layout_ARGB16, kKRO_Layout_ARGBFloat}) {
      for (uint32_t to : {kKRO_Layout_ARGB8, kKRO_Layout_ARGB16, kKRO_Layout_ARGBFloat}) {
        SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
        const void* source = from == kKRO_Layout_ARGB8 ? static_cast<const void*>(in8.data())
                             : from == kKRO_Layout_ARGB16 ? static_cast<const void*>(in16.data())
                                                          : static_cast<const void*>(in.data());
        std::vector<float> fast(in.size()), exact(in.size());   // room for any layout
        ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), source, fast.data(), n, from, to, nullptr), kKRO_Err_None);
        ASSERT_EQ(t.get()->impl->ApplyExact(source, exact.data(), n, from, to), kKRO_Err_None);
        int bad = 0;
        for (uint32_t i = 0; i < n && bad < 5; ++i) {
          for (int ch = 1; ch < 4; ++ch) {
            const std::size_t k = i * 4 + std::size_t(ch);
            double got, want, tolerance;
            if (to == kKRO_Layout_ARGBFloat) {
              got = fast[k], want = exact[k];
              tolerance = 2e-6 * std::fabs(want) + 1e-9;
            } else if (to == kKRO_Layout_ARGB16) {
              got = reinterpret_cast<const uint16_t*>(fast.data())[k], want = reinterpret_cast<const uint16_t*>(exact.data())[k];
              tolerance = 1.0;
            } else {
              got = reinterpret_cast<const uint8_t*>(fast.data())[k], want = reinterpret_cast<const uint8_t*>(exact.data())[k];
              tolerance = 1.0;
            }
            if (!(std::fabs(got - want) <= tolerance) && !(std::isnan(got) && std::isnan(want))) {
              ADD_FAILURE() << "pixel " << i << " channel " << ch << ": " << got << ", exact " << want;
              ++bad;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kro_test
