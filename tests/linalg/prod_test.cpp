/*
 * Checks TMtx::Prod, the matrix-vector product run through the host device, against a plain
 * column-major loop and on identity, zero, empty and wide matrices. Mismatched sizes must throw
 * std::invalid_argument. Device faults are injected call by call through hostdev, and each must
 * surface as a DeviceError with no device memory left live.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "device/device_error.h"
#include "device_fixture.h"
#include "device/host/host_device_faults.h"
#include "systems.h"

namespace gpugmres {
namespace {

using testing::DemoLike;
using testing::Matrix;
using testing::Vector;
using hostdev::Entry;

using ProdTest = testing::HostDeviceTest;

// y_i = sum_j A(i, j) x_j over the first x.Count columns, by a plain loop.
std::vector<double> LoopProduct(const TMtx& A, const TVec& x) {
  std::vector<double> y(static_cast<std::size_t>(x.Count), 0.0);
  for (int i = 0; i < x.Count; ++i) {
    // Column-major indexing: entry (i, j) sits at i + j * A.Rows, so a wide matrix's extra columns
    // are never read.
    for (int j = 0; j < x.Count; ++j) y[i] += A.Values[i + j * A.Rows] * x.Values[j];
  }
  return y;
}

TEST_F(ProdTest, MatchesAPlainLoopAndLeavesItsInputsAlone) {
  auto [A, x] = DemoLike(10, 17);
  const TMtx A0 = A;
  const TVec x0 = x;
  const TVec y = A.Prod(x);
  ASSERT_EQ(y.Count, 10);
  const std::vector<double> expected = LoopProduct(A, x);
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(y.Get(i), expected[i], 1e-13) << i;
  EXPECT_EQ(A, A0);
  EXPECT_EQ(x, x0);
}

TEST_F(ProdTest, IdentityZerosAndEmpty) {
  TMtx I;
  I.SetSize(10, 10);
  for (int i = 0; i < 10; ++i) I.Put(i, i, 1.0);
  auto [A, x] = DemoLike(10, 3);
  EXPECT_EQ(I.Prod(x).Values, x.Values);

  TMtx Z;
  Z.SetSize(10, 10);
  EXPECT_EQ(Z.Prod(x).Values, std::vector<double>(10, 0.0));
  TVec zx;
  zx.SetSize(10);
  EXPECT_EQ(A.Prod(zx).Values, std::vector<double>(10, 0.0));

  hostdev::ResetCounters();
  // A 0-by-0 product returns an empty vector without touching the device; the counters were reset
  // just before so any call would show.
  const TVec empty = TMtx().Prod(TVec());
  EXPECT_EQ(empty.Count, 0);
  EXPECT_EQ(hostdev::TotalCalls(), 0u);
}

TEST_F(ProdTest, WideMatrixUploadsEverythingAndUsesTheFirstColumns) {
  const TMtx A = Matrix(3, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 200, 300});
  const TVec x = Vector({1, 1, 1});
  hostdev::ResetPeak();
  const TVec y = A.Prod(x);
  // Only the first three columns count: {1,2,3} + {4,5,6} + {7,8,9} = {12,15,18}, and column
  // {100,200,300} is ignored.
  EXPECT_EQ(y.Values, (std::vector<double>{12, 15, 18}));
  // Peak is all 12 matrix values plus x's 3 and y's 3, so the unused column is still uploaded.
  EXPECT_EQ(hostdev::PeakBytes(), (12 + 3 + 3) * sizeof(double));
}

TEST_F(ProdTest, MismatchedSizesAreRejected) {
  const TVec x = Vector({1, 2, 3});
  for (auto [rows, cols] : {std::pair{4, 4}, {3, 2}, {2, 3}}) {
    TMtx A;
    A.SetSize(rows, cols);
    EXPECT_THROW(A.Prod(x), std::invalid_argument) << rows << " x " << cols;
  }
}

TEST_F(ProdTest, EveryFailingDeviceCallBecomesADeviceError) {
  auto [A, x] = DemoLike(10, 8);
  struct Sweep {
    Entry entry;
    int code;
    std::uint64_t calls;
  };
  const Sweep sweeps[] = {{Entry::cudaMalloc, cudaErrorMemoryAllocation, 3},
                          {Entry::cublasSetVector, CUBLAS_STATUS_MAPPING_ERROR, 3},
                          {Entry::cublasDgemv_v2, CUBLAS_STATUS_EXECUTION_FAILED, 1},
                          {Entry::cublasGetVector, CUBLAS_STATUS_MAPPING_ERROR, 1}};
  for (const Sweep& s : sweeps) {
    // The k-th call of each entry fails in turn, for k from 1 up to the number of calls that entry
    // makes in one product.
    for (std::uint64_t k = 1; k <= s.calls; ++k) {
      hostdev::FailCall(s.entry, k, s.code);
      EXPECT_THROW(A.Prod(x), DeviceError) << hostdev::EntryName(s.entry) << " call " << k;
      hostdev::ClearFault();
      EXPECT_EQ(hostdev::LiveBytes(), 0u);
    }
  }
  // With the fault cleared, the same product succeeds again.
  EXPECT_EQ(A.Prod(x).Count, 10);
}

}  // namespace
}  // namespace gpugmres
