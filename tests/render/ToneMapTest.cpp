// "HDR Highlight Compression": its parameter, the two engine stages of every row, the blend with the
// input by "Amount", the working-space profile it works in, and the release of everything it made.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>
#include <ostream>

#include "tests/render/RenderFixture.h"

namespace render_test {
namespace {

// Runs the effect against an engine spy and a host that can be told to fail, then compares calls,
// pixels and live-object counts with what each test expects. A render passes every row through two
// apply calls, first into a shared float row and then through the HDR transform into the output
// row, which is afterwards blended with the input by the amount. Tests cut in through the spy's
// after_apply hook, which runs between the HDR stage and that blend. Hooks and faults must
// therefore be set before Render, and faults only once the test's own worlds exist.
constexpr ParamIndex kAmount = 1;

// Shared helpers for steering and reading the HDR stage. They work on the spy's records, so a
// transform is known by the handle it was made with and not by its place in the call order.
class ToneMapTest : public RenderTest {
 protected:
  // Searches the recorded HDR transforms for this handle. The answer is false for the first-stage
  // transform, which the spy records in a separate list.
  bool IsHDR(KROTransform transform) {
    for (const HDRCall& call : spy().hdr_transforms()) {
      if (call.made == transform) return true;
    }
    return false;
  }
  // After the HDR stage, the result rows are replaced by what the test wants the engine to give.
  void InjectHDRResult(std::function<void(const ApplyCall&)> write) {
    // The lambda takes write by value, so the hook keeps its own copy after this method returns.
    // Whatever write itself captured by reference must still live through every later Render in
    // the test.
    spy().hooks().after_apply = [this, write](const ApplyCall& call) {
      if (IsHDR(call.transform)) write(call);
    };
  }
  // The row an apply call wrote, as a world one row high, for SetChannel.
  static PF_EffectWorld ResultRow(const ApplyCall& call) {
    // The row points at the engine's destination and copies nothing, so a SetChannel on it changes
    // what the effect blends next. The other fields, rowbytes among them, stay zero; callers
    // address only row 0.
    PF_EffectWorld row{};
    row.data = call.destination;
    row.width = int32_t(call.count);
    row.height = 1;
    return row;
  }
};

// Runs each of its tests once per bit depth, 8, 16 and 32. Expected sizes and values are derived
// from depth(), so one body covers integer and float pixels.
class ToneMapDepthTest : public ToneMapTest, public ::testing::WithParamInterface<int> {
 protected:
  int depth() const { return GetParam(); }
  // Size of one channel; a pixel is four of them with alpha first. Five 16-bit pixels thus take 5
  // * 4 * 2 = 40 bytes. Any depth other than 8 or 16 counts as float.
  std::size_t ChannelBytes() const { return depth() == 8 ? 1 : depth() == 16 ? 2 : 4; }
  corvane::World World(int32_t width, int32_t height) { return NewWorld(width, height, depth()); }
};

TEST_F(ToneMapTest, ParamsSetupDeclaresAmount) {
  corvane::Effect& effect = host().GetEffect(kToneMap);
  ASSERT_EQ(effect.EnsureSetup(), PF_Err_NONE);
  EXPECT_EQ(effect.param_count, 2);
  // This is an ASSERT because the next line takes a reference to element 1, which must exist.
  ASSERT_EQ(effect.param_defs.size(), 2u);
  const PF_ParamDef& def = effect.param_defs[1];
  EXPECT_EQ(def.kind, ParamKind_FloatSlider);
  EXPECT_STREQ(def.name, "Amount");
  EXPECT_EQ(def.slider.value, 100.0);
  EXPECT_EQ(def.slider.valid_min, 0.0f);
  EXPECT_EQ(def.slider.valid_max, 100.0f);
  EXPECT_EQ(def.slider.slider_min, 0.0f);
  EXPECT_EQ(def.slider.slider_max, 100.0f);
  EXPECT_EQ(def.slider.default_value, 100.0f);
  EXPECT_EQ(def.slider.precision, 0);
  EXPECT_EQ(def.slider.display_flags, ValueDisplay_Percent);
  EXPECT_EQ(def.slider.phase, 0.0);
  EXPECT_EQ(def.slider.slider_flags, 0u);
  EXPECT_EQ(def.slider.curve_tolerance, 0.0f);
  EXPECT_EQ(def.slider.exponent, 0.0f);
  EXPECT_EQ(def.flags, 0);
  EXPECT_EQ(def.ui_flags, 0);
  EXPECT_EQ(def.id, 0);
}

TEST_F(ToneMapTest, FailingAddParamIsTheResultAndSetsNoCount) {
  corvane::Effect& effect = host().GetEffect(kToneMap);
  ASSERT_EQ(effect.GlobalSetup(), PF_Err_NONE);
  // The first parameter added is refused with a code of the test's own. Seeing 37 come back shows
  // that the host's code is passed on unchanged, and the count stays at 0 because it must not
  // announce parameters that were never added.
  host().faults().add_param_fail_at = 1;
  host().faults().add_param_fail_code = PF_Err(37);
  EXPECT_EQ(effect.ParamsSetup(), 37);
  EXPECT_EQ(effect.param_count, 0);
}

TEST_P(ToneMapDepthTest, EachRowGoesToLinearThenThroughTheHDRTransformIntoTheOutput) {
  corvane::EffectInstance& fx = ToneMap();
  const int32_t width = 5, height = 3;
  corvane::World in = World(width, height);
  FillPattern(*in, depth(), 1);
  corvane::World out = World(width, height);
  ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);

