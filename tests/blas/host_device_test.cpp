// The host device's strictness, hooks and memory behaviour, called directly (hostdev::).
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/cuda_api.h"
#include "device/host/host_device_faults.h"
#include "suite_device.h"

namespace gpugmres::hostdev {
namespace {

using testing_support::kNaN;
using testing_support::SameBits;

// Fixture for every test below. SetUp starts each test with no pending fault and zeroed counters,
// and records the live-block count and the capacity. TearDown restores the capacity, frees every
// block in owned_, and checks that the live-block count is back to its start, so a test that leaks
// a block fails there.
class HostDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Faults and counters are global to the host device, so they are cleared first. A fault or
    // count left by an earlier test would otherwise change this test's results.
    ClearFault();
    ResetCounters();
    // Taken after the counters are reset. TearDown compares against it, so blocks that outlive
    // earlier tests (such as the handle's) do not count as leaks.
    blocksAtStart_ = LiveBlocks();
    capacity_ = Capacity();
    h_ = cublasGetCurrentCtx();  // the host device's handle (the suite runs on the host device)
    // An ASSERT in SetUp stops the test body, so no routine is ever called with a null handle.
    ASSERT_NE(h_, nullptr);
  }
  // ClearFault comes before the frees so that a still-pending cudaFree fault cannot hit them. The
  // capacity is restored before the leak check so that a lowered limit does not carry into the
  // next test.
  void TearDown() override {
    ClearFault();
    SetCapacity(capacity_);
    // Free's result is not checked here. A test that releases one of its own blocks must remove it
    // from owned_ first.
    for (void* p : owned_) Free(p);
    EXPECT_EQ(LiveBlocks(), blocksAtStart_);
  }
  // A live block of n doubles, filled with `fill`, released at the end of the test.
  double* Block(int n, double fill = 0.0) {
    // If Malloc is refused, p stays null, because a refused request leaves the variable alone.
    // Free(nullptr) in TearDown is then accepted.
    void* p = nullptr;
    // The count is widened to size_t before the multiply, so a large n cannot overflow int.
    EXPECT_EQ(Malloc(&p, static_cast<std::size_t>(n) * sizeof(double)), cudaSuccess);
    owned_.push_back(p);
    const std::vector<double> v(static_cast<std::size_t>(n), fill);
    // Element size 8 is sizeof(double), with unit strides on both sides. Writing the fill through
    // SetVector also counts one cublasSetVector call, which
    // CallsAreCountedPerEntryFailedOnesIncluded relies on.
    EXPECT_EQ(SetVector(n, 8, v.data(), 1, p, 1), CUBLAS_STATUS_SUCCESS);
    return static_cast<double*>(p);
  }
  std::vector<double> Read(const double* p, int n) {
    // The vector starts as zeros. If GetVector fails, the caller gets zeros along with the
    // recorded failure.
    std::vector<double> v(static_cast<std::size_t>(n));
    EXPECT_EQ(GetVector(n, 8, p, 1, v.data(), 1), CUBLAS_STATUS_SUCCESS);
    return v;
  }

  // Set in SetUp from cublasGetCurrentCtx and passed to every routine call.
  cublasHandle_t h_ = nullptr;
  std::size_t blocksAtStart_ = 0;
  std::size_t capacity_ = 0;
  // Blocks handed out by Block, freed in TearDown.
  std::vector<void*> owned_;
};

// --- memory ---

TEST_F(HostDevice, MallocOfZeroBytesSucceedsWithNullAndHoldsNothing) {
  // A non-null starting value, so the test can see that a zero-byte Malloc writes nullptr rather
  // than leaving the variable alone.
  void* p = reinterpret_cast<void*>(0x40);
  EXPECT_EQ(Malloc(&p, 0), cudaSuccess);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(LiveBlocks(), blocksAtStart_);
  // A null out-pointer is refused with cudaErrorInvalidValue, not treated as a request.
  EXPECT_EQ(Malloc(nullptr, 8), cudaErrorInvalidValue);
}

