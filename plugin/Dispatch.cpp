// The two entry points: the range check and one routing table per effect. Each table is a switch with
// one line per command that has a handler; every other code is answered with PF_Err_NONE.
#include "converter/ConverterCommands.h"
#include "plugin/CommandGuard.h"
#include "plugin/EntryPoints.h"
#include "plugin/GlobalData.h"
#include "plugin/GlobalSetup.h"
#include "plugin/LocalizedStrings.h"
#include "render/SmartRender.h"
#include "render/ToneMap.h"

namespace {

// Shown when the effect has no global data, so its localized text cannot be fetched.
constexpr const char* kConverterAboutFallback =
    "Color Profile Converter, v1.0\n\nConvert an image between color spaces using ICC profiles.";
constexpr const char* kToneMapAboutFallback =
    "HDR Highlight Compression, v1.0\n\nCompress highlight values in high-dynamic-range images.";

// True when every directive of the text is "%ld" (at most two) or "%%", so that it can be printed with
// the two version numbers without reading anything else.
bool IsVersionFormat(const char* text) {
  int numbers = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
    } else if (p[1] == 'l' && p[2] == 'd' && numbers < 2) {
      ++numbers;
      p += 2;
    } else {
      return false;
    }
  }
  return true;
}

// The string-table context of the effect's block, complete or not (0 when there is no block).
uint64_t StringTableContext(const PF_InData* in_data) {
  if (in_data->global_data == nullptr || *in_data->global_data == nullptr) return 0;
  return static_cast<const GlobalDataBlock*>(*in_data->global_data)->stringTable;
}

// The about text with the version 1.0 in its two "%ld".
PF_Err About(PF_InData* in_data, PF_OutData* out_data, LocalizedString number, const char* fallback) {
  if (in_data == nullptr || out_data == nullptr) return PF_Err_NONE;
  const char* text = nullptr;
  if (uint64_t context = StringTableContext(in_data); context != 0 && in_data->interact.lstr_get != nullptr) {
    text = in_data->interact.lstr_get(context, number, 0, 0);
  }
  if (in_data->utility == nullptr || in_data->utility->text.format == nullptr) return PF_Err_NONE;
  auto print = in_data->utility->text.format;
  if (text == nullptr) {
    print(out_data->message, "%s", fallback);
  } else if (IsVersionFormat(text)) {
    print(out_data->message, text, 1L, 0L);
  } else {
    print(out_data->message, "%s", text);
  }
  return PF_Err_NONE;
}

// The converter's sequence setdown: the instance's sequence data goes back to the host.
PF_Err SequenceSetdown(PF_InData* in_data) {
  if (in_data == nullptr) return PF_Err_NONE;
  if (in_data->sequence_data != nullptr && in_data->utility != nullptr && in_data->utility->dispose_handle != nullptr) {
    in_data->utility->dispose_handle(in_data->sequence_data);
  }
  in_data->sequence_data = nullptr;
  return PF_Err_NONE;
}

PF_Err ConverterCommand(EffectCommand cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                        PF_EffectWorld* output, void* extra) {
  switch (cmd) {
    case PF_Cmd_ABOUT: return About(in_data, out_data, kStr_ConverterAbout, kConverterAboutFallback);
    case PF_Cmd_GLOBAL_SETUP: return GlobalSetup(true, in_data, out_data, params, output);
    case PF_Cmd_GLOBAL_SETDOWN: return GlobalSetdown(in_data, out_data, params, output);
    case PF_Cmd_PARAMS_SETUP: return ConverterParamsSetupCommand(in_data, out_data, params, output, extra);
    case PF_Cmd_SEQUENCE_SETUP: return ConverterSequenceSetupCommand(in_data, out_data, params, output, extra);
    case PF_Cmd_SEQUENCE_RESETUP: return ConverterSequenceResetupCommand(in_data, out_data, params, output, extra);
    case PF_Cmd_SEQUENCE_FLATTEN: return ConverterSequenceFlattenCommand(in_data, out_data, params, output, extra);
    case PF_Cmd_SEQUENCE_SETDOWN: return SequenceSetdown(in_data);
    case PF_Cmd_DO_DIALOG: return ConverterDoDialogCommand(in_data, out_data, params, output, extra);
    case PF_Cmd_USER_CHANGED_PARAM: return ConverterUserChangedParamCommand(in_data, out_data, params, output, extra);
    case PF_Cmd_UPDATE_PARAMS_UI: return ConverterUpdateParamsUICommand(in_data, out_data, params, output, extra);
    case PF_Cmd_SMART_PRE_RENDER:
      return SmartPreRender(in_data, out_data, params, output, static_cast<PF_PreRenderExtra*>(extra));
    case PF_Cmd_SMART_RENDER:
      return ConverterSmartRender(in_data, out_data, params, static_cast<PF_SmartRenderExtra*>(extra));
    default: return PF_Err_NONE;
  }
}

PF_Err ToneMapCommand(EffectCommand cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                      PF_EffectWorld* output, void* extra) {
  switch (cmd) {
    case PF_Cmd_ABOUT: return About(in_data, out_data, kStr_ToneMapAbout, kToneMapAboutFallback);
    case PF_Cmd_GLOBAL_SETUP: return GlobalSetup(false, in_data, out_data, params, output);
    case PF_Cmd_GLOBAL_SETDOWN: return GlobalSetdown(in_data, out_data, params, output);
    case PF_Cmd_PARAMS_SETUP: return ToneMapParamsSetup(in_data, out_data, params, output);
    case PF_Cmd_SMART_PRE_RENDER:
      return SmartPreRender(in_data, out_data, params, output, static_cast<PF_PreRenderExtra*>(extra));
    case PF_Cmd_SMART_RENDER:
      return ToneMapSmartRender(in_data, out_data, params, static_cast<PF_SmartRenderExtra*>(extra));
    default: return PF_Err_NONE;
  }
}

// Codes are compared as unsigned numbers: negative codes and codes above 24 are not commands.
bool IsCommand(EffectCommand cmd) noexcept { return static_cast<uint32_t>(cmd) < static_cast<uint32_t>(kCommandCount); }

}  // namespace

extern "C" PF_Err EffectMainExtra(EffectCommand cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                  PF_EffectWorld* output, void* extra) {
  if (!IsCommand(cmd)) return PF_Err_NONE;
  return GuardCommand([&] { return ConverterCommand(cmd, in_data, out_data, params, output, extra); });
}

extern "C" PF_Err ToneMapMain(EffectCommand cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                              PF_EffectWorld* output, void* extra) {
  if (!IsCommand(cmd)) return PF_Err_NONE;
  return GuardCommand([&] { return ToneMapCommand(cmd, in_data, out_data, params, output, extra); });
}
