// The sparse triangular solve, written once and run against every device (blas_host_tests and,
// through the stand-in libcusparse.so.12, blas_cuda_tests): solves against a plain dense
// substitution, the emulator's refusals of the analysis and the solve, the dependency levels its
// analysis finds against TriangleLevels, and the wrapper SparseTriangle. (The fault sweep over a
// triangle's life is the sparse suite's, beside the product's.)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "device/blas.h"
#include "device/device.h"
#include "device/device_error.h"
#include "device/host/host_device.h"
#include "sparse_suite.h"
#include "device/sparse.h"
#include "suite_device.h"

namespace gpugmres {
namespace {

using testing_support::Csr;
using testing_support::DevVec;
using testing_support::DeviceCsr;
using testing_support::kNaN;
using testing_support::kSentinel;
using testing_support::Narrow;
using testing_support::Ramp;
using testing_support::SparseSuite;

// An n x n matrix for the solves, from a fixed seed: in each row up to five entries off the
// diagonal in either triangle (|value| <= 1/2, columns may repeat: duplicates add up) and the
// diagonal, 3 to 5, stored whole or as two halves, all in scrambled order. Each triangle is
// diagonally dominant, so its solve is well conditioned.
Csr TestMatrix(std::int64_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> value(-0.5, 0.5);
  Csr a;
  a.rows = a.cols = n;
  for (std::int64_t r = 0; r < n; ++r) {
    std::vector<std::pair<std::int64_t, double>> row;
    const int count = n > 1 ? static_cast<int>(gen() % 6) : 0;
    for (int k = 0; k < count; ++k) {
      std::int64_t c = static_cast<std::int64_t>(gen() % static_cast<std::uint32_t>(n - 1));
      if (c >= r) ++c;  // any column but the diagonal
      row.push_back({c, value(gen)});
    }
    const double d = 4.0 + 2.0 * value(gen);
    if (r % 3 == 1) {
      row.push_back({r, d / 2});
      row.push_back({r, d / 2});
    } else {
      row.push_back({r, d});
    }
    std::shuffle(row.begin(), row.end(), gen);
    for (const auto& [c, v] : row) {
      a.colInd.push_back(c);
      a.values.push_back(v);
    }
    a.rowPtr.push_back(static_cast<std::int64_t>(a.colInd.size()));
  }
  return a;
}

// a as a solve of one triangle must see it: entries it must not read made NaN (the other
// triangle's; the diagonal's with a unit diagonal, which a third of the rows then lack entirely).
Csr Poisoned(const Csr& a, bool lower, bool unit) {
  Csr p;
  p.rows = p.cols = a.rows;
  for (std::int64_t r = 0; r < a.rows; ++r) {
    for (std::int64_t k = a.rowPtr[r]; k < a.rowPtr[r + 1]; ++k) {
      const std::int64_t c = a.colInd[k];
      const bool other = lower ? c > r : c < r;
      if (c == r && unit && r % 3 == 2) continue;
      p.colInd.push_back(c);
      p.values.push_back(other || (c == r && unit) ? kNaN : a.values[k]);
    }
    p.rowPtr.push_back(static_cast<std::int64_t>(p.colInd.size()));
  }
  return p;
}

// y = T^-1 * x for the lower or upper triangle T of a (unit: ones on the diagonal), as a dense
// matrix and a plain substitution.
std::vector<double> DenseSolve(const Csr& a, bool lower, bool unit, const std::vector<double>& x) {
  const auto n = static_cast<std::size_t>(a.rows);
  std::vector<double> t(n * n, 0.0);  // row-major
  for (std::size_t r = 0; r < n; ++r) {
    for (std::int64_t k = a.rowPtr[r]; k < a.rowPtr[r + 1]; ++k) {
      const auto c = static_cast<std::size_t>(a.colInd[k]);
      if (lower ? c <= r : c >= r) t[r * n + c] += a.values[k];
    }
    if (unit) t[r * n + r] = 1.0;
  }
  std::vector<double> y(n);
  for (std::size_t step = 0; step < n; ++step) {
    const std::size_t r = lower ? step : n - 1 - step;
    double sum = x[r];
    for (std::size_t c = 0; c < n; ++c) {
      if (lower ? c < r : c > r) sum -= t[r * n + c] * y[c];
    }
    y[r] = sum / t[r * n + r];
  }
  return y;
}

void ExpectClose(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-13 * (1 + std::abs(want[i]))) << "row " << i;
  }
}

// --- results ---

TEST_F(SparseSuite, TriangularSolvesMatchADenseSubstitutionReadingOnlyTheirTriangle) {
  for (const std::int64_t n : {1, 9, 40}) {
    const Csr a = TestMatrix(n, static_cast<std::uint32_t>(n));
    const std::vector<double> x = Ramp(n, 1.0, -0.375);
    for (const bool lower : {true, false}) {
      for (const bool unit : {false, true}) {
        const Csr p = Poisoned(a, lower, unit);
        const std::vector<double> want = DenseSolve(a, lower, unit, x);
        for (const bool index64 : {false, true}) {
          SCOPED_TRACE("n " + std::to_string(n) + (lower ? ", lower" : ", upper") + (unit ? ", unit" : "") + ", " +
                       (index64 ? "64" : "32") + "-bit indices");
          DeviceCsr d(p, index64);
          DevVec<double> dx(x), dy(std::vector<double>(static_cast<std::size_t>(n), kNaN));
          const SparseTriangle T(n, p.nnz(), d.rowPtr(), d.colInd(), d.values.get(), index64, lower, unit, dx.get(),
                                 dy.get());
          const CallBudget start = ThreadCallBudget();
          const CallKinds kindsAtStart = ThreadCallKinds();
          T.Solve(dx.get(), dy.get());
          const CallBudget used = ThreadCallBudget() - start;
          const CallKinds kinds = ThreadCallKinds() - kindsAtStart;
          EXPECT_EQ(kinds[CallKind::TriangularSolve].calls, 1u);
          EXPECT_EQ(kinds[CallKind::TriangularSolve].bytes, used.bytesTouched);
          ExpectClose(dy.Get(), want);
          EXPECT_EQ(dx.Get(), x) << "x changed";
          EXPECT_EQ(used.launches, 1u);
          EXPECT_EQ(used.bytesTouched, SpSVBytes(n, p.nnz(), index64));
        }
      }
    }
  }
}

