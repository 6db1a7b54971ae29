// The solver with settings: validation, restarts, both orthogonalizations, the call budget, the
// memory check and the progress monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/blas.h"
#include "device/cuda_api.h"
#include "linalg/device_buffer.h"
#include "device/device_error.h"
#include "linalg/fp_error.h"
#include "linalg/gmres.h"
#include "linalg/settings.h"
#include "device/host/host_device_faults.h"
#include "device_fixture.h"
#include "systems.h"

namespace gpugmres {
namespace {

using hostdev::Entry;
using testing::DemoLike;
using testing::RelativeResidual;

constexpr Orthogonalization kMgs = Orthogonalization::ModifiedGramSchmidt;
constexpr Orthogonalization kCgs2 = Orthogonalization::ClassicalTwice;
constexpr Orthogonalization kDcgs2 = Orthogonalization::DelayedClassicalTwice;

using GmresSettingsTest = testing::HostDeviceTest;

TEST_F(GmresSettingsTest, BadSettingsAreRejectedByNameBeforeDeviceWork) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    GmresSettings settings;
    const char* names;
  };
  auto with = [](auto edit) {
    GmresSettings s;
    edit(s);
    return s;
  };
  const Case cases[] = {
      {with([](GmresSettings& s) { s.restart = 0; }), "restart"},
      {with([](GmresSettings& s) { s.restart = -3; }), "restart"},
      {with([](GmresSettings& s) { s.restart = 9; }), "restart"},  // n = 8
      {with([](GmresSettings& s) { s.tolerance = 0.0; }), "tolerance"},
      {with([](GmresSettings& s) { s.tolerance = -1e-7; }), "tolerance"},
      {with([nan](GmresSettings& s) { s.tolerance = nan; }), "tolerance"},
      {with([inf](GmresSettings& s) { s.tolerance = inf; }), "tolerance"},
      {with([](GmresSettings& s) { s.maxCycles = 0; }), "max cycles"},
      {with([](GmresSettings& s) { s.maxCycles = -1; }), "max cycles"},
      {with([](GmresSettings& s) { s.absoluteTolerance = -1e-9; }), "absolute tolerance"},
      {with([nan](GmresSettings& s) { s.absoluteTolerance = nan; }), "absolute tolerance"},
      {with([](GmresSettings& s) { s.tolerance = 0.0, s.absoluteTolerance = 0.0; }), "tolerance: 0 needs"},
      {with([](GmresSettings& s) { s.maxSteps = -1; }), "max steps"},
      {with([](GmresSettings& s) { s.onSingularTriangle = static_cast<SingularTriangle>(5); }), "singular triangle"},
      {with([](GmresSettings& s) { s.ortho = static_cast<Orthogonalization>(7); }), "orthogonalization"},
  };
  auto [A, b] = DemoLike(8, 3);
  for (const Case& c : cases) {
    TVec x;
    x.SetSize(8);
    try {
      Gmres(A, b, x, nullptr, c.settings);
      ADD_FAILURE() << "accepted: " << c.names;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(hostdev::TotalCalls(), 0u);
  EXPECT_THROW(ParseOrthogonalization("gram"), std::invalid_argument);
  EXPECT_EQ(ParseOrthogonalization(OrthogonalizationName(kCgs2)), kCgs2);
  EXPECT_EQ(ParseOrthogonalization(OrthogonalizationName(kMgs)), kMgs);
  EXPECT_EQ(ParseOrthogonalization(OrthogonalizationName(kDcgs2)), kDcgs2);
}

// The settings' table: each value's text reads back as the same value (the ranks compare those
// texts, and the report prints them), and a text that is no value is refused naming the setting.
TEST(SettingsTable, TextsReadBackAndBadTextsAreNamed) {
  GmresSettings changed;
  changed.restart = 7;
  changed.tolerance = 0.1;  // no short decimal in binary: the shortest text must still read back
  changed.maxCycles = 3;
  changed.ortho = kCgs2;
  for (const SettingEntry& e : SolverSettings()) {
    SCOPED_TRACE(e.name);
    for (const GmresSettings& s : {GmresSettings{}, changed}) {
      GmresSettings read;
      e.parse(read, e.text(s));
      EXPECT_EQ(e.text(read), e.text(s));
      EXPECT_EQ(e.check(read, 8), "");
    }
    EXPECT_NE(e.text(changed), e.Default());
    GmresSettings read;
    try {
      e.parse(read, "1x");
      ADD_FAILURE() << "accepted 1x";
    } catch (const std::invalid_argument& err) {
      EXPECT_NE(std::string(err.what()).find(e.name == std::string("ortho") ? "orthogonalization" : e.name),
                std::string::npos)
          << err.what();
    }
  }
  EXPECT_EQ(FindSetting("max_cycles"), FindSetting("max-cycles"));
}

// Short restarts need several cycles and still reach the tolerance, with the true residual
// below it, for both orthogonalizations; m = 1 is the shortest.
TEST_F(GmresSettingsTest, ShortRestartsConverge) {
  auto [A, b] = DemoLike(40, 17);
  GmresReport whole;
  TVec x0;
  x0.SetSize(40);
  ASSERT_EQ(Gmres(A, b, x0, &whole), 0);
  ASSERT_GE(whole.steps, 3);
  for (Orthogonalization ortho : {kMgs, kCgs2, kDcgs2}) {
    for (std::int64_t m : {1, 2, whole.steps - 1}) {
      TVec x;
      x.SetSize(40);
      GmresSettings settings;
      settings.restart = m;
      settings.ortho = ortho;
      settings.maxCycles = 200;
      GmresReport report;
      const std::string where = std::string(OrthogonalizationName(ortho)) + " m=" + std::to_string(m);
      ASSERT_EQ(Gmres(A, b, x, &report, settings), 0) << where;
      EXPECT_GE(report.cycles, 2) << where;
      EXPECT_EQ(report.restart, m);
      EXPECT_LT(RelativeResidual(A, b, x.Values), Tol) << where;
      // no cycle takes more than m steps
      EXPECT_LE(report.steps, report.cycles * m) << where;
      EXPECT_EQ(report.cycleResiduals.size(), static_cast<std::size_t>(report.cycles)) << where;
    }
  }
}

TEST_F(GmresSettingsTest, ALooserToleranceStopsEarlier) {
  auto [A, b] = DemoLike(30, 4);
  GmresReport tight, loose;
  TVec x1, x2;
  x1.SetSize(30);
  x2.SetSize(30);
  GmresSettings settings;
  settings.tolerance = 1e-3;
  ASSERT_EQ(Gmres(A, b, x1, &tight), 0);
  ASSERT_EQ(Gmres(A, b, x2, &loose, settings), 0);
  EXPECT_LT(loose.steps, tight.steps);
  EXPECT_LT(loose.trueResidual, 1e-3);
  EXPECT_GT(loose.trueResidual, Tol);
}

// The solve stops at the first step whose estimate meets max(atol, rtol*||b||), whichever of the
// two is larger, and the true residual of its x meets the same bound.
TEST_F(GmresSettingsTest, StoppingRuleIsTheLargerOfTheAbsoluteAndRelativeBounds) {
  auto [A, b] = DemoLike(30, 4);
  double bnorm = 0;
  for (double v : b.Values) bnorm += v * v;
  bnorm = std::sqrt(bnorm);
  struct Case {
    const char* name;
    double rtol, atol;  // atol in units of ||b||
  };
  const Case cases[] = {
      {"relative alone", 1e-6, 0.0},
      {"absolute alone", 0.0, 1e-6},
      {"absolute the larger", 1e-12, 1e-4},
      {"relative the larger", 1e-4, 1e-12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GmresSettings settings;
    settings.tolerance = c.rtol;
    settings.absoluteTolerance = c.atol * bnorm;
    TVec x;
    x.SetSize(30);
    GmresReport report;
    ASSERT_EQ(Gmres(A, b, x, &report, settings), 0);
    const double bound = std::max(c.rtol, c.atol);
    EXPECT_EQ(report.stop, GmresStop::Converged);
    EXPECT_LT(RelativeResidual(A, b, x.Values), bound);
    ASSERT_GE(report.steps, 2);
    EXPECT_LT(report.estimates.back(), bound);
    EXPECT_GE(report.estimates[report.estimates.size() - 2], bound) << "a step past the bound was taken";
  }
  // an absolute tolerance above ||b - A*x0||, infinity included, ends the solve at its start with x0
  for (const double rtol : {1e-7, 0.0}) {
    for (const double atol : {1e300, std::numeric_limits<double>::infinity()}) {
      GmresSettings huge;
      huge.tolerance = rtol;
      huge.absoluteTolerance = atol;
      TVec x;
      x.SetSize(30);
      for (int i = 0; i < 30; ++i) x.Values[static_cast<std::size_t>(i)] = 0.5 * i;
      const std::vector<double> x0 = x.Values;
      GmresReport report;
      EXPECT_EQ(Gmres(A, b, x, &report, huge), 0) << rtol << " " << atol;
      EXPECT_EQ(report.steps, 0);
      EXPECT_EQ(report.stop, GmresStop::Converged);
      EXPECT_EQ(x.Values, x0);
    }
  }
}

// A residual exactly at the bound meets it only when the test is inclusive.
TEST_F(GmresSettingsTest, InclusiveTestAcceptsAResidualAtTheBound) {
  const TMtx A = testing::Matrix(2, 2, {2, 0, 0, 3});
  const TVec b = testing::Vector({1, 0});
  for (const bool inclusive : {false, true}) {
    GmresSettings settings;
    settings.tolerance = 1.0;  // ||b - A*0|| / ||b|| = 1
    settings.inclusive = inclusive;
    TVec x = testing::Vector({0, 0});
    GmresReport report;
    EXPECT_EQ(Gmres(A, b, x, &report, settings), 0);
    EXPECT_EQ(report.steps, inclusive ? 0 : 1) << inclusive;
  }
}

// maxSteps ends the solve after that many Arnoldi steps in all, in the middle of a cycle: the
// cycle's steps so far update x, whose true residual is reported.
TEST_F(GmresSettingsTest, StepLimitEndsTheSolveMidCycle) {
  auto [A, b] = DemoLike(40, 17);
  GmresSettings settings;
  settings.restart = 3;
  settings.tolerance = 1e-14;
  settings.maxSteps = 5;
  TVec x;
  x.SetSize(40);
  GmresReport report;
  EXPECT_EQ(Gmres(A, b, x, &report, settings), 1);
  EXPECT_EQ(report.stop, GmresStop::StepsRanOut);
  EXPECT_NE(report.reason.find("the 5 steps ran out"), std::string::npos) << report.reason;
  EXPECT_EQ(report.steps, 5);
  EXPECT_EQ(report.cycles, 2);
  EXPECT_FALSE(report.converged);
  EXPECT_NEAR(report.trueResidual, RelativeResidual(A, b, x.Values), 1e-12);
  EXPECT_EQ(report.cycleResiduals.back(), report.trueResidual);
  EXPECT_LT(report.trueResidual, report.cycleResiduals.front()) << "the second cycle's two steps were used";
  // a limit the solve does not reach changes nothing
  settings.tolerance = 1e-7;
  settings.maxSteps = 1000;
  TVec y;
  y.SetSize(40);
  TVec z;
  z.SetSize(40);
  EXPECT_EQ(Gmres(A, b, y, nullptr, settings), 0);
  settings.maxSteps = 0;
  EXPECT_EQ(Gmres(A, b, z, nullptr, settings), 0);
  EXPECT_EQ(y, z);
}

// With SingularTriangle::ReturnBest a zero on R's diagonal after steps that reduce nothing ends
// the solve unconverged with the iterate of the steps before it; the default raises with x
// unchanged.
TEST_F(GmresSettingsTest, SingularTriangleReturnsTheIterateBeforeTheZero) {
  struct Case {
    const char* name;
    TMtx A;
    TVec b, x0;
    const char* zero;            // the diagonal entry named
    std::vector<double> expect;  // the returned x
    int cycles;
  };
  // [[1 0 0] [1 0 0] [0 0 3]], b = e_0: A*v_0 = e_0 + e_1, then A*e_1 = 0, so R[1, 1] = 0 at the
  // second step; the one step before it minimises ||e_0 - t*(e_0 + e_1)||: x = e_0 / 2. That
  // step reduced the residual, so a second cycle starts from there, and its first step reduces
  // nothing before the same zero.
  const Case cases[] = {
      {"zero matrix", testing::Matrix(3, 3, std::vector<double>(9, 0.0)), testing::Vector({1, 2, 3}),
       testing::Vector({0.25, -1, 0}), "R[0, 0] = 0", {0.25, -1, 0}, 1},
      {"zero column", testing::Matrix(3, 3, {1, 1, 0, 0, 0, 0, 0, 0, 3}), testing::Vector({1, 0, 0}),
       testing::Vector({0, 0, 0}), "R[1, 1] = 0", {0.5, 0, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVec x = c.x0;
    EXPECT_THROW(Gmres(c.A, c.b, x, nullptr), FloatingPointError);
    EXPECT_EQ(x, c.x0);
    GmresSettings settings;
    settings.onSingularTriangle = SingularTriangle::ReturnBest;
    GmresReport report;
    EXPECT_EQ(Gmres(c.A, c.b, x, &report, settings), 1);
    EXPECT_EQ(report.stop, GmresStop::SingularTriangle);
    EXPECT_FALSE(report.converged);
    EXPECT_EQ(report.cycles, c.cycles);
    EXPECT_NE(report.reason.find(c.zero), std::string::npos) << report.reason;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(x.Get(i), c.expect[i], 1e-15);
    EXPECT_NEAR(report.trueResidual, RelativeResidual(c.A, c.b, x.Values), 1e-15);
  }
}

// x0 = M^-1 b, here b itself (no preconditioner): whatever x holds on entry is not used.
TEST_F(GmresSettingsTest, StartFromBIgnoresX) {
  auto [A, b] = DemoLike(12, 3);
  GmresSettings settings;
  settings.startFromMb = true;
  TVec x = testing::Vector(std::vector<double>(12, 1e200));
  GmresReport report;
  EXPECT_EQ(Gmres(A, b, x, &report, settings), 0);
  EXPECT_NEAR(report.initialResidual, RelativeResidual(A, b, b.Values), 1e-12);
  EXPECT_LT(RelativeResidual(A, b, x.Values), Tol);
}

// The cycle monitor sees the iterate after each cycle's update: as many calls as cycles, the last
// one the returned x, each with the true residual the report lists for that cycle. Its exception
// ends the solve with x unchanged.
TEST_F(GmresSettingsTest, CycleMonitorSeesEachCyclesIterate) {
  auto [A, b] = DemoLike(20, 9);
  std::vector<std::vector<double>> iterates;
  std::vector<GmresProgress> seen;
  GmresSettings settings;
  settings.restart = 3;
  settings.maxCycles = 50;
  settings.cycleMonitor = [&](const double* x, const GmresProgress& p) {
    iterates.emplace_back(x, x + 20);
    seen.push_back(p);
  };
  TVec x;
  x.SetSize(20);
  GmresReport report;
  ASSERT_EQ(Gmres(A, b, x, &report, settings), 0);
  ASSERT_GE(report.cycles, 2);
  ASSERT_EQ(iterates.size(), static_cast<std::size_t>(report.cycles));
  ASSERT_EQ(report.cycleResiduals.size(), iterates.size());
  EXPECT_EQ(iterates.back(), x.Values);
  for (std::size_t c = 0; c < iterates.size(); ++c) {
    EXPECT_EQ(seen[c].cycle, static_cast<int>(c + 1));
    // to the rounding of b - A*x, about 1e-16 * ||A|| * ||x|| / ||b||
    EXPECT_NEAR(RelativeResidual(A, b, iterates[c]), report.cycleResiduals[c], 1e-6 * report.cycleResiduals[c] + 1e-13);
  }
  EXPECT_EQ(seen.back().steps, report.steps);

  struct Stop {};
  settings.cycleMonitor = [](const double*, const GmresProgress& p) {
    if (p.cycle == 2) throw Stop{};
  };
  TVec y = testing::Vector(std::vector<double>(20, 0.5));
  EXPECT_THROW(Gmres(A, b, y, nullptr, settings), Stop);
  EXPECT_EQ(y.Values, std::vector<double>(20, 0.5));
}

TEST_F(GmresSettingsTest, OrthogonalizationsAgreeOnTheDemoFamily) {
  for (int n : {2, 10, 60}) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      auto [A, b] = DemoLike(n, seed);
      TVec xm;
      xm.SetSize(n);
      GmresReport rm;
      ASSERT_EQ(Gmres(A, b, xm, &rm), 0);
      for (Orthogonalization ortho : {kCgs2, kDcgs2}) {
        const std::string where = std::string(OrthogonalizationName(ortho)) + " n=" + std::to_string(n) +
                                  " seed=" + std::to_string(seed);
        TVec xc;
        xc.SetSize(n);
        GmresReport rc;
        GmresSettings settings;
        settings.ortho = ortho;
        ASSERT_EQ(Gmres(A, b, xc, &rc, settings), 0) << where;
        EXPECT_EQ(rm.steps, rc.steps) << where;
        double diff = 0, scale = 0;
        for (int i = 0; i < n; ++i) {
          diff = std::max(diff, std::fabs(xm.Get(i) - xc.Get(i)));
          scale = std::max(scale, std::fabs(xm.Get(i)));
        }
        EXPECT_LE(diff, 1e-12 * scale) << where;
      }
    }
  }
}

// Per Arnoldi step, classical Gram-Schmidt twice makes the same number of launches and round
// trips whatever the step; modified Gram-Schmidt makes more with every basis vector.
TEST_F(GmresSettingsTest, ClassicalTwiceHasAFixedBudgetPerStep) {
  auto [A, b] = DemoLike(50, 8);
  for (Orthogonalization ortho : {kMgs, kCgs2}) {
    std::vector<CallBudget> after;
    GmresSettings settings;
    settings.ortho = ortho;
    settings.tolerance = 1e-15;  // run many steps
    settings.maxCycles = 1;
    settings.monitor = [&](const GmresProgress&) { after.push_back(ThreadCallBudget()); };
    TVec x;
    x.SetSize(50);
    GmresReport report;
    Gmres(A, b, x, &report, settings);
    ASSERT_GE(after.size(), 10u);
    for (std::size_t j = 2; j < after.size(); ++j) {
      const CallBudget step = after[j] - after[j - 1];
      if (ortho == kCgs2) {
        const CallBudget first = after[1] - after[0];
        EXPECT_EQ(step.launches, first.launches) << "step " << j;
        EXPECT_EQ(step.roundTrips, first.roundTrips) << "step " << j;
        EXPECT_LE(step.launches, 10u);
        EXPECT_LE(step.roundTrips, 3u);
      } else {
        // copy, dot, scale, axpy per basis vector v_0 .. v_j
        const CallBudget previous = after[j - 1] - after[j - 2];
        EXPECT_EQ(step.launches, previous.launches + 4) << "step " << j;
        EXPECT_EQ(step.roundTrips, previous.roundTrips + 1) << "step " << j;
      }
    }
    // the report's budget is what the device was asked for
    std::uint64_t routines = 0;
    for (Entry e : {Entry::cublasDnrm2_v2, Entry::cublasDdot_v2, Entry::cublasDscal_v2, Entry::cublasDaxpy_v2, Entry::cublasDcopy_v2,
                    Entry::cublasDgemv_v2, Entry::cublasDtrsv_v2}) {
      routines += hostdev::Calls(e);
    }
    EXPECT_EQ(report.budget.launches, routines);
    EXPECT_EQ(report.budget.downloads, hostdev::Calls(Entry::cublasGetVector));
    EXPECT_EQ(report.budget.uploads, hostdev::Calls(Entry::cublasSetVector));
    EXPECT_GE(report.budget.bytesUp, 50u * 50u * 8u);  // A went up once at least
    hostdev::ResetCounters();
  }
}

// Device allocations count bytes in 64 bits: 2^31 bytes is beyond the wrapper's 32-bit DevAlloc
// and still a buffer for the solver (the host device maps it without touching it).
TEST_F(GmresSettingsTest, DeviceBuffersPassThe32BitBoundary) {
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(DevAlloc(1 << 28, 8, p), CUBLAS_STATUS_ALLOC_FAILED);  // 2^31 bytes
  EXPECT_EQ(p, reinterpret_cast<void*>(0x1));
  {
    DeviceBuffer big(std::int64_t{1} << 28);
    EXPECT_EQ(hostdev::LiveBytes(), std::size_t{1} << 31);
    const double one = 1.0;
    double back = 0.0;
    Upload(1, &one, big.at((std::int64_t{1} << 28) - 1));  // the last element is addressable
    Download(1, big.at((std::int64_t{1} << 28) - 1), &back);
    EXPECT_EQ(back, 1.0);
  }
  EXPECT_THROW(DeviceBuffer(-1), DeviceMemoryError);
  EXPECT_THROW(DeviceBuffer(std::numeric_limits<std::int64_t>::max()), DeviceMemoryError);
}

// A failed allocation on the host device speaks of host memory and keeps the entry, status and
// bytes for programs.
TEST_F(GmresSettingsTest, FailedAllocationSaysHostMemory) {
  hostdev::FailCall(Entry::cudaMalloc, 1, cudaErrorMemoryAllocation);
  try {
    DeviceBuffer buffer(100);
    ADD_FAILURE() << "allocated";
  } catch (const DeviceMemoryError& e) {
    EXPECT_STREQ(e.what(), "host device: cudaMalloc could not allocate 800 bytes of host memory");
    EXPECT_EQ(e.entry(), "cudaMalloc");
    EXPECT_EQ(e.status(), CUBLAS_STATUS_ALLOC_FAILED);
    EXPECT_EQ(e.bytes(), 800u);
  }
}

// A solve that cannot fit the device fails before allocating anything, naming the bytes it
// needs and suggesting a shorter restart; with that restart it fits.
TEST_F(GmresSettingsTest, MemoryIsCheckedBeforeAllocation) {
  const int n = 200;
  auto [A, b] = DemoLike(n, 5);
  const GmresMemory full = GmresDeviceBytes(n, n, n, false);
  const GmresMemory short10 = GmresDeviceBytes(n, n, 10, false);
  EXPECT_EQ(full.matrix, 8u * n * n);
  EXPECT_EQ(full.basis, 8u * n * (n + 1));
  hostdev::SetCapacity((full.total() + short10.total()) / 2);
  TVec x;
  x.SetSize(n);
  const TVec before = x;
  try {
    Gmres(A, b, x, nullptr);
    ADD_FAILURE() << "a solve beyond the device's memory was started";
  } catch (const DeviceMemoryError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(std::to_string(full.total()) + " bytes"), std::string::npos) << what;
    EXPECT_NE(what.find("host device: GMRES needs"), std::string::npos) << what;
    EXPECT_NE(what.find("of host memory"), std::string::npos) << what;
    EXPECT_NE(what.find("restart"), std::string::npos) << what;
    EXPECT_EQ(e.bytes(), full.total());
  }
  EXPECT_EQ(hostdev::Calls(Entry::cudaMalloc), 0u);
  EXPECT_EQ(x, before);
  GmresSettings settings;
  settings.restart = 10;
  settings.maxCycles = 50;
  EXPECT_EQ(Gmres(A, b, x, nullptr, settings), 0);
}

// The memory check counts what a solve allocates: its peak on the device is the count, less the
// coefficients that classical Gram-Schmidt keeps there (one column of m+1, two when delayed).
TEST_F(GmresSettingsTest, MemoryCountMatchesThePeakOfASolve) {
  const int n = 120;
  auto [A, b] = DemoLike(n, 7);
  for (const Orthogonalization ortho : {Orthogonalization::ModifiedGramSchmidt, Orthogonalization::ClassicalTwice,
                                        Orthogonalization::DelayedClassicalTwice}) {
    GmresSettings settings;
    settings.restart = 6;  // full cycles: each update uses all m columns
    settings.maxCycles = 2;
    settings.ortho = ortho;
    TVec x;
    x.SetSize(n);
    hostdev::ResetPeak();
    Gmres(A, b, x, nullptr, settings);
    const std::uint64_t count = GmresDeviceBytes(n, n, 6, false).total();
    const std::uint64_t unused = ortho == Orthogonalization::DelayedClassicalTwice ? 0
                                 : ortho == Orthogonalization::ClassicalTwice       ? 8 * (6 + 1)
                                                                                    : 8 * 2 * (6 + 1);
    EXPECT_EQ(hostdev::PeakBytes(), count - unused) << OrthogonalizationName(ortho);
  }
}

TEST_F(GmresSettingsTest, MonitorSeesEveryStepAndItsExceptionPassesThrough) {
  auto [A, b] = DemoLike(20, 9);
  std::vector<GmresProgress> seen;
  GmresSettings settings;
  settings.restart = 4;
  settings.monitor = [&](const GmresProgress& p) { seen.push_back(p); };
  TVec x;
  x.SetSize(20);
  GmresReport report;
  ASSERT_EQ(Gmres(A, b, x, &report, settings), 0);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(report.steps));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].steps, static_cast<int>(i + 1));
    EXPECT_EQ(seen[i].estimate, report.estimates[i]);
    EXPECT_GE(seen[i].step, 1);
    EXPECT_LE(seen[i].step, 4);
  }
  EXPECT_EQ(seen.back().cycle, report.cycles);

  struct Stop {};
  settings.monitor = [](const GmresProgress& p) {
    if (p.steps == 3) throw Stop{};
  };
  TVec y;
  y.SetSize(20);
  y.Put(0, 0.5);
  const TVec before = y;
  EXPECT_THROW(Gmres(A, b, y, nullptr, settings), Stop);
  EXPECT_EQ(y, before);
}

}  // namespace
}  // namespace gpugmres
