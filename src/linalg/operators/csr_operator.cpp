#include "linalg/operators/csr_operator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "device/blas.h"
#include "linalg/device_csr.h"
#include "device/device_error.h"

namespace gpugmres {
namespace {
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
}  // namespace

std::string CheckCsr(const CsrView& A) {
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  if (A.rows < 0 || A.cols < 0 || A.nnz < 0) {
    return "CSR: negative size (" + n(A.rows) + " x " + n(A.cols) + ", " + n(A.nnz) + " entries)";
  }
  // Without entries (a block of empty rows, as a process of a partition may own) the column
  // indices and values may be absent; the row pointers are needed whenever there are rows.
  const bool twice = (A.rowPtr32 != nullptr && A.rowPtr64 != nullptr) || (A.colInd32 != nullptr && A.colInd64 != nullptr);
  const bool rowPtr = A.rowPtr32 != nullptr || A.rowPtr64 != nullptr;
  const bool entries = (A.colInd32 != nullptr || A.colInd64 != nullptr) && A.values != nullptr;
  if (twice || (!rowPtr && A.rows > 0) || (!entries && A.nnz > 0)) {
    return "CSR: the row pointers, column indices and values must each be given once";
  }
  if (!rowPtr) return A.nnz == 0 ? "" : "CSR: the row pointers, column indices and values must each be given once";
  if (A.RowPtr(0) != 0) return "CSR: the row pointers must start at 0, not " + n(A.RowPtr(0));
  for (std::int64_t i = 0; i < A.rows; ++i) {
    const std::int64_t lo = A.RowPtr(i), hi = A.RowPtr(i + 1);
    if (hi < lo) {
      return "CSR: the row pointer decreases at row " + n(i) + " (" + n(lo) + " then " + n(hi) + ")";
    }
    if (hi > A.nnz) return "CSR: row " + n(i) + " ends at entry " + n(hi) + ", beyond the " + n(A.nnz) + " entries";
    for (std::int64_t k = lo; k < hi; ++k) {
      const std::int64_t c = A.Col(k);
      if (c < 0 || c >= A.cols) {
        return "CSR: row " + n(i) + " has column " + n(c) + ", outside 0 .. " + n(A.cols - 1);
      }
      if (!std::isfinite(A.values[k])) {
        return "CSR: row " + n(i) + ", column " + n(c) + " holds " + (std::isnan(A.values[k]) ? "NaN" : "an infinity");
      }
    }
  }
  if (A.RowPtr(A.rows) != A.nnz) {
    return "CSR: the row pointers end at " + n(A.RowPtr(A.rows)) + ", not at the " + n(A.nnz) + " entries";
  }
  return "";
}

CsrOperator::CsrOperator(const CsrView& A) : A_(A), index64_(Index64(A.cols, A.nnz)) {
  if (std::string bad = CheckCsr(A); !bad.empty()) throw std::invalid_argument(bad);
}

RoundingWeights CsrRounding(const CsrView& A) {
  ScaledSquares sum;
  double largest = 0.0;
  for (std::int64_t i = 0; i < A.rows; ++i) {
    ScaledSquares squares;
    for (std::int64_t k = A.RowPtr(i); k < A.RowPtr(i + 1); ++k) squares.Add(A.values[k]);
    const double w = RoundingGamma(static_cast<double>(A.RowPtr(i + 1) - A.RowPtr(i)) + 1.0);
    sum.Combine(squares.Scaled(w));
    largest = std::max(largest, w);
  }
  return {sum, largest, true};
}

ScaledSquares CsrRoundingSquares(const CsrView& A, const double* x, const double* b) {
  ScaledSquares sum;
  for (std::int64_t i = 0; i < A.rows; ++i) {
    long double t = std::fabs(b[i]);
    for (std::int64_t k = A.RowPtr(i); k < A.RowPtr(i + 1); ++k) {
      t += std::fabs(static_cast<long double>(A.values[k]) * x[A.Col(k)]);
    }
    const long double s = RoundingGamma(static_cast<double>(A.RowPtr(i + 1) - A.RowPtr(i)) + 1.0) * t;
    sum.Add(static_cast<double>(s));
  }
  return sum;
}

bool CsrIndex64(std::int64_t cols, std::int64_t nnz) { return cols > kInt32Max || nnz > kInt32Max; }

std::uint64_t CsrOperator::DeviceBytesFor(std::int64_t rows, std::int64_t cols, std::int64_t nnz) {
  return DeviceCsr::BytesFor(rows, cols, nnz);
}

std::uint64_t CsrOperator::DeviceBytes() const {
  return SaturatedBytes(static_cast<long double>(DeviceBytesFor(A_.rows, A_.cols, A_.nnz)) + csr_.BufferBytes());
}

std::uint64_t CsrOperator::ApplyBytes() const { return SpMVBytes(A_.rows, A_.nnz, index64_); }

void CsrOperator::Allocate() { device_.Allocate(A_); }

void CsrOperator::Upload() { device_.Upload(A_); }

void CsrOperator::Release() noexcept {
  csr_ = SparseCsr();
  described_ = false;
  device_.Release();
}

void CsrOperator::Apply(double alpha, const double* x, double beta, double* y) {
  if (A_.rows == 0) return;  // no rows: nothing to compute
  if (!described_) {
    csr_ = SparseCsr(A_.rows, A_.cols, A_.nnz, device_.RowPtr(), device_.ColInd(), device_.Values(), index64_, x, y);
    described_ = true;
  }
  // y = alpha*A*x + beta*y
  csr_.SpMV(alpha, x, beta, y);
}

}  // namespace gpugmres
