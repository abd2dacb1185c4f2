// PF_InData and PF_OutData: the records the host passes with every command.
#pragma once

#include "host/sdk/Callbacks.h"
#include "host/sdk/OutFlags.h"

struct ApiVersion {
  int16_t major;
  int16_t minor;
};

// Written by the host, read by the module.
struct PF_InData {
  InteractCallbacks interact;   // parameter, progress and string-table callbacks
  UtilityCallbacks* utility;    // handles, worlds, formatted print and string copy
  EffectRef effect;             // the instance this command is for; passed back to every callback
  ApiVersion version;           // effect API version of the host
  int32_t param_count;          // parameters of the effect, input layer included
  int32_t time;                 // time of the frame, in time_scale units
  int32_t time_step;
  uint32_t time_scale;
  int32_t width, height;        // size of the input layer
  HostRect valid_rect;          // the part of the input that holds pixels
  HostHandle global_data;       // the effect's global data, as the module left it in PF_OutData
  HostHandle sequence_data;     // the instance's sequence data
  BasicSuite* basic_suite;      // null when the host offers none
};

// Written by the module, read by the host after the command.
struct PF_OutData {
  uint32_t effect_version;      // the effect's packed version number (global setup)
  HostHandle global_data;       // the effect's global data (global setup)
  int32_t param_count;          // parameters declared, input layer included (parameter setup)
  HostHandle sequence_data;     // the instance's sequence data (sequence commands)
  int32_t width, height;
  OutFlags reply_flags;
  char message[kMessageTextChars + 1];  // message shown to the user
  OutFlags2 reply_flags2;
};
