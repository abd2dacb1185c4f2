// Result codes, handles, rectangles and four-character codes shared by every record of the effect SDK.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/sdk/ChosenValues.h"

// Result of every command and callback: signed 32-bit, 0 is success.
typedef int32_t PF_Err;

// The codes the module itself returns. Every other code comes from the host (ChosenValues.h lists the
// reference host's own) or from the host's exception translation.
enum : PF_Err {
  PF_Err_NONE = 0,
  PF_Err_OUT_OF_MEMORY = 4,
  PF_Err_INTERNAL_STRUCT_DAMAGED = 512,   // also the host's code for an unexpected internal failure
  PF_Err_BAD_CALLBACK_PARAM = 516,
};

// A host memory handle: a pointer to the host's pointer to the block. Owned by the host; the module
// allocates and disposes of it through the utility callbacks.
typedef void** HostHandle;
// The read-only form the sequence-data suite hands out during a render.
typedef const void* const* ConstHostHandle;

// The host's opaque reference to the effect instance a command is sent for; passed back to every
// callback and suite function unchanged.
typedef struct EffectInstanceRef* EffectRef;

// Index into an effect's parameter array; 0 is the input layer.
typedef int32_t ParamIndex;

// The message text of PF_OutData holds this many characters and the terminator (256 bytes).
inline constexpr int32_t kMessageTextChars = 255;

// A rectangle in layer pixels; right and bottom are one past the last pixel.
struct HostRect {
  int32_t left, top, right, bottom;
};

// A rational number, such as a pixel aspect ratio.
struct Ratio {
  int32_t num;
  uint32_t den;
};

// A required host suite could not be acquired (raised as an integer exception, returned as the result).
inline constexpr int32_t Err_SuiteMissing = 13;

// Four-character codes: the first character is the most significant byte.
constexpr uint32_t FourCC(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}
