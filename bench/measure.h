// The measurements of one benchmark order: one family, one order, one OpenBLAS thread count, one
// row per orthogonalization. The dense families are solved through Gmres(const TMtx&, ...), the
// sparse one through Gmres(CsrOperator&, ...).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bench_system.h"
#include "eigen_peer.h"
#include "device/blas.h"
#include "linalg/gmres.h"
#include "model.h"

namespace gpugmres::bench {

// The right preconditioners of the sparse family's preconditioned rows, each beside Eigen's GMRES
// with the matching one (eigen_peer.h): an entry of the preconditioners' table by name
// (linalg/preconditioners/registry.h), or ilu0-sweeps, ILU(0) applied by Jacobi sweeps per
// triangle. The peers: none Eigen's identity, jacobi Eigen::DiagonalPreconditioner, ilu0 and
// ilu0-sweeps Eigen::IncompleteLUT; an entry without a peer of its own is set beside the identity.
struct PrecondKind {
  std::string name = "none";
  bool Sweeps() const { return name == kIlu0Sweeps; }
  bool operator==(const PrecondKind&) const = default;
  static constexpr const char* kIlu0Sweeps = "ilu0-sweeps";
};
const char* PrecondKindName(const PrecondKind& p);      // its name
PrecondKind ParsePrecondKind(const std::string& text);  // throws std::invalid_argument
std::string PrecondKindNames();                         // "none, jacobi, ilu0 or ilu0-sweeps"
PeerPreconditioner PeerFor(const PrecondKind& p);

struct MeasureOptions {
  int reps = 5;           // warm runs at least
  double minTime = 0.2;   // seconds of warm runs at least, for the cheap orders
  int maxRuns = 2000;     // cap on the warm runs of one measurement
  bool hostDevice = true; // the host device is in use: its memory counters mean something
  bool rss = true;        // measure the peak resident memory in a child process
  bool reference = true;  // the CBLAS yardstick
  bool eigen = true;      // Eigen's GMRES
  bool dgesv = true;      // LAPACK dgesv
  std::uint64_t seed = 1;
  double peclet = kDefaultPeclet;               // of convdiff
  double sparsePeclet = kDefaultSparsePeclet;   // of csr2d and csr3d
  // none = n for the dense families, kDefaultSparseRestart for the sparse one; larger than n = n
  std::optional<std::int64_t> restart;
  std::size_t bandwidthMiB = 1024;  // the array the read bandwidth is measured over (sparse family)
  std::vector<Orthogonalization> orthos{Orthogonalization::ModifiedGramSchmidt, Orthogonalization::ClassicalTwice};
  std::string device = "auto";  // passed on to the child process
  // The sparse family's preconditioned rows (MeasurePreconditioned); none asked, none measured.
  std::vector<PrecondKind> preconds;
  int iluSweeps = 2;  // Jacobi sweeps per triangle of ilu0-sweeps
};

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// A median over repeated runs, and how many runs it took; NaN when not measured.
struct Sampled {
  double median = kNone;  // seconds
  int runs = 0;
};

struct Row {
  Family family = Family::Demo;
  int n = 0;       // the order solved
  int k = 0;       // the grid side of convdiff, csr2d and csr3d, 0 for demo
  std::int64_t nnz = 0;  // entries of A: n^2 for the dense families
  int threads = 0;
  Orthogonalization ortho = Orthogonalization::ModifiedGramSchmidt;
  std::int64_t restart = 0;
  // the solve, from the report of one extra untimed run
  int steps = 0;
  int cycles = 0;
  int products = 0;
  int refused = 0;          // convergence claims refused by the true residual
  bool converged = false;
  double trueResidual = 0.0;
  double solutionError = kNone;  // max |x_i - 1| where the solution is known (convdiff)
  CallBudget budget;        // the device calls of that run
  StepBudget perStep;       // of single Arnoldi steps
  ModeledTime modeled;      // modeled A100 time of that budget
  std::uint64_t applyBytes = 0;    // device bytes one product touches, as the budget counts it
  double modeledProducts = kNone;  // the products' share of the modeled time (ModeledProducts)
  // times, seconds
  double gmresFirst = 0.0;  // first call, with the device's block cache emptied before it
  // The warm solve, its bound, the yardstick and Eigen are run in rounds, one after the other,
  // so that the ratios compare runs taken moments apart (the machine's memory speed drifts);
  // each ratio is the median over the rounds of the two times.
  Sampled gmresWarm;
  Sampled dgemv;            // one product of order n on the device (in the bound's runs)
  Sampled upload;           // one upload of the n*n matrix to the device (in the bound's runs)
  double bound = kNone;     // median of (one upload + as many products as the solve makes)
  double overBound = kNone, overReference = kNone, overEigen = kNone;  // median ratios
  Sampled reference;        // the same step sequence straight on CBLAS (reference_gmres.h)
  int referenceSteps = -1;
  double referenceDiff = kNone;  // max |x_ref - x_Gmres| / max |x_Gmres|
  Sampled eigen;            // Eigen's GMRES (eigen_peer.h)
  int eigenIterations = -1;
  bool eigenConverged = false;
  double eigenResidual = kNone;  // true relative residual of Eigen's x, on the host
  Sampled dgesv;            // LAPACK dgesv on the host (LAPACKE_dgesv_work: no NaN scan), copy excluded
  double dgesvResidual = kNone;
  Sampled prod;             // TMtx::Prod
  // The sparse product against the read bandwidth (sparse family), in the same rounds as the solve:
  // one CsrOperator::Apply on device vectors timed over as many products as the solve makes, the
  // read bandwidth of a sum over a large array (best of 3), and their ratio.
  Sampled spmv;                    // one product
  double readBandwidth = kNone;    // bytes per second, median over the rounds
  double spmvBound = kNone;        // applyBytes / readBandwidth
  double spmvOverBound = kNone;    // median over the rounds of spmv / (applyBytes / that round's bandwidth)
  double csrBytes = kNone;         // the caller's CSR arrays (sparse family)
  double deviceMatrixBytes = kNone;  // the device's copy of A (sparse family: CsrOperator::DeviceBytes)
  // memory, bytes; -1 when not measured
  std::int64_t devicePeak = -1;  // peak live device memory of one solve
  std::int64_t rssBuild = -1;    // probe process: peak resident memory once the system is built
  std::int64_t rssPeak = -1;     // probe process: peak resident memory after the solve

