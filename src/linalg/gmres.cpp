// Restarted GMRES on the device.
//
// A cycle builds an orthonormal Krylov basis v_0 ... v_j of up to n+1 vectors by the Arnoldi
// process with modified Gram-Schmidt, brings the Hessenberg matrix to upper-triangular form with
// one Givens rotation per step, and reads the residual estimate off the rotated right-hand side
// G after every step. The update solves the small triangle R*y = G[0 .. k-1] and adds V*y to x.
// All work on vectors of length n runs on the device; the host keeps Hess, G, Cs, Sn and R.
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "containers.h"
#include "cublas_wrap.h"
#include "device_buffer.h"
#include "device_error.h"
#include "fp_error.h"
#include "gmres.h"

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

namespace {

// Doubles that start as zeros. Large arrays are a fresh anonymous mapping: its pages are zero
// and cost nothing until touched, so the Hessenberg columns that a solve never reaches take no
// memory and no time (the heap would hand back recycled memory and clear all of it).
class ZeroArray {
 public:
  explicit ZeroArray(std::size_t count) : bytes_(std::max<std::size_t>(count, 1) * sizeof(double)) {
    if (bytes_ >= kMapped) {
      void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      p_ = static_cast<double*>(p);
    } else {
      p_ = static_cast<double*>(std::calloc(bytes_, 1));
      if (p_ == nullptr) throw std::bad_alloc();
    }
  }
  ~ZeroArray() {
    if (bytes_ >= kMapped) {
      munmap(p_, bytes_);
    } else {
      std::free(p_);
    }
  }
  ZeroArray(const ZeroArray&) = delete;
  ZeroArray& operator=(const ZeroArray&) = delete;

  double& operator[](std::size_t i) const { return p_[i]; }
  double* get() const { return p_; }

 private:
  static constexpr std::size_t kMapped = 128 * 1024;
  std::size_t bytes_;
  double* p_ = nullptr;
};

// One solve: the system, the device buffers and the host work arrays of one call.
class Solver {
 public:
  Solver(const TMtx& A, const TVec& b, const TVec& x, GmresReport* report)
      : n_(b.Count),
        b_(b),
        report_(report),
        Hess_(static_cast<std::size_t>(n_) * (n_ + 1)),
        G_(static_cast<std::size_t>(n_) + 1),
        Cs_(static_cast<std::size_t>(n_)),
        Sn_(static_cast<std::size_t>(n_)),
        DevA(A.Count),
        DevB(n_),
        DevV(std::int64_t{n_} * (n_ + 1)),
        DevVj(n_),
        DevVk(n_),
        DevW(n_),
        DevX(n_) {
    Upload(A.Count, A.Values.data(), DevA.at());
    Upload(n_, b.Values.data(), DevB.at());
    Upload(n_, x.Values.data(), DevX.at());
  }

  ~Solver() {
    // release in allocation order
    DevA.reset();
    DevB.reset();
    DevV.reset();
    DevVj.reset();
    DevVk.reset();
    DevW.reset();
    DevX.reset();
  }
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;

  // Runs the solve; on success the iterate is in `solution` (n values) and the result is 0 when
  // the tolerance was met, 1 when the cycles ran out.
  int Run(double* solution);

 private:
  double& Hess(int r, int c) { return Hess_[ColIndex(r, c, n_ + 1)]; }
  double* V(int j) const { return DevV.at(std::int64_t{j} * n_); }

  // ||v|| on the device, with the routine's status checked before the value is used.
  double Norm(const double* v) const {
    const double nrm = Dnrm2(n_, v, 1);
    CheckLastRoutine("cublasDnrm2_v2");
    return nrm;
  }
  // DevB := b - A*x for the current x.
  void Residual();
  // One Arnoldi step j; returns true when w vanished (breakdown: no v_{j+1}).
  bool ArnoldiStep(int j);
  // Rotates column j and G; returns the relative residual estimate |G[j+1]| / ||b||.
  double Rotate(int j);
  // x := x + V(:, 0..k-1) * y with R*y = G[0 .. k-1].
  void Update(int k);
  // ||b - A*x|| / ||b|| for the current x, leaving r = b - A*x in DevB.
  double TrueResidual();
  // Downloads x into solution and checks it; trueResidual is that of this x.
  void Finish(double* solution, double trueResidual);

  const int n_;
  const TVec& b_;
  GmresReport* report_;
  double bnorm_ = 0.0;

