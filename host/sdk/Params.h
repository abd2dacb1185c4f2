// Parameter definitions (PF_ParamDef) of the kinds the effects declare.
#pragma once

#include "host/sdk/Worlds.h"

typedef int32_t ParamFlags;
enum : ParamFlags {
  PF_ParamFlag_CANNOT_TIME_VARY = 0x2,   // no keyframes
  PF_ParamFlag_SUPERVISE = 0x40,         // changes send PF_Cmd_USER_CHANGED_PARAM
};

typedef int32_t ParamUIFlags;
enum : ParamUIFlags {
  PF_PUI_STD_CONTROL_ONLY = 0x4,         // only the standard control, no custom UI
};

typedef int16_t ValueDisplayFlags;
enum : ValueDisplayFlags {
  ValueDisplay_Percent = 1,              // the value is shown as a percentage
};

// Popup menu. Values are 1-based; items holds the item texts separated by "|", "(-" is a separator line.
struct PopupDef {
  int32_t value;                // the chosen item, 1..item_count
  int16_t item_count;           // number of items
  int16_t default_value;        // default item
  const char* items;            // item text; the host copies it when the parameter is added
};

// Checkbox. The label is shown beside the box.
struct CheckboxDef {
  int32_t value;                // 0 off, non-zero on
  int32_t reserved;
  bool default_value;
  const char* label;            // label text; the host copies it when the parameter is added
};

// Floating-point slider.
struct FloatSliderDef {
  double value;                 // current value
  double phase;
  float valid_min, valid_max;   // the values the parameter can take
  float slider_min, slider_max; // the range the slider shows
  float default_value;
  int16_t precision;            // decimal places shown
  ValueDisplayFlags display_flags;
  uint32_t slider_flags;
  float curve_tolerance;
  float exponent;
};

struct PF_ParamDef {
  int32_t id;                   // parameter ID; 0 when the effect gives none
  ParamUIFlags ui_flags;
  ParamKind kind;
  char name[kParamNameChars + 1];
  ParamFlags flags;
  // The value, by kind. For checkboxes and popups the first 32-bit word is the value.
  union {
    PF_EffectWorld layer;
    PopupDef popup;
    CheckboxDef checkbox;
    FloatSliderDef slider;
  };
};
