// Complex CSR systems below the solver: the CSR operator's product, Jacobi's and ILU(0)'s
// applications against host references in long double, the checks and refusals that name the
// row, the registry's complex forms (AMG refused by name, auto without it), and the device left
// empty when a set-up fails.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/blas.h"
#include "device/device_error.h"
#include "device/host/host_device_faults.h"
#include "device_fixture.h"
#include "families/families.h"
#include "linalg/device_buffer.h"
#include "linalg/gmres.h"
#include "linalg/device_csr.h"
#include "linalg/operators/csr_operator.h"
#include "linalg/operators/dense_operator.h"
#include "linalg/preconditioners/ilu0.h"
#include "linalg/preconditioners/preconditioners.h"
#include "linalg/preconditioners/registry.h"

namespace gpugmres {
namespace {

using Z = Complex;
using LZ = std::complex<long double>;

// A complex CSR in host memory holding its indices in both widths, so that one matrix can be
// viewed either way.
struct ZCsr {
  std::int64_t rows = 0, cols = 0;
  std::vector<std::int64_t> rowPtr{0};
  std::vector<std::int64_t> colInd;
  std::vector<std::int32_t> rowPtr32{0}, colInd32;
  std::vector<Z> values;

  void Add(std::int64_t col, Z v) {
    colInd.push_back(col);
    colInd32.push_back(static_cast<std::int32_t>(col));
    values.push_back(v);
  }
  void EndRow() {
    rowPtr.push_back(static_cast<std::int64_t>(values.size()));
    rowPtr32.push_back(static_cast<std::int32_t>(values.size()));
    ++rows;
  }
  ComplexCsrView View(bool wide = true) const {
    ComplexCsrView v;
    v.rows = rows;
    v.cols = cols;
    v.nnz = static_cast<std::int64_t>(values.size());
    if (wide) {
      v.rowPtr64 = rowPtr.data();
      v.colInd64 = colInd.data();
    } else {
      v.rowPtr32 = rowPtr32.data();
      v.colInd32 = colInd32.data();
    }
    v.values = values.data();
    return v;
  }
};

// The 2-D shifted Laplacian on a k x k grid: 4 - shift on the diagonal, -1 to the four
// neighbours (the finite-difference Helmholtz operator with a complex shift), columns in order.
ZCsr ShiftedLaplacian(int k, Z shift) {
  ZCsr A;
  A.cols = static_cast<std::int64_t>(k) * k;
  for (int r = 0; r < k; ++r) {
    for (int c = 0; c < k; ++c) {
      const std::int64_t i = static_cast<std::int64_t>(r) * k + c;
      if (r > 0) A.Add(i - k, -1.0);
      if (c > 0) A.Add(i - 1, -1.0);
      A.Add(i, Z(4.0) - shift);
      if (c + 1 < k) A.Add(i + 1, -1.0);
      if (r + 1 < k) A.Add(i + k, -1.0);
      A.EndRow();
    }
  }
  return A;
}

// n complex values on the device.
class ZVector {
 public:
  explicit ZVector(std::int64_t n) : n_(n), buffer_(n) {}
  ZVector(const std::vector<Z>& host) : ZVector(static_cast<std::int64_t>(host.size())) { Put(host); }
  Z* at() const { return buffer_.at(); }
  void Put(const std::vector<Z>& host) { Upload(static_cast<int>(n_), host.data(), at()); }
  std::vector<Z> Get() const {
    std::vector<Z> host(static_cast<std::size_t>(n_));
    Download(static_cast<int>(n_), at(), host.data());
    return host;
  }

