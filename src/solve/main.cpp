// gmres-solve: solves A*x = b from a user's Matrix Market or .npy files with restarted GMRES on
// the device, and writes x.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "device/device.h"
#include "io/output_file.h"
#include "linalg/gmres.h"
#include "linalg/preconditioners/registry.h"
#include "solve/solve_tool.h"

namespace {

// What was written to standard output and error must have reached them: a report or a summary
// lost to a full disk or a closed pipe fails the run (exit 2), told on standard error when that
// still works. A run that failed already keeps its code and its one message.
int Finished(int code) {
  namespace s = gpugmres::solve;
  bool stderrFailed = false;
  const std::string failed = gpugmres::io::FinishStandardStreams(&stderrFailed);
  if (failed.empty() || (code != s::kConverged && code != s::kNotConverged)) return code;
  if (!stderrFailed) std::fprintf(stderr, "gmres-solve: error: %s\n", failed.c_str());
  return s::kBadInput;
}

// The exit code, after the output is flushed. When OpenBLAS's worker threads may be stuck
// retrying their buffers under an address-space limit, its exit handler would wait for them for
// ever: the process ends without running exit handlers then.
int End(int code) {
  if (gpugmres::HostBlasWorkersStuck()) {
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(code);
  }
  return code;
}
// A solver setting as an option: numbers converted by the parser of the command line, names by
// the setting's own parser (as the solver reads them).
template <typename T>
void AddSetting(CLI::App& app, const std::string& option, T& member, const std::string& help) {
  app.add_option(option, member, help)->capture_default_str();
}
void AddSetting(CLI::App& app, const std::string& option, std::optional<std::int64_t>& member,
                const std::string& help) {
  app.add_option(option, member, help);
}
void AddSetting(CLI::App& app, const std::string& option, gpugmres::Orthogonalization& member,
                const std::string& help) {
  app.add_option_function<std::string>(
         option, [&member](const std::string& text) { member = gpugmres::ParseOrthogonalization(text); }, help)
      ->check(CLI::Validator(
          [](std::string& text) {
            try {
              gpugmres::ParseOrthogonalization(text);
              return std::string();
            } catch (const std::invalid_argument& e) {
              return std::string(e.what());
            }
          },
          "", "ORTHO"))
      ->default_str(gpugmres::OrthogonalizationName(member));
}
// The tool's own word on a setting's default.
std::string ToolHelp(const std::string& key, const std::string& help) {
  return key == "restart" ? help + " (default 30 for sparse storage, n for dense)" : help;
}

// What the program does, its exit codes and its outputs: the head of --help.
const char* const kAbout =
    "Solves A*x = b with restarted GMRES on the device (a GPU through cuBLAS, or the emulated device on\n"
    "the CPU) and writes x. A and b are read from Matrix Market (.mtx: coordinate or array; real, integer\n"
    "or pattern; general, symmetric or skew-symmetric) or NumPy .npy files, told apart by their content.\n"
    "A, b and x0 may be complex (Matrix Market complex, also hermitian; .npy complex128 or complex64):\n"
    "when any of them is, the system is complex, the real ones are promoted, and x is written complex.\n"
    "A complex system takes the preconditioners none, jacobi and ilu0 (and auto among them).\n"
    "Without -b, b = A*1, so the exact solution is all ones and the error of x is reported too.\n"
    "\n"
    "Exit codes:\n"
    "  0  converged: the true relative residual ||b - A*x|| / ||b|| is below the tolerance\n"
    "  1  ran, but did not converge within the cycles (x is still written, and the report says so)\n"
    "  2  bad usage, a bad input file, or an output that cannot be written, standard output included\n"
    "     (nothing is written)\n"
    "  3  a device or floating-point error, or the system does not fit the memory (nothing is written)\n"
    "\n"
    "Outputs: -o, --report, --history and --plot each name a file of their own, never an input nor another\n"
    "output (links and hard links count as the file they lead to), in a directory that can be written in;\n"
    "this is checked before anything is read. Each is written in full under a hidden temporary name in its\n"
    "directory, and only when all of them are complete are they renamed into place, so that any failure\n"
    "before then (a full disk, the file size limit, a signal) leaves every old file as it was and no\n"
    "temporary behind. Should a rename itself fail, the outputs renamed before it are in place and the\n"
    "rest are not written; the message names both. The summary follows the renames: when it cannot be\n"
    "written to standard output the exit code is 2 although the files are in place.\n"
    "\n"
    "Under MPI (mpirun -np P gmres-solve ...), each rank reads and holds only its own block of rows, and\n"
    "rank 0 alone writes. A failure on any rank ends the run on every rank, told once, naming the rank.";

// The options, each into its field of `o`.
void AddOptions(CLI::App& app, gpugmres::solve::Options& o) {
  app.add_option("A", o.a, "The matrix file (square)")->required();
  app.add_option("-b", o.b, "The right-hand side file: n values (an n x 1 matrix or a 1-D .npy); default A*1");
  app.add_option("--x0", o.x0, "The start vector file: n values; default zeros");
  app.add_option("-o", o.out, "Where to write x: a .npy or .mtx file (written whole or not at all)");
  app.add_option("--storage", o.storage,
                 "How A is held: sparse (CSR: only its entries), dense (every element), or auto: sparse for a "
                 "Matrix Market coordinate file, dense for an array or .npy file")
      ->check(CLI::IsMember({"auto", "dense", "sparse"}))
      ->capture_default_str();
  std::vector<std::string> preconds{"auto"};
  for (const gpugmres::PreconditionerEntry& e : gpugmres::Preconditioners()) preconds.push_back(e.name);
  app.add_option("--precond", o.precond, gpugmres::PreconditionerHelp())
      ->check(CLI::IsMember(preconds))
      ->capture_default_str();
  app.add_option("--ilu-sweeps", o.iluSweeps,
                 "ILU(0): 0 for exact triangular solves, or k > 0 Jacobi sweeps per triangle instead (a GPU's way "
                 "around the solves' dependency levels: fewer levels, more steps)")
      ->check(CLI::Range(0, 1000))
      ->capture_default_str();
  app.add_option("--amg-levels", o.amg.maxLevels, "AMG: the most levels of the hierarchy (>= 1)")
      ->capture_default_str();
  app.add_option("--amg-coarsest", o.amg.coarsestSize,
                 "AMG: a level of at most this many rows is not coarsened further and is solved by dense LU on the "
                 "host (>= 1)")
      ->capture_default_str();
  app.add_option("--amg-strength", o.amg.strength,
                 "AMG: the strength threshold theta on the finest level, halved on each coarser one, in [0, 1)")
      ->capture_default_str();
  app.add_option("--amg-smoother", o.amgSmoother,
                 "AMG: the smoother, ilu0 (each level's ILU(0)), l1-jacobi or jacobi (damped by Gershgorin's bound)")
      ->capture_default_str();
  app.add_option("--amg-sweeps", o.amg.sweeps, "AMG: smoothing sweeps before and after each coarse correction (>= 1)")
      ->capture_default_str();
  app.add_option("--amg-ilu-sweeps", o.amg.iluSweeps,
                 "AMG with the ilu0 smoother: 0 solves its triangles exactly, k > 0 by k Jacobi sweeps each")
      ->capture_default_str();
  app.add_flag("--drop-zeros", o.dropZeros,
               "Sparse storage: drop entries stored as zero in the file (they are kept by default)");
  // the solver's settings, from their table (settings.def)
#define GG_SETTING(member, NAME, KEY, HELP, CHECK) AddSetting(app, "--" NAME, o.settings.member, ToolHelp(KEY, HELP));
#include "linalg/settings.def"
#undef GG_SETTING
  app.add_option("--device", o.device,
                 "auto (the CUDA device when one is usable, else the host device), host or cuda")
      ->check(CLI::IsMember({"auto", "host", "cuda"}))
      ->capture_default_str();
  app.add_option("--balance", o.balance,
                 "Under MPI, how rows are split among ranks: rows (n/P rows each) or nonzeros (contiguous blocks of "
                 "about nnz/P stored entries each, from one counting pass over a coordinate file; for dense storage "
                 "every row stores n entries, so the blocks are those of rows)")
      ->check(CLI::IsMember({"rows", "nonzeros"}))
      ->capture_default_str();
  app.add_option("--threads", o.threads, "OpenBLAS threads of the host device (0: OpenBLAS's own choice)")
      ->check(CLI::Range(0, 4096))
      ->capture_default_str();
  app.add_option("--report", o.report,
                 "Write a JSON report (sizes, steps, cycles, residuals, claims refused, device calls, seconds per "
                 "phase) to this file, or to standard output with -");
  app.add_option("--history", o.history, "Write the residual history as CSV: the estimate after every step and "
                                         "the true residual at every cycle end");
  app.add_option("--plot", o.plot, "Draw that history on a log scale into this PNG file (needs gnuplot)");
  app.add_flag("--quiet", o.quiet, "Print nothing but errors: no summary, no progress line");
}

}  // namespace

