// The host suites the module acquires through the basic suite, with their names and versions.
// Function positions are 1-based, as the host documents them; unused positions are reserved.
#pragma once

#include "host/QBX.h"
#include "host/sdk/Params.h"

class OCH_KRO_Profile;
class QEM_CompItem;

// "PF Param Utils Suite", version 3.
inline constexpr const char* kParamUtilsSuiteName = "PF Param Utils Suite";
inline constexpr int32_t kParamUtilsSuiteVersion = 3;
struct ParamUtilsSuiteV3 {
  // 1: show a changed parameter definition (value, names) in the UI.
  PF_Err (*PF_UpdateParamUI)(EffectRef effect, ParamIndex param_index, const PF_ParamDef* def);
  void* reserved[5];
};

// "PF KX Adv App Suite", version 1.
inline constexpr const char* kAdvAppSuiteName = "PF KX Adv App Suite";
inline constexpr int32_t kAdvAppSuiteVersion = 1;
struct AdvAppSuiteV1 {
  PF_Err (*PF_SetProjectDirty)(void);   // 1: the project has unsaved changes
  void* reserved[3];
};

// "PF Effect UI Suite", version 1.
inline constexpr const char* kEffectUISuiteName = "PF Effect UI Suite";
inline constexpr int32_t kEffectUISuiteVersion = 1;
struct EffectUISuiteV1 {
  PF_Err (*PF_SetOptionsButtonName)(EffectRef effect, const char* name);  // 1: the host copies name
};

// "KXFX Text QBX Suite", version 1.
inline constexpr const char* kTextQBXSuiteName = "KXFX Text QBX Suite";
inline constexpr int32_t kTextQBXSuiteVersion = 1;
struct TextQBXSuiteV1 {
  QBXGetProcEntry (*bridge_entry)(void);   // 1: the bridge's lookup entry
};

// "PF Effect Sequence Data Suite", version 1.
inline constexpr const char* kSequenceDataSuiteName = "PF Effect Sequence Data Suite";
inline constexpr int32_t kSequenceDataSuiteVersion = 1;
struct SequenceDataSuiteV1 {
  // 1: the instance's sequence data for reading during a render; null when it has none.
  PF_Err (*const_sequence_data)(EffectRef effect, ConstHostHandle* sequence_data);
};

// "PF World Suite", version 2.
inline constexpr const char* kWorldSuiteName = "PF World Suite";
inline constexpr int32_t kWorldSuiteVersion = 2;
struct WorldSuiteV2 {
  // 1: a new world; dispose of it with the dispose-world utility callback (or function 2).
  PF_Err (*new_world)(EffectRef effect, int32_t width, int32_t height, bool clear_pixels, PixelFormat pixel_format,
                      PF_EffectWorld* world);
  PF_Err (*dispose_world)(EffectRef effect, PF_EffectWorld* world);                // 2
  PF_Err (*get_pixel_format)(const PF_EffectWorld* world, PixelFormat* pixel_format);  // 3
};

// "PF Color Settings Suite", version 3. The profile objects are the host color library's.
inline constexpr const char* kColorSettingsSuiteName = "PF Color Settings Suite";
inline constexpr int32_t kColorSettingsSuiteVersion = 3;
struct ColorSettingsSuiteV3 {
  void* reserved1[3];           // 1 to 3
  // 4: the working-space profile of a composition (reserved must be null). The object belongs to
  // the host and is given back with function 8.
  PF_Err (*comp_working_space_profile)(void* reserved, QEM_CompItem* comp, const OCH_KRO_Profile** profile);
  void* reserved2[3];           // 5 to 7
  PF_Err (*dispose_profile)(const OCH_KRO_Profile* profile);   // 8
};

// "KXGP PF Interface Suite", version 1.
typedef struct HostLayer* HostLayerRef;
inline constexpr const char* kPFInterfaceSuiteName = "KXGP PF Interface Suite";
inline constexpr int32_t kPFInterfaceSuiteVersion = 1;
struct PFInterfaceSuiteV1 {
  PF_Err (*effect_layer)(EffectRef effect, HostLayerRef* layer);   // 1: the layer of the instance
  void* reserved[7];
};

// "KXGP Layer Suite", version 11. The composition handle is the host's composition object.
inline constexpr const char* kLayerSuiteName = "KXGP Layer Suite";
inline constexpr int32_t kLayerSuiteVersion = 11;
struct LayerSuiteV11 {
  void* reserved[6];            // 1 to 6
  PF_Err (*layer_comp)(HostLayerRef layer, QEM_CompItem** comp);  // 7
  void* reserved2[4];
};
