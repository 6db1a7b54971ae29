// The parts of the blas layer that need no device work: names, errors, option characters, the
// host-side level count, ColIndex, and the rules of device selection (this executable runs on the
// host device).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <cblas.h>
#include <gtest/gtest.h>

#include "device/blas.h"
#include "device/device.h"
#include "device/device_error.h"
#include "device/dispatch.h"
#include "device/host/host_device.h"
#include "device/sparse.h"
#include "suite_device.h"

namespace gpugmres {
namespace {

// Column-major with leading dimension ld: ColIndex(i, j, ld) = i + j * ld. For example (2, 3, 10)
// gives 2 + 30 = 32.
TEST(ColIndexTest, IsColumnMajor) {
  EXPECT_EQ(ColIndex(0, 0, 7), 0);
  EXPECT_EQ(ColIndex(2, 3, 10), 32);
  EXPECT_EQ(ColIndex(4, 0, 5), 4);
  EXPECT_EQ(ColIndex(0, 1, 11), 11);
  // The static_assert requires ColIndex to be usable at compile time.
  static_assert(ColIndex(1, 2, 3) == 7);
}

TEST(OptionCharsTest, EveryCharacterMapsAsTabled) {
  // All 256 char values are tried. T/t and C/c select their operations, U/u selects upper fill and
  // unit diagonal, R/r selects the right side, and every other character maps to the default.
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const cublasOperation_t op = c == 'T' || c == 't' ? CUBLAS_OP_T : c == 'C' || c == 'c' ? CUBLAS_OP_C : CUBLAS_OP_N;
    const bool u = c == 'U' || c == 'u';
    EXPECT_EQ(OpFromChar(c), op) << "character " << i;
    EXPECT_EQ(FillFromChar(c), u ? CUBLAS_FILL_MODE_UPPER : CUBLAS_FILL_MODE_LOWER) << "character " << i;
    EXPECT_EQ(DiagFromChar(c), u ? CUBLAS_DIAG_UNIT : CUBLAS_DIAG_NON_UNIT) << "character " << i;
    EXPECT_EQ(SideFromChar(c), c == 'R' || c == 'r' ? CUBLAS_SIDE_RIGHT : CUBLAS_SIDE_LEFT) << "character " << i;
  }
}

TEST(OptionCharsTest, TheCasesOfPart12) {
  struct Case {
    char c;
    int op, fill, diag;
  };
  // The numeric columns compare against the cuBLAS enum values: op N = 0, T = 1, C = 2; fill lower
  // = 0, upper = 1; diagonal non-unit = 0, unit = 1. 'L' and any unknown character fall to the
  // defaults.
  const Case cases[] = {{'N', 0, 0, 0}, {'n', 0, 0, 0}, {'T', 1, 0, 0}, {'t', 1, 0, 0}, {'C', 2, 0, 0},
                        {'c', 2, 0, 0}, {'L', 0, 0, 0}, {'l', 0, 0, 0}, {'U', 0, 1, 1}, {'u', 0, 1, 1},
                        {' ', 0, 0, 0}, {'\0', 0, 0, 0}, {'x', 0, 0, 0}};
  for (const Case c : cases) {
    EXPECT_EQ(OpFromChar(c.c), c.op) << "'" << c.c << "'";
    EXPECT_EQ(FillFromChar(c.c), c.fill) << "'" << c.c << "'";
    EXPECT_EQ(DiagFromChar(c.c), c.diag) << "'" << c.c << "'";
  }
}

TEST(NamesTest, StatusAndErrorNames) {
  const std::pair<cublasStatus_t, const char*> statuses[] = {
      {CUBLAS_STATUS_SUCCESS, "CUBLAS_STATUS_SUCCESS"},
      {CUBLAS_STATUS_NOT_INITIALIZED, "CUBLAS_STATUS_NOT_INITIALIZED"},
      {CUBLAS_STATUS_ALLOC_FAILED, "CUBLAS_STATUS_ALLOC_FAILED"},
      {CUBLAS_STATUS_INVALID_VALUE, "CUBLAS_STATUS_INVALID_VALUE"},
      {CUBLAS_STATUS_MAPPING_ERROR, "CUBLAS_STATUS_MAPPING_ERROR"},
      {CUBLAS_STATUS_EXECUTION_FAILED, "CUBLAS_STATUS_EXECUTION_FAILED"},
      {CUBLAS_STATUS_INTERNAL_ERROR, "CUBLAS_STATUS_INTERNAL_ERROR"},
      {static_cast<cublasStatus_t>(42), "unknown status 42"}};
  // Values without a name are formatted as "unknown status" followed by the number. CudaErrorName
  // below uses the same format, including for -3.
  for (const auto& [s, name] : statuses) EXPECT_STREQ(StatusName(s), name);
  const std::pair<cudaError_t, const char*> errors[] = {
      {cudaSuccess, "cudaSuccess"},
      {cudaErrorInvalidValue, "cudaErrorInvalidValue"},
      {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation"},
      {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver"},
      {cudaErrorNoDevice, "cudaErrorNoDevice"},
      {static_cast<cudaError_t>(-3), "unknown status -3"}};
  for (const auto& [e, name] : errors) EXPECT_STREQ(CudaErrorName(e), name);
}

TEST(TriangleLevelsTest, RefusesWhatIsNotACsrMatrixAndSaysWhy) {
  const std::vector<std::int64_t> rows = {0, 1, 3, 4};
  // Rows {0}, {0, 1}, {1}. Taken as lower, row 1 depends on row 0 and row 2 on row 1, so there are
  // three levels.
  const std::vector<std::int32_t> cols = {0, 0, 1, 1};  // a chain: row 2 waits for row 1, row 1 for row 0
  EXPECT_EQ(TriangleLevels(3, rows.data(), cols.data(), true), 3);
  struct Case {
    std::int64_t n;
    std::vector<std::int64_t> rowPtr;
    std::vector<std::int32_t> colInd;
    const char* says;
  };
  const Case cases[] = {
      {-1, {0}, {}, "negative order -1"},
      {3, {1, 1, 3, 4}, {0, 0, 1, 1}, "start at 1, not 0"},
      {3, {0, 2, 1, 4}, {0, 0, 1, 1}, "decrease after row 1"},
      {3, {0, 1, 3, 4}, {0, 0, 3, 1}, "column 3 of entry 2 is outside [0, 3)"},
      {3, {0, 1, 3, 4}, {0, -1, 1, 1}, "column -1 of entry 1"},
  };
  // Each case must throw invalid_argument for both triangles. The message must contain the given
  // phrase: the order must not be negative, rowPtr must start at 0 and never decrease, and every
  // column must lie in [0, n).
  for (const Case& c : cases) {
    for (const bool lower : {true, false}) {
      try {
        TriangleLevels(c.n, c.rowPtr.data(), c.colInd.data(), lower);
        ADD_FAILURE() << "accepted: " << c.says;
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
    }
  }
}

TEST(DeviceErrorTest, MessagesSayWhatFailedAndHow) {
  const DeviceError set("cublasSetVector", CUBLAS_STATUS_MAPPING_ERROR);
  // The format is "<entry> failed with <status name> (<number>)". The bytes count defaults to 0.
  EXPECT_STREQ(set.what(), "cublasSetVector failed with CUBLAS_STATUS_MAPPING_ERROR (11)");
  EXPECT_EQ(set.entry(), "cublasSetVector");
  EXPECT_EQ(set.status(), CUBLAS_STATUS_MAPPING_ERROR);
  EXPECT_EQ(set.bytes(), 0u);

  const DeviceError alloc("cudaMalloc", CUBLAS_STATUS_ALLOC_FAILED, 800);
  // A byte count adds " of N bytes" after the entry name.
  EXPECT_STREQ(alloc.what(), "cudaMalloc of 800 bytes failed with CUBLAS_STATUS_ALLOC_FAILED (3)");
  EXPECT_EQ(alloc.entry(), "cudaMalloc");
  EXPECT_EQ(alloc.status(), CUBLAS_STATUS_ALLOC_FAILED);
  EXPECT_EQ(alloc.bytes(), 800u);

  const DeviceError odd("cublasDgemv_v2", static_cast<cublasStatus_t>(99));
  EXPECT_STREQ(odd.what(), "cublasDgemv_v2 failed with unknown status 99 (99)");

  // A message-only error keeps the text as given and has an empty entry.
  const DeviceError plain("the CUDA device is not available: no driver");
  EXPECT_STREQ(plain.what(), "the CUDA device is not available: no driver");
  EXPECT_EQ(plain.entry(), "");
}

TEST(DeviceErrorTest, CheckStatusThrowsUnlessSuccess) {
  EXPECT_NO_THROW(CheckStatus("cublasGetVector", CUBLAS_STATUS_SUCCESS));
  try {
    CheckStatus("cublasGetVector", CUBLAS_STATUS_INVALID_VALUE);
    // CheckStatus throws DeviceError carrying the entry name and the status passed in.
    FAIL() << "no throw";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.entry(), "cublasGetVector");
    EXPECT_EQ(e.status(), CUBLAS_STATUS_INVALID_VALUE);
  }
}

TEST(DeviceErrorTest, ARoutineWrapperThrowsNamingTheRoutine) {
  testing_support::DevArray x(std::vector<double>{3, 4});
  // The norm of {3, 4} is 5.
  EXPECT_EQ(Dnrm2(2, x.raw(), 1), 5.0);
  try {
    // lda 1 is below n = 2. The wrapper throws a DeviceError naming the cuBLAS routine and
    // INVALID_VALUE.
    Dtrsv('U', 'N', 'N', 2, x.raw(), 1, x.raw(), 1);  // lda < n
    FAIL() << "no throw";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "cublasDtrsv_v2 failed with CUBLAS_STATUS_INVALID_VALUE (7)");
  }
  // The error state is set back to success so later tests cannot see this test's failed status.
  cublasSetError(CUBLAS_STATUS_SUCCESS);
}

TEST(ErrorStateTest, KeepsTheLastStatus) {
  for (const cublasStatus_t s : {CUBLAS_STATUS_EXECUTION_FAILED, CUBLAS_STATUS_SUCCESS, CUBLAS_STATUS_MAPPING_ERROR}) {
    cublasSetError(s);
    EXPECT_EQ(cublasGetError(), s);
    // Reading with cublasGetError leaves the stored status in place.
    EXPECT_EQ(cublasGetError(), s) << "reading does not reset it";
  }
  cublasSetError(CUBLAS_STATUS_SUCCESS);
}

TEST(DeviceSelectionTest, ParsesTheThreeChoices) {
  EXPECT_EQ(ParseDeviceChoice("auto"), DeviceChoice::Auto);
  EXPECT_EQ(ParseDeviceChoice("host"), DeviceChoice::Host);
  EXPECT_EQ(ParseDeviceChoice("cuda"), DeviceChoice::Cuda);
  // Matching is exact and case-sensitive. An empty string and a trailing space are both refused.
  for (const char* bad : {"", "Host", "gpu", "cuda ", "HOST"}) {
    EXPECT_THROW(ParseDeviceChoice(bad), std::invalid_argument) << '"' << bad << '"';
  }
}

TEST(DeviceSelectionTest, TheHostDeviceOnceChosenStays) {
  // With the host device current, choosing Host or Auto changes nothing. Choosing Cuda throws
  // logic_error and leaves the host device in place.
  ASSERT_EQ(CurrentDevice(), DeviceKind::Host);
  EXPECT_NO_THROW(SelectDevice(DeviceChoice::Host));
  EXPECT_NO_THROW(SelectDevice(DeviceChoice::Auto));
  EXPECT_THROW(SelectDevice(DeviceChoice::Cuda), std::logic_error);
  EXPECT_EQ(CurrentDevice(), DeviceKind::Host);
  EXPECT_STREQ(DeviceKindName(DeviceKind::Host), "host");
  EXPECT_STREQ(DeviceKindName(DeviceKind::Cuda), "cuda");
  EXPECT_EQ(DeviceDescription(), "host (host device selected)");
  EXPECT_EQ(CudaUnavailableReason(), "host device selected");
  EXPECT_NO_THROW(DeviceSynchronize());
}

TEST(DeviceSelectionTest, TheEntryPointsReachTheHostDevice) {
  hostdev::ResetCounters();
  void* p = nullptr;
  // The plain cudaMalloc and cudaFree entry points are counted by the host device, so they reach
  // it.
  ASSERT_EQ(cudaMalloc(&p, 16), cudaSuccess);
  EXPECT_EQ(hostdev::Calls(hostdev::Entry::cudaMalloc), 1u);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(hostdev::Calls(hostdev::Entry::cudaFree), 1u);
  cublasHandle_t h = nullptr;
  ASSERT_EQ(hostdev::Create(&h), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasGetCurrentCtx(), h) << "the handle is the host device's";
}

// The programs' --threads goes through the device layer; the host device's routines (OpenBLAS) and
// its sparse product's pool read the count from there.
TEST(HostThreadsTest, SetsWhatTheHostDeviceRunsOnAndRefusesLessThanOne) {
  // Saved so the test can restore the thread count at its end.
  const int before = HostThreads();
  for (const int n : {2, 1}) {
    SetHostThreads(n);
    EXPECT_EQ(HostThreads(), n);
    // SetHostThreads passes the count on to OpenBLAS.
    EXPECT_EQ(openblas_get_num_threads(), n);
  }
  for (const int bad : {0, -3}) {
    try {
      SetHostThreads(bad);
      ADD_FAILURE() << "SetHostThreads(" << bad << ") did not throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(bad)), std::string::npos) << e.what();
    }
    // A refused value throws invalid_argument whose message contains the value, and it leaves the
    // last accepted count, 1, in place.
    EXPECT_EQ(HostThreads(), 1);
  }
  SetHostThreads(before);
}

}  // namespace
}  // namespace gpugmres
