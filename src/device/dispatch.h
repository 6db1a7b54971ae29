// Inside the blas layer: the table of entry points of the device in use, and the CUDA binding.
//
// Not for the layers above (they use cuda_api.h, device.h and cublas_wrap.h); the tests of this
// layer use it to check the binding and the dispatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "device/cuda_api.h"
#include "device/host/host_device.h"

namespace gpugmres::detail {

// The function pointer type of every entry point of entry_points.def: fn::cudaMalloc, ...
namespace fn {
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) using name = ret(*) params;
#include "device/entry_points.def"
}  // namespace fn

// One device's implementation of the dispatched entry points (REQUIRED in entry_points.def), one
// member per entry point, named after it. cublasGetCurrentCtx, cublasSetError, cublasGetError and
// cusparseGetCurrentCtx are not here: they are ours on every device (cuda_api.cpp).
struct DeviceTable {
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) GG_IF_DISPATCHED_##bind(fn::name name;)
#include "device/entry_points.def"
};

// The CUDA device's calls that the host device has no counterpart for (PROBE and OPTIONAL in
// entry_points.def); an optional one is null when the runtime lacks it.
struct CudaOnlyTable {
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) GG_IF_CUDA_ONLY_##bind(fn::name name = nullptr;)
#include "device/entry_points.def"
};

// The table that the entry points call through. Until a device is chosen it holds trampolines
// that choose automatically and call again, so the hot path is one indirect call, no test.
extern DeviceTable g_table;

// The host device's table (host_device.cpp's functions).
constexpr DeviceTable HostTable() {
  return DeviceTable{
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) GG_IF_DISPATCHED_##bind(hostdev::host, )
#include "device/entry_points.def"
  };
}

// Whether the device has been chosen in this process (tests of the first choice need a fresh
// process and skip otherwise).
bool DeviceChosen();

// How many times cublasGetCurrentCtx was called in this process (the wrapper tests check that
// every routine wrapper fetches the handle anew).
std::uint64_t CurrentCtxFetches();

// --- The CUDA binding ---

// The outcome of one attempt to open and bind the CUDA runtime, cuBLAS and cuSPARSE.
struct CudaBinding {
  bool usable = false;
  std::string reason;   // why not usable: the first step that failed
  std::string runtime;  // the runtime library opened ("libcudart.so.13"), if any
  std::string blas;     // the cuBLAS library opened, if any
  std::string sparse;   // the cuSPARSE library opened, if any
  int deviceCount = 0;
  DeviceTable table{};       // complete when usable
  CudaOnlyTable cudaOnly{};  // the device count; the optional calls where the runtime has them
};

// The library names tried, in order (cuBLAS of the runtime's major version is tried first).
std::span<const char* const> CudaRuntimeNames();
std::span<const char* const> CublasNames();
std::span<const char* const> CusparseNames();

// The symbols bound from each library, from entry_points.def. Required ones must all resolve (the
// runtime's list starts with cudaGetDeviceCount, asked first); the optional runtime symbols
// (cudaDeviceSynchronize, cudaMemGetInfo, cudaSetDevice) may be absent.
std::span<const char* const> CudaRuntimeSymbols();
std::span<const char* const> CudaRuntimeOptionalSymbols();
std::span<const char* const> CublasSymbols();
std::span<const char* const> CusparseSymbols();

// Opens the first runtime that loads, asks cudaGetDeviceCount (count preset to 0), and only when
// it reports a device opens cuBLAS and cuSPARSE and binds their symbols. Libraries are never
// closed. Does not change the device in use.
CudaBinding BindCuda(std::span<const char* const> runtimeNames, std::span<const char* const> blasNames,
                     std::span<const char* const> sparseNames);
CudaBinding BindCuda(std::span<const char* const> runtimeNames, std::span<const char* const> blasNames);
CudaBinding BindCuda();

}  // namespace gpugmres::detail
