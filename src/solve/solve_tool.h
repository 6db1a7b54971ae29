// gmres-solve: solves a user's own system A*x = b from files and writes x.
//
// The work of the program, apart from its command line: read and check the files, check the
// memory the solve needs before spending it, solve on the device, and write x, the report, the
// history and its plot, all or nothing.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "linalg/gmres.h"
#include "linalg/preconditioners/amg.h"

namespace gpugmres::solve {

// Exit codes.
constexpr int kConverged = 0;
constexpr int kNotConverged = 1;   // x is still written, and the report says so
constexpr int kBadInput = 2;       // bad usage or a bad input file; nothing is written
constexpr int kSolveFailed = 3;    // a device or floating-point error, or too little memory; nothing written

struct Options {
  std::string a;        // the matrix file
  std::string b;        // the right-hand side file; empty: b = A*1
  std::string x0;       // the start; empty: zeros
  std::string out;      // where x goes (.npy or .mtx); empty: not written
  std::string report;   // JSON report file, "-" for standard output; empty: none
  std::string history;  // CSV history file; empty: none
  std::string plot;     // PNG plot of the history; empty: none
  std::string storage = "auto";  // auto (sparse for coordinate files, dense otherwise), dense or sparse
  bool dropZeros = false;        // sparse storage: drop entries stored as zero instead of keeping them
  // auto (its rule: linalg/preconditioners/registry.h) or a name of the preconditioners' table
  std::string precond = "auto";
  int iluSweeps = 0;  // ILU(0): 0 exact triangular solves, k > 0 k Jacobi sweeps per triangle instead
  // AMG: the hierarchy's and the cycle's options (--amg-*); the smoother by name, parsed with them
  AmgOptions amg;
  std::string amgSmoother = AmgSmootherName(AmgOptions{}.smoother);
  // The solver's settings offered as options (settings.def): restart (none: 30, at most n, for
  // sparse storage, n for dense), tolerance, max cycles, orthogonalization (dcgs2 here: one round
  // trip per step; the window keeps GmresSettings' modified Gram-Schmidt).
  GmresSettings settings = [] {
    GmresSettings s;
    s.ortho = Orthogonalization::DelayedClassicalTwice;
    return s;
  }();
  std::string device = "auto";
  // Under MPI, how rows are split among ranks: rows (blocks of n/P rows) or nonzeros (contiguous
  // blocks of about nnz/P stored entries each, from a counting pass over the file; for dense
  // storage, where every row stores n entries, the same blocks as rows)
  std::string balance = "rows";
  int threads = 0;      // OpenBLAS threads of the host device; 0: OpenBLAS's own choice
  bool quiet = false;
  bool progress = false;  // a live progress line on `err` (the program: when it is a terminal)
};

// Runs the tool. The summary goes to `out` (to `err` when the JSON report goes to `out`), errors
// and the progress line to `err`. Returns the exit code.
int Run(const Options& options, std::ostream& out, std::ostream& err);

// Built with MPI only. How many ranks the launcher started (mpirun's environment; 1 without
// one), and the run under MPI: with more than one rank each holds a block of rows and rank 0
// writes; with one it is Run.
int LaunchedRanks();
int LaunchedRank();
int RunUnderMpi(const Options& options, int* argc, char*** argv, std::ostream& out, std::ostream& err);
// Under MPI, for a rank whose command line asked for --help (`help`: rank 0 alone has printed it)
// or did not parse (`usageError` says why; empty when it parsed). Ranks started with different
// command lines may differ in this, so the rank takes part in the ranks' first agreement: every
// rank ends, with kConverged when all asked for help, else with kBadInput, the lowest failing rank
// telling why once.
int RunUnderMpiAfterParse(const Options& options, bool help, const std::string& usageError, int* argc, char*** argv,
                          std::ostream& err);

}  // namespace gpugmres::solve
