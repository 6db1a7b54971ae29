// The wrapper and routine suite, written once and run against every device: compiled into
// blas_host_tests (the host device) and blas_cuda_tests (the CUDA device over the stand-in
// libraries, so loading, symbol binding, handle creation and error state are exercised).
//
// Results are checked against straightforward loops; every element outside the range a call may
// write is prefilled with NaN and must come back unchanged; inputs must come back unchanged.
#include <algorithm>
#include <iostream>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/blas.h"
#include "device/device.h"
#include "device/device_error.h"
#include "device/dispatch.h"
#include "device/host/host_device.h"
#include "suite_device.h"

namespace gpugmres {
namespace {

using hostdev::Entry;
using testing_support::DevArray;
using testing_support::Idx;
using testing_support::kNaN;
using testing_support::SameBits;
using testing_support::Span;

// Each test starts with the suite's device checked and the error state set to success. When a host
// device is behind the entry points, its failure state and counters are reset. TearDown then
// requires its live block and byte counts to equal those at the start, so a DevArray left alive or
// a block kept by a failed call is reported. When DeviceBehind is null, only the device check and
// the error reset run.
class WrapperSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CurrentDevice(), testing_support::kSuiteKind) << DeviceDescription();
    dev_ = testing_support::DeviceBehind();
    if (dev_ != nullptr) {
      dev_->clearFault();
      // Counters start from zero, so Calls() sees only this test's entry-point calls; for example,
      // the four cudaMalloc calls expected by DevAllocAsksForNTimesElemSizeBytes.
      dev_->resetCounters();
      // Baselines are taken here rather than assumed to be zero, so blocks alive before the test
      // do not count against it.
      blocksAtStart_ = dev_->liveBlocks();
      bytesAtStart_ = dev_->liveBytes();
    }
    // Clears any status left by an earlier test, so each cublasGetError check sees only this
    // test's calls.
    cublasSetError(CUBLAS_STATUS_SUCCESS);
  }
  void TearDown() override {
    if (dev_ != nullptr) {
      // A failure armed by the test but never consumed is cleared, so it cannot make a call in a
      // later test fail.
      dev_->clearFault();
      EXPECT_EQ(dev_->liveBlocks(), blocksAtStart_) << "the test left device memory behind";
      EXPECT_EQ(dev_->liveBytes(), bytesAtStart_);
    }
  }
  // Dereferences dev_ unchecked; only tests that begin with REQUIRE_HOST_DEVICE_BEHIND call it.
  std::uint64_t Calls(Entry e) const { return dev_->calls(e); }

  const standin::HostDeviceTable* dev_ = nullptr;
  std::size_t blocksAtStart_ = 0;
  std::size_t bytesAtStart_ = 0;
};

// Tests that look behind the entry points (counters, faults, emulated strictness).
#define REQUIRE_HOST_DEVICE_BEHIND() \
  if (dev_ == nullptr) GTEST_SKIP() << "no emulated device behind the entry points"

// A vector of `span` elements with NaN everywhere except the n elements of (n, inc), which get
// distinct finite values.
std::vector<double> Strided(int n, int inc, int span, double base) {
  // Every element starts as NaN; only the n strided places are overwritten, so a write into a gap
  // or past the end shows up as a changed NaN.
  std::vector<double> v(static_cast<std::size_t>(span), kNaN);
  // A negative inc puts element i at (n-1-i)*|inc|: for n = 3 and inc = -2, elements 0, 1, 2 land
  // at 4, 2, 0.
  for (int i = 0; i < n; ++i) v[Idx(i, n, inc)] = base + 0.5 * i - 0.125 * i * i;
  return v;
}

// A NaN in want marks an element the call must not write, so got must still be NaN there. Every
// other element gets the mixed tolerance 1e-12*(1+|want|): absolute near zero, relative for large
// values. The ASSERT on size returns only from this helper, not from the calling test.
void ExpectNear(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << ": element " << i << " was written: " << got[i];
    } else {
      EXPECT_NEAR(got[i], want[i], 1e-12 * (1.0 + std::abs(want[i]))) << what << ": element " << i;
    }
  }
}

// --- allocation: byte counts, failures and release ---

