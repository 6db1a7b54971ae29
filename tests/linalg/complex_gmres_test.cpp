// The solver on complex systems: the same text as the real one, with conjugate transposes in the
// projections, complex rotations and the complex rounding bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device_error.h"
#include "device/host/host_device_faults.h"
#include "linalg/fp_error.h"
#include "linalg/gmres.h"
#include "linalg/operators/callback_operator.h"
#include "linalg/partition.h"
#include "device_fixture.h"
#include "systems.h"

namespace gpugmres {
namespace {

using testing::DemoLike;
using hostdev::Entry;
using C = std::complex<double>;
using ComplexGmresTest = testing::HostDeviceTest;

constexpr Orthogonalization kOrthos[] = {Orthogonalization::ModifiedGramSchmidt, Orthogonalization::ClassicalTwice,
                                         Orthogonalization::DelayedClassicalTwice};

// ||b - A*x|| / ||b|| on the host in long double, A column-major n x n.
double HostResidual(const std::vector<C>& A, const std::vector<C>& b, const std::vector<C>& x) {
  const std::size_t n = b.size();
  long double rr = 0, bb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::complex<long double> r(b[i].real(), b[i].imag());
    for (std::size_t j = 0; j < n; ++j) {
      r -= std::complex<long double>(A[i + j * n].real(), A[i + j * n].imag()) *
           std::complex<long double>(x[j].real(), x[j].imag());
    }
    rr += std::norm(r);
    bb += std::norm(std::complex<long double>(b[i].real(), b[i].imag()));
  }
  return static_cast<double>(std::sqrt(rr / bb));
}

// A shifted 1-D Helmholtz operator with damping, non-Hermitian: tridiagonal, the diagonal
// 2 - k^2 h^2 + i*0.3 (below the real spectrum's middle, so A is indefinite in its real part),
// the off-diagonals -1 and -1 + 0.2i, and a dense complex perturbation so that every entry and
// every coefficient of the projections is complex.
std::vector<C> Shifted(int n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> g;
  std::vector<C> A(static_cast<std::size_t>(n) * n);
  for (auto& a : A) a = C(g(gen), g(gen)) * 0.01;
  for (int i = 0; i < n; ++i) {
    A[i + i * n] += C(2.0 - 0.6, 0.3);
    if (i > 0) A[i + (i - 1) * n] += C(-1.0, 0.0);
    if (i + 1 < n) A[i + (i + 1) * n] += C(-1.0, 0.2);
  }
  return A;
}

std::vector<C> RandomVector(int n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> g;
  std::vector<C> v(static_cast<std::size_t>(n));
  for (auto& e : v) e = C(g(gen), g(gen));
  return v;
}

// A real system solved as a complex one takes the real solve's steps and gives its x: the
// imaginary parts stay zero through the conjugated products and the complex rotations.
TEST_F(ComplexGmresTest, RealSystemSolvedAsComplexGivesTheRealAnswer) {
  const int n = 40;
  auto [A, b] = DemoLike(n, 99);
  for (Orthogonalization ortho : kOrthos) {
    GmresSettings settings;
    settings.ortho = ortho;
    settings.restart = 12;
    settings.tolerance = 1e-10;
    TVec x;
    x.SetSize(n);
    GmresReport real;
    ASSERT_EQ(Gmres(A, b, x, &real, settings), 0) << OrthogonalizationName(ortho);

    const std::vector<C> Az(A.Values.begin(), A.Values.end()), bz(b.Values.begin(), b.Values.end());
    std::vector<C> xz(n, C(0.0, 0.0));
    GmresReport complex;
    ASSERT_EQ(Gmres(ComplexMatrixView{Az.data(), n, n, n}, bz.data(), xz.data(), settings, &complex), 0);
    EXPECT_EQ(complex.steps, real.steps) << OrthogonalizationName(ortho);
    EXPECT_EQ(complex.cycles, real.cycles);
    EXPECT_TRUE(complex.converged);
    double xnorm = 0;
    for (double v : x.Values) xnorm = std::hypot(xnorm, v);
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(xz[i].real(), x.Values[i], 1e-12 * xnorm) << OrthogonalizationName(ortho) << " row " << i;
      EXPECT_NEAR(xz[i].imag(), 0.0, 1e-14 * xnorm);
    }
    // the same calls, the Z routines for the D ones, counted at 16 bytes an element
    EXPECT_EQ(complex.budget.launches, real.budget.launches) << OrthogonalizationName(ortho);
    EXPECT_EQ(complex.budget.roundTrips, real.budget.roundTrips);
    EXPECT_EQ(complex.budget.bytesUp, 2 * real.budget.bytesUp);
    EXPECT_EQ(complex.budget.bytesDown, 2 * real.budget.bytesDown);
    if (ortho != Orthogonalization::DelayedClassicalTwice) {  // (Zgemm's C is counted once, Dgemm's twice)
      EXPECT_EQ(complex.budget.bytesTouched, 2 * real.budget.bytesTouched);
    }
  }
}

