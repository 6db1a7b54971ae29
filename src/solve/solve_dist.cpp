// gmres-solve over MPI ranks: each rank reads and holds only its own block of rows of A, b and
// x0, solves with the MPI partition, and rank 0 alone writes x, the report and the history.
//
// Between stages every rank learns whether any failed, so that none is ever left waiting in a
// collective: the lowest failing rank tells its error once, naming itself, and every rank ends
// with its exit code (2 for bad input, 3 for a device or floating-point error).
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

#include "device/device.h"
#include "mpi/halo_csr_operator.h"
#include "mpi/mpi_partition.h"
#include "mpi/mpi_session.h"
#include "mpi/outcome.h"
#include "mpi/rank_device.h"
#include "mpi/row_blocks.h"
#include "linalg/settings.h"
#include "solve/solve_parts.h"
#include "solve/solve_tool.h"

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
  std::vector<std::pair<std::string, std::string>> options = {
      {"--help", help ? "given" : "not given"},
      {"A", o.a},
      {"-b", o.b.empty() ? "(A*1)" : o.b},
      {"--x0", o.x0.empty() ? "(zeros)" : o.x0},
      {"--storage", o.storage},
      {"--drop-zeros", o.dropZeros ? "on" : "off"},
      {"--precond", o.precond},
      {"--ilu-sweeps", std::to_string(o.iluSweeps)}};
  // the solver's settings, by their table (settings.def)
  for (const SettingEntry& e : SolverSettings()) options.emplace_back(std::string("--") + e.name, e.text(o.settings));
  options.emplace_back("--device", o.device);
  options.emplace_back("--balance", o.balance);
  return options;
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

// Every rank's value, in rank order.
std::vector<std::int64_t> FromEveryRank(MPI_Comm comm, std::int64_t value) {
  int ranks = 1;
  MPI_Comm_size(comm, &ranks);
  long long mine = value;
  std::vector<long long> all(static_cast<std::size_t>(ranks));
  MPI_Allgather(&mine, 1, MPI_LONG_LONG, all.data(), 1, MPI_LONG_LONG, comm);
  return std::vector<std::int64_t>(all.begin(), all.end());
}

// Where every rank's rows begin, and the entries each will read (P values; -1 where not counted).
struct Split {
  std::vector<std::int64_t> begins;
  std::vector<std::int64_t> entries;
};

// The blocks from the entries counted in each rank's block of the row rule (`counts`; empty for
// dense storage, whose rows all store n entries and are split by rows whatever the balance).
//
// Each rank counts only the rows of its own block, so no rank holds a count of every row: by
// nonzeros, each rank finds the boundaries that fall in its slice (NonzeroRowBeginsWithin), and one
// reduction gives every rank all of them, the same on every rank.
Split SplitRows(MPI_Comm comm, int rank, int ranks, std::int64_t n, bool byNonzeros, bool counted,
                const std::vector<std::int64_t>& counts) {
  Split split;
  split.begins = RowBegins(n, ranks);
  split.entries.assign(static_cast<std::size_t>(ranks), -1);
  if (!counted) return split;
  std::int64_t mine = 0;
  for (std::int64_t c : counts) mine += c;
  const std::vector<std::int64_t> totals = FromEveryRank(comm, mine);
  std::int64_t total = 0, before = 0;
  for (int r = 0; r < ranks; ++r) {
    if (r < rank) before += totals[static_cast<std::size_t>(r)];
    total += totals[static_cast<std::size_t>(r)];
  }
  if (!byNonzeros || total == 0) {
    split.entries = totals;
    return split;
  }
  // boundaries found elsewhere stay 0 here; the maximum over the ranks is the one that found them
  std::vector<std::int64_t> begins(static_cast<std::size_t>(ranks) + 1, 0), at(begins.size(), 0);
  const std::int64_t first = split.begins[static_cast<std::size_t>(rank)];
  NonzeroRowBeginsWithin(counts.data(), static_cast<std::int64_t>(counts.size()), first, before, total, ranks, begins,
                         at);
  std::vector<long long> both(2 * begins.size());
  for (std::size_t r = 0; r < begins.size(); ++r) {
    both[r] = begins[r];
    both[r + begins.size()] = at[r];
  }
  MPI_Allreduce(MPI_IN_PLACE, both.data(), static_cast<int>(both.size()), MPI_LONG_LONG, MPI_MAX, comm);
  for (std::size_t r = 0; r < begins.size(); ++r) {
    begins[r] = both[r];
    at[r] = both[r + begins.size()];
  }
  begins.back() = n;
  at.back() = total;
  split.begins = begins;
  for (int r = 0; r < ranks; ++r) {
    split.entries[static_cast<std::size_t>(r)] = at[static_cast<std::size_t>(r) + 1] - at[static_cast<std::size_t>(r)];
  }
  return split;
}