TEST_F(WrapperSuite, DevAllocAsksForNTimesElemSizeBytes) {
  REQUIRE_HOST_DEVICE_BEHIND();
  struct Case {
    int n, elemSize;
    std::size_t bytes;
  };
  // The byte count is exactly n * elemSize, with no rounding: 3 x 4 asks for 12 bytes and 1 x 1
  // for one byte.
  for (const Case c : {Case{10, 8, 80}, Case{110, 8, 880}, Case{1, 1, 1}, Case{3, 4, 12}}) {
    void* p = nullptr;
    const std::size_t before = dev_->liveBytes();
    EXPECT_EQ(DevAlloc(c.n, c.elemSize, p), CUBLAS_STATUS_SUCCESS);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(dev_->liveBytes() - before, c.bytes) << c.n << " x " << c.elemSize;
    EXPECT_EQ(DevFree(p), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(dev_->liveBytes(), before);
  }
  // One cudaMalloc and one cudaFree for each of the four cases.
  EXPECT_EQ(Calls(Entry::cudaMalloc), 4u);
  EXPECT_EQ(Calls(Entry::cudaFree), 4u);
}

// Has no REQUIRE, so it runs on every device. A zero count succeeds and overwrites the 0x1234
// sentinel with null, and freeing that null also succeeds.
TEST_F(WrapperSuite, DevAllocOfZeroBytesSucceedsWithNull) {
  void* p = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(DevAlloc(0, 8, p), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(DevFree(p), CUBLAS_STATUS_SUCCESS);
}

TEST_F(WrapperSuite, DevAllocAnswersAllocFailedForEveryCudaMallocFailure) {
  REQUIRE_HOST_DEVICE_BEHIND();
  // Every nonzero cudaMalloc result, including 999 and -1, is reported as ALLOC_FAILED. The
  // out-parameter keeps its sentinel, so a failed call never hands back an address.
  for (const int code : {1, 2, 35, 100, 999, -1}) {
    dev_->failCall(Entry::cudaMalloc, 1, code);
    void* p = reinterpret_cast<void*>(0xdead0);
    EXPECT_EQ(DevAlloc(10, 8, p), CUBLAS_STATUS_ALLOC_FAILED) << "cudaMalloc result " << code;
    EXPECT_EQ(p, reinterpret_cast<void*>(0xdead0)) << "the caller's variable was changed";
  }
  // Six calls for six cases show that each failure came from cudaMalloc itself, not from a check
  // before it.
  EXPECT_EQ(Calls(Entry::cudaMalloc), 6u);
  EXPECT_EQ(dev_->liveBlocks(), blocksAtStart_);
}

TEST_F(WrapperSuite, DevAllocRefusesByteCountsBeyondThe32BitRangeWithoutCallingCudaMalloc) {
  REQUIRE_HOST_DEVICE_BEHIND();
  constexpr int kMax = std::numeric_limits<int>::max();
  struct Case {
    int n, elemSize;
  };
  // n * elemSize must fit in a positive int. 268435456 * 8 is 2^31, one past INT_MAX, and kMax/8 +
  // 1 gives that same count. kMax * 2 overflows, and 65536 * 65536 is 2^32, which would wrap to 0
  // in 32-bit arithmetic. Negative sizes and INT_MIN are refused as well.
  const Case cases[] = {{kMax, 8},         {268435456, 8},      {kMax / 8 + 1, 8}, {kMax, 2}, {65536, 65536},
                        {-1, 8},           {10, -8},            {-10, -8},         {std::numeric_limits<int>::min(), 1},
                        {std::numeric_limits<int>::min(), -1}};
  for (const Case c : cases) {
    void* p = reinterpret_cast<void*>(0xdead0);
    EXPECT_EQ(DevAlloc(c.n, c.elemSize, p), CUBLAS_STATUS_ALLOC_FAILED) << c.n << " x " << c.elemSize;
    EXPECT_EQ(p, reinterpret_cast<void*>(0xdead0));
  }
  // Every refusal above happens before cudaMalloc, so its count stays zero.
  EXPECT_EQ(Calls(Entry::cudaMalloc), 0u) << "an out-of-range byte count reached cudaMalloc";
}

TEST_F(WrapperSuite, DevAllocPassesTheLargestCountToCudaMalloc) {
  REQUIRE_HOST_DEVICE_BEHIND();
  const std::size_t capacity = dev_->capacity();
  // INT_MAX x 1 and (INT_MAX/8) x 8 = 2147483640 bytes are the largest counts that pass the range
  // check. The call count of 2 shows both reached cudaMalloc.
  dev_->setCapacity(1 << 20);  // so the 2 GiB request fails inside cudaMalloc, not before it
  void* p = reinterpret_cast<void*>(0xdead0);
  EXPECT_EQ(DevAlloc(std::numeric_limits<int>::max(), 1, p), CUBLAS_STATUS_ALLOC_FAILED);
  EXPECT_EQ(DevAlloc(std::numeric_limits<int>::max() / 8, 8, p), CUBLAS_STATUS_ALLOC_FAILED);
  // Restored right after the two calls, so the rest of the suite sees the device's full capacity.
  dev_->setCapacity(capacity);
  EXPECT_EQ(p, reinterpret_cast<void*>(0xdead0));
  EXPECT_EQ(Calls(Entry::cudaMalloc), 2u);
}

// A null address answers success without any cudaFree call.
TEST_F(WrapperSuite, DevFreeOfNullMakesNoCall) {
  REQUIRE_HOST_DEVICE_BEHIND();
  EXPECT_EQ(DevFree(nullptr), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(Calls(Entry::cudaFree), 0u);
}

TEST_F(WrapperSuite, DevFreeReleasesALiveAddressAndAnswersSuccessEvenWhenCudaFreeFails) {
  REQUIRE_HOST_DEVICE_BEHIND();
  // Code 0 arms no failure; for the other codes cudaFree is made to fail. DevFree still answers
  // success and leaves the caller's pointer as it was, and the block is gone from the live count
  // either way.
  for (const int code : {0, 1, 4, 700}) {
    void* p = nullptr;
    ASSERT_EQ(DevAlloc(10, 8, p), CUBLAS_STATUS_SUCCESS);
    void* const held = p;
    if (code != 0) dev_->failCall(Entry::cudaFree, 1, code);
    EXPECT_EQ(DevFree(p), CUBLAS_STATUS_SUCCESS) << "cudaFree result " << code;
    EXPECT_EQ(p, held) << "DevFree reset the caller's variable";
    EXPECT_EQ(dev_->liveBlocks(), blocksAtStart_) << "the block outlived DevFree";
  }
  // cudaFree is reached once in each of the four rounds, whether or not it fails.
  EXPECT_EQ(Calls(Entry::cudaFree), 4u);
}

TEST_F(WrapperSuite, DevFreeOfAnAddressThatIsNotABlockStartStillAnswersSuccess) {
  REQUIRE_HOST_DEVICE_BEHIND();
  DevArray a(4);
  // a.at(1) lies 8 bytes into a's block. DevFree answers success, but the block stays live.
  // DevArray's destructor later frees it from its start, which lets TearDown's block check pass.
  EXPECT_EQ(DevFree(a.at(1)), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(dev_->liveBlocks(), blocksAtStart_ + 1) << "the block was released through an inner address";
}

// --- transfers ---

TEST_F(WrapperSuite, TransfersRoundTripWithIncrements) {
  struct Case {
    int n, incHost, incDev;
  };
  for (const Case c : {Case{7, 1, 1}, Case{4, 2, 1}, Case{4, 1, 3}, Case{3, 3, 2}, Case{1, 5, 5}}) {
    const std::string what = "n=" + std::to_string(c.n) + " incHost=" + std::to_string(c.incHost) +
                             " incDev=" + std::to_string(c.incDev);
    // Both buffers get two extra NaN elements at the end. Host gaps are NaN through Strided and
    // the device array starts all NaN, so any write outside the (n, inc) pattern changes a NaN.
    const std::vector<double> host = Strided(c.n, c.incHost, Span(c.n, c.incHost) + 2, 1.0);
    DevArray dev(std::vector<double>(static_cast<std::size_t>(Span(c.n, c.incDev) + 2), kNaN));
    ASSERT_EQ(cublasSetVector(c.n, 8, host.data(), c.incHost, dev.raw(), c.incDev), CUBLAS_STATUS_SUCCESS) << what;
    std::vector<double> want(static_cast<std::size_t>(dev.size()), kNaN);
    // With n = 3, incHost = 3 and incDev = 2, host elements 0, 3 and 6 go to device elements 0, 2
    // and 4.
    for (int i = 0; i < c.n; ++i) want[Idx(i, c.n, c.incDev)] = host[Idx(i, c.n, c.incHost)];
    EXPECT_TRUE(SameBits(dev.Get(), want)) << what;

    // back starts all NaN and must match host bit for bit after the round trip, NaN gaps included.
    // So the get writes only the strided host places.
    std::vector<double> back(host.size(), kNaN);
    ASSERT_EQ(cublasGetVector(c.n, 8, dev.raw(), c.incDev, back.data(), c.incHost), CUBLAS_STATUS_SUCCESS) << what;
    EXPECT_TRUE(SameBits(back, host)) << what;
  }
}

// elemSize is a byte count. The set copies three 4-byte elements, bytes 1 to 12. The get reads
// three 2-byte elements with device increment 2, at byte offsets 0, 4 and 8, which gives 1,2 / 5,6
// / 9,10.
TEST_F(WrapperSuite, TransfersCopyElementsOfAnySize) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  DevArray dev(2);  // 16 bytes
  ASSERT_EQ(cublasSetVector(3, 4, bytes.data(), 1, dev.raw(), 1), CUBLAS_STATUS_SUCCESS);
  std::vector<std::uint8_t> back(6, 0);
  ASSERT_EQ(cublasGetVector(3, 2, dev.raw(), 2, back.data(), 1), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(back, (std::vector<std::uint8_t>{1, 2, 5, 6, 9, 10}));
}

TEST_F(WrapperSuite, TransferArgumentChecksComeBeforeTheEmptyShortcut) {
  DevArray dev(4);
  const std::vector<double> host(4, 1.0);
  std::vector<double> out(4, kNaN);
  struct Case {
    int n, elemSize, incx, incy;
    cublasStatus_t want;
  };
  // Only n = 0 with a positive elemSize and positive increments succeeds. A zero or negative
  // elemSize or increment is refused even when n = 0, so the empty shortcut never hides a bad
  // argument; the same values are refused for n = 4.
  const Case cases[] = {
      {0, 8, 1, 1, CUBLAS_STATUS_SUCCESS},       {0, 0, 1, 1, CUBLAS_STATUS_INVALID_VALUE},
      {0, -8, 1, 1, CUBLAS_STATUS_INVALID_VALUE}, {0, 8, 0, 1, CUBLAS_STATUS_INVALID_VALUE},
      {0, 8, -1, 1, CUBLAS_STATUS_INVALID_VALUE}, {0, 8, 1, 0, CUBLAS_STATUS_INVALID_VALUE},
      {0, 8, 1, -1, CUBLAS_STATUS_INVALID_VALUE}, {4, 0, 1, 1, CUBLAS_STATUS_INVALID_VALUE},
      {4, 8, 0, 1, CUBLAS_STATUS_INVALID_VALUE},  {4, 8, 1, -2, CUBLAS_STATUS_INVALID_VALUE},
  };
  for (const Case c : cases) {
    const std::string what = "n=" + std::to_string(c.n) + " elemSize=" + std::to_string(c.elemSize) +
                             " incx=" + std::to_string(c.incx) + " incy=" + std::to_string(c.incy);
    EXPECT_EQ(cublasSetVector(c.n, c.elemSize, host.data(), c.incx, dev.raw(), c.incy), c.want) << "set " << what;
    EXPECT_EQ(cublasGetVector(c.n, c.elemSize, dev.raw(), c.incx, out.data(), c.incy), c.want) << "get " << what;
  }
  // out must still be all NaN: the refused gets wrote nothing, and neither did the successful n =
  // 0 get.
  EXPECT_TRUE(SameBits(out, std::vector<double>(4, kNaN))) << "a refused transfer wrote the host array";
}

// --- level 1 routines against loops ---

TEST_F(WrapperSuite, Dnrm2MatchesTheLoopAndIsZeroForEmptyOrNonPositiveIncrement) {
  struct Case {
    int n, incx;
  };
  for (const Case c : {Case{5, 1}, Case{4, 2}, Case{1, 1}, Case{3, 3}, Case{0, 1}, Case{-1, 1}, Case{3, 0},
                       Case{3, -1}}) {
    // For n <= 0, Span returns 0, and max(...,1) keeps the device array from being empty. With
    // incx = 0, Span(3, 0) is 1, since all three elements share one place.
    const int span = std::max(Span(c.n, c.incx), 1) + 2;
    // Strided receives max(n, 0), so a negative n places no values and the buffer stays NaN plus
    // nothing.
    const std::vector<double> x = Strided(std::max(c.n, 0), c.incx, span, -2.0);
    DevArray dx(x);
    double want = 0.0;
    // The expected norm is 0 unless n > 0 and incx > 0. Here a zero or negative increment means an
    // empty vector, unlike Ddot, Daxpy and Dcopy below, which walk such increments.
    if (c.n > 0 && c.incx > 0) {
      double sum = 0.0;
      for (int i = 0; i < c.n; ++i) sum += x[Idx(i, c.n, c.incx)] * x[Idx(i, c.n, c.incx)];
      want = std::sqrt(sum);
    }
    // Setting INTERNAL_ERROR first makes the SUCCESS check below prove that Dnrm2 itself records
    // success, including on the n <= 0 and incx <= 0 quick paths.
    cublasSetError(CUBLAS_STATUS_INTERNAL_ERROR);
    const double got = Dnrm2(c.n, dx.raw(), c.incx);
    EXPECT_NEAR(got, want, 1e-13 * (1 + want)) << "n=" << c.n << " incx=" << c.incx;
    EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS);
    EXPECT_TRUE(SameBits(dx.Get(), x)) << "Dnrm2 changed x";
  }
}

TEST_F(WrapperSuite, DdotMatchesTheLoop) {
  struct Case {
    int n, incx, incy;
  };
  for (const Case c : {Case{5, 1, 1}, Case{3, 2, 1}, Case{3, 1, 3}, Case{4, -1, 1}, Case{3, 2, -2}, Case{3, 0, 1},
                       Case{0, 1, 1}, Case{-3, 1, 1}}) {
    // For n = -3 the reference loop runs zero times, so the expected dot is 0, and the buffers are
    // sized as for n = 0.
    const int nn = std::max(c.n, 0);
    const std::vector<double> x = Strided(nn, c.incx, std::max(Span(nn, c.incx), 1) + 1, 1.0);
    const std::vector<double> y = Strided(nn, c.incy, std::max(Span(nn, c.incy), 1) + 1, -3.0);
    DevArray dx(x), dy(y);
    double want = 0.0;
    // With incx = 0 every i reads x[0]. A negative increment walks from the end: for n = 4 and
    // incx = -1, element i pairs x[3-i] with y[i].
    for (int i = 0; i < c.n; ++i) want += x[Idx(i, c.n, c.incx)] * y[Idx(i, c.n, c.incy)];
    const double got = Ddot(c.n, dx.raw(), c.incx, dy.raw(), c.incy);
    EXPECT_NEAR(got, want, 1e-12 * (1 + std::abs(want))) << "n=" << c.n << " incx=" << c.incx << " incy=" << c.incy;
    EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS);
    EXPECT_TRUE(SameBits(dx.Get(), x));
    EXPECT_TRUE(SameBits(dy.Get(), y));
  }
}

TEST_F(WrapperSuite, DscalScalesInPlaceAndLeavesAlphaAsItWas) {
  struct Case {
    int n, incx;
    double alpha;
  };
  for (const Case c : {Case{5, 1, 2.5}, Case{3, 2, -0.5}, Case{1, 1, 3.0}, Case{0, 1, 2.0}, Case{3, 0, 2.0},
                       Case{3, -1, 2.0}}) {
    const int nn = std::max(c.n, 0);
    const std::vector<double> x = Strided(nn, c.incx, std::max(Span(nn, c.incx), 1) + 2, 1.0);
    DevArray dx(x);
    std::vector<double> want = x;
    // For incx <= 0 or n <= 0, Dscal leaves x alone, so want stays equal to x. For example, n = 3
    // with incx = -1 changes nothing.
    if (c.incx > 0) {
      for (int i = 0; i < c.n; ++i) want[Idx(i, c.n, c.incx)] *= c.alpha;  // n <= 0 or incx <= 0: no effect
    }
    const double alpha = c.alpha;
    Dscal(c.n, alpha, dx.raw(), c.incx);
    EXPECT_EQ(alpha, c.alpha);
    EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS);
    // ExpectNear also requires the NaN gaps between strided elements to stay NaN.
    ExpectNear(dx.Get(), want, "Dscal n=" + std::to_string(c.n) + " incx=" + std::to_string(c.incx));
  }
}

TEST_F(WrapperSuite, DaxpyMatchesTheLoop) {
  struct Case {
    int n, incx, incy;
    double alpha;
  };
  // Includes incx = 0, where x[0] is added into every y element, and alpha = 0, where y must come
  // back unchanged.
  for (const Case c : {Case{5, 1, 1, 2.0}, Case{3, 2, 3, -1.5}, Case{4, -1, 1, 0.5}, Case{3, 1, -2, 3.0},
                       Case{3, 0, 1, 2.0}, Case{4, 1, 1, 0.0}, Case{0, 1, 1, 2.0}}) {
    const int nn = std::max(c.n, 0);
    const std::vector<double> x = Strided(nn, c.incx, std::max(Span(nn, c.incx), 1) + 1, 1.0);
    const std::vector<double> y = Strided(nn, c.incy, std::max(Span(nn, c.incy), 1) + 2, 4.0);
    DevArray dx(x), dy(y);
    std::vector<double> want = y;
    for (int i = 0; i < c.n; ++i) want[Idx(i, c.n, c.incy)] += c.alpha * x[Idx(i, c.n, c.incx)];
    Daxpy(c.n, c.alpha, dx.raw(), c.incx, dy.raw(), c.incy);
    EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS);
    const std::string what = "Daxpy n=" + std::to_string(c.n) + " incx=" + std::to_string(c.incx) +
                             " incy=" + std::to_string(c.incy);
    ExpectNear(dy.Get(), want, what);
    EXPECT_TRUE(SameBits(dx.Get(), x)) << what;
  }
}