  // One set of engine objects serves the whole render: three rows still give one linear profile
  // and one transform of each kind.
  ASSERT_EQ(spy().linears().size(), 1u);
  ASSERT_EQ(spy().transforms().size(), 1u);
  ASSERT_EQ(spy().hdr_transforms().size(), 1u);
  const LinearCall linear = spy().linears()[0];
  const TransformCall first = spy().transforms()[0];
  const HDRCall hdr = spy().hdr_transforms()[0];
  // The two transforms form a round trip. The first goes from the working profile to its linear
  // variant, the HDR one from that variant back to the same working profile, so the output stays
  // in the space of the input.
  EXPECT_EQ(first.source, linear.source);
  EXPECT_EQ(first.destination, linear.made);
  EXPECT_EQ(first.intent, 1u);
  EXPECT_EQ(hdr.source, linear.made);
  EXPECT_EQ(hdr.destination, linear.source);
  EXPECT_EQ(hdr.intent, 1u);
  EXPECT_EQ(hdr.method, 0x6869636Fu);
  const _t_KRO_Options defaults = OCH_GetDefaultKROOptions(nullptr);
  // The options are compared as raw bytes, so each field must equal the engine's default and any
  // padding would count too.
  EXPECT_EQ(std::memcmp(&first.options, &defaults, sizeof defaults), 0);
  EXPECT_EQ(std::memcmp(&hdr.options, &defaults, sizeof defaults), 0);

  const std::vector<ApplyCall> applies = spy().applies();
  // Calls come in pairs, row by row: row y owns entries 2y and 2y + 1. With three rows there are
  // six entries, and row 2 is found at 4 and 5.
  ASSERT_EQ(applies.size(), std::size_t(2 * height));
  for (int32_t y = 0; y < height; ++y) {
    SCOPED_TRACE("row " + std::to_string(y));
    const ApplyCall& to_linear = applies[std::size_t(2 * y)];
    const ApplyCall& compress = applies[std::size_t(2 * y + 1)];
    EXPECT_EQ(to_linear.transform, first.made);
    // The row address is stepped by rowbytes and not by width times pixel size, because a row may
    // be longer than its pixels.
    EXPECT_EQ(to_linear.source, static_cast<const uint8_t*>(in->data) + std::ptrdiff_t(y) * in->rowbytes);
    EXPECT_EQ(to_linear.source_layout, LayoutFor(depth()));
    EXPECT_EQ(to_linear.destination_layout, kKRO_Layout_ARGBFloat);
    EXPECT_EQ(to_linear.count, uint32_t(width));
    EXPECT_EQ(compress.transform, hdr.made);
    EXPECT_EQ(compress.source, to_linear.destination) << "the HDR stage reads the float row";
    EXPECT_EQ(compress.source_layout, kKRO_Layout_ARGBFloat);
    EXPECT_EQ(compress.destination, static_cast<uint8_t*>(out->data) + std::ptrdiff_t(y) * out->rowbytes);
    EXPECT_EQ(compress.destination_layout, LayoutFor(depth()));
  }
  // One float row serves every row.
  EXPECT_EQ(applies[0].destination, applies[2].destination);
}

TEST_P(ToneMapDepthTest, FullAmountIsTheHDRResultAndZeroAmountIsTheInput) {
  corvane::EffectInstance& fx = ToneMap();
  const int32_t width = 8, height = 4;
  corvane::World in = World(width, height);
  FillPattern(*in, depth(), 3);
  // Only float can hold a value such as 6.0, above white, so only there can the test ask for a
  // highlight to be brought back under 1.0.
  if (depth() == 32) SetChannel(*in, 32, 0, 0, 1, 6.0);   // a highlight that the curve compresses
  // What the HDR stage wrote, row by row, before the blend.
  std::vector<std::vector<uint8_t>> hdr_rows;
  InjectHDRResult([&](const ApplyCall& call) {
    const auto* p = static_cast<const uint8_t*>(call.destination);
    // The bytes are copied here because the effect blends into this same output row right after
    // the hook returns. Read later, the row would hold the blend and not the HDR result.
    hdr_rows.emplace_back(p, p + std::size_t(call.count) * 4 * ChannelBytes());
  });

  for (double amount : {100.0, 0.0}) {
    SCOPED_TRACE("amount " + std::to_string(amount));
    // Without this the second amount would find the rows of the first one as well, and the size
    // check and the row index below would be wrong.
    hdr_rows.clear();
    fx.SetFloat(kAmount, amount);
    corvane::World out = World(width, height);
    ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);
    ASSERT_EQ(hdr_rows.size(), std::size_t(height));
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        // Colour channels only. Alpha is never blended, so it is checked against the input after
        // this loop.
        for (int c = 1; c < 4; ++c) {
          double d = 0;
          const uint8_t* hp = hdr_rows[std::size_t(y)].data() + (std::size_t(x) * 4 + std::size_t(c)) * ChannelBytes();
          if (depth() == 8) {
            d = *hp;
          } else if (depth() == 16) {
            uint16_t v;
            // The saved row is a plain byte vector, so wider channels are copied out and not read
            // through a cast pointer.
            std::memcpy(&v, hp, 2);
            d = v;
          } else {
            float f;
            std::memcpy(&f, hp, 4);
            d = f;
          }
          const double s = GetChannel(*in, depth(), x, y, c);
          // In the integer depths the largest weight reproduces d exactly and weight 0 reproduces
          // s, so no tolerance is needed.
          double expected = amount == 0.0 ? s : d;
          if (depth() == 32 && amount != 0.0) {
            const float fs = float(s), fd = float(d);
            const float difference = fd - fs;
            expected = difference + fs;   // (d - s) * 1 + s, each step in single precision
          }
          EXPECT_EQ(GetChannel(*out, depth(), x, y, c), expected) << "pixel " << x << "," << y << " channel " << c;
        }
        EXPECT_EQ(GetChannel(*out, depth(), x, y, 0), GetChannel(*in, depth(), x, y, 0));
      }
    }
  }
  if (depth() == 32) {
    // The highlight came back compressed below 1.0 and above the knee.
    fx.SetFloat(kAmount, 100.0);
    corvane::World out = World(width, height);
    ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);
    EXPECT_LT(GetChannel(*out, 32, 0, 0, 1), 1.0);
    EXPECT_GT(GetChannel(*out, 32, 0, 0, 1), 0.8);
  }
}

