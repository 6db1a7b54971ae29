// gmres-solve's stages between the command line and the outputs: the header and its checks,
// the memory a solve needs, the rows read, b, the operator, the preconditioner, the figures of
// the storage and the partition, and the live progress line.
#include "solve/solve_parts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <complex>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "linalg/operators/csr_operator.h"
#include "linalg/preconditioners/registry.h"
#include "linalg/operators/dense_operator.h"
#include "device/device.h"
#include "linalg/fp_error.h"
#include "linalg/gmres.h"
#include "io/matrix_io.h"
#include "io/matrix_market.h"
#include "io/npy.h"

namespace gpugmres::solve::detail {

const char* StorageName(Storage s) { return s == Storage::Sparse ? "sparse" : "dense"; }

namespace {

// Sizes of at least 1 GiB print in GiB and smaller ones in MiB; for example 2147483648 gives
// "2.15e+09 bytes (2.00 GiB)".
std::string Bytes(long double b) {
  char buf[64];
  if (b >= 1024.0L * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.3Lg bytes (%.2Lf GiB)", b, b / (1024.0L * 1024 * 1024));
  } else {
    std::snprintf(buf, sizeof buf, "%.0Lf bytes (%.1Lf MiB)", b, b / (1024.0L * 1024));
  }
  return buf;
}

}  // namespace

std::string Describe(const io::MatrixInfo& info) {
  // A Matrix Market header prints its layout, field and symmetry, and any other format prints its
  // dtype and element order, for example the format name followed by " coordinate real symmetric".
  return std::string(io::FormatName(info.format)) +
         (info.format == io::Format::MatrixMarket
              ? std::string(info.coordinate ? " coordinate " : " array ") + info.field + " " + info.symmetry
              : " " + info.dtype + (info.fortranOrder ? " Fortran order" : " C order"));
}

io::Scalar SystemScalar(const Options& o, const io::MatrixInfo& info) {
  // The system's scalar is the common scalar of A, b and x0, so a real A with a complex b is
  // solved as a complex system.
  io::Scalar scalar = info.scalar;
  for (const std::string* path : {&o.b, &o.x0}) {
    if (path->empty()) continue;
    try {
      scalar = io::CommonScalar(scalar, io::ReadInfo(*path).scalar);
    } catch (const io::IoError&) {
      // the vector's own read names the fault
    }
  }
  return scalar;
}

void CheckPreconditionerForScalar(const Options& o, io::Scalar scalar) {
  // Only a complex system is checked here; an unknown name passes and is rejected when the
  // preconditioner is built.
  if (scalar != io::Scalar::Complex) return;
  const PreconditionerEntry* e = FindPreconditioner(o.precond);
  if (e != nullptr && !e->HasComplexForm()) {
    throw Failure(kBadInput, "--precond " + o.precond + ": the system is complex, and " + e->title +
                                 " has no complex form; use " + ComplexPreconditionerNames());
  }
}

Storage ChooseStorage(const Prepared& p, const io::MatrixInfo& info) {
  // An explicit --storage wins; "auto" picks sparse only for a Matrix Market coordinate file, so a
  // Matrix Market array file or any other format is held dense.
  if (p.storage == "dense") return Storage::Dense;
  if (p.storage == "sparse") return Storage::Sparse;
  return info.format == io::Format::MatrixMarket && info.coordinate ? Storage::Sparse : Storage::Dense;
}

void CheckSystem(const io::MatrixInfo& info, Storage storage, GmresSettings& settings) {
  io::CheckSquare(info);
  // A basis of n vectors is what sparse storage exists to avoid.
  if (!settings.restart && storage == Storage::Sparse) {
    // The restart is capped at the order and at least 1: for 10 rows it is at most 10.
    settings.restart = std::min<std::int64_t>(kSparseRestart, std::max<std::int64_t>(info.rows, 1));
  }
  try {
    CheckSettings(settings, info.rows);
  } catch (const std::invalid_argument& e) {
    // The settings' invalid_argument becomes a bad-input failure, so nothing is read after it.
    throw Failure(kBadInput, e.what());
  }
}

// Estimates the host and device bytes of a solve from the header alone, and throws kSolveFailed
// with the sizes and a hint when either memory is short or the order exceeds int; `counted` is a
// counting pass's entry total, or negative when none was made.
void CheckMemory(const io::MatrixInfo& info, Storage storage, std::int64_t rows, std::int64_t m, int ranks,
                 std::int64_t counted, io::Scalar scalar) {
  const long double n = static_cast<long double>(info.rows);
  const long double r = static_cast<long double>(rows);
  const bool sparse = storage == Storage::Sparse;
  // The entries a CSR of these rows can hold at most, from the header: a coordinate file's count
  // (doubled when a symmetric half is mirrored), the rows' elements otherwise.
  long double entries = r * n;
  if (info.format == io::Format::MatrixMarket && info.coordinate) {
    // For example, 1000 stored entries of a symmetric file count as 2000, then are capped at the
    // dense size r*n.
    entries = static_cast<long double>(info.storedEntries) * (info.symmetry == "general" ? 1 : 2);
    entries = std::min(entries, r * n);
  }
  if (sparse && counted >= 0) entries = static_cast<long double>(counted);  // the rows' own, before summing
  // The cap at 2^62 keeps the cast to int64 defined for headers that claim absurd counts.
  const std::int64_t nnz = static_cast<std::int64_t>(std::min(entries, 0x1p62L));
  const bool complex = scalar == io::Scalar::Complex;
  // the device's share, as the solver counts it (saturated: a header may ask for more than 2^64 bytes)
  const std::uint64_t opBytes =
      complex ? (sparse ? CsrOperatorOf<Complex>::DeviceBytesFor(rows, info.rows, nnz)
                        : DenseOperatorOf<Complex>::DeviceBytesFor(rows, info.rows))
              : (sparse ? CsrOperator::DeviceBytesFor(rows, info.rows, nnz) : DenseOperator::DeviceBytesFor(rows, info.rows));
  // over ranks a dense product gathers x in full; a sparse one exchanges only its halo
  const GmresMemory dev = GmresDeviceBytes(opBytes, 0, rows, info.rows, m, ranks > 1 && !sparse,
                                           complex ? sizeof(Complex) : sizeof(double));
  const long double devA = static_cast<long double>(dev.matrix);
  const long double devBasis = static_cast<long double>(dev.basis);
  const long double device = static_cast<long double>(dev.total());
  // the host's copy: the dense block, or the reader's CSR and what reading it takes (a real file
  // read for a complex system holds complex values)
  io::MatrixInfo held = info;
  // The held copy carries the system's scalar, so a real file read into a complex system is sized
  // with complex values.
  held.scalar = scalar;
  const long double hostA =
      sparse ? static_cast<long double>(counted >= 0 ? io::CsrReadBytes(held, rows, counted) : io::CsrReadBytes(held, rows))
             : static_cast<long double>(dev.matrix);
  // the gathered x, a passing whole b or x0 while one is read (one process); the own blocks
  const long double hostVectors = (complex ? 16.0L : 8.0L) * (n * (ranks > 1 ? 1 : 3) + r * 2);
  const bool hostDevice = CurrentDevice() == DeviceKind::Host;
  // On the host device, device memory is host memory: both copies of A live in it.
  const long double hostNeed = hostA + hostVectors + (hostDevice ? device : 0.0L);
  const long double hostHave = static_cast<long double>(HostMemoryAvailable());
  const DeviceMemory dm = QueryDeviceMemory();
  const long double devHave = static_cast<long double>(dm.free);
  // An available size of 0 reads as unknown, and then the host is not checked.
  const bool hostShort = hostHave > 0 && hostNeed > hostHave;
  // Device memory is checked only when its free size is known and the device is not the host.
  const bool devShort = !hostDevice && dm.known() && device > devHave;
  // An order beyond int fails on its own, whatever memory there is.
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
  // When the basis outweighs an eighth of A's device bytes, a shorter restart is offered;
  // otherwise A dominates and only more ranks help.
  what += devBasis > devA / 8 ? "; a shorter --restart makes the basis smaller"
                              : "; --restart cannot make A smaller: more ranks can";
  throw Failure(kSolveFailed, what);
}

namespace {

// A vector file read whole, and its rows [begin, end), in the scalar S.
template <class S>
std::vector<S> ReadVectorOf(const std::string& path) {
  if constexpr (std::is_same_v<S, double>) {
    return io::ReadVector(path);
  } else {
    return io::ReadComplexVector(path);
  }
}
template <class S>
io::DenseBlockOf<S> ReadDenseOf(const std::string& path, std::int64_t begin, std::int64_t end) {
  if constexpr (std::is_same_v<S, double>) {
    return io::ReadDense(path, begin, end);
  } else {
    return io::ReadComplexDense(path, begin, end);
  }
}

// Rows [begin, begin + count) of a vector file of n values: only those rows are kept (a Matrix
// Market file is still checked to its end).
template <class S>
std::vector<S> ReadVectorRows(const std::string& path, std::int64_t n, std::int64_t begin, std::int64_t count,
                              const char* role) {
  // The whole-file read is tried first when all n rows are wanted; a vector of the wrong length
  // falls through to the checks below.
  if (begin == 0 && count == n) {
    std::vector<S> v = ReadVectorOf<S>(path);
    if (static_cast<std::int64_t>(v.size()) == n) return v;
  }
  const io::MatrixInfo info = io::ReadInfo(path);
  if (info.cols == 1 && info.rows == n) return ReadDenseOf<S>(path, begin, begin + count).values;
  // A file that is not a single column is read whole only so that its own shape error is raised;
  // if that read returns, the length error below is thrown.
  if (info.cols != 1) ReadVectorOf<S>(path);  // its error for a shape that is no vector
  throw Failure(kBadInput, path + ": " + role + " has " + std::to_string(info.rows) + " values; A is " +
                               std::to_string(n) + " x " + std::to_string(n));
}

// A row sum of A*1 in long double, checked back into the scalar.
double RowSum(long double sum) {
  // A long double sum can exceed the double range; CheckedFinite turns that into an error instead
  // of an infinity in b.
  return CheckedFinite(static_cast<double>(sum), "b = A*1 (a row sum beyond the double range)");
}
// Both parts of a complex row sum are checked separately.
Complex RowSum(std::complex<long double> sum) { return Complex(RowSum(sum.real()), RowSum(sum.imag())); }

}  // namespace

template <class S>
LocalSystemOf<S> ReadLocal(const Options& o, const io::MatrixInfo& info, Storage storage, std::int64_t begin,
                           std::int64_t count) {
  // Reads rows [begin, begin + count) of A in the chosen storage, with the matching rows of b and
  // x0; b stays empty when no file was given, for Densify to fill, and x starts at zeros without
  // x0.
  LocalSystemOf<S> s;
  s.storage = storage;
  if (storage == Storage::Sparse) {
    io::CsrOptions options;
    options.dropZeros = o.dropZeros;
    if constexpr (std::is_same_v<S, double>) {
      s.csr = io::ReadCsr(o.a, begin, begin + count, {}, options);
    } else {
      s.csr = io::ReadComplexCsr(o.a, begin, begin + count, {}, options);
    }
  } else {
    s.A = ReadDenseOf<S>(o.a, begin, begin + count);
  }
  if (!o.b.empty()) s.b = ReadVectorRows<S>(o.b, info.rows, begin, count, "b");
  s.x = o.x0.empty() ? std::vector<S>(static_cast<std::size_t>(count), S(0.0))
                     : ReadVectorRows<S>(o.x0, info.rows, begin, count, "x0");
  return s;
}

template <class S>
void Densify(const Options& o, LocalSystemOf<S>& s) {
  // long double sums of either scalar
  using Sum = std::conditional_t<std::is_same_v<S, double>, long double, std::complex<long double>>;
  // Counts the nonzero stored values and, only when no b file was given, sets b = A*1; a row [2,
  // 0, -1] counts 2 nonzeros and gives b = 1.
  const bool sparse = s.storage == Storage::Sparse;
  const std::vector<S>& values = sparse ? s.csr.values : s.A.values;
  s.nonzeros = static_cast<std::int64_t>(std::count_if(values.begin(), values.end(), [](S v) { return v != S(0.0); }));
  if (!o.b.empty()) return;
  // b = A*1, summed in long double so that x = 1 solves it as closely as doubles allow
  const std::int64_t rows = sparse ? s.csr.rows : s.A.rows;
  std::vector<Sum> sums(static_cast<std::size_t>(rows), Sum(0.0L));
  if (sparse) {
    for (std::int64_t i = 0; i < rows; ++i) {
      for (std::int64_t k = s.csr.rowPtr[static_cast<std::size_t>(i)]; k < s.csr.rowPtr[static_cast<std::size_t>(i) + 1];
           ++k) {
        sums[static_cast<std::size_t>(i)] += static_cast<Sum>(s.csr.values[static_cast<std::size_t>(k)]);
      }
    }
  } else {
    for (std::int64_t j = 0; j < s.A.cols; ++j) {
      // The dense block is column-major with a leading dimension of its row count, so column j
      // starts at j*rows.
      const S* col = s.A.values.data() + j * rows;
      for (std::int64_t i = 0; i < rows; ++i) sums[static_cast<std::size_t>(i)] += static_cast<Sum>(col[i]);
    }
  }
  s.b.resize(static_cast<std::size_t>(rows));
  for (std::int64_t i = 0; i < rows; ++i) s.b[static_cast<std::size_t>(i)] = RowSum(sums[static_cast<std::size_t>(i)]);
}

template <class S>
std::unique_ptr<OperatorOf<S>> MakeOperator(const LocalSystemOf<S>& s, std::int64_t n) {
  if (s.storage == Storage::Sparse) {
    // The operator is built over a view of s's storage, so s is kept alive for as long as the
    // operator is used.
    return std::make_unique<CsrOperatorOf<S>>(ViewOf(s.csr));
  }
  // An empty block passes a null pointer, and the leading dimension is kept at least 1.
  return std::make_unique<DenseOperatorOf<S>>(MatrixViewOf<S>{s.A.values.empty() ? nullptr : s.A.values.data(),
                                                               s.A.rows, n, std::max<std::int64_t>(s.A.rows, 1)});
}

namespace {

template <class S>
PreconditionerSourceOf<S> SourceOf(const LocalSystemOf<S>& s, std::int64_t rowBegin, bool perRank) {
  PreconditionerSourceOf<S> src;
  src.rowBegin = rowBegin;
  src.perRank = perRank;
  if (s.storage == Storage::Sparse) {
    src.storage = MatrixStorage::Sparse;
    src.csr = ViewOf(s.csr);
  } else {
    src.storage = MatrixStorage::Dense;
    // The dense source's columns are the block's own columns, with the same leading dimension rule
    // as MakeOperator.
    src.dense = MatrixViewOf<S>{s.A.values.data(), s.A.rows, s.A.cols, std::max<std::int64_t>(s.A.rows, 1)};
  }
  return src;
}

}  // namespace

template <class S>
int LevelOf(const PreconditionerChoiceOf<S>& c, const LocalSystemOf<S>& s) {
  return AutoLevel(s.storage == Storage::Sparse ? MatrixStorage::Sparse : MatrixStorage::Dense, c.used);
}

template <class S>
PreconditionerChoiceOf<S> MakePreconditioner(const Options& o, const LocalSystemOf<S>& s, std::int64_t rowBegin,
                                             bool perRank, int ceiling, LevelMask allowedNext) {
  // The time taken to choose and build the preconditioner is stored in c.seconds.
  const Clock::time_point t = Clock::now();
  const PreconditionerSourceOf<S> source = SourceOf(s, rowBegin, perRank);
  PreconditionerOptions options;
  options.iluSweeps = o.iluSweeps;
  options.amg = o.amg;
  options.amg.smoother = ParseAmgSmoother(o.amgSmoother);  // checked with the command line
  PreconditionerChoiceOf<S> c;
  if (o.precond == "auto") {
    AutoChoiceOf<S> a = BuildAuto(source, options, ceiling, allowedNext);
    c.fallback = a.fallback;
    c.rule = a.rule;
    c.nextLevels = a.nextLevels;
    // Only the shared figures part of the chosen preconditioner is copied into c; its M is moved
    // separately.
    static_cast<PreconditionerFigures&>(c) = a.chosen;
    // With no further candidates the chosen preconditioner is used directly; otherwise it is
    // wrapped so the solve can switch to a later candidate at a restart.
    if (a.next.empty()) {
      c.M = std::move(a.chosen.M);
    } else {
      // the solve may change to the next choice at a restart
      auto M = std::make_unique<AutoPreconditionerOf<S>>(s.storage == Storage::Sparse ? s.csr.rows : s.A.rows,
                                                         std::move(a));
      // autoM is a non-owning pointer into c.M, used by WatchRestarts to reach the wrapper.
      c.autoM = M.get();
      c.M = std::move(M);
    }
  } else {
    const PreconditionerEntry* e = FindPreconditioner(o.precond);
    if (e == nullptr) throw Failure(kBadInput, "--precond: unknown \"" + o.precond + "\"");
    // A named preconditioner gets the same complex check as the command line, since this path also
    // serves the per-rank run.
    if (std::is_same_v<S, Complex>) CheckPreconditionerForScalar(o, io::Scalar::Complex);
    if (!e->Supports(source.storage)) {
      throw Failure(kBadInput, "--precond " + o.precond + " needs " +
                                   (source.storage == MatrixStorage::Dense ? "sparse storage (--storage sparse)"
                                                                           : "dense storage (--storage dense)"));
    }
    // Under MPI a named preconditioner must have a per-rank variant.
    if (perRank && e->perRank == nullptr) {
      throw Failure(kBadInput, "--precond " + o.precond + " has no per-rank variant: it cannot be used under MPI");
    }
    BuiltPreconditionerOf<S> b = e->Build(source, options);
    static_cast<PreconditionerFigures&>(c) = b;
    c.M = std::move(b.M);
  }
  c.requested = o.precond;
  c.seconds = Since(t);
  return c;
}

template <class S>
void WatchRestarts(PreconditionerChoiceOf<S>& c, GmresSettings& settings) {
  // Only an auto choice with further candidates has a wrapper to notify; any other preconditioner
  // leaves cycleStart as it is.
  if (c.autoM == nullptr) return;
  // The hook reaches the wrapper through the captured raw pointer, so c.M must outlive the solve.
  settings.cycleStart = [M = c.autoM](int cycle, double trueResidual) { M->CycleStart(cycle, trueResidual); };
}

PartitionFigures DescribePartition(const std::string& balance, const std::vector<std::int64_t>& rows,
                                   const std::vector<std::int64_t>& stored) {
  PartitionFigures f;
  f.balance = balance;
  // Empty inputs leave every figure but the balance at its default.
  if (rows.empty() || stored.empty()) return f;
  f.rowsMin = *std::min_element(rows.begin(), rows.end());
  f.rowsMax = *std::max_element(rows.begin(), rows.end());
  f.storedMin = *std::min_element(stored.begin(), stored.end());
  f.storedMax = *std::max_element(stored.begin(), stored.end());
  long double total = 0;
  for (std::int64_t v : stored) total += static_cast<long double>(v);
  // Imbalance is the largest share over the mean: stored counts {30, 10} give 30 * 2 / 40 = 1.5;
  // no stored entries gives 1.
  f.imbalance = total > 0 ? static_cast<double>(static_cast<long double>(f.storedMax) * stored.size() / total) : 1.0;
  return f;
}

template <class S>
void DescribeStorage(const LocalSystemOf<S>& s, std::int64_t n, OutcomeOf<S>& r) {
  r.storage = s.storage;
  if (s.storage == Storage::Sparse) {
    r.stored = s.csr.nnz();
    r.explicitZeros = s.csr.explicitZeros;
    r.zerosDropped = s.csr.zerosDropped;
    r.duplicates = s.csr.duplicatesSummed;
  } else {
    // Dense storage counts every element of its rows, zeros included.
    r.stored = s.A.rows * n;
  }
}

// The templates are defined in this file, so each stage is instantiated here for double and
// Complex.
#define GG_SOLVE_STAGES(S)                                                                                    \
  template LocalSystemOf<S> ReadLocal<S>(const Options&, const io::MatrixInfo&, Storage, std::int64_t, std::int64_t); \
  template void Densify<S>(const Options&, LocalSystemOf<S>&);                                                      \
  template std::unique_ptr<OperatorOf<S>> MakeOperator<S>(const LocalSystemOf<S>&, std::int64_t);                   \
  template PreconditionerChoiceOf<S> MakePreconditioner<S>(const Options&, const LocalSystemOf<S>&, std::int64_t,   \
                                                           bool, int, LevelMask);                                   \
  template int LevelOf<S>(const PreconditionerChoiceOf<S>&, const LocalSystemOf<S>&);                               \
  template void WatchRestarts<S>(PreconditionerChoiceOf<S>&, GmresSettings&);                                        \
  template void DescribeStorage<S>(const LocalSystemOf<S>&, std::int64_t, OutcomeOf<S>&);
GG_SOLVE_STAGES(double)
GG_SOLVE_STAGES(Complex)
#undef GG_SOLVE_STAGES

Progress::Progress(std::ostream& err, bool on) : err_(err), on_(on), start_(Clock::now()), last_(start_) {}

void Progress::Step(const GmresProgress& p) {
  if (!on_) return;
  const Clock::time_point now = Clock::now();
  // Updates come at most once every 100 ms, except that the first step is always shown.
  if (now - last_ < std::chrono::milliseconds(100) && p.steps > 1) return;
  last_ = now;
  char line[160];
  // The carriage return rewrites the same terminal line, and ESC [K erases what a longer earlier
  // line left behind.
  std::snprintf(line, sizeof line, "\rgmres-solve: cycle %d, step %d (%d in all), estimate %.3e, %.1f s\033[K",
                p.cycle, p.step, p.steps, p.estimate, Since(start_));
  err_ << line << std::flush;
  shown_ = true;
}

Progress::~Progress() {
  // The line is erased only if it was ever drawn, so the following output starts on a clean line.
  if (shown_) err_ << "\r\033[K" << std::flush;
}

}  // namespace gpugmres::solve::detail
