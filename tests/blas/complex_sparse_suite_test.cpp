// The sparse library with complex values (CUDA_C_64F), written once and run against every device
// (blas_host_tests and, through the stand-in libcusparse.so.12, blas_cuda_tests): the product, the
// triangular solve and the gather through the wrappers SparseCsrZ, SparseTriangleZ and
// SparseGatherZ against references in long-double complex arithmetic, and the emulator's refusals
// of complex arrays that are not 16-byte aligned and of mixed value and compute types.
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/blas.h"
#include "device/device.h"
#include "device/device_error.h"
#include "device/host/host_device.h"
#include "device/sparse.h"
#include "sparse_suite.h"
#include "suite_device.h"

namespace gpugmres {
namespace {

using hostdev::Entry;
using testing_support::DevVec;
using testing_support::kNaN;
using testing_support::SparseSuite;

using Z = std::complex<double>;
using LZ = std::complex<long double>;

// Both parts are NaN. Outputs are filled with it so that any element a routine fails to write
// stays NaN, and the closeness check then fails on it, because every comparison with NaN is false.
const Z kZNaN(kNaN, kNaN);

// A complex CSR matrix on the host, zero-based, and uploaded with 32- or 64-bit indices.
using ZCsr = testing_support::CsrOf<Z>;
using DeviceZCsr = testing_support::DeviceCsrOf<Z>;

// n x n with both triangles, unsorted rows, a repeated entry and a row that holds only its
// diagonal; the diagonal (4 + i, 1 - i/2) dominates.
ZCsr SquareMatrix(std::int64_t n) {
  // Row r = 2 of a matrix with n > 4 takes, in order, column 4 (0.5,-0.5), column 1 (-0.25,0.5),
  // column 0 (0.25,0.25), column 0 again (0,-0.125) and the diagonal (6,0). The rows are therefore
  // unsorted, and column 0 sums to (0.25,0.125).
  ZCsr a;
  a.rows = a.cols = n;
  for (std::int64_t r = 0; r < n; ++r) {
    // Rows with r % 4 == 3, such as 3 and 7, skip every off-diagonal entry and hold only the
    // diagonal.
    if (r % 4 != 3) {
      if (r + 2 < n) a.Add(r + 2, Z(0.5, -0.25 * r));
      if (r > 0) a.Add(r - 1, Z(-0.25, 0.5));
      if (r > 1) a.Add(0, Z(0.125 * r, 0.25));
      if (r > 1) a.Add(0, Z(0.0, -0.125));  // a duplicate of (r, 0): they add up
    }
    a.Add(r, Z(4.0 + r, 1.0 - 0.5 * r));
    a.EndRow();
  }
  return a;
}

// Element i is (from + 0.5i, 1 - 0.25i). For example, ZRamp(4, -1.0) gives (-1,1), (-0.5,0.75),
// (0,0.5) and (0.5,0.25).
std::vector<Z> ZRamp(std::int64_t n, double from) {
  std::vector<Z> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[i] = Z(from + 0.5 * i, 1.0 - 0.25 * i);
  return v;
}

// Widens a double complex value to long double, so the references accumulate with more precision
// than the results they check.
LZ L(Z v) { return {v.real(), v.imag()}; }

// The tolerance is mixed absolute and relative, 1e-13 * (1 + |want|). A reference of magnitude 10
// allows an error of 1.1e-12.
void ExpectClose(const std::vector<Z>& got, const std::vector<LZ>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  const long double tol = 1e-13L;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const long double scale = 1.0L + std::abs(want[i]);
    EXPECT_LE(std::abs(L(got[i]) - want[i]), tol * scale) << what << ": element " << i << " is " << got[i];
  }
}

TEST_F(SparseSuite, ComplexProductsMatchTheReferenceForBothIndexWidthsAndEveryScalarCase) {
  // 5 x 4 with an empty row and a duplicate entry.
  ZCsr a;
  // The matrix has more rows than columns, so the product's row and column extents are checked
  // separately.
  a.rows = 5;
  a.cols = 4;
  // Row 1 is empty. Row 2 repeats column 1, and (0,1) + (2,-1) must sum to (2,0). Rows 0 and 4
  // list their columns out of order.
  const std::vector<std::vector<std::pair<std::int64_t, Z>>> rows = {
      {{3, Z(1, 2)}, {0, Z(-0.5, 0)}}, {}, {{1, Z(0, 1)}, {1, Z(2, -1)}, {2, Z(0.25, 0.75)}}, {{0, Z(-3, 4)}},
      {{2, Z(1, 1)}, {3, Z(0, -2)}, {0, Z(1.5, 0.5)}}};
  for (const auto& row : rows) {
    for (const auto& [c, v] : row) a.Add(c, v);
    a.EndRow();
  }
  const std::vector<Z> x = ZRamp(4, -1.0);
  const std::vector<Z> y0 = ZRamp(5, 2.0);
  struct Scalars {
    Z alpha, beta;
  };
  // Every scalar case runs with both 32- and 64-bit row pointers and column indices.
  for (const bool index64 : {false, true}) {
    // The four cases are a plain product, general complex alpha and beta, alpha zero (y is only
    // scaled by beta), and a purely imaginary alpha with y accumulated.
    for (const Scalars s : {Scalars{Z(1, 0), Z(0, 0)}, Scalars{Z(0.5, -2), Z(1, 1)}, Scalars{Z(0, 0), Z(-1, 0.5)},
                            Scalars{Z(0, 1), Z(1, 0)}}) {
      const std::string what = std::string(index64 ? "64" : "32") + "-bit, alpha " + std::to_string(s.alpha.real()) +
                               "+" + std::to_string(s.alpha.imag()) + "i, beta " + std::to_string(s.beta.real()) +
                               "+" + std::to_string(s.beta.imag()) + "i";
      // beta = 0: y starts as NaN, which the product must overwrite without reading.
      const std::vector<Z> yStart = s.beta == Z(0.0) ? std::vector<Z>(5, kZNaN) : y0;
      std::vector<LZ> want(5);
      for (std::int64_t r = 0; r < 5; ++r) {
        LZ sum = 0;
        for (std::int64_t k = a.rowPtr[r]; k < a.rowPtr[r + 1]; ++k) sum += L(a.values[k]) * L(x[a.colInd[k]]);
        // When beta is zero the reference adds nothing, instead of beta times the NaN start, which
        // would itself be NaN.
        want[r] = L(s.alpha) * sum + (s.beta == Z(0.0) ? LZ(0) : L(s.beta) * L(yStart[r]));
      }
      DeviceZCsr da(a, index64);
      DevVec<Z> dx(x), dy(yStart);
      SparseCsrZ A(a.rows, a.cols, a.nnz(), da.rowPtr(), da.colInd(), da.values.get(), index64, dx.get(), dy.get());
      // The budget is read around SpMV alone, so the descriptor setup in the constructor is not
      // charged to the product.
      const CallBudget start = ThreadCallBudget();
      A.SpMV(s.alpha, dx.get(), s.beta, dy.get());
      const CallBudget used = ThreadCallBudget() - start;
      ExpectClose(dy.Get(), want, what);
      // The input vector must come back bit for bit, because the product only reads it.
      EXPECT_EQ(dx.Get(), x) << what;
      EXPECT_EQ(used.launches, 1u);
      // The last argument charges 16 bytes per value and per vector element, in place of the real
      // routine's 8.
      EXPECT_EQ(used.bytesTouched, SpMVBytes(5, a.nnz(), index64, 16)) << what;
    }
  }
  // Values and vectors at 16 bytes: twice the real figures' value streams.
  EXPECT_EQ(SpMVBytes(5, 9, false, 16), (16u + 4) * 9 + 4 * 6 + 32 * 5);
  // With 64-bit indices and 8-byte values this is (8 + 8) * 9 + 8 * 6 + 16 * 5 = 272 bytes. The
  // complex line above gives 180 + 24 + 160 = 364.
  EXPECT_EQ(SpMVBytes(5, 9, true), (8u + 8) * 9 + 8 * 6 + 16 * 5);
}

TEST_F(SparseSuite, ComplexTriangularSolvesMatchTheReferenceReadingOnlyTheirTriangle) {
  const std::int64_t n = 9;
  const ZCsr a = SquareMatrix(n);
  // A known solution is fixed first. The right side is built from it, and the solve must recover
  // it.
  std::vector<LZ> sol(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) sol[i] = LZ(1.0L - 0.25L * i, 0.5L + 0.125L * i);
  for (const bool index64 : {false, true}) {
    for (const bool lower : {true, false}) {
      for (const bool unit : {false, true}) {
        const std::string what = std::string(lower ? "lower" : "upper") + (unit ? " unit" : "") +
                                 (index64 ? " 64-bit" : " 32-bit");
        // x = T*sol with T the chosen triangle of the matrix (duplicates added, a unit diagonal 1).
        std::vector<LZ> t(static_cast<std::size_t>(n));
        for (std::int64_t r = 0; r < n; ++r) {
          // For a unit diagonal the stored diagonal entries are ignored and sol[r] is added with
          // coefficient 1.
          LZ sum = unit ? sol[r] : LZ(0);
          for (std::int64_t k = a.rowPtr[r]; k < a.rowPtr[r + 1]; ++k) {
            const std::int64_t c = a.colInd[k];
            // Only entries strictly inside the chosen triangle count. Entries of the other
            // triangle are still stored, so the solve must skip them. Both duplicates in column 0
            // are added, since each stored entry is visited.
            if (lower ? c < r : c > r) sum += L(a.values[k]) * sol[c];
            if (c == r && !unit) sum += L(a.values[k]) * sol[c];
          }
          t[r] = sum;
        }
        std::vector<Z> x(static_cast<std::size_t>(n));
        // The long double right side is rounded to double here. The tolerance of ExpectClose
        // absorbs the rounding.
        for (std::int64_t i = 0; i < n; ++i) {
          x[i] = Z(static_cast<double>(t[i].real()), static_cast<double>(t[i].imag()));
        }
        DeviceZCsr da(a, index64);
        // y starts as NaN, so an element the solve leaves unwritten fails the check.
        DevVec<Z> dx(x), dy(std::vector<Z>(static_cast<std::size_t>(n), kZNaN));
        SparseTriangleZ T(n, a.nnz(), da.rowPtr(), da.colInd(), da.values.get(), index64, lower, unit, dx.get(),
                          dy.get());
        T.Solve(dx.get(), dy.get());
        ExpectClose(dy.Get(), sol, what);
        EXPECT_EQ(dx.Get(), x) << what;
      }
    }
  }
}

TEST_F(SparseSuite, ComplexGathersCopyTheValuesExactly) {
  const std::vector<Z> y = ZRamp(7, 0.75);
  // The picks are out of order and repeat index 3. The true passed below selects 64-bit indices.
  const std::vector<std::int64_t> picks = {6, 0, 3, 3, 1};
  DevVec<std::int64_t> di(picks);
  DevVec<Z> dy(y), values(std::vector<Z>(picks.size(), kZNaN));
  SparseGatherZ g(7, static_cast<std::int64_t>(picks.size()), di.get(), values.get(), true, dy.get());
  const CallBudget start = ThreadCallBudget();
  g.Run(dy.get());
  // This is 5 * (8 + 32) = 200 bytes: an 8-byte index per pick plus 32 bytes of complex traffic.
  EXPECT_EQ((ThreadCallBudget() - start).bytesTouched, GatherBytes(5, true, 16));
  std::vector<Z> want;
  for (const std::int64_t i : picks) want.push_back(y[i]);
  // Exact equality holds because a gather only copies values and does no arithmetic.
  EXPECT_EQ(values.Get(), want);
  EXPECT_EQ(GatherBytes(5, true, 16), 5u * (8 + 32));
}

TEST_F(SparseSuite, TheEmulatorRefusesMixedValueAndComputeTypes) {
  REQUIRE_HOST_DEVICE_BEHIND();
  // A 2 x 2 matrix and vectors of either type over the same arrays (a complex array read as doubles
  // is 2 x 2 doubles: the extents hold either way).
  const ZCsr a = SquareMatrix(2);
  DeviceZCsr da(a, false);
  DevVec<Z> dx(ZRamp(2, 1.0)), dy(std::vector<Z>(2, kZNaN));
  const cusparseHandle_t h = cusparseGetCurrentCtx();
  const auto R = CUDA_R_64F, C = CUDA_C_64F;
  const cuDoubleComplex one{1, 0};
  struct Case {
    cudaDataType A, x, y, compute;
    cusparseStatus_t want;
  };
  // Only the two uniform cases, all complex or all real, succeed. Changing any one of A, x, y or
  // the compute type, or computing in single-precision complex, is refused.
  const Case cases[] = {
      {C, C, C, C, CUSPARSE_STATUS_SUCCESS},        {R, R, R, R, CUSPARSE_STATUS_SUCCESS},
      {R, C, C, C, CUSPARSE_STATUS_NOT_SUPPORTED},  // the library's mixed regular/complex product
      {C, C, C, R, CUSPARSE_STATUS_NOT_SUPPORTED},  {R, R, R, C, CUSPARSE_STATUS_NOT_SUPPORTED},
      {C, R, C, C, CUSPARSE_STATUS_NOT_SUPPORTED},  {C, C, R, C, CUSPARSE_STATUS_NOT_SUPPORTED},
      {C, C, C, CUDA_C_32F, CUSPARSE_STATUS_NOT_SUPPORTED}};
  for (const Case& c : cases) {
    const std::string what = "A " + std::to_string(c.A) + " x " + std::to_string(c.x) + " y " + std::to_string(c.y) +
                             " compute " + std::to_string(c.compute);
    cusparseSpMatDescr_t A = nullptr;
    cusparseDnVecDescr_t x = nullptr, y = nullptr;
    cusparseSpSVDescr_t solve = nullptr;
    ASSERT_EQ(cusparseCreateCsr(&A, 2, 2, a.nnz(), da.rowPtr(), da.colInd(), da.values.get(), CUSPARSE_INDEX_32I,
                                CUSPARSE_INDEX_32I, CUSPARSE_INDEX_BASE_ZERO, c.A),
              CUSPARSE_STATUS_SUCCESS);
    ASSERT_EQ(cusparseCreateDnVec(&x, 2, dx.get(), c.x), CUSPARSE_STATUS_SUCCESS);
    ASSERT_EQ(cusparseCreateDnVec(&y, 2, dy.get(), c.y), CUSPARSE_STATUS_SUCCESS);
    ASSERT_EQ(cusparseSpSV_createDescr(&solve), CUSPARSE_STATUS_SUCCESS);
    // The fill mode is set so that the SpSV calls reach their type check rather than failing on a
    // missing triangle.
    cusparseFillMode_t fill = CUSPARSE_FILL_MODE_LOWER;
    ASSERT_EQ(cusparseSpMatSetAttribute(A, CUSPARSE_SPMAT_FILL_MODE, &fill, sizeof fill), CUSPARSE_STATUS_SUCCESS);
    // 99 is a sentinel: a refused size query must not write the buffer size.
    std::size_t bytes = 99;
    EXPECT_EQ(cusparseSpMV_bufferSize(h, CUSPARSE_OPERATION_NON_TRANSPOSE, &one, A, x, &one, y, c.compute,
                                      CUSPARSE_SPMV_ALG_DEFAULT, &bytes),
              c.want)
        << "SpMV_bufferSize " << what;
    // Only refused cases go on to run the product and the solve. Successful cases query sizes
    // only, so y stays NaN in every case.
    if (c.want != CUSPARSE_STATUS_SUCCESS) {
      EXPECT_EQ(bytes, 99u) << what;
      EXPECT_EQ(cusparseSpMV(h, CUSPARSE_OPERATION_NON_TRANSPOSE, &one, A, x, &one, y, c.compute,
                             CUSPARSE_SPMV_ALG_DEFAULT, nullptr),
                c.want)
          << "SpMV " << what;
      EXPECT_EQ(cusparseSpSV_bufferSize(h, CUSPARSE_OPERATION_NON_TRANSPOSE, &one, A, x, y, c.compute,
                                        CUSPARSE_SPSV_ALG_DEFAULT, solve, &bytes),
                c.want)
          << "SpSV_bufferSize " << what;
      EXPECT_EQ(cusparseSpSV_solve(h, CUSPARSE_OPERATION_NON_TRANSPOSE, &one, A, x, y, c.compute,
                                   CUSPARSE_SPSV_ALG_DEFAULT, solve),
                c.want)
          << "SpSV_solve " << what;
      EXPECT_EQ(bytes, 99u) << what;
    }
    EXPECT_EQ(cusparseSpSV_destroyDescr(solve), CUSPARSE_STATUS_SUCCESS);
    EXPECT_EQ(cusparseDestroyDnVec(y), CUSPARSE_STATUS_SUCCESS);
    EXPECT_EQ(cusparseDestroyDnVec(x), CUSPARSE_STATUS_SUCCESS);
    EXPECT_EQ(cusparseDestroySpMat(A), CUSPARSE_STATUS_SUCCESS);
    const std::vector<Z> yNow = dy.Get();
    // Either type view of y must still read as NaN here, since no call in the loop may have
    // written it.
    EXPECT_TRUE(std::isnan(yNow[0].real()) && std::isnan(yNow[1].imag())) << "a refusal wrote y: " << what;
  }

  // A gather between a real and a complex vector; value types the host device does not compute in.
  DevVec<std::int32_t> picks(std::vector<std::int32_t>{1, 0});
  DevVec<Z> values(std::vector<Z>(2, kZNaN));
  // Each pass pairs a complex sparse vector with a real dense one, or the other way round.
  for (const bool complexValues : {true, false}) {
    cusparseSpVecDescr_t sv = nullptr;
    cusparseDnVecDescr_t dv = nullptr;
    ASSERT_EQ(cusparseCreateSpVec(&sv, 2, 2, picks.get(), values.get(), CUSPARSE_INDEX_32I, CUSPARSE_INDEX_BASE_ZERO,
                                  complexValues ? C : R),
              CUSPARSE_STATUS_SUCCESS);
    ASSERT_EQ(cusparseCreateDnVec(&dv, 2, dx.get(), complexValues ? R : C), CUSPARSE_STATUS_SUCCESS);
    EXPECT_EQ(cusparseGather(h, dv, sv), CUSPARSE_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(cusparseDestroySpVec(sv), CUSPARSE_STATUS_SUCCESS);
    EXPECT_EQ(cusparseDestroyDnVec(dv), CUSPARSE_STATUS_SUCCESS);
  }
  // Both refused gathers left the sparse vector's values unwritten.
  EXPECT_TRUE(std::isnan(values.Get()[0].real()));
  cusparseSpMatDescr_t A = nullptr;
  cusparseDnVecDescr_t v = nullptr;
  cusparseSpVecDescr_t sv = nullptr;
  // Single-precision types are refused when the descriptor is created.
  for (const cudaDataType t : {CUDA_C_32F, CUDA_R_32F}) {
    EXPECT_EQ(cusparseCreateCsr(&A, 2, 2, a.nnz(), da.rowPtr(), da.colInd(), da.values.get(), CUSPARSE_INDEX_32I,
                                CUSPARSE_INDEX_32I, CUSPARSE_INDEX_BASE_ZERO, t),
              CUSPARSE_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(cusparseCreateDnVec(&v, 2, dx.get(), t), CUSPARSE_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(cusparseCreateSpVec(&sv, 2, 2, picks.get(), values.get(), CUSPARSE_INDEX_32I, CUSPARSE_INDEX_BASE_ZERO,
                                  t),
              CUSPARSE_STATUS_NOT_SUPPORTED);
  }
  // A refused creation leaves each handle at the nullptr it was initialized to.
  EXPECT_EQ(A, nullptr);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(sv, nullptr);
}

TEST_F(SparseSuite, TheEmulatorWantsComplexArraysOn16Bytes) {
  REQUIRE_HOST_DEVICE_BEHIND();
  const ZCsr a = SquareMatrix(3);
  DeviceZCsr da(a, false);
  DevVec<Z> dx(ZRamp(4, 1.0)), dy(std::vector<Z>(4, kZNaN));
  // 8 bytes in: aligned for a double, not for a complex number.
  auto* halfX = reinterpret_cast<char*>(dx.get()) + 8;
  auto* halfValues = reinterpret_cast<char*>(da.values.get()) + 8;
  const cusparseHandle_t h = cusparseGetCurrentCtx();
  const cuDoubleComplex one{1, 0}, zero{0, 0};
  struct Case {
    const char* what;
    void* values;
    void* x;
    std::int64_t nnz;  // misaligned by 8 bytes, the values still lie in their block: one fewer
  };
  // Both descriptors are created successfully, so misalignment is caught only when the product
  // runs.
  for (const Case c : {Case{"x", da.values.get(), halfX, a.nnz()},
                       Case{"the matrix's values", halfValues, dx.get(), a.nnz() - 1}}) {
    cusparseSpMatDescr_t A = nullptr;
    cusparseDnVecDescr_t x = nullptr, y = nullptr;
    ASSERT_EQ(cusparseCreateCsr(&A, 3, 3, c.nnz, da.rowPtr(), da.colInd(), c.values, CUSPARSE_INDEX_32I,
                                CUSPARSE_INDEX_32I, CUSPARSE_INDEX_BASE_ZERO, CUDA_C_64F),
              CUSPARSE_STATUS_SUCCESS);
    ASSERT_EQ(cusparseCreateDnVec(&x, 3, c.x, CUDA_C_64F), CUSPARSE_STATUS_SUCCESS);
    ASSERT_EQ(cusparseCreateDnVec(&y, 3, dy.get(), CUDA_C_64F), CUSPARSE_STATUS_SUCCESS);
    // EXECUTION_FAILED is the status for the misaligned complex array, in both cases.
    EXPECT_EQ(cusparseSpMV(h, CUSPARSE_OPERATION_NON_TRANSPOSE, &one, A, x, &zero, y, CUDA_C_64F,
                           CUSPARSE_SPMV_ALG_DEFAULT, nullptr),
              CUSPARSE_STATUS_EXECUTION_FAILED)
        << c.what;
    cusparseDestroyDnVec(y);
    cusparseDestroyDnVec(x);
    cusparseDestroySpMat(A);
  }
  // With beta zero, any write by the product would have replaced the NaN.
  EXPECT_TRUE(std::isnan(dy.Get()[0].real())) << "a refused product wrote y";
}

TEST_F(SparseSuite, AFailedComplexProductOrSolveIsReportedByNameAndLeavesYUntouched) {
  REQUIRE_HOST_DEVICE_BEHIND();
  const ZCsr a = SquareMatrix(4);
  DeviceZCsr da(a, true);
  // y starts at a finite value rather than NaN, so the equality check at the end can compare it
  // exactly. NaN never compares equal.
  const std::vector<Z> y0(4, Z(-7, 7));
  DevVec<Z> dx(ZRamp(4, 1.0)), dy(y0);
  SparseCsrZ A(4, 4, a.nnz(), da.rowPtr(), da.colInd(), da.values.get(), true, dx.get(), dy.get());
  SparseTriangleZ T(4, a.nnz(), da.rowPtr(), da.colInd(), da.values.get(), true, false, false, dx.get(), dy.get());
  // The host device is made to fail the SpMV entry with EXECUTION_FAILED, which the wrapper must
  // surface as a DeviceError.
  dev_->failCall(Entry::cusparseSpMV, 1, CUSPARSE_STATUS_EXECUTION_FAILED);
  try {
    // Beta is zero, so a product that wrote y despite failing would overwrite y0.
    A.SpMV(Z(1, 1), dx.get(), Z(0, 0), dy.get());
    // This line is reached only if the wrapper swallowed the failure instead of throwing.
    ADD_FAILURE() << "the failed product was not reported";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.entry(), "cusparseSpMV");
    EXPECT_EQ(e.sparseStatus(), CUSPARSE_STATUS_EXECUTION_FAILED);
  }
  // The triangular solve is failed in the same way, with a different status, to show that the
  // error carries the solve's own entry and status.
  dev_->failCall(Entry::cusparseSpSV_solve, 1, CUSPARSE_STATUS_INTERNAL_ERROR);
  try {
    T.Solve(dx.get(), dy.get());
    ADD_FAILURE() << "the failed solve was not reported";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.entry(), "cusparseSpSV_solve");
    EXPECT_EQ(e.sparseStatus(), CUSPARSE_STATUS_INTERNAL_ERROR);
  }
  // Neither failed call may have changed y.
  EXPECT_EQ(dy.Get(), y0);
}

}  // namespace
}  // namespace gpugmres
