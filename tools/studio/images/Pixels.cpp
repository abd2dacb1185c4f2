/*
 * Converts packed RGB or RGBA file rows to the host's ARGB pixels and back, one channel at a time.
 * The two public row functions pick a template first by the world's depth and then by the file's
 * sample type, so the inner loops carry no test for either. Small overloaded functions hold the
 * arithmetic for each pair of types; the fill templates walk the rows through ParallelRows and
 * reorder the channels. Sizes come from the world, so the buffer on the file side must hold at
 * least world.height rows of the layout's RowBytes().
 */
#include "tools/studio/images/Pixels.h"

#include <cmath>

#include "tools/studio/base/WorkPool.h"

namespace tintwell::studio {
namespace {

// Scales 0..1 to 0..kMax and rounds to nearest: for kMax 255, 0.5 becomes 127.5 + 0.5 = 128. The
// limit is tested while the value is still a float, because converting a float too large for
// uint32_t is undefined; infinity therefore gives kMax.
template <int kMax>
inline uint32_t ClampRound(float value) noexcept {
  if (!(value > 0.0f)) return 0;   // also NaN
  const float scaled = value * float(kMax) + 0.5f;
  return scaled >= float(kMax) ? uint32_t(kMax) : uint32_t(scaled);
}

// One channel from the file's sample to the world's channel.
template <int kDepth>
struct ToWorld;
template <>
struct ToWorld<8> {
  using T = uint8_t;
  static T From(uint8_t v) noexcept { return v; }
  static T From(uint16_t v) noexcept { return T((uint32_t(v) * 255u + 32767u) / 65535u); }
  static T From(float v) noexcept { return T(ClampRound<255>(v)); }
  static constexpr T kOpaque = 255;
};
template <>
struct ToWorld<16> {
  using T = uint16_t;
  static T From(uint8_t v) noexcept { return T((uint32_t(v) * 32768u + 127u) / 255u); }
  static T From(uint16_t v) noexcept { return File16ToWorld16(v); }
  static T From(float v) noexcept { return T(ClampRound<32768>(v)); }
  static constexpr T kOpaque = 32768;
};
template <>
struct ToWorld<32> {
  using T = float;
  static T From(uint8_t v) noexcept { return float(v) / 255.0f; }
  static T From(uint16_t v) noexcept { return float(v) / 65535.0f; }
  static T From(float v) noexcept { return v; }
  static constexpr float kOpaque = 1.0f;
};

// One channel from the world to the file's sample type.
inline void Store(uint8_t w, uint8_t& out) noexcept { out = w; }
// 257 repeats the byte in both halves, so 255 becomes exactly 65535 and 128 becomes 32896.
inline void Store(uint8_t w, uint16_t& out) noexcept { out = uint16_t(w * 257u); }
inline void Store(uint8_t w, float& out) noexcept { out = float(w) / 255.0f; }
// A channel above 32768 is cut to white first, or the result would wrap in eight bits. Half,
// 16384, gives 4194304 / 32768 = 128.
inline void Store(uint16_t w, uint8_t& out) noexcept { out = uint8_t((uint32_t(w > 32768 ? 32768 : w) * 255u + 16384u) / 32768u); }
inline void Store(uint16_t w, uint16_t& out) noexcept { out = World16ToFile16(w); }
inline void Store(uint16_t w, float& out) noexcept { out = float(w) / 32768.0f; }
inline void Store(float w, uint8_t& out) noexcept { out = uint8_t(ClampRound<255>(w)); }
inline void Store(float w, uint16_t& out) noexcept { out = uint16_t(ClampRound<65535>(w)); }
inline void Store(float w, float& out) noexcept { out = w; }

// 10- and 12-bit codes held in 16-bit samples, to each world depth.
template <int kDepth>
struct CodeToWorld;
template <>
struct CodeToWorld<8> {
  static uint8_t From(uint32_t code, uint32_t max) noexcept { return uint8_t((code * 510u + max) / (2u * max)); }
};
template <>
struct CodeToWorld<16> {
  // Only max arrives here, so it stands for the depth: 1023 means 10 bits and any other value is
  // taken as 12.
  static uint16_t From(uint32_t code, uint32_t max) noexcept { return FileCodeToWorld16(code, max == 1023u ? 10 : 12); }
};
template <>
struct CodeToWorld<32> {
  static float From(uint32_t code, uint32_t max) noexcept { return float(code) / float(max); }
};

// Turns each 16-bit sample back into its code before converting, so the result is a fraction of
// the code's own maximum. Code 512 of 10 bits is held as 32800; it comes back as 512 and becomes
// 512 / 1023 in a float world, not 32800 / 65535.
template <int kDepth>
void FillWorldFromCodes(const Image& image, const uint8_t* rows, const WorldPixels& world) {
  using W = typename ToWorld<kDepth>::T;
  const int n = image.channels;
  const int bits = image.bits;
  const uint32_t max = (1u << bits) - 1u;
  const std::size_t row_bytes = image.RowBytes();
  ParallelRows(std::size_t(world.height), [&](std::size_t first, std::size_t last) {
    for (auto y = int32_t(first); y < int32_t(last); ++y) {
      const auto* src = reinterpret_cast<const uint16_t*>(rows + std::size_t(y) * row_bytes);
      W* dst = reinterpret_cast<W*>(static_cast<char*>(world.data) + y * world.rowbytes);
      const auto channel = [&](uint16_t v) { return CodeToWorld<kDepth>::From(Sample16ToCode(v, bits), max); };
      for (int32_t x = 0; x < world.width; ++x, src += n, dst += 4) {
        dst[0] = n == 4 ? channel(src[3]) : ToWorld<kDepth>::kOpaque;
        dst[1] = channel(src[0]);
        dst[2] = channel(src[1]);
        dst[3] = channel(src[2]);
      }
    }
  });
}

template <int kDepth, class S>
void FillWorld(const Image& image, const uint8_t* rows, const WorldPixels& world) {
  using W = typename ToWorld<kDepth>::T;
  const int n = image.channels;
  const std::size_t row_bytes = image.RowBytes();
  ParallelRows(std::size_t(world.height), [&](std::size_t first, std::size_t last) {
    for (auto y = int32_t(first); y < int32_t(last); ++y) {
      const auto* src = reinterpret_cast<const S*>(rows + std::size_t(y) * row_bytes);
      W* dst = reinterpret_cast<W*>(static_cast<char*>(world.data) + y * world.rowbytes);
      for (int32_t x = 0; x < world.width; ++x, src += n, dst += 4) {
        // Without a fourth channel src[3] would be the next pixel's red, or lie past the last row,
        // so it is read only when n is 4.
        dst[0] = n == 4 ? ToWorld<kDepth>::From(src[3]) : ToWorld<kDepth>::kOpaque;
        dst[1] = ToWorld<kDepth>::From(src[0]);
        dst[2] = ToWorld<kDepth>::From(src[1]);
        dst[3] = ToWorld<kDepth>::From(src[2]);
      }
    }
  });
}

// The reverse order: alpha leads in the world and comes last in the file, and is dropped for three
// channels. Colour is stored as it stands, not divided by alpha.
template <class W, class S>
void FillImage(const WorldPixels& world, const Image& image, uint8_t* rows) {
  const int n = image.channels;
  const std::size_t row_bytes = image.RowBytes();
  ParallelRows(std::size_t(world.height), [&](std::size_t first, std::size_t last) {
    for (auto y = int32_t(first); y < int32_t(last); ++y) {
      const W* src = reinterpret_cast<const W*>(static_cast<const char*>(world.data) + y * world.rowbytes);
      S* dst = reinterpret_cast<S*>(rows + std::size_t(y) * row_bytes);
      for (int32_t x = 0; x < world.width; ++x, src += 4, dst += n) {
        Store(src[1], dst[0]);
        Store(src[2], dst[1]);
        Store(src[3], dst[2]);
        if (n == 4) Store(src[0], dst[3]);
      }
    }
  });
}

template <int kDepth>
void FillWorldFrom(const Image& image, const uint8_t* rows, const WorldPixels& world) {
  switch (image.type) {
    case SampleType::kU8: FillWorld<kDepth, uint8_t>(image, rows, world); break;
    case SampleType::kU16:
      if (image.bits == 10 || image.bits == 12) FillWorldFromCodes<kDepth>(image, rows, world);
      else FillWorld<kDepth, uint16_t>(image, rows, world);
      break;
    default: FillWorld<kDepth, float>(image, rows, world); break;
  }
}

template <class W>
void FillImageFrom(const WorldPixels& world, const Image& image, uint8_t* rows) {
  switch (image.type) {
    case SampleType::kU8: FillImage<W, uint8_t>(world, image, rows); break;
    // Samples of 10- and 12-bit images are written here at full 16-bit precision; bits is not
    // consulted in this direction.
    case SampleType::kU16: FillImage<W, uint16_t>(world, image, rows); break;
    default: FillImage<W, float>(world, image, rows); break;
  }
}

}  // namespace

void RowsToWorld(const Image& layout, const uint8_t* rows, const WorldPixels& world) {
  switch (world.depth) {
    case 8: FillWorldFrom<8>(layout, rows, world); break;
    case 16: FillWorldFrom<16>(layout, rows, world); break;
    default: FillWorldFrom<32>(layout, rows, world); break;
  }
}

void WorldToRows(const WorldPixels& world, const Image& layout, uint8_t* rows) {
  switch (world.depth) {
    case 8: FillImageFrom<uint8_t>(world, layout, rows); break;
    case 16: FillImageFrom<uint16_t>(world, layout, rows); break;
    default: FillImageFrom<float>(world, layout, rows); break;
  }
}

void ImageToWorld(const Image& image, const WorldPixels& world) { RowsToWorld(image, image.data.data(), world); }

void WorldToImage(const WorldPixels& world, Image& image) { WorldToRows(world, image, image.data.data()); }

// Copies only the description: the result points into the same pixels, so it must not outlive
// them. Nothing checks the range; with rowbytes 4096, first 10 moves data on by 40960 bytes.
WorldPixels WorldRows(const WorldPixels& world, int32_t first, int32_t count) noexcept {
  WorldPixels rows = world;
  rows.data = static_cast<char*>(world.data) + std::ptrdiff_t(first) * world.rowbytes;
  rows.height = count;
  return rows;
}

}  // namespace tintwell::studio
