// The sparse product, written once and run against every device (blas_host_tests and, through the
// stand-in libcusparse.so.12, blas_cuda_tests): the emulator's refusals, results against a plain
// loop, the check of the index structure only after writes, the wrapper SparseCsr and a fault
// sweep, produced from entry_points.def, over its life, a triangle's (SparseTriangle) and a
// gather's (SparseGather).
#include <cblas.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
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

using hostdev::Entry;
using testing_support::Csr;
using testing_support::DevVec;
using testing_support::DeviceCsr;
using testing_support::kNaN;
using testing_support::kSentinel;
using testing_support::Narrow;
using testing_support::Ramp;
using testing_support::SameBits;
using testing_support::SparseSuite;

// rows x cols with up to four entries per row in scattered columns; row 1 and every fifth row empty.
Csr Scattered(std::int64_t rows, std::int64_t cols) {
  // Builds the matrix row by row: each row's columns and values are appended, then the running
  // entry count closes it. The leading 0 of `rowPtr` comes from `CsrOf`, so the result has rows +
  // 1 offsets.
  Csr a;
  a.rows = rows;
  a.cols = cols;
  for (std::int64_t r = 0; r < rows; ++r) {
    // Entries per row: none for row 1 and rows with r % 5 == 4, otherwise 1 + (r*7) % 4, so one to
    // four. For example r = 2 gives 1 + 14 % 4 = 3, r = 3 gives 2, and r = 4 is empty.
    const std::int64_t count = (r == 1 || r % 5 == 4) ? 0 : 1 + (r * 7) % 4;
    // With zero columns no column index would be in range, and `% cols` would divide by zero, so
    // such a matrix gets empty rows only.
    for (std::int64_t k = 0; k < count && cols > 0; ++k) {
      // Columns within a row are not sorted. With r = 2 and cols = 17 they are 26 % 17 = 9, 55 %
      // 17 = 4 and 84 % 17 = 16.
      a.colInd.push_back((r * 13 + k * 29) % cols);
      // Odd k subtracts 1.5, so signs mix. For r = 2, k = 1: 0.5 + 0.25*((2+3) % 11) - 1.5 = 0.25.
      a.values.push_back(0.5 + 0.25 * static_cast<double>((r + 3 * k) % 11) - 1.5 * (k % 2));
    }
    a.rowPtr.push_back(static_cast<std::int64_t>(a.colInd.size()));
  }
  return a;
}

// The 3-D 7-point pattern on an m x m x m grid (the Laplacian's), n = m^3.
Csr SevenPoint(std::int64_t m) {
  Csr a;
  a.rows = a.cols = m * m * m;
  // Seven entries per row is an upper bound; rows on the grid's faces have fewer neighbours.
  a.values.reserve(static_cast<std::size_t>(7 * a.rows));
  a.colInd.reserve(static_cast<std::size_t>(7 * a.rows));
  for (std::int64_t k = 0; k < m; ++k) {
    for (std::int64_t j = 0; j < m; ++j) {
      for (std::int64_t i = 0; i < m; ++i) {
        // i runs fastest, so the neighbours in i, j and k are 1, m and m*m rows away.
        const std::int64_t r = i + m * (j + m * k);
        auto add = [&](std::int64_t c, double v) {
          a.colInd.push_back(c);
          a.values.push_back(v);
        };
        // Neighbours are appended in the order -m*m, -m, -1, diagonal, +1, +m, +m*m, so every
        // row's columns come out ascending.
        if (k > 0) add(r - m * m, -1.0);
        if (j > 0) add(r - m, -1.0);
        // The (r, r-1) entry carries -1e-3*(r % 7) while (r-1, r) stays -1, so the matrix is not
        // symmetric unless r % 7 == 0.
        if (i > 0) add(r - 1, -1.0 - 1e-3 * static_cast<double>(r % 7));
        add(r, 6.0 + 1e-3 * static_cast<double>(r % 13));
        if (i + 1 < m) add(r + 1, -1.0);
        if (j + 1 < m) add(r + m, -1.0);
        if (k + 1 < m) add(r + m * m, -1.0);
        a.rowPtr.push_back(static_cast<std::int64_t>(a.colInd.size()));
      }
    }
  }
  return a;
}

// y = alpha*A*x + beta*y as a plain loop (beta = 0: y is not read).
std::vector<double> Reference(const Csr& a, const std::vector<double>& x, double alpha, double beta,
                              std::vector<double> y) {
  for (std::int64_t r = 0; r < a.rows; ++r) {
    double sum = 0.0;
    // Sums the row's entries in stored order.
    for (std::int64_t k = a.rowPtr[r]; k < a.rowPtr[r + 1]; ++k) sum += a.values[k] * x[a.colInd[k]];
    // With beta = 0, y[r] is never read, so a NaN prefill is replaced rather than carried through
    // as NaN*0.
    y[r] = beta == 0.0 ? alpha * sum : alpha * sum + beta * y[r];
  }
  return y;
}

// --- results ---

