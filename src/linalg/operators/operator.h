// The matrix and the preconditioner of a solve, as the solver sees them: two small interfaces,
// implemented beside the solver (the dense matrix, CSR through the sparse library, a host
// callback; Jacobi and the factorizations fill the preconditioner slot), so that the solver's loop
// never asks which one it has.
//
// Contract of an Operator, for the solver and for implementations:
// - It describes this process's block of rows of A (all n rows alone): Rows() x Cols(), with
//   Cols() = n. The host data it describes belongs to the caller and must outlive the solve.
// - Allocate() reserves the device memory the operator keeps during a solve and Upload() copies the
//   matrix into it; both run once, at the solve's set-up, in that order, and throw DeviceError
//   (std::invalid_argument for a matrix that cannot be used) with nothing of the operator left on
//   the device. Release() frees everything and never throws; it is safe after a failed Allocate,
//   and the operator can be allocated and uploaded again by a later solve.
// - Apply(alpha, x, beta, y) computes y := alpha*A*x + beta*y on the device: x holds Cols() values
//   (the whole vector, gathered), y this process's Rows(). With beta = 0, y is not read (a NaN in
//   it does not survive). It throws DeviceError when a device call fails; an operator that runs
//   code of the caller's (a host callback) lets the caller's exception through and throws
//   std::invalid_argument when the answer cannot be used (non-finite values). y is unspecified
//   after a throw; the solver then ends with the caller's x unchanged.
// - An operator of a distributed sparse matrix may take this process's rows of x only
//   (TakesOwnRows(): x then holds Rows() values) and bring the entries of other processes' rows
//   that its rows touch itself, by an exchange with its neighbours. Every process takes part in
//   one exchange per product: Apply does so whether it throws or not, and a process that failed
//   before a product calls Exchange() instead, which takes part without computing, so that no
//   neighbour is ever left waiting. The solver skips its gather for such an operator.
// - DeviceBytes() is what Allocate reserves (and, once known, the library's work space);
//   ApplyBytes() the device memory one Apply reads and writes, as the call budget counts it. Both
//   are saturated 64-bit byte counts, known before Allocate (the memory check asks them first).
//
// What rounding can do to the residual check: the computed r = b - A*x (one Apply with beta = 1)
// differs from the exact one, row by row, by at most w_i*(|A|*|x| + |b|)_i, where row i sums k_i
// products and w_i = gamma(k_i + 1) = (k_i + 1)u / (1 - (k_i + 1)u) with u = 2^-53, whatever the
// order of the summation. By Cauchy-Schwarz on each row, ||computed r - r|| is then at most
// sqrt(sum_i w_i^2 ||a_i||^2) * ||x|| + max_i w_i * ||b||: Rounding() gives the two row sums (of
// this process's rows), computed on the host from the caller's matrix. That normwise bound is cheap
// but can overstate by orders of magnitude (columns scaled far apart); RoundingSquares gives the
// componentwise one for a given x, sum_i (w_i*(|A|*|x| + |b|)_i)^2, at the cost of one pass over
// A on the host. Both sums of squares are kept scaled (scaled_squares.h), so that a bound in the
// double range is found whatever its squares (A or x near 2^+-600). An operator whose arithmetic
// is not ours (a host callback) cannot say: known = false, and NaN.
//
// A Preconditioner M is applied on the right: GMRES runs on A*M^-1, and the update adds M^-1*V*y
// to x, so the residual the solver minimises and checks is still ||b - A*x||. Setup() runs once at
// the solve's set-up, after the operator's upload (throws like Allocate); Apply(v, z) computes
// z := M^-1*v on the device for two distinct vectors of Rows() values; Release() as above. With no
// preconditioner the solver copies v into z: the identity.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "linalg/scaled_squares.h"

namespace gpugmres {

struct RoundingWeights {
  ScaledSquares weighted;        // sum over the rows of w_i^2 * ||a_i||^2
  double largest = 0.0;          // max over the rows of w_i
  bool known = false;
};

// gamma(k) = k*u / (1 - k*u), the bound on the relative rounding of a sum of k terms (k*u < 1).
inline double RoundingGamma(double k) {
  const double u = 0x1p-53;
  return k * u < 0.5 ? k * u / (1.0 - k * u) : 1.0;
}

// The weight w_i of a row of k products in the residual check. Real: gamma(k + 1), the row being
// a sum of k + 1 terms (the products and b_i). Complex: a complex product adds up to
// sqrt(2)*gamma(2) of relative rounding, and a complex sum of k + 1 terms is bounded by
// sqrt(2)*gamma(k + 3) times the sum of the moduli (Higham, Accuracy and Stability of Numerical
// Algorithms, sec. 3.6), with |A|*|x| + |b| taken over the moduli of the entries.
template <class S>
inline double RowRoundingWeight(double products) {
  if constexpr (std::is_same_v<S, double>) {
    return RoundingGamma(products + 1.0);
  } else {
    return std::sqrt(2.0) * RoundingGamma(products + 3.0);
  }
}

// S is the scalar of the system: double, or std::complex<double> (Complex). The rounding weights and
// bounds are real for both.
template <class S>
class OperatorOf {
 public:
  using Scalar = S;
  virtual ~OperatorOf() = default;

  virtual std::int64_t Rows() const = 0;
  virtual std::int64_t Cols() const = 0;
  virtual const char* Kind() const = 0;  // "dense", "csr", "callback"

  virtual std::uint64_t DeviceBytes() const = 0;
  virtual std::uint64_t ApplyBytes() const = 0;

  virtual void Allocate() = 0;
  virtual void Upload() = 0;
  virtual void Release() noexcept = 0;

  // y := alpha*A*x + beta*y on the device.
  virtual void Apply(S alpha, const S* x, S beta, S* y) = 0;

  // The rounding weights of this process's rows (above); unknown unless the operator says.
  virtual RoundingWeights Rounding() const { return {}; }
  // sum over this process's rows of (w_i*(|A|*|x| + |b|)_i)^2, for the whole x (Cols() values) and
  // the own rows of b, in host memory; NaN unless the operator says.
  virtual ScaledSquares RoundingSquares(const S* /*x*/, const S* /*b*/) const {
    return ScaledSquares::Of(std::numeric_limits<double>::quiet_NaN());
  }
  // Whether Apply takes the own rows of x instead of the gathered vector (see above).
  virtual bool TakesOwnRows() const { return false; }
  // For such an operator on a process that failed: its part in one product's exchange, nothing
  // computed.
  virtual void Exchange() noexcept {}
};

template <class S>
class PreconditionerOf {
 public:
  using Scalar = S;
  virtual ~PreconditionerOf() = default;

  virtual const char* Name() const = 0;
  virtual std::uint64_t DeviceBytes() const = 0;
  virtual std::uint64_t ApplyBytes() const = 0;

  virtual void Setup() = 0;
  virtual void Release() noexcept = 0;

  // z := M^-1 * v on the device.
  virtual void Apply(const S* v, S* z) = 0;
};

using Complex = std::complex<double>;
using Operator = OperatorOf<double>;
using Preconditioner = PreconditionerOf<double>;
using ComplexOperator = OperatorOf<Complex>;
using ComplexPreconditioner = PreconditionerOf<Complex>;

// Saturating byte arithmetic for the counts above: a size from a file's header may ask for more
// than 2^64 bytes, which is then simply too much.
inline std::uint64_t SaturatedBytes(long double bytes) {
  return bytes >= 0x1p64L ? UINT64_MAX : bytes <= 0 ? 0 : static_cast<std::uint64_t>(bytes);
}

}  // namespace gpugmres
