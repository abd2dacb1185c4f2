// Command codes the host sends to an effect's entry point.
#pragma once

#include "host/sdk/PF_Types.h"

typedef A_long PF_Cmd;

enum : PF_Cmd {
  PF_Cmd_ABOUT = 0,                 // show the about text in PF_OutData::return_msg
  PF_Cmd_GLOBAL_SETUP = 1,          // once per effect, before anything else
  PF_Cmd_UNUSED_0 = 2,
  PF_Cmd_GLOBAL_SETDOWN = 3,        // once per effect, after everything else
  PF_Cmd_PARAMS_SETUP = 4,          // declare the parameters
  PF_Cmd_SEQUENCE_SETUP = 5,        // a new instance: make its sequence data
  PF_Cmd_SEQUENCE_RESETUP = 6,      // an instance from a saved project: turn flat data back into memory form
  PF_Cmd_SEQUENCE_FLATTEN = 7,      // the project is saved: hand back a flat record
  PF_Cmd_SEQUENCE_SETDOWN = 8,      // the instance goes away: dispose of its sequence data
  PF_Cmd_DO_DIALOG = 9,             // the options button was pressed
  PF_Cmd_FRAME_SETUP = 10,
  PF_Cmd_RENDER = 11,
  PF_Cmd_FRAME_SETDOWN = 12,
  PF_Cmd_USER_CHANGED_PARAM = 13,   // a supervised parameter changed; extra is PF_UserChangedParamExtra
  PF_Cmd_UPDATE_PARAMS_UI = 14,     // the host wants the parameter UI brought up to date
  PF_Cmd_EVENT = 15,
  PF_Cmd_GET_EXTERNAL_DEPENDENCIES = 16,
  PF_Cmd_COMPLETELY_GENERAL = 17,
  PF_Cmd_QUERY_DYNAMIC_FLAGS = 18,
  PF_Cmd_AUDIO_RENDER = 19,
  PF_Cmd_AUDIO_SETUP = 20,
  PF_Cmd_AUDIO_SETDOWN = 21,
  PF_Cmd_ARBITRARY_CALLBACK = 22,
  PF_Cmd_SMART_PRE_RENDER = 23,     // extra is PF_PreRenderExtra
  PF_Cmd_SMART_RENDER = 24,         // extra is PF_SmartRenderExtra
  PF_Cmd_NUM_CMDS = 25,
};