  double GmresOverBound() const { return overBound; }
  double GmresOverReference() const { return overReference; }
  double GmresOverEigen() const { return overEigen; }
  double GmresOverDgesv() const { return gmresWarm.median / dgesv.median; }
  double LaunchesPerStep() const { return steps > 0 ? static_cast<double>(budget.launches) / steps : kNone; }
  double RoundTripsPerStep() const { return steps > 0 ? static_cast<double>(budget.roundTrips) / steps : kNone; }
  // The memory a solve cannot do without: the caller's A, the device's copy and the basis.
  double MemoryModel() const {
    const double basis = 8.0 * n * (restart + 1);
    return IsSparse(family) ? csrBytes + deviceMatrixBytes + basis : 16.0 * n * n + basis;
  }
  double RssOverModel() const { return static_cast<double>(rssPeak) / MemoryModel(); }
  double RssOverMatrix() const { return static_cast<double>(rssPeak) / (8.0 * n * n); }
};

// One preconditioner at one sparse order and thread count, beside Eigen's GMRES with the matching
// preconditioner: our solve with the first orthogonalization of the options, setup = the host's
// work (the diagonal or the factorization, and the levels) + the solve's setup (allocation, the
// uploads, the preconditioner's device setup), solve = the cycles; Eigen's setup is its compute()
// (the preconditioner), its solve its solve(). Each time is a median over rounds that run every
// preconditioner's two contenders one after the other; each ratio is the median of the rounds'.
struct PrecondRow {
  Family family = Family::Csr2d;
  int n = 0;
  int k = 0;
  std::int64_t nnz = 0;
  int threads = 0;
  Orthogonalization ortho = Orthogonalization::ModifiedGramSchmidt;
  std::int64_t restart = 0;
  PrecondKind precond;
  int sweeps = 0;  // ilu0-sweeps: per triangle
  // our solve (the report of the last timed run)
  int steps = 0;
  int cycles = 0;
  bool converged = false;
  double trueResidual = kNone;
  int applies = 0;               // applications of M^-1
  std::int64_t lowerLevels = 0;  // dependency levels of L and U (ILU(0) rows; 0 otherwise)
  std::int64_t upperLevels = 0;
  CallBudget budget;
  ModeledTime modeled;
  Sampled hostSetup;  // the diagonal or the factorization on the host
  Sampled setup;      // hostSetup + the solve's setup
  Sampled solve;      // the solve's cycles
  Sampled total;      // time to solution: setup + solve
  // Eigen's
  Sampled eigenSetup, eigenSolve, eigenTotal;
  int eigenIterations = -1;
  bool eigenConverged = false;
  double eigenResidual = kNone;  // true relative residual of Eigen's x
  double setupOverEigen = kNone, solveOverEigen = kNone, totalOverEigen = kNone;

