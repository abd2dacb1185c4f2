// The engine's fast path for matrix-shaper pairs, held to the exact path (the same conversion in double)
// and to lcms2's unoptimized double pipeline; the exact integer encoders over every code; and the
// transform cache, which must never hand out a transform built for anything else.
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "platform/kro/FastPath.h"
#include "platform/kro/Objects.h"
#include "platform/kro/Transform.h"
#include "platform/kro/TransformCache.h"
#include "tests/kro/KroTest.h"

namespace kro_test {
namespace {

using corvane::kro::FloatEncoder;
using corvane::kro::ToneCurve;

constexpr uint32_t kLayouts[] = {kKRO_Layout_ARGB8, kKRO_Layout_ARGB16, kKRO_Layout_ARGBFloat};

std::size_t PixelBytes(uint32_t layout) {
  return layout == kKRO_Layout_ARGB8 ? 4 : layout == kKRO_Layout_ARGB16 ? 8 : 16;
}
uint32_t MaxCode(uint32_t layout) { return layout == kKRO_Layout_ARGB8 ? 255 : 32768; }
const char* LayoutName(uint32_t layout) {
  return layout == kKRO_Layout_ARGB8 ? "8-bit" : layout == kKRO_Layout_ARGB16 ? "16-bit" : "float";
}

// A source row in a layout from normalized colors (integer layouts take the rounded code).
std::vector<uint8_t> Row(uint32_t layout, const std::vector<RGB>& colors) {
  std::vector<uint8_t> row(colors.size() * PixelBytes(layout));
  for (std::size_t i = 0; i < colors.size(); ++i) {
    const double v[4] = {1.0, colors[i].r, colors[i].g, colors[i].b};
    for (int c = 0; c < 4; ++c) {
      if (layout == kKRO_Layout_ARGBFloat) {
        const float f = float(v[c]);
        std::memcpy(&row[i * 16 + c * 4], &f, 4);
      } else if (layout == kKRO_Layout_ARGB16) {
        const uint16_t code = uint16_t(std::lround(std::clamp(v[c], 0.0, 1.0) * 32768.0));
        std::memcpy(&row[i * 8 + c * 2], &code, 2);
      } else {
        row[i * 4 + c] = uint8_t(std::lround(std::clamp(v[c], 0.0, 1.0) * 255.0));
      }
    }
  }
  return row;
}

// Channel c (1 red .. 3 blue) of pixel i, as a code or a float.
double Channel(uint32_t layout, const std::vector<uint8_t>& row, std::size_t i, int c) {
  if (layout == kKRO_Layout_ARGBFloat) {
    float f;
    std::memcpy(&f, &row[i * 16 + c * 4], 4);
    return f;
  }
  if (layout == kKRO_Layout_ARGB16) {
    uint16_t v;
    std::memcpy(&v, &row[i * 8 + c * 2], 2);
    return v;
  }
  return row[i * 4 + c];
}

// Every code of an integer layout on each channel alone and on gray, and random colors.
std::vector<RGB> EveryCode(uint32_t layout) {
  std::vector<RGB> out;
  const uint32_t top = layout == kKRO_Layout_ARGBFloat ? 4096 : MaxCode(layout);
  for (uint32_t k = 0; k <= top; ++k) {
    const double v = double(k) / double(top);
    out.push_back({v, v, v});
    out.push_back({v, 0.25, 0.0});
    out.push_back({0.0, v, 0.75});
    out.push_back({0.5, 1.0, v});
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < 20000; ++i) out.push_back({u(rng), u(rng), u(rng)});
  return out;
}

const corvane::kro::ColorTransform& Impl(const Transform& t) { return *t.get()->impl; }

struct Error {
  double worst = 0.0;
  std::size_t differing = 0;
};

// One row through the transform's fast path and through its exact path.
struct Converted {
  std::vector<uint8_t> fast, exact;
};
Converted ConvertBoth(const Transform& t, const void* src, uint32_t n, uint32_t src_layout, uint32_t dst_layout) {
  Converted out{std::vector<uint8_t>(n * PixelBytes(dst_layout)), std::vector<uint8_t>(n * PixelBytes(dst_layout))};
  EXPECT_EQ(KRO_ApplyTransformProc2(t.get(), src, out.fast.data(), n, src_layout, dst_layout, nullptr), kKRO_Err_None);
  EXPECT_EQ(Impl(t).ApplyExact(src, out.exact.data(), n, src_layout, dst_layout), kKRO_Err_None);
  return out;
}

// Fast against exact, one layout pair: integer codes within one, floats within 2e-6 relative inside [0, 1].
Error Compare(const Transform& t, uint32_t src_layout, uint32_t dst_layout, const std::vector<RGB>& colors) {
  const std::vector<uint8_t> src = Row(src_layout, colors);
  const auto [fast, exact] = ConvertBoth(t, src.data(), uint32_t(colors.size()), src_layout, dst_layout);
  Error e;
  for (std::size_t i = 0; i < colors.size(); ++i) {
    for (int c = 1; c < 4; ++c) {
      const double want = Channel(dst_layout, exact, i, c), got = Channel(dst_layout, fast, i, c);
      if (dst_layout == kKRO_Layout_ARGBFloat) {
        if (!(want >= 0.0 && want <= 1.0)) continue;   // outside [0, 1] no bound is promised
        const double err = std::fabs(got - want) / std::max(std::fabs(want), 1e-3);
        e.worst = std::max(e.worst, err);
        e.differing += err > 0;
      } else {
        e.worst = std::max(e.worst, std::fabs(got - want));
        e.differing += got != want;
      }
    }
  }
  return e;
}

using PairCase = TransformCase;

class FastPathTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
  }
  Profile Resolve(const std::string& what) { return CaseProfile(what); }
  Transform Make(const PairCase& p, const Profile& src, const Profile& dst) { return MakeCaseTransform(p, src, dst); }
};

