// The converter's per-depth conversion: profiles from every kind of choice, the options handed to the
// engine, the rows converted and the alpha kept, with every engine handle given back on every path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "plugin/GlobalData.h"
#include "tests/render/RenderFixture.h"

namespace render_test {
namespace {

// The test parameter is the channel depth in bits, so each test below runs at 8, 16 and 32. Pixels
// have four channels with alpha first, which the byte helpers rely on.
class ConvertPixelsTest : public RenderTest, public ::testing::WithParamInterface<int> {
 protected:
  int depth() const { return GetParam(); }
  corvane::World World(int32_t width, int32_t height) { return NewWorld(width, height, depth()); }
  std::size_t ChannelBytes() const { return depth() == 8 ? 1 : depth() == 16 ? 2 : 4; }

  // The bytes of the alpha channel of every pixel.
  std::vector<uint8_t> AlphaBytes(const PF_EffectWorld& world) {
    std::vector<uint8_t> bytes;
    for (int32_t y = 0; y < world.height; ++y) {
      for (int32_t x = 0; x < world.width; ++x) {
        // Rows are stepped by rowbytes because they may be padded, pixels by four channels. At
        // depth 16, pixel 3 starts 3 * 4 * 2 = 24 bytes into its row, and its first channel is the
        // alpha.
        const auto* p = static_cast<const uint8_t*>(world.data) + std::ptrdiff_t(y) * world.rowbytes +
                        std::size_t(x) * 4 * ChannelBytes();
        // Raw bytes are collected instead of numbers, so NaNs and negative zero are compared bit
        // for bit.
        bytes.insert(bytes.end(), p, p + ChannelBytes());
      }
    }
    return bytes;
  }

  // The bytes of one row's pixels.
  std::vector<uint8_t> RowBytes(const PF_EffectWorld& world, int32_t y) {
    const auto* p = static_cast<const uint8_t*>(world.data) + std::ptrdiff_t(y) * world.rowbytes;
    // The range ends after the last pixel, so padding bytes never take part in a comparison.
    return std::vector<uint8_t>(p, p + std::size_t(world.width) * 4 * ChannelBytes());
  }

  // After every apply, the engine's alpha is replaced by bytes no input holds.
  void GarbleEngineAlpha() {
    const std::size_t channel = ChannelBytes();
    // The channel size is captured by value because the hook outlives this call. It stays
    // installed for later renders and touches only the first channel of the pixels that the apply
    // covered.
    spy().hooks().after_apply = [channel](const ApplyCall& call) {
      auto* p = static_cast<uint8_t*>(call.destination);
      for (uint32_t i = 0; i < call.count; ++i) std::memset(p + std::size_t(i) * 4 * channel, 0xA7, channel);
    };
  }