TEST_F(WrapperSuite, DaxpyWithZeroAlphaLeavesYExactly) {
  // x holds NaN and infinity, where 0*x would give NaN. y holds -0.0, which an added +0.0 would
  // turn into +0.0. So y can only come back bit for bit if alpha = 0 does no arithmetic on y at
  // all.
  DevArray dx(std::vector<double>{kNaN, std::numeric_limits<double>::infinity(), 1.0});
  const std::vector<double> y = {1.0, -0.0, 3.0};
  DevArray dy(y);
  Daxpy(3, 0.0, dx.raw(), 1, dy.raw(), 1);
  EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS);
  EXPECT_TRUE(SameBits(dy.Get(), y));
  // SameBits compares with ==, under which -0.0 equals 0.0, so the sign of element 1 needs this
  // separate check.
  EXPECT_TRUE(std::signbit(dy.Get()[1]));
}

TEST_F(WrapperSuite, DcopyMatchesTheLoop) {
  struct Case {
    int n, incx, incy;
  };
  for (const Case c : {Case{5, 1, 1}, Case{3, 2, 1}, Case{3, 1, 3}, Case{4, -1, 1}, Case{3, 2, -1}, Case{0, 1, 1}}) {
    const int nn = std::max(c.n, 0);
    const std::vector<double> x = Strided(nn, c.incx, std::max(Span(nn, c.incx), 1) + 1, 1.0);
    // y starts all NaN, so the copy must write exactly the (n, incy) places. SameBits then
    // requires each copied value to be bit-identical.
    const std::vector<double> y(static_cast<std::size_t>(std::max(Span(nn, c.incy), 1) + 2), kNaN);
    DevArray dx(x), dy(y);
    std::vector<double> want = y;
    // With n = 3, incx = 2 and incy = -1, x[0], x[2] and x[4] go to y[2], y[1] and y[0].
    for (int i = 0; i < c.n; ++i) want[Idx(i, c.n, c.incy)] = x[Idx(i, c.n, c.incx)];
    Dcopy(c.n, dx.raw(), c.incx, dy.raw(), c.incy);
    EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS);
    EXPECT_TRUE(SameBits(dy.Get(), want)) << "n=" << c.n << " incx=" << c.incx << " incy=" << c.incy;
    EXPECT_TRUE(SameBits(dx.Get(), x));
  }
}

// --- Dgemv ---

struct GemvCase {
  // Decoded with OpFromChar in both the reference and the wrapper, so characters such as 'x' or '
  // ' are checked against whatever operation OpFromChar gives them.
  char trans;
  int m, n, lda;
  double alpha, beta;
  int incx, incy;
  int offset;  // A starts this many elements into its buffer (a column start)
};

std::string Describe(const GemvCase& c) {
  return std::string("trans='") + c.trans + "' m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) +
         " lda=" + std::to_string(c.lda) + " alpha=" + std::to_string(c.alpha) + " beta=" + std::to_string(c.beta) +
         " incx=" + std::to_string(c.incx) + " incy=" + std::to_string(c.incy) + " offset=" + std::to_string(c.offset);
}

TEST_F(WrapperSuite, DgemvMatchesTheLoop) {
  // Every nonzero offset equals lda, so A starts on a column boundary inside a NaN-padded buffer.
  // An lda larger than m leaves NaN padding rows between columns.
  const GemvCase cases[] = {
      {'N', 4, 3, 4, 1.0, 0.0, 1, 1, 0},    {'n', 5, 3, 7, 2.0, -0.5, 1, 1, 0},  {'T', 5, 3, 6, 1.5, 1.0, 1, 1, 6},
      {'t', 3, 4, 3, -1.0, 0.25, 2, 3, 0},  {'C', 4, 4, 4, 1.0, 0.0, 1, 1, 4},   {'c', 2, 3, 2, 1.0, 2.0, 1, 1, 2},
      {'N', 3, 2, 3, 1.0, 2.0, -1, -2, 0},  {'T', 3, 2, 5, 0.5, -1.0, -2, 1, 5}, {'x', 3, 3, 3, 1.0, 0.0, 1, 1, 0},
      {' ', 2, 4, 2, 1.0, 1.0, 1, 1, 0},    {'N', 1, 1, 1, 3.0, 0.0, 1, 1, 0},   {'N', 10, 10, 10, 1.0, 0.0, 1, 1, 0},
      {'T', 10, 11, 11, 1.0, 0.0, 1, 1, 11}};
  for (const GemvCase& c : cases) {
    // Every operation other than CUBLAS_OP_N is treated as a transpose, so C behaves like T on
    // this real data.
    const bool notrans = OpFromChar(c.trans) == CUBLAS_OP_N;
    // x has n elements and y has m for N, and the reverse for a transpose. For example, m = 5, n =
    // 3 and 'T' give lenx 5 and leny 3.
    const int lenx = notrans ? c.n : c.m;
    const int leny = notrans ? c.m : c.n;
    // A: the m x n matrix inside an lda x n frame at `offset`, NaN in the padding rows and around.
    std::vector<double> a(static_cast<std::size_t>(c.offset + c.lda * c.n + 3), kNaN);
    for (int j = 0; j < c.n; ++j) {
      // Only the m rows of each column are set; padding rows m..lda-1 stay NaN, so a read of
      // padding would turn an element of y into NaN.
      for (int i = 0; i < c.m; ++i) a[c.offset + ColIndex(i, j, c.lda)] = 1.0 + i - 0.5 * j + 0.25 * i * j;
    }
    const std::vector<double> x = Strided(lenx, c.incx, Span(lenx, c.incx) + 1, 0.5);
    const std::vector<double> y = Strided(leny, c.incy, Span(leny, c.incy) + 2, -1.0);
    DevArray da(a), dx(x), dy(y);

    std::vector<double> want = y;
    for (int i = 0; i < leny; ++i) {
      double sum = 0.0;
      for (int k = 0; k < lenx; ++k) {
        const double aik = notrans ? a[c.offset + ColIndex(i, k, c.lda)] : a[c.offset + ColIndex(k, i, c.lda)];
        sum += aik * x[Idx(k, lenx, c.incx)];
      }
      double& yi = want[Idx(i, leny, c.incy)];
      // beta = 0 drops the old y, which may be NaN, instead of multiplying it. Any other beta
      // scales y.
      yi = c.alpha * sum + (c.beta == 0.0 ? 0.0 : c.beta * yi);
    }
    // The pointer passed is offset elements into the block, so a read before A's start would meet
    // NaN.
    Dgemv(c.trans, c.m, c.n, c.alpha, da.at(c.offset), c.lda, dx.raw(), c.incx, c.beta, dy.raw(), c.incy);
    EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS) << Describe(c);
    ExpectNear(dy.Get(), want, Describe(c));
    // A and x are inputs and must come back bit for bit, NaN padding included.
    EXPECT_TRUE(SameBits(da.Get(), a)) << Describe(c);
    EXPECT_TRUE(SameBits(dx.Get(), x)) << Describe(c);
  }
}

TEST_F(WrapperSuite, DgemvWithBetaZeroOverwritesYWithoutReadingIt) {
  DevArray da(std::vector<double>{1, 2, 3, 4});
  DevArray dx(std::vector<double>{1, 1});
  for (const double alpha : {1.0, 0.0}) {
    // y starts as NaN and infinity. With beta = 0 the result must be exactly alpha*A*x. A, stored
    // by columns, has columns (1, 2) and (3, 4), so A*(1, 1) = (4, 6) for alpha 1 and zeros for
    // alpha 0. This shows y is not read even when alpha is 0.
    DevArray dy(std::vector<double>{kNaN, std::numeric_limits<double>::infinity()});
    Dgemv('N', 2, 2, alpha, da.raw(), 2, dx.raw(), 1, 0.0, dy.raw(), 1);
    EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(dy.Get(), (alpha == 1.0 ? std::vector<double>{4, 6} : std::vector<double>{0, 0})) << "alpha " << alpha;
  }
}

