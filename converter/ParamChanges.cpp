#include "converter/ParamChanges.h"

#include "plugin/Suites.h"
#include "converter/ConverterParams.h"
#include "converter/ProfileCatalogue.h"
#include "converter/SequenceData.h"
#include "host/sdk/Suites.h"
#include "plugin/GlobalData.h"

namespace {

struct ProfileSide {
  bool input;
  ProfileChoice ConverterSequenceData::*choice;
  char (ConverterSequenceData::*name)[256];
};

constexpr ProfileSide kInputSide{true, &ConverterSequenceData::inputChoice, &ConverterSequenceData::inputName};
constexpr ProfileSide kOutputSide{false, &ConverterSequenceData::outputChoice, &ConverterSequenceData::outputName};

const ProfileCatalogueList* SideList(const GlobalDataBlock* global, const ProfileSide& side) noexcept {
  return side.input ? global->inputList : global->outputList;
}

// The name field follows the choice: the entry's menu text, empty for the working space, and kept
// for an embedded profile (the name it was saved with).
void RefreshName(const PF_InData* in_data, const GlobalDataBlock* global, ConverterSequenceData& record,
                 const ProfileSide& side) {
  const ProfileChoice choice = record.*side.choice;
  char* name = record.*side.name;
  if (choice == kChoiceWorkingSpace) {
    name[0] = '\0';
  } else if (choice >= 0 && CatalogueEntry(SideList(global, side), choice)) {
    GetCatalogueItemText(in_data, *SideList(global, side), static_cast<uint32_t>(choice), name);
  }
}

}  // namespace

PF_Err SetProfilePopupValue(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], ParamIndex index,
                            int32_t value) {
  AcquiredSuite suite(in_data, out_data, kParamUtilsSuiteName, kParamUtilsSuiteVersion, "");
  if (PF_Err err = suite.error()) return err;
  const PF_ParamDef* def = PopupParam(in_data, params, index);
  if (!def) return PF_Err_BAD_CALLBACK_PARAM;
  PF_ParamDef copy = *def;
  copy.popup.value = value;
  return suite.get<ParamUtilsSuiteV3>().PF_UpdateParamUI(in_data->effect, index, &copy);
}

PF_Err UserChangedParam(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EffectWorld* /*output*/,
                        ParamIndex changed_index) {
  if (changed_index != PARAM_INPUT_PROFILE && changed_index != PARAM_OUTPUT_PROFILE) return PF_Err_NONE;
  ConverterSequenceData* record = EditSequenceData(in_data, in_data->sequence_data);
  // Without a record there is no choice to keep; the popup synchronisation that follows copes too.
  const PF_ParamDef* popup = PopupParam(in_data, params, changed_index);
  if (!record || !popup) return PF_Err_NONE;

  const ProfileSide& side = changed_index == PARAM_INPUT_PROFILE ? kInputSide : kOutputSide;
  const ProfileChoice embedded = EmbeddedChoiceForSide(side.input);
  const GlobalDataBlock* global = GetCompleteGlobalData(in_data);
  ProfileChoice& choice = record->*side.choice;
  const int32_t picked = popup->popup.value;
  const int32_t count = popup->popup.item_count;

  // Either slot's code means stored bytes (a side is normally in its own slot, the input in slot 1).
  auto holds_embedded = [&](ProfileChoice c) {
    return c == embedded || c == kChoiceEmbeddedSlot1 || c == kChoiceEmbeddedSlot2;
  };
  PF_Err err = PF_Err_NONE;
  bool check = true;
  bool from_menu_item = false;
  int32_t shown = picked;
  if (picked == count) {
    // "Embedded" stays only while the side still holds embedded bytes; otherwise the popup goes back.
    // The popup's items are the working space, a separator, the entries, a separator and "Embedded".
    const std::size_t entries = count > 4 ? static_cast<std::size_t>(count - 4) : 0;
    shown = holds_embedded(choice) ? count : ChoiceToPopupValue(choice, entries, side.input);
    err = SetProfilePopupValue(in_data, out_data, params, changed_index, shown);
    check = err == PF_Err_NONE;
  } else if (picked == 1) {
    choice = kChoiceWorkingSpace;
  } else {
    choice = picked - 3;
    from_menu_item = true;
  }

  if (check && choice != kChoiceWorkingSpace && (from_menu_item || !holds_embedded(choice))) {
    // A value outside the list (or below it) is refused like a profile the host can no longer make.
    bool usable = choice >= 0;
    if (global && usable) {
      const Pelkit::UTF16String* entry = CatalogueEntry(SideList(global, side), choice);
      usable = entry && IsDescriptionResolvable(*entry);
    }
    if (!usable) {
      choice = kChoiceWorkingSpace;
      err = SetProfilePopupValue(in_data, out_data, params, changed_index, 1);
    }
  }

  if (global) {
    RefreshName(in_data, global, *record, kInputSide);
    RefreshName(in_data, global, *record, kOutputSide);
  }
  out_data->reply_flags |= PF_OutFlag_FORCE_RERENDER;
  return err;
}
