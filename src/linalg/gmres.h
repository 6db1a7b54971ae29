// Restarted GMRES on the device: settings, the report, the solve and the Givens rotation.
//
// TMtx::Gmres(b, x) is the solve with the default settings, the one the window runs. The entry
// points here take settings (restart length, tolerance, cycles, orthogonalization), fill a
// report and accept any operator (operator.h: a dense matrix in any column-major storage, CSR, a
// host callback) and a right preconditioner; partition.h adds the solve of a block of rows of a
// larger system.
//
// Thread safety: every solve holds the device layer's lock (DeviceMutex, device.h) from start
// to end, so solves from several threads run one after the other.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "linalg/comm_counters.h"
#include "linalg/containers.h"
#include "device/blas.h"
#include "linalg/operators/dense_operator.h"
#include "linalg/operators/operator.h"

namespace gpugmres {

constexpr double Tol = 1e-7;     // converged when a relative residual is strictly below it
constexpr int MaxCycles = 20;    // the most cycles one call runs

// How each Arnoldi step makes A*v_j orthogonal to the basis.
enum class Orthogonalization {
  // Modified Gram-Schmidt, one basis vector at a time: copy, dot, scale, axpy per vector, each
  // dot a round trip to the host. The window's solve.
  ModifiedGramSchmidt,
  // Classical Gram-Schmidt applied twice: h = V^H*w and w -= V*h as two products over the whole
  // basis, the pass repeated once. As stable as modified Gram-Schmidt, with a fixed number of
  // launches and round trips per step whatever the step.
  ClassicalTwice,
  // Classical Gram-Schmidt twice with the second pass delayed into the next step (dcgs2.h): one
  // product of the basis with [w, v_j], one update, and a single round trip to the host (or one
  // global sum) per step, one more at the end of a cycle. As stable as ClassicalTwice.
  DelayedClassicalTwice,
};
const char* OrthogonalizationName(Orthogonalization o);             // "mgs", "cgs2" or "dcgs2"
Orthogonalization ParseOrthogonalization(const std::string& text);  // throws std::invalid_argument

// Where a solve stands after an Arnoldi step, for progress displays.
struct GmresProgress {
  int cycle = 0;          // 1-based
  int step = 0;           // steps taken in this cycle
  int steps = 0;          // steps taken in all
  double estimate = 0.0;  // |G[j+1]| / ||b||
  // With GmresSettings::preconditionedResidual: ||M^-1 * (b - A*x_j)|| / ||b|| for the iterate x_j
  // of this step (the estimate without a preconditioner); NaN otherwise.
  double preconditioned = std::numeric_limits<double>::quiet_NaN();
};

// What the solver does when the small triangle R of an update has a zero on its diagonal, to
// working precision (a pivot at the rounding level of its Hessenberg column, whatever the scale):
// the Krylov space broke down on a system that is singular there (A*M^-1*v_j lies in the span of
// A*M^-1 times the basis before it), and y = R^-1 * G does not exist. While the steps before the
// zero reduce the residual, the update takes them and the next cycle starts from there, in both
// modes (the space may have been lost to rounding only); when they reduce nothing:
enum class SingularTriangle {
  // FloatingPointError (division by zero) with x unchanged: the window's solve.
  Throw,
  // End the solve with x as the cycle found it (the least-squares best of the steps that were
  // well defined): converged when that x meets the tolerance, otherwise unconverged with the
  // reason in the report.
  ReturnBest,
};

// Why a solve ended (GmresReport::stop).
enum class GmresStop {
  Converged,         // the true residual met the tolerance
  CyclesRanOut,      // maxCycles cycles ran
  StepsRanOut,       // maxSteps Arnoldi steps ran
  SingularTriangle,  // SingularTriangle::ReturnBest stopped at a zero on R's diagonal
  Uncertified,       // the true residual met the tolerance, but not with its rounding bound added
};
// "converged", "max cycles", "max steps", "singular triangle", "uncertified"
const char* GmresStopName(GmresStop s);

// The stopping rule: the true residual of the returned x satisfies
//   ||b - A*x|| < max(absoluteTolerance, tolerance * ||b||)     ("<=" when inclusive),
// and the residual estimate is held to the same bound before a claim is checked. The true residual
// is itself computed in double precision, so a claim stands only when it still meets the bound
// with its rounding bound added (GmresReport::residualBound: a normwise bound on the error of the
// computed b - A*x, from A's rows, ||x|| and ||b||; see RoundingWeights in operator.h). While
// that bound is below half the tolerance, a residual that meets the tolerance without it lets the
// solve go on to a smaller residual; otherwise, or when the cycles run out, the solve ends
// Uncertified (1): the tolerance is below what double precision can certify for the system. An
// operator that cannot bound its rounding (a host callback) is taken at its computed residual.
struct GmresSettings {
  std::optional<std::int64_t> restart;  // m, basis vectors per cycle, 1 <= m <= n; none = n
  double tolerance = Tol;               // relative to ||b||: finite, >= 0
  double absoluteTolerance = 0.0;       // >= 0, infinity included (met at once); > 0 when tolerance is 0
  bool inclusive = false;               // a residual equal to the bound meets it too
  int maxCycles = MaxCycles;            // >= 1
  int maxSteps = 0;                     // >= 0: the most Arnoldi steps in all (0: no limit)
  // Start from x0 = M^-1 * b (b itself without a preconditioner) instead of x.
  bool startFromMb = false;
  SingularTriangle onSingularTriangle = SingularTriangle::Throw;
  Orthogonalization ortho = Orthogonalization::ModifiedGramSchmidt;
  // Called after every Arnoldi step. An exception thrown from it ends the solve and passes
  // through unchanged; x is then unchanged and no device memory is left behind.
  std::function<void(const GmresProgress&)> monitor;
  // The monitor also gets the preconditioned residual norm of every step's iterate
  // (GmresProgress::preconditioned), the residual a left-preconditioned GMRES minimises and
  // reports; M stays on the right. With a preconditioner each step then costs one more
  // application of M^-1, a product with the step's basis and one norm (one more host round trip,
  // and one more reduction with a partition, where every process must set it alike).
  bool preconditionedResidual = false;
  // Called after every cycle's update with the iterate (this process's rows, in host memory,
  // valid during the call) and where the solve stands. Its exceptions end the solve like the
  // monitor's. Each call downloads x.
  std::function<void(const double* x, const GmresProgress&)> cycleMonitor;
  // The same for a complex solve.
  std::function<void(const std::complex<double>* x, const GmresProgress&)> complexCycleMonitor;
  // Called at the start of every cycle that goes on (its true residual did not end the solve),
  // before its first application of M, with the cycle (1-based) and the true relative residual of
  // x there, the same on every process. The preconditioner may be changed here: with right
  // preconditioning x is the true iterate, so the cycle simply builds its basis with the new M
  // (auto's switch, registry.h). Its exceptions end the solve like the monitor's.
  std::function<void(int cycle, double trueResidual)> cycleStart;
  // For measurement: called after every cycle's Arnoldi steps with ||I - V^H V||_F of the basis
  // vectors its update uses (costs a product with the basis and a round trip per vector). Its
  // exceptions end the solve like the monitor's.
  std::function<void(double loss, const GmresProgress&)> orthogonalityMonitor;
};

// Throws std::invalid_argument naming the first bad setting for a system of order n.
void CheckSettings(const GmresSettings& settings, std::int64_t n);

// What a solve did, for callers that ask (the console twin's --report, the tools, the benchmark).
// With a partition, the fields of CommCounters are this solve's collectives and exchanges and
// their cost (this process's view); alone they stay 0.
struct GmresReport : CommCounters {
  int steps = 0;               // Arnoldi steps taken, over all cycles
  int cycles = 0;              // cycles begun
  bool converged = false;      // the tolerance was met by the true residual of the returned x
  GmresStop stop = GmresStop::Converged;  // why the solve ended
  std::string reason;          // the same for people, with the figures ("" when converged)
  int products = 0;            // products with A (set-up, cycle starts, steps, residual checks)
  int refused = 0;             // convergence claims of the estimate refused by the true residual
  std::vector<double> estimates;  // |G[j+1]| / ||b|| after every step, in order
  double initialResidual = 0.0;   // ||b - A*x0|| / ||b||
  std::vector<double> cycleResiduals;  // the true relative residual after each cycle's update
  double trueResidual = 0.0;   // ||b - A*x|| / ||b|| for the returned x, computed on the device
  // A bound on the rounding error of trueResidual, relative to ||b|| (NaN when the operator cannot
  // say, or the solve ended before x was settled).
  double residualBound = std::numeric_limits<double>::quiet_NaN();
  std::int64_t restart = 0;    // the restart length used
  std::string operatorKind;    // "dense", "csr", "callback"
  std::string preconditioner = "none";  // the right preconditioner's name
  // applications of M^-1: one per step and one per update, and one more per step for
  // GmresSettings::preconditionedResidual
  int preconditionerApplies = 0;
  Orthogonalization ortho = Orthogonalization::ModifiedGramSchmidt;
  CallBudget budget;           // the device calls of this solve (this process's)
  double setupSeconds = 0.0;   // device allocation and the uploads of A, b and x
  double solveSeconds = 0.0;   // the cycles, the checks and the download of x
  // Where the solve's time went: products (the operator's own work, without its exchanges), the
  // exchanges and gathers (exchangeSeconds), the sums (reductionSeconds); the rest is
  // setupSeconds + solveSeconds less these.
  double productSeconds = 0.0;
};

// Device memory a solve needs, in bytes (saturated): the operator's (A's block of rows x n when
// dense), the preconditioner's, the basis (rows x (m+1)) and the work arrays (five vectors of
// `rows`, the gathered vector of n when distributed, and the small triangle of the update), at
// elementBytes per value: 8 for a real solve, 16 for a complex one.
struct GmresMemory {
  std::uint64_t matrix = 0;
  std::uint64_t preconditioner = 0;
  std::uint64_t basis = 0;
  std::uint64_t work = 0;
  // In bytes, saturated at the largest 64-bit count: an order from a file's header may ask for
  // more than 2^64 bytes, which is then simply too much.
  static std::uint64_t Bytes(long double elements, int elementBytes = sizeof(double)) {
    return SaturatedBytes(elements * elementBytes);
  }
  std::uint64_t total() const {
    return SaturatedBytes(static_cast<long double>(matrix) + preconditioner + basis + work);
  }
};
// For any operator and preconditioner, from their byte counts (Operator::DeviceBytes, or the
// operators' DeviceBytesFor before anything is read).
GmresMemory GmresDeviceBytes(std::uint64_t operatorBytes, std::uint64_t preconditionerBytes, std::int64_t rows,
                             std::int64_t n, std::int64_t m, bool distributed, int elementBytes = sizeof(double));
// For a dense block of rows x n and no preconditioner (A at elementBytes per entry too).
GmresMemory GmresDeviceBytes(std::int64_t rows, std::int64_t n, std::int64_t m, bool distributed,
                             int elementBytes = sizeof(double));

// Solves A*x = b: A is n x n and b, x hold n values (partition.h has the same over a partition of
// the rows among processes). x holds the start on entry and the solution on return. M, when given, is applied on the right (operator.h).
// Returns 0 when the true residual of the returned x meets the tolerance, 1 otherwise (the cycles
// or steps ran out, or a singular triangle with SingularTriangle::ReturnBest). Throws
// std::invalid_argument on bad sizes or settings, FloatingPointError, DeviceMemoryError when the
// device's memory cannot hold the solve (before anything is allocated) or an allocation fails,
// DeviceError, PeerFailure when another process failed, or what a monitor or a host operator
// threw; x is then unchanged. The operator and preconditioner are released before it returns.
int Gmres(Operator& A, const double* b, double* x, const GmresSettings& settings, GmresReport* report,
          Preconditioner* M = nullptr);

// The same for a dense matrix in column-major storage.
int Gmres(const MatrixView& A, const double* b, double* x, const GmresSettings& settings, GmresReport* report);

// Complex systems: the same solve for A, b and x in std::complex<double> (Complex), with the same
// settings, report and errors. The orthogonalizations take conjugate transposes, the rotations are
// complex with a real cosine, and the certified stop bounds the rounding of complex arithmetic.
// The real solve's cycleMonitor is not called; complexCycleMonitor is.
int Gmres(ComplexOperator& A, const Complex* b, Complex* x, const GmresSettings& settings, GmresReport* report,
          ComplexPreconditioner* M = nullptr);
int Gmres(const ComplexMatrixView& A, const Complex* b, Complex* x, const GmresSettings& settings,
          GmresReport* report);

// The same for the containers: x may be longer than n = b.Count; only its first n values are used.
int Gmres(const TMtx& A, const TVec& b, TVec& x, GmresReport* report, const GmresSettings& settings = {});

// The rotation that zeroes b below a: writes its sine and cosine.
void GivensRotation(double& sine, double& cosine, double a, double b);

// The complex rotation [c s; -conj(s) c] with c real and s complex that zeroes b below a, leaving
// r = c*a + s*b with |r| = ||(a, b)||: c = |a| / |r|, s = (a/|a|) * conj(b) / |r|, r = (a/|a|) * |r|
// (a = 0: c = 0, s = 1 and r = b). The moduli and ||(a, b)|| are taken without squaring, so
// entries near the ends of the double range neither overflow nor underflow.
void GivensRotation(std::complex<double>& sine, double& cosine, std::complex<double> a, std::complex<double> b);

}  // namespace gpugmres
