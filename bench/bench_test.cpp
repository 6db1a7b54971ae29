// The benchmark's own parts against the solver: the CBLAS yardstick takes the solver's steps,
// the Eigen peer runs unpreconditioned GMRES, the wrapper layer counts the bytes the model
// charges, and single-step budgets are read correctly across cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bench_system.h"
#include "cublas_wrap.h"
#include "device_buffer.h"
#include "eigen_peer.h"
#include "gmres.h"
#include "model.h"
#include "reference_gmres.h"

namespace gpugmres::bench {
namespace {

constexpr Orthogonalization kMgs = Orthogonalization::ModifiedGramSchmidt;
constexpr Orthogonalization kCgs2 = Orthogonalization::ClassicalTwice;

struct YardstickCase {
  Family family;
  int requested;
  std::int64_t restart;  // 0: n
  Orthogonalization ortho;
};

// The yardstick claims the solver's step sequence: same steps, same iterate, for both
// orthogonalizations, full and short restarts (several cycles), both families.
TEST(ReferenceGmres, TakesTheSolversStepsToTheSameIterate) {
  const YardstickCase cases[] = {
      {Family::Demo, 40, 0, kMgs},   {Family::Demo, 40, 0, kCgs2},
      {Family::Demo, 60, 3, kMgs},   {Family::ConvectionDiffusion, 100, 0, kCgs2},
      {Family::ConvectionDiffusion, 64, 12, kMgs}, {Family::ConvectionDiffusion, 64, 12, kCgs2},
  };
  for (const YardstickCase& c : cases) {
    const BenchSystem bs = BuildSystem(c.family, c.requested, 5, 2.0);
    const std::int64_t m = c.restart == 0 ? bs.n : c.restart;
    GmresSettings settings;
    settings.restart = m;
    settings.ortho = c.ortho;
    TVec x;
    x.SetSize(bs.n);
    GmresReport report;
    ASSERT_EQ(Gmres(bs.s.A, bs.s.b, x, &report, settings), 0);
    ReferenceGmres ref(bs.n, m, c.ortho);
    std::vector<double> xr;
    const std::string what = std::string(FamilyName(c.family)) + " n=" + std::to_string(bs.n) +
                             " m=" + std::to_string(m) + " " + OrthogonalizationName(c.ortho);
    EXPECT_EQ(ref.Solve(bs.s.A, bs.s.b, xr), report.steps) << what;
    if (c.restart != 0) {
      EXPECT_GT(report.cycles, 1) << what << ": the case should restart";
    }
    ASSERT_EQ(xr.size(), x.Values.size());
    for (int i = 0; i < bs.n; ++i) ASSERT_NEAR(xr[i], x.Values[i], 1e-12 * std::fabs(x.Values[i])) << what << " x[" << i << "]";
  }
}

// Without a preconditioner GMRES needs one step per distinct eigenvalue of diag(1 .. 8); with
// Eigen's default diagonal one it would need a single step.
TEST(EigenGmres, RunsUnpreconditionedWithTheGivenRestartAndTolerance) {
  TMtx D;
  D.SetSize(8, 8);
  TVec b;
  b.SetSize(8);
  for (int i = 0; i < 8; ++i) {
    D.Put(i, i, i + 1.0);
    b.Values[i] = 1.0;
  }
  EigenGmres diag(D, 8, 1e-10, 100);
  std::vector<double> x;
  EXPECT_TRUE(diag.Solve(b, x));
  EXPECT_EQ(diag.Iterations(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(x[i], 1.0 / (i + 1), 1e-9);

  // On the convection-diffusion family it stops at our tolerance within a step or two of ours.
  const BenchSystem bs = BuildSystem(Family::ConvectionDiffusion, 144, 1, kDefaultPeclet);
  EigenGmres peer(bs.s.A, bs.n, Tol, MaxCycles * bs.n);
  ASSERT_TRUE(peer.Solve(bs.s.b, x));
  EXPECT_LT(peer.Estimate(), Tol);
  TVec ours;
  ours.SetSize(bs.n);
  GmresReport report;
  ASSERT_EQ(Gmres(bs.s.A, bs.s.b, ours, &report), 0);
  EXPECT_NEAR(peer.Iterations(), report.steps, 2);
  double err = 0;
  for (double v : x) err = std::max(err, std::fabs(v - 1.0));
  EXPECT_LT(err, 1e-4);
  EXPECT_EQ(EigenThreads(), 1);
}

// The bytes the model charges: 8 per element of each vector operand and of the matrix.
TEST(CallBudget, CountsTheBytesEachRoutineTouches) {
  constexpr int m = 30, n = 20;
  DeviceBuffer A(std::int64_t{m} * n), x(n), y(m);
  std::vector<double> ones(m * n, 1.0);
  Upload(m * n, ones.data(), A.at());
  Upload(n, ones.data(), x.at());
  Upload(m, ones.data(), y.at());
  struct Call {
    const char* name;
    std::function<void()> run;
    std::uint64_t elements;
    std::uint64_t roundTrips;
  };
  const std::vector<Call> calls = {
      {"Dgemv N", [&] { Dgemv('N', m, n, 1.0, A.at(), m, x.at(), 1, 0.0, y.at(), 1); }, m * n + m + n, 0},
      {"Dgemv T", [&] { Dgemv('T', m, n, 1.0, A.at(), m, y.at(), 1, 1.0, x.at(), 1); }, m * n + m + n, 0},
      {"Ddot", [&] { (void)Ddot(n, x.at(), 1, y.at(), 1); }, 2 * n, 1},
      {"Dnrm2", [&] { (void)Dnrm2(m, y.at(), 1); }, m, 1},
      {"Daxpy", [&] { Daxpy(n, 2.0, x.at(), 1, y.at(), 1); }, 2 * n, 0},
      {"Dcopy", [&] { Dcopy(n, x.at(), 1, y.at(), 1); }, 2 * n, 0},
      {"Dscal", [&] { Dscal(m, 0.5, y.at(), 1); }, m, 0},
      {"Dtrsv", [&] { Dtrsv('U', 'N', 'N', n, A.at(), m, x.at(), 1); }, n * (n + 1) / 2 + n, 0},
  };
  for (const Call& c : calls) {
    const CallBudget before = ThreadCallBudget();
    c.run();
    const CallBudget d = ThreadCallBudget() - before;
    EXPECT_EQ(d.launches, 1u) << c.name;
    EXPECT_EQ(d.roundTrips, c.roundTrips) << c.name;
    EXPECT_EQ(d.bytesTouched, 8 * c.elements) << c.name;
    EXPECT_EQ(d.bytesUp + d.bytesDown, 0u) << c.name;
  }
  // the model charges the touched bytes at the memory bandwidth and nothing else for them
  CallBudget touched;
  touched.bytesTouched = 1555000000;
  EXPECT_DOUBLE_EQ(Model(touched).Total(), 1e-3);
}

// Single steps are read between reports of the same cycle: with m = 5 and three cycles, steps
// 2 .. 5 of each cycle, 12 in all. Modified Gram-Schmidt's step j makes 4(j+1) + 5 launches and
// j + 2 round trips; classical Gram-Schmidt twice makes 9 and 3 at every step.
TEST(StepRecorder, ReadsSingleStepsWithinCycles) {
  const BenchSystem bs = BuildSystem(Family::Demo, 40, 8, kDefaultPeclet);
  for (Orthogonalization ortho : {kMgs, kCgs2}) {
    StepRecorder recorder;
    GmresSettings settings;
    settings.ortho = ortho;
    settings.restart = 5;
    settings.maxCycles = 3;
    settings.tolerance = 1e-300;  // runs every step of every cycle
    settings.monitor = recorder.Monitor();
    TVec x;
    x.SetSize(bs.n);
    GmresReport report;
    Gmres(bs.s.A, bs.s.b, x, &report, settings);
    ASSERT_EQ(report.steps, 15);
    const StepBudget s = recorder.Steps();
    EXPECT_EQ(s.measured, 12) << OrthogonalizationName(ortho);
    if (ortho == kMgs) {
      EXPECT_EQ(s.minLaunches, 4u * 2 + 5);
      EXPECT_EQ(s.maxLaunches, 4u * 5 + 5);
      EXPECT_EQ(s.minRoundTrips, 3u);
      EXPECT_EQ(s.maxRoundTrips, 6u);
    } else {
      EXPECT_EQ(s.minLaunches, 9u);
      EXPECT_EQ(s.maxLaunches, 9u);
      EXPECT_EQ(s.minRoundTrips, 3u);
      EXPECT_EQ(s.maxRoundTrips, 3u);
    }
  }
}

}  // namespace
}  // namespace gpugmres::bench
