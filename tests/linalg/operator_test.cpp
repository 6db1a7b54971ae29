// The solver behind its operator and preconditioner seams: the dense, CSR and host-callback
// operators give the same solutions; a bad CSR is refused before any device work; a callback's
// unusable answer or exception ends the solve with x unchanged; a right preconditioner keeps the
// true residual as the stopping measure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "linalg/operators/callback_operator.h"
#include "linalg/operators/csr_operator.h"
#include "linalg/operators/dense_operator.h"
#include "linalg/device_buffer.h"
#include "device_fixture.h"
#include "linalg/gmres.h"
#include "device/host/host_device.h"
#include "systems.h"

namespace gpugmres {
namespace {

using testing::DemoLike;

// The CSR of a dense column-major matrix (its nonzeros, columns ascending).
struct HostCsr {
  std::int64_t n = 0;
  std::vector<std::int64_t> rowPtr{0};
  std::vector<std::int32_t> colInd;
  std::vector<double> values;
  CsrView View() const {
    return CsrView{n, n, static_cast<std::int64_t>(values.size()), nullptr, rowPtr.data(), colInd.data(), nullptr,
                   values.data()};
  }
};
HostCsr ToCsr(const TMtx& A) {
  HostCsr c;
  c.n = A.Rows;
  for (int i = 0; i < A.Rows; ++i) {
    for (int j = 0; j < A.Rows; ++j) {
      const double v = A.Values[static_cast<std::size_t>(i + j * A.Rows)];
      if (v == 0.0) continue;
      c.colInd.push_back(j);
      c.values.push_back(v);
    }
    c.rowPtr.push_back(static_cast<std::int64_t>(c.values.size()));
  }
  return c;
}

// The host product of a dense column-major matrix, for the callback operator.
CallbackOperator::Matvec HostProduct(const TMtx& A) {
  return [&A](const double* x, double* y) {
    const int n = A.Rows;
    for (int i = 0; i < n; ++i) {
      long double s = 0;
      for (int j = 0; j < n; ++j) s += static_cast<long double>(A.Values[static_cast<std::size_t>(i + j * n)]) * x[j];
      y[i] = static_cast<double>(s);
    }
  };
}

class OperatorTest : public testing::HostDeviceTest {};

// The families at several orders: every operator's solution meets the tolerance with its true
// residual and agrees with the dense one to the solve's accuracy; CSR and dense products make
// the same steps.
TEST_F(OperatorTest, DenseCsrAndCallbackAgree) {
  struct Case {
    const char* name;
    DenseSystem s;
  };
  std::vector<Case> cases;
  cases.push_back({"demo 12", DemoLike(12, 3)});
  cases.push_back({"demo 40", DemoLike(40, 8)});
  cases.push_back({"convection-diffusion 8x8, P 0.5", ConvectionDiffusion(8, 0.5)});
  cases.push_back({"convection-diffusion 12x12, P 2", ConvectionDiffusion(12, 2.0)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = c.s.b.Count;
    GmresSettings settings;
    settings.restart = std::min(n, 20);
    settings.maxCycles = 100;
    const auto solve = [&](Operator& op, GmresReport& report) {
      std::vector<double> x(static_cast<std::size_t>(n), 0.0);
      EXPECT_EQ(Gmres(op, c.s.b.Values.data(), x.data(), settings, &report), 0);
      EXPECT_LT(testing::RelativeResidual(c.s.A, c.s.b, x), settings.tolerance * 1.01);
      return x;
    };
    DenseOperator dense(MatrixView{c.s.A.Values.data(), n, n, n});
    const HostCsr csr = ToCsr(c.s.A);
    CsrOperator sparse(csr.View());
    CallbackOperator callback(n, n, HostProduct(c.s.A));
    GmresReport rd, rs, rc;
    const std::vector<double> xd = solve(dense, rd), xs = solve(sparse, rs), xc = solve(callback, rc);
    EXPECT_EQ(rd.operatorKind, "dense");
    EXPECT_EQ(rs.operatorKind, "csr");
    EXPECT_EQ(rc.operatorKind, "callback");
    EXPECT_EQ(rs.steps, rd.steps);
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(xs[i], xd[i], 1e-6 * (1 + std::fabs(xd[i])));
      EXPECT_NEAR(xc[i], xd[i], 1e-6 * (1 + std::fabs(xd[i])));
    }
  }
}

// Row-major storage (NumPy's C order), with and without padding after each row, is used as it is:
// the transposed view solves like the column-major matrix (the same steps, x to rounding: the
// product sums in another order) and uploads exactly the matrix's bytes.
TEST_F(OperatorTest, RowMajorMatrixIsUsedAsItIs) {
  const DenseSystem s = ConvectionDiffusion(7, 0.8);
  const int n = s.b.Count;
  GmresSettings settings;
  settings.restart = 15;
  settings.maxCycles = 100;
  std::vector<double> xc(n, 0.0);
  GmresReport rc;
  ASSERT_EQ(Gmres(MatrixView{s.A.Values.data(), n, n, n}, s.b.Values.data(), xc.data(), settings, &rc), 0);
  for (const int pad : {0, 3}) {
    SCOPED_TRACE(pad);
    const int ld = n + pad;
    std::vector<double> rowMajor(static_cast<std::size_t>(n) * ld, std::numeric_limits<double>::quiet_NaN());
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        rowMajor[static_cast<std::size_t>(j + i * ld)] = s.A.Values[static_cast<std::size_t>(i + j * n)];
      }
    }
    const MatrixView view{rowMajor.data(), n, n, ld, true};
    EXPECT_EQ(view.At(2, 5), s.A.Values[static_cast<std::size_t>(2 + 5 * n)]);
    std::vector<double> xr(n, 0.0);
    GmresReport rr;
    ASSERT_EQ(Gmres(view, s.b.Values.data(), xr.data(), settings, &rr), 0);
    EXPECT_EQ(rr.steps, rc.steps);
    EXPECT_EQ(rr.budget.bytesUp, rc.budget.bytesUp);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(xr[i], xc[i], 1e-9 * (1 + std::fabs(xc[i])));
  }
  // the leading dimension of row-major storage is at least the column count
  std::vector<double> x(n, 0.0);
  EXPECT_THROW(Gmres(MatrixView{s.A.Values.data(), n, n, n - 1, true}, s.b.Values.data(), x.data(), settings, nullptr),
               std::invalid_argument);
}