TEST_F(HostDevice, BlocksAreAlignedLikeCudaMalloc) {
  // The sizes run from a single byte to well above 256 KiB. Each must come back on a 256-byte
  // boundary, and each is freed at once so the leak check stays balanced.
  for (const std::size_t bytes : {1u, 8u, 24u, 1000u, 300000u}) {
    void* p = nullptr;
    ASSERT_EQ(Malloc(&p, bytes), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u) << bytes;
    EXPECT_EQ(Free(p), cudaSuccess);
  }
}

TEST_F(HostDevice, CapacityRefusesWhatDoesNotFitAndLeavesTheVariable) {
  // The default capacity is the size_t maximum.
  EXPECT_EQ(Capacity(), std::numeric_limits<std::size_t>::max()) << "default: no limit but the machine's";
  SetCapacity(1000);
  struct Step {
    std::size_t bytes;
    cudaError_t want;
  };
  std::vector<void*> got;
  // Trace with a limit of 1000 bytes. 1001 is refused. 600 is granted (600 live). 401 is refused,
  // since 600 + 401 = 1001. 400 is granted, exactly filling the limit. 1 is refused. The size_t
  // maximum, added to 1000 live bytes, would overflow size_t, and it must still be refused.
  for (const Step s : {Step{1001, cudaErrorMemoryAllocation}, Step{600, cudaSuccess}, Step{401, cudaErrorMemoryAllocation},
                       Step{400, cudaSuccess}, Step{1, cudaErrorMemoryAllocation},
                       Step{std::numeric_limits<std::size_t>::max(), cudaErrorMemoryAllocation}}) {
    // A sentinel, so any write to the variable on refusal shows.
    void* p = reinterpret_cast<void*>(0x99);
    EXPECT_EQ(Malloc(&p, s.bytes), s.want) << s.bytes << " bytes";
    if (s.want == cudaSuccess) {
      got.push_back(p);
    } else {
      EXPECT_EQ(p, reinterpret_cast<void*>(0x99)) << "a refused request changed the variable";
    }
  }
  // Exactly 600 + 400 bytes, so live bytes count the requested sizes, not 256-aligned ones.
  EXPECT_EQ(LiveBytes(), 1000u);
  for (void* p : got) EXPECT_EQ(Free(p), cudaSuccess);
}

TEST_F(HostDevice, FreeAcceptsNullAndBlockStartsOnly) {
  EXPECT_EQ(Free(nullptr), cudaSuccess);
  double* p = Block(4);
  double local = 0.0;
  // Only an address that starts a live block may be freed. The inner address and the stack address
  // are both refused, and nothing is released.
  EXPECT_EQ(Free(p + 1), cudaErrorInvalidValue) << "an inner address";
  EXPECT_EQ(Free(&local), cudaErrorInvalidValue) << "a host address";
  EXPECT_EQ(LiveBlocks(), blocksAtStart_ + 1) << "a refused free released something";
  // p is dropped from owned_ because the test frees it itself. TearDown would otherwise free it a
  // second time.
  owned_.clear();
  EXPECT_EQ(Free(p), cudaSuccess);
  EXPECT_EQ(Free(p), cudaErrorInvalidValue) << "a double free";
}

TEST_F(HostDevice, CountsLiveAndPeakBytesAndBlocks) {
  // ResetPeak lowers the peak to the bytes live now.
  ResetPeak();
  const std::size_t base = LiveBytes();
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(Malloc(&a, 100), cudaSuccess);
  ASSERT_EQ(Malloc(&b, 50), cudaSuccess);
  EXPECT_EQ(LiveBytes(), base + 150);
  EXPECT_EQ(LiveBlocks(), blocksAtStart_ + 2);
  EXPECT_EQ(Free(a), cudaSuccess);
  EXPECT_EQ(LiveBytes(), base + 50);
  // The peak keeps base + 150 after a is freed, so freeing never lowers it.
  EXPECT_EQ(PeakBytes(), base + 150);
  ResetPeak();
  EXPECT_EQ(PeakBytes(), base + 50);
  EXPECT_EQ(Free(b), cudaSuccess);
  EXPECT_EQ(LiveBlocks(), blocksAtStart_);
  // Freeing b leaves the peak at base + 50, the value ResetPeak set. The peak drops only through
  // ResetPeak.
  EXPECT_EQ(PeakBytes(), base + 50);
}

