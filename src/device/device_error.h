// The typed error that a failed device call becomes above the wrapper layer.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "device/cuda_api.h"

namespace gpugmres {

class DeviceError : public std::runtime_error {
 public:
  // A failed cuBLAS call: "cublasSetVector failed with CUBLAS_STATUS_MAPPING_ERROR (11)".
  DeviceError(std::string entry, cublasStatus_t status);
  // A failed allocation: "cudaMalloc of 800 bytes failed with CUBLAS_STATUS_ALLOC_FAILED (3)".
  DeviceError(std::string entry, cublasStatus_t status, std::size_t bytes);
  // A failed cuSPARSE call: "cusparseSpMV failed with CUSPARSE_STATUS_EXECUTION_FAILED (6)".
  DeviceError(std::string entry, cusparseStatus_t status);
  // Anything else about the device (it could not be opened, for example).
  explicit DeviceError(const std::string& message);

  const std::string& entry() const { return entry_; }
  // The cuBLAS status (CUBLAS_STATUS_SUCCESS for a cuSPARSE failure or another error).
  cublasStatus_t status() const { return status_; }
  // The cuSPARSE status (CUSPARSE_STATUS_SUCCESS unless a cuSPARSE call failed).
  cusparseStatus_t sparseStatus() const { return sparseStatus_; }
  std::size_t bytes() const { return bytes_; }

 protected:
  DeviceError(const std::string& message, std::string entry, cublasStatus_t status, std::size_t bytes);
  DeviceError(const std::string& message, std::string entry, cusparseStatus_t status);

 private:
  std::string entry_;
  cublasStatus_t status_ = CUBLAS_STATUS_SUCCESS;
  cusparseStatus_t sparseStatus_ = CUSPARSE_STATUS_SUCCESS;
  std::size_t bytes_ = 0;
};

// Memory the device cannot give: an allocation that failed, or a request known to exceed what is
// free before anything is allocated. On the host device, whose "device memory" is host memory,
// the message says so.
class DeviceMemoryError : public DeviceError {
 public:
  // A failed allocation of `bytes`: "cudaMalloc of 800 bytes failed with CUBLAS_STATUS_ALLOC_FAILED
  // (3)" on the CUDA device, "host device: cudaMalloc could not allocate 800 bytes of host memory"
  // on the host device. entry(), status() and bytes() as given.
  DeviceMemoryError(std::string entry, cublasStatus_t status, std::size_t bytes);
  // A cuSPARSE call that ran out of memory (CUSPARSE_STATUS_ALLOC_FAILED): "cusparseCreateCsr failed
  // with CUSPARSE_STATUS_ALLOC_FAILED (2)" on the CUDA device, "host device: cusparseCreateCsr could
  // not allocate host memory" on the host device.
  DeviceMemoryError(std::string entry, cusparseStatus_t status);
  // A request for `bytes` that does not fit, with its message (the caller says what needed it).
  DeviceMemoryError(const std::string& message, std::size_t bytes);
};

// Throws DeviceError(entry, status) unless status is CUBLAS_STATUS_SUCCESS (CUSPARSE_STATUS_SUCCESS);
// DeviceMemoryError for CUBLAS_STATUS_ALLOC_FAILED (CUSPARSE_STATUS_ALLOC_FAILED).
void CheckStatus(const char* entry, cublasStatus_t status);
void CheckStatus(const char* entry, cusparseStatus_t status);

}  // namespace gpugmres
