// Steps the least-squares problem cannot use: a pivot of the small triangle at the rounding level
// of its Hessenberg column is a breakdown whatever the scale, the update takes the steps before
// it, and the solve goes on from there while that reduces the residual. Also the preconditioned
// residual norm the monitor can be given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "linalg/fp_error.h"
#include "linalg/gmres.h"
#include "linalg/operators/callback_operator.h"
#include "linalg/operators/csr_operator.h"
#include "linalg/operators/dense_operator.h"
#include "systems.h"

namespace gpugmres {
namespace {

using BreakdownTest = testing::HostDeviceTest;

constexpr Orthogonalization kMgs = Orthogonalization::ModifiedGramSchmidt;
constexpr Orthogonalization kCgs2 = Orthogonalization::ClassicalTwice;

// A diagonal preconditioner applied from the host: z = d .* v.
CallbackPreconditioner Diagonal(std::vector<double> d) {
  const std::int64_t n = static_cast<std::int64_t>(d.size());
  return CallbackPreconditioner(n, [d = std::move(d)](const double* v, double* z) {
    for (std::size_t i = 0; i < d.size(); ++i) z[i] = d[i] * v[i];
  });
}

// diag(2^63 - 1, 5, 6), b = (1, 1.5, 2): the first direction swamps the Hessenberg columns, and
// the second step's pivot is rounding (a few thousand beside 8.6e18). Taken as a breakdown
// relative to its column, the first step's update stands and the next cycle, from a residual
// without the large component, solves the rest. Scaling A and b by a power of two changes nothing.
TEST_F(BreakdownTest, APivotAtTheRoundingLevelOfItsColumnRestartsInsteadOfFailing) {
  const double big = 9223372036854775807.0;  // 2^63 as a double
  const std::vector<double> exact = {1.0 / big, 0.3, 1.0 / 3.0};
  for (const double scale : {1.0, std::ldexp(1.0, -600), std::ldexp(1.0, 600)}) {
    const std::vector<double> A = {big * scale, 0, 0, 0, 5 * scale, 0, 0, 0, 6 * scale};
    const std::vector<double> b = {scale, 1.5 * scale, 2 * scale};
    const std::vector<double> values = {big * scale, 5 * scale, 6 * scale};
    const std::vector<std::int32_t> rowPtr = {0, 1, 2, 3}, cols = {0, 1, 2};
    CsrView csr;
    csr.rows = csr.cols = 3;
    csr.nnz = 3;
    csr.rowPtr32 = rowPtr.data();
    csr.colInd32 = cols.data();
    csr.values = values.data();
    for (const bool sparse : {false, true}) {
      for (const Orthogonalization ortho : {kMgs, kCgs2}) {
        for (const SingularTriangle mode : {SingularTriangle::Throw, SingularTriangle::ReturnBest}) {
          SCOPED_TRACE(std::string(sparse ? "csr" : "dense") + " " + OrthogonalizationName(ortho) + " scale 2^" +
                       std::to_string(std::ilogb(scale)) + (mode == SingularTriangle::Throw ? " throw" : " best"));
          DenseOperator dense(MatrixView{A.data(), 3, 3, 3});
          CsrOperator sparseA(csr);
          Operator& op = sparse ? static_cast<Operator&>(sparseA) : dense;
          GmresSettings settings;
          settings.ortho = ortho;
          settings.onSingularTriangle = mode;
          std::vector<double> x(3, 0.0);
          GmresReport report;
          ASSERT_EQ(Gmres(op, b.data(), x.data(), settings, &report), 0) << report.reason;
          EXPECT_EQ(report.stop, GmresStop::Converged);
          for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], exact[i], 4e-16 * exact[i]) << i;
        }
      }
    }
  }
}

