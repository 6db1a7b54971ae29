// Restarted GMRES on the device.
//
// A cycle builds an orthonormal Krylov basis v_0 ... v_j of up to m+1 vectors by the Arnoldi
// process (modified Gram-Schmidt, or classical Gram-Schmidt applied twice), brings the
// Hessenberg matrix to upper-triangular form with one Givens rotation per step, and reads the
// residual estimate off the rotated right-hand side G after every step. The update solves the
// small triangle R*y = G[0 .. k-1] and adds V*y to x. A claim of the estimate is checked against
// the true residual before the solve ends. All work on vectors of length n runs on the device;
// the host keeps Hess, G, Cs, Sn and R.
//
// The text is one for real and complex systems (Solver<S>, S = double or Complex): the
// projections take conjugate transposes (Zdotc, Zgemv 'C'; for real data Ddot and Dgemv 'T'),
// the rotations have a real cosine and a complex sine, and norms stay real (Dznrm2). The real
// instantiation makes the D routines' calls in the order the real solver always made them.
//
// With a partition each process holds a block of rows of A, b, x and the basis. Products gather
// the vector first; dots and norms are local routines followed by a global sum. The small
// Hessenberg work is repeated on every process on the same summed values, so every process takes
// the same decisions. A process whose device call fails keeps reaching the collectives until one
// has told everyone (collectives.h).
#include "linalg/gmres.h"
#include "linalg/settings.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/blas.h"
#include "device/device.h"
#include "linalg/dcgs2.h"
#include "linalg/device_buffer.h"
#include "device/device_error.h"
#include "linalg/collectives.h"
#include "linalg/fp_error.h"
#include "linalg/hessenberg.h"
#include "linalg/partition.h"
#include "linalg/stopping_rule.h"
#include "linalg/zero_array.h"

namespace gpugmres {

void GivensRotation(double& sine, double& cosine, double a, double b) {
  if (b == 0.0) {
    cosine = 1.0;
    sine = 0.0;
  } else if (std::fabs(b) > std::fabs(a)) {
    const double t = a / b;
    sine = 1.0 / std::sqrt(1.0 + t * t);
    cosine = t * sine;
  } else {
    const double t = b / a;
    cosine = 1.0 / std::sqrt(1.0 + t * t);
    sine = t * cosine;
  }
}

void GivensRotation(std::complex<double>& sine, double& cosine, std::complex<double> a, std::complex<double> b) {
  const double absA = std::abs(a);  // hypot of the parts: no square leaves the range
  if (absA == 0.0) {
    cosine = 0.0;
    sine = 1.0;
    return;
  }
  const double absB = std::abs(b);
  if (absB == 0.0) {
    cosine = 1.0;
    sine = 0.0;
    return;
  }
  // |r| = ||(a, b)||, from the moduli (each at most |r|, so the quotients below are at most 1)
  const double norm = std::hypot(absA, absB);
  cosine = absA / norm;
  // a/|a| has modulus 1 and conj(b)/|r| at most 1: neither the parts nor the product can overflow
  const std::complex<double> phase(a.real() / absA, a.imag() / absA);
  sine = phase * std::complex<double>(b.real() / norm, -b.imag() / norm);
}

const char* OrthogonalizationName(Orthogonalization o) {
  if (o == Orthogonalization::DelayedClassicalTwice) return "dcgs2";
  return o == Orthogonalization::ClassicalTwice ? "cgs2" : "mgs";
}

const char* GmresStopName(GmresStop s) {
  switch (s) {
    case GmresStop::Converged: return "converged";
    case GmresStop::CyclesRanOut: return "max cycles";
    case GmresStop::StepsRanOut: return "max steps";
    case GmresStop::SingularTriangle: return "singular triangle";
    case GmresStop::Uncertified: return "uncertified";
  }
  return "unknown";
}

Orthogonalization ParseOrthogonalization(const std::string& text) {
  if (text == "mgs") return Orthogonalization::ModifiedGramSchmidt;
  if (text == "cgs2") return Orthogonalization::ClassicalTwice;
  if (text == "dcgs2") return Orthogonalization::DelayedClassicalTwice;
  throw std::invalid_argument("orthogonalization: unknown \"" + text + "\" (expected mgs, cgs2 or dcgs2)");
}

void CheckSettings(const GmresSettings& s, std::int64_t n) {
  // the settings offered by name (settings.def), then those the callers set themselves
  for (const SettingEntry& e : SolverSettings()) {
    if (std::string bad = e.check(s, n); !bad.empty()) throw std::invalid_argument(bad);
  }
  // An infinite absolute tolerance is met by any residual: the solve returns x0 at once.
  if (!(s.absoluteTolerance >= 0)) {
    throw std::invalid_argument("absolute tolerance: must be at least 0 (infinity included), not " +
                                std::to_string(s.absoluteTolerance));
  }
  if (s.tolerance == 0 && s.absoluteTolerance == 0) {
    throw std::invalid_argument(
        "tolerance: 0 needs an absolute tolerance greater than 0 (with both 0 only an exact solution would do)");
  }
  if (s.maxSteps < 0) {
    throw std::invalid_argument("max steps: must be at least 0 (0: no limit), not " + std::to_string(s.maxSteps));
  }
  if (s.onSingularTriangle != SingularTriangle::Throw && s.onSingularTriangle != SingularTriangle::ReturnBest) {
    throw std::invalid_argument("singular triangle: unknown value " +
                                std::to_string(static_cast<int>(s.onSingularTriangle)));
  }
}

GmresMemory GmresDeviceBytes(std::uint64_t operatorBytes, std::uint64_t preconditionerBytes, std::int64_t rows,
                             std::int64_t n, std::int64_t m, bool distributed, int elementBytes) {
  const long double r = static_cast<long double>(std::max<std::int64_t>(rows, 0));
  const long double nn = static_cast<long double>(std::max<std::int64_t>(n, 0));
  const long double mm = static_cast<long double>(std::max<std::int64_t>(m, 0));
  GmresMemory mem;
  mem.matrix = operatorBytes;
  mem.preconditioner = preconditionerBytes;
  mem.basis = GmresMemory::Bytes(r * (mm + 1), elementBytes);
  // b, v_j, v_k, w, x (r each), h (up to two columns of m+1), y (m), R (m*m), and the gathered
  // vector (n)
  mem.work = GmresMemory::Bytes(5 * r + 2 * (mm + 1) + mm + mm * mm + (distributed ? nn : 0), elementBytes);
  return mem;
}

GmresMemory GmresDeviceBytes(std::int64_t rows, std::int64_t n, std::int64_t m, bool distributed, int elementBytes) {
  const std::uint64_t matrix = elementBytes == sizeof(Complex) ? ComplexDenseOperator::DeviceBytesFor(rows, n)
                                                               : DenseOperator::DeviceBytesFor(rows, n);
  return GmresDeviceBytes(matrix, 0, rows, n, m, distributed, elementBytes);
}

namespace {

std::string Bytes(std::uint64_t b) {
  char buf[64];
  if (b >= (1ull << 30)) {
    std::snprintf(buf, sizeof buf, "%llu bytes (%.2f GiB)", static_cast<unsigned long long>(b), b / 1073741824.0);
  } else {
    std::snprintf(buf, sizeof buf, "%llu bytes (%.1f MiB)", static_cast<unsigned long long>(b), b / 1048576.0);
  }
  return buf;
}

// The scalar's own small arithmetic: the adjoint of the device routines (the transpose for real
// data, the conjugate transpose for complex), and the finiteness check (a complex value is finite
// when both parts are).
constexpr char Adjoint(double) { return 'T'; }
constexpr char Adjoint(const Complex&) { return 'C'; }
double CheckedScalar(double v, const char* where) { return CheckedFinite(v, where); }
Complex CheckedScalar(const Complex& v, const char* where) {
  return {CheckedFinite(v.real(), where), CheckedFinite(v.imag(), where)};
}

// The cycle monitor of the scalar's solve (GmresSettings::cycleMonitor, complexCycleMonitor).
const std::function<void(const double*, const GmresProgress&)>& CycleMonitorOf(const GmresSettings& s, double) {
  return s.cycleMonitor;
}
const std::function<void(const Complex*, const GmresProgress&)>& CycleMonitorOf(const GmresSettings& s, Complex) {
  return s.complexCycleMonitor;
}

// One solve: the system, the device buffers and the host work arrays of one call. S is the scalar
// of A, b, x and the basis (double or Complex); norms, residuals and the rotations' cosines are
// real for both, and the real instantiation makes the D routines' calls in the order of the
// real solver's text.
template <class S>
class Solver {
 public:
  using Blas = DeviceBlas<S>;
  Solver(OperatorOf<S>& A, PreconditionerOf<S>* M, const S* b, const S* x, const GmresSettings& settings,
         GmresReport* report, Partition* part);
  ~Solver() {
    // release in allocation order
    A_.Release();
    DevB.reset();
    DevV.reset();
    DevVj.reset();
    DevVk.reset();
    DevW.reset();
    DevX.reset();
    DevH.reset();
    delayed_.reset();
    DevFull.reset();
    if (M_ != nullptr) M_->Release();
  }
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;

