// The solve distributed over MPI ranks, on the host device of each rank. Run under
// `mpirun -np P` (CTest runs P = 1 to 4): every rank runs every case; a failed check prints on
// the rank that saw it, rank 0 prints the summary, and the exit status is non-zero on every rank
// when any rank failed a check. A case that hangs is ended by an alarm that names it.
#include <mpi.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "device/device.h"
#include "device/device_error.h"
#include "linalg/fp_error.h"
#include "linalg/gmres.h"
#include "device/host/host_device_faults.h"
#include "mpi/mpi_partition.h"
#include "mpi/mpi_session.h"
#include "mpi/outcome.h"
#include "rank_check.h"
#include "mpi/rank_device.h"
#include "mpi/row_blocks.h"
#include "row_systems.h"

namespace gpugmres {
namespace {

using hostdev::Entry;

// --- systems ---------------------------------------------------------------------------------

using testing::RowSystem;
// A family member: its order and its rows for any block.
struct Family {
  std::string name;
  std::int64_t n;
  std::function<RowSystem(RowBlock)> rows;
  std::optional<std::int64_t> restart;
};
Family Demo(std::int64_t n, std::uint64_t seed, std::optional<std::int64_t> m = std::nullopt) {
  return {"demo " + std::to_string(n), n, [=](RowBlock b) { return testing::DemoRows(n, b, seed); }, m};
}
Family ConvectionDiffusion(int k, double p, std::optional<std::int64_t> m = std::nullopt) {
  return {"convection-diffusion " + std::to_string(k) + "x" + std::to_string(k), std::int64_t{k} * k,
          [=](RowBlock b) { return testing::ConvectionDiffusionRows(k, p, b); }, m};
}

MatrixView View(const RowSystem& s) {
  return MatrixView{s.A.empty() ? nullptr : s.A.data(), s.block.count, s.n, std::max<std::int64_t>(s.block.count, 1)};
}

// The solve of one process alone on the whole system.
struct Alone {
  int result = -1;
  GmresReport report;
  std::vector<double> x;
};
Alone SolveAlone(const Family& f, const GmresSettings& settings) {
  const RowSystem s = f.rows(RowBlock{0, f.n});
  Alone a;
  a.x.assign(static_cast<std::size_t>(f.n), 0.0);
  a.result = Gmres(View(s), s.b.data(), a.x.data(), settings, &a.report);
  return a;
}

// --- across ranks ------------------------------------------------------------------------------

// What one rank's distributed solve ended with.
struct Outcome {
  int result = -1;
  GmresReport report;
  std::vector<double> x;  // this rank's block after the solve
  std::exception_ptr error;
};

Outcome SolveDistributed(MpiPartition& part, const RowSystem& l, const GmresSettings& settings,
                         const std::vector<double>* start = nullptr) {
  Outcome o;
  o.x = start ? *start : std::vector<double>(static_cast<std::size_t>(l.block.count), 0.0);
  try {
    o.result = Gmres(View(l), l.b.data(), o.x.data(), settings, &o.report, &part);
  } catch (...) {
    o.error = std::current_exception();
  }
  return o;
}

double RelDiff(const std::vector<double>& x, const std::vector<double>& ref) {
  double d = 0.0, s = 0.0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    d = std::max(d, std::fabs(x[i] - ref[i]));
    s = std::max(s, std::fabs(ref[i]));
  }
  return s > 0 ? d / s : d;
}

// --- cases -------------------------------------------------------------------------------------

void RowBlocksSplitEvenlyInRankOrder() {
  Begin("row blocks");
  struct Case { std::int64_t n; int ranks; std::vector<std::int64_t> counts; };
  const Case cases[] = {
      {0, 3, {0, 0, 0}},  {1, 4, {1, 0, 0, 0}},   {3, 4, {1, 1, 1, 0}}, {7, 4, {2, 2, 2, 1}},
      {8, 4, {2, 2, 2, 2}}, {10, 3, {4, 3, 3}}, {5, 1, {5}},
  };
  for (const Case& c : cases) {
    std::int64_t next = 0;
    for (int r = 0; r < c.ranks; ++r) {
      const RowBlock b = RowBlockOf(c.n, r, c.ranks);
      CHECK(b.begin == next && b.count == c.counts[static_cast<std::size_t>(r)],
            "n " << c.n << " rank " << r << "/" << c.ranks << ": [" << b.begin << ", +" << b.count << ")");
      next = b.end();
    }
    CHECK(next == c.n, "n " << c.n << " covered up to " << next);
  }
  for (auto [n, r, p] : {std::tuple{-1LL, 0, 1}, {4LL, 0, 0}, {4LL, 2, 2}, {4LL, -1, 2}}) {
    bool threw = false;
    try {
      RowBlockOf(n, r, p);
    } catch (const std::invalid_argument&) {
      threw = true;
    }
    CHECK(threw, "RowBlockOf(" << n << ", " << r << ", " << p << ") accepted");
  }
}

void CollectivesCarryTheLowestFailingRank() {
  Begin("collectives");
  const std::int64_t n = 2 * g_ranks + 1;  // uneven: rank 0 holds one more
  MpiPartition part(MPI_COMM_WORLD, n);
  CHECK(part.Block().count == RowCount(n, g_rank, g_ranks), "");

  // Sums: rank r adds (r+1, 10(r+1)); no failure.
  double v[2] = {g_rank + 1.0, 10.0 * (g_rank + 1)};
  CollectiveStatus st = part.Sum(v, 2, 0);
  const double tri = g_ranks * (g_ranks + 1) / 2.0;
  CHECK(!st.failed() && v[0] == tri && v[1] == 10 * tri, "sum " << v[0] << ", " << v[1]);

  // Failures on the odd ranks (codes 5 + rank) and the last: everyone learns the lowest one.
  const bool fails = g_rank % 2 == 1 || g_rank == g_ranks - 1;
  const int lowest = g_ranks == 1 ? 0 : 1;
  st = part.Sum(v, 2, fails ? 5 + g_rank : 0);
  CHECK(st.failedRank == lowest && st.code == 5 + lowest, "sum status " << st.failedRank << "/" << st.code);
  st = part.Sum(nullptr, 0, fails ? 5 + g_rank : 0);
  CHECK(st.failedRank == lowest && st.code == 5 + lowest, "agree status " << st.failedRank << "/" << st.code);

  // Gathers: element i of the whole vector is 100 + i.
  std::vector<double> mine(static_cast<std::size_t>(part.RowCount())), full(static_cast<std::size_t>(n), -1.0);
  for (std::int64_t i = 0; i < part.RowCount(); ++i) mine[static_cast<std::size_t>(i)] = 100.0 + part.RowBegin() + i;
  const std::uint64_t bytes0 = part.bytesGathered;
  st = part.Gather(mine.data(), full.data(), 0);
  CHECK(!st.failed(), "gather reported rank " << st.failedRank);
  for (std::int64_t i = 0; i < n; ++i) CHECK(full[static_cast<std::size_t>(i)] == 100.0 + i, "full[" << i << "]");
  CHECK(part.bytesGathered - bytes0 == static_cast<std::uint64_t>(n - part.RowCount()) * 8, "");
  st = part.Gather(mine.data(), full.data(), g_rank == g_ranks - 1 ? kFailureInput : 0);
  CHECK(st.failedRank == g_ranks - 1 && st.code == kFailureInput, "gather status " << st.failedRank);
  CHECK(part.reductions == 3 && part.gathers == 2 && part.commSeconds >= 0, "counters");

  const std::vector<double> root = part.GatherToRoot(mine.data(), 0);
  CHECK(root.size() == (g_rank == 0 ? static_cast<std::size_t>(n) : 0u), "");
  for (std::size_t i = 0; i < root.size(); ++i) CHECK(root[i] == 100.0 + static_cast<double>(i), "root[" << i << "]");

  // Ranks that disagree on the order all refuse the partition.
  if (g_ranks > 1) {
    bool threw = false;
    try {
      MpiPartition bad(MPI_COMM_WORLD, g_rank == 0 ? 9 : 8);
    } catch (const std::invalid_argument&) {
      threw = true;
    }
    CHECK(threw, "a partition over disagreeing orders");
  }
}

// P ranks solve what one rank solves alone, to rounding, with the same outcome and nearly the
// same steps, and every rank takes exactly the same decisions.
void AgreesWithOneRank() {
  Begin("agreement with one rank");
  const Family families[] = {Demo(50, 11), Demo(50, 12, 3), ConvectionDiffusion(8, 0.4),
                             ConvectionDiffusion(9, 0.8, 20)};
  for (const Family& f : families) {
    for (Orthogonalization ortho : {Orthogonalization::ModifiedGramSchmidt, Orthogonalization::ClassicalTwice,
                                        Orthogonalization::DelayedClassicalTwice}) {
      GmresSettings settings;
      settings.ortho = ortho;
      settings.restart = f.restart;
      settings.maxCycles = 40;
      const std::string label = f.name + (f.restart ? ", m " + std::to_string(*f.restart) : std::string()) + " " +
                                OrthogonalizationName(ortho);
      const std::int64_t n = f.n;
      const Alone alone = SolveAlone(f, settings);

      MpiPartition part(MPI_COMM_WORLD, n);
      const Outcome o = SolveDistributed(part, f.rows(part.Block()), settings);
      CHECK(!o.error, label << ": " << What(o.error));
      if (AnyRank(o.error != nullptr)) continue;  // every rank skips the collectives below
      const std::vector<double> x = part.GatherToRoot(o.x.data(), 0);
      CHECK(o.result == alone.result, label << ": result " << o.result << " alone " << alone.result);
      CHECK(o.report.converged, label << ": true residual " << o.report.trueResidual);
      CHECK(std::abs(o.report.steps - alone.report.steps) <= 3,
            label << ": steps " << o.report.steps << " alone " << alone.report.steps);
      if (g_rank == 0) CHECK(RelDiff(x, alone.x) < 1e-10, label << ": x differs by " << RelDiff(x, alone.x));
      CHECK(SameEverywhere(Fingerprint(o.report, o.result)), label << ": the ranks took different decisions");
      CHECK(hostdev::LiveBytes() == 0, label << ": device memory left");

      // Every product gathers its vector once; each gather brings the other ranks' rows.
      CHECK(o.report.gathers == static_cast<std::uint64_t>(o.report.products), label);
      CHECK(o.report.bytesGathered == o.report.gathers * static_cast<std::uint64_t>(n - part.RowCount()) * 8, label);
      if (g_rank == 0) {
        std::printf("  %-36s P=%d steps %3d (alone %3d) cycles %2d reductions %5llu gathers %4llu KiB gathered %7.1f "
                    "comm %.4f s\n",
                    label.c_str(), g_ranks, o.report.steps, alone.report.steps, o.report.cycles,
                    static_cast<unsigned long long>(o.report.reductions),
                    static_cast<unsigned long long>(o.report.gathers), o.report.bytesGathered / 1024.0,
                    o.report.commSeconds);
      }
    }
  }
}

// Reductions per Arnoldi step: three with CGS2 (two passes and the norm), j + 2 with MGS at step j
// (one per coefficient and the norm), one with the delayed variant. One cycle of s steps on the same system tells the difference.
void ReductionsPerStep() {
  Begin("reductions per step");
  const Family f = ConvectionDiffusion(6, 0.3);
  MpiPartition part(MPI_COMM_WORLD, f.n);
  const RowSystem l = f.rows(part.Block());
  std::uint64_t reductions[2] = {0, 0};
  int steps[2] = {0, 0};
  for (int steps_ : {5, 9}) {
    for (int i = 0; i < 2; ++i) {
      GmresSettings settings;
      settings.ortho = i == 0 ? Orthogonalization::ModifiedGramSchmidt : Orthogonalization::ClassicalTwice;
      settings.restart = steps_;
      settings.maxCycles = 1;  // one cycle of exactly `steps_` steps, then the final true residual
      const Outcome o = SolveDistributed(part, l, settings);
      CHECK(!o.error && o.report.steps == steps_, What(o.error) << " steps " << o.report.steps);
      reductions[i] = o.report.reductions;
      steps[i] = o.report.steps;
    }
    // MGS minus CGS2 over steps j = 0 .. s-1: sum of (j + 2) - 3 = s(s-1)/2 - s.
    const std::int64_t s_ = steps_;
    CHECK(static_cast<std::int64_t>(reductions[0]) - static_cast<std::int64_t>(reductions[1]) == s_ * (s_ - 1) / 2 - s_,
          "mgs " << reductions[0] << " cgs2 " << reductions[1] << " over " << steps[0] << " steps");
  }
  // And one more step of CGS2 costs three reductions whatever the step.
  std::uint64_t prev = 0;
  for (int m : {4, 5, 6}) {
    GmresSettings settings;
    settings.ortho = Orthogonalization::ClassicalTwice;
    settings.restart = m;
    settings.maxCycles = 1;
    const Outcome o = SolveDistributed(part, l, settings);
    if (prev != 0) CHECK(o.report.reductions - prev == 3, "cgs2 m " << m << ": " << o.report.reductions);
    prev = o.report.reductions;
  }
  // The delayed variant: one reduction per step and one more per cycle (the first step's projection
  // and the last step's norm, less the product the last step does not make), m + 1 against CGS2's
  // 3m in a cycle of m steps; a longer run of several cycles has reductions = steps + a few per
  // cycle.
  std::uint64_t cgs2 = 0;
  prev = 0;
  for (int m : {4, 5, 6}) {
    GmresSettings settings;
    settings.restart = m;
    settings.maxCycles = 1;
    settings.ortho = Orthogonalization::ClassicalTwice;
    cgs2 = SolveDistributed(part, l, settings).report.reductions;
    settings.ortho = Orthogonalization::DelayedClassicalTwice;
    const Outcome o = SolveDistributed(part, l, settings);
    CHECK(!o.error && o.report.steps == m, What(o.error) << " steps " << o.report.steps);
    CHECK(cgs2 - o.report.reductions == static_cast<std::uint64_t>(2 * m - 1),
          "dcgs2 m " << m << ": " << o.report.reductions << ", cgs2 " << cgs2);
    if (prev != 0) CHECK(o.report.reductions - prev == 1, "dcgs2 m " << m << ": " << o.report.reductions);
    prev = o.report.reductions;
  }
  GmresSettings settings;
  settings.ortho = Orthogonalization::DelayedClassicalTwice;
  settings.restart = 5;
  settings.maxCycles = 40;
  settings.tolerance = 1e-10;
  const Outcome o = SolveDistributed(part, l, settings);
  CHECK(!o.error && o.report.converged && o.report.cycles >= 3, What(o.error) << " cycles " << o.report.cycles);
  // per cycle: the first step's projection, the last step's norm, ||r|| at the start, and the true
  // residual of a claim; the set-up, the initial residual and the settling at the end
  CHECK(o.report.reductions <= static_cast<std::uint64_t>(o.report.steps + 4 * o.report.cycles + 6),
        "dcgs2: " << o.report.reductions << " reductions over " << o.report.steps << " steps, " << o.report.cycles
                  << " cycles");
}

// Blocks of unequal size, and orders below the number of ranks (ranks without rows).
void UnevenBlocks() {
  Begin("uneven blocks");
  for (int n : {1, 2, 3, 5, 7, 13}) {
    for (Orthogonalization ortho : {Orthogonalization::ModifiedGramSchmidt, Orthogonalization::ClassicalTwice,
                                        Orthogonalization::DelayedClassicalTwice}) {
      const Family f = Demo(n, 100 + n);
      GmresSettings settings;
      settings.ortho = ortho;
      const Alone alone = SolveAlone(f, settings);

      MpiPartition part(MPI_COMM_WORLD, n);
      const Outcome o = SolveDistributed(part, f.rows(part.Block()), settings);
      const std::string label = "n " + std::to_string(n) + " " + OrthogonalizationName(ortho) + " rows " +
                                std::to_string(part.RowCount());
      CHECK(!o.error, label << ": " << What(o.error));
      if (AnyRank(o.error != nullptr)) continue;  // every rank skips the collectives below
      CHECK(o.result == 0 && o.report.converged, label);
      const std::vector<double> x = part.GatherToRoot(o.x.data(), 0);
      if (g_rank == 0) CHECK(RelDiff(x, alone.x) < 1e-10, label << ": x differs by " << RelDiff(x, alone.x));
      CHECK(SameEverywhere(Fingerprint(o.report, o.result)), label);
      CHECK(hostdev::LiveBytes() == 0, label);
    }
  }
  // A zero right-hand side is solved by zero on every rank, ranks without rows included.
  MpiPartition part(MPI_COMM_WORLD, 3);
  RowSystem s = Demo(3, 5).rows(part.Block());
  std::fill(s.b.begin(), s.b.end(), 0.0);
  std::vector<double> start(static_cast<std::size_t>(part.RowCount()), 7.0);
  const Outcome o = SolveDistributed(part, s, GmresSettings{}, &start);
  CHECK(!o.error && o.result == 0, What(o.error));
  CHECK(std::all_of(o.x.begin(), o.x.end(), [](double v) { return v == 0.0; }), "");
}

// A right-hand side near either end of the double range: the norms summed over the ranks stay
// in range (a square of 1e-170 underflows, one of 1e160 overflows), so P ranks take the steps
// one process takes and end as it does.
void TinyAndHugeRightHandSides() {
  Begin("tiny and huge b");
  for (double scale : {1e-170, 1e-300, 1e160, 1e300}) {
    const Family base = ConvectionDiffusion(16, 0.3);  // n = 256
    const Family f{base.name, base.n, [&](RowBlock b) {
                     RowSystem s = base.rows(b);
                     for (double& v : s.b) v *= scale;
                     return s;
                   }, std::nullopt};
    std::ostringstream label;
    label << "b = A*1 * " << scale;
    const Alone alone = SolveAlone(f, GmresSettings{});
    CHECK(alone.result == 0 && alone.report.steps > 0, label.str() << ": alone " << alone.result);
    MpiPartition part(MPI_COMM_WORLD, f.n);
    const Outcome o = SolveDistributed(part, f.rows(part.Block()), GmresSettings{});
    CHECK(!o.error, label.str() << ": " << What(o.error));
    if (AnyRank(o.error != nullptr)) continue;
    CHECK(o.result == alone.result && o.report.converged, label.str() << ": result " << o.result);
    CHECK(std::abs(o.report.steps - alone.report.steps) <= 1,
          label.str() << ": steps " << o.report.steps << " alone " << alone.report.steps);
    CHECK(std::fabs(o.report.trueResidual - alone.report.trueResidual) < 1e-12,
          label.str() << ": true residual " << o.report.trueResidual << " alone " << alone.report.trueResidual);
    const std::vector<double> x = part.GatherToRoot(o.x.data(), 0);
    if (g_rank == 0) CHECK(RelDiff(x, alone.x) < 1e-10, label.str() << ": x differs by " << RelDiff(x, alone.x));
    CHECK(SameEverywhere(Fingerprint(o.report, o.result)), label.str());
  }
}

// Blocks given by the caller (as a split by stored entries gives them): the first rank holds most
// rows, the next ones a few or none. The solve and the gathers follow them; lists that disagree
// between ranks, do not cover 0 .. n, decrease or are of the wrong length are refused by every rank.
void GivenBlocks() {
  Begin("given blocks");
  const Family f = ConvectionDiffusion(7, 0.5);  // n = 49
  std::vector<std::int64_t> begins(static_cast<std::size_t>(g_ranks) + 1, f.n);
  begins[0] = 0;
  for (int r = 1; r < g_ranks; ++r) begins[static_cast<std::size_t>(r)] = std::min<std::int64_t>(f.n, 30 + 5 * (r - 1));
  if (g_ranks == 4) begins[2] = begins[1];  // rank 1 without rows
  GmresSettings settings;
  settings.ortho = Orthogonalization::ClassicalTwice;
  const Alone alone = SolveAlone(f, settings);
  MpiPartition part(MPI_COMM_WORLD, f.n, begins);
  CHECK(part.RowBegins() == begins, "");
  CHECK(part.RowBegin() == begins[g_rank] && part.RowCount() == begins[g_rank + 1] - begins[g_rank], "");
  for (int r = 0; r < g_ranks; ++r) CHECK(part.BlockOf(r).begin == begins[r], "block " << r);
  const Outcome o = SolveDistributed(part, f.rows(part.Block()), settings);
  CHECK(!o.error, What(o.error));
  if (!AnyRank(o.error != nullptr)) {
    const std::vector<double> x = part.GatherToRoot(o.x.data(), 0);
    if (g_rank == 0) CHECK(RelDiff(x, alone.x) < 1e-10, "x differs by " << RelDiff(x, alone.x));
    CHECK(o.report.bytesGathered == o.report.gathers * static_cast<std::uint64_t>(f.n - part.RowCount()) * 8, "");
    CHECK(SameEverywhere(Fingerprint(o.report, o.result)), "");
  }

  const auto refused = [&](std::int64_t n, std::vector<std::int64_t> list, const char* what) {
    std::string message;
    try {
      MpiPartition bad(MPI_COMM_WORLD, n, std::move(list));
    } catch (const std::invalid_argument& e) {
      message = e.what();
    }
    CHECK(message.find(what) != std::string::npos, "expected \"" << what << "\", got \"" << message << "\"");
  };
  std::vector<std::int64_t> wrong = begins;
  wrong.back() = f.n - 1;
  refused(f.n, wrong, "must begin at 0 and end at the order");
  refused(f.n, std::vector<std::int64_t>(begins.begin(), begins.end() - 1), "values; ");
  if (g_ranks > 1) {
    wrong = begins;
    wrong[1] = g_rank == 0 ? 3 : 4;
    refused(f.n, wrong, "disagree on where block 1 begins");
    wrong = begins;
    wrong[1] = f.n;
    wrong[g_ranks - 1] = 1;
    if (g_ranks > 2) refused(f.n, wrong, "before block");
    // one rank's list one value short: the lengths are compared before the values
    wrong = begins;
    if (g_rank == g_ranks - 1) wrong.pop_back();
    refused(f.n, wrong, "values; ");
  }
}

// Checks one rank's end after rank `culprit` failed: the culprit holds its own error (checked by
// `own`), the others a PeerFailure naming it with `code`; x unchanged, no device memory left.
void ExpectFailure(const Outcome& o, const std::vector<double>& start, int culprit, int code, const std::string& label,
                   const std::function<bool(const std::exception_ptr&)>& own) {
  CHECK(o.error, label << ": the solve returned " << o.result);
  if (o.error) {
    if (g_rank == culprit) {
      CHECK(own(o.error), label << ": the failing rank threw " << What(o.error));
    } else {
      try {
        std::rethrow_exception(o.error);
      } catch (const PeerFailure& e) {
        CHECK(e.rank() == culprit && e.code() == code, label << ": " << e.what() << " code " << e.code());
      } catch (const std::exception& e) {
        CHECK(false, label << ": expected a PeerFailure, got " << e.what());
      }
    }
  }
  CHECK(o.x == start, label << ": x changed");
  CHECK(hostdev::LiveBytes() == 0, label << ": " << hostdev::LiveBytes() << " bytes of device memory left");
}

// A device fault on one rank ends the solve on all of them.
void DeviceFaultOnEachRank() {
  Begin("device fault on each rank");
  struct Fault { Entry entry; std::uint64_t nth; Orthogonalization ortho; };
  const auto mgs = Orthogonalization::ModifiedGramSchmidt, cgs2 = Orthogonalization::ClassicalTwice;
  const Fault faults[] = {
      {Entry::cudaMalloc, 1, mgs},       {Entry::cudaMalloc, 8, mgs},       {Entry::cudaMalloc, 9, mgs},
      {Entry::cublasSetVector, 1, mgs},  {Entry::cublasSetVector, 6, cgs2}, {Entry::cublasGetVector, 1, mgs},
      {Entry::cublasGetVector, 5, cgs2}, {Entry::cublasDnrm2_v2, 1, mgs},      {Entry::cublasDnrm2_v2, 4, cgs2},
      {Entry::cublasDdot_v2, 3, mgs},       {Entry::cublasDgemv_v2, 1, mgs},      {Entry::cublasDgemv_v2, 6, cgs2},
      {Entry::cublasDcopy_v2, 2, mgs},      {Entry::cublasDscal_v2, 3, cgs2},     {Entry::cublasDaxpy_v2, 2, mgs},
      {Entry::cublasDtrsv_v2, 1, cgs2},
  };
  // n = 3 leaves rank 3 of 4 without rows: a rank without rows fails as well as any.
  for (int n : {30, 3}) {
    MpiPartition part(MPI_COMM_WORLD, n);
    const RowSystem l = Demo(n, 77).rows(part.Block());
    const std::vector<double> start(static_cast<std::size_t>(part.RowCount()), 0.25);
    for (int culprit = 0; culprit < g_ranks; ++culprit) {
      for (const Fault& f : faults) {
        const std::string label = "n " + std::to_string(n) + " rank " + std::to_string(culprit) + " " +
                                  hostdev::EntryName(f.entry) + " #" + std::to_string(f.nth) + " " +
                                  OrthogonalizationName(f.ortho);
        GmresSettings settings;
        settings.ortho = f.ortho;
        settings.restart = std::min(n, 4);  // cycles, so that a solve reaches every entry point
        if (std::getenv("DIST_TEST_TRACE") != nullptr) std::fprintf(stderr, "rank %d: %s\n", g_rank, label.c_str());
        hostdev::ClearFault();
        if (g_rank == culprit) hostdev::FailCall(f.entry, f.nth, f.entry == Entry::cudaMalloc ? 2 : 13);
        const Outcome o = SolveDistributed(part, l, settings, &start);
        if (std::getenv("DIST_TEST_TRACE") != nullptr) {
          std::fprintf(stderr, "rank %d: -> %s\n", g_rank, o.error ? What(o.error).c_str() : "returned");
        }
        hostdev::ClearFault();
        ExpectFailure(o, start, culprit, kFailureDevice, label, FailedIn(f.entry));
      }
    }
  }
}

// Input that only one rank sees is wrong: that rank reports it, the others learn of it.
void BadInputOnOneRank() {
  Begin("bad input on one rank");
  const int n = 4 * g_ranks + 2;
  MpiPartition part(MPI_COMM_WORLD, n);
  const RowSystem own = Demo(n, 31).rows(part.Block());
  const std::vector<double> start(static_cast<std::size_t>(part.RowCount()), 0.5);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (int culprit = 0; culprit < g_ranks; ++culprit) {
    const bool me = g_rank == culprit;
    for (Orthogonalization ortho : {Orthogonalization::ModifiedGramSchmidt, Orthogonalization::ClassicalTwice}) {
      const std::string on = " on rank " + std::to_string(culprit) + " " + OrthogonalizationName(ortho);
      GmresSettings settings;
      settings.ortho = ortho;
      struct Poison { const char* what; std::function<void(RowSystem&, std::vector<double>&)> apply; };
      const Poison poisons[] = {
          {"NaN in b", [&](RowSystem& l, std::vector<double>&) { l.b.back() = nan; }},
          {"NaN in A", [&](RowSystem& l, std::vector<double>&) { l.A[l.A.size() / 2] = nan; }},
          {"infinity in A", [&](RowSystem& l, std::vector<double>&) { l.A[0] = -inf; }},
          {"infinity in the start", [&](RowSystem&, std::vector<double>& x) { x.front() = inf; }},
      };
      for (const Poison& p : poisons) {
        RowSystem l = own;
        std::vector<double> x = start;
        if (me) p.apply(l, x);
        const std::vector<double> before = x;
        const Outcome o = SolveDistributed(part, l, settings, &x);
        ExpectFailure(o, before, culprit, kFailureDevice, p.what + on, Is<FloatingPointError>);
      }

      // Wrong block sizes or settings on one rank: refused before any work, by all.
      const RowSystem& l = own;
      struct Wrong { const char* what; std::function<Outcome()> solve; };
      const Wrong wrongs[] = {
          {"one row too many",
           [&] {
             RowSystem big = l;
             if (me) {
               big.block.count += 1;
               big.A.resize(static_cast<std::size_t>(big.block.count * n), 1.0);
             }
             return SolveDistributed(part, big, settings, &start);
           }},
          {"the wrong order",
           [&] {
             RowSystem other = l;
             if (me) other.n = n - 1;
             return SolveDistributed(part, other, settings, &start);
           }},
          {"a negative tolerance",
           [&] {
             GmresSettings bad = settings;
             if (me) bad.tolerance = -1;
             return SolveDistributed(part, l, bad, &start);
           }},
      };
      for (const Wrong& w : wrongs) {
        hostdev::ResetCounters();
        const Outcome o = w.solve();
        ExpectFailure(o, start, culprit, kFailureInput, w.what + on, Is<std::invalid_argument>);
        CHECK(hostdev::TotalCalls() == 0, w.what << on << ": the device was called");
      }

      // A progress monitor that throws on one rank only.
      GmresSettings watched = settings;
      watched.monitor = [me](const GmresProgress& p) {
        if (me && p.steps == 2) throw std::runtime_error("stop at step 2");
      };
      const Outcome o = SolveDistributed(part, l, watched, &start);
      ExpectFailure(o, start, culprit, kFailureDevice, "a throwing monitor" + on,
                    [](const std::exception_ptr& e) { return What(e) == "stop at step 2"; });
    }
  }
}

// A program tells a failure once: the failing rank, or rank 0 for an error all ranks raised alike.
void FailuresAreToldOnce() {
  Begin("failures told once");
  const int n = 2 * g_ranks + 1;
  MpiPartition part(MPI_COMM_WORLD, n);
  struct Case { const char* what; int culprit; int code; std::function<void(RowSystem&)> spoil; };
  const int last = g_ranks - 1;
  const Case cases[] = {
      {"no failure", -1, 0, [](RowSystem&) {}},
      {"NaN in the last rank's b", last, kFailureDevice,
       [&](RowSystem& l) {
         if (g_rank == last) l.b[0] = std::numeric_limits<double>::quiet_NaN();
       }},
      // A zero matrix: the update's triangle is singular on every rank alike.
      {"a zero matrix", 0, kFailureDevice,
       [](RowSystem& l) { std::fill(l.A.begin(), l.A.end(), 0.0); }},
  };
  for (const Case& c : cases) {
    RowSystem l = Demo(n, 3).rows(part.Block());
    c.spoil(l);
    const Outcome o = SolveDistributed(part, l, GmresSettings{});
    std::ostringstream out;
    const int code = AgreeOnOutcome(part, o.error, out);
    const std::string text = out.str();
    CHECK(code == c.code, c.what << ": code " << code);
    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    CHECK(lines == (g_rank == c.culprit ? 1 : 0), c.what << ": rank wrote \"" << text << "\"");
    if (g_rank == c.culprit) {
      CHECK(text.rfind("rank " + std::to_string(c.culprit) + ": ", 0) == 0, c.what << ": " << text);
    }
  }
}

void OneDevicePerRank() {
  Begin("device per rank");
  // No GPU here: every rank takes the host device; the choice is collective and repeatable.
  const std::string d = SelectRankDevice(MPI_COMM_WORLD, DeviceChoice::Auto);
  CHECK(CurrentDevice() == DeviceKind::Host && d.rfind("host", 0) == 0, d);
}

}  // namespace
}  // namespace gpugmres

int main(int argc, char** argv) {
  using namespace gpugmres;
  return RunCases(argc, argv, "dist_solve_test",
                  {RowBlocksSplitEvenlyInRankOrder, CollectivesCarryTheLowestFailingRank, AgreesWithOneRank,
                   ReductionsPerStep, UnevenBlocks, TinyAndHugeRightHandSides, GivenBlocks, DeviceFaultOnEachRank, BadInputOnOneRank,
                   FailuresAreToldOnce, OneDevicePerRank});
}
