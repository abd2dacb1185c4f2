// Global and sequence data kept between commands as the host does, flatten and re-setup, and the
// smart pre-render and render callbacks with their faults.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/Host.h"
#include "tests/platform/ProbeFixture.h"
#include "tests/support/Worlds.h"

namespace host_test {
namespace {

using tintwell::test::MakeWorld;
using tintwell::test::PixelAt;
using tintwell::test::PixelF;
using tintwell::test::ReadWorld;

TEST_F(ProbeTest, GlobalDataKeptFromSetupToSetdown) {
  HostHandle made = nullptr;
  std::vector<HostHandle> seen;
  // The handler has to be in place before NewProbe, because that call is what triggers
  // GLOBAL_SETUP. It captures the test's locals by reference, so it may only run while this test
  // body is active.
  OnCommand([&](EffectCommand cmd, PF_InData* in, PF_OutData* out, PF_ParamDef**, PF_EffectWorld*, void*) {
    if (cmd == PF_Cmd_GLOBAL_SETUP) {
      EXPECT_EQ(in->global_data, nullptr);
      // The same handle goes to the host and into made, so later commands can be compared by
      // address rather than by content.
      made = out->global_data = in->utility->new_handle(8);
      out->effect_version = 0x80601;
      out->reply_flags = PF_OutFlag_DEEP_COLOR_AWARE;
      out->reply_flags2 = PF_OutFlag2_SUPPORTS_SMART_RENDER;
    } else if (cmd == PF_Cmd_GLOBAL_SETDOWN) {
      // Disposing here balances the new_handle of the setup branch; both records are then cleared
      // so that no stale pointer is left for the host to keep.
      in->utility->dispose_handle(in->global_data);
      in->global_data = out->global_data = nullptr;
    } else {
      seen.push_back(in->global_data);
    }
    return PF_Err_NONE;
  });
  corvane::EffectInstance& fx = NewProbe();
  fx.UpdateParamsUI();
  corvane::Effect& effect = fx.effect();
  EXPECT_EQ(effect.effect_version, 0x80601u);
  EXPECT_EQ(effect.reply_flags, PF_OutFlag_DEEP_COLOR_AWARE);
  EXPECT_EQ(effect.reply_flags2, PF_OutFlag2_SUPPORTS_SMART_RENDER);
  EXPECT_EQ(effect.global_data, made);
  ASSERT_EQ(seen.size(), 3u);   // params setup, sequence setup, update params UI
  for (HostHandle h : seen) EXPECT_EQ(h, made);
  // Shut down inside the test, while the handler and its captures still exist. TearDown removes
  // the handler first, so GLOBAL_SETDOWN sent from there would not dispose of the handle.
  host_->Shutdown();
  EXPECT_TRUE(effect.global_setdown_sent);
  EXPECT_EQ(effect.global_data, nullptr);
  EXPECT_EQ(host_->CountCalls("command PF_Cmd_GLOBAL_SETDOWN"), 1u);
  host_->Shutdown();   // twice: nothing sent again
  EXPECT_EQ(host_->CountCalls("command PF_Cmd_GLOBAL_SETDOWN"), 1u);
}

// A probe whose sequence data is a handle of bytes: setup makes {1}, flatten replaces it by a new
// handle {9, old...}, re-setup marks the first byte 7 in place, setdown disposes of it.
Handler SequenceHandler(std::vector<EffectCommand>* order) {
  // Only the pointer is captured, so the vector must outlive the installed handler.
  return [order](EffectCommand cmd, PF_InData* in, PF_OutData* out, PF_ParamDef**, PF_EffectWorld*, void*) -> PF_Err {
    order->push_back(cmd);
    auto* u = in->utility;
    switch (cmd) {
      case PF_Cmd_SEQUENCE_SETUP: {
        out->sequence_data = u->new_handle(1);
        if (out->sequence_data == nullptr) return PF_Err_OUT_OF_MEMORY;
        static_cast<uint8_t*>(*out->sequence_data)[0] = 1;
        return PF_Err_NONE;
      }
      case PF_Cmd_SEQUENCE_FLATTEN: {
        const auto size = u->handle_size(in->sequence_data);
        // Allocate before touching the old handle: if this fails, the early return leaves
        // in->sequence_data valid and still owned by the instance.
        HostHandle flat = u->new_handle(size + 1);
        if (flat == nullptr) return PF_Err_OUT_OF_MEMORY;
        auto* bytes = static_cast<uint8_t*>(*flat);
        bytes[0] = 9;
        // The old bytes must be copied before their handle is disposed of. Starting from {1}, size
        // is 1 and the new two-byte handle becomes {9, 1}.
        std::memcpy(bytes + 1, *in->sequence_data, size);
        u->dispose_handle(in->sequence_data);
        out->sequence_data = flat;
        return PF_Err_NONE;
      }
      case PF_Cmd_SEQUENCE_RESETUP:
        if (in->sequence_data == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        // Only the first byte changes and the handle stays the same, so the size and the remaining
        // bytes show which data arrived: {9, 1} becomes {7, 1}.
        static_cast<uint8_t*>(*in->sequence_data)[0] = 7;
        return PF_Err_NONE;
      case PF_Cmd_SEQUENCE_SETDOWN:
        // A null handle is accepted, so a setdown without data still succeeds.
        if (in->sequence_data) u->dispose_handle(in->sequence_data);
        in->sequence_data = nullptr;
        return PF_Err_NONE;
      default:
        return PF_Err_NONE;
    }
  };
}

TEST_F(ProbeTest, SequenceDataFollowsEveryCommand) {
  std::vector<EffectCommand> order;
  OnCommand(SequenceHandler(&order));
  corvane::EffectInstance& fx = NewProbe();
  EXPECT_EQ(fx.SequenceBytes(), std::vector<uint8_t>({1}));

  PF_Err err = PF_Err_NONE;
  // The returned bytes are the state before re-setup, which is why they start with 9 while the
  // live data checked below starts with 7.
  EXPECT_EQ(fx.Flatten(&err), std::vector<uint8_t>({9, 1}));
  EXPECT_EQ(err, PF_Err_NONE);
  EXPECT_EQ(fx.SequenceBytes(), std::vector<uint8_t>({7, 1}));   // re-setup after the save, in place
  // Flatten allocated a second handle and disposed of the first; two live handles here would mean
  // the replaced one leaked.
  EXPECT_EQ(host_->Live().handles, 1u);

  // Drop the commands of creation and flatten so that the comparison below sees only what Resetup
  // sends.
  order.clear();
  EXPECT_EQ(fx.Resetup(std::vector<uint8_t>{5, 5, 5}), PF_Err_NONE);
  // The old data is set down before the new data is handed over; in the other order, the setdown
  // would dispose of the handle just supplied.
  EXPECT_EQ(order, std::vector<EffectCommand>({PF_Cmd_SEQUENCE_SETDOWN, PF_Cmd_SEQUENCE_RESETUP, PF_Cmd_UPDATE_PARAMS_UI}));
  EXPECT_EQ(fx.SequenceBytes(), std::vector<uint8_t>({7, 5, 5}));
  EXPECT_EQ(host_->Live().handles, 1u);

  EXPECT_EQ(fx.SequenceSetdown(), PF_Err_NONE);
  EXPECT_EQ(fx.SequenceData(), nullptr);
  EXPECT_EQ(host_->Live().handles, 0u);
  host_->Shutdown();
}

TEST_F(ProbeTest, FailedFlattenKeepsTheInstanceData) {
  std::vector<EffectCommand> order;
  OnCommand(SequenceHandler(&order));
  corvane::EffectInstance& fx = NewProbe();
  // Set the fault only after NewProbe, since SEQUENCE_SETUP allocates through the same call and
  // would fail too.
  host_->faults().new_handle_always_fails = true;
  PF_Err err = PF_Err_NONE;
  EXPECT_TRUE(fx.Flatten(&err).empty());
  EXPECT_EQ(err, PF_Err_OUT_OF_MEMORY);
  // The handler returned before its dispose_handle call, so the instance still holds the original
  // one-byte handle.
  EXPECT_EQ(fx.SequenceBytes(), std::vector<uint8_t>({1}));
  host_->ResetFaults();
  // The handler is still installed at this point, so SEQUENCE_SETDOWN reaches it and frees the
  // surviving handle before the count is checked.
  host_->Shutdown();
  EXPECT_EQ(host_->Live().handles, 0u);
}

TEST_F(ProbeTest, OneHostAtATimeAndHostWorldsChecked) {
  // SetUp has already created a host, so this constructor must throw, and the failed attempt must
  // not replace the current host.
  EXPECT_THROW(corvane::Host second, std::logic_error);
  EXPECT_EQ(corvane::Host::Current(), host_.get());
  EXPECT_THROW(host_->NewWorld(4, 4, PixelFormat_Unknown), std::invalid_argument);
  EXPECT_THROW(host_->NewWorld(-1, 4, PixelFormat_ARGB8), std::invalid_argument);
  // Four float pixels take 64 bytes; with 6 more, a row would be 70 bytes, which is not a multiple
  // of a float's 4.
  EXPECT_THROW(host_->NewWorld(4, 4, PixelFormat_ARGBFloat, true, 6), std::invalid_argument);   // misaligned
  corvane::World world = host_->NewWorld(3, 2, PixelFormat_ARGB16_Alt, true, 8);
  EXPECT_EQ(world.depth(), 16);
  // Three pixels of 8 bytes plus 8 bytes of padding give 32 bytes per row.
  EXPECT_EQ(world->rowbytes, 3 * 8 + 8);
  EXPECT_EQ(host_->WorldFormat(*world), PixelFormat_ARGB16_Alt);
  // Moving transfers ownership without creating a second world, so the live count stays at 1 until
  // the new owner is reset.
  corvane::World moved = std::move(world);
  EXPECT_FALSE(world);
  EXPECT_EQ(host_->Live().worlds, 1u);
  moved.reset();
  EXPECT_EQ(host_->Live().worlds, 0u);
}

TEST_F(ProbeTest, CommandsWithAnyExtraAndOutOfRangeCodes) {
  std::vector<std::pair<EffectCommand, void*>> got;
  OnCommand([&](EffectCommand cmd, PF_InData*, PF_OutData*, PF_ParamDef**, PF_EffectWorld*, void* extra) {
    got.emplace_back(cmd, extra);
    return cmd == 25 ? PF_Err(3) : PF_Err_NONE;
  });
  corvane::EffectInstance& fx = NewProbe();
  // Discard the setup commands so that got[0] is the first command sent below.
  got.clear();
  int marker = 0;
  // A code outside the command range must reach the handler unchanged, together with the caller's
  // own extra pointer.
  EXPECT_EQ(fx.Send(-1, &marker), PF_Err_NONE);
  EXPECT_EQ(fx.Send(25), 3);
  EXPECT_EQ(fx.ChangeParam(0), PF_Err_NONE);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(EffectCommand(-1), static_cast<void*>(&marker)));
  EXPECT_EQ(got[2].first, PF_Cmd_USER_CHANGED_PARAM);
  ASSERT_NE(got[2].second, nullptr);
}

TEST_F(ProbeTest, AnExceptionLeavingTheModuleIsCaught) {
  OnCommand([&](EffectCommand cmd, PF_InData*, PF_OutData*, PF_ParamDef**, PF_EffectWorld*, void*) -> PF_Err {
    // This throws a plain int, so a host that caught only std::exception would let it escape.
    if (cmd == PF_Cmd_DO_DIALOG) throw 5;
    return PF_Err_NONE;
  });
  corvane::EffectInstance& fx = NewProbe();
  PF_Err err = PF_Err_NONE;
  fx.DoDialog(&err);
  EXPECT_EQ(err, PF_Err_INTERNAL_STRUCT_DAMAGED);
  EXPECT_EQ(host_->TakeMisuses().size(), 1u);
}

// A probe render: pre-render checks out the layer and copies its rectangles, render copies input to
// output, checking progress after every row.
struct ProbeRender {
  PF_Err pre_checkout = PF_Err_NONE;
  PF_Err pixels = PF_Err_NONE;
  PF_Err output = PF_Err_NONE;
  // A row is added only after its progress call returned zero, so a row that was copied but then
  // interrupted is missing.
  std::vector<int32_t> rows_done;
};

Handler RenderHandler(ProbeRender* r) {
  return [r](EffectCommand cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, PF_EffectWorld*, void* extra) -> PF_Err {
    if (cmd == PF_Cmd_SMART_PRE_RENDER) {
      auto* pre = static_cast<PF_PreRenderExtra*>(extra);
      LayerCheckoutResult result{};
      r->pre_checkout = pre->callbacks->checkout_layer(in->effect, 0, 0, &pre->input->output_request, in->time,
                                                in->time_step, in->time_scale, &result);
      // The rectangles are copied before the checkout error is returned; RenderFaults relies on
      // this when it expects a filled rectangle together with error 61.
      pre->output->result_rect = result.result_rect;
      pre->output->max_result_rect = result.max_result_rect;
      return r->pre_checkout;
    }
    if (cmd == PF_Cmd_SMART_RENDER) {
      auto* smart = static_cast<PF_SmartRenderExtra*>(extra);
      PF_EffectWorld* input = nullptr;
      PF_EffectWorld* output = nullptr;
      // The assignment inside the condition is intended: it records the callback's code in r, and
      // any nonzero code ends the render.
      if ((r->pixels = smart->callbacks->checkout_layer_pixels(in->effect, 0, &input))) return r->pixels;
      if ((r->output = smart->callbacks->checkout_output(in->effect, &output))) return r->output;
      for (int32_t y = 0; y < output->height; ++y) {
        for (int32_t x = 0; x < output->width; ++x) PixelAt<PixelF>(*output, x, y) = PixelAt<PixelF>(*input, x, y);
        // The count argument is fixed at 0 and the row goes in as the total, which decides how the
        // progress faults and the hook in the tests below can match.
        if (PF_Err err = in->interact.progress(in->effect, 0, y)) return err;
        r->rows_done.push_back(y);
      }
      smart->callbacks->checkin_layer_pixels(in->effect, 0);
    }
    return PF_Err_NONE;
  };
}

std::vector<PixelF> Ramp(int32_t w, int32_t h) {
  std::vector<PixelF> pixels;
  // Each pixel differs from the others, so misplaced pixels show up, and values beyond 0 to 1
  // would expose clamping. Pixel 5, for example, is {1, 5, -5, 0.5}.
  for (int32_t i = 0; i < w * h; ++i) pixels.push_back({1.0f, float(i), -float(i), 0.5f});
  return pixels;
}

TEST_F(ProbeTest, RenderServesTheLayerAndTheOutput) {
  ProbeRender r;
  OnCommand(RenderHandler(&r));
  corvane::EffectInstance& fx = NewProbe();
  corvane::World in = MakeWorld(*host_, 4, 3, Ramp(4, 3));
  // With padding, a row offset computed from the width alone would be wrong from the second row
  // on.
  corvane::World out = MakeWorld<PixelF>(*host_, 4, 3, 12);   // padded rows
  corvane::RenderResult result;
  EXPECT_EQ(fx.Render(*in, *out, &result), PF_Err_NONE);
  EXPECT_EQ(ReadWorld<PixelF>(*out), Ramp(4, 3));
  EXPECT_EQ(result.pre_render_output.result_rect.right, 4);
  EXPECT_EQ(result.pre_render_output.result_rect.bottom, 3);
  EXPECT_EQ(result.checkout_result.max_result_rect.right, 4);
  EXPECT_EQ(r.rows_done, std::vector<int32_t>({0, 1, 2}));
}

TEST_F(ProbeTest, RenderFaults) {
  struct Case {
    const char* name;
    std::function<void(corvane::HostFaults&)> set;
    PF_Err expected;
    std::vector<int32_t> rows;   // rows the render finished
    bool rects_filled;
  } cases[] = {
      {"pre-render checkout", [](auto& f) { f.pre_render_checkout_error = 61; }, 61, {}, true},
      {"layer pixels", [](auto& f) { f.layer_pixels_checkout_error = 62; }, 62, {}, true},
      {"output", [](auto& f) { f.output_checkout_error = 63; }, 63, {}, true},
      {"progress at row 1", [](auto& f) { f.progress_at = 1; }, Err_Cancelled, {0}, true},
      {"progress at call 2", [](auto& f) {
         // Calls are counted from 0: calls 0 and 1 pass for rows 0 and 1, and call 2 fails with 64
         // at row 2, leaving {0, 1}.
         f.progress_by = corvane::HostFaults::ProgressBy::CallNumber;
         f.progress_at = 2;
         f.progress_code = 64;
       }, 64, {0, 1}, true},
      {"progress by count never matches", [](auto& f) {
         // RenderHandler always passes 0 as the count, so waiting for 2 never triggers and all
         // three rows finish.
         f.progress_by = corvane::HostFaults::ProgressBy::Count;
         f.progress_at = 2;
       }, PF_Err_NONE, {0, 1, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults would otherwise pile up: error 61 from the first case would end the second one before
    // it could reach 62.
    host_->ResetFaults();
    c.set(host_->faults());
    ProbeRender r;
    // The handler keeps the address of this iteration's r, so it must be installed anew before any
    // command is sent.
    OnCommand(RenderHandler(&r));
    corvane::EffectInstance& fx = NewProbe();
    corvane::World in = MakeWorld(*host_, 4, 3, Ramp(4, 3));
    corvane::World out = MakeWorld<PixelF>(*host_, 4, 3);
    corvane::RenderResult result;
    EXPECT_EQ(fx.Render(*in, *out, &result), c.expected);
    EXPECT_EQ(r.rows_done, c.rows);
    EXPECT_EQ(result.pre_render_output.max_result_rect.right, c.rects_filled ? 4 : 0);
  }
}

TEST_F(ProbeTest, CancelAndProgressHook) {
  ProbeRender r;
  OnCommand(RenderHandler(&r));
  corvane::EffectInstance& fx = NewProbe();
  corvane::World in = MakeWorld(*host_, 2, 3, Ramp(2, 3));
  corvane::World out = MakeWorld<PixelF>(*host_, 2, 3);
  std::vector<int32_t> seen;
  // The second argument is the row, as passed by RenderHandler; returning no error lets the render
  // continue.
  host_->SetProgressHook([&](int32_t, int32_t total) {
    seen.push_back(total);
    return PF_Err_NONE;
  });
  EXPECT_EQ(fx.Render(*in, *out), PF_Err_NONE);
  EXPECT_EQ(seen, std::vector<int32_t>({0, 1, 2}));
  host_->RequestCancel();
  // The first render left {0, 1, 2} here, which would hide whether the cancelled render finished
  // any row.
  r.rows_done.clear();
  EXPECT_EQ(fx.Render(*in, *out), Err_Cancelled);
  EXPECT_TRUE(r.rows_done.empty());
  host_->ClearCancel();
  // The hook refers to the local seen, so it is removed before that vector goes away.
  host_->SetProgressHook(nullptr);
}

}  // namespace
}  // namespace host_test
