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

namespace {

// The words of a block through the tables, the lanes' way where it exists.
using TableStep = void (*)(const LutTable& table, int32_t (&w)[3][LutTable::kBlock], uint32_t n);

void ScalarStep(const LutTable& table, int32_t (&w)[3][LutTable::kBlock], uint32_t n) { table.Evaluate(w, n); }

template <class T>
void RunBlocks(const uint16_t* const (&input)[3], const LutTable* const* tables, std::size_t count,
               const uint16_t* output, const T* source, T* destination, uint32_t pixels, TableStep step) noexcept {
  constexpr uint32_t kBlock = LutTable::kBlock;
  alignas(32) int32_t w[3][kBlock];
  T alpha[kBlock];
  const uint16_t* __restrict in_r = input[0];
  const uint16_t* __restrict in_g = input[1];
  const uint16_t* __restrict in_b = input[2];
  for (uint32_t start = 0; start < pixels; start += kBlock) {
    const uint32_t n = std::min(kBlock, pixels - start);
    const T* s = source + std::size_t(start) * 4;
    T* d = destination + std::size_t(start) * 4;
    for (uint32_t i = 0; i < n; ++i) {
      alpha[i] = s[i * 4];
      w[0][i] = in_r[s[i * 4 + 1]];
      w[1][i] = in_g[s[i * 4 + 2]];
      w[2][i] = in_b[s[i * 4 + 3]];
    }
    // Lanes past the row's end hold word 0: valid indices for the lanes' loads.
    for (uint32_t i = n; i < kBlock; ++i) w[0][i] = w[1][i] = w[2][i] = 0;
    for (std::size_t t = 0; t < count; ++t) step(*tables[t], w, n);
    for (uint32_t i = 0; i < n; ++i) {
      const T px[4] = {alpha[i], T(output[w[0][i]]), T(output[w[1][i]]), T(output[w[2][i]])};
      std::memcpy(d + std::size_t(i) * 4, px, sizeof px);
    }
  }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

// lcms2's tetrahedral interpolation on eight lanes, in its integer arithmetic: the fixed-point position
// per input, the tetrahedron from the largest and the smallest fraction (the axis of the largest first,
// the axis of the smallest last; equal fractions give the same sum either way), the corners read two
// words at a time (outputs 0 and 1, then 2), the wrapping 32-bit sum and its rounding.
// lcms2's trilinear interpolation on eight lanes: the eight corners read two words at a time, and its
// linear steps, each rounded to a word (wrapping as its 32-bit arithmetic does).
TINTWELL_AVX2 inline __m256i LerpLanes(__m256i a, __m256i l, __m256i h) noexcept {
  const __m256i step = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(h, l), a),
                                                          _mm256_set1_epi32(0x8000)),
                                         16);
  return _mm256_and_si256(_mm256_add_epi32(l, step), _mm256_set1_epi32(0xffff));
}

// The fixed-point position of eight words along one input: the entry offset of the node below, the
// fraction, and the step to the next node (none at the last word).
struct AxisLanes {
  __m256i offset, rest, next;
};

TINTWELL_AVX2 inline AxisLanes AxisOf(__m256i in, __m256i domain, __m256i stride) noexcept {
  const __m256i top = _mm256_set1_epi32(0xffff);
  const __m256i scaled = _mm256_mullo_epi32(in, domain);
  // (scaled + 0x7fff) / 0xffff as (b + (b >> 16) + 1) >> 16, exact for these magnitudes.
  const __m256i b = _mm256_add_epi32(scaled, _mm256_set1_epi32(0x7fff));
  const __m256i q =
      _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(b, _mm256_srli_epi32(b, 16)), _mm256_set1_epi32(1)), 16);
  const __m256i fixed = _mm256_add_epi32(scaled, q);
  return {_mm256_mullo_epi32(_mm256_srli_epi32(fixed, 16), stride), _mm256_and_si256(fixed, top),
          _mm256_andnot_si256(_mm256_cmpeq_epi32(in, top), stride)};
}

// The three words of eight corners.
TINTWELL_AVX2 inline void Corner(const int* entries, __m256i at, __m256i (&c)[3]) noexcept {
  const __m256i top = _mm256_set1_epi32(0xffff);
  const __m256i first = _mm256_i32gather_epi32(entries, at, 2);
  const __m256i second = _mm256_i32gather_epi32(entries, _mm256_add_epi32(at, _mm256_set1_epi32(2)), 2);
  c[0] = _mm256_and_si256(first, top);
  c[1] = _mm256_srli_epi32(first, 16);
  c[2] = _mm256_and_si256(second, top);
}

