// A sparse matrix in compressed sparse row form as an operator: its three arrays uploaded once,
// applied with the sparse library's SpMV (sparse_wrap.h). The device keeps 32-bit indices while
// the column count and the number of entries fit them, 64-bit ones otherwise, whatever width the
// caller's arrays have (they are converted on the way up). S is the scalar of the values: double,
// or Complex (the device's CUDA_C_64F product).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linalg/csr_view.h"
#include "linalg/device_csr.h"
#include "linalg/operators/operator.h"
#include "device/sparse.h"

namespace gpugmres {

template <class S>
class CsrOperatorOf final : public OperatorOf<S> {
 public:
  // Throws std::invalid_argument with CheckCsr's message, before any device work.
  explicit CsrOperatorOf(const CsrViewOf<S>& A);

  // Whether the device needs 64-bit indices for this shape (CsrIndex64).
  static bool Index64(std::int64_t cols, std::int64_t nnz) { return CsrIndex64(cols, nnz); }
  // The device bytes of the three arrays (the library's SpMV work space, a few bytes at most,
  // is added to DeviceBytes once the first product has sized it).
  static std::uint64_t DeviceBytesFor(std::int64_t rows, std::int64_t cols, std::int64_t nnz);

  std::int64_t Rows() const override { return A_.rows; }
  std::int64_t Cols() const override { return A_.cols; }
  const char* Kind() const override { return "csr"; }
  std::uint64_t DeviceBytes() const override;
  std::uint64_t ApplyBytes() const override;

  void Allocate() override;
  void Upload() override;
  void Release() noexcept override;
  void Apply(S alpha, const S* x, S beta, S* y) override;
  RoundingWeights Rounding() const override { return CsrRounding(A_); }
  ScaledSquares RoundingSquares(const S* x, const S* b) const override { return CsrRoundingSquares(A_, x, b); }

 private:
  CsrViewOf<S> A_;
  bool index64_;
  DeviceCsrOf<S> device_;
  SparseCsrOf<S> csr_;  // described at the first product, which has the vectors to size it with
  bool described_ = false;
};
using CsrOperator = CsrOperatorOf<double>;
using ComplexCsrOperator = CsrOperatorOf<Complex>;
extern template class CsrOperatorOf<double>;
extern template class CsrOperatorOf<Complex>;

}  // namespace gpugmres
