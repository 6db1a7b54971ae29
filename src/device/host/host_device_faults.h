// Testing hooks of the host device: a lower memory capacity and an injected failure of a chosen
// call, so that every error path above the device layer can be driven from a test. For the tests,
// the fuzzers and the Python module's test build only (they link the host_device_faults library):
// never installed, never part of a program.
// Like the other hooks they act on the host device of this process whether or not it is the
// device in use, and the caller holds DeviceMutex() when solves may run on other threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/host/host_device.h"

namespace gpugmres::hostdev {

// Sets the capacity in bytes of live device memory (Capacity()); a request beyond it fails with
// cudaErrorMemoryAllocation.
void SetCapacity(std::size_t bytes);

// Pins the host's memory figures that bound the host device's free and total memory
// (QueryDeviceMemory) to the given bytes, instead of the machine's MemAvailable and MemTotal,
// which change from moment to moment and are read on a clock: with them pinned, what a solve
// decides about memory depends on its inputs alone (the fuzzers' runs are then reproducible).
// PinHostMemory(0, 0) unpins.
void PinHostMemory(std::size_t available, std::size_t total);

// Makes the nth call (1 = the next one) of entry e, counted from now, fail with the given code
// (a cudaError_t for the runtime, a cublasStatus_t or cusparseStatus_t for the libraries). The
// failing call touches nothing, except that an injected failure of a release (cudaFree, a
// descriptor's destruction) still releases, as a failure reported from earlier work would. One
// fault at a time; a new one replaces the old. Throws std::invalid_argument for nth = 0, code = 0
// or an entry out of range.
void FailCall(Entry e, std::uint64_t nth, int code);
void ClearFault();

}  // namespace gpugmres::hostdev