TINTWELL_AVX2 void TrilinearLanes(const LutTable& table, int32_t (&w)[3][LutTable::kBlock], uint32_t n) {
  const int* entries = reinterpret_cast<const int*>(table.entries());
  __m256i domain[3], stride[3];
  for (int a = 0; a < 3; ++a) {
    domain[a] = _mm256_set1_epi32(int(table.domain()[a]));
    stride[a] = _mm256_set1_epi32(int(table.stride()[a]));
  }
  for (uint32_t i = 0; i < n; i += 8) {
    AxisLanes axis[3];
    for (int a = 0; a < 3; ++a) {
      axis[a] = AxisOf(_mm256_load_si256(reinterpret_cast<const __m256i*>(&w[a][i])), domain[a], stride[a]);
    }
    const __m256i base = _mm256_add_epi32(axis[0].offset, _mm256_add_epi32(axis[1].offset, axis[2].offset));
    const __m256i X = axis[0].next, Y = axis[1].next, Z = axis[2].next;
    const __m256i XY = _mm256_add_epi32(X, Y), XZ = _mm256_add_epi32(X, Z), YZ = _mm256_add_epi32(Y, Z);
    __m256i d000[3], d001[3], d010[3], d011[3], d100[3], d101[3], d110[3], d111[3];
    Corner(entries, base, d000);
    Corner(entries, _mm256_add_epi32(base, Z), d001);
    Corner(entries, _mm256_add_epi32(base, Y), d010);
    Corner(entries, _mm256_add_epi32(base, YZ), d011);
    Corner(entries, _mm256_add_epi32(base, X), d100);
    Corner(entries, _mm256_add_epi32(base, XZ), d101);
    Corner(entries, _mm256_add_epi32(base, XY), d110);
    Corner(entries, _mm256_add_epi32(base, _mm256_add_epi32(XY, Z)), d111);
    const __m256i rx = axis[0].rest, ry = axis[1].rest, rz = axis[2].rest;
    for (int c = 0; c < 3; ++c) {
      const __m256i dx00 = LerpLanes(rx, d000[c], d100[c]), dx01 = LerpLanes(rx, d001[c], d101[c]);
      const __m256i dx10 = LerpLanes(rx, d010[c], d110[c]), dx11 = LerpLanes(rx, d011[c], d111[c]);
      const __m256i dxy0 = LerpLanes(ry, dx00, dx10), dxy1 = LerpLanes(ry, dx01, dx11);
      _mm256_store_si256(reinterpret_cast<__m256i*>(&w[c][i]), LerpLanes(rz, dxy0, dxy1));
    }
  }
}