  // Runs one render with these default options and returns the options the engine got.
  _t_KRO_Options OptionsFor(corvane::EffectInstance& fx, const _t_KRO_Options& defaults) {
    OverrideDefaultOptions(defaults);
    corvane::World in = World(2, 2);
    corvane::World out = World(2, 2);
    // Cleared so that the transform at index 0 and all the applies below belong to this one
    // render.
    spy().Clear();
    EXPECT_EQ(fx.Render(*in, *out), PF_Err_NONE);
    // The override is removed before the checks, so the early return below cannot leave it active
    // for a later render.
    OverrideDefaultOptions(std::nullopt);
    EXPECT_EQ(spy().transforms().size(), 1u);
    // The size check above does not stop the function, so an empty list must be caught before
    // index 0 is read. The caller then compares against a zeroed struct.
    if (spy().transforms().empty()) return {};
    const _t_KRO_Options used = spy().transforms()[0].options;
    for (const ApplyCall& call : spy().applies()) {
      // Compares the whole struct, including slots beyond count, so the applies must get the same
      // bytes as the transform.
      EXPECT_EQ(std::memcmp(&call.options, &used, sizeof used), 0) << "apply got other options than the transform";
    }
    return used;
  }
};

// Fills the pairs from the front and leaves the remaining slots zero. The list has to fit the
// pairs array, as must any pair a test appends afterwards.
_t_KRO_Options Options(std::initializer_list<_t_KRO_Options::Pair> pairs) {
  _t_KRO_Options options{};
  for (const auto& pair : pairs) options.pairs[options.count++] = pair;
  return options;
}

std::string Show(const _t_KRO_Options& options) {
  std::ostringstream text;
  text << "count " << options.count << ":";
  // The limit of ten keeps a wrong count from reading past the pairs, while the count itself is
  // still printed as it was received.
  for (uint32_t i = 0; i < options.count && i < 10; ++i) {
    text << " " << options.pairs[i].selector << "=" << options.pairs[i].value;
  }
  return text.str();
}

// Order matters: pairs are compared slot by slot, so the same pairs in another order count as
// different. Slots beyond count are ignored.
bool SameOptions(const _t_KRO_Options& a, const _t_KRO_Options& b) {
  if (a.count != b.count) return false;
  for (uint32_t i = 0; i < a.count && i < 10; ++i) {
    if (a.pairs[i].selector != b.pairs[i].selector || a.pairs[i].value != b.pairs[i].value) return false;
  }
  return true;
}

constexpr uint32_t kRndr = kKRO_Option_SceneReferred;
constexpr uint32_t kBpc = kKRO_Option_BlackPointCompensation;
// A selector the converter has no setting for. Pairs carrying it must pass through with their
// place and value unchanged.
constexpr uint32_t kOther = KRO_FourCC("abcd");

TEST_P(ConvertPixelsTest, MissingOrUntaggedGlobalDataLeavesTheOutputUntouched) {
  corvane::EffectInstance& fx = Converter();
  corvane::World in = World(5, 4);
  FillPattern(*in, depth(), 1);
  // The first round keeps the handle and changes the tag, the second takes the handle away. Both
  // must end the same way.
  for (bool null_handle : {false, true}) {
    SCOPED_TRACE(null_handle ? "no global data" : "another tag");
    corvane::World out = World(5, 4);
    FillBytes(*out, depth(), 0x3D);
    const std::vector<uint8_t> before = PixelBytes(*out, depth());

    // The handle and its block are remembered so that both can be put back whichever of the two
    // was changed.
    HostHandle global = fx.effect().global_data;
    auto* block = static_cast<GlobalDataBlock*>(*global);
    if (null_handle) {
      fx.effect().global_data = nullptr;
    } else {
      block->tag = 0x12345678;
    }
    spy().Clear();
    const PF_Err err = fx.Render(*in, *out);
    // Restored before the checks, so the next round starts from valid global data even when an
    // expectation fails.
    fx.effect().global_data = global;
    block->tag = kGlobalDataTag;

    // The render reports success although it did nothing: no transform is made and the output
    // keeps its fill bytes.
    EXPECT_EQ(err, PF_Err_NONE);
    EXPECT_EQ(PixelBytes(*out, depth()), before);
    EXPECT_EQ(spy().Calls("MakeColorTransform"), 0);
    EXPECT_EQ(host().Live().suites, 0u) << host().Describe();
  }
}

// Mode 1 keeps the default value, mode 2 writes 1 and mode 3 writes 0, as does the out-of-range
// mode 9. Only the first matching pair changes, and a missing pair is never added.
TEST_P(ConvertPixelsTest, SceneReferredPopupSetsOnlyTheFirstRndrPair) {
  struct Case {
    const char* name;
    _t_KRO_Options defaults;
    int32_t mode;
    _t_KRO_Options expected;   // before the black point pair is added
  };
  // The value 7 in the first case is neither on nor off, so it shows that the project mode passes
  // the value through instead of normalizing it to 0 or 1.
  const Case cases[] = {
      {"project setting", Options({{kRndr, 7}}), 1, Options({{kRndr, 7}})},
      {"on", Options({{kRndr, 0}}), 2, Options({{kRndr, 1}})},
      {"off", Options({{kRndr, 1}}), 3, Options({{kRndr, 0}})},
      {"no pair, project", Options({{kOther, 5}}), 1, Options({{kOther, 5}})},
      {"no pair, on", Options({{kOther, 5}}), 2, Options({{kOther, 5}})},
      {"no pair, off", Options({{kOther, 5}}), 3, Options({{kOther, 5}})},
      {"two pairs, on", Options({{kOther, 5}, {kRndr, 0}, {kRndr, 0}}), 2,
       Options({{kOther, 5}, {kRndr, 1}, {kRndr, 0}})},
      {"two pairs, off", Options({{kRndr, 1}, {kRndr, 1}}), 3, Options({{kRndr, 0}, {kRndr, 1}})},
      {"out-of-range mode", Options({{kRndr, 1}}), 9, Options({{kRndr, 0}})},
  };
  corvane::EffectInstance& fx = Converter();
  fx.SetCheckbox(PARAM_BLACK_POINT_COMPENSATION, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.SetPopup(PARAM_SCENE_REFERRED_COMPENSATION, c.mode);
    _t_KRO_Options expected = c.expected;
    // With the checkbox off, the converter still appends a black point pair of value 0. The first
    // case therefore expects two pairs, {kRndr, 7} followed by {kBpc, 0}.
    expected.pairs[expected.count++] = {kBpc, 0};
    const _t_KRO_Options used = OptionsFor(fx, c.defaults);
    EXPECT_TRUE(SameOptions(used, expected)) << Show(used) << " expected " << Show(expected);
  }
}

// Unlike the scene-referred pair, a missing black point pair is appended. When one exists, the
// first is overwritten in place and later duplicates keep their values.
TEST_P(ConvertPixelsTest, BlackPointCheckboxSetsOrAppendsTheBpcPair) {
  _t_KRO_Options full{};
  // Ten pairs with selectors kOther to kOther + 9 fill the array. None of them is the black point
  // selector, so the converter would have to append, finds no room and must leave the options as
  // they are.
  for (uint32_t i = 0; i < 10; ++i) full.pairs[full.count++] = {kOther + i, i};
  struct Case {
    const char* name;
    _t_KRO_Options defaults;
    bool on;
    _t_KRO_Options expected;
  };
  const Case cases[] = {
      {"appended on", Options({{kRndr, 1}}), true, Options({{kRndr, 1}, {kBpc, 1}})},
      {"appended off", Options({}), false, Options({{kBpc, 0}})},
      {"first pair set", Options({{kBpc, 0}, {kRndr, 1}, {kBpc, 0}}), true,
       Options({{kBpc, 1}, {kRndr, 1}, {kBpc, 0}})},
      {"first pair cleared", Options({{kRndr, 1}, {kBpc, 1}}), false, Options({{kRndr, 1}, {kBpc, 0}})},
      {"no room", full, true, full},
  };
  // The scene-referred popup keeps its initial setting here, so the kRndr pairs are expected back
  // with their default values.
  corvane::EffectInstance& fx = Converter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.SetCheckbox(PARAM_BLACK_POINT_COMPENSATION, c.on);
    const _t_KRO_Options used = OptionsFor(fx, c.defaults);
    EXPECT_TRUE(SameOptions(used, c.expected)) << Show(used) << " expected " << Show(c.expected);
  }
}

TEST_P(ConvertPixelsTest, ProjectSceneReferredSwitchReachesTheEngineUnderUseProjectSetting) {
  corvane::EffectInstance& fx = Converter();
  for (bool project_on : {true, false}) {
    // No override is set in this test, so the options come from the host's own function and have
    // to follow the composition's switch.
    fx.layer().composition().SetSettings({std::nullopt, OCH_KRO_WorkingGamma_2_2, project_on});
    corvane::World in = World(2, 1);
    corvane::World out = World(2, 1);
    spy().Clear();
    ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);
    // Checked access: a render that made no transform ends the test with an exception instead of
    // reading past an empty list.
    const _t_KRO_Options used = spy().transforms().at(0).options;
    bool found = false;
    for (uint32_t i = 0; i < used.count; ++i) {
      if (used.pairs[i].selector == kRndr) {
        EXPECT_EQ(used.pairs[i].value, project_on ? 1u : 0u);
        found = true;
        // Only the first pair with this selector counts, in line with the rule that the popup
        // changes only the first one.
        break;
      }
    }
    EXPECT_TRUE(found) << Show(used);
  }
}