  ZeroArray Hess_, G_, Cs_, Sn_;
  DeviceBuffer DevA, DevB, DevV, DevVj, DevVk, DevW, DevX;
};

void Solver::Residual() {
  // r = b - A*x
  Dgemv('n', n_, n_, -1.0, DevA.at(), n_, DevX.at(), 1, 1.0, DevB.at(), 1);
  CheckLastRoutine("cublasDgemv_v2");
  if (report_ != nullptr) ++report_->products;
}

bool Solver::ArnoldiStep(int j) {
  // w = A * v_j, on a copy of v_j
  Dcopy(n_, V(j), 1, DevVj.at(), 1);
  CheckLastRoutine("cublasDcopy_v2");
  Dgemv('n', n_, n_, 1.0, DevA.at(), n_, DevVj.at(), 1, 0.0, DevW.at(), 1);
  CheckLastRoutine("cublasDgemv_v2");
  if (report_ != nullptr) ++report_->products;

  // modified Gram-Schmidt: h(k,j) = w . v_k ; w = w - h(k,j) * v_k, for k = 0 .. j
  for (int k = 0; k <= j; ++k) {
    Dcopy(n_, V(k), 1, DevVk.at(), 1);
    CheckLastRoutine("cublasDcopy_v2");
    Hess(k, j) = Ddot(n_, DevW.at(), 1, DevVk.at(), 1);
    CheckLastRoutine("cublasDdot_v2");
    Dscal(n_, -Hess(k, j), DevVk.at(), 1);
    CheckLastRoutine("cublasDscal_v2");
    Daxpy(n_, 1.0, DevVk.at(), 1, DevW.at(), 1);
    CheckLastRoutine("cublasDaxpy_v2");
  }

  // h(j+1,j) = ||w||; v_{j+1} = w / h(j+1,j)
  Hess(j + 1, j) = Norm(DevW.at());
  // A product beyond the double range leaves infinities in the column, and a rotation of them
  // would read as convergence.
  for (int k = 0; k <= j + 1; ++k) CheckedFinite(Hess(k, j), "GMRES: Arnoldi step (A*v out of range)");
  if (Hess(j + 1, j) == 0.0) return true;
  Dscal(n_, CheckedDiv(1.0, Hess(j + 1, j), "GMRES: normalising the Arnoldi vector"), DevW.at(), 1);
  CheckLastRoutine("cublasDscal_v2");
  Dcopy(n_, DevW.at(), 1, V(j + 1), 1);
  CheckLastRoutine("cublasDcopy_v2");
  return false;
}

double Solver::Rotate(int j) {
  // apply the earlier rotations to column j
  for (int k = 0; k < j; ++k) {
    const double h = Hess(k, j);
    const double h1 = Hess(k + 1, j);
    Hess(k, j) = Cs_[k] * h + Sn_[k] * h1;
    Hess(k + 1, j) = -Sn_[k] * h + Cs_[k] * h1;
  }
  // the new rotation zeroes h(j+1,j) and carries G along
  GivensRotation(Sn_[j], Cs_[j], Hess(j, j), Hess(j + 1, j));
  const double g = G_[j];
  G_[j] = Cs_[j] * g;
  G_[j + 1] = -Sn_[j] * g;
  Hess(j, j) = Cs_[j] * Hess(j, j) + Sn_[j] * Hess(j + 1, j);
  Hess(j + 1, j) = 0.0;
  return CheckedDiv(std::fabs(G_[j + 1]), bnorm_, "GMRES: residual estimate");
}

void Solver::Update(int k) {
  // A zero on R's diagonal makes the small least-squares problem singular: refuse it here
  // rather than let the triangular solve hand back infinities as a solution.
  ZeroArray R(static_cast<std::size_t>(k) * k);
  for (int c = 0; c < k; ++c) {
    if (Hess(c, c) == 0.0) {
      throw FloatingPointError(FpErrorKind::DivisionByZero,
                               "GMRES update: singular triangle (R[" + std::to_string(c) + ", " +
                                   std::to_string(c) + "] = 0)");
    }
    for (int r = 0; r <= c; ++r) R[ColIndex(r, c, k)] = Hess(r, c);
  }
  DeviceBuffer DevY(k);
  DeviceBuffer DevR(std::int64_t{k} * k);
  Upload(k, G_.get(), DevY.at());
  Upload(k * k, R.get(), DevR.at());
  // y = R^-1 * G(0:k-1)
  Dtrsv('U', 'N', 'N', k, DevR.at(), k, DevY.at(), 1);
  CheckLastRoutine("cublasDtrsv_v2");
  // x = x + V(:, 0:k-1) * y
  Dgemv('N', n_, k, 1.0, DevV.at(), n_, DevY.at(), 1, 1.0, DevX.at(), 1);
  CheckLastRoutine("cublasDgemv_v2");
  DevY.reset();
  DevR.reset();
}

void Solver::Finish(double* solution, double trueResidual) {
  Download(n_, DevX.at(), solution);
  // An update can leave the double range (a nearly singular triangle): no infinity or NaN is
  // ever handed back as a solution.
  for (int i = 0; i < n_; ++i) CheckedFinite(solution[i], "GMRES: solution out of range");
  if (report_ != nullptr) report_->trueResidual = trueResidual;
}

double Solver::TrueResidual() {
  // r = b - A*x for the current x; ||r|| / ||b||
  Upload(n_, b_.Values.data(), DevB.at());
  Residual();
  return CheckedDiv(CheckedFinite(Norm(DevB.at()), "GMRES: residual norm out of range"), bnorm_,
                    "GMRES: true residual");
}

int Solver::Run(double* solution) {
  bnorm_ = Norm(DevB.at());
  if (bnorm_ == 0.0) {
    // A*x = 0 is solved by x = 0.
    for (int i = 0; i < n_; ++i) solution[i] = 0.0;
    if (report_ != nullptr) report_->converged = true;
    return 0;
  }
  Residual();
  const double initial = CheckedDiv(Norm(DevB.at()), bnorm_, "GMRES: initial residual");
  if (CheckedLess(initial, Tol, "GMRES: initial test")) {
    if (report_ != nullptr) report_->converged = true;
    Finish(solution, initial);
    return 0;
  }

  // After a refused claim DevB already holds r = b - A*x of the current x, and the next cycle
  // starts from it instead of computing it again.
  bool haveResidual = false;
  double lastTrue = initial;
  for (int cycle = 1; cycle <= MaxCycles; ++cycle) {
    if (report_ != nullptr) report_->cycles = cycle;
    if (!haveResidual) {
      // r = b - A*x
      Upload(n_, b_.Values.data(), DevB.at());
      Residual();
    }
    haveResidual = false;
    // beta = ||r||
    const double beta = CheckedFinite(Norm(DevB.at()), "GMRES: residual norm out of range");
    lastTrue = CheckedDiv(beta, bnorm_, "GMRES: cycle residual");
    if (CheckedLess(lastTrue, Tol, "GMRES: cycle start test")) {
      if (report_ != nullptr) report_->converged = true;
      Finish(solution, lastTrue);
      return 0;
    }
    // v_0 = r / beta
    Dscal(n_, CheckedDiv(1.0, beta, "GMRES: normalising the residual"), DevB.at(), 1);
    CheckLastRoutine("cublasDscal_v2");
    Dcopy(n_, DevB.at(), 1, V(0), 1);
    CheckLastRoutine("cublasDcopy_v2");
    G_[0] = beta;

    int k = n_;
    bool claimed = false;
    for (int j = 0; j < n_; ++j) {
      const bool breakdown = ArnoldiStep(j);
      const double estimate = Rotate(j);
      if (report_ != nullptr) {
        ++report_->steps;
        report_->estimates.push_back(estimate);
      }
      if (CheckedLess(estimate, Tol, "GMRES: convergence test")) {
        k = j + 1;
        claimed = true;
        break;
      }
      if (breakdown) {  // the Krylov space is exhausted: update and restart
        k = j + 1;
        break;
      }
    }
    Update(k);
    if (claimed) {
      // The estimate drifts from the truth when the basis loses orthogonality (near a breakdown,
      // on ill-conditioned systems): the claim stands only when the true residual confirms it.
      lastTrue = TrueResidual();
      if (CheckedLess(lastTrue, Tol, "GMRES: convergence check")) {
        if (report_ != nullptr) report_->converged = true;
        Finish(solution, lastTrue);
        return 0;
      }
      if (report_ != nullptr) ++report_->refused;
      haveResidual = true;
    }
  }
  // The cycles ran out: the true residual of the returned x decides.
  if (!haveResidual) lastTrue = TrueResidual();
  const bool met = CheckedLess(lastTrue, Tol, "GMRES: final test");
  if (report_ != nullptr) report_->converged = met;
  Finish(solution, lastTrue);
  return met ? 0 : 1;
}

std::string Sizes(const TMtx& A, const TVec& b, const TVec& x) {
  return "A has " + std::to_string(A.Rows) + " rows and " + std::to_string(A.Count) + " elements, b has " +
         std::to_string(b.Count) + ", x has " + std::to_string(x.Count);
}

}  // namespace

int TMtx::Gmres(const TVec& b, TVec& x, GmresReport* report) const {
  const int n = b.Count;
  if (Rows != n || std::int64_t{Count} != std::int64_t{n} * n || x.Count < n) {
    throw std::invalid_argument("Gmres: A must be n x n and x hold at least n = b.Count values; " +
                                Sizes(*this, b, x));
  }
  if (report != nullptr) *report = GmresReport{};
  if (n == 0) {
    if (report != nullptr) report->converged = true;
    return 0;
  }
  // The solution lands in a copy first, so that x is untouched when anything fails.
  std::vector<double> solution(static_cast<std::size_t>(n));
  int result = 0;
  {
    Solver solver(*this, b, x, report);
    result = solver.Run(solution.data());
  }
  std::copy(solution.begin(), solution.end(), x.Values.begin());
  return result;
}

}  // namespace gpugmres
