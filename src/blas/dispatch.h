// Inside the blas layer: the table of entry points of the device in use, and the CUDA binding.
//
// Not for the layers above (they use cuda_api.h, device.h and cublas_wrap.h); the tests of this
// layer use it to check the binding and the dispatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "cuda_api.h"
#include "host_device.h"

namespace gpugmres::detail {

// One device's implementation of the entry points. cublasGetCurrentCtx, cublasSetError and
// cublasGetError are not here: they are ours on every device (cuda_api.cpp).
struct DeviceTable {
  cudaError_t (*malloc)(void** devPtr, std::size_t size);
  cudaError_t (*free)(void* devPtr);
  cublasStatus_t (*create)(cublasHandle_t* handle);
  cublasStatus_t (*destroy)(cublasHandle_t handle);
  cublasStatus_t (*setVector)(int n, int elemSize, const void* x, int incx, void* devicePtr, int incy);
  cublasStatus_t (*getVector)(int n, int elemSize, const void* x, int incx, void* y, int incy);
  cublasStatus_t (*dnrm2)(cublasHandle_t, int, const double*, int, double*);
  cublasStatus_t (*ddot)(cublasHandle_t, int, const double*, int, const double*, int, double*);
  cublasStatus_t (*dscal)(cublasHandle_t, int, const double*, double*, int);
  cublasStatus_t (*daxpy)(cublasHandle_t, int, const double*, const double*, int, double*, int);
  cublasStatus_t (*dcopy)(cublasHandle_t, int, const double*, int, double*, int);
  cublasStatus_t (*dgemv)(cublasHandle_t, cublasOperation_t, int, int, const double*, const double*, int,
                          const double*, int, const double*, double*, int);
  cublasStatus_t (*dtrsv)(cublasHandle_t, cublasFillMode_t, cublasOperation_t, cublasDiagType_t, int,
                          const double*, int, double*, int);
  cudaError_t (*synchronize)();  // null when the device offers none
};

// The table that the entry points call through. Until a device is chosen it holds trampolines
// that choose automatically and call again, so the hot path is one indirect call, no test.
extern DeviceTable g_table;

// The host device's table (host_device.cpp's functions).
constexpr DeviceTable HostTable() {
  return DeviceTable{
      hostdev::Malloc, hostdev::Free,  hostdev::Create, hostdev::Destroy, hostdev::SetVector,
      hostdev::GetVector, hostdev::Dnrm2, hostdev::Ddot,   hostdev::Dscal,   hostdev::Daxpy,
      hostdev::Dcopy,  hostdev::Dgemv, hostdev::Dtrsv,  nullptr,
  };
}

// Whether the device has been chosen in this process (tests of the first choice need a fresh
// process and skip otherwise).
bool DeviceChosen();

// How many times cublasGetCurrentCtx was called in this process (the wrapper tests check that
// every routine wrapper fetches the handle anew).
std::uint64_t CurrentCtxFetches();

// --- The CUDA binding ---

// The outcome of one attempt to open and bind the CUDA runtime and cuBLAS.
struct CudaBinding {
  bool usable = false;
  std::string reason;   // why not usable: the first step that failed
  std::string runtime;  // the runtime library opened ("libcudart.so.13"), if any
  std::string blas;     // the cuBLAS library opened, if any
  int deviceCount = 0;
  DeviceTable table{};  // complete when usable
  cudaError_t (*memGetInfo)(std::size_t* free, std::size_t* total) = nullptr;  // optional
  cudaError_t (*setDevice)(int ordinal) = nullptr;                            // optional
};

// The library names tried, in order (cuBLAS of the runtime's major version is tried first).
std::span<const char* const> CudaRuntimeNames();
std::span<const char* const> CublasNames();

// The symbols bound from each library. Required ones must all resolve; the optional runtime
// symbol (cudaDeviceSynchronize) may be absent.
std::span<const char* const> CudaRuntimeSymbols();
std::span<const char* const> CudaRuntimeOptionalSymbols();
std::span<const char* const> CublasSymbols();

// Opens the first runtime that loads, asks cudaGetDeviceCount (count preset to 0), and only when
// it reports a device opens cuBLAS and binds its symbols. Libraries are never closed. Does not
// change the device in use.
CudaBinding BindCuda(std::span<const char* const> runtimeNames, std::span<const char* const> blasNames);
CudaBinding BindCuda();

}  // namespace gpugmres::detail
