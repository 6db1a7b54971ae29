#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "linalg/hessenberg.h"

namespace gpugmres {
namespace {

using C = std::complex<double>;
using CL = std::complex<long double>;

// A complex Hessenberg matrix reduced column by column, as the cycle does it: after each step
// |G[j+1]| is the least-squares residual min ||beta*e_0 - H*y||, checked against the residual of
// y = R^-1 * G computed from the unrotated H in long double, with H^H * r = 0 (the normal
// equations: y is the minimiser) and the residual's coefficients read back through the rotations.
TEST(HessenbergLsqTest, ComplexColumnsGiveTheLeastSquaresResidual) {
  const std::int64_t m = 6;
  const double beta = 2.5;
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::vector<C> h(static_cast<std::size_t>((m + 1) * m), C(0.0));  // the unrotated H
  auto H0 = [&](std::int64_t r, std::int64_t c) -> C& { return h[static_cast<std::size_t>(r + c * (m + 1))]; };
  for (std::int64_t c = 0; c < m; ++c) {
    for (std::int64_t r = 0; r <= c + 1; ++r) H0(r, c) = C(uni(gen), uni(gen));
  }
  H0(2, 1) = C(0.0, 1e-3);  // a small subdiagonal: a nearly dependent step, still regular

  HessenbergLsq<C> lsq(m);
  lsq.G(0) = beta;
  for (std::int64_t j = 0; j < m; ++j) {
    for (std::int64_t r = 0; r <= j + 1; ++r) lsq.H(r, j) = H0(r, j);
    const double estimate = lsq.Rotate(j);
    const std::int64_t k = j + 1;
    // y = R^-1 * G[0 .. j], by back substitution
    std::vector<C> R(static_cast<std::size_t>(k * k));
    lsq.Triangle(k, R.data());
    std::vector<CL> y(static_cast<std::size_t>(k));
    for (std::int64_t i = k - 1; i >= 0; --i) {
      CL t = CL(lsq.G(i));
      for (std::int64_t l = i + 1; l < k; ++l) t -= CL(R[static_cast<std::size_t>(i + l * k)]) * y[l];
      y[static_cast<std::size_t>(i)] = t / CL(R[static_cast<std::size_t>(i + i * k)]);
    }
    // r = beta*e_0 - H(0:k, 0:k-1) * y
    std::vector<CL> r(static_cast<std::size_t>(k + 1), CL(0.0L));
    r[0] = beta;
    for (std::int64_t c = 0; c < k; ++c) {
      for (std::int64_t i = 0; i <= c + 1; ++i) r[static_cast<std::size_t>(i)] -= CL(H0(i, c)) * y[c];
    }
    long double rnorm = 0.0L;
    for (const CL& e : r) rnorm += std::norm(e);
    rnorm = std::sqrt(rnorm);
    EXPECT_NEAR(estimate, static_cast<double>(rnorm), 1e-13) << "step " << j;
    for (std::int64_t c = 0; c < k; ++c) {
      CL hr = 0.0L;
      for (std::int64_t i = 0; i <= c + 1; ++i) hr += std::conj(CL(H0(i, c))) * r[static_cast<std::size_t>(i)];
      EXPECT_LT(std::abs(hr), 1e-12L) << "step " << j << ", column " << c;
    }
    const std::vector<C> u = lsq.ResidualCoefficients(j);
    for (std::int64_t i = 0; i <= k; ++i) {
      EXPECT_LT(std::abs(CL(u[static_cast<std::size_t>(i)]) - r[static_cast<std::size_t>(i)]), 1e-13L)
          << "step " << j << ", row " << i;
    }
  }
}

// A column dependent on the ones before it to working precision is marked singular (R(j,j) = 0)
// and the residual carries over from the step before, for complex data too.
TEST(HessenbergLsqTest, DependentComplexColumnIsSingular) {
  HessenbergLsq<C> lsq(2);
  lsq.G(0) = 1.0;
  lsq.H(0, 0) = C(1.0, 1.0);
  lsq.H(1, 0) = C(0.0, 2.0);
  const double first = lsq.Rotate(0);
  // column 1 = (1+i) * column 0, with a zero below: H*[(1+i); -1] = 0
  lsq.H(0, 1) = C(1.0, 1.0) * C(1.0, 1.0);
  lsq.H(1, 1) = C(1.0, 1.0) * C(0.0, 2.0);
  lsq.H(2, 1) = 0.0;
  const double second = lsq.Rotate(1);
  EXPECT_EQ(lsq.H(1, 1), C(0.0));
  EXPECT_DOUBLE_EQ(second, first);
  EXPECT_NEAR(first, std::sqrt(4.0 / 6.0), 1e-15);  // 1 - |h_00|^2 / ||h_0||^2 = 4/6
}

}  // namespace
}  // namespace gpugmres
