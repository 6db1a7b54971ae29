// A matrix known only through a function on the host (a matrix-free operator, SciPy's
// LinearOperator from Python): each product downloads x, calls the function, checks its answer and
// uploads it. The function's own exceptions pass through unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "linalg/device_buffer.h"
#include "linalg/operators/operator.h"

namespace gpugmres {

// S is the scalar of the system (double, or Complex).
template <class S>
class CallbackOperatorOf final : public OperatorOf<S> {
 public:
  // y[0 .. rows-1] := A * x[0 .. cols-1], both in host memory; y comes prefilled with NaN, so a
  // function that leaves a value unwritten is caught.
  using Matvec = std::function<void(const S* x, S* y)>;

  CallbackOperatorOf(std::int64_t rows, std::int64_t cols, Matvec matvec)
      : rows_(rows), cols_(cols), matvec_(std::move(matvec)) {}

  std::int64_t Rows() const override { return rows_; }
  std::int64_t Cols() const override { return cols_; }
  const char* Kind() const override { return "callback"; }
  // One device vector of rows for the answer.
  std::uint64_t DeviceBytes() const override;
  // Adding the answer into y (an axpy): 3*sizeof(S)*rows; the transfers are counted as transfers.
  std::uint64_t ApplyBytes() const override;

  void Allocate() override;
  void Upload() override {}
  void Release() noexcept override;
  // Throws std::invalid_argument naming the row when the function returns a non-finite value.
  void Apply(S alpha, const S* x, S beta, S* y) override;

 private:
  std::int64_t rows_, cols_;
  Matvec matvec_;
  std::vector<S> hx_, hy_;
  DeviceBufferOf<S> DevT;
};
using CallbackOperator = CallbackOperatorOf<double>;
using ComplexCallbackOperator = CallbackOperatorOf<Complex>;

// A preconditioner known only through a function on the host (SciPy's M, a LinearOperator such as
// one from spilu), applied on the right: z = M^-1 v downloads v, calls the function, checks and
// uploads its answer. The function's own exceptions pass through unchanged.
template <class S>
class CallbackPreconditionerOf final : public PreconditionerOf<S> {
 public:
  // z[0 .. n-1] := M^-1 * v[0 .. n-1], host memory; z prefilled with NaN.
  using Solve = std::function<void(const S* v, S* z)>;

  CallbackPreconditionerOf(std::int64_t n, Solve solve) : n_(n), solve_(std::move(solve)) {}

  const char* Name() const override { return "callback"; }
  std::uint64_t DeviceBytes() const override { return 0; }
  std::uint64_t ApplyBytes() const override { return 0; }  // transfers only
  void Setup() override;
  void Release() noexcept override;
  // Throws std::invalid_argument naming the row when the function returns a non-finite value.
  void Apply(const S* v, S* z) override;

 private:
  std::int64_t n_;
  Solve solve_;
  std::vector<S> hv_, hz_;
};
using CallbackPreconditioner = CallbackPreconditionerOf<double>;
using ComplexCallbackPreconditioner = CallbackPreconditionerOf<Complex>;

}  // namespace gpugmres
