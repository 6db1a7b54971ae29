// The benchmark's own parts against the solver: the CBLAS yardstick takes the solver's steps,
// the Eigen peers (dense and sparse) run unpreconditioned GMRES, the wrapper layer counts the
// bytes the model charges (a sparse product included), the sparse product's bound counts
// SpMVBytes, and single-step budgets are read correctly across cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "bench_system.h"
#include "complex_measure.h"
#include "linalg/operators/csr_operator.h"
#include "device/blas.h"
#include "linalg/operators/dense_operator.h"
#include "linalg/device_buffer.h"
#include "eigen_peer.h"
#include "linalg/gmres.h"
#include "measure.h"
#include "model.h"
#include "output.h"
#include "reference_gmres.h"
#include "device/sparse.h"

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

// The sparse twin: built from the same CSR arrays, unpreconditioned (diag(1 .. 8) takes 8
// iterations), and on both grids, restarted, it stops at our tolerance at our step (its estimate
// and ours are both relative to ||b|| in every cycle) with a true residual below it.
TEST(EigenSparseGmres, SolvesToTheToleranceAndAgreesWithOurs) {
  std::vector<std::int32_t> ptr{0, 1, 2, 3, 4, 5, 6, 7, 8}, col{0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<double> val{1, 2, 3, 4, 5, 6, 7, 8};
  const CsrView diag{8, 8, 8, ptr.data(), nullptr, col.data(), nullptr, val.data()};
  EigenSparseGmres d(diag, 8, 1e-10, 100);
  std::vector<double> x;
  EXPECT_TRUE(d.Solve(std::vector<double>(8, 1.0), x));
  EXPECT_EQ(d.Iterations(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(x[i], 1.0 / (i + 1), 1e-9);

  struct Case {
    Family family;
    int requested;
    std::int64_t restart;
  };
  for (const Case& c : {Case{Family::Csr2d, 144, 10}, Case{Family::Csr3d, 216, 8}, Case{Family::Csr3d, 343, 12}}) {
    const SparseBenchSystem bs = BuildSparseSystem(c.family, c.requested, kDefaultSparsePeclet);
    const std::string what = std::string(FamilyName(c.family)) + " n=" + std::to_string(bs.n);
    const CsrView A = bs.s.View();
    EigenSparseGmres peer(A, c.restart, Tol, static_cast<int>(c.restart * MaxCycles));
    ASSERT_TRUE(peer.Solve(bs.s.b, x)) << what;
    EXPECT_LT(peer.Estimate(), Tol) << what;
    EXPECT_LT(CsrResidual(A, bs.s.b, x), Tol) << what;
    EXPECT_EQ(peer.MatrixBytes(), 12u * A.nnz + 4u * (A.rows + 1)) << what;

    CsrOperator op(A);
    std::vector<double> ours(static_cast<std::size_t>(bs.n), 0.0);
    GmresSettings settings;
    settings.restart = c.restart;
    settings.ortho = kCgs2;
    GmresReport report;
    ASSERT_EQ(Gmres(op, bs.s.b.data(), ours.data(), settings, &report), 0) << what;
    EXPECT_GT(report.cycles, 1) << what << ": the case should restart";
    EXPECT_NEAR(peer.Iterations(), report.steps, 2) << what;
    for (int i = 0; i < bs.n; ++i) ASSERT_NEAR(x[i], ours[i], 1e-5) << what << " x[" << i << "]";
  }

  // not square, and a broken structure: refused before anything is copied
  const CsrView wide{4, 8, 4, ptr.data(), nullptr, col.data(), nullptr, val.data()};
  EXPECT_THROW(EigenSparseGmres(wide, 4, Tol, 10), std::invalid_argument);
  std::vector<std::int32_t> badCol{0, 1, 9, 3, 4, 5, 6, 7};
  const CsrView outside{8, 8, 8, ptr.data(), nullptr, badCol.data(), nullptr, val.data()};
  EXPECT_THROW(EigenSparseGmres(outside, 4, Tol, 10), std::invalid_argument);
}

// The complex family beside the complex peer: Eigen's GMRES over complex values and ours reach the
// same x (all ones) on small Helmholtz grids, restarted, each with a true residual below the
// tolerance. Ours takes no more steps: on these small grids Eigen's complex GMRES takes more than
// the minimal-residual method needs (unrestarted at n = 400: 81 steps where ours stops after 39
// with a true residual of 2e-8), while on the benchmark's grids (10^4 and up) the two agree. The
// complex product is charged 16-byte values and vectors; the family's grid and entries follow
// csr2d's, and the complex and real builders refuse each other's families.
TEST(ComplexFamily, SolvesBesideEigensComplexGmresAndCountsSixteenByteValues) {
  for (int requested : {400, 1000}) {
    const ComplexBenchSystem bs = BuildComplexSystem(Family::Helmholtz, requested);
    const std::string what = "helmholtz n=" + std::to_string(bs.n);
    ASSERT_EQ(bs.k, GridSide(Family::Csr2d, requested)) << what;
    ASSERT_EQ(static_cast<std::int64_t>(bs.s.values.size()), SparseEntries(Family::Csr2d, bs.k)) << what;
    const ComplexCsrView A = bs.s.View();
    const std::int64_t m = kDefaultSparseRestart;
    EigenComplexSparseGmres peer(A, m, Tol, static_cast<int>(m * MaxCycles));
    std::vector<Complex> xe;
    ASSERT_TRUE(peer.Solve(bs.s.b, xe)) << what;
    EXPECT_LT(ComplexCsrResidual(A, bs.s.b, xe), Tol) << what;

    ComplexCsrOperator op(A);
    EXPECT_EQ(op.ApplyBytes(), (16u + 4u) * A.nnz + 4u * (A.rows + 1) + 2u * 16u * A.rows) << what;
    std::vector<Complex> ours(static_cast<std::size_t>(bs.n), Complex(0.0));
    GmresSettings settings;
    settings.restart = m;
    GmresReport report;
    ASSERT_EQ(Gmres(op, bs.s.b.data(), ours.data(), settings, &report), 0) << what;
    EXPECT_GT(report.cycles, 1) << what << ": the case should restart";
    EXPECT_LE(report.steps, peer.Iterations()) << what;
    EXPECT_LT(ComplexCsrResidual(A, bs.s.b, ours), Tol) << what;
    for (int i = 0; i < bs.n; ++i) {
      ASSERT_LT(std::abs(ours[i] - xe[i]), 1e-5) << what << " x[" << i << "]";
      ASSERT_LT(std::abs(ours[i] - 1.0), 1e-5) << what << " x[" << i << "]";
    }
  }
  EXPECT_THROW(BuildComplexSystem(Family::Csr2d, 100), std::invalid_argument);
  EXPECT_THROW(BuildComplexSystem(Family::Helmholtz, kMaxSparseOrder + 1), std::invalid_argument);
  EXPECT_THROW(BuildSparseSystem(Family::Helmholtz, 100, 0.5), std::invalid_argument);
  EXPECT_THROW(BuildSystem(Family::Helmholtz, 100, 1, 0.5), std::invalid_argument);
  EXPECT_EQ(ParseFamily("helmholtz"), Family::Helmholtz);
}

// One complex order measured as the benchmark does, at a tiny grid: each orthogonalization's row
// has converged to all ones in the steps its report gave, the rounds timed our solves, the product
// and Eigen's (converged, with a true residual below the tolerance), and the product's bound is
// its counted bytes over the bandwidth measured beside it.
TEST(ComplexFamily, MeasuresAnOrderInRoundsBesideEigen) {
  MeasureOptions o;
  o.reps = 2;
  o.minTime = 0;
  o.rss = false;
  o.bandwidthMiB = 8;
  o.restart = 10;
  o.orthos = {Orthogonalization::DelayedClassicalTwice, kMgs};
  const std::vector<ComplexRow> rows = MeasureComplexOrder(Family::Helmholtz, 100, 1, o);
  ASSERT_EQ(rows.size(), 2u);
  for (const ComplexRow& r : rows) {
    const std::string what = OrthogonalizationName(r.ortho);
    EXPECT_EQ(r.n, 100) << what;
    EXPECT_EQ(r.nnz, 460) << what;
    EXPECT_EQ(r.restart, 10) << what;
    EXPECT_TRUE(r.converged) << what;
    EXPECT_LT(r.trueResidual, Tol) << what;
    EXPECT_LT(r.solutionError, 1e-5) << what;
    EXPECT_GT(r.steps, 10) << what << ": the case should restart";
    EXPECT_GE(r.products, r.steps) << what;
    EXPECT_GT(r.budget.launches, static_cast<std::uint64_t>(r.steps)) << what;
    EXPECT_EQ(r.gmresWarm.runs, 2) << what;
    EXPECT_GT(r.gmresWarm.median, 0.0) << what;
    EXPECT_EQ(r.applyBytes, SpMVBytes(100, 460, false, 16)) << what;
    EXPECT_GT(r.spmv.median, 0.0) << what;
    EXPECT_NEAR(r.spmvBound, static_cast<double>(r.applyBytes) / r.readBandwidth, 1e-12 * r.spmvBound) << what;
    EXPECT_TRUE(std::isfinite(r.spmvOverBound)) << what;
    EXPECT_TRUE(r.eigenConverged) << what;
    EXPECT_LT(r.eigenResidual, Tol) << what;
    EXPECT_GT(r.eigen.median, 0.0) << what;
    EXPECT_TRUE(std::isfinite(r.overEigen)) << what;
  }
  EXPECT_THROW(MeasureComplexOrder(Family::Csr2d, 100, 1, o), std::invalid_argument);
}

// Requested orders land on the nearest grid, and the entry count of the grid is the one built.
TEST(SparseFamily, ChoosesTheNearestGridAndCountsItsEntries) {
  struct Case {
    Family family;
    int requested;
    int k;
  };
  const Case cases[] = {{Family::Csr2d, 100000, 316}, {Family::Csr3d, 100000, 46}, {Family::Csr3d, 1000000, 100},
                        {Family::Csr2d, 10000, 100},  {Family::Csr3d, 10000, 22},  {Family::Csr2d, 2, 1},
                        {Family::Csr3d, 1, 1},        {Family::Csr3d, 30, 3},      {Family::ConvectionDiffusion, 99, 9}};
  for (const Case& c : cases) {
    const std::string what = std::string(FamilyName(c.family)) + " " + std::to_string(c.requested);
    EXPECT_EQ(GridSide(c.family, c.requested), c.k) << what;
    const int d = c.family == Family::Csr3d ? 3 : 2;
    EXPECT_EQ(SolvedOrder(c.family, c.requested), d == 2 ? c.k * c.k : c.k * c.k * c.k) << what;
    if (IsSparse(c.family) && c.k <= 46) {
      const SparseBenchSystem bs = BuildSparseSystem(c.family, c.requested, 0.5);
      EXPECT_EQ(SparseEntries(c.family, c.k), static_cast<std::int64_t>(bs.s.values.size())) << what;
      EXPECT_EQ(bs.n, SolvedOrder(c.family, c.requested)) << what;
    }
  }
  EXPECT_THROW(BuildSparseSystem(Family::ConvectionDiffusion, 100, 0.5), std::invalid_argument);
  EXPECT_THROW(BuildSystem(Family::Csr2d, 100, 1, 0.5), std::invalid_argument);
  EXPECT_THROW(BuildSparseSystem(Family::Csr3d, kMaxSparseOrder + 1, 0.5), std::invalid_argument);
  EXPECT_THROW(ParseFamily("csr4d"), std::invalid_argument);
}

// The bound of the sparse product divides SpMVBytes, the bytes one CsrOperator::Apply is counted
// with, by the measured read bandwidth; the row's modeled product share is built from the same.
TEST(SparseBound, CountsTheProductsBytesAsTheBudgetDoes) {
  MeasureOptions o;
  o.reps = 1;
  o.minTime = 0;
  o.eigen = false;
  o.rss = false;
  o.bandwidthMiB = 8;
  o.orthos = {kCgs2};
  for (Family f : {Family::Csr2d, Family::Csr3d}) {
    const std::vector<Row> rows = MeasureOrder(f, 300, 1, o);
    ASSERT_EQ(rows.size(), 1u);
    const Row& r = rows.front();
    const std::string what = FamilyName(f);
    EXPECT_EQ(r.nnz, SparseEntries(f, r.k)) << what;
    EXPECT_EQ(r.applyBytes, SpMVBytes(r.n, r.nnz, false)) << what;
    ASSERT_GT(r.readBandwidth, 0) << what;
    EXPECT_DOUBLE_EQ(r.spmvBound, static_cast<double>(r.applyBytes) / r.readBandwidth) << what;
    EXPECT_GT(r.spmvOverBound, 0) << what;
    EXPECT_GT(r.spmv.runs, 0) << what;
    EXPECT_EQ(r.restart, kDefaultSparseRestart) << what;
    EXPECT_TRUE(r.converged) << what;
    EXPECT_DOUBLE_EQ(r.modeledProducts, r.products * (kA100.launchSeconds + r.applyBytes / kA100.memoryBytesPerSecond))
        << what;

    // one product on the device: one launch of those bytes, no round trip
    const SparseBenchSystem bs = BuildSparseSystem(f, 300, kDefaultSparsePeclet);
    CsrOperator A(bs.s.View());
    A.Allocate();
    A.Upload();
    DeviceBuffer x(bs.n), y(bs.n);
    Upload(bs.n, bs.s.b.data(), x.at());
    const CallBudget before = ThreadCallBudget();
    A.Apply(1.0, x.at(), 0.0, y.at());
    const CallBudget d = ThreadCallBudget() - before;
    A.Release();
    EXPECT_EQ(d.launches, 1u) << what;
    EXPECT_EQ(d.roundTrips, 0u) << what;
    EXPECT_EQ(d.bytesTouched, r.applyBytes) << what;
  }
}

// A solve through the CSR operator makes the same calls as through the dense one on the same
// matrix; only each product's bytes differ, by 8(n^2 + 2n) - SpMVBytes (both operators' ApplyBytes
// being what the budget counts).
TEST(CallBudget, ChargesASparseProductAsOneLaunchOfSpMVBytes) {
  const SparseBenchSystem bs = BuildSparseSystem(Family::Csr3d, 125, kDefaultSparsePeclet);
  const int n = bs.n;
  TMtx dense;
  dense.SetSize(n, n);
  const CsrView view = bs.s.View();
  for (int i = 0; i < n; ++i) {
    for (std::int64_t k = view.RowPtr(i); k < view.RowPtr(i + 1); ++k) dense.Put(i, static_cast<int>(view.Col(k)), view.values[k]);
  }
  for (Orthogonalization ortho : {kMgs, kCgs2}) {
    GmresSettings settings;
    settings.ortho = ortho;
    settings.restart = 7;
    settings.maxCycles = 3;
    settings.tolerance = 1e-300;  // every step of every cycle in both
    GmresReport sparse, full;
    std::vector<double> xs(static_cast<std::size_t>(n), 0.0), xd(static_cast<std::size_t>(n), 0.0);
    CsrOperator A(view);
    Gmres(A, bs.s.b.data(), xs.data(), settings, &sparse);
    DenseOperator D(MatrixView{dense.Values.data(), n, n, n});
    Gmres(D, bs.s.b.data(), xd.data(), settings, &full);
    const std::string what = OrthogonalizationName(ortho);
    ASSERT_EQ(sparse.steps, 21) << what;
    ASSERT_EQ(full.steps, 21) << what;
    ASSERT_EQ(sparse.products, full.products) << what;
    EXPECT_EQ(sparse.budget.launches, full.budget.launches) << what;
    EXPECT_EQ(sparse.budget.roundTrips, full.budget.roundTrips) << what;
    const std::uint64_t perProduct = D.ApplyBytes() - A.ApplyBytes();
    EXPECT_EQ(A.ApplyBytes(), SpMVBytes(n, view.nnz, false)) << what;
    EXPECT_EQ(full.budget.bytesTouched - sparse.budget.bytesTouched, sparse.products * perProduct) << what;
    EXPECT_NEAR(Model(full.budget).memory - Model(sparse.budget).memory,
                sparse.products * perProduct / kA100.memoryBytesPerSecond, 1e-15)
        << what;
  }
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

// Each triangular-solve level costs the model its level time on top of everything else, and the
// kA100 constant is the documented 2 us.
TEST(GpuModel, ChargesEachTriangularSolveLevel) {
  CallBudget b;
  b.launches = 40;
  b.roundTrips = 7;
  b.bytesTouched = 1u << 30;
  b.bytesUp = 1u << 20;
  CallBudget withLevels = b;
  withLevels.levels = 1234;
  EXPECT_DOUBLE_EQ(kA100.levelSeconds, 2e-6);
  EXPECT_EQ(Model(b).levels, 0.0);
  EXPECT_DOUBLE_EQ(Model(withLevels).levels, 1234 * 2e-6);
  EXPECT_NEAR(Model(withLevels).Total() - Model(b).Total(), 1234 * 2e-6, 1e-15);
  constexpr GpuModel slowSync{"test", 0, 0, 1e12, 1e12, 1e-3};
  EXPECT_DOUBLE_EQ(Model(withLevels, slowSync).levels, 1.234);
}

// Each preconditioner solves a small system of both grids to the tolerance beside Eigen's GMRES
// with the matching one, and only the exact ILU(0) solves charge levels: those of the natural
// ordering of the grid, 2k - 1 (2-D) or 3k - 2 (3-D) per triangle, at every application.
TEST(Preconditioned, EachSolvesBesideEigensAndOnlyExactIlu0ChargesLevels) {
  MeasureOptions o;
  o.reps = 1;
  o.minTime = 0;
  o.orthos = {kCgs2};
  o.restart = 10;
  o.iluSweeps = 2;
  o.preconds = {{"none"}, {"jacobi"}, {"ilu0"}, {"ilu0-sweeps"}};
  o.bandwidthMiB = 16;
  struct Case {
    Family family;
    int requested;
    std::int64_t levelsPerTriangle;
  };
  for (const Case& c : {Case{Family::Csr2d, 400, 2 * 20 - 1}, Case{Family::Csr3d, 343, 3 * 7 - 2}}) {
    const std::vector<PrecondRow> rows = MeasurePreconditioned(c.family, c.requested, 1, o);
    ASSERT_EQ(rows.size(), o.preconds.size());
    const PrecondRow& none = rows[0];
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const PrecondRow& r = rows[i];
      const std::string what = std::string(FamilyName(c.family)) + " " + PrecondKindName(r.precond);
      EXPECT_EQ(r.precond, o.preconds[i]) << what;
      EXPECT_TRUE(r.converged) << what;
      EXPECT_LT(r.trueResidual, Tol) << what;
      EXPECT_EQ(r.restart, 10) << what;
      // Eigen stops on its left-preconditioned estimate; its true residual is of the same order
      EXPECT_TRUE(r.eigenConverged) << what;
      EXPECT_LT(r.eigenResidual, 100 * Tol) << what;
      EXPECT_GT(r.eigenIterations, 0) << what;
      // one application per Arnoldi step and one per cycle's update
      EXPECT_EQ(r.applies, r.precond.name == "none" ? 0 : r.steps + r.cycles) << what;
      EXPECT_GT(r.total.median, 0) << what;
      EXPECT_GE(r.setup.median, r.hostSetup.median) << what;
      EXPECT_GT(r.eigenTotal.median, 0) << what;
      const bool ilu = r.precond.name == "ilu0" || r.precond.Sweeps();
      EXPECT_EQ(r.lowerLevels, ilu ? c.levelsPerTriangle : 0) << what;
      EXPECT_EQ(r.upperLevels, ilu ? c.levelsPerTriangle : 0) << what;
      const std::uint64_t charged =
          r.precond.name == "ilu0" ? static_cast<std::uint64_t>(r.applies) * 2 * c.levelsPerTriangle : 0;
      EXPECT_EQ(r.budget.levels, charged) << what;
      EXPECT_DOUBLE_EQ(r.modeled.levels, charged * kA100.levelSeconds) << what;
      // The step by kind of call: the kinds' bytes are the budget's, the exact ILU(0) alone
      // spends them on triangular solves (two per application), the step is timed.
      double bytes = 0.0;
      for (const PrecondRow::KindStep& ks : r.kinds) bytes += ks.bytes * r.steps;
      EXPECT_NEAR(bytes, static_cast<double>(r.budget.bytesTouched), 1e-6 * bytes) << what;
      EXPECT_DOUBLE_EQ(r.kinds[static_cast<int>(CallKind::TriangularSolve)].calls * r.steps,
                       r.precond.name == "ilu0" ? 2.0 * r.applies : 0.0)
          << what;
      EXPECT_GT(r.kinds[static_cast<int>(CallKind::SparseProduct)].seconds, 0.0) << what;
      EXPECT_GT(r.stepOverBound, 0.0) << what;
      EXPECT_LE(r.otherSeconds, r.stepSeconds) << what;
      if (ilu) {
        EXPECT_GT(r.applies, 0) << what;
        EXPECT_LT(r.steps, none.steps) << what << ": ILU(0) should take fewer steps than none";
        EXPECT_LT(r.eigenIterations, none.eigenIterations) << what << ": and so should Eigen's incomplete LUT";
      }
    }
    EXPECT_EQ(rows[2].sweeps, 0);
    EXPECT_EQ(rows[3].sweeps, 2);
    EXPECT_GT(rows[2].LevelsShare(), 0.0);
  }
  EXPECT_THROW(MeasurePreconditioned(Family::ConvectionDiffusion, 100, 1, o), std::invalid_argument);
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

// The model's count of an orthogonalization's calls is what the solver makes: every step but
// the cycle's first (whose report also holds the cycle's start), each dense product one launch
// of 8(n^2 + 2n) bytes. The delayed variant waits for the host once per step.
TEST(OrthoModel, CountsTheSolversCallsPerStep) {
  const BenchSystem bs = BuildSystem(Family::Demo, 40, 8, kDefaultPeclet);
  const double n = bs.n;
  const std::int64_t m = 6;
  for (Orthogonalization ortho : {kMgs, kCgs2, Orthogonalization::DelayedClassicalTwice}) {
    std::vector<CallBudget> after;
    GmresSettings settings;
    settings.ortho = ortho;
    settings.restart = m;
    settings.maxCycles = 1;
    settings.tolerance = 1e-300;
    settings.monitor = [&](const GmresProgress&) { after.push_back(ThreadCallBudget()); };
    TVec x;
    x.SetSize(bs.n);
    Gmres(bs.s.A, bs.s.b, x, nullptr, settings);
    ASSERT_EQ(after.size(), static_cast<std::size_t>(m));
    for (std::int64_t j = 1; j < m; ++j) {
      const CallBudget got = after[j] - after[j - 1];
      const OrthoStepCalls want = OrthoStep(ortho, j, m, n, false);
      const std::string what = std::string(OrthogonalizationName(ortho)) + " step " + std::to_string(j);
      EXPECT_EQ(got.launches, want.launches + want.products) << what;
      EXPECT_EQ(got.roundTrips, want.roundTrips) << what;
      EXPECT_EQ(got.uploads, want.uploads) << what;
      EXPECT_EQ(got.bytesTouched, want.bytesTouched + want.products * 8 * (n * n + 2 * n)) << what;
      if (ortho == Orthogonalization::DelayedClassicalTwice) {
        EXPECT_EQ(got.roundTrips, 1u) << what;
      }
    }
  }
}

}  // namespace
}  // namespace gpugmres::bench

namespace gpugmres::bench {
namespace {

// The summary's fastest orthogonalization is chosen among those measured, any two of the three or
// all of them: an order measured with dcgs2 and mgs only gets its line (cgs2 shown as "-"), and
// dcgs2 is named where its time is the least.
TEST(Summary, ComparesEveryOrthogonalizationMeasured) {
  const auto row = [](int n, Orthogonalization o, double seconds, double modeled) {
    Row r;
    r.family = Family::Csr3d;
    r.n = n;
    r.threads = 1;
    r.ortho = o;
    r.gmresWarm.median = seconds;
    r.modeled.memory = modeled;
    return r;
  };
  const std::vector<Row> rows = {row(1000, Orthogonalization::DelayedClassicalTwice, 1.0, 2e-3),
                                 row(1000, kMgs, 2.0, 9e-3),
                                 row(8000, kMgs, 3.0, 9e-3),
                                 row(8000, kCgs2, 2.0, 4e-3),
                                 row(8000, Orthogonalization::DelayedClassicalTwice, 2.5, 3e-3)};
  std::ostringstream out;
  ASSERT_NO_THROW(WriteSummary(out, rows));
  std::istringstream lines(out.str());
  std::string line, first, second;
  while (std::getline(lines, line)) {
    if (line.rfind("csr3d", 0) != 0) continue;
    (first.empty() ? first : second) = line;
  }
  ASSERT_FALSE(second.empty()) << out.str();
  // n = 1000: mgs 2 s, cgs2 not measured, dcgs2 1 s: dcgs2 fastest, and fastest modeled
  EXPECT_NE(first.find("2.00 s          -     1.00 s dcgs2"), std::string::npos) << first;
  EXPECT_EQ(first.substr(first.size() - 5), "dcgs2") << first;
  // n = 8000: cgs2 fastest measured, dcgs2 fastest modeled
  EXPECT_NE(second.find("3.00 s     2.00 s     2.50 s cgs2"), std::string::npos) << second;
  EXPECT_EQ(second.substr(second.size() - 5), "dcgs2") << second;
}

}  // namespace
}  // namespace gpugmres::bench
