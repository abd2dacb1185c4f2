// PF_InData and PF_OutData: the records the host passes with every command.
#pragma once

#include "host/sdk/PF_Callbacks.h"
#include "host/sdk/PF_OutFlags.h"

struct PF_SpecVersion {
  A_short major;
  A_short minor;
};

// Written by the host, read by the module.
struct PF_InData {
  PF_InteractCallbacks inter;   // parameter, progress and string-table callbacks
  PF_UtilCallbacks* utils;      // handles, worlds, formatted print and string copy
  PF_ProgPtr effect_ref;        // the instance this command is for; passed back to every callback
  PF_SpecVersion version;       // effect API version of the host
  A_long num_params;            // parameters of the effect, input layer included
  A_long current_time;          // time of the frame, in time_scale units
  A_long time_step;
  A_long total_time;
  A_u_long time_scale;
  A_long width, height;         // size of the input layer
  PF_Rect extent_hint;
  PF_RationalScale downsample_x, downsample_y;
  PF_RationalScale pixel_aspect_ratio;
  A_long in_flags;
  PF_Handle global_data;        // the effect's global data, as the module left it in PF_OutData
  PF_Handle sequence_data;      // the instance's sequence data
  PF_Handle frame_data;
  SPBasicSuite* pica_basicP;    // the basic suite; null when the host offers none
  A_long reserved[4];
};

// Written by the module, read by the host after the command.
struct PF_OutData {
  A_u_long my_version;          // the effect's packed version number (global setup)
  char name[32];
  PF_Handle global_data;        // the effect's global data (global setup)
  A_long num_params;            // parameters declared, input layer included (parameter setup)
  PF_Handle sequence_data;      // the instance's sequence data (sequence commands)
  A_long flat_sdata_size;
  PF_Handle frame_data;
  A_long width, height;
  A_long origin_h, origin_v;
  PF_OutFlags out_flags;
  char return_msg[PF_MAX_EFFECT_MSG_LEN + 1];  // message shown to the user
  PF_OutFlags2 out_flags2;
  A_long reserved[4];
};
