// Inside gmres-solve: the stages of a run, shared by the one-process run and the run over MPI
// ranks. Not for other programs.
//
// Where they live: the command line and the checks of output paths in solve_command_line.cpp,
// the stages from the header to the solve in solve_stages.cpp, the summary and the outputs in
// solve_outputs.cpp, the run in one process in solve_tool.cpp and over MPI ranks in solve_dist.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device.h"
#include "linalg/csr_view.h"
#include "linalg/gmres.h"
#include "linalg/operators/operator.h"
#include "linalg/preconditioners/registry.h"
#include "io/matrix_io.h"
#include "solve/solve_tool.h"

namespace gpugmres::solve::detail {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t);

// A failure with the exit code it ends the program with.
struct Failure : std::runtime_error {
  Failure(int code, const std::string& what) : std::runtime_error(what), code(code) {}
  int code;
};

// How A is held: its entries in CSR, or every element.
enum class Storage { Dense, Sparse };
const char* StorageName(Storage s);  // "dense", "sparse"

// Sparse storage's restart length when none is given (at most n), as the sparse libraries use.
constexpr std::int64_t kSparseRestart = 30;

// The preconditioner of a run: what was asked, what was built and why (registry.h). S is the
// system's scalar.
template <class S>
struct PreconditionerChoiceOf : PreconditionerFigures {
  std::unique_ptr<PreconditionerOf<S>> M;  // null: none
  AutoPreconditionerOf<S>* autoM = nullptr;  // M, when auto may change it at a restart
  std::string requested = "auto";
  std::string fallback;               // why auto fell back from what it tried, "" when it did not
  std::string rule;                   // auto's AMG rule with its figures, "" when not auto or dense
  LevelMask nextLevels = 0;           // auto: the levels it may change to at a restart
  double seconds = 0.0;               // host set-up (the diagonal, the factorization)
};
using PreconditionerChoice = PreconditionerChoiceOf<double>;
// The highest level auto can reach (its first choice for sparse storage).
constexpr int kLevelTop = 1 << 20;

// The command line, checked: the solver's settings, the device, the input files.
struct Prepared {
  GmresSettings settings;
  std::string storage = "auto";  // as given: auto, dense or sparse
  DeviceChoice device = DeviceChoice::Auto;
  std::vector<std::string> inputs;  // outputs may never overwrite these
};

// How the rows were split among the ranks, and what each holds.
struct PartitionFigures {
  std::string balance = "rows";
  std::int64_t rowsMin = 0, rowsMax = 0;      // rows per rank
  std::int64_t storedMin = 0, storedMax = 0;  // stored entries per rank (the CSR's, or rows x n dense)
  double imbalance = 1.0;                     // the most stored entries of a rank over their mean
};

struct Phases {
  double read = 0, densify = 0, upload = 0, solve = 0, write = 0;
};

// The halo exchanges of a sparse solve over MPI ranks: per rank, rank 0's own figure and the
// least and most over the ranks.
struct HaloFigures {
  struct Spread {
    std::uint64_t own = 0, min = 0, max = 0;
  };
  bool used = false;
  Spread neighbours, ghosts;
  Spread sentPerProduct, receivedPerProduct;  // bytes
  Spread sent, received;                      // bytes in all
};

// What a run did, for the report and the summary.
template <class S>
struct OutcomeOf {
  std::int64_t n = 0;
  std::int64_t entriesRead = 0;
  std::int64_t nonzeros = 0;        // entries that are not zero
  Storage storage = Storage::Dense;
  std::int64_t stored = 0;          // entries held: n^2 dense, the CSR's entries sparse
  std::int64_t explicitZeros = 0;   // sparse: entries stored as zero in the file (after summing)
  bool zerosDropped = false;        // sparse: whether those were dropped
  std::int64_t duplicates = 0;      // sparse: entries summed into an earlier one
  std::string format;
  std::string scalar = "real";  // the system's scalar kind (io::ScalarName)
  int ranks = 1;
  PartitionFigures partition;
  HaloFigures halo;
  int result = 0;
  PreconditionerChoiceOf<S> precond;
  GmresSettings settings;  // as used (the restart length resolved)
  GmresReport report;
  bool exactKnown = false;  // b = A*1
  double errorInf = 0.0;    // ||x - 1||_inf when exactKnown
  std::string device;
  Phases seconds;
};
using Outcome = OutcomeOf<double>;

// The CSR rows as read, as the operators and preconditioners take them (64-bit row offsets, 32-bit
// columns); valid while `c` lives unchanged.
template <class S>
CsrViewOf<S> ViewOf(const io::CsrBlockOf<S>& c) {
  return CsrViewOf<S>{c.rows, c.cols, c.nnz(), nullptr, c.rowPtr.data(), c.colInd.data(), nullptr, c.values.data()};
}

// A process's rows of the system, in the system's scalar: double, or Complex when any of A, b and
// x0 is complex (the real ones then promoted).
template <class S>
struct LocalSystemOf {
  Storage storage = Storage::Dense;
  io::DenseBlockOf<S> A;   // dense storage
  io::CsrBlockOf<S> csr;   // sparse storage
  std::vector<S> b;  // empty until Densify when b = A*1
  std::vector<S> x;  // the start
  std::int64_t nonzeros = 0;
};
using LocalSystem = LocalSystemOf<double>;

