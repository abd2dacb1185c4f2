#include "platform/kro/LutGrid.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace corvane::kro {

namespace {

// Nodes per axis: 33 (as lcms2's own tables for RGB), checked on a grid of 65. Fuzzing builds take
// fewer: a fuzzed profile needs a new grid for every input, and 65^3 exact evaluations took nearly half
// of the ICC target's time.
#ifndef CORVANE_KRO_LUT_GRID_NODES
#define CORVANE_KRO_LUT_GRID_NODES 33
#endif
constexpr uint32_t kNodes = CORVANE_KRO_LUT_GRID_NODES;
static_assert(kNodes >= 3);

// NaN as 0; the grid holds finite values only.
inline float Finite(float v) noexcept { return std::isfinite(v) ? v : 0.0f; }

template <class T>
inline T Code(float v, float top) noexcept {
  if (!(v > 0.0f)) return 0;
  if (v >= top) return T(top);
  return T(v + 0.5f);
}

}  // namespace

bool LutGrid::Build(void* exact, uint32_t max_code, double tolerance, const ToneCurve* const* curves) {
  try {
    const uint32_t n = kNodes, fine = 2 * kNodes - 1;
    // The exact results on the grid of twice the resolution, blue fastest; its even points are the nodes.
    const std::size_t count = std::size_t(fine) * fine * fine;
    std::vector<float> values(count * 3);
    {
      std::vector<float> in(count * 3);
      std::size_t k = 0;
      for (uint32_t r = 0; r < fine; ++r) {
        for (uint32_t g = 0; g < fine; ++g) {
          for (uint32_t b = 0; b < fine; ++b, k += 3) {
            in[k] = float(r) / float(fine - 1);
            in[k + 1] = float(g) / float(fine - 1);
            in[k + 2] = float(b) / float(fine - 1);
          }
        }
      }
      cmsDoTransform(exact, in.data(), values.data(), cmsUInt32Number(count));
    }
    const float top = float(max_code);
    linear_ = curves != nullptr;
    if (linear_) {
      for (int c = 0; c < 3; ++c) encoders_[c].Build(*curves[c], max_code);
    }
    // A node's value: codes, or the linear light the destination's curve decodes the result to.
    auto node_value = [&](int c, float v) {
      return linear_ ? float(curves[c]->Eval(double(Finite(v)))) : Finite(v) * top;
    };
    // The unrounded code of an interpolated value.
    auto code_of = [&](int c, float v) { return linear_ ? curves[c]->Inverse(double(v)) * max_code : double(v); };
    auto at = [&](uint32_t r, uint32_t g, uint32_t b) { return &values[((std::size_t(r) * fine + g) * fine + b) * 3]; };
    grid_.assign(std::size_t(n) * n * n * 4, 0.0f);
    for (uint32_t r = 0; r < n; ++r) {
      for (uint32_t g = 0; g < n; ++g) {
        for (uint32_t b = 0; b < n; ++b) {
          const float* v = at(2 * r, 2 * g, 2 * b);
          float* node = &grid_[((std::size_t(r) * n + g) * n + b) * 4];
          for (int c = 0; c < 3; ++c) node[c] = node_value(c, v[c]);
        }
      }
    }
    nodes_ = n;
    max_code_ = max_code;
    scale_ = float(n - 1) / top;

    // Every point between the nodes: where the interpolation strays, each cell that holds the point is marked.
    const uint32_t cells = n - 1;
    marked_.assign(std::size_t(cells) * cells * cells, 0);
    const float step = top / float(fine - 1);
    for (uint32_t r = 0; r < fine; ++r) {
      for (uint32_t g = 0; g < fine; ++g) {
        for (uint32_t b = 0; b < fine; ++b) {
          if (r % 2 == 0 && g % 2 == 0 && b % 2 == 0) continue;   // a node
          float got[3];
          uint32_t cell;
          Interpolate(float(r) * step, float(g) * step, float(b) * step, got, &cell);
          const float* want = at(r, g, b);
          double worst = 0.0;
          for (int c = 0; c < 3; ++c) {
            // Beyond the range both clip to the same code.
            const double w = std::clamp(double(Finite(want[c])) * max_code, 0.0, double(max_code));
            const double code = code_of(c, got[c]);
            worst = std::max(worst, std::isnan(code) ? 1e9 : std::fabs(std::clamp(code, 0.0, double(max_code)) - w));
          }
          if (worst <= tolerance) continue;
          // The cells on each axis: one for a point inside a cell, the two beside a point on a node plane.
          const uint32_t p[3] = {r, g, b};
          uint32_t lo[3], hi[3];
          for (int a = 0; a < 3; ++a) {
            lo[a] = p[a] % 2 ? p[a] / 2 : (p[a] == 0 ? 0 : p[a] / 2 - 1);
            hi[a] = p[a] % 2 ? p[a] / 2 : std::min(p[a] / 2, cells - 1);
          }
          for (uint32_t i = lo[0]; i <= hi[0]; ++i) {
            for (uint32_t j = lo[1]; j <= hi[1]; ++j) {
              for (uint32_t k = lo[2]; k <= hi[2]; ++k) marked_[(std::size_t(i) * cells + j) * cells + k] = 1;
            }
          }
        }
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    grid_.clear();
    marked_.clear();
    nodes_ = 0;
    return false;
  }
}

double LutGrid::MarkedShare() const noexcept {
  if (marked_.empty()) return 1.0;
  return double(std::count(marked_.begin(), marked_.end(), uint8_t(1))) / double(marked_.size());
}

void LutGrid::Interpolate(float r, float g, float b, float out[3], uint32_t* cell) const noexcept {
  const uint32_t last = nodes_ - 2;
  const float fr = r * scale_, fg = g * scale_, fb = b * scale_;
  const uint32_t ir = std::min(uint32_t(fr), last), ig = std::min(uint32_t(fg), last), ib = std::min(uint32_t(fb), last);
  *cell = (ir * (last + 1) + ig) * (last + 1) + ib;
  const float tr = fr - float(ir), tg = fg - float(ig), tb = fb - float(ib);
  const std::size_t sr = std::size_t(nodes_) * nodes_ * 4, sg = std::size_t(nodes_) * 4, sb = 4;
  const float* c000 = grid_.data() + ir * sr + ig * sg + ib * sb;
  // The tetrahedron of the cell that holds the point: from the origin corner along the axes in the
  // order of the point's fractions, largest first.
  const float *p1, *p2;
  float t1, t2, t3;
  if (tr >= tg) {
    if (tg >= tb) {
      p1 = c000 + sr, p2 = p1 + sg, t1 = tr, t2 = tg, t3 = tb;
    } else if (tr >= tb) {
      p1 = c000 + sr, p2 = p1 + sb, t1 = tr, t2 = tb, t3 = tg;
    } else {
      p1 = c000 + sb, p2 = p1 + sr, t1 = tb, t2 = tr, t3 = tg;
    }
  } else {
    if (tr >= tb) {
      p1 = c000 + sg, p2 = p1 + sr, t1 = tg, t2 = tr, t3 = tb;
    } else if (tg >= tb) {
      p1 = c000 + sg, p2 = p1 + sb, t1 = tg, t2 = tb, t3 = tr;
    } else {
      p1 = c000 + sb, p2 = p1 + sg, t1 = tb, t2 = tg, t3 = tr;
    }
  }
  const float* c111 = c000 + sr + sg + sb;
  for (int c = 0; c < 3; ++c) {
    out[c] = c000[c] + t1 * (p1[c] - c000[c]) + t2 * (p2[c] - p1[c]) + t3 * (c111[c] - p2[c]);
  }
}

template <class T>
void LutGrid::Run(const T* source, T* destination, uint32_t count, void* exact) const noexcept {
  constexpr uint32_t kBlock = 256;
  const float top = float(max_code_);
  float in[kBlock * 3], out[kBlock * 3];
  uint32_t pending[kBlock];
  for (uint32_t start = 0; start < count; start += kBlock) {
    const uint32_t n = std::min(kBlock, count - start);
    const T* s = source + std::size_t(start) * 4;
    T* d = destination + std::size_t(start) * 4;
    uint32_t waiting = 0;
    for (uint32_t i = 0; i < n; ++i) {
      T px[4];
      std::memcpy(px, s + std::size_t(i) * 4, sizeof px);
      const float rgb[3] = {float(std::min<uint32_t>(px[1], max_code_)), float(std::min<uint32_t>(px[2], max_code_)),
                            float(std::min<uint32_t>(px[3], max_code_))};
      float v[3];
      uint32_t cell;
      Interpolate(rgb[0], rgb[1], rgb[2], v, &cell);
      if (marked_[cell]) {
        // Its source is taken now: converting in place, the pixel is written only after the block.
        for (int c = 0; c < 3; ++c) in[waiting * 3 + c] = rgb[c] / top;
        pending[waiting++] = i;
        continue;
      }
      T result[4] = {px[0]};
      for (int c = 0; c < 3; ++c) result[1 + c] = linear_ ? T(encoders_[c].Encode(double(v[c]))) : Code<T>(v[c], top);
      std::memcpy(d + std::size_t(i) * 4, result, sizeof result);
    }
    if (waiting == 0) continue;
    cmsDoTransform(exact, in, out, waiting);
    for (uint32_t j = 0; j < waiting; ++j) {
      T* p = d + std::size_t(pending[j]) * 4;
      const T alpha = s[std::size_t(pending[j]) * 4];
      const T result[4] = {alpha, Code<T>(Finite(out[j * 3]) * top, top), Code<T>(Finite(out[j * 3 + 1]) * top, top),
                           Code<T>(Finite(out[j * 3 + 2]) * top, top)};
      std::memcpy(p, result, sizeof result);
    }
  }
}

template void LutGrid::Run<uint8_t>(const uint8_t*, uint8_t*, uint32_t, void*) const noexcept;
template void LutGrid::Run<uint16_t>(const uint16_t*, uint16_t*, uint32_t, void*) const noexcept;

}  // namespace corvane::kro
