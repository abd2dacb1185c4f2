// The float-to-float kernel of the fast path: whole rows against the exact path (the same conversion in
// double) on random, wide and edge values, for the built-in profiles, sampled curves, compensation,
// black point compensation and the highlight compression; in place; the kernel's own contract (what
// it flags is left untouched); and the curve pieces it reads.
#include <lcms2.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "platform/kro/FastKernel.h"
#include "platform/kro/FloatKernel.h"
#include "platform/kro/Objects.h"
#include "platform/kro/ToneCurve.h"
#include "platform/kro/Transform.h"
#include "tests/kro/KroTest.h"

namespace kro_test {
namespace {

using corvane::kro::FloatKernel;
using corvane::kro::FloatPieces;
using corvane::kro::ToneCurve;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string Figure(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", v);
  return text;
}

const corvane::kro::ColorTransform& Impl(const Transform& t) { return *t.get()->impl; }

// Source rows of float ARGB pixels (alpha varies, so that its copy shows).
struct Rows {
  std::vector<float> pixels;
  void Add(float r, float g, float b) {
    const float alpha = float(pixels.size() % 97) / 96.0f;
    pixels.insert(pixels.end(), {alpha, r, g, b});
  }
  uint32_t count() const { return uint32_t(pixels.size() / 4); }
};

// Values in every bucket of the pieces' range (first, middle and last float, so every curve break is
// hit), random colors inside [0, 1], random magnitudes of both signs over many octaves, and specials.
Rows TestRows() {
  Rows rows;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_real_distribution<double> octave(-30.0, 12.0);
  const uint32_t first = std::bit_cast<uint32_t>(FloatPieces::kLow) >> FloatPieces::kShift;
  const uint32_t last = std::bit_cast<uint32_t>(FloatPieces::kHigh) >> FloatPieces::kShift;
  int k = 0;
  for (uint32_t key = first; key <= last; ++key) {
    const uint32_t start = key << FloatPieces::kShift, step = 1u << FloatPieces::kShift;
    for (uint32_t bits : {start, start + step / 2, start + step - 1}) {
      for (float sign : {1.0f, -1.0f}) {
        const float v = sign * std::bit_cast<float>(bits);
        float c[3] = {unit(rng), unit(rng), unit(rng)};
        c[k++ % 3] = v;
        rows.Add(c[0], c[1], c[2]);
      }
    }
  }
  // The built-in curves' breaks (encoded and linear sides) and their neighbouring floats.
  for (double at : {0.04045, 0.04045 / 12.92, 0.081, 0.018, 0.0812428583, 0.018053968510807, 0.8}) {
    for (float v : {std::nextafter(float(at), 0.0f), float(at), std::nextafter(float(at), 1.0f)}) {
      rows.Add(v, unit(rng), unit(rng));
      rows.Add(unit(rng), -v, v);
    }
  }
  for (int i = 0; i < 6000; ++i) rows.Add(unit(rng), unit(rng), unit(rng));
  auto wide = [&] { return float((rng() & 1 ? -1.0 : 1.0) * std::exp2(octave(rng))); };
  for (int i = 0; i < 6000; ++i) rows.Add(wide(), wide(), wide());
  const float specials[] = {0.0f, -0.0f, 1e-45f, 1e-30f, 0x1p-25f, 0x1p-24f, 1e-6f, 0.5f, 1.0f,
                            std::nextafter(1.0f, 2.0f), 1.5f, 1023.9f, 1024.0f, 5000.0f, 1e6f, 3e38f, FLT_MAX,
                            -1e-30f, -0.01f, -0.25f, -1.0f, -5000.0f, -FLT_MAX, kNaN, kInf, -kInf};
  for (float a : specials) {
    rows.Add(a, a, a);
    for (float b : specials) rows.Add(a, b, 0.5f);
  }
  // Black and white, and a run of black (the commonest pixel of all) longer than a kernel block.
  for (int i = 0; i < 600; ++i) rows.Add(0.0f, 0.0f, 0.0f);
  for (int i = 0; i < 40; ++i) rows.Add(1.0f, 1.0f, 1.0f);
  return rows;
}

using Case = TransformCase;

const std::vector<Case>& Cases() { return TransformCases(); }

class FloatKernelTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
  }
  Profile Resolve(const std::string& what) { return CaseProfile(what); }
  Transform Make(const Case& c) {
    Profile src = Resolve(c.source), dst = Resolve(c.destination);
    return MakeCaseTransform(c, src, dst);
  }
};

