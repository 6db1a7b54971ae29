// gmres-solve over MPI ranks: each rank reads and holds only its own block of rows of A, b and
// x0, solves with the MPI partition, and rank 0 alone writes x, the report and the history.
//
// Between stages every rank learns whether any failed, so that none is ever left waiting in a
// collective: the lowest failing rank tells its error once, naming itself, and every rank ends
// with its exit code (2 for bad input, 3 for a device or floating-point error).
#include <cblas.h>
#include <mpi.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device.h"
#include "mpi_partition.h"
#include "mpi_session.h"
#include "outcome.h"
#include "rank_device.h"
#include "solve_parts.h"
#include "solve_tool.h"

namespace gpugmres::solve {

using namespace detail;

namespace {

// One stage's end: every rank passes its error (or none). Returns the exit code that every rank
// agrees on, 0 when none failed; the lowest failing rank writes its message.
int Agree(MPI_Comm comm, int rank, std::exception_ptr error, std::ostream& err) {
  std::string message;
  const int code = error ? ExitCodeOf(error, &message) : 0;
  const int mine = code != 0 ? rank : INT_MAX;
  int lowest = INT_MAX;
  MPI_Allreduce(&mine, &lowest, 1, MPI_INT, MPI_MIN, comm);
  if (lowest == INT_MAX) return 0;
  int agreed = code;
  MPI_Bcast(&agreed, 1, MPI_INT, lowest, comm);
  if (rank == lowest) err << "gmres-solve: rank " << rank << ": " << message << '\n' << std::flush;
  return agreed;
}

// Runs one stage on every rank and agrees on how it ended.
template <typename Work>
int Stage(MPI_Comm comm, int rank, std::ostream& err, Work&& stage) {
  std::exception_ptr error;
  try {
    stage();
  } catch (...) {
    error = std::current_exception();
  }
  return Agree(comm, rank, error, err);
}

// The options that decide the solve, as (name, value) pairs in a fixed order: ranks started with
// different ones would read different systems or take different steps and wait on each other in
// collectives that never match. The outputs are rank 0's alone and the thread count is a rank's own.
std::vector<std::pair<std::string, std::string>> SolveOptions(const Options& o, bool help) {
  char tol[32];
  const auto printed = std::to_chars(tol, tol + sizeof tol, o.tolerance);  // the shortest that reads back
  *printed.ptr = '\0';
  return {{"--help", help ? "given" : "not given"},
          {"A", o.a},
          {"-b", o.b.empty() ? "(A*1)" : o.b},
          {"--x0", o.x0.empty() ? "(zeros)" : o.x0},
          {"--restart", o.restart ? std::to_string(*o.restart) : "(default)"},
          {"--storage", o.storage},
          {"--drop-zeros", o.dropZeros ? "on" : "off"},
          {"--precond", o.precond},
          {"--ilu-sweeps", std::to_string(o.iluSweeps)},
          {"--tol", tol},
          {"--max-cycles", std::to_string(o.maxCycles)},
          {"--ortho", o.ortho},
          {"--device", o.device}};
}

// Every rank's solve options against rank 0's, which are broadcast: a rank that differs fails
// naming the first option that does, with both values.
void AgreeOnOptions(MPI_Comm comm, int rank, const Options& o, bool help) {
  const auto mine = SolveOptions(o, help);
  std::string text;
  for (const auto& [name, value] : mine) text += name + '\0' + value + '\0';
  long long length = static_cast<long long>(text.size());
  MPI_Bcast(&length, 1, MPI_LONG_LONG, 0, comm);
  std::string root(static_cast<std::size_t>(length), '\0');
  if (rank == 0) root = text;
  MPI_Bcast(root.data(), static_cast<int>(length), MPI_CHAR, 0, comm);
  if (rank == 0) return;
  std::size_t at = 0;
  for (const auto& [name, value] : mine) {
    const std::size_t nameEnd = root.find('\0', at);
    const std::size_t valueEnd = nameEnd == std::string::npos ? nameEnd : root.find('\0', nameEnd + 1);
    if (valueEnd == std::string::npos) break;
    const std::string rootValue = root.substr(nameEnd + 1, valueEnd - nameEnd - 1);
    if (rootValue != value) {
      throw Failure(kBadInput, "the ranks were started with different options: " + name + " is " + value +
                                   " here but " + rootValue + " on rank 0; every rank needs the same");
    }
    at = valueEnd + 1;
  }
}

std::int64_t SumOverRanks(MPI_Comm comm, std::int64_t value) {
  long long mine = value, all = 0;
  MPI_Allreduce(&mine, &all, 1, MPI_LONG_LONG, MPI_SUM, comm);
  return all;
}

}  // namespace

// How this rank's command line ended: a solve, --help (printed by rank 0 alone), or an error that
// the rank still takes to the first agreement, so that it is told once and every rank ends.
struct Parsed {
  bool help = false;
  const std::string* usageError = nullptr;
};

int RunDistributed(const Options& o, std::ostream& out, std::ostream& err, const Parsed& parsed) {
  const MPI_Comm world = MPI_COMM_WORLD;
  int rank = 0, ranks = 1;
  MPI_Comm_rank(world, &rank);
  MPI_Comm_size(world, &ranks);
  Prepared p;
  io::MatrixInfo info;
  Outcome r;
  r.ranks = ranks;

  // The same solve on every rank, before anything else.
  int code = Stage(world, rank, err, [&] {
    if (parsed.usageError == nullptr) return AgreeOnOptions(world, rank, o, parsed.help);
    try {
      AgreeOnOptions(world, rank, o, parsed.help);  // its part in the broadcast; the options are moot
    } catch (const Failure&) {
    }
    throw Failure(kBadInput, *parsed.usageError);
  });
  if (code != 0) return code;
  if (parsed.help) return kConverged;  // every rank asked for the usage, which rank 0 printed

  // The command line, and the outputs on rank 0, which alone writes them.
  code = Stage(world, rank, err, [&] {
    p = PrepareCommandLine(o);
    if (rank == 0) CheckOutputs(o, p);
  });
  if (code != 0) return code;

  // The header, read by every rank.
  Clock::time_point t = Clock::now();
  Storage storage = Storage::Dense;
  code = Stage(world, rank, err, [&] {
    info = io::ReadInfo(o.a);
    storage = ChooseStorage(p, info);
    CheckSystem(info, storage, p.settings);
  });
  if (code != 0) return code;
  r.n = info.rows;
  r.format = Describe(info);

  // The partition (whose making checks that every rank sees the same order) and each rank's device.
  std::unique_ptr<MpiPartition> partition;
  code = Stage(world, rank, err, [&] { partition = std::make_unique<MpiPartition>(world, r.n); });
  if (code != 0) return code;
  MpiPartition& part = *partition;
  code = Stage(world, rank, err, [&] {
    r.device = SelectRankDevice(part.Comm(), p.device);
    if (o.threads > 0 && CurrentDevice() == DeviceKind::Host) openblas_set_num_threads(o.threads);
    ReserveHostBlasBuffers();
  });
  if (code != 0) return code;

  // Each rank's share of memory, then its own rows.
  LocalSystem s;
  code = Stage(world, rank, err, [&] {
    CheckMemory(info, storage, part.RowCount(), p.settings.restart.value_or(r.n), ranks);
    s = ReadLocal(o, info, storage, part.RowBegin(), part.RowCount());
  });
  if (code != 0) return code;
  r.seconds.read = Since(t);
  t = Clock::now();
  std::unique_ptr<Operator> A;
  code = Stage(world, rank, err, [&] {
    Densify(o, s);
    A = MakeOperator(s, r.n);
    r.precond = MakePreconditioner(o, s, part.RowBegin());
  });
  if (code != 0) return code;
  // Block Jacobi: every rank preconditions with its own block. Auto settles on what every rank
  // could build, so that all ranks say the same.
  const int reached = LevelOf(r.precond);
  int agreed = reached;
  MPI_Allreduce(&reached, &agreed, 1, MPI_INT, MPI_MIN, world);
  code = Stage(world, rank, err, [&] {
    if (agreed < reached) r.precond = MakePreconditioner(o, s, part.RowBegin(), agreed);
  });
  if (code != 0) return code;
  r.exactKnown = o.b.empty();
  r.nonzeros = SumOverRanks(world, s.nonzeros);
  // every rank reads a Matrix Market file to its end; an .npy file only where its rows lie
  const std::int64_t read = storage == Storage::Sparse ? s.csr.entriesRead : s.A.entriesRead;
  r.entriesRead = info.format == io::Format::MatrixMarket ? read : SumOverRanks(world, read);
  DescribeStorage(s, r.n, r);
  r.stored = SumOverRanks(world, r.stored);
  r.explicitZeros = SumOverRanks(world, r.explicitZeros);
  r.duplicates = SumOverRanks(world, r.duplicates);
  r.seconds.densify = Since(t);

  // The solve: the partition's collectives carry any failure to every rank.
  std::vector<int> cycleOfStep;
  std::exception_ptr error;
  {
    Progress progress(err, o.progress && !o.quiet && rank == 0);
    p.settings.monitor = [&](const GmresProgress& g) {
      cycleOfStep.push_back(g.cycle);
      progress.Step(g);
    };
    try {
      r.result = Gmres(*A, s.b.data(), s.x.data(), p.settings, &r.report, &part, r.precond.M.get());
    } catch (...) {
      error = std::current_exception();
    }
  }
  std::ostringstream told;
  code = AgreeOnOutcome(part, error, told);
  if (code != 0) {
    if (!told.str().empty()) err << "gmres-solve: " << told.str() << std::flush;
    return code;
  }
  r.seconds.upload = r.report.setupSeconds;
  r.seconds.solve = r.report.solveSeconds;

  // Rank 0 writes; every rank ends with its exit code.
  const std::vector<double> x = part.GatherToRoot(s.x.data(), 0);
  int result = 0;
  if (rank == 0) {
    try {
      result = WriteOutputs(o, p, r, x, cycleOfStep, out, err);
    } catch (...) {
      std::string message;
      result = ExitCodeOf(std::current_exception(), &message);
      err << "gmres-solve: rank 0: " << message << '\n' << std::flush;
    }
  }
  MPI_Bcast(&result, 1, MPI_INT, 0, world);
  return result;
}

namespace {
int FromEnvironment(std::initializer_list<const char*> names, int otherwise) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::atoi(v);
  }
  return otherwise;
}
}  // namespace