// Substitution in the stored order of the entries: y(r) = (x(r) - the triangle's entries times
// y, subtracted in their order) times 1/d(r), d(r) the row's diagonal entries summed in their
// order, as the emulator computes it; the diagonal is 1 and not read when unit. Where some row's
// 1/d(r) is not a normal number (d of 0, subnormal, above 2^1022 or not finite), every row
// divides by d(r) instead.
std::vector<double> StoredOrderSolve(const Csr& a, bool lower, bool unit, const std::vector<double>& x) {
  const std::int64_t n = a.rows;
  std::vector<double> diagonal(static_cast<std::size_t>(n), 0.0);
  bool multiply = true;
  for (std::int64_t r = 0; r < n; ++r) {
    for (std::int64_t k = a.rowPtr[r]; k < a.rowPtr[r + 1]; ++k) {
      if (a.colInd[k] == r) diagonal[r] += a.values[k];
    }
    const double size = std::fabs(diagonal[r]);
    multiply = multiply && size >= std::numeric_limits<double>::min() && size <= 0x1p1022;
  }
  std::vector<double> y(static_cast<std::size_t>(n));
  for (std::int64_t step = 0; step < n; ++step) {
    const std::int64_t r = lower ? step : n - 1 - step;
    double sum = x[r];
    for (std::int64_t k = a.rowPtr[r]; k < a.rowPtr[r + 1]; ++k) {
      const std::int64_t c = a.colInd[k];
      if (lower ? c < r : c > r) sum -= a.values[k] * y[c];
    }
    y[r] = unit ? sum : multiply ? sum * (1.0 / diagonal[r]) : sum / diagonal[r];
  }
  return y;
}

// Rows whose entries lie in column order (a factorization's) and scrambled rows are solved with
// the same operations in the same order; a change of the column indices after the analysis is
// seen by the next solve.
TEST_F(SparseSuite, SortedAndScrambledRowsSolveInTheStoredOrder) {
  const std::int64_t n = 40;
  const Csr scrambled = TestMatrix(n, 11);
  Csr sorted = scrambled;
  for (std::int64_t r = 0; r < n; ++r) {
    std::vector<std::pair<std::int64_t, double>> row;
    for (std::int64_t k = scrambled.rowPtr[r]; k < scrambled.rowPtr[r + 1]; ++k) {
      row.push_back({scrambled.colInd[k], scrambled.values[k]});
    }
    std::stable_sort(row.begin(), row.end(), [](const auto& p, const auto& q) { return p.first < q.first; });
    for (std::size_t i = 0; i < row.size(); ++i) {
      sorted.colInd[scrambled.rowPtr[r] + i] = row[i].first;
      sorted.values[scrambled.rowPtr[r] + i] = row[i].second;
    }
  }
  const std::vector<double> x = Ramp(n, 0.5, 0.25);
  const auto expect = [&](const std::vector<double>& got, const std::vector<double>& want) {
    if (dev_ != nullptr) {
      EXPECT_TRUE(got == want) << "not the stored order's rounding";
    } else {
      ExpectClose(got, want);
    }
  };
  for (const Csr* a : {static_cast<const Csr*>(&sorted), &scrambled}) {
    for (const bool lower : {true, false}) {
      for (const bool unit : {false, true}) {
        for (const bool index64 : {false, true}) {
          SCOPED_TRACE(std::string(a == &sorted ? "sorted" : "scrambled") + (lower ? ", lower" : ", upper") +
                       (unit ? ", unit" : "") + (index64 ? ", 64-bit" : ", 32-bit"));
          DeviceCsr d(*a, index64);
          DevVec<double> dx(x), dy(std::vector<double>(static_cast<std::size_t>(n), kNaN));
          const SparseTriangle T(n, a->nnz(), d.rowPtr(), d.colInd(), d.values.get(), index64, lower, unit,
                                 dx.get(), dy.get());
          T.Solve(dx.get(), dy.get());
          expect(dy.Get(), StoredOrderSolve(*a, lower, unit, x));
          // In a row with entries in both triangles, swap the entries of the smallest and the
          // largest column (values along): the row's layout changes under the analysis, the solve
          // must follow it.
          Csr changed = *a;
          std::int64_t k0 = -1, k1 = -1;
          for (std::int64_t r = 0; r < n && k0 < 0; ++r) {
            const auto first = changed.colInd.begin() + changed.rowPtr[r];
            const auto last = changed.colInd.begin() + changed.rowPtr[r + 1];
            const auto lo = std::min_element(first, last), hi = std::max_element(first, last);
            if (first != last && *lo < r && *hi > r) {
              k0 = lo - changed.colInd.begin();
              k1 = hi - changed.colInd.begin();
            }
          }
          ASSERT_GE(k0, 0);
          std::swap(changed.colInd[k0], changed.colInd[k1]);
          std::swap(changed.values[k0], changed.values[k1]);
          if (index64) {
            d.colInd64.Put(changed.colInd);
          } else {
            d.colInd32.Put(Narrow<std::int32_t>(changed.colInd));
          }
          d.values.Put(changed.values);
          T.Solve(dx.get(), dy.get());
          expect(dy.Get(), StoredOrderSolve(changed, lower, unit, x));
        }
      }
    }
  }
}

