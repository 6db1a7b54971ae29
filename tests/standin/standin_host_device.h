// The host device behind the stand-in CUDA libraries, as the tests reach it.
//
// The stand-in runtime (libcudart.so.13 of the test build) carries its own copy of the host
// device, hidden from everything else; it exports one C function that hands out this table.
// The stand-in cuBLAS forwards to the same table, so both stand-ins share one registry, and the
// tests use its hooks to look behind the CUDA device. The host test executable fills the same
// table from its own host device, so one suite serves both devices.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_device.h"

namespace gpugmres::standin {

struct HostDeviceTable {
  // The entry points.
  cudaError_t (*malloc)(void**, std::size_t);
  cudaError_t (*free)(void*);
  cublasStatus_t (*setVector)(int, int, const void*, int, void*, int);
  cublasStatus_t (*getVector)(int, int, const void*, int, void*, int);
  cublasStatus_t (*create)(cublasHandle_t*);
  cublasStatus_t (*destroy)(cublasHandle_t);
  cublasStatus_t (*dnrm2)(cublasHandle_t, int, const double*, int, double*);
  cublasStatus_t (*ddot)(cublasHandle_t, int, const double*, int, const double*, int, double*);
  cublasStatus_t (*dscal)(cublasHandle_t, int, const double*, double*, int);
  cublasStatus_t (*daxpy)(cublasHandle_t, int, const double*, const double*, int, double*, int);
  cublasStatus_t (*dcopy)(cublasHandle_t, int, const double*, int, double*, int);
  cublasStatus_t (*dgemv)(cublasHandle_t, cublasOperation_t, int, int, const double*, const double*, int,
                          const double*, int, const double*, double*, int);
  cublasStatus_t (*dtrsv)(cublasHandle_t, cublasFillMode_t, cublasOperation_t, cublasDiagType_t, int, const double*,
                          int, double*, int);
  // The hooks (host_device.h).
  void (*setCapacity)(std::size_t);
  std::size_t (*capacity)();
  void (*failCall)(hostdev::Entry, std::uint64_t, int);
  void (*clearFault)();
  std::size_t (*liveBytes)();
  std::size_t (*peakBytes)();
  void (*resetPeak)();
  std::size_t (*liveBlocks)();
  std::uint64_t (*calls)(hostdev::Entry);
  std::uint64_t (*totalCalls)();
  void (*resetCounters)();
  void (*emptyCache)();
  // The stand-in runtime only (null in the host executable's table): what cudaGetDeviceCount
  // answers from now on (error 0: success with `count` devices; else that error, count untouched).
  void (*setDeviceCount)(int count, int error);
};

// The table filled from a host device's functions (the stand-in's or the executable's own).
#define GG_HOST_DEVICE_TABLE(setDeviceCountFn)                                                              \
  ::gpugmres::standin::HostDeviceTable {                                                                    \
    ::gpugmres::hostdev::Malloc, ::gpugmres::hostdev::Free, ::gpugmres::hostdev::SetVector,                 \
        ::gpugmres::hostdev::GetVector, ::gpugmres::hostdev::Create, ::gpugmres::hostdev::Destroy,          \
        ::gpugmres::hostdev::Dnrm2, ::gpugmres::hostdev::Ddot, ::gpugmres::hostdev::Dscal,                  \
        ::gpugmres::hostdev::Daxpy, ::gpugmres::hostdev::Dcopy, ::gpugmres::hostdev::Dgemv,                 \
        ::gpugmres::hostdev::Dtrsv, ::gpugmres::hostdev::SetCapacity, ::gpugmres::hostdev::Capacity,        \
        ::gpugmres::hostdev::FailCall, ::gpugmres::hostdev::ClearFault, ::gpugmres::hostdev::LiveBytes,     \
        ::gpugmres::hostdev::PeakBytes, ::gpugmres::hostdev::ResetPeak, ::gpugmres::hostdev::LiveBlocks,    \
        ::gpugmres::hostdev::Calls, ::gpugmres::hostdev::TotalCalls, ::gpugmres::hostdev::ResetCounters,    \
        ::gpugmres::hostdev::EmptyCache, setDeviceCountFn                                                   \
  }

}  // namespace gpugmres::standin

// Exported by the stand-in runtime.
extern "C" const gpugmres::standin::HostDeviceTable* gg_standin_host_device(void);
#define GG_STANDIN_TABLE_SYMBOL "gg_standin_host_device"