// A checked upload refuses a NaN or an infinity wherever it stands, naming its place in A (not in
// the storage), with nothing left on the device; unchecked, the same matrix uploads.
TEST_F(OperatorTest, CheckedUploadNamesTheFirstNonFiniteEntry) {
  const int n = 400;  // blocks of 327 stored columns: the bad entry is in the second
  std::vector<double> storage(static_cast<std::size_t>(n) * n, 1.0);
  storage[static_cast<std::size_t>(3 + 399 * n)] = -std::numeric_limits<double>::infinity();
  for (const bool transposed : {false, true}) {
    SCOPED_TRACE(transposed);
    DenseOperator op(MatrixView{storage.data(), n, n, n, transposed}, /*checkValues=*/true);
    op.Allocate();
    try {
      op.Upload();
      ADD_FAILURE() << "uploaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), transposed ? "A contains an infinity at (399, 3)" : "A contains an infinity at (3, 399)");
    }
    EXPECT_EQ(hostdev::LiveBytes(), 0u);
    DenseOperator unchecked(MatrixView{storage.data(), n, n, n, transposed});
    unchecked.Allocate();
    EXPECT_NO_THROW(unchecked.Upload());
    unchecked.Release();
  }
  EXPECT_EQ(FirstNonFiniteEntry(MatrixView{storage.data(), n, n, n}), "an infinity at (3, 399)");
}

// The 2-D family built sparse is the dense one entry for entry, and solves alike.
TEST_F(OperatorTest, SparseFamilyIsTheDenseOne) {
  const DenseSystem dense = ConvectionDiffusion(9, 0.7);
  const SparseSystem sparse = ConvectionDiffusionCsr(9, 2, 0.7);
  const HostCsr fromDense = ToCsr(dense.A);
  EXPECT_EQ(sparse.rowPtr, fromDense.rowPtr);
  EXPECT_EQ(sparse.colInd, fromDense.colInd);
  EXPECT_EQ(sparse.values, fromDense.values);
  EXPECT_EQ(sparse.b, dense.b.Values);
  // a block of rows is the slice of the whole
  const SparseSystem block = ConvectionDiffusionCsr(5, 3, 0.3, 40, 30);
  const SparseSystem whole = ConvectionDiffusionCsr(5, 3, 0.3);
  ASSERT_EQ(block.Rows(), 30);
  for (std::int64_t r = 0; r < 30; ++r) {
    EXPECT_EQ(block.b[r], whole.b[40 + r]);
    EXPECT_EQ(block.rowPtr[r + 1] - block.rowPtr[r], whole.rowPtr[41 + r] - whole.rowPtr[40 + r]);
  }
}

