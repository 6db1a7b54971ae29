#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device_error.h"
#include "linalg/fp_error.h"
#include "linalg/gmres.h"
#include "device/host/host_device_faults.h"
#include "device_fixture.h"
#include "systems.h"

namespace gpugmres {
namespace {

using testing::DemoLike;
using testing::DirectSolve;
using testing::Matrix;
using testing::RelativeResidual;
using testing::Vector;
using hostdev::Entry;

using GmresTest = testing::HostDeviceTest;

TEST_F(GmresTest, SolvesDemoLikeSystems) {
  for (int n : {1, 2, 10, 40}) {
    auto [A, b] = DemoLike(n, 1234 + n);
    TVec x;
    x.SetSize(n);
    GmresReport report;
    EXPECT_EQ(Gmres(A, b, x, &report), 0) << n;
    EXPECT_TRUE(report.converged);
    EXPECT_LT(report.trueResidual, 1e-7) << n;
    EXPECT_LT(RelativeResidual(A, b, x.Values), 1e-7) << n;
    EXPECT_NEAR(report.trueResidual, RelativeResidual(A, b, x.Values), 1e-12);
    const std::vector<double> direct = DirectSolve(A, b);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(x.Get(i), direct[i], 1e-7 * std::fabs(direct[i]) + 1e-12);
    ASSERT_EQ(static_cast<int>(report.estimates.size()), report.steps);
    EXPECT_LT(report.estimates.back(), Tol);
    // from x = 0, r = b needs no product; the steps, the starts of the later cycles and the
    // check of the claim each make one
    EXPECT_EQ(report.products, report.steps + (report.cycles - 1) + 1);
  }
}

TEST_F(GmresTest, StartThatMeetsTheToleranceIsReturnedUntouched) {
  auto [A, b] = DemoLike(10, 7);
  TVec x = Vector(DirectSolve(A, b));
  const TVec before = x;
  hostdev::ResetCounters();
  EXPECT_EQ(A.Gmres(b, x), 0);
  EXPECT_EQ(x, before);  // bit for bit
  // set-up only: ||b||, r = b - A*x, ||r||
  EXPECT_EQ(hostdev::Calls(Entry::cublasDnrm2_v2), 2u);
  EXPECT_EQ(hostdev::Calls(Entry::cublasDgemv_v2), 1u);
  for (Entry e : {Entry::cublasDdot_v2, Entry::cublasDscal_v2, Entry::cublasDaxpy_v2, Entry::cublasDcopy_v2, Entry::cublasDtrsv_v2}) {
    EXPECT_EQ(hostdev::Calls(e), 0u) << hostdev::EntryName(e);
  }
}

TEST_F(GmresTest, ConvergesAtStepZeroWithOneCorrectionAlongB) {
  // A = 2I plus a tiny perturbation: A*b is nearly parallel to b, so step 0 meets the tolerance.
  const int n = 4;
  TMtx A = Matrix(n, n, std::vector<double>(n * n, 1e-13));
  for (int i = 0; i < n; ++i) A.Put(i, i, 2.0);
  const TVec b = Vector({1, -2, 3, 0.5});
  TVec x;
  x.SetSize(n);
  GmresReport report;
  EXPECT_EQ(Gmres(A, b, x, &report), 0);
  EXPECT_EQ(report.steps, 1);
  EXPECT_EQ(report.cycles, 1);
  // y_0 = G[0] / R[0,0] along v_0 = b/||b||: x = b/2 up to the perturbation
  for (int i = 0; i < n; ++i) EXPECT_NEAR(x.Get(i), b.Get(i) / 2, 1e-11);
}

TEST_F(GmresTest, ConvergesAtTheLastStep) {
  // The cyclic shift e_i -> e_{i+1}: from b = e_0 the residual estimate stays 1 until step n-1.
  const int n = 5;
  TMtx A;
  A.SetSize(n, n);
  for (int i = 0; i < n; ++i) A.Put((i + 1) % n, i, 1.0);
  TVec b;
  b.SetSize(n);
  b.Put(0, 1.0);
  TVec x;
  x.SetSize(n);
  GmresReport report;
  EXPECT_EQ(Gmres(A, b, x, &report), 0);
  EXPECT_EQ(report.steps, n);
  EXPECT_EQ(report.cycles, 1);
  for (int j = 0; j < n - 1; ++j) EXPECT_NEAR(report.estimates[j], 1.0, 1e-12);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(x.Get(i), i == n - 1 ? 1.0 : 0.0, 1e-12);  // A*e_{n-1} = e_0
}

TEST_F(GmresTest, HugeStartNeedsMoreThanOneCycle) {
  auto [A, b] = DemoLike(10, 99);
  TVec x;
  x.SetSize(10);
  for (int i = 0; i < 10; ++i) x.Put(i, 1e12 * (i % 2 ? 1 : -1));
  GmresReport report;
  EXPECT_EQ(Gmres(A, b, x, &report), 0);
  EXPECT_GE(report.cycles, 2);
  EXPECT_LT(RelativeResidual(A, b, x.Values), 1e-7);
}

TEST_F(GmresTest, RunsOutOfCyclesOnASingularSystemAndSaysSo) {
  // A demo-like matrix whose columns 3 and 7 are equal, with a b outside its range: the least
  // residual stays away from zero and all 20 cycles run.
  auto [A, b] = DemoLike(10, 5);
  for (int i = 0; i < 10; ++i) A.Values[i + 7 * 10] = A.Values[i + 3 * 10];
  TVec x;
  x.SetSize(10);
  GmresReport report;
  EXPECT_EQ(Gmres(A, b, x, &report), 1);
  EXPECT_FALSE(report.converged);
  EXPECT_EQ(report.cycles, MaxCycles);
  EXPECT_EQ(report.stop, GmresStop::CyclesRanOut);
  EXPECT_NE(report.reason.find("the 20 cycles ran out"), std::string::npos) << report.reason;
  EXPECT_GT(report.trueResidual, Tol);
  // x drifts far along the null vector e_3 - e_7, so the residual is only known roughly.
  EXPECT_GT(RelativeResidual(A, b, x.Values), Tol);
}

TEST_F(GmresTest, ZeroRightHandSideGivesZeroSolution) {
  auto [A, b] = DemoLike(6, 3);
  const TVec zero = Vector(std::vector<double>(6, 0.0));
  for (double start : {0.0, 4.5}) {
    TVec x = Vector(std::vector<double>(6, start));
    GmresReport report;
    EXPECT_EQ(Gmres(A, zero, x, &report), 0);
    EXPECT_TRUE(report.converged);
    EXPECT_EQ(x.Values, std::vector<double>(6, 0.0));
  }
}

TEST_F(GmresTest, HappyBreakdownIsTheSolution) {
  // A = 2I, b = e_0: w = A*v_0 lies in span(v_0), so h(1,0) = 0 at step 0.
  const TMtx A = Matrix(2, 2, {2, 0, 0, 2});
  const TVec b = Vector({1, 0});
  TVec x = Vector({0, 0});
  GmresReport report;
  EXPECT_EQ(Gmres(A, b, x, &report), 0);
  EXPECT_TRUE(report.converged);
  EXPECT_EQ(x.Values, (std::vector<double>{0.5, 0}));
}

TEST_F(GmresTest, BreakdownOnASingularSystemIsNotReportedAsSuccess) {
  // diag(2, 3, 0) with b = (1, 1, 1): the last component of b is out of reach. The third step's
  // pivot is rounding beside its column (R's last pivot is never exactly zero here): the two
  // steps before it give (1/2, 1/3, 0), and the next cycle, from the residual e_2, has nothing to
  // add. By default that is the division by zero with x unchanged; ReturnBest returns the x.
  const TMtx A = Matrix(3, 3, {2, 0, 0, 0, 3, 0, 0, 0, 0});
  const TVec b = Vector({1, 1, 1});
  TVec x = Vector({0, 0, 0});
  GmresReport report;
  try {
    Gmres(A, b, x, &report);
    ADD_FAILURE() << "expected a floating-point error";
  } catch (const FloatingPointError& e) {
    EXPECT_EQ(e.kind(), FpErrorKind::DivisionByZero);
  }
  EXPECT_EQ(x.Values, (std::vector<double>{0, 0, 0}));
  GmresSettings settings;
  settings.onSingularTriangle = SingularTriangle::ReturnBest;
  EXPECT_EQ(Gmres(A, b, x, &report, settings), 1);
  EXPECT_FALSE(report.converged);
  EXPECT_EQ(report.stop, GmresStop::SingularTriangle);
  EXPECT_EQ(report.cycles, 2);
  EXPECT_NEAR(x.Values[0], 0.5, 1e-15);
  EXPECT_NEAR(x.Values[1], 1.0 / 3.0, 1e-15);
  EXPECT_GT(report.trueResidual, Tol);
  EXPECT_NEAR(RelativeResidual(A, b, x.Values), 1 / std::sqrt(3.0), 1e-15);
}

TEST_F(GmresTest, SingularTriangleRaisesDivisionByZero) {
  // The nilpotent shift e_0 -> e_1 -> e_2 -> 0 with b = e_0.
  TMtx A;
  A.SetSize(3, 3);
  A.Put(1, 0, 1.0);
  A.Put(2, 1, 1.0);
  const TVec b = Vector({1, 0, 0});
  TVec x = Vector({0.25, 0, 0});
  try {
    A.Gmres(b, x);
    FAIL() << "expected a floating-point error";
  } catch (const FloatingPointError& e) {
    EXPECT_EQ(e.kind(), FpErrorKind::DivisionByZero);
  }
  EXPECT_EQ(x.Values, (std::vector<double>{0.25, 0, 0}));
}

TEST_F(GmresTest, NonFiniteInputRaisesATypedErrorAndKeepsX) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    int index;
    double value;
    bool inA;
  };
  const Case cases[] = {{"NaN in A", 12, nan, true},  {"Inf in A", 3, inf, true},  {"-Inf on A's diagonal", 0, -inf, true},
                        {"NaN in b", 2, nan, false},  {"Inf in b", 4, inf, false}};
  for (const Case& c : cases) {
    auto [A, b] = DemoLike(5, 11);
    (c.inA ? A.Values : b.Values)[c.index] = c.value;
    TVec x = Vector({1, 2, 3, 4, 5});
    const TVec before = x;
    EXPECT_THROW(A.Gmres(b, x), FloatingPointError) << c.what;
    EXPECT_EQ(x, before) << c.what;
    EXPECT_EQ(hostdev::LiveBytes(), 0u) << c.what;
  }
}