TEST_P(ConvertPixelsTest, AlphaIsTheInputsBitForBitAndTransparentPixelsAreStillConverted) {
  corvane::EffectInstance& fx = Converter();
  PickProfile(fx, true, kSRGB);
  PickProfile(fx, false, kDisplayP3);
  // Rows shorter than the alpha pass's widest step, and rows of many steps and a remainder.
  for (const int32_t width : {int32_t(6), int32_t(67)}) {
    SCOPED_TRACE("width " + std::to_string(width));
    corvane::World in = World(width, 2);
    FillPattern(*in, depth(), 5);
    // Row 0: transparent pixels of strong colors; row 1: alpha values of every kind.
    std::vector<double> alphas;
    // Seven values repeated along row 1, so at width 67 pixel 66 gets alphas[66 % 7], which is
    // alphas[3]. Float depth adds negative, non-finite and very large alphas that a round trip
    // through arithmetic could alter.
    if (depth() == 32) {
      alphas = {-1.5, std::numeric_limits<double>::quiet_NaN(), 7.25, std::numeric_limits<double>::infinity(), -0.0,
                0.5, 1e30};
    } else {
      alphas = {0, 1, WhiteOf(depth()) / 2, WhiteOf(depth()) - 1, WhiteOf(depth()), 3, 2 * WhiteOf(depth()) - 1};
    }
    // Row 0 has zero alpha with channel 1 at full white level. A conversion that skipped
    // transparent pixels would leave that color as it was and fail the last check.
    for (int32_t x = 0; x < width; ++x) {
      SetChannel(*in, depth(), x, 0, 0, 0);
      SetChannel(*in, depth(), x, 0, 1, WhiteOf(depth()));
      SetChannel(*in, depth(), x, 1, 0, alphas[std::size_t(x) % alphas.size()]);
    }
    if (depth() == 32) {
      // A NaN with a payload of its own must come through unchanged as well.
      const uint32_t payload = 0x7FC01234u;
      // One row down and 16 bytes in is the alpha of pixel 1 in row 1, since a float pixel takes 4
      // * 4 bytes. The bits are copied in directly so that no float conversion can change the
      // payload.
      auto* p = static_cast<uint8_t*>(in->data) + in->rowbytes + 16;
      std::memcpy(p, &payload, 4);
    }
    corvane::World expected = World(width, 2);
    EngineConvert(kSRGB, kDisplayP3, *in, *expected, depth(), 1, true);

    // From here on each successful apply leaves 0xA7 bytes in the alpha. The output can match the
    // input only if the converter puts the alpha back after the engine has written the row.
    GarbleEngineAlpha();
    corvane::World out = World(width, 2);
    ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);
    EXPECT_EQ(AlphaBytes(*out), AlphaBytes(*in));
    EXPECT_EQ(PixelBytes(*out, depth()), PixelBytes(*expected, depth()));
    // The transparent red is converted like an opaque one: P3 red is less saturated than sRGB red.
    EXPECT_LT(GetChannel(*out, depth(), 0, 0, 1), WhiteOf(depth()));
  }
}

