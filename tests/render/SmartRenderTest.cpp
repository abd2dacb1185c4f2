// The converter's smart pre-render and smart render: what is checked out, in which order the
// parameters are read, how the intent is mapped, where the depth comes from, and that the sequence
// data suite is given back on every path.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "tests/render/RenderFixture.h"

namespace render_test {
namespace {

// Records the parameter indices the module checks out, then hands on to the host's callback.
std::mutex g_checkout_mutex;
// Parameter indices in check-out order. The last one also tells a check-in which parameter it
// belongs to.
std::vector<ParamIndex> g_checkouts;
decltype(InteractCallbacks::check_out_param) g_host_checkout = nullptr;
decltype(InteractCallbacks::check_in_param) g_host_checkin = nullptr;
// No parameter has index -1, so that value turns the check-in failure off.
ParamIndex g_checkin_fail_index = -1;
PF_Err g_checkin_fail_code = PF_Err_NONE;

// Notes the index before calling the host, so a check-out that the host refuses is recorded too.
// The lock is let go before the host runs.
PF_Err RecordingCheckout(EffectRef ref, ParamIndex index, int32_t time, int32_t step, uint32_t scale,
                         PF_ParamDef* param) {
  {
    std::lock_guard lock(g_checkout_mutex);
    g_checkouts.push_back(index);
  }
  return g_host_checkout(ref, index, time, step, scale, param);
}

// A check-in carries no index here, so the last parameter checked out is taken as the one coming
// back; this holds as long as the module returns each parameter before taking the next. The host's
// check-in runs first, so the parameter is really handed back and just the returned code is
// replaced.
PF_Err FailingCheckin(EffectRef ref, PF_ParamDef* param) {
  PF_Err err = g_host_checkin(ref, param);
  std::lock_guard lock(g_checkout_mutex);
  if (!g_checkouts.empty() && g_checkouts.back() == g_checkin_fail_index) return g_checkin_fail_code;
  return err;
}

// Records the pre-render check-out request and hands on to the host's callback.
decltype(PreRenderCallbacks::checkout_layer) g_host_checkout_layer = nullptr;
struct LayerCheckout {
  ParamIndex index;
  int32_t checkout_id;
  RenderRequest request;
  int32_t time;
};
std::vector<LayerCheckout> g_layer_checkouts;

PF_Err RecordingCheckoutLayer(EffectRef ref, ParamIndex index, int32_t id, const RenderRequest* request,
                              int32_t time, int32_t step, uint32_t scale, LayerCheckoutResult* result) {
  // Copies the request by value, because the test looks at it after the render has ended.
  g_layer_checkouts.push_back({index, id, *request, time});
  return g_host_checkout_layer(ref, index, id, request, time, step, scale, result);
}

class SmartRenderTest : public RenderTest {
 protected:
  // Saves the host's callbacks before putting the wrappers in their place, since the wrappers call
  // through the saved pointers. Calling this twice on the same table would save the wrappers
  // themselves and make them recurse without end.
  void RecordCheckouts() {
    g_checkouts.clear();
    g_host_checkout = host().interact_callbacks().check_out_param;
    g_host_checkin = host().interact_callbacks().check_in_param;
    host().interact_callbacks().check_out_param = &RecordingCheckout;
    host().interact_callbacks().check_in_param = &FailingCheckin;
  }
  std::vector<ParamIndex> Checkouts() {
    std::lock_guard lock(g_checkout_mutex);
    return g_checkouts;
  }
};

bool SameRect(const HostRect& a, const HostRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST_F(SmartRenderTest, PreRenderAsksForTheInputAndReportsItsRectanglesEvenWhenTheCheckoutFails) {
  g_host_checkout_layer = host().pre_render_callbacks().checkout_layer;
  host().pre_render_callbacks().checkout_layer = &RecordingCheckoutLayer;
  for (const char* effect : {kConverter, kToneMap}) {
    // The error code must come back unchanged, even an arbitrary one like 1234, and the rectangles
    // must reach the pre-render output in the failing cases as well.
    for (PF_Err checkout_err : {PF_Err(PF_Err_NONE), PF_Err(PF_Err_OUT_OF_MEMORY), PF_Err(1234)}) {
      SCOPED_TRACE(std::string(effect) + " checkout error " + std::to_string(checkout_err));
      corvane::EffectInstance& fx = host().NewInstance(effect);
      corvane::World in = NewWorld(6, 4, 8);
      corvane::World out = NewWorld(6, 4, 8);
      g_layer_checkouts.clear();
      host().faults().pre_render_checkout_error = checkout_err;
      corvane::RenderResult result;
      fx.Render(*in, *out, &result, 7);
      // Cleared before the checks, because a failed ASSERT leaves the test at once.
      host().faults().pre_render_checkout_error = PF_Err_NONE;

      EXPECT_EQ(result.pre_render_err, checkout_err);
      ASSERT_EQ(g_layer_checkouts.size(), 1u);
      EXPECT_EQ(g_layer_checkouts[0].index, 0);
      EXPECT_EQ(g_layer_checkouts[0].checkout_id, 0);
      EXPECT_EQ(g_layer_checkouts[0].time, 7);
      // The host's request, unchanged: the whole output, every channel.
      EXPECT_TRUE(SameRect(g_layer_checkouts[0].request.rect, HostRect{0, 0, 6, 4}));
      EXPECT_EQ(g_layer_checkouts[0].request.channels, 0xF);
      EXPECT_TRUE(SameRect(result.pre_render_output.result_rect, result.checkout_result.result_rect));
      EXPECT_TRUE(SameRect(result.pre_render_output.max_result_rect, result.checkout_result.max_result_rect));
      // Without this, two empty rectangles would pass the comparisons above.
      EXPECT_GT(result.checkout_result.result_rect.right, 0) << "the host filled no rectangle";
      EXPECT_EQ(result.pre_render_output.pre_render_data, nullptr);
      EXPECT_EQ(result.pre_render_output.flags, 0);
    }
  }
}

TEST_F(SmartRenderTest, IntentPopupMapsToTheEngineIntent) {
  struct Case {
    int32_t popup;
    uint32_t engine;
  };
  // Popup values count from 1, and the middle two are not in step: 2 gives 2, but 3 gives 1.
  // Values outside 1 to 4, here 0, 5 and 1000, fall back to 1.
  const Case cases[] = {{1, 0}, {2, 2}, {3, 1}, {4, 3}, {0, 1}, {5, 1}, {1000, 1}};
  corvane::EffectInstance& fx = Converter();
  corvane::World in = NewWorld(4, 2, 16);
  corvane::World out = NewWorld(4, 2, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE("popup " + std::to_string(c.popup));
    fx.SetPopup(PARAM_INTENT, c.popup);
    // Each pass starts with empty records, so entry 0 below belongs to this popup value.
    spy().Clear();
    ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);
    ASSERT_EQ(spy().transforms().size(), 1u);
    EXPECT_EQ(spy().transforms()[0].intent, c.engine);
  }
}

TEST_F(SmartRenderTest, ParametersAreReadInOrderAndTheFirstFailureStopsTheRender) {
  // The order of reading: black point, linearize input, linearize output, intent, scene-referred.
  const std::vector<ParamIndex> order = {PARAM_BLACK_POINT_COMPENSATION, PARAM_LINEARIZE_INPUT,
                                            PARAM_LINEARIZE_OUTPUT, PARAM_INTENT,
                                            PARAM_SCENE_REFERRED_COMPENSATION};
  corvane::EffectInstance& fx = Converter();
  corvane::World in = NewWorld(4, 3, 8);
  corvane::World out = NewWorld(4, 3, 8);
  RecordCheckouts();
  ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);
  EXPECT_EQ(Checkouts(), order);