  // The restart loop. On success the iterate is in `solution` (rows values) and the result is 0
  // when the tolerance was met, 1 when the cycles ran out.
  int Run(S* solution);

 private:
  // How a cycle ended.
  struct CycleEnd {
    std::int64_t k;  // basis vectors to update with
    bool claimed;    // the estimate met the tolerance
    bool stepsOut;   // the last of maxSteps steps was taken
  };

  S& Hess(std::int64_t r, std::int64_t c) { return lsq_.H(r, c); }
  S* V(std::int64_t j) const { return DevV.at(j * rows_); }

  // The device vector `local` (rows) gathered in full on the device; alone, `local` itself.
  const S* Gathered(const S* local);
  // Whether products need the gathered vector: with a partition, unless the operator exchanges
  // what it needs itself.
  bool Gathers() const { return part_ != nullptr && !A_.TakesOwnRows(); }

  void Up(std::int64_t n, const S* host, S* device) {
    all_.Guard([&] { Upload(static_cast<int>(n), host, device); });
  }
  void Down(std::int64_t n, const S* device, S* host) {
    all_.Guard([&] { Download(static_cast<int>(n), device, host); });
  }
  void CheckMemory();
  void Allocate();

  // y := alpha*A*x + beta*y for the device vector x of the own rows (gathered first when the
  // operator needs the whole vector), counted and timed in the report.
  void Product(S alpha, const S* x, S beta, S* y);
  // z := M^-1 * v; without a preconditioner a copy.
  void Precondition(const S* v, S* z);
  // ||v|| over all processes.
  double Norm(const S* v);
  // DevB := b - A*x for the current x.
  void Residual();
  // ||b - A*x|| / ||b|| for the current x, leaving r = b - A*x in DevB.
  double TrueResidual();
  bool Meets(double relative, const char* where) const { return rule_->Meets(relative, where); }
  // One cycle from the residual r = b - A*x of norm beta in DevB: the Arnoldi steps up to m or
  // until the estimate claims convergence, the space is exhausted or the steps run out.
  CycleEnd Cycle(double beta);
  // w := A * M^-1 * v_j; one Arnoldi step j; returns true when w vanished (breakdown: no v_{j+1}).
  bool ArnoldiStep(std::int64_t j);
  // Makes w orthogonal to v_0 .. v_j and writes its coefficients into h(0:j, j), by the variant
  // the settings chose: the one place where the variants are told apart.
  void Orthogonalize(std::int64_t j) {
    switch (settings_.ortho) {
      case Orthogonalization::ModifiedGramSchmidt: return ModifiedGramSchmidt(j);
      case Orthogonalization::ClassicalTwice: return ClassicalTwice(j);
      // the delayed variant applies A itself, a step ahead: its whole step is ArnoldiStep's first
      // branch (dcgs2.h), and it never comes here
      case Orthogonalization::DelayedClassicalTwice: return;
    }
  }
  // The variants, one function each.
  void ModifiedGramSchmidt(std::int64_t j);
  void ClassicalTwice(std::int64_t j);
  // Rotates column j and G (hessenberg.h); returns the relative residual estimate |G[j+1]| / ||b||.
  double Rotate(std::int64_t j) {
    return CheckedDiv(lsq_.Rotate(j), bnorm_, "GMRES: residual estimate");
  }
  void Monitor(std::int64_t j, double estimate);
  // Whether every step computes the preconditioned residual norm of its iterate.
  bool PreconditionedResidual() const { return settings_.preconditionedResidual && M_ != nullptr; }
  // ||M^-1 * r_j|| / ||b|| for the residual r_j of step j's iterate (uses DevH, DevVk and DevVj).
  double PreconditionedNorm(std::int64_t j);
  // The cycle monitor with the iterate after the update of a cycle of `steps` steps, downloaded
  // into `host` (rows values).
  void CycleMonitor(std::int64_t steps, S* host);
  // x := x + M^-1 * V(:, 0..k-1) * y with R*y = G[0 .. k-1], or with the columns before the
  // first zero on R's diagonal when they reduce the residual. Returns k then; when they do not,
  // raises with SingularTriangle::Throw, and with ReturnBest leaves x, returns 0 (the solve ends)
  // and puts the reason in singular_.
  std::int64_t Update(std::int64_t k);
  // Downloads x into solution and checks that it is finite (a failure waits for the next
  // collective).
  void DownloadX(S* solution);
  // Ends the solve without a claim: the rule settles x and writes the report.
  int Finish(S* solution, double trueResidual, GmresStop stop) {
    DownloadX(solution);
    rule_->Settle(solution);
    return rule_->Finish(stop, trueResidual, singular_);
  }
  // The true residual met the tolerance: returns the end of the solve when the rule's verdict ends
  // it, or -1 to go on (the claim is refused).
  int Claim(S* solution, double trueResidual);