TEST_F(SparseSuite, ProductsMatchAPlainLoopForBothIndexWidthsAndEveryScalarCase) {
  // Scattered(23, 17) leaves rows 1, 4, 9, 14 and 19 empty.
  const Csr a = Scattered(23, 17);  // empty rows among them
  const std::vector<double> x = Ramp(a.cols, 0.75, 0.5);
  const std::vector<double> y0 = Ramp(a.rows, -2.0, 0.25);
  struct Scalars {
    double alpha, beta;
  };
  // `DeviceCsr` uploads only the index arrays of the chosen width, and `rowPtr()`/`colInd()` hand
  // back those.
  for (const bool index64 : {false, true}) {
    DeviceCsr d(a, index64);
    DevVec<double> dx(x), dy(y0);
    SparseCsr A(a.rows, a.cols, a.nnz(), d.rowPtr(), d.colInd(), d.values.get(), index64, dx.get(), dy.get());
    // Covers plain A*x, general scalars, beta = 1, alpha = 0 (y only scaled) and alpha = beta = 0
    // (y zeroed).
    for (const Scalars s : {Scalars{1, 0}, Scalars{2.5, -0.5}, Scalars{-1, 1}, Scalars{0, 2}, Scalars{0, 0}}) {
      SCOPED_TRACE(std::string(index64 ? "64" : "32") + "-bit indices, alpha " + std::to_string(s.alpha) +
                   ", beta " + std::to_string(s.beta));
      // beta = 0 must overwrite y, NaN included.
      const std::vector<double> before = s.beta == 0.0 ? std::vector<double>(y0.size(), kNaN) : y0;
      dy.Put(before);
      // The thread's budget and per-kind counters are read before and after one SpMV. The
      // differences must show exactly one sparse-product call and one launch, with bytes equal to
      // SpMVBytes for this shape and width.
      const CallBudget start = ThreadCallBudget();
      const CallKinds kindsAtStart = ThreadCallKinds();
      A.SpMV(s.alpha, dx.get(), s.beta, dy.get());
      const CallBudget used = ThreadCallBudget() - start;
      const CallKinds kinds = ThreadCallKinds() - kindsAtStart;
      EXPECT_EQ(kinds[CallKind::SparseProduct].calls, 1u);
      EXPECT_EQ(kinds[CallKind::SparseProduct].bytes, used.bytesTouched);
      EXPECT_EQ(used.launches, 1u);
      EXPECT_EQ(used.bytesTouched, SpMVBytes(a.rows, a.nnz(), index64));
      const std::vector<double> want = Reference(a, x, s.alpha, s.beta, before);
      const std::vector<double> got = dy.Get();
      for (std::size_t i = 0; i < want.size(); ++i) {
        // Relative tolerance: 1e-14 times (1 + |want|), so values near zero are held to about
        // 1e-14 absolute.
        EXPECT_NEAR(got[i], want[i], 1e-14 * (1 + std::abs(want[i]))) << "row " << i;
      }
      EXPECT_EQ(dx.Get(), x) << "x changed";
    }
    // The zero work-space check applies only when the host device serves the entry points.
    if (dev_ != nullptr) {
      EXPECT_EQ(A.BufferBytes(), 0u) << "the host device's product needs no work space";
    }
  }
}

TEST_F(SparseSuite, EmptyShapesAreProducts) {
  struct Shape {
    std::int64_t rows, cols;
  };
  for (const Shape s : {Shape{0, 4}, Shape{0, 0}, Shape{3, 0}, Shape{4, 5}}) {
    SCOPED_TRACE(std::to_string(s.rows) + " x " + std::to_string(s.cols));
    Csr a;  // no entries at all
    a.rows = s.rows;
    a.cols = s.cols;
    // An all-zero offset array of rows + 1 entries describes a matrix with no entries, including
    // the 0-row cases where it is the single 0.
    a.rowPtr.assign(static_cast<std::size_t>(s.rows + 1), 0);
    DeviceCsr d(a, false);
    const std::vector<double> y0(static_cast<std::size_t>(s.rows), 3.0);
    // The extra element gives each zero-length x or y a device block of nonzero size.
    DevVec<double> dx(std::vector<double>(static_cast<std::size_t>(s.cols), 1.0), 1), dy(y0, 1);
    // With nnz = 0 the column and value arrays are passed as null.
    SparseCsr A(a.rows, a.cols, 0, d.rowPtr(), nullptr, nullptr, false, dx.get(), dy.get());
    A.SpMV(2.0, dx.get(), 0.5, dy.get());
    // Every row is empty, so each y element is 2*0 + 0.5*3 = 1.5; with zero rows the expected
    // vector is empty.
    EXPECT_EQ(dy.Get(), std::vector<double>(static_cast<std::size_t>(s.rows), 1.5));  // 2*0 + 0.5*3
  }
}

