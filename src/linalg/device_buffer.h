// Scope-bound device memory and the checked transfers that the device operations use.
//
// A DeviceBufferOf<T> holds one device block of T (double, or std::complex<double> for complex
// systems) from its construction to the end of its scope, so the block is released on every way
// out of an operation, the error path included. DeviceBuffer is the block of doubles.
#pragma once

#include <complex>
#include <cstdint>
#include <utility>

#include "device/blas.h"
#include "device/device_error.h"

namespace gpugmres {

// Allocates count elements of elemBytes bytes on the device; throws DeviceMemoryError when the
// allocation fails or count is negative (the byte count saturated in the error).
void* AllocateDeviceElements(std::int64_t count, std::uint64_t elemBytes);

template <class T>
class DeviceBufferOf {
 public:
  DeviceBufferOf() = default;
  // Allocates count elements on the device (a 64-bit count: the size is limited by the device's
  // memory, not by int); throws DeviceMemoryError when the allocation fails or count is negative.
  explicit DeviceBufferOf(std::int64_t count) : ptr_(AllocateDeviceElements(count, sizeof(T))) {}
  ~DeviceBufferOf() { reset(); }
  DeviceBufferOf(const DeviceBufferOf&) = delete;
  DeviceBufferOf& operator=(const DeviceBufferOf&) = delete;
  DeviceBufferOf(DeviceBufferOf&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
  DeviceBufferOf& operator=(DeviceBufferOf&& o) noexcept {
    if (this != &o) {
      reset();
      ptr_ = std::exchange(o.ptr_, nullptr);
    }
    return *this;
  }

  // The device address of element i (a column start, say); never read through on the host.
  T* at(std::int64_t i = 0) const { return static_cast<T*>(ptr_) + i; }

  // Releases the block now (operations release their buffers in a fixed order).
  void reset() {
    DevFree(ptr_);
    ptr_ = nullptr;
  }

 private:
  void* ptr_ = nullptr;
};

using DeviceBuffer = DeviceBufferOf<double>;

// host[0 .. n-1] -> device; throws DeviceError when the transfer fails.
void Upload(int n, const double* host, double* device);
void Upload(int n, const std::complex<double>* host, std::complex<double>* device);
// device[0 .. n-1] -> host; throws DeviceError when the transfer fails.
void Download(int n, const double* device, double* host);
void Download(int n, const std::complex<double>* device, std::complex<double>* host);

}  // namespace gpugmres
