// The three arrays of a CSR matrix in device memory: row pointers and column indices of the
// device's width (32-bit while the column count and the entries fit, 64-bit otherwise) and the
// values (doubles, or complex numbers of 16 bytes), copied from a host CSR of either index width.
// Shared by the CSR operator and the factors of the preconditioners.
#pragma once

#include <cstdint>

#include "linalg/csr_view.h"
#include "linalg/device_buffer.h"

namespace gpugmres {

template <class S>
class DeviceCsrOf {
 public:
  // The device bytes of the arrays of a rows x cols CSR with nnz entries.
  static std::uint64_t BytesFor(std::int64_t rows, std::int64_t cols, std::int64_t nnz);

  // Allocates the arrays for A's shape (nothing for a matrix without rows); throws DeviceError.
  void Allocate(const CsrViewOf<S>& A);
  // Copies A into them, converting the indices to the device's width; throws DeviceError.
  void Upload(const CsrViewOf<S>& A);
  void Release() noexcept;

  bool Index64() const { return index64_; }
  void* RowPtr() const { return rowPtr_.at(); }
  void* ColInd() const { return colInd_.at(); }
  S* Values() const { return values_.at(); }

 private:
  bool index64_ = false;
  DeviceBuffer rowPtr_, colInd_;
  DeviceBufferOf<S> values_;
};
using DeviceCsr = DeviceCsrOf<double>;
using ComplexDeviceCsr = DeviceCsrOf<Complex>;
extern template class DeviceCsrOf<double>;
extern template class DeviceCsrOf<Complex>;

}  // namespace gpugmres
