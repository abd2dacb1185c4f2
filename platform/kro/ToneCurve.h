// A profile's tone curve evaluated in double over the whole real line, with its inverse.
// Parametric curves follow their formula beyond [0, 1]; sampled curves continue past 1 with a power law
// that matches the table's value and slope at 1; below 0 every curve is mirrored through its value at 0.
// Signal curves are the HDR signals of Rec. 2100 computed from their formulas (HdrSignal.h).
#pragma once

#include <array>
#include <vector>

namespace corvane::kro {

class ToneCurve {
 public:
  enum class Kind { Identity, Parametric, Sampled, Signal };

  ToneCurve() = default;   // identity
  // lcms2's parametric types 1 to 5 (the ICC function types 0 to 4), parameters g, a, b, c, d, e, f.
  static ToneCurve Parametric(int type, const double* params);
  // Table values in [0, 1] at evenly spaced inputs from 0 to 1; at least two entries.
  static ToneCurve Sampled(std::vector<double> table);
  // The decoding of an HDR signal by its cicp transfer characteristics: PQ (16) as light relative to
  // 10000 cd/m2, HLG (18) as its inverse OETF.
  static ToneCurve Signal(int transfer);

  double Eval(double x) const noexcept;
  double Inverse(double y) const noexcept;

  Kind kind() const noexcept { return kind_; }
  bool IsIdentity() const noexcept { return kind_ == Kind::Identity; }
  // Given by a formula smooth between its breaks (parametric and signal curves), so worth tabulating.
  bool IsFormula() const noexcept { return kind_ == Kind::Parametric || kind_ == Kind::Signal; }
  // The curve rises and has an exact inverse everywhere.
  bool Invertible() const noexcept { return invertible_; }

  // Where Eval (or, with inverse set, Inverse) changes formula.
  std::vector<double> Breaks(bool inverse) const;

  bool operator==(const ToneCurve& other) const noexcept {
    return kind_ == other.kind_ && type_ == other.type_ && p_ == other.p_ && table_ == other.table_;
  }

 private:
  double EvalPositive(double x) const noexcept;     // x >= 0
  double InversePositive(double y) const noexcept;  // y >= value at 0

  Kind kind_ = Kind::Identity;
  int type_ = 0;
  std::array<double, 7> p_{};
  std::vector<double> table_;
  double f0_ = 0.0;           // value at 0
  double inverse_break_ = 0.0; // types 4 and 5: the value where the inverse leaves the linear segment
  bool linear_below_ = false; // parametric with a linear segment that already covers x < 0
  // Sampled extension beyond 1: y = end * x^power, or end + slope (x - 1) when power is not usable.
  double end_ = 1.0, slope_ = 1.0, power_ = 1.0;
  bool power_law_ = false;
  bool invertible_ = true;
};

}  // namespace corvane::kro