const std::vector<PairCase>& Cases() { return TransformCases(); }

// A plain pair and one with the highlight compression: between them, every whole-pixel kernel.
bool TakesEveryKernel(const PairCase& p) {
  return std::string(p.name) == "srgb to p3" || std::string(p.name) == "hdr: linear srgb to srgb";
}

// Every layout pair of every case: integer codes at most one from the exact path (and nearly always
// equal), floats within 2e-6 relative inside [0, 1].
TEST_F(FastPathTest, AgreesWithTheExactPathInEveryLayout) {
  for (const PairCase& p : Cases()) {
    SCOPED_TRACE(p.name);
    Profile src = Resolve(p.source), dst = Resolve(p.destination);
    Transform t = Make(p, src, dst);
    ASSERT_TRUE(Impl(t).UsesOwnPath());
    for (uint32_t src_layout : kLayouts) {
      const std::vector<RGB> colors = EveryCode(src_layout);
      for (uint32_t dst_layout : kLayouts) {
        SCOPED_TRACE(std::string(LayoutName(src_layout)) + " to " + LayoutName(dst_layout));
        const Error e = Compare(t, src_layout, dst_layout, colors);
        if (dst_layout == kKRO_Layout_ARGBFloat) {
          EXPECT_LE(e.worst, 2e-6);
        } else {
          EXPECT_LE(e.worst, 1.0);
          EXPECT_LE(e.differing, colors.size() * 3 / 100) << "codes off by one";
        }
      }
    }
  }
}