int LaunchedRanks() { return FromEnvironment({"OMPI_COMM_WORLD_SIZE", "PMI_SIZE"}, 1); }
int LaunchedRank() { return FromEnvironment({"OMPI_COMM_WORLD_RANK", "PMI_RANK"}, 0); }

namespace {
int RunRanks(const Options& o, int* argc, char*** argv, std::ostream& out, std::ostream& err, const Parsed& parsed) {
  try {
    MpiSession session(argc, argv);
    if (session.Ranks() == 1) {
      if (parsed.usageError != nullptr) {
        err << "gmres-solve: error: " << *parsed.usageError << '\n' << std::flush;
        return kBadInput;
      }
      return parsed.help ? kConverged : Run(o, out, err);  // one rank solves as one process does
    }
    return RunDistributed(o, out, err, parsed);
  } catch (...) {
    // what every rank meets alike (MPI itself failing to start)
    return TellCurrentError(err);
  }
}
}  // namespace

int RunUnderMpi(const Options& o, int* argc, char*** argv, std::ostream& out, std::ostream& err) {
  return RunRanks(o, argc, argv, out, err, Parsed{});
}

int RunUnderMpiAfterParse(const Options& o, bool help, const std::string& usageError, int* argc, char*** argv,
                          std::ostream& err) {
  std::ostringstream none;
  return RunRanks(o, argc, argv, none, err, Parsed{help, usageError.empty() ? nullptr : &usageError});
}

}  // namespace gpugmres::solve
