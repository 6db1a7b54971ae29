// Doubles that start as zeros, for the solver's host work arrays and the benchmark.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace gpugmres {

// Large arrays are a fresh anonymous mapping: its pages are zero and cost nothing until touched,
// so the Hessenberg columns that a solve never reaches take no memory and no time (the heap
// would hand back recycled memory and clear all of it). Small ones come from calloc.
class ZeroArray {
 public:
  explicit ZeroArray(std::size_t count) : bytes_(std::max<std::size_t>(count, 1) * sizeof(double)) {
    if (count > kMaxCount) throw std::bad_alloc();
    if (bytes_ >= kMapped) {
      void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      p_ = static_cast<double*>(p);
    } else {
      p_ = static_cast<double*>(std::calloc(bytes_, 1));
      if (p_ == nullptr) throw std::bad_alloc();
    }
  }
  ~ZeroArray() {
    if (bytes_ >= kMapped) {
      munmap(p_, bytes_);
    } else {
      std::free(p_);
    }
  }
  ZeroArray(const ZeroArray&) = delete;
  ZeroArray& operator=(const ZeroArray&) = delete;

  double& operator[](std::size_t i) const { return p_[i]; }
  double* get() const { return p_; }

 private:
  static constexpr std::size_t kMapped = 128 * 1024;
  static constexpr std::size_t kMaxCount = static_cast<std::size_t>(-1) / sizeof(double) / 2;
  std::size_t bytes_;
  double* p_ = nullptr;
};

}  // namespace gpugmres