TEST_F(SparseSuite, OneAndTwoThreadsAgreeBitForBit) {
  // 7 * 64,000 = 448,000 entries, less the 6 * 40 * 40 = 9,600 neighbours missing on the faces,
  // gives 438,400.
  const Csr a = SevenPoint(40);  // 64,000 rows, 438,400 entries: shared between two threads
  const std::vector<double> x = Ramp(a.cols, 1.0, 0.125);
  const std::vector<double> y0 = Ramp(a.rows, 0.5, -0.25);
  for (const bool index64 : {false, true}) {
    DeviceCsr d(a, index64);
    DevVec<double> dx(x), dy(y0);
    SparseCsr A(a.rows, a.cols, a.nnz(), d.rowPtr(), d.colInd(), d.values.get(), index64, dx.get(), dy.get());
    std::vector<std::vector<double>> results;
    for (const int threads : {1, 2}) {
      // `TearDown` restores the thread count saved in `SetUp`.
      openblas_set_num_threads(threads);
      dy.Put(y0);
      A.SpMV(1.5, dx.get(), -0.75, dy.get());
      results.push_back(dy.Get());
    }
    // `SameBits` asks for bitwise equality, which is stronger than the tolerance check below.
    EXPECT_TRUE(SameBits(results[0], results[1])) << (index64 ? "64" : "32") << "-bit indices";
    const std::vector<double> want = Reference(a, x, 1.5, -0.75, y0);
    for (std::size_t i = 0; i < want.size(); ++i) {
      // ASSERT ends the test at the first bad row instead of reporting up to 64,000 of them.
      ASSERT_NEAR(results[1][i], want[i], 1e-13 * (1 + std::abs(want[i]))) << "row " << i;
    }
  }
}

// --- the emulator's refusals ---

// The arguments of one cusparseSpMV call over a valid 3 x 4 matrix, which a case then spoils.
// Every descriptor it made is destroyed with it.
class Refusal {
 public:
  // Uploads Small with 32-bit indices, x = {1, 2, 3, 4}, a y of three sentinels and a separate
  // 8-double block. A spoiler can point descriptors into that block.
  Refusal()
      : a_(Small()),
        d_(a_, false),
        x_(std::vector<double>{1, 2, 3, 4}),
        y_(std::vector<double>(3, kSentinel)),
        big_(std::vector<double>(8, 1.0)) {
    // MakeMatrix also records the descriptor and makes it A.
    EXPECT_EQ(MakeMatrix(d_.rowPtr(), d_.colInd(), d_.values.get(), CUSPARSE_INDEX_32I, CUSPARSE_INDEX_32I, CUDA_R_64F),
              CUSPARSE_STATUS_SUCCESS);
    x = MakeVector(4, x_.get());
    y = MakeVector(3, y_.get());
    // The Run calls use this handle unless a spoiler replaces it.
    handle = cusparseGetCurrentCtx();
    EXPECT_NE(handle, nullptr);
  }
  // Destroys every descriptor still listed. Spoilers that destroy one take it off the list first,
  // so none is destroyed twice.
  ~Refusal() {
    for (cusparseSpMatDescr_t m : matrices_) cusparseDestroySpMat(m);
    for (cusparseDnVecDescr_t v : vectors_) cusparseDestroyDnVec(v);
  }
  Refusal(const Refusal&) = delete;
  Refusal& operator=(const Refusal&) = delete;

  // Passes the public fields as they stand, so a spoiler may change any one of them before the
  // call.
  cusparseStatus_t Run() { return cusparseSpMV(handle, op, alpha, A, x, beta, y, compute, alg, buffer); }
  std::vector<double> YValues() const { return y_.Get(); }

  // --- spoilers ---
  void ColumnIndices(const std::vector<std::int32_t>& c) { d_.colInd32.Put(c); }
  // Writes into the 32-bit offsets; the fixture's matrix always uses 32-bit indices.
  void RowOffsets(const std::vector<std::int32_t>& r) { d_.rowPtr32.Put(r); }
  void DestroyMatrix() {
    // Erasing first keeps the destructor from destroying A a second time.
    std::erase(matrices_, A);
    EXPECT_EQ(cusparseDestroySpMat(A), CUSPARSE_STATUS_SUCCESS);
  }
  void DestroyX() {
    std::erase(vectors_, x);
    EXPECT_EQ(cusparseDestroyDnVec(x), CUSPARSE_STATUS_SUCCESS);
  }
  // x becomes a vector of `size` elements at `values`.
  void OtherX(std::int64_t size, void* values) { x = MakeVector(size, values); }
  // y's values move to `values` (3 elements).
  void YAt(void* values) { EXPECT_EQ(cusparseDnVecSetValues(y, values), CUSPARSE_STATUS_SUCCESS); }
  // A becomes the same matrix over other arrays and types; the creation's status.
  cusparseStatus_t MakeMatrix(void* rowPtr, void* colInd, void* values, cusparseIndexType_t rowType,
                              cusparseIndexType_t colType, cudaDataType valueType) {
    cusparseSpMatDescr_t m = nullptr;
    // Always a 3 x 4 matrix with Small's four entries; only the arrays and their types vary.
    const cusparseStatus_t s = cusparseCreateCsr(&m, 3, 4, a_.nnz(), rowPtr, colInd, values, rowType, colType,
                                                 CUSPARSE_INDEX_BASE_ZERO, valueType);
    // Only a successful creation is recorded and becomes A; on failure A keeps its old descriptor.
    if (s == CUSPARSE_STATUS_SUCCESS) {
      matrices_.push_back(m);
      A = m;
    }
    return s;
  }
  void* RowPtr() const { return d_.rowPtr(); }
  void* ColInd() const { return d_.colInd(); }
  double* Values() const { return d_.values.get(); }
  double* YPtr() const { return y_.get(); }
  // A device block of 8 doubles apart from the matrix and the vectors.
  double* Big() const { return big_.get(); }
  // The offset is in bytes: an offset of 4 yields an address that is not aligned to a double.
  char* BigBytes(std::size_t offset) const { return reinterpret_cast<char*>(big_.get()) + offset; }