// 32-bit and 64-bit host indices in any pairing upload to the same device matrix: the same x bit
// for bit.
TEST_F(OperatorTest, IndexWidthsGiveTheSameSolution) {
  const SparseSystem s = ConvectionDiffusionCsr(6, 3, 0.4);
  const std::vector<std::int32_t> rowPtr32(s.rowPtr.begin(), s.rowPtr.end());
  const std::vector<std::int64_t> colInd64(s.colInd.begin(), s.colInd.end());
  const CsrView views[] = {
      s.View(),
      CsrView{s.n, s.n, static_cast<std::int64_t>(s.values.size()), rowPtr32.data(), nullptr, s.colInd.data(), nullptr,
              s.values.data()},
      CsrView{s.n, s.n, static_cast<std::int64_t>(s.values.size()), nullptr, s.rowPtr.data(), nullptr, colInd64.data(),
              s.values.data()},
  };
  GmresSettings settings;
  settings.restart = 30;
  std::vector<double> first;
  for (const CsrView& v : views) {
    CsrOperator op(v);
    std::vector<double> x(static_cast<std::size_t>(s.n), 0.0);
    EXPECT_EQ(Gmres(op, s.b.data(), x.data(), settings, nullptr), 0);
    if (first.empty()) first = x;
    EXPECT_EQ(x, first);
  }
}