// The solve multiplies by the diagonal's reciprocals only where every one is a normal number,
// else it divides: a subnormal pivot (1/d overflows) or a huge one (1/d subnormal, inexact) still
// gives the exact quotient. New values after the analysis (the diagonal's among them) are solved
// with.
TEST_F(SparseSuite, TheDiagonalsReciprocalsAreSafeAndFollowTheValues) {
  struct Case {
    const char* what;
    double pivot;  // the last row's diagonal of the upper bidiagonal [[2 1 0] [0 2 1] [0 0 pivot]]
    double x2;     // x's last entry
    double y2;     // x2 / pivot, exactly
  };
  const double max = std::numeric_limits<double>::max();
  const Case cases[] = {{"an ordinary pivot", 4.0, 1.0, 0.25},
                        {"a subnormal pivot", 0x1p-1030, 0x1p-1000, 0x1p30},
                        {"a pivot above 2^1022", 0x1.8p1022, 0x1.8p1000, 0x1p-22},
                        {"a pivot of DBL_MAX", max, max / 2, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Csr a;
    a.rows = a.cols = 3;
    a.rowPtr = {0, 2, 4, 5};
    a.colInd = {0, 1, 1, 2, 2};
    a.values = {2, 1, 2, 1, c.pivot};
    const std::vector<double> x{1.0, 1.0, c.x2};
    DeviceCsr d(a, false);
    DevVec<double> dx(x), dy(std::vector<double>(3, kNaN));
    const SparseTriangle U(3, a.nnz(), d.rowPtr(), d.colInd(), d.values.get(), false, false, false, dx.get(),
                           dy.get());
    U.Solve(dx.get(), dy.get());
    const std::vector<double> y = dy.Get();
    EXPECT_EQ(y[2], c.y2);
    // Every value halved after the analysis: the solution doubles.
    Csr halved = a;
    for (double& v : halved.values) v /= 2.0;
    d.values.Put(halved.values);
    U.Solve(dx.get(), dy.get());
    const std::vector<double> twice = dy.Get();
    if (dev_ != nullptr) {  // the emulator's own rounding
      EXPECT_EQ(y, StoredOrderSolve(a, false, false, x));
      EXPECT_EQ(twice, StoredOrderSolve(halved, false, false, x));
    }
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(twice[i], 2 * y[i], 1e-15 * std::fabs(y[i])) << "row " << i;
  }
}

TEST_F(SparseSuite, LowerAndUpperTrianglesShareOneSetOfArrays) {
  // As a factorization keeps L (unit diagonal) and U in one matrix: z = U^-1 * (L^-1 * b).
  const Csr a = TestMatrix(30, 7);
  const std::vector<double> b = Ramp(a.rows, -1.0, 0.25);
  DeviceCsr d(a, false);
  DevVec<double> db(b), dw(std::vector<double>(30, kNaN)), dz(std::vector<double>(30, kNaN));
  const SparseTriangle L(30, a.nnz(), d.rowPtr(), d.colInd(), d.values.get(), false, true, true, db.get(), dw.get());
  const SparseTriangle U(30, a.nnz(), d.rowPtr(), d.colInd(), d.values.get(), false, false, false, dw.get(), dz.get());
  L.Solve(db.get(), dw.get());
  U.Solve(dw.get(), dz.get());
  ExpectClose(dz.Get(), DenseSolve(a, false, false, DenseSolve(a, true, true, b)));
  // Again, in the other order of creation's use: each triangle keeps its own attributes.
  U.Solve(db.get(), dw.get());
  ExpectClose(dw.Get(), DenseSolve(a, false, false, b));
}

TEST_F(SparseSuite, AZeroPivotGivesInfOrNaNNotAFailure) {
  // L = [[2 0 0] [1 0 0] [0 1 .]]: row 1 stores a zero pivot, row 2 none at all.
  Csr a;
  a.rows = a.cols = 3;
  a.rowPtr = {0, 1, 3, 4};
  a.colInd = {0, 0, 1, 1};
  a.values = {2, 1, 0, 1};
  DeviceCsr d(a, false);
  DevVec<double> dx(std::vector<double>{2, 3, 1}), dy(std::vector<double>(3, kSentinel));
  const SparseTriangle T(3, 4, d.rowPtr(), d.colInd(), d.values.get(), false, true, false, dx.get(), dy.get());
  EXPECT_NO_THROW(T.Solve(dx.get(), dy.get()));
  const std::vector<double> y = dy.Get();
  EXPECT_EQ(y[0], 1.0);
  EXPECT_FALSE(std::isfinite(y[1])) << y[1];
  EXPECT_FALSE(std::isfinite(y[2])) << y[2];
}

// --- the levels of the analysis ---

// The lower triangle's and the upper's levels of known patterns.
struct KnownLevels {
  const char* what;
  Csr a;
  std::int64_t lower, upper;
};

// The 5-point stencil on a k x k grid (both triangles): row (i, j) depends on (i-1, j) and
// (i, j-1) in the lower triangle, so its level is i + j + 1; the upper triangle mirrors it.
Csr FivePoint(std::int64_t k) {
  Csr a;
  a.rows = a.cols = k * k;
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t i = 0; i < k; ++i) {
      const std::int64_t r = i + k * j;
      for (const std::int64_t c : {r - k, r - 1, r, r + 1, r + k}) {
        const bool neighbour = c == r || (c == r - 1 && i > 0) || (c == r + 1 && i + 1 < k) || (c == r - k && j > 0) ||
                               (c == r + k && j + 1 < k);
        if (!neighbour) continue;
        a.colInd.push_back(c);
        a.values.push_back(c == r ? 4.0 : -1.0);
      }
      a.rowPtr.push_back(static_cast<std::int64_t>(a.colInd.size()));
    }
  }
  return a;
}

