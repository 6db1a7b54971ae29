// The device that a blas test executable runs its suite against, and the host device behind it.
//
// The suite is compiled once per device: GG_SUITE_CUDA=1 for the CUDA device (the stand-in
// libraries, found through LD_LIBRARY_PATH set by CTest), 0 for the host device. A global test
// environment selects the device before the first test.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "device/blas.h"
#include "device/device.h"
#include "standin_host_device.h"

#ifndef GG_SUITE_CUDA
#error "GG_SUITE_CUDA must be 0 (host device) or 1 (CUDA device)"
#endif

namespace gpugmres::testing_support {

inline constexpr bool kSuiteOnCuda = GG_SUITE_CUDA != 0;
inline constexpr DeviceChoice kSuiteChoice = kSuiteOnCuda ? DeviceChoice::Cuda : DeviceChoice::Host;
inline constexpr DeviceKind kSuiteKind = kSuiteOnCuda ? DeviceKind::Cuda : DeviceKind::Host;

// The host device that serves the entry points: the stand-in runtime's on the CUDA device, this
// process's own on the host device. Null when there is none (a real GPU): tests that need the
// hooks skip then.
const standin::HostDeviceTable* DeviceBehind();

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Element i of a BLAS vector of n elements with increment inc (negative: from the end).
inline std::size_t Idx(int i, int n, int inc) {
  return inc >= 0 ? static_cast<std::size_t>(i) * inc : static_cast<std::size_t>(n - 1 - i) * (-inc);
}

// Elements spanned by n >= 1 elements with increment inc.
inline int Span(int n, int inc) { return n <= 0 ? 0 : (n - 1) * std::abs(inc) + 1; }

// A device array of doubles for one test: allocated with DevAlloc, released with DevFree.
class DevArray {
 public:
  explicit DevArray(int n) : n_(n) {
    const cublasStatus_t s = DevAlloc(n, sizeof(double), ptr_);
    EXPECT_EQ(s, CUBLAS_STATUS_SUCCESS) << "DevAlloc of " << n << " doubles";
  }
  explicit DevArray(const std::vector<double>& v) : DevArray(static_cast<int>(v.size())) { Put(v); }
  ~DevArray() { DevFree(ptr_); }
  DevArray(const DevArray&) = delete;
  DevArray& operator=(const DevArray&) = delete;

  double* at(int i = 0) const { return static_cast<double*>(ptr_) + i; }
  void* raw() const { return ptr_; }
  int size() const { return n_; }

  void Put(const std::vector<double>& v) {
    EXPECT_EQ(cublasSetVector(static_cast<int>(v.size()), sizeof(double), v.data(), 1, ptr_, 1), CUBLAS_STATUS_SUCCESS);
  }
  std::vector<double> Get() const {
    std::vector<double> v(static_cast<std::size_t>(n_), -12345.0);
    EXPECT_EQ(cublasGetVector(n_, sizeof(double), ptr_, 1, v.data(), 1), CUBLAS_STATUS_SUCCESS);
    return v;
  }

 private:
  int n_;
  void* ptr_ = nullptr;
};

// Same bits (NaN equals NaN).
inline bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  }
  return true;
}

}  // namespace gpugmres::testing_support