TEST_P(ToneMapDepthTest, AlphaIsTheInputsWhateverTheEngineWrote) {
  corvane::EffectInstance& fx = ToneMap();
  // A middle amount makes any mixing of alpha visible. In 8 bits an alpha of 77 blended with the
  // hook's 0xC3, which is 195, would come out as 136 and not 77.
  fx.SetFloat(kAmount, 50.0);
  const int32_t width = 5;
  corvane::World in = World(width, 1);
  FillPattern(*in, depth(), 8);
  std::vector<double> alphas = {0, 1, 77, WhiteOf(depth()), WhiteOf(depth()) / 3};
  // Float alpha may be negative, above 1 or NaN, and has to pass through without clamping or
  // arithmetic.
  if (depth() == 32) alphas = {-2.0, std::numeric_limits<double>::quiet_NaN(), 5.5, 0.0, 0.25};
  for (int32_t x = 0; x < width; ++x) SetChannel(*in, depth(), x, 0, 0, alphas[std::size_t(x)]);
  const std::size_t channel = ChannelBytes();
  spy().hooks().after_apply = [channel](const ApplyCall& call) {
    auto* p = static_cast<uint8_t*>(call.destination);
    for (uint32_t i = 0; i < call.count; ++i) std::memset(p + std::size_t(i) * 4 * channel, 0xC3, channel);
  };
  corvane::World out = World(width, 1);
  ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);
  for (int32_t x = 0; x < width; ++x) {
    const auto* a = static_cast<const uint8_t*>(in->data) + std::size_t(x) * 4 * channel;
    const auto* b = static_cast<const uint8_t*>(out->data) + std::size_t(x) * 4 * channel;
    // Bytes are compared because NaN is unequal to itself, so a comparison of values would fail
    // even for a perfect copy.
    EXPECT_EQ(std::memcmp(a, b, channel), 0) << "pixel " << x;
  }
}

// One channel's blend: s from the input, d as the HDR stage gave it, and the result.
struct BlendCase {
  // Decides the unit of s, d and expected: 0 to 255 in 8 bits, 0 to 32768 for black to white in 16
  // bits, plain numbers in float. The double fields hold all of these exactly.
  int depth;
  // In percent, as the slider takes it, so 50 means a blend factor of 0.5.
  double amount;
  double s, d, expected;
};

void PrintTo(const BlendCase& c, std::ostream* os) {
  *os << "{depth " << c.depth << ", amount " << c.amount << ", s " << c.s << ", d " << c.d << " -> " << c.expected << "}";
}

// One parameter is one render, with one pixel per case. All cases of a vector must share depth and
// amount, since the test takes both from the first, and a vector must not be empty.
class ToneMapBlendTest : public ToneMapTest, public ::testing::WithParamInterface<std::vector<BlendCase>> {};

