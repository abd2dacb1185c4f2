// The registration entry point: the two effects the module offers, in registration order.
#include <array>

#include "plugin/EntryPoints.h"

namespace {

struct EffectRegistration {
  const char* name_key;
  const char* match_name;
  const char* category_key;
  const char* entry_point;
  int32_t reserved_info;
};

constexpr const char* kUtilityCategory = "$$$/Fenwire/FiltersAndEffects/Category/Utility=Utility";

}  // namespace

extern "C" PF_Err PluginDataEntryFunction(void* host_ptr, RegisterEffectFn register_effect) {
  if (register_effect == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  const std::array<EffectRegistration, 2> table = {{
      {"$$$/KX/Effect/Name/ColorProfileConverter=Color Profile Converter", "VRNT Tintwell", kUtilityCategory,
       "EffectMainExtra", 0},
      {"$$$/KX/Effect/Name/HDRHighlightCompression=HDR Highlight Compression", "VRNT HDR ToneMap",
       kUtilityCategory, "ToneMapMain", 0},
  }};
  // The first failing registration ends the walk; its result is the function's result.
  PF_Err err = PF_Err_NONE;
  for (const EffectRegistration& row : table) {
    if (err != PF_Err_NONE) break;
    err = register_effect(host_ptr, row.name_key, row.match_name, row.category_key, row.entry_point,
                          kEffectKind, kEffectApiMajor, kEffectApiMinor, row.reserved_info);
  }
  return err;
}
