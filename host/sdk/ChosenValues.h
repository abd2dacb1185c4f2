// Every value of the effect SDK that the module's contract leaves open, chosen here and nowhere else.
// The values the contract fixes (command codes, out-flags, pixel formats, the module's four error
// codes, parameter flags, the float slider's kind) live beside their declarations.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of the reference host's own callbacks (never returned by the module itself, only passed
// through). A block of our own, away from the codes the module uses.
inline constexpr int32_t Err_BadParamIndex = 0x5457'0001;      // a parameter index outside the effect's list
inline constexpr int32_t Err_ParamKindMismatch = 0x5457'0002;  // a definition of another kind than the stored one
inline constexpr int32_t Err_CallbackMissing = 0x5457'0003;    // a callback or suite function the caller needs is absent
inline constexpr int32_t Err_Cancelled = 0x5457'0004;          // the user stopped the work (progress callback)

// Parameter kinds, as PF_ParamDef::kind holds them. The float slider's 10 is fixed by the effect
// contract; the others are ours.
typedef int32_t ParamKind;
enum : ParamKind {
  ParamKind_Layer = 1,
  PF_Param_CHECKBOX = 2,
  PF_Param_POPUP = 3,
  ParamKind_FloatSlider = 10,
};

// Parameter names hold this many characters and the terminator.
inline constexpr int32_t kParamNameChars = 31;

// The pixel format "PF World Suite" reports for a world it does not know.
inline constexpr uint32_t kPixelFormatUnknown = 0;
