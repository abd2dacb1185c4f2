// Basic types, error codes and rectangles of the host effect SDK.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t A_long;          // signed 32-bit
typedef uint32_t A_u_long;       // unsigned 32-bit
typedef int16_t A_short;         // signed 16-bit
typedef uint16_t A_u_short;      // unsigned 16-bit
typedef uint8_t A_u_char;
typedef uint64_t A_u_longlong;
typedef double PF_FpLong;        // double-precision parameter values
typedef float PF_FpShort;        // single-precision parameter values
typedef uint8_t PF_Boolean;      // 0 false, anything else true

// Result of every command and callback. 0 is success.
typedef A_long PF_Err;

enum : PF_Err {
  PF_Err_NONE = 0,
  PF_Err_OUT_OF_MEMORY = 4,
  PF_Err_SUITE_MISSING = 13,              // a required host suite could not be acquired
  PF_Err_INTERNAL_STRUCT_DAMAGED = 512,   // also the host's code for an unexpected internal failure
  PF_Err_INVALID_INDEX = 513,
  PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
  PF_Err_INVALID_CALLBACK = 515,
  PF_Err_BAD_CALLBACK_PARAM = 516,
  PF_Interrupt_CANCEL = 517,              // the user cancelled (progress callback)
  PF_Err_CANNOT_PARSE_KEYFRAME_TEXT = 518,
};

// A host memory handle: a pointer to the host's pointer to the block. Owned by the host;
// the module allocates and disposes of it through the utility callbacks.
typedef void** PF_Handle;

// The host's opaque reference to the effect instance a command is sent for.
typedef struct PF_ProgressInfo* PF_ProgPtr;

typedef A_long PF_ParamIndex;

// Message text of PF_OutData: 255 characters and the terminator.
enum { PF_MAX_EFFECT_MSG_LEN = 255 };
// Parameter names: 31 characters and the terminator.
enum { PF_MAX_EFFECT_PARAM_NAME_LEN = 31 };

struct PF_Rect {
  A_long left, top, right, bottom;
};
typedef PF_Rect PF_LRect;

struct PF_RationalScale {
  A_long num;
  A_u_long den;
};

// Four-character codes: the first character is the most significant byte.
constexpr uint32_t PF_FourCC(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}
