#include "platform/kro/FastPath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::kro {

namespace {

constexpr float kCurveLow = 0x1p-24f, kCurveHigh = 0x1p10f;
constexpr double kCurveTolerance = 3e-7;   // relative, as evaluated in single precision: a few roundings

float FloatOf(uint32_t key, int shift) { return std::bit_cast<float>(key << shift); }
uint32_t KeyOf(float v, int shift) { return std::bit_cast<uint32_t>(v) >> shift; }

}  // namespace

void FloatCurve::Build(const std::function<double(double)>& exact, const std::vector<double>& breaks) {
  key_min_ = KeyOf(kCurveLow, kShift);
  count_ = KeyOf(kCurveHigh, kShift) - key_min_;
  cells_.assign(count_, Cell{});
  auto slope = [&](double x) {
    const double d = x * 1e-6;
    return (exact(x + d) - exact(x - d)) / (2 * d);
  };
  for (uint32_t b = 0; b < count_; ++b) {
    Cell& c = cells_[b];
    const double x0 = FloatOf(key_min_ + b, kShift), x1 = FloatOf(key_min_ + b + 1, kShift);
    const double h = x1 - x0;
    const double f0 = exact(x0), f1 = exact(x1), d0 = slope(x0) * h, d1 = slope(x1) * h;
    c.x0 = float(x0);
    c.inv_h = float(1.0 / h);   // a power of two
    c.c0 = float(f0);
    c.c1 = float(d0);
    c.c2 = float(3 * (f1 - f0) - 2 * d0 - d1);
    c.c3 = float(2 * (f0 - f1) + d0 + d1);
    c.usable = std::isfinite(c.c0) && std::isfinite(c.c1) && std::isfinite(c.c2) && std::isfinite(c.c3);
    for (double at : breaks) {
      if (at >= x0 * (1 - 1e-5) && at <= x1 * (1 + 1e-5)) c.usable = false;
    }
    // Checked as the lookup computes it; a piece that misses the curve (a kink, a break) is not used.
    for (int k = 0; k <= 16 && c.usable; ++k) {
      const float x = float(x0 + h * k / 16.0);
      if (double(x) >= x1) break;
      const double want = exact(double(x));
      const float t = (x - c.x0) * c.inv_h;
      const float got = ((c.c3 * t + c.c2) * t + c.c1) * t + c.c0;
      c.usable = std::isfinite(want) && std::fabs(double(got) - want) <= kCurveTolerance * std::max(std::fabs(want), 1e-30);
    }
  }
}

void BuildLinearPieces(const std::function<double(double)>& f, float low, float high, int bits, double tolerance,
                       LinearPieces* out) {
  constexpr int kChecks = 16;   // a linear piece misses a smooth function most near its middle
  const int shift = 23 - bits;
  const uint32_t key_min = KeyOf(low, shift), count = KeyOf(high, shift) - key_min + 1;
  std::vector<float> data(std::size_t(count) * 2);
  for (uint32_t c = 0; c < count; ++c) {
    const double x0 = FloatOf(key_min + c, shift), x1 = FloatOf(key_min + c + 1, shift);
    const double f0 = f(x0), f1 = f(x1);
    float value = float(f0), slope = float((f1 - f0) / (x1 - x0));
    bool fits = std::isfinite(value) && std::isfinite(slope);
    // Checked as the kernels compute it.
    for (int k = 0; k <= kChecks && fits; ++k) {
      float x = float(x0 + (x1 - x0) * k / kChecks);
      if (double(x) >= x1) x = std::nextafter(float(x1), 0.0f);
      const float got = (x - float(x0)) * slope + value;
      const double want = f(double(x));
      fits = std::fabs(double(got) - want) <= tolerance * std::fabs(want);
    }
    if (!fits) value = slope = std::numeric_limits<float>::quiet_NaN();
    data[std::size_t(c) * 2] = value;
    data[std::size_t(c) * 2 + 1] = slope;
  }
  out->data = std::move(data);
  out->low = low;
  out->high = high;
  out->shift = shift;
  out->key_min = key_min;
}

namespace {

// The decision points as floats: the smallest float at or above each, so that comparing a float value
// with them decides exactly as comparing in double would. Empty when they are not positive, normal and
// finite (the tables need that).
std::vector<float> PointsAsFloats(const std::vector<double>& points) {
  if (points.empty() || !(points.front() > 0x1p-120) || !(points.back() < 1e30)) return {};
  std::vector<float> up(points.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    float f = float(points[k]);
    if (double(f) < points[k]) f = std::nextafter(f, HUGE_VALF);
    up[k] = f;
  }
  return up;
}

// Bounds of the tables: low, a power of two below the first point, so that it and everything under it
// encodes as 0; high, at or above the last point, so that it encodes as the largest code.
float LowBound(const std::vector<float>& up) {
  float low = std::exp2f(std::floor(std::log2(up.front())));
  while (low >= up.front()) low *= 0.5f;
  return low;
}
float HighBound(const std::vector<float>& up) { return std::max(up.back(), 1.0f); }

}  // namespace

