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
  constexpr int kChecks = 64;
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

void FloatEncoder::Build(const ToneCurve& curve, uint32_t max_code) {
  max_code_ = max_code;
  const std::vector<double> points = DecisionPoints(curve, max_code);
  if (!BuildPieces(points)) lerp_.clear();
  if (BuildCells(points)) return;
  exact_.Build(curve, max_code);
  const double scale = double(max_code);
  codes_.Build([&curve, scale](double x) { return curve.Inverse(x) * scale; }, curve.Breaks(true));
  // Pieces agree with the curve to kCurveTolerance of the code, and the sum carries a rounding of the
  // largest code; twice that, and never less than a thousandth.
  band_ = float(std::max(2.0 * (kCurveTolerance * scale + scale * 0x1p-24), 1e-3));
}

bool FloatEncoder::BuildPieces(const std::vector<double>& points) {
  // The fractional code: linear between the decision points, k + 0.5 at point k, so that rounding it
  // gives exactly the code the points decide; below the first point it falls linearly to 0 at 0.
  // Every value below low encodes to 0 and every value at or above high to the top code; between them
  // the interpolated code must stay within kSlack of it at every checked value, computed as
  // EncodeBlock computes it: the rounded code is then at most one away and nearly always equal.
  constexpr double kSlack = 0.04;
  constexpr std::size_t kMaxPieces = 1u << 16;
  constexpr int kChecks = 64;
  const double scale = double(max_code_);
  const std::size_t last = points.size() - 1;
  if (points.size() < 2 || !(points.front() > 0.0) || !(points.back() < 1e30)) return false;
  auto code_of = [&](double x) {
    if (x < points[0]) return x > 0.0 ? 0.5 * x / points[0] : 0.0;
    const std::size_t k = std::min<std::size_t>(
        std::size_t(std::upper_bound(points.begin(), points.end(), x) - points.begin()) - 1, last - 1);
    const double width = points[k + 1] - points[k];
    const double c = width > 0.0 ? double(k) + 0.5 + (x - points[k]) / width : double(k) + 1.5;
    return std::min(c, scale);
  };
  float low = 1.0f;
  while (low > 0x1p-100f && !(code_of(double(low)) < 0.25)) low *= 0.5f;
  if (!(code_of(double(low)) < 0.25) || !(code_of(1.0) <= scale + 1e-6)) return false;
  float high = 1.0f;
  while (!(code_of(double(high)) >= scale - 0.5) && high < 0x1p20f) high *= 2.0f;
  for (int bits = 5; bits <= 12; ++bits) {
    const int shift = 23 - bits;
    const uint32_t key_min = KeyOf(low, shift), key_max = KeyOf(high, shift);
    const std::size_t count = std::size_t(key_max - key_min) + 1;
    if (count > kMaxPieces) return false;
    std::vector<Piece> pieces(count);
    bool fits = true;
    for (std::size_t c = 0; c < count && fits; ++c) {
      const double x0 = FloatOf(key_min + uint32_t(c), shift), x1 = FloatOf(key_min + uint32_t(c) + 1, shift);
      const double c0 = code_of(x0), c1 = code_of(x1);
      pieces[c] = {float(c0), float((c1 - c0) / (x1 - x0))};
      fits = std::isfinite(pieces[c].code) && std::isfinite(pieces[c].slope);
      const float x0f = float(x0);
      // The secant, moved to split its largest errors either way (a kink of the curve inside the
      // bucket bends the code to one side), then checked as the kernel computes it.
      for (int pass = 0; pass < 2 && fits && c + 1 < count; ++pass) {
        double below = 0.0, above = 0.0;
        for (int k = 0; k <= kChecks; ++k) {
          float x = float(x0 + (x1 - x0) * k / kChecks);
          if (double(x) >= x1) x = std::nextafter(float(x1), 0.0f);
          const float got = pieces[c].code + (x - x0f) * pieces[c].slope;
          const double err = std::min(double(got), scale) - code_of(double(x));
          below = std::min(below, err);
          above = std::max(above, err);
        }
        if (pass == 0) {
          pieces[c].code = float(double(pieces[c].code) - 0.5 * (below + above));
        } else {
          fits = above - below <= 2 * kSlack && above <= kSlack && below >= -kSlack;
        }
      }
    }
    if (!fits) continue;
    // The last piece serves only high itself, which must give the top code.
    if (!(double(pieces.back().code) + 0.5 >= scale)) return false;
    lerp_ = std::move(pieces);
    lerp_low_ = low;
    lerp_high_ = high;
    lerp_key_min_ = key_min;
    lerp_shift_ = shift;
    return true;
  }
  return false;
}

bool FloatEncoder::BuildCells(const std::vector<double>& points) {
  constexpr std::size_t kMaxCells = 1u << 17;
  cells_.clear();
  const double first = points.front(), last = points.back();
  if (!(first > 0x1p-120) || !(last < 1e30)) return false;   // cells need positive, normal, finite values
  // Decision points as floats: the smallest float at or above each.
  std::vector<float> up(points.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    float f = float(points[k]);
    if (double(f) < points[k]) f = std::nextafter(f, HUGE_VALF);
    up[k] = f;
  }
  // low: a power of two below the first point, so that it and everything under it encodes as 0;
  // high: at or above the last point, so that it encodes as the largest code.
  float low = std::exp2f(std::floor(std::log2(up.front())));
  while (low >= up.front()) low *= 0.5f;
  const float high = std::max(up.back(), 1.0f);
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