TEST_F(GmresTest, MismatchedSizesAreRejectedBeforeDeviceWork) {
  auto [A, b] = DemoLike(4, 1);
  TVec shortX;
  shortX.SetSize(3);
  TMtx wide;
  wide.SetSize(4, 5);
  TMtx tall;
  tall.SetSize(5, 4);
  TVec x;
  x.SetSize(4);
  EXPECT_THROW(A.Gmres(b, shortX), std::invalid_argument);
  EXPECT_THROW(wide.Gmres(b, x), std::invalid_argument);
  EXPECT_THROW(tall.Gmres(b, x), std::invalid_argument);
  EXPECT_EQ(hostdev::TotalCalls(), 0u);
}

TEST_F(GmresTest, OrderZeroReturnsAtOnce) {
  TMtx A;
  TVec b, x;
  x.SetSize(2);
  EXPECT_EQ(A.Gmres(b, x), 0);
  EXPECT_EQ(x.Values, (std::vector<double>{0, 0}));
  EXPECT_EQ(hostdev::TotalCalls(), 0u);
}

TEST_F(GmresTest, LongerXOnlyItsFirstNValuesAreUsed) {
  auto [A, b] = DemoLike(6, 21);
  TVec x;
  x.SetSize(8);
  x.Put(6, -7.0);
  x.Put(7, 8.0);
  EXPECT_EQ(A.Gmres(b, x), 0);
  EXPECT_EQ(x.Count, 8);
  EXPECT_EQ(x.Get(6), -7.0);
  EXPECT_EQ(x.Get(7), 8.0);
  EXPECT_LT(RelativeResidual(A, b, std::vector<double>(x.Values.begin(), x.Values.begin() + 6)), 1e-7);
}

