#include "platform/kro/KROProcs.h"

KRO_IMPLEMENTED_PROCS(KRO_CHECK_SIGNATURE)

KRO_Error KRO_NotSupportedProc() { return kKRO_Err_NotSupported; }

KRO_Error KRO_BuildDatabaseProc2(uint32_t, uint32_t) { return kKRO_Err_NotSupported; }
KRO_Error KRO_MakeProfileListProc2(KROProfileList*, uint32_t) { return kKRO_Err_NotSupported; }
KRO_Error KRO_ReferenceProfileListProc2(KROProfileList) { return kKRO_Err_NotSupported; }
KRO_Error KRO_UnReferenceProfileListProc2(KROProfileList) { return kKRO_Err_NotSupported; }
KRO_Error KRO_ProfileListCountProc2(KROProfileList, uint32_t*) { return kKRO_Err_NotSupported; }
KRO_Error KRO_ProfileListItemDescriptionProc2(KROProfileList, uint32_t, KROString*) { return kKRO_Err_NotSupported; }
KRO_Error KRO_ProfileFromDescriptionProc2(KROProfile*, KROString) { return kKRO_Err_NotSupported; }
KRO_Error KRO_MakeBufferProfileProc2(KROProfile*, const void*, uint32_t) { return kKRO_Err_NotSupported; }
KRO_Error KRO_ReferenceProfileProc2(KROProfile) { return kKRO_Err_NotSupported; }
KRO_Error KRO_UnReferenceProfileProc2(KROProfile) { return kKRO_Err_NotSupported; }
KRO_Error KRO_ProfileSizeProc2(KROProfile, uint32_t*) { return kKRO_Err_NotSupported; }
KRO_Error KRO_ProfileDataProc2(KROProfile, void*) { return kKRO_Err_NotSupported; }
KRO_Error KRO_ProfileDescriptionProc2(KROProfile, KROString*) { return kKRO_Err_NotSupported; }
KRO_Error KRO_ReferenceStringProc2(KROString) { return kKRO_Err_NotSupported; }
KRO_Error KRO_UnReferenceStringProc2(KROString) { return kKRO_Err_NotSupported; }
KRO_Error KRO_MakeColorTransformProc2(KROTransform*, KROProfile, KROProfile, uint32_t, const _t_KRO_Options*) {
  return kKRO_Err_NotSupported;
}
KRO_Error KRO_ReferenceTransformProc2(KROTransform) { return kKRO_Err_NotSupported; }
KRO_Error KRO_UnReferenceTransformProc2(KROTransform) { return kKRO_Err_NotSupported; }
KRO_Error KRO_ApplyTransformProc2(KROTransform, const void*, void*, uint32_t, uint32_t, uint32_t,
                                  const _t_KRO_Options*) {
  return kKRO_Err_NotSupported;
}
KRO_Error KRO_MakeHDRTransformProc2(KROTransform*, KROProfile, KROProfile, uint32_t, const uint32_t*,
                                    const _t_KRO_Options*) {
  return kKRO_Err_NotSupported;
}
KRO_Error KRO_MakeDPXProc2(KROProfile*, uint32_t) { return kKRO_Err_NotSupported; }
KRO_Error KRO_MakeLinearRGBProc2(KROProfile, KROProfile*, uint32_t) { return kKRO_Err_NotSupported; }
KRO_Error KRO_MakeStringUTF16Proc(KROString*, const char16_t*, uint32_t) { return kKRO_Err_NotSupported; }
KRO_Error KRO_StringUTF16Proc(KROString, const char16_t**, uint32_t*) { return kKRO_Err_NotSupported; }
