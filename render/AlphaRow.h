// The alpha pass of the renders: the source row's alpha put over the destination row's, bit for bit,
// after the engine has converted the row. It runs once a row, so it is written in several widths and
// the widest the processor runs is picked once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tintwell_render {

// One form of the pass, over a row of bytes bytes (a whole number of pixels of four channels of
// type Channel, alpha first).
using AlphaRowPass = void (*)(const unsigned char* source, unsigned char* destination, std::size_t bytes);

// The forms, narrowest first. Scalar and Bytes16 run everywhere; Bytes32 needs AVX2; Masked64 needs
// AVX-512 with byte and word masks (AVX512F and AVX512BW).
enum class AlphaPassForm { Scalar, Bytes16, Bytes32, Masked64 };

// The bytes of the row from i on, pixel by pixel.
template <class Channel>
inline void CopyAlphaTail(const unsigned char* source, unsigned char* destination, std::size_t i,
                          std::size_t bytes) noexcept {
  for (; i < bytes; i += 4 * sizeof(Channel)) std::memcpy(destination + i, source + i, sizeof(Channel));
}

// Pixel by pixel: the plain form, which every wider one must match.
template <class Channel>
inline void CopyAlphaRowScalar(const unsigned char* source, unsigned char* destination, std::size_t bytes) noexcept {
  CopyAlphaTail<Channel>(source, destination, 0, bytes);
}

// Sixteen and thirty-two bytes of pixels as one value: the blending forms work on these.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));
typedef uint8_t Bytes32 __attribute__((vector_size(32)));

