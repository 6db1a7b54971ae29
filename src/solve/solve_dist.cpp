// gmres-solve over MPI ranks: each rank reads and holds only its own block of rows of A, b and
// x0, solves with the MPI partition, and rank 0 alone writes x, the report and the history.
//
// Between stages every rank learns whether any failed, so that none is ever left waiting in a
// collective: the lowest failing rank tells its error once, naming itself, and every rank ends
// with its exit code (2 for bad input, 3 for a device or floating-point error).
#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "device.h"
#include "halo_csr_operator.h"
#include "mpi_partition.h"
#include "mpi_session.h"
#include "outcome.h"
#include "rank_device.h"
#include "row_blocks.h"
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

int RunDistributed(const Options& o, std::ostream& out, std::ostream& err) {
  const MPI_Comm world = MPI_COMM_WORLD;
  int rank = 0, ranks = 1;
  MPI_Comm_rank(world, &rank);
  MPI_Comm_size(world, &ranks);
  Prepared p;
  io::MatrixInfo info;
  Outcome r;
  r.ranks = ranks;

  // The command line, and the outputs on rank 0, which alone writes them.
  int code = Stage(world, rank, err, [&] {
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

  // The partition and each rank's device.
  MpiPartition part(world, r.n, split.begins);
  code = Stage(world, rank, err, [&] {
    r.device = SelectRankDevice(part.Comm(), p.device);
    if (o.threads > 0 && CurrentDevice() == DeviceKind::Host) SetHostThreads(o.threads);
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

int RunUnderMpi(const Options& o, int* argc, char*** argv, std::ostream& out, std::ostream& err) {
  try {
    MpiSession session(argc, argv);
    if (session.Ranks() == 1) return Run(o, out, err);  // one rank solves as one process does
    return RunDistributed(o, out, err);
  } catch (...) {
    // what every rank meets alike (MPI itself failing to start, the ranks disagreeing on n)
    return TellCurrentError(err);
  }
}

}  // namespace gpugmres::solve