// A non-Hermitian complex system converges for each orthogonalization, stored column-major or
// row-major (the row-major store is the plain transpose of A, never its conjugate), with the true
// residual below the tolerance and a basis that stays orthonormal in the complex inner product
// (a transpose where the conjugate transpose belongs leaves ||I - V^H V|| of order 1).
TEST_F(ComplexGmresTest, ShiftedSystemConvergesWithAnOrthonormalBasis) {
  const int n = 80;
  const std::vector<C> A = Shifted(n, 3), b = RandomVector(n, 4);
  std::vector<C> rowMajor(A.size());
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) rowMajor[j + i * n] = A[i + j * n];
  }
  for (Orthogonalization ortho : kOrthos) {
    for (bool transposed : {false, true}) {
      SCOPED_TRACE(std::string(OrthogonalizationName(ortho)) + (transposed ? " row-major" : " column-major"));
      GmresSettings settings;
      settings.ortho = ortho;
      settings.restart = 30;
      settings.tolerance = 1e-9;
      settings.maxCycles = 50;
      double worstLoss = 0;
      settings.orthogonalityMonitor = [&](double loss, const GmresProgress&) { worstLoss = std::max(worstLoss, loss); };
      int monitored = 0;
      settings.complexCycleMonitor = [&](const C* x, const GmresProgress&) {
        ++monitored;
        EXPECT_TRUE(std::isfinite(x[0].real()));
      };
      bool realMonitorCalled = false;
      settings.cycleMonitor = [&](const double*, const GmresProgress&) { realMonitorCalled = true; };
      std::vector<C> x(n, C(0.0, 0.0));
      GmresReport report;
      const ComplexMatrixView view{transposed ? rowMajor.data() : A.data(), n, n, n, transposed};
      ASSERT_EQ(Gmres(view, b.data(), x.data(), settings, &report), 0) << report.reason;
      EXPECT_GT(report.cycles, 1) << "the test should restart";
      EXPECT_LT(HostResidual(A, b, x), 1e-9);
      EXPECT_NEAR(report.trueResidual, HostResidual(A, b, x), 1e-12);
      EXPECT_LT(worstLoss, 1e-9);
      EXPECT_EQ(monitored, report.cycles);
      EXPECT_FALSE(realMonitorCalled);
    }
  }
}

// Matrix-free complex operators and preconditioners: a callback for A and a diagonal M^-1 give
// the dense solve's answer.
TEST_F(ComplexGmresTest, CallbackOperatorAndPreconditioner) {
  const int n = 50;
  const std::vector<C> A = Shifted(n, 5), b = RandomVector(n, 6);
  ComplexCallbackOperator op(n, n, [&](const C* x, C* y) {
    for (int i = 0; i < n; ++i) {
      y[i] = 0;
      for (int j = 0; j < n; ++j) y[i] += A[i + j * n] * x[j];
    }
  });
  ComplexCallbackPreconditioner M(n, [&](const C* v, C* z) {
    for (int i = 0; i < n; ++i) z[i] = v[i] / A[i + i * n];
  });
  GmresSettings settings;
  settings.ortho = Orthogonalization::DelayedClassicalTwice;
  settings.tolerance = 1e-10;
  std::vector<C> x(n, C(0.0, 0.0));
  GmresReport report;
  ASSERT_EQ(Gmres(op, b.data(), x.data(), settings, &report, &M), 0) << report.reason;
  EXPECT_EQ(report.operatorKind, "callback");
  EXPECT_EQ(report.preconditioner, "callback");
  EXPECT_LT(HostResidual(A, b, x), 1e-10);

  // The preconditioned residual of every step (rotated back with the conjugated sines): at the
  // last step of a single cycle it is that of the returned x, ||M^-1 (b - A*x)|| / ||b||.
  for (Orthogonalization ortho : kOrthos) {
    GmresSettings one = settings;
    one.ortho = ortho;
    one.tolerance = 1e-6;  // the last step's residual well above rounding
    one.preconditionedResidual = true;
    double last = NAN;
    one.monitor = [&](const GmresProgress& p) { last = p.preconditioned; };
    std::vector<C> y(n, C(0.0, 0.0));
    ASSERT_EQ(Gmres(op, b.data(), y.data(), one, &report, &M), 0) << report.reason;
    ASSERT_EQ(report.cycles, 1);
    long double zz = 0, bb = 0;
    for (int i = 0; i < n; ++i) {
      C r = b[i];
      for (int j = 0; j < n; ++j) r -= A[i + j * n] * y[j];
      zz += std::norm(r / A[i + i * n]);
      bb += std::norm(b[i]);
    }
    const double expected = static_cast<double>(std::sqrt(zz / bb));
    EXPECT_GT(expected, 1e-9);
    EXPECT_NEAR(last, expected, 1e-6 * expected) << OrthogonalizationName(ortho);
  }

  // an answer with a non-finite part is refused by row, x unchanged
  ComplexCallbackOperator broken(n, n, [&](const C*, C* y) {
    for (int i = 0; i < n; ++i) y[i] = C(1.0, i == 7 ? NAN : 0.0);
  });
  std::vector<C> x2(n, C(1.0, -1.0));
  const std::vector<C> before = x2;
  try {
    Gmres(broken, b.data(), x2.data(), settings, &report);
    ADD_FAILURE() << "a non-finite product was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("row 7"), std::string::npos) << e.what();
  }
  EXPECT_EQ(x2, before);
}

