/*
 * Keeps the effects' user-visible text in one table and reads single strings back through the
 * host's callback. The descriptor and its entries are handed out by address, while lookups go
 * through the context kept in the effect's global data. A lookup made before that data is complete
 * therefore gives an empty string.
 */
#include "plugin/LocalizedStrings.h"

#include "plugin/GlobalData.h"

namespace {

// Adjacent literals join at compile time, so number must be a quoted literal: entry 7,
// kStr_Intent, becomes "$$$/KX/Tintwell/LStr/0007=Intent". Entries stand in the order of the
// LocalizedString enum, and nothing checks that the digits, the position and the enum value agree.
#define TW_LSTR_KEY(number, text) "$$$/KX/Tintwell/LStr/" number "=" text

// Handed to the host by address: it lives in writable module memory for as long as the module is loaded.
StringTableEntry g_entries[kStr_Count + 1] = {
    {TW_LSTR_KEY("0000", "Color Profile Converter, v%ld.%ld" "#{cr}#{cr}"
                         "Convert an image between color spaces using ICC profiles."), {0, 0, 0}},
    {TW_LSTR_KEY("0001", "Input Profile"), {0, 0, 0}},
    {TW_LSTR_KEY("0002", "Output Profile"), {0, 0, 0}},
    {TW_LSTR_KEY("0003", "Linearize Input Profile"), {0, 0, 0}},
    {TW_LSTR_KEY("0004", "Linearize Output Profile"), {0, 0, 0}},
    {TW_LSTR_KEY("0005", "Project Working Space"), {0, 0, 0}},
    {TW_LSTR_KEY("0006", "Embedded"), {0, 0, 0}},
    {TW_LSTR_KEY("0007", "Intent"), {0, 0, 0}},
    {TW_LSTR_KEY("0008", "Perceptual|Saturation|Relative Colorimetric|Absolute Colorimetric"), {0, 0, 0}},
    {TW_LSTR_KEY("0009", "Use Black Point Compensation"), {0, 0, 0}},
    {TW_LSTR_KEY("0010", "Info..."), {0, 0, 0}},
    {TW_LSTR_KEY("0011", "HDR Highlight Compression, v%ld.%ld" "#{cr}#{cr}"
                         "Compress highlight values in high-dynamic-range images."), {0, 0, 0}},
    {TW_LSTR_KEY("0012", "Amount"), {0, 0, 0}},
    {TW_LSTR_KEY("0013", "Input Profile: "), {0, 0, 0}},
    {TW_LSTR_KEY("0014", "Embedded Input Profile: "), {0, 0, 0}},
    {TW_LSTR_KEY("0015", "Output Profile: "), {0, 0, 0}},
    {TW_LSTR_KEY("0016", "Embedded Output Profile: "), {0, 0, 0}},
    {TW_LSTR_KEY("0017", "Scene-ref. Profile Compensation"), {0, 0, 0}},
    {TW_LSTR_KEY("0018", "Use Project Setting|On|Off"), {0, 0, 0}},
    {nullptr, {~uint64_t{0}, ~uint64_t{0}, 0}},
};

#undef TW_LSTR_KEY

char g_group[] = "FX";

// The count takes in the closing null entry: 19 strings make 20.
StringTableDescriptor g_table = {g_group, kStr_Count + 1, g_entries, 0};

}  // namespace

StringTableDescriptor* LocalizedStringTable() noexcept { return &g_table; }

const char* GetLocalizedString(const PF_InData* in_data, LocalizedString number) {
  const GlobalDataBlock* block = GetCompleteGlobalData(in_data);
  // A missing callback, like a null text below, also ends as "", so callers never have to test for
  // null.
  if (block == nullptr || in_data->interact.lstr_get == nullptr) return "";
  const char* text = in_data->interact.lstr_get(block->stringTable, number, 0, 0);
  return text != nullptr ? text : "";
}
