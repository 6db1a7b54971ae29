#include "linalg/operators/dense_operator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <type_traits>
#include <stdexcept>
#include <vector>

#include "device/blas.h"
#include "device/device_error.h"

namespace gpugmres {

namespace {
// Whether the n values are all finite: none has an exponent field of all ones. Adding one unit
// of the exponent to the field alone carries into the sign bit exactly when the field is all
// ones, so an OR of those sums has its top bit set iff a value is NaN or infinite. Only integer
// and, add and or, so that the loop vectorises; built for the widest vectors the processor has
// (chosen when the library loads), since at baseline width the scan takes longer than reading A.
__attribute__((target_clones("avx512f", "avx2", "default"))) bool AllFinite(const double* v, std::int64_t n) {
  constexpr std::uint64_t kExponent = 0x7ff0000000000000ull, kUnit = 0x0010000000000000ull;
  std::uint64_t carried = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, v + i, sizeof bits);
    carried |= (bits & kExponent) + kUnit;
  }
  return (carried >> 63) == 0;
}

// The parts of a stored value, for the scans below: a complex value is its two doubles.
constexpr std::int64_t Parts(double) { return 1; }
constexpr std::int64_t Parts(const std::complex<double>&) { return 2; }
bool IsNaN(double v) { return std::isnan(v); }
bool IsNaN(const std::complex<double>& v) { return std::isnan(v.real()) || std::isnan(v.imag()); }
bool IsFinite(double v) { return std::isfinite(v); }
bool IsFinite(const std::complex<double>& v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

// The first non-finite entry among the stored columns [c0, c1), as FirstNonFiniteEntry says it.
template <class S>
std::string FirstNonFiniteIn(const MatrixViewOf<S>& A, std::int64_t c0, std::int64_t c1) {
  const std::int64_t len = A.StoredRows();
  for (std::int64_t c = c0; c < c1; ++c) {
    const S* stored = A.data + c * A.ld;
    if (AllFinite(reinterpret_cast<const double*>(stored), len * Parts(S{}))) continue;
    for (std::int64_t r = 0; r < len; ++r) {
      if (IsFinite(stored[r])) continue;
      const std::int64_t i = A.transposed ? c : r, j = A.transposed ? r : c;
      return std::string(IsNaN(stored[r]) ? "NaN" : "an infinity") + " at (" + std::to_string(i) + ", " +
             std::to_string(j) + ")";
    }
  }
  return "";
}
}  // namespace

std::string FirstNonFiniteEntry(const MatrixView& A) { return FirstNonFiniteIn(A, 0, A.StoredCols()); }
std::string FirstNonFiniteEntry(const ComplexMatrixView& A) { return FirstNonFiniteIn(A, 0, A.StoredCols()); }

template <class S>
std::uint64_t DenseOperatorOf<S>::DeviceBytesFor(std::int64_t rows, std::int64_t cols) {
  return SaturatedBytes(static_cast<long double>(std::max<std::int64_t>(rows, 0)) *
                        static_cast<long double>(std::max<std::int64_t>(cols, 0)) * sizeof(S));
}

template <class S>
std::uint64_t DenseOperatorOf<S>::ApplyBytes() const {
  // as the product is counted: the r x c matrix, x (c) and y (r)
  const long double r = static_cast<long double>(A_.rows), c = static_cast<long double>(A_.cols);
  return SaturatedBytes(sizeof(S) * (r * c + c + r));
}

template <class S>
void DenseOperatorOf<S>::Allocate() { DevA = DeviceBufferOf<S>(A_.rows * A_.cols); }