// Every case on every test row, fast against exact: NaN where the exact path gives NaN, the same
// infinities, finite stays finite, alpha copied bit for bit, and at most 2e-6 relative for every finite
// result (inside [0, 1] as promised, and outside it too, where the pieces reach).
TEST_F(FloatKernelTest, AgreesWithTheExactPathOnEdgeAndRandomValues) {
  const Rows rows = TestRows();
  const uint32_t n = rows.count();
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Transform t = Make(c);
    ASSERT_TRUE(Impl(t).UsesOwnPath());
    std::vector<float> fast(rows.pixels.size()), exact(rows.pixels.size());
    ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), rows.pixels.data(), fast.data(), n, kKRO_Layout_ARGBFloat,
                                      kKRO_Layout_ARGBFloat, nullptr),
              kKRO_Err_None);
    ASSERT_EQ(Impl(t).ApplyExact(rows.pixels.data(), exact.data(), n, kKRO_Layout_ARGBFloat, kKRO_Layout_ARGBFloat),
              kKRO_Err_None);
    double worst_inside = 0.0, worst_outside = 0.0;
    std::size_t differing = 0;
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(fast[i * 4]), std::bit_cast<uint32_t>(rows.pixels[i * 4])) << "alpha of " << i;
      bool finite_in = true;
      for (int ch = 1; ch < 4; ++ch) finite_in = finite_in && std::isfinite(rows.pixels[i * 4 + ch]);
      for (int ch = 1; ch < 4; ++ch) {
        const float got = fast[i * 4 + ch], want = exact[i * 4 + ch];
        differing += std::bit_cast<uint32_t>(got) != std::bit_cast<uint32_t>(want);
        if (finite_in) {
          ASSERT_TRUE(std::isfinite(got)) << "pixel " << i << " channel " << ch;
        }
        if (std::isnan(want)) {
          ASSERT_TRUE(std::isnan(got)) << "pixel " << i << " channel " << ch;
          continue;
        }
        if (std::isinf(want)) {
          ASSERT_EQ(got, want) << "pixel " << i << " channel " << ch;
          continue;
        }
        const double err = std::fabs(double(got) - double(want)) / std::max(std::fabs(double(want)), 1e-30);
        (want >= 0.0f && want <= 1.0f ? worst_inside : worst_outside) = std::max(
            want >= 0.0f && want <= 1.0f ? worst_inside : worst_outside, err);
        ASSERT_LE(err, 2e-6) << "pixel " << i << " channel " << ch << ": in " << rows.pixels[i * 4 + 1] << " "
                             << rows.pixels[i * 4 + 2] << " " << rows.pixels[i * 4 + 3] << ", got " << got
                             << ", want " << want;
      }
    }
    RecordProperty(std::string(c.name) + " worst inside", Figure(worst_inside));
    RecordProperty(std::string(c.name) + " worst outside", Figure(worst_outside));
    // The kernel ran (its single precision shows somewhere), where the processor has it.
    if (corvane::kro::KernelAvailable()) {
      EXPECT_GT(differing, 0u) << "the exact path served every pixel";
    }
  }
}

