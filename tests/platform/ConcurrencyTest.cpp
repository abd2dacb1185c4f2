// Several renders of the same and of different instances at once: every render sees its own worlds,
// and the host's shared registries (worlds, handles, suites, logs) stay consistent.
#include <gtest/gtest.h>

#include <thread>

#include "platform/host/Host.h"
#include "tests/platform/ProbeFixture.h"
#include "tests/support/Worlds.h"

namespace host_test {
namespace {

using tintwell::test::MakeWorld;
using tintwell::test::PixelAt;
using tintwell::test::PixelF;
using tintwell::test::ReadWorld;

// Render: a temporary world and a handle per row, then output = input + 1.
PF_Err BusyRender(EffectCommand cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, PF_EffectWorld*, void* extra) {
  // Pre-render checks out parameter 0, the layer itself, under checkout id 0 and for the rectangle
  // the host asked for. The render step below must name the same id 0 to get the pixels.
  if (cmd == PF_Cmd_SMART_PRE_RENDER) {
    auto* pre = static_cast<PF_PreRenderExtra*>(extra);
    LayerCheckoutResult result{};
    PF_Err err = pre->callbacks->checkout_layer(in->effect, 0, 0, &pre->input->output_request, 0, 1, 24, &result);
    pre->output->result_rect = result.result_rect;
    return err;
  }
  if (cmd != PF_Cmd_SMART_RENDER) return PF_Err_NONE;
  auto* smart = static_cast<PF_SmartRenderExtra*>(extra);
  PF_EffectWorld* input = nullptr;
  PF_EffectWorld* output = nullptr;
  if (PF_Err err = smart->callbacks->checkout_layer_pixels(in->effect, 0, &input)) return err;
  if (PF_Err err = smart->callbacks->checkout_output(in->effect, &output)) return err;
  const void* suite = nullptr;
  if (in->basic_suite->acquire(kWorldSuiteName, 2, &suite) != 0) return Err_SuiteMissing;
  const auto* worlds = static_cast<const WorldSuiteV2*>(suite);
  // Each row goes through a world of its own, one pixel high, so many threads create and dispose
  // worlds and handles at once and put the host's shared registries under load.
  for (int32_t y = 0; y < output->height; ++y) {
    PF_EffectWorld row{};
    if (worlds->new_world(in->effect, output->width, 1, true, PixelFormat_ARGBFloat, &row)) return 1;
    HostHandle h = in->utility->new_handle(64);
    for (int32_t x = 0; x < output->width; ++x) {
      PixelF p = PixelAt<PixelF>(*input, x, y);
      p.r += 1.0f;
      PixelAt<PixelF>(row, x, 0) = p;
      // The pixel is read back from the row world, so if another render were given the same
      // memory, its value would show up in this output.
      PixelAt<PixelF>(*output, x, y) = PixelAt<PixelF>(row, x, 0);
    }
    in->utility->dispose_handle(h);
    in->utility->dispose_world(in->effect, &row);
    if (PF_Err err = in->interact.progress(in->effect, 0, y)) return err;
  }
  in->basic_suite->release(kWorldSuiteName, 2);
  return PF_Err_NONE;
}

TEST_F(ProbeTest, ConcurrentRendersKeepTheirOwnState) {
  OnCommand(&BusyRender);
  corvane::EffectInstance& a = NewProbe();
  corvane::EffectInstance& b = NewProbe();
  constexpr int kThreads = 8;
  constexpr int kFrames = 6;
  constexpr int32_t kW = 16, kH = 12;
  std::vector<std::vector<corvane::World>> ins(kThreads), outs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int f = 0; f < kFrames; ++f) {
      // The second component is red, and its value names the thread and frame: thread 3, frame 2
      // gives 302, so its output must hold 303. The values differ for every pair and are exact in
      // a float.
      std::vector<PixelF> pixels(kW * kH, PixelF{1.0f, float(t * 100 + f), 0.0f, 0.0f});
      ins[t].push_back(MakeWorld(*host_, kW, kH, pixels));
      outs[t].push_back(MakeWorld<PixelF>(*host_, kW, kH));
    }
  }
  std::vector<std::thread> threads;
  // Starts at -1 so that a render that never stored its result counts as an error.
  std::vector<PF_Err> errors(kThreads * kFrames, -1);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The
    // vectors already have their full size, and each thread writes only its own elements, so they
    // need no lock.
    threads.emplace_back([&, t] {
      for (int f = 0; f < kFrames; ++f) {
        // Neighbouring threads use different instances and each thread swaps on every frame:
        // thread 0 renders frame 0 with b and frame 1 with a. Both instances therefore get renders
        // from several threads.
        corvane::EffectInstance& fx = (t + f) % 2 ? a : b;
        errors[t * kFrames + f] = fx.Render(*ins[t][f], *outs[t][f], nullptr, f);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int f = 0; f < kFrames; ++f) {
      SCOPED_TRACE(t * 100 + f);
      EXPECT_EQ(errors[t * kFrames + f], PF_Err_NONE);
      for (const PixelF& p : ReadWorld<PixelF>(*outs[t][f])) ASSERT_EQ(p.r, float(t * 100 + f) + 1.0f);
    }
  }
  EXPECT_EQ(host_->Live().suites, 0u);
  // The inputs and outputs are still held here, 2 * 8 * 6 = 96 worlds. A higher count would mean
  // that a row world was not disposed.
  EXPECT_EQ(host_->Live().worlds, std::size_t(2 * kThreads * kFrames));
  EXPECT_EQ(host_->CountCalls("command PF_Cmd_SMART_RENDER"), std::size_t(kThreads * kFrames));
}

}  // namespace
}  // namespace host_test
