// Parameter definitions (PF_ParamDef) of the kinds the effects declare.
#pragma once

#include "host/sdk/PF_World.h"

typedef A_long PF_ParamType;
enum : PF_ParamType {
  PF_Param_LAYER = 0,
  PF_Param_SLIDER = 1,
  PF_Param_FIX_SLIDER = 2,
  PF_Param_ANGLE = 3,
  PF_Param_CHECKBOX = 4,
  PF_Param_COLOR = 5,
  PF_Param_POINT = 6,
  PF_Param_POPUP = 7,
  PF_Param_CUSTOM = 8,
  PF_Param_NO_DATA = 9,
  PF_Param_FLOAT_SLIDER = 10,
};

typedef A_long PF_ParamFlags;
enum : PF_ParamFlags {
  PF_ParamFlag_NONE = 0,
  PF_ParamFlag_CANNOT_TIME_VARY = 0x2,   // no keyframes
  PF_ParamFlag_SUPERVISE = 0x40,         // changes send PF_Cmd_USER_CHANGED_PARAM
};

typedef A_long PF_ParamUIFlags;
enum : PF_ParamUIFlags {
  PF_PUI_NONE = 0,
  PF_PUI_STD_CONTROL_ONLY = 0x4,         // only the standard control, no custom UI
};

typedef A_short PF_ValueDisplayFlags;
enum : PF_ValueDisplayFlags {
  PF_ValueDisplayFlag_NONE = 0,
  PF_ValueDisplayFlag_PERCENT = 1,       // the value is shown as a percentage
};

// Popup menu. Values are 1-based; names holds the items separated by "|", "(-" is a separator line.
struct PF_PopupDef {
  A_long value;                 // the chosen item, 1..num_choices
  A_short num_choices;          // number of items
  A_short dephault;             // default item
  const char* u_names;          // item text; the host copies it when the parameter is added
};

// Checkbox. The label is shown beside the box.
struct PF_CheckBoxDef {
  A_long value;                 // 0 off, non-zero on
  A_long reserved;
  PF_Boolean dephault;
  char reserved1;
  A_short reserved2;
  const char* u_nameptr;        // label text; the host copies it when the parameter is added
};

// Floating-point slider.
struct PF_FloatSliderDef {
  PF_FpLong value;              // current value
  PF_FpLong phase;
  PF_FpShort valid_min, valid_max;    // the values the parameter can take
  PF_FpShort slider_min, slider_max;  // the range the slider shows
  PF_FpShort dephault;
  A_short precision;            // decimal places shown
  PF_ValueDisplayFlags display_flags;
  A_u_long fs_flags;
  PF_FpShort curve_tolerance;
  PF_FpShort exponent;
};

// The value of a parameter. For checkboxes and popups the first 32-bit word is the value.
union PF_ParamDefUnion {
  PF_LayerDef ld;
  PF_PopupDef pd;
  PF_CheckBoxDef bd;
  PF_FloatSliderDef fs_d;
};

struct PF_ParamDef {
  A_long uu_id;                 // parameter ID; 0 when the effect gives none
  PF_ParamUIFlags ui_flags;
  A_short ui_width, ui_height;
  PF_ParamType param_type;
  char name[PF_MAX_EFFECT_PARAM_NAME_LEN + 1];
  PF_ParamFlags flags;
  A_long unused;
  PF_ParamDefUnion u;
};
typedef PF_ParamDef* PF_ParamDefPtr;
typedef PF_ParamDef** PF_ParamList;   // index 0 is the input layer
