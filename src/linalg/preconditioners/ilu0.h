// The factorizations behind the preconditioners, on the host: the diagonal for Jacobi and the
// incomplete LU factorization without fill, ILU(0), of a square block of a CSR matrix.
//
// Under a partition a process preconditions with its own diagonal block (block Jacobi): rows
// [0, rows) of its CSR and the columns [colBegin, colBegin + rows) that belong to those rows;
// entries of other columns are left out. Alone, colBegin is 0 and the block is the matrix.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "linalg/csr_view.h"
#include "linalg/operators/dense_operator.h"

namespace gpugmres {

// A preconditioner that cannot be built from this matrix: a zero or missing diagonal entry, a
// zero or tiny pivot, a factor beyond the double range. row() is the row of the whole system.
class PreconditionerError : public std::invalid_argument {
 public:
  PreconditionerError(const std::string& what, std::int64_t row) : std::invalid_argument(what), row_(row) {}
  std::int64_t row() const { return row_; }

 private:
  std::int64_t row_;
};

// The diagonal of the block (repeated entries summed). Throws PreconditionerError naming the
// first row whose diagonal entry is missing, zero or not finite. `rowBegin` numbers the rows
// in messages.
std::vector<double> BlockDiagonal(const CsrView& A, std::int64_t colBegin, std::int64_t rowBegin);
std::vector<double> BlockDiagonal(const MatrixView& A, std::int64_t colBegin, std::int64_t rowBegin);
std::vector<Complex> BlockDiagonal(const ComplexCsrView& A, std::int64_t colBegin, std::int64_t rowBegin);
std::vector<Complex> BlockDiagonal(const ComplexMatrixView& A, std::int64_t colBegin, std::int64_t rowBegin);

// L and U of ILU(0) in one CSR on the block's own pattern (columns sorted, repeats summed, each
// row holding its diagonal): L strictly below the diagonal with a unit diagonal understood, U on
// and above it, so that (L*U)[i][j] = A[i][j] wherever A has an entry.
template <class S>
struct Ilu0FactorOf {
  std::int64_t n = 0;
  std::vector<std::int64_t> rowPtr;
  std::vector<std::int32_t> colInd;
  std::vector<S> values;
  std::vector<std::int64_t> diag;  // where each row's diagonal entry is

  std::int64_t Nnz() const { return static_cast<std::int64_t>(values.size()); }
  CsrViewOf<S> View() const {
    return CsrViewOf<S>{n, n, Nnz(), nullptr, rowPtr.data(), colInd.data(), nullptr, values.data()};
  }
};
using Ilu0Factor = Ilu0FactorOf<double>;
using ComplexIlu0Factor = Ilu0FactorOf<Complex>;

// Pivots are refused when |u_ii| <= kPivotTolerance * sum_j |a_ij| over the block's row i (zero
// included), the rule of the widely used factorization libraries: below it the factor amplifies
// rounding by more than 10^12.
constexpr double kPivotTolerance = 1e-12;

// Refuses a diagonal entry of the block that fails the pivot rule above (|d_i| <= kPivotTolerance
// times the block row's sum of magnitudes): a Jacobi preconditioner built on it multiplies by
// more than 10^12 times the row's scale. Throws PreconditionerError naming the row. Auto checks
// Jacobi by the rule it holds ILU(0)'s pivots to; Jacobi asked for by name is built as given.
void CheckDiagonalPivots(const CsrView& A, std::int64_t colBegin, std::int64_t rowBegin, const std::vector<double>& d);
void CheckDiagonalPivots(const MatrixView& A, std::int64_t colBegin, std::int64_t rowBegin,
                         const std::vector<double>& d);
void CheckDiagonalPivots(const ComplexCsrView& A, std::int64_t colBegin, std::int64_t rowBegin,
                         const std::vector<Complex>& d);
void CheckDiagonalPivots(const ComplexMatrixView& A, std::int64_t colBegin, std::int64_t rowBegin,
                         const std::vector<Complex>& d);

// Factors the block; throws PreconditionerError naming the row (in the numbering of rowBegin) of
// a missing diagonal entry, a tiny pivot or a value beyond the double range, advising Jacobi.
Ilu0Factor Ilu0(const CsrView& A, std::int64_t colBegin, std::int64_t rowBegin);
ComplexIlu0Factor Ilu0(const ComplexCsrView& A, std::int64_t colBegin, std::int64_t rowBegin);

}  // namespace gpugmres
