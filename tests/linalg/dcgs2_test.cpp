// The delayed classical Gram-Schmidt (dcgs2): its Hessenberg matrix and basis against modified
// Gram-Schmidt's on the host, its orthogonality on a family whose Krylov vectors are nearly
// dependent, its budget per step inside the solver (one round trip, the basis read twice) and its
// steps against modified Gram-Schmidt's on restarted sparse solves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "device/blas.h"
#include "device/device_error.h"
#include "device/host/host_device_faults.h"
#include "linalg/dcgs2.h"
#include "linalg/device_buffer.h"
#include "families/families.h"
#include "linalg/gmres.h"
#include "linalg/operators/csr_operator.h"
#include "linalg/preconditioners/ilu0.h"
#include "linalg/preconditioners/preconditioners.h"
#include "device_fixture.h"
#include "systems.h"

namespace gpugmres {
namespace {

using Dcgs2Test = testing::HostDeviceTest;
using hostdev::Entry;

// A dense n x n system on the device, applied without a preconditioner, alone.
class DenseServices final : public ArnoldiServices {
 public:
  DenseServices(const std::vector<double>& A, int n) : n_(n), A_(static_cast<std::int64_t>(n) * n) {
    Upload(n * n, A.data(), A_.at());
  }
  void Apply(const double* v, double* w) override {
    Dgemv('N', n_, n_, 1.0, A_.at(), n_, v, 1, 0.0, w, 1);
  }
  void Guard(const std::function<void()>& calls) override { calls(); }
  void Up(std::int64_t n, const double* host, double* device) override { Upload(static_cast<int>(n), host, device); }
  void Down(std::int64_t n, const double* device, double* host) override {
    Download(static_cast<int>(n), device, host);
  }
  void Sum(double*, int) override {}
  double Norm(const double* v) override {
    return Dnrm2(n_, v, 1);
  }

