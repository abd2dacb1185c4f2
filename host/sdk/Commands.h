// Command codes the host sends to an effect's entry point. Only the commands the effects answer have
// names; every other code from 0 to kCommandCount - 1 is accepted and does nothing.
#pragma once

#include "host/sdk/Basics.h"

typedef int32_t EffectCommand;

enum : EffectCommand {
  PF_Cmd_ABOUT = 0,                 // show the about text in PF_OutData::message
  PF_Cmd_GLOBAL_SETUP = 1,          // once per effect, before anything else
  PF_Cmd_GLOBAL_SETDOWN = 3,        // once per effect, after everything else
  PF_Cmd_PARAMS_SETUP = 4,          // declare the parameters
  PF_Cmd_SEQUENCE_SETUP = 5,        // a new instance: make its sequence data
  PF_Cmd_SEQUENCE_RESETUP = 6,      // an instance from a saved project: turn flat data back into memory form
  PF_Cmd_SEQUENCE_FLATTEN = 7,      // the project is saved: hand back a flat record
  PF_Cmd_SEQUENCE_SETDOWN = 8,      // the instance goes away: dispose of its sequence data
  PF_Cmd_DO_DIALOG = 9,             // the options button was pressed
  PF_Cmd_USER_CHANGED_PARAM = 13,   // a supervised parameter changed; extra is PF_UserChangedParamExtra
  PF_Cmd_UPDATE_PARAMS_UI = 14,     // the host wants the parameter UI brought up to date
  PF_Cmd_SMART_PRE_RENDER = 23,     // extra is PF_PreRenderExtra
  PF_Cmd_SMART_RENDER = 24,         // extra is PF_SmartRenderExtra
};

// Command codes run from 0 to kCommandCount - 1.
inline constexpr EffectCommand kCommandCount = 25;