TEST_F(GmresTest, EveryFailingDeviceCallBecomesADeviceError) {
  auto [A, b] = DemoLike(10, 42);
  TVec x;
  x.SetSize(10);
  x.Put(0, 0.125);
  const TVec before = x;
  struct Sweep {
    Entry entry;
    int code;
  };
  const Sweep sweeps[] = {
      {Entry::cudaMalloc, cudaErrorMemoryAllocation},   {Entry::cublasSetVector, CUBLAS_STATUS_MAPPING_ERROR},
      {Entry::cublasGetVector, CUBLAS_STATUS_MAPPING_ERROR}, {Entry::cublasDnrm2_v2, CUBLAS_STATUS_EXECUTION_FAILED},
      {Entry::cublasDdot_v2, CUBLAS_STATUS_EXECUTION_FAILED},   {Entry::cublasDscal_v2, CUBLAS_STATUS_EXECUTION_FAILED},
      {Entry::cublasDaxpy_v2, CUBLAS_STATUS_EXECUTION_FAILED},  {Entry::cublasDcopy_v2, CUBLAS_STATUS_EXECUTION_FAILED},
      {Entry::cublasDgemv_v2, CUBLAS_STATUS_EXECUTION_FAILED},  {Entry::cublasDtrsv_v2, CUBLAS_STATUS_EXECUTION_FAILED},
  };
  std::uint64_t counts[static_cast<int>(Entry::Count_)] = {};
  hostdev::ResetCounters();
  {
    TVec probe = x;
    A.Gmres(b, probe);
  }
  for (int e = 0; e < static_cast<int>(Entry::Count_); ++e) counts[e] = hostdev::Calls(static_cast<Entry>(e));
  int swept = 0;
  for (const Sweep& s : sweeps) {
    const std::uint64_t calls = counts[static_cast<int>(s.entry)];
    EXPECT_GT(calls, 0u) << hostdev::EntryName(s.entry);
    for (std::uint64_t k = 1; k <= calls; ++k) {
      hostdev::FailCall(s.entry, k, s.code);
      EXPECT_THROW(A.Gmres(b, x), DeviceError) << hostdev::EntryName(s.entry) << " call " << k;
      hostdev::ClearFault();
      EXPECT_EQ(hostdev::LiveBytes(), 0u) << hostdev::EntryName(s.entry) << " call " << k;
      EXPECT_EQ(x, before) << hostdev::EntryName(s.entry) << " call " << k;
      ++swept;
    }
  }
  EXPECT_GT(swept, 100);
  EXPECT_EQ(A.Gmres(b, x), 0);  // and the device works again
}