  for (std::size_t failing = 0; failing < order.size(); ++failing) {
    for (bool at_checkin : {false, true}) {
      SCOPED_TRACE("failing index " + std::to_string(order[failing]) + (at_checkin ? " at check-in" : " at check-out"));
      // Codes 600 to 604 differ per parameter, so the returned error shows which failure got
      // through.
      const PF_Err code = PF_Err(600 + int32_t(failing));
      g_checkouts.clear();
      spy().Clear();
      // A known byte in the output lets the test see whether a stopped render wrote any pixel.
      FillBytes(*out, 8, 0x3C);
      if (at_checkin) {
        g_checkin_fail_index = order[failing];
        g_checkin_fail_code = code;
      } else {
        host().faults().checkout_param_errors = {{order[failing], code}};
      }
      EXPECT_EQ(fx.Render(*in, *out), code);
      host().faults().checkout_param_errors.clear();
      g_checkin_fail_index = -1;

      // The list ends with the failing parameter itself: when the third one fails, three indices
      // are expected. This is the same for both kinds of failure, since the index is recorded at
      // check-out before either can occur.
      const std::vector<ParamIndex> expected(order.begin(), order.begin() + std::ptrdiff_t(failing) + 1);
      EXPECT_EQ(Checkouts(), expected);
      EXPECT_EQ(spy().Calls("MakeColorTransform"), 0);
      EXPECT_EQ(PixelBytes(*out, 8), std::vector<uint8_t>(4 * 3 * 4, 0x3C));
      EXPECT_EQ(host().Live().suites, 0u) << host().Describe();
    }
  }
}

TEST_F(SmartRenderTest, DepthComesFromTheOutputWorld) {
  struct Case {
    int input_depth, output_depth;
  };
  const Case cases[] = {{8, 32}, {32, 8}, {16, 8}, {8, 16}};
  corvane::EffectInstance& fx = Converter();
  for (const Case& c : cases) {
    SCOPED_TRACE("input " + std::to_string(c.input_depth) + " output " + std::to_string(c.output_depth));
    // At 8 bits an input row holds 5 * 4 = 20 bytes of pixels, while a 32-bit output row needs 80.
    // The padding of 80 bytes covers that by itself, so the input is not refused as too small.
    const int32_t width = 5;
    // The input rows are padded so that rows of the output's depth fit inside them.
    const int32_t padding = width * 16;
    corvane::World in = NewWorld(width, 3, c.input_depth, padding);
    corvane::World out = NewWorld(width, 3, c.output_depth);
    spy().Clear();
    ASSERT_EQ(fx.Render(*in, *out), PF_Err_NONE);
    // The converter applies the transform one row at a time, so three rows make three calls.
    ASSERT_EQ(spy().applies().size(), 3u);
    for (const ApplyCall& call : spy().applies()) {
      EXPECT_EQ(call.source_layout, LayoutFor(c.output_depth));
      EXPECT_EQ(call.destination_layout, LayoutFor(c.output_depth));
    }
  }
}

TEST_F(SmartRenderTest, UnknownOutputPixelFormatIsReportedAndNothingIsConverted) {
  for (const char* effect : {kConverter, kToneMap}) {
    SCOPED_TRACE(effect);
    corvane::EffectInstance& fx = host().NewInstance(effect);
    corvane::World in = NewWorld(4, 2, 8);
    corvane::World out = NewWorld(4, 2, 8);
    FillBytes(*out, 8, 0x11);
    spy().Clear();
    // Set after both worlds exist, so the pixels stay plain 8-bit and just the format the module
    // is told is unknown.
    host().faults().pixel_format_override = PixelFormat(0x12345678);
    corvane::RenderResult result;
    EXPECT_EQ(fx.Render(*in, *out, &result), PF_Err_BAD_CALLBACK_PARAM);
    host().faults().pixel_format_override.reset();
    EXPECT_STREQ(result.out.message, "Unexpected pixel format in KXFX_GetEffectWorldRGBDepth()");
    EXPECT_NE(result.out.reply_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0);
    EXPECT_EQ(spy().Calls("ApplyTransform"), 0);
    EXPECT_EQ(PixelBytes(*out, 8), std::vector<uint8_t>(4 * 2 * 4, 0x11));
    EXPECT_EQ(host().Live().suites, 0u) << host().Describe();
  }
}

TEST_F(SmartRenderTest, EveryAlternateFormatOfTheTableIsAccepted) {
  struct Case {
    PixelFormat format;
    int depth;
  };
  const Case cases[] = {{PixelFormat_ARGB16_Alt, 16}, {PixelFormat_ARGBFloat_Alt, 32}};
  corvane::EffectInstance& fx = Converter();
  for (const Case& c : cases) {
    corvane::World in = NewWorld(3, 2, c.depth);
    corvane::World out = NewWorld(3, 2, c.depth);
    spy().Clear();
    // The worlds are made in the usual format for the depth; the override changes what is
    // reported. An alternate format must therefore lead to the same engine layout.
    host().faults().pixel_format_override = c.format;
    EXPECT_EQ(fx.Render(*in, *out), PF_Err_NONE);
    host().faults().pixel_format_override.reset();
    // Indexing an empty list would be undefined, so the test stops here if no transform was
    // applied.
    ASSERT_FALSE(spy().applies().empty());
    EXPECT_EQ(spy().applies()[0].source_layout, LayoutFor(c.depth));
  }
}

TEST_F(SmartRenderTest, SequenceDataSuiteIsGivenBackOnSuccessAndOnEngineError) {
  corvane::EffectInstance& fx = Converter();
  corvane::World in = NewWorld(4, 2, 32);
  corvane::World out = NewWorld(4, 2, 32);
  for (bool engine_fails : {false, true}) {
    SCOPED_TRACE(engine_fails ? "engine error" : "success");
    // The failure hook counts calls from 1, so the counts must be reset for it to hit this
    // render's first transform.
    spy().Clear();
    host().ClearCallLog();
    host().ClearErrorLog();
    if (engine_fails) spy().hooks().fail_at = {{"MakeColorTransform", {1, kKRO_Err_TransformFailed}}};
    const PF_Err err = fx.Render(*in, *out);
    spy().hooks().fail_at.clear();
    if (engine_fails) {
      EXPECT_EQ(err, PF_Err_INTERNAL_STRUCT_DAMAGED);
      // The log was emptied before this render, so an entry found here comes from it.
      EXPECT_FALSE(host().ErrorLog().empty());
    } else {
      EXPECT_EQ(err, PF_Err_NONE);
    }
    const corvane::LiveCounts live = host().Live();
    EXPECT_EQ(live.suites, 0u) << host().Describe();
    // Profiles are made before the transform that takes them, so on the failing pass this also
    // checks that they were released.
    EXPECT_EQ(live.engine_objects, 0u) << host().Describe();
  }
}

// A suite that cannot be acquired is an error, unlike a suite that answers with an error or a null
// handle, which the next test expects to render normally.
TEST_F(SmartRenderTest, MissingSequenceDataSuiteIsReported) {
  corvane::EffectInstance& fx = Converter();
  corvane::World in = NewWorld(4, 2, 8);
  corvane::World out = NewWorld(4, 2, 8);
  host().faults().missing_suites = {kSequenceDataSuiteName};
  corvane::RenderResult result;
  EXPECT_EQ(fx.Render(*in, *out, &result), PF_Err_BAD_CALLBACK_PARAM);
  host().faults().missing_suites.clear();
  EXPECT_STREQ(result.out.message, "Not able to acquire KXFX Suite.");
  EXPECT_EQ(spy().Calls("MakeColorTransform"), 0);
}

TEST_F(SmartRenderTest, WithoutUsableSequenceDataTheFrameRendersAsANewInstance) {
  corvane::EffectInstance& fresh = Converter();
  corvane::World in = NewWorld(6, 3, 16);
  // Varied colors, so that a different input profile shows up in the bytes.
  FillPattern(*in, 16, 3);
  corvane::World expected = NewWorld(6, 3, 16);
  ASSERT_EQ(fresh.Render(*in, *expected), PF_Err_NONE);

  // An instance whose record points elsewhere, so that using it would change the result.
  corvane::EffectInstance& fx = Converter();
  PickProfile(fx, true, kDisplayP3);
  struct Case {
    const char* name;
    PF_Err error;
    bool null_handle;
  };
  // The suite's own error 77 must not surface: in all three cases the render succeeds and matches
  // a new instance's frame.
  const Case cases[] = {{"null handle", PF_Err_NONE, true}, {"suite error", PF_Err(77), false},
                        {"both", PF_Err(77), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::World out = NewWorld(6, 3, 16);
    host().faults().sequence_data_error = c.error;
    host().faults().sequence_data_null = c.null_handle;
    EXPECT_EQ(fx.Render(*in, *out), PF_Err_NONE);
    host().faults().sequence_data_error = PF_Err_NONE;
    host().faults().sequence_data_null = false;
    EXPECT_EQ(PixelBytes(*out, 16), PixelBytes(*expected, 16));
  }
  // A record shorter than its header is not read either.
  if (HostHandle old = fx.SequenceData()) host().DisposeHandle(old);
  // The faults are off by now, so the suite hands out this 16-byte record and its length alone
  // must rule it out.
  fx.SetSequenceData(host().NewHandle(std::size_t(16)));
  corvane::World out = NewWorld(6, 3, 16);
  EXPECT_EQ(fx.Render(*in, *out), PF_Err_NONE);
  EXPECT_EQ(PixelBytes(*out, 16), PixelBytes(*expected, 16));
}

TEST_F(SmartRenderTest, InputSmallerThanTheOutputIsRefusedInsteadOfReadPastItsEnd) {
  struct Case {
    int32_t in_width, in_height;
    int in_depth;   // rows of a shallower depth hold fewer bytes than the output's pixels need
  };
  // Too narrow, too short, empty, then full size but shallower. An output row needs 4 * 16 = 64
  // bytes, while the last two inputs hold 16 and 32 bytes of pixels per row. With enough row
  // padding a shallower input is accepted, as DepthComesFromTheOutputWorld shows.
  const Case cases[] = {{3, 4, 32}, {4, 3, 32}, {0, 0, 32}, {4, 4, 8}, {4, 4, 16}};
  for (const char* effect : {kConverter, kToneMap}) {
    corvane::EffectInstance& fx = host().NewInstance(effect);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(effect) + " input " + std::to_string(c.in_width) + "x" + std::to_string(c.in_height) +
                   " depth " + std::to_string(c.in_depth));
      corvane::World in = NewWorld(c.in_width, c.in_height, c.in_depth);
      corvane::World out = NewWorld(4, 4, 32);
      FillBytes(*out, 32, 0x2A);
      spy().Clear();
      corvane::RenderResult result;
      EXPECT_EQ(fx.Render(*in, *out, &result), PF_Err_BAD_CALLBACK_PARAM);
      EXPECT_NE(result.out.reply_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0);
      EXPECT_NE(std::string(result.out.message).find("do not match"), std::string::npos) << result.out.message;
      // The refusal must come before the first row is converted, so the engine is not called and
      // all 4 * 4 * 16 = 256 output bytes keep the fill.
      EXPECT_EQ(spy().Calls("ApplyTransform"), 0);
      EXPECT_EQ(PixelBytes(*out, 32), std::vector<uint8_t>(4 * 4 * 16, 0x2A));
      EXPECT_EQ(host().Live().suites, 0u) << host().Describe();
    }
  }
}

}  // namespace
}  // namespace render_test
