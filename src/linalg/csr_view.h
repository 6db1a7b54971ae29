// A CSR matrix in host memory as the solver's operators and preconditioners take it, and its
// check.
#pragma once

#include <cstdint>
#include <string>

#include "linalg/operators/operator.h"

namespace gpugmres {

// A CSR matrix in host memory, zero-based: the entries of row i are values[k], in column
// colInd[k], for k in [rowPtr[i], rowPtr[i+1]). Exactly one of each pair of index pointers is
// set (both may be null when there are no rows and no entries).
template <class S>
struct CsrViewOf {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::int64_t nnz = 0;
  const std::int32_t* rowPtr32 = nullptr;
  const std::int64_t* rowPtr64 = nullptr;
  const std::int32_t* colInd32 = nullptr;
  const std::int64_t* colInd64 = nullptr;
  const S* values = nullptr;

  std::int64_t RowPtr(std::int64_t i) const { return rowPtr32 != nullptr ? rowPtr32[i] : rowPtr64[i]; }
  std::int64_t Col(std::int64_t k) const { return colInd32 != nullptr ? colInd32[k] : colInd64[k]; }
};
using CsrView = CsrViewOf<double>;
using ComplexCsrView = CsrViewOf<Complex>;

// The first problem of a CSR matrix, "" when there is none: arrays missing, a row pointer that
// does not start at 0, decreases or does not end at nnz, a column out of range, a value that is
// not finite (for a complex value: either part). Columns within a row may come in any order and
// repeat (repeats are summed).
std::string CheckCsr(const CsrView& A);
std::string CheckCsr(const ComplexCsrView& A);

// The rounding weights of a product with A's rows (operator.h): row i sums its stored entries,
// w_i = RowRoundingWeight(entries_i): gamma(entries_i + 1) for real values, sqrt(2)*gamma(entries_i
// + 3) for complex ones, whose norms and |A|*|x| + |b| are of the moduli.
RoundingWeights CsrRounding(const CsrView& A);
RoundingWeights CsrRounding(const ComplexCsrView& A);
// sum_i (w_i*(|A|*|x| + |b|)_i)^2 over A's rows, x of A.cols values and b of A.rows.
ScaledSquares CsrRoundingSquares(const CsrView& A, const double* x, const double* b);
ScaledSquares CsrRoundingSquares(const ComplexCsrView& A, const Complex* x, const Complex* b);

// Whether a CSR of this shape needs 64-bit indices on the device: more columns or entries than
// a 32-bit index holds.
bool CsrIndex64(std::int64_t cols, std::int64_t nnz);

}  // namespace gpugmres