TEST(GivensRotationTest, Branches) {
  const double r = 1 / std::sqrt(2.0);
  struct Case {
    double a, b, sine, cosine;
  };
  const Case cases[] = {
      {3.0, 0.0, 0.0, 1.0},  {0.0, -0.0, 0.0, 1.0},  // b = 0: no division
      {0.0, 2.0, 1.0, 0.0},  {-0.0, 2.0, 1.0, -0.0},  // a = 0: cosine signed as a/b
      {0.0, -2.0, 1.0, -0.0},
      {2.0, 2.0, r, r},      {2.0, -2.0, -r, r},      // |a| = |b|: sine takes the sign of b/a
      {3.0, 4.0, 0.8, 0.6},  {4.0, 3.0, 0.6, 0.8},
  };
  for (const Case& c : cases) {
    double sine = std::nan(""), cosine = std::nan("");
    GivensRotation(sine, cosine, c.a, c.b);
    EXPECT_DOUBLE_EQ(sine, c.sine) << c.a << ", " << c.b;
    EXPECT_DOUBLE_EQ(cosine, c.cosine) << c.a << ", " << c.b;
    EXPECT_EQ(std::signbit(cosine), std::signbit(c.cosine)) << c.a << ", " << c.b;
    EXPECT_NEAR(-sine * c.a + cosine * c.b, 0.0, 1e-15);  // the rotation zeroes b
  }
}