// --- addresses and extents ---

TEST_F(HostDevice, TransfersNeedTheirWholeDeviceExtentInOneLiveBlock) {
  // 10 doubles, that is 80 bytes. A case's extent runs from offset to offset + ((n - 1) * inc + 1)
  // * 8. "tail" ends at 8 + 72 = 80 and fits. "one past the end" ends at 88. "stride past the end"
  // needs 11 elements. "stride to the last element" needs 10 exactly. "unaligned bytes inside"
  // spans bytes 4 to 12 and is accepted for transfers. In "huge stride", (n - 1) * inc + 1
  // computed in int would overflow, and it must still be refused.
  double* p = Block(10, 1.0);
  const std::vector<double> src(20, 7.0);
  struct Case {
    const char* what;
    std::ptrdiff_t offset;  // in bytes from the block start
    int n, inc;
    cublasStatus_t want;
  };
  const Case cases[] = {
      {"whole block", 0, 10, 1, CUBLAS_STATUS_SUCCESS},
      {"tail", 8, 9, 1, CUBLAS_STATUS_SUCCESS},
      {"one past the end", 8, 10, 1, CUBLAS_STATUS_MAPPING_ERROR},
      {"before the block", -8, 2, 1, CUBLAS_STATUS_MAPPING_ERROR},
      {"at the end", 80, 1, 1, CUBLAS_STATUS_MAPPING_ERROR},
      {"stride inside", 0, 5, 2, CUBLAS_STATUS_SUCCESS},
      {"stride past the end", 0, 6, 2, CUBLAS_STATUS_MAPPING_ERROR},
      {"stride to the last element", 0, 4, 3, CUBLAS_STATUS_SUCCESS},
      {"unaligned bytes inside", 4, 1, 1, CUBLAS_STATUS_SUCCESS},
      {"huge stride", 0, 2, std::numeric_limits<int>::max(), CUBLAS_STATUS_MAPPING_ERROR},
      {"huge count", 0, std::numeric_limits<int>::max(), 1, CUBLAS_STATUS_MAPPING_ERROR},
  };
  // SameBits compares bit patterns. A plain == would fail on the NaN fill, since NaN never equals
  // NaN.
  for (const Case& c : cases) {
    // A refused call touches nothing, so even the huge cases never reach the small host arrays.
    char* at = reinterpret_cast<char*>(p) + c.offset;
    // A snapshot is taken for each case, because a successful set in an earlier case changes the
    // block.
    const std::vector<double> before = Read(p, 10);
    const cublasStatus_t set = SetVector(c.n, 8, src.data(), 1, at, c.inc);
    EXPECT_EQ(set, c.want) << "set " << c.what;
    if (set != CUBLAS_STATUS_SUCCESS) {
      EXPECT_TRUE(SameBits(Read(p, 10), before)) << c.what;
    }
    // Sized to 20, so every accepted get (at most 10 elements with unit host stride) fits.
    std::vector<double> dst(20, kNaN);
    EXPECT_EQ(GetVector(c.n, 8, at, c.inc, dst.data(), 1), c.want) << "get " << c.what;
    if (c.want != CUBLAS_STATUS_SUCCESS) {
      EXPECT_TRUE(SameBits(dst, std::vector<double>(20, kNaN))) << c.what;
    }
  }
  // An empty extent is accepted even with null arrays on both sides.
  EXPECT_EQ(SetVector(0, 8, nullptr, 1, nullptr, 1), CUBLAS_STATUS_SUCCESS) << "an empty extent needs no block";
  EXPECT_EQ(SetVector(1, 8, nullptr, 1, p, 1), CUBLAS_STATUS_MAPPING_ERROR) << "a null host array";
  EXPECT_EQ(GetVector(1, 8, p, 1, nullptr, 1), CUBLAS_STATUS_MAPPING_ERROR) << "a null host array";
  // A negative count is INVALID_VALUE, unlike out-of-block addresses, which are MAPPING_ERROR.
  EXPECT_EQ(SetVector(-1, 8, src.data(), 1, p, 1), CUBLAS_STATUS_INVALID_VALUE) << "a negative count";
}