TEST_F(WrapperSuite, DgemvQuickReturnsLeaveYAlone) {
  DevArray da(std::vector<double>{1, 2, 3, 4});
  DevArray dx(std::vector<double>{1, 1});
  const std::vector<double> y = {kNaN, 5.0};
  DevArray dy(y);
  struct Case {
    int m, n;
    double alpha, beta;
  };
  // m = 0, n = 0, and alpha = 0 with beta = 1 are quick returns. y stays as it was, NaN included,
  // and the error state still goes from INTERNAL_ERROR to SUCCESS.
  for (const Case c : {Case{0, 2, 1.0, 0.0}, Case{2, 0, 1.0, 0.0}, Case{2, 2, 0.0, 1.0}}) {
    cublasSetError(CUBLAS_STATUS_INTERNAL_ERROR);
    Dgemv('N', c.m, c.n, c.alpha, da.raw(), 2, dx.raw(), 1, c.beta, dy.raw(), 1);
    EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS) << c.m << " x " << c.n;
    EXPECT_TRUE(SameBits(dy.Get(), y)) << c.m << " x " << c.n << " alpha " << c.alpha << " beta " << c.beta;
  }
}

// --- Dgemm ---

struct GemmCase {
  char ta, tb;
  int m, n, k, lda, ldb, ldc;
  double alpha, beta;
};

std::string Describe(const GemmCase& c) {
  return std::string("transa='") + c.ta + "' transb='" + c.tb + "' m=" + std::to_string(c.m) +
         " n=" + std::to_string(c.n) + " k=" + std::to_string(c.k) + " lda=" + std::to_string(c.lda) +
         " ldb=" + std::to_string(c.ldb) + " ldc=" + std::to_string(c.ldc) + " alpha=" + std::to_string(c.alpha) +
         " beta=" + std::to_string(c.beta);
}

// C = alpha*op(A)*op(B) + beta*C against the loop, in every combination of transposes, with
// padding rows (NaN) in all three frames: beta = 0 must not read C (NaN in it), alpha = 0 and
// k = 0 must not read A or B (NaN there), and nothing outside C's m x n may change. The budget
// counts A and B read when the product is formed, C written and, unless beta = 0, read.
TEST_F(WrapperSuite, DgemmMatchesTheLoop) {
  const GemmCase cases[] = {
      {'N', 'N', 4, 3, 5, 4, 5, 4, 1.0, 0.0},     {'T', 'N', 3, 2, 6, 7, 6, 5, 1.5, -0.5},
      {'N', 't', 5, 2, 3, 6, 3, 5, -1.0, 1.0},    {'t', 'T', 2, 3, 4, 4, 5, 2, 0.5, 2.0},
      {'C', 'c', 3, 3, 3, 3, 3, 4, 1.0, 0.0},     {'x', ' ', 2, 2, 2, 2, 2, 2, 1.0, 0.25},
      {'T', 'N', 31, 2, 200, 200, 200, 31, 1.0, 0.0},  // the projection of a tall basis
      {'N', 'N', 200, 2, 30, 203, 30, 203, -1.0, 0.5},  // the update of two basis vectors
      {'N', 'N', 3, 2, 4, 3, 4, 3, 0.0, -2.0},    {'T', 'T', 3, 2, 4, 4, 2, 3, 0.0, 0.0},
      {'N', 'N', 3, 2, 0, 3, 1, 3, 1.0, 3.0},     {'N', 'T', 2, 2, 0, 2, 2, 2, 2.0, 0.0},
      // inner dimensions that the host device splits into chunks, each way round
      {'T', 'N', 5, 2, 1300, 1301, 1300, 5, 1.0, 0.0}, {'N', 'T', 3, 2, 1100, 4, 2, 3, 1.0, 0.5},
      {'T', 'T', 2, 3, 1025, 1025, 3, 2, -0.5, -1.0}};
  for (const GemmCase& c : cases) {
    // As in Dgemv, any operation but N counts as a transpose.
    const bool ta = OpFromChar(c.ta) != CUBLAS_OP_N, tb = OpFromChar(c.tb) != CUBLAS_OP_N;
    // op(A) is m x k, so a transposed A is stored k x m. For example, 'T' with m = 3 and k = 6
    // gives rowsA 6 and colsA 3, which needs lda >= 6; that case uses 7.
    const int rowsA = ta ? c.k : c.m, colsA = ta ? c.m : c.k;
    const int rowsB = tb ? c.n : c.k, colsB = tb ? c.k : c.n;
    // The product is formed only when alpha != 0 and k > 0. Otherwise A and B stay all NaN, so any
    // read of them would put NaN into C.
    const bool readsAB = c.alpha != 0.0 && c.k > 0;
    // NaN in the padding rows; A and B all NaN where the routine must not read them
    std::vector<double> a(static_cast<std::size_t>(c.lda) * std::max(colsA, 1) + 2, kNaN);
    // max(cols, 1) keeps the buffers nonempty when k = 0 gives a dimension of 0; the +2 adds
    // trailing NaN.
    std::vector<double> b(static_cast<std::size_t>(c.ldb) * std::max(colsB, 1) + 2, kNaN);
    std::vector<double> cm(static_cast<std::size_t>(c.ldc) * c.n + 2, kNaN);
    auto A = [&](int i, int j) { return ta ? a[ColIndex(j, i, c.lda)] : a[ColIndex(i, j, c.lda)]; };  // op(A)(i, j)
    auto B = [&](int i, int j) { return tb ? b[ColIndex(j, i, c.ldb)] : b[ColIndex(i, j, c.ldb)]; };
    if (readsAB) {
      for (int j = 0; j < colsA; ++j) {
        for (int i = 0; i < rowsA; ++i) a[ColIndex(i, j, c.lda)] = 0.5 + 0.25 * i - 0.125 * j + 0.01 * i * j;
      }
      for (int j = 0; j < colsB; ++j) {
        for (int i = 0; i < rowsB; ++i) b[ColIndex(i, j, c.ldb)] = -1.0 + 0.5 * j + 0.0625 * i;
      }
    }
    // C's m x n part is filled only when beta != 0. With beta = 0 it stays NaN, so a read of C
    // would show in the result.
    if (c.beta != 0.0) {
      for (int j = 0; j < c.n; ++j) {
        for (int i = 0; i < c.m; ++i) cm[ColIndex(i, j, c.ldc)] = 2.0 - 0.5 * i + j;
      }
    }
    std::vector<double> want = cm;
    for (int j = 0; j < c.n; ++j) {
      for (int i = 0; i < c.m; ++i) {
        double sum = 0.0;
        if (readsAB) {
          for (int l = 0; l < c.k; ++l) sum += A(i, l) * B(l, j);
        }
        double& cij = want[ColIndex(i, j, c.ldc)];
        cij = c.alpha * sum + (c.beta == 0.0 ? 0.0 : c.beta * cij);
      }
    }
    DevArray da(a), db(b), dc(cm);
    // Bracketing the single call with two budget reads isolates what it cost.
    const CallBudget start = ThreadCallBudget();
    Dgemm(c.ta, c.tb, c.m, c.n, c.k, c.alpha, da.raw(), c.lda, db.raw(), c.ldb, c.beta, dc.raw(), c.ldc);
    const CallBudget used = ThreadCallBudget() - start;
    EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS) << Describe(c);
    ExpectNear(dc.Get(), want, Describe(c));
    EXPECT_TRUE(SameBits(da.Get(), a)) << Describe(c);
    EXPECT_TRUE(SameBits(db.Get(), b)) << Describe(c);
    // One launch, even for the large-k cases that the host device splits.
    EXPECT_EQ(used.launches, 1u);
    // The count is k*(m+n) for reading an m x k op(A) and a k x n op(B) when they are read, plus
    // m*n for writing C and another m*n for reading it unless beta = 0. For the first case (m 4, n
    // 3, k 5, beta 0) that is 35 + 12 = 47 elements, or 376 bytes.
    const std::uint64_t elements = (readsAB ? std::uint64_t(c.k) * (c.m + c.n) : 0u) +
                                   std::uint64_t(c.m) * c.n * (c.beta == 0.0 ? 1u : 2u);
    EXPECT_EQ(used.bytesTouched, 8u * elements) << Describe(c);
  }
}

