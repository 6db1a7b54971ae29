// The certified true residual: a claim stands when the computed true residual still meets the
// tolerance with the rounding bound of its computation added (operator.h, RoundingWeights).
#include "linalg/stopping_rule.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <vector>

#include "linalg/collectives.h"
#include "linalg/fp_error.h"
#include "linalg/scaled_squares.h"

namespace gpugmres {
namespace {

// |v|^2 added to a scaled sum of squares: a complex value adds the squares of its parts.
void AddSquare(ScaledSquares& squares, double v) { squares.Add(v); }
void AddSquare(ScaledSquares& squares, const std::complex<double>& v) {
  squares.Add(v.real());
  squares.Add(v.imag());
}

template <class S>
class CertifiedResidual final : public StoppingRuleOf<S> {
 public:
  CertifiedResidual(const GmresSettings& settings, OperatorOf<S>& A, const S* b, std::int64_t n, Collectives& all,
                    GmresReport* report)
      : settings_(settings), A_(A), b_(b), rows_(A.Rows()), n_(n), all_(all), report_(report) {}

  void Setup() override;
  void Begin(double bnorm) override {
    bnorm_ = bnorm;
    // The bound max(atol, rtol*||b||) relative to ||b||: max(atol/||b||, rtol), exactly rtol
    // without an absolute tolerance. An atol/||b|| beyond the double range is an infinite bound,
    // met by any residual, not an error.
    tol_ = std::max(settings_.tolerance, settings_.absoluteTolerance / bnorm);
  }
  // value <= the bound (inclusive) or < it; FloatingPointError for NaN.
  bool Meets(double relative, const char* where) const override {
    return settings_.inclusive ? !CheckedLess(tol_, relative, where) : CheckedLess(relative, tol_, where);
  }
  std::optional<GmresStop> Claim(const S* x, double trueResidual, bool last) override;
  void Settle(const S* x) override;
  int Finish(GmresStop stop, double trueResidual, const std::string& detail) override;

 private:
  // A residual that met the tolerance: whether it still does with its rounding bound added
  // (the normwise bound, and the componentwise one when that does not do; collective).
  bool Certified(const S* x, double trueResidual);
  // Whether a smaller residual could be certified: the bound is below half the tolerance.
  bool Improvable() const { return !(bound_ >= 0.5 * tol_); }