 private:
  int n_;
  DeviceBuffer A_;
};

struct Arnoldi {
  std::vector<double> V;  // n x (m+1), column-major
  std::vector<double> H;  // (m+1) x m, column-major
  int steps = 0;          // columns of H filled (fewer than m after a breakdown)
};

double Dot(const double* x, const double* y, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}

// m steps of Arnoldi on the host from v_0 = b / ||b||: modified Gram-Schmidt (passes = 0), or
// classical Gram-Schmidt with 1 or 2 passes.
Arnoldi HostArnoldi(const std::vector<double>& A, const std::vector<double>& b, int n, int m, int passes) {
  Arnoldi r{std::vector<double>(static_cast<std::size_t>(n) * (m + 1)),
            std::vector<double>(static_cast<std::size_t>(m + 1) * m), 0};
  const double beta = std::sqrt(Dot(b.data(), b.data(), n));
  for (int i = 0; i < n; ++i) r.V[i] = b[i] / beta;
  std::vector<double> w(n), h(m + 1);
  for (int j = 0; j < m; ++j) {
    const double* v = &r.V[static_cast<std::size_t>(j) * n];
    std::fill(w.begin(), w.end(), 0.0);
    for (int c = 0; c < n; ++c) {
      for (int i = 0; i < n; ++i) w[i] += A[static_cast<std::size_t>(c) * n + i] * v[c];
    }
    double* col = &r.H[static_cast<std::size_t>(j) * (m + 1)];
    if (passes == 0) {
      for (int k = 0; k <= j; ++k) {
        const double* vk = &r.V[static_cast<std::size_t>(k) * n];
        col[k] = Dot(w.data(), vk, n);
        for (int i = 0; i < n; ++i) w[i] -= col[k] * vk[i];
      }
    } else {
      for (int p = 0; p < passes; ++p) {
        for (int k = 0; k <= j; ++k) h[k] = Dot(w.data(), &r.V[static_cast<std::size_t>(k) * n], n);
        for (int k = 0; k <= j; ++k) {
          for (int i = 0; i < n; ++i) w[i] -= h[k] * r.V[static_cast<std::size_t>(k) * n + i];
          col[k] += h[k];
        }
      }
    }
    col[j + 1] = std::sqrt(Dot(w.data(), w.data(), n));
    r.steps = j + 1;
    if (col[j + 1] == 0.0) break;
    for (int i = 0; i < n; ++i) r.V[static_cast<std::size_t>(j + 1) * n + i] = w[i] / col[j + 1];
  }
  return r;
}

// m steps of the delayed variant on the host device, the basis downloaded after them.
Arnoldi DeviceArnoldi(const std::vector<double>& A, const std::vector<double>& b, int n, int m) {
  Arnoldi r{std::vector<double>(static_cast<std::size_t>(n) * (m + 1), std::nan("")),
            std::vector<double>(static_cast<std::size_t>(m + 1) * m, 0.0), 0};
  DenseServices services(A, n);
  DeviceBuffer V(static_cast<std::int64_t>(n) * (m + 1));
  DelayedClassicalTwice dcgs2(n, n, m, V.at());
  const double beta = std::sqrt(Dot(b.data(), b.data(), n));
  std::vector<double> v0(n);
  for (int i = 0; i < n; ++i) v0[i] = b[i] / beta;
  Upload(n, v0.data(), V.at());
  for (int j = 0; j < m; ++j) {
    const bool breakdown = dcgs2.Step(j, &r.H[static_cast<std::size_t>(j) * (m + 1)], services);
    r.steps = j + 1;
    if (breakdown) break;
  }
  Download(n * (m + 1), V.at(), r.V.data());
  return r;
}

// ||I - V^T V||_F over the first k columns.
double OrthogonalityLoss(const std::vector<double>& V, int n, int k) {
  double sq = 0.0;
  for (int a = 0; a < k; ++a) {
    for (int c = 0; c < k; ++c) {
      const double e = (a == c ? 1.0 : 0.0) - Dot(&V[static_cast<std::size_t>(a) * n], &V[static_cast<std::size_t>(c) * n], n);
      sq += e * e;
    }
  }
  return std::sqrt(sq);
}

// A dense complex n x n system on the device, alone.
class ComplexDenseServices final : public ArnoldiServicesOf<std::complex<double>> {
 public:
  using C = std::complex<double>;
  using Blas = DeviceBlas<C>;
  ComplexDenseServices(const std::vector<C>& A, int n) : n_(n), A_(2 * static_cast<std::int64_t>(n) * n) {
    Up(static_cast<std::int64_t>(n) * n, A.data(), At());
  }
  void Apply(const C* v, C* w) override { Blas::Gemv('N', n_, n_, C(1.0), At(), n_, v, 1, C(0.0), w, 1); }
  void Guard(const std::function<void()>& calls) override { calls(); }
  void Up(std::int64_t n, const C* host, C* device) override {
    if (Blas::SetVector(static_cast<int>(n), host, device) != CUBLAS_STATUS_SUCCESS) throw std::runtime_error("upload");
  }
  void Down(std::int64_t n, const C* device, C* host) override {
    if (Blas::GetVector(static_cast<int>(n), device, host) != CUBLAS_STATUS_SUCCESS) throw std::runtime_error("download");
  }
  void Sum(C*, int) override {}
  double Norm(const C* v) override { return Blas::Nrm2(n_, v, 1); }