 private:
  std::int64_t n_;
  DeviceBufferOf<Z> buffer_;
};

std::vector<Z> Wave(std::int64_t n, double phase) {
  std::vector<Z> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[i] = Z(std::sin(phase + 0.7 * i), std::cos(2.0 * phase + 0.3 * i));
  return v;
}

// A*v on the host in long double.
std::vector<LZ> HostProduct(const ZCsr& A, const std::vector<Z>& v) {
  std::vector<LZ> y(static_cast<std::size_t>(A.rows));
  for (std::int64_t i = 0; i < A.rows; ++i) {
    for (std::int64_t k = A.rowPtr[i]; k < A.rowPtr[i + 1]; ++k) y[i] += LZ(A.values[k]) * LZ(v[A.colInd[k]]);
  }
  return y;
}

void ExpectNear(const std::vector<Z>& got, const std::vector<LZ>& want, long double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_LE(std::abs(LZ(got[i]) - want[i]), tol * (1 + std::abs(want[i]))) << "entry " << i;
  }
}

class ComplexSparseTest : public testing::HostDeviceTest {};

// y := alpha*A*x + beta*y on the device is the host's product, for both widths of the caller's
// indices, with unsorted and repeated columns, an empty row and a rectangular shape; with beta = 0
// a NaN in y does not survive.
TEST_F(ComplexSparseTest, CsrApplyIsTheHostProduct) {
  ZCsr A;
  A.cols = 5;
  A.Add(3, Z(1, -2));
  A.Add(0, Z(0.5, 0.25));
  A.Add(3, Z(-4, 1));  // repeated: summed
  A.EndRow();
  A.EndRow();  // empty row
  A.Add(4, Z(0, 3));
  A.Add(1, Z(2, 0));
  A.EndRow();
  A.Add(2, Z(-1, -1));
  A.EndRow();
  const std::vector<Z> x = Wave(5, 0.2), y0 = Wave(4, 1.1);
  struct Case {
    Z alpha, beta;
  };
  for (const bool wide : {false, true}) {
    for (const Case c : {Case{1.0, 0.0}, Case{Z(2, -1), Z(0.5, 3)}}) {
      SCOPED_TRACE(std::string(wide ? "64-bit" : "32-bit") + " indices, beta " + std::to_string(c.beta.real()));
      ComplexCsrOperator op(A.View(wide));
      EXPECT_EQ(op.ApplyBytes(), SpMVBytes(4, 6, false, 16));  // device indices stay 32-bit
      op.Allocate();
      op.Upload();
      {
        ZVector dx(x), dy(4);
        std::vector<Z> start = y0;
        if (c.beta == 0.0) start[1] = Z(std::numeric_limits<double>::quiet_NaN(), 0);
        dy.Put(start);
        const CallBudget before = ThreadCallBudget();
        op.Apply(c.alpha, dx.at(), c.beta, dy.at());
        EXPECT_EQ((ThreadCallBudget() - before).bytesTouched, op.ApplyBytes());
        const std::vector<LZ> Ax = HostProduct(A, x);
        std::vector<LZ> want(4);
        for (int i = 0; i < 4; ++i) want[i] = LZ(c.alpha) * Ax[i] + (c.beta == 0.0 ? LZ(0) : LZ(c.beta) * LZ(y0[i]));
        ExpectNear(dy.Get(), want, 1e-14L);
      }
      op.Release();
    }
  }
}

// The check refuses a non-finite value in either part, naming its place; the rounding weights
// take moduli and the complex constant sqrt(2)*gamma(k + 3) for k entries and b.
TEST_F(ComplexSparseTest, CheckAndRoundingReadBothParts) {
  ZCsr A;
  A.cols = 3;
  A.Add(0, Z(3, 4));
  A.EndRow();
  A.Add(0, 1.0);
  A.Add(2, Z(1, std::numeric_limits<double>::quiet_NaN()));
  A.EndRow();
  EXPECT_EQ(CheckCsr(A.View()), "CSR: row 1, column 2 holds NaN");
  A.values[2] = Z(-std::numeric_limits<double>::infinity(), 0);
  EXPECT_EQ(CheckCsr(A.View(false)), "CSR: row 1, column 2 holds an infinity");
  EXPECT_THROW(ComplexCsrOperator{A.View()}, std::invalid_argument);

  ComplexCsrView row = A.View();
  row.rows = 1;
  row.nnz = 1;
  const double w = std::sqrt(2.0) * RoundingGamma(4.0);  // one entry and b: k + 1 = 2 terms
  const RoundingWeights r = CsrRounding(row);
  ASSERT_TRUE(r.known);
  EXPECT_DOUBLE_EQ(r.largest, w);
  EXPECT_DOUBLE_EQ(r.weighted.Norm(), 5 * w);  // |3 + 4i|
  const std::vector<Z> x = {Z(0, -2), 0.0, 0.0}, b = {Z(0, 1)};
  EXPECT_DOUBLE_EQ(CsrRoundingSquares(row, x.data(), b.data()).Norm(), (5 * 2 + 1) * w);
}

// One application of Jacobi is v / d and one of ILU(0) the host's L*U solve (exact triangular
// solves, and 40 sweeps, past the triangles' 2k - 1 levels); the factor is complex throughout, and
// what an application says it touches is what the call budget counts at 16 bytes a value.
TEST_F(ComplexSparseTest, JacobiAndIlu0ApplicationsAreTheHostSolves) {
  const ZCsr A = ShiftedLaplacian(6, Z(0.8, 0.6));
  const ComplexCsrView view = A.View(false);
  const std::int64_t n = A.rows;
  const std::vector<Z> v = Wave(n, 0.4);

  ComplexJacobiPreconditioner jacobi(BlockDiagonal(view, 0, 0));
  jacobi.Setup();
  {
    ZVector dv(v), dz(n);
    const CallBudget before = ThreadCallBudget();
    jacobi.Apply(dv.at(), dz.at());
    EXPECT_EQ((ThreadCallBudget() - before).bytesTouched, jacobi.ApplyBytes());  // 16-byte values
    std::vector<LZ> want(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) want[i] = LZ(v[i]) / (LZ(4) - LZ(Z(0.8, 0.6)));
    ExpectNear(dz.Get(), want, 1e-14L);
  }
  jacobi.Release();

  const ComplexIlu0Factor f = Ilu0(view, 0, 0);
  std::vector<LZ> t(v.begin(), v.end()), z(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t k = f.rowPtr[i]; k < f.diag[i]; ++k) t[i] -= LZ(f.values[k]) * t[f.colInd[k]];
  }
  for (std::int64_t i = n - 1; i >= 0; --i) {
    LZ sum = t[i];
    for (std::int64_t k = f.diag[i] + 1; k < f.rowPtr[i + 1]; ++k) sum -= LZ(f.values[k]) * z[f.colInd[k]];
    z[i] = sum / LZ(f.values[f.diag[i]]);
  }
  for (const int sweeps : {0, 40}) {
    SCOPED_TRACE(sweeps);
    ComplexIlu0Preconditioner M(f, sweeps);
    M.Setup();
    {
      ZVector dv(v), dz(n);
      const CallBudget before = ThreadCallBudget();
      M.Apply(dv.at(), dz.at());
      const CallBudget used = ThreadCallBudget() - before;
      EXPECT_EQ(used.bytesTouched, M.ApplyBytes());
      EXPECT_EQ(used.launches, static_cast<std::uint64_t>(M.ApplyLaunches()));
      ExpectNear(dz.Get(), z, 1e-13L);
    }
    M.Release();
  }
}

