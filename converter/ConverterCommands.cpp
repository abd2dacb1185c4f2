/*
 * Adapts the entry point's argument list to the converter's handlers. Each command wraps its
 * handler in a lambda that captures the arguments and runs under GuardCommand, so no C++ exception
 * reaches the caller. Parameter setup, the dialog and the popup synchronisation pass on the
 * handler's own error code, while resetup and flatten report success unless something is thrown.
 * The commands keep no state here: what must last between them is reached through in_data.
 */
#include "converter/ConverterCommands.h"

#include <exception>
#include <utility>

#include "converter/ConverterParams.h"
#include "converter/InfoDialog.h"
#include "converter/ParamChanges.h"
#include "converter/PopupSync.h"
#include "converter/SequenceData.h"
#include "host/Xo.h"
#include "plugin/CommandGuard.h"
#include "host/sdk/CommandExtras.h"

namespace {

// Every converter command runs under the module's one exception guard.
template <class Body>
PF_Err Guarded(Body&& body) noexcept {
  return GuardCommand(std::forward<Body>(body));
}

}  // namespace

PF_Err ConverterParamsSetupCommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                   PF_EffectWorld* output, void*) {
  return Guarded([&] { return ParamsSetup(in_data, out_data, params, output); });
}

PF_Err ConverterSequenceSetupCommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef*[], PF_EffectWorld*,
                                     void*) {
  return Guarded([&] { return SequenceSetup(in_data, out_data); });
}

PF_Err ConverterSequenceResetupCommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                       PF_EffectWorld* output, void*) {
  return Guarded([&] {
    // No result is taken from the handler, so it can fail this command only by throwing.
    SequenceResetup(in_data, out_data, params, output);
    return PF_Err_NONE;
  });
}

PF_Err ConverterSequenceFlattenCommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                       PF_EffectWorld* output, void*) {
  return Guarded([&] {
    SequenceFlatten(in_data, out_data, params, output);
    return PF_Err_NONE;
  });
}

PF_Err ConverterDoDialogCommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                PF_EffectWorld* output, void*) {
  return Guarded([&] { return DoInfoDialog(in_data, out_data, params, output); });
}

PF_Err ConverterUserChangedParamCommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                        PF_EffectWorld* output, void* extra) {
  // Only param_index is read from extra, and the null test waits until the guarded body.
  const auto* change = static_cast<const PF_UserChangedParamExtra*>(extra);
  // The handler's result is not the command's: the popups are synchronised whatever it gave.
  Guarded([&] {
    return change ? UserChangedParam(in_data, out_data, params, output, change->param_index) : PF_Err_NONE;
  });
  // This runs second because UserChangedParam may have rewritten the record's choices. It has a
  // guard of its own so that an exception in the first handler cannot skip it, and its result
  // alone is the command's.
  return Guarded([&] { return SyncProfilePopups(in_data, out_data, params); });
}

PF_Err ConverterUpdateParamsUICommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                      PF_EffectWorld*, void*) {
  return Guarded([&] { return SyncProfilePopups(in_data, out_data, params); });
}