TEST_F(HostDevice, AFreedBlockIsGone) {
  void* p = nullptr;
  ASSERT_EQ(Malloc(&p, 80), cudaSuccess);
  ASSERT_EQ(Free(p), cudaSuccess);
  const std::vector<double> src(10, 1.0);
  std::vector<double> dst(10, kNaN);
  // After Free the block no longer exists. Transfers report MAPPING_ERROR, while routines report
  // EXECUTION_FAILED.
  EXPECT_EQ(SetVector(10, 8, src.data(), 1, p, 1), CUBLAS_STATUS_MAPPING_ERROR);
  EXPECT_EQ(GetVector(10, 8, p, 1, dst.data(), 1), CUBLAS_STATUS_MAPPING_ERROR);
  double r = 5.0;
  EXPECT_EQ(Dnrm2(h_, 10, static_cast<double*>(p), 1, &r), CUBLAS_STATUS_EXECUTION_FAILED);
  // The failing routine left the host result as it was.
  EXPECT_EQ(r, 5.0);
}

TEST_F(HostDevice, HostArraysMustNotBeDeviceMemory) {
  double* a = Block(4, 1.0);
  double* b = Block(4, 2.0);
  // Arguments swapped: a device address as the host array.
  EXPECT_EQ(SetVector(4, 8, a, 1, b, 1), CUBLAS_STATUS_MAPPING_ERROR);
  EXPECT_EQ(GetVector(4, 8, a, 1, b, 1), CUBLAS_STATUS_MAPPING_ERROR);
  // The refused get would have written into b. Its contents are unchanged.
  EXPECT_EQ(Read(b, 4), std::vector<double>(4, 2.0));
  // Host pointer mode: scalars and results are host addresses.
  EXPECT_EQ(Dnrm2(h_, 4, a, 1, b), CUBLAS_STATUS_EXECUTION_FAILED);
  // a, a device address, is given as the host alpha.
  EXPECT_EQ(Dscal(h_, 4, a, b, 1), CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(Read(b, 4), std::vector<double>(4, 2.0));
}

TEST_F(HostDevice, RoutinesNeedTheirWholeExtentsInLiveBlocks) {
  // All the cases below are called in order while the array is built. Each must be refused with
  // EXECUTION_FAILED and write nothing.
  double* A = Block(12, 1.0);  // room for 3 x 4 with lda 3
  double* x = Block(4, 1.0);
  double* y = Block(4, kNaN);
  const double one = 1.0, zero = 0.0;
  double r = 42.0;
  double host[4] = {1, 2, 3, 4};
  struct Case {
    const char* what;
    cublasStatus_t got;
  };
  const Case cases[] = {
      {"nrm2 x too long", Dnrm2(h_, 5, x, 1, &r)},
      {"nrm2 x stride too long", Dnrm2(h_, 3, x, 2, &r)},
      {"nrm2 host x", Dnrm2(h_, 4, host, 1, &r)},
      {"nrm2 misaligned", Dnrm2(h_, 1, reinterpret_cast<const double*>(reinterpret_cast<const char*>(x) + 4), 1, &r)},
      {"dot y too long", Ddot(h_, 5, x, 0, y, 1, &r)},
      {"dot negative stride too long", Ddot(h_, 3, x, -2, y, 1, &r)},
      {"scal too long", Dscal(h_, 5, &one, y, 1)},
      {"axpy x too long", Daxpy(h_, 4, &one, x + 1, 1, y, 1)},
      {"copy into host", Dcopy(h_, 4, x, 1, host, 1)},
      {"gemv A lda too large", Dgemv(h_, CUBLAS_OP_N, 3, 4, &one, A, 4, x, 1, &zero, y, 1)},
      {"gemv A inner column start", Dgemv(h_, CUBLAS_OP_N, 3, 4, &one, A + 3, 3, x, 1, &zero, y, 1)},
      {"gemv x too long for T", Dgemv(h_, CUBLAS_OP_T, 3, 4, &one, A, 3, x + 2, 1, &zero, y, 1)},
      {"gemv alpha in device memory", Dgemv(h_, CUBLAS_OP_N, 3, 4, x, A, 3, x, 1, &zero, y, 1)},
      {"trsv A too small", Dtrsv(h_, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, CUBLAS_DIAG_NON_UNIT, 4, A, 4, x, 1)},
      {"trsv x too long", Dtrsv(h_, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, CUBLAS_DIAG_NON_UNIT, 3, A, 3, x + 2, 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, CUBLAS_STATUS_EXECUTION_FAILED) << c.what;
  // None of the refused calls wrote the result, y, x or the host array.
  EXPECT_EQ(r, 42.0);
  EXPECT_TRUE(SameBits(Read(y, 4), std::vector<double>(4, kNaN)));
  EXPECT_EQ(Read(x, 4), std::vector<double>(4, 1.0));
  EXPECT_EQ(std::vector<double>(host, host + 4), (std::vector<double>{1, 2, 3, 4}));
}

TEST_F(HostDevice, QuickReturnsAccessNothing) {
  const double one = 1.0;
  double r = 42.0;
  // An address in no block. Each call below must return without reading or writing it.
  double* bogus = reinterpret_cast<double*>(0x10);
  EXPECT_EQ(Dnrm2(h_, 0, bogus, 1, &r), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(r, 0.0);
  r = 42.0;
  // nrm2 with inc 0 returns 0 without reading x.
  EXPECT_EQ(Dnrm2(h_, 3, bogus, 0, &r), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(r, 0.0);
  r = 42.0;
  EXPECT_EQ(Ddot(h_, 0, bogus, 1, bogus, 1, &r), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(r, 0.0);
  // Dscal with a negative inc returns success at once and reads nothing.
  EXPECT_EQ(Dscal(h_, 3, &one, bogus, -1), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(Daxpy(h_, 0, &one, bogus, 1, bogus, 1), CUBLAS_STATUS_SUCCESS);
  // A negative n is a quick success for Dcopy. Dtrsv with n < 0 fails instead, as
  // CallsAreCountedPerEntryFailedOnesIncluded shows.
  EXPECT_EQ(Dcopy(h_, -1, bogus, 1, bogus, 1), CUBLAS_STATUS_SUCCESS);
  // m = 0 (here) or n = 0 (next call) ends gemv before any access.
  EXPECT_EQ(Dgemv(h_, CUBLAS_OP_N, 0, 3, &one, bogus, 1, bogus, 1, &one, bogus, 1), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(Dgemv(h_, CUBLAS_OP_T, 3, 0, &one, bogus, 3, bogus, 1, &one, bogus, 1), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(Dtrsv(h_, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_N, CUBLAS_DIAG_UNIT, 0, bogus, 1, bogus, 1),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(GetVector(0, 8, bogus, 1, bogus, 1), CUBLAS_STATUS_SUCCESS);
}

TEST_F(HostDevice, ValueQuickReturnsStillCheckAddresses) {
  // alpha = 0 with beta = 1 returns at once, but only after the addresses were found valid.
  const double zero = 0.0, one = 1.0;
  double* bogus = reinterpret_cast<double*>(0x10);
  // The bogus addresses are checked before the alpha = 0 shortcut, so the call fails.
  EXPECT_EQ(Dgemv(h_, CUBLAS_OP_N, 2, 2, &zero, bogus, 2, bogus, 1, &one, bogus, 1), CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(Daxpy(h_, 2, &zero, bogus, 1, bogus, 1), CUBLAS_STATUS_EXECUTION_FAILED);
}

// --- the handle ---

TEST_F(HostDevice, OnlyTheCurrentHandleIsInitialised) {
  cublasHandle_t again = nullptr;
  // Create hands back the existing handle instead of making a second one.
  ASSERT_EQ(Create(&again), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(again, h_) << "one handle per process";
  // A null out-pointer is INVALID_VALUE.
  EXPECT_EQ(Create(nullptr), CUBLAS_STATUS_INVALID_VALUE);

  double* x = Block(2, 3.0);
  double r = 1.0;
  int other = 0;
  // The address of a local int as a handle. Any value other than the current handle is
  // NOT_INITIALIZED, both for routines and for Destroy.
  const auto bogus = reinterpret_cast<cublasHandle_t>(&other);
  EXPECT_EQ(Dnrm2(bogus, 2, x, 1, &r), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(Destroy(bogus), CUBLAS_STATUS_NOT_INITIALIZED);
  // After Destroy, h_ itself is refused, and a second Destroy is refused.
  ASSERT_EQ(Destroy(h_), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(Dnrm2(h_, 2, x, 1, &r), CUBLAS_STATUS_NOT_INITIALIZED) << "a destroyed handle";
  EXPECT_EQ(Destroy(h_), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(r, 1.0);
  // Dnrm2 on h_ succeeds afterwards, so the re-created handle has h_'s value.
  ASSERT_EQ(Create(&again), CUBLAS_STATUS_SUCCESS);  // restore the process's handle
  EXPECT_EQ(Dnrm2(h_, 2, x, 1, &r), CUBLAS_STATUS_SUCCESS);
  // x holds two 3.0 values, so the norm is sqrt(9 + 9) = sqrt(18).
  EXPECT_DOUBLE_EQ(r, std::sqrt(18.0));
}

// --- fault injection and counters ---

TEST_F(HostDevice, TheNthCallFailsWithTheChosenStatusAndTouchesNothing) {
  double* x = Block(3, 1.0);
  const std::vector<double> src = {4, 5, 6}, other = {7, 8, 9};
  // Count 2 means the second matching call from now. Call 1 succeeds, call 2 fails and copies
  // nothing, call 3 succeeds again.
  FailCall(Entry::cublasSetVector, 2, CUBLAS_STATUS_INTERNAL_ERROR);  // the second call from now
  EXPECT_EQ(SetVector(3, 8, src.data(), 1, x, 1), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(SetVector(3, 8, other.data(), 1, x, 1), CUBLAS_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(Read(x, 3), src) << "a failing transfer copied";
  EXPECT_EQ(SetVector(3, 8, src.data(), 1, x, 1), CUBLAS_STATUS_SUCCESS) << "the fault fires once";
  // The count is 4: Block's fill plus the three calls here. The failed call is counted too.
  EXPECT_EQ(Calls(Entry::cublasSetVector), 4u);

  const double two = 2.0;
  // Count 1 fails the very next Dscal, leaving x as it was.
  FailCall(Entry::cublasDscal_v2, 1, CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(Dscal(h_, 3, &two, x, 1), CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(Read(x, 3), src) << "a failing call touched memory";

  FailCall(Entry::cublasDaxpy_v2, 1, CUBLAS_STATUS_MAPPING_ERROR);
  // Only one fault is pending at a time. Trace: Daxpy runs, so x = src + 2 * src = {12, 15, 18}.
  // The next Dscal is the first since FailCall and succeeds, giving {24, 30, 36}. ClearFault drops
  // the fault meant for the second Dscal, so that Dscal runs and gives {48, 60, 72}.
  FailCall(Entry::cublasDscal_v2, 2, CUBLAS_STATUS_INTERNAL_ERROR);  // replaces the Daxpy fault
  EXPECT_EQ(Daxpy(h_, 3, &two, x, 1, x, 1), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(Dscal(h_, 3, &two, x, 1), CUBLAS_STATUS_SUCCESS);
  ClearFault();
  EXPECT_EQ(Dscal(h_, 3, &two, x, 1), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(Read(x, 3), (std::vector<double>{48, 60, 72})) << "cleared: the second Dscal ran";
}

TEST_F(HostDevice, AnInjectedMallocFailureLeavesTheVariableAndAnInjectedFreeFailureStillReleases) {
  void* p = reinterpret_cast<void*>(0x77);
  // An injected allocation failure writes nothing to p and creates no block.
  FailCall(Entry::cudaMalloc, 1, cudaErrorMemoryAllocation);
  EXPECT_EQ(Malloc(&p, 64), cudaErrorMemoryAllocation);
  EXPECT_EQ(p, reinterpret_cast<void*>(0x77));
  EXPECT_EQ(LiveBlocks(), blocksAtStart_);
  ASSERT_EQ(Malloc(&p, 64), cudaSuccess);
  // Free returns the injected status as given, yet still releases the block. A second Free then
  // finds nothing.
  FailCall(Entry::cudaFree, 1, 700);
  EXPECT_EQ(static_cast<int>(Free(p)), 700);
  EXPECT_EQ(LiveBlocks(), blocksAtStart_) << "the block survived an injected cudaFree failure";
  EXPECT_EQ(Free(p), cudaErrorInvalidValue) << "it is gone";
}

TEST_F(HostDevice, FailCallRefusesNonsense) {
  // Each call is refused by throwing: a count of 0, a status of 0 (the success value), and the
  // Count_ value.
  EXPECT_THROW(FailCall(Entry::cudaMalloc, 0, 2), std::invalid_argument);
  EXPECT_THROW(FailCall(Entry::cudaMalloc, 1, 0), std::invalid_argument);
  EXPECT_THROW(FailCall(Entry::Count_, 1, 2), std::invalid_argument);
}

TEST_F(HostDevice, CallsAreCountedPerEntryFailedOnesIncluded) {
  // The Block call also counts one cudaMalloc and one cublasSetVector.
  double* x = Block(2, 1.0);  // one cudaMalloc, one cublasSetVector
  double r = 0;
  const double one = 1.0;
  // Results are not checked. Counting does not depend on whether a call succeeds.
  Dnrm2(h_, 2, x, 1, &r);
  Dnrm2(h_, 2, x, 5, &r);  // fails: out of the block
  Ddot(h_, 2, x, 1, x, 1, &r);
  Dscal(h_, 2, &one, x, 1);
  Daxpy(h_, 2, &one, x, 1, x, 1);
  Dcopy(h_, 2, x, 1, x, 1);
  Dgemv(h_, CUBLAS_OP_N, 1, 1, &one, x, 1, x, 1, &one, x, 1);
  Dtrsv(h_, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, CUBLAS_DIAG_UNIT, 1, x, 1, x, 1);
  Dtrsv(h_, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, CUBLAS_DIAG_UNIT, -1, x, 1, x, 1);  // fails: n < 0
  std::vector<double> back(2);
  GetVector(2, 8, x, 1, back.data(), 1);
  // Freeing null releases nothing but is still counted as a cudaFree call.
  Free(nullptr);
  // The Dnrm2 and Dtrsv counts of 2 include their failed calls.
  const std::pair<Entry, std::uint64_t> want[] = {
      {Entry::cudaMalloc, 1},  {Entry::cudaFree, 1},   {Entry::cublasSetVector, 1}, {Entry::cublasGetVector, 1},
      {Entry::cublasDnrm2_v2, 2}, {Entry::cublasDdot_v2, 1}, {Entry::cublasDscal_v2, 1},     {Entry::cublasDaxpy_v2, 1},
      {Entry::cublasDcopy_v2, 1}, {Entry::cublasDgemv_v2, 1}, {Entry::cublasDtrsv_v2, 2}};
  std::uint64_t total = 0;
  for (const auto& [e, n] : want) {
    EXPECT_EQ(Calls(e), n) << EntryName(e);
    total += n;
  }
  // The total equals the sum of the listed entries, so no other entry was called.
  EXPECT_EQ(TotalCalls(), total);
  ResetCounters();
  EXPECT_EQ(TotalCalls(), 0u);
  // EntryName returns the entry's own spelling.
  EXPECT_STREQ(EntryName(Entry::cublasDgemv_v2), "cublasDgemv_v2");
  EXPECT_STREQ(EntryName(Entry::cudaFree), "cudaFree");
}

// --- the cache of large blocks ---

// Resident memory of this process, in bytes.
std::size_t ResidentBytes() {
  // Linux-specific. The second field of /proc/self/statm is the resident page count, which is
  // scaled by the page size. If the file cannot be read, both fields stay 0 and the result is 0.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(HostDevice, AFreedLargeBlockIsReusedButInvisible) {
  // Emptied first, so a block cached by an earlier test cannot be handed out here.
  EmptyCache();
  constexpr std::size_t kBig = 4 << 20;
  void* p = nullptr;
  ASSERT_EQ(Malloc(&p, kBig), cudaSuccess);
  ASSERT_EQ(Free(p), cudaSuccess);
  EXPECT_EQ(LiveBlocks(), blocksAtStart_);
  // Freeing the block puts it in the cache, and the cache does not count toward live bytes.
  EXPECT_EQ(LiveBytes(), 0u) << "the cache counts as free";
  const double v = 1.0;
  EXPECT_EQ(SetVector(1, 8, &v, 1, p, 1), CUBLAS_STATUS_MAPPING_ERROR) << "a cached block is not live";

  // A smaller request reuses it, with the requested size as its extent.
  void* q = nullptr;
  // 2 MiB fits in the cached 4 MiB block, so the same address comes back.
  ASSERT_EQ(Malloc(&q, kBig / 2), cudaSuccess);
  EXPECT_EQ(q, p) << "the freed block was not reused";
  // 2 MiB / 8 + 1 = 262145 doubles, one more than the requested extent holds. It is refused even
  // though the underlying block has 4 MiB.
  const std::vector<double> src(kBig / 2 / 8 + 1, 2.0);
  EXPECT_EQ(SetVector(static_cast<int>(src.size()), 8, src.data(), 1, q, 1), CUBLAS_STATUS_MAPPING_ERROR)
      << "the reused block is larger than asked";
  EXPECT_EQ(SetVector(static_cast<int>(src.size()) - 1, 8, src.data(), 1, q, 1), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(LiveBytes(), kBig / 2);
  EXPECT_EQ(Free(q), cudaSuccess);

  // A larger request cannot use it.
  ASSERT_EQ(Malloc(&q, kBig), cudaSuccess);
  EXPECT_EQ(LiveBytes(), kBig);
  EXPECT_EQ(Free(q), cudaSuccess);
  // Emptied again, so later tests and the resident-memory test start with no cached block.
  EmptyCache();
}

TEST_F(HostDevice, LargeBlocksCostNoMemoryUntilTouchedAndEmptyCacheGivesItBack) {
  EmptyCache();
  constexpr std::size_t kBig = 256u << 20;
  const std::size_t before = ResidentBytes();
  void* p = nullptr;
  ASSERT_EQ(Malloc(&p, kBig), cudaSuccess);
  // Allowing 16 MiB for other growth, a fresh 256 MiB block must not have become resident.
  EXPECT_LT(ResidentBytes(), before + (16u << 20)) << "an untouched block became resident";

  // Touch 32 MiB of it, free it: the cache keeps the pages; emptying it returns them.
  const std::vector<double> src((32u << 20) / 8, 1.0);
  // 32 MiB / 8 = 4194304 doubles are written into the block.
  ASSERT_EQ(SetVector(static_cast<int>(src.size()), 8, src.data(), 1, p, 1), CUBLAS_STATUS_SUCCESS);
  const std::size_t touched = ResidentBytes();
  EXPECT_GT(touched, before + (24u << 20));
  ASSERT_EQ(Free(p), cudaSuccess);
  EmptyCache();
  // Freeing alone leaves the pages in the cache. Only EmptyCache must drop resident memory by at
  // least 24 MiB.
  EXPECT_LT(ResidentBytes(), touched - (24u << 20)) << "EmptyCache kept the memory";
}

TEST_F(HostDevice, CachedBlocksDoNotCountAgainstCapacity) {
  EmptyCache();
  SetCapacity(1u << 20);
  void* p = nullptr;
  // This exactly fills the 1 MiB limit.
  ASSERT_EQ(Malloc(&p, 1u << 20), cudaSuccess);
  ASSERT_EQ(Free(p), cudaSuccess);
  // After the free the block sits in the cache. A new 1 MiB request must still succeed under the 1
  // MiB limit.
  ASSERT_EQ(Malloc(&p, 1u << 20), cudaSuccess) << "the cached block counted as used";
  ASSERT_EQ(Free(p), cudaSuccess);
  EmptyCache();
}

}  // namespace
}  // namespace gpugmres::hostdev
