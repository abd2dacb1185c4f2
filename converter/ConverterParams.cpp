/*
 * Builds the definitions of the converter's seven parameters and adds them to the host in index
 * order. ParamsSetup first has the engine build its profile database, then turns the input and
 * output catalogue lists into "|"-separated menu strings, fills an array of definitions and adds
 * them one by one. The definitions only point at those strings, so the strings must outlive the
 * adding. The menu layout made here is a contract with UserChangedParam, which turns a picked item
 * back into a catalogue index by subtracting 3.
 */
#include "converter/ConverterParams.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "converter/TextCopy.h"
#include "engine/KROEngine.h"
#include "host/OCH.h"
#include "host/Xo.h"
#include "plugin/CommandGuard.h"
#include "plugin/GlobalData.h"
#include "plugin/LocalizedStrings.h"

namespace {

constexpr std::size_t kItemTextBytes = 64;
// One less than the buffer, leaving room for the terminator. This counts characters, and non-ASCII
// text takes more bytes, so the copy into the field still has to enforce the byte limit.
constexpr std::size_t kItemTextChars = 63;
// Supervision makes the host report a user's change of the popup, which is what leads to
// UserChangedParam.
constexpr ParamFlags kProfilePopupFlags = PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY;

// Runs body and turns what it throws into an error code, by the module's one exception guard.
template <class Body>
PF_Err ErrorFromExceptions(Body&& body) noexcept {
  // The inner lambda drops whatever body returns, so a body must throw to signal failure.
  return GuardCommand([&] { body(); });
}

PF_ParamDef ClearedDef(ParamKind type) {
  PF_ParamDef def;
  // Zeroing the whole record gives the fields a builder does not set, flags included, a defined
  // value; the builders rely on this when they use |= on the flags.
  std::memset(&def, 0, sizeof def);
  def.kind = type;
  return def;
}

void CopyParamName(const PF_InData* in_data, PF_ParamDef& def, const char* name) {
  CopyTextToField(in_data, def.name, sizeof def.name, name ? name : "");
}

PF_ParamDef MakeCheckboxDef(const PF_InData* in_data, LocalizedString label, bool on) {
  PF_ParamDef def = ClearedDef(PF_Param_CHECKBOX);
  CopyParamName(in_data, def, "");
  def.checkbox.value = on ? 1 : 0;
  def.checkbox.default_value = on ? 1 : 0;
  def.checkbox.label = GetLocalizedString(in_data, label);
  return def;
}

PF_ParamDef FixedPopupDef(const PF_InData* in_data, LocalizedString name, LocalizedString items, int16_t count,
                          int16_t value) {
  PF_ParamDef def = ClearedDef(PF_Param_POPUP);
  def.flags |= PF_ParamFlag_CANNOT_TIME_VARY;
  CopyParamName(in_data, def, GetLocalizedString(in_data, name));
  def.popup.item_count = count;
  // Popup values count from 1, so a value of 3 with four items selects the third.
  def.popup.default_value = value;
  def.popup.value = value;
  def.popup.items = GetLocalizedString(in_data, items);
  return def;
}

}  // namespace

PF_ParamDef* PopupParam(const PF_InData* in_data, PF_ParamDef* params[], ParamIndex index) noexcept {
  // Index 0 is the input layer and is refused along with negative ones. The range test must come
  // before params[index] is read, as the array holds only param_count entries.
  if (!params || index <= 0 || index >= in_data->param_count) return nullptr;
  PF_ParamDef* def = params[index];
  return def && def->kind == PF_Param_POPUP ? def : nullptr;
}

// The array parameter is really a pointer, so sizeof text would not give 64; the size is passed as
// kItemTextBytes, and the caller must supply that much.
void GetCatalogueItemText(const PF_InData* in_data, const ProfileCatalogueList& list, uint32_t index, char text[64]) {
  if (index >= list.size()) {
    text[0] = '\0';
    return;
  }
  const Pelkit::UTF16String& description = list[index];
  if (description.empty()) {
    // The entry becomes a separator instead of being left out, so later entries keep their menu
    // positions and picked - 3 still finds the right one.
    CopyTextToField(in_data, text, kItemTextBytes, "(-");
    return;
  }
  // The list is const and shared, so a copy is truncated.
  Pelkit::UTF16String cut(description);
  Xo_TruncateStringToNumChars(cut, kItemTextChars);
  std::string item = Xo_UTF16ToMBString(cut, false);
  // The host splits popup items at "|": a description holding one must still be a single item.
  std::replace(item.begin(), item.end(), '|', '/');
  CopyTextToField(in_data, text, kItemTextBytes, item);
}

