#include "device_buffer.h"

#include <limits>

namespace gpugmres {

DeviceBuffer::DeviceBuffer(std::int64_t count) {
  constexpr int kElem = sizeof(double);
  const std::size_t bytes = count > 0 ? static_cast<std::size_t>(count) * kElem : 0;
  if (count < 0 || count > std::numeric_limits<int>::max()) {
    throw DeviceError("cudaMalloc", CUBLAS_STATUS_ALLOC_FAILED, bytes);
  }
  void* p = nullptr;
  const cublasStatus_t status = DevAlloc(static_cast<int>(count), kElem, p);
  if (status != CUBLAS_STATUS_SUCCESS) throw DeviceError("cudaMalloc", status, bytes);
  ptr_ = p;
}

void Upload(int n, const double* host, double* device) {
  CheckStatus("cublasSetVector", cublasSetVector(n, sizeof(double), host, 1, device, 1));
}

void Download(int n, const double* device, double* host) {
  CheckStatus("cublasGetVector", cublasGetVector(n, sizeof(double), device, 1, host, 1));
}

}  // namespace gpugmres