// n x n with the given offsets from the diagonal in every row where they fit.
Csr Banded(std::int64_t n, const std::vector<std::int64_t>& offsets) {
  Csr a;
  a.rows = a.cols = n;
  for (std::int64_t r = 0; r < n; ++r) {
    for (const std::int64_t o : offsets) {
      if (r + o < 0 || r + o >= n) continue;
      a.colInd.push_back(r + o);
      a.values.push_back(o == 0 ? 2.0 : -0.5);
    }
    a.rowPtr.push_back(static_cast<std::int64_t>(a.colInd.size()));
  }
  return a;
}

std::int64_t HostLevels(const Csr& a, bool lower, bool index64) {
  const std::vector<std::int32_t> cols32 = Narrow<std::int32_t>(a.colInd);
  if (index64) return TriangleLevels(a.rows, a.rowPtr.data(), a.colInd.data(), lower);
  // The other two overloads must agree.
  const std::int64_t levels = TriangleLevels(a.rows, a.rowPtr.data(), cols32.data(), lower);
  EXPECT_EQ(TriangleLevels(a.rows, Narrow<std::int32_t>(a.rowPtr).data(), cols32.data(), lower), levels);
  return levels;
}

TEST_F(SparseSuite, TheAnalysisFindsTheLevelsThatTriangleLevelsCounts) {
  const KnownLevels known[] = {
      {"a diagonal", Banded(6, {0}), 1, 1},
      {"a lower bidiagonal chain", Banded(7, {-1, 0}), 7, 1},
      {"a tridiagonal matrix", Banded(7, {-1, 0, 1}), 7, 7},
      {"every other row", Banded(8, {-2, 0, 2}), 4, 4},
      {"the 5-point stencil on a 5 x 5 grid", FivePoint(5), 9, 9},
      {"the 5-point stencil on a 1 x 1 grid", FivePoint(1), 1, 1},
      {"an empty matrix", Banded(0, {0}), 0, 0},
      {"a scattered matrix", TestMatrix(60, 3), -1, -1},  // no known count: the two must agree
  };
  for (const KnownLevels& k : known) {
    for (const bool index64 : {false, true}) {
      for (const bool lower : {true, false}) {
        SCOPED_TRACE(std::string(k.what) + (lower ? ", lower" : ", upper") + (index64 ? ", 64" : ", 32") +
                     "-bit indices");
        const std::int64_t host = HostLevels(k.a, lower, index64);
        const std::int64_t want = lower ? k.lower : k.upper;
        if (want >= 0) {
          EXPECT_EQ(host, want);
        }
        if (dev_ == nullptr) continue;  // the analysis's count is read through the host device's hook

        // The analysis by hand, so that its descriptor can be asked.
        DeviceCsr d(k.a, index64);
        DevVec<double> dx(std::vector<double>(static_cast<std::size_t>(k.a.rows), 1.0), 1), dy(dx.Get(), 1);
        const cusparseIndexType_t index = index64 ? CUSPARSE_INDEX_64I : CUSPARSE_INDEX_32I;
        cusparseSpMatDescr_t A = nullptr;
        ASSERT_EQ(cusparseCreateCsr(&A, k.a.rows, k.a.rows, k.a.nnz(), d.rowPtr(), d.colInd(), d.values.get(), index,
                                    index, CUSPARSE_INDEX_BASE_ZERO, CUDA_R_64F),
                  CUSPARSE_STATUS_SUCCESS);
        cusparseFillMode_t fill = lower ? CUSPARSE_FILL_MODE_LOWER : CUSPARSE_FILL_MODE_UPPER;
        EXPECT_EQ(cusparseSpMatSetAttribute(A, CUSPARSE_SPMAT_FILL_MODE, &fill, sizeof(fill)), CUSPARSE_STATUS_SUCCESS);
        cusparseDnVecDescr_t x = nullptr, y = nullptr;
        EXPECT_EQ(cusparseCreateDnVec(&x, k.a.rows, dx.get(), CUDA_R_64F), CUSPARSE_STATUS_SUCCESS);
        EXPECT_EQ(cusparseCreateDnVec(&y, k.a.rows, dy.get(), CUDA_R_64F), CUSPARSE_STATUS_SUCCESS);
        cusparseSpSVDescr_t solve = nullptr;
        EXPECT_EQ(cusparseSpSV_createDescr(&solve), CUSPARSE_STATUS_SUCCESS);
        EXPECT_EQ(dev_->spsvLevels(solve), -1) << "levels before any analysis";
        const double one = 1.0;
        std::size_t bytes = 0;
        EXPECT_EQ(cusparseSpSV_bufferSize(cusparseGetCurrentCtx(), CUSPARSE_OPERATION_NON_TRANSPOSE, &one, A, x, y,
                                          CUDA_R_64F, CUSPARSE_SPSV_ALG_DEFAULT, solve, &bytes),
                  CUSPARSE_STATUS_SUCCESS);
        void* buffer = nullptr;
        EXPECT_EQ(cudaMalloc(&buffer, bytes), cudaSuccess);
        EXPECT_EQ(cusparseSpSV_analysis(cusparseGetCurrentCtx(), CUSPARSE_OPERATION_NON_TRANSPOSE, &one, A, x, y,
                                        CUDA_R_64F, CUSPARSE_SPSV_ALG_DEFAULT, solve, buffer),
                  CUSPARSE_STATUS_SUCCESS);
        EXPECT_EQ(dev_->spsvLevels(solve), host);
        cusparseSpSV_destroyDescr(solve);
        cudaFree(buffer);
        cusparseDestroyDnVec(y);
        cusparseDestroyDnVec(x);
        cusparseDestroySpMat(A);
      }
    }
  }
}

// --- the emulator's refusals ---

