// A sparse matrix in compressed sparse row form as an operator: its three arrays uploaded once,
// applied with the sparse library's SpMV (sparse_wrap.h). The device keeps 32-bit indices while
// the column count and the number of entries fit them, 64-bit ones otherwise, whatever width the
// caller's arrays have (they are converted on the way up).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linalg/csr_view.h"
#include "linalg/device_csr.h"
#include "linalg/operators/operator.h"
#include "device/sparse.h"

namespace gpugmres {

class CsrOperator final : public Operator {
 public:
  // Throws std::invalid_argument with CheckCsr's message, before any device work.
  explicit CsrOperator(const CsrView& A);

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
  void Apply(double alpha, const double* x, double beta, double* y) override;
  RoundingWeights Rounding() const override { return CsrRounding(A_); }
  ScaledSquares RoundingSquares(const double* x, const double* b) const override {
    return CsrRoundingSquares(A_, x, b);
  }

 private:
  CsrView A_;
  bool index64_;
  DeviceCsr device_;
  SparseCsr csr_;  // described at the first product, which has the vectors to size it with
  bool described_ = false;
};

}  // namespace gpugmres
