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
// A Preconditioner M is applied on the right: GMRES runs on A*M^-1, and the update adds M^-1*V*y
// to x, so the residual the solver minimises and checks is still ||b - A*x||. Setup() runs once at
// the solve's set-up, after the operator's upload (throws like Allocate); Apply(v, z) computes
// z := M^-1*v on the device for two distinct vectors of Rows() values; Release() as above. With no
// preconditioner the solver copies v into z: the identity.
#pragma once

#include <cstdint>

namespace gpugmres {

class Operator {
 public:
  virtual ~Operator() = default;

  virtual std::int64_t Rows() const = 0;
  virtual std::int64_t Cols() const = 0;
  virtual const char* Kind() const = 0;  // "dense", "csr", "callback"

  virtual std::uint64_t DeviceBytes() const = 0;
  virtual std::uint64_t ApplyBytes() const = 0;

  virtual void Allocate() = 0;
  virtual void Upload() = 0;
  virtual void Release() noexcept = 0;

  // y := alpha*A*x + beta*y on the device.
  virtual void Apply(double alpha, const double* x, double beta, double* y) = 0;

  // Whether Apply takes the own rows of x instead of the gathered vector (see above).
  virtual bool TakesOwnRows() const { return false; }
  // For such an operator on a process that failed: its part in one product's exchange, nothing
  // computed.
  virtual void Exchange() noexcept {}
};

class Preconditioner {
 public:
  virtual ~Preconditioner() = default;

  virtual const char* Name() const = 0;
  virtual std::uint64_t DeviceBytes() const = 0;
  virtual std::uint64_t ApplyBytes() const = 0;

  virtual void Setup() = 0;
  virtual void Release() noexcept = 0;

  // z := M^-1 * v on the device.
  virtual void Apply(const double* v, double* z) = 0;
};

// Saturating byte arithmetic for the counts above: a size from a file's header may ask for more
// than 2^64 bytes, which is then simply too much.
inline std::uint64_t SaturatedBytes(long double bytes) {
  return bytes >= 0x1p64L ? UINT64_MAX : bytes <= 0 ? 0 : static_cast<std::uint64_t>(bytes);
}

}  // namespace gpugmres
