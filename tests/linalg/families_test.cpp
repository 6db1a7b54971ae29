// The test-system families and the long-double residual.
#include "families/families.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace gpugmres {
namespace {

double At(const TMtx& a, int i, int j) { return a.Values[static_cast<std::size_t>(i + j * a.Rows)]; }

// Orders on both sides of the block of rows drawn at a time, and one that is not a multiple of it:
// the matrix is the one an element-by-element build from the same draws gives.
TEST(DemoSystem, TakesTheDrawsRowByRowAtEveryOrder) {
  for (int n : {1, 2, 31, 32, 33, 70}) {
    RandomDraws draw(1000 + n);
    TMtx A;
    A.SetSize(n, n);
    std::vector<double> b(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const int r1 = draw(), r2 = draw();
      b[i] = (300 + r1 - r2) / 100.0;
      for (int j = 0; j < n; ++j) {
        if (j == i) {
          A.Put(i, j, 30.0);
        } else {
          const int r3 = draw(), r4 = draw();
          A.Put(i, j, (r3 - r4) / 100.0);
        }
      }
    }
    const DenseSystem bySeed = DemoSystem(n, std::uint64_t{1000} + n);
    EXPECT_EQ(bySeed.A, A) << n;
    EXPECT_EQ(bySeed.b.Values, b) << n;
    // the draw-source entry takes the same draws
    const DenseSystem bySource = DemoSystem(n, RandomDraws(1000 + n));
    EXPECT_EQ(bySource.A, A) << n;
    EXPECT_EQ(bySource.b.Values, b) << n;
  }
}

TEST(DemoSystem, RejectsADrawOutsideTheRangeAndANegativeOrder) {
  int k = 0;
  try {
    DemoSystem(40, [&] { return ++k == 2000 ? 100 : 3; });
    FAIL() << "a draw of 100 was accepted";
  } catch (const std::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("draw 2000 is 100"), std::string::npos) << e.what();
  }
  EXPECT_THROW(DemoSystem(-1, std::uint64_t{1}), std::invalid_argument);
  EXPECT_EQ(DemoSystem(0, std::uint64_t{1}).b.Count, 0);
}

// k = 3: unknowns p = i + 3j. The centre (p = 4) has all four neighbours; the corner p = 0 only
// east (p = 1) and north (p = 3); p = 5 (i = 2, j = 1) has no east neighbour.
TEST(ConvectionDiffusion, FivePointStencilWithCentralConvection) {
  const double P = 0.75;
  const DenseSystem s = ConvectionDiffusion(3, P);
  ASSERT_EQ(s.A.Rows, 9);
  ASSERT_EQ(s.b.Count, 9);
  const double east = -1 + P, west = -1 - P;
  EXPECT_EQ(At(s.A, 4, 4), 4.0);
  EXPECT_EQ(At(s.A, 4, 5), east);
  EXPECT_EQ(At(s.A, 4, 3), west);
  EXPECT_EQ(At(s.A, 4, 7), east);  // north
  EXPECT_EQ(At(s.A, 4, 1), west);  // south
  EXPECT_EQ(At(s.A, 0, 1), east);
  EXPECT_EQ(At(s.A, 0, 3), east);
  EXPECT_EQ(At(s.A, 2, 3), 0.0);  // (2,0) and (0,1) are no neighbours though adjacent in p
  EXPECT_EQ(At(s.A, 5, 6), 0.0);
  int nonzeros = 0;
  for (double v : s.A.Values) nonzeros += v != 0.0;
  EXPECT_EQ(nonzeros, 9 + 2 * 12);  // the diagonal and two entries per grid edge
  // b = A*1: the row sums
  for (int i = 0; i < 9; ++i) {
    double sum = 0;
    for (int j = 0; j < 9; ++j) sum += At(s.A, i, j);
    EXPECT_DOUBLE_EQ(s.b.Get(i), sum) << i;
  }
  EXPECT_DOUBLE_EQ(s.b.Get(4), 0.0);
  EXPECT_DOUBLE_EQ(s.b.Get(0), 4 + 2 * east);
}