// Through the same profile's bytes, lcms2's unoptimized double pipeline: a second, independent oracle
// (its colorants adapted onto the exact white, as the engine takes them).
TEST_F(FastPathTest, AgreesWithLcmsUnoptimizedDouble) {
  for (const PairCase& p : Cases()) {
    if (p.hdr || !p.options.empty() || p.intent == 3) continue;   // things lcms2 does not do as the engine does
    // Where the matrix cancels, lcms2's single-precision stages lose more than the bound below near
    // black; the exact path is the oracle there (AgreesWithTheExactPathInEveryLayout).
    if (std::string(p.name).find("cancelling") != std::string::npos) continue;
    SCOPED_TRACE(p.name);
    const bool sampled = p.source.rfind("sampled", 0) == 0 || p.destination.rfind("sampled", 0) == 0;
    Profile src = Resolve(p.source), dst = Resolve(p.destination);
    Transform t = Make(p, src, dst);
    const std::vector<uint8_t> sb = Bytes(src), db = Bytes(dst);
    cmsHPROFILE hs = OpenWhiteExact(sb);
    cmsHPROFILE hd = OpenWhiteExact(db);
    ASSERT_TRUE(hs && hd);
    cmsHTRANSFORM lt = cmsCreateTransform(hs, TYPE_RGB_DBL, hd, TYPE_RGB_DBL, p.intent, cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
    ASSERT_TRUE(lt);
    for (uint32_t src_layout : kLayouts) {
      std::vector<RGB> colors = EveryCode(src_layout);
      const std::vector<uint8_t> row = Row(src_layout, colors);
      // What the source row holds, normalized, as lcms2's input.
      std::vector<double> in(colors.size() * 3), out(colors.size() * 3);
      for (std::size_t i = 0; i < colors.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
          const double v = Channel(src_layout, row, i, c + 1);
          in[i * 3 + c] = src_layout == kKRO_Layout_ARGBFloat ? v : v / MaxCode(src_layout);
        }
      }
      cmsDoTransform(lt, in.data(), out.data(), uint32_t(colors.size()));
      for (uint32_t dst_layout : kLayouts) {
        SCOPED_TRACE(std::string(LayoutName(src_layout)) + " to " + LayoutName(dst_layout));
        std::vector<uint8_t> got(colors.size() * PixelBytes(dst_layout));
        ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), row.data(), got.data(), uint32_t(colors.size()), src_layout,
                                          dst_layout, nullptr),
                  kKRO_Err_None);
        double worst = 0.0;
        for (std::size_t i = 0; i < colors.size(); ++i) {
          bool inside = true;   // pixels in the destination's gamut: lcms2 holds nothing back there
          for (int c = 0; c < 3; ++c) inside = inside && out[i * 3 + c] >= 0.0 && out[i * 3 + c] <= 1.0;
          for (int c = 0; c < 3 && inside; ++c) {
            const double want = out[i * 3 + c], v = Channel(dst_layout, got, i, c + 1);
            if (dst_layout == kKRO_Layout_ARGBFloat) {
              worst = std::max(worst, std::fabs(v - want) / (sampled ? 1.0 : std::max(want, 0.01)));
            } else {
              worst = std::max(worst, std::fabs(v - want * MaxCode(dst_layout)) / (sampled ? MaxCode(dst_layout) : 1.0));
            }
          }
        }
        // lcms2 carries its stages in single precision, and evaluates sampled curves through 16-bit
        // interpolation: for those, an absolute bound of 16 codes of 32768 (and one code in 8-bit).
        const double bound = sampled ? (dst_layout == kKRO_Layout_ARGB8 ? 1.0 / 255 : 5e-4)
                                     : dst_layout == kKRO_Layout_ARGBFloat ? 2e-5 : 1.0;
        EXPECT_LE(worst, bound) << p.name << ": " << LayoutName(src_layout) << " to " << LayoutName(dst_layout);
      }
    }
    cmsDeleteTransform(lt);
    cmsCloseProfile(hs);
    cmsCloseProfile(hd);
  }
}