TEST_F(WrapperSuite, DgemmArgumentChecksAndQuickReturns) {
  DevArray da(16), db(16);
  const std::vector<double> cv = {1, kNaN, 3, 4, 5, 6};
  DevArray dc(cv);
  struct Case {
    int ta, tb, m, n, k, lda, ldb, ldc;
    cublasStatus_t want;
  };
  constexpr cublasStatus_t kBad = CUBLAS_STATUS_INVALID_VALUE, kOk = CUBLAS_STATUS_SUCCESS;
  // ta and tb are raw integers cast to cublasOperation_t. The cases use 0 for no transpose and 1
  // for a transpose; 3 and -1 are unknown. The last three cases are valid quick returns (m = 0, n
  // = 0, or both), and they must not touch C.
  const Case cases[] = {
      {3, 0, 2, 2, 2, 2, 2, 2, kBad},   {0, -1, 2, 2, 2, 2, 2, 2, kBad},  // unknown operations
      {0, 0, -1, 2, 2, 2, 2, 2, kBad},  {0, 0, 2, -1, 2, 2, 2, 2, kBad},  {0, 0, 2, 2, -1, 2, 2, 2, kBad},
      {0, 0, 3, 2, 2, 2, 2, 3, kBad},   // lda < m
      {1, 0, 2, 2, 3, 2, 3, 2, kBad},   // transposed: lda < k
      {0, 0, 2, 2, 3, 2, 2, 2, kBad},   // ldb < k
      {0, 1, 2, 3, 2, 2, 2, 2, kBad},   // transposed: ldb < n
      {0, 0, 3, 2, 2, 3, 2, 2, kBad},   // ldc < m
      {0, 0, 0, 2, 2, 0, 2, 1, kBad},   // lda = 0 even for m = 0
      {0, 0, 2, 2, 0, 2, 0, 2, kBad},   // ldb = 0 even for k = 0
      {0, 0, 0, 2, 2, 1, 2, 1, kOk},    {0, 0, 2, 0, 2, 2, 2, 2, kOk},   // quick returns
      {1, 1, 0, 0, 5, 5, 1, 1, kOk}};
  // C holds NaN at element 1, so a quick return or refused case that wrote C would show in the
  // final SameBits.
  const double alpha = 1.0, beta = 0.0;
  for (const Case c : cases) {
    EXPECT_EQ(cublasDgemm_v2(cublasGetCurrentCtx(), static_cast<cublasOperation_t>(c.ta),
                             static_cast<cublasOperation_t>(c.tb), c.m, c.n, c.k, &alpha, da.at(), c.lda, db.at(),
                             c.ldb, &beta, dc.at(), c.ldc),
              c.want)
        << "transa=" << c.ta << " transb=" << c.tb << " m=" << c.m << " n=" << c.n << " k=" << c.k
        << " lda=" << c.lda << " ldb=" << c.ldb << " ldc=" << c.ldc;
  }
  // A null alpha or beta pointer is refused with INVALID_VALUE before anything is read.
  EXPECT_EQ(cublasDgemm_v2(cublasGetCurrentCtx(), CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, nullptr, da.at(), 2, db.at(), 2,
                           &beta, dc.at(), 2),
            kBad);
  EXPECT_EQ(cublasDgemm_v2(cublasGetCurrentCtx(), CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &alpha, da.at(), 2, db.at(), 2,
                           nullptr, dc.at(), 2),
            kBad);
  EXPECT_TRUE(SameBits(dc.Get(), cv));
  // Through the wrapper, lda = 1 < m = 2 makes the entry point refuse the call. Dgemm turns that
  // into a DeviceError and leaves INVALID_VALUE in the error state, and C is left as it was.
  EXPECT_THROW(Dgemm('N', 'N', 2, 2, 2, 1.0, da.raw(), 1, db.raw(), 2, 0.0, dc.raw(), 2), DeviceError);
  EXPECT_EQ(cublasGetError(), kBad);
  EXPECT_TRUE(SameBits(dc.Get(), cv));
}

TEST_F(WrapperSuite, DgemmRefusesBadAddressesAndOverlaps) {
  REQUIRE_HOST_DEVICE_BEHIND();
  const std::vector<double> v = {1, 2, 3, 4, 5, 6, 7, 8};
  DevArray da(v), db(std::vector<double>{1, 0, 0, 1}), dc(std::vector<double>(6, kNaN));
  std::vector<double> host = {1, 2, 3, 4};
  const double one = 1.0, zero = 0.0;
  // This address is four bytes into C's block: inside the block but not aligned for a double.
  char* misaligned = reinterpret_cast<char*>(dc.at()) + 4;
  struct Case {
    const char* what;
    cublasStatus_t want;
    const double *a, *b;
    double* c;
    int k;
    const double* alpha;
  };
  // C = A(2 x k) * B(k x 2)
  const Case cases[] = {
      {"C past its block", CUBLAS_STATUS_EXECUTION_FAILED, da.at(), db.at(), dc.at(3), 2, &one},
      {"A past its block", CUBLAS_STATUS_EXECUTION_FAILED, da.at(6), db.at(), dc.at(), 2, &one},
      {"B past its block", CUBLAS_STATUS_EXECUTION_FAILED, da.at(), db.at(1), dc.at(), 2, &one},
      {"B in host memory", CUBLAS_STATUS_EXECUTION_FAILED, da.at(), host.data(), dc.at(), 2, &one},
      {"A null", CUBLAS_STATUS_EXECUTION_FAILED, nullptr, db.at(), dc.at(), 2, &one},
      {"a misaligned C", CUBLAS_STATUS_EXECUTION_FAILED, da.at(), db.at(), reinterpret_cast<double*>(misaligned), 2,
       &one},
      {"alpha in device memory", CUBLAS_STATUS_EXECUTION_FAILED, da.at(), db.at(), dc.at(), 2, da.at()},
      {"C over A", CUBLAS_STATUS_INVALID_VALUE, da.at(), db.at(), da.at(3), 2, &one},
      {"C over B", CUBLAS_STATUS_INVALID_VALUE, db.at(), da.at(4), da.at(2), 2, &one},
  };
  // Each case has one bad pointer and everything else valid. A 2 x 2 operand with ld 2 spans 4
  // elements, so dc.at(3) ends at element 7 of a 6-element block, da.at(6) ends at 10 of 8, and
  // db.at(1) ends at 5 of 4. Address problems answer EXECUTION_FAILED, and an output overlapping
  // an input answers INVALID_VALUE.
  for (const Case& c : cases) {
    EXPECT_EQ(cublasDgemm_v2(cublasGetCurrentCtx(), CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, c.k, c.alpha, c.a, 2, c.b, 2,
                             &zero, c.c, 2),
              c.want)
        << c.what;
    // da is checked as well because in the overlap cases C lies inside da's block; a refused call
    // must not have written it.
    EXPECT_TRUE(SameBits(da.Get(), v)) << c.what;
    EXPECT_TRUE(SameBits(dc.Get(), std::vector<double>(6, kNaN))) << c.what;
  }
  // k = 0: op(A) and op(B) are empty, their addresses unchecked; C = beta*C
  EXPECT_EQ(cublasDgemm_v2(cublasGetCurrentCtx(), CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 0, &one, nullptr, 2, host.data(), 1,
                           &zero, dc.at(), 2),
            CUBLAS_STATUS_SUCCESS);
  // beta = 0 with k = 0 turns C's four NaN elements into 0 without reading A (null) or B (a host
  // address). The two elements past C stay NaN.
  EXPECT_TRUE(SameBits(dc.Get(), std::vector<double>{0, 0, 0, 0, kNaN, kNaN}));
  // A and B may overlap: both are only read. C = A^T A for A = [1 2; 3 4] stored by columns.
  EXPECT_EQ(cublasDgemm_v2(cublasGetCurrentCtx(), CUBLAS_OP_T, CUBLAS_OP_N, 2, 2, 2, &one, da.at(), 2, da.at(), 2,
                           &zero, dc.at(), 2),
            CUBLAS_STATUS_SUCCESS);
  // Column 0 of A is (1, 2) and column 1 is (3, 4), so A^T A has entries 1*1+2*2 = 5, 1*3+2*4 = 11
  // and 3*3+4*4 = 25.
  EXPECT_TRUE(SameBits(dc.Get(), std::vector<double>{5, 11, 11, 25, kNaN, kNaN}));
  // host was passed as B in the k = 0 call and must not have been written.
  EXPECT_EQ(host, (std::vector<double>{1, 2, 3, 4}));
}

// --- Dtrsv ---

struct TrsvCase {
  char uplo, trans, diag;
  int n, lda, incx, offset;
};

std::string Describe(const TrsvCase& c) {
  return std::string("uplo='") + c.uplo + "' trans='" + c.trans + "' diag='" + c.diag + "' n=" + std::to_string(c.n) +
         " lda=" + std::to_string(c.lda) + " incx=" + std::to_string(c.incx) + " offset=" + std::to_string(c.offset);
}

TEST_F(WrapperSuite, DtrsvMatchesSubstitutionAndReadsOnlyItsTriangle) {
  const TrsvCase cases[] = {
      {'U', 'N', 'N', 4, 4, 1, 0}, {'u', 'n', 'n', 5, 6, 1, 6},  {'L', 'N', 'N', 4, 4, 1, 0}, {'l', 'T', 'N', 3, 5, 2, 0},
      {'U', 'T', 'U', 4, 4, 1, 4}, {'U', 'C', 'N', 3, 3, 1, 0},  {'L', 'c', 'u', 3, 3, -1, 0}, {' ', ' ', ' ', 3, 3, 1, 0},
      {'U', 'N', 'N', 1, 1, 1, 0}, {'U', 'N', 'N', 10, 11, 1, 11}};
  for (const TrsvCase& c : cases) {
    const bool upper = FillFromChar(c.uplo) == CUBLAS_FILL_MODE_UPPER;
    const bool trans = OpFromChar(c.trans) != CUBLAS_OP_N;
    const bool unit = DiagFromChar(c.diag) == CUBLAS_DIAG_UNIT;
    // The triangle that the routine may read; NaN everywhere else (the diagonal too when unit).
    std::vector<double> a(static_cast<std::size_t>(c.offset + c.lda * c.n + 2), kNaN);
    auto inTriangle = [&](int i, int j) { return upper ? i <= j : i >= j; };
    auto value = [&](int i, int j) {
      // The non-unit diagonal 4 + i is never zero, so substitution never divides by zero.
      if (i == j) return unit ? 1.0 : 4.0 + i;
      // Zero outside the triangle, so value() describes the exact matrix the routine is meant to
      // see, while the device copy holds NaN there.
      return inTriangle(i, j) ? 0.5 - 0.25 * i + 0.125 * j : 0.0;
    };
    for (int j = 0; j < c.n; ++j) {
      for (int i = 0; i < c.n; ++i) {
        if (inTriangle(i, j) && !(unit && i == j)) a[c.offset + ColIndex(i, j, c.lda)] = value(i, j);
      }
    }
    // Choose the solution, form b = op(A) * sol with the full (NaN-free) values.
    std::vector<double> sol(static_cast<std::size_t>(c.n));
    // The chosen solution is 1, 0.25, -0.5, ... Then b = op(A)*sol is formed with value(), which
    // has 1 on a unit diagonal and 0 outside the triangle.
    for (int i = 0; i < c.n; ++i) sol[i] = 1.0 - 0.75 * i;
    // Base 0 is overwritten at the strided places just below; the gaps stay NaN, so a write into
    // them is caught.
    std::vector<double> b = Strided(c.n, c.incx, Span(c.n, c.incx) + 2, 0.0);
    for (int i = 0; i < c.n; ++i) {
      double sum = 0.0;
      for (int k = 0; k < c.n; ++k) sum += (trans ? value(k, i) : value(i, k)) * sol[k];
      b[Idx(i, c.n, c.incx)] = sum;
    }
    std::vector<double> want = b;
    // want keeps b's NaN gaps and holds the solution at the strided places.
    for (int i = 0; i < c.n; ++i) want[Idx(i, c.n, c.incx)] = sol[i];

    DevArray da(a), dx(b);
    Dtrsv(c.uplo, c.trans, c.diag, c.n, da.at(c.offset), c.lda, dx.raw(), c.incx);
    EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS) << Describe(c);
    ExpectNear(dx.Get(), want, Describe(c));
    EXPECT_TRUE(SameBits(da.Get(), a)) << Describe(c);
  }
}