TEST(ConvectionDiffusion, WithoutConvectionTheMatrixIsSymmetric) {
  for (double P : {0.0, 0.5}) {
    const DenseSystem s = ConvectionDiffusion(6, P);
    double asymmetry = 0;
    for (int i = 0; i < 36; ++i) {
      for (int j = 0; j < 36; ++j) asymmetry = std::max(asymmetry, std::fabs(At(s.A, i, j) - At(s.A, j, i)));
    }
    EXPECT_EQ(asymmetry, 2 * P) << P;
  }
  EXPECT_THROW(ConvectionDiffusion(0, 0.5), std::invalid_argument);
  EXPECT_THROW(ConvectionDiffusion(4, std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
}

// The rotating wind's diffusion is the 5-point Laplacian times the diffusion (P1 elements on right
// triangles couple no diagonal neighbours through it), so two diffusions differ by exactly that;
// the convection of a row away from the boundary sums to zero (the wind applied to a constant);
// b = A*1; bad arguments are refused.
TEST(RotatingWind, DiffusionIsTheFivePointLaplacianAndConvectionKillsConstants) {
  const int k = 6;
  const SparseSystem a = RotatingWindCsr(k, 0.5), b = RotatingWindCsr(k, 0.25);
  const SparseSystem laplace = ConvectionDiffusionCsr(k, 2, 0.0);
  ASSERT_EQ(a.colInd, b.colInd);
  ASSERT_EQ(a.rowPtr, b.rowPtr);
  const auto at = [](const SparseSystem& s, std::int64_t i, std::int64_t j) {
    for (std::int64_t e = s.rowPtr[i]; e < s.rowPtr[i + 1]; ++e)
      if (s.colInd[e] == j) return s.values[e];
    return 0.0;
  };
  for (std::int64_t i = 0; i < a.n; ++i) {
    double sum = 0.0;
    for (std::int64_t e = a.rowPtr[i]; e < a.rowPtr[i + 1]; ++e) {
      const std::int64_t j = a.colInd[e];
      EXPECT_NEAR(a.values[e] - at(b, i, j), 0.25 * at(laplace, i, j), 1e-14) << i << "," << j;
      sum += a.values[e];
    }
    EXPECT_NEAR(a.b[i], sum, 1e-14);
    const std::int64_t x = i % k, y = i / k;
    if (x > 0 && x + 1 < k && y > 0 && y + 1 < k) {
      EXPECT_NEAR(sum, 0.0, 1e-14) << i;
    }
  }
  EXPECT_EQ(a.rowPtr[a.n], 7 * (k - 2) * (k - 2) + 4 * 5 * (k - 2) + 2 * 3 + 2 * 4);
  EXPECT_THROW(RotatingWindCsr(0, 0.5), std::invalid_argument);
  EXPECT_THROW(RotatingWindCsr(4, 0.0), std::invalid_argument);
  EXPECT_THROW(RotatingWindCsr(4, std::nan("")), std::invalid_argument);
}

TEST(Helmholtz, TwoByTwoGridAgainstTheHandWrittenMatrix) {
  // kappa*h = 0.5, damping 1: the diagonal 4 - 0.25(1 + i); unknowns (0,0) (1,0) (0,1) (1,1)
  const ComplexSparseSystem s = HelmholtzCsr(2, 0.5, 1.0);
  const Complex c(3.75, -0.25);
  EXPECT_EQ(s.n, 4);
  EXPECT_EQ(s.rowPtr, (std::vector<std::int64_t>{0, 3, 6, 9, 12}));
  EXPECT_EQ(s.colInd, (std::vector<std::int32_t>{0, 1, 2, 0, 1, 3, 0, 2, 3, 1, 2, 3}));
  const std::vector<Complex> values{c, -1, -1, -1, c, -1, -1, c, -1, -1, -1, c};
  EXPECT_EQ(s.values, values);
  EXPECT_EQ(s.b, std::vector<Complex>(4, c - 2.0));
  const ComplexCsrView v = s.View();
  EXPECT_EQ(v.rows, 4);
  EXPECT_EQ(v.nnz, 12);
  EXPECT_EQ(v.values, s.values.data());
}

TEST(Helmholtz, ComplexSymmetricNotHermitianWithRowSumsAsRightHandSide) {
  const int k = 7;
  const ComplexSparseSystem s = HelmholtzCsr(k, 0.6, 0.5);
  ASSERT_EQ(s.rowPtr.back(), 5 * k * k - 4 * k);
  const auto at = [&](std::int64_t i, std::int64_t j) {
    for (std::int64_t e = s.rowPtr[i]; e < s.rowPtr[i + 1]; ++e)
      if (s.colInd[e] == j) return s.values[e];
    return Complex(0.0);
  };
  bool hermitian = true;
  for (std::int64_t i = 0; i < s.n; ++i) {
    Complex sum = 0.0;
    for (std::int64_t e = s.rowPtr[i]; e < s.rowPtr[i + 1]; ++e) {
      const std::int64_t j = s.colInd[e];
      if (e > s.rowPtr[i]) {
        EXPECT_LT(s.colInd[e - 1], j);
      }
      EXPECT_EQ(s.values[e], at(j, i)) << i << "," << j;  // A^T = A
      if (s.values[e] != std::conj(at(j, i))) hermitian = false;
      sum += s.values[e];
    }
    EXPECT_EQ(s.b[i], sum) << i;
  }
  EXPECT_FALSE(hermitian);
  EXPECT_LT(std::abs(at(k + 1, k + 1) - Complex(4.0 - 0.36, -0.18)), 1e-15);
}

TEST(Helmholtz, RefusesABadGridOrParameter) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::int32_t k;
    double waveTimesH, damping;
  } cases[] = {{0, 0.5, 0.5}, {-3, 0.5, 0.5}, {4, std::nan(""), 0.5}, {4, 0.5, inf}, {50000, 0.5, 0.5}};
  for (const auto& c : cases) {
    EXPECT_THROW(HelmholtzCsr(c.k, c.waveTimesH, c.damping), std::invalid_argument) << c.k;
  }
}

TEST(LongDoubleResidual, RelativeResidualAndItsRoundingTerms) {
  // A = [2 1; 0 1] (column-major with ld 3), b = (2, 1), x = (1, 0): r = (0, 1)
  const std::vector<double> A{2, 0, -7, 1, 1, -7};
  const std::vector<double> b{2, 1}, x{1, 0};
  const ResidualSums s = LongDoubleResidual(2, A.data(), 3, b.data(), x.data());
  EXPECT_EQ(s.rr, 1.0L);
  EXPECT_EQ(s.bb, 5.0L);
  EXPECT_EQ(s.terms, 4.0L * 4.0L + 1.0L);  // (|2| + |2*1| + |1*0|)^2 + (|1| + 0 + 0)^2
  EXPECT_TRUE(s.finite);
  EXPECT_NEAR(static_cast<double>(s.Relative()), 1 / std::sqrt(5.0), 1e-16);
  // a product beyond the double range is flagged (it stays finite in long double)
  const std::vector<double> big{std::numeric_limits<double>::max(), 0, 0, 1};
  const std::vector<double> x2{4, 0};
  EXPECT_FALSE(LongDoubleResidual(2, big.data(), 2, b.data(), x2.data()).finite);
}

}  // namespace
}  // namespace gpugmres