// On a tridiagonal matrix ILU(0) is the complete LU: M^-1 (A v) gives v back.
TEST_F(ComplexSparseTest, Ilu0OfATridiagonalMatrixIsExact) {
  ZCsr A;
  const std::int64_t n = 40;
  A.cols = n;
  for (std::int64_t i = 0; i < n; ++i) {
    if (i > 0) A.Add(i - 1, Z(-1, 0.3 * std::sin(1.0 * i)));
    A.Add(i, Z(2.5, 1.0 + 0.1 * i));
    if (i + 1 < n) A.Add(i + 1, Z(0.7, -1));
    A.EndRow();
  }
  const std::vector<Z> v = Wave(n, 0.9);
  const std::vector<LZ> Av = HostProduct(A, v);
  ComplexIlu0Preconditioner M(Ilu0(A.View(), 0, 0));
  M.Setup();
  {
    ZVector dAv(std::vector<Z>(Av.begin(), Av.end())), dz(n);
    M.Apply(dAv.at(), dz.at());
    ExpectNear(dz.Get(), std::vector<LZ>(v.begin(), v.end()), 1e-13L);
  }
  M.Release();
}

// ||b - A*x|| / ||b|| on the host in long double.
double HostResidual(const ZCsr& A, const std::vector<Z>& b, const std::vector<Z>& x) {
  const std::vector<LZ> Ax = HostProduct(A, x);
  long double rr = 0, bb = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    rr += std::norm(LZ(b[i]) - Ax[i]);
    bb += std::norm(LZ(b[i]));
  }
  return static_cast<double>(std::sqrt(rr / bb));
}