int main(int argc, char** argv) {
  // a signal removes the outputs' temporaries; a write beyond `ulimit -f` is a write error
  gpugmres::io::RemoveTemporariesOnSignals();
  namespace s = gpugmres::solve;
  CLI::App app{kAbout, "gmres-solve"};
  s::Options o;
  AddOptions(app, o);
#ifdef GG_WITH_MPI
  // Under mpirun every rank parses the same command line; rank 0 alone says what is wrong.
  const bool distributed = s::LaunchedRanks() > 1;
  std::ostringstream silent;
  std::ostream& out = distributed && s::LaunchedRank() != 0 ? silent : std::cout;
  std::ostream& err = distributed && s::LaunchedRank() != 0 ? silent : std::cerr;
#else
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
#endif
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
#ifdef GG_WITH_MPI
    if (distributed) {
      // The ranks may have been started with different command lines: they agree on how they end
      // and on who tells an error. Rank 0 alone prints the usage.
      const bool help = e.get_exit_code() == 0;
      std::ostringstream message;
      app.exit(e, out, message);
      std::string text = help ? std::string() : message.str();
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return End(Finished(s::RunUnderMpiAfterParse(o, help, text, &argc, &argv, std::cerr)));
    }
#endif
    const int code = app.exit(e, out, err);
    return End(Finished(code == 0 ? 0 : s::kBadInput));
  }
  o.progress = isatty(STDERR_FILENO) != 0;
#ifdef GG_WITH_MPI
  // A rank's own errors are told by that rank, whichever it is.
  if (distributed) return End(Finished(s::RunUnderMpi(o, &argc, &argv, std::cout, std::cerr)));
#endif
  return End(Finished(s::Run(o, std::cout, std::cerr)));
}