// --- Ddgmm ---

struct DgmmCase {
  char side;
  int m, n, lda, ldc, incx;
  bool inPlace;  // C is A (lda == ldc)
};

std::string Describe(const DgmmCase& c) {
  return std::string("side='") + c.side + "' m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) +
         " lda=" + std::to_string(c.lda) + " ldc=" + std::to_string(c.ldc) + " incx=" + std::to_string(c.incx) +
         (c.inPlace ? " in place" : "");
}

TEST_F(WrapperSuite, DdgmmScalesRowsOrColumnsLikeTheLoopInPlaceToo) {
  const DgmmCase cases[] = {
      {'L', 4, 3, 4, 4, 1, false},  {'l', 5, 2, 7, 6, 2, false}, {'R', 3, 4, 3, 5, -1, false},
      {'r', 4, 3, 6, 4, 0, false},  {'x', 2, 3, 2, 2, 1, false}, {'R', 3, 3, 5, 5, -2, true},
      {'L', 6, 1, 6, 6, 1, true},   {'L', 7, 1, 7, 7, 1, false}};  // the last two: z = diag(d)*v
  for (const DgmmCase& c : cases) {
    const bool left = SideFromChar(c.side) == CUBLAS_SIDE_LEFT;
    // x scales rows for the left side (m entries) or columns for the right side (n entries).
    const int lenx = left ? c.m : c.n;
    // A: m x n inside an lda x n frame, NaN in the padding rows; C all NaN, so a write outside
    // its m x n is seen.
    std::vector<double> a(static_cast<std::size_t>(c.lda * c.n + 2), kNaN);
    for (int j = 0; j < c.n; ++j) {
      for (int i = 0; i < c.m; ++i) a[ColIndex(i, j, c.lda)] = 1.0 + i - 0.5 * j + 0.25 * i * j;
    }
    const std::vector<double> x = Strided(lenx, c.incx, Span(lenx, c.incx) + 1, -0.75);
    // In place, want starts as A, so A's NaN padding rows are expected to survive. Otherwise C
    // starts all NaN in an ldc x n frame.
    std::vector<double> want = c.inPlace ? a : std::vector<double>(static_cast<std::size_t>(c.ldc * c.n + 2), kNaN);
    for (int j = 0; j < c.n; ++j) {
      for (int i = 0; i < c.m; ++i) {
        // C(i, j) is x[i]*A(i, j) on the left and x[j]*A(i, j) on the right. With incx = 0, every
        // row or column uses x[0]; with incx = -1 on the right and n = 4, column j uses x[3-j].
        want[ColIndex(i, j, c.ldc)] = x[Idx(left ? i : j, lenx, c.incx)] * a[ColIndex(i, j, c.lda)];
      }
    }
    // In place, dc is only a one-element dummy and C aliases da.
    DevArray da(a), dx(x), dc(std::vector<double>(c.inPlace ? 1 : want.size(), kNaN));
    const DevArray& C = c.inPlace ? da : dc;
    const CallBudget start = ThreadCallBudget();
    Ddgmm(c.side, c.m, c.n, da.raw(), c.lda, dx.raw(), c.incx, C.raw(), c.ldc);
    const CallBudget used = ThreadCallBudget() - start;
    EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS) << Describe(c);
    EXPECT_TRUE(SameBits(C.Get(), want)) << Describe(c);
    if (!c.inPlace) {
      EXPECT_TRUE(SameBits(da.Get(), a)) << Describe(c);
    }
    EXPECT_TRUE(SameBits(dx.Get(), x)) << Describe(c);
    EXPECT_EQ(used.launches, 1u);
    // A is read and C written, m*n elements each, plus x read once. For the first case (4 x 3,
    // left) that is 8*(24 + 4) = 224 bytes.
    EXPECT_EQ(used.bytesTouched, 8u * (2u * c.m * c.n + lenx)) << Describe(c);
  }
}

// Each routine is counted under its kind, with the bytes the budget counts for it; the time
// inside the routines grows only while the thread's call timing is on.
TEST_F(WrapperSuite, CallsAreCountedAndTimedByKind) {
  const int n = 4096;
  DevArray x(std::vector<double>(n, 0.5)), y(std::vector<double>(n, 0.25)), V(std::vector<double>(4 * n, 1.0)),
      h(std::vector<double>(4, 0.0));
  const auto run = [&] {
    Dnrm2(n, x.raw(), 1);
    Ddot(n, x.raw(), 1, y.raw(), 1);
    Daxpy(n, 0.5, x.raw(), 1, y.raw(), 1);
    Dcopy(n, x.raw(), 1, y.raw(), 1);
    Dscal(n, 1.0, y.raw(), 1);
    // Ddgmm runs in place on x, scaled by y as the diagonal.
    Ddgmm('L', n, 1, x.raw(), n, y.raw(), 1, x.raw(), n);
    Dgemv('T', n, 4, 1.0, V.raw(), n, x.raw(), 1, 0.0, h.raw(), 1);
  };
  struct Want {
    CallKind kind;
    std::uint64_t calls, bytes;
  };
  const std::uint64_t v = 8u * n;
  // v is the bytes of one n-vector. The seven calls split into four under OtherRoutines and two
  // under Scaling. The one BasisProduct call's 4v + v + 8*4 matches the Dgemv's V (4 x n
  // elements), x, and its 4 results. The last two kinds must see nothing.
  const Want want[] = {{CallKind::OtherRoutines, 4, v + 2 * v + 2 * v + 2 * v},
                       {CallKind::Scaling, 2, v + 3 * v},
                       {CallKind::BasisProduct, 1, 4 * v + v + 8u * 4},
                       {CallKind::SparseProduct, 0, 0},
                       {CallKind::TriangularSolve, 0, 0}};
  // Both passes must give the same counts and bytes; only seconds depends on whether timing is on.
  for (const bool timing : {false, true}) {
    SCOPED_TRACE(timing ? "timing on" : "timing off");
    // SetCallTiming returns the previous setting, which is restored after run so later tests see
    // it unchanged.
    const bool was = SetCallTiming(timing);
    const CallBudget budget0 = ThreadCallBudget();
    const CallKinds start = ThreadCallKinds();
    run();
    const CallKinds used = ThreadCallKinds() - start;
    const CallBudget budget = ThreadCallBudget() - budget0;
    SetCallTiming(was);
    std::uint64_t bytes = 0;
    for (const Want& w : want) {
      SCOPED_TRACE(CallKindName(w.kind));
      EXPECT_EQ(used[w.kind].calls, w.calls);
      EXPECT_EQ(used[w.kind].bytes, w.bytes);
      // seconds is positive only for kinds that had calls while timing was on. With timing off,
      // every kind's seconds stays exactly 0.
      if (timing && w.calls > 0) {
        EXPECT_GT(used[w.kind].seconds, 0.0);
      } else {
        EXPECT_EQ(used[w.kind].seconds, 0.0);
      }
      bytes += used[w.kind].bytes;
    }
    // The per-kind bytes must add up to the thread budget's bytesTouched, so no routine is counted
    // outside a kind.
    EXPECT_EQ(bytes, budget.bytesTouched);
    // Seven routines, one launch each.
    EXPECT_EQ(budget.launches, 7u);
  }
}

TEST_F(WrapperSuite, DdgmmArgumentChecksAndQuickReturns) {
  DevArray da(16), dx(4);
  const std::vector<double> cv = {1, kNaN, 3, 4, 5, 6};
  DevArray dc(cv);
  struct Case {
    int mode, m, n, lda, ldc;
    cublasStatus_t want;
  };
  // Modes 0 and 1 are accepted; 2 and -1 are refused. Negative m or n is refused, as is lda or ldc
  // below m (3 > 2). A leading dimension of 0 is refused even when m = 0. The last two cases, m =
  // 0 or n = 0 with valid leading dimensions, succeed without touching C.
  const Case cases[] = {{2, 2, 2, 2, 2, CUBLAS_STATUS_INVALID_VALUE},  {-1, 2, 2, 2, 2, CUBLAS_STATUS_INVALID_VALUE},
                        {0, -1, 2, 2, 2, CUBLAS_STATUS_INVALID_VALUE}, {1, 2, -1, 2, 2, CUBLAS_STATUS_INVALID_VALUE},
                        {0, 3, 2, 2, 3, CUBLAS_STATUS_INVALID_VALUE},  {1, 3, 2, 3, 2, CUBLAS_STATUS_INVALID_VALUE},
                        {0, 0, 2, 0, 1, CUBLAS_STATUS_INVALID_VALUE},  {0, 0, 2, 1, 0, CUBLAS_STATUS_INVALID_VALUE},
                        {0, 0, 2, 1, 1, CUBLAS_STATUS_SUCCESS},        {1, 2, 0, 2, 2, CUBLAS_STATUS_SUCCESS}};
  for (const Case c : cases) {
    EXPECT_EQ(cublasDdgmm(cublasGetCurrentCtx(), static_cast<cublasSideMode_t>(c.mode), c.m, c.n, da.at(), c.lda,
                          dx.at(), 1, dc.at(), c.ldc),
              c.want)
        << "mode=" << c.mode << " m=" << c.m << " n=" << c.n << " lda=" << c.lda << " ldc=" << c.ldc;
  }
  EXPECT_TRUE(SameBits(dc.Get(), cv));
}

