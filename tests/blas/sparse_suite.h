// What the sparse suites share (sparse_suite_test.cpp, the product; spsv_suite_test.cpp, the
// triangular solve): device copies of host arrays, a host CSR matrix and its upload with 32- or
// 64-bit indices, and a fixture that checks every test leaves no device memory or descriptor
// behind. Compiled into both per-device executables, like suite_device.h.
#pragma once

#include <cblas.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "device/blas.h"
#include "device/device.h"
#include "suite_device.h"

namespace gpugmres::testing_support {

inline constexpr double kSentinel = -777.25;  // y's prefill where a call must not write

// Device memory holding a copy of a host vector of any element type.
template <typename T>
class DevVec {
 public:
  explicit DevVec(const std::vector<T>& v, std::size_t extra = 0) : n_(v.size()) {
    const std::size_t bytes = (v.size() + extra) * sizeof(T);
    EXPECT_EQ(cudaMalloc(&ptr_, bytes), cudaSuccess);
    if (!v.empty()) Put(v);
  }
  ~DevVec() {
    if (ptr_ != nullptr) cudaFree(ptr_);
  }
  DevVec(const DevVec&) = delete;
  DevVec& operator=(const DevVec&) = delete;

  T* get() const { return static_cast<T*>(ptr_); }
  void Put(const std::vector<T>& v) {
    EXPECT_EQ(cublasSetVector(static_cast<int>(v.size()), sizeof(T), v.data(), 1, ptr_, 1), CUBLAS_STATUS_SUCCESS);
  }
  std::vector<T> Get() const {
    std::vector<T> v(n_);
    if (n_ > 0) {
      EXPECT_EQ(cublasGetVector(static_cast<int>(n_), sizeof(T), ptr_, 1, v.data(), 1), CUBLAS_STATUS_SUCCESS);
    }
    return v;
  }

 private:
  std::size_t n_;
  void* ptr_ = nullptr;
};

// A CSR matrix on the host, zero-based.
// V: double or std::complex<double>.
template <typename V>
struct CsrOf {
  std::int64_t rows = 0, cols = 0;
  std::vector<std::int64_t> rowPtr{0};
  std::vector<std::int64_t> colInd;
  std::vector<V> values;
  std::int64_t nnz() const { return static_cast<std::int64_t>(values.size()); }
  // Appends entry (current row, c) = v; EndRow closes the row.
  void Add(std::int64_t c, V v) {
    colInd.push_back(c);
    values.push_back(v);
  }
  void EndRow() { rowPtr.push_back(nnz()); }
};
using Csr = CsrOf<double>;

template <typename I>
std::vector<I> Narrow(const std::vector<std::int64_t>& v) {
  return std::vector<I>(v.begin(), v.end());
}

// A CSR matrix uploaded with 32- or 64-bit indices, x and y beside it.
template <typename V>
struct DeviceCsrOf {
  DeviceCsrOf(const CsrOf<V>& a, bool index64)
      : index64(index64),
        rowPtr32(index64 ? std::vector<std::int32_t>{} : Narrow<std::int32_t>(a.rowPtr)),
        colInd32(index64 ? std::vector<std::int32_t>{} : Narrow<std::int32_t>(a.colInd)),
        rowPtr64(index64 ? a.rowPtr : std::vector<std::int64_t>{}),
        colInd64(index64 ? a.colInd : std::vector<std::int64_t>{}),
        values(a.values) {}
  void* rowPtr() const { return index64 ? static_cast<void*>(rowPtr64.get()) : static_cast<void*>(rowPtr32.get()); }
  void* colInd() const { return index64 ? static_cast<void*>(colInd64.get()) : static_cast<void*>(colInd32.get()); }

  bool index64;
  DevVec<std::int32_t> rowPtr32, colInd32;
  DevVec<std::int64_t> rowPtr64, colInd64;
  DevVec<V> values;
};
using DeviceCsr = DeviceCsrOf<double>;

inline std::vector<double> Ramp(std::int64_t n, double from, double step) {
  std::vector<double> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[i] = from + step * static_cast<double>(i % 17) - 0.01 * static_cast<double>(i);
  return v;
}

class SparseSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CurrentDevice(), testing_support::kSuiteKind) << DeviceDescription();
    dev_ = testing_support::DeviceBehind();
    threads_ = openblas_get_num_threads();
    if (dev_ != nullptr) {
      dev_->clearFault();
      dev_->resetCounters();
      blocksAtStart_ = dev_->liveBlocks();
      descriptorsAtStart_ = dev_->liveSparseDescriptors();
    }
  }
  void TearDown() override {
    openblas_set_num_threads(threads_);
    if (dev_ != nullptr) {
      dev_->clearFault();
      EXPECT_EQ(dev_->liveBlocks(), blocksAtStart_) << "the test left device memory behind";
      EXPECT_EQ(dev_->liveSparseDescriptors(), descriptorsAtStart_) << "the test left descriptors behind";
    }
  }

  const standin::HostDeviceTable* dev_ = nullptr;
  int threads_ = 1;
  std::size_t blocksAtStart_ = 0;
  std::size_t descriptorsAtStart_ = 0;
};

}  // namespace gpugmres::testing_support

// In a SparseSuite test: skips unless a host device serves the entry points (its hooks are needed).
#define REQUIRE_HOST_DEVICE_BEHIND() \
  if (dev_ == nullptr) GTEST_SKIP() << "no emulated device behind the entry points"