// A badly scaled complex system: a perturbed identity with its rows scaled over 16 orders
// (condition near 1e16). Its computed residual meets a loose tolerance, but the rounding bound of
// b - A*x alone is larger than the tolerance: no claim is certified and the solve says so.
TEST_F(ComplexGmresTest, IllConditionedComplexSystemIsUncertified) {
  const int n = 200;
  std::vector<C> A = RandomVector(n * n, 7);
  for (C& v : A) v *= 1e-3;
  for (int i = 0; i < n; ++i) A[i + i * n] += C(1.0, 0.5);
  for (int i = 0; i < n; ++i) {
    const double d = std::pow(10.0, -8.0 + 16.0 * i / (n - 1));
    for (int j = 0; j < n; ++j) A[i + j * n] *= d;
  }
  const std::vector<C> b = RandomVector(n, 8);
  GmresSettings settings;
  settings.tolerance = 3e-3;
  std::vector<C> x(n, C(0.0, 0.0));
  GmresReport report;
  EXPECT_EQ(Gmres(ComplexMatrixView{A.data(), n, n, n}, b.data(), x.data(), settings, &report), 1);
  EXPECT_EQ(report.stop, GmresStop::Uncertified) << report.reason;
  EXPECT_FALSE(report.converged);
  EXPECT_LT(report.trueResidual, settings.tolerance) << "the computed residual itself meets the tolerance";
  EXPECT_GE(report.residualBound, 0.5 * settings.tolerance);
  EXPECT_NE(report.reason.find("below what double precision can certify"), std::string::npos) << report.reason;
  for (const C& v : x) EXPECT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag()));
}

// A singular complex M^-1 = diag(1, 1, 0) with A = diag(2i, 3, 4+i), b = (0, i, 1), x0 = e_0: the
// range of A*M^-1 misses e_2 and the third step is singular. Throw: the division by zero, x
// unchanged. ReturnBest: x = (0, i/3, 0), the best reachable, at a relative residual of 1/sqrt(2).
TEST_F(ComplexGmresTest, SingularTriangleGivesTheBestReachableX) {
  const std::vector<C> A = {C(0, 2), 0, 0, 0, 3, 0, 0, 0, C(4, 1)};
  const std::vector<C> b = {0, C(0, 1), 1};
  const std::vector<C> x0 = {1, 0, 0};
  for (const Orthogonalization ortho : {Orthogonalization::ModifiedGramSchmidt, Orthogonalization::ClassicalTwice}) {
    SCOPED_TRACE(OrthogonalizationName(ortho));
    ComplexDenseOperator op(ComplexMatrixView{A.data(), 3, 3, 3});
    ComplexCallbackPreconditioner M(3, [](const C* v, C* z) {
      z[0] = v[0];
      z[1] = v[1];
      z[2] = 0;
    });
    GmresSettings settings;
    settings.ortho = ortho;
    settings.tolerance = 1e-15;
    settings.inclusive = true;
    std::vector<C> x = x0;
    try {
      Gmres(op, b.data(), x.data(), settings, nullptr, &M);
      ADD_FAILURE() << "expected the division by zero";
    } catch (const FloatingPointError& e) {
      EXPECT_EQ(e.kind(), FpErrorKind::DivisionByZero);
    }
    EXPECT_EQ(x, x0);

    settings.onSingularTriangle = SingularTriangle::ReturnBest;
    GmresReport report;
    EXPECT_EQ(Gmres(op, b.data(), x.data(), settings, &report, &M), 1);
    EXPECT_EQ(report.stop, GmresStop::SingularTriangle) << report.reason;
    EXPECT_NEAR(std::abs(x[0]), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(x[1] - C(0, 1.0 / 3.0)), 0.0, 1e-15);
    EXPECT_EQ(x[2], C(0.0, 0.0));
    EXPECT_NEAR(report.trueResidual, std::sqrt(0.5), 1e-15);
  }
}