// The complex rotation on hand-made cases: zero entries, a purely imaginary a, and magnitudes at
// both ends of the double range, where forming |a|^2 + |b|^2 would overflow or underflow.
TEST(GivensRotationTest, Complex) {
  using C = std::complex<double>;
  const double r = 1 / std::sqrt(2.0);
  const double nan = std::nan("");
  struct Case {
    C a, b;
    double cosine;
    C sine;  // NaN parts: checked only through the rotation's properties
  };
  const Case cases[] = {
      {C(0, 0), C(3, 4), 0.0, C(1, 0)},            // a = 0: the rotation swaps, r = b
      {C(0, 0), C(0, 0), 0.0, C(1, 0)},            // both zero: no division
      {C(3, 4), C(0, 0), 1.0, C(0, 0)},            // b = 0: the identity
      {C(3, 0), C(4, 0), 0.6, C(0.8, 0)},          // real data: the real rotation's c and s
      {C(0, 3), C(4, 0), 0.6, C(0, 0.8)},          // s carries a's phase: r = 5i
      {C(1e300, 1e300), C(1e300, -1e300), r, C(0, r)},     // huge: |a|^2 would overflow
      {C(1e-300, 1e-300), C(1e-300, -1e-300), r, C(0, r)},  // tiny: |a|^2 would underflow
      {C(1e300, 0), C(0, 1e-300), 1.0, C(0, 0)},   // far apart: s underflows to 0, harmlessly
      {C(0, 1e-300), C(-1e300, 0), 0.0, C(nan, nan)},
      {C(-1e308, 0.5e308), C(0.5e308, 0.8e308), nan, C(nan, nan)},  // ||(a, b)|| near the top of the range
  };
  for (const Case& c : cases) {
    C sine(nan, nan);
    double cosine = nan;
    GivensRotation(sine, cosine, c.a, c.b);
    const std::string where = "a = " + std::to_string(c.a.real()) + "+" + std::to_string(c.a.imag()) + "i";
    const double norm = std::hypot(std::abs(c.a), std::abs(c.b));
    ASSERT_TRUE(std::isfinite(cosine) && std::isfinite(sine.real()) && std::isfinite(sine.imag())) << where;
    EXPECT_GE(cosine, 0.0) << where;
    EXPECT_NEAR(cosine * cosine + std::norm(sine), 1.0, 4e-16) << where;  // unitary
    if (!std::isnan(c.cosine)) {
      EXPECT_NEAR(cosine, c.cosine, 1e-15) << where;
    }
    if (!std::isnan(c.sine.real())) {
      EXPECT_NEAR(sine.real(), c.sine.real(), 1e-15) << where;
      EXPECT_NEAR(sine.imag(), c.sine.imag(), 1e-15) << where;
    }
    if (norm == 0.0) continue;
    // the rotation zeroes b and keeps the norm in r, relative to ||(a, b)|| (scaled first, so
    // that the check itself stays in range)
    const C a = c.a / norm, b = c.b / norm;
    EXPECT_LT(std::abs(-std::conj(sine) * a + cosine * b), 4e-16) << where;
    EXPECT_NEAR(std::abs(cosine * a + sine * b), 1.0, 4e-16) << where;
  }
}

}  // namespace
}  // namespace gpugmres
