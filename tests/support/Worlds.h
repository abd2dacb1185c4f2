// Worlds of each depth made from pixel values, and read back.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/host/Host.h"

namespace tintwell::test {

// One pixel in memory order: alpha, red, green, blue.
template <class T>
struct ARGB {
  T a, r, g, b;
  bool operator==(const ARGB&) const = default;
};
using Pixel8 = ARGB<uint8_t>;
using Pixel16 = ARGB<uint16_t>;    // 0..32768
using PixelF = ARGB<float>;

template <class P>
constexpr PixelFormat FormatOf() {
  if constexpr (sizeof(P) == 4) return PixelFormat_ARGB8;
  else if constexpr (sizeof(P) == 8) return PixelFormat_ARGB16;
  else return PixelFormat_ARGBFloat;
}

template <class P>
P& PixelAt(const PF_EffectWorld& world, int32_t x, int32_t y) {
  auto* row = static_cast<uint8_t*>(world.data) + std::ptrdiff_t(y) * world.rowbytes;
  return reinterpret_cast<P*>(row)[x];
}

// A host world of width x height holding pixels (row by row). format 0 picks the depth's main format.
template <class P>
corvane::World MakeWorld(corvane::Host& host, int32_t width, int32_t height, const std::vector<P>& pixels,
                         int32_t row_padding = 0, PixelFormat format = 0) {
  if (pixels.size() != std::size_t(width) * std::size_t(height)) {
    throw std::invalid_argument("MakeWorld: the pixel count does not match the size");
  }
  corvane::World world = host.NewWorld(width, height, format ? format : FormatOf<P>(), true, row_padding);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) PixelAt<P>(*world, x, y) = pixels[std::size_t(y) * width + x];
  }
  return world;
}

// An empty (zeroed) world of the same depth as P.
template <class P>
corvane::World MakeWorld(corvane::Host& host, int32_t width, int32_t height, int32_t row_padding = 0) {
  return host.NewWorld(width, height, FormatOf<P>(), true, row_padding);
}

template <class P>
std::vector<P> ReadWorld(const PF_EffectWorld& world) {
  std::vector<P> pixels;
  pixels.reserve(std::size_t(world.width) * std::size_t(world.height));
  for (int32_t y = 0; y < world.height; ++y) {
    for (int32_t x = 0; x < world.width; ++x) pixels.push_back(PixelAt<P>(world, x, y));
  }
  return pixels;
}

}  // namespace tintwell::test