TEST_P(ToneMapBlendTest, BlendFollowsTheIntegerArithmeticOfEachDepth) {
  const std::vector<BlendCase>& cases = GetParam();
  const int depth = cases[0].depth;
  corvane::EffectInstance& fx = ToneMap();
  fx.SetFloat(kAmount, cases[0].amount);
  const int32_t width = int32_t(cases.size());
  corvane::World in = NewWorld(width, 2, depth);
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      SetChannel(*in, depth, x, y, 0, WhiteOf(depth));
      // All three colour channels get the same s, and the hook below gives them the same d, so a
      // channel treated differently from its neighbours shows up.
      for (int c = 1; c < 4; ++c) SetChannel(*in, depth, x, y, c, cases[std::size_t(x)].s);
    }
  }
  // The real HDR result is overwritten with d, which makes the blend the only thing under test.
  // The hook need not know which row it is in because both rows hold the same cases.
  InjectHDRResult([&](const ApplyCall& call) {
    PF_EffectWorld row = ResultRow(call);
    for (int32_t x = 0; x < row.width; ++x) {
      for (int c = 1; c < 4; ++c) SetChannel(row, depth, x, 0, c, cases[std::size_t(x)].d);
    }
  });
  corvane::World out = NewWorld(width, 2, depth);
  ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const BlendCase& c = cases[std::size_t(x)];
      for (int ch = 1; ch < 4; ++ch) {
        EXPECT_EQ(GetChannel(*out, depth, x, y, ch), c.expected)
            << "depth " << depth << " amount " << c.amount << " s " << c.s << " d " << c.d;
      }
      // The hook leaves alpha alone, so white can only be right here if the effect kept or
      // restored the input's alpha.
      EXPECT_EQ(GetChannel(*out, depth, x, y, 0), WhiteOf(depth));
    }
  }
}

// Each step is stored in its own float so that it is rounded separately; written as one expression
// it could be fused into a multiply-add with another last bit. Even at amount 1 the result may
// differ from d: with s = 1e30 and d = 1 the difference rounds to -1e30 and the sum is 0.
float FloatBlend(float s, float d, float amount) {
  const float difference = d - s;
  const float scaled = difference * amount;
  return scaled + s;
}

INSTANTIATE_TEST_SUITE_P(
    Weights, ToneMapBlendTest,
    ::testing::Values(
        // 8 bits, amount 50: weight 127 (127.5 truncated), t = (d - s) * w + 128, s + ((t + (t >> 8)) >> 8).
        std::vector<BlendCase>{{8, 50, 0, 255, 127},
                               {8, 50, 100, 200, 150},
                               {8, 50, 200, 100, 150},    // negative difference, arithmetic shifts
                               {8, 50, 255, 0, 128},
                               {8, 50, 1, 0, 1},
                               {8, 50, 77, 77, 77}},
        // 8 bits, amount 100: weight 255 gives the HDR result itself.
        std::vector<BlendCase>{{8, 100, 0, 255, 255}, {8, 100, 255, 0, 0}, {8, 100, 10, 250, 250},
                               {8, 100, 250, 3, 3}},
        // 8 bits, amount 25.3: weight 64 (64.515 truncated).
        std::vector<BlendCase>{{8, 25.3, 0, 255, 64}, {8, 25.3, 255, 0, 191}},
        // 16 bits, amount 50: weight 16384, s + (((d - s) * w) >> 15).
        std::vector<BlendCase>{{16, 50, 0, 32768, 16384},
                               {16, 50, 30000, 10001, 20000},   // -9999.5 rounds down
                               {16, 50, 1, 0, 0},
                               {16, 50, 32768, 0, 16384},
                               {16, 50, 12345, 12345, 12345}},
        // 16 bits, amount 100: weight 32768 gives the HDR result itself.
        std::vector<BlendCase>{{16, 100, 0, 32768, 32768}, {16, 100, 32768, 1, 1}, {16, 100, 500, 499, 499}},
        // Float: (d - s) * amount + s in single precision.
        std::vector<BlendCase>{{32, 50, 0.2, 1.0, FloatBlend(0.2f, 1.0f, 0.5f)},
                               {32, 50, 4.0, 0.9, FloatBlend(4.0f, 0.9f, 0.5f)},
                               {32, 50, -0.5, 0.25, FloatBlend(-0.5f, 0.25f, 0.5f)}},
        std::vector<BlendCase>{{32, 100, 0.3, 0.7, FloatBlend(0.3f, 0.7f, 1.0f)},
                               {32, 100, 1e-8, 0.1, FloatBlend(1e-8f, 0.1f, 1.0f)}}),
    [](const ::testing::TestParamInfo<std::vector<BlendCase>>& info) {
      // Depth and amount of the first case stand for the whole vector, which is sound only because
      // its cases share them.
      const BlendCase& first = info.param.front();
      // Amount 12.5 reads "12_5"; whole amounts have no fraction.
      const int tenths = int(std::lround(first.amount * 10.0));
      // Test names may hold only letters, digits and underscores, hence no decimal point: 25.3
      // becomes 253 tenths and then Depth8Amount25_3. Names must also be unique, so two vectors
      // with equal depth and amount to one decimal cannot stand in the same suite.
      std::ostringstream name;
      name << "Depth" << first.depth << "Amount" << tenths / 10;
      if (tenths % 10 != 0) name << "_" << tenths % 10;
      return name.str();
    });