  // Each step against the read bandwidth measured in the same rounds: per kind of call
  // (CallKind) its calls, bytes and time per step, and its time over its bytes / bandwidth; the
  // step's time (solve / steps), the part of it outside the counted calls (the host's arithmetic,
  // transfers, the calls' own overhead) and the step over its bytes / bandwidth. Medians over the
  // rounds; NaN when not measured.
  struct KindStep {
    double calls = kNone, bytes = kNone, seconds = kNone, overBound = kNone;
  };
  KindStep kinds[kCallKinds];
  double readBandwidth = kNone;  // bytes per second
  double stepBytes = kNone;
  double stepSeconds = kNone;
  double otherSeconds = kNone;
  double stepOverBound = kNone;

  double LevelsShare() const { return modeled.levels / modeled.Total(); }
};

// The preconditioned rows of a sparse order, one per options.preconds, in that order. Throws
// std::invalid_argument for a dense family, PreconditionerError when a preconditioner cannot be
// built, std::runtime_error when Eigen's cannot.
std::vector<PrecondRow> MeasurePreconditioned(Family family, int requested, int threads, const MeasureOptions& options);

// Measures one order of a family on the device in use, with OpenBLAS set to `threads` threads:
// one row per orthogonalization of the options; the rows share the measurements that do not
// depend on it (dgesv, Prod, memory). Throws on a failed solve or
// factorisation, naming the order.
//
// The sparse family: the first call of each orthogonalization is also the one whose report and
// budget the row gives; then the warm solves of every orthogonalization, the products, the read
// bandwidth and Eigen's sparse GMRES run in one set of rounds. No yardstick, dgesv or Prod. Throws
// std::runtime_error before building when the run would need more memory than the machine has
// available.
std::vector<Row> MeasureOrder(Family family, int requested, int threads, const MeasureOptions& options);

// "FAMILY order N, T thread(s)": where a measurement stands, for its messages.
std::string At(Family f, int n, int threads);
// Throws std::runtime_error, saying how much is needed and available, when a run of about `need`
// bytes at this order does not fit in the memory the machine has available.
void CheckRunFits(double need, Family family, int requested, int threads);

// The restart length a family's solve uses at order n under the options.
std::int64_t RestartFor(Family family, int n, const MeasureOptions& options);

// Bytes a sparse-family order needs in this process (the caller's CSR and vectors, the device's
// two copies and the basis, Eigen's copy and basis when it runs, the bandwidth array).
double SparseRunBytes(Family family, int requested, const MeasureOptions& options);

// ||b - A*x|| / ||b|| on the host for a CSR matrix.
double CsrResidual(const CsrView& A, const std::vector<double>& b, const std::vector<double>& x);

// The probe process's work: builds the system, solves it once from zero and returns
// "<rss after building> <rss peak>" in bytes.
std::string ProbeResidentMemory(Family family, int requested, const MeasureOptions& options);

}  // namespace gpugmres::bench
