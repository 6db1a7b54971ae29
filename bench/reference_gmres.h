// The solver's step sequence straight on CBLAS over host memory: the yardstick that tells what
// the device layer and the solver's own bookkeeping cost on top of the arithmetic.
//
// Same algorithm and order of operations as Gmres with the same restart length m and
// orthogonalization (set-up residual, MaxCycles cycles of up to m Arnoldi steps with modified
// Gram-Schmidt on copies of the basis vectors or classical Gram-Schmidt twice as two products
// over the basis, one Givens rotation per step, the update by a triangular solve and one product
// with the basis, a claim of the estimate checked by the true residual), so it takes the same
// steps and returns the same iterate. The differences are only where it runs: the "device"
// buffers are a workspace that lives across calls (as the device's block cache does), the matrix
// is copied into it at every call (as Gmres uploads it), and Hess is a fresh zero-filled mapping
// per call.
#pragma once

#include <cstdint>
#include <vector>

#include "linalg/containers.h"
#include "linalg/gmres.h"

namespace gpugmres::bench {

class ReferenceGmres {
 public:
  ReferenceGmres(int n, std::int64_t restart, Orthogonalization ortho);
  // Solves A*x = b from x = 0; x receives n values. Returns the Arnoldi steps taken.
  int Solve(const TMtx& A, const TVec& b, std::vector<double>& x);

 private:
  int n_;
  int m_;
  Orthogonalization ortho_;
  std::vector<double> A_, B_, V_, Vj_, Vk_, W_, X_, H_;
};

}  // namespace gpugmres::bench
