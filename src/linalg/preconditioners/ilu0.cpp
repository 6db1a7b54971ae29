/*
 * Builds, on the host, the Jacobi diagonal and the ILU(0) factor of a process's square diagonal
 * block, for double and Complex values through shared templates. BlockPattern copies the block's
 * rows with shifted, sorted and merged columns and records each row's sum of magnitudes. Ilu0Of
 * then finds every diagonal entry and eliminates row by row in place, refusing any row whose pivot
 * fails the kPivotTolerance rule. BlockDiagonalOf and CheckDiagonalPivotsOf serve Jacobi, and the
 * public overloads at the end only forward to the templates.
 */
#include "linalg/preconditioners/ilu0.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace gpugmres {
namespace {

// Three significant digits for the messages: 1.23456e-13 prints as "1.23e-13".
std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}
// The %+ format gives the imaginary part its own sign, so 1 - 2i prints as "1-2i".
std::string Num(const Complex& v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3g%+.3gi", v.real(), v.imag());
  return buf;
}

bool Finite(double v) { return std::isfinite(v); }
// A complex value counts as finite only when both of its parts are.
bool Finite(const Complex& v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

// The block's rows with columns shifted into it, sorted, repeats summed: the pattern of the
// factor. Also each row's sum of |a_ij|.
template <class S>
Ilu0FactorOf<S> BlockPattern(const CsrViewOf<S>& A, std::int64_t colBegin, std::vector<double>* rowAbsSum) {
  Ilu0FactorOf<S> f;
  const std::int64_t n = A.rows;
  f.n = n;
  f.rowPtr.assign(1, 0);
  f.rowPtr.reserve(static_cast<std::size_t>(n) + 1);
  f.colInd.reserve(static_cast<std::size_t>(A.nnz));
  f.values.reserve(static_cast<std::size_t>(A.nnz));
  rowAbsSum->assign(static_cast<std::size_t>(n), 0.0);
  std::vector<std::pair<std::int32_t, S>> row;
  for (std::int64_t i = 0; i < n; ++i) {
    row.clear();
    for (std::int64_t k = A.RowPtr(i); k < A.RowPtr(i + 1); ++k) {
      const std::int64_t c = A.Col(k) - colBegin;
      // Columns are shifted into the block: with colBegin = 100 and n = 50, column 120 becomes 20
      // and column 160 (shifted to 60) is dropped.
      if (c < 0 || c >= n) continue;  // outside the own block
      row.emplace_back(static_cast<std::int32_t>(c), A.values[k]);
    }
    // Only the column is compared, so the order of repeated columns is arbitrary; they are summed
    // next, so it does not matter.
    std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    double abs = 0.0;
    for (std::size_t e = 0; e < row.size(); ++e) {
      // A repeat is added into the value just pushed for this row; e = 0 is always pushed first,
      // so back() never reaches into the previous row.
      if (e > 0 && row[e].first == row[e - 1].first) {
        f.values.back() += row[e].second;
      } else {
        f.colInd.push_back(row[e].first);
        f.values.push_back(row[e].second);
      }
    }
    // The magnitudes are summed after repeats are merged: entries 3 and -3 in one column count as
    // 0, not 6.
    for (std::int64_t k = f.rowPtr.back(); k < static_cast<std::int64_t>(f.values.size()); ++k) {
      abs += std::abs(f.values[static_cast<std::size_t>(k)]);
    }
    (*rowAbsSum)[static_cast<std::size_t>(i)] = abs;
    // A row with no entry inside the block gets an empty range here; Ilu0Of then refuses it for
    // lacking a diagonal.
    f.rowPtr.push_back(static_cast<std::int64_t>(f.values.size()));
  }
  return f;
}

template <class S>
std::vector<S> BlockDiagonalOf(const CsrViewOf<S>& A, std::int64_t colBegin, std::int64_t rowBegin) {
  std::vector<S> d(static_cast<std::size_t>(A.rows), S(0.0));
  for (std::int64_t i = 0; i < A.rows; ++i) {
    for (std::int64_t k = A.RowPtr(i); k < A.RowPtr(i + 1); ++k) {
      // Every entry landing on the diagonal column is added, so repeated diagonal entries are
      // summed.
      if (A.Col(k) - colBegin == i) d[static_cast<std::size_t>(i)] += A.values[k];
    }
    const S v = d[static_cast<std::size_t>(i)];
    // A sum of zero covers both a missing entry and repeats that cancel, hence "zero or missing".
    if (v == 0.0 || !Finite(v)) {
      throw PreconditionerError("Jacobi: the diagonal entry of row " + std::to_string(rowBegin + i) + " is " +
                                    (v == 0.0 ? std::string("zero or missing") : Num(v)) +
                                    "; a preconditioner that divides by it cannot be built (use none)",
                                rowBegin + i);
    }
  }
  return d;
}

template <class S>
std::vector<S> BlockDiagonalOf(const MatrixViewOf<S>& A, std::int64_t colBegin, std::int64_t rowBegin) {
  std::vector<S> d(static_cast<std::size_t>(A.rows), S(0.0));
  for (std::int64_t i = 0; i < A.rows; ++i) {
    // A dense view holds exactly one value per place, so zero can only mean a zero entry.
    const S v = A.At(i, colBegin + i);
    if (v == 0.0 || !Finite(v)) {
      throw PreconditionerError("Jacobi: the diagonal entry of row " + std::to_string(rowBegin + i) + " is " +
                                    (v == 0.0 ? std::string("zero") : Num(v)) +
                                    "; a preconditioner that divides by it cannot be built (use none)",
                                rowBegin + i);
    }
    d[static_cast<std::size_t>(i)] = v;
  }
  return d;
}

template <class S>
void RefuseTinyDiagonal(S d, double rowAbsSum, std::int64_t row) {
  // With a row sum of 10, |d| <= 1e-11 is refused; since the sum includes |d| itself, a row
  // holding only its diagonal fails only when that diagonal is zero.
  if (std::abs(d) > kPivotTolerance * rowAbsSum) return;
  throw PreconditionerError("Jacobi: a tiny diagonal entry (" + Num(d) + " against the row's sum of magnitudes " +
                                Num(rowAbsSum) + ") in row " + std::to_string(row) +
                                "; dividing by it would amplify rounding past 10^12 (use none)",
                            row);
}

template <class S>
void CheckDiagonalPivotsOf(const CsrViewOf<S>& A, std::int64_t colBegin, std::int64_t rowBegin,
                           const std::vector<S>& d) {
  for (std::int64_t i = 0; i < A.rows; ++i) {
    double abs = 0.0;
    for (std::int64_t k = A.RowPtr(i); k < A.RowPtr(i + 1); ++k) {
      const std::int64_t c = A.Col(k) - colBegin;
      // Raw entries are summed one by one here, without merging repeats as BlockPattern does.
      if (c >= 0 && c < A.rows) abs += std::abs(A.values[k]);
    }
    RefuseTinyDiagonal(d[static_cast<std::size_t>(i)], abs, rowBegin + i);
  }
}

template <class S>
void CheckDiagonalPivotsOf(const MatrixViewOf<S>& A, std::int64_t colBegin, std::int64_t rowBegin,
                           const std::vector<S>& d) {
  for (std::int64_t i = 0; i < A.rows; ++i) {
    double abs = 0.0;
    // The loop stops at the matrix's last column, so a block reaching past it is cut short.
    for (std::int64_t j = 0; j < A.rows && colBegin + j < A.cols; ++j) abs += std::abs(A.At(i, colBegin + j));
    RefuseTinyDiagonal(d[static_cast<std::size_t>(i)], abs, rowBegin + i);
  }
}

template <class S>
Ilu0FactorOf<S> Ilu0Of(const CsrViewOf<S>& A, std::int64_t colBegin, std::int64_t rowBegin) {
  std::vector<double> rowAbsSum;
  Ilu0FactorOf<S> f = BlockPattern(A, colBegin, &rowAbsSum);
  const std::int64_t n = f.n;
  const auto refuse = [&](std::int64_t i, const std::string& why) {
    throw PreconditionerError("ILU(0): " + why + " in row " + std::to_string(rowBegin + i) +
                                  "; the factorization cannot go on (try the Jacobi preconditioner)",
                              rowBegin + i);
  };
  // -1 marks an unset place; each row either gets its position below or refuse throws.
  f.diag.assign(static_cast<std::size_t>(n), -1);
  for (std::int64_t i = 0; i < n; ++i) {
    const auto first = f.colInd.begin() + f.rowPtr[i], last = f.colInd.begin() + f.rowPtr[i + 1];
    // lower_bound is valid because BlockPattern sorted each row, and merged repeats leave at most
    // one diagonal entry.
    const auto at = std::lower_bound(first, last, static_cast<std::int32_t>(i));
    if (at == last || *at != i) refuse(i, "no diagonal entry");
    f.diag[static_cast<std::size_t>(i)] = at - f.colInd.begin();
  }
  // Row by row (the IKJ form): row i subtracts l_ik times row k of U for each k < i in its
  // pattern, keeping only the places of its own pattern (no fill).
  std::vector<std::int64_t> where(static_cast<std::size_t>(n), -1);
  S* v = f.values.data();
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t lo = f.rowPtr[i], hi = f.rowPtr[i + 1], d = f.diag[static_cast<std::size_t>(i)];
    for (std::int64_t k = lo; k < hi; ++k) where[static_cast<std::size_t>(f.colInd[k])] = k;
    // Ascending columns left of the diagonal: each row c < i is already final, and l_ic uses a_ic
    // as updated by the earlier k of this row.
    for (std::int64_t k = lo; k < d; ++k) {
      const std::int64_t c = f.colInd[k];
      // l_ic = a_ic / u_cc
      const S l = v[k] / v[f.diag[static_cast<std::size_t>(c)]];
      v[k] = l;
      // a_ij -= l_ic * u_cj for the j > c of row c that row i also holds
      for (std::int64_t kk = f.diag[static_cast<std::size_t>(c)] + 1; kk < f.rowPtr[c + 1]; ++kk) {
        const std::int64_t at = where[static_cast<std::size_t>(f.colInd[kk])];
        // A column that row i does not hold is skipped: this is where fill is dropped.
        if (at >= 0) v[at] -= l * v[kk];
      }
    }
    for (std::int64_t k = lo; k < hi; ++k) where[static_cast<std::size_t>(f.colInd[k])] = -1;
    // Checked after all updates of row i, so an overflow in either the L or the U part stops the
    // factorization.
    for (std::int64_t k = lo; k < hi; ++k) {
      if (!Finite(v[k])) refuse(i, "a value beyond the double range");
    }
    const S pivot = v[d];
    // The pivot is measured against the original block row's magnitudes: a row sum of 4 refuses
    // pivots up to 4e-12 in size.
    if (std::abs(pivot) <= kPivotTolerance * rowAbsSum[static_cast<std::size_t>(i)]) {
      refuse(i, pivot == 0.0 ? std::string("a zero pivot")
                             : "a tiny pivot (" + Num(pivot) + " against the row's sum of magnitudes " +
                                   Num(rowAbsSum[static_cast<std::size_t>(i)]) + ")");
    }
  }
  return f;
}

}  // namespace