template <class S>
void DenseOperatorOf<S>::Upload() {
  // The stored matrix as it is (A, or A^T for row-major data), its columns packed to ld = its rows.
  const std::int64_t rows = A_.StoredRows(), n = A_.StoredCols();
  if (rows == 0 || n == 0) return;
  // Transfers count elements in int: whole columns at a time, at most about 2^30 elements each;
  // checked, about 2^17 (1 MiB) at a time, a block the check leaves in cache for the transfer.
  const std::int64_t chunk = checkValues_ ? std::int64_t{1} << 17 : std::int64_t{1} << 30;
  const std::int64_t cols = std::max<std::int64_t>(1, chunk / rows);
  for (std::int64_t c = 0; c < n; c += cols) {
    const std::int64_t take = std::min(cols, n - c);
    if (checkValues_) {
      if (const std::string bad = FirstNonFiniteIn(A_, c, c + take); !bad.empty()) {
        DevA.reset();
        throw std::invalid_argument("A contains " + bad);
      }
    }
    if (A_.ld == rows) {
      gpugmres::Upload(static_cast<int>(rows * take), A_.data + c * A_.ld, DevA.at(c * rows));
    } else {
      for (std::int64_t k = c; k < c + take; ++k) {
        gpugmres::Upload(static_cast<int>(rows), A_.data + k * A_.ld, DevA.at(k * rows));
      }
    }
  }
}

template <class S>
void DenseOperatorOf<S>::Apply(S alpha, const S* x, S beta, S* y) {
  const int rows = static_cast<int>(A_.StoredRows()), cols = static_cast<int>(A_.StoredCols());
  if (A_.transposed) {
    // y = alpha*(A^T)^T*x + beta*y = alpha*A*x + beta*y (the plain transpose, for complex entries too)
    DeviceBlas<S>::Gemv(std::is_same_v<S, double> ? 't' : 'T', rows, cols, alpha, DevA.at(), std::max(rows, 1), x, 1,
                        beta, y, 1);
  } else {
    // y = alpha*A*x + beta*y
    DeviceBlas<S>::Gemv(std::is_same_v<S, double> ? 'n' : 'N', rows, cols, alpha, DevA.at(), std::max(rows, 1), x, 1,
                        beta, y, 1);
  }
}

namespace {
// |v| as a long double, and |v|^2 added to a scaled sum (a complex value adds both parts' squares).
long double Modulus(double v) { return std::fabs(static_cast<long double>(v)); }
long double Modulus(const std::complex<double>& v) { return std::abs(v); }
void AddSquare(ScaledSquares& squares, double v) { squares.Add(v); }
void AddSquare(ScaledSquares& squares, const std::complex<double>& v) {
  squares.Add(v.real());
  squares.Add(v.imag());
}
}  // namespace

template <class S>
RoundingWeights DenseOperatorOf<S>::Rounding() const {
  // w^2 ||A||_F^2, scaled, so that entries near the double range do not leave it in their squares
  ScaledSquares squares;
  for (std::int64_t c = 0; c < A_.StoredCols(); ++c) {
    const S* col = A_.data + c * A_.ld;
    for (std::int64_t r = 0; r < A_.StoredRows(); ++r) AddSquare(squares, col[r]);
  }
  const double w = RowRoundingWeight<S>(static_cast<double>(A_.cols));
  return {squares.Scaled(w), A_.rows > 0 ? w : 0.0, true};
}

template <class S>
ScaledSquares DenseOperatorOf<S>::RoundingSquares(const S* x, const S* b) const {
  // t = |A|*|x| + |b|, read in storage order
  std::vector<long double> t(static_cast<std::size_t>(A_.rows));
  for (std::int64_t i = 0; i < A_.rows; ++i) t[static_cast<std::size_t>(i)] = Modulus(b[i]);
  if (A_.transposed) {
    for (std::int64_t i = 0; i < A_.rows; ++i) {
      const S* row = A_.data + i * A_.ld;
      long double s = 0.0L;
      for (std::int64_t j = 0; j < A_.cols; ++j) s += Modulus(row[j]) * Modulus(x[j]);
      t[static_cast<std::size_t>(i)] += s;
    }
  } else {
    for (std::int64_t j = 0; j < A_.cols; ++j) {
      const S* col = A_.data + j * A_.ld;
      const long double xj = Modulus(x[j]);
      for (std::int64_t i = 0; i < A_.rows; ++i) t[static_cast<std::size_t>(i)] += Modulus(col[i]) * xj;
    }
  }
  const long double w = RowRoundingWeight<S>(static_cast<double>(A_.cols));
  ScaledSquares sum;
  for (const long double v : t) sum.Add(static_cast<double>(w * v));
  return sum;
}

template class DenseOperatorOf<double>;
template class DenseOperatorOf<std::complex<double>>;

}  // namespace gpugmres