// The arguments of one cusparseSpSV_solve call over a valid 3 x 3 lower triangle (an entry of the
// upper triangle among its arrays), its descriptors made by hand and analysed unless told not to,
// which a case then spoils. Every descriptor and block it made is released with it.
class SolveCall {
 public:
  explicit SolveCall(bool analyse = true) {
    rowPtr = Block(std::vector<std::int32_t>{0, 2, 4, 6});
    colInd = Block(std::vector<std::int32_t>{0, 2, 0, 1, 1, 2});
    values = static_cast<double*>(Block(std::vector<double>{2, 9, 1, 3, 4, 5}));  // (0, 2) = 9 is not L's
    xValues = static_cast<double*>(Block(std::vector<double>{2, 4, 14}));         // L * (1, 1, 2)
    yValues = static_cast<double*>(Block(std::vector<double>(3, kSentinel)));
    big = static_cast<double*>(Block(std::vector<double>(8, 1.0)));
    A = MakeMatrix(3, 3, rowPtr, colInd, values, true);
    x = MakeVector(3, xValues);
    y = MakeVector(3, yValues);
    spsv = MakeSolve();
    handle = cusparseGetCurrentCtx();
    std::size_t bytes = 0;
    EXPECT_EQ(cusparseSpSV_bufferSize(handle, op, alpha, A, x, y, compute, alg, spsv, &bytes),
              CUSPARSE_STATUS_SUCCESS);
    EXPECT_EQ(bytes, 3 * sizeof(std::int32_t)) << "one level per row";
    buffer = Block(std::vector<char>(bytes));
    if (analyse) {
      EXPECT_EQ(Analyse(), CUSPARSE_STATUS_SUCCESS);
    }
  }
  ~SolveCall() {
    for (cusparseSpSVDescr_t s : solves_) cusparseSpSV_destroyDescr(s);
    for (cusparseDnVecDescr_t v : vectors_) cusparseDestroyDnVec(v);
    for (cusparseSpMatDescr_t m : matrices_) cusparseDestroySpMat(m);
    for (void* b : blocks_) cudaFree(b);
  }
  SolveCall(const SolveCall&) = delete;
  SolveCall& operator=(const SolveCall&) = delete;

  cusparseStatus_t Analyse() {
    return cusparseSpSV_analysis(handle, op, alpha, A, x, y, compute, alg, spsv, buffer);
  }
  cusparseStatus_t Solve() { return cusparseSpSV_solve(handle, op, alpha, A, x, y, compute, alg, spsv); }
  std::vector<double> YValues() const {
    std::vector<double> v(3);
    EXPECT_EQ(cublasGetVector(3, sizeof(double), yValues, 1, v.data(), 1), CUBLAS_STATUS_SUCCESS);
    return v;
  }

  // --- spoilers ---
  // A becomes a matrix of rows x cols over these arrays, its fill mode set (lower) or not.
  cusparseSpMatDescr_t MakeMatrix(std::int64_t rows, std::int64_t cols, void* r, void* c, void* v, bool setFill) {
    cusparseSpMatDescr_t m = nullptr;
    EXPECT_EQ(cusparseCreateCsr(&m, rows, cols, 6, r, c, v, CUSPARSE_INDEX_32I, CUSPARSE_INDEX_32I,
                                CUSPARSE_INDEX_BASE_ZERO, CUDA_R_64F),
              CUSPARSE_STATUS_SUCCESS);
    matrices_.push_back(m);
    if (setFill) {
      EXPECT_EQ(SetAttribute(m, CUSPARSE_SPMAT_FILL_MODE, CUSPARSE_FILL_MODE_LOWER), CUSPARSE_STATUS_SUCCESS);
    }
    A = m;
    return m;
  }
  static cusparseStatus_t SetAttribute(cusparseSpMatDescr_t m, cusparseSpMatAttribute_t attribute, int value) {
    return cusparseSpMatSetAttribute(m, attribute, &value, sizeof(value));
  }
  cusparseDnVecDescr_t MakeVector(std::int64_t size, void* at) {
    cusparseDnVecDescr_t v = nullptr;
    EXPECT_EQ(cusparseCreateDnVec(&v, size, at, CUDA_R_64F), CUSPARSE_STATUS_SUCCESS);
    vectors_.push_back(v);
    return v;
  }
  cusparseSpSVDescr_t MakeSolve() {
    cusparseSpSVDescr_t s = nullptr;
    EXPECT_EQ(cusparseSpSV_createDescr(&s), CUSPARSE_STATUS_SUCCESS);
    solves_.push_back(s);
    return s;
  }
  void DestroyMatrix() {
    std::erase(matrices_, A);
    EXPECT_EQ(cusparseDestroySpMat(A), CUSPARSE_STATUS_SUCCESS);
  }
  void DestroySolve() {
    std::erase(solves_, spsv);
    EXPECT_EQ(cusparseSpSV_destroyDescr(spsv), CUSPARSE_STATUS_SUCCESS);
  }
  void DestroyX() {
    std::erase(vectors_, x);
    EXPECT_EQ(cusparseDestroyDnVec(x), CUSPARSE_STATUS_SUCCESS);
  }
  void Free(void* block) {
    std::erase(blocks_, block);
    EXPECT_EQ(cudaFree(block), cudaSuccess);
  }
  void Write(void* block, const std::vector<std::int32_t>& v) {
    EXPECT_EQ(cublasSetVector(static_cast<int>(v.size()), sizeof(std::int32_t), v.data(), 1, block, 1),
              CUBLAS_STATUS_SUCCESS);
  }
  void YAt(void* at) { EXPECT_EQ(cusparseDnVecSetValues(y, at), CUSPARSE_STATUS_SUCCESS); }
  char* BigBytes(std::size_t offset) const { return reinterpret_cast<char*>(big) + offset; }

  void* rowPtr = nullptr;
  void* colInd = nullptr;
  double* values = nullptr;
  double* xValues = nullptr;
  double* yValues = nullptr;
  double* big = nullptr;  // 8 doubles apart from everything else
  void* buffer = nullptr;

