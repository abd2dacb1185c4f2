// Image buffers (worlds) and their pixel formats.
#pragma once

#include "host/sdk/Basics.h"

// Pixel format of a world as "PF World Suite" reports it. Every format is ARGB: each pixel holds
// alpha, red, green, blue, all channels of the same width.
typedef uint32_t PixelFormat;
enum : PixelFormat {
  PixelFormat_ARGB8 = 0x62677261,          // 8-bit channels, 0..255
  PixelFormat_ARGB16 = 0x36316561,         // 16-bit channels, 0..32768 (32768 is white)
  PixelFormat_ARGB16_Alt = 0x61444340,     // 16-bit channels, another host buffer kind
  PixelFormat_ARGBFloat = 0x32336561,      // 32-bit float channels, white 1.0, unclamped
  PixelFormat_ARGBFloat_Alt = 0x41444340,  // 32-bit float channels, another host buffer kind
  PixelFormat_Unknown = kPixelFormatUnknown,
};

// 16-bit channels run from 0 to this value.
inline constexpr int32_t kMaxChannel16 = 32768;

struct PF_EffectWorld {
  void* data;                   // first pixel of the first row; owned by the host
  int32_t rowbytes;             // bytes from one row to the next (signed)
  int32_t width;                // pixels per row
  int32_t height;               // rows
  HostRect valid_rect;          // the part of the world that holds non-empty pixels
  Ratio pixel_aspect;
  void* host_private;           // the host's own record of this world; the module never reads it
};
