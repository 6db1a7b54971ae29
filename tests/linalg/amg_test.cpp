// Algebraic multigrid: the hierarchy of small Poisson problems against coarse operators worked out
// apart from the code; the cycle on the device as a linear operator (and the exact solve when the
// block is its own coarsest level); the rotating wind that amg solves within a step budget where
// ILU(0) does not; the refusals; the launches of a cycle against the levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "linalg/preconditioners/amg.h"
#include "linalg/operators/csr_operator.h"
#include "linalg/device_buffer.h"
#include "device/device_error.h"
#include "device_fixture.h"
#include "linalg/gmres.h"
#include "device/host/host_device_faults.h"
#include "linalg/preconditioners/ilu0.h"
#include "linalg/preconditioners/preconditioners.h"
#include "linalg/preconditioners/registry.h"
#include "families/families.h"

namespace gpugmres {
namespace {

class AmgTest : public testing::HostDeviceTest {};

// A square CSR from rows of {column, value}.
AmgCsr FromRows(const std::vector<std::vector<std::pair<int, double>>>& rows) {
  AmgCsr c;
  c.rows = c.cols = static_cast<std::int64_t>(rows.size());
  for (const auto& r : rows) {
    for (const auto& [j, v] : r) {
      c.colInd.push_back(j);
      c.values.push_back(v);
    }
    c.rowPtr.push_back(c.Nnz());
  }
  return c;
}

// tridiag(-1, 2, -1) of order n; `neumann` makes the end rows (1, -1): singular, A*1 = 0.
CallBudget Add(const CallBudget& a, const CallBudget& b) {
  return {a.launches + b.launches,   a.roundTrips + b.roundTrips, a.uploads + b.uploads,
          a.downloads + b.downloads, a.bytesUp + b.bytesUp,       a.bytesDown + b.bytesDown,
          a.bytesTouched + b.bytesTouched, a.levels + b.levels};
}

AmgCsr Poisson1d(int n, bool neumann = false) {
  std::vector<std::vector<std::pair<int, double>>> rows(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const bool end = neumann && (i == 0 || i == n - 1);
    if (i > 0) rows[i].push_back({i - 1, -1.0});
    rows[i].push_back({i, end ? 1.0 : 2.0});
    if (i + 1 < n) rows[i].push_back({i + 1, -1.0});
  }
  return FromRows(rows);
}

double At(const AmgCsr& A, std::int64_t i, std::int64_t j) {
  for (std::int64_t k = A.rowPtr[i]; k < A.rowPtr[i + 1]; ++k)
    if (A.colInd[k] == j) return A.values[k];
  return 0.0;
}

// The coarse operators were computed apart from this code (NumPy, dense) from the aggregates worked
// out by hand: P = (I - omega D^-1 A) T, omega = 4/3 / rho with Gershgorin's rho = 2 for both, T
// the aggregates' normalized constants, A_c = P^T A P.
TEST(AmgHierarchy, PoissonCoarseOperators) {
  AmgOptions o;
  o.strength = 0.0;  // every neighbour strong
  struct Case {
    const char* name;
    AmgCsr A;
    std::int64_t coarsest;
    std::vector<std::int32_t> aggregates;
    std::vector<std::vector<double>> coarse;
  };
  const double a = 0.3333333333333333, b = -0.0907218423253029, c = 0.2222222222222222;
  const std::vector<Case> cases = {
      // 1-D, 7 points: root 0 takes {0, 1}; 2 has an aggregated neighbour; root 3 takes {2, 3, 4};
      // root 6 takes {5, 6}.
      {"1-D", Poisson1d(7), 3, {0, 0, 1, 1, 1, 2, 2}, {{a, b, 0}, {b, c, b}, {0, b, a}}},
      // 2-D, 3 x 3 grid (p = i + 3j): root 0 takes {0, 1, 3}; root 5 takes {2, 4, 5, 8}; then 6
      // joins 3's aggregate and 7 joins 4's.
      {"2-D",
       [] {
         const SparseSystem s = ConvectionDiffusionCsr(3, 2, 0.0);
         AmgCsr A;
         A.rows = A.cols = 9;
         A.rowPtr = s.rowPtr;
         A.colInd = s.colInd;
         A.values = s.values;
         return A;
       }(),
       2,
       {0, 0, 1, 0, 1, 1, 0, 1, 1},
       {{0.6944444444444445, 0.02484519974999769}, {0.02484519974999769, 0.7333333333333333}}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    o.coarsestSize = t.coarsest;
    const AmgHierarchy h = BuildAmg(t.A.View(), 0, 0, o);
    ASSERT_EQ(h.levels.size(), 2u);
    EXPECT_EQ(h.levels[0].aggregate, t.aggregates);
    const AmgCsr& Ac = h.levels[1].A;
    ASSERT_EQ(Ac.rows, static_cast<std::int64_t>(t.coarse.size()));
    for (std::int64_t i = 0; i < Ac.rows; ++i) {
      for (std::int64_t j = 0; j < Ac.rows; ++j) EXPECT_NEAR(At(Ac, i, j), t.coarse[i][j], 1e-15) << i << "," << j;
    }
    EXPECT_EQ(h.report.levels[1].rows, Ac.rows);
    EXPECT_EQ(h.report.levels[1].entries, Ac.Nnz());
    EXPECT_DOUBLE_EQ(h.report.operatorComplexity,
                     static_cast<double>(t.A.Nnz() + Ac.Nnz()) / static_cast<double>(t.A.Nnz()));
    EXPECT_DOUBLE_EQ(h.report.gridComplexity, static_cast<double>(t.A.rows + Ac.rows) / static_cast<double>(t.A.rows));
    EXPECT_TRUE(h.report.coarsestDirect);
  }
}

// One application on the device: z = M^-1 v for a host v.
std::vector<double> ApplyOnce(AmgPreconditioner& M, const std::vector<double>& v) {
  const int n = static_cast<int>(v.size());
  DeviceBuffer dv(n), dz(n);
  Upload(n, v.data(), dv.at());
  M.Apply(dv.at(), dz.at());
  std::vector<double> z(v.size());
  Download(n, dz.at(), z.data());
  return z;
}

// M^-1 (alpha x + beta y) = alpha M^-1 x + beta M^-1 y, for hierarchies of one level (then it is
// A^-1), several levels, and a singular coarsest level that is smoothed instead.
TEST_F(AmgTest, CycleIsALinearOperator) {
  const SparseSystem wind = RotatingWindCsr(16, 5e-3);
  AmgOptions one, several, severalJacobi, neumann;
  several.coarsestSize = severalJacobi.coarsestSize = 20;
  severalJacobi.smoother = AmgSmoother::L1Jacobi;
  severalJacobi.sweeps = 2;
  neumann.maxLevels = 1;
  const AmgCsr singular = Poisson1d(30, true);
  struct Case {
    const char* name;
    CsrView A;
    AmgOptions o;
    std::size_t levels;
    bool direct;
  };
  const std::vector<Case> cases = {{"one level", wind.View(), one, 1, true},
                                   {"several levels", wind.View(), several, 3, true},
                                   {"several levels, l1-Jacobi", wind.View(), severalJacobi, 3, true},
                                   {"singular coarsest", singular.View(), neumann, 1, false}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const std::size_t n = static_cast<std::size_t>(t.A.rows);
    AmgPreconditioner M(BuildAmg(t.A, 0, 0, t.o));
    ASSERT_EQ(M.Hierarchy().levels.size(), t.levels);
    ASSERT_EQ(M.Report().coarsestDirect, t.direct);
    std::vector<double> x(n), y(n), xy(n);
    const double alpha = 0.75, beta = -2.5;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = std::sin(1.0 + i);
      y[i] = std::cos(0.3 * i);
      xy[i] = alpha * x[i] + beta * y[i];
    }
    M.Setup();
    const std::vector<double> mx = ApplyOnce(M, x), my = ApplyOnce(M, y), mxy = ApplyOnce(M, xy);
    M.Release();
    double scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(mxy[i]));
    ASSERT_GT(scale, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(std::isfinite(mxy[i]));
      EXPECT_NEAR(mxy[i], alpha * mx[i] + beta * my[i], 1e-12 * scale) << i;
    }
    if (t.levels == 1 && t.direct) {  // the block is its own coarsest level: A z = x
      for (std::int64_t i = 0; i < t.A.rows; ++i) {
        double r = -x[static_cast<std::size_t>(i)];
        for (std::int64_t k = t.A.RowPtr(i); k < t.A.RowPtr(i + 1); ++k) {
          r += t.A.values[k] * mx[static_cast<std::size_t>(t.A.Col(k))];
        }
        EXPECT_NEAR(r, 0.0, 1e-10) << i;
      }
    }
    if (!t.direct) {
      EXPECT_NE(M.Report().note.find("singular"), std::string::npos) << M.Report().note;
    }
  }
}

// The rotating wind at n = 2500 within 120 steps of GMRES(30): amg converges, ILU(0) does not.
TEST_F(AmgTest, RotatingWindConvergesWhereIlu0DoesNot) {
  const SparseSystem s = RotatingWindCsr(50, 5e-3);
  const CsrView A = s.View();
  GmresSettings settings;
  settings.restart = 30;
  settings.maxCycles = 1000;
  settings.maxSteps = 120;
  const auto solve = [&](Preconditioner& M, GmresReport* report) {
    CsrOperator op(A);
    std::vector<double> x(static_cast<std::size_t>(s.n), 0.0);
    const int rc = Gmres(op, s.b.data(), x.data(), settings, report, &M);
    if (rc == 0) {
      for (double v : x) EXPECT_NEAR(v, 1.0, 1e-4);  // b = A*1
    }
    return rc;
  };
  AmgPreconditioner amg(BuildAmg(A, 0, 0, AmgOptions{}));
  ASSERT_GT(amg.Hierarchy().levels.size(), 1u);
  Ilu0Preconditioner ilu(Ilu0(A, 0, 0));
  GmresReport withAmg, withIlu;
  EXPECT_EQ(solve(amg, &withAmg), 0) << withAmg.reason;
  EXPECT_EQ(withAmg.preconditioner, "amg");
  EXPECT_EQ(solve(ilu, &withIlu), 1);
  EXPECT_EQ(withIlu.stop, GmresStop::StepsRanOut);
}

// Refused at set-up, before any device call, naming the row: a zero, missing or non-finite diagonal
// entry (the smoother divides by it), numbered from the block's first row.
TEST_F(AmgTest, RefusesDiagonalsTheSmootherCannotUse) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    AmgCsr A;
    std::int64_t rowBegin;
    std::int64_t row;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"zero", FromRows({{{0, 2.0}, {1, -1.0}}, {{0, -1.0}, {1, 0.0}}}), 0, 1, "zero or missing in row 1;"},
      {"missing", FromRows({{{0, 2.0}}, {{0, -1.0}}, {{2, 1.0}}}), 40, 41, "zero or missing in row 41;"},
      {"not finite", FromRows({{{0, nan}, {1, -1.0}}, {{0, -1.0}, {1, 2.0}}}), 7, 7, "is nan in row 7;"},
      {"infinite off the diagonal", FromRows({{{0, 2.0}, {1, -1.0}}, {{0, INFINITY}, {1, 2.0}}}), 0, 1,
       "column 0 is inf in row 1;"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const CallBudget before = ThreadCallBudget();
    try {
      BuildAmg(t.A.View(), 0, t.rowBegin, AmgOptions{});
      ADD_FAILURE() << "not refused";
    } catch (const PreconditionerError& e) {
      EXPECT_EQ(e.row(), t.row);
      EXPECT_NE(std::string(e.what()).find(t.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(ThreadCallBudget(), before);
  }
  AmgOptions bad;
  bad.sweeps = 0;
  EXPECT_THROW(BuildAmg(Poisson1d(4).View(), 0, 0, bad), std::invalid_argument);
}

// The hierarchy's memory is counted before anything is uploaded: the solve is refused naming the
// preconditioner's bytes, and a device failure halfway through the upload leaves nothing behind.
TEST_F(AmgTest, DeviceFailuresLeaveNothing) {
  const SparseSystem s = RotatingWindCsr(30, 5e-3);
  AmgOptions o;
  o.coarsestSize = 50;
  AmgPreconditioner M(BuildAmg(s.View(), 0, 0, o));
  ASSERT_GE(M.Hierarchy().levels.size(), 3u);
  GmresSettings settings;
  settings.restart = 10;
  const auto solve = [&] {
    CsrOperator op(s.View());
    std::vector<double> x(static_cast<std::size_t>(s.n), 0.0);
    GmresReport report;
    Gmres(op, s.b.data(), x.data(), settings, &report, &M);
  };
  hostdev::SetCapacity(M.DeviceBytes());  // the hierarchy alone fits; the solve does not
  const CallBudget before = ThreadCallBudget();
  try {
    solve();
    ADD_FAILURE() << "not refused";
  } catch (const DeviceMemoryError& e) {
    EXPECT_NE(std::string(e.what()).find("preconditioner"), std::string::npos) << e.what();
    EXPECT_EQ(ThreadCallBudget().launches, before.launches);
    EXPECT_EQ(ThreadCallBudget().uploads, before.uploads);
  }
  EXPECT_EQ(hostdev::LiveBytes(), 0u);
  hostdev::SetCapacity(SIZE_MAX);
  // The solve allocates A's arrays and its vectors first; fail an allocation among the levels'.
  hostdev::FailCall(hostdev::Entry::cudaMalloc, 15, cudaErrorMemoryAllocation);
  EXPECT_THROW(solve(), DeviceError);
  EXPECT_EQ(hostdev::LiveBytes(), 0u);
  hostdev::ClearFault();
  solve();  // and it can be set up again afterwards
  EXPECT_EQ(hostdev::LiveBytes(), 0u);
}

// A cycle's launches on each level above the coarsest, with a smoother of a launches (one scaling;
// ILU(0)'s two triangular solves, or 2 + 5k with k Jacobi sweeps per triangle): 2*(a + 3)*sweeps + 1
// (the first sweep from zero is the smoother alone, every other adds the residual's copy and
// product and the update's axpy; then the residual, the restriction, the prolongation); the
// coarsest level solved on the host costs one download, one upload, no launch.
TEST_F(AmgTest, LaunchesPerCycleFollowTheLevels) {
  const SparseSystem s = RotatingWindCsr(24, 5e-3);
  struct Smoother {
    AmgSmoother kind;
    int iluSweeps;
    int launches;  // of one application of the smoother
  };
  for (const Smoother smoother :
       {Smoother{AmgSmoother::L1Jacobi, 0, 1}, Smoother{AmgSmoother::Ilu0, 0, 2}, Smoother{AmgSmoother::Ilu0, 2, 12}}) {
    for (const std::int64_t coarsest : {1000, 150, 20}) {
      for (const int sweeps : {1, 2}) {
        AmgOptions o;
        o.coarsestSize = coarsest;
        o.sweeps = sweeps;
        o.smoother = smoother.kind;
        o.iluSweeps = smoother.iluSweeps;
        AmgPreconditioner M(BuildAmg(s.View(), 0, 0, o));
        const int levels = static_cast<int>(M.Hierarchy().levels.size());
        const int perLevel = 2 * (smoother.launches + 3) * sweeps + 1;
        SCOPED_TRACE(std::string(AmgSmootherName(smoother.kind)) + " (" + std::to_string(smoother.iluSweeps) + "), " +
                     std::to_string(levels) + " levels, " + std::to_string(sweeps) + " sweeps");
        const int n = static_cast<int>(s.n);
        M.Setup();
        DeviceBuffer v(n), z(n);
        Upload(n, s.b.data(), v.at());
        const CallBudget before = ThreadCallBudget();
        M.Apply(v.at(), z.at());
        const CallBudget used = ThreadCallBudget() - before;
        M.Release();
        EXPECT_EQ(used.launches, static_cast<std::uint64_t>((levels - 1) * perLevel));
        EXPECT_EQ(static_cast<int>(used.launches), M.ApplyLaunches());
        EXPECT_EQ(used.downloads, 1u);
        EXPECT_EQ(used.uploads, 1u);
        EXPECT_EQ(used.bytesTouched, M.ApplyBytes());
        // the budget by level (the model's cycle term) adds up to the counted one, dependency
        // levels and transfers included
        CallBudget sum;
        for (std::size_t l = 0; l < M.Hierarchy().levels.size(); ++l) sum = Add(sum, M.LevelCalls(l));
        EXPECT_EQ(sum, used);
        if (smoother.kind == AmgSmoother::Ilu0 && smoother.iluSweeps == 0 && levels > 1) {
          EXPECT_GT(used.levels, 0u);
        }
      }
    }
  }
  // A singular coarsest level is smoothed: 4*kAmgCoarseSweeps - 3 launches, no transfer.
  const AmgCsr singular = Poisson1d(30, true);
  AmgOptions o;
  o.maxLevels = 1;
  AmgPreconditioner M(BuildAmg(singular.View(), 0, 0, o));
  M.Setup();
  DeviceBuffer v(30), z(30);
  const CallBudget before = ThreadCallBudget();
  M.Apply(v.at(), z.at());
  const CallBudget used = ThreadCallBudget() - before;
  M.Release();
  EXPECT_EQ(used.launches, static_cast<std::uint64_t>(4 * kAmgCoarseSweeps - 3));
  EXPECT_EQ(used.downloads + used.uploads, 0u);
  EXPECT_EQ(used.bytesTouched, M.ApplyBytes());
  EXPECT_EQ(M.LevelCalls(0), used);
}


// auto's rule: AMG first only for a large system whose diagonal is not strongly dominant and whose
// rows are short; otherwise ILU(0) as before. Built from the matrix (host work only), then the rule's
// edges from its figures.
TEST(AutoRule, PicksAmgOnlyWhereItPays) {
  struct Case {
    const char* name;
    int n;
    double diagonal;  // of tridiag(-1, d, -1): dominance d / 2
    const char* used;
  } cases[] = {
      {"large, weakly dominant", 3000, 2.0, "amg"},
      {"below the size", 1999, 2.0, "ilu0"},
      {"strongly dominant", 3000, 4.0, "ilu0"},
  };
  for (const Case& c : cases) {
    AmgCsr A = Poisson1d(c.n);
    for (std::int64_t i = 0; i < A.rows; ++i) {
      for (std::int64_t k = A.rowPtr[i]; k < A.rowPtr[i + 1]; ++k) {
        if (A.colInd[k] == i) A.values[k] = c.diagonal;
      }
    }
    PreconditionerSource src;
    src.csr = A.View();
    const AutoChoice a = BuildAuto(src, PreconditionerOptions{}, 1 << 20);
    EXPECT_EQ(a.chosen.used, c.used) << c.name << ": " << a.rule;
    EXPECT_TRUE(a.fallback.empty()) << c.name << ": " << a.fallback;
    EXPECT_EQ(a.rule.rfind(std::string(c.used) == "amg" ? "AMG (" : "not AMG (", 0), 0u) << a.rule;
  }
  AutoFeatures f{kAutoAmgRows, kAutoDominance, kAutoShortRows};
  EXPECT_FALSE(AutoWantsAmg(f, nullptr));  // dominance at the threshold counts as strong
  f.dominance = 1.0;
  EXPECT_TRUE(AutoWantsAmg(f, nullptr));
  f.meanRowLength = 7;  // 3-D stencils: AMG only from the larger size, or under convection
  EXPECT_FALSE(AutoWantsAmg(f, nullptr));
  f.n = kAutoAmgRowsLong;
  EXPECT_TRUE(AutoWantsAmg(f, nullptr));
  f.n = kAutoAmgRows;
  f.dominance = kAutoConvection / 2;
  EXPECT_TRUE(AutoWantsAmg(f, nullptr));
  f.meanRowLength = kAutoAmgRowLength + 1;
  f.n = kAutoAmgRowsLong;
  EXPECT_FALSE(AutoWantsAmg(f, nullptr));
  // a row without off-diagonal entries does not make the matrix dominant unless the others are
  const AmgCsr mixed = FromRows({{{0, 1.0}}, {{1, 2.0}, {2, -1.0}}, {{1, -1.0}, {2, 2.0}}});
  EXPECT_DOUBLE_EQ(MeasureAutoFeatures(mixed.View(), 0).dominance, 2.0);
}

}  // namespace
}  // namespace gpugmres