  cusparseHandle_t handle = nullptr;
  cusparseOperation_t op = CUSPARSE_OPERATION_NON_TRANSPOSE;
  // alpha and beta both point at `one`, so the unspoilt call computes y = A*x + y.
  const double one = 1.0;
  const double* alpha = &one;
  const double* beta = &one;
  cusparseSpMatDescr_t A = nullptr;
  cusparseDnVecDescr_t x = nullptr;
  cusparseDnVecDescr_t y = nullptr;
  cudaDataType compute = CUDA_R_64F;
  cusparseSpMVAlg_t alg = CUSPARSE_SPMV_ALG_DEFAULT;
  void* buffer = nullptr;

 private:
  // [[1 0 2 0] [0 0 0 0] [0 3 0 4]]
  static Csr Small() {
    Csr a;
    a.rows = 3;
    a.cols = 4;
    // Equal offsets 2, 2 make row 1 empty.
    a.rowPtr = {0, 2, 2, 4};
    a.colInd = {0, 2, 1, 3};
    a.values = {1, 2, 3, 4};
    return a;
  }
  cusparseDnVecDescr_t MakeVector(std::int64_t size, void* values) {
    cusparseDnVecDescr_t v = nullptr;
    // Every vector made here holds doubles.
    EXPECT_EQ(cusparseCreateDnVec(&v, size, values, CUDA_R_64F), CUSPARSE_STATUS_SUCCESS);
    vectors_.push_back(v);
    return v;
  }

  Csr a_;
  DeviceCsr d_;
  DevVec<double> x_, y_, big_;
  std::vector<cusparseSpMatDescr_t> matrices_;
  std::vector<cusparseDnVecDescr_t> vectors_;
};

