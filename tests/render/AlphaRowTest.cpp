// The alpha pass of the renders, in each of its forms (the wide one runs only where the processor has
// it, so the entry points cannot show the other): over rows of every length up to several steps, the
// destination keeps its color channels and takes the source's alpha, bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "render/RenderSupport.h"

namespace {

template <class Channel>
void ExpectAlphaCopied(void (*pass)(const unsigned char*, unsigned char*, std::size_t), const char* name) {
  constexpr std::size_t kPixel = 4 * sizeof(Channel);
  for (std::size_t width = 0; width <= 70; ++width) {
    SCOPED_TRACE(std::string(name) + ", width " + std::to_string(width));
    // One byte more on each side, which the pass must not touch.
    std::vector<unsigned char> source(width * kPixel + 2), destination(width * kPixel + 2);
    for (std::size_t i = 0; i < source.size(); ++i) {
      source[i] = static_cast<unsigned char>(i * 37 + 11);
      destination[i] = static_cast<unsigned char>(i * 91 + 5);
    }
    std::vector<unsigned char> want = destination;
    for (std::size_t x = 0; x < width; ++x) std::memcpy(&want[1 + x * kPixel], &source[1 + x * kPixel], sizeof(Channel));
    pass(source.data() + 1, destination.data() + 1, width * kPixel);
    EXPECT_EQ(destination, want);
  }
}

template <class Channel>
void ExpectEveryFormCopiesAlpha() {
  ExpectAlphaCopied<Channel>(&tintwell_render::CopyAlphaRowBy16<Channel>, "16-byte steps");
#if defined(__x86_64__) || defined(__i386__)
  if (tintwell_render::HasAvx2()) ExpectAlphaCopied<Channel>(&tintwell_render::CopyAlphaRowBy32<Channel>, "32-byte steps");
#endif
  // The form the renders use, with the width in pixels.
  ExpectAlphaCopied<Channel>(
      [](const unsigned char* s, unsigned char* d, std::size_t bytes) {
        tintwell_render::CopyAlphaRow<Channel>(s, d, bytes / (4 * sizeof(Channel)));
      },
      "chosen form");
}

TEST(AlphaRowTest, EveryFormTakesExactlyTheSourcesAlpha) {
  {
    SCOPED_TRACE("8-bit");
    ExpectEveryFormCopiesAlpha<uint8_t>();
  }
  {
    SCOPED_TRACE("16-bit");
    ExpectEveryFormCopiesAlpha<uint16_t>();
  }
  {
    SCOPED_TRACE("float");
    ExpectEveryFormCopiesAlpha<float>();
  }
}

}  // namespace