TINTWELL_AVX2 void TetrahedralLanes(const LutTable& table, int32_t (&w)[3][LutTable::kBlock], uint32_t n) {
  if (table.trilinear()) {
    TrilinearLanes(table, w, n);
    return;
  }
  const int* entries = reinterpret_cast<const int*>(table.entries());
  const __m256i top = _mm256_set1_epi32(0xffff), round = _mm256_set1_epi32(0x8001);
  __m256i domain[3], stride[3];
  for (int a = 0; a < 3; ++a) {
    domain[a] = _mm256_set1_epi32(int(table.domain()[a]));
    stride[a] = _mm256_set1_epi32(int(table.stride()[a]));
  }
  for (uint32_t i = 0; i < n; i += 8) {
    __m256i rest[3], next[3], base = _mm256_setzero_si256();
    for (int a = 0; a < 3; ++a) {
      const AxisLanes axis = AxisOf(_mm256_load_si256(reinterpret_cast<const __m256i*>(&w[a][i])), domain[a], stride[a]);
      rest[a] = axis.rest;
      next[a] = axis.next;
      base = _mm256_add_epi32(base, axis.offset);
    }
    const __m256i rx = rest[0], ry = rest[1], rz = rest[2];
    // The largest: x when rx >= ry and rx >= rz, else y when ry >= rz, else z.
    const __m256i x_max = _mm256_andnot_si256(_mm256_or_si256(_mm256_cmpgt_epi32(ry, rx), _mm256_cmpgt_epi32(rz, rx)),
                                              _mm256_set1_epi32(-1));
    const __m256i y_over_z = _mm256_andnot_si256(_mm256_cmpgt_epi32(rz, ry), _mm256_set1_epi32(-1));
    const __m256i max_step = _mm256_blendv_epi8(_mm256_blendv_epi8(next[2], next[1], y_over_z), next[0], x_max);
    // The smallest: z when rz <= ry and rz <= rx, else y when ry <= rx, else x.
    const __m256i z_min = _mm256_andnot_si256(_mm256_or_si256(_mm256_cmpgt_epi32(rz, ry), _mm256_cmpgt_epi32(rz, rx)),
                                              _mm256_set1_epi32(-1));
    const __m256i y_under_x = _mm256_andnot_si256(_mm256_cmpgt_epi32(ry, rx), _mm256_set1_epi32(-1));
    const __m256i min_step = _mm256_blendv_epi8(_mm256_blendv_epi8(next[0], next[1], y_under_x), next[2], z_min);
    const __m256i r1 = _mm256_max_epi32(rx, _mm256_max_epi32(ry, rz));
    const __m256i r3 = _mm256_min_epi32(rx, _mm256_min_epi32(ry, rz));
    const __m256i r2 = _mm256_sub_epi32(_mm256_add_epi32(rx, _mm256_add_epi32(ry, rz)), _mm256_add_epi32(r1, r3));
    const __m256i o3 = _mm256_add_epi32(next[0], _mm256_add_epi32(next[1], next[2]));
    const __m256i corner[4] = {base, _mm256_add_epi32(base, max_step),
                               _mm256_add_epi32(base, _mm256_sub_epi32(o3, min_step)), _mm256_add_epi32(base, o3)};
    __m256i c[4][3];
    for (int k = 0; k < 4; ++k) Corner(entries, corner[k], c[k]);
    for (int ch = 0; ch < 3; ++ch) {
      const __m256i sum = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(c[1][ch], c[0][ch]), r1),
                           _mm256_mullo_epi32(_mm256_sub_epi32(c[2][ch], c[1][ch]), r2)),
          _mm256_mullo_epi32(_mm256_sub_epi32(c[3][ch], c[2][ch]), r3));
      const __m256i t = _mm256_add_epi32(sum, round);
      const __m256i q = _mm256_srai_epi32(_mm256_add_epi32(t, _mm256_srai_epi32(t, 16)), 16);
      _mm256_store_si256(reinterpret_cast<__m256i*>(&w[ch][i]), _mm256_and_si256(_mm256_add_epi32(c[0][ch], q), top));
    }
  }
}

}  // namespace

bool LutKernelAvailable() noexcept {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

template <class T>
void RunLutKernel(const uint16_t* const (&input)[3], const LutTable* const* tables, std::size_t count,
                  const uint16_t* output, const T* source, T* destination, uint32_t pixels) noexcept {
  RunBlocks(input, tables, count, output, source, destination, pixels,
            LutKernelAvailable() ? TetrahedralLanes : ScalarStep);
}

void EvaluateTable(const LutTable& table, int32_t (&w)[3][LutTable::kBlock], uint32_t n) noexcept {
  (LutKernelAvailable() ? TetrahedralLanes : ScalarStep)(table, w, n);
}

#else

}  // namespace

bool LutKernelAvailable() noexcept { return false; }

template <class T>
void RunLutKernel(const uint16_t* const (&input)[3], const LutTable* const* tables, std::size_t count,
                  const uint16_t* output, const T* source, T* destination, uint32_t pixels) noexcept {
  RunBlocks(input, tables, count, output, source, destination, pixels, ScalarStep);
}

void EvaluateTable(const LutTable& table, int32_t (&w)[3][LutTable::kBlock], uint32_t n) noexcept {
  table.Evaluate(w, n);
}

#endif

template void RunLutKernel<uint8_t>(const uint16_t* const (&)[3], const LutTable* const*, std::size_t,
                                    const uint16_t*, const uint8_t*, uint8_t*, uint32_t) noexcept;
template void RunLutKernel<uint16_t>(const uint16_t* const (&)[3], const LutTable* const*, std::size_t,
                                     const uint16_t*, const uint16_t*, uint16_t*, uint32_t) noexcept;

}  // namespace corvane::kro
