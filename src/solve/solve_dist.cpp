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
#include <type_traits>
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

// A double as the shortest text that reads back as the same value, so that every two values
// differ in it.
std::string ExactText(double v) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string(buf, end);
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
      {"--ilu-sweeps", std::to_string(o.iluSweeps)},
      {"--amg-levels", std::to_string(o.amg.maxLevels)},
      {"--amg-coarsest", std::to_string(o.amg.coarsestSize)},
      {"--amg-strength", ExactText(o.amg.strength)},
      {"--amg-smoother", o.amgSmoother},
      {"--amg-sweeps", std::to_string(o.amg.sweeps)},
      {"--amg-ilu-sweeps", std::to_string(o.amg.iluSweeps)}};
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
template <class S>
HaloFigures HaloOf(MPI_Comm comm, const HaloCsrOperatorOf<S>& A, const GmresReport& g) {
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

namespace {

// One run over the ranks, as stages that every rank takes in step. Each stage returns the exit
// code that every rank agreed on, 0 to go on to the next; what the stages hand on to each other
// is held here. S is the scalar of the system: the run begins as a real one and, once the headers
// are read, goes on as a complex one (the run made from it) when the ranks agree it is complex.
template <class S>
class DistributedRun {
 public:
  DistributedRun(const Options& o, std::ostream& out, std::ostream& err) : o_(o), out_(out), err_(err) {
    MPI_Comm_rank(world_, &rank_);
    MPI_Comm_size(world_, &ranks_);
    r_.ranks = ranks_;
  }
  // The rest of a run whose headers were read as another scalar's: the command line, the header
  // and what the summary says of it.
  template <class T>
  explicit DistributedRun(DistributedRun<T>&& head) : DistributedRun(head.o_, head.out_, head.err_) {
    p_ = std::move(head.p_);
    info_ = std::move(head.info_);
    storage_ = head.storage_;
    scalar_ = head.scalar_;
    t_ = head.t_;
    r_.n = head.r_.n;
    r_.format = std::move(head.r_.format);
    r_.scalar = std::move(head.r_.scalar);
  }

  // Whether the system is complex, as every rank agreed when the header was read.
  bool IsComplex() const { return scalar_ == io::Scalar::Complex; }

  // The same solve on every rank, before anything else.
  int AgreeOnStart(const Parsed& parsed) {
    return AllRanks([&] {
      if (parsed.usageError == nullptr) return AgreeOnOptions(world_, rank_, o_, parsed.help);
      try {
        AgreeOnOptions(world_, rank_, o_, parsed.help);  // its part in the broadcast; the options are moot
      } catch (const Failure&) {
      }
      throw Failure(kBadInput, *parsed.usageError);
    });
  }

  // The command line, and the outputs on rank 0, which alone writes them.
  int CheckCommandLine() {
    return AllRanks([&] {
      p_ = PrepareCommandLine(o_);
      if (rank_ == 0) CheckOutputs(o_, p_);
    });
  }

  // The header, read by every rank, and the scalar of the system, the same on every rank (complex
  // when any rank found a complex header among A, b and x0).
  int ReadHeader() {
    t_ = Clock::now();
    const int code = AllRanks([&] {
      info_ = io::ReadCheckedInfo(o_.a);  // before memory is sized by it
      scalar_ = SystemScalar(o_, info_);
      storage_ = ChooseStorage(p_, info_);
      CheckSystem(info_, storage_, p_.settings);
    });
    if (code != 0) return code;
    int complex = scalar_ == io::Scalar::Complex ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &complex, 1, MPI_INT, MPI_MAX, world_);
    scalar_ = complex != 0 ? io::Scalar::Complex : io::Scalar::Real;
    if (const int refused = AllRanks([&] { CheckPreconditionerForScalar(o_, scalar_); }); refused != 0) return refused;
    r_.n = info_.rows;
    r_.format = Describe(info_);
    r_.scalar = io::ScalarName(scalar_);
    return 0;
  }

  // The split: for sparse storage every rank counts the entries of the rows of its block by the
  // row rule (one pass over a coordinate file, keeping only those counts), then the blocks follow
  // the balance asked for; the counts also tell each rank's memory check what it will hold.
  int SplitAmongRanks() {
    const bool sparse = storage_ == Storage::Sparse;
    std::vector<std::int64_t> counts;
    const int code = AllRanks([&] {
      if (!sparse) return;
      const RowBlock mine = RowBlockOf(r_.n, rank_, ranks_);
      counts = io::ReadRowCounts(o_.a, mine.begin, mine.end());
    });
    if (code != 0) return code;
    split_ = SplitRows(world_, rank_, ranks_, r_.n, o_.balance == "nonzeros", sparse, counts);
    return 0;
  }

  // The partition (whose making checks that every rank sees the same order and blocks) and each
  // rank's device.
  int MakePartitionAndDevice() {
    const int code = AllRanks([&] { partition_ = std::make_unique<MpiPartition>(world_, r_.n, split_.begins); });
    if (code != 0) return code;
    return AllRanks([&] {
      // a dense complex system gathers complex vectors: their buffer now, not inside the solve
      if (std::is_same_v<S, Complex> && storage_ == Storage::Dense) partition_->ReserveComplexGather();
      r_.device = SelectRankDevice(partition_->Comm(), p_.device);
      if (o_.threads > 0 && CurrentDevice() == DeviceKind::Host) SetHostThreads(o_.threads);
      ReserveHostBlasBuffers();
    });
  }

  // Each rank's share of memory, then its own rows.
  int ReadOwnRows() {
    const int code = AllRanks([&] {
      CheckMemory(info_, storage_, partition_->RowCount(), p_.settings.restart.value_or(r_.n), ranks_,
                  split_.entries[static_cast<std::size_t>(rank_)], scalar_);
      s_ = ReadLocal<S>(o_, info_, storage_, partition_->RowBegin(), partition_->RowCount());
    });
    if (code != 0) return code;
    r_.seconds.read = Since(t_);
    t_ = Clock::now();
    return 0;
  }

  // b, the dense operator (sparse rows get the halo operator, built by all ranks together in
  // ExchangeHalo) and each rank's preconditioner.
  int BuildOperatorAndPreconditioner() {
    return AllRanks([&] {
      Densify(o_, s_);
      if (storage_ == Storage::Dense) A_ = MakeOperator(s_, r_.n);
      r_.precond = MakePreconditioner(o_, s_, partition_->RowBegin(), true);
    });
  }

  // Block Jacobi: every rank preconditions with its own block. Auto settles on what every rank
  // could build, so that all ranks say the same, and changes at a restart only to what every
  // rank could build too (the ranks see the same residuals, so they change together).
  int AgreeOnPreconditioner() {
    const int reached = LevelOf(r_.precond, s_);
    int agreed = reached;
    MPI_Allreduce(&reached, &agreed, 1, MPI_INT, MPI_MIN, world_);
    const int code = AllRanks([&] {
      if (agreed < reached) r_.precond = MakePreconditioner(o_, s_, partition_->RowBegin(), true, agreed);
    });
    if (code != 0) return code;
    const unsigned ready = r_.precond.nextLevels;
    unsigned everywhere = ready;
    MPI_Allreduce(&ready, &everywhere, 1, MPI_UNSIGNED, MPI_BAND, world_);
    return AllRanks([&] {
      if (everywhere != ready) {
        r_.precond = MakePreconditioner(o_, s_, partition_->RowBegin(), true, agreed, everywhere);
      }
    });
  }

  // The system's figures over all ranks, for the summary and the report.
  int DescribeSystem() {
    r_.exactKnown = o_.b.empty();
    r_.nonzeros = SumOverRanks(world_, s_.nonzeros);
    // every rank reads a Matrix Market file to its end; an .npy file only where its rows lie
    const std::int64_t read = storage_ == Storage::Sparse ? s_.csr.entriesRead : s_.A.entriesRead;
    r_.entriesRead = info_.format == io::Format::MatrixMarket ? read : SumOverRanks(world_, read);
    DescribeStorage(s_, r_.n, r_);
    {
      std::vector<std::int64_t> rows(static_cast<std::size_t>(ranks_));
      for (int q = 0; q < ranks_; ++q) rows[static_cast<std::size_t>(q)] = partition_->BlockOf(q).count;
      r_.partition = DescribePartition(o_.balance, rows, FromEveryRank(world_, r_.stored));
    }
    r_.stored = SumOverRanks(world_, r_.stored);
    r_.explicitZeros = SumOverRanks(world_, r_.explicitZeros);
    r_.duplicates = SumOverRanks(world_, r_.duplicates);
    return 0;
  }

  // Sparse rows exchange only their halo in products: each rank learns which entries of x its
  // rows need from which ranks, and which of its own the others need. Then rank 0 tells the system.
  int ExchangeHalo() {
    if (storage_ == Storage::Sparse) {
      std::exception_ptr failure;
      try {
        auto op = std::make_unique<HaloCsrOperatorOf<S>>(ViewOf(s_.csr), *partition_);
        halo_ = op.get();
        A_ = std::move(op);
        // The operator keeps its own split copy of the rows, and the preconditioner its own factor
        // or diagonal: the rows as read are no longer needed.
        s_.csr = io::CsrBlockOf<S>{};
      } catch (...) {
        failure = std::current_exception();
      }
      if (const int code = AgreeOnFailure(failure); code != 0) return code;
    }
    r_.seconds.densify = Since(t_);
    if (rank_ == 0) TellSystem(o_, r_, out_, err_);
    return 0;
  }

  // The solve: the partition's collectives carry any failure to every rank.
  int Solve() {
    std::exception_ptr error;
    {
      Progress progress(err_, o_.progress && !o_.quiet && rank_ == 0);
      p_.settings.monitor = [&](const GmresProgress& g) {
        cycleOfStep_.push_back(g.cycle);
        progress.Step(g);
      };
      try {
        WatchRestarts(r_.precond, p_.settings);
        r_.settings = p_.settings;
        r_.result = Gmres(*A_, s_.b.data(), s_.x.data(), p_.settings, &r_.report, partition_.get(),
                          r_.precond.M.get());
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (const int code = AgreeOnFailure(error); code != 0) return code;
    r_.seconds.upload = r_.report.setupSeconds;
    r_.seconds.solve = r_.report.solveSeconds;
    if (halo_ != nullptr) r_.halo = HaloOf(world_, *halo_, r_.report);
    return 0;
  }

  // Rank 0 writes; every rank ends with its exit code.
  int WriteOnRankZero() {
    const std::vector<S> x = partition_->GatherToRoot(s_.x.data(), 0);
    int result = 0;
    if (rank_ == 0) {
      try {
        result = WriteOutputs(o_, p_, r_, x, cycleOfStep_, out_, err_);
      } catch (...) {
        std::string message;
        result = ExitCodeOf(std::current_exception(), &message);
        err_ << "gmres-solve: rank 0: " << message << '\n' << std::flush;
      }
    }
    MPI_Bcast(&result, 1, MPI_INT, 0, world_);
    return result;
  }

 private:
  template <class T>
  friend class DistributedRun;

  // Runs one stage's work on every rank and agrees on how it ended (Stage).
  template <typename Work>
  int AllRanks(Work&& work) {
    return Stage(world_, rank_, err_, std::forward<Work>(work));
  }

  // The partition's agreement on an error met inside its collectives; the teller's message is
  // written once.
  int AgreeOnFailure(std::exception_ptr error) {
    std::ostringstream told;
    const int code = AgreeOnOutcome(*partition_, error, told);
    if (code != 0 && !told.str().empty()) err_ << "gmres-solve: " << told.str() << std::flush;
    return code;
  }

  const MPI_Comm world_ = MPI_COMM_WORLD;
  const Options& o_;
  std::ostream& out_;
  std::ostream& err_;
  int rank_ = 0, ranks_ = 1;
  // In the order a run makes them, so that they are released in reverse: the preconditioner
  // (in r_) after the operator, the rows and the partition.
  Prepared p_;
  io::MatrixInfo info_;
  io::Scalar scalar_ = io::Scalar::Real;
  OutcomeOf<S> r_;
  Storage storage_ = Storage::Dense;
  Split split_;
  std::unique_ptr<MpiPartition> partition_;
  LocalSystemOf<S> s_;
  std::unique_ptr<OperatorOf<S>> A_;
  HaloCsrOperatorOf<S>* halo_ = nullptr;  // A_, for sparse rows
  std::vector<int> cycleOfStep_;
  Clock::time_point t_;
};

}  // namespace

namespace {

// The stages after the header, in the system's scalar.
template <class S>
int RunFromSplit(DistributedRun<S>& run) {
  using StageOf = int (DistributedRun<S>::*)();
  for (StageOf stage : {&DistributedRun<S>::SplitAmongRanks, &DistributedRun<S>::MakePartitionAndDevice,
                        &DistributedRun<S>::ReadOwnRows, &DistributedRun<S>::BuildOperatorAndPreconditioner,
                        &DistributedRun<S>::AgreeOnPreconditioner, &DistributedRun<S>::DescribeSystem,
                        &DistributedRun<S>::ExchangeHalo, &DistributedRun<S>::Solve}) {
    if (const int code = (run.*stage)(); code != 0) return code;
  }
  return run.WriteOnRankZero();
}

}  // namespace

int RunDistributed(const Options& o, std::ostream& out, std::ostream& err, const Parsed& parsed) {
  DistributedRun<double> run(o, out, err);
  if (const int code = run.AgreeOnStart(parsed); code != 0) return code;
  if (parsed.help) return kConverged;  // every rank asked for the usage, which rank 0 printed
  if (const int code = run.CheckCommandLine(); code != 0) return code;
  if (const int code = run.ReadHeader(); code != 0) return code;
  if (run.IsComplex()) {
    DistributedRun<Complex> complex(std::move(run));
    return RunFromSplit(complex);
  }
  return RunFromSplit(run);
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