// The blend of one channel as written for each depth, with the weight taken from amount as the
// effect takes it; rows of every width must give exactly this for every pixel.
double ScalarBlend(int depth, double percent, double s, double d) {
  // The percentage is narrowed to float before the division, because a weight computed in double
  // could fall on the other side of a whole number when it is truncated below.
  const float amount = float(percent) / 100.0f;
  auto low_bits = [](float value, uint32_t mask) {
    // Converting a float outside the range of int64_t is undefined, so NaN, infinities and values
    // near 2^63 give weight 0. The percentages used here stay far below that.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18f) return int32_t(0);
    // Truncates toward zero and keeps the low bits only: 25.3 percent in 8 bits is 64.515, so the
    // weight is 64.
    return int32_t(uint32_t(uint64_t(int64_t(value))) & mask);
  };
  if (depth == 8) {
    // Adding 128 and then folding t >> 8 back in divides by 255 with rounding, without a division.
    // For s = 200, d = 100 and weight 127, t is -12572, t >> 8 is -50, and (-12572 - 50) >> 8 is
    // -50 again, which gives 150.
    const int32_t t = (int32_t(d) - int32_t(s)) * low_bits(amount * 255.0f, 0xFFu) + 128;
    return uint8_t(int32_t(s) + ((t + (t >> 8)) >> 8));
  }
  if (depth == 16) {
    // The product is formed in 64 bits and then narrowed. The largest one here, 65535 * 32768 =
    // 2147450880, still fits int32_t.
    const int32_t product = int32_t(int64_t(int32_t(d) - int32_t(s)) * low_bits(amount * 32768.0f, 0xFFFFu));
    // The shift rounds toward minus infinity, so a falling value loses the half: s = 1, d = 0 at
    // weight 16384 gives -16384 >> 15 = -1 and a result of 0, not 1.
    return uint16_t(int32_t(s) + (product >> 15));
  }
  return FloatBlend(float(s), float(d), amount);
}

// Pairs (input, HDR result) at the edges of each depth: equal values, both ends, negative and
// positive differences of every size, and in float values outside [0, 1], infinities and NaN.
std::vector<std::pair<double, double>> EdgePairs(int depth) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (depth == 8) return {{0, 0}, {0, 255}, {255, 0}, {255, 255}, {1, 0}, {0, 1}, {128, 127}, {127, 128},
                          {200, 3}, {3, 200}, {77, 77}, {254, 255}};
  // White is 32768 in these tests, but the channel can store up to 65535. The pairs with 65535
  // push the difference, and with it the product, to its limits.
  if (depth == 16) return {{0, 0}, {0, 32768}, {32768, 0}, {32768, 32768}, {1, 0}, {0, 1}, {65535, 0},
                           {0, 65535}, {65535, 65535}, {30000, 10001}, {10001, 30000}, {16384, 16385}};
  // Here s = 1e-8 loses nearly all its digits next to 0.1, and the infinite and NaN pairs check
  // that the effect follows the arithmetic and does not clamp or special-case them.
  return {{0, 0}, {0, 1}, {1, 0}, {-0.5, 2.0}, {16.0, 0.9}, {1e-8, 0.1}, {-3.0, -7.0}, {0.3, inf},
          {inf, 0.3}, {-inf, inf}, {nan, 0.5}, {0.5, nan}, {1e30, -1e30}};
}

// Rows long enough for the blend's wide steps and a remainder, at weights 0, in between and the
// largest: every channel equals the scalar formula, alpha is the input's whatever the engine wrote.
TEST_P(ToneMapDepthTest, EveryPixelOfLongRowsBlendsAsTheScalarFormula) {
  corvane::EffectInstance& fx = ToneMap();
  const std::vector<std::pair<double, double>> pairs = EdgePairs(depth());
  // Always three pixels more than a multiple of four: 12 integer pairs give 51 and 13 float pairs
  // give 55, so the code for the remainder has work to do in each depth.
  const int32_t width = 4 * int32_t(pairs.size()) + 3;
  // Channel c of pixel x takes pair (x + c) of the table, so every pair meets every lane.
  auto pair_of = [&](int32_t x, int c) { return pairs[std::size_t(x + c) % pairs.size()]; };
  corvane::World in = World(width, 2);
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // Some float alphas are NaN, which a round trip through arithmetic might alter. The others
      // stay below 250 so that they fit an 8-bit channel as well.
      SetChannel(*in, depth(), x, y, 0, depth() == 32 && x % 5 == 1 ? std::numeric_limits<double>::quiet_NaN()
                                                                    : double((x * 37) % 250));
      for (int c = 1; c < 4; ++c) SetChannel(*in, depth(), x, y, c, pair_of(x, c).first);
    }
  }
  InjectHDRResult([&](const ApplyCall& call) {
    PF_EffectWorld row = ResultRow(call);
    for (int32_t x = 0; x < row.width; ++x) {
      SetChannel(row, depth(), x, 0, 0, 99);   // the engine may leave anything in alpha
      for (int c = 1; c < 4; ++c) SetChannel(row, depth(), x, 0, c, pair_of(x, c).second);
    }
  });
  // Near the ends the depths part ways. In 8 bits 0.1 percent truncates to weight 0 while 16 bits
  // gets 32, and 99.9 percent gives 254, one short of the full weight.
  for (double percent : {0.0, 0.1, 25.3, 50.0, 99.9, 100.0}) {
    SCOPED_TRACE("amount " + std::to_string(percent));
    fx.SetFloat(kAmount, percent);
    corvane::World out = World(width, 2);
    ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);
    const std::size_t channel = ChannelBytes();
    for (int32_t y = 0; y < 2; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        // This offset holds for the input only; the output's is worked out from its own rowbytes,
        // which need not be the same.
        const std::size_t offset = std::size_t(y) * std::size_t(in->rowbytes) + std::size_t(x) * 4 * channel;
        EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(in->data) + offset,
                              static_cast<const uint8_t*>(out->data) + std::size_t(y) * std::size_t(out->rowbytes) +
                                  std::size_t(x) * 4 * channel,
                              channel),
                  0)
            << "alpha of pixel " << x;
        for (int c = 1; c < 4; ++c) {
          const auto [s, d] = pair_of(x, c);
          const double expected = ScalarBlend(depth(), percent, s, d);
          const double got = GetChannel(*out, depth(), x, y, c);
          // NaN is expected even at amount 0: for s = 0.3 and d = infinity the difference is
          // infinite, infinity times 0 is NaN, and adding s keeps it. Such results need isnan
          // because equality with NaN always fails.
          if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(got)) << "pixel " << x << " channel " << c << " s " << s << " d " << d;
          } else {
            EXPECT_EQ(got, expected) << "pixel " << x << " channel " << c << " s " << s << " d " << d;
          }
        }
      }
    }
  }
}

