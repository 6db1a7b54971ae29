// Host vector and matrix: the containers that carry every number between the layers.
//
// Plain value types over one contiguous std::vector<double>. A matrix is stored column-major:
// element (i, j) lies at index i + j*Rows. Get and Put are unchecked direct accesses in release
// builds and asserted in debug and sanitizer builds.
#pragma once

#include <cassert>
#include <cstdint>
#include <vector>

namespace gpugmres {

struct TVec {
  std::int32_t Count = 0;
  std::vector<double> Values;

  // Resizes to n elements: the first min(old, n) keep their values, new ones are 0.0; n = 0
  // releases the array. A negative n throws std::invalid_argument and changes nothing.
  void SetSize(std::int32_t n);

  double Get(std::int32_t i) const {
    assert(i >= 0 && i < Count && "TVec::Get index out of range");
    return Values[static_cast<std::size_t>(i)];
  }
  void Put(std::int32_t i, double v) {
    assert(i >= 0 && i < Count && "TVec::Put index out of range");
    Values[static_cast<std::size_t>(i)] = v;
  }

  friend bool operator==(const TVec&, const TVec&) = default;
};

struct TMtx {
  std::int32_t Count = 0;  // rows * cols
  std::int32_t Rows = 0;   // also the leading dimension
  std::vector<double> Values;

  // Resizes to rows x cols as a flat array: every element keeps its flat index. Negative sizes
  // or rows*cols beyond the 32-bit signed range throw std::invalid_argument and change nothing.
  void SetSize(std::int32_t rows, std::int32_t cols);

  void Put(std::int32_t i, std::int32_t j, double v) {
    assert(i >= 0 && i < Rows && j >= 0 && static_cast<std::int64_t>(i) + std::int64_t{j} * Rows < Count &&
           "TMtx::Put index out of range");
    Values[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(Rows)] = v;
  }

  // y = A*x computed on the device; a new vector of x.Count elements. Throws
  // std::invalid_argument when Rows != x.Count or the matrix has fewer than x.Count columns,
  // DeviceError when a device call fails. A and x are unchanged.
  TVec Prod(const TVec& x) const;

  // Solves A*x = b with restarted GMRES on the device, with the default settings (gmres.h has
  // the solver with settings and a report); x holds the start on entry and the solution on
  // return (its first b.Count values; its size never changes). Returns 0 when the tolerance was
  // met, 1 when the cycles ran out without meeting it. Throws std::invalid_argument on
  // mismatched sizes, FloatingPointError on a zero or out-of-range divisor or a NaN residual,
  // DeviceError when a device call fails; x is then unchanged.
  int Gmres(const TVec& b, TVec& x) const;

  friend bool operator==(const TMtx&, const TMtx&) = default;
};

}  // namespace gpugmres