  OperatorOf<S>& A_;
  PreconditionerOf<S>* M_;
  const std::int64_t rows_;  // own rows
  const int ld_;             // leading dimension of the basis on the device: rows, at least 1
  const std::int64_t n_;     // the order
  const std::int64_t m_;     // restart length
  bool zeroStart_ = false;   // x0 = 0 alone: r = b without a product
  const GmresSettings& settings_;
  const S* b_;
  GmresReport* report_;
  Partition* part_;
  Collectives all_;  // the failure protocol of the collectives
  std::unique_ptr<StoppingRuleOf<S>> rule_;
  double bnorm_ = 0.0;
  int cycle_ = 0;
  int steps_ = 0;
  double lastEstimate_ = 0.0;
  std::string singular_;  // a zero on R's diagonal, for the report

  HessenbergLsq<S> lsq_;  // H, G and the rotations of the cycle
  ZeroArrayOf<S> H_;
  std::vector<S> mine_, full_;  // the own block and the gathered vector on the host (with a partition)
  DeviceBufferOf<S> DevB, DevV, DevVj, DevVk, DevW, DevX, DevH, DevFull;
  // The delayed variant (dcgs2.h), and what it asks of this solve.
  struct Services;
  std::optional<DelayedClassicalTwiceOf<S>> delayed_;
};

template <class S>
Solver<S>::Solver(OperatorOf<S>& A, PreconditionerOf<S>* M, const S* b, const S* x, const GmresSettings& settings,
                  GmresReport* report, Partition* part)
    : A_(A),
      M_(M),
      rows_(A.Rows()),
      ld_(static_cast<int>(std::max<std::int64_t>(A.Rows(), 1))),
      n_(A.Cols()),
      m_(settings.restart.value_or(A.Cols())),
      settings_(settings),
      b_(b),
      report_(report),
      part_(part),
      all_(part),
      rule_(MakeStoppingRule(settings, A, b, A.Cols(), all_, report)),
      lsq_(m_),
      H_(static_cast<std::size_t>(m_) + 1) {
  CheckMemory();
  if (!all_.Failed()) Allocate();
  if (!all_.Failed()) {
    all_.Guard([&] { A_.Upload(); });
    Up(rows_, b, DevB.at());
    Up(rows_, x, DevX.at());
  }
  if (M_ != nullptr && !all_.Failed()) all_.Guard([&] { M_->Setup(); });
  if (settings.startFromMb && !all_.Failed()) {
    // x0 = M^-1 * b
    Precondition(DevB.at(), DevX.at());
  }
  // Alone, a zero start makes the first residual b itself (the processes of a partition would
  // have to agree on it first, and compute it instead).
  zeroStart_ = part_ == nullptr && !settings.startFromMb &&
               std::all_of(x, x + rows_, [](const S& v) { return v == S(0.0); });
  // the collective that ends the set-up
  rule_->Setup();
}

template <class S>
void Solver<S>::CheckMemory() {
  // Whether the device can hold the solve is known before anything is allocated.
  const GmresMemory need = GmresDeviceBytes(A_.DeviceBytes(), M_ != nullptr ? M_->DeviceBytes() : 0, rows_, n_, m_,
                                            Gathers(), static_cast<int>(sizeof(S)));
  const DeviceMemory have = QueryDeviceMemory();
  if (have.known() && need.total() > have.free) {
    // The host device's memory is the host's own.
    const bool host = CurrentDevice() == DeviceKind::Host;
    all_.Fail(DeviceMemoryError(
        std::string(host ? "host device: " : "") + "GMRES needs " + Bytes(need.total()) +
            (host ? " of host memory" : " of device memory") + " (A " + Bytes(need.matrix) +
            (need.preconditioner != 0 ? ", preconditioner " + Bytes(need.preconditioner) : std::string()) +
            ", basis of " + std::to_string(m_ + 1) + " vectors " + Bytes(need.basis) + ", work " + Bytes(need.work) +
            "); " + (host ? "the host has " : "the device has ") + Bytes(have.free) +
            " free; a smaller restart length m needs less",
        need.total()));
  }
}

template <class S>
void Solver<S>::Allocate() {
  try {
    A_.Allocate();
    DevB = DeviceBufferOf<S>(rows_);
    DevV = DeviceBufferOf<S>(rows_ * (m_ + 1));
    DevVj = DeviceBufferOf<S>(rows_);
    DevVk = DeviceBufferOf<S>(rows_);
    DevW = DeviceBufferOf<S>(rows_);
    DevX = DeviceBufferOf<S>(rows_);
    if (settings_.ortho == Orthogonalization::ClassicalTwice || PreconditionedResidual()) {
      DevH = DeviceBufferOf<S>(m_ + 1);
    }
    if (settings_.ortho == Orthogonalization::DelayedClassicalTwice) {
      delayed_.emplace(rows_, ld_, m_, DevV.at());
      // the preconditioned residual of the last step reads v_m, which the cycle's update does not
      if (PreconditionedResidual()) delayed_->FormLastVector();
    }
    if (Gathers()) {
      DevFull = DeviceBufferOf<S>(n_);
      mine_.resize(static_cast<std::size_t>(rows_));
      full_.resize(static_cast<std::size_t>(n_));
    }
  } catch (const DeviceMemoryError& e) {
    all_.Fail(e);  // kept as what it is, not sliced to a DeviceError
  } catch (const DeviceError& e) {
    all_.Fail(e);
  }
}

template <class S>
const S* Solver<S>::Gathered(const S* local) {
  if (part_ == nullptr) return local;
  if (!all_.Failed()) Down(rows_, local, mine_.data());
  for (std::size_t i = 0; i < mine_.size() && !all_.Failed(); ++i) all_.Own(mine_[i], "GMRES: vector to gather (own rows)");
  all_.Gather(mine_.data(), full_.data());
  Up(n_, full_.data(), DevFull.at());
  return DevFull.at();
}

template <class S>
void Solver<S>::Product(S alpha, const S* x, S beta, S* y) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  const double exchange0 = part_ != nullptr ? part_->exchangeSeconds : 0.0;
  if (Gathers() || part_ == nullptr) {
    const S* full = Gathered(x);
    all_.Guard([&] { A_.Apply(alpha, full, beta, y); });
  } else if (all_.Failed()) {
    // a process that failed still takes its part in the exchange, so that no neighbour waits
    A_.Exchange();
  } else {
    all_.Guard([&] { A_.Apply(alpha, x, beta, y); });
  }
  if (report_ != nullptr) {
    ++report_->products;
    const double exchange = part_ != nullptr ? part_->exchangeSeconds - exchange0 : 0.0;
    report_->productSeconds += std::chrono::duration<double>(Clock::now() - t0).count() - exchange;
  }
}

template <class S>
void Solver<S>::Precondition(const S* v, S* z) {
  if (M_ != nullptr) {
    all_.Guard([&] { M_->Apply(v, z); });
    if (report_ != nullptr) ++report_->preconditionerApplies;
    return;
  }
  all_.Guard([&] { Blas::Copy(static_cast<int>(rows_), v, 1, z, 1); });
}

template <class S>
double Solver<S>::Norm(const S* v) {
  double nrm = 0.0;
  all_.Guard([&] { nrm = Blas::Nrm2(static_cast<int>(rows_), v, 1); });
  if (part_ == nullptr) return nrm;
  all_.Own(nrm, "GMRES: norm of the own rows");
  // ||v||^2 summed over the blocks, scaled
  ScaledSquares sq = ScaledSquares::Of(all_.Failed() ? 0.0 : nrm);
  all_.SumSquares(&sq, 1);
  return sq.Norm();
}

template <class S>
void Solver<S>::Residual() {
  // r = b - A*x
  Product(S(-1.0), DevX.at(), S(1.0), DevB.at());
}

template <class S>
double Solver<S>::TrueResidual() {
  // r = b - A*x for the current x; ||r|| / ||b||
  Up(rows_, b_, DevB.at());
  Residual();
  return CheckedDiv(CheckedFinite(Norm(DevB.at()), "GMRES: residual norm out of range"), bnorm_,
                    "GMRES: true residual");
}

// The solve as the delayed variant sees it: its product, checks, transfers and sums, the sums
// under the same failure protocol as classical Gram-Schmidt's passes.
template <class S>
struct Solver<S>::Services final : ArnoldiServicesOf<S> {
  Solver& s;
  explicit Services(Solver& solver) : s(solver) {}
  void Apply(const S* v, S* w) override {
    // z = M^-1 * v; w = A*z
    s.Precondition(v, s.DevVj.at());
    s.Product(S(1.0), s.DevVj.at(), S(0.0), w);
  }
  void Guard(const std::function<void()>& calls) override { s.all_.Guard(calls); }
  void Up(std::int64_t n, const S* host, S* device) override { s.Up(n, host, device); }
  void Down(std::int64_t n, const S* device, S* host) override { s.Down(n, device, host); }
  double Norm(const S* v) override { return s.Norm(v); }
  void Sum(S* values, int count) override {
    if (s.part_ == nullptr) return;
    for (int i = 0; i < count && s.rows_ > 0; ++i) s.all_.Own(values[i], "GMRES: Arnoldi coefficients of the own rows");
    if (s.all_.Failed() || s.rows_ == 0) std::fill(values, values + count, S(0.0));
    s.all_.Sum(values, count);
  }
};

template <class S>
bool Solver<S>::ArnoldiStep(std::int64_t j) {
  if (delayed_) {
    Services services(*this);
    return delayed_->Step(j, lsq_.Column(j), services);
  }
  const int r = static_cast<int>(rows_);
  // z = M^-1 * v_j (a copy of v_j without a preconditioner); w = A*z
  Precondition(V(j), DevVj.at());
  Product(S(1.0), DevVj.at(), S(0.0), DevW.at());

  // h(0:j, j) = V(:, 0:j)^H * w; w = w - V(:, 0:j) * h(0:j, j)
  Orthogonalize(j);

  // h(j+1,j) = ||w||; v_{j+1} = w / h(j+1,j)
  Hess(j + 1, j) = Norm(DevW.at());
  // A product beyond the double range leaves infinities in the column, and a rotation of them
  // would read as convergence.
  for (std::int64_t k = 0; k <= j + 1; ++k) CheckedScalar(Hess(k, j), "GMRES: Arnoldi step (A*v out of range)");
  const double norm = std::real(Hess(j + 1, j));
  if (norm == 0.0) return true;
  const double scale = CheckedDiv(1.0, norm, "GMRES: normalising the Arnoldi vector");
  all_.Guard([&] { Blas::ScalReal(r, scale, DevW.at(), 1); });
  all_.Guard([&] { Blas::Copy(r, DevW.at(), 1, V(j + 1), 1); });
  return false;
}

template <class S>
void Solver<S>::ModifiedGramSchmidt(std::int64_t j) {
  const int r = static_cast<int>(rows_);
  // h(k,j) = v_k^H w ; w = w - h(k,j) * v_k, for k = 0 .. j
  for (std::int64_t k = 0; k <= j; ++k) {
    all_.Guard([&] { Blas::Copy(r, V(k), 1, DevVk.at(), 1); });
    S h = S(0.0);
    all_.Guard([&] { h = Blas::Dot(r, DevVk.at(), 1, DevW.at(), 1); });
    all_.Own(h, "GMRES: Arnoldi coefficient of the own rows");
    if (all_.Failed()) h = S(0.0);
    all_.Sum(&h, 1);
    Hess(k, j) = h;
    all_.Guard([&] { Blas::Scal(r, -h, DevVk.at(), 1); });
    all_.Guard([&] { Blas::Axpy(r, S(1.0), DevVk.at(), 1, DevW.at(), 1); });
  }
}

template <class S>
void Solver<S>::ClassicalTwice(std::int64_t j) {
  const int r = static_cast<int>(rows_);
  const int k = static_cast<int>(j + 1);
  for (std::int64_t i = 0; i <= j; ++i) Hess(i, j) = S(0.0);
  for (int pass = 0; pass < 2; ++pass) {
    // h = V(:, 0:j)^H * w
    all_.Guard([&] { Blas::Gemv(Adjoint(S{}), r, k, S(1.0), DevV.at(), ld_, DevW.at(), 1, S(0.0), DevH.at(), 1); });
    Down(k, DevH.at(), H_.get());
    if (part_ != nullptr) {
      for (int i = 0; i < k && rows_ > 0; ++i) {
        all_.Own(H_[static_cast<std::size_t>(i)], "GMRES: Arnoldi coefficients of the own rows");
      }
      // a process without rows, or one that failed, adds nothing
      if (all_.Failed() || rows_ == 0) std::fill(H_.get(), H_.get() + k, S(0.0));
      all_.Sum(H_.get(), k);  // one reduction for the whole pass
      Up(k, H_.get(), DevH.at());
    }
    // w = w - V(:, 0:j) * h
    all_.Guard([&] { Blas::Gemv('N', r, k, S(-1.0), DevV.at(), ld_, DevH.at(), 1, S(1.0), DevW.at(), 1); });
    for (int i = 0; i < k; ++i) Hess(i, j) += H_[static_cast<std::size_t>(i)];
  }
}

template <class S>
double Solver<S>::PreconditionedNorm(std::int64_t j) {
  // The residual of step j's iterate is r_j = V(:, 0:j+1) * Q^H * (0, ..., 0, G[j+1]), Q the
  // product of the rotations 0 .. j: u = Q^H * G[j+1] e_{j+1}, rotating back from the last.
  if (lsq_.G(j + 1) == S(0.0)) return 0.0;  // r_j = 0 (there may be no v_{j+1})
  const std::vector<S> u = lsq_.ResidualCoefficients(j);
  // u[j+1] is exactly 0 when step j wrote no v_{j+1} (a breakdown), and that column is left out.
  const int k = static_cast<int>(u.back() == S(0.0) ? j + 1 : j + 2);
  if (!all_.Failed()) {
    Up(k, u.data(), DevH.at());
    // t = V(:, 0:k-1) * u
    all_.Guard([&] {
      Blas::Gemv('N', static_cast<int>(rows_), k, S(1.0), DevV.at(), ld_, DevH.at(), 1, S(0.0), DevVk.at(), 1);
    });
  }
  // z = M^-1 * t
  Precondition(DevVk.at(), DevVj.at());
  return CheckedDiv(CheckedFinite(Norm(DevVj.at()), "GMRES: preconditioned residual out of range"), bnorm_,
                    "GMRES: preconditioned residual");
}

template <class S>
void Solver<S>::Monitor(std::int64_t j, double estimate) {
  // (a collective with a partition: taken on every process, with a monitor or without)
  const double preconditioned = !settings_.preconditionedResidual ? std::numeric_limits<double>::quiet_NaN()
                                : M_ != nullptr                  ? PreconditionedNorm(j)
                                                                 : estimate;
  if (!settings_.monitor) return;
  GmresProgress progress{cycle_, static_cast<int>(j + 1), steps_, estimate, preconditioned};
  if (part_ == nullptr) {
    settings_.monitor(progress);
    return;
  }
  try {
    settings_.monitor(progress);
  } catch (const std::exception& e) {
    all_.Fail(std::runtime_error(e.what()));
  }
}

template <class S>
typename Solver<S>::CycleEnd Solver<S>::Cycle(double beta) {
  // v_0 = r / beta
  const double scale = CheckedDiv(1.0, beta, "GMRES: normalising the residual");
  all_.Guard([&] { Blas::ScalReal(static_cast<int>(rows_), scale, DevB.at(), 1); });
  all_.Guard([&] { Blas::Copy(static_cast<int>(rows_), DevB.at(), 1, V(0), 1); });
  lsq_.G(0) = S(beta);

  for (std::int64_t j = 0; j < m_; ++j) {
    const bool breakdown = ArnoldiStep(j);
    const double estimate = Rotate(j);
    ++steps_;
    if (report_ != nullptr) {
      ++report_->steps;
      report_->estimates.push_back(estimate);
    }
    lastEstimate_ = estimate;
    Monitor(j, estimate);
    const bool claimed = Meets(estimate, "GMRES: convergence test");
    const bool stepsOut = settings_.maxSteps > 0 && steps_ >= settings_.maxSteps;
    if (claimed || stepsOut) return {j + 1, claimed, stepsOut};
    // The Krylov space is exhausted, or the step was singular (R(j,j) = 0): update and restart.
    if (breakdown || Hess(j, j) == S(0.0)) return {j + 1, false, false};
  }
  return {m_, false, false};
}

template <class S>
void Solver<S>::CycleMonitor(std::int64_t steps, S* host) {
  const auto& monitor = CycleMonitorOf(settings_, S{});
  if (!monitor) return;
  if (!all_.Failed()) Down(rows_, DevX.at(), host);
  const GmresProgress progress{cycle_, static_cast<int>(steps), steps_, lastEstimate_};
  if (part_ == nullptr) {
    monitor(host, progress);
    return;
  }
  if (all_.Failed()) return;
  try {
    monitor(host, progress);
  } catch (const std::exception& e) {
    all_.Fail(std::runtime_error(e.what()));
  }
}

template <class S>
std::int64_t Solver<S>::Update(std::int64_t k) {
  // A zero on R's diagonal (Rotate sets one at the rounding level of its column) makes the small
  // least-squares problem singular: the triangular solve would hand back infinities or rounding
  // as a solution. It stands in the cycle's last column (the cycle ends there): the columns
  // before it are those of the steps that were well defined, and R and G restricted to them give
  // their minimiser, whose residual estimate is ||G[c .. k]|| of ||G|| = beta. When that is
  // smaller than beta the update uses them and the next cycle starts from there (a space lost to
  // rounding is built again from the new residual); otherwise the solve ends here, x as the
  // cycle found it (an update would add rounding only).
  const std::int64_t full = k;
  for (std::int64_t c = 0; c < full; ++c) {
    if (Hess(c, c) != S(0.0)) continue;
    const double beta = lsq_.GNorm(0, full), rest = lsq_.GNorm(c, full);
    k = c;
    if (rest < (1.0 - std::sqrt(std::numeric_limits<double>::epsilon())) * beta) break;
    const std::string where = "R[" + std::to_string(c) + ", " + std::to_string(c) + "] = 0";
    if (settings_.onSingularTriangle == SingularTriangle::Throw) {
      throw FloatingPointError(FpErrorKind::DivisionByZero, "GMRES update: singular triangle (" + where + ")");
    }
    singular_ = "singular triangle: " + where + " at step " + std::to_string(full) + " of cycle " +
                std::to_string(cycle_) + (M_ != nullptr ? " (A*M^-1" : " (A") +
                " is singular on the Krylov space, and " +
                (c == 0 ? std::string("no step reduces") : "the steps before it do not reduce") +
                " the residual); x is the iterate the cycle started from";
    return 0;
  }
  if (k == 0) return full;
  ZeroArrayOf<S> R(static_cast<std::size_t>(k) * static_cast<std::size_t>(k));
  lsq_.Triangle(k, R.get());
  DeviceBufferOf<S> DevY, DevR;  // allocated below, where a failure waits for the next collective
  try {
    DevY = DeviceBufferOf<S>(k);
    DevR = DeviceBufferOf<S>(k * k);
  } catch (const DeviceMemoryError& e) {
    all_.Fail(e);
  }
  if (!all_.Failed()) {
    Up(k, lsq_.GData(), DevY.at());
    Up(k * k, R.get(), DevR.at());
    // y = R^-1 * G(0:k-1)
    all_.Guard([&] { Blas::Trsv('U', 'N', 'N', static_cast<int>(k), DevR.at(), static_cast<int>(k), DevY.at(), 1); });
  }
  if (!all_.Failed() && M_ == nullptr) {
    // x = x + V(:, 0:k-1) * y
    all_.Guard([&] {
      Blas::Gemv('N', static_cast<int>(rows_), static_cast<int>(k), S(1.0), DevV.at(), ld_, DevY.at(), 1, S(1.0),
                 DevX.at(), 1);
    });
  } else if (!all_.Failed()) {
    // t = V(:, 0:k-1) * y; z = M^-1 * t; x = x + z
    all_.Guard([&] {
      Blas::Gemv('N', static_cast<int>(rows_), static_cast<int>(k), S(1.0), DevV.at(), ld_, DevY.at(), 1, S(0.0),
                 DevVk.at(), 1);
    });
    Precondition(DevVk.at(), DevVj.at());
    all_.Guard([&] { Blas::Axpy(static_cast<int>(rows_), S(1.0), DevVj.at(), 1, DevX.at(), 1); });
  }
  DevY.reset();
  DevR.reset();
  return full;
}

template <class S>
void Solver<S>::DownloadX(S* solution) {
  Down(rows_, DevX.at(), solution);
  // An update can leave the double range (a nearly singular triangle): no infinity or NaN is
  // ever handed back as a solution.
  try {
    if (!all_.Failed()) {
      // both parts of a complex value
      for (std::int64_t i = 0; i < rows_; ++i) CheckedScalar(solution[i], "GMRES: solution out of range");
    }
  } catch (const FloatingPointError& e) {
    all_.Fail(e);
  }
}

template <class S>
int Solver<S>::Claim(S* solution, double trueResidual) {
  DownloadX(solution);
  const bool stepsOut = settings_.maxSteps > 0 && steps_ >= settings_.maxSteps;
  const std::optional<GmresStop> stop = rule_->Claim(solution, trueResidual, cycle_ >= settings_.maxCycles || stepsOut);
  return stop ? rule_->Finish(*stop, trueResidual, singular_) : -1;
}

template <class S>
int Solver<S>::Run(S* solution) {
  bnorm_ = Norm(DevB.at());
  if (bnorm_ == 0.0) {
    // A*x = 0 is solved by x = 0.
    std::fill(solution, solution + rows_, S(0.0));
    if (report_ != nullptr) {
      report_->converged = true;
      report_->residualBound = 0.0;
    }
    return 0;
  }
  rule_->Begin(bnorm_);
  // r = b - A*x (DevB holds b, which is r for x = 0)
  if (!zeroStart_) Residual();
  const double initial = CheckedDiv(Norm(DevB.at()), bnorm_, "GMRES: initial residual");
  if (report_ != nullptr) report_->initialResidual = initial;
  if (Meets(initial, "GMRES: initial test")) {
    if (const int end = Claim(solution, initial); end >= 0) return end;
  }

  // DevB holds r = b - A*x of the current x at the first cycle and after a refused claim, and
  // the cycle starts from it instead of computing it again.
  bool haveResidual = true;
  double lastTrue = initial;
  for (cycle_ = 1; cycle_ <= settings_.maxCycles; ++cycle_) {
    if (report_ != nullptr) report_->cycles = cycle_;
    if (!haveResidual) {
      // r = b - A*x
      Up(rows_, b_, DevB.at());
      Residual();
    }
    // beta = ||r||
    const double beta = CheckedFinite(Norm(DevB.at()), "GMRES: residual norm out of range");
    lastTrue = CheckedDiv(beta, bnorm_, "GMRES: cycle residual");
    if (cycle_ > 1 && !haveResidual && report_ != nullptr) report_->cycleResiduals.push_back(lastTrue);
    haveResidual = false;
    if (Meets(lastTrue, "GMRES: cycle start test")) {
      if (const int end = Claim(solution, lastTrue); end >= 0) return end;
    }

    if (settings_.cycleStart) all_.Guard([&] { settings_.cycleStart(cycle_, lastTrue); });
    const CycleEnd end = Cycle(beta);
    if (settings_.orthogonalityMonitor) {
      Services services(*this);
      const double loss = OrthogonalityLoss<S>(DevV.at(), rows_, ld_, end.k, services);
      const GmresProgress progress{cycle_, static_cast<int>(end.k), steps_, lastEstimate_};
      all_.Guard([&] { settings_.orthogonalityMonitor(loss, progress); });
    }
    const std::int64_t used = Update(end.k);
    CycleMonitor(end.k, solution);
    if (used < end.k || end.claimed || end.stepsOut) {
      // The estimate drifts from the truth when the basis loses orthogonality (near a breakdown,
      // on ill-conditioned systems): a claim stands only when the true residual confirms it.
      lastTrue = TrueResidual();
      if (report_ != nullptr) report_->cycleResiduals.push_back(lastTrue);
      if (Meets(lastTrue, "GMRES: convergence check")) {
        if (const int end = Claim(solution, lastTrue); end >= 0) return end;
        haveResidual = true;
        continue;
      }
      if (used < end.k) return Finish(solution, lastTrue, GmresStop::SingularTriangle);
      if (end.claimed && report_ != nullptr) ++report_->refused;
      if (end.stepsOut) return Finish(solution, lastTrue, GmresStop::StepsRanOut);
      haveResidual = true;
    }
  }
  // The cycles ran out: the true residual of the returned x decides.
  if (!haveResidual) {
    lastTrue = TrueResidual();
    if (report_ != nullptr) report_->cycleResiduals.push_back(lastTrue);
  }
  if (!Meets(lastTrue, "GMRES: final test")) return Finish(solution, lastTrue, GmresStop::CyclesRanOut);
  return Claim(solution, lastTrue);  // the last: it ends the solve
}

// The solve after the checks of the entry points: `bad` is the first broken precondition found
// by the caller ("" when none).
template <class S>
int CheckedGmres(OperatorOf<S>& A, const S* b, S* x, const GmresSettings& settings, GmresReport* report,
                 Partition* partition, PreconditionerOf<S>* M, std::string bad) {
  const std::int64_t n = A.Cols();
  const std::int64_t rows = partition != nullptr ? partition->RowCount() : n;
  const bool sizesBad = A.Rows() != rows || n < 0 || (partition != nullptr && partition->Order() != n) ||
                        n > std::numeric_limits<int>::max();
  if (bad.empty() && sizesBad) {
    bad = "Gmres: A must be " + std::string(partition ? "the own rows x n" : "n x n") + "; A is " +
          std::to_string(A.Rows()) + " x " + std::to_string(n) +
          (partition ? ", own rows " + std::to_string(rows) : std::string());
  } else if (bad.empty()) {
    try {
      CheckSettings(settings, n);
    } catch (const std::invalid_argument& e) {
      bad = e.what();
    }
  }
  const CommCounters comm0 = partition ? static_cast<const CommCounters&>(*partition) : CommCounters{};
  if (partition != nullptr) {
    // Sizes and settings may be wrong on one process only: all agree on them first, so that none
    // is left waiting in a collective of the solve.
    const CollectiveStatus st = partition->Sum(nullptr, 0, bad.empty() ? 0 : kFailureInput);
    if (st.failed() && bad.empty()) throw PeerFailure(st.failedRank, st.code);
  }
  if (!bad.empty()) throw std::invalid_argument(bad);
  if (report != nullptr) {
    *report = GmresReport{};
    report->restart = settings.restart.value_or(n);
    report->ortho = settings.ortho;
    report->operatorKind = A.Kind();
    if (M != nullptr) report->preconditioner = M->Name();
  }
  if (n == 0) {
    if (report != nullptr) report->converged = true;
    return 0;
  }
  DeviceLock lock(DeviceMutex());
  const CallBudget start = ThreadCallBudget();
  // The solution lands in a copy first, so that x is untouched when anything fails.
  std::vector<S> solution(static_cast<std::size_t>(rows));
  int result = 0;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  Clock::time_point t1;
  {
    std::optional<Solver<S>> solver;
    try {
      solver.emplace(A, M, b, x, settings, report, partition);
    } catch (...) {
      // A set-up that failed never reaches the solver's destructor: what the operator and the
      // preconditioner hold is released here.
      A.Release();
      if (M != nullptr) M->Release();
      throw;
    }
    t1 = Clock::now();
    result = solver->Run(solution.data());
  }
  std::copy(solution.begin(), solution.end(), x);
  if (report != nullptr) {
    report->setupSeconds = std::chrono::duration<double>(t1 - t0).count();
    report->solveSeconds = std::chrono::duration<double>(Clock::now() - t1).count();
    report->budget = ThreadCallBudget() - start;
    if (partition != nullptr) static_cast<CommCounters&>(*report) = *partition - comm0;
  }
  return result;
}

}  // namespace