// NaN, infinities, huge, tiny and negative values go the exact way: the same result as the exact path,
// finite stays finite, and nothing crashes.
TEST_F(FastPathTest, ValuesOutsideTheTablesFollowTheExactPath) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float specials[] = {nan, inf, -inf, 3e38f, -3e38f, 1e-30f, -1e-30f, -0.25f, 1.5f, 700.0f, 5000.0f, 0.0f, 1.0f};
  std::vector<float> src;
  for (float a : specials) {
    for (float b : specials) src.insert(src.end(), {1.0f, a, b, 0.5f});
  }
  const uint32_t n = uint32_t(src.size() / 4);
  for (const PairCase& p : Cases()) {
    SCOPED_TRACE(p.name);
    Profile s = Resolve(p.source), d = Resolve(p.destination);
    Transform t = Make(p, s, d);
    for (uint32_t dst_layout : kLayouts) {
      SCOPED_TRACE(LayoutName(dst_layout));
      const auto [fast, exact] = ConvertBoth(t, src.data(), n, kKRO_Layout_ARGBFloat, dst_layout);
      for (uint32_t i = 0; i < n; ++i) {
        bool finite_in = true;
        for (int c = 1; c < 4; ++c) finite_in = finite_in && std::isfinite(src[i * 4 + c]);
        for (int c = 1; c < 4; ++c) {
          const double want = Channel(dst_layout, exact, i, c), got = Channel(dst_layout, fast, i, c);
          if (dst_layout != kKRO_Layout_ARGBFloat) {
            EXPECT_LE(std::fabs(got - want), 1.0) << "pixel " << i;
            continue;
          }
          if (finite_in) {
            EXPECT_TRUE(std::isfinite(got)) << "pixel " << i << " channel " << c;
          }
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << "pixel " << i;
          } else if (std::isinf(want)) {
            EXPECT_EQ(got, want) << "pixel " << i;
          } else {
            EXPECT_LE(std::fabs(got - want), 1e-5 * std::max(std::fabs(want), 1.0)) << "pixel " << i << " channel " << c;
          }
        }
      }
    }
  }
}

// Alpha through every layout pair as the exact path converts it (rounded to nearest, clipped, NaN to 0),
// and conversions whose source and destination start at the same address, which give what a separate
// destination gets, also for the pixels the kernels leave to the exact path.
TEST_F(FastPathTest, AlphaAndInPlaceConversionsMatchTheExactPath) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-0.1f, 1.2f);
  std::vector<float> src;
  for (uint32_t i = 0; i < 1000; ++i) {
    // Alphas at and around the rounding points of both integer layouts, beyond [0, 1] and NaN.
    float a = i % 7 == 0 ? (float(i % 256) + 0.5f) / 255.0f : i % 7 == 1 ? (float(i) + 0.5f) / 32768.0f : u(rng);
    if (i % 97 == 0) a = nan;
    float rgb[3] = {u(rng), u(rng), u(rng)};
    if (i % 50 == 3) rgb[i % 3] = nan;                  // left to the exact path
    if (i % 50 == 4) rgb[0] = rgb[1] = rgb[2] = 0.8f;   // at the compression's knee
    src.insert(src.end(), {a, rgb[0], rgb[1], rgb[2]});
  }
  const uint32_t n = uint32_t(src.size() / 4);
  for (const PairCase& p : Cases()) {
    if (!TakesEveryKernel(p)) continue;
    SCOPED_TRACE(p.name);
    Profile s = Resolve(p.source), d = Resolve(p.destination);
    Transform t = Make(p, s, d);
    for (uint32_t src_layout : kLayouts) {
      // Integer sources from the float row, through the exact path (codes of every alpha).
      std::vector<uint8_t> in(n * PixelBytes(src_layout));
      if (src_layout == kKRO_Layout_ARGBFloat) {
        std::memcpy(in.data(), src.data(), in.size());
      } else {
        Transform copy;
        const _t_KRO_Options options = Options({});
        ASSERT_EQ(KRO_MakeColorTransformProc2(copy.put(), s.get(), s.get(), 1, &options), kKRO_Err_None);
        ASSERT_EQ(Impl(copy).ApplyExact(src.data(), in.data(), n, kKRO_Layout_ARGBFloat, src_layout), kKRO_Err_None);
      }
      for (uint32_t dst_layout : kLayouts) {
        SCOPED_TRACE(std::string(LayoutName(src_layout)) + " to " + LayoutName(dst_layout));
        const auto [fast, exact] = ConvertBoth(t, in.data(), n, src_layout, dst_layout);
        for (uint32_t i = 0; i < n; ++i) {
          const double want = Channel(dst_layout, exact, i, 0), got = Channel(dst_layout, fast, i, 0);
          EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << "alpha of pixel " << i;
        }
        if (PixelBytes(dst_layout) > PixelBytes(src_layout)) continue;   // only a shrinking row fits in place
        std::vector<uint8_t> row(std::max(in.size(), fast.size()));
        std::memcpy(row.data(), in.data(), in.size());
        ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), row.data(), row.data(), n, src_layout, dst_layout, nullptr), kKRO_Err_None);
        EXPECT_EQ(std::memcmp(row.data(), fast.data(), fast.size()), 0) << "in place";
      }
    }
  }
}

