// Scope-bound device memory and the checked transfers that the device operations use.
//
// A DeviceBuffer holds one device block of doubles from its construction to the end of its
// scope, so the block is released on every way out of an operation, the error path included.
#pragma once

#include <cstdint>
#include <utility>

#include "device/blas.h"
#include "device/device_error.h"

namespace gpugmres {

class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  // Allocates count doubles on the device (a 64-bit count: the size is limited by the device's
  // memory, not by int); throws DeviceMemoryError when the allocation fails or count is negative.
  explicit DeviceBuffer(std::int64_t count);
  ~DeviceBuffer() { reset(); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  DeviceBuffer(DeviceBuffer&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
  DeviceBuffer& operator=(DeviceBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      ptr_ = std::exchange(o.ptr_, nullptr);
    }
    return *this;
  }

  // The device address of element i (a column start, say); never read through on the host.
  double* at(std::int64_t i = 0) const { return static_cast<double*>(ptr_) + i; }

  // Releases the block now (operations release their buffers in a fixed order).
  void reset() {
    DevFree(ptr_);
    ptr_ = nullptr;
  }

 private:
  void* ptr_ = nullptr;
};

// host[0 .. n-1] -> device; throws DeviceError when the transfer fails.
void Upload(int n, const double* host, double* device);
// device[0 .. n-1] -> host; throws DeviceError when the transfer fails.
void Download(int n, const double* device, double* host);

}  // namespace gpugmres