// In place, with row lengths around the kernel's groups and its shortest row: the same bytes as out of
// place, and against lcms2's unoptimized float path a second oracle inside [0, 1].
TEST_F(FloatKernelTest, InPlaceAndAnyRowLengthGiveTheSameBytes) {
  Profile srgb = ByDescription("sRGB IEC61966-2.1"), p3 = ByDescription("Display P3");
  Transform t = MakeTransform(srgb, p3);
  Profile linear = Linear(srgb);
  Transform hdr;
  const uint32_t method = kKRO_HDR_HighlightCompression;
  ASSERT_EQ(KRO_MakeHDRTransformProc2(hdr.put(), linear.get(), srgb.get(), 1, &method, nullptr), kKRO_Err_None);
  const Rows rows = TestRows();
  for (const Transform* transform : {&t, &hdr}) {
    for (uint32_t n : {63u, 64u, 69u, 1000u, rows.count()}) {
      SCOPED_TRACE(testing::Message() << (transform == &t ? "convert" : "hdr") << ", " << n << " pixels");
      std::vector<float> apart(std::size_t(n) * 4);
      std::vector<float> in_place(rows.pixels.begin(), rows.pixels.begin() + std::ptrdiff_t(n) * 4);
      ASSERT_EQ(KRO_ApplyTransformProc2(transform->get(), rows.pixels.data(), apart.data(), n, kKRO_Layout_ARGBFloat,
                                        kKRO_Layout_ARGBFloat, nullptr),
                kKRO_Err_None);
      ASSERT_EQ(KRO_ApplyTransformProc2(transform->get(), in_place.data(), in_place.data(), n, kKRO_Layout_ARGBFloat,
                                        kKRO_Layout_ARGBFloat, nullptr),
                kKRO_Err_None);
      ASSERT_EQ(std::memcmp(apart.data(), in_place.data(), apart.size() * sizeof(float)), 0);
    }
  }
  // lcms2 unoptimized, in float, on random colors inside [0, 1] (colorants onto the exact white).
  const std::vector<uint8_t> sb = Bytes(srgb), pb = Bytes(p3);
  cmsHPROFILE hs = OpenWhiteExact(sb);
  cmsHPROFILE hp = OpenWhiteExact(pb);
  ASSERT_TRUE(hs && hp);
  cmsHTRANSFORM lt = cmsCreateTransform(hs, TYPE_RGB_DBL, hp, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                        cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
  ASSERT_TRUE(lt);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Rows random;
  for (int i = 0; i < 20000; ++i) random.Add(unit(rng), unit(rng), unit(rng));
  std::vector<float> got(random.pixels.size());
  ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), random.pixels.data(), got.data(), random.count(), kKRO_Layout_ARGBFloat,
                                    kKRO_Layout_ARGBFloat, nullptr),
            kKRO_Err_None);
  double worst = 0.0;
  for (uint32_t i = 0; i < random.count(); ++i) {
    double in[3], out[3];
    for (int c = 0; c < 3; ++c) in[c] = random.pixels[i * 4 + 1 + c];
    cmsDoTransform(lt, in, out, 1);
    for (int c = 0; c < 3; ++c) {
      if (out[c] > 0.0 && out[c] < 1.0) worst = std::max(worst, std::fabs(got[i * 4 + 1 + c] - out[c]) / std::max(out[c], 1e-3));
    }
  }
  // lcms2 carries its matrix-shaper stages partly in single precision: a looser bound than the exact path's.
  EXPECT_LE(worst, 2e-5);
  RecordProperty("worst against lcms2 unoptimized", Figure(worst));
  cmsDeleteTransform(lt);
  cmsCloseProfile(hs);
  cmsCloseProfile(hp);
}

