/*
 * Validates a caller's CSR arrays, estimates rounding sizes from them and wraps them as a device
 * operator. The constructor runs CheckCsr and picks the index width before anything touches the
 * device. Allocate and then Upload move the three arrays up. The first Apply builds the library's
 * description from them and its x and y, and later products reuse that description. Release drops
 * the description and the device arrays, so a later solve describes them afresh.
 */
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

// |v| in long double (a complex modulus without overflow on the way) and its square added to a sum.
long double Modulus(double v) { return std::fabs(static_cast<long double>(v)); }
long double Modulus(const Complex& v) {
  return std::hypot(static_cast<long double>(v.real()), static_cast<long double>(v.imag()));
}
void AddSquares(ScaledSquares& sum, double v) { sum.Add(v); }
void AddSquares(ScaledSquares& sum, const Complex& v) {
  sum.Add(v.real());
  sum.Add(v.imag());
}

// Whether a value is finite, and what it holds when it is not (either part of a complex value).
bool Finite(double v) { return std::isfinite(v); }
bool Finite(const Complex& v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }
bool HasNaN(double v) { return std::isnan(v); }
bool HasNaN(const Complex& v) { return std::isnan(v.real()) || std::isnan(v.imag()); }

// Returns an empty string for a usable matrix, otherwise the first problem found. Each row's end
// is checked against nnz before its entries are read, so every index and value read lies within
// the nnz given.
template <class S>
std::string CheckCsrOf(const CsrViewOf<S>& A) {
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  if (A.rows < 0 || A.cols < 0 || A.nnz < 0) {
    return "CSR: negative size (" + n(A.rows) + " x " + n(A.cols) + ", " + n(A.nnz) + " entries)";
  }
  // Without entries (a block of empty rows, as a process of a partition may own) the column
  // indices and values may be absent; the row pointers are needed whenever there are rows.
  const bool twice = (A.rowPtr32 != nullptr && A.rowPtr64 != nullptr) || (A.colInd32 != nullptr && A.colInd64 != nullptr);
  const bool rowPtr = A.rowPtr32 != nullptr || A.rowPtr64 != nullptr;
  const bool entries = (A.colInd32 != nullptr || A.colInd64 != nullptr) && A.values != nullptr;
  // Given twice means both the 32-bit and the 64-bit form of one array. Rows without row pointers,
  // or entries without column indices or values, also fail.
  if (twice || (!rowPtr && A.rows > 0) || (!entries && A.nnz > 0)) {
    return "CSR: the row pointers, column indices and values must each be given once";
  }
  // Reached only with zero rows. Any nnz above 0 is then rejected: for example rows 0 and nnz 3,
  // with column indices and values but no row pointers.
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
      if (!Finite(A.values[k])) {
        return "CSR: row " + n(i) + ", column " + n(c) + " holds " + (HasNaN(A.values[k]) ? "NaN" : "an infinity");
      }
    }
  }
  // Every row can be in range and still leave entries unused: for example pointers 0, 2 with nnz
  // 5.
  if (A.RowPtr(A.rows) != A.nnz) {
    return "CSR: the row pointers end at " + n(A.RowPtr(A.rows)) + ", not at the " + n(A.nnz) + " entries";
  }
  return "";
}

template <class S>
RoundingWeights CsrRoundingOf(const CsrViewOf<S>& A) {
  ScaledSquares sum;
  double largest = 0.0;
  for (std::int64_t i = 0; i < A.rows; ++i) {
    ScaledSquares squares;
    for (std::int64_t k = A.RowPtr(i); k < A.RowPtr(i + 1); ++k) AddSquares(squares, A.values[k]);
    const double w = RowRoundingWeight<S>(static_cast<double>(A.RowPtr(i + 1) - A.RowPtr(i)));
    sum.Combine(squares.Scaled(w));
    largest = std::max(largest, w);
  }
  return {sum, largest, true};
}

