// The right preconditioners (operator.h): Jacobi, the inverse of the diagonal, applied as one
// scaling; and ILU(0), L*U factored on the host from the block's own pattern (ilu0.h), uploaded
// once and applied as two sparse triangular solves on the device, or, as GPU libraries offer it
// around the triangular solves' dependency levels, as a fixed number of Jacobi sweeps per
// triangle (products and scalings only, no analysis).
//
// Both are built from a process's own rows: under a partition that makes them block Jacobi, with
// no communication in the preconditioner. The host work (the diagonal, the factorization) runs in
// the constructor, which throws PreconditionerError naming the row when it cannot be built; the
// device work in Setup.
//
// Each is a template on the scalar S (double, or Complex): the same host work and the same device
// calls, through the routines of S (DeviceBlas<S>: Ddgmm or Zdgmm, Dcopy or Zcopy; the sparse
// library's CUDA_R_64F or CUDA_C_64F products and solves).
#pragma once

#include <cstdint>
#include <vector>

#include "linalg/device_buffer.h"
#include "linalg/device_csr.h"
#include "linalg/preconditioners/ilu0.h"
#include "linalg/operators/operator.h"
#include "device/sparse.h"

namespace gpugmres {

template <class S>
class JacobiPreconditionerOf final : public PreconditionerOf<S> {
 public:
  // The diagonal of the own rows (BlockDiagonal); every entry non-zero and finite.
  explicit JacobiPreconditionerOf(const std::vector<S>& diagonal);

  const char* Name() const override { return "jacobi"; }
  // 1/d on the device.
  std::uint64_t DeviceBytes() const override;
  // One scaling: v read, z written, 1/d read.
  std::uint64_t ApplyBytes() const override;
  void Setup() override;
  void Release() noexcept override { DevInverse.reset(); }
  // z = diag(1/d) * v
  void Apply(const S* v, S* z) override;

 private:
  std::vector<S> inverse_;
  DeviceBufferOf<S> DevInverse;
};
using JacobiPreconditioner = JacobiPreconditionerOf<double>;
using ComplexJacobiPreconditioner = JacobiPreconditionerOf<Complex>;
extern template class JacobiPreconditionerOf<double>;
extern template class JacobiPreconditionerOf<Complex>;

template <class S>
class Ilu0PreconditionerOf final : public PreconditionerOf<S> {
 public:
  // sweeps = 0: exact triangular solves (L*U z = v); sweeps = k > 0: k Jacobi sweeps for each
  // triangle instead, from the first approximation t = v and z = D_U^-1 t.
  explicit Ilu0PreconditionerOf(Ilu0FactorOf<S> factor, int sweeps = 0);

  const char* Name() const override { return sweeps_ > 0 ? "ilu0-sweeps" : "ilu0"; }
  std::uint64_t DeviceBytes() const override;
  std::uint64_t ApplyBytes() const override;
  void Setup() override;
  void Release() noexcept override;
  void Apply(const S* v, S* z) override;

  const Ilu0FactorOf<S>& Factor() const { return factor_; }
  int Sweeps() const { return sweeps_; }
  // Dependency levels of the triangular solves of one application: L's and U's. A GPU solves a
  // triangle one level after the other.
  std::int64_t LowerLevels() const { return lowerLevels_; }
  std::int64_t UpperLevels() const { return upperLevels_; }
  // Device launches of one application.
  int ApplyLaunches() const;

 private:
  // The split of the factor used by the sweeps: L strictly below the diagonal, U strictly above,
  // and 1/diag(U).
  struct Split {
    Ilu0FactorOf<S> lower, upper;  // n x n CSRs (diag unused)
    std::vector<S> inverseDiagonal;
  };
  Split MakeSplit() const;
  void SetupExact();
  void SetupSweeps();

  Ilu0FactorOf<S> factor_;
  int sweeps_;
  std::int64_t lowerLevels_ = 0, upperLevels_ = 0;
  // exact solves
  DeviceCsrOf<S> device_;
  SparseTriangleOf<S> lowerSolve_, upperSolve_;
  // sweeps
  Split split_;
  DeviceCsrOf<S> deviceLower_, deviceUpper_;
  SparseCsrOf<S> lowerProduct_, upperProduct_;
  DeviceBufferOf<S> DevInverse;
  DeviceBufferOf<S> DevT, DevU;  // work vectors of n
};
using Ilu0Preconditioner = Ilu0PreconditionerOf<double>;
using ComplexIlu0Preconditioner = Ilu0PreconditionerOf<Complex>;
extern template class Ilu0PreconditionerOf<double>;
extern template class Ilu0PreconditionerOf<Complex>;

}  // namespace gpugmres