// A complex shifted Laplacian (indefinite in its real part, damped) in CSR, solved with each
// preconditioner of a complex form and each orthogonalization: the true residual meets the
// tolerance, the solution is the one b was made from, and ILU(0) takes fewer steps than none.
TEST_F(ComplexSparseTest, ShiftedLaplacianSolvesWithEachPreconditionerAndOrtho) {
  const ZCsr A = ShiftedLaplacian(12, Z(0.4, 0.5));
  const std::int64_t n = A.rows;
  const std::vector<Z> solution = Wave(n, 0.3);
  const std::vector<LZ> exact = HostProduct(A, solution);
  const std::vector<Z> b(exact.begin(), exact.end());
  int orthoIndex = 0;
  for (const Orthogonalization ortho : {Orthogonalization::ModifiedGramSchmidt, Orthogonalization::ClassicalTwice,
                                        Orthogonalization::DelayedClassicalTwice}) {
    const bool wide = orthoIndex++ % 2 == 1;
    int plainSteps = 0;
    for (const char* name : {"none", "jacobi", "ilu0"}) {
      SCOPED_TRACE(std::string(name) + ", ortho " + std::to_string(orthoIndex) + (wide ? ", 64-bit" : ", 32-bit"));
      ComplexPreconditionerSource source;
      source.csr = A.View(wide);
      BuiltComplexPreconditioner M = FindPreconditioner(name)->Build(source, {});
      ComplexCsrOperator op(source.csr);
      GmresSettings settings;
      settings.ortho = ortho;
      settings.restart = 30;
      settings.maxCycles = 200;
      settings.tolerance = 1e-10;
      std::vector<Z> x(static_cast<std::size_t>(n), 0.0);
      GmresReport report;
      ASSERT_EQ(Gmres(op, b.data(), x.data(), settings, &report, M.M.get()), 0);
      EXPECT_EQ(report.preconditioner, name);
      EXPECT_LE(HostResidual(A, b, x), 1e-10);
      for (std::int64_t i = 0; i < n; ++i) EXPECT_LT(std::abs(x[i] - solution[i]), 1e-7) << i;
      if (std::string(name) == "none") plainSteps = report.steps;
      if (std::string(name) == "ilu0") {
        EXPECT_LT(report.steps, plainSteps);
      }
    }
  }
}

// Jacobi on a complex dense matrix: the solve converges to the true residual with it.
TEST_F(ComplexSparseTest, JacobiOnADenseComplexMatrix) {
  const std::int64_t n = 12;
  std::vector<Z> A(static_cast<std::size_t>(n * n));
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = 0; i < n; ++i) A[i + j * n] = Z(std::sin(1.0 + i + 2.0 * j), std::cos(3.0 * i - j)) * 0.2;
    A[j + j * n] += Z(1.0 + j, 0.5 * j);  // diagonal scales 1 .. 12 apart: Jacobi evens them out
  }
  const ComplexMatrixView view{A.data(), n, n, n};
  ComplexPreconditionerSource source;
  source.storage = MatrixStorage::Dense;
  source.dense = view;
  BuiltComplexPreconditioner M = FindPreconditioner("jacobi")->Build(source, {});
  ComplexDenseOperator op(view);
  const std::vector<Z> b = Wave(n, 0.5);
  std::vector<Z> x(static_cast<std::size_t>(n), 0.0);
  GmresSettings settings;
  settings.tolerance = 1e-12;
  GmresReport report;
  ASSERT_EQ(Gmres(op, b.data(), x.data(), settings, &report, M.M.get()), 0);
  EXPECT_EQ(report.preconditioner, "jacobi");
  long double rr = 0, bb = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    LZ r = b[i];
    for (std::int64_t j = 0; j < n; ++j) r -= LZ(A[i + j * n]) * LZ(x[j]);
    rr += std::norm(r);
    bb += std::norm(LZ(b[i]));
  }
  EXPECT_LE(std::sqrt(rr / bb), 1e-12);
}