TEST_P(ConvertPixelsTest, EmptyWorldsStillBuildAndReleaseTheTransform) {
  struct Case {
    int32_t width, height;
    int applies;
  };
  // The engine is applied once per row, whatever the width. A 4x0 world needs no apply, while 0x3
  // gives three applies of zero pixels each.
  const Case cases[] = {{4, 0, 0}, {0, 3, 3}, {0, 0, 0}};
  corvane::EffectInstance& fx = Converter();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    corvane::World in = World(c.width, c.height);
    corvane::World out = World(c.width, c.height);
    spy().Clear();
    EXPECT_EQ(fx.Render(*in, *out), PF_Err_NONE);
    // The transform is built before the size matters, so even a 0x0 world makes one, and it has to
    // be released again.
    EXPECT_EQ(spy().Calls("MakeColorTransform"), 1);
    ASSERT_EQ(int(spy().applies().size()), c.applies);
    for (const ApplyCall& call : spy().applies()) EXPECT_EQ(call.count, 0u);
    EXPECT_EQ(host().Live().engine_objects, 0u) << host().Describe();
  }
}

// A row is finished, alpha included, before progress is reported. Stopping at row 5 therefore
// leaves rows 0 to 5 converted, which takes six applies, and rows 6 to 8 with their fill bytes.
TEST_P(ConvertPixelsTest, ProgressThatStopsAtRowFiveEndsTheRenderWithItsCode) {
  corvane::EffectInstance& fx = Converter();
  PickProfile(fx, true, kSRGB);
  PickProfile(fx, false, kDisplayP3);
  const int32_t width = 4, height = 9;
  corvane::World in = World(width, height);
  FillPattern(*in, depth(), 9);
  corvane::World expected = World(width, height);
  EngineConvert(kSRGB, kDisplayP3, *in, *expected, depth(), 1, true);

  // With the engine's alpha garbled, the comparison of row 5 also proves that its alpha was put
  // back before the render ended.
  GarbleEngineAlpha();
  corvane::World out = World(width, height);
  FillBytes(*out, depth(), 0x5C);
  // Every row has the same fill, so row 0 can stand for any row that was not written.
  const std::vector<uint8_t> untouched = RowBytes(*out, 0);
  host().faults().progress_by = corvane::HostFaults::ProgressBy::Total;
  host().faults().progress_at = 5;
  // A number of the test's own, so the check below shows that the host's code is passed through
  // and not replaced by one of the effect's errors.
  host().faults().progress_code = PF_Err(4321);
  EXPECT_EQ(fx.Render(*in, *out), 4321);
  host().ResetFaults();
  for (int32_t y = 0; y < height; ++y) {
    SCOPED_TRACE("row " + std::to_string(y));
    EXPECT_EQ(RowBytes(*out, y), y <= 5 ? RowBytes(*expected, y) : untouched);
  }
  EXPECT_EQ(spy().Calls("ApplyTransform"), 6);
  EXPECT_EQ(host().Live().engine_objects, 0u) << host().Describe();
}

