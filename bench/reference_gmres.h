// The solver's step sequence straight on CBLAS over host memory: the yardstick that tells what
// the device layer and the solver's own bookkeeping cost on top of the arithmetic.
//
// Same algorithm and order of operations as TMtx::Gmres (set-up residual, MaxCycles cycles of
// up to n Arnoldi steps with modified Gram-Schmidt on copies of the basis vectors, one Givens
// rotation per step, the update by a triangular solve and one product with the basis), so it
// takes the same steps and returns the same iterate. The differences are only where it runs:
// the "device" buffers are a workspace that lives across calls (as the device's block cache
// does), the matrix is copied into it at every call (as Gmres uploads it), and Hess is a fresh
// zero-filled mapping per call.
#pragma once

#include <vector>

#include "containers.h"

namespace gpugmres::bench {

class ReferenceGmres {
 public:
  explicit ReferenceGmres(int n);
  // Solves A*x = b from x = 0; x receives n values. Returns the Arnoldi steps taken.
  int Solve(const TMtx& A, const TVec& b, std::vector<double>& x);

 private:
  int n_;
  std::vector<double> A_, B_, V_, Vj_, Vk_, W_, X_;
};

}  // namespace gpugmres::bench
