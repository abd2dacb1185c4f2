// The host suites the module acquires through the basic suite, with their names and versions.
// Function positions are 1-based, as the host documents them; unused positions are reserved.
#pragma once

#include "host/sdk/PF_Param.h"
#include "host/QBX.h"

class OCH_KRO_Profile;
class QEM_CompItem;

// "PF Param Utils Suite", version 3.
#define kPFParamUtilsSuite "PF Param Utils Suite"
#define kPFParamUtilsSuiteVersion3 3
struct PF_ParamUtilsSuite3 {
  // 1: show a changed parameter definition (value, names) in the UI.
  PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, PF_ParamIndex param_index, const PF_ParamDef* def);
  void* reserved[5];
};

// "PF KX Adv App Suite", version 1.
#define kPFKXAdvAppSuite "PF KX Adv App Suite"
#define kPFKXAdvAppSuiteVersion1 1
struct PF_KXAdvAppSuite1 {
  PF_Err (*PF_SetProjectDirty)(void);   // 1: the project has unsaved changes
  void* reserved[3];
};

// "PF Effect UI Suite", version 1.
#define kPFEffectUISuite "PF Effect UI Suite"
#define kPFEffectUISuiteVersion1 1
struct PF_EffectUISuite1 {
  PF_Err (*PF_SetOptionsButtonName)(PF_ProgPtr effect_ref, const char* name);  // 1: the host copies name
};

// "KXFX Text QBX Suite", version 1.
#define kKXFXTextQBXSuite "KXFX Text QBX Suite"
#define kKXFXTextQBXSuiteVersion1 1
struct KXFX_TextQBXSuite1 {
  QBXGetProcEntry (*GetQBXProcEntry)(void);   // 1: the bridge's lookup entry
};

// "PF Effect Sequence Data Suite", version 1.
typedef const void* const* PF_ConstHandle;
#define kPFEffectSequenceDataSuite "PF Effect Sequence Data Suite"
#define kPFEffectSequenceDataSuiteVersion1 1
struct PF_EffectSequenceDataSuite1 {
  // 1: the instance's sequence data for reading during a render; null when it has none.
  PF_Err (*PF_GetConstSequenceData)(PF_ProgPtr effect_ref, PF_ConstHandle* sequence_data);
};

// "PF World Suite", version 2.
#define kPFWorldSuite "PF World Suite"
#define kPFWorldSuiteVersion2 2
struct PF_WorldSuite2 {
  // 1: a new world; dispose of it with the dispose-world utility callback (or function 2).
  PF_Err (*PF_NewWorld)(PF_ProgPtr effect_ref, A_long width, A_long height, PF_Boolean clear_pix,
                        PF_PixelFormat pixel_format, PF_EffectWorld* world);
  PF_Err (*PF_DisposeWorld)(PF_ProgPtr effect_ref, PF_EffectWorld* world);                    // 2
  PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld* world, PF_PixelFormat* pixel_format);   // 3
};

// "PF Color Settings Suite", version 3. The profile objects are the host color library's.
#define kPFColorSettingsSuite "PF Color Settings Suite"
#define kPFColorSettingsSuiteVersion3 3
struct PF_ColorSettingsSuite3 {
  void* reserved1[3];           // 1 to 3
  // 4: the working-space profile of a composition (reserved must be null). The object belongs to
  // the host and is given back with function 8.
  PF_Err (*PF_GetCompWorkingSpaceProfile)(void* reserved, QEM_CompItem* comp, const OCH_KRO_Profile** profile);
  void* reserved2[3];           // 5 to 7
  PF_Err (*PF_DisposeProfile)(const OCH_KRO_Profile* profile);   // 8
};

// "KXGP PF Interface Suite", version 1.
typedef struct KXGP_Layer* KXGP_LayerH;
#define kKXGPPFInterfaceSuite "KXGP PF Interface Suite"
#define kKXGPPFInterfaceSuiteVersion1 1
struct KXGP_PFInterfaceSuite1 {
  PF_Err (*KXGP_GetEffectLayer)(PF_ProgPtr effect_ref, KXGP_LayerH* layer);   // 1: the layer of the instance
  void* reserved[7];
};

// "KXGP Layer Suite", version 11. The composition handle is the host's composition object.
#define kKXGPLayerSuite "KXGP Layer Suite"
#define kKXGPLayerSuiteVersion11 11
struct KXGP_LayerSuite11 {
  void* reserved[6];            // 1 to 6
  PF_Err (*KXGP_GetLayerParentComp)(KXGP_LayerH layer, QEM_CompItem** comp);  // 7
  void* reserved2[4];
};
