#include "measure.h"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "linalg/operators/csr_operator.h"
#include "linalg/operators/dense_operator.h"
#include "device/device.h"
#include "linalg/device_buffer.h"
#include "eigen_peer.h"
#include "device/host/host_device.h"
#include "machine.h"
#include "linalg/preconditioners/registry.h"
#include "reference_gmres.h"
#include "rounds.h"
#include "sparse_rounds.h"

namespace gpugmres::bench {

namespace {

// Runs setup (untimed) then body (timed, the device synchronised after it) until there are
// at least minRuns runs and minTime seconds of body, or maxRuns runs; the median of the runs.
template <class Setup, class Body>
Sampled Sample(int minRuns, double minTime, int maxRuns, Setup&& setup, Body&& body) {
  std::vector<double> times;
  double total = 0.0;
  while (static_cast<int>(times.size()) < minRuns ||
         (total < minTime && static_cast<int>(times.size()) < maxRuns)) {
    setup();
    const auto t0 = Clock::now();
    body();
    DeviceSynchronize();
    const double t = Since(t0);
    times.push_back(t);
    total += t;
  }
  return {Median(times), static_cast<int>(times.size())};
}

// ||b - A*x|| / ||b|| on the host.
double HostResidual(const TMtx& A, const std::vector<double>& x, const TVec& b) {
  const int n = b.Count;
  std::vector<double> r(b.Values.begin(), b.Values.end());
  cblas_dgemv(CblasColMajor, CblasNoTrans, n, n, -1.0, A.Values.data(), n, x.data(), 1, 1.0, r.data(), 1);
  return cblas_dnrm2(n, r.data(), 1) / cblas_dnrm2(n, b.Values.data(), 1);
}

std::string Exact(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

GmresSettings Settings(const MeasureOptions& o, Family family, Orthogonalization ortho, int n) {
  GmresSettings settings;
  settings.ortho = ortho;
  settings.restart = RestartFor(family, n, o);
  return settings;
}

// A row's figures of the report's solve: steps, convergence, the call budget, the single steps
// and the modeled time.
void TakeReport(Row& row, const GmresReport& report, const StepRecorder& recorder) {
  row.steps = report.steps;
  row.cycles = report.cycles;
  row.products = report.products;
  row.refused = report.refused;
  row.converged = report.converged;
  row.trueResidual = report.trueResidual;
  row.budget = report.budget;
  row.perStep = recorder.Steps();
  row.modeled = Model(report.budget);
}

// A warm-measured solve of an orthogonalization, with its bound, the yardstick and the peer
// (when not null) in the same rounds: its row without the shared figures.
Row MeasureSolve(const BenchSystem& bs, int threads, Orthogonalization ortho, const MeasureOptions& o,
                 EigenGmres* peer) {
  const int n = bs.n;
  const DenseSystem& s = bs.s;
  Row row;
  row.family = bs.family;
  row.n = n;
  row.k = bs.k;
  row.threads = threads;
  row.ortho = ortho;
  row.nnz = std::int64_t{n} * n;
  GmresSettings settings = Settings(o, bs.family, ortho, n);
  row.restart = settings.restart.value_or(n);
  TVec x;
  x.SetSize(n);
  auto zeroStart = [&] { std::fill(x.Values.begin(), x.Values.end(), 0.0); };

  // The first call finds no freed blocks to reuse: it pays for fresh device memory.
  if (o.hostDevice) hostdev::EmptyCache();
  zeroStart();
  auto t0 = Clock::now();
  Gmres(s.A, s.b, x, nullptr, settings);
  row.gmresFirst = Since(t0);

  // The report's run is not timed: it records the budget at every step.
  GmresReport report;
  StepRecorder recorder;
  GmresSettings watched = settings;
  watched.monitor = recorder.Monitor();
  zeroStart();
  if (o.hostDevice) hostdev::ResetPeak();
  Gmres(s.A, s.b, x, &report, watched);
  if (o.hostDevice) row.devicePeak = static_cast<std::int64_t>(hostdev::PeakBytes());
  TakeReport(row, report, recorder);
  row.applyBytes = DenseOperator(MatrixView{s.A.Values.data(), n, n, std::max(n, 1)}).ApplyBytes();
  row.modeledProducts = ModeledProducts(row.products, row.applyBytes);
  if (bs.family == Family::ConvectionDiffusion) {
    double err = 0.0;
    for (double v : x.Values) err = std::max(err, std::fabs(v - 1.0));
    row.solutionError = err;
  }

  // The rounds: the warm solve, its bound, the yardstick, Eigen.
  Contender gmres{zeroStart, [&] { Gmres(s.A, s.b, x, nullptr, settings); }, {}};
  // bound: one upload of A and as many products as the solve makes, on buffers of its own
  DeviceBuffer DevA(std::int64_t{n} * n), DevX(n), DevY(n);
  Upload(n * n, s.A.Values.data(), DevA.at());
  Upload(n, s.b.Values.data(), DevX.at());
  std::vector<double> uploads, products;
  Contender bound{nullptr,
                  [&] {
                    const auto t0 = Clock::now();
                    Upload(n * n, s.A.Values.data(), DevA.at());
                    DeviceSynchronize();
                    const auto t1 = Clock::now();
                    for (int i = 0; i < row.products; ++i) {
                      Dgemv('n', n, n, 1.0, DevA.at(), n, DevX.at(), 1, 0.0, DevY.at(), 1);
                    }
                    DeviceSynchronize();
                    uploads.push_back(std::chrono::duration<double>(t1 - t0).count());
                    products.push_back(Since(t1) / std::max(row.products, 1));
                  },
                  {}};
  std::vector<Contender*> contenders{&gmres, &bound};
  std::unique_ptr<ReferenceGmres> ref;
  std::vector<double> xr;
  Contender reference{nullptr, [&] { ref->Solve(s.A, s.b, xr); }, {}};
  if (o.reference) {
    ref = std::make_unique<ReferenceGmres>(n, row.restart, ortho);
    row.referenceSteps = ref->Solve(s.A, s.b, xr);  // first touch of its workspace
    double diff = 0.0, scale = 0.0;
    for (int i = 0; i < n; ++i) {
      diff = std::max(diff, std::fabs(xr[i] - x.Values[i]));
      scale = std::max(scale, std::fabs(x.Values[i]));
    }
    row.referenceDiff = diff / scale;
    contenders.push_back(&reference);
  }
  std::vector<double> xe;
  bool eigenSuccess = false;
  Contender eigen{nullptr, [&] { eigenSuccess = peer->Solve(s.b, xe); }, {}};
  if (peer != nullptr) contenders.push_back(&eigen);

  Rounds(contenders, o.reps, o.minTime, o.maxRuns);
  row.gmresWarm = gmres.Result();
  row.bound = Median(bound.times);
  row.dgemv = {Median(products), static_cast<int>(products.size()) * row.products};
  row.upload = {Median(uploads), static_cast<int>(uploads.size())};
  row.overBound = MedianRatio(gmres, bound);
  if (o.reference) {
    row.reference = reference.Result();
    row.overReference = MedianRatio(gmres, reference);
  }
  if (peer != nullptr) {
    row.eigen = eigen.Result();
    row.overEigen = MedianRatio(gmres, eigen);
  }
  return row;
}

// The peak resident memory of this program re-run to build the order's system and solve it once
// (--probe-rss): a fresh process, so earlier orders do not inflate it.
void ProbeInChild(Family family, int requested, int threads, const MeasureOptions& o, std::int64_t& build,
                  std::int64_t& peak) {
  if (o.hostDevice) hostdev::EmptyCache();
  std::vector<std::string> args{"--probe-rss", std::to_string(requested), "--family", FamilyName(family),
                                "--seed", std::to_string(o.seed), "--peclet", Exact(o.peclet),
                                "--sparse-peclet", Exact(o.sparsePeclet),
                                "--ortho", OrthogonalizationName(o.orthos.front()), "--device", o.device,
                                "--threads", std::to_string(threads)};
  if (o.restart) {
    args.push_back("--restart");
    args.push_back(std::to_string(*o.restart));
  }
  const std::string out = RunSelf(args);
  std::istringstream in(out);
  if (!(in >> build >> peak)) {
    throw std::runtime_error("the memory probe at " + At(family, SolvedOrder(family, requested), threads) +
                             " answered \"" + out + "\"");
  }
}

// The sparse family at one order and thread count: see MeasureOrder.
std::vector<Row> MeasureSparseOrder(Family family, int requested, int threads, const MeasureOptions& o) {
  const double need = SparseRunBytes(family, requested, o);
  CheckRunFits(need, family, requested, threads);
  openblas_set_num_threads(threads);
  threads = openblas_get_num_threads();
  const SparseBenchSystem bs = BuildSparseSystem(family, requested, o.sparsePeclet);
  const int n = bs.n;
  const SparseSystem& s = bs.s;
  const CsrView view = s.View();
  CsrOperator A(view);

  // The first call of each orthogonalization, the device's block cache emptied before it, with
  // the progress monitor recording the budget of every step (a few hundred nanoseconds a step).
  std::vector<Row> rows;
  std::vector<double> x(static_cast<std::size_t>(n));
  auto zeroStart = [&] { std::fill(x.begin(), x.end(), 0.0); };
  for (Orthogonalization ortho : o.orthos) {
    Row row;
    row.family = family;
    row.n = n;
    row.k = bs.k;
    row.nnz = view.nnz;
    row.threads = threads;
    row.ortho = ortho;
    GmresSettings watched = Settings(o, family, ortho, n);
    row.restart = *watched.restart;
    GmresReport report;
    StepRecorder recorder;
    watched.monitor = recorder.Monitor();
    if (o.hostDevice) {
      hostdev::EmptyCache();
      hostdev::ResetPeak();
    }
    zeroStart();
    const auto t0 = Clock::now();
    Gmres(A, s.b.data(), x.data(), watched, &report);
    row.gmresFirst = Since(t0);
    if (o.hostDevice) row.devicePeak = static_cast<std::int64_t>(hostdev::PeakBytes());
    TakeReport(row, report, recorder);
    row.applyBytes = A.ApplyBytes();
    row.modeledProducts = ModeledProducts(row.products, row.applyBytes);
    double err = 0.0;
    for (double v : x) err = std::max(err, std::fabs(v - 1.0));
    row.solutionError = err;
    row.csrBytes = CsrHostBytes(n, view.nnz);
    row.deviceMatrixBytes = static_cast<double>(A.DeviceBytes());
    rows.push_back(row);
  }

  // The rounds: each orthogonalization's warm solve, the products, the read bandwidth, Eigen.
  std::vector<GmresSettings> settings;
  for (const Row& r : rows) settings.push_back(Settings(o, family, r.ortho, n));
  SparseRounds<EigenSparseGmres>(rows, settings, A, view, s.b, x, threads, o, CsrResidual);

  if (o.rss) {
    std::int64_t build = -1, peak = -1;
    ProbeInChild(family, requested, threads, o, build, peak);
    for (Row& r : rows) {
      r.rssBuild = build;
      r.rssPeak = peak;
    }
  }
  return rows;
}

// The preconditioner of a kind, built on the host from A (null for none), with its figures.
BuiltPreconditioner BuildPreconditioner(const PrecondKind& kind, const CsrView& A, int sweeps) {
  PreconditionerSource source;
  source.storage = MatrixStorage::Sparse;
  source.csr = A;
  PreconditionerOptions options;
  options.iluSweeps = sweeps;
  return FindPreconditioner(kind.Sweeps() ? "ilu0" : kind.name)->build(source, options);
}

}  // namespace

const char* PrecondKindName(const PrecondKind& p) { return p.name.c_str(); }

PrecondKind ParsePrecondKind(const std::string& text) {
  const PreconditionerEntry* e = FindPreconditioner(text);
  if ((e != nullptr && e->sparse) || text == PrecondKind::kIlu0Sweeps) return PrecondKind{text};
  throw std::invalid_argument("unknown preconditioner '" + text + "' (" + PrecondKindNames() + ")");
}

std::string PrecondKindNames() {
  std::string names;
  for (const PreconditionerEntry& e : Preconditioners()) {
    if (e.sparse) names += std::string(names.empty() ? "" : ", ") + e.name;
  }
  return names + " or " + PrecondKind::kIlu0Sweeps;
}

PeerPreconditioner PeerFor(const PrecondKind& p) {
  if (p.name == "jacobi") return PeerPreconditioner::Diagonal;
  if (p.name == "ilu0" || p.Sweeps()) return PeerPreconditioner::IncompleteLut;
  return PeerPreconditioner::Identity;
}

namespace {

// The step against the read bandwidth, from the rounds' solves (their calls by kind and their
// times) and the bandwidth measured in each round: per kind the median over the rounds of its
// time and of its time over its bytes / that round's bandwidth; the same for the whole step,
// whose bytes are the kinds' together.
void StepBandwidth(const std::vector<CallKinds>& kinds, const std::vector<double>& solve,
                   const std::vector<double>& bandwidths, PrecondRow& r) {
  const std::size_t rounds = std::min({kinds.size(), solve.size(), bandwidths.size()});
  if (rounds == 0 || r.steps <= 0) return;
  r.readBandwidth = Median(bandwidths);
  double stepBytes = 0.0;
  for (int k = 0; k < kCallKinds; ++k) {
    PrecondRow::KindStep& ks = r.kinds[k];
    ks.calls = static_cast<double>(kinds.back().kind[k].calls) / r.steps;
    ks.bytes = static_cast<double>(kinds.back().kind[k].bytes) / r.steps;
    stepBytes += ks.bytes;
    std::vector<double> seconds, ratios;
    for (std::size_t i = 0; i < rounds; ++i) {
      const double t = kinds[i].kind[k].seconds / r.steps;
      seconds.push_back(t);
      if (ks.bytes > 0) ratios.push_back(t / (ks.bytes / bandwidths[i]));
    }
    ks.seconds = Median(seconds);
    ks.overBound = ratios.empty() ? kNone : Median(ratios);
  }
  r.stepBytes = stepBytes;
  std::vector<double> seconds, others, ratios;
  for (std::size_t i = 0; i < rounds; ++i) {
    const double t = solve[i] / r.steps;
    double inCalls = 0.0;
    for (int k = 0; k < kCallKinds; ++k) inCalls += kinds[i].kind[k].seconds / r.steps;
    seconds.push_back(t);
    others.push_back(t - inCalls);
    ratios.push_back(t / (stepBytes / bandwidths[i]));
  }
  r.stepSeconds = Median(seconds);
  r.otherSeconds = Median(others);
  r.stepOverBound = Median(ratios);
}

}  // namespace

std::vector<PrecondRow> MeasurePreconditioned(Family family, int requested, int threads, const MeasureOptions& o) {
  if (!IsSparse(family)) {
    throw std::invalid_argument(std::string("preconditioned rows are measured for csr2d and csr3d, not ") +
                                FamilyName(family));
  }
  openblas_set_num_threads(threads);
  threads = openblas_get_num_threads();
  const SparseBenchSystem bs = BuildSparseSystem(family, requested, o.sparsePeclet);
  const int n = bs.n;
  const SparseSystem& s = bs.s;
  const CsrView view = s.View();
  CsrOperator A(view);
  const Orthogonalization ortho = o.orthos.front();
  const GmresSettings settings = Settings(o, family, ortho, n);
  const std::int64_t m = *settings.restart;
  const int eigenSteps = static_cast<int>(std::min<std::int64_t>(m * MaxCycles, 1 << 30));

  // Per preconditioner: our contender and Eigen's, with what their runs leave behind.
  struct Pair {
    PrecondRow row;
    std::vector<double> x, xe;
    GmresReport report;
    std::vector<double> host, setup, solve, eigenSetup, eigenSolve;
    std::vector<CallKinds> kinds;  // of each timed solve, by kind of call
    std::unique_ptr<EigenSparsePreconditioned> peer;
    bool eigenSuccess = false;
    Contender ours, eigen;
  };
  std::vector<std::unique_ptr<Pair>> pairs;
  for (const PrecondKind& kind : o.preconds) {
    auto p = std::make_unique<Pair>();
    Pair& q = *p;
    PrecondRow& r = q.row;
    r.family = family;
    r.n = n;
    r.k = bs.k;
    r.nnz = view.nnz;
    r.threads = threads;
    r.ortho = ortho;
    r.restart = m;
    r.precond = kind;
    r.sweeps = kind.Sweeps() ? o.iluSweeps : 0;
    q.x.assign(static_cast<std::size_t>(n), 0.0);
    q.ours.setup = [&q] { std::fill(q.x.begin(), q.x.end(), 0.0); };
    q.ours.body = [&q, &A, &s, &view, &settings, kind, sweeps = r.sweeps] {
      const auto t0 = Clock::now();
      BuiltPreconditioner M = BuildPreconditioner(kind, view, sweeps);
      const double host = Since(t0);
      // The solve's calls by kind, timed where they pass the wrapper layer.
      const bool timing = SetCallTiming(true);
      const CallKinds kindsAtStart = ThreadCallKinds();
      try {
        Gmres(A, s.b.data(), q.x.data(), settings, &q.report, M.M.get());
      } catch (...) {
        SetCallTiming(timing);
        throw;
      }
      q.kinds.push_back(ThreadCallKinds() - kindsAtStart);
      SetCallTiming(timing);
      q.host.push_back(host);
      q.setup.push_back(host + q.report.setupSeconds);
      q.solve.push_back(q.report.solveSeconds);
      q.row.lowerLevels = M.lowerLevels;
      q.row.upperLevels = M.upperLevels;
    };
    if (o.eigen) q.peer = std::make_unique<EigenSparsePreconditioned>(view, PeerFor(kind), m, Tol, eigenSteps);
    q.eigen.body = [&q, &s] {
      const auto t0 = Clock::now();
      q.peer->Compute();
      const auto t1 = Clock::now();
      q.eigenSuccess = q.peer->Solve(s.b, q.xe);
      q.eigenSetup.push_back(std::chrono::duration<double>(t1 - t0).count());
      q.eigenSolve.push_back(Since(t1));
    };
    pairs.push_back(std::move(p));
  }
  // The read bandwidth in the same rounds: each step's bytes over it bound the step's time.
  std::vector<double> big(o.bandwidthMiB * 1024 * 1024 / sizeof(double), 1.0);
  std::vector<double> bandwidths;
  Contender bandwidth{nullptr, [&] { bandwidths.push_back(ReadBandwidth(big, threads, 3)); }, {}};
  std::vector<Contender*> contenders;
  for (auto& p : pairs) {
    contenders.push_back(&p->ours);
    if (o.eigen) contenders.push_back(&p->eigen);
  }
  contenders.push_back(&bandwidth);
  if (o.hostDevice) hostdev::EmptyCache();
  Rounds(contenders, o.reps, o.minTime, o.maxRuns);

  std::vector<PrecondRow> rows;
  for (auto& p : pairs) {
    PrecondRow& r = p->row;
    const GmresReport& rep = p->report;
    r.steps = rep.steps;
    r.cycles = rep.cycles;
    r.converged = rep.converged;
    r.trueResidual = rep.trueResidual;
    r.applies = rep.preconditionerApplies;
    r.budget = rep.budget;
    r.modeled = Model(rep.budget);
    auto sampled = [](const std::vector<double>& v) { return Sampled{Median(v), static_cast<int>(v.size())}; };
    r.hostSetup = sampled(p->host);
    r.setup = sampled(p->setup);
    r.solve = sampled(p->solve);
    r.total = p->ours.Result();
    r.eigenSetup = sampled(p->eigenSetup);
    r.eigenSolve = sampled(p->eigenSolve);
    r.eigenTotal = p->eigen.Result();
    if (o.eigen) {
      r.eigenIterations = p->peer->Iterations();
      r.eigenConverged = p->eigenSuccess;
      r.eigenResidual = CsrResidual(view, s.b, p->xe);
    }
    StepBandwidth(p->kinds, p->solve, bandwidths, r);
    std::vector<double> setupRatios, solveRatios;
    for (std::size_t i = 0; i < p->setup.size() && i < p->eigenSetup.size(); ++i) {
      setupRatios.push_back(p->setup[i] / p->eigenSetup[i]);
      solveRatios.push_back(p->solve[i] / p->eigenSolve[i]);
    }
    // A preconditioner without a peer of its own (amg) is set beside Eigen's identity: its times
    // are given, but a ratio would compare two different methods, so none is.
    const bool matched = PeerFor(r.precond) != PeerPreconditioner::Identity || r.precond.name == "none";
    r.setupOverEigen = setupRatios.empty() || !matched ? kNone : Median(setupRatios);
    r.solveOverEigen = solveRatios.empty() || !matched ? kNone : Median(solveRatios);
    r.totalOverEigen = matched ? MedianRatio(p->ours, p->eigen) : kNone;
    rows.push_back(r);
  }
  return rows;
}

std::int64_t RestartFor(Family family, int n, const MeasureOptions& o) {
  const std::int64_t m =
      o.restart.value_or(IsSparse(family) || IsComplex(family) ? kDefaultSparseRestart : std::int64_t{n});
  return std::max<std::int64_t>(1, std::min<std::int64_t>(m, n));
}

double SparseRunBytes(Family family, int requested, const MeasureOptions& o) {
  const double n = SolvedOrder(family, requested);
  const double nnz = static_cast<double>(SparseEntries(family, GridSide(family, requested)));
  const double m = static_cast<double>(RestartFor(family, static_cast<int>(n), o));
  const double device = static_cast<double>(CsrOperator::DeviceBytesFor(static_cast<std::int64_t>(n),
                                                                        static_cast<std::int64_t>(n),
                                                                        static_cast<std::int64_t>(nnz)));
  // the caller's CSR, b and x; the solve's copy of A, basis and work vectors (and x's copy); the
  // products' copy of A and their two vectors
  double bytes = CsrHostBytes(static_cast<std::int64_t>(n), static_cast<std::int64_t>(nnz)) + 16 * n + 2 * device +
                 8 * n * (m + 1) + 8 * 6 * n + 16 * n;
  // Eigen's copy of A, its n x (m+1) Householder vectors and its work vectors
  if (o.eigen) bytes += 12 * nnz + 4 * n + 8 * n * (m + 1) + 8 * 8 * n;
  return bytes + static_cast<double>(o.bandwidthMiB) * 1024 * 1024;
}

double CsrResidual(const CsrView& A, const std::vector<double>& b, const std::vector<double>& x) {
  long double rr = 0, bb = 0;
  for (std::int64_t i = 0; i < A.rows; ++i) {
    long double r = b[static_cast<std::size_t>(i)];
    for (std::int64_t k = A.RowPtr(i); k < A.RowPtr(i + 1); ++k) {
      r -= static_cast<long double>(A.values[k]) * x[static_cast<std::size_t>(A.Col(k))];
    }
    rr += r * r;
    bb += static_cast<long double>(b[static_cast<std::size_t>(i)]) * b[static_cast<std::size_t>(i)];
  }
  return static_cast<double>(std::sqrt(rr / bb));
}

std::string At(Family f, int n, int threads) {
  return std::string(FamilyName(f)) + " order " + std::to_string(n) + ", " + std::to_string(threads) + " thread(s)";
}

void CheckRunFits(double need, Family family, int requested, int threads) {
  const double have = static_cast<double>(HostMemoryAvailable());
  if (have > 0 && need > have) {
    char buf[160];
    std::snprintf(buf, sizeof buf, " needs about %.2f GB of memory, and the machine has %.2f GB available",
                  need / 1e9, have / 1e9);
    throw std::runtime_error(At(family, SolvedOrder(family, requested), threads) + buf);
  }
}

std::vector<Row> MeasureOrder(Family family, int requested, int threads, const MeasureOptions& o) {
  if (IsSparse(family)) return MeasureSparseOrder(family, requested, threads, o);
  openblas_set_num_threads(threads);
  threads = openblas_get_num_threads();
  const BenchSystem bs = BuildSystem(family, requested, o.seed, o.peclet);
  const int n = bs.n;
  const DenseSystem& s = bs.s;

  // Eigen's GMRES with the same restart, tolerance and step budget as the solver.
  std::unique_ptr<EigenGmres> peer;
  Row shared;
  if (o.eigen) {
    const std::int64_t m = o.restart ? std::min<std::int64_t>(*o.restart, n) : n;
    peer = std::make_unique<EigenGmres>(s.A, m, Tol, static_cast<int>(std::min<std::int64_t>(m * MaxCycles, 1 << 30)));
    std::vector<double> xe;
    shared.eigenConverged = peer->Solve(s.b, xe);
    shared.eigenIterations = peer->Iterations();
    shared.eigenResidual = HostResidual(s.A, xe, s.b);
  }

  std::vector<Row> rows;
  for (Orthogonalization ortho : o.orthos) rows.push_back(MeasureSolve(bs, threads, ortho, o, peer.get()));
  peer.reset();

  // What does not depend on the orthogonalization, measured once and shared by the rows.
  if (o.hostDevice) hostdev::EmptyCache();
  TVec solution;
  solution.SetSize(n);
  std::fill(solution.Values.begin(), solution.Values.end(), 1.0);
  shared.prod = Sample(o.reps, o.minTime / 4, o.maxRuns, [] {}, [&] { (void)s.A.Prod(solution); });

  if (o.dgesv) {
    // dgesv factors its copy in place; the device's cached blocks go back to the system first,
    // so the copy does not stack on them.
    if (o.hostDevice) hostdev::EmptyCache();
    std::vector<double> a(s.A.Values.size());
    std::vector<double> xb(static_cast<std::size_t>(n));
    std::vector<lapack_int> ipiv(static_cast<std::size_t>(n));
    lapack_int info = 0;
    shared.dgesv = Sample(
        o.reps, o.minTime, o.maxRuns,
        [&] {
          std::copy(s.A.Values.begin(), s.A.Values.end(), a.begin());
          std::copy(s.b.Values.begin(), s.b.Values.end(), xb.begin());
        },
        [&] { info = LAPACKE_dgesv_work(LAPACK_COL_MAJOR, n, 1, a.data(), n, ipiv.data(), xb.data(), n); });
    if (info != 0) {
      throw std::runtime_error("dgesv failed at " + At(family, n, threads) + " with info " + std::to_string(info));
    }
    shared.dgesvResidual = HostResidual(s.A, xb, s.b);
  }

  if (o.rss) ProbeInChild(family, requested, threads, o, shared.rssBuild, shared.rssPeak);

  for (Row& r : rows) {
    r.eigenIterations = shared.eigenIterations;
    r.eigenConverged = shared.eigenConverged;
    r.eigenResidual = shared.eigenResidual;
    r.prod = shared.prod;
    r.dgesv = shared.dgesv;
    r.dgesvResidual = shared.dgesvResidual;
    r.rssBuild = shared.rssBuild;
    r.rssPeak = shared.rssPeak;
  }
  return rows;
}

std::string ProbeResidentMemory(Family family, int requested, const MeasureOptions& o) {
  if (IsSparse(family)) {
    const SparseBenchSystem bs = BuildSparseSystem(family, requested, o.sparsePeclet);
    CsrOperator A(bs.s.View());
    std::vector<double> x(static_cast<std::size_t>(bs.n), 0.0);
    const std::int64_t built = PeakResidentBytes();
    Gmres(A, bs.s.b.data(), x.data(), Settings(o, family, o.orthos.front(), bs.n), nullptr);
    return std::to_string(built) + " " + std::to_string(PeakResidentBytes());
  }
  const BenchSystem bs = BuildSystem(family, requested, o.seed, o.peclet);
  TVec x;
  x.SetSize(bs.n);
  const std::int64_t built = PeakResidentBytes();
  Gmres(bs.s.A, bs.s.b, x, nullptr, Settings(o, family, o.orthos.front(), bs.n));
  return std::to_string(built) + " " + std::to_string(PeakResidentBytes());
}

}  // namespace gpugmres::bench