// Slot 1 holds sRGB and slot 2 holds Display P3 in all cases, and only the choices change. Either
// side may use either slot, and both sides may share one.
TEST_P(ConvertPixelsTest, EmbeddedSlotsMayBeNamedByEitherSide) {
  struct Case {
    ProfileChoice input, output;
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {kChoiceEmbeddedSlot1, kChoiceEmbeddedSlot2, kSRGB, kDisplayP3},
      {kChoiceEmbeddedSlot2, kChoiceEmbeddedSlot1, kDisplayP3, kSRGB},
      {kChoiceEmbeddedSlot2, kChoiceEmbeddedSlot2, kDisplayP3, kDisplayP3},
      {kChoiceEmbeddedSlot1, kChoiceEmbeddedSlot1, kSRGB, kSRGB},
  };
  const std::vector<uint8_t> srgb = ProfileBytes(kSRGB);
  const std::vector<uint8_t> p3 = ProfileBytes(kDisplayP3);
  corvane::EffectInstance& fx = Converter();
  corvane::World in = World(7, 3);
  FillPattern(*in, depth(), 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " to " + c.to);
    InstallSequenceRecord(fx, c.input, c.output, srgb, p3);
    corvane::World expected = World(7, 3);
    EngineConvert(c.from, c.to, *in, *expected, depth(), 1, true);
    corvane::World out = World(7, 3);
    ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE) << fx.LastMessage();
    EXPECT_EQ(PixelBytes(*out, depth()), PixelBytes(*expected, depth()));
    EXPECT_EQ(host().Live().engine_objects, 0u) << host().Describe();
  }
}