void FloatEncoder::Build(const ToneCurve& curve, uint32_t max_code) {
  max_code_ = max_code;
  const std::vector<float> up = PointsAsFloats(DecisionPoints(curve, max_code));
  if (!up.empty() && (BuildWords(up) || BuildCells(up))) return;
  exact_.Build(curve, max_code);
  const double scale = double(max_code);
  codes_.Build([&curve, scale](double x) { return curve.Inverse(x) * scale; }, curve.Breaks(true));
  // Pieces agree with the curve to kCurveTolerance of the code, and the sum carries a rounding of the
  // largest code; twice that, and never less than a thousandth.
  band_ = float(std::max(2.0 * (kCurveTolerance * scale + scale * 0x1p-24), 1e-3));
}

bool FloatEncoder::BuildWords(const std::vector<float>& up) {
  // The offset of a point inside its bucket must fit the word's high half, codes its low half.
  constexpr std::size_t kMaxWords = 1u << 20;   // 4 MiB: 16-bit codes of steep curves need ~2^14 buckets an octave
  if (max_code_ > 0xffffu) return false;
  const float low = LowBound(up), high = HighBound(up);
  for (int bits = 8; bits <= 15; ++bits) {
    const int shift = 23 - bits;
    const uint32_t key_min = KeyOf(low, shift), key_max = KeyOf(high, shift);
    const std::size_t count = std::size_t(key_max - key_min) + 1;
    if (count > kMaxWords) return false;
    std::vector<uint32_t> words(count);
    std::size_t k = 0;   // points at or below the current bucket's lowest value
    bool fits = true;
    for (std::size_t c = 0; c < count && fits; ++c) {
      const uint32_t start = (key_min + uint32_t(c)) << shift;
      const uint32_t next = (key_min + uint32_t(c) + 1) << shift;
      while (k < up.size() && std::bit_cast<uint32_t>(up[k]) <= start) ++k;
      uint32_t offset = 1u << shift;   // none
      if (k < up.size() && std::bit_cast<uint32_t>(up[k]) < next) {
        offset = std::bit_cast<uint32_t>(up[k]) - start;
        // A second point in the bucket: finer buckets.
        fits = k + 1 >= up.size() || std::bit_cast<uint32_t>(up[k + 1]) >= next;
      }
      words[c] = uint32_t(k) | (offset << 16);
    }
    if (!fits) continue;
    words_ = std::move(words);
    words_low_ = low;
    words_high_ = high;
    words_key_min_ = key_min;
    words_shift_ = shift;
    return true;
  }
  return false;
}

bool FloatEncoder::BuildCells(const std::vector<float>& up) {
  constexpr std::size_t kMaxCells = 1u << 17;
  cells_.clear();
  const float low = LowBound(up), high = HighBound(up);
  for (int bits = 6; bits <= 14; ++bits) {
    const int shift = 23 - bits;
    const uint32_t key_min = KeyOf(low, shift), key_max = KeyOf(high, shift);
    const std::size_t count = std::size_t(key_max - key_min) + 1;
    if (count > kMaxCells) return false;
    std::vector<Cell> cells(count);
    std::size_t k = 0;   // points below the current cell
    bool fits = true;
    for (std::size_t c = 0; c < count && fits; ++c) {
      const float cell_low = FloatOf(key_min + uint32_t(c), shift);
      const float cell_next = FloatOf(key_min + uint32_t(c) + 1, shift);
      while (k < up.size() && up[k] <= cell_low) ++k;
      cells[c].code = uint32_t(k);
      std::size_t inside = 0;
      for (float& t : cells[c].threshold) {
        t = HUGE_VALF;
        if (k + inside < up.size() && up[k + inside] < cell_next) t = up[k + inside++];
      }
      // One more point in the cell: finer cells.
      fits = k + inside >= up.size() || up[k + inside] >= cell_next;
    }
    if (!fits) continue;
    cells_ = std::move(cells);
    low_ = low;
    high_ = high;
    key_min_ = key_min;
    shift_ = shift;
    return true;
  }
  return false;
}

}  // namespace corvane::kro