  cusparseHandle_t handle = nullptr;
  cusparseOperation_t op = CUSPARSE_OPERATION_NON_TRANSPOSE;
  const double one = 1.0;
  const double* alpha = &one;
  cusparseSpMatDescr_t A = nullptr;
  cusparseDnVecDescr_t x = nullptr;
  cusparseDnVecDescr_t y = nullptr;
  cudaDataType compute = CUDA_R_64F;
  cusparseSpSVAlg_t alg = CUSPARSE_SPSV_ALG_DEFAULT;
  cusparseSpSVDescr_t spsv = nullptr;

 private:
  template <typename T>
  void* Block(const std::vector<T>& v) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, v.size() * sizeof(T)), cudaSuccess);
    blocks_.push_back(p);
    EXPECT_EQ(cublasSetVector(static_cast<int>(v.size()), sizeof(T), v.data(), 1, p, 1), CUBLAS_STATUS_SUCCESS);
    return p;
  }

  std::vector<void*> blocks_;
  std::vector<cusparseSpMatDescr_t> matrices_;
  std::vector<cusparseDnVecDescr_t> vectors_;
  std::vector<cusparseSpSVDescr_t> solves_;
};

struct RefusalCase {
  const char* what;
  cusparseStatus_t want;
  std::function<void(SolveCall&)> spoil;
};

TEST_F(SparseSuite, TheEmulatorRefusesEveryBadSolveWithItsStatusAndLeavesYUntouched) {
  REQUIRE_HOST_DEVICE_BEHIND();
  static double hostX[3] = {2, 4, 14};
  const RefusalCase cases[] = {
      {"no handle", CUSPARSE_STATUS_NOT_INITIALIZED, [](SolveCall& s) { s.handle = nullptr; }},
      {"a foreign handle", CUSPARSE_STATUS_NOT_INITIALIZED,
       [](SolveCall& s) { s.handle = reinterpret_cast<cusparseHandle_t>(&hostX); }},
      {"a destroyed matrix", CUSPARSE_STATUS_INVALID_VALUE, [](SolveCall& s) { s.DestroyMatrix(); }},
      {"a destroyed solve descriptor", CUSPARSE_STATUS_INVALID_VALUE, [](SolveCall& s) { s.DestroySolve(); }},
      {"a destroyed vector", CUSPARSE_STATUS_INVALID_VALUE, [](SolveCall& s) { s.DestroyX(); }},
      {"a matrix for the solve descriptor", CUSPARSE_STATUS_INVALID_VALUE,
       [](SolveCall& s) { s.spsv = reinterpret_cast<cusparseSpSVDescr_t>(s.A); }},
      {"no alpha", CUSPARSE_STATUS_INVALID_VALUE, [](SolveCall& s) { s.alpha = nullptr; }},
      {"an unknown algorithm", CUSPARSE_STATUS_INVALID_VALUE,
       [](SolveCall& s) { s.alg = static_cast<cusparseSpSVAlg_t>(3); }},
      {"a transposed solve", CUSPARSE_STATUS_NOT_SUPPORTED, [](SolveCall& s) { s.op = CUSPARSE_OPERATION_TRANSPOSE; }},
      {"single-precision compute type", CUSPARSE_STATUS_NOT_SUPPORTED, [](SolveCall& s) { s.compute = CUDA_R_32F; }},
      {"no analysis", CUSPARSE_STATUS_INVALID_VALUE, [](SolveCall& s) { s.spsv = s.MakeSolve(); }},
      {"the analysis of another matrix over the same arrays", CUSPARSE_STATUS_INVALID_VALUE,
       [](SolveCall& s) { s.MakeMatrix(3, 3, s.rowPtr, s.colInd, s.values, true); }},
      {"the fill mode changed since the analysis", CUSPARSE_STATUS_INVALID_VALUE,
       [](SolveCall& s) {
         EXPECT_EQ(SolveCall::SetAttribute(s.A, CUSPARSE_SPMAT_FILL_MODE, CUSPARSE_FILL_MODE_UPPER),
                   CUSPARSE_STATUS_SUCCESS);
       }},
      {"the diagonal type changed since the analysis", CUSPARSE_STATUS_INVALID_VALUE,
       [](SolveCall& s) {
         EXPECT_EQ(SolveCall::SetAttribute(s.A, CUSPARSE_SPMAT_DIAG_TYPE, CUSPARSE_DIAG_TYPE_UNIT),
                   CUSPARSE_STATUS_SUCCESS);
       }},
      {"the fill mode never set", CUSPARSE_STATUS_INVALID_VALUE,
       [](SolveCall& s) {
         s.MakeMatrix(3, 3, s.rowPtr, s.colInd, s.values, false);
         EXPECT_EQ(s.Analyse(), CUSPARSE_STATUS_INVALID_VALUE);
       }},
      {"an invalid fill mode", CUSPARSE_STATUS_INVALID_VALUE,
       [](SolveCall& s) {
         s.MakeMatrix(3, 3, s.rowPtr, s.colInd, s.values, false);
         EXPECT_EQ(SolveCall::SetAttribute(s.A, CUSPARSE_SPMAT_FILL_MODE, 2), CUSPARSE_STATUS_INVALID_VALUE);
         EXPECT_EQ(s.Analyse(), CUSPARSE_STATUS_INVALID_VALUE);
       }},
      {"a matrix that is not square", CUSPARSE_STATUS_INVALID_VALUE,
       [](SolveCall& s) {
         s.MakeMatrix(3, 4, s.rowPtr, s.colInd, s.values, true);
         EXPECT_EQ(s.Analyse(), CUSPARSE_STATUS_INVALID_VALUE);
       }},
      {"x of the wrong size", CUSPARSE_STATUS_INVALID_VALUE, [](SolveCall& s) { s.x = s.MakeVector(2, s.big); }},
      {"x in host memory", CUSPARSE_STATUS_EXECUTION_FAILED, [](SolveCall& s) { s.x = s.MakeVector(3, hostX); }},
      {"x running past its block", CUSPARSE_STATUS_EXECUTION_FAILED,
       [](SolveCall& s) { s.x = s.MakeVector(3, s.big + 6); }},
      {"a misaligned x", CUSPARSE_STATUS_EXECUTION_FAILED, [](SolveCall& s) { s.x = s.MakeVector(3, s.BigBytes(4)); }},
      {"alpha in device memory", CUSPARSE_STATUS_EXECUTION_FAILED, [](SolveCall& s) { s.alpha = s.big; }},
      {"the values freed since the analysis", CUSPARSE_STATUS_EXECUTION_FAILED,
       [](SolveCall& s) { s.Free(s.values); }},
      {"the column indices freed since the analysis", CUSPARSE_STATUS_EXECUTION_FAILED,
       [](SolveCall& s) { s.Free(s.colInd); }},
      {"the analysis's buffer freed", CUSPARSE_STATUS_EXECUTION_FAILED, [](SolveCall& s) { s.Free(s.buffer); }},
      {"y overlapping x", CUSPARSE_STATUS_INVALID_VALUE,
       [](SolveCall& s) {
         s.x = s.MakeVector(3, s.big);
         s.YAt(s.big + 2);
       }},
      {"y over the matrix's values", CUSPARSE_STATUS_INVALID_VALUE, [](SolveCall& s) { s.YAt(s.values + 3); }},
      {"a column beyond the matrix written since the analysis", CUSPARSE_STATUS_INVALID_VALUE,
       [](SolveCall& s) { s.Write(s.colInd, {0, 2, 0, 3, 1, 2}); }},
      {"decreasing row offsets written since the analysis", CUSPARSE_STATUS_INVALID_VALUE,
       [](SolveCall& s) { s.Write(s.rowPtr, {0, 4, 2, 6}); }},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    SolveCall s;
    c.spoil(s);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(s.Solve(), c.want);
    EXPECT_EQ(s.Solve(), c.want) << "the second time";
    EXPECT_EQ(s.YValues(), std::vector<double>(3, kSentinel)) << "y was written";
  }
  // Unspoilt, the same call succeeds: each refusal was its spoiler's. L has 3 levels (a chain).
  SolveCall fine;
  EXPECT_EQ(fine.Solve(), CUSPARSE_STATUS_SUCCESS);
  EXPECT_EQ(fine.YValues(), (std::vector<double>{1, 1, 2}));
  EXPECT_EQ(dev_->spsvLevels(fine.spsv), 3);
}

