/*
 * Composes a two-line text naming the input and output profiles of an instance and places it in
 * the host's message field. MakeInfoText reads the choices and saved names from the sequence
 * record, and AppendLine words each line by its choice. Nothing is written to the record.
 */
#include "converter/InfoDialog.h"

#include <cstring>
#include <string_view>

#include "converter/SequenceData.h"
#include "converter/TextCopy.h"
#include "plugin/LocalizedStrings.h"

namespace {

// A name field up to its terminator, never past the field.
std::string_view NameField(const char (&field)[256]) noexcept { return {field, strnlen(field, sizeof field)}; }

void AppendLine(const PF_InData* in_data, std::string& text, ProfileChoice choice, ProfileChoice embedded,
                LocalizedString label, LocalizedString embedded_label, std::string_view name) {
  if (choice == kChoiceWorkingSpace) {
    text += GetLocalizedString(in_data, label);
    text += GetLocalizedString(in_data, kStr_ProjectWorkingSpace);
  } else {
    // The embedded label is used only when the choice is this side's own slot; any other choice
    // gets the plain label, followed by the saved name.
    text += GetLocalizedString(in_data, choice == embedded ? embedded_label : label);
    text += name;
  }
}

}  // namespace

std::string MakeInfoText(const PF_InData* in_data) {
  SequenceRecordView view = ViewSequenceData(in_data, in_data->sequence_data);
  // A record still in stored form holds byte-reversed codes: it reads like a new one.
  if (!view.InMemoryForm()) view.record = nullptr;
  // Without a record both sides read as the working space, and AppendLine then ignores the empty
  // name passed with it.
  const ProfileChoice input = view.record ? view.record->inputChoice : kChoiceWorkingSpace;
  const ProfileChoice output = view.record ? view.record->outputChoice : kChoiceWorkingSpace;
  std::string text;
  AppendLine(in_data, text, input, kChoiceEmbeddedSlot1, kStr_InfoInputProfile, kStr_InfoEmbeddedInputProfile,
             view.record ? NameField(view.record->inputName) : std::string_view{});
  text += '\n';
  AppendLine(in_data, text, output, kChoiceEmbeddedSlot2, kStr_InfoOutputProfile, kStr_InfoEmbeddedOutputProfile,
             view.record ? NameField(view.record->outputName) : std::string_view{});
  return text;
}

PF_Err DoInfoDialog(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_EffectWorld* /*output*/) {
  CopyTextToField(in_data, out_data->message, sizeof out_data->message, MakeInfoText(in_data));
  return PF_Err_NONE;
}
