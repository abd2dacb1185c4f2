// Capability flags an effect declares in PF_OutData::reply_flags and reply_flags2.
#pragma once

#include "host/sdk/Basics.h"

typedef int32_t OutFlags;
typedef int32_t OutFlags2;

enum : OutFlags {
  PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING = 0x10,  // the host asks for a flat record before saving
  PF_OutFlag_I_DO_DIALOG = 0x20,                     // the effect answers PF_Cmd_DO_DIALOG
  PF_OutFlag_USE_OUTPUT_EXTENT = 0x40,
  PF_OutFlag_DISPLAY_ERROR_MESSAGE = 0x100,          // show PF_OutData::message as an error
  PF_OutFlag_PIX_INDEPENDENT = 0x400,
  PF_OutFlag_FORCE_RERENDER = 0x400000,              // render again after this command
  PF_OutFlag_DEEP_COLOR_AWARE = 0x2000000,           // handles 16-bit worlds
  PF_OutFlag_SEND_UPDATE_PARAMS_UI = 0x4000000,      // wants PF_Cmd_UPDATE_PARAMS_UI
};

enum : OutFlags2 {
  PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG = 0x8,
  PF_OutFlag2_DOESNT_NEED_EMPTY_PIXELS = 0x40,
  PF_OutFlag2_SUPPORTS_SMART_RENDER = 0x400,
  PF_OutFlag2_FLOAT_COLOR_AWARE = 0x1000,            // handles 32-bit float worlds
  PF_OutFlag2_SUPPORTS_THREADED_RENDERING = 0x8000000,
};