// A singular M: M = diag(1, 1, 0), A = diag(2, 3, 4), b = (0, 1, 1), x0 = (1, 0, 0). The range of
// A*M misses e_2, the third step of the first cycle is singular, and the steps before it already
// span the reachable space: x = (0, 1/3, 0), the least-squares best (M*A*x = M*b), at a relative
// residual of 1/sqrt(2). The next cycle has nothing left to reduce and ends the solve, unconverged
// with ReturnBest, with the division by zero and x unchanged with Throw.
TEST_F(BreakdownTest, ASingularPreconditionerGivesTheBestReachableX) {
  const std::vector<double> A = {2, 0, 0, 0, 3, 0, 0, 0, 4};
  const std::vector<double> b = {0, 1, 1};
  const std::vector<double> x0 = {1, 0, 0};
  for (const std::int64_t restart : {2, 3}) {
    for (const Orthogonalization ortho : {kMgs, kCgs2}) {
      SCOPED_TRACE("restart " + std::to_string(restart) + " " + OrthogonalizationName(ortho));
      DenseOperator op(MatrixView{A.data(), 3, 3, 3});
      CallbackPreconditioner M = Diagonal({1, 1, 0});
      GmresSettings settings;
      settings.restart = restart;
      settings.ortho = ortho;
      settings.tolerance = 1e-15;
      settings.inclusive = true;
      std::vector<double> x = x0;
      try {
        Gmres(op, b.data(), x.data(), settings, nullptr, &M);
        ADD_FAILURE() << "expected the division by zero";
      } catch (const FloatingPointError& e) {
        EXPECT_EQ(e.kind(), FpErrorKind::DivisionByZero);
      }
      EXPECT_EQ(x, x0);

      settings.onSingularTriangle = SingularTriangle::ReturnBest;
      GmresReport report;
      EXPECT_EQ(Gmres(op, b.data(), x.data(), settings, &report, &M), 1);
      EXPECT_EQ(report.stop, GmresStop::SingularTriangle);
      EXPECT_NE(report.reason.find("A*M^-1 is singular"), std::string::npos) << report.reason;
      EXPECT_NEAR(x[0], 0.0, 1e-15);  // 1 - 1, to rounding
      EXPECT_NEAR(x[1], 1.0 / 3.0, 1e-15);
      EXPECT_EQ(x[2], 0.0);
      EXPECT_NEAR(report.trueResidual, std::sqrt(0.5), 1e-15);
      // a singular step claims nothing: its estimate is the one before it
      EXPECT_EQ(report.estimates.back(), report.estimates[report.estimates.size() - 2]);
    }
  }
}

// The monitor's preconditioned residual is ||M^-1 * (b - A*x_j)|| / ||b|| of the step's iterate:
// with maxSteps = s the solve returns that iterate, checked on the host. Each step costs one more
// application of M^-1; without M the value is the estimate.
TEST_F(BreakdownTest, ThePreconditionedResidualIsThatOfTheStepsIterate) {
  const auto [A, b] = testing::DemoLike(9, 4);
  const std::vector<double> d = {1e-3, 2, 0.5, 3, 1, 7, 0.25, 1, 4};
  // (the delayed variant's last step of a cycle forms v_m for it, which its update never reads)
  for (const Orthogonalization ortho : {kMgs, kCgs2, Orthogonalization::DelayedClassicalTwice}) {
    for (int s = 1; s <= 6; ++s) {
      SCOPED_TRACE(std::string(OrthogonalizationName(ortho)) + ", " + std::to_string(s) + " steps");
      DenseOperator op(MatrixView{A.Values.data(), 9, 9, 9});
      CallbackPreconditioner M = Diagonal(d);
      GmresSettings settings;
      settings.ortho = ortho;
      settings.restart = 4;  // the steps after the fourth in a second cycle
      settings.maxSteps = s;
      settings.preconditionedResidual = true;
      std::vector<GmresProgress> seen;
      settings.monitor = [&](const GmresProgress& p) { seen.push_back(p); };
      std::vector<double> x(9, 0.0);
      GmresReport report;
      EXPECT_EQ(Gmres(op, b.Values.data(), x.data(), settings, &report, &M), 1);
      ASSERT_EQ(seen.size(), static_cast<std::size_t>(s));
      long double mr = 0.0L, bb = 0.0L;
      for (int i = 0; i < 9; ++i) {
        long double r = b.Values[i];
        for (int k = 0; k < 9; ++k) r -= static_cast<long double>(A.Values[i + 9 * k]) * x[k];
        mr += (d[i] * r) * (d[i] * r);
        bb += static_cast<long double>(b.Values[i]) * b.Values[i];
      }
      EXPECT_NEAR(seen.back().preconditioned, static_cast<double>(std::sqrt(mr / bb)),
                  1e-12 * static_cast<double>(std::sqrt(mr / bb)));
      // one application per step and per update, one more per step for the monitor; the delayed
      // variant has applied A*M^-1 to the next vector already when a cycle is cut before its end
      const int ahead = ortho == Orthogonalization::DelayedClassicalTwice && s % 4 != 0 ? 1 : 0;
      EXPECT_EQ(report.preconditionerApplies, 2 * s + report.cycles + ahead);
    }
  }
  const auto [A2, b2] = testing::DemoLike(9, 5);
  GmresSettings settings;
  settings.preconditionedResidual = true;
  std::vector<GmresProgress> seen;
  settings.monitor = [&](const GmresProgress& p) { seen.push_back(p); };
  TVec x;
  x.SetSize(9);
  ASSERT_EQ(Gmres(A2, b2, x, nullptr, settings), 0);
  for (const GmresProgress& p : seen) EXPECT_EQ(p.preconditioned, p.estimate);
}

}  // namespace
}  // namespace gpugmres