// 16-bit channels above white (32769 to 65535, which a world can hold) read as white in every kernel,
// as the exact path clips them.
TEST_F(FastPathTest, SixteenBitCodesAboveWhiteReadAsWhite) {
  std::vector<uint16_t> row;
  for (uint32_t i = 0; i < 256; ++i) {
    const uint16_t above = uint16_t(32768 + (i * 131) % 32768), plain = uint16_t((i * 257) % 32769);
    row.insert(row.end(), {i % 3 == 0 ? above : plain, above, i % 2 ? above : plain, i % 5 ? plain : above});
  }
  const uint32_t n = uint32_t(row.size() / 4);
  for (const PairCase& p : Cases()) {
    if (!TakesEveryKernel(p)) continue;
    SCOPED_TRACE(p.name);
    Profile s = Resolve(p.source), d = Resolve(p.destination);
    Transform t = Make(p, s, d);
    for (uint32_t dst_layout : kLayouts) {
      SCOPED_TRACE(LayoutName(dst_layout));
      const auto [fast, exact] = ConvertBoth(t, row.data(), n, kKRO_Layout_ARGB16, dst_layout);
      for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(Channel(dst_layout, fast, i, 0), Channel(dst_layout, exact, i, 0)) << "alpha of pixel " << i;
        for (int c = 1; c < 4; ++c) {
          const double want = Channel(dst_layout, exact, i, c), got = Channel(dst_layout, fast, i, c);
          EXPECT_LE(std::fabs(got - want), dst_layout == kKRO_Layout_ARGBFloat ? 2e-6 * std::max(std::fabs(want), 1.0) : 1.0)
              << "pixel " << i << " channel " << c;
        }
      }
    }
  }
}

// LUT-based pairs between equal integer layouts are never less exact than lcms2 called directly (16-bit
// scaled to lcms2's range and back): against lcms2's unoptimized double pipeline, their largest error
// is at most lcms2's own.
TEST_F(FastPathTest, LutPairsAreNoLessExactThanLcmsCalledDirectly) {
  Profile lut = FromBytes(LutProfileBytes("LUT sRGB")), p3 = ByDescription("Display P3");
  Transform t = MakeTransform(lut, p3);
  ASSERT_FALSE(Impl(t).UsesOwnPath());
  const std::vector<uint8_t> lb = Bytes(lut), pb = Bytes(p3);
  cmsHPROFILE hs = cmsOpenProfileFromMem(lb.data(), uint32_t(lb.size()));
  cmsHPROFILE hd = cmsOpenProfileFromMem(pb.data(), uint32_t(pb.size()));
  ASSERT_TRUE(hs && hd);
  for (uint32_t layout : {kKRO_Layout_ARGB8, kKRO_Layout_ARGB16}) {
    SCOPED_TRACE(LayoutName(layout));
    const std::vector<RGB> colors = EveryCode(layout);
    const std::vector<uint8_t> row = Row(layout, colors);
    const uint32_t n = uint32_t(colors.size());
    std::vector<uint8_t> got(row.size());
    ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), row.data(), got.data(), n, layout, layout, nullptr), kKRO_Err_None);
    const bool sixteen = layout == kKRO_Layout_ARGB16;
    cmsHTRANSFORM direct = cmsCreateTransform(hs, sixteen ? TYPE_RGB_16 : TYPE_RGB_8, hd, sixteen ? TYPE_RGB_16 : TYPE_RGB_8,
                                              INTENT_RELATIVE_COLORIMETRIC, 0);
    ASSERT_TRUE(direct);
    std::vector<uint16_t> in16(n * 3), out16(n * 3);
    std::vector<uint8_t> in8(n * 3), out8(n * 3);
    for (uint32_t i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) {
        const double v = Channel(layout, row, i, c + 1);
        if (sixteen) {
          in16[i * 3 + c] = uint16_t(std::lround(v * 65535.0 / 32768.0));
        } else {
          in8[i * 3 + c] = uint8_t(v);
        }
      }
    }
    if (sixteen) {
      cmsDoTransform(direct, in16.data(), out16.data(), n);
    } else {
      cmsDoTransform(direct, in8.data(), out8.data(), n);
    }
    cmsHTRANSFORM reference = cmsCreateTransform(hs, TYPE_RGB_DBL, hd, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                                 cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
    ASSERT_TRUE(reference);
    const double top = sixteen ? 32768.0 : 255.0;
    std::vector<double> exact_in(n * 3), exact(n * 3);
    for (uint32_t i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) exact_in[i * 3 + c] = Channel(layout, row, i, c + 1) / top;
    }
    cmsDoTransform(reference, exact_in.data(), exact.data(), n);
    double worst = 0.0, worst_lcms = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(Channel(layout, got, i, 0), Channel(layout, row, i, 0)) << "alpha of pixel " << i;
      for (int c = 0; c < 3; ++c) {
        const double want = std::clamp(exact[i * 3 + c], 0.0, 1.0) * top;
        const double lcms = sixteen ? out16[i * 3 + c] * 32768.0 / 65535.0 : out8[i * 3 + c];
        worst = std::max(worst, std::fabs(Channel(layout, got, i, c + 1) - want));
        worst_lcms = std::max(worst_lcms, std::fabs(lcms - want));
      }
    }
    EXPECT_LE(worst, worst_lcms);
    cmsDeleteTransform(reference);
    cmsDeleteTransform(direct);
  }
  cmsCloseProfile(hs);
  cmsCloseProfile(hd);
}

