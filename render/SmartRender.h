// Smart pre-render and smart render of the converter, and the render-time helpers both effects share:
// parameter reads, world depth and temporary worlds.
#pragma once

#include "host/sdk/CommandExtras.h"
#include "host/sdk/Records.h"

// Pixel depths of the worlds the effects render: bits per channel.
enum : int32_t { kWorldDepth8 = 8, kWorldDepth16 = 16, kWorldDepth32 = 32 };

// Both effects: asks for the input with the unchanged output request and reports the input's result
// rectangles as the output's. The rectangles are copied even when the check-out fails; its error is the result.
PF_Err SmartPreRender(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EffectWorld* output,
                      PF_PreRenderExtra* extra);

// The converter's smart render: reads the frame's settings and converts the input into the output world.
PF_Err ConverterSmartRender(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                            PF_SmartRenderExtra* extra);

// A checkbox or popup at the current time. Result: the check-out error (value not written), else the
// check-in error, else 0.
PF_Err CheckoutCheckboxValue(const PF_InData* in_data, ParamIndex index, bool* value);
PF_Err CheckoutPopupValue(const PF_InData* in_data, ParamIndex index, uint32_t* value);

// The bits per channel of a world (8, 16 or 32) from its pixel format. An unknown format gives 516
// with "Unexpected pixel format in KXFX_GetEffectWorldRGBDepth()" shown to the user.
PF_Err KXFX_GetEffectWorldRGBDepth(const PF_InData* in_data, PF_OutData* out_data, const PF_EffectWorld* world,
                                   int32_t* depth);

// The two check-outs of a smart render (input layer pixels, checkout id 0, then the output world) and
// the output's depth; the first non-zero host error, or 516 for a world the host did not give.
PF_Err CheckoutRenderWorlds(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra,
                            PF_EffectWorld** input, PF_EffectWorld** output, int32_t* depth);

// A new world of 8, 16 or 32 bits per channel through "PF World Suite"; dispose of it with the
// dispose-world utility callback. Another depth gives 516 before any suite is touched.
PF_Err KXFX_NewWorldRGBDepth(const PF_InData* in_data, PF_OutData* out_data, int32_t width, int32_t height,
                             int32_t depth, bool clear, PF_EffectWorld* world);

// A float world made for one operation and disposed of when the scope ends. Making it throws the
// new-world error as an integer exception.
class TemporaryWorldScope {
 public:
  TemporaryWorldScope(const PF_InData* in_data, PF_OutData* out_data, int32_t width, int32_t height,
                      bool clear = 0);
  ~TemporaryWorldScope();
  TemporaryWorldScope(const TemporaryWorldScope&) = delete;
  TemporaryWorldScope& operator=(const TemporaryWorldScope&) = delete;

  PF_EffectWorld& world() noexcept { return world_; }

 private:
  PF_EffectWorld world_{};
  const PF_InData* in_data_;
  bool owned_ = false;
};