void BuildProfilePopupNames(const PF_InData* in_data, std::string& names, uint32_t& count, bool input_side) {
  // Both results are reset before the early returns, so a caller never sees values left from an
  // earlier call.
  count = 0;
  names.clear();
  const GlobalDataBlock* global = GetCompleteGlobalData(in_data);
  if (!global) return;
  const ProfileCatalogueList* list = input_side ? global->inputList : global->outputList;
  if (!list) return;

  // Each entry needs at most 64 bytes: its "|" and up to 63 bytes of text. The extra 64 is an
  // estimate for the fixed items, and the string can still grow beyond it.
  names.reserve(list->size() * kItemTextBytes + 64);
  names += GetLocalizedString(in_data, kStr_ProjectWorkingSpace);
  names += "|(-";
  char item[kItemTextBytes];
  for (uint32_t i = 0; i < list->size(); ++i) {
    GetCatalogueItemText(in_data, *list, i, item);
    names += '|';
    names += item;
  }
  names += "|(-|";
  names += GetLocalizedString(in_data, kStr_Embedded);
  // The four extra items are the working space, two separators and "Embedded". With 10 entries the
  // count is 14: entries are items 3 to 12 and "Embedded" is item 14. Picking item 5 gives index
  // 2, and a pick equal to the count means "Embedded".
  count = static_cast<uint32_t>(list->size() + 4);
}

PF_Err MakeProfilePopupDef(const PF_InData* in_data, const char* name, const char* items, uint32_t count,
                           PF_ParamDef* def) {
  *def = ClearedDef(PF_Param_POPUP);
  CopyParamName(in_data, *def, name);
  def->flags |= kProfilePopupFlags;
  def->ui_flags |= PF_PUI_STD_CONTROL_ONLY;
  def->popup.item_count = static_cast<int16_t>(count);
  def->popup.default_value = 1;
  def->popup.value = 1;
  // Only the pointer is stored, so the caller must keep items alive for as long as the definition
  // is used.
  def->popup.items = items;
  return PF_Err_NONE;
}

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_EffectWorld* /*output*/) {
  // The engine's profile database must be ready before the menus are read.
  if (PF_Err err = ErrorFromExceptions([] {
        EnsureKROInterface();
        OCH_KRO_ETX(KRO_CALL(BuildDatabase, 0u, 0u));
      })) {
    return err;
  }

  // Declared at function scope because defs keeps their c_str() pointers until the last add_param
  // call; they must not be changed after the definitions are filled.
  std::string input_names, output_names;
  uint32_t input_count = 0, output_count = 0;
  if (PF_Err err = ErrorFromExceptions([&] { BuildProfilePopupNames(in_data, input_names, input_count, true); })) {
    return err;
  }
  if (PF_Err err = ErrorFromExceptions([&] { BuildProfilePopupNames(in_data, output_names, output_count, false); })) {
    return err;
  }

  // The input layer at index 0 is not declared here, so defs[i] becomes parameter i + 1: defs[4],
  // for example, is PARAM_INTENT, 5. Reordering these would break the ConverterParam indices.
  PF_ParamDef defs[PARAM_COUNT - 1];
  MakeProfilePopupDef(in_data, GetLocalizedString(in_data, kStr_InputProfile), input_names.c_str(), input_count,
                      &defs[0]);
  defs[1] = MakeCheckboxDef(in_data, kStr_LinearizeInput, false);
  MakeProfilePopupDef(in_data, GetLocalizedString(in_data, kStr_OutputProfile), output_names.c_str(), output_count,
                      &defs[2]);
  defs[3] = MakeCheckboxDef(in_data, kStr_LinearizeOutput, false);
  defs[4] = FixedPopupDef(in_data, kStr_Intent, kStr_IntentItems, 4, 3);
  defs[5] = MakeCheckboxDef(in_data, kStr_BlackPointCompensation, true);
  defs[6] = FixedPopupDef(in_data, kStr_SceneReferredCompensation, kStr_SceneReferredItems, 3, 1);

  for (PF_ParamDef& def : defs) {
    // An index of -1 appends, so the loop order sets the parameter order. The first failure ends
    // the setup with param_count not yet written.
    if (PF_Err err = in_data->interact.add_param(in_data->effect, -1, &def)) return err;
  }
  // Counts the input layer too: 8, not the 7 added above.
  out_data->param_count = PARAM_COUNT;
  return PF_Err_NONE;
}