TEST_F(SparseSuite, TheEmulatorRefusesEveryBadAnalysisAndTheSolveThenHasNone) {
  REQUIRE_HOST_DEVICE_BEHIND();
  static double hostBuffer[2] = {0, 0};
  static std::int32_t hostRows[4] = {0, 2, 4, 6};
  const RefusalCase cases[] = {
      {"no handle", CUSPARSE_STATUS_NOT_INITIALIZED, [](SolveCall& s) { s.handle = nullptr; }},
      {"no buffer", CUSPARSE_STATUS_INVALID_VALUE, [](SolveCall& s) { s.buffer = nullptr; }},
      {"a buffer in host memory", CUSPARSE_STATUS_EXECUTION_FAILED, [](SolveCall& s) { s.buffer = hostBuffer; }},
      {"a buffer too small", CUSPARSE_STATUS_EXECUTION_FAILED, [](SolveCall& s) { s.buffer = s.BigBytes(56); }},
      {"a misaligned buffer", CUSPARSE_STATUS_EXECUTION_FAILED, [](SolveCall& s) { s.buffer = s.BigBytes(2); }},
      {"a buffer over the matrix's values", CUSPARSE_STATUS_INVALID_VALUE,
       [](SolveCall& s) { s.buffer = s.values; }},
      {"row offsets in host memory", CUSPARSE_STATUS_EXECUTION_FAILED,
       [](SolveCall& s) { s.MakeMatrix(3, 3, hostRows, s.colInd, s.values, true); }},
      {"misaligned values", CUSPARSE_STATUS_EXECUTION_FAILED,
       [](SolveCall& s) { s.MakeMatrix(3, 3, s.rowPtr, s.colInd, s.BigBytes(4), true); }},
      {"values running past their block", CUSPARSE_STATUS_EXECUTION_FAILED,
       [](SolveCall& s) { s.MakeMatrix(3, 3, s.rowPtr, s.colInd, s.big + 3, true); }},
      {"a column beyond the matrix", CUSPARSE_STATUS_INVALID_VALUE,
       [](SolveCall& s) { s.Write(s.colInd, {0, 2, 0, 1, 1, 3}); }},
      {"row offsets ending before nnz", CUSPARSE_STATUS_INVALID_VALUE,
       [](SolveCall& s) { s.Write(s.rowPtr, {0, 2, 4, 5}); }},
      {"the fill mode never set", CUSPARSE_STATUS_INVALID_VALUE,
       [](SolveCall& s) { s.MakeMatrix(3, 3, s.rowPtr, s.colInd, s.values, false); }},
      {"a matrix that is not square", CUSPARSE_STATUS_INVALID_VALUE,
       [](SolveCall& s) { s.MakeMatrix(4, 3, s.rowPtr, s.colInd, s.values, true); }},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    SolveCall s(false);
    c.spoil(s);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(s.Analyse(), c.want);
    EXPECT_EQ(dev_->spsvLevels(s.spsv), -1) << "a refused analysis left levels";
    EXPECT_NE(s.Solve(), CUSPARSE_STATUS_SUCCESS);
    EXPECT_EQ(s.YValues(), std::vector<double>(3, kSentinel)) << "y was written";
  }
  SolveCall fine(false);
  std::size_t* noSize = nullptr;
  EXPECT_EQ(cusparseSpSV_bufferSize(fine.handle, fine.op, fine.alpha, fine.A, fine.x, fine.y, fine.compute, fine.alg,
                                    fine.spsv, noSize),
            CUSPARSE_STATUS_INVALID_VALUE);
  EXPECT_EQ(fine.Analyse(), CUSPARSE_STATUS_SUCCESS);
  EXPECT_EQ(fine.Solve(), CUSPARSE_STATUS_SUCCESS);
}

