// Command-specific extra records: smart pre-render, smart render, user-changed parameter.
#pragma once

#include "host/sdk/Records.h"

// What part of the output the host asks for.
struct RenderRequest {
  HostRect rect;
  int32_t channels;             // channel mask, one bit a channel; all four 0xF
};

// Result of a layer check-out during pre-render.
struct LayerCheckoutResult {
  HostRect result_rect;         // the part of the layer that holds pixels
  HostRect max_result_rect;     // the largest it could be
  int32_t width, height;        // the layer's size
};

struct PreRenderInput {
  RenderRequest output_request;
  int16_t depth;                // bits per channel the host renders at
};

struct PreRenderOutput {
  HostRect result_rect;
  HostRect max_result_rect;
  int16_t flags;
  void* pre_render_data;        // handed to the smart render; deleted by delete_pre_render_data
  void (*delete_pre_render_data)(void* pre_render_data);
};

struct PreRenderCallbacks {
  PF_Err (*checkout_layer)(EffectRef effect, ParamIndex index, int32_t checkout_id, const RenderRequest* request,
                           int32_t time, int32_t time_step, uint32_t time_scale, LayerCheckoutResult* result);
};

struct PF_PreRenderExtra {
  PreRenderInput* input;
  PreRenderOutput* output;
  PreRenderCallbacks* callbacks;
};

struct SmartRenderInput {
  RenderRequest output_request;
  int16_t depth;
  void* pre_render_data;
};

// The worlds handed out here belong to the host, which takes them back after the command.
struct SmartRenderCallbacks {
  PF_Err (*checkout_layer_pixels)(EffectRef effect, int32_t checkout_id, PF_EffectWorld** pixels);
  PF_Err (*checkin_layer_pixels)(EffectRef effect, int32_t checkout_id);
  PF_Err (*checkout_output)(EffectRef effect, PF_EffectWorld** output);
};

struct PF_SmartRenderExtra {
  SmartRenderInput* input;
  SmartRenderCallbacks* callbacks;
};

struct PF_UserChangedParamExtra {
  ParamIndex param_index;       // the parameter that changed
};
