// The peer in the same run: Eigen's restarted GMRES (unsupported/Eigen/IterativeSolvers) on the
// same system, with the identity preconditioner (Eigen's default is the diagonal one), the same
// restart length, tolerance and step budget (MaxCycles cycles of m steps), from x = 0.
//
// Eigen stops when |w(k)| / ||r0|| is below the tolerance, the residual estimate of its
// Householder Arnoldi process over the initial residual r0 = M^-1 (b - A*x0); from x0 = 0 with
// the identity that is ||b||, the same reference as our estimate. It stops on the estimate
// alone; our solver also confirms it with the true residual. Across restarts the reference stays
// the first ||r0||, and each cycle's |w| starts from the norm of the cycle's new residual, as our
// G[0] does: the same test at every step of every cycle. Eigen multiplies with its own kernels,
// on as many threads as Eigen::nbThreads() says (1 without OpenMP, as built here).
//
// EigenSparseGmres is the same solver over Eigen::SparseMatrix<double, Eigen::RowMajor>: a
// row-major sparse matrix is CSR, and its product with a vector is the CSR product, row by row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "linalg/containers.h"
#include "linalg/operators/csr_operator.h"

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

class EigenSparseGmres {
 public:
  // Copies A's three arrays into Eigen's row-major sparse matrix (Eigen's default 32-bit indices:
  // throws std::invalid_argument when the order or the entries do not fit them).
  EigenSparseGmres(const CsrView& A, std::int64_t restart, double tolerance, int maxIterations);
  ~EigenSparseGmres();
  EigenSparseGmres(const EigenSparseGmres&) = delete;
  EigenSparseGmres& operator=(const EigenSparseGmres&) = delete;

  // x = the solution of A*x = b from x = 0 (b and x of n values). Returns true when Eigen reports
  // success.
  bool Solve(const std::vector<double>& b, std::vector<double>& x);
  int Iterations() const;
  double Estimate() const;
  // The bytes of Eigen's copy of A.
  std::uint64_t MatrixBytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same solver over Eigen::SparseMatrix<std::complex<double>, Eigen::RowMajor>, for the
// complex family: Eigen's GMRES is one template for both scalars (its Householder Arnoldi process
// and Givens rotations are complex there), with the identity preconditioner.
class EigenComplexSparseGmres {
 public:
  // Copies A like EigenSparseGmres (and throws the same).
  EigenComplexSparseGmres(const ComplexCsrView& A, std::int64_t restart, double tolerance, int maxIterations);
  ~EigenComplexSparseGmres();
  EigenComplexSparseGmres(const EigenComplexSparseGmres&) = delete;
  EigenComplexSparseGmres& operator=(const EigenComplexSparseGmres&) = delete;

  bool Solve(const std::vector<Complex>& b, std::vector<Complex>& x);
  int Iterations() const;
  double Estimate() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Eigen's sparse GMRES with a preconditioner, for the preconditioned rows of the benchmark: the
// same restart, tolerance and step budget. Eigen preconditions on the left: its residual estimate
// is that of M^-1 (b - A*x) over ||M^-1 b||, so it stops on another measure than our true residual
// (the caller checks the true residual of its x).
//   Identity:     no preconditioner (EigenSparseGmres's solve).
//   Diagonal:     Eigen::DiagonalPreconditioner, the inverse of the diagonal (Jacobi).
//   IncompleteLut: Eigen::IncompleteLUT with fill factor 1 and its default drop tolerance
//                 (dummy_precision, 1e-12 relative to the row's norm): the closest it comes to
//                 ILU(0), at most as many entries per row of L and of U as A has on average; it
//                 reorders A first (AMD on A + A^T).
enum class PeerPreconditioner { Identity, Diagonal, IncompleteLut };
const char* PeerPreconditionerName(PeerPreconditioner p);  // "identity", "diagonal", "incomplete LUT"

class EigenSparsePreconditioned {
 public:
  // Copies A like EigenSparseGmres (and throws the same); no preconditioner is computed yet.
  EigenSparsePreconditioned(const CsrView& A, PeerPreconditioner p, std::int64_t restart, double tolerance,
                            int maxIterations);
  ~EigenSparsePreconditioned();
  EigenSparsePreconditioned(const EigenSparsePreconditioned&) = delete;
  EigenSparsePreconditioned& operator=(const EigenSparsePreconditioned&) = delete;

  // Builds the preconditioner from A (GMRES::compute: the factorization, the diagonal), anew at
  // every call. Throws std::runtime_error when Eigen reports that it failed.
  void Compute();
  // x = the solution of A*x = b from x = 0 with the last Compute's preconditioner. Returns true
  // when Eigen reports success.
  bool Solve(const std::vector<double>& b, std::vector<double>& x);
  int Iterations() const;
  double Estimate() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "Eigen 3.4.0, SSE, SSE2, 1 thread": the version, the SIMD instruction sets it was compiled
// for, and its thread count.
std::string EigenDescription();
int EigenThreads();

}  // namespace gpugmres::bench
