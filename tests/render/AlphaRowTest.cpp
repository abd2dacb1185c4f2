// The alpha pass of the renders, in each of its forms (the wide ones run only where the processor has
// them, so the entry points cannot show the others): over rows of every length up to several steps, the
// destination keeps its color channels and takes the source's alpha, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "render/AlphaRow.h"

namespace {

using tintwell_render::AlphaPassForm;

constexpr AlphaPassForm kForms[] = {AlphaPassForm::Scalar, AlphaPassForm::Bytes16, AlphaPassForm::Bytes32,
                                    AlphaPassForm::Masked64};

std::string NameOf(AlphaPassForm form) {
  switch (form) {
    case AlphaPassForm::Scalar: return "scalar";
    case AlphaPassForm::Bytes16: return "16-byte steps";
    case AlphaPassForm::Bytes32: return "32-byte steps (AVX2)";
    case AlphaPassForm::Masked64: return "64-byte masked steps (AVX-512)";
  }
  return "?";
}

template <class Channel>
void ExpectAlphaCopied(void (*pass)(const unsigned char*, unsigned char*, std::size_t), const std::string& name) {
  constexpr std::size_t kPixel = 4 * sizeof(Channel);
  for (std::size_t width = 0; width <= 70; ++width) {
    SCOPED_TRACE(name + ", width " + std::to_string(width));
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
  for (AlphaPassForm form : kForms) {
    if (tintwell_render::AlphaPassRuns(form)) {
      ExpectAlphaCopied<Channel>(tintwell_render::AlphaRowPassOf<Channel>(form), NameOf(form));
    }
  }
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

// Alpha values of every kind a float world can hold, as bits: quiet and signalling NaNs with payloads
// and either sign, both zeros, negatives, subnormals, infinities, the largest finite values, values
// just off 0 and 1.
std::vector<uint32_t> FloatAlphaBits() {
  std::vector<uint32_t> bits = {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFF812345u, 0x7FBFFFFFu, 0x7FC0BEEFu,
                                0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu, 0x7F800000u, 0xFF800000u,
                                0x7F7FFFFFu, 0xFF7FFFFFu, 0x3F800001u, 0x3F7FFFFFu};
  for (float v : {-1.5f, -0.25f, 7.25f, 16.0f, 1e30f, -1e30f, 0.5f, 1.0f}) bits.push_back(std::bit_cast<uint32_t>(v));
  return bits;
}

// Each form against the scalar one, which is itself held to a plain expectation: for every depth, rows of
// every length from 0 to two of the widest form's steps and three pixels more, rows that start at
// addresses of every alignment (the source and the destination each their own), float alpha of every
// kind, and the bytes after the row untouched.
template <class Channel>
void ExpectFormsMatchScalar() {
  constexpr std::size_t kPixel = 4 * sizeof(Channel);
  constexpr std::size_t kWidestStep = 128;   // bytes a step of the widest form
  constexpr std::size_t kMaxWidth = 2 * (kWidestStep / kPixel) + 3;
  constexpr std::size_t kGuard = 64;
  const std::vector<uint32_t> float_alpha = FloatAlphaBits();
  const std::size_t offsets[][2] = {{0, 0}, {1, 1}, {0, 3}, {5, 0}, {2, 6}, {8, 16}, {31, 33}, {63, 1}};

  for (const auto& offset : offsets) {
    for (std::size_t width = 0; width <= kMaxWidth; ++width) {
      const std::size_t bytes = width * kPixel;
      std::vector<unsigned char> source(offset[0] + bytes + kGuard), start(offset[1] + bytes + kGuard);
      for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 53 + 7);
      for (std::size_t i = 0; i < start.size(); ++i) start[i] = static_cast<unsigned char>(i * 29 + 101);
      if constexpr (sizeof(Channel) == 4) {
        for (std::size_t x = 0; x < width; ++x) {
          const uint32_t a = float_alpha[(x + width) % float_alpha.size()];
          std::memcpy(&source[offset[0] + x * kPixel], &a, 4);
          // The engine may leave anything in the destination's alpha, NaNs included.
          const uint32_t old = float_alpha[(x * 7 + 3) % float_alpha.size()];
          std::memcpy(&start[offset[1] + x * kPixel], &old, 4);
        }
      }
      std::vector<unsigned char> want = start;
      for (std::size_t x = 0; x < width; ++x) {
        std::memcpy(&want[offset[1] + x * kPixel], &source[offset[0] + x * kPixel], sizeof(Channel));
      }
      const std::vector<unsigned char> source_before = source;

      std::vector<unsigned char> scalar = start;
      tintwell_render::CopyAlphaRowScalar<Channel>(source.data() + offset[0], scalar.data() + offset[1], bytes);
      ASSERT_EQ(scalar, want) << "scalar, width " << width << ", offsets " << offset[0] << "/" << offset[1];

      for (AlphaPassForm form : kForms) {
        if (!tintwell_render::AlphaPassRuns(form)) continue;
        std::vector<unsigned char> got = start;
        tintwell_render::AlphaRowPassOf<Channel>(form)(source.data() + offset[0], got.data() + offset[1], bytes);
        EXPECT_EQ(got, scalar) << NameOf(form) << ", width " << width << ", offsets " << offset[0] << "/"
                               << offset[1];
      }
      std::vector<unsigned char> chosen = start;
      tintwell_render::CopyAlphaRow<Channel>(source.data() + offset[0], chosen.data() + offset[1], width);
      EXPECT_EQ(chosen, scalar) << "chosen form, width " << width << ", offsets " << offset[0] << "/" << offset[1];
      EXPECT_EQ(source, source_before);
    }
  }
}

TEST(AlphaRowTest, EveryFormMatchesTheScalarOneAtEveryLengthAndAlignment) {
  {
    SCOPED_TRACE("8-bit");
    ExpectFormsMatchScalar<uint8_t>();
  }
  {
    SCOPED_TRACE("16-bit");
    ExpectFormsMatchScalar<uint16_t>();
  }
  {
    SCOPED_TRACE("float");
    ExpectFormsMatchScalar<float>();
  }
}

// The renders take the widest form the processor runs; the scalar and the 16-byte forms run everywhere.
TEST(AlphaRowTest, TheWidestFormThatRunsIsChosen) {
  EXPECT_TRUE(tintwell_render::AlphaPassRuns(AlphaPassForm::Scalar));
  EXPECT_TRUE(tintwell_render::AlphaPassRuns(AlphaPassForm::Bytes16));
  const AlphaPassForm chosen = tintwell_render::WidestAlphaPass();
  EXPECT_TRUE(tintwell_render::AlphaPassRuns(chosen));
  for (AlphaPassForm form : kForms) {
    if (int(form) > int(chosen)) {
      EXPECT_FALSE(tintwell_render::AlphaPassRuns(form)) << NameOf(form);
    }
  }
  EXPECT_NE(chosen, AlphaPassForm::Scalar);
}

}  // namespace