TEST_F(SparseSuite, TheEmulatorRefusesEveryBadProductWithItsStatusAndLeavesYUntouched) {
  REQUIRE_HOST_DEVICE_BEHIND();
  // `static` keeps this host array at a fixed host address that the capture-less lambdas can name.
  // It serves both as a handle that is not the library's and as x in host memory.
  static double hostX[4] = {1, 2, 3, 4};
  struct Case {
    const char* what;
    cusparseStatus_t want;
    std::function<void(Refusal&)> spoil;
  };
  // Block cases count in doubles within Big's 8. x of 4 at Big()+5 and values of 4 at Big()+5 need
  // 9, y of 3 at Big()+6 needs 9, and x at Big() with y at Big()+2 share elements 2 and 3.
  const Case cases[] = {
      {"no handle", CUSPARSE_STATUS_NOT_INITIALIZED, [](Refusal& r) { r.handle = nullptr; }},
      {"a foreign handle", CUSPARSE_STATUS_NOT_INITIALIZED,
       [](Refusal& r) { r.handle = reinterpret_cast<cusparseHandle_t>(&hostX); }},
      {"a destroyed matrix", CUSPARSE_STATUS_INVALID_VALUE, [](Refusal& r) { r.DestroyMatrix(); }},
      {"a destroyed vector", CUSPARSE_STATUS_INVALID_VALUE, [](Refusal& r) { r.DestroyX(); }},
      {"a vector for the matrix", CUSPARSE_STATUS_INVALID_VALUE,
       [](Refusal& r) { r.A = reinterpret_cast<cusparseSpMatDescr_t>(r.y); }},
      {"no alpha", CUSPARSE_STATUS_INVALID_VALUE, [](Refusal& r) { r.alpha = nullptr; }},
      {"an unknown operation", CUSPARSE_STATUS_INVALID_VALUE,
       [](Refusal& r) { r.op = static_cast<cusparseOperation_t>(7); }},
      {"an unknown algorithm", CUSPARSE_STATUS_INVALID_VALUE,
       [](Refusal& r) { r.alg = static_cast<cusparseSpMVAlg_t>(99); }},
      {"a transposed product", CUSPARSE_STATUS_NOT_SUPPORTED,
       [](Refusal& r) { r.op = CUSPARSE_OPERATION_TRANSPOSE; }},
      {"single-precision compute type", CUSPARSE_STATUS_NOT_SUPPORTED, [](Refusal& r) { r.compute = CUDA_R_32F; }},
      {"x of the wrong size", CUSPARSE_STATUS_INVALID_VALUE, [](Refusal& r) { r.OtherX(3, r.Big()); }},
      {"x in host memory", CUSPARSE_STATUS_EXECUTION_FAILED, [](Refusal& r) { r.OtherX(4, hostX); }},
      {"alpha in device memory", CUSPARSE_STATUS_EXECUTION_FAILED, [](Refusal& r) { r.alpha = r.Big(); }},
      {"x running past its block", CUSPARSE_STATUS_EXECUTION_FAILED, [](Refusal& r) { r.OtherX(4, r.Big() + 5); }},
      {"y running past its block", CUSPARSE_STATUS_EXECUTION_FAILED, [](Refusal& r) { r.YAt(r.Big() + 6); }},
      {"a misaligned x", CUSPARSE_STATUS_EXECUTION_FAILED,
       [](Refusal& r) { r.OtherX(4, r.BigBytes(4)); }},
      {"a work buffer outside device memory", CUSPARSE_STATUS_EXECUTION_FAILED,
       [](Refusal& r) { r.buffer = hostX; }},
      {"y overlapping x", CUSPARSE_STATUS_INVALID_VALUE,
       [](Refusal& r) {
         // x covers Big[0..3] and y covers Big[2..4], so the two overlap.
         r.OtherX(4, r.Big());
         r.YAt(r.Big() + 2);
       }},
      {"misaligned values", CUSPARSE_STATUS_EXECUTION_FAILED,
       [](Refusal& r) {
         EXPECT_EQ(r.MakeMatrix(r.RowPtr(), r.ColInd(), r.BigBytes(4), CUSPARSE_INDEX_32I, CUSPARSE_INDEX_32I,
                                CUDA_R_64F),
                   CUSPARSE_STATUS_SUCCESS);
       }},
      {"values running past their block", CUSPARSE_STATUS_EXECUTION_FAILED,
       [](Refusal& r) {
         EXPECT_EQ(r.MakeMatrix(r.RowPtr(), r.ColInd(), r.Big() + 5, CUSPARSE_INDEX_32I, CUSPARSE_INDEX_32I,
                                CUDA_R_64F),
                   CUSPARSE_STATUS_SUCCESS);
       }},
      {"row offsets in host memory", CUSPARSE_STATUS_EXECUTION_FAILED,
       [](Refusal& r) {
         static std::int32_t hostRows[4] = {0, 2, 2, 4};
         // Row offsets in host memory, with device column indices and values.
         EXPECT_EQ(r.MakeMatrix(hostRows, r.ColInd(), r.Values(), CUSPARSE_INDEX_32I, CUSPARSE_INDEX_32I, CUDA_R_64F),
                   CUSPARSE_STATUS_SUCCESS);
       }},
      {"a column index beyond the columns", CUSPARSE_STATUS_INVALID_VALUE,
       [](Refusal& r) { r.ColumnIndices({0, 2, 1, 4}); }},
      {"a negative column index", CUSPARSE_STATUS_INVALID_VALUE, [](Refusal& r) { r.ColumnIndices({0, -1, 1, 3}); }},
      {"decreasing row offsets", CUSPARSE_STATUS_INVALID_VALUE, [](Refusal& r) { r.RowOffsets({0, 3, 2, 4}); }},
      {"row offsets ending before nnz", CUSPARSE_STATUS_INVALID_VALUE, [](Refusal& r) { r.RowOffsets({0, 2, 2, 3}); }},
      {"row offsets not starting at the base", CUSPARSE_STATUS_INVALID_VALUE,
       [](Refusal& r) { r.RowOffsets({1, 2, 2, 4}); }},
  };
  // Each case gets a fresh `Refusal`, so one spoiler never carries over into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Refusal r;
    c.spoil(r);
    // A failed spoiler, or any earlier failure in this test, stops the sweep before Run.
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(r.Run(), c.want);
    // The second call must give the same status, so a refusal leaves no state that changes the
    // next call.
    EXPECT_EQ(r.Run(), c.want) << "the second time";
    EXPECT_EQ(r.YValues(), std::vector<double>(3, kSentinel)) << "y was written";
  }
  // Unspoilt, the same call succeeds: each refusal was its spoiler's.
  Refusal fine;
  EXPECT_EQ(fine.Run(), CUSPARSE_STATUS_SUCCESS);
  // With alpha = beta = 1: row 0 adds 1*1 + 2*3 = 7, row 1 is empty and keeps the sentinel, and
  // row 2 adds 3*2 + 4*4 = 22.
  EXPECT_EQ(fine.YValues(), (std::vector<double>{kSentinel + 7, kSentinel, kSentinel + 22}));

  // A destroyed handle is no handle; created again (the emulator has one per process), it serves.
  Refusal again;
  ASSERT_EQ(cusparseDestroy(again.handle), CUSPARSE_STATUS_SUCCESS);
  EXPECT_EQ(again.Run(), CUSPARSE_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(again.YValues(), std::vector<double>(3, kSentinel));
  cusparseHandle_t h = nullptr;
  ASSERT_EQ(cusparseCreate(&h), CUSPARSE_STATUS_SUCCESS);
  // The new handle must equal the stored one; that is why `again.Run()`, still holding the old
  // value, succeeds.
  ASSERT_EQ(h, cusparseGetCurrentCtx()) << "the process's handle is not the emulator's one handle";
  EXPECT_EQ(again.Run(), CUSPARSE_STATUS_SUCCESS);
}

