// The host device behind the stand-in CUDA libraries, as the tests reach it.
//
// The stand-in runtime (libcudart.so.13 of the test build) carries its own copy of the host
// device, hidden from everything else; it exports one C function that hands out this table.
// The stand-in cuBLAS and cuSPARSE forward to the same table, so the stand-ins share one registry, and the
// tests use its hooks to look behind the CUDA device. The host test executable fills the same
// table from its own host device, so one suite serves both devices.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/dispatch.h"
#include "device/host/host_device_faults.h"

namespace gpugmres::standin {

struct HostDeviceTable {
  // The entry points, as the dispatch calls them.
  detail::DeviceTable device;
  // The hooks (host_device.h, host_device_faults.h).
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
  std::size_t (*liveSparseDescriptors)();
  std::uint64_t (*indexValidations)();
  std::int64_t (*spsvLevels)(cusparseSpSVDescr_t);
  // The stand-in runtime only (null in the host executable's table): what cudaGetDeviceCount
  // answers from now on (error 0: success with `count` devices; else that error, count untouched).
  void (*setDeviceCount)(int count, int error);
};

// The table filled from a host device's functions (the stand-in's or the executable's own).
#define GG_HOST_DEVICE_TABLE(setDeviceCountFn)                                                              \
  ::gpugmres::standin::HostDeviceTable {                                                                    \
    ::gpugmres::detail::HostTable(), ::gpugmres::hostdev::SetCapacity, ::gpugmres::hostdev::Capacity,       \
        ::gpugmres::hostdev::FailCall, ::gpugmres::hostdev::ClearFault, ::gpugmres::hostdev::LiveBytes,     \
        ::gpugmres::hostdev::PeakBytes, ::gpugmres::hostdev::ResetPeak, ::gpugmres::hostdev::LiveBlocks,    \
        ::gpugmres::hostdev::Calls, ::gpugmres::hostdev::TotalCalls, ::gpugmres::hostdev::ResetCounters,    \
        ::gpugmres::hostdev::EmptyCache, ::gpugmres::hostdev::LiveSparseDescriptors,                        \
        ::gpugmres::hostdev::IndexValidations, ::gpugmres::hostdev::SpSVLevels, setDeviceCountFn            \
  }

}  // namespace gpugmres::standin

// Exported by the stand-in runtime.
extern "C" const gpugmres::standin::HostDeviceTable* gg_standin_host_device(void);
#define GG_STANDIN_TABLE_SYMBOL "gg_standin_host_device"