int Gmres(Operator& A, const double* b, double* x, const GmresSettings& settings, GmresReport* report,
          Partition* partition, Preconditioner* M) {
  return CheckedGmres(A, b, x, settings, report, partition, M, "");
}

int Gmres(Operator& A, const double* b, double* x, const GmresSettings& settings, GmresReport* report,
          Preconditioner* M) {
  return CheckedGmres(A, b, x, settings, report, nullptr, M, "");
}

int Gmres(ComplexOperator& A, const Complex* b, Complex* x, const GmresSettings& settings, GmresReport* report,
          Partition* partition, ComplexPreconditioner* M) {
  return CheckedGmres(A, b, x, settings, report, partition, M, "");
}

int Gmres(ComplexOperator& A, const Complex* b, Complex* x, const GmresSettings& settings, GmresReport* report,
          ComplexPreconditioner* M) {
  return CheckedGmres(A, b, x, settings, report, nullptr, M, "");
}

namespace {
// The solve of a dense matrix in host memory, real or complex: the view is checked here, the rest
// at the common entry.
template <class S>
int DenseGmres(const MatrixViewOf<S>& A, const S* b, S* x, const GmresSettings& settings, GmresReport* report,
               Partition* partition) {
  const std::int64_t rows = partition != nullptr ? partition->RowCount() : A.cols;
  std::string bad;
  if (A.rows != rows || A.cols < 0 || A.ld < std::max<std::int64_t>(A.StoredRows(), 1) ||
      (A.rows > 0 && A.data == nullptr)) {
    bad = "Gmres: A must be " + std::string(partition ? "the own rows x n" : "n x n") + " with ld >= its " +
          (A.transposed ? "columns (row-major)" : "rows") + "; A is " +
          std::to_string(A.rows) + " x " + std::to_string(A.cols) + " (ld " + std::to_string(A.ld) + ")" +
          (partition ? ", own rows " + std::to_string(rows) : std::string());
  }
  DenseOperatorOf<S> op(A);
  return CheckedGmres<S>(op, b, x, settings, report, partition, nullptr, bad);
}
}  // namespace