// Bad input is refused with a message that says what was wrong, x unchanged and nothing left on
// the device (the fixture checks the device memory).
TEST_F(ComplexGmresTest, RefusalsLeaveXUnchanged) {
  const int n = 6;
  const std::vector<C> A = Shifted(n, 9);
  std::vector<C> b = RandomVector(n, 10);
  const std::vector<C> start(n, C(0.5, -0.25));
  auto expectRefused = [&](const char* name, auto solve, const std::string& words) {
    std::vector<C> x = start;
    try {
      solve(x.data());
      ADD_FAILURE() << name << ": accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << name << ": " << e.what();
    }
    EXPECT_EQ(x, start) << name;
  };
  expectRefused("A not square", [&](C* x) { Gmres(ComplexMatrixView{A.data(), n, n - 1, n}, b.data(), x, {}, nullptr); },
                "A must be n x n");
  expectRefused("restart beyond n", [&](C* x) {
    GmresSettings s;
    s.restart = n + 1;
    Gmres(ComplexMatrixView{A.data(), n, n, n}, b.data(), x, s, nullptr);
  }, "restart");
  std::vector<C> withNaN = A;
  withNaN[2 + 3 * n] = C(1.0, NAN);
  expectRefused("NaN in A", [&](C* x) {
    ComplexDenseOperator op(ComplexMatrixView{withNaN.data(), n, n, n}, /*checkValues=*/true);
    Gmres(op, b.data(), x, {}, nullptr);
  }, "A contains NaN at (2, 3)");
  b[4] = C(0.0, INFINITY);
  expectRefused("infinity in b", [&](C* x) { Gmres(ComplexMatrixView{A.data(), n, n, n}, b.data(), x, {}, nullptr); },
                "invalid floating point operation");
  EXPECT_EQ(FirstNonFiniteEntry(ComplexMatrixView{withNaN.data(), n, n, n, /*transposed=*/true}), "NaN at (3, 2)");
}

// The memory check counts 16 bytes a value: a capacity between the complex solve's need and the
// real one's refuses the complex solve before anything is allocated, naming its bytes.
TEST_F(ComplexGmresTest, MemoryCheckCountsSixteenBytesAValue) {
  const int n = 100;
  const GmresMemory real = GmresDeviceBytes(n, n, 20, false);
  const GmresMemory complex = GmresDeviceBytes(n, n, 20, false, 16);
  EXPECT_EQ(complex.matrix, 16u * n * n);
  EXPECT_EQ(complex.basis, 2 * real.basis);
  EXPECT_EQ(complex.work, 2 * real.work);
  const std::vector<C> A = Shifted(n, 11), b = RandomVector(n, 12);
  hostdev::SetCapacity((real.total() + complex.total()) / 2);
  GmresSettings settings;
  settings.restart = 20;
  std::vector<C> x(n, C(0.0, 0.0));
  try {
    Gmres(ComplexMatrixView{A.data(), n, n, n}, b.data(), x.data(), settings, nullptr);
    ADD_FAILURE() << "a solve beyond the device's memory was started";
  } catch (const DeviceMemoryError& e) {
    EXPECT_EQ(e.bytes(), complex.total()) << e.what();
  }
  EXPECT_EQ(hostdev::Calls(Entry::cublasZgemv_v2), 0u);
}

