// Moving pixels between file images and the host's ARGB worlds.
// Worlds: 8-bit 0..255, 16-bit 0..32768 (32768 is white), float with white 1.0, unclamped.
// 16-bit files (0..65535) map to 16-bit worlds and back exactly, rounding to nearest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/tintwell/Image.h"

namespace tintwell::cli {

// A world's pixels as the converters see them: ARGB, `depth` bits a channel.
struct WorldPixels {
  void* data = nullptr;
  std::ptrdiff_t rowbytes = 0;
  int32_t width = 0;
  int32_t height = 0;
  int depth = 8;   // 8, 16 or 32
};

// File sample to 16-bit world channel and back.
constexpr uint16_t File16ToWorld16(uint16_t v) noexcept { return uint16_t((uint32_t(v) * 65536u + 65535u) / 131070u); }
constexpr uint16_t World16ToFile16(uint16_t w) noexcept {
  return w >= 32768 ? 65535 : uint16_t((uint32_t(w) * 131070u + 32768u) / 65536u);
}

// Fills the world from the image; an image without alpha gets an opaque alpha.
void ImageToWorld(const Image& image, const WorldPixels& world);
// Fills `image` (already allocated with its size, channels and sample type) from the world.
// Integer samples are clamped; float samples are passed as they are.
void WorldToImage(const WorldPixels& world, Image& image);

}  // namespace tintwell::cli