// The integer encoders over every code: a decoded code encodes back to itself, and each decision point
// (the decoded half code) is where the code changes, to the float. Either form of the encoder (cells of
// decision points, or pieces with an exact fall-back) decides exactly as the double decision points do.
TEST(FloatEncoderTest, EveryCodeAndEveryDecisionPointIsExact) {
  const double srgb[] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045, 0, 0};
  const double bt709[] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081, 0, 0};
  const double gamma26[] = {2.6, 0, 0, 0, 0, 0, 0};
  const double lifted[] = {2.2, 0.9, 0.1, 0.02, 0, 0, 0};   // type 3: an offset below the power
  std::vector<double> table(1024);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = std::pow(double(i) / 1023.0, 2.2);
  const std::vector<std::pair<const char*, ToneCurve>> curves = {
      {"srgb", ToneCurve::Parametric(4, srgb)},   {"bt709", ToneCurve::Parametric(4, bt709)},
      {"gamma 2.6", ToneCurve::Parametric(1, gamma26)}, {"lifted", ToneCurve::Parametric(3, lifted)},
      {"sampled", ToneCurve::Sampled(table)},     {"linear", ToneCurve()}};
  std::mt19937 rng(3);
  for (const auto& [name, curve] : curves) {
    for (uint32_t top : {255u, 32768u}) {
      SCOPED_TRACE(std::string(name) + " to " + std::to_string(top));
      FloatEncoder enc;
      enc.Build(curve, top);
      corvane::kro::CodeEncoder reference;
      reference.Build(curve, top);
      const std::vector<double> points = corvane::kro::DecisionPoints(curve, top);
      // The code of a value is the number of points at or below it: k + 1 just above point k, except
      // where a jump skips codes.
      auto count = [&](float x) { return uint32_t(std::upper_bound(points.begin(), points.end(), double(x)) - points.begin()); };
      for (uint32_t k = 0; k <= top; ++k) {
        const float decoded = float(curve.Eval(double(k) / top));
        ASSERT_EQ(enc.Encode(decoded), std::string(name) == "bt709" ? count(decoded) : k);
        if (k == top) break;
        // The point is the decoded half code, except at a jump of the decoding curve (BT.709's pieces
        // miss each other by 1e-5), where the inverse decides.
        const double point = points[k], half = curve.Eval((double(k) + 0.5) / top);
        if (std::string(name) != "bt709") {
          ASSERT_NEAR(point, half, 1e-12 + 1e-9 * std::fabs(half)) << "code " << k;
        }
        ASSERT_LT(std::lround(curve.Inverse(point - 1e-9 * point) * top - 0.5), long(k + 1)) << "code " << k;
        ASSERT_GE(curve.Inverse(point) * top, k + 0.5 - 1e-9) << "code " << k;
        float above = float(point);
        if (double(above) < point) above = std::nextafter(above, 2.0f);
        const float below = std::nextafter(above, -1.0f);
        ASSERT_EQ(enc.Encode(above), reference.Encode(double(above))) << "code " << k;
        ASSERT_EQ(enc.Encode(below), reference.Encode(double(below))) << "code " << k;
        ASSERT_EQ(enc.Encode(above), count(above)) << "code " << k;
        ASSERT_EQ(enc.Encode(below), count(below)) << "code " << k;
        if (std::string(name) != "bt709") {
          ASSERT_EQ(enc.Encode(above), k + 1) << "code " << k;
          ASSERT_EQ(enc.Encode(below), k) << "code " << k;
        }
      }
      // Values spread over every octave the codes use, and beyond.
      std::uniform_real_distribution<double> octave(-40.0, 2.0);
      for (int i = 0; i < 200000; ++i) {
        const float x = float(std::exp2(octave(rng)));
        ASSERT_EQ(enc.Encode(x), reference.Encode(double(x))) << x;
      }
      const float inf = std::numeric_limits<float>::infinity();
      EXPECT_EQ(enc.Encode(std::numeric_limits<float>::quiet_NaN()), 0u);
      EXPECT_EQ(enc.Encode(-inf), 0u);
      EXPECT_EQ(enc.Encode(-0.5f), 0u);
      EXPECT_EQ(enc.Encode(inf), top);
      EXPECT_EQ(enc.Encode(3.0f), top);
    }
  }
}

