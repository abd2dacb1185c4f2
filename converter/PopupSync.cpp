#include "converter/PopupSync.h"

#include <string>

#include "converter/ConverterParams.h"
#include "converter/ProfileCatalogue.h"
#include "converter/SequenceData.h"
#include "plugin/Suites.h"
#include "host/Xo.h"
#include "host/sdk/Suites.h"

namespace {

constexpr const char kAdvSuiteMissingKey[] =
    "$$$/KX/Tintwell/AdvancedSuiteMissingError=Could not acquire advanced app suite";
constexpr const char kAdvSuiteReleaseKey[] =
    "$$$/KX/Tintwell/CannotReleaseAdvancedSuiteError=Could not release advanced app suite";

// Pushes one side's choice into its popup; the working space leaves the popup alone. The popup's items
// are the working space, a separator, the side's entries, a separator and "Embedded", so its item count
// gives the length of the list it was built from.
PF_Err SyncSide(const PF_InData* in_data, const ParamUtilsSuiteV3& suite, PF_ParamDef* params[],
                ParamIndex index, ProfileChoice choice, PF_Err previous) {
  if (choice == kChoiceWorkingSpace) return previous;
  const PF_ParamDef* def = PopupParam(in_data, params, index);
  if (!def) return previous;
  PF_ParamDef copy = *def;
  const std::size_t entries = copy.popup.item_count > 4 ? static_cast<std::size_t>(copy.popup.item_count - 4) : 0;
  copy.popup.value = ChoiceToPopupValue(choice, entries, index == PARAM_INPUT_PROFILE);
  return suite.PF_UpdateParamUI(in_data->effect, index, &copy);
}

PF_Err SyncPopupValues(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[]) {
  AcquiredSuite suite(in_data, out_data, kParamUtilsSuiteName, kParamUtilsSuiteVersion, "", "");
  if (PF_Err err = suite.error()) return err;
  PF_Err err = PF_Err_NONE;
  const SequenceRecordView view = ViewSequenceData(in_data, in_data->sequence_data);
  if (view.InMemoryForm()) {
    const auto& utils = suite.get<ParamUtilsSuiteV3>();
    // The output side's result replaces the input side's; a failure on the input side does not stop it.
    err = SyncSide(in_data, utils, params, PARAM_INPUT_PROFILE, view.record->inputChoice, err);
    err = SyncSide(in_data, utils, params, PARAM_OUTPUT_PROFILE, view.record->outputChoice, err);
  }
  return err;
}

}  // namespace

PF_Err SyncProfilePopups(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[]) {
  if (PF_Err err = SyncPopupValues(in_data, out_data, params)) return err;
  if (!(out_data->reply_flags & PF_OutFlag_FORCE_RERENDER)) return PF_Err_NONE;

  const std::string missing_text = Xo_ZStringToMBString(kAdvSuiteMissingKey);
  AcquiredSuite suite(in_data, out_data, kAdvAppSuiteName, kAdvAppSuiteVersion, missing_text.c_str(),
                      Xo_ZStringToMBString(kAdvSuiteReleaseKey));
  if (PF_Err err = suite.error()) return err;
  return suite.get<AdvAppSuiteV1>().PF_SetProjectDirty();
}
