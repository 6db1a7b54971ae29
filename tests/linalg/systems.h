// Small systems for the linear-algebra tests.
#pragma once

#include <lapacke.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "containers.h"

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

// The demo's family: diagonal 30, off-diagonal (r3 - r4)/100, right-hand side (300 + r1 - r2)/100.
struct System {
  TMtx A;
  TVec b;
};
inline System DemoLike(int n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<int> draw(0, 99);
  System s;
  s.A.SetSize(n, n);
  s.b.SetSize(n);
  for (int i = 0; i < n; ++i) {
    const int r1 = draw(gen), r2 = draw(gen);
    s.b.Put(i, (300 + r1 - r2) / 100.0);
    for (int j = 0; j < n; ++j) {
      if (j == i) {
        s.A.Put(i, j, 30.0);
      } else {
        const int r3 = draw(gen), r4 = draw(gen);
        s.A.Put(i, j, (r3 - r4) / 100.0);
      }
    }
  }
  return s;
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
  const int n = b.Count;
  long double rr = 0, bb = 0;
  for (int i = 0; i < n; ++i) {
    long double s = b.Values[i];
    for (int j = 0; j < n; ++j) s -= static_cast<long double>(A.Values[i + j * n]) * x[j];
    rr += s * s;
    bb += static_cast<long double>(b.Values[i]) * b.Values[i];
  }
  return static_cast<double>(std::sqrt(rr / bb));
}

}  // namespace gpugmres::testing
