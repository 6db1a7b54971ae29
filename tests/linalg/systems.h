// Small systems for the linear-algebra tests.
#pragma once

#include <lapacke.h>

#include <cstdint>
#include <random>
#include <vector>

#include "linalg/containers.h"
#include "families/families.h"

namespace gpugmres::testing {

inline TMtx Matrix(int rows, int cols, const std::vector<double>& columnMajor) {
  TMtx m;
  m.SetSize(rows, cols);
  m.Values = columnMajor;
  return m;
}

inline TVec Vector(const std::vector<double>& values) {
  TVec v;
  v.SetSize(static_cast<std::int32_t>(values.size()));
  v.Values = values;
  return v;
}

// The demo's family (test_systems.h) with the draws of std::uniform_int_distribution over 0...99
// on a 64-bit Mersenne twister: pinned solutions of these tests were taken with them.
using System = DenseSystem;
inline System DemoLike(int n, std::uint64_t seed) {
  return DemoSystem(n, [gen = std::mt19937_64(seed), draw = std::uniform_int_distribution<int>(0, 99)]() mutable {
    return draw(gen);
  });
}

// x with A*x = b by LU on the host.
inline std::vector<double> DirectSolve(const TMtx& A, const TVec& b) {
  const int n = b.Count;
  std::vector<double> lu = A.Values, x = b.Values;
  std::vector<lapack_int> piv(static_cast<std::size_t>(n));
  if (LAPACKE_dgesv(LAPACK_COL_MAJOR, n, 1, lu.data(), n, piv.data(), x.data(), n) != 0) return {};
  return x;
}

// ||b - A*x|| / ||b|| in long double on the host.
inline double RelativeResidual(const TMtx& A, const TVec& b, const std::vector<double>& x) {
  return static_cast<double>(LongDoubleResidual(b.Count, A.Values.data(), b.Count, b.Values.data(), x.data()).Relative());
}

}  // namespace gpugmres::testing