// These overloads instantiate the templates for the double and Complex views.
std::vector<double> BlockDiagonal(const CsrView& A, std::int64_t colBegin, std::int64_t rowBegin) {
  return BlockDiagonalOf(A, colBegin, rowBegin);
}
std::vector<double> BlockDiagonal(const MatrixView& A, std::int64_t colBegin, std::int64_t rowBegin) {
  return BlockDiagonalOf(A, colBegin, rowBegin);
}
std::vector<Complex> BlockDiagonal(const ComplexCsrView& A, std::int64_t colBegin, std::int64_t rowBegin) {
  return BlockDiagonalOf(A, colBegin, rowBegin);
}
std::vector<Complex> BlockDiagonal(const ComplexMatrixView& A, std::int64_t colBegin, std::int64_t rowBegin) {
  return BlockDiagonalOf(A, colBegin, rowBegin);
}

void CheckDiagonalPivots(const CsrView& A, std::int64_t colBegin, std::int64_t rowBegin,
                         const std::vector<double>& d) {
  CheckDiagonalPivotsOf(A, colBegin, rowBegin, d);
}
void CheckDiagonalPivots(const MatrixView& A, std::int64_t colBegin, std::int64_t rowBegin,
                         const std::vector<double>& d) {
  CheckDiagonalPivotsOf(A, colBegin, rowBegin, d);
}
void CheckDiagonalPivots(const ComplexCsrView& A, std::int64_t colBegin, std::int64_t rowBegin,
                         const std::vector<Complex>& d) {
  CheckDiagonalPivotsOf(A, colBegin, rowBegin, d);
}
void CheckDiagonalPivots(const ComplexMatrixView& A, std::int64_t colBegin, std::int64_t rowBegin,
                         const std::vector<Complex>& d) {
  CheckDiagonalPivotsOf(A, colBegin, rowBegin, d);
}

Ilu0Factor Ilu0(const CsrView& A, std::int64_t colBegin, std::int64_t rowBegin) {
  return Ilu0Of(A, colBegin, rowBegin);
}
ComplexIlu0Factor Ilu0(const ComplexCsrView& A, std::int64_t colBegin, std::int64_t rowBegin) {
  return Ilu0Of(A, colBegin, rowBegin);
}

}  // namespace gpugmres