// All ones over the first channel of every pixel in sixteen bytes (pixels of four channels of
// ChannelBytes each; four, two or one of them in sixteen bytes).
template <std::size_t ChannelBytes>
inline Bytes16 AlphaMask() noexcept {
  if constexpr (ChannelBytes == 1) {
    return Bytes16{0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
  } else if constexpr (ChannelBytes == 2) {
    return Bytes16{0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
  } else {
    static_assert(ChannelBytes == 4);
    return Bytes16{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  }
}

// Thirty-two bytes a step: both rows read, the alpha lanes blended in, the destination written back.
template <class Channel>
inline void CopyAlphaRowBy16(const unsigned char* source, unsigned char* destination, std::size_t bytes) noexcept {
  const Bytes16 alpha = AlphaMask<sizeof(Channel)>();
  std::size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    Bytes16 s0, s1, d0, d1;
    std::memcpy(&s0, source + i, 16);
    std::memcpy(&s1, source + i + 16, 16);
    std::memcpy(&d0, destination + i, 16);
    std::memcpy(&d1, destination + i + 16, 16);
    d0 = (d0 & ~alpha) | (s0 & alpha);
    d1 = (d1 & ~alpha) | (s1 & alpha);
    std::memcpy(destination + i, &d0, 16);
    std::memcpy(destination + i + 16, &d1, 16);
  }
  CopyAlphaTail<Channel>(source, destination, i, bytes);
}

#if defined(__x86_64__) || defined(__i386__)
// The same with AVX2, sixty-four bytes a step.
template <class Channel>
__attribute__((target("avx2"))) inline void CopyAlphaRowBy32(const unsigned char* source, unsigned char* destination,
                                                             std::size_t bytes) noexcept {
  const Bytes16 half = AlphaMask<sizeof(Channel)>();
  Bytes32 alpha;
  for (int b = 0; b < 32; ++b) alpha[b] = half[b % 16];
  std::size_t i = 0;
  for (; i + 64 <= bytes; i += 64) {
    Bytes32 s0, s1, d0, d1;
    std::memcpy(&s0, source + i, 32);
    std::memcpy(&s1, source + i + 32, 32);
    std::memcpy(&d0, destination + i, 32);
    std::memcpy(&d1, destination + i + 32, 32);
    d0 = (d0 & ~alpha) | (s0 & alpha);
    d1 = (d1 & ~alpha) | (s1 & alpha);
    std::memcpy(destination + i, &d0, 32);
    std::memcpy(destination + i + 32, &d1, 32);
  }
  CopyAlphaTail<Channel>(source, destination, i, bytes);
}

// With AVX-512 masked stores, 128 bytes a step: the source is read and only its alpha lanes are
// written, so the destination is never loaded. Just after the engine's apply the rows of 16-bit and
// float frames no longer fit the first-level cache, and the loads of the destination were what the
// blending forms waited for.
template <class Channel>
__attribute__((target("avx512f,avx512bw"))) inline void CopyAlphaRowMasked64(const unsigned char* source,
                                                                             unsigned char* destination,
                                                                             std::size_t bytes) noexcept {
  std::size_t i = 0;
  for (; i + 128 <= bytes; i += 128) {
    const __m512i s0 = _mm512_loadu_si512(source + i);
    const __m512i s1 = _mm512_loadu_si512(source + i + 64);
    if constexpr (sizeof(Channel) == 1) {   // every fourth byte
      _mm512_mask_storeu_epi8(destination + i, __mmask64(0x1111111111111111ull), s0);
      _mm512_mask_storeu_epi8(destination + i + 64, __mmask64(0x1111111111111111ull), s1);
    } else if constexpr (sizeof(Channel) == 2) {   // every fourth 16-bit word
      _mm512_mask_storeu_epi16(destination + i, __mmask32(0x11111111u), s0);
      _mm512_mask_storeu_epi16(destination + i + 64, __mmask32(0x11111111u), s1);
    } else {   // every fourth 32-bit word
      static_assert(sizeof(Channel) == 4);
      _mm512_mask_storeu_epi32(destination + i, __mmask16(0x1111u), s0);
      _mm512_mask_storeu_epi32(destination + i + 64, __mmask16(0x1111u), s1);
    }
  }
  CopyAlphaTail<Channel>(source, destination, i, bytes);
}
#endif

// True when this processor runs the form.
inline bool AlphaPassRuns(AlphaPassForm form) noexcept {
  switch (form) {
    case AlphaPassForm::Scalar:
    case AlphaPassForm::Bytes16:
      return true;
#if defined(__x86_64__) || defined(__i386__)
    case AlphaPassForm::Bytes32: {
      static const bool avx2 = __builtin_cpu_supports("avx2");
      return avx2;
    }
    case AlphaPassForm::Masked64: {
      // The compiler's check also asks whether the system saves the zmm and mask registers.
      static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
      return avx512;
    }
#else
    case AlphaPassForm::Bytes32:
    case AlphaPassForm::Masked64:
      return false;
#endif
  }
  return false;
}

// The widest form this processor runs, the one the renders use.
inline AlphaPassForm WidestAlphaPass() noexcept {
  static const AlphaPassForm widest = AlphaPassRuns(AlphaPassForm::Masked64) ? AlphaPassForm::Masked64
                                      : AlphaPassRuns(AlphaPassForm::Bytes32) ? AlphaPassForm::Bytes32
                                                                              : AlphaPassForm::Bytes16;
  return widest;
}

// The routine of a form, whether or not this processor runs it (AlphaPassRuns says); on processors of
// other families the x86 forms are the blending one of sixteen bytes.
template <class Channel>
inline AlphaRowPass AlphaRowPassOf(AlphaPassForm form) noexcept {
  switch (form) {
    case AlphaPassForm::Scalar:
      return &CopyAlphaRowScalar<Channel>;
    case AlphaPassForm::Bytes16:
      return &CopyAlphaRowBy16<Channel>;
#if defined(__x86_64__) || defined(__i386__)
    case AlphaPassForm::Bytes32:
      return &CopyAlphaRowBy32<Channel>;
    case AlphaPassForm::Masked64:
      return &CopyAlphaRowMasked64<Channel>;
#else
    case AlphaPassForm::Bytes32:
    case AlphaPassForm::Masked64:
      return &CopyAlphaRowBy16<Channel>;
#endif
  }
  return &CopyAlphaRowScalar<Channel>;
}

// Puts the source's alpha, bit for bit, over the destination's in one row of width pixels: the
// destination keeps its color channels, the source gives the first channel. The rows may not overlap
// unless they are the same row.
template <class Channel>
inline void CopyAlphaRow(const unsigned char* source, unsigned char* destination, std::size_t width) noexcept {
  const std::size_t bytes = width * 4 * sizeof(Channel);
#if defined(__x86_64__) || defined(__i386__)
  switch (WidestAlphaPass()) {
    case AlphaPassForm::Masked64:
      CopyAlphaRowMasked64<Channel>(source, destination, bytes);
      return;
    case AlphaPassForm::Bytes32:
      CopyAlphaRowBy32<Channel>(source, destination, bytes);
      return;
    default:
      break;
  }
#endif
  CopyAlphaRowBy16<Channel>(source, destination, bytes);
}

}  // namespace tintwell_render