  const GmresSettings& settings_;
  OperatorOf<S>& A_;
  const S* b_;
  const std::int64_t rows_;
  const std::int64_t n_;
  Collectives& all_;
  GmresReport* report_;
  double bnorm_ = 0.0;
  double tol_ = 0.0;  // the bound on ||r|| / ||b||, known once ||b|| is
  // The rounding of the residual check (operator.h): sqrt(sum_i w_i^2 ||a_i||^2) and
  // max_i w_i * ||b|| over all rows, or NaN when the operator cannot say.
  double roundA_ = 0.0, roundB_ = 0.0;
  bool bounded_ = false;      // the operator can bound its rounding
  double bound_ = 0.0;        // the rounding bound of the last settled true residual, relative to ||b||
  double uncertified_ = 0.0;  // the last true residual that met the tolerance but not with its bound
  std::vector<S> full_;  // the whole x on the host, with a partition
};

template <class S>
void CertifiedResidual<S>::Setup() {
  // The rounding weights of the residual check, as scaled sums of squares over the processes in
  // the collective that ends the set-up: [sum w_i^2 ||a_i||^2, (max w_i)^2 ||b_own||^2, processes
  // that cannot say]. A weight beyond the double range is infinite: the bound then cannot be
  // computed, and never certifies.
  const RoundingWeights w = A_.Rounding();
  ScaledSquares bOwn;
  for (std::int64_t i = 0; i < rows_; ++i) AddSquare(bOwn, b_[i]);
  ScaledSquares sums[3] = {w.weighted, bOwn.Scaled(w.largest), ScaledSquares::Of(w.known ? 0.0 : 1.0)};
  all_.SumSquares(sums, 3);
  bounded_ = sums[2].Norm() == 0.0;
  roundA_ = bounded_ ? sums[0].Norm() : std::numeric_limits<double>::quiet_NaN();
  roundB_ = bounded_ ? sums[1].Norm() : std::numeric_limits<double>::quiet_NaN();
}

template <class S>
void CertifiedResidual<S>::Settle(const S* x) {
  ScaledSquares xsq;
  if (!all_.Failed()) {
    for (std::int64_t i = 0; i < rows_; ++i) AddSquare(xsq, x[i]);
  }
  // ||x|| over all processes, scaled, in the collective that tells whether any failed
  all_.SumSquares(&xsq, 1);
  const double xnorm = xsq.Norm();
  // The computed ||r|| errs from the exact one by at most ||computed r - r||, the normwise bound
  // (the rounding of the norms themselves, n*u relative, is left out: it is of the order of the
  // tolerance's last digits). With x = 0 the computed r is b itself, exactly. A bound beyond the
  // double range is infinite, and certifies nothing.
  bound_ = xnorm == 0.0 ? 0.0 : (roundA_ * xnorm + roundB_) / bnorm_;
  if (report_ != nullptr) report_->residualBound = bound_;
}

template <class S>
bool CertifiedResidual<S>::Certified(const S* x, double trueResidual) {
  if (!bounded_) return true;  // not ours to bound: taken as computed
  if (std::isfinite(bound_) && Meets(trueResidual + bound_, "GMRES: certified convergence test")) return true;
  // The normwise bound overstates when A's columns or rows are scaled far apart: the
  // componentwise one, ||w * (|A|*|x| + |b|)||, from the whole x on the host.
  const S* full = x;
  if (!all_.Alone()) {
    full_.resize(static_cast<std::size_t>(n_));
    all_.Gather(x, full_.data());
    full = full_.data();
  }
  ScaledSquares squares = A_.RoundingSquares(full, b_);
  all_.SumSquares(&squares, 1);
  const double componentwise = squares.Norm() / bnorm_;
  if (std::isfinite(componentwise) && !(componentwise >= bound_)) bound_ = componentwise;
  if (report_ != nullptr) report_->residualBound = bound_;
  // A bound that cannot be computed never certifies.
  return std::isfinite(bound_) && Meets(trueResidual + bound_, "GMRES: certified convergence test");
}

template <class S>
std::optional<GmresStop> CertifiedResidual<S>::Claim(const S* x, double trueResidual, bool last) {
  Settle(x);
  if (Certified(x, trueResidual)) return GmresStop::Converged;
  // Going on is worth it while the residual still falls: a residual at the level of its own
  // rounding stagnates, and a second such claim that did not shrink it by a tenth ends the solve.
  const bool stagnant = uncertified_ > 0.0 && !(trueResidual < 0.9 * uncertified_);
  if (!Improvable() || stagnant || last) return GmresStop::Uncertified;
  uncertified_ = trueResidual;
  if (report_ != nullptr) ++report_->refused;
  return std::nullopt;
}

template <class S>
int CertifiedResidual<S>::Finish(GmresStop stop, double trueResidual, const std::string& detail) {
  if (report_ != nullptr) {
    report_->trueResidual = trueResidual;
    report_->converged = stop == GmresStop::Converged;
    report_->stop = stop;
    char residual[32];
    std::snprintf(residual, sizeof residual, "%.3e", trueResidual);
    switch (stop) {
      case GmresStop::Converged: break;
      case GmresStop::CyclesRanOut:
        report_->reason = "the " + std::to_string(settings_.maxCycles) + " cycles ran out at a relative residual of " +
                          residual;
        break;
      case GmresStop::StepsRanOut:
        report_->reason = "the " + std::to_string(settings_.maxSteps) + " steps ran out at a relative residual of " +
                          residual;
        break;
      case GmresStop::SingularTriangle: report_->reason = detail + ", at a relative residual of " + residual; break;
      case GmresStop::Uncertified: {
        char text[320];
        std::snprintf(text, sizeof text,
                      "the true relative residual %.3e meets the tolerance %.3g, but not with its rounding bound "
                      "%.3e added: %s",
                      trueResidual, tol_, bound_,
                      Improvable() ? "it stopped falling before it could be certified"
                                   : "the tolerance is below what double precision can certify for this system");
        report_->reason = text;
        break;
      }
    }
  }
  return stop == GmresStop::Converged ? 0 : 1;
}

}  // namespace

template <class S>
std::unique_ptr<StoppingRuleOf<S>> MakeStoppingRule(const GmresSettings& settings, OperatorOf<S>& A, const S* b,
                                                    std::int64_t n, Collectives& all, GmresReport* report) {
  return std::make_unique<CertifiedResidual<S>>(settings, A, b, n, all, report);
}

template std::unique_ptr<StoppingRuleOf<double>> MakeStoppingRule(const GmresSettings&, OperatorOf<double>&,
                                                                  const double*, std::int64_t, Collectives&,
                                                                  GmresReport*);
template std::unique_ptr<StoppingRuleOf<Complex>> MakeStoppingRule(const GmresSettings&, OperatorOf<Complex>&,
                                                                   const Complex*, std::int64_t, Collectives&,
                                                                   GmresReport*);

}  // namespace gpugmres
