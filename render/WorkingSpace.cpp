// The working-space profile of the effect's composition, or the default profile of its working gamma.
#include "render/WorkingSpace.h"

#include "engine/KROEngine.h"
#include "host/OCH.h"
#include "host/QEM.h"
#include "host/sdk/Suites.h"
#include "plugin/Suites.h"

namespace {

// Adds a reference to an engine profile and only then stores it in the caller's place, so that the
// place never holds a profile without its reference.
void StoreReferenced(KROProfile profile, KROProfile* place) {
  OCH_KRO_ETX(KRO_CALL(ReferenceProfile, profile));
  *place = profile;
}

// The default profile of the composition's working gamma, referenced into *place.
void StoreDefaultProfile(const QEM_CompItem* comp, KROProfile* place) {
  OCH_KRO_WorkingGamma gamma = OCH_KRO_WorkingGamma_2_2;
  {
    boost::shared_ptr<PF_ColorSettings> settings = comp->GetColorSettings();
    if (settings) gamma = settings->workingGamma;
  }
  OCH_KRO_ProfilePtr fallback = OCH_KRO_GetDefaultProfile(gamma);
  if (!fallback) OCH_KRO_ETX(kKRO_Err_ProfileNotFound);
  StoreReferenced(fallback->GetProfile(), place);
}

}  // namespace

PF_Err GetEffectComp(const PF_InData* in_data, PF_OutData* out_data, QEM_CompItem** comp) {
  const void* interface_suite = nullptr;
  if (PF_Err err = KXFX_AcquireSuite(in_data, out_data, kPFInterfaceSuiteName, kPFInterfaceSuiteVersion, "",
                                     &interface_suite)) {
    return err;
  }
  const void* layer_suite = nullptr;
  PF_Err err =
      KXFX_AcquireSuite(in_data, out_data, kLayerSuiteName, kLayerSuiteVersion, "", &layer_suite);
  if (err == PF_Err_NONE) {
    HostLayerRef layer = nullptr;
    err = static_cast<const PFInterfaceSuiteV1*>(interface_suite)->effect_layer(in_data->effect,
                                                                                           &layer);
    if (err == PF_Err_NONE) {
      err = static_cast<const LayerSuiteV11*>(layer_suite)->layer_comp(layer, comp);
    }
    KXFX_ReleaseSuite(in_data, out_data, kLayerSuiteName, kLayerSuiteVersion, "");
  }
  KXFX_ReleaseSuite(in_data, out_data, kPFInterfaceSuiteName, kPFInterfaceSuiteVersion, "");
  return err;
}

void GetWorkingSpaceProfile(const PF_InData* in_data, PF_OutData* out_data, KROProfile* profile) {
  QEM_CompItem* comp = nullptr;
  if (PF_Err err = GetEffectComp(in_data, out_data, &comp)) throw err;
  if (!comp) throw PF_Err(PF_Err_BAD_CALLBACK_PARAM);

  BasicSuite* basic = in_data->basic_suite;
  const void* acquired = nullptr;
  if (!basic || !basic->acquire || !basic->release) throw PF_Err(Err_SuiteMissing);
  if (basic->acquire(kColorSettingsSuiteName, kColorSettingsSuiteVersion, &acquired) != 0 || !acquired) {
    // An acquisition that reports an error acquired nothing, whatever it wrote into the pointer: there
    // is nothing to give back (as SuiteScope holds too).
    throw PF_Err(Err_SuiteMissing);
  }
  // Releases the suite on every path out, exceptions included.
  struct SuiteRelease {
    BasicSuite* basic;
    ~SuiteRelease() { basic->release(kColorSettingsSuiteName, kColorSettingsSuiteVersion); }
  } release{basic};
  const auto* suite = static_cast<const ColorSettingsSuiteV3*>(acquired);

  const OCH_KRO_Profile* object = nullptr;
  KROProfile result = nullptr;
  PF_Err err = suite->comp_working_space_profile(nullptr, comp, &object);
  if (err == PF_Err_NONE) {
    try {
      if (object && !OCH_EqualKROIDs(object->GetID(), KRO_EmptyProfile_ID)) {
        StoreReferenced(object->GetProfile(), &result);
      } else {
        StoreDefaultProfile(comp, &result);
      }
    } catch (...) {
      if (object) suite->dispose_profile(object);
      throw;
    }
  }
  if (object) {
    const PF_Err dispose_err = suite->dispose_profile(object);
    if (err == PF_Err_NONE) err = dispose_err;
  }
  if (err) {
    // Giving the object back failed: the reference already taken is returned before raising.
    if (result) KRO_CALL(UnReferenceProfile, result);
    throw err;
  }
  *profile = result;
}
