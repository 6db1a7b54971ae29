// gmres-solve's outputs: the summary, the JSON report, the history CSV and its plot, and x,
// written all or nothing.
#include "solve/solve_parts.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "linalg/preconditioners/amg.h"
#include "linalg/preconditioners/registry.h"
#include "linalg/settings.h"
#include "device/device.h"
#include "linalg/gmres.h"
#include "io/json_text.h"
#include "io/matrix_io.h"
#include "io/matrix_market.h"
#include "io/npy.h"
#include "io/output_file.h"

namespace gpugmres::solve::detail {

namespace {
// --- JSON ---
using io::JsonString;
// The shortest text that reads back as the same double.
std::string JsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}
std::string JsonSeconds(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// A per-rank figure: rank 0's, and the least and most over the ranks.
std::string SpreadJson(const HaloFigures::Spread& s) {
  return "{\"rank0\": " + std::to_string(s.own) + ", \"min\": " + std::to_string(s.min) +
         ", \"max\": " + std::to_string(s.max) + "}";
}
std::string HaloJson(const HaloFigures& h) {
  if (!h.used) return "null";
  return "{\"neighbours\": " + SpreadJson(h.neighbours) + ", \"ghosts\": " + SpreadJson(h.ghosts) +
         ", \"bytes_sent_per_product\": " + SpreadJson(h.sentPerProduct) +
         ", \"bytes_received_per_product\": " + SpreadJson(h.receivedPerProduct) +
         ", \"bytes_sent\": " + SpreadJson(h.sent) + ", \"bytes_received\": " + SpreadJson(h.received) + "}";
}
// The solve's time outside products, exchanges and sums.
double OtherSeconds(const GmresReport& g) {
  return std::max(0.0, g.setupSeconds + g.solveSeconds - g.productSeconds - g.exchangeSeconds - g.reductionSeconds);
}

// The solver's settings as used, by their table (settings.def).
std::string SettingsJson(const GmresSettings& s, std::int64_t n) {
  std::string t = "{";
  for (const SettingEntry& e : SolverSettings()) {
    t += std::string(t.size() > 1 ? ", " : "") + "\"" + e.key + "\": " + e.json(s, n);
  }
  return t + "}";
}

// auto's changes of preconditioner at restarts, in order.
template <class S>
std::string SwitchesJson(const PreconditionerChoiceOf<S>& c) {
  std::string t = "[";
  if (c.autoM != nullptr) {
    for (const PreconditionerSwitch& w : c.autoM->Switches()) {
      t += std::string(t.size() > 1 ? ", " : "") + "{\"cycle\": " + std::to_string(w.cycle) +
           ", \"from\": " + JsonString(w.from) + ", \"to\": " + JsonString(w.to) + ", \"why\": " + JsonString(w.why) + "}";
    }
  }
  return t + "]";
}

// The multigrid preconditioner the solve ran with, null when it ran with another (or auto changed
// it at a restart: the applications then belong to more than one).
template <class S>
const AmgPreconditioner* AmgOf(const PreconditionerChoiceOf<S>& c) {
  if constexpr (!std::is_same_v<S, double>) {
    return nullptr;  // multigrid has no complex form
  } else if (c.autoM != nullptr) {
    if (!c.autoM->Switches().empty()) return nullptr;
    return dynamic_cast<const AmgPreconditioner*>(c.autoM->Current().M.get());
  } else {
    return dynamic_cast<const AmgPreconditioner*>(c.M.get());
  }
}

// part / whole of the solve's budget; null when the whole is zero
std::string Share(double applications, std::uint64_t perCycle, std::uint64_t whole) {
  return whole == 0 ? std::string("null") : JsonNumber(applications * static_cast<double>(perCycle) / static_cast<double>(whole));
}

// The hierarchy (levels, complexities, set-up by phase) and one cycle's device budget, by level
// and in all, with the cycles' share of the solve's budget; null without amg.
template <class S>
std::string AmgJson(const OutcomeOf<S>& r) {
  const AmgPreconditioner* M = AmgOf(r.precond);
  if (M == nullptr) return "null";
  const AmgReport& a = M->Report();
  std::ostringstream j;
  j << "{\"levels\": [";
  for (std::size_t l = 0; l < a.levels.size(); ++l) {
    j << (l > 0 ? ", " : "") << "{\"rows\": " << a.levels[l].rows << ", \"entries\": " << a.levels[l].entries << "}";
  }
  j << "], \"operator_complexity\": " << JsonNumber(a.operatorComplexity)
    << ", \"grid_complexity\": " << JsonNumber(a.gridComplexity) << ", \"coarsest\": "
    << JsonString(a.coarsestDirect ? "lu" : "smoothed") << ", \"note\": " << JsonString(a.note)
    << ", \"setup_seconds\": {\"strength\": " << JsonSeconds(a.strengthSeconds)
    << ", \"aggregation\": " << JsonSeconds(a.aggregationSeconds)
    << ", \"interpolation\": " << JsonSeconds(a.interpolationSeconds)
    << ", \"galerkin\": " << JsonSeconds(a.galerkinSeconds) << ", \"coarse\": " << JsonSeconds(a.coarseSeconds)
    << ", \"smoother\": " << JsonSeconds(a.smootherSeconds) << ", \"total\": " << JsonSeconds(a.totalSeconds)
    << "}, \"cycle\": {\"by_level\": [";
  for (std::size_t l = 0; l < a.levels.size(); ++l) {
    const CallBudget c = M->LevelCalls(l);
    j << (l > 0 ? ", " : "") << "{\"launches\": " << c.launches << ", \"round_trips\": " << c.roundTrips
      << ", \"dependency_levels\": " << c.levels << ", \"bytes_touched\": " << c.bytesTouched
      << ", \"bytes_up\": " << c.bytesUp << ", \"bytes_down\": " << c.bytesDown << "}";
  }
  const CallBudget c = M->CycleCalls();
  const CallBudget& g = r.report.budget;
  const double k = r.report.preconditionerApplies;
  j << "], \"launches\": " << c.launches << ", \"round_trips\": " << c.roundTrips
    << ", \"dependency_levels\": " << c.levels << ", \"bytes_touched\": " << c.bytesTouched
    << ", \"bytes_up\": " << c.bytesUp << ", \"bytes_down\": " << c.bytesDown
    << "}, \"share_of_solve\": {\"launches\": " << Share(k, c.launches, g.launches)
    << ", \"round_trips\": " << Share(k, c.roundTrips, g.roundTrips)
    << ", \"bytes_touched\": " << Share(k, c.bytesTouched, g.bytesTouched) << "}}";
  return j.str();
}

template <class S>
std::string ReportJson(const Options& o, const OutcomeOf<S>& r) {
  const GmresReport& g = r.report;
  std::ostringstream j;
  j << "{\n"
    << "  \"matrix\": " << JsonString(o.a) << ",\n"
    << "  \"format\": " << JsonString(r.format) << ",\n"
    << "  \"scalar\": " << JsonString(r.scalar) << ",\n"
    << "  \"rhs\": " << (o.b.empty() ? std::string("\"A*1\"") : JsonString(o.b)) << ",\n"
    << "  \"n\": " << r.n << ",\n"
    << "  \"entries_read\": " << r.entriesRead << ",\n"
    << "  \"nonzeros\": " << r.nonzeros << ",\n"
    << "  \"storage\": {\"kind\": " << JsonString(StorageName(r.storage)) << ", \"stored_entries\": " << r.stored
    << ", \"explicit_zeros\": " << r.explicitZeros << ", \"zeros\": "
    << JsonString(r.storage == Storage::Dense ? "dense" : r.zerosDropped ? "dropped" : "kept")
    << ", \"duplicates_summed\": " << r.duplicates << "},\n"
    << "  \"device\": " << JsonString(r.device) << ",\n"
    << "  \"settings\": " << SettingsJson(r.settings, r.n) << ",\n"
    << "  \"preconditioner\": {\"requested\": " << JsonString(r.precond.requested)
    << ", \"used\": " << JsonString(r.precond.used) << ", \"fallback\": "
    << (r.precond.fallback.empty() ? std::string("null") : JsonString(r.precond.fallback))
    << ", \"rule\": " << (r.precond.rule.empty() ? std::string("null") : JsonString(r.precond.rule))
    << ", \"setup_seconds\": " << JsonSeconds(r.precond.seconds) << ", \"factor_nonzeros\": " << r.precond.factorNonzeros
    << ", \"levels\": {\"lower\": " << r.precond.lowerLevels << ", \"upper\": " << r.precond.upperLevels
    << "}, \"sweeps\": " << r.precond.sweeps << ", \"applications\": " << r.report.preconditionerApplies
    << ", \"switches\": " << SwitchesJson(r.precond) << ", \"amg\": " << AmgJson(r) << "},\n"
    << "  \"converged\": " << (r.result == 0 ? "true" : "false") << ",\n"
    << "  \"exit_code\": " << (r.result == 0 ? kConverged : kNotConverged) << ",\n"
    << "  \"stop\": " << io::JsonString(GmresStopName(g.stop)) << ",\n"
    << "  \"reason\": " << io::JsonString(g.reason) << ",\n"
    << "  \"steps\": " << g.steps << ",\n"
    << "  \"cycles\": " << g.cycles << ",\n"
    << "  \"products\": " << g.products << ",\n"
    << "  \"claims_refused\": " << g.refused << ",\n"
    << "  \"initial_residual\": " << JsonNumber(g.initialResidual) << ",\n"
    << "  \"final_estimate\": " << (g.estimates.empty() ? "null" : JsonNumber(g.estimates.back())) << ",\n"
    << "  \"true_residual\": " << JsonNumber(g.trueResidual) << ",\n"
    << "  \"residual_bound\": " << (std::isnan(g.residualBound) ? "null" : JsonNumber(g.residualBound)) << ",\n"
    << "  \"error_inf\": " << (r.exactKnown ? JsonNumber(r.errorInf) : "null") << ",\n"
    << "  \"budget\": {\"launches\": " << g.budget.launches << ", \"round_trips\": " << g.budget.roundTrips
    << ", \"uploads\": " << g.budget.uploads << ", \"downloads\": " << g.budget.downloads
    << ", \"bytes_up\": " << g.budget.bytesUp << ", \"bytes_down\": " << g.budget.bytesDown
    << ", \"bytes_touched\": " << g.budget.bytesTouched << ", \"dependency_levels\": " << g.budget.levels << "},\n"
    << "  \"ranks\": " << r.ranks << ",\n"
    << "  \"partition\": {\"balance\": " << JsonString(r.partition.balance) << ", \"rows_min\": " << r.partition.rowsMin
    << ", \"rows_max\": " << r.partition.rowsMax << ", \"stored_entries_min\": " << r.partition.storedMin
    << ", \"stored_entries_max\": " << r.partition.storedMax << ", \"imbalance\": " << JsonNumber(r.partition.imbalance)
    << "},\n"
    << "  \"communication\": {\"reductions\": " << g.reductions << ", \"gathers\": " << g.gathers
    << ", \"bytes_gathered\": " << g.bytesGathered << ", \"seconds\": " << JsonSeconds(g.commSeconds)
    << ", \"exchanges\": " << g.exchanges << ", \"halo\": " << HaloJson(r.halo)
    << ", \"seconds_split\": {\"product\": " << JsonSeconds(g.productSeconds)
    << ", \"exchange\": " << JsonSeconds(g.exchangeSeconds) << ", \"reductions\": " << JsonSeconds(g.reductionSeconds)
    << ", \"other\": " << JsonSeconds(OtherSeconds(g)) << "}},\n"
    << "  \"seconds\": {\"read\": " << JsonSeconds(r.seconds.read) << ", \"densify\": " << JsonSeconds(r.seconds.densify)
    << ", \"upload\": " << JsonSeconds(r.seconds.upload) << ", \"solve\": " << JsonSeconds(r.seconds.solve)
    << ", \"write\": " << JsonSeconds(r.seconds.write) << "}\n"
    << "}\n";
  return j.str();
}

// One row per step: the estimate after it, and the true residual where a cycle ended with it.
// Step 0 holds the residual of the start.
std::string HistoryCsv(const GmresReport& g, const std::vector<int>& cycleOfStep) {
  std::ostringstream h;
  h << "step,cycle,estimate,true_residual\n";
  h << "0,0," << JsonNumber(g.initialResidual) << ',' << JsonNumber(g.initialResidual) << '\n';
  std::size_t ended = 0;
  for (std::size_t s = 0; s < g.estimates.size(); ++s) {
    const int cycle = s < cycleOfStep.size() ? cycleOfStep[s] : 0;
    const bool last = s + 1 == g.estimates.size() || (s + 1 < cycleOfStep.size() && cycleOfStep[s + 1] != cycle);
    h << s + 1 << ',' << cycle << ',' << JsonNumber(g.estimates[s]) << ',';
    if (last && ended < g.cycleResiduals.size()) h << JsonNumber(g.cycleResiduals[ended++]);
    h << '\n';
  }
  return h.str();
}

// The history on log scales as a PNG, drawn by gnuplot as the benchmark's plot is. gnuplot reads
// a script of ours naming only files in our own temporary directory: nothing the user typed
// reaches it. Returns the PNG's bytes.
std::string PlotPng(const std::string& historyCsv, const std::string& title) {
  // removed with its files however the run ends, a signal included
  std::optional<io::TemporaryDirectory> made;
  try {
    made.emplace("gmres-solve");
  } catch (const io::IoError&) {
    throw Failure(kBadInput, "cannot make a temporary directory for the plot");
  }
  io::TemporaryDirectory& dir = *made;
  const std::string csvPath = dir.File("history.csv"), script = dir.File("plot.gp"), pngPath = dir.File("plot.png");
  {
    std::ofstream csv(csvPath);
    csv << historyCsv;
    std::ofstream gp(script);
    std::string safeTitle;
    for (char c : title) {
      if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr(" ._-/+=,()", c) != nullptr) safeTitle += c;
    }
    gp << "set terminal pngcairo size 900,600 font \"sans,10\"\n"
       << "set output \"" << pngPath << "\"\n"
       << "set datafile separator \",\"\n"
       // noenhanced: an '_' in a file name is itself, not the start of a subscript
       << "set title \"" << safeTitle << "\" noenhanced\n"
       << "set logscale y\n"
       << "set format y \"10^{%L}\"\n"
       << "set xlabel \"Arnoldi step\"\n"
       << "set ylabel \"relative residual\"\n"
       << "set grid xtics ytics mytics lc rgb \"#dddddd\"\n"
       << "set key top right\n"
       << "plot \"" << csvPath << "\" skip 1 using 1:($3 > 0 ? $3 : 1/0) with lines lw 2 "
       << "lc rgb \"#1f77b4\" title \"estimate |G[j+1]| / ||b||\", "
       << "\"\" skip 1 using 1:(strlen(strcol(4)) > 0 && $4 > 0 ? $4 : 1/0) with points pt 7 ps 1.2 "
       << "lc rgb \"#d62728\" title \"true residual (cycle end)\"\n";
  }
  const int status = dir.Run({"gnuplot", script});
  if (status == -1) throw Failure(kBadInput, "--plot: gnuplot could not be started");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Failure(kBadInput, "--plot: gnuplot failed");
  std::ifstream png(pngPath, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
  if (bytes.empty()) throw Failure(kBadInput, "--plot: gnuplot wrote no image");
  return bytes;
}

// A vector file of n values.
}  // namespace

namespace {
// "sparse (CSR, 1216 entries, 3 explicit zeros kept)" or "dense".
template <class S>
std::string StorageText(const OutcomeOf<S>& r) {
  if (r.storage == Storage::Dense) return "dense";
  std::string t = "sparse (CSR, " + std::to_string(r.stored) + " entries";
  if (r.explicitZeros > 0) {
    t += ", " + std::to_string(r.explicitZeros) + " explicit zero" + (r.explicitZeros == 1 ? "" : "s") +
         (r.zerosDropped ? " dropped" : " kept");
  }
  if (r.duplicates > 0) t += ", " + std::to_string(r.duplicates) + " duplicates summed";
  return t + ")";
}
}  // namespace

namespace {
// "ilu0 (factor of 6858 nonzeros, 40 + 41 dependency levels, set up in 0.001 s)", "none",
// "jacobi (set up in 0.000 s); auto fell back: ILU(0): a zero pivot in row 4 ...", and auto's
// switches at restarts.
template <class S>
std::string PreconditionerText(const PreconditionerChoiceOf<S>& c) {
  char buf[64];
  std::string t = c.used;
  if (c.used != "none") {
    std::snprintf(buf, sizeof buf, "set up in %.3f s)", c.seconds);
    t += " (" + c.details + (c.details.empty() ? "" : ", ") + buf;
  }
  if (!c.rule.empty()) t += "; auto's rule: " + c.rule;
  if (!c.fallback.empty()) t += "; auto fell back: " + c.fallback;
  if (c.autoM != nullptr) {
    for (const PreconditionerSwitch& w : c.autoM->Switches()) {
      t += "; auto switched from " + w.from + " to " + w.to + " at cycle " + std::to_string(w.cycle) + ": " + w.why;
    }
  }
  return t;
}
}  // namespace

namespace {

// A failed write to a standard stream is an error, found where it happens while errno still says
// why: a summary or a report that never reached its reader is not a success.
void CheckWritten(std::ostream& s, const char* stream, const std::string& after) {
  if (s) return;
  const int error = errno;
  throw Failure(kBadInput, std::string(stream) + ": cannot write the summary" +
                               (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) + after);
}

}  // namespace

template <class S>
void TellSystem(const Options& o, const OutcomeOf<S>& r, std::ostream& out, std::ostream& err) {
  if (o.quiet) return;
  char line[512];
  std::snprintf(line, sizeof line,
                "gmres-solve: %s: %s, order %lld, %lld entries read, %lld nonzeros (%s), stored %s\n"
                "gmres-solve: device: %s\n",
                o.a.c_str(), r.scalar.c_str(), static_cast<long long>(r.n), static_cast<long long>(r.entriesRead),
                static_cast<long long>(r.nonzeros), r.format.c_str(), StorageText(r).c_str(), r.device.c_str());
  std::ostream& summary = o.report == "-" ? err : out;
  errno = 0;
  summary << line << std::flush;
  CheckWritten(summary, &summary == &out ? "standard output" : "standard error", "");
}

namespace {

// Writes one output's bytes to its temporary and finishes it; nothing is renamed yet.
std::unique_ptr<io::OutputFile> Prepare(const std::string& path, const Prepared& p,
                                        const std::function<void(io::OutputFile&)>& write) {
  auto file = std::make_unique<io::OutputFile>(path, p.inputs);
  write(*file);
  file->Finish();
  return file;
}

}  // namespace

namespace {

// An output written in full under its temporary name, waiting for its rename.
struct Pending {
  const char* option;
  std::unique_ptr<io::OutputFile> file;
};

// Writes x, the history, the plot and the report file each in full under a temporary name, the
// report last (it holds the seconds of the writes before it); `json` is the report's text.
template <class S>
std::vector<Pending> PrepareFiles(const Options& o, const Prepared& p, OutcomeOf<S>& r, const std::vector<S>& x,
                                  const std::vector<int>& cycleOfStep, std::string& json) {
  const Clock::time_point t = Clock::now();
  const std::string history = HistoryCsv(r.report, cycleOfStep);
  std::string png;
  if (!o.plot.empty()) png = PlotPng(history, "gmres-solve " + o.a);
  std::vector<Pending> files;
  if (!o.out.empty()) {
    files.push_back({"-o", Prepare(o.out, p, [&](io::OutputFile& f) {
                       if (EndsWith(o.out, ".npy")) {
                         io::WriteNpy(f, x.data(), r.n, 1, true);
                       } else {
                         io::WriteMatrixMarket(f, x.data(), r.n, 1);
                       }
                     })});
  }
  if (!o.history.empty()) {
    files.push_back({"--history", Prepare(o.history, p, [&](io::OutputFile& f) { f.Write(history); })});
  }
  if (!o.plot.empty()) files.push_back({"--plot", Prepare(o.plot, p, [&](io::OutputFile& f) { f.Write(png); })});
  r.seconds.write = Since(t);
  json = ReportJson(o, r);
  if (!o.report.empty() && o.report != "-") {
    files.push_back({"--report", Prepare(o.report, p, [&](io::OutputFile& f) { f.Write(json); })});
  }
  return files;
}

// --report -: the report on standard output, which must have reached it.
void WriteReportToStandardOutput(const std::string& json, std::ostream& out) {
  errno = 0;
  out << json << std::flush;
  if (!out) {
    const int error = errno;
    throw Failure(kBadInput, std::string("--report -: cannot write the report to standard output") +
                                 (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
  }
}

// The renames: each replaces its destination at once; one that fails leaves the earlier ones
// in place and the later ones unwritten, and the message says which is which. Returns the list
// of outputs in place (" -o x.npy --report r.json").
std::string RenameAll(std::vector<Pending>& files) {
  std::string renamed;
  for (Pending& f : files) {
    try {
      f.file->Commit();
    } catch (const io::IoError& e) {
      const std::string state = renamed.empty() ? std::string("; no output was replaced")
                                                : "; already in place:" + renamed + "; the others are not written";
      throw Failure(kBadInput, e.what() + state);
    }
    renamed += std::string(" ") + f.option + " " + f.file->path();
  }
  return renamed;
}

// The rest of the summary, for people: how the solve ended, the preconditioner, the ranks' figures,
// the error of x when it is known and where x went.
template <class S>
void TellResult(const Options& o, const OutcomeOf<S>& r, const std::string& renamed, std::ostream& out,
                std::ostream& err) {
  std::ostream& summary = o.report == "-" ? err : out;
  errno = 0;
  char line[512];
  std::snprintf(line, sizeof line,
                "gmres-solve: %s after %d step(s) in %d cycle(s) (restart %lld, %s): true relative residual %.3e, "
                "claims refused %d\n",
                r.result == 0 ? "converged" : "NOT converged", r.report.steps, r.report.cycles,
                static_cast<long long>(r.report.restart), OrthogonalizationName(r.report.ortho),
                r.report.trueResidual, r.report.refused);
  summary << line;
  if (r.result != 0 && !r.report.reason.empty()) summary << "gmres-solve: " << r.report.reason << '\n';
  summary << "gmres-solve: preconditioner: " << PreconditionerText(r.precond) << '\n';
  if (const AmgPreconditioner* M = AmgOf(r.precond)) {
    // the hierarchy and what one cycle costs on the device, against the solve's budget
    const AmgReport& a = M->Report();
    std::string levels;
    for (const AmgReport::Level& l : a.levels) {
      std::snprintf(line, sizeof line, "%s%lld x %.1f", levels.empty() ? "" : ", ", static_cast<long long>(l.rows),
                    l.rows > 0 ? static_cast<double>(l.entries) / static_cast<double>(l.rows) : 0.0);
      levels += line;
    }
    const CallBudget c = M->CycleCalls();
    const CallBudget& g = r.report.budget;
    const double k = r.report.preconditionerApplies;
    const auto percent = [k](std::uint64_t part, std::uint64_t whole) {
      return whole == 0 ? 0.0 : 100.0 * k * static_cast<double>(part) / static_cast<double>(whole);
    };
    summary << "gmres-solve: amg: levels (rows x entries a row) " << levels << '\n';
    std::snprintf(line, sizeof line,
                  "gmres-solve: amg: operator complexity %.2f, grid complexity %.2f; set-up %.3f s (strength %.3f, "
                  "aggregation %.3f, interpolation %.3f, Galerkin %.3f, coarsest %.3f, smoother %.3f)\n",
                  a.operatorComplexity, a.gridComplexity, a.totalSeconds, a.strengthSeconds, a.aggregationSeconds,
                  a.interpolationSeconds, a.galerkinSeconds, a.coarseSeconds, a.smootherSeconds);
    summary << line;
    std::snprintf(line, sizeof line,
                  "gmres-solve: amg: one cycle: %llu launches, %llu round trips, %llu dependency levels, %.3g MB "
                  "touched; %d cycles: %.0f%% of the solve's launches, %.0f%% of its round trips, %.0f%% of its "
                  "bytes\n",
                  static_cast<unsigned long long>(c.launches), static_cast<unsigned long long>(c.roundTrips),
                  static_cast<unsigned long long>(c.levels), static_cast<double>(c.bytesTouched) / 1e6,
                  r.report.preconditionerApplies, percent(c.launches, g.launches), percent(c.roundTrips, g.roundTrips),
                  percent(c.bytesTouched, g.bytesTouched));
    summary << line;
  }
  if (r.ranks > 1 && r.halo.used) {
    const HaloFigures& h = r.halo;
    std::snprintf(line, sizeof line,
                  "gmres-solve: %d ranks: %llu reductions, %llu halo exchanges; per product and rank %llu to %llu "
                  "bytes received from %llu to %llu neighbours, %llu bytes received in all (rank 0's view)\n",
                  r.ranks, static_cast<unsigned long long>(r.report.reductions),
                  static_cast<unsigned long long>(r.report.exchanges),
                  static_cast<unsigned long long>(h.receivedPerProduct.min),
                  static_cast<unsigned long long>(h.receivedPerProduct.max),
                  static_cast<unsigned long long>(h.neighbours.min), static_cast<unsigned long long>(h.neighbours.max),
                  static_cast<unsigned long long>(h.received.own));
    summary << line;
  } else if (r.ranks > 1) {
    std::snprintf(line, sizeof line,
                  "gmres-solve: %d ranks: %llu reductions, %llu gathers of %llu bytes in all (rank 0's view)\n",
                  r.ranks, static_cast<unsigned long long>(r.report.reductions),
                  static_cast<unsigned long long>(r.report.gathers),
                  static_cast<unsigned long long>(r.report.bytesGathered));
    summary << line;
  }
  if (r.ranks > 1) {
    std::snprintf(line, sizeof line,
                  "gmres-solve: split by %s: %lld to %lld rows, %lld to %lld stored entries per rank "
                  "(imbalance %.3f: the most over the mean)\n",
                  r.partition.balance.c_str(), static_cast<long long>(r.partition.rowsMin),
                  static_cast<long long>(r.partition.rowsMax), static_cast<long long>(r.partition.storedMin),
                  static_cast<long long>(r.partition.storedMax), r.partition.imbalance);
    summary << line;
    const GmresReport& g = r.report;
    std::snprintf(line, sizeof line,
                  "gmres-solve: rank 0's time: products %.3f s, exchanges %.3f s, reductions %.3f s, other %.3f s\n",
                  g.productSeconds, g.exchangeSeconds, g.reductionSeconds, OtherSeconds(g));
    summary << line;
  }
  if (r.exactKnown) {
    std::snprintf(line, sizeof line, "gmres-solve: b = A*1, so x should be 1: max |x - 1| = %.3e\n", r.errorInf);
    summary << line;
  }
  if (!o.out.empty()) summary << "gmres-solve: x written to " << o.out << '\n';
  summary << std::flush;
  CheckWritten(summary, &summary == &out ? "standard output" : "standard error",
               renamed.empty() ? std::string() : "; the outputs are written:" + renamed);
}

}  // namespace

template <class S>
int WriteOutputs(const Options& o, const Prepared& p, OutcomeOf<S>& r, const std::vector<S>& x,
                 const std::vector<int>& cycleOfStep, std::ostream& out, std::ostream& err) {
  if (r.exactKnown) {
    r.errorInf = 0.0;
    for (const S& v : x) r.errorInf = std::max(r.errorInf, static_cast<double>(std::abs(v - S(1.0))));
  }
  // Every output is written in full under a temporary name first, the report last; only when all
  // are complete (and a report to standard output has reached it) are they renamed into place.
  // A failure before the renames leaves no trace and replaces nothing.
  std::string json;
  std::vector<Pending> files = PrepareFiles(o, p, r, x, cycleOfStep, json);
  if (o.report == "-") WriteReportToStandardOutput(json, out);
  const std::string renamed = RenameAll(files);
  if (!o.quiet) TellResult(o, r, renamed, out, err);
  return r.result == 0 ? kConverged : kNotConverged;
}

template void TellSystem<double>(const Options&, const Outcome&, std::ostream&, std::ostream&);
template void TellSystem<Complex>(const Options&, const OutcomeOf<Complex>&, std::ostream&, std::ostream&);
template int WriteOutputs<double>(const Options&, const Prepared&, Outcome&, const std::vector<double>&,
                                  const std::vector<int>&, std::ostream&, std::ostream&);
template int WriteOutputs<Complex>(const Options&, const Prepared&, OutcomeOf<Complex>&, const std::vector<Complex>&,
                                   const std::vector<int>&, std::ostream&, std::ostream&);

}  // namespace gpugmres::solve::detail