TEST_F(SparseSuite, TheEmulatorRefusesBadDescriptorsWhenTheyAreMade) {
  REQUIRE_HOST_DEVICE_BEHIND();
  Refusal r;
  struct Case {
    const char* what;
    cusparseIndexType_t rowType, colType;
    cudaDataType valueType;
    cusparseStatus_t want;
  };
  for (const Case c : {Case{"16-bit row offsets", CUSPARSE_INDEX_16U, CUSPARSE_INDEX_16U, CUDA_R_64F,
                            CUSPARSE_STATUS_INVALID_VALUE},
                       Case{"an unknown index type", static_cast<cusparseIndexType_t>(9), CUSPARSE_INDEX_32I, CUDA_R_64F,
                            CUSPARSE_STATUS_INVALID_VALUE},
                       Case{"indices of two widths", CUSPARSE_INDEX_32I, CUSPARSE_INDEX_64I, CUDA_R_64F,
                            CUSPARSE_STATUS_NOT_SUPPORTED},
                       Case{"single-precision values", CUSPARSE_INDEX_32I, CUSPARSE_INDEX_32I, CUDA_R_32F,
                            CUSPARSE_STATUS_NOT_SUPPORTED}}) {
    // Prefilled with a marker value so that a failed creation can be seen not to write the output.
    cusparseSpMatDescr_t m = reinterpret_cast<cusparseSpMatDescr_t>(0x1);
    EXPECT_EQ(cusparseCreateCsr(&m, 3, 4, 4, r.RowPtr(), r.ColInd(), r.Values(), c.rowType, c.colType,
                                CUSPARSE_INDEX_BASE_ZERO, c.valueType),
              c.want)
        << c.what;
    EXPECT_EQ(m, reinterpret_cast<cusparseSpMatDescr_t>(0x1)) << c.what << ": the descriptor was written";
  }
  cusparseSpMatDescr_t m = nullptr;
  // A negative row count.
  EXPECT_EQ(cusparseCreateCsr(&m, -1, 4, 4, r.RowPtr(), r.ColInd(), r.Values(), CUSPARSE_INDEX_32I,
                              CUSPARSE_INDEX_32I, CUSPARSE_INDEX_BASE_ZERO, CUDA_R_64F),
            CUSPARSE_STATUS_INVALID_VALUE);
  // A null column array while nnz is 4.
  EXPECT_EQ(cusparseCreateCsr(&m, 3, 4, 4, r.RowPtr(), nullptr, r.Values(), CUSPARSE_INDEX_32I,
                              CUSPARSE_INDEX_32I, CUSPARSE_INDEX_BASE_ZERO, CUDA_R_64F),
            CUSPARSE_STATUS_INVALID_VALUE);
  cusparseDnVecDescr_t v = nullptr;
  EXPECT_EQ(cusparseCreateDnVec(&v, 3, r.YPtr(), CUDA_R_32F), CUSPARSE_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(cusparseCreateDnVec(&v, 3, nullptr, CUDA_R_64F), CUSPARSE_STATUS_INVALID_VALUE);
  EXPECT_EQ(cusparseCreateDnVec(&v, -1, r.YPtr(), CUDA_R_64F), CUSPARSE_STATUS_INVALID_VALUE);
  // Releasing: twice is a bad descriptor, null is nothing to do.
  ASSERT_EQ(cusparseCreateDnVec(&v, 3, r.YPtr(), CUDA_R_64F), CUSPARSE_STATUS_SUCCESS);
  EXPECT_EQ(cusparseDestroyDnVec(v), CUSPARSE_STATUS_SUCCESS);
  // Destroying the same vector twice.
  EXPECT_EQ(cusparseDestroyDnVec(v), CUSPARSE_STATUS_INVALID_VALUE);
  EXPECT_EQ(cusparseDestroySpMat(nullptr), CUSPARSE_STATUS_SUCCESS);
  // A device data pointer is not a descriptor.
  EXPECT_EQ(cusparseDestroySpMat(reinterpret_cast<cusparseSpMatDescr_t>(r.YPtr())), CUSPARSE_STATUS_INVALID_VALUE);
}

TEST_F(SparseSuite, TheIndexStructureIsCheckedAgainOnlyAfterAWriteIntoItsBlocks) {
  REQUIRE_HOST_DEVICE_BEHIND();
  const Csr a = Scattered(40, 30);
  const std::vector<double> x = Ramp(a.cols, 1.0, 0.5);
  DeviceCsr d(a, false);
  DevVec<double> dx(x), dy(std::vector<double>(static_cast<std::size_t>(a.rows), 0.0));
  // Baseline of the host device's count of index-structure checks.
  const std::uint64_t start = dev_->indexValidations();
  SparseCsr A(a.rows, a.cols, a.nnz(), d.rowPtr(), d.colInd(), d.values.get(), false, dx.get(), dy.get());
  EXPECT_EQ(dev_->indexValidations(), start + 1) << "the structure is checked when the matrix is described";

  // Three products, then writes into the values and x, must not check the structure again.
  for (int i = 0; i < 3; ++i) A.SpMV(1.0, dx.get(), 0.0, dy.get());
  d.values.Put(a.values);  // values and vectors are not the index structure
  dx.Put(x);
  EXPECT_EQ(dev_->indexValidations(), start + 1) << "products checked an unchanged structure again";

  // Rewriting the same indices marks the block as written, so the next product checks once and the
  // one after does not: start + 2.
  d.colInd32.Put(Narrow<std::int32_t>(a.colInd));  // the same indices, but written
  A.SpMV(1.0, dx.get(), 0.0, dy.get());
  A.SpMV(1.0, dx.get(), 0.0, dy.get());
  EXPECT_EQ(dev_->indexValidations(), start + 2);

  // A broken structure written after the last check is caught by the next product.
  std::vector<std::int32_t> broken = Narrow<std::int32_t>(a.colInd);
  // A column equal to cols is one past the last valid column.
  broken.back() = static_cast<std::int32_t>(a.cols);
  d.colInd32.Put(broken);
  // Snapshot of y, so the refused product can be shown not to have written it.
  const std::vector<double> before = dy.Get();
  try {
    A.SpMV(1.0, dx.get(), 0.0, dy.get());
    ADD_FAILURE() << "a column beyond the matrix was accepted";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.entry(), "cusparseSpMV");
    EXPECT_EQ(e.sparseStatus(), CUSPARSE_STATUS_INVALID_VALUE);
  }
  EXPECT_EQ(dy.Get(), before);

  // Any writing entry point counts, a routine's too: a double copied over the first two column
  // indices (1.0's high word is far beyond the columns).
  d.colInd32.Put(Narrow<std::int32_t>(a.colInd));
  A.SpMV(1.0, dx.get(), 0.0, dy.get());
  // One double is 8 bytes, so it lands over the first two 32-bit column indices.
  Dcopy(1, dx.get(), 1, d.colInd32.get(), 1);
  // The copy itself must succeed; the DeviceError that follows then comes from the product's
  // check.
  ASSERT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS);
  EXPECT_THROW(A.SpMV(1.0, dx.get(), 0.0, dy.get()), DeviceError);
}