// Checks what the command line alone decides; a Failure(kBadInput) otherwise.
Prepared PrepareCommandLine(const Options& o);
// Every output can be written: its directory exists and may be written in, it is no input and
// no other output (compared as files: links and hard links are found), gnuplot is there.
void CheckOutputs(const Options& o, const Prepared& p);
// "Matrix Market coordinate real general", ".npy <f8 Fortran order".
std::string Describe(const io::MatrixInfo& info);
// The scalar of the system: complex when the header of A, b or x0 declares complex values (a
// complex Matrix Market field, a complex .npy dtype), the real parts then promoted; real otherwise.
// A header of b or x0 at fault is left to the reading of that vector, which names the fault where
// it always has.
io::Scalar SystemScalar(const Options& o, const io::MatrixInfo& info);
// A preconditioner asked for by name that has no form for the scalar (AMG for a complex system) is
// a Failure(kBadInput) naming it and the ones that have, before anything is read.
void CheckPreconditionerForScalar(const Options& o, io::Scalar scalar);
// The storage for this file: --storage, or for auto sparse for a coordinate file, dense otherwise.
Storage ChooseStorage(const Prepared& p, const io::MatrixInfo& info);
// A square matrix and settings that fit its order; the restart length defaults by storage.
void CheckSystem(const io::MatrixInfo& info, Storage storage, GmresSettings& settings);
// The memory a process holding `rows` rows needs, against what the host and the device have;
// Failure(kSolveFailed) naming both when it does not fit. Sparse storage: `entries` are the rows'
// entries when counted (io::ReadRowCounts), -1 to bound them from the header alone. A complex
// system's values take 16 bytes each, on the host and on the device.
void CheckMemory(const io::MatrixInfo& info, Storage storage, std::int64_t rows, std::int64_t m, int ranks,
                 std::int64_t entries = -1, io::Scalar scalar = io::Scalar::Real);
// Rows [begin, begin + count) of A in the chosen storage, b and x0 (zeros without --x0), in the
// scalar S (real files promoted for a complex system).
template <class S>
LocalSystemOf<S> ReadLocal(const Options& o, const io::MatrixInfo& info, Storage storage, std::int64_t begin,
                           std::int64_t count);
// Counts the nonzeros and, without -b, makes b = A*1 for the own rows.
template <class S>
void Densify(const Options& o, LocalSystemOf<S>& s);
// The operator of the own rows (the system must outlive it).
template <class S>
std::unique_ptr<OperatorOf<S>> MakeOperator(const LocalSystemOf<S>& s, std::int64_t n);
// The preconditioner of the own rows (the first row is rowBegin). An explicit choice that cannot
// be built is a PreconditionerError (bad input); auto follows its rule (registry.h), never above
// `ceiling` (the level all ranks reached), and says why it fell back.
// Under a partition (`perRank`) the ranks agree on the lowest level (AutoLevel) and on the
// levels every rank can change to (`allowedNext`).
template <class S>
PreconditionerChoiceOf<S> MakePreconditioner(const Options& o, const LocalSystemOf<S>& s, std::int64_t rowBegin,
                                             bool perRank = false, int ceiling = kLevelTop,
                                             LevelMask allowedNext = ~0u);
// The level of a choice in auto's order (0: none).
template <class S>
int LevelOf(const PreconditionerChoiceOf<S>& c, const LocalSystemOf<S>& s);
// The hook that lets auto change the preconditioner at a restart (none when it cannot).
template <class S>
void WatchRestarts(PreconditionerChoiceOf<S>& c, GmresSettings& settings);
// The figures of a split from every rank's rows and stored entries (P values each).
PartitionFigures DescribePartition(const std::string& balance, const std::vector<std::int64_t>& rows,
                                   const std::vector<std::int64_t>& stored);
// Fills the outcome's figures of the storage from the own rows (entries read stays the caller's).
template <class S>
void DescribeStorage(const LocalSystemOf<S>& s, std::int64_t n, OutcomeOf<S>& r);

// The live progress line on a terminal, cleared at the end.
class Progress {
 public:
  Progress(std::ostream& err, bool on);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Step(const GmresProgress& p);

 private:
  std::ostream& err_;
  bool on_;
  bool shown_ = false;
  Clock::time_point start_, last_;
};

// The summary's first lines, before the solve: the file, its order and storage, and the device.
template <class S>
void TellSystem(const Options& o, const OutcomeOf<S>& r, std::ostream& out, std::ostream& err);
// Writes x, the report, the history and the plot, all or none, and the rest of the summary;
// returns the exit code of a run that solved. A complex x is written complex (.npy <c16, or a
// Matrix Market array complex file).
template <class S>
int WriteOutputs(const Options& o, const Prepared& p, OutcomeOf<S>& r, const std::vector<S>& x,
                 const std::vector<int>& cycleOfStep, std::ostream& out, std::ostream& err);

// Whether s ends in `tail` (lower case), whatever the case of s: ".npy", ".mtx".
bool EndsWith(const std::string& s, const std::string& tail);

// The exit code of an error and its message for people ("device error: ...").
int ExitCodeOf(std::exception_ptr error, std::string* message);
// Writes "gmres-solve: <message>" for the exception being handled and returns its exit code.
int TellCurrentError(std::ostream& err);

}  // namespace gpugmres::solve::detail
