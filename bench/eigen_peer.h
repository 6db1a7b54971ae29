// The peer in the same run: Eigen's restarted GMRES (unsupported/Eigen/IterativeSolvers) on the
// same system, with the identity preconditioner (Eigen's default is the diagonal one), the same
// restart length, tolerance and step budget (MaxCycles cycles of m steps), from x = 0.
//
// Eigen stops when |w(k)| / ||r0|| is below the tolerance, the residual estimate of its
// Householder Arnoldi process over the initial residual r0 = M^-1 (b - A*x0); from x0 = 0 with
// the identity that is ||b||, the same reference as our estimate. It stops on the estimate
// alone; our solver also confirms it with the true residual. Eigen multiplies with its own
// kernels, on as many threads as Eigen::nbThreads() says (1 without OpenMP, as built here).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "containers.h"

namespace gpugmres::bench {

class EigenGmres {
 public:
  // A is used in place (no copy) and must outlive the solver.
  EigenGmres(const TMtx& A, std::int64_t restart, double tolerance, int maxIterations);
  ~EigenGmres();
  EigenGmres(const EigenGmres&) = delete;
  EigenGmres& operator=(const EigenGmres&) = delete;

  // x = the solution of A*x = b from x = 0 (n values). Returns true when Eigen reports success.
  bool Solve(const TVec& b, std::vector<double>& x);
  int Iterations() const;  // of the last solve
  double Estimate() const;  // Eigen's error() of the last solve: its relative residual estimate

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "Eigen 3.4.0, SSE, SSE2, 1 thread": the version, the SIMD instruction sets it was compiled
// for, and its thread count.
std::string EigenDescription();
int EigenThreads();

}  // namespace gpugmres::bench
