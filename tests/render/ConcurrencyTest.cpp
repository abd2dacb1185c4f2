// Renders of different frames at the same time on several threads give the same bytes as the same
// renders one after another, for both effects.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/render/RenderFixture.h"

namespace render_test {
namespace {

// Twice as many frames as threads, so the threads have to come back for more work while others are
// still rendering.
constexpr int kFrames = 16;
constexpr int kThreads = 8;

class ConcurrencyTest : public RenderTest, public ::testing::WithParamInterface<int> {
 protected:
  // Renders every frame serially, then all frames on kThreads threads, and compares the bytes.
  void ExpectConcurrentEqualsSerial(corvane::EffectInstance& fx) {
    const int depth = GetParam();
    const int32_t width = 24, height = 12;
    std::vector<corvane::World> inputs, serial, parallel;
    // All worlds exist before a thread starts, so the workers only index the vectors and never
    // grow them. The seed differs per frame, which makes a mix-up between two frames visible in
    // the bytes.
    for (int frame = 0; frame < kFrames; ++frame) {
      inputs.push_back(NewWorld(width, height, depth));
      FillPattern(*inputs.back(), depth, unsigned(frame + 1));
      // Channel 1 of the first pixel runs from 2.0 in frame 0 to 17.0 in frame 15, so each frame
      // also has a peak of its own.
      if (depth == 32) SetChannel(*inputs.back(), 32, 0, 0, 1, 2.0 + frame);   // highlights for the HDR effect
      serial.push_back(NewWorld(width, height, depth));
      parallel.push_back(NewWorld(width, height, depth));
    }
    for (int frame = 0; frame < kFrames; ++frame) {
      ASSERT_EQ(fx.Render(*inputs[std::size_t(frame)], *serial[std::size_t(frame)], nullptr, frame), PF_Err_NONE);
    }
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // The atomic increment hands each index to exactly one thread. A thread stops at its first
        // value of 16 or more, so the counter ends at 24 after 16 frames and 8 overshoots.
        for (int frame = next++; frame < kFrames; frame = next++) {
          // Workers share the effect instance and the counters, but each writes only the output
          // world of its own frame. Errors are counted here and checked on the main thread.
          if (fx.Render(*inputs[std::size_t(frame)], *parallel[std::size_t(frame)], nullptr, frame) != PF_Err_NONE) {
            ++failures;
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (int frame = 0; frame < kFrames; ++frame) {
      EXPECT_EQ(PixelBytes(*parallel[std::size_t(frame)], depth), PixelBytes(*serial[std::size_t(frame)], depth))
          << "frame " << frame;
    }
    // Counted after the join, when no render can still be holding a suite or an engine object.
    EXPECT_EQ(host().Live().engine_objects, 0u) << host().Describe();
    EXPECT_EQ(host().Live().suites, 0u) << host().Describe();
  }
};

TEST_P(ConcurrencyTest, ConverterFramesRenderedTogetherEqualSerialRenders) {
  corvane::EffectInstance& fx = Converter();
  PickProfile(fx, true, kSRGB);
  PickProfile(fx, false, kDisplayP3);
  fx.SetCheckbox(PARAM_LINEARIZE_OUTPUT, true);
  ExpectConcurrentEqualsSerial(fx);
}

TEST_P(ConcurrencyTest, HighlightCompressionFramesRenderedTogetherEqualSerialRenders) {
  corvane::EffectInstance& fx = ToneMap();
  fx.SetFloat(1, 60.0);
  ExpectConcurrentEqualsSerial(fx);
}

INSTANTIATE_TEST_SUITE_P(Depths, ConcurrencyTest, ::testing::Values(8, 16, 32),
                         [](const ::testing::TestParamInfo<int>& info) { return "Depth" + std::to_string(info.param); });

}  // namespace
}  // namespace render_test