// --- the wrapper ---

TEST_F(SparseSuite, SparseCsrReportsAFailedCallByNameAndLeavesNothingBehind) {
  const Csr a = Scattered(5, 5);
  DeviceCsr d(a, false);
  DevVec<double> dx(Ramp(5, 1, 1)), dy(std::vector<double>(5, kSentinel));
  try {
    // A negative row count makes the constructor throw, so no matrix is left to clean up.
    SparseCsr A(-1, 5, a.nnz(), d.rowPtr(), d.colInd(), d.values.get(), false, dx.get(), dy.get());
    ADD_FAILURE() << "a negative row count was accepted";
  } catch (const DeviceError& e) {
    // The message holds the entry name, the status's name and its number.
    EXPECT_STREQ(e.what(), "cusparseCreateCsr failed with CUSPARSE_STATUS_INVALID_VALUE (3)");
    EXPECT_EQ(e.sparseStatus(), CUSPARSE_STATUS_INVALID_VALUE);
    // For a sparse-library failure the BLAS status stays at success; the cause is in
    // `sparseStatus()`.
    EXPECT_EQ(e.status(), CUBLAS_STATUS_SUCCESS);
  }
  SparseCsr A(a.rows, a.cols, a.nnz(), d.rowPtr(), d.colInd(), d.values.get(), false, dx.get(), dy.get());
  // The host-memory x check runs only when the host device serves the entry points.
  if (dev_ != nullptr) {
    std::vector<double> host(5, 1.0);
    try {
      A.SpMV(1.0, host.data(), 0.0, dy.get());  // x in host memory
      ADD_FAILURE() << "x in host memory was accepted";
    } catch (const DeviceError& e) {
      EXPECT_STREQ(e.what(), "cusparseSpMV failed with CUSPARSE_STATUS_EXECUTION_FAILED (6)");
    }
    EXPECT_EQ(dy.Get(), std::vector<double>(5, kSentinel));
  }
  // Moved, the matrix keeps working in its new home; the old one is empty.
  SparseCsr B = std::move(A);
  B.SpMV(1.0, dx.get(), 0.0, dy.get());
  // A moved-from `SparseCsr` throws `std::logic_error` on use.
  EXPECT_THROW(A.SpMV(1.0, dx.get(), 0.0, dy.get()), std::logic_error);  // NOLINT(bugprone-use-after-move)
  // Move assignment hands the matrix back, and it keeps working.
  A = std::move(B);
  A.SpMV(1.0, dx.get(), 0.0, dy.get());
}