// The transform cache: a rebuild of the same transform is a hit that converts identically; a different
// profile, intent, option or kind never is. Each variant, built with the cache warm, converts exactly as
// the same variant built with the cache emptied first.
TEST_F(FastPathTest, CacheNeverHandsOutAnotherTransform) {
  corvane::kro::TransformCache& cache = engine_->Transforms();
  Profile srgb = ByDescription("sRGB IEC61966-2.1"), p3 = ByDescription("Display P3");
  Profile camera = ByDescription("Rec. ITU-R BT.709 (camera)"), g24 = ByDescription("Rec. ITU-R BT.709 (gamma 2.4)");
  Profile lin = Linear(srgb);
  // The same bytes under another handle (as an embedded profile arrives) and a profile that differs only in
  // its description: the first may share the transform, the second converts alike but is its own entry.
  Profile embedded = FromBytes(Bytes(p3));
  Profile renamed = FromBytes(GammaProfileBytes("Gamma 2.2 a", 2.2));
  Profile renamed2 = FromBytes(GammaProfileBytes("Gamma 2.2 b", 2.2));
  struct Variant {
    const char* name;
    const Profile *src, *dst;
    uint32_t intent;
    std::vector<std::pair<uint32_t, uint32_t>> options;
    bool hdr;
    int same_as = -1;   // an earlier variant that is the same transform (same content and effective options)
  };
  const std::vector<Variant> variants = {
      {"base", &srgb, &p3, 1, {}, false},
      {"other destination", &srgb, &g24, 1, {}, false},
      {"swapped", &p3, &srgb, 1, {}, false},
      {"perceptual", &srgb, &p3, 0, {}, false},
      {"saturation", &srgb, &p3, 2, {}, false},
      {"absolute", &srgb, &p3, 3, {}, false},
      {"bpc", &camera, &g24, 1, {{kKRO_Option_BlackPointCompensation, 1}}, false},
      {"no bpc", &camera, &g24, 1, {{kKRO_Option_BlackPointCompensation, 0}}, false},
      {"no options", &camera, &g24, 1, {}, false, 7},
      {"scene-referred", &camera, &g24, 1, {{kKRO_Option_SceneReferred, 1}}, false},
      {"not scene-referred", &camera, &g24, 1, {{kKRO_Option_SceneReferred, 0}}, false, 7},
      {"both", &camera, &g24, 1, {{kKRO_Option_SceneReferred, 1}, {kKRO_Option_BlackPointCompensation, 1}}, false},
      {"linear source", &lin, &srgb, 1, {}, false},
      {"hdr", &lin, &srgb, 1, {}, true},
      {"embedded copy", &srgb, &embedded, 1, {}, false, 0},
      {"renamed a", &renamed, &srgb, 1, {}, false},
      {"renamed b", &renamed2, &srgb, 1, {}, false},
  };
  std::vector<RGB> colors;
  for (int i = 0; i <= 64; ++i) colors.push_back({i / 50.0, std::fmod(i * 0.37, 1.0), 1.0 - i / 64.0});
  const std::vector<uint8_t> row = Row(kKRO_Layout_ARGBFloat, colors);
  const uint32_t n = uint32_t(colors.size());
  auto build = [&](const Variant& v) {
    PairCase p{v.name, "", "", v.intent, v.options, v.hdr};
    return Make(p, *v.src, *v.dst);
  };
  auto convert = [&](const Transform& t) {
    std::vector<float> out(n * 4);
    EXPECT_EQ(KRO_ApplyTransformProc2(t.get(), row.data(), out.data(), n, kKRO_Layout_ARGBFloat, kKRO_Layout_ARGBFloat,
                                      nullptr),
              kKRO_Err_None);
    return out;
  };
  // Cold: each variant alone in an empty cache.
  std::vector<std::vector<float>> cold;
  for (const Variant& v : variants) {
    cache.Clear();
    Transform t = build(v);
    cold.push_back(convert(t));
  }
  // Warm: all of them in one cache, twice over.
  cache.Clear();
  std::vector<Transform> held;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      SCOPED_TRACE(std::string(variants[i].name) + (round ? " (again)" : ""));
      const std::size_t hits = cache.Hits();
      Transform t = build(variants[i]);
      EXPECT_EQ(cache.Hits() - hits, round == 1 || variants[i].same_as >= 0 ? 1u : 0u);
      EXPECT_EQ(convert(t), cold[i]);
      held.push_back(std::move(t));
    }
  }
  EXPECT_EQ(cache.Size(), std::size_t(std::count_if(variants.begin(), variants.end(),
                                                    [](const Variant& v) { return v.same_as < 0; })));
  // Handles outlive the cache's entries, and entries outlive the handles: neither counts as alive.
  cache.Clear();
  for (const Transform& t : held) EXPECT_EQ(convert(t).size(), n * 4);
  held.clear();
  for (std::size_t i = 0; i < 3; ++i) build(variants[i]);
  EXPECT_EQ(engine_->Live().transforms, 0u);
  EXPECT_EQ(cache.Size(), 3u);
}

