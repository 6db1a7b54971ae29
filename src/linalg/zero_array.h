// Scalars (double or complex double) that start as zeros, for the solver's host work arrays and the benchmark.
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
// (All-zero bytes are the zero of double and of std::complex<double> alike.)
template <class T>
class ZeroArrayOf {
 public:
  explicit ZeroArrayOf(std::size_t count) : bytes_(std::max<std::size_t>(count, 1) * sizeof(T)) {
    if (count > kMaxCount) throw std::bad_alloc();
    if (bytes_ >= kMapped) {
      void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      p_ = static_cast<T*>(p);
    } else {
      p_ = static_cast<T*>(std::calloc(bytes_, 1));
      if (p_ == nullptr) throw std::bad_alloc();
    }
  }
  ~ZeroArrayOf() {
    if (bytes_ >= kMapped) {
      munmap(p_, bytes_);
    } else {
      std::free(p_);
    }
  }
  ZeroArrayOf(const ZeroArrayOf&) = delete;
  ZeroArrayOf& operator=(const ZeroArrayOf&) = delete;

  T& operator[](std::size_t i) const { return p_[i]; }
  T* get() const { return p_; }

 private:
  static constexpr std::size_t kMapped = 128 * 1024;
  static constexpr std::size_t kMaxCount = static_cast<std::size_t>(-1) / sizeof(T) / 2;
  std::size_t bytes_;
  T* p_ = nullptr;
};

using ZeroArray = ZeroArrayOf<double>;

}  // namespace gpugmres