// Every call the complex solve makes, of every entry point, failing in turn: a DeviceError, x
// unchanged, nothing left on the device; for each orthogonalization (their routines differ).
TEST_F(ComplexGmresTest, EveryFailingDeviceCallBecomesADeviceError) {
  const int n = 8;
  const std::vector<C> A = Shifted(n, 15), b = RandomVector(n, 16);
  const std::vector<C> before(n, C(0.125, -1.0));
  for (Orthogonalization ortho : kOrthos) {
    GmresSettings settings;
    settings.ortho = ortho;
    settings.restart = 3;
    settings.maxCycles = 3;
    hostdev::ResetCounters();
    {
      std::vector<C> probe = before;
      ASSERT_NO_THROW(Gmres(ComplexMatrixView{A.data(), n, n, n}, b.data(), probe.data(), settings, nullptr));
    }
    std::vector<std::uint64_t> counts;
    for (int e = 0; e < static_cast<int>(Entry::Count_); ++e) counts.push_back(hostdev::Calls(static_cast<Entry>(e)));
    EXPECT_EQ(counts[static_cast<int>(Entry::cublasDgemv_v2)], 0u) << "a real routine in a complex solve";
    const Entry own = ortho == Orthogonalization::ModifiedGramSchmidt ? Entry::cublasZdotc_v2
                      : ortho == Orthogonalization::ClassicalTwice    ? Entry::cublasZgemv_v2
                                                                      : Entry::cublasZgemm_v2;
    EXPECT_GT(counts[static_cast<int>(own)], 0u) << OrthogonalizationName(ortho);
    int swept = 0;
    for (int e = 0; e < static_cast<int>(Entry::Count_); ++e) {
      const Entry entry = static_cast<Entry>(e);
      if (entry == Entry::cudaFree) continue;  // a release cannot fail the solve
      const int code = entry == Entry::cudaMalloc ? cudaErrorMemoryAllocation
                       : entry == Entry::cublasSetVector || entry == Entry::cublasGetVector
                           ? CUBLAS_STATUS_MAPPING_ERROR
                           : CUBLAS_STATUS_EXECUTION_FAILED;
      for (std::uint64_t k = 1; k <= counts[static_cast<std::size_t>(e)]; ++k) {
        std::vector<C> x = before;
        hostdev::FailCall(entry, k, code);
        EXPECT_THROW(Gmres(ComplexMatrixView{A.data(), n, n, n}, b.data(), x.data(), settings, nullptr), DeviceError)
            << OrthogonalizationName(ortho) << " " << hostdev::EntryName(entry) << " call " << k;
        hostdev::ClearFault();
        EXPECT_EQ(hostdev::LiveBytes(), 0u) << hostdev::EntryName(entry) << " call " << k;
        EXPECT_EQ(x, before) << hostdev::EntryName(entry) << " call " << k;
        ++swept;
      }
    }
    EXPECT_GT(swept, 50) << OrthogonalizationName(ortho);
  }
}

// A partition of one process: its sums are the values themselves and its gather a copy, so that a
// solve over it takes the paths of a distributed one (the gathered product, the sums of complex
// coefficients as pairs of doubles, the complex gather made of two gathers of doubles) and must
// agree with the solve without a partition.
class OneProcess final : public Partition {
 public:
  explicit OneProcess(std::int64_t n) : n_(n) {}
  std::int64_t Order() const override { return n_; }
  std::int64_t RowBegin() const override { return 0; }
  std::int64_t RowCount() const override { return n_; }
  int Rank() const override { return 0; }
  int Ranks() const override { return 1; }
  CollectiveStatus Sum(double*, int count, int code) override {
    ++reductions;
    summed += count;
    return {code != 0 ? 0 : -1, code};
  }
  CollectiveStatus Gather(const double* local, double* full, int code) override {
    ++gathers;
    std::copy(local, local + n_, full);
    return {code != 0 ? 0 : -1, code};
  }
  std::int64_t summed = 0;

 private:
  std::int64_t n_;
};

TEST_F(ComplexGmresTest, PartitionSolveAgreesWithTheSolveAlone) {
  const int n = 30;
  const std::vector<C> A = Shifted(n, 13), b = RandomVector(n, 14);
  for (Orthogonalization ortho : kOrthos) {
    SCOPED_TRACE(OrthogonalizationName(ortho));
    GmresSettings settings;
    settings.ortho = ortho;
    settings.restart = 10;
    settings.tolerance = 1e-10;
    std::vector<C> alone(n, C(0.0, 0.0)), spread(n, C(0.0, 0.0));
    GmresReport r1, r2;
    ComplexDenseOperator op(ComplexMatrixView{A.data(), n, n, n});
    ASSERT_EQ(Gmres(op, b.data(), alone.data(), settings, &r1), 0);
    OneProcess part(n);
    ASSERT_EQ(Gmres(op, b.data(), spread.data(), settings, &r2, &part), 0) << r2.reason;
    EXPECT_EQ(r2.steps, r1.steps);
    for (int i = 0; i < n; ++i) EXPECT_EQ(spread[i], alone[i]) << i;  // the same arithmetic, bit for bit
    // every product gathers x as its real and its imaginary parts
    EXPECT_EQ(part.gathers, 2u * static_cast<std::uint64_t>(r2.products));
    EXPECT_GT(part.summed, 0);
  }
}

}  // namespace
}  // namespace gpugmres