// Bounded: least recently used entries leave first, and what is still in use stays correct.
TEST_F(FastPathTest, CacheIsBoundedLeastRecentlyUsedFirst) {
  corvane::kro::TransformCache& cache = engine_->Transforms();
  cache.Clear();
  Profile srgb = ByDescription("sRGB IEC61966-2.1");
  std::vector<Profile> gammas;
  for (int i = 0; i < 40; ++i) gammas.push_back(FromBytes(GammaProfileBytes("Gamma " + std::to_string(i), 1.5 + i * 0.05)));
  Transform first = MakeTransform(srgb, gammas[0]);
  const RGB expected = ApplyFloat(first, RGB{0.5, 0.5, 0.5});
  for (int i = 1; i < 40; ++i) {
    MakeTransform(srgb, gammas[i]);
    if (i % 4 == 0) MakeTransform(srgb, gammas[1]);   // kept recent
  }
  EXPECT_EQ(cache.Size(), corvane::kro::TransformCache::kDefaultCapacity);
  std::size_t hits = cache.Hits();
  MakeTransform(srgb, gammas[1]);
  EXPECT_EQ(cache.Hits(), hits + 1) << "a recently used entry was dropped";
  hits = cache.Hits();
  MakeTransform(srgb, gammas[2]);
  EXPECT_EQ(cache.Hits(), hits) << "the least recently used entry stayed";
  // The first transform's handle still converts as it did although its entry is gone.
  const RGB again = ApplyFloat(first, RGB{0.5, 0.5, 0.5});
  EXPECT_EQ(again.r, expected.r);
  EXPECT_EQ(again.g, expected.g);
}

}  // namespace
}  // namespace kro_test