TEST_F(WrapperSuite, DdgmmRefusesBadAddressesAndOverlapsOtherThanInPlace) {
  REQUIRE_HOST_DEVICE_BEHIND();
  const std::vector<double> v = {1, 2, 3, 4, 5, 6, 7, 8};
  DevArray da(v), dx(std::vector<double>{2, 3}), dc(std::vector<double>(6, kNaN));
  std::vector<double> host = {1, 2, 3, 4};
  const double* A = da.at();
  struct Case {
    const char* what;
    cublasStatus_t want;
    const double *a, *x;
    double* c;
    int lda, ldc, incx;
  };
  char* misaligned = reinterpret_cast<char*>(dc.at()) + 4;
  const Case cases[] = {
      {"C past its block", CUBLAS_STATUS_EXECUTION_FAILED, A, dx.at(), dc.at(3), 2, 2, 1},
      {"x past its block", CUBLAS_STATUS_EXECUTION_FAILED, A, dx.at(), dc.at(), 2, 2, 2},
      {"A in host memory", CUBLAS_STATUS_EXECUTION_FAILED, host.data(), dx.at(), dc.at(), 2, 2, 1},
      {"a misaligned C", CUBLAS_STATUS_EXECUTION_FAILED, A, dx.at(), reinterpret_cast<double*>(misaligned), 2, 2, 1},
      {"in place with lda != ldc", CUBLAS_STATUS_INVALID_VALUE, A, dx.at(), da.at(), 2, 3, 1},
      {"C one element into A", CUBLAS_STATUS_INVALID_VALUE, A, dx.at(), da.at(1), 2, 2, 1},
      {"C over x", CUBLAS_STATUS_INVALID_VALUE, A, da.at(5), da.at(4), 2, 2, 1},
  };
  // With incx 2 on the left side, x spans 3 elements of its 2-element block. C = A is allowed only
  // with equal leading dimensions. C one element into A, or C at da.at(4) over an x at da.at(5),
  // overlaps an input and is refused with INVALID_VALUE.
  for (const Case& c : cases) {
    EXPECT_EQ(cublasDdgmm(cublasGetCurrentCtx(), CUBLAS_SIDE_LEFT, 2, 2, c.a, c.lda, c.x, c.incx, c.c, c.ldc), c.want)
        << c.what;
    // da is checked because several cases aim C into da's own block.
    EXPECT_TRUE(SameBits(da.Get(), v)) << c.what;
    EXPECT_TRUE(SameBits(dc.Get(), std::vector<double>(6, kNaN))) << c.what;
  }
  EXPECT_EQ(host, (std::vector<double>{1, 2, 3, 4}));
}

// --- statuses through the entry points ---

TEST_F(WrapperSuite, DgemvArgumentChecks) {
  DevArray da(16), dx(4), dy(4);
  const std::vector<double> y = {kNaN, 1, 2, 3};
  dy.Put(y);
  struct Case {
    int trans, m, n, lda, incx, incy;
  };
  // Each case breaks one rule: trans 3 or -1; a negative m or n; lda 2 below m 3; lda 0 with m 0;
  // lda 1 below m 2 even when transposed; a zero incx or incy.
  const Case cases[] = {{3, 2, 2, 2, 1, 1},  {-1, 2, 2, 2, 1, 1}, {0, -1, 2, 2, 1, 1}, {0, 2, -1, 2, 1, 1},
                        {0, 3, 2, 2, 1, 1},  {0, 0, 2, 0, 1, 1},  {1, 2, 2, 1, 1, 1},  {0, 2, 2, 2, 0, 1},
                        {0, 2, 2, 2, 1, 0},  {1, 2, 2, 2, 0, 0}};
  const double alpha = 1.0, beta = 0.0;
  for (const Case c : cases) {
    const cublasStatus_t s = cublasDgemv_v2(cublasGetCurrentCtx(), static_cast<cublasOperation_t>(c.trans), c.m, c.n,
                                            &alpha, da.at(), c.lda, dx.at(), c.incx, &beta, dy.at(), c.incy);
    EXPECT_EQ(s, CUBLAS_STATUS_INVALID_VALUE) << "trans=" << c.trans << " m=" << c.m << " n=" << c.n
                                              << " lda=" << c.lda << " incx=" << c.incx << " incy=" << c.incy;
  }
  // A null alpha or a null beta is refused as well.
  EXPECT_EQ(cublasDgemv_v2(cublasGetCurrentCtx(), CUBLAS_OP_N, 2, 2, nullptr, da.at(), 2, dx.at(), 1, &beta, dy.at(),
                           1),
            CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(cublasDgemv_v2(cublasGetCurrentCtx(), CUBLAS_OP_N, 2, 2, &alpha, da.at(), 2, dx.at(), 1, nullptr, dy.at(),
                           1),
            CUBLAS_STATUS_INVALID_VALUE);
  // y, NaN included, must come back unchanged after all the refused calls.
  EXPECT_TRUE(SameBits(dy.Get(), y));
}

TEST_F(WrapperSuite, DtrsvArgumentChecks) {
  DevArray da(16), dx(4);
  const std::vector<double> x = {1, 2, kNaN, 4};
  dx.Put(x);
  struct Case {
    int uplo, trans, diag, n, lda, incx;
  };
  // Each case breaks one rule: uplo 2 or -1, trans 3, diag 2 or -1, n = -1, lda 2 below n 3, lda 0
  // with n 0, and incx 0.
  const Case cases[] = {{2, 0, 0, 2, 2, 1},  {-1, 0, 0, 2, 2, 1}, {0, 3, 0, 2, 2, 1}, {0, 0, 2, 2, 2, 1},
                        {0, 0, -1, 2, 2, 1}, {0, 0, 0, -1, 2, 1}, {0, 0, 0, 3, 2, 1}, {0, 0, 0, 0, 0, 1},
                        {1, 1, 1, 2, 2, 0}};
  for (const Case c : cases) {
    const cublasStatus_t s = cublasDtrsv_v2(cublasGetCurrentCtx(), static_cast<cublasFillMode_t>(c.uplo),
                                            static_cast<cublasOperation_t>(c.trans),
                                            static_cast<cublasDiagType_t>(c.diag), c.n, da.at(), c.lda, dx.at(), c.incx);
    EXPECT_EQ(s, CUBLAS_STATUS_INVALID_VALUE) << "uplo=" << c.uplo << " trans=" << c.trans << " diag=" << c.diag
                                              << " n=" << c.n << " lda=" << c.lda << " incx=" << c.incx;
  }
  EXPECT_TRUE(SameBits(dx.Get(), x));
}

TEST_F(WrapperSuite, NormAndDotNeedAResultAddress) {
  DevArray dx(std::vector<double>{1, 2, 3});
  // A null result address is refused rather than written through.
  EXPECT_EQ(cublasDnrm2_v2(cublasGetCurrentCtx(), 3, dx.at(), 1, nullptr), CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(cublasDdot_v2(cublasGetCurrentCtx(), 3, dx.at(), 1, dx.at(), 1, nullptr), CUBLAS_STATUS_INVALID_VALUE);
}

TEST_F(WrapperSuite, ANullHandleIsNotInitialised) {
  DevArray dx(std::vector<double>{1, 2, 3});
  const std::vector<double> before = dx.Get();
  double r = -1.0;
  const double one = 1.0;
  // Every entry point refuses a null handle with NOT_INITIALIZED before reading or writing
  // anything. r keeps -1, and x keeps its values even where it serves as y or C.
  EXPECT_EQ(cublasDnrm2_v2(nullptr, 3, dx.at(), 1, &r), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublasDdot_v2(nullptr, 3, dx.at(), 1, dx.at(), 1, &r), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublasDscal_v2(nullptr, 3, &one, dx.at(), 1), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublasDaxpy_v2(nullptr, 3, &one, dx.at(), 1, dx.at(), 1), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublasDcopy_v2(nullptr, 3, dx.at(), 1, dx.at(), 1), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublasDgemv_v2(nullptr, CUBLAS_OP_N, 1, 1, &one, dx.at(), 1, dx.at(), 1, &one, dx.at(), 1),
            CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublasDtrsv_v2(nullptr, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, CUBLAS_DIAG_NON_UNIT, 1, dx.at(), 1, dx.at(),
                           1),
            CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublasDdgmm(nullptr, CUBLAS_SIDE_LEFT, 3, 1, dx.at(), 3, dx.at(), 1, dx.at(), 3),
            CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublasDgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, &one, dx.at(), 1, dx.at(1), 1, &one, dx.at(2),
                           1),
            CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(r, -1.0);
  EXPECT_TRUE(SameBits(dx.Get(), before));
}

// --- the handle and the error state ---

TEST_F(WrapperSuite, EveryRoutineWrapperFetchesTheHandleAnew) {
  // Stored by columns, A has columns (2, 0) and (1, 4), so it is upper triangular with diagonal 2
  // and 4. Dtrsv therefore succeeds, and so does the in-place Ddgmm that rescales its rows by x
  // before it.
  DevArray da(std::vector<double>{2, 0, 1, 4}), dx(std::vector<double>{1, 2}), dy(std::vector<double>{0, 0});
  const cublasHandle_t h = cublasGetCurrentCtx();
  ASSERT_NE(h, nullptr);
  struct Call {
    const char* name;
    void (*run)(const DevArray&, const DevArray&, const DevArray&);
  };
  const Call calls[] = {
      {"Dnrm2", [](const DevArray&, const DevArray& x, const DevArray&) { (void)Dnrm2(2, x.raw(), 1); }},
      {"Ddot", [](const DevArray&, const DevArray& x, const DevArray& y) { (void)Ddot(2, x.raw(), 1, y.raw(), 1); }},
      {"Dscal", [](const DevArray&, const DevArray&, const DevArray& y) { Dscal(2, 2.0, y.raw(), 1); }},
      {"Daxpy", [](const DevArray&, const DevArray& x, const DevArray& y) { Daxpy(2, 1.0, x.raw(), 1, y.raw(), 1); }},
      {"Dcopy", [](const DevArray&, const DevArray& x, const DevArray& y) { Dcopy(2, x.raw(), 1, y.raw(), 1); }},
      {"Dgemv",
       [](const DevArray& a, const DevArray& x, const DevArray& y) {
         Dgemv('N', 2, 2, 1.0, a.raw(), 2, x.raw(), 1, 0.0, y.raw(), 1);
       }},
      {"Dtrsv", [](const DevArray& a, const DevArray&, const DevArray& y) { Dtrsv('U', 'N', 'N', 2, a.raw(), 2, y.raw(), 1); }},
      {"Ddgmm",
       [](const DevArray& a, const DevArray& x, const DevArray&) {
         Ddgmm('L', 2, 2, a.raw(), 2, x.raw(), 1, a.raw(), 2);
       }},
      {"Dgemm",
       [](const DevArray& a, const DevArray& x, const DevArray& y) {
         Dgemm('T', 'N', 1, 1, 2, 1.0, a.raw(), 2, x.raw(), 2, 0.0, y.raw(), 1);
       }},
  };
  // Two calls of one wrapper must add exactly 2 to CurrentCtxFetches, so each call fetches the
  // handle once and none reuses a handle from an earlier call.
  for (const Call& c : calls) {
    const std::uint64_t before = detail::CurrentCtxFetches();
    c.run(da, dx, dy);
    c.run(da, dx, dy);
    EXPECT_EQ(detail::CurrentCtxFetches() - before, 2u) << c.name << " twice";
    EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS) << c.name;
  }
  EXPECT_EQ(cublasGetCurrentCtx(), h) << "the handle changed";
  const std::uint64_t before = detail::CurrentCtxFetches();
  void* p = nullptr;
  ASSERT_EQ(DevAlloc(2, 8, p), CUBLAS_STATUS_SUCCESS);
  DevFree(p);
  // DevAlloc and DevFree leave the fetch count as it was.
  EXPECT_EQ(detail::CurrentCtxFetches(), before) << "allocation needs no handle";
}

// The status a failed wrapper call carries in its DeviceError, or SUCCESS when it did not throw.
template <typename F>
cublasStatus_t Thrown(F&& call, std::string* entry = nullptr) {
  // Returns SUCCESS when call does not throw. Only DeviceError is caught, so any other exception
  // propagates to the test.
  try {
    call();
  } catch (const DeviceError& e) {
    if (entry != nullptr) *entry = e.entry();
    return e.status();
  }
  return CUBLAS_STATUS_SUCCESS;
}

TEST_F(WrapperSuite, AFailedRoutineThrowsNamingItAndItsStatusStaysReadable) {
  REQUIRE_HOST_DEVICE_BEHIND();
  DevArray da(std::vector<double>{2, 0, 1, 4}), dx(std::vector<double>{3, 4});
  const std::vector<double> y = {5, kNaN};
  DevArray dy(y);
  struct Case {
    Entry entry;
    cublasStatus_t status;
    void (*run)(const DevArray&, const DevArray&, const DevArray&, double*);
  };
  // Each wrapper is armed with its own status, so the test shows the status reported is the one
  // its entry point returned, not a fixed one.
  const Case cases[] = {
      {Entry::cublasDnrm2_v2, CUBLAS_STATUS_EXECUTION_FAILED,
       [](const DevArray&, const DevArray& x, const DevArray&, double* r) { *r = Dnrm2(2, x.raw(), 1); }},
      {Entry::cublasDdot_v2, CUBLAS_STATUS_INTERNAL_ERROR,
       [](const DevArray&, const DevArray& x, const DevArray& y, double* r) { *r = Ddot(2, x.raw(), 1, y.raw(), 1); }},
      {Entry::cublasDscal_v2, CUBLAS_STATUS_NOT_INITIALIZED,
       [](const DevArray&, const DevArray&, const DevArray& y, double*) { Dscal(2, 2.0, y.raw(), 1); }},
      {Entry::cublasDaxpy_v2, CUBLAS_STATUS_EXECUTION_FAILED,
       [](const DevArray&, const DevArray& x, const DevArray& y, double*) { Daxpy(2, 1.0, x.raw(), 1, y.raw(), 1); }},
      {Entry::cublasDcopy_v2, CUBLAS_STATUS_MAPPING_ERROR,
       [](const DevArray&, const DevArray& x, const DevArray& y, double*) { Dcopy(2, x.raw(), 1, y.raw(), 1); }},
      {Entry::cublasDgemv_v2, CUBLAS_STATUS_EXECUTION_FAILED,
       [](const DevArray& a, const DevArray& x, const DevArray& y, double*) {
         Dgemv('T', 2, 2, 1.0, a.raw(), 2, x.raw(), 1, 0.0, y.raw(), 1);
       }},
      {Entry::cublasDtrsv_v2, CUBLAS_STATUS_INVALID_VALUE,
       [](const DevArray& a, const DevArray&, const DevArray& y, double*) { Dtrsv('L', 'T', 'U', 2, a.raw(), 2, y.raw(), 1); }},
      {Entry::cublasDdgmm, CUBLAS_STATUS_EXECUTION_FAILED,
       [](const DevArray& a, const DevArray& x, const DevArray& y, double*) {
         Ddgmm('R', 1, 2, a.raw(), 1, x.raw(), 1, y.raw(), 1);
       }},
      {Entry::cublasDgemm_v2, CUBLAS_STATUS_INTERNAL_ERROR,
       [](const DevArray& a, const DevArray& x, const DevArray& y, double*) {
         Dgemm('N', 'N', 2, 1, 2, 1.0, a.raw(), 2, x.raw(), 2, 0.0, y.raw(), 2);
       }},
  };
  for (const Case& c : cases) {
    const std::string name = hostdev::EntryName(c.entry);
    dev_->failCall(c.entry, 1, c.status);
    double result = 0.0;
    std::string entry;
    try {
      c.run(da, dx, dy, &result);
      // Reached only when the wrapper did not throw.
      ADD_FAILURE() << name << " returned normally";
    } catch (const DeviceError& e) {
      EXPECT_EQ(e.entry(), name);
      EXPECT_EQ(e.status(), c.status) << name;
      // The message has the form "<entry> failed with <status name> (<status number>)".
      EXPECT_EQ(std::string(e.what()), name + " failed with " + StatusName(c.status) + " (" +
                                           std::to_string(static_cast<int>(c.status)) + ")");
    }
    // The throw leaves *r unassigned, so no partial result reaches the caller.
    EXPECT_EQ(result, 0.0) << name << " handed back a result";
    EXPECT_EQ(cublasGetError(), c.status) << name;
    // Read a second time to show that reading the error state does not reset it.
    EXPECT_EQ(cublasGetError(), c.status) << "reading the error state changed it";
    // The armed failure makes the entry return before touching y, NaN included.
    EXPECT_TRUE(SameBits(dy.Get(), y)) << name << " touched y while failing";
    // The next successful routine records success.
    EXPECT_EQ(Dnrm2(2, dx.raw(), 1), 5.0);
    // x = (3, 4) has norm sqrt(9 + 16) = 5 exactly, so the Dnrm2 above compares with ==. The state
    // must read success again, so a failure does not stick across calls.
    EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS);
  }
}