// The kernel alone: it converts the largest multiple of eight (alpha copied) and leaves the rest as it
// was, and flags, in order, NaN, infinities, identity channels beyond the limit and results that cancel.
TEST(FloatKernelContractTest, FlagsWhatItCannotConvertInOrder) {
  if (!corvane::kro::KernelAvailable()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
  FloatKernel k;   // identity curves
  const float m[9] = {1.0f, -1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.25f, 0.0f, 0.5f};
  std::copy(m, m + 9, k.m);
  k.o[2] = 0.125f;
  k.limit = 16.0f;
  // Rows 0 and 2 can cancel: r - g, and 0.25 r + 0.5 b + 0.125; a result below a quarter of the sum
  // of its terms' magnitudes is flagged.
  struct Pixel {
    float r, g, b;
    bool flagged;
  };
  const std::vector<Pixel> pixels = {
      {1.0f, 0.5f, 0.0f, false},    // 0.5 against terms of 1.5: above a quarter
      {1.0f, 0.75f, 0.0f, true},    // 0.25 against terms of 1.75: below
      {1.0f, 0.25f, 0.0f, false},   {kNaN, 0.0f, 0.0f, true},    {0.0f, kInf, 0.0f, true},
      {0.0f, 0.0f, -kInf, true},    {17.0f, 0.0f, 0.0f, true},   // beyond the identity's limit
      {16.0f, 1.0f, 2.0f, false},   {-16.0f, -1.0f, 0.0f, false}, {0.0f, 0.0f, 0.0f, false},
      {-0.0f, 0.0f, -0.25f, true},  // exactly 0 from terms of 0.25 in row 2
      {2.0f, 2.0f, 0.0f, true},     {3.0f, 1.0f, -0.25f, false},  {1.0f, 1.0f, 1.0f, true},
      {0.5f, 0.5f, 0.5f, true},     {-1.0f, -0.5f, 0.25f, true},
      // The row's last five: not a group of eight, never touched.
      {0.25f, 0.5f, 0.75f, false},  {0.1f, 0.2f, 0.3f, false},    {0.3f, 0.2f, 0.1f, false},
      {0.75f, 0.5f, 0.0f, false},   {0.7f, 0.6f, 0.5f, false},
  };
  std::vector<float> src, dst;
  for (std::size_t i = 0; i < pixels.size(); ++i) src.insert(src.end(), {float(i), pixels[i].r, pixels[i].g, pixels[i].b});
  const float sentinel = -1234.5f;
  dst.assign(src.size(), sentinel);
  const uint32_t count = uint32_t(pixels.size());
  std::vector<uint32_t> flagged(count + 8);
  uint32_t n_flagged = 0;
  const uint32_t done = corvane::kro::RunFloatToFloatKernel(k, src.data(), dst.data(), count, flagged.data(), &n_flagged);
  ASSERT_EQ(done, 16u);
  std::vector<uint32_t> expected;
  for (uint32_t i = 0; i < done; ++i) {
    if (pixels[i].flagged) expected.push_back(i);
  }
  ASSERT_EQ(std::vector<uint32_t>(flagged.begin(), flagged.begin() + n_flagged), expected);
  for (uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(testing::Message() << "pixel " << i);
    if (i >= done) {
      for (int c = 0; c < 4; ++c) EXPECT_EQ(dst[i * 4 + c], sentinel);
      continue;
    }
    if (std::find(expected.begin(), expected.end(), i) != expected.end()) continue;   // for the caller
    const Pixel& p = pixels[i];
    EXPECT_EQ(dst[i * 4], float(i));
    EXPECT_EQ(dst[i * 4 + 1], std::fma(m[0], p.r, std::fma(m[1], p.g, std::fma(m[2], p.b, 0.0f))));
    EXPECT_EQ(dst[i * 4 + 2], std::fma(m[3], p.r, std::fma(m[4], p.g, std::fma(m[5], p.b, 0.0f))));
    EXPECT_EQ(dst[i * 4 + 3], std::fma(m[6], p.r, std::fma(m[7], p.g, std::fma(m[8], p.b, 0.125f))));
  }
}

// The pieces of single curves, on both sides of 0: where a lookup serves, it is within 2.5e-7 relative
// of the curve (also around a curve's crossing of 0, and on a linear extension below 0), and the pieces in
// double within 5e-9; they serve nearly every value of a smooth curve; out of range, NaN, infinities and tiny values are left to the exact
// curve; +-0 gives the curve's value at 0.
TEST(FloatPiecesTest, LookupsAreExactWhereTheyServeAndDeclineElsewhere) {
  const double srgb[] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045, 0, 0};
  const double bt709[] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081, 0, 0};
  const double gamma26[] = {2.6, 0, 0, 0, 0, 0, 0};
  const double lifted[] = {2.2, 0.9, 0.1, 0.02, 0, 0, 0};   // type 3: an offset on the power, crossing 0 below 0
  std::vector<double> table(1024);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = std::pow(double(i) / 1023.0, 2.2);
  struct CurveCase {
    const char* name;
    ToneCurve curve;
    bool inverse;
    bool smooth;      // parametric: nearly every value served
    float negative;   // a value below 0 that must be served (0: none)
  };
  const std::vector<CurveCase> cases = {
      {"srgb", ToneCurve::Parametric(4, srgb), false, true, -0.5f},   // the linear toe, continued
      {"srgb inverse", ToneCurve::Parametric(4, srgb), true, true, -0.5f},
      {"bt709 inverse", ToneCurve::Parametric(4, bt709), true, true, -0.001f},
      {"gamma 2.6", ToneCurve::Parametric(1, gamma26), false, true, -0.5f},   // mirrored
      {"gamma 2.6 inverse", ToneCurve::Parametric(1, gamma26), true, true, -700.0f},
      {"lifted", ToneCurve::Parametric(3, lifted), false, true, -0.5f},
      {"sampled", ToneCurve::Sampled(table), false, false, 0.0f},
  };
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> octave(-24.0, 10.0);
  for (const CurveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ToneCurve& curve = c.curve;
    auto exact = [&](double x) { return c.inverse ? curve.Inverse(x) : curve.Eval(x); };
    FloatPieces pieces;
    pieces.Build(exact, curve.Breaks(c.inverse));
    if (c.smooth) {
      EXPECT_GE(pieces.usable(), pieces.count() * 99 / 100);
    }
    std::vector<float> values;
    for (uint32_t key = pieces.key_min(); key < pieces.key_min() + pieces.count(); ++key) {
      const uint32_t start = key << FloatPieces::kShift;
      for (uint32_t off : {0u, 1u, 77777u, (1u << FloatPieces::kShift) - 1}) values.push_back(std::bit_cast<float>(start + off));
    }
    for (int i = 0; i < 50000; ++i) values.push_back(float(std::exp2(octave(rng))));
    // Where the curve crosses 0 below 0, and the floats around it.
    double lo = -1.0, hi = -0x1p-24;
    if ((exact(lo) < 0) != (exact(hi) < 0)) {
      for (int i = 0; i < 200; ++i) ((exact(0.5 * (lo + hi)) < 0) == (exact(lo) < 0) ? lo : hi) = 0.5 * (lo + hi);
      float at = float(-lo);
      for (int i = 0; i < 64; ++i, at = std::nextafter(at, 0.0f)) values.push_back(at);
      for (int i = 0; i < 64; ++i, at = std::nextafter(at, 1.0f)) values.push_back(at);
    }
    const std::size_t positives = values.size();
    for (std::size_t i = 0; i < positives; ++i) values.push_back(-values[i]);
    std::size_t served = 0, precise = 0;
    for (float x : values) {
      const double want = exact(double(x));
      double in_double;
      if (pieces.Precise(x, &in_double)) {
        ++precise;
        ASSERT_LE(std::fabs(in_double - want), 5e-9 * std::fabs(want) + 1e-300) << x;
      }
      float y;
      if (!pieces.Lookup(x, &y)) continue;
      ++served;
      ASSERT_LE(std::fabs(double(y) - want), 2.5e-7 * std::fabs(want) + 1e-38) << x;
      ASSERT_TRUE(pieces.Evaluate(x, &in_double));
      ASSERT_LE(std::fabs(in_double - want), 2.5e-7 * std::fabs(want) + 1e-38) << x;
    }
    if (c.smooth) {
      EXPECT_GE(served, values.size() * 98 / 100);
      EXPECT_GE(precise, values.size() * 95 / 100);
    }
    float y;
    for (float x : {kNaN, kInf, -kInf, FloatPieces::kHigh, -FloatPieces::kHigh, 3e38f, 1e-30f, 1e-45f, -1e-30f}) {
      EXPECT_FALSE(pieces.Lookup(x, &y)) << x;
    }
    for (float zero : {0.0f, -0.0f}) {
      ASSERT_TRUE(pieces.Lookup(zero, &y));
      EXPECT_EQ(y, float(exact(0.0)));
    }
    if (c.negative != 0.0f) {
      ASSERT_TRUE(pieces.Lookup(c.negative, &y)) << c.negative;
      EXPECT_NEAR(y, exact(double(c.negative)), 2.5e-7 * std::fabs(y));
    }
  }
}

}  // namespace
}  // namespace kro_test