// Sizes stored in the record cannot be taken at face value. A slot that is empty, or that reaches
// beyond the record, must end in an error with no row applied.
TEST_P(ConvertPixelsTest, EmptyOrDamagedEmbeddedSlotFailsTheRenderWithoutReadingPastTheRecord) {
  const std::vector<uint8_t> srgb = ProfileBytes(kSRGB);
  struct Case {
    const char* name;
    ProfileChoice input;
    std::vector<uint8_t> slot1;
    int32_t claimed_size1;
  };
  const Case cases[] = {
      {"slot 1 empty", kChoiceEmbeddedSlot1, {}, -1},
      {"slot 2 empty", kChoiceEmbeddedSlot2, srgb, -1},
      {"slot 1 longer than the record", kChoiceEmbeddedSlot1, srgb, int32_t(srgb.size() + 100000)},
      {"slot 2 behind an oversized slot 1", kChoiceEmbeddedSlot2, srgb, 0x7FFFFFF0},
  };
  corvane::EffectInstance& fx = Converter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallSequenceRecord(fx, c.input, kChoiceWorkingSpace, c.slot1, {}, 0, c.claimed_size1);
    corvane::World in = World(3, 2);
    corvane::World out = World(3, 2);
    FillBytes(*out, depth(), 0x21);
    // Emptied for each case, so an entry found after the render was written by that render.
    host().ClearErrorLog();
    spy().Clear();
    EXPECT_EQ(fx.Render(*in, *out), PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_FALSE(host().ErrorLog().empty());
    // The engine is asked for a buffer profile exactly once even for a bad slot, and the
    // conversion goes no further than that.
    EXPECT_EQ(spy().Calls("MakeBufferProfile"), 1);
    EXPECT_EQ(spy().Calls("ApplyTransform"), 0);
    // Six pixels of four channels: 24 bytes at depth 8 and 96 at depth 32, all still holding the
    // fill.
    EXPECT_EQ(PixelBytes(*out, depth()), std::vector<uint8_t>(3 * 2 * 4 * ChannelBytes(), 0x21));
    EXPECT_EQ(host().Live().engine_objects, 0u) << host().Describe();
  }
}

TEST_P(ConvertPixelsTest, ChoicesWithoutAProfileHandTheEngineNull) {
  // A catalogue index beyond the list and an unknown negative code name no profile; the engine decides.
  struct Case {
    ProfileChoice input;
  };
  const Case cases[] = {{100000}, {-4}, {-1000}};
  corvane::EffectInstance& fx = Converter();
  for (const Case& c : cases) {
    SCOPED_TRACE("choice " + std::to_string(c.input));
    InstallSequenceRecord(fx, c.input, kChoiceWorkingSpace, {}, {});
    corvane::World in = World(3, 2);
    corvane::World out = World(3, 2);
    spy().Clear();
    const PF_Err err = fx.Render(*in, *out);
    ASSERT_EQ(spy().transforms().size(), 1u);
    // The side without a profile reaches the engine as null, while the working space on the other
    // side must still be a real profile.
    EXPECT_EQ(spy().transforms()[0].source, nullptr);
    EXPECT_NE(spy().transforms()[0].destination, nullptr);
    EXPECT_EQ(spy().Calls("ProfileFromDescription") + spy().Calls("MakeBufferProfile"), 0);
    // Success and failure are both accepted, since the outcome is up to the engine. If it fails,
    // only this one code may come back.
    if (err != PF_Err_NONE) {
      EXPECT_EQ(err, PF_Err_INTERNAL_STRUCT_DAMAGED);
    }
    EXPECT_EQ(host().Live().engine_objects, 0u) << host().Describe();
  }
}

TEST_P(ConvertPixelsTest, BothSidesOnTheWorkingSpaceStillApplyTheTransform) {
  corvane::EffectInstance& fx = Converter();
  const int32_t height = 4;
  corvane::World in = World(5, height);
  FillPattern(*in, depth(), 4);
  corvane::World out = World(5, height);
  spy().Clear();
  ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);
  ASSERT_EQ(spy().transforms().size(), 1u);
  // With no profile picked, both sides use the working space, which is sRGB here. Equal profiles
  // do not shortcut the conversion: each of the four rows still goes through the engine.
  EXPECT_EQ(spy().transforms()[0].source_name, u"sRGB IEC61966-2.1");
  EXPECT_EQ(spy().transforms()[0].destination_name, u"sRGB IEC61966-2.1");
  EXPECT_EQ(spy().Calls("ApplyTransform"), height);
  // The same profile on both sides: every channel comes back (nearly) as it went in.
  const double tolerance = depth() == 32 ? 1e-4 : 1.0;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < 5; ++x) {
      for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(GetChannel(*out, depth(), x, y, c), GetChannel(*in, depth(), x, y, c), tolerance);
      }
    }
  }
}

