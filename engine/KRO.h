// The color engine's data types as callers see them: handles, results, options, codes.
#pragma once

#include <cstdint>

// Opaque, reference-counted engine objects. Each handle handed out is given back exactly once
// with the matching UnReference proc.
typedef struct KRO_ProfileRec* KROProfile;
typedef struct KRO_StringRec* KROString;
typedef struct KRO_TransformRec* KROTransform;
typedef struct KRO_ProfileListRec* KROProfileList;

// Result of every engine proc; 0 is success.
typedef int32_t KRO_Error;

constexpr uint32_t KRO_FourCC(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

enum : KRO_Error {
  kKRO_Err_None = 0,
  kKRO_Err_BadParameter = int32_t(KRO_FourCC("parm")),      // a null or out-of-range argument
  kKRO_Err_OutOfMemory = int32_t(KRO_FourCC("memF")),
  kKRO_Err_NotSupported = int32_t(KRO_FourCC("nsup")),      // a proc or a case the engine does not offer
  kKRO_Err_ProfileNotFound = int32_t(KRO_FourCC("pnfd")),   // no installed profile has that description
  kKRO_Err_InvalidProfile = int32_t(KRO_FourCC("bprf")),    // bytes that are no valid ICC profile
  kKRO_Err_UnsupportedColorSpace = int32_t(KRO_FourCC("bcsp")),  // a valid profile, but not RGB
  kKRO_Err_BadLayout = int32_t(KRO_FourCC("blay")),         // an unknown pixel layout code
  kKRO_Err_BadMethod = int32_t(KRO_FourCC("bmth")),         // an unknown HDR method
  kKRO_Err_TransformFailed = int32_t(KRO_FourCC("xfrm")),   // no transform between the two profiles
  kKRO_Err_Internal = int32_t(KRO_FourCC("intl")),
};

// Engine options: a count and up to ten (selector, value) pairs. 84 bytes.
struct _t_KRO_Options {
  uint32_t count;
  struct Pair {
    uint32_t selector;
    uint32_t value;
  } pairs[10];
};
static_assert(sizeof(_t_KRO_Options) == 84, "engine options record is 84 bytes");

enum : uint32_t {
  kKRO_Option_SceneReferred = KRO_FourCC("rndr"),           // 1: scene-referred profile compensation
  kKRO_Option_BlackPointCompensation = KRO_FourCC("bpc "),  // 1: black point compensation
  kKRO_Options_MaxPairs = 10,
};

// Pixel layouts of ApplyTransform. Channels alpha, red, green, blue.
enum : uint32_t {
  kKRO_Layout_ARGB8 = KRO_FourCC("prgb"),      // 8-bit, 4 bytes a pixel
  kKRO_Layout_ARGB16 = KRO_FourCC("PRGB"),     // 16-bit 0..32768, 8 bytes a pixel
  kKRO_Layout_ARGBFloat = KRO_FourCC("fRGB"),  // 32-bit float, 16 bytes a pixel
};

// ICC rendering intents.
enum : uint32_t {
  kKRO_Intent_Perceptual = 0,
  kKRO_Intent_RelativeColorimetric = 1,
  kKRO_Intent_Saturation = 2,
  kKRO_Intent_AbsoluteColorimetric = 3,
};

// Profile list selectors of MakeProfileList.
enum : uint32_t {
  kKRO_List_Standard = KRO_FourCC("rStd"),           // built-in profiles
  kKRO_List_Input = KRO_FourCC("rInp"),              // installed, usable as source
  kKRO_List_Output = KRO_FourCC("rOut"),             // installed, usable as destination
  kKRO_List_FilmScannerInput = KRO_FourCC("mfsi"),
  kKRO_List_FilmScannerOutput = KRO_FourCC("mfso"),
  kKRO_List_CameraInput = KRO_FourCC("mpci"),
  kKRO_List_FilmRecorderInput = KRO_FourCC("mfri"),
  kKRO_List_ProjectorOutput = KRO_FourCC("mpco"),
};

enum : uint32_t {
  kKRO_DPX_GenericInput = KRO_FourCC("ginp"),        // MakeDPX: generic 10-bit log film scan
  kKRO_HDR_HighlightCompression = KRO_FourCC("hico"),  // MakeHDRTransform method
};
