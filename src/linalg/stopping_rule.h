// When a solve may end: a seam like the operator (operators/operator.h). The loop asks its rule
// whether a relative residual meets the target, hands it every claim of the true residual, and
// lets it write how the solve ended; it never asks which rule it has. Another criterion is a new
// implementation of StoppingRule and one line in MakeStoppingRule.
//
// The contract, in the order of the calls. With a partition every call but Meets is collective:
// every process makes it, in the same order, with the same global values (relative residuals and
// stops), and it throws the own error or PeerFailure when a process failed (collectives.h).
// - Setup(): once, at the end of the solve's set-up (after the operator's upload); it is the
//   collective that tells whether any process's set-up failed.
// - Begin(bnorm): once ||b|| > 0 is known, before Meets.
// - Meets(relative, where): whether a relative residual (the estimate or a true residual, over
//   ||b||) meets the target; the same answer for the same value on every process;
//   FloatingPointError at `where` for NaN.
// - Claim(x, trueResidual, last): x is the own rows of the iterate, settled (downloaded and
//   finite), and trueResidual its computed true relative residual, which Meets. Returns the stop
//   (Converged, or another stop that ends the solve), or nothing: the claim is refused and the loop
//   goes on from the same residual. With `last` the loop cannot go on and a stop is returned.
// - Settle(x): for an x that ends the solve without a claim (the cycles or steps ran out, a
//   singular triangle): what the report says of it (its rounding bound).
// - Finish(stop, trueResidual, detail): writes the end into the report (converged, stop, reason,
//   the true residual; `detail` says what a singular triangle was) and returns 0 when the solve
//   converged, 1 otherwise.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "linalg/gmres.h"

namespace gpugmres {

class Collectives;

// S is the scalar of the system (double or Complex): the rule reads x and b as S; residuals and
// bounds are real.
template <class S>
class StoppingRuleOf {
 public:
  virtual ~StoppingRuleOf() = default;

  virtual void Setup() = 0;
  virtual void Begin(double bnorm) = 0;
  virtual bool Meets(double relative, const char* where) const = 0;
  virtual std::optional<GmresStop> Claim(const S* x, double trueResidual, bool last) = 0;
  virtual void Settle(const S* x) = 0;
  virtual int Finish(GmresStop stop, double trueResidual, const std::string& detail) = 0;
};
using StoppingRule = StoppingRuleOf<double>;

// The solve's rule from its settings: the certified true residual (gmres.h, GmresSettings):
//   ||b - A*x|| < max(absoluteTolerance, tolerance * ||b||)  ("<=" when inclusive),
// with the rounding bound of the computed residual added before a claim stands. A is the solve's
// operator (its rounding weights), b the own rows of b on the host, n the order; the report may
// be null. For complex systems the rounding weights are the operator's complex ones
// (RowRoundingWeight, operator.h) and the norms of x and b those of the complex vectors.
template <class S>
std::unique_ptr<StoppingRuleOf<S>> MakeStoppingRule(const GmresSettings& settings, OperatorOf<S>& A, const S* b,
                                                    std::int64_t n, Collectives& all, GmresReport* report);

}  // namespace gpugmres