TEST_F(WrapperSuite, AnInvalidArgumentReachesTheErrorThroughTheWrapper) {
  DevArray da(std::vector<double>{1, 2, 3, 4}), dx(std::vector<double>{1, 1});
  const std::vector<double> y = {kNaN, kNaN};
  DevArray dy(y);
  std::string entry;
  // A = {1, 2, 3, 4} with lda 1 below m 2 is refused. The DeviceError names cublasDgemv_v2 and
  // carries INVALID_VALUE.
  EXPECT_EQ(Thrown([&] { Dgemv('N', 2, 2, 1.0, da.raw(), 1, dx.raw(), 1, 0.0, dy.raw(), 1); }, &entry),
            CUBLAS_STATUS_INVALID_VALUE);  // lda < m
  EXPECT_EQ(entry, "cublasDgemv_v2");
  // The refused call left y, all NaN, untouched.
  EXPECT_TRUE(SameBits(dy.Get(), y));
  EXPECT_EQ(Thrown([&] { Dtrsv('U', 'N', 'N', 2, da.raw(), 2, dx.raw(), 0); }, &entry),
            CUBLAS_STATUS_INVALID_VALUE);  // incx = 0
  EXPECT_EQ(entry, "cublasDtrsv_v2");
  // The same call with lda = 2 succeeds, and the success resets the error state.
  EXPECT_EQ(Thrown([&] { Dgemv('N', 2, 2, 1.0, da.raw(), 2, dx.raw(), 1, 0.0, dy.raw(), 1); }),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS);
}

TEST_F(WrapperSuite, AnAddressOutsideDeviceMemoryFailsTheRoutineAndTouchesNothing) {
  REQUIRE_HOST_DEVICE_BEHIND();
  DevArray dx(std::vector<double>{3, 4});
  const std::vector<double> y = {1, 2, 3};
  DevArray dy(y);
  // x has 2 elements only
  EXPECT_EQ(Thrown([&] { (void)Ddot(3, dx.raw(), 1, dy.raw(), 1); }), CUBLAS_STATUS_EXECUTION_FAILED);
  // Daxpy with n = 3 would read three elements from x's block of two. It fails before writing, so
  // y stays as it was.
  EXPECT_EQ(Thrown([&] { Daxpy(3, 1.0, dx.raw(), 1, dy.raw(), 1); }), CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_TRUE(SameBits(dy.Get(), y));
  std::vector<double> host = {7, 8};
  // a host array is not device memory
  EXPECT_EQ(Thrown([&] { Dscal(2, 2.0, host.data(), 1); }), CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(host, (std::vector<double>{7, 8}));
  std::vector<double> out(3, kNaN);
  // A transfer past the device block answers MAPPING_ERROR rather than EXECUTION_FAILED, and
  // writes nothing to the host array.
  EXPECT_EQ(cublasGetVector(3, 8, dx.raw(), 1, out.data(), 1), CUBLAS_STATUS_MAPPING_ERROR);
  EXPECT_TRUE(SameBits(out, std::vector<double>(3, kNaN)));
}

}  // namespace
}  // namespace gpugmres