TEST_F(SparseSuite, TheEmulatorRefusesBadAttributesAndKeepsTheOldOnes) {
  REQUIRE_HOST_DEVICE_BEHIND();
  SolveCall s(false);  // its matrix is lower
  int upper = CUSPARSE_FILL_MODE_UPPER;
  struct Case {
    const char* what;
    cusparseSpMatDescr_t m;
    int attribute;
    void* data;
    std::size_t size;
  };
  // A destroyed descriptor (made after the kept one, so no new one takes its address).
  const cusparseSpMatDescr_t kept = s.A;
  const cusparseSpMatDescr_t destroyed = s.MakeMatrix(3, 3, s.rowPtr, s.colInd, s.values, true);
  s.DestroyMatrix();
  s.A = kept;
  for (const Case c : {Case{"a destroyed matrix", destroyed, CUSPARSE_SPMAT_FILL_MODE, &upper, sizeof(int)},
                       Case{"no matrix", nullptr, CUSPARSE_SPMAT_FILL_MODE, &upper, sizeof(int)},
                       Case{"no value", s.A, CUSPARSE_SPMAT_FILL_MODE, nullptr, sizeof(int)},
                       Case{"a value of another size", s.A, CUSPARSE_SPMAT_FILL_MODE, &upper, sizeof(std::int64_t)},
                       Case{"an unknown attribute", s.A, 2, &upper, sizeof(int)},
                       Case{"a value in device memory", s.A, CUSPARSE_SPMAT_FILL_MODE, s.big, sizeof(int)}}) {
    EXPECT_EQ(cusparseSpMatSetAttribute(c.m, static_cast<cusparseSpMatAttribute_t>(c.attribute), c.data, c.size),
              CUSPARSE_STATUS_INVALID_VALUE)
        << c.what;
  }
  EXPECT_EQ(SolveCall::SetAttribute(s.A, CUSPARSE_SPMAT_FILL_MODE, -1), CUSPARSE_STATUS_INVALID_VALUE);
  EXPECT_EQ(SolveCall::SetAttribute(s.A, CUSPARSE_SPMAT_DIAG_TYPE, 2), CUSPARSE_STATUS_INVALID_VALUE);
  // Still the lower triangle with its own diagonal: y = L^-1 * (2, 4, 14) = (1, 1, 2).
  EXPECT_EQ(s.Analyse(), CUSPARSE_STATUS_SUCCESS);
  EXPECT_EQ(s.Solve(), CUSPARSE_STATUS_SUCCESS);
  EXPECT_EQ(s.YValues(), (std::vector<double>{1, 1, 2}));
}

// --- the wrapper ---

TEST_F(SparseSuite, SparseTriangleReportsAFailedCallByNameAndLeavesNothingBehind) {
  const Csr a = TestMatrix(6, 11);
  DeviceCsr d(a, false);
  DevVec<double> dx(Ramp(6, 1, 1)), dy(std::vector<double>(6, kSentinel));
  try {
    SparseTriangle T(-1, a.nnz(), d.rowPtr(), d.colInd(), d.values.get(), false, true, false, dx.get(), dy.get());
    ADD_FAILURE() << "a negative order was accepted";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "cusparseCreateCsr failed with CUSPARSE_STATUS_INVALID_VALUE (3)");
  }
  SparseTriangle T(6, a.nnz(), d.rowPtr(), d.colInd(), d.values.get(), false, false, false, dx.get(), dy.get());
  if (dev_ != nullptr) {
    // A broken structure is refused by the analysis.
    std::vector<std::int32_t> broken = Narrow<std::int32_t>(a.colInd);
    broken[2] = 6;
    DeviceCsr b(a, false);
    b.colInd32.Put(broken);
    try {
      SparseTriangle B(6, a.nnz(), b.rowPtr(), b.colInd(), b.values.get(), false, true, true, dx.get(), dy.get());
      ADD_FAILURE() << "a column beyond the matrix was accepted";
    } catch (const DeviceError& e) {
      EXPECT_STREQ(e.what(), "cusparseSpSV_analysis failed with CUSPARSE_STATUS_INVALID_VALUE (3)");
    }
    std::vector<double> host(6, 1.0);
    try {
      T.Solve(host.data(), dy.get());  // x in host memory
      ADD_FAILURE() << "x in host memory was accepted";
    } catch (const DeviceError& e) {
      EXPECT_STREQ(e.what(), "cusparseSpSV_solve failed with CUSPARSE_STATUS_EXECUTION_FAILED (6)");
    }
    EXPECT_EQ(dy.Get(), std::vector<double>(6, kSentinel));
    EXPECT_EQ(T.BufferBytes(), 6 * sizeof(std::int32_t));
  }
  // Moved, the triangle keeps working in its new home; the old one is empty.
  const std::vector<double> want = DenseSolve(a, false, false, Ramp(6, 1, 1));
  SparseTriangle M = std::move(T);
  M.Solve(dx.get(), dy.get());
  ExpectClose(dy.Get(), want);
  EXPECT_THROW(T.Solve(dx.get(), dy.get()), std::logic_error);  // NOLINT(bugprone-use-after-move)
  T = std::move(M);
  T.Solve(dx.get(), dy.get());
  // Order 0: nothing to solve, nothing to hold.
  const SparseTriangle Empty(0, 0, d.rowPtr(), nullptr, nullptr, false, true, false, dx.get(), dy.get());
  EXPECT_EQ(Empty.BufferBytes(), 0u);
  Empty.Solve(dx.get(), dy.get());
}

}  // namespace
}  // namespace gpugmres
