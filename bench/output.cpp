/*
 * Formats the benchmark's results three ways: fixed-width text tables for people, and CSV and JSON
 * for tools. The file-local helpers turn each number into text, and they also decide how a missing
 * value looks: "-" in the tables, an empty field in CSV and null in JSON. A negative count or a
 * non-finite value marks something that was not measured. A caller writes WriteHeader first, then
 * for each group a WriteGroupHead followed by that group's WriteTableRow lines. The head and row
 * format strings, and each CSV header and its value stream, must change together column by column.
 * The only shared state is the kA100 model constants, which are echoed in the header and the JSON.
 */
#include "output.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

#include "io/json_text.h"

namespace gpugmres::bench {

namespace {

// The format must consume exactly one double. Output longer than the 64-byte buffer is cut short
// by snprintf.
std::string Format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// The negated test sends both negative values and NaN to "-", since NaN fails every comparison.
// Sizes under 1 MB are still shown in kB, so 2e5 gives "200.0 kB", 2.5e8 gives "250.0 MB" and 3e9
// gives "3.00 GB".
std::string Bytes(double b) {
  if (!(b >= 0)) return "-";
  if (b < 1e6) return Format("%.1f kB", b / 1e3);
  if (b < 1e9) return Format("%.1f MB", b / 1e6);
  return Format("%.2f GB", b / 1e9);
}

// Ratio and Sci print "-" for NaN or infinity, and Count prints "-" for a negative count, so one
// table cell reads the same whatever kind of value is missing.
std::string Ratio(double r) { return std::isfinite(r) ? Format("%.2f", r) : "-"; }
std::string Sci(double r) { return std::isfinite(r) ? Format("%.2e", r) : "-"; }
std::string Count(std::int64_t c) { return c < 0 ? "-" : std::to_string(c); }

// "9" when every measured step made the same number of calls, "5-121" otherwise.
std::string Range(int measured, std::uint64_t lo, std::uint64_t hi) {
  // With no measured step, the min and max fields keep their zero defaults and mean nothing, so
  // they are hidden. For example, lo = 5 and hi = 121 gives "5-121".
  if (measured == 0) return "-";
  return lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
}

using io::JsonString;

// Numbers for tools: full precision, and null (JSON) or empty (CSV) where nothing was measured.
std::string Num(double v) { return std::isfinite(v) ? Format("%.9g", v) : "null"; }
// The integer forms follow the same rule as the text helpers: a negative count means "not
// measured". Num and CsvNum keep nine significant digits so tools can read values back closely.
std::string Int(std::int64_t v) { return v < 0 ? "null" : std::to_string(v); }
std::string CsvInt(std::int64_t v) { return v < 0 ? "" : std::to_string(v); }
std::string CsvNum(double v) { return std::isfinite(v) ? Format("%.9g", v) : ""; }

// Builds the warnings appended to the end of a table row, each preceded by two spaces so they
// stand apart from the last column.
std::string Flags(const Row& r) {
  std::string flags = r.converged ? "" : "  not converged";
  // The reference is compared only when it ran (referenceSteps >= 0). The negated test also flags
  // a NaN difference, not only one above 1e-12. For example, equal steps with a difference of
  // 3e-12 gives "reference differs".
  if (r.referenceSteps >= 0 && (r.referenceSteps != r.steps || !(r.referenceDiff <= 1e-12))) {
    flags += "  reference differs";
  }
  // A negative iteration count means Eigen did not run, so its convergence flag is ignored.
  if (r.eigenIterations >= 0 && !r.eigenConverged) flags += "  Eigen not converged";
  return flags;
}

// The rows of one family, order and thread count, by orthogonalization.
using Key = std::tuple<int, int, int>;  // family, n, threads
// The family enum is cast to int for the tuple key, and std::map orders the keys, so the summary
// lists rows by family, then n, then thread count. A later row with the same key and
// orthogonalization overwrites the earlier pointer. The pointers point into `rows`, which must
// outlive the result and must not be resized meanwhile.
std::map<Key, std::map<Orthogonalization, const Row*>> ByOrder(const std::vector<Row>& rows) {
  std::map<Key, std::map<Orthogonalization, const Row*>> out;
  for (const Row& r : rows) out[{static_cast<int>(r.family), r.n, r.threads}][r.ortho] = &r;
  return out;
}

// Modeled time of this row over that of modified Gram-Schmidt at the same order and threads.
double ModelOverMgs(const Row& r, const std::vector<Row>& rows) {
  // This is a linear search, and the first MGS row with the same family, order and thread count is
  // used. An MGS row compared with itself gives 1.
  for (const Row& o : rows) {
    if (o.family == r.family && o.n == r.n && o.threads == r.threads &&
        o.ortho == Orthogonalization::ModifiedGramSchmidt) {
      return r.modeled.Total() / o.modeled.Total();
    }
  }
  // kNone is returned when the group has no MGS row at that order; the budget table passes this
  // result through Ratio.
  return kNone;
}

}  // namespace

// Thresholds: 2.5e-4 gives "250.0 us", 0.0123 gives "12.30 ms" and 4.2 gives "4.20 s". NaN and
// infinity print "-" so unmeasured timings line up with the rest.
std::string TimeText(double s) {
  if (!std::isfinite(s)) return "-";
  if (s < 1e-3) return Format("%.1f us", s * 1e6);
  if (s < 1.0) return Format("%.2f ms", s * 1e3);
  return Format("%.2f s", s);
}

// The model constants are scaled for reading: seconds times 1e6 gives microseconds and bytes per
// second over 1e9 gives GB/s, so kA100's 5e-6 launch prints as 5 us. Only the starting load
// average appears here, while the JSON also records the load at the end.
void WriteHeader(std::ostream& out, const RunInfo& info) {
  out << "machine:  " << info.machine.cpuModel << ", " << info.machine.cores << " cores online\n"
      << "compiler: " << info.machine.compiler << "\n"
      << "OpenBLAS: " << info.machine.openblasConfig << " (core " << info.machine.openblasCore << ")\n"
      << "peer:     " << info.eigen << "\n"
      << "device:   " << info.device << "\n"
      << "command:  " << info.command << "\n"
      << "seed " << info.seed << "; restart " << info.restart << " (csr2d, csr3d, helmholtz: " << info.sparseRestart
      << "); convdiff Péclet " << info.peclet << "; csr2d, csr3d Péclet " << info.sparsePeclet
      << "; warm runs: median of at least " << info.reps << " and at least " << info.minTime << " s of runs\n"
      << "model:    " << kA100.name << ": launch " << kA100.launchSeconds * 1e6 << " us, round trip "
      << kA100.roundTripSeconds * 1e6 << " us, memory " << kA100.memoryBytesPerSecond / 1e9 << " GB/s, PCIe "
      << kA100.pcieBytesPerSecond / 1e9 << " GB/s, triangular-solve level " << kA100.levelSeconds * 1e6
      << " us (a model, not a measurement)\n"
      << "load averages at start: " << info.loadStart << "\n";
}

// The demo family has no Péclet number, so none is printed for it.
void WriteGroupTitle(std::ostream& out, Family family, double peclet, int threads) {
  out << "\nfamily " << FamilyName(family);
  if (family != Family::Demo) out << " (Péclet " << peclet << ")";
  out << ", OpenBLAS threads: " << threads << "\n";
}

// There are two layouts. The sparse one has nnz and SpMV columns and drops the CBLAS reference,
// dgesv and Prod columns. Every width here must match WriteTableRow's format string for the same
// family kind, or the columns drift.
void WriteGroupHead(std::ostream& out, Family family, double peclet, int threads) {
  char buf[512];
  WriteGroupTitle(out, family, peclet, threads);
  if (IsSparse(family)) {
    std::snprintf(buf, sizeof buf,
                  "%8s %8s %-4s %3s %5s %3s %3s %9s | %10s %10s | %10s %10s %9s %6s | %10s %5s %9s %6s | %10s %10s "
                  "%7s\n",
                  "n", "nnz", "orth", "m", "steps", "cyc", "rfs", "residual", "Gmres 1st", "Gmres", "SpMV",
                  "SpMV bound", "read GB/s", "/bound", "Eigen", "its", "residual", "/eigen", "dev peak", "RSS peak",
                  "RSS/mem");
    out << buf;
    return;
  }
  std::snprintf(buf, sizeof buf,
                "%6s %-4s %5s %5s %3s %3s %9s | %10s %10s %10s %6s %10s %5s | %10s %5s %9s %6s | %10s %9s %6s | "
                "%10s %10s %10s %7s\n",
                "n", "orth", "m", "steps", "cyc", "rfs", "residual", "Gmres 1st", "Gmres", "bound", "/bound",
                "CBLAS ref", "/ref", "Eigen", "its", "residual", "/eigen", "dgesv", "residual", "/dgesv", "Prod",
                "dev peak", "RSS peak", "RSS/mem");
  out << buf;
}

// The buffer is 640 bytes because the dense row is the widest line. The c_str() pointers of the
// temporary strings stay valid until the full snprintf expression ends. RSS/mem shows "-" when
// rssPeak is negative, that is, when RSS was not measured. Flags are appended after the last
// column without a width of their own.
void WriteTableRow(std::ostream& out, const Row& r) {
  char buf[640];
  if (IsSparse(r.family)) {
    std::snprintf(buf, sizeof buf,
                  "%8d %8lld %-4s %3lld %5d %3d %3d %9.2e | %10s %10s | %10s %10s %9.2f %6s | %10s %5s %9s %6s | "
                  "%10s %10s %7s%s\n",
                  r.n, static_cast<long long>(r.nnz), OrthogonalizationName(r.ortho), static_cast<long long>(r.restart),
                  r.steps, r.cycles, r.refused, r.trueResidual, TimeText(r.gmresFirst).c_str(),
                  TimeText(r.gmresWarm.median).c_str(), TimeText(r.spmv.median).c_str(), TimeText(r.spmvBound).c_str(),
                  r.readBandwidth / 1e9, Ratio(r.spmvOverBound).c_str(), TimeText(r.eigen.median).c_str(),
                  Count(r.eigenIterations).c_str(), Sci(r.eigenResidual).c_str(), Ratio(r.GmresOverEigen()).c_str(),
                  Bytes(static_cast<double>(r.devicePeak)).c_str(), Bytes(static_cast<double>(r.rssPeak)).c_str(),
                  r.rssPeak < 0 ? "-" : Ratio(r.RssOverModel()).c_str(), Flags(r).c_str());
    out << buf;
    return;
  }
  std::snprintf(buf, sizeof buf,
                "%6d %-4s %5lld %5d %3d %3d %9.2e | %10s %10s %10s %6s %10s %5s | %10s %5s %9s %6s | %10s %9s %6s | "
                "%10s %10s %10s %7s%s\n",
                r.n, OrthogonalizationName(r.ortho), static_cast<long long>(r.restart), r.steps, r.cycles, r.refused,
                r.trueResidual, TimeText(r.gmresFirst).c_str(), TimeText(r.gmresWarm.median).c_str(),
                TimeText(r.bound).c_str(), Ratio(r.GmresOverBound()).c_str(), TimeText(r.reference.median).c_str(),
                Ratio(r.GmresOverReference()).c_str(), TimeText(r.eigen.median).c_str(),
                Count(r.eigenIterations).c_str(), Sci(r.eigenResidual).c_str(), Ratio(r.GmresOverEigen()).c_str(),
                TimeText(r.dgesv.median).c_str(), Sci(r.dgesvResidual).c_str(), Ratio(r.GmresOverDgesv()).c_str(),
                TimeText(r.prod.median).c_str(), Bytes(static_cast<double>(r.devicePeak)).c_str(),
                Bytes(static_cast<double>(r.rssPeak)).c_str(), r.rssPeak < 0 ? "-" : Ratio(r.RssOverModel()).c_str(),
                Flags(r).c_str());
  out << buf;
}

// Byte counts are scaled per column: MB for the transfers and GB for the bytes touched. The /mgs
// ratio searches only this group, so it reads "-" when the group holds no MGS row at that order.
// The step lch and step rt columns come from single-step budgets, which differ from the per-step
// averages whenever the first step of each cycle carries the cycle's start.
void WriteBudgetTable(std::ostream& out, const std::vector<Row>& group) {
  if (group.empty()) return;
  char buf[512];
  out << "device calls per solve, per Arnoldi step (whole solve / single steps), and the modeled A100 time (of it\n"
         "the products with A: one launch and the bytes one product touches, each)\n";
  std::snprintf(buf, sizeof buf, "%8s %-4s %5s %10s %9s %9s %9s %10s | %7s %6s %10s %8s | %12s %9s %11s\n", "n",
                "orth", "steps", "launches", "rtrips", "MB up", "MB down", "GB touched", "lch/st", "rt/st", "step lch",
                "step rt", "modeled A100", "/mgs", "of it A*x");
  out << buf;
  for (const Row& r : group) {
    std::snprintf(buf, sizeof buf,
                  "%8d %-4s %5d %10llu %9llu %9.1f %9.3f %10.2f | %7.2f %6.2f %10s %8s | %12s %9s %11s\n", r.n,
                  OrthogonalizationName(r.ortho), r.steps, static_cast<unsigned long long>(r.budget.launches),
                  static_cast<unsigned long long>(r.budget.roundTrips), r.budget.bytesUp / 1e6,
                  r.budget.bytesDown / 1e6, r.budget.bytesTouched / 1e9, r.LaunchesPerStep(), r.RoundTripsPerStep(),
                  Range(r.perStep.measured, r.perStep.minLaunches, r.perStep.maxLaunches).c_str(),
                  Range(r.perStep.measured, r.perStep.minRoundTrips, r.perStep.maxRoundTrips).c_str(),
                  TimeText(r.modeled.Total()).c_str(), Ratio(ModelOverMgs(r, group)).c_str(),
                  TimeText(r.modeledProducts).c_str());
    out << buf;
  }
}

// The heading is taken from the first row, so all rows are expected to share family, order,
// threads, orthogonalization and restart. The table does nothing on an empty list.
void WritePrecondTable(std::ostream& out, const std::vector<PrecondRow>& rows) {
  if (rows.empty()) return;
  const PrecondRow& f = rows.front();
  char buf[512];
  out << "preconditioned, " << FamilyName(f.family) << " n = " << f.n << ", " << f.threads << " thread(s), "
      << OrthogonalizationName(f.ortho) << ", restart " << f.restart
      << ": ours (setup = host + device setup) beside Eigen's GMRES with the matching preconditioner\n"
         "(none: identity, jacobi: diagonal, ilu0 and ilu0-sweeps: incomplete LUT, fill factor 1; amg has no\n"
         "peer there: Eigen runs unpreconditioned beside it and its ratios are left out, -); time to\n"
         "solution = setup + solve; levels = L + U of one triangular-solve pair; modeled A100 time and its levels "
         "share\n";
  std::snprintf(buf, sizeof buf, "%-14s %5s %9s %9s %9s %9s | %5s %9s %9s %9s %9s | %6s %6s %6s | %9s %12s %6s\n",
                "precond", "steps", "true res", "setup", "solve", "to sol", "steps", "true res", "setup", "solve",
                "to sol", "setup", "solve", "to sol", "levels", "modeled A100", "levels");
  out << buf;
  // The second heading line labels the three column blocks above it: ours, Eigen, and the ratio of
  // ours to Eigen.
  std::snprintf(buf, sizeof buf, "%-14s %45s | %45s | %20s |\n", "", "ours", "Eigen", "ours / Eigen");
  out << buf;
  for (const PrecondRow& r : rows) {
    // A preconditioner that takes sweeps gets its sweep count in parentheses, for example
    // "ilu0-sweeps(3)", so runs with different counts can be told apart.
    const std::string name =
        r.precond.Sweeps() ? r.precond.name + "(" + std::to_string(r.sweeps) + ")" : r.precond.name;
    // This shows lower and upper dependency levels as "L+U", or "-" when both are zero.
    const std::string levels = r.lowerLevels + r.upperLevels > 0
                                   ? std::to_string(r.lowerLevels) + "+" + std::to_string(r.upperLevels)
                                   : "-";
    std::string flags = r.converged ? "" : "  not converged";
    if (!r.eigenConverged) flags += "  Eigen not converged";
    // LevelsShare is a fraction printed as a percentage, with "%%" producing a literal percent
    // sign. For example, 0.437 prints as " 43.7%".
    std::snprintf(buf, sizeof buf,
                  "%-14s %5d %9s %9s %9s %9s | %5d %9s %9s %9s %9s | %6s %6s %6s | %9s %12s %5.1f%%%s\n",
                  name.c_str(), r.steps, Sci(r.trueResidual).c_str(), TimeText(r.setup.median).c_str(),
                  TimeText(r.solve.median).c_str(), TimeText(r.total.median).c_str(), r.eigenIterations,
                  Sci(r.eigenResidual).c_str(), TimeText(r.eigenSetup.median).c_str(),
                  TimeText(r.eigenSolve.median).c_str(), TimeText(r.eigenTotal.median).c_str(),
                  Ratio(r.setupOverEigen).c_str(), Ratio(r.solveOverEigen).c_str(), Ratio(r.totalOverEigen).c_str(),
                  levels.c_str(), TimeText(r.modeled.Total()).c_str(), 100.0 * r.LevelsShare(), flags.c_str());
    out << buf;
  }
}

// The whole table is skipped when the first row has no finite read bandwidth, because every bound
// column divides by it.
void WriteStepBandwidthTable(std::ostream& out, const std::vector<PrecondRow>& rows) {
  if (rows.empty() || !std::isfinite(rows.front().readBandwidth)) return;
  const PrecondRow& f = rows.front();
  char buf[256];
  // buf is first used to format the bandwidth, and it is streamed out before being overwritten by
  // the column heading. Writing the heading first would lose the value.
  std::snprintf(buf, sizeof buf, "%.2f", f.readBandwidth / 1e9);
  out << "each step against the read bandwidth, " << FamilyName(f.family) << " n = " << f.n << ", " << f.threads
      << " thread(s): the bytes the calls of a step touch (as the budget counts them) and their time, by kind\n"
         "of call, timed where the calls pass the wrapper layer; bound = bytes / the read bandwidth measured in the "
         "same rounds\n(a sum over a large array: "
      << buf << " GB/s); host and overhead = the step's time\n"
         "outside the counted calls (host arithmetic, transfers, the calls' own overhead)\n";
  std::snprintf(buf, sizeof buf, "%-14s %-18s %8s %10s %10s %10s %8s %7s\n", "precond", "kind", "calls/st", "MB/step",
                "time/step", "bound", "GB/s", "/bound");
  out << buf;
  for (const PrecondRow& r : rows) {
    const std::string name =
        r.precond.Sweeps() ? r.precond.name + "(" + std::to_string(r.sweeps) + ")" : r.precond.name;
    // The row's name is printed only on its first line. When no kind made any calls, the name
    // moves to the host-and-overhead line.
    bool first = true;
    for (int k = 0; k < kCallKinds; ++k) {
      const PrecondRow::KindStep& ks = r.kinds[k];
      // The negated test skips kinds with zero calls and with NaN calls, so their byte and time
      // divisions are never shown.
      if (!(ks.calls > 0)) continue;
      // The bound is the time the kind's bytes would take at the measured read bandwidth, and GB/s
      // is the bytes per step over the seconds per step. For example, 12 MB in 10 us gives 1200
      // GB/s.
      std::snprintf(buf, sizeof buf, "%-14s %-18s %8.2f %10.3f %10s %10s %8s %7s\n", first ? name.c_str() : "",
                    CallKindName(static_cast<CallKind>(k)), ks.calls, ks.bytes / 1e6, TimeText(ks.seconds).c_str(),
                    TimeText(ks.bytes / r.readBandwidth).c_str(), Ratio(ks.bytes / ks.seconds / 1e9).c_str(),
                    Ratio(ks.overBound).c_str());
      out << buf;
      first = false;
    }
    std::snprintf(buf, sizeof buf, "%-14s %-18s %8s %10s %10s %10s %8s %7s\n", first ? name.c_str() : "", "host and overhead", "",
                  "", TimeText(r.otherSeconds).c_str(), "", "", "");
    out << buf;
    // The closing "step" line sums all kinds plus the host time. Its bytes and time come from the
    // row itself, not from adding up the lines above.
    std::snprintf(buf, sizeof buf, "%-14s %-18s %8s %10.3f %10s %10s %8s %7s\n", "", "step", "", r.stepBytes / 1e6,
                  TimeText(r.stepSeconds).c_str(), TimeText(r.stepBytes / r.readBandwidth).c_str(),
                  Ratio(r.stepBytes / r.stepSeconds / 1e9).c_str(), Ratio(r.stepOverBound).c_str());
    out << buf;
  }
}

// Field values are written unquoted, so the names must contain no comma. Each value follows its
// header column in order.
void WritePrecondCsv(std::ostream& out, const std::vector<PrecondRow>& rows) {
  out << "family,n,k,nnz,threads,ortho,restart,precond,sweeps,steps,converged,true_residual,applies,lower_levels,"
         "upper_levels,budget_levels,launches,round_trips,bytes_touched,host_setup_s,setup_s,solve_s,total_s,runs,"
         "eigen_setup_s,eigen_solve_s,eigen_total_s,eigen_iterations,eigen_converged,eigen_residual,"
         "setup_over_eigen,solve_over_eigen,total_over_eigen,modeled_a100_s,modeled_levels_s,levels_share,"
         "read_bandwidth,step_bytes,step_s,other_step_s,step_over_bound,spmv_step_bytes,spmv_step_s,"
         "spmv_over_bound,spsv_step_bytes,spsv_step_s,spsv_over_bound,basis_step_bytes,basis_step_s,"
         "basis_over_bound,scaling_step_bytes,scaling_step_s,scaling_over_bound,other_routines_step_bytes,other_routines_step_s,"
         "other_routines_over_bound\n";
  for (const PrecondRow& r : rows) {
    const CallBudget& b = r.budget;
    out << FamilyName(r.family) << ',' << r.n << ',' << r.k << ',' << r.nnz << ',' << r.threads << ','
        << OrthogonalizationName(r.ortho) << ',' << r.restart << ',' << PrecondKindName(r.precond) << ',' << r.sweeps
        << ',' << r.steps << ',' << (r.converged ? 1 : 0) << ',' << CsvNum(r.trueResidual) << ',' << r.applies << ','
        << r.lowerLevels << ',' << r.upperLevels << ',' << b.levels << ',' << b.launches << ',' << b.roundTrips << ','
        << b.bytesTouched << ',' << CsvNum(r.hostSetup.median) << ',' << CsvNum(r.setup.median) << ','
        << CsvNum(r.solve.median) << ',' << CsvNum(r.total.median) << ',' << r.total.runs << ','
        << CsvNum(r.eigenSetup.median) << ',' << CsvNum(r.eigenSolve.median) << ',' << CsvNum(r.eigenTotal.median)
        << ',' << r.eigenIterations << ',' << (r.eigenConverged ? 1 : 0) << ',' << CsvNum(r.eigenResidual) << ','
        << CsvNum(r.setupOverEigen) << ',' << CsvNum(r.solveOverEigen) << ',' << CsvNum(r.totalOverEigen) << ','
        << CsvNum(r.modeled.Total()) << ',' << CsvNum(r.modeled.levels) << ',' << CsvNum(r.LevelsShare()) << ','
        << CsvNum(r.readBandwidth) << ',' << CsvNum(r.stepBytes) << ',' << CsvNum(r.stepSeconds) << ','
        << CsvNum(r.otherSeconds) << ',' << CsvNum(r.stepOverBound);
    // Each kind adds three fields in array order. The header names five kinds (spmv, spsv, basis,
    // scaling, other_routines), so r.kinds must hold those kinds in that order for the columns to
    // line up.
    for (const PrecondRow::KindStep& ks : r.kinds) {
      out << ',' << CsvNum(ks.bytes) << ',' << CsvNum(ks.seconds) << ',' << CsvNum(ks.overBound);
    }
    out << '\n';
  }
}

// The first table appears only if some order was run with more than one orthogonalization. The
// second appears only if some family, orthogonalization and order was run at more than one thread
// count.
void WriteSummary(std::ostream& out, const std::vector<Row>& rows) {
  char buf[512];
  const auto byOrder = ByOrder(rows);
  bool both = false;
  for (const auto& [key, list] : byOrder) both = both || list.size() > 1;
  if (both) {
    // each orthogonalization that was measured at the order ("-" for the others), the fastest
    // beside Eigen, and the modeled times with the fastest modeled one
    out << "\nFaster orthogonalization per order and thread count, against Eigen's GMRES; modeled A100 times\n";
    std::snprintf(buf, sizeof buf, "%-8s %8s %7s | %10s %10s %10s %-5s %10s %6s | %12s %12s %12s %-5s\n", "family", "n",
                  "threads", "mgs", "cgs2", "dcgs2", "best", "Eigen", "/eigen", "model mgs", "model cgs2",
                  "model dcgs2", "best");
    out << buf;
    const Orthogonalization orthos[] = {Orthogonalization::ModifiedGramSchmidt, Orthogonalization::ClassicalTwice,
                                        Orthogonalization::DelayedClassicalTwice};
    for (const auto& [key, list] : byOrder) {
      if (list.size() < 2) continue;
      // Because the scan runs over the three orthogonalizations in a fixed order, on a tie in the
      // median the earlier one (mgs, then cgs2, then dcgs2) stays best.
      const Row* best = nullptr;
      const Row* bestModel = nullptr;
      std::string times[3], models[3];
      for (int i = 0; i < 3; ++i) {
        const auto it = list.find(orthos[i]);
        const Row* r = it == list.end() ? nullptr : it->second;
        times[i] = r != nullptr ? TimeText(r->gmresWarm.median) : "-";
        models[i] = r != nullptr ? TimeText(r->modeled.Total()) : "-";
        // Orthogonalizations not measured at this order keep "-" in both the measured and the
        // modeled columns and never compete for best.
        if (r == nullptr) continue;
        if (best == nullptr || r->gmresWarm.median < best->gmresWarm.median) best = r;
        if (bestModel == nullptr || r->modeled.Total() < bestModel->modeled.Total()) bestModel = r;
      }
      std::snprintf(buf, sizeof buf, "%-8s %8d %7d | %10s %10s %10s %-5s %10s %6s | %12s %12s %12s %-5s\n",
                    FamilyName(best->family), best->n, best->threads, times[0].c_str(), times[1].c_str(),
                    times[2].c_str(), OrthogonalizationName(best->ortho), TimeText(best->eigen.median).c_str(),
                    Ratio(best->GmresOverEigen()).c_str(), models[0].c_str(), models[1].c_str(), models[2].c_str(),
                    OrthogonalizationName(bestModel->ortho));
      out << buf;
    }
  }

  // the faster thread count per family, orthogonalization and order
  std::map<std::tuple<int, Orthogonalization, int>, std::vector<const Row*>> byThreads;
  // Each vector keeps the rows in their input order, one entry per thread count that was run.
  for (const Row& r : rows) byThreads[{static_cast<int>(r.family), r.ortho, r.n}].push_back(&r);
  bool any = false;
  for (const auto& [key, list] : byThreads) any = any || list.size() > 1;
  if (!any) return;
  out << "\nFaster thread count per order (ratios at that count; /bound: the solve's for the dense families, the "
         "product's for csr2d and csr3d)\n";
  std::snprintf(buf, sizeof buf, "%-8s %-4s %8s %7s %10s %6s %5s %6s %6s\n", "family", "orth", "n", "threads", "Gmres",
                "/bound", "/ref", "/eigen", "/dgesv");
  out << buf;
  for (const auto& [key, list] : byThreads) {
    // The scan starts from the first row and replaces it only on a strictly smaller median, so on
    // a tie the earlier row in input order wins.
    const Row* best = list.front();
    for (const Row* r : list) {
      if (r->gmresWarm.median < best->gmresWarm.median) best = r;
    }
    // This is the product's bound for the sparse families and the whole solve's bound for the
    // dense ones, as the heading above says.
    const double bound = IsSparse(best->family) ? best->spmvOverBound : best->GmresOverBound();
    std::snprintf(buf, sizeof buf, "%-8s %-4s %8d %7d %10s %6s %5s %6s %6s\n", FamilyName(best->family),
                  OrthogonalizationName(best->ortho), best->n, best->threads, TimeText(best->gmresWarm.median).c_str(),
                  Ratio(bound).c_str(), Ratio(best->GmresOverReference()).c_str(),
                  Ratio(best->GmresOverEigen()).c_str(), Ratio(best->GmresOverDgesv()).c_str());
    out << buf;
  }
}

// The header and the value stream must keep the same column order and count. The sparse-only and
// dense-only fields are still written for every row, with empty fields where no value exists.
void WriteCsv(std::ostream& out, const std::vector<Row>& rows) {
  out << "family,n,k,nnz,threads,ortho,restart,steps,cycles,products,refused,converged,true_residual,solution_error,"
         "launches,round_trips,uploads,downloads,bytes_up,bytes_down,bytes_touched,launches_per_step,"
         "round_trips_per_step,steps_measured,step_launches_min,step_launches_max,step_round_trips_min,"
         "step_round_trips_max,modeled_a100_s,modeled_launch_s,modeled_round_trip_s,modeled_memory_s,modeled_pcie_s,"
         "gmres_first_s,gmres_warm_s,gmres_runs,dgemv_s,upload_s,bound_s,gmres_over_bound,reference_s,"
         "reference_steps,reference_diff,gmres_over_reference,eigen_s,eigen_iterations,eigen_converged,"
         "eigen_residual,gmres_over_eigen,dgesv_s,dgesv_residual,gmres_over_dgesv,prod_s,device_peak_bytes,"
         "rss_build_bytes,rss_peak_bytes,memory_model_bytes,rss_over_model,rss_over_8n2,apply_bytes,modeled_products_s,"
         "spmv_s,spmv_runs,read_bandwidth_bytes_per_s,spmv_bound_s,spmv_over_bound,csr_bytes,device_matrix_bytes,"
         "levels,modeled_levels_s\n";
  for (const Row& r : rows) {
    const CallBudget& b = r.budget;
    // eigen_converged is left empty when Eigen did not run, not written as 0. rss_over_8n2 is
    // empty for sparse families, where the dense 8 n^2 matrix size does not apply, and also when
    // RSS was not measured.
    out << FamilyName(r.family) << ',' << r.n << ',' << r.k << ',' << r.nnz << ',' << r.threads << ','
        << OrthogonalizationName(r.ortho) << ',' << r.restart << ',' << r.steps << ',' << r.cycles << ','
        << r.products << ',' << r.refused << ',' << (r.converged ? 1 : 0) << ',' << CsvNum(r.trueResidual) << ','
        << CsvNum(r.solutionError) << ',' << b.launches << ',' << b.roundTrips << ',' << b.uploads << ','
        << b.downloads << ',' << b.bytesUp << ',' << b.bytesDown << ',' << b.bytesTouched << ','
        << CsvNum(r.LaunchesPerStep()) << ',' << CsvNum(r.RoundTripsPerStep()) << ',' << r.perStep.measured << ','
        << r.perStep.minLaunches << ',' << r.perStep.maxLaunches << ',' << r.perStep.minRoundTrips << ','
        << r.perStep.maxRoundTrips << ',' << CsvNum(r.modeled.Total()) << ',' << CsvNum(r.modeled.launches) << ','
        << CsvNum(r.modeled.roundTrips) << ',' << CsvNum(r.modeled.memory) << ',' << CsvNum(r.modeled.pcie) << ','
        << CsvNum(r.gmresFirst) << ',' << CsvNum(r.gmresWarm.median) << ',' << r.gmresWarm.runs << ','
        << CsvNum(r.dgemv.median) << ',' << CsvNum(r.upload.median) << ',' << CsvNum(r.bound) << ','
        << CsvNum(r.GmresOverBound()) << ',' << CsvNum(r.reference.median) << ',' << CsvInt(r.referenceSteps) << ','
        << CsvNum(r.referenceDiff) << ',' << CsvNum(r.GmresOverReference()) << ',' << CsvNum(r.eigen.median) << ','
        << CsvInt(r.eigenIterations) << ',' << (r.eigenIterations < 0 ? "" : r.eigenConverged ? "1" : "0") << ','
        << CsvNum(r.eigenResidual) << ',' << CsvNum(r.GmresOverEigen()) << ',' << CsvNum(r.dgesv.median) << ','
        << CsvNum(r.dgesvResidual) << ',' << CsvNum(r.GmresOverDgesv()) << ',' << CsvNum(r.prod.median) << ','
        << CsvInt(r.devicePeak) << ',' << CsvInt(r.rssBuild) << ',' << CsvInt(r.rssPeak) << ','
        << CsvNum(r.MemoryModel()) << ',' << (r.rssPeak < 0 ? "" : CsvNum(r.RssOverModel())) << ','
        << (r.rssPeak < 0 || IsSparse(r.family) ? "" : CsvNum(r.RssOverMatrix())) << ',' << r.applyBytes << ','
        << CsvNum(r.modeledProducts) << ',' << CsvNum(r.spmv.median) << ',' << r.spmv.runs << ','
        << CsvNum(r.readBandwidth) << ',' << CsvNum(r.spmvBound) << ',' << CsvNum(r.spmvOverBound) << ','
        << CsvNum(r.csrBytes) << ',' << CsvNum(r.deviceMatrixBytes) << ',' << b.levels << ','
        << CsvNum(r.modeled.levels) << '\n';
  }
}

// Writes a single JSON object: the run's settings, the model constants, and one object per row.
// Non-finite numbers become null via Num and negative counts become null via Int. Text passes
// through JsonString, which writes the string quoted.
void WriteJson(std::ostream& out, const RunInfo& info, const std::vector<Row>& rows) {
  out << "{\n"
      << "  \"machine\": {\"cpu\": " << JsonString(info.machine.cpuModel) << ", \"cores\": " << info.machine.cores
      << ", \"compiler\": " << JsonString(info.machine.compiler) << "},\n"
      << "  \"openblas\": {\"config\": " << JsonString(info.machine.openblasConfig)
      << ", \"core\": " << JsonString(info.machine.openblasCore) << "},\n"
      << "  \"peer\": " << JsonString(info.eigen) << ",\n"
      << "  \"device\": " << JsonString(info.device) << ",\n"
      << "  \"command\": " << JsonString(info.command) << ",\n"
      << "  \"seed\": " << info.seed << ", \"restart\": " << JsonString(info.restart)
      << ", \"sparse_restart\": " << JsonString(info.sparseRestart) << ", \"peclet\": " << Num(info.peclet)
      << ", \"sparse_peclet\": " << Num(info.sparsePeclet) << ", \"reps\": " << info.reps
      << ", \"min_time_s\": " << Num(info.minTime) << ",\n"
      << "  \"model\": {\"name\": " << JsonString(kA100.name) << ", \"launch_s\": " << Num(kA100.launchSeconds)
      << ", \"round_trip_s\": " << Num(kA100.roundTripSeconds)
      << ", \"memory_bytes_per_s\": " << Num(kA100.memoryBytesPerSecond)
      << ", \"pcie_bytes_per_s\": " << Num(kA100.pcieBytesPerSecond)
      << ", \"level_s\": " << Num(kA100.levelSeconds) << "},\n"
      << "  \"load_start\": " << JsonString(info.loadStart) << ", \"load_end\": " << JsonString(info.loadEnd)
      << ",\n"
      << "  \"rows\": [";
  // A separator is written before each row rather than after, so the last row has no trailing
  // comma. An empty list gives "[\n  ]".
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const CallBudget& b = r.budget;
    out << (i == 0 ? "\n" : ",\n") << "    {\"family\": " << JsonString(FamilyName(r.family)) << ", \"n\": " << r.n
        << ", \"k\": " << r.k << ", \"nnz\": " << r.nnz << ", \"threads\": " << r.threads << ", \"ortho\": "
        << JsonString(OrthogonalizationName(r.ortho)) << ", \"restart\": " << r.restart << ", \"steps\": " << r.steps
        << ", \"cycles\": " << r.cycles << ", \"products\": " << r.products << ", \"refused\": " << r.refused
        << ", \"converged\": " << (r.converged ? "true" : "false") << ", \"true_residual\": " << Num(r.trueResidual)
        << ", \"solution_error\": " << Num(r.solutionError) << ",\n     \"budget\": {\"launches\": " << b.launches
        << ", \"round_trips\": " << b.roundTrips << ", \"uploads\": " << b.uploads << ", \"downloads\": "
        << b.downloads << ", \"bytes_up\": " << b.bytesUp << ", \"bytes_down\": " << b.bytesDown
        << ", \"bytes_touched\": " << b.bytesTouched << ", \"levels\": " << b.levels
        << "}, \"launches_per_step\": " << Num(r.LaunchesPerStep())
        << ", \"round_trips_per_step\": " << Num(r.RoundTripsPerStep()) << ",\n     \"single_steps\": {\"measured\": "
        << r.perStep.measured << ", \"launches_min\": " << r.perStep.minLaunches << ", \"launches_max\": "
        << r.perStep.maxLaunches << ", \"round_trips_min\": " << r.perStep.minRoundTrips
        << ", \"round_trips_max\": " << r.perStep.maxRoundTrips << "},\n     \"modeled_a100\": {\"total_s\": "
        << Num(r.modeled.Total()) << ", \"launch_s\": " << Num(r.modeled.launches) << ", \"round_trip_s\": "
        << Num(r.modeled.roundTrips) << ", \"levels_s\": " << Num(r.modeled.levels) << ", \"memory_s\": " << Num(r.modeled.memory) << ", \"pcie_s\": "
        << Num(r.modeled.pcie) << "},\n     \"gmres_first_s\": " << Num(r.gmresFirst)
        << ", \"gmres_warm_s\": " << Num(r.gmresWarm.median) << ", \"gmres_runs\": " << r.gmresWarm.runs
        << ", \"dgemv_s\": " << Num(r.dgemv.median) << ", \"upload_s\": " << Num(r.upload.median)
        << ", \"bound_s\": " << Num(r.bound) << ", \"gmres_over_bound\": " << Num(r.GmresOverBound())
        << ",\n     \"reference_s\": " << Num(r.reference.median) << ", \"reference_steps\": "
        << Int(r.referenceSteps) << ", \"reference_diff\": " << Num(r.referenceDiff)
        << ", \"gmres_over_reference\": " << Num(r.GmresOverReference()) << ",\n     \"eigen_s\": "
        << Num(r.eigen.median) << ", \"eigen_iterations\": " << Int(r.eigenIterations) << ", \"eigen_converged\": "
        << (r.eigenIterations < 0 ? "null" : r.eigenConverged ? "true" : "false") << ", \"eigen_residual\": "
        << Num(r.eigenResidual) << ", \"gmres_over_eigen\": " << Num(r.GmresOverEigen())
        << ",\n     \"dgesv_s\": " << Num(r.dgesv.median) << ", \"dgesv_residual\": " << Num(r.dgesvResidual)
        << ", \"gmres_over_dgesv\": " << Num(r.GmresOverDgesv()) << ", \"prod_s\": " << Num(r.prod.median)
        << ",\n     \"device_peak_bytes\": " << Int(r.devicePeak) << ", \"rss_build_bytes\": " << Int(r.rssBuild)
        << ", \"rss_peak_bytes\": " << Int(r.rssPeak) << ", \"memory_model_bytes\": " << Num(r.MemoryModel())
        << ", \"rss_over_model\": " << (r.rssPeak < 0 ? "null" : Num(r.RssOverModel()))
        << ", \"rss_over_8n2\": " << (r.rssPeak < 0 || IsSparse(r.family) ? "null" : Num(r.RssOverMatrix()))
        << ",\n     \"apply_bytes\": " << r.applyBytes << ", \"modeled_products_s\": " << Num(r.modeledProducts)
        << ", \"spmv_s\": " << Num(r.spmv.median) << ", \"spmv_runs\": " << r.spmv.runs
        << ", \"read_bandwidth_bytes_per_s\": " << Num(r.readBandwidth) << ", \"spmv_bound_s\": " << Num(r.spmvBound)
        << ", \"spmv_over_bound\": " << Num(r.spmvOverBound) << ", \"csr_bytes\": " << Num(r.csrBytes)
        << ", \"device_matrix_bytes\": " << Num(r.deviceMatrixBytes) << "}";
  }
  // This closes the rows array and the outer object that the opening brace started.
  out << "\n  ]\n}\n";
}

}  // namespace gpugmres::bench