TEST_P(ToneMapDepthTest, EmptyOutputStillMakesAndReleasesEverything) {
  corvane::EffectInstance& fx = ToneMap();
  // With height 0 the row loop has nothing to do, yet profiles and transforms are made ahead of it
  // and have to be released all the same.
  corvane::World in = World(4, 0);
  corvane::World out = World(4, 0);
  ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);
  EXPECT_EQ(spy().Calls("MakeLinearRGB"), 1);
  EXPECT_EQ(spy().Calls("MakeColorTransform"), 1);
  EXPECT_EQ(spy().Calls("MakeHDRTransform"), 1);
  EXPECT_EQ(spy().Calls("ApplyTransform"), 0);
  const corvane::LiveCounts live = host().Live();
  EXPECT_EQ(live.worlds, 2u) << "only the test's own worlds\n" << host().Describe();
  EXPECT_EQ(live.engine_objects, 0u) << host().Describe();
  EXPECT_EQ(live.suites, 0u) << host().Describe();
  EXPECT_EQ(live.color_profiles, 0u) << host().Describe();
}

TEST_P(ToneMapDepthTest, ProgressThatStopsEndsTheRenderAndLeavesLaterRows) {
  corvane::EffectInstance& fx = ToneMap();
  const int32_t width = 3, height = 6;
  corvane::World in = World(width, height);
  FillPattern(*in, depth(), 2);
  corvane::World out = World(width, height);
  // A known fill tells rows the render never reached from rows it wrote.
  FillBytes(*out, depth(), 0x4E);
  host().faults().progress_by = corvane::HostFaults::ProgressBy::Total;
  host().faults().progress_at = 2;
  host().faults().progress_code = Err_Cancelled;
  EXPECT_EQ(fx.Render(*in, *out), Err_Cancelled);
  host().ResetFaults();
  // Six apply calls are three complete rows of two stages each, so the render stops between rows
  // and rows 3 to 5 keep their fill.
  EXPECT_EQ(spy().Calls("ApplyTransform"), 6);
  const std::size_t row_bytes = std::size_t(width) * 4 * ChannelBytes();
  for (int32_t y = 3; y < height; ++y) {
    const auto* p = static_cast<const uint8_t*>(out->data) + std::ptrdiff_t(y) * out->rowbytes;
    EXPECT_EQ(std::vector<uint8_t>(p, p + row_bytes), std::vector<uint8_t>(row_bytes, 0x4E)) << "row " << y;
  }
  EXPECT_EQ(host().Live().worlds, 2u) << host().Describe();
  EXPECT_EQ(host().Live().engine_objects, 0u) << host().Describe();
}