int Gmres(const MatrixView& A, const double* b, double* x, const GmresSettings& settings, GmresReport* report) {
  return DenseGmres(A, b, x, settings, report, nullptr);
}

int Gmres(const MatrixView& A, const double* b, double* x, const GmresSettings& settings, GmresReport* report,
          Partition* partition) {
  return DenseGmres(A, b, x, settings, report, partition);
}

int Gmres(const ComplexMatrixView& A, const Complex* b, Complex* x, const GmresSettings& settings,
          GmresReport* report) {
  return DenseGmres(A, b, x, settings, report, nullptr);
}

int Gmres(const TMtx& A, const TVec& b, TVec& x, GmresReport* report, const GmresSettings& settings) {
  const int n = b.Count;
  if (A.Rows != n || std::int64_t{A.Count} != std::int64_t{n} * n || x.Count < n) {
    throw std::invalid_argument("Gmres: A must be n x n and x hold at least n = b.Count values; A has " +
                                std::to_string(A.Rows) + " rows and " + std::to_string(A.Count) +
                                " elements, b has " + std::to_string(b.Count) + ", x has " + std::to_string(x.Count));
  }
  return Gmres(MatrixView{A.Values.data(), n, n, std::max(n, 1)}, b.Values.data(), x.Values.data(), settings, report);
}

int TMtx::Gmres(const TVec& b, TVec& x) const { return gpugmres::Gmres(*this, b, x, nullptr); }

}  // namespace gpugmres
