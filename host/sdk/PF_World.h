// Image buffers (worlds) and their pixel formats.
#pragma once

#include "host/sdk/PF_Types.h"

// Pixel format of a world as "PF World Suite" reports it. Every format is ARGB: each pixel holds
// alpha, red, green, blue, all channels of the same width.
typedef A_u_long PF_PixelFormat;
enum : PF_PixelFormat {
  PF_PixelFormat_ARGB32 = 0x62677261,       // 8-bit channels, 0..255
  PF_PixelFormat_ARGB64 = 0x36316561,       // 16-bit channels, 0..32768 (32768 is white)
  PF_PixelFormat_ARGB64_ALT = 0x61444340,   // 16-bit channels, another host buffer kind
  PF_PixelFormat_ARGB128 = 0x32336561,      // 32-bit float channels, white 1.0, unclamped
  PF_PixelFormat_ARGB128_ALT = 0x41444340,  // 32-bit float channels, another host buffer kind
  PF_PixelFormat_INVALID = 0x3F3F3F3F,
};

// 16-bit channels run from 0 to this value.
enum { PF_MAX_CHAN16 = 32768 };

typedef void* PF_PixelPtr;

struct PF_EffectWorld {
  A_long world_flags;           // host-private flags
  PF_PixelPtr data;             // first pixel of the first row; owned by the host
  A_long rowbytes;              // bytes from one row to the next (signed)
  A_long width;                 // pixels per row
  A_long height;                // rows
  PF_Rect extent_hint;          // the part of the world that holds non-empty pixels
  PF_RationalScale pix_aspect_ratio;
  void* host_private;           // the host's own record of this world; the module never reads it
  A_long reserved[4];
};
typedef PF_EffectWorld PF_LayerDef;