TEST_F(SparseSuite, EveryFailedCallOfAMatrixsATrianglesOrAGathersLifeIsReportedAndLeavesNothingBehind) {
  REQUIRE_HOST_DEVICE_BEHIND();
  const Csr a = Scattered(12, 9);
  const Csr t = Scattered(12, 12);  // its unit lower triangle
  const std::vector<double> x = Ramp(12, 1.0, 0.5);
  const std::vector<double> y0(12, kSentinel);
  // The matrix uses 64-bit indices and the triangle 32-bit, so the sweep covers both widths.
  DeviceCsr da(a, true), dt(t, false);
  DevVec<double> dx(x), dy(y0);
  // Twelve picks from x's twelve elements, with 5 taken twice.
  DevVec<std::int32_t> picks(std::vector<std::int32_t>{11, 0, 5, 5, 7, 2, 9, 1, 3, 4, 6, 8});  // y := x[picks]
  // The blocks alive now, the test's own arrays, are the level every faulted life must return to.
  const std::size_t held = dev_->liveBlocks();  // the test's own arrays
  struct Life {
    const char* what;
    std::function<void()> run;
  };
  const Life lives[] = {
      {"a matrix's life",
       [&] {
         SparseCsr A(a.rows, a.cols, a.nnz(), da.rowPtr(), da.colInd(), da.values.get(), true, dx.get(), dy.get());
         A.SpMV(1.0, dx.get(), 0.0, dy.get());
       }},
      {"a triangle's life",
       [&] {
         SparseTriangle T(t.rows, t.nnz(), dt.rowPtr(), dt.colInd(), dt.values.get(), false, true, true, dx.get(),
                          dy.get());
         T.Solve(dx.get(), dy.get());
       }},
      {"a gather's life",
       [&] {
         SparseGather G(12, 12, picks.get(), dy.get(), false, dx.get());
         G.Run(dx.get());
       }},
  };

  // For each swept entry, how many calls the unfaulted lives made in total.
  std::vector<std::uint64_t> calledInSome(std::size(hostdev::kSweptEntries), 0);
  int swept = 0;
  for (const Life& life : lives) {
    SCOPED_TRACE(life.what);
    // Calls per swept entry (entry_points.def) in one unfaulted life.
    dy.Put(y0);
    // Counters are reset right before the clean run, so `calls(e)` counts this life only.
    dev_->resetCounters();
    life.run();
    std::vector<std::uint64_t> calls;
    for (const Entry e : hostdev::kSweptEntries) calls.push_back(dev_->calls(e));
    // The clean run's y is what the life must produce again after the sweep.
    const std::vector<double> want = dy.Get();
    for (std::size_t k = 0; k < std::size(hostdev::kSweptEntries); ++k) {
      const Entry e = hostdev::kSweptEntries[k];
      calledInSome[k] += calls[k];
      const bool runtime = hostdev::LibraryOf(e) == hostdev::Library::runtime;
      // Fails exactly the nth call of entry e, for every n this life reaches, one run per fault.
      for (std::uint64_t nth = 1; nth <= calls[k]; ++nth) {
        SCOPED_TRACE(std::string(hostdev::EntryName(e)) + " call " + std::to_string(nth));
        dy.Put(y0);
        dev_->resetCounters();
        // Runtime entries are failed with an allocation error, sparse ones with an execution
        // failure. The runtime case is expected to surface as CUBLAS_STATUS_ALLOC_FAILED.
        dev_->failCall(e, nth, runtime ? int{cudaErrorMemoryAllocation} : int{CUSPARSE_STATUS_EXECUTION_FAILED});
        try {
          life.run();
          ADD_FAILURE() << "the failure was not reported";
        } catch (const DeviceError& err) {
          EXPECT_EQ(err.entry(), hostdev::EntryName(e)) << err.what();
          if (runtime) {
            EXPECT_EQ(err.status(), CUBLAS_STATUS_ALLOC_FAILED) << err.what();
          } else {
            EXPECT_EQ(err.sparseStatus(), CUSPARSE_STATUS_EXECUTION_FAILED) << err.what();
          }
        }
        // Cleared before the checks, so the calls they make and the next run are not failed.
        dev_->clearFault();
        // Blocks and descriptors must be back at their levels from before the life, whichever call
        // failed.
        EXPECT_EQ(dev_->liveBlocks(), held) << "device memory left behind";
        EXPECT_EQ(dev_->liveSparseDescriptors(), descriptorsAtStart_) << "descriptors left behind";
        EXPECT_EQ(dy.Get(), y0) << "y written by a failed life";
        ++swept;
      }
    }
    // And unfaulted again, the same result.
    dy.Put(y0);
    // A faulted run must not spoil later ones, so a clean run must reproduce `want`.
    life.run();
    EXPECT_EQ(dy.Get(), want);
  }
  // A sweep over nothing would prove nothing: every swept entry of the sparse library is called.
  for (std::size_t k = 0; k < std::size(hostdev::kSweptEntries); ++k) {
    const Entry e = hostdev::kSweptEntries[k];
    // Only sparse-library entries must be reached; runtime entries may go uncalled in these lives.
    if (hostdev::LibraryOf(e) == hostdev::Library::sparse) {
      EXPECT_GT(calledInSome[k], 0u) << hostdev::EntryName(e) << " is called in neither life";
    }
  }
  // At least 16 faulted runs were made over the three lives.
  EXPECT_GE(swept, 16);
}

}  // namespace
}  // namespace gpugmres