// A real system solved as a complex one (zero imaginary parts) gives the real answer, in about
// the same steps.
TEST_F(ComplexSparseTest, RealSystemSolvedAsComplexGivesTheRealAnswer) {
  const SparseSystem s = ConvectionDiffusionCsr(10, 2, 0.5);
  const CsrView real = s.View();
  const std::vector<Z> values(s.values.begin(), s.values.end()), b(s.b.begin(), s.b.end());
  ComplexCsrView complex{real.rows, real.cols, real.nnz, nullptr, real.rowPtr64, real.colInd32, nullptr, values.data()};
  GmresSettings settings;
  settings.tolerance = 1e-11;
  settings.restart = 20;
  for (const char* name : {"none", "ilu0"}) {
    SCOPED_TRACE(name);
    PreconditionerSource realSource;
    realSource.csr = real;
    ComplexPreconditionerSource complexSource;
    complexSource.csr = complex;
    BuiltPreconditioner realM = FindPreconditioner(name)->Build(realSource, {});
    BuiltComplexPreconditioner complexM = FindPreconditioner(name)->Build(complexSource, {});
    CsrOperator realOp(real);
    ComplexCsrOperator complexOp(complex);
    std::vector<double> x(static_cast<std::size_t>(real.rows), 0.0);
    std::vector<Z> z(static_cast<std::size_t>(real.rows), 0.0);
    GmresReport realReport, complexReport;
    ASSERT_EQ(Gmres(realOp, s.b.data(), x.data(), settings, &realReport, realM.M.get()), 0);
    ASSERT_EQ(Gmres(complexOp, b.data(), z.data(), settings, &complexReport, complexM.M.get()), 0);
    EXPECT_NEAR(complexReport.steps, realReport.steps, 1);
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_NEAR(z[i].real(), x[i], 1e-9) << i;
      EXPECT_EQ(z[i].imag(), 0.0) << i;
    }
  }
}