TEST_P(ConvertPixelsTest, LinearizeMakesTheTransformUseTheLinearVariants) {
  struct Case {
    bool input, output;
  };
  const Case cases[] = {{true, false}, {false, true}, {true, true}};
  corvane::EffectInstance& fx = Converter();
  PickProfile(fx, false, kDisplayP3);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input ? "input " : "") + (c.output ? "output" : ""));
    fx.SetCheckbox(PARAM_LINEARIZE_INPUT, c.input);
    fx.SetCheckbox(PARAM_LINEARIZE_OUTPUT, c.output);
    corvane::World in = World(3, 2);
    corvane::World out = World(3, 2);
    spy().Clear();
    ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);
    const std::vector<LinearCall> linears = spy().linears();
    // The two flags add up to the number of linear profiles expected, so a side that was not asked
    // for must not be linearized either.
    ASSERT_EQ(linears.size(), std::size_t(c.input) + std::size_t(c.output));
    ASSERT_EQ(spy().transforms().size(), 1u);
    const TransformCall transform = spy().transforms()[0];
    // Walks the linear calls in the order the converter makes them, input before output. With both
    // boxes on, the output's call is number 1; with only the output on, it is number 0.
    std::size_t next = 0;
    if (c.input) {
      // Without this check two null handles would compare equal below and the case would pass with
      // no linear profile at all.
      EXPECT_NE(linears[next].made, nullptr);
      EXPECT_EQ(transform.source, linears[next].made);
      ++next;
    } else {
      EXPECT_EQ(transform.source_name, u"sRGB IEC61966-2.1");
    }
    if (c.output) {
      EXPECT_EQ(transform.destination, linears[next].made);
    } else {
      EXPECT_EQ(transform.destination_name, u"Display P3");
    }
  }
}

TEST_P(ConvertPixelsTest, LinearizedWorkingSpaceIsTheLinearVariantOfTheWorkingSpace) {
  corvane::EffectInstance& fx = Converter();
  fx.SetCheckbox(PARAM_LINEARIZE_INPUT, true);
  corvane::World in = World(3, 2);
  corvane::World out = World(3, 2);
  ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);
  ASSERT_EQ(spy().linears().size(), 1u);
  // The linear profile must be made from the working space itself, and the handle it returns must
  // be the transform's source. The output box is off, so the destination keeps the plain profile.
  EXPECT_EQ(spy().linears()[0].source_name, u"sRGB IEC61966-2.1");
  EXPECT_EQ(spy().transforms().at(0).source_name, u"sRGB IEC61966-2.1 (Linear)");
  EXPECT_EQ(spy().transforms().at(0).source, spy().linears()[0].made);
  EXPECT_EQ(spy().transforms().at(0).destination_name, u"sRGB IEC61966-2.1");
}

