// The converter's parameters: their indices and their declaration.
#pragma once

#include <cstdint>
#include <string>

#include "converter/ProfileCatalogue.h"
#include "host/sdk/Records.h"

enum ConverterParam : ParamIndex {
  PARAM_INPUT_LAYER = 0,
  PARAM_INPUT_PROFILE = 1,
  PARAM_LINEARIZE_INPUT = 2,
  PARAM_OUTPUT_PROFILE = 3,
  PARAM_LINEARIZE_OUTPUT = 4,
  PARAM_INTENT = 5,
  PARAM_BLACK_POINT_COMPENSATION = 6,
  PARAM_SCENE_REFERRED_COMPENSATION = 7,
  PARAM_COUNT = 8,
};

// Declares parameters 1 to 7. Engine and item-string failures are returned as error codes (a standard
// exception reported through the host), before any parameter is added.
PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EffectWorld* output);

// The item string and count of one profile popup, from the input list (input_side) or the output list:
// "Project Working Space|(-|<entries>|(-|Embedded", N + 4 items. Empty and 0 when the effect has no
// complete global data. Throws std::bad_alloc.
void BuildProfilePopupNames(const PF_InData* in_data, std::string& names, uint32_t& count, bool input_side);

// The popup definition at index of the command's parameter array, or null when the array does not hold
// a popup there (the host sends in_data->param_count entries).
PF_ParamDef* PopupParam(const PF_InData* in_data, PF_ParamDef* params[], ParamIndex index) noexcept;

// Fills def as a supervised profile popup (flags 0x42, UI flags 4) with value and default 1.
PF_Err MakeProfilePopupDef(const PF_InData* in_data, const char* name, const char* items, uint32_t count,
                           PF_ParamDef* def);

// A catalogue entry's menu text into a 64-byte buffer: "(-" for an empty description, otherwise the
// description cut to 63 characters, as UTF-8 cut at a character boundary to fit, with any "|"
// replaced so that it cannot split the menu.
void GetCatalogueItemText(const PF_InData* in_data, const ProfileCatalogueList& list, uint32_t index, char text[64]);