// The complex forms in the registry: what cannot be built is refused naming the row (of the
// whole system, with rowBegin), AMG is refused by name, and auto leaves AMG out, falling back
// past what cannot be built.
TEST(ComplexRegistry, RefusalsAndAuto) {
  // [[i, 1], [1, -i]]: u_11 = -i - 1*1/i = 0, ILU(0)'s zero pivot in row 1
  ZCsr zeroPivot;
  zeroPivot.cols = 2;
  zeroPivot.Add(0, Z(0, 1));
  zeroPivot.Add(1, 1.0);
  zeroPivot.EndRow();
  zeroPivot.Add(0, 1.0);
  zeroPivot.Add(1, Z(0, -1));
  zeroPivot.EndRow();
  // row 1 without its diagonal entry
  ZCsr noDiagonal;
  noDiagonal.cols = 2;
  noDiagonal.Add(0, Z(1, 1));
  noDiagonal.EndRow();
  noDiagonal.Add(0, Z(2, 0));
  noDiagonal.EndRow();
  struct Case {
    const char* precond;
    const ZCsr* A;
    const char* says;
  };
  for (const Case& c : {Case{"jacobi", &noDiagonal, "Jacobi: the diagonal entry of row 11 is zero or missing"},
                        Case{"ilu0", &noDiagonal, "ILU(0): no diagonal entry in row 11"},
                        Case{"ilu0", &zeroPivot, "ILU(0): a zero pivot in row 11"}}) {
    SCOPED_TRACE(c.says);
    ComplexPreconditionerSource source;
    source.rowBegin = 10;
    // a block of rows of a larger system: its columns shifted by rowBegin
    ZCsr shifted = *c.A;
    shifted.cols = 20;
    for (std::size_t k = 0; k < shifted.colInd.size(); ++k) {
      shifted.colInd[k] += 10;
      shifted.colInd32[k] += 10;
    }
    source.csr = shifted.View();
    try {
      FindPreconditioner(c.precond)->Build(source, {});
      ADD_FAILURE() << "built";
    } catch (const PreconditionerError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
      EXPECT_EQ(e.row(), 11);
    }
  }

  // Jacobi of a complex dense block (columns 10 and 11 of rows 10 and 11): row 11's diagonal is zero
  std::vector<Z> dense(2 * 12, 0.0);
  dense[0 + 10 * 2] = Z(1, 1);
  dense[1 + 10 * 2] = Z(0, 3);
  ComplexPreconditionerSource denseSource;
  denseSource.storage = MatrixStorage::Dense;
  denseSource.dense = ComplexMatrixView{dense.data(), 2, 12, 2};
  denseSource.rowBegin = 10;
  try {
    FindPreconditioner("jacobi")->Build(denseSource, {});
    ADD_FAILURE() << "built";
  } catch (const PreconditionerError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Jacobi: the diagonal entry of row 11 is zero", 0), 0u) << e.what();
  }
  EXPECT_EQ(BuildAuto(denseSource, {}, 1 << 20).chosen.used, "none");  // dense storage: none alone

  const ZCsr helmholtz = ShiftedLaplacian(50, Z(0.0, 0.5));
  ComplexPreconditionerSource source;
  source.csr = helmholtz.View();
  const PreconditionerEntry& amg = *FindPreconditioner("amg");
  EXPECT_FALSE(amg.HasComplexForm());
  try {
    amg.Build(source, {});
    ADD_FAILURE() << "amg built for a complex system";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "amg: no complex form; use ilu0, jacobi or none");
  }

  // The real Laplacian of this size takes AMG first; its complex shift cannot.
  std::string why;
  EXPECT_TRUE(AutoWantsAmg({2500, 1.0, 4.8}, &why)) << why;
  const ComplexAutoChoice a = BuildAuto(source, {}, 1 << 20);
  EXPECT_EQ(a.chosen.used, "ilu0");
  EXPECT_EQ(a.rule, "not AMG (it has no complex form)");
  ASSERT_EQ(a.next.size(), 2u);
  EXPECT_EQ(a.next[0].used, "jacobi");
  EXPECT_EQ(a.next[1].used, "none");

  source.csr = zeroPivot.View();
  const ComplexAutoChoice fallback = BuildAuto(source, {}, 1 << 20);
  EXPECT_EQ(fallback.chosen.used, "jacobi");
  EXPECT_NE(fallback.fallback.find("ILU(0): a zero pivot in row 1"), std::string::npos) << fallback.fallback;
}

// A failure in a complex set-up (an upload, the triangles' analysis) throws DeviceError and,
// once released, leaves nothing on the device.
TEST_F(ComplexSparseTest, FailedSetupLeavesNothing) {
  const ZCsr A = ShiftedLaplacian(4, Z(0.5, 0.5));
  struct Case {
    hostdev::Entry entry;
    std::uint64_t nth;
    int code;
  };
  for (const Case c : {Case{hostdev::Entry::cublasSetVector, 3, CUBLAS_STATUS_MAPPING_ERROR},
                       Case{hostdev::Entry::cusparseSpSV_analysis, 2, CUSPARSE_STATUS_EXECUTION_FAILED}}) {
    ComplexIlu0Preconditioner M(Ilu0(A.View(), 0, 0));
    hostdev::FailCall(c.entry, c.nth, c.code);
    EXPECT_THROW(M.Setup(), DeviceError);
    M.Release();
    EXPECT_EQ(hostdev::LiveBytes(), 0u);
    hostdev::ClearFault();
  }
  ComplexCsrOperator op(A.View());
  op.Allocate();
  hostdev::FailCall(hostdev::Entry::cublasSetVector, 3, CUBLAS_STATUS_MAPPING_ERROR);  // the values
  EXPECT_THROW(op.Upload(), DeviceError);
  op.Release();
  EXPECT_EQ(hostdev::LiveBytes(), 0u);
}

}  // namespace
}  // namespace gpugmres