// Each case lets one engine call fail and expects the same error code, a log entry and no live
// handles. Whatever was acquired before the failing step has to be released on the way out.
TEST_P(ConvertPixelsTest, EngineErrorAtAnyStepIsReportedAndLeaksNothing) {
  struct Case {
    const char* method;
    int call;
    int rows_converted;
  };
  // ProfileSize and MakeLinearRGB run once per side, so both their first and second calls are made
  // to fail. A failure in the third apply leaves rows 0 and 1 converted and rows 2 to 4 untouched.
  const Case cases[] = {
      {"ProfileFromDescription", 1, 0}, {"ProfileSize", 1, 0},   {"MakeBufferProfile", 1, 0},
      {"ProfileSize", 2, 0},            {"MakeLinearRGB", 1, 0}, {"MakeLinearRGB", 2, 0},
      {"MakeColorTransform", 1, 0},     {"ApplyTransform", 3, 2},
  };
  const std::vector<uint8_t> p3 = ProfileBytes(kDisplayP3);
  corvane::EffectInstance& fx = Converter();
  fx.SetCheckbox(PARAM_LINEARIZE_INPUT, true);
  fx.SetCheckbox(PARAM_LINEARIZE_OUTPUT, true);
  PickProfile(fx, true, kSRGB);
  // The output side on the embedded bytes of Display P3, the input on the catalogue's sRGB.
  {
    // PickProfile has just stored the catalogue choice for sRGB. It is read back from the sequence
    // data because the record installed next must name the same choice again.
    const ProfileChoice input_choice =
        reinterpret_cast<const ConverterSequenceData*>(fx.SequenceBytes().data())->inputChoice;
    InstallSequenceRecord(fx, input_choice, kChoiceEmbeddedSlot2, {}, p3);
  }
  const int32_t height = 5;
  corvane::World in = World(4, height);
  FillPattern(*in, depth(), 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " call " + std::to_string(c.call));
    corvane::World out = World(4, height);
    FillBytes(*out, depth(), 0x66);
    const std::vector<uint8_t> untouched = RowBytes(*out, 0);
    host().ClearErrorLog();
    // The failing call is counted from the last Clear, so without this the calls of earlier cases
    // would shift the point of failure.
    spy().Clear();
    spy().hooks().fail_at = {{c.method, {c.call, kKRO_Err_Internal}}};
    EXPECT_EQ(fx.Render(*in, *out), PF_Err_INTERNAL_STRUCT_DAMAGED);
    // Removed straight after the render, so the injected error cannot reach the next case.
    spy().hooks().fail_at.clear();
    EXPECT_FALSE(host().ErrorLog().empty());
    for (int32_t y = c.rows_converted; y < height; ++y) EXPECT_EQ(RowBytes(*out, y), untouched) << "row " << y;
    for (int32_t y = 0; y < c.rows_converted; ++y) EXPECT_NE(RowBytes(*out, y), untouched) << "row " << y;
    const corvane::LiveCounts live = host().Live();
    EXPECT_EQ(live.engine_objects, 0u) << host().Describe();
    EXPECT_EQ(live.suites, 0u) << host().Describe();
    EXPECT_EQ(live.color_profiles, 0u) << host().Describe();
  }
}

TEST_P(ConvertPixelsTest, FrameFromSRGBToDisplayP3EqualsTheEnginesOwnConversion) {
  corvane::EffectInstance& fx = Converter();
  PickProfile(fx, true, kSRGB);
  PickProfile(fx, false, kDisplayP3);
  const int32_t width = 16, height = 8;
  // Input and output get different padding, 12 and 20, so using one world's rowbytes for the other
  // would misplace every row after the first.
  corvane::World in = NewWorld(width, height, depth(), 12);   // padded rows as the host may give them
  FillPattern(*in, depth(), 11);
  // The first pixel becomes pure red at full level, giving the float check below a color with a
  // known result.
  SetChannel(*in, depth(), 0, 0, 1, WhiteOf(depth()));
  SetChannel(*in, depth(), 0, 0, 2, 0);
  SetChannel(*in, depth(), 0, 0, 3, 0);
  corvane::World expected = World(width, height);
  EngineConvert(kSRGB, kDisplayP3, *in, *expected, depth(), 1, true);
  corvane::World out = NewWorld(width, height, depth(), 20);
  ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE) << fx.LastMessage();
  EXPECT_EQ(PixelBytes(*out, depth()), PixelBytes(*expected, depth()));
  if (depth() == 32) {
    // sRGB red (1, 0, 0) lies inside the wider Display P3 gamut, so it becomes about (0.9175,
    // 0.2003, 0.1386). These fixed numbers do not depend on the engine's reference conversion.
    EXPECT_NEAR(GetChannel(*out, 32, 0, 0, 1), 0.9175, 0.0005);
    EXPECT_NEAR(GetChannel(*out, 32, 0, 0, 2), 0.2003, 0.0005);
    EXPECT_NEAR(GetChannel(*out, 32, 0, 0, 3), 0.1386, 0.0005);
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, ConvertPixelsTest, ::testing::Values(8, 16, 32),
                         [](const ::testing::TestParamInfo<int>& info) { return "Depth" + std::to_string(info.param); });

}  // namespace
}  // namespace render_test
