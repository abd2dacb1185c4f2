// Moving pixels between file images and the host's ARGB worlds.
// Worlds: 8-bit 0..255, 16-bit 0..32768 (32768 is white), float with white 1.0, unclamped.
// 16-bit files (0..65535), and 10- and 12-bit files, map to 16-bit worlds rounding to nearest (below).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/studio/images/Image.h"

namespace tintwell::studio {

// A world's pixels as the converters see them: ARGB, `depth` bits a channel.
struct WorldPixels {
  void* data = nullptr;
  std::ptrdiff_t rowbytes = 0;
  int32_t width = 0;
  int32_t height = 0;
  int depth = 8;   // 8, 16 or 32
};

// The host's 16-bit worlds hold 0..32768 (32769 values); a file of N bits holds 0..2^N-1. A file code
// of `bits` bits (10, 12 or 16) to a 16-bit world channel, rounding to nearest; and a world channel to
// the nearest code. Every world value comes back from a 16-bit file exactly, and every 10- and 12-bit
// code from its world; a 16-bit file value comes back only when a world can hold it (one file value
// in two), else as its nearest neighbour.
constexpr uint16_t FileCodeToWorld16(uint32_t code, int bits) noexcept {
  const uint32_t max = (1u << bits) - 1u;
  return uint16_t((code * 65536u + max) / (2u * max));
}
constexpr uint16_t World16ToFileCode(uint32_t w, int bits) noexcept {
  const uint32_t max = (1u << bits) - 1u;
  return uint16_t(w >= 32768u ? max : (w * 2u * max + 32768u) / 65536u);
}
constexpr uint16_t File16ToWorld16(uint16_t v) noexcept { return FileCodeToWorld16(v, 16); }
constexpr uint16_t World16ToFile16(uint16_t w) noexcept { return World16ToFileCode(w, 16); }

// A 10- or 12-bit code as a 16-bit sample holds it (its bits repeated: code 1023 of 10 bits is 65535),
// and back, for samples written that way or scaled to the nearest 16-bit value.
constexpr uint16_t CodeToSample16(uint32_t code, int bits) noexcept {
  return uint16_t(code << (16 - bits) | code >> (2 * bits - 16));
}
constexpr uint16_t Sample16ToCode(uint32_t v, int bits) noexcept {
  const uint32_t max = (1u << bits) - 1u;
  return uint16_t((v * max + 32767u) / 65535u);
}

// Fills the world from the image; an image without alpha gets an opaque alpha. 10- and 12-bit samples
// (image.bits) enter by their codes: code / (2^bits - 1) of white.
void ImageToWorld(const Image& image, const WorldPixels& world);
// Fills `image` (already allocated with its size, channels and sample type) from the world.
// Integer samples are clamped; float samples are passed as they are.
void WorldToImage(const WorldPixels& world, Image& image);

// The same for rows held elsewhere than in an image: `world.height` rows packed at `rows`, in the
// samples, channels and depth that `layout` describes (its own pixels are not used).
void RowsToWorld(const Image& layout, const uint8_t* rows, const WorldPixels& world);
void WorldToRows(const WorldPixels& world, const Image& layout, uint8_t* rows);

// Rows [first, first + count) of a world, as a world of their own.
WorldPixels WorldRows(const WorldPixels& world, int32_t first, int32_t count) noexcept;

}  // namespace tintwell::studio