TEST_P(ToneMapDepthTest, NullFirstTransformFailsInIntegerDepthsAndFeedsTheInputInFloat) {
  corvane::EffectInstance& fx = ToneMap();
  corvane::World in = World(4, 2);
  FillPattern(*in, depth(), 4);
  corvane::World out = World(4, 2);
  FillBytes(*out, depth(), 0x19);
  // The engine reports no failure here but hands back a null transform for the first stage, which
  // the effect has to judge by depth.
  spy().hooks().null_color_transform = true;
  host().ClearErrorLog();
  const PF_Err err = fx.Render(*in, *out);
  spy().hooks().null_color_transform = false;
  if (depth() == 32) {
    EXPECT_EQ(err, PF_Err_NONE);
    // Two rows and two calls: the first stage is skipped, and the HDR stage reads the input
    // directly, which is possible because a float input already has the layout that stage expects.
    ASSERT_EQ(spy().applies().size(), 2u);
    EXPECT_EQ(spy().applies()[0].source, in->data);
    EXPECT_EQ(spy().applies()[0].source_layout, kKRO_Layout_ARGBFloat);
  } else {
    EXPECT_EQ(err, PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_FALSE(host().ErrorLog().empty());
    EXPECT_EQ(spy().Calls("ApplyTransform"), 0);
    // Nothing may be written before the error: 4 by 2 pixels of four channels, so 64 bytes in 16
    // bits, all still at the fill value.
    EXPECT_EQ(PixelBytes(*out, depth()), std::vector<uint8_t>(4 * 2 * 4 * ChannelBytes(), 0x19));
  }
  EXPECT_EQ(host().Live().engine_objects, 0u) << host().Describe();
  EXPECT_EQ(host().Live().worlds, 2u) << host().Describe();
}

TEST_P(ToneMapDepthTest, FailuresReleaseEverythingMadeSoFar) {
  struct Case {
    const char* name;
    const char* method;   // engine proc to fail, or null
    // Counted from 1 within one method. Apply calls alternate between the stages, so 2 is the HDR
    // stage of row 0 and 3 the first stage of row 1.
    int call;
    PF_Err expected;
  };
  // Engine failures all surface as the same internal error and are logged, whereas the host's
  // refusal to allocate the float row comes back with its own code, 61.
  const Case cases[] = {
      {"linear variant", "MakeLinearRGB", 1, PF_Err_INTERNAL_STRUCT_DAMAGED},
      {"first transform", "MakeColorTransform", 1, PF_Err_INTERNAL_STRUCT_DAMAGED},
      {"HDR transform", "MakeHDRTransform", 1, PF_Err_INTERNAL_STRUCT_DAMAGED},
      {"first stage of row 1", "ApplyTransform", 3, PF_Err_INTERNAL_STRUCT_DAMAGED},
      {"HDR stage of row 0", "ApplyTransform", 2, PF_Err_INTERNAL_STRUCT_DAMAGED},
      {"reference of the working space", "ReferenceProfile", 1, PF_Err_INTERNAL_STRUCT_DAMAGED},
      {"float row", nullptr, 0, PF_Err(61)},
  };
  corvane::EffectInstance& fx = ToneMap();
  corvane::World in = World(3, 3);
  FillPattern(*in, depth(), 5);
  // One instance runs all the cases in turn, so a failed render must also leave it able to start
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::World out = World(3, 3);
    spy().Clear();
    host().ClearErrorLog();
    if (c.method) {
      spy().hooks().fail_at = {{c.method, {c.call, kKRO_Err_Internal}}};
    } else {
      // Set only now, after both worlds of the test have been made, so that the allocation that
      // fails is the effect's own.
      host().faults().new_world_error = PF_Err(61);
    }
    EXPECT_EQ(fx.Render(*in, *out), c.expected);
    spy().hooks().fail_at.clear();
    host().faults().new_world_error = PF_Err_NONE;
    if (c.expected == PF_Err_INTERNAL_STRUCT_DAMAGED) {
      EXPECT_FALSE(host().ErrorLog().empty());
    }
    const corvane::LiveCounts live = host().Live();
    // Two worlds remain, the test's in and out. A third would be a float row left behind on the
    // error path.
    EXPECT_EQ(live.worlds, 2u) << host().Describe();
    EXPECT_EQ(live.engine_objects, 0u) << host().Describe();
    EXPECT_EQ(live.suites, 0u) << host().Describe();
    EXPECT_EQ(live.color_profiles, 0u) << host().Describe();
    EXPECT_EQ(live.och_profiles, 0u) << host().Describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, ToneMapDepthTest, ::testing::Values(8, 16, 32),
                         [](const ::testing::TestParamInfo<int>& info) { return "Depth" + std::to_string(info.param); });

// The working space the effect renders in, and the host failures on the way to it.
TEST_F(ToneMapTest, WorkingSpaceIsTheCompositionsOrTheDefaultOfItsGamma) {
  struct Case {
    const char* name;
    const char* working_space;   // none when null
    OCH_KRO_WorkingGamma gamma;
    std::u16string expected;
  };
  // The gamma matters only when the composition has no working space: the first case sets both and
  // gets Display P3.
  const Case cases[] = {
      {"working space set", kDisplayP3, OCH_KRO_WorkingGamma_2_2, u"Display P3"},
      {"none, gamma 2.2", nullptr, OCH_KRO_WorkingGamma_2_2, u"sRGB IEC61966-2.1"},
      {"none, gamma 2.4", nullptr, OCH_KRO_WorkingGamma_2_4, u"Rec. ITU-R BT.709 (gamma 2.4)"},
  };
  corvane::EffectInstance& fx = ToneMap();
  corvane::World in = NewWorld(2, 1, 32);
  corvane::World out = NewWorld(2, 1, 32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::ColorSettings settings;
    // A null pointer must not be turned into a string, so for those cases the field is left unset.
    if (c.working_space != nullptr) settings.working_space = c.working_space;
    settings.working_gamma = c.gamma;
    fx.layer().composition().SetSettings(settings);
    // The records are emptied for each case, so that exactly one linear profile can be expected
    // and index 0 belongs to this render.
    spy().Clear();
    ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);
    ASSERT_EQ(spy().linears().size(), 1u);
    EXPECT_EQ(spy().linears()[0].source_name, c.expected);
    // The HDR stage has to end in the space the first stage started from, whichever way that space
    // was chosen.
    EXPECT_EQ(spy().hdr_transforms().at(0).destination_name, c.expected);
    EXPECT_EQ(host().Live().color_profiles, 0u) << host().Describe();
    EXPECT_EQ(host().Live().och_profiles, 0u) << host().Describe();
  }
}