// A per-rank figure with its least and most over the ranks.
HaloFigures::Spread SpreadOverRanks(MPI_Comm comm, std::uint64_t value) {
  unsigned long long lo = value, hi = value;
  MPI_Allreduce(MPI_IN_PLACE, &lo, 1, MPI_UNSIGNED_LONG_LONG, MPI_MIN, comm);
  MPI_Allreduce(MPI_IN_PLACE, &hi, 1, MPI_UNSIGNED_LONG_LONG, MPI_MAX, comm);
  return HaloFigures::Spread{value, lo, hi};
}

// The halo figures of a solve that every rank finished, rank 0's and their spread.
HaloFigures HaloOf(MPI_Comm comm, const HaloCsrOperator& A, const GmresReport& g) {
  HaloFigures h;
  h.used = true;
  const std::uint64_t products = std::max<std::uint64_t>(g.exchanges, 1);
  h.neighbours = SpreadOverRanks(comm, static_cast<std::uint64_t>(A.Neighbours()));
  h.ghosts = SpreadOverRanks(comm, static_cast<std::uint64_t>(A.Ghosts()));
  h.sentPerProduct = SpreadOverRanks(comm, g.bytesSent / products);
  h.receivedPerProduct = SpreadOverRanks(comm, g.bytesReceived / products);
  h.sent = SpreadOverRanks(comm, g.bytesSent);
  h.received = SpreadOverRanks(comm, g.bytesReceived);
  return h;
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
    info = io::ReadCheckedInfo(o.a);  // before memory is sized by it
    storage = ChooseStorage(p, info);
    CheckSystem(info, storage, p.settings);
  });
  if (code != 0) return code;
  r.n = info.rows;
  r.format = Describe(info);

  // The split: for sparse storage every rank counts the entries of the rows of its block by the
  // row rule (one pass over a coordinate file, keeping only those counts), then the blocks follow
  // the balance asked for; the counts also tell each rank's memory check what it will hold.
  const bool sparse = storage == Storage::Sparse;
  std::vector<std::int64_t> counts;
  code = Stage(world, rank, err, [&] {
    if (!sparse) return;
    const RowBlock mine = RowBlockOf(r.n, rank, ranks);
    counts = io::ReadRowCounts(o.a, mine.begin, mine.end());
  });
  if (code != 0) return code;
  const Split split = SplitRows(world, rank, ranks, r.n, o.balance == "nonzeros", sparse, counts);
  counts = {};

  // The partition (whose making checks that every rank sees the same order and blocks) and each
  // rank's device.
  std::unique_ptr<MpiPartition> partition;
  code = Stage(world, rank, err, [&] { partition = std::make_unique<MpiPartition>(world, r.n, split.begins); });
  if (code != 0) return code;
  MpiPartition& part = *partition;
  code = Stage(world, rank, err, [&] {
    r.device = SelectRankDevice(part.Comm(), p.device);
    if (o.threads > 0 && CurrentDevice() == DeviceKind::Host) SetHostThreads(o.threads);
    ReserveHostBlasBuffers();
  });
  if (code != 0) return code;

  // Each rank's share of memory, then its own rows.
  LocalSystem s;
  code = Stage(world, rank, err, [&] {
    CheckMemory(info, storage, part.RowCount(), p.settings.restart.value_or(r.n), ranks,
                split.entries[static_cast<std::size_t>(rank)]);
    s = ReadLocal(o, info, storage, part.RowBegin(), part.RowCount());
  });
  if (code != 0) return code;
  r.seconds.read = Since(t);
  t = Clock::now();
  std::unique_ptr<Operator> A;
  code = Stage(world, rank, err, [&] {
    Densify(o, s);
    // sparse rows: the halo operator below, built by all ranks together
    if (storage == Storage::Dense) A = MakeOperator(s, r.n);
    r.precond = MakePreconditioner(o, s, part.RowBegin(), true);
  });
  if (code != 0) return code;
  // Block Jacobi: every rank preconditions with its own block. Auto settles on what every rank
  // could build, so that all ranks say the same, and changes at a restart only to what every
  // rank could build too (the ranks see the same residuals, so they change together).
  const int reached = LevelOf(r.precond, s);
  int agreed = reached;
  MPI_Allreduce(&reached, &agreed, 1, MPI_INT, MPI_MIN, world);
  code = Stage(world, rank, err, [&] {
    if (agreed < reached) r.precond = MakePreconditioner(o, s, part.RowBegin(), true, agreed);
  });
  if (code != 0) return code;
  const unsigned ready = r.precond.nextLevels;
  unsigned everywhere = ready;
  MPI_Allreduce(&ready, &everywhere, 1, MPI_UNSIGNED, MPI_BAND, world);
  code = Stage(world, rank, err, [&] {
    if (everywhere != ready) r.precond = MakePreconditioner(o, s, part.RowBegin(), true, agreed, everywhere);
  });
  if (code != 0) return code;
  r.exactKnown = o.b.empty();
  r.nonzeros = SumOverRanks(world, s.nonzeros);
  // every rank reads a Matrix Market file to its end; an .npy file only where its rows lie
  const std::int64_t read = storage == Storage::Sparse ? s.csr.entriesRead : s.A.entriesRead;
  r.entriesRead = info.format == io::Format::MatrixMarket ? read : SumOverRanks(world, read);
  DescribeStorage(s, r.n, r);
  {
    std::vector<std::int64_t> rows(static_cast<std::size_t>(ranks));
    for (int q = 0; q < ranks; ++q) rows[static_cast<std::size_t>(q)] = part.BlockOf(q).count;
    r.partition = DescribePartition(o.balance, rows, FromEveryRank(world, r.stored));
  }
  r.stored = SumOverRanks(world, r.stored);
  r.explicitZeros = SumOverRanks(world, r.explicitZeros);
  r.duplicates = SumOverRanks(world, r.duplicates);
  // Sparse rows exchange only their halo in products: each rank learns which entries of x its
  // rows need from which ranks, and which of its own the others need.
  HaloCsrOperator* halo = nullptr;
  if (storage == Storage::Sparse) {
    std::exception_ptr failure;
    try {
      const io::CsrBlock& c = s.csr;
      auto op = std::make_unique<HaloCsrOperator>(
          CsrView{c.rows, r.n, c.nnz(), nullptr, c.rowPtr.data(), c.colInd.data(), nullptr, c.values.data()}, part);
      halo = op.get();
      A = std::move(op);
      // The operator keeps its own split copy of the rows, and the preconditioner its own factor
      // or diagonal: the rows as read are no longer needed.
      s.csr = io::CsrBlock{};
    } catch (...) {
      failure = std::current_exception();
    }
    std::ostringstream told;
    code = AgreeOnOutcome(part, failure, told);
    if (code != 0) {
      if (!told.str().empty()) err << "gmres-solve: " << told.str() << std::flush;
      return code;
    }
  }
  r.seconds.densify = Since(t);
  if (rank == 0) TellSystem(o, r, out, err);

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
      WatchRestarts(r.precond, p.settings);
      r.settings = p.settings;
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
  if (halo != nullptr) r.halo = HaloOf(world, *halo, r.report);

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
