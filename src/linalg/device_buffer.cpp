#include "linalg/device_buffer.h"

#include <limits>

namespace gpugmres {

DeviceBuffer::DeviceBuffer(std::int64_t count) {
  constexpr std::uint64_t kElem = sizeof(double);
  if (count < 0 || static_cast<std::uint64_t>(count) > std::numeric_limits<std::size_t>::max() / kElem) {
    throw DeviceMemoryError("cudaMalloc", CUBLAS_STATUS_ALLOC_FAILED,
                      count < 0 ? 0 : std::numeric_limits<std::size_t>::max());
  }
  const std::size_t bytes = static_cast<std::size_t>(count) * kElem;
  void* p = nullptr;
  const cublasStatus_t status = DevAllocBytes(bytes, p);
  if (status != CUBLAS_STATUS_SUCCESS) throw DeviceMemoryError("cudaMalloc", status, bytes);
  ptr_ = p;
}

void Upload(int n, const double* host, double* device) {
  CheckStatus("cublasSetVector", SetVectorD(n, host, device));
}

void Download(int n, const double* device, double* host) {
  CheckStatus("cublasGetVector", GetVectorD(n, device, host));
}

}  // namespace gpugmres
