/*
 * Evaluates and inverts the tone curve of one channel, held as the identity, a parametric
 * function, a sampled table or a PQ or HLG signal. The factories choose the kind and work out once
 * what later calls need, such as the value at 0, the slope at the end and whether the curve
 * inverts. Eval and Inverse settle NaN and the negative side, then pass to EvalPositive and
 * InversePositive, which hold the formulas. Inverse does not test for invertibility, so callers
 * must ask Invertible first.
 */
#include "platform/kro/ToneCurve.h"

#include <algorithm>
#include <cmath>

#include "platform/kro/HdrSignal.h"

namespace corvane::kro {

namespace {
// Power of a base that may have fallen just below 0 through rounding.
inline double PowNonNegative(double base, double exponent) noexcept {
  // std::pow gives NaN for a negative base and a fractional exponent, so even -1e-17 to the power
  // 2.4 would spoil the result.
  return base <= 0.0 ? 0.0 : std::pow(base, exponent);
}
}  // namespace

ToneCurve ToneCurve::Parametric(int type, const double* params) {
  ToneCurve c;
  // Type 1 has g alone, type 2 adds a and b, type 3 c, type 4 d, and type 5 e and f.
  const int count = type == 1 ? 1 : type == 2 ? 3 : type == 3 ? 4 : type == 4 ? 5 : 7;
  for (int i = 0; i < count; ++i) c.p_[i] = params[i];
  const double g = c.p_[0], a = c.p_[1], d = c.p_[4];
  if (type == 1 && g == 1.0) return c;   // identity
  c.kind_ = Kind::Parametric;
  c.type_ = type;
  // With d above 0, zero lies on the linear segment, so negative input runs on along it instead of
  // being mirrored. For sRGB, with c = 1/12.92, -0.01 gives about -0.00077.
  c.linear_below_ = (type == 4 || type == 5) && d > 0.0;
  // EvalPositive branches on the kind and the type, so both must be set before this call.
  c.f0_ = c.EvalPositive(0.0);
  // The output at x = d on the power side, where the inverse changes formula. For sRGB, d =
  // 0.04045 gives about 0.00313.
  if (type == 4) c.inverse_break_ = PowNonNegative(a * d + c.p_[2], g);
  if (type == 5) c.inverse_break_ = PowNonNegative(a * d + c.p_[2], g) + c.p_[5];
  c.invertible_ = g > 0.0 && std::isfinite(g) && (type == 1 || a > 0.0);
  // The inverse divides by c on the linear segment, so c must be positive; written this way, the
  // test rejects NaN too.
  if ((type == 4 || type == 5) && d > 0.0 && !(c.p_[3] > 0.0)) c.invertible_ = false;
  return c;
}

ToneCurve ToneCurve::Sampled(std::vector<double> table) {
  ToneCurve c;
  if (table.size() < 2) return c;
  c.kind_ = Kind::Sampled;
  c.table_ = std::move(table);
  const std::size_t n = c.table_.size();
  c.f0_ = c.table_[0];
  c.end_ = c.table_[n - 1];
  // The last step scaled to a unit of x: with 5 entries ending in 0.75 and 1.0, the slope is 0.25
  // * 4 = 1.
  c.slope_ = (c.table_[n - 1] - c.table_[n - 2]) * double(n - 1);
  c.power_law_ = c.end_ > 0.0 && c.slope_ > 0.0;
  // end * x^power has the slope end * power at 1, so this exponent continues the table beyond 1
  // without a jump or a kink.
  if (c.power_law_) c.power_ = c.slope_ / c.end_;
  // Flat runs inside the table are allowed, but not at its end, where the inverse above end_
  // divides by the slope or the power.
  c.invertible_ = std::is_sorted(c.table_.begin(), c.table_.end()) && c.end_ > c.table_[0] && c.slope_ > 0.0;
  return c;
}

ToneCurve ToneCurve::Signal(int transfer) {
  ToneCurve c;
  if (transfer != kCicpTransferPQ && transfer != kCicpTransferHLG) return c;
  c.kind_ = Kind::Signal;
  // Holds the transfer code here, not a function type, which is why the evaluators test the kind
  // before they look at type_.
  c.type_ = transfer;
  return c;   // both signals give 0 at 0, rise and invert everywhere
}

double ToneCurve::EvalPositive(double x) const noexcept {
  if (kind_ == Kind::Signal) return type_ == kCicpTransferPQ ? PqSignalToLight(x) : HlgSignalToScene(x);
  if (kind_ == Kind::Sampled) {
    const std::size_t n = table_.size();
    if (x > 1.0) return power_law_ ? end_ * std::pow(x, power_) : end_ + slope_ * (x - 1.0);
    const double pos = x * double(n - 1);
    std::size_t i = std::size_t(pos);
    // At x = 1 the position is the last entry; stepping back one keeps i + 1 inside the table, and
    // t becomes 1.
    if (i > n - 2) i = n - 2;
    const double t = pos - double(i);
    return table_[i] + (table_[i + 1] - table_[i]) * t;
  }
  const double g = p_[0], a = p_[1], b = p_[2], c = p_[3], d = p_[4], e = p_[5], f = p_[6];
  switch (type_) {
    case 1:
      return std::pow(x, g);
    case 2:
      return a * x + b >= 0.0 ? PowNonNegative(a * x + b, g) : 0.0;
    case 3:
      return a * x + b >= 0.0 ? PowNonNegative(a * x + b, g) + c : c;
    case 4:
      return x >= d ? PowNonNegative(a * x + b, g) : c * x;
    case 5:
      return x >= d ? PowNonNegative(a * x + b, g) + e : c * x + f;
    default:
      return x;
  }
}

// Gives the inputs at which the formula changes, in output values when inverse is set. The list is
// not sorted and can repeat a value: type 1 gives 0 twice.
std::vector<double> ToneCurve::Breaks(bool inverse) const {
  if (kind_ == Kind::Signal) {
    // PQ: light leaves 0 a little above signal 0, and both directions change formula at 1; HLG: the
    // square root meets the logarithm at signal 1/2, scene light 1/12.
    if (type_ == kCicpTransferPQ) {
      return inverse ? std::vector<double>{0.0, 1.0} : std::vector<double>{0.0, PqLightToSignal(0.0), 1.0};
    }
    return inverse ? std::vector<double>{0.0, 1.0 / 12.0} : std::vector<double>{0.0, 0.5};
  }
  std::vector<double> out = {0.0};
  if (kind_ != Kind::Parametric) return out;
  const double a = p_[1], b = p_[2], c = p_[3], d = p_[4], f = p_[6];
  double x = 0.0;
  if ((type_ == 2 || type_ == 3) && a != 0.0) x = -b / a;
  if (type_ == 4 || type_ == 5) x = d;
  out.push_back(x);
  if (inverse) {
    out = {f0_, EvalPositive(std::max(x, 0.0))};
    // The two segments need not meet exactly at d, so the linear side's value is listed beside the
    // power side's.
    if (type_ == 4) out.push_back(c * d);
    if (type_ == 5) out.push_back(c * d + f);
  }
  return out;
}

double ToneCurve::Eval(double x) const noexcept {
  if (kind_ == Kind::Identity || std::isnan(x)) return x;
  if (x >= 0.0 || linear_below_) return EvalPositive(x);
  // Mirrors the curve through its point at 0, which keeps it continuous there: with gamma 2.2,
  // -0.5 gives -0.218.
  return 2.0 * f0_ - EvalPositive(-x);
}

double ToneCurve::InversePositive(double y) const noexcept {
  if (kind_ == Kind::Signal) return type_ == kCicpTransferPQ ? PqLightToSignal(y) : HlgSceneToSignal(y);
  if (kind_ == Kind::Sampled) {
    const std::size_t n = table_.size();
    if (y > end_) {
      if (power_law_) return std::pow(y / end_, 1.0 / power_);
      return 1.0 + (y - end_) / slope_;
    }
    // The last table entry at or below y, so that a flat run maps to its upper end.
    std::size_t i = std::size_t(std::upper_bound(table_.begin(), table_.end(), y) - table_.begin());
    // For the table 0, 0, 0.5, 1 and y = 0, the search stops at entry 2 and this steps back to 1,
    // giving 1/3. A y below the first entry stays at 0, and the clamp then gives 0.
    i = i == 0 ? 0 : i - 1;
    if (i > n - 2) i = n - 2;
    const double lo = table_[i], hi = table_[i + 1];
    const double t = hi > lo ? (y - lo) / (hi - lo) : 1.0;
    return (double(i) + std::clamp(t, 0.0, 1.0)) / double(n - 1);
  }
  const double g = p_[0], a = p_[1], b = p_[2], c = p_[3], d = p_[4], e = p_[5], f = p_[6];
  switch (type_) {
    case 1:
      return std::pow(y, 1.0 / g);
    case 2:
      return (PowNonNegative(y, 1.0 / g) - b) / a;
    case 3:
      return (PowNonNegative(y - c, 1.0 / g) - b) / a;
    case 4:
      if (d > 0.0 && y < inverse_break_) return y / c;
      return (PowNonNegative(y, 1.0 / g) - b) / a;
    case 5:
      if (d > 0.0 && y < inverse_break_) return (y - f) / c;
      return (PowNonNegative(y - e, 1.0 / g) - b) / a;
    default:
      return y;
  }
}

double ToneCurve::Inverse(double y) const noexcept {
  if (kind_ == Kind::Identity || std::isnan(y)) return y;
  if (y >= f0_ || linear_below_) return InversePositive(y);
  // Undoes the mirroring in Eval: with gamma 2.2, -0.218 goes back to about -0.5.
  return -InversePositive(2.0 * f0_ - y);
}

}  // namespace corvane::kro