template <class S>
ScaledSquares CsrRoundingSquaresOf(const CsrViewOf<S>& A, const S* x, const S* b) {
  ScaledSquares sum;
  for (std::int64_t i = 0; i < A.rows; ++i) {
    // Per row, t = |b_i| + sum |a_ik|*|x_col| in long double. The weighted t goes into a scaled
    // sum, so that large rows do not overflow in their squares.
    long double t = Modulus(b[i]);
    for (std::int64_t k = A.RowPtr(i); k < A.RowPtr(i + 1); ++k) t += Modulus(A.values[k]) * Modulus(x[A.Col(k)]);
    const long double s = RowRoundingWeight<S>(static_cast<double>(A.RowPtr(i + 1) - A.RowPtr(i))) * t;
    sum.Add(static_cast<double>(s));
  }
  return sum;
}

}  // namespace

std::string CheckCsr(const CsrView& A) { return CheckCsrOf(A); }
std::string CheckCsr(const ComplexCsrView& A) { return CheckCsrOf(A); }
RoundingWeights CsrRounding(const CsrView& A) { return CsrRoundingOf(A); }
RoundingWeights CsrRounding(const ComplexCsrView& A) { return CsrRoundingOf(A); }
ScaledSquares CsrRoundingSquares(const CsrView& A, const double* x, const double* b) {
  return CsrRoundingSquaresOf(A, x, b);
}
ScaledSquares CsrRoundingSquares(const ComplexCsrView& A, const Complex* x, const Complex* b) {
  return CsrRoundingSquaresOf(A, x, b);
}

// Either count above 2147483647 needs 64-bit indices: nnz 2^31 does, while nnz 2^31 - 1 with as
// many columns does not. The row count is not part of the test.
bool CsrIndex64(std::int64_t cols, std::int64_t nnz) { return cols > kInt32Max || nnz > kInt32Max; }

template <class S>
CsrOperatorOf<S>::CsrOperatorOf(const CsrViewOf<S>& A) : A_(A), index64_(Index64(A.cols, A.nnz)) {
  if (std::string bad = CheckCsr(A); !bad.empty()) throw std::invalid_argument(bad);
}

template <class S>
std::uint64_t CsrOperatorOf<S>::DeviceBytesFor(std::int64_t rows, std::int64_t cols, std::int64_t nnz) {
  return DeviceCsrOf<S>::BytesFor(rows, cols, nnz);
}

template <class S>
std::uint64_t CsrOperatorOf<S>::DeviceBytes() const {
  // The array bytes plus the SpMV work space that csr_ reports, summed in long double and
  // saturated at 2^64 - 1.
  return SaturatedBytes(static_cast<long double>(DeviceBytesFor(A_.rows, A_.cols, A_.nnz)) + csr_.BufferBytes());
}

template <class S>
std::uint64_t CsrOperatorOf<S>::ApplyBytes() const {
  return SpMVBytes(A_.rows, A_.nnz, index64_, sizeof(S));
}

template <class S>
void CsrOperatorOf<S>::Allocate() {
  device_.Allocate(A_);
}

template <class S>
void CsrOperatorOf<S>::Upload() {
  device_.Upload(A_);
}

template <class S>
void CsrOperatorOf<S>::Release() noexcept {
  // The description is dropped before the arrays it points at are freed. Clearing described_ makes
  // the next solve's first Apply describe the new device arrays.
  csr_ = SparseCsrOf<S>();
  described_ = false;
  device_.Release();
}

template <class S>
void CsrOperatorOf<S>::Apply(S alpha, const S* x, S beta, S* y) {
  // Returns before any description is built, so an empty block never creates one.
  if (A_.rows == 0) return;  // no rows: nothing to compute
  if (!described_) {
    // The description takes x and y as well as the device arrays. Later calls pass their own x and
    // y to SpMV.
    csr_ = SparseCsrOf<S>(A_.rows, A_.cols, A_.nnz, device_.RowPtr(), device_.ColInd(), device_.Values(), index64_, x,
                          y);
    described_ = true;
  }
  // y = alpha*A*x + beta*y
  csr_.SpMV(alpha, x, beta, y);
}

template class CsrOperatorOf<double>;
template class CsrOperatorOf<Complex>;

}  // namespace gpugmres
