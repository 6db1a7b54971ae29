#include "solve/solve_tool.h"

#include "solve/solve_parts.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "linalg/operators/csr_operator.h"
#include "linalg/preconditioners/registry.h"
#include "linalg/settings.h"
#include "linalg/operators/dense_operator.h"
#include "device/device.h"
#include "device/device_error.h"
#include "linalg/fp_error.h"
#include "linalg/gmres.h"
#include "io/json_text.h"
#include "io/matrix_io.h"
#include "io/matrix_market.h"
#include "io/npy.h"
#include "io/output_file.h"

namespace gpugmres::solve::detail {

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

namespace {

std::string Bytes(long double b) {
  char buf[64];
  if (b >= 1024.0L * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.3Lg bytes (%.2Lf GiB)", b, b / (1024.0L * 1024 * 1024));
  } else {
    std::snprintf(buf, sizeof buf, "%.0Lf bytes (%.1Lf MiB)", b, b / (1024.0L * 1024));
  }
  return buf;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && Lower(s.substr(s.size() - tail.size())) == tail;
}

}  // namespace

namespace {

// The directory part of a path ("." for a bare name) and its last name.
void SplitPath(const std::string& path, std::string& dir, std::string& base) {
  const std::size_t slash = path.find_last_of('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Which file a name stands for: an existing file's device and inode (through symbolic links, so
// a link and its target, or two hard links, are one file); for a name not there yet, its
// directory's device and inode and the last name.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const std::string& path) {
  FileIdentity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
  }
  std::string dir;
  SplitPath(path, dir, id.name);
  if (::stat(dir.c_str(), &st) == 0) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  } else {
    id.name = path;  // no directory: the name as given is all there is to compare
  }
  return id;
}

}  // namespace

// The output can be written where it is named: its directory exists and may be written in, and
// it is not something other than a regular file. Checked before the solve, so a long solve never
// ends in an output that cannot be written.
void CheckOutputPath(const std::string& path, const char* what) {
  std::string dir, base;
  SplitPath(path, dir, base);
  const std::string named = std::string(what) + " " + path;
  if (base.empty()) throw Failure(kBadInput, named + ": the name ends in '/': it names a directory, not a file");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw Failure(kBadInput, named + ": the directory " + dir + " does not exist");
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    throw Failure(kBadInput, named + ": cannot write in the directory " + dir + ": " + std::strerror(errno));
  }
  struct stat out {};
  if (::stat(path.c_str(), &out) == 0) {
    if (S_ISDIR(out.st_mode)) throw Failure(kBadInput, named + " is a directory");
    if (!S_ISREG(out.st_mode)) throw Failure(kBadInput, named + " exists and is not a regular file");
  }
}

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
// The shortest text that reads back as the same double, for echoing a number in a message.
std::string NumberText(double v) {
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
std::string SwitchesJson(const PreconditionerChoice& c) {
  std::string t = "[";
  if (c.autoM != nullptr) {
    for (const PreconditionerSwitch& w : c.autoM->Switches()) {
      t += std::string(t.size() > 1 ? ", " : "") + "{\"cycle\": " + std::to_string(w.cycle) +
           ", \"from\": " + JsonString(w.from) + ", \"to\": " + JsonString(w.to) + ", \"why\": " + JsonString(w.why) + "}";
    }
  }
  return t + "]";
}

std::string ReportJson(const Options& o, const Outcome& r) {
  const GmresReport& g = r.report;
  std::ostringstream j;
  j << "{\n"
    << "  \"matrix\": " << JsonString(o.a) << ",\n"
    << "  \"format\": " << JsonString(r.format) << ",\n"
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
    << ", \"setup_seconds\": " << JsonSeconds(r.precond.seconds) << ", \"factor_nonzeros\": " << r.precond.factorNonzeros
    << ", \"levels\": {\"lower\": " << r.precond.lowerLevels << ", \"upper\": " << r.precond.upperLevels
    << "}, \"sweeps\": " << r.precond.sweeps << ", \"applications\": " << r.report.preconditionerApplies
    << ", \"switches\": " << SwitchesJson(r.precond) << "},\n"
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
    << ", \"bytes_up\": " << g.budget.bytesUp << ", \"bytes_down\": " << g.budget.bytesDown << "},\n"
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

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (access(((dir.empty() ? "." : dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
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

// --- the stages ---

const char* StorageName(Storage s) { return s == Storage::Sparse ? "sparse" : "dense"; }

Prepared PrepareCommandLine(const Options& o) {
  if (o.a.empty()) throw Failure(kBadInput, "no matrix file given");
  Prepared p;
  if (o.storage != "auto" && o.storage != "dense" && o.storage != "sparse") {
    throw Failure(kBadInput, "--storage: unknown \"" + o.storage + "\" (expected auto, dense or sparse)");
  }
  p.storage = o.storage;
  if (o.precond != "auto" && FindPreconditioner(o.precond) == nullptr) {
    throw Failure(kBadInput, "--precond: unknown \"" + o.precond + "\" (expected " +
                                 PreconditionerNames(true, true) + ")");
  }
  if (o.iluSweeps < 0) throw Failure(kBadInput, "--ilu-sweeps must be 0 (exact triangular solves) or more");
  if (o.balance != "rows" && o.balance != "nonzeros") {
    throw Failure(kBadInput, "--balance: unknown \"" + o.balance + "\" (expected rows or nonzeros)");
  }
  p.settings = o.settings;
  if (!(std::isfinite(o.settings.tolerance) && o.settings.tolerance > 0)) {
    throw Failure(kBadInput, "--tol " + NumberText(o.settings.tolerance) +
                                 ": the tolerance must be finite and greater than 0");
  }
  try {
    p.device = ParseDeviceChoice(o.device);
  } catch (const std::invalid_argument& e) {
    throw Failure(kBadInput, e.what());
  }
  if (o.threads < 0) throw Failure(kBadInput, "--threads must be 0 (OpenBLAS's choice) or more");
  p.inputs = {o.a};
  if (!o.b.empty()) p.inputs.push_back(o.b);
  if (!o.x0.empty()) p.inputs.push_back(o.x0);
  if (!o.out.empty() && !EndsWith(o.out, ".npy") && !EndsWith(o.out, ".mtx")) {
    throw Failure(kBadInput, "-o " + o.out + ": the name must end in .npy or .mtx");
  }
  // A FIFO or a device would block the read or never end: every input is a regular file, seen
  // before any of them is read.
  for (const std::string& in : p.inputs) io::CheckRegularFile(in);
  return p;
}

void CheckOutputs(const Options& o, const Prepared&) {
  struct Named {
    const char* option;
    const std::string& path;
  };
  std::vector<Named> outputs;
  for (const Named& n : {Named{"-o", o.out}, Named{"--report", o.report}, Named{"--history", o.history},
                         Named{"--plot", o.plot}}) {
    if (!n.path.empty() && !(n.path == "-" && std::string(n.option) == "--report")) outputs.push_back(n);
  }
  for (const Named& n : outputs) CheckOutputPath(n.path, n.option);
  // Every output its own file, and none an input: compared as files, not as names.
  const Named inputs[] = {{"the matrix file", o.a}, {"the -b file", o.b}, {"the --x0 file", o.x0}};
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const FileIdentity id = IdentityOf(outputs[i].path);
    for (const Named& in : inputs) {
      if (!in.path.empty() && IdentityOf(in.path) == id) {
        throw Failure(kBadInput, std::string(outputs[i].option) + " " + outputs[i].path + " is the input file " +
                                     in.path + " (" + in.option + "): an output never replaces an input");
      }
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (IdentityOf(outputs[j].path) == id) {
        throw Failure(kBadInput, std::string(outputs[j].option) + " " + outputs[j].path + " and " +
                                     outputs[i].option + " " + outputs[i].path +
                                     " are the same file: each output needs a file of its own");
      }
    }
  }
  if (!o.plot.empty() && !OnPath("gnuplot")) {
    throw Failure(kBadInput, "--plot needs gnuplot (apt-get install gnuplot-nox)");
  }
}

std::string Describe(const io::MatrixInfo& info) {
  return std::string(io::FormatName(info.format)) +
         (info.format == io::Format::MatrixMarket
              ? std::string(info.coordinate ? " coordinate " : " array ") + info.field + " " + info.symmetry
              : " " + info.dtype + (info.fortranOrder ? " Fortran order" : " C order"));
}

Storage ChooseStorage(const Prepared& p, const io::MatrixInfo& info) {
  if (p.storage == "dense") return Storage::Dense;
  if (p.storage == "sparse") return Storage::Sparse;
  return info.format == io::Format::MatrixMarket && info.coordinate ? Storage::Sparse : Storage::Dense;
}

void CheckSystem(const io::MatrixInfo& info, Storage storage, GmresSettings& settings) {
  io::CheckSquare(info);
  // A basis of n vectors is what sparse storage exists to avoid.
  if (!settings.restart && storage == Storage::Sparse) {
    settings.restart = std::min<std::int64_t>(kSparseRestart, std::max<std::int64_t>(info.rows, 1));
  }
  try {
    CheckSettings(settings, info.rows);
  } catch (const std::invalid_argument& e) {
    throw Failure(kBadInput, e.what());
  }
}

void CheckMemory(const io::MatrixInfo& info, Storage storage, std::int64_t rows, std::int64_t m, int ranks,
                 std::int64_t counted) {
  const long double n = static_cast<long double>(info.rows);
  const long double r = static_cast<long double>(rows);
  const bool sparse = storage == Storage::Sparse;
  // The entries a CSR of these rows can hold at most, from the header: a coordinate file's count
  // (doubled when a symmetric half is mirrored), the rows' elements otherwise.
  long double entries = r * n;
  if (info.format == io::Format::MatrixMarket && info.coordinate) {
    entries = static_cast<long double>(info.storedEntries) * (info.symmetry == "general" ? 1 : 2);
    entries = std::min(entries, r * n);
  }
  if (sparse && counted >= 0) entries = static_cast<long double>(counted);  // the rows' own, before summing
  const std::int64_t nnz = static_cast<std::int64_t>(std::min(entries, 0x1p62L));
  // the device's share, as the solver counts it (saturated: a header may ask for more than 2^64 bytes)
  const std::uint64_t opBytes =
      sparse ? CsrOperator::DeviceBytesFor(rows, info.rows, nnz) : DenseOperator::DeviceBytesFor(rows, info.rows);
  // over ranks a dense product gathers x in full; a sparse one exchanges only its halo
  const GmresMemory dev = GmresDeviceBytes(opBytes, 0, rows, info.rows, m, ranks > 1 && !sparse);
  const long double devA = static_cast<long double>(dev.matrix);
  const long double devBasis = static_cast<long double>(dev.basis);
  const long double device = static_cast<long double>(dev.total());
  // the host's copy: the dense block, or the reader's CSR and what reading it takes
  const long double hostA =
      sparse ? static_cast<long double>(counted >= 0 ? io::CsrReadBytes(info, rows, counted) : io::CsrReadBytes(info, rows))
             : static_cast<long double>(dev.matrix);
  // the gathered x, a passing whole b or x0 while one is read (one process); the own blocks
  const long double hostVectors = 8.0L * (n * (ranks > 1 ? 1 : 3) + r * 2);
  const bool hostDevice = CurrentDevice() == DeviceKind::Host;
  // On the host device, device memory is host memory: both copies of A live in it.
  const long double hostNeed = hostA + hostVectors + (hostDevice ? device : 0.0L);
  const long double hostHave = static_cast<long double>(HostMemoryAvailable());
  const DeviceMemory dm = QueryDeviceMemory();
  const long double devHave = static_cast<long double>(dm.free);
  const bool hostShort = hostHave > 0 && hostNeed > hostHave;
  const bool devShort = !hostDevice && dm.known() && device > devHave;
  const bool beyondInt = info.rows > std::numeric_limits<int>::max();
  if (!hostShort && !devShort && !beyondInt) return;
  std::string what = info.name + ": a system of order " + std::to_string(info.rows) +
                     (ranks > 1 ? " (" + std::to_string(rows) + " rows on this rank)" : std::string()) + " needs " +
                     Bytes(hostNeed) + " of host memory (A " + Bytes(hostA) + (sparse ? " in CSR" : " dense") +
                     (hostDevice ? ", and the host device's copy" : "") + ") and " + Bytes(device) +
                     " of device memory (A " + Bytes(devA) + ", a basis of " + std::to_string(m + 1) + " vectors " +
                     Bytes(devBasis) + "); this machine has " + Bytes(hostHave) + " available" +
                     (hostDevice ? std::string(" (the host device's memory is the host's)")
                                 : ", the device " + Bytes(devHave) + " free");
  if (beyondInt) what += "; the device routines also take orders up to 2147483647 only";
  if (!sparse && info.format == io::Format::MatrixMarket && info.coordinate) {
    what += "; --storage sparse keeps only the file's entries";
  }
  what += devBasis > devA / 8 ? "; a shorter --restart makes the basis smaller"
                              : "; --restart cannot make A smaller: more ranks can";
  throw Failure(kSolveFailed, what);
}

// Rows [begin, begin + count) of a vector file of n values: only those rows are kept (a Matrix
// Market file is still checked to its end).
std::vector<double> ReadVectorRows(const std::string& path, std::int64_t n, std::int64_t begin, std::int64_t count,
                                   const char* role) {
  if (begin == 0 && count == n) {
    std::vector<double> v = io::ReadVector(path);
    if (static_cast<std::int64_t>(v.size()) == n) return v;
  }
  const io::MatrixInfo info = io::ReadInfo(path);
  if (info.cols == 1 && info.rows == n) return io::ReadDense(path, begin, begin + count).values;
  if (info.cols != 1) io::ReadVector(path);  // its error for a shape that is no vector
  throw Failure(kBadInput, path + ": " + role + " has " + std::to_string(info.rows) + " values; A is " +
                               std::to_string(n) + " x " + std::to_string(n));
}

LocalSystem ReadLocal(const Options& o, const io::MatrixInfo& info, Storage storage, std::int64_t begin,
                      std::int64_t count) {
  LocalSystem s;
  s.storage = storage;
  if (storage == Storage::Sparse) {
    io::CsrOptions options;
    options.dropZeros = o.dropZeros;
    s.csr = io::ReadCsr(o.a, begin, begin + count, {}, options);
  } else {
    s.A = io::ReadDense(o.a, begin, begin + count);
  }
  if (!o.b.empty()) s.b = ReadVectorRows(o.b, info.rows, begin, count, "b");
  s.x = o.x0.empty() ? std::vector<double>(static_cast<std::size_t>(count), 0.0)
                     : ReadVectorRows(o.x0, info.rows, begin, count, "x0");
  return s;
}

void Densify(const Options& o, LocalSystem& s) {
  const bool sparse = s.storage == Storage::Sparse;
  const std::vector<double>& values = sparse ? s.csr.values : s.A.values;
  s.nonzeros = static_cast<std::int64_t>(std::count_if(values.begin(), values.end(), [](double v) { return v != 0.0; }));
  if (!o.b.empty()) return;
  // b = A*1, summed in long double so that x = 1 solves it as closely as doubles allow
  const std::int64_t rows = sparse ? s.csr.rows : s.A.rows;
  std::vector<long double> sums(static_cast<std::size_t>(rows), 0.0L);
  if (sparse) {
    for (std::int64_t i = 0; i < rows; ++i) {
      for (std::int64_t k = s.csr.rowPtr[static_cast<std::size_t>(i)]; k < s.csr.rowPtr[static_cast<std::size_t>(i) + 1];
           ++k) {
        sums[static_cast<std::size_t>(i)] += s.csr.values[static_cast<std::size_t>(k)];
      }
    }
  } else {
    for (std::int64_t j = 0; j < s.A.cols; ++j) {
      const double* col = s.A.values.data() + j * rows;
      for (std::int64_t i = 0; i < rows; ++i) sums[static_cast<std::size_t>(i)] += col[i];
    }
  }
  s.b.resize(static_cast<std::size_t>(rows));
  for (std::int64_t i = 0; i < rows; ++i) {
    s.b[static_cast<std::size_t>(i)] = CheckedFinite(static_cast<double>(sums[static_cast<std::size_t>(i)]),
                                                     "b = A*1 (a row sum beyond the double range)");
  }
}

std::unique_ptr<Operator> MakeOperator(const LocalSystem& s, std::int64_t n) {
  if (s.storage == Storage::Sparse) {
    return std::make_unique<CsrOperator>(ViewOf(s.csr));
  }
  return std::make_unique<DenseOperator>(
      MatrixView{s.A.values.empty() ? nullptr : s.A.values.data(), s.A.rows, n, std::max<std::int64_t>(s.A.rows, 1)});
}

namespace {

PreconditionerSource SourceOf(const LocalSystem& s, std::int64_t rowBegin, bool perRank) {
  PreconditionerSource src;
  src.rowBegin = rowBegin;
  src.perRank = perRank;
  if (s.storage == Storage::Sparse) {
    src.storage = MatrixStorage::Sparse;
    src.csr = ViewOf(s.csr);
  } else {
    src.storage = MatrixStorage::Dense;
    src.dense = MatrixView{s.A.values.data(), s.A.rows, s.A.cols, std::max<std::int64_t>(s.A.rows, 1)};
  }
  return src;
}

// The figures of what was built, for the report and the summary.
void DescribeBuilt(PreconditionerChoice& c, const BuiltPreconditioner& b) {
  c.used = b.used;
  c.details = b.details;
  c.factorNonzeros = b.factorNonzeros;
  c.lowerLevels = b.lowerLevels;
  c.upperLevels = b.upperLevels;
  c.sweeps = b.sweeps;
}

}  // namespace

int LevelOf(const PreconditionerChoice& c, const LocalSystem& s) {
  return AutoLevel(s.storage == Storage::Sparse ? MatrixStorage::Sparse : MatrixStorage::Dense, c.used);
}

PreconditionerChoice MakePreconditioner(const Options& o, const LocalSystem& s, std::int64_t rowBegin, bool perRank,
                                        int ceiling, LevelMask allowedNext) {
  const Clock::time_point t = Clock::now();
  const PreconditionerSource source = SourceOf(s, rowBegin, perRank);
  PreconditionerOptions options;
  options.iluSweeps = o.iluSweeps;
  PreconditionerChoice c;
  if (o.precond == "auto") {
    AutoChoice a = BuildAuto(source, options, ceiling, allowedNext);
    c.fallback = a.fallback;
    c.nextLevels = a.nextLevels;
    DescribeBuilt(c, a.chosen);
    if (a.next.empty()) {
      c.M = std::move(a.chosen.M);
    } else {
      // the solve may change to the next choice at a restart
      auto M = std::make_unique<AutoPreconditioner>(s.storage == Storage::Sparse ? s.csr.rows : s.A.rows,
                                                    std::move(a));
      c.autoM = M.get();
      c.M = std::move(M);
    }
  } else {
    const PreconditionerEntry* e = FindPreconditioner(o.precond);
    if (e == nullptr) throw Failure(kBadInput, "--precond: unknown \"" + o.precond + "\"");
    if (!e->Supports(source.storage)) {
      throw Failure(kBadInput, "--precond " + o.precond + " needs " +
                                   (source.storage == MatrixStorage::Dense ? "sparse storage (--storage sparse)"
                                                                           : "dense storage (--storage dense)"));
    }
    if (perRank && e->perRank == nullptr) {
      throw Failure(kBadInput, "--precond " + o.precond + " has no per-rank variant: it cannot be used under MPI");
    }
    BuiltPreconditioner b = e->build(source, options);
    DescribeBuilt(c, b);
    c.M = std::move(b.M);
  }
  c.requested = o.precond;
  c.seconds = Since(t);
  return c;
}

void WatchRestarts(PreconditionerChoice& c, GmresSettings& settings) {
  if (c.autoM == nullptr) return;
  settings.cycleStart = [M = c.autoM](int cycle, double trueResidual) { M->CycleStart(cycle, trueResidual); };
}

PartitionFigures DescribePartition(const std::string& balance, const std::vector<std::int64_t>& rows,
                                   const std::vector<std::int64_t>& stored) {
  PartitionFigures f;
  f.balance = balance;
  if (rows.empty() || stored.empty()) return f;
  f.rowsMin = *std::min_element(rows.begin(), rows.end());
  f.rowsMax = *std::max_element(rows.begin(), rows.end());
  f.storedMin = *std::min_element(stored.begin(), stored.end());
  f.storedMax = *std::max_element(stored.begin(), stored.end());
  long double total = 0;
  for (std::int64_t v : stored) total += static_cast<long double>(v);
  f.imbalance = total > 0 ? static_cast<double>(static_cast<long double>(f.storedMax) * stored.size() / total) : 1.0;
  return f;
}

void DescribeStorage(const LocalSystem& s, std::int64_t n, Outcome& r) {
  r.storage = s.storage;
  if (s.storage == Storage::Sparse) {
    r.stored = s.csr.nnz();
    r.explicitZeros = s.csr.explicitZeros;
    r.zerosDropped = s.csr.zerosDropped;
    r.duplicates = s.csr.duplicatesSummed;
  } else {
    r.stored = s.A.rows * n;
  }
}

Progress::Progress(std::ostream& err, bool on) : err_(err), on_(on), start_(Clock::now()), last_(start_) {}

void Progress::Step(const GmresProgress& p) {
  if (!on_) return;
  const Clock::time_point now = Clock::now();
  if (now - last_ < std::chrono::milliseconds(100) && p.steps > 1) return;
  last_ = now;
  char line[160];
  std::snprintf(line, sizeof line, "\rgmres-solve: cycle %d, step %d (%d in all), estimate %.3e, %.1f s\033[K",
                p.cycle, p.step, p.steps, p.estimate, Since(start_));
  err_ << line << std::flush;
  shown_ = true;
}

Progress::~Progress() {
  if (shown_) err_ << "\r\033[K" << std::flush;
}

namespace {
// "sparse (CSR, 1216 entries, 3 explicit zeros kept)" or "dense".
std::string StorageText(const Outcome& r) {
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
std::string PreconditionerText(const PreconditionerChoice& c) {
  char buf[64];
  std::string t = c.used;
  if (c.used != "none") {
    std::snprintf(buf, sizeof buf, "set up in %.3f s)", c.seconds);
    t += " (" + c.details + (c.details.empty() ? "" : ", ") + buf;
  }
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

void TellSystem(const Options& o, const Outcome& r, std::ostream& out, std::ostream& err) {
  if (o.quiet) return;
  char line[512];
  std::snprintf(line, sizeof line,
                "gmres-solve: %s: order %lld, %lld entries read, %lld nonzeros (%s), stored %s\n"
                "gmres-solve: device: %s\n",
                o.a.c_str(), static_cast<long long>(r.n), static_cast<long long>(r.entriesRead),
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

int WriteOutputs(const Options& o, const Prepared& p, Outcome& r, const std::vector<double>& x,
                 const std::vector<int>& cycleOfStep, std::ostream& out, std::ostream& err) {
  if (r.exactKnown) {
    r.errorInf = 0.0;
    for (double v : x) r.errorInf = std::max(r.errorInf, std::fabs(v - 1.0));
  }
  // Every output is written in full under a temporary name first, the report last; only when all
  // are complete (and a report to standard output has reached it) are they renamed into place.
  // A failure before the renames leaves no trace and replaces nothing.
  const Clock::time_point t = Clock::now();
  const std::string history = HistoryCsv(r.report, cycleOfStep);
  std::string png;
  if (!o.plot.empty()) png = PlotPng(history, "gmres-solve " + o.a);
  struct Pending {
    const char* option;
    std::unique_ptr<io::OutputFile> file;
  };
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
  const std::string json = ReportJson(o, r);
  if (!o.report.empty() && o.report != "-") {
    files.push_back({"--report", Prepare(o.report, p, [&](io::OutputFile& f) { f.Write(json); })});
  }
  if (o.report == "-") {
    errno = 0;
    out << json << std::flush;
    if (!out) {
      const int error = errno;
      throw Failure(kBadInput, std::string("--report -: cannot write the report to standard output") +
                                   (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
    }
  }
  // The renames: each replaces its destination at once; one that fails leaves the earlier ones
  // in place and the later ones unwritten, and the message says which is which.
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

  // The rest of the summary, for people.
  if (!o.quiet) {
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
  return r.result == 0 ? kConverged : kNotConverged;
}

int ExitCodeOf(std::exception_ptr error, std::string* message) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& e) {
    *message = std::string("error: ") + e.what();
    return e.code;
  } catch (const io::IoError& e) {
    *message = std::string("error: ") + e.what();
    return kBadInput;
  } catch (const std::invalid_argument& e) {
    *message = std::string("error: ") + e.what();
    return kBadInput;
  } catch (const FloatingPointError& e) {
    *message = std::string("floating-point error: ") + e.what();
    return kSolveFailed;
  } catch (const DeviceError& e) {
    *message = std::string("device error: ") + e.what();
    return kSolveFailed;
  } catch (const io::ReadMemoryError& e) {
    *message = std::string("out of memory: ") + e.what();
    return kSolveFailed;
  } catch (const std::bad_alloc&) {
    *message = "error: out of memory";
    return kSolveFailed;
  } catch (const std::exception& e) {
    *message = std::string("error: ") + e.what();
    return kSolveFailed;
  }
}

int TellCurrentError(std::ostream& err) {
  std::string message;
  const int code = ExitCodeOf(std::current_exception(), &message);
  err << "gmres-solve: " << message << '\n' << std::flush;
  return code;
}

}  // namespace gpugmres::solve::detail

namespace gpugmres::solve {

using namespace detail;

namespace {

int Solve(const Options& o, std::ostream& out, std::ostream& err) {
  // The command line first: nothing is read while it is wrong.
  Prepared p = PrepareCommandLine(o);
  CheckOutputs(o, p);
  SelectDevice(p.device);
  if (o.threads > 0 && CurrentDevice() == DeviceKind::Host) SetHostThreads(o.threads);
  ReserveHostBlasBuffers();

  Outcome r;
  r.device = DeviceDescription();
  Clock::time_point t = Clock::now();
  const io::MatrixInfo info = io::ReadCheckedInfo(o.a);  // before memory is sized by it
  r.n = info.rows;
  r.format = Describe(info);
  const Storage storage = ChooseStorage(p, info);
  CheckSystem(info, storage, p.settings);
  CheckMemory(info, storage, r.n, p.settings.restart.value_or(r.n), 1);
  LocalSystem s = ReadLocal(o, info, storage, 0, r.n);
  r.entriesRead = storage == Storage::Sparse ? s.csr.entriesRead : s.A.entriesRead;
  DescribeStorage(s, r.n, r);
  r.partition = DescribePartition(o.balance, {r.n}, {r.stored});
  r.seconds.read = Since(t);

  t = Clock::now();
  Densify(o, s);
  r.nonzeros = s.nonzeros;
  r.exactKnown = o.b.empty();
  r.seconds.densify = Since(t);

  // what was read and where it runs, before the solve and its progress line
  TellSystem(o, r, out, err);

  std::vector<int> cycleOfStep;
  {
    Progress progress(err, o.progress && !o.quiet);
    p.settings.monitor = [&](const GmresProgress& g) {
      cycleOfStep.push_back(g.cycle);
      progress.Step(g);
    };
    const std::unique_ptr<Operator> A = MakeOperator(s, r.n);
    r.precond = MakePreconditioner(o, s, 0);
    WatchRestarts(r.precond, p.settings);
    r.settings = p.settings;
    r.result = Gmres(*A, s.b.data(), s.x.data(), p.settings, &r.report, r.precond.M.get());
    p.settings.monitor = nullptr;
  }
  r.seconds.upload = r.report.setupSeconds;
  r.seconds.solve = r.report.solveSeconds;
  return WriteOutputs(o, p, r, s.x, cycleOfStep, out, err);
}

}  // namespace

int Run(const Options& options, std::ostream& out, std::ostream& err) {
  try {
    return Solve(options, out, err);
  } catch (...) {
    return TellCurrentError(err);
  }
}

}  // namespace gpugmres::solve
