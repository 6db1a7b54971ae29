// The complex family's rows (helmholtz): one order, one OpenBLAS thread count, one row per
// orthogonalization, solved through Gmres(ComplexOperator&, ...) on the complex CSR operator
// without a preconditioner, beside Eigen's complex sparse GMRES with the identity (Eigen's
// IncompleteLUT is not ILU(0), and its other one, IncompleteCholesky, needs a Hermitian positive
// definite matrix, so neither side preconditions), and the complex product against its bandwidth
// bound.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "bench_system.h"
#include "device/blas.h"
#include "linalg/gmres.h"
#include "measure.h"

namespace gpugmres::bench {

struct ComplexRow {
  Family family = Family::Helmholtz;
  int n = 0;
  int k = 0;
  std::int64_t nnz = 0;
  int threads = 0;
  Orthogonalization ortho = Orthogonalization::DelayedClassicalTwice;
  std::int64_t restart = 0;
  // the solve, from the report of the first (untimed-for-the-ratio) run
  int steps = 0;
  int cycles = 0;
  int products = 0;
  bool converged = false;
  double trueResidual = kNone;
  double solutionError = kNone;  // max |x_i - 1|: b = A*1
  CallBudget budget;
  double gmresFirst = kNone;     // the first call, the device's block cache emptied before it
  // In one set of rounds: each orthogonalization's warm solve, the products, the read bandwidth
  // and Eigen; ratios are medians over the rounds.
  Sampled gmresWarm;
  Sampled eigen;
  double overEigen = kNone;
  int eigenIterations = -1;
  bool eigenConverged = false;
  double eigenResidual = kNone;  // true relative residual of Eigen's x, on the host
  // One complex CSR product y = A*x on device vectors, timed over as many products as the first
  // orthogonalization's solve makes, against applyBytes (16-byte values and 32-bit indices of the
  // entries, the row pointers, x read and y written) over the read bandwidth of the same round.
  std::uint64_t applyBytes = 0;
  Sampled spmv;
  double readBandwidth = kNone;
  double spmvBound = kNone;
  double spmvOverBound = kNone;
};

// The rows of one order of a complex family. Throws std::invalid_argument for a real family,
// std::runtime_error before building when the run would need more memory than is available, and
// whatever the solve throws (naming nothing: the caller says where).
std::vector<ComplexRow> MeasureComplexOrder(Family family, int requested, int threads, const MeasureOptions& options);

// Bytes a complex order needs in this process (as SparseRunBytes for the real family).
double ComplexRunBytes(Family family, int requested, const MeasureOptions& options);

// ||b - A*x|| / ||b|| on the host, in long double, for a complex CSR matrix.
double ComplexCsrResidual(const ComplexCsrView& A, const std::vector<Complex>& b, const std::vector<Complex>& x);

// The group's head (the family, its parameters, the thread count and the columns), a row, and the
// device calls of the group's solves.
void WriteComplexHead(std::ostream& out, Family family, int threads);
void WriteComplexRow(std::ostream& out, const ComplexRow& r);
void WriteComplexBudget(std::ostream& out, const std::vector<ComplexRow>& rows);

}  // namespace gpugmres::bench