TEST_F(ToneMapTest, HostFailuresOnTheWayToTheWorkingSpaceAreTheResult) {
  struct Case {
    const char* name;
    std::function<void(corvane::HostFaults&)> set;
    PF_Err expected;
  };
  // Errors from a host query, 71 to 73, are returned as they are. A suite that cannot be had gives
  // a fixed code that depends on the suite, and the color settings suite has one of its own.
  const Case cases[] = {
      {"layer of the effect", [](corvane::HostFaults& f) { f.effect_layer_error = 71; }, 71},
      {"composition of the layer", [](corvane::HostFaults& f) { f.layer_comp_error = 72; }, 72},
      {"working-space query", [](corvane::HostFaults& f) { f.color_settings_error = 73; }, 73},
      {"no interface suite", [](corvane::HostFaults& f) { f.missing_suites = {kPFInterfaceSuiteName}; },
       PF_Err_BAD_CALLBACK_PARAM},
      {"no layer suite", [](corvane::HostFaults& f) { f.missing_suites = {kLayerSuiteName}; },
       PF_Err_BAD_CALLBACK_PARAM},
      {"no color settings suite", [](corvane::HostFaults& f) { f.missing_suites = {kColorSettingsSuiteName}; },
       Err_SuiteMissing},
      {"color settings suite with an error",
       [](corvane::HostFaults& f) { f.suite_error_with_pointer = {{kColorSettingsSuiteName, 5}}; },
       Err_SuiteMissing},
  };
  corvane::EffectInstance& fx = ToneMap();
  fx.layer().composition().SetSettings({std::string(kDisplayP3), OCH_KRO_WorkingGamma_2_2, true});
  corvane::World in = NewWorld(2, 2, 16);
  corvane::World out = NewWorld(2, 2, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spy().Clear();
    c.set(host().faults());
    EXPECT_EQ(fx.Render(*in, *out), c.expected);
    // Faults are lifted before the next case, so that each render meets a single failure.
    host().ResetFaults();
    // The working space is resolved before any engine work, so a failure on the way must not reach
    // even the first engine object.
    EXPECT_EQ(spy().Calls("MakeLinearRGB"), 0);
    const corvane::LiveCounts live = host().Live();
    EXPECT_EQ(live.suites, 0u) << host().Describe();
    EXPECT_EQ(live.color_profiles, 0u) << host().Describe();
    EXPECT_EQ(live.engine_objects, 0u) << host().Describe();
    EXPECT_EQ(live.misuses, 0u) << host().Describe();
  }
}

// An acquisition of "PF Color Settings Suite" that reports an error acquired nothing, even when the host
// filled the pointer: the module gives nothing back.
TEST_F(ToneMapTest, AColorSettingsSuiteThatCameWithAnErrorIsNotReleased) {
  corvane::EffectInstance& fx = ToneMap();
  fx.layer().composition().SetSettings({std::string(kDisplayP3), OCH_KRO_WorkingGamma_2_2, true});
  corvane::World in = NewWorld(2, 2, 16);
  corvane::World out = NewWorld(2, 2, 16);
  // The acquisition returns error 5 and still fills the pointer, so a check of the pointer alone
  // would take the suite as acquired.
  host().faults().suite_error_with_pointer = {{kColorSettingsSuiteName, 5}};
  // The log is emptied so that the search below sees only the calls of this render.
  host().ClearCallLog();
  EXPECT_EQ(fx.Render(*in, *out), Err_SuiteMissing);
  host().ResetFaults();
  for (const std::string& call : host().CallLog()) {
    EXPECT_EQ(call.find("ReleaseSuite name=" + std::string(kColorSettingsSuiteName)), std::string::npos) << call;
  }
  EXPECT_EQ(host().Live().suites, 0u) << host().Describe();
}

TEST_F(ToneMapTest, ConverterWorkingSpaceSideUsesTheSameResolution) {
  corvane::EffectInstance& fx = Converter();
  // With no working space and gamma 2.4 the converter's transform must start from the same
  // fallback profile that the tone map uses, while its other side is the profile picked below.
  fx.layer().composition().SetSettings({std::nullopt, OCH_KRO_WorkingGamma_2_4, true});
  PickProfile(fx, false, kSRGB);
  corvane::World in = NewWorld(2, 1, 8);
  corvane::World out = NewWorld(2, 1, 8);
  ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);
  EXPECT_EQ(spy().transforms().at(0).source_name, u"Rec. ITU-R BT.709 (gamma 2.4)");
  EXPECT_EQ(spy().transforms().at(0).destination_name, u"sRGB IEC61966-2.1");
}

}  // namespace
}  // namespace render_test