// A CSR that cannot be a matrix is refused with what is wrong, before any device call.
TEST_F(OperatorTest, BadCsrIsRefusedBeforeDeviceWork) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> rowPtr;
    std::vector<std::int32_t> colInd;
    std::vector<double> values;
    const char* words;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"column out of range", {0, 1, 2, 3}, {0, 3, 2}, {1, 1, 1}, "column 3"},
      {"negative column", {0, 1, 2, 3}, {0, -1, 2}, {1, 1, 1}, "column -1"},
      {"decreasing row pointer", {0, 2, 1, 3}, {0, 1, 2}, {1, 1, 1}, "decreases at row 1"},
      {"row pointer not from 0", {1, 1, 2, 3}, {0, 1, 2}, {1, 1, 1}, "start at 0"},
      {"row pointer short of nnz", {0, 1, 2, 2}, {0, 1, 2}, {1, 1, 1}, "end at 2"},
      {"row beyond the entries", {0, 1, 4, 3}, {0, 1, 2}, {1, 1, 1}, "beyond"},
      {"NaN value", {0, 1, 2, 3}, {0, 1, 2}, {1, nan, 1}, "NaN"},
      {"infinite value", {0, 1, 2, 3}, {0, 1, 2}, {1, 1, -INFINITY}, "infinity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CsrView v{3, 3, 3, nullptr, c.rowPtr.data(), c.colInd.data(), nullptr, c.values.data()};
    try {
      CsrOperator op(v);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(hostdev::TotalCalls(), 0u);
}

// A host callback whose answer is unusable, or which throws, ends the solve with x unchanged and
// nothing left on the device.
TEST_F(OperatorTest, CallbackFailuresLeaveXUnchanged) {
  const DenseSystem s = DemoLike(10, 4);
  const std::vector<double> start(10, 0.25);
  struct Stop {};
  int calls = 0;
  const std::vector<std::pair<const char*, CallbackOperator::Matvec>> cases = {
      {"NaN", [&](const double*, double* y) {
         for (int i = 0; i < 10; ++i) y[i] = 1.0;
         if (++calls == 3) y[7] = std::numeric_limits<double>::quiet_NaN();
       }},
      {"a value left unwritten", [&](const double*, double* y) {
         for (int i = 0; i < 9; ++i) y[i] = 1.0;
       }},
      {"throws", [&](const double*, double* y) {
         if (++calls == 3) throw Stop{};
         for (int i = 0; i < 10; ++i) y[i] = 1.0;
       }},
  };
  for (const auto& [name, matvec] : cases) {
    SCOPED_TRACE(name);
    calls = 0;
    CallbackOperator op(10, 10, matvec);
    std::vector<double> x = start;
    if (std::string(name) == "throws") {
      EXPECT_THROW(Gmres(op, s.b.Values.data(), x.data(), {}, nullptr), Stop);
    } else {
      EXPECT_THROW(Gmres(op, s.b.Values.data(), x.data(), {}, nullptr), std::invalid_argument);
    }
    EXPECT_EQ(x, start);
    EXPECT_EQ(hostdev::LiveBytes(), 0u);
  }
}

// Right preconditioning by the inverse diagonal: on a system whose columns are scaled over many
// orders it converges where the plain solve needs more steps, and "converged" still means the
// true residual of the returned x.
class InverseDiagonal final : public Preconditioner {
 public:
  explicit InverseDiagonal(std::vector<double> d) : inverse_(std::move(d)) {
    for (double& v : inverse_) v = 1.0 / v;
  }
  const char* Name() const override { return "test-diagonal"; }
  std::uint64_t DeviceBytes() const override { return 0; }
  std::uint64_t ApplyBytes() const override { return 0; }
  void Setup() override { ++setups; }
  void Release() noexcept override {}
  void Apply(const double* v, double* z) override {
    std::vector<double> h(inverse_.size());
    Download(static_cast<int>(h.size()), v, h.data());
    for (std::size_t i = 0; i < h.size(); ++i) h[i] *= inverse_[i];
    Upload(static_cast<int>(h.size()), h.data(), z);
    ++applies;
  }
  int setups = 0, applies = 0;

 private:
  std::vector<double> inverse_;
};

TEST_F(OperatorTest, RightPreconditionerKeepsTheTrueResidual) {
  DenseSystem s = DemoLike(30, 11);
  const int n = 30;
  std::vector<double> diag(n);
  for (int j = 0; j < n; ++j) {
    const double scale = std::pow(10.0, (j % 7) - 3);  // columns over 7 orders of magnitude
    for (int i = 0; i < n; ++i) s.A.Values[static_cast<std::size_t>(i + j * n)] *= scale;
    diag[j] = s.A.Values[static_cast<std::size_t>(j + j * n)];
  }
  GmresSettings settings;
  settings.restart = 10;
  settings.maxCycles = 200;
  DenseOperator op(MatrixView{s.A.Values.data(), n, n, n});
  InverseDiagonal M(diag);
  std::vector<double> x(n, 0.0), plain(n, 0.0);
  GmresReport withM, without;
  EXPECT_EQ(Gmres(op, s.b.Values.data(), x.data(), settings, &withM, &M), 0);
  Gmres(op, s.b.Values.data(), plain.data(), settings, &without);
  EXPECT_EQ(withM.preconditioner, "test-diagonal");
  EXPECT_EQ(M.setups, 1);
  EXPECT_EQ(M.applies, withM.preconditionerApplies);
  EXPECT_GE(M.applies, withM.steps);
  EXPECT_LT(withM.steps, without.steps);
  EXPECT_TRUE(withM.converged);
  EXPECT_LT(testing::RelativeResidual(s.A, s.b, x), settings.tolerance * 1.01);
  EXPECT_NEAR(withM.trueResidual, testing::RelativeResidual(s.A, s.b, x), 1e-9);

  // the same through a host callback: the same x bit for bit; a non-finite answer ends the solve
  CallbackPreconditioner callback(n, [&](const double* v, double* z) {
    for (int i = 0; i < n; ++i) z[i] = v[i] * (1.0 / diag[i]);
  });
  std::vector<double> viaCallback(n, 0.0);
  EXPECT_EQ(Gmres(op, s.b.Values.data(), viaCallback.data(), settings, nullptr, &callback), 0);
  EXPECT_EQ(viaCallback, x);
  CallbackPreconditioner broken(n, [&](const double*, double* z) { z[0] = 1.0; });
  std::vector<double> untouched(n, 0.5);
  EXPECT_THROW(Gmres(op, s.b.Values.data(), untouched.data(), settings, nullptr, &broken),
               std::invalid_argument);
  EXPECT_EQ(untouched, std::vector<double>(n, 0.5));
}

}  // namespace
}  // namespace gpugmres
