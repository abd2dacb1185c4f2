#include "platform/kro/LutKernel.h"

#include <algorithm>
#include <cstring>

#include "platform/kro/KernelLanes.h"

namespace corvane::kro {

namespace {

// lcms2's fixed point: a position in nodes, 16.16, from a word times the nodes - 1.
inline int32_t ToFixedDomain(int32_t a) noexcept { return a + ((a + 0x7fff) / 0xffff); }

// The rounding of lcms2's tetrahedral interpolation: a 16.16 sum (wrapping as its 32-bit arithmetic
// does) to the nearest integer, computed as t = sum + 0x8001, (t + (t >> 16)) >> 16.
inline uint16_t RoundTetrahedral(uint16_t c0, uint32_t sum) noexcept {
  const uint32_t t = sum + 0x8001u;
  const int32_t q = int32_t(t + uint32_t(int32_t(t) >> 16)) >> 16;
  return uint16_t(uint32_t(c0) + uint32_t(q));
}

// lcms2's linear step of trilinear interpolation: l + round((h - l) * a / 2^16).
inline int32_t Lerp(int32_t a, int32_t l, int32_t h) noexcept {
  const int32_t step = int32_t(uint32_t(h - l) * uint32_t(a) + 0x8000u) >> 16;
  return int32_t(uint16_t(uint32_t(l) + uint32_t(step)));
}

}  // namespace

bool LutTable::Set(const uint16_t* entries, uint32_t count, const uint32_t samples[3], const uint32_t opta[3],
                   bool trilinear) {
  for (int i = 0; i < 3; ++i) {
    if (samples[i] < 2 || samples[i] > 255) return false;
  }
  if (opta[0] != 3 || opta[1] != 3 * samples[2] || opta[2] != opta[1] * samples[1] || count != opta[2] * samples[0]) {
    return false;
  }
  entries_.assign(entries, entries + count);
  entries_.resize(std::size_t(count) + 2, 0);
  for (int i = 0; i < 3; ++i) {
    domain_[i] = samples[i] - 1;
    stride_[i] = opta[2 - i];
  }
  trilinear_ = trilinear;
  return true;
}

void LutTable::Evaluate(int32_t (&w)[3][kBlock], uint32_t n) const noexcept {
  const uint16_t* table = entries_.data();
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t in[3] = {w[0][i], w[1][i], w[2][i]};
    int32_t node[3], rest[3];
    uint32_t next[3];
    for (int a = 0; a < 3; ++a) {
      const int32_t f = ToFixedDomain(in[a] * int32_t(domain_[a]));
      node[a] = f >> 16;
      rest[a] = f & 0xffff;
      next[a] = in[a] == 0xffff ? 0 : stride_[a];
    }
    const uint16_t* base = table + stride_[0] * uint32_t(node[0]) + stride_[1] * uint32_t(node[1]) +
                           stride_[2] * uint32_t(node[2]);
    if (trilinear_) {
      const uint32_t X = next[0], Y = next[1], Z = next[2];
      for (int c = 0; c < 3; ++c) {
        const uint16_t* p = base + c;
        const int32_t dx00 = Lerp(rest[0], p[0], p[X]), dx01 = Lerp(rest[0], p[Z], p[X + Z]);
        const int32_t dx10 = Lerp(rest[0], p[Y], p[X + Y]), dx11 = Lerp(rest[0], p[Y + Z], p[X + Y + Z]);
        const int32_t dxy0 = Lerp(rest[1], dx00, dx10), dxy1 = Lerp(rest[1], dx01, dx11);
        w[c][i] = Lerp(rest[2], dxy0, dxy1);
      }
      continue;
    }
    // The tetrahedron: from the origin along the axes in the order of the fractions, largest first
    // (with equal fractions either order gives the same sum).
    const int32_t rx = rest[0], ry = rest[1], rz = rest[2];
    const uint32_t X = next[0], Y = next[1], Z = next[2];
    uint32_t o1, o2;
    int32_t r1, r2, r3;
    if (rx >= ry) {
      if (ry >= rz) {
        o1 = X, o2 = X + Y, r1 = rx, r2 = ry, r3 = rz;
      } else if (rz >= rx) {
        o1 = Z, o2 = Z + X, r1 = rz, r2 = rx, r3 = ry;
      } else {
        o1 = X, o2 = X + Z, r1 = rx, r2 = rz, r3 = ry;
      }
    } else {
      if (rx >= rz) {
        o1 = Y, o2 = Y + X, r1 = ry, r2 = rx, r3 = rz;
      } else if (ry >= rz) {
        o1 = Y, o2 = Y + Z, r1 = ry, r2 = rz, r3 = rx;
      } else {
        o1 = Z, o2 = Z + Y, r1 = rz, r2 = ry, r3 = rx;
      }
    }
    const uint32_t o3 = X + Y + Z;
    for (int c = 0; c < 3; ++c) {
      const int32_t c0 = base[c], c1 = base[o1 + c], c2 = base[o2 + c], c3 = base[o3 + c];
      const uint32_t sum = uint32_t(c1 - c0) * uint32_t(r1) + uint32_t(c2 - c1) * uint32_t(r2) +
                           uint32_t(c3 - c2) * uint32_t(r3);
      w[c][i] = RoundTetrahedral(uint16_t(c0), sum);
    }
  }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

bool LutKernelAvailable() noexcept {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

#else

bool LutKernelAvailable() noexcept { return false; }

#endif

template <class T>
void RunLutKernel(const std::vector<uint16_t> (&input)[3], const LutTable* const* tables, std::size_t count,
                  const uint16_t* output, const T* source, T* destination, uint32_t pixels) noexcept {
  constexpr uint32_t kBlock = LutTable::kBlock;
  alignas(32) int32_t w[3][kBlock];
  T alpha[kBlock];
  for (uint32_t start = 0; start < pixels; start += kBlock) {
    const uint32_t n = std::min(kBlock, pixels - start);
    const T* s = source + std::size_t(start) * 4;
    T* d = destination + std::size_t(start) * 4;
    for (uint32_t i = 0; i < n; ++i) {
      alpha[i] = s[i * 4];
      for (int c = 0; c < 3; ++c) w[c][i] = input[c][s[i * 4 + 1 + c]];
    }
    for (std::size_t t = 0; t < count; ++t) tables[t]->Evaluate(w, n);
    for (uint32_t i = 0; i < n; ++i) {
      const T px[4] = {alpha[i], T(output[w[0][i]]), T(output[w[1][i]]), T(output[w[2][i]])};
      std::memcpy(d + i * 4, px, sizeof px);
    }
  }
}

template void RunLutKernel<uint8_t>(const std::vector<uint16_t> (&)[3], const LutTable* const*, std::size_t,
                                    const uint16_t*, const uint8_t*, uint8_t*, uint32_t) noexcept;
template void RunLutKernel<uint16_t>(const std::vector<uint16_t> (&)[3], const LutTable* const*, std::size_t,
                                     const uint16_t*, const uint16_t*, uint16_t*, uint32_t) noexcept;

}  // namespace corvane::kro
