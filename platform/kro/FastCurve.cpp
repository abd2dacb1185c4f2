/*
 * Fills the cells that Lookup evaluates: each gets a cubic matching the curve's value and
 * estimated slope at both ends, and stays usable only if it passes the checks. A rejected cell
 * costs speed, not accuracy.
 */
#include "platform/kro/FastCurve.h"

#include <algorithm>
#include <cmath>

namespace corvane::kro {

namespace {
constexpr double kTolerance = 1e-10;   // relative; single precision resolves about 6e-8

double ValueOf(uint64_t key, int shift) {
  const uint64_t bits = key << shift;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
uint64_t KeyOf(double v, int shift) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits >> shift;
}
}  // namespace

void FastCurve::Build(const std::function<double(double)>& exact, const std::vector<double>& breaks) {
  key_min_ = KeyOf(kLow, kShift);
  // The bucket of kHigh is excluded, as Lookup requires x below it. With kShift 45, 30 powers of
  // two of 128 buckets give 3840 cells.
  const uint64_t count = KeyOf(kHigh, kShift) - key_min_;
  cells_.assign(count, Cell{});
  auto slope = [&](double x) {
    const double d = x * 1e-6;
    return (exact(x + d) - exact(x - d)) / (2 * d);
  };
  for (uint64_t b = 0; b < count; ++b) {
    Cell& c = cells_[b];
    const double x0 = ValueOf(key_min_ + b, kShift), x1 = ValueOf(key_min_ + b + 1, kShift);
    const double h = x1 - x0;
    // Slopes are scaled by h because the cubic runs over t from 0 to 1.
    const double f0 = exact(x0), f1 = exact(x1), d0 = slope(x0) * h, d1 = slope(x1) * h;
    c.x0 = x0;
    c.inv_h = 1.0 / h;
    c.c0 = f0;
    c.c1 = d0;
    c.c2 = 3 * (f1 - f0) - 2 * d0 - d1;
    c.c3 = 2 * (f0 - f1) + d0 + d1;
    c.usable = std::isfinite(c.c0) && std::isfinite(c.c1) && std::isfinite(c.c2) && std::isfinite(c.c3);
    for (double at : breaks) {
      // The margin exceeds the 1e-6 step of the slope estimate, which reaches just outside the
      // cell.
      if (at >= x0 * (1 - 1e-5) && at <= x1 * (1 + 1e-5)) c.usable = false;
    }
    // A piece that does not match the curve inside (a break, a kink) is not used.
    for (double t : {0.125, 0.375, 0.5, 0.625, 0.875}) {
      if (!c.usable) break;
      const double want = exact(x0 + t * h);
      const double got = ((c.c3 * t + c.c2) * t + c.c1) * t + c.c0;
      c.usable = std::isfinite(want) && std::fabs(got - want) <= kTolerance * std::max(std::fabs(want), 1e-30);
    }
  }
}

}  // namespace corvane::kro