 private:
  C* At() const { return reinterpret_cast<C*>(A_.at()); }
  int n_;
  DeviceBuffer A_;
};

// The delayed variant on complex data: the basis it leaves is orthonormal in the Hermitian inner
// product and satisfies A*V_m = V_{m+1}*H, both computed on the host in long double, on a
// non-Hermitian matrix (the passes take the conjugate transpose of the basis: the plain transpose
// breaks both). The library's own measure of the basis agrees.
TEST_F(Dcgs2Test, ComplexBasisIsOrthonormalAndSatisfiesTheArnoldiRelation) {
  using C = std::complex<double>;
  using CL = std::complex<long double>;
  const int n = 12, m = 8;
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::vector<C> A(static_cast<std::size_t>(n) * n), b(n);
  for (C& a : A) a = C(uni(gen), uni(gen));
  for (int i = 0; i < n; ++i) A[static_cast<std::size_t>(i) * n + i] += C(4.0, 1.0);
  for (C& e : b) e = C(uni(gen), uni(gen));
  ComplexDenseServices services(A, n);
  DeviceBuffer V(2 * static_cast<std::int64_t>(n) * (m + 1));
  C* Vd = reinterpret_cast<C*>(V.at());
  DelayedClassicalTwiceOf<C> dcgs2(n, n, m, Vd);
  dcgs2.FormLastVector();
  double beta = 0.0;
  for (const C& e : b) beta = std::hypot(beta, std::abs(e));
  std::vector<C> v0(n);
  for (int i = 0; i < n; ++i) v0[i] = b[i] / beta;
  services.Up(n, v0.data(), Vd);
  std::vector<C> H(static_cast<std::size_t>(m + 1) * m, C(0.0));
  for (int j = 0; j < m; ++j) ASSERT_FALSE(dcgs2.Step(j, &H[static_cast<std::size_t>(j) * (m + 1)], services));
  std::vector<C> Vh(static_cast<std::size_t>(n) * (m + 1));
  services.Down(static_cast<std::int64_t>(n) * (m + 1), Vd, Vh.data());
  auto v = [&](int i, int c) { return CL(Vh[static_cast<std::size_t>(c) * n + i]); };

  long double loss = 0.0L;
  for (int a = 0; a <= m; ++a) {
    for (int c = 0; c <= m; ++c) {
      CL g = 0.0L;
      for (int i = 0; i < n; ++i) g += std::conj(v(i, a)) * v(i, c);
      loss += std::norm((a == c ? CL(1.0L) : CL(0.0L)) - g);
    }
  }
  EXPECT_LT(std::sqrt(loss), 1e-13L);
  for (int c = 0; c < m; ++c) {
    for (int i = 0; i < n; ++i) {
      CL av = 0.0L, vh = 0.0L;
      for (int l = 0; l < n; ++l) av += CL(A[static_cast<std::size_t>(l) * n + i]) * v(l, c);
      for (int l = 0; l <= c + 1; ++l) vh += v(i, l) * CL(H[static_cast<std::size_t>(c) * (m + 1) + l]);
      EXPECT_LT(std::abs(av - vh), 1e-12L) << "column " << c << ", row " << i;
    }
  }
  EXPECT_LT(OrthogonalityLoss(Vd, n, n, m + 1, services), 1e-13);
}

// The same Hessenberg matrix and basis as modified Gram-Schmidt, to rounding, on small systems:
// m < n (the cycle's last step measures the last vector without a product), m = n (the space
// exhausted: a breakdown in the last column), m = 1 (first and last step at once), and a matrix
// whose Krylov space is exhausted after two steps (a breakdown in the middle of a cycle, exact in
// both). Two stable orthogonalizations differ by rounding amplified along the process (about
// tenfold per column here), so column j of H and V is held to ten times the difference between
// classical Gram-Schmidt twice and modified Gram-Schmidt there, and to 1e-14 at least; the basis
// is orthonormal and satisfies A*V_k = V_{k+1}*H to rounding.
TEST_F(Dcgs2Test, HessenbergAndBasisMatchModifiedGramSchmidt) {
  struct Case {
    std::string name;
    std::vector<double> A, b;
    int n, m;
  };
  std::vector<Case> cases;
  for (auto [n, m, seed] : {std::tuple{12, 8, 1}, std::tuple{9, 9, 2}, std::tuple{7, 1, 3}}) {
    // 3I plus a random matrix of norm about 1: a well-conditioned Arnoldi process, where any stable
    // orthogonalization gives H and V to rounding
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> draw(-1.0, 1.0);
    std::vector<double> A(static_cast<std::size_t>(n) * n), b(n);
    for (double& a : A) a = draw(gen) / std::sqrt(n);
    for (int i = 0; i < n; ++i) A[static_cast<std::size_t>(i) * n + i] += 3.0, b[i] = draw(gen);
    cases.push_back({"n=" + std::to_string(n) + " m=" + std::to_string(m), A, b, n, m});
  }
  {
    // A swaps e_0 and e_1: from b = e_0 the space is exhausted after two steps, exactly
    const int n = 5;
    std::vector<double> A(n * n, 0.0);
    A[0 * n + 1] = A[1 * n + 0] = 1.0;
    for (int i = 2; i < n; ++i) A[i * n + i] = i;
    cases.push_back({"exhausted after two steps", A, {1, 0, 0, 0, 0}, n, 4});
  }
  for (const Case& c : cases) {
    const Arnoldi ref = HostArnoldi(c.A, c.b, c.n, c.m, 0);
    const Arnoldi twice = HostArnoldi(c.A, c.b, c.n, c.m, 2);
    const Arnoldi got = DeviceArnoldi(c.A, c.b, c.n, c.m);
    ASSERT_EQ(got.steps, ref.steps) << c.name;
    const int k = ref.steps, n = c.n, ldh = c.m + 1;
    auto h = [&](const Arnoldi& a, int i, int j) { return a.H[static_cast<std::size_t>(j) * ldh + i]; };
    auto v = [&](const Arnoldi& a, int i, int j) { return a.V[static_cast<std::size_t>(j) * n + i]; };
    for (int j = 0; j < k; ++j) {
      double spreadH = 1e-14, spreadV = 1e-14;
      for (int i = 0; i <= j + 1; ++i) spreadH = std::max(spreadH, std::fabs(h(twice, i, j) - h(ref, i, j)));
      for (int i = 0; i < n; ++i) spreadV = std::max(spreadV, std::fabs(v(twice, i, j) - v(ref, i, j)));
      for (int i = 0; i <= j + 1; ++i) {
        EXPECT_NEAR(h(got, i, j), h(ref, i, j), 10 * spreadH) << c.name << " H(" << i << ", " << j << ")";
      }
      for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(v(got, i, j), v(ref, i, j), 10 * spreadV) << c.name << " V(" << i << ", " << j << ")";
      }
    }
    // ||A*v_j - V_{j+2}*H(:, j)|| for the columns whose v_{j+1} is final
    double relation = 0.0;
    for (int j = 0; j + 1 < k; ++j) {
      for (int i = 0; i < n; ++i) {
        double e = 0.0;
        for (int l = 0; l < n; ++l) e += c.A[static_cast<std::size_t>(l) * n + i] * v(got, l, j);
        for (int l = 0; l <= j + 1; ++l) e -= v(got, i, l) * h(got, l, j);
        relation = std::max(relation, std::fabs(e));
      }
    }
    EXPECT_LT(relation, 1e-13) << c.name;
    EXPECT_LT(OrthogonalityLoss(got.V, n, k), 1e-14) << c.name;
  }
}

// A diagonal matrix with eigenvalues clustered at 1 and b of equal weights: its Krylov vectors
// are nearly dependent after a few steps, and one pass of classical Gram-Schmidt loses
// orthogonality. The delayed second pass keeps the basis orthonormal to rounding, like two passes.
TEST_F(Dcgs2Test, StaysOrthogonalOnANearlyDependentFamily) {
  const int n = 60, m = 30;
  std::vector<double> A(static_cast<std::size_t>(n) * n, 0.0), b(n, 1.0);
  for (int i = 0; i < n; ++i) A[static_cast<std::size_t>(i) * n + i] = 1.0 + std::pow(10.0, -8.0 * i / (n - 1));
  const Arnoldi once = HostArnoldi(A, b, n, m, 1);
  const Arnoldi twice = HostArnoldi(A, b, n, m, 2);
  const Arnoldi delayed = DeviceArnoldi(A, b, n, m);
  ASSERT_EQ(delayed.steps, m);
  const double lossOnce = OrthogonalityLoss(once.V, n, m);
  const double lossTwice = OrthogonalityLoss(twice.V, n, m);
  const double lossDelayed = OrthogonalityLoss(delayed.V, n, m);
  EXPECT_GT(lossOnce, 1e-6);  // the family is hard for one pass
  EXPECT_LT(lossDelayed, std::max(10 * lossTwice, 1e-14)) << "cgs2 " << lossTwice;
  EXPECT_LT(lossDelayed, 1e-13);
}

// Inside the solver, step j of a cycle (after the first, before the last): one round trip, one
// upload and five launches whatever j (the copy for M^-1, the product, the projection, the axpy and
// the update), and the basis read twice: each further basis vector adds two reads of its n
// elements to the bytes touched (and four coefficients), where reading it four times (two
// products with V^T, two with V) would add four. The last step only measures: one round trip.
TEST_F(Dcgs2Test, BudgetPerStepAsAFunctionOfTheStep) {
  const int n = 50;
  auto [A, b] = testing::DemoLike(n, 8);
  std::vector<CallBudget> after;
  GmresSettings settings;
  settings.ortho = Orthogonalization::DelayedClassicalTwice;
  settings.tolerance = 1e-15;  // run the whole cycle
  settings.restart = 10;
  settings.maxCycles = 1;
  settings.monitor = [&](const GmresProgress&) { after.push_back(ThreadCallBudget()); };
  TVec x;
  x.SetSize(n);
  GmresReport report;
  Gmres(A, b, x, &report, settings);
  ASSERT_EQ(after.size(), 10u);
  // steps 1 .. m-2: the product, the pass and the update
  std::vector<CallBudget> step;
  for (std::size_t j = 1; j + 1 < after.size(); ++j) step.push_back(after[j] - after[j - 1]);
  for (std::size_t i = 0; i < step.size(); ++i) {
    EXPECT_EQ(step[i].roundTrips, 1u) << "step " << i + 1;
    EXPECT_EQ(step[i].uploads, 1u) << "step " << i + 1;
    EXPECT_EQ(step[i].launches, 5u) << "step " << i + 1;
    if (i > 0) {
      EXPECT_EQ(step[i].bytesTouched - step[i - 1].bytesTouched, 8u * (2 * n + 4)) << "step " << i + 1;
    }
  }
  const CallBudget last = after.back() - after[after.size() - 2];
  EXPECT_EQ(last.roundTrips, 1u);
  EXPECT_EQ(last.launches, 1u);
  // the cycle: ||r||, the first step's projection, one per step, the download of x
  EXPECT_LE(report.budget.roundTrips, 10u + 6u);
}

// Restarted and preconditioned solves take modified Gram-Schmidt's steps: convection-diffusion
// grids (2-D and 3-D, mild and strong convection) with ILU(0) and without, at restart 10 so that
// every solve crosses several cycles.
TEST_F(Dcgs2Test, StepsEqualModifiedGramSchmidtsOnRestartedSparseSolves) {
  struct Case {
    int k, dims;
    double peclet;
    bool ilu;
  };
  for (const Case c : {Case{24, 2, 0.5, false}, Case{24, 2, 0.5, true}, Case{24, 2, 5.0, true}, Case{8, 3, 0.5, false},
                       Case{8, 3, 2.0, true}}) {
    const SparseSystem sys = ConvectionDiffusionCsr(c.k, c.dims, c.peclet);
    const std::string what = std::to_string(c.dims) + "-D k=" + std::to_string(c.k) +
                             " P=" + std::to_string(c.peclet) + (c.ilu ? " +ilu0" : "");
    int steps[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      GmresSettings settings;
      settings.ortho = i == 0 ? Orthogonalization::ModifiedGramSchmidt : Orthogonalization::DelayedClassicalTwice;
      settings.restart = 10;
      settings.maxCycles = 200;
      CsrOperator op(sys.View());
      std::unique_ptr<Ilu0Preconditioner> M;
      if (c.ilu) M = std::make_unique<Ilu0Preconditioner>(Ilu0(sys.View(), 0, 0));
      std::vector<double> x(static_cast<std::size_t>(sys.n), 0.0);
      GmresReport report;
      EXPECT_EQ(Gmres(op, sys.b.data(), x.data(), settings, &report, M.get()), 0) << what;
      steps[i] = report.steps;
    }
    EXPECT_GT(steps[0], 10) << what << ": a single cycle";
    EXPECT_EQ(steps[1], steps[0]) << what;
  }
}

// A failed device call anywhere in the variant's steps (its products with the basis, the axpys,
// the transfers of its coefficients) ends the solve with the entry point's error:
// x unchanged, nothing left on the device. Each entry is failed at its first, middle and last call
// of a solve that restarts.
TEST_F(Dcgs2Test, AFailedCallLeavesXAndTheDeviceClean) {
  auto [A, b] = testing::DemoLike(30, 5);
  GmresSettings settings;
  settings.ortho = Orthogonalization::DelayedClassicalTwice;
  settings.restart = 4;
  settings.maxCycles = 3;
  settings.tolerance = 1e-300;
  const std::vector<double> start(30, 0.25);
  const Entry entries[] = {Entry::cublasDgemm_v2, Entry::cublasDgemv_v2, Entry::cublasDaxpy_v2,
                           Entry::cublasGetVector, Entry::cublasSetVector};
  constexpr int kEntries = 5;
  std::uint64_t counts[kEntries];
  hostdev::ResetCounters();
  {
    TVec x = testing::Vector(start);
    Gmres(A, b, x, nullptr, settings);
  }
  for (int i = 0; i < kEntries; ++i) counts[i] = hostdev::Calls(entries[i]);
  for (int i = 0; i < kEntries; ++i) {
    const Entry e = entries[i];
    const std::uint64_t calls = counts[i];
    ASSERT_GT(calls, 0u) << hostdev::EntryName(e);
    for (std::uint64_t nth : {std::uint64_t{1}, (calls + 1) / 2, calls}) {
      const std::string what = std::string(hostdev::EntryName(e)) + " call " + std::to_string(nth);
      hostdev::ClearFault();
      hostdev::FailCall(e, nth, CUBLAS_STATUS_EXECUTION_FAILED);
      TVec x = testing::Vector(start);
      try {
        Gmres(A, b, x, nullptr, settings);
        ADD_FAILURE() << what << ": no error";
      } catch (const DeviceError& err) {
        EXPECT_NE(std::string(err.what()).find(hostdev::EntryName(e)), std::string::npos) << what << ": " << err.what();
      }
      EXPECT_EQ(x.Values, start) << what;
      EXPECT_EQ(hostdev::LiveBytes(), 0u) << what;
    }
  }
  hostdev::ClearFault();
}

}  // namespace
}  // namespace gpugmres
