// The color engine's procs as plain functions inside libcorvane. The same functions are published
// through the bridge as "KROInterface2"; the host color library (platform/och) calls them directly.
//
// What callers can rely on:
// - Every out-parameter is set to null before anything can fail; on success it holds a new reference.
// - ProfileFromDescription searches the built-in profiles, then "Generic Film Scan (DPX Log)" (the
//   profile of MakeDPX 'ginp'), then the installed ones in scan order; the first exact match wins.
// - MakeBufferProfile: empty, truncated or unreadable bytes give 'bprf'; valid non-RGB profiles (gray,
//   Lab, CMYK) and device links give 'bcsp'.
// - ApplyTransform: any of 'prgb', 'PRGB' (0..32768; larger values read as 32768), 'fRGB' on either
//   side; the destination's alpha receives the source's alpha in the destination's layout. Source and
//   destination may be the same buffer when the layouts are equal. A transform may be applied from any
//   number of threads at once. Options passed to ApplyTransform are not looked at.
// - MakeColorTransform / MakeHDRTransform: intent 0..3 (else 'parm'); options 'rndr' and 'bpc ' take
//   the first pair of each within the record's count, on when the value is 1.
// - Unknown list selectors give an empty list; MakeDPX with anything but 'ginp' gives 'nsup'.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/KROInterface.h"

// X(method, suffix): every proc the engine implements. All other slots answer kKRO_Err_NotSupported.
#define KRO_IMPLEMENTED_PROCS(X)                                                    \
  X(BuildDatabase, Proc2) X(MakeProfileList, Proc2) X(ReferenceProfileList, Proc2)  \
  X(UnReferenceProfileList, Proc2) X(ProfileListCount, Proc2)                       \
  X(ProfileListItemDescription, Proc2) X(ProfileFromDescription, Proc2)             \
  X(MakeBufferProfile, Proc2) X(ReferenceProfile, Proc2) X(UnReferenceProfile, Proc2) \
  X(ProfileSize, Proc2) X(ProfileData, Proc2) X(ProfileDescription, Proc2)          \
  X(ReferenceString, Proc2) X(UnReferenceString, Proc2) X(MakeColorTransform, Proc2) \
  X(ReferenceTransform, Proc2) X(UnReferenceTransform, Proc2) X(ApplyTransform, Proc2) \
  X(MakeHDRTransform, Proc2) X(MakeDPX, Proc2) X(MakeLinearRGB, Proc2)              \
  X(MakeStringUTF16, Proc) X(StringUTF16, Proc)

// The answer of every slot the engine does not offer.
KRO_Error KRO_NotSupportedProc();

KRO_Error KRO_BuildDatabaseProc2(uint32_t flags, uint32_t reserved);
KRO_Error KRO_MakeProfileListProc2(KROProfileList* list, uint32_t selector);
KRO_Error KRO_ReferenceProfileListProc2(KROProfileList list);
KRO_Error KRO_UnReferenceProfileListProc2(KROProfileList list);
KRO_Error KRO_ProfileListCountProc2(KROProfileList list, uint32_t* count);
KRO_Error KRO_ProfileListItemDescriptionProc2(KROProfileList list, uint32_t index, KROString* description);
KRO_Error KRO_ProfileFromDescriptionProc2(KROProfile* profile, KROString description);
KRO_Error KRO_MakeBufferProfileProc2(KROProfile* profile, const void* bytes, uint32_t byte_count);
KRO_Error KRO_ReferenceProfileProc2(KROProfile profile);
KRO_Error KRO_UnReferenceProfileProc2(KROProfile profile);
KRO_Error KRO_ProfileSizeProc2(KROProfile profile, uint32_t* byte_count);
KRO_Error KRO_ProfileDataProc2(KROProfile profile, void* destination);
KRO_Error KRO_ProfileDescriptionProc2(KROProfile profile, KROString* description);
KRO_Error KRO_ReferenceStringProc2(KROString string);
KRO_Error KRO_UnReferenceStringProc2(KROString string);
KRO_Error KRO_MakeColorTransformProc2(KROTransform* transform, KROProfile source, KROProfile destination,
                                      uint32_t intent, const _t_KRO_Options* options);
KRO_Error KRO_ReferenceTransformProc2(KROTransform transform);
KRO_Error KRO_UnReferenceTransformProc2(KROTransform transform);
KRO_Error KRO_ApplyTransformProc2(KROTransform transform, const void* source, void* destination,
                                  uint32_t pixel_count, uint32_t source_layout, uint32_t destination_layout,
                                  const _t_KRO_Options* options);
KRO_Error KRO_MakeHDRTransformProc2(KROTransform* transform, KROProfile source, KROProfile destination,
                                    uint32_t intent, const uint32_t* method, const _t_KRO_Options* options);
KRO_Error KRO_MakeDPXProc2(KROProfile* profile, uint32_t kind);
KRO_Error KRO_MakeLinearRGBProc2(KROProfile source, KROProfile* linear, uint32_t flags);
KRO_Error KRO_MakeStringUTF16Proc(KROString* string, const char16_t* units, uint32_t unit_count);
KRO_Error KRO_StringUTF16Proc(KROString string, const char16_t** units, uint32_t* unit_count);

// Signature checks: each function above has exactly the type the table publishes.
#define KRO_CHECK_SIGNATURE(method, suffix) \
  static_assert(std::is_same_v<decltype(&KRO_##method##suffix), KRO_##method##suffix##Ptr>);

namespace corvane::kro {
// A profile's identity (ProfileIdentityOf its bytes: the ICC profile ID it carries, else an MD5 of its
// content); for the host color library.
KRO_Error ProfileIdentity(KROProfile profile, uint8_t (&id)[16]) noexcept;

// The CIE xy chromaticities of an RGB profile's primaries and white: what an OpenEXR file records of
// its color.
struct Chromaticities {
  double red_x = 0, red_y = 0, green_x = 0, green_y = 0, blue_x = 0, blue_y = 0, white_x = 0, white_y = 0;
};
// Those of a matrix-shaper profile, its colorants taken back from their adaptation to D50 (by the
// profile's chromatic adaptation tag, else Bradford from its media white). 'nsup' for a profile that
// is no matrix-shaper, 'parm' for a dead handle.
KRO_Error ProfileChromaticities(KROProfile profile, Chromaticities* out) noexcept;
// A matrix-shaper profile of those primaries and white with linear curves, described `description`.
// 'parm' when the chromaticities make no profile (a primary or the white with y = 0, primaries on a line).
KRO_Error MakeChromaticitiesProfile(KROProfile* profile, const Chromaticities& chromaticities,
                                    const char16_t* description, uint32_t description_length) noexcept;
}  // namespace corvane::kro
