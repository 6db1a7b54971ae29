// Solves a small system with the installed library, dense and then in CSR with the Jacobi
// preconditioner, and checks the answers.
#include <gpugmres/containers.h>
#include <gpugmres/csr_operator.h>
#include <gpugmres/device.h>
#include <gpugmres/gmres.h>
#include <gpugmres/ilu0.h>
#include <gpugmres/preconditioners.h>

#include <cmath>
#include <cstdio>
#include <vector>

int main() {
  using namespace gpugmres;
  SetHostThreads(1);
  const int n = 3;
  TMtx A;
  A.SetSize(n, n);
  const double a[] = {4, 1, 0, 1, 4, 1, 0, 1, 4};  // column-major, symmetric
  // Reading a[i + j * n] takes the array column by column: a[1] = 1 is A(1, 0) and a[3] = 1 is
  // A(0, 1).
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) A.Put(i, j, a[i + j * n]);
  TVec b, x;
  b.SetSize(n);
  x.SetSize(n);
  // b = A * (1, 1, 1) = (5, 6, 5)
  for (int i = 0; i < n; ++i) b.Put(i, i == 1 ? 6.0 : 5.0);
  GmresSettings settings;
  settings.ortho = Orthogonalization::ClassicalTwice;
  GmresReport report;
  const int result = Gmres(A, b, x, &report, settings);
  double err = 0;
  // The exact solution is all ones, so err is the largest distance of any x entry from 1.
  for (int i = 0; i < n; ++i) err = std::fmax(err, std::fabs(x.Get(i) - 1.0));
  std::printf("%s: dense: result %d, steps %d, max error %.3g\n", DeviceDescription().c_str(), result, report.steps,
              err);

  // The same matrix in CSR, zero-based, with the Jacobi preconditioner.
  const std::vector<std::int32_t> rowPtr = {0, 2, 5, 7}, colInd = {0, 1, 0, 1, 2, 1, 2};
  // Row i holds entries rowPtr[i] to rowPtr[i+1]-1, so row 0 is {4, 1} at columns 0 and 1, row 1
  // is {1, 4, 1} and row 2 is {1, 4}; the last rowPtr, 7, equals nnz.
  const std::vector<double> values = {4, 1, 1, 4, 1, 1, 4};
  CsrView view;
  view.rows = view.cols = n;
  view.nnz = 7;
  view.rowPtr32 = rowPtr.data();
  view.colInd32 = colInd.data();
  view.values = values.data();
  CsrOperator op(view);
  JacobiPreconditioner M(BlockDiagonal(view, 0, 0));
  // The sparse solve starts from zero and uses the same right-hand side (5, 6, 5).
  std::vector<double> bs = {5, 6, 5}, xs(n, 0.0);
  GmresReport sparse;
  GmresSettings tight;
  tight.tolerance = 1e-12;
  const int sparseResult = Gmres(op, bs.data(), xs.data(), tight, &sparse, &M);
  double sparseErr = 0;
  for (double v : xs) sparseErr = std::fmax(sparseErr, std::fabs(v - 1.0));
  std::printf("csr + %s: result %d, steps %d, max error %.3g\n", sparse.preconditioner.c_str(), sparseResult,
              sparse.steps, sparseErr);
  // The exit status is 0 only if both solves return 0, both errors are below 1e-9 and the sparse
  // report names the jacobi preconditioner.
  return result == 0 && err < 1e-9 && sparseResult == 0 && sparseErr < 1e-9 && sparse.preconditioner == "jacobi" ? 0
                                                                                                                  : 1;
}
