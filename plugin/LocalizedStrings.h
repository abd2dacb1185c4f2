// The module's numbered table of localized strings.
#pragma once

#include "host/sdk/LocalizedStrings.h"
#include "host/sdk/Records.h"

enum LocalizedString : int32_t {
  kStr_ConverterAbout = 0,
  kStr_InputProfile = 1,
  kStr_OutputProfile = 2,
  kStr_LinearizeInput = 3,
  kStr_LinearizeOutput = 4,
  kStr_ProjectWorkingSpace = 5,
  kStr_Embedded = 6,
  kStr_Intent = 7,
  kStr_IntentItems = 8,
  kStr_BlackPointCompensation = 9,
  kStr_InfoButton = 10,
  kStr_ToneMapAbout = 11,
  kStr_Amount = 12,
  kStr_InfoInputProfile = 13,
  kStr_InfoEmbeddedInputProfile = 14,
  kStr_InfoOutputProfile = 15,
  kStr_InfoEmbeddedOutputProfile = 16,
  kStr_SceneReferredCompensation = 17,
  kStr_SceneReferredItems = 18,
  kStr_Count = 19,
};

// The descriptor handed to lstr_register (writable module memory, alive while the module is loaded).
StringTableDescriptor* LocalizedStringTable() noexcept;

// The text of one string through lstr_get and the context of the effect's global data ("" when the
// effect has no complete global data).
const char* GetLocalizedString(const PF_InData* in_data, LocalizedString number);
