#include "linalg/device_buffer.h"

#include <limits>

namespace gpugmres {

void* AllocateDeviceElements(std::int64_t count, std::uint64_t elemBytes) {
  if (count < 0 || static_cast<std::uint64_t>(count) > std::numeric_limits<std::size_t>::max() / elemBytes) {
    throw DeviceMemoryError("cudaMalloc", CUBLAS_STATUS_ALLOC_FAILED,
                            count < 0 ? 0 : std::numeric_limits<std::size_t>::max());
  }
  const std::size_t bytes = static_cast<std::size_t>(count) * elemBytes;
  void* p = nullptr;
  const cublasStatus_t status = DevAllocBytes(bytes, p);
  if (status != CUBLAS_STATUS_SUCCESS) throw DeviceMemoryError("cudaMalloc", status, bytes);
  return p;
}

void Upload(int n, const double* host, double* device) {
  CheckStatus("cublasSetVector", SetVectorD(n, host, device));
}

void Upload(int n, const std::complex<double>* host, std::complex<double>* device) {
  CheckStatus("cublasSetVector", SetVectorZ(n, host, device));
}

void Download(int n, const double* device, double* host) {
  CheckStatus("cublasGetVector", GetVectorD(n, device, host));
}

void Download(int n, const std::complex<double>* device, std::complex<double>* host) {
  CheckStatus("cublasGetVector", GetVectorZ(n, device, host));
}

}  // namespace gpugmres
