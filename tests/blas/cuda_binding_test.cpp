// The CUDA binding, run over the stand-in libraries (blas_cuda_tests only): what is bound, where
// the handle comes from, and the reason recorded for each way the binding can fail.
#include <dlfcn.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "device/blas.h"
#include "device/device.h"
#include "device/dispatch.h"
#include "device/host/host_device.h"
#include "suite_device.h"

namespace gpugmres {
namespace {

using detail::BindCuda;
using detail::CublasNames;
using detail::CudaRuntimeNames;

class CudaBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Streaming DeviceDescription() after the check makes a failure show which device was chosen,
    // and the reason if it was not CUDA.
    ASSERT_EQ(CurrentDevice(), DeviceKind::Cuda) << DeviceDescription();
    dev_ = testing_support::DeviceBehind();
    ASSERT_NE(dev_, nullptr) << "the stand-in runtime is not the one loaded";
  }
  void TearDown() override {
    if (dev_ != nullptr && dev_->setDeviceCount != nullptr) dev_->setDeviceCount(1, 0);
  }
  const standin::HostDeviceTable* dev_ = nullptr;
};

TEST_F(CudaBindingTest, TheStandInsAreInUse) {
  EXPECT_EQ(DeviceDescription(), "cuda (libcudart.so.13, libcublas.so.13, libcusparse.so.12)");
  EXPECT_EQ(CudaUnavailableReason(), "");
  // Once CUDA has been chosen, asking for the host throws logic_error. Asking for CUDA again is
  // accepted, so the choice can be repeated but not changed.
  EXPECT_THROW(SelectDevice(DeviceChoice::Host), std::logic_error);
  EXPECT_NO_THROW(SelectDevice(DeviceChoice::Cuda));
  EXPECT_NO_THROW(DeviceSynchronize());
}

TEST_F(CudaBindingTest, EveryEntryPointOfTheListIsBoundToItsLibrary) {
  // RTLD_NOLOAD returns a handle only for a library that is already loaded. Each non-null result
  // therefore shows that the binding loaded that library, and nothing new is loaded here.
  void* const library[] = {dlopen("libcudart.so.13", RTLD_NOW | RTLD_NOLOAD),
                           dlopen("libcublas.so.13", RTLD_NOW | RTLD_NOLOAD),
                           dlopen("libcusparse.so.12", RTLD_NOW | RTLD_NOLOAD)};
  for (void* lib : library) ASSERT_NE(lib, nullptr) << "a library was not loaded by the binding";
  // These names index `library` in the order the three libraries were opened above.
  enum { runtime, blas, sparse };
  const detail::DeviceTable& t = detail::g_table;
  const detail::CudaOnlyTable& c = detail::BindCuda().cudaOnly;  // the stand-in runtime's optional calls
  struct Bound {
    const char* name;
    const void* ours;
    void* theirs;
    bool optional;
  };
  // entry_points.def expands GG_ENTRY once per entry point. Its bind field picks PROBE, REQUIRED
  // or OPTIONAL, so each row pairs our bound pointer with what dlsym finds under the same name in
  // that entry's library. PROBE rows read the CUDA-only table yet count as required.
  const Bound bound[] = {
#define GG_BOUND_PROBE(lib, name) {#name, reinterpret_cast<const void*>(c.name), dlsym(library[lib], #name), false},
#define GG_BOUND_REQUIRED(lib, name) {#name, reinterpret_cast<const void*>(t.name), dlsym(library[lib], #name), false},
#define GG_BOUND_OPTIONAL(lib, name) {#name, reinterpret_cast<const void*>(c.name), dlsym(library[lib], #name), true},
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) GG_BOUND_##bind(lib, name)
#include "device/entry_points.def"
  };
  // Each non-optional row must resolve, and every row must match its library's symbol. The count
  // check fails if the .def expands to only a handful of rows, for example an empty list.
  int required = 0;
  for (const Bound& b : bound) {
    if (!b.optional) {
      EXPECT_NE(b.theirs, nullptr) << b.name;
      ++required;
    }
    EXPECT_EQ(b.ours, b.theirs) << b.name;  // an optional one the stand-in lacks is null on both sides
  }
  EXPECT_GT(required, 20);
  // Like the real libraries, the stand-ins have no context or error-setting entry point: ours serve.
  EXPECT_EQ(dlsym(library[blas], "cublasGetCurrentCtx"), nullptr);
  EXPECT_EQ(dlsym(library[blas], "cublasSetError"), nullptr);
  EXPECT_EQ(dlsym(library[sparse], "cusparseGetCurrentCtx"), nullptr);
  // The stand-ins' own host device stays hidden.
  EXPECT_EQ(dlsym(library[runtime], "_ZN8gpugmres7hostdev6MallocEPPvm"), nullptr);
}

TEST_F(CudaBindingTest, TheHandleComesFromCublasCreate) {
  // Two calls return the same non-null handle, so one handle is kept rather than a new one made
  // per call.
  const cublasHandle_t h = cublasGetCurrentCtx();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(cublasGetCurrentCtx(), h);
  testing_support::DevArray x(std::vector<double>{3, 4});
  double r = 0.0;
  // The stand-in's host device knows the handle; this executable's own host device does not.
  EXPECT_EQ(dev_->device.cublasDnrm2_v2(h, 2, x.at(), 1, &r), CUBLAS_STATUS_SUCCESS);
  // The Euclidean norm of {3, 4} is sqrt(9 + 16) = 5.
  EXPECT_EQ(r, 5.0);
  EXPECT_EQ(hostdev::Dnrm2(h, 2, x.at(), 1, &r), CUBLAS_STATUS_NOT_INITIALIZED);
}

TEST_F(CudaBindingTest, TheSparseHandleComesFromCusparseCreate) {
  // The same pattern as the cuBLAS handle: one cusparse handle, reused on each call.
  const cusparseHandle_t h = cusparseGetCurrentCtx();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(cusparseGetCurrentCtx(), h);
  const double one = 1.0;
  std::size_t bytes = 0;
  // The handle passes the stand-in's check (the descriptors then fail), not this process's own
  // host device's.
  EXPECT_EQ(dev_->device.cusparseSpMV_bufferSize(h, CUSPARSE_OPERATION_NON_TRANSPOSE, &one, nullptr, nullptr, &one,
                                                  nullptr, CUDA_R_64F, CUSPARSE_SPMV_ALG_DEFAULT, &bytes),
            CUSPARSE_STATUS_INVALID_VALUE);
  EXPECT_EQ(hostdev::SpMVBufferSize(h, CUSPARSE_OPERATION_NON_TRANSPOSE, &one, nullptr, nullptr, &one, nullptr,
                                    CUDA_R_64F, CUSPARSE_SPMV_ALG_DEFAULT, &bytes),
            CUSPARSE_STATUS_NOT_INITIALIZED);
}

TEST_F(CudaBindingTest, BothStandInsShareOneRegistryApartFromThisProcesssHostDevice) {
  // The block count is read before the allocation, so the check below measures only this test's
  // one block.
  const std::size_t before = dev_->liveBlocks();
  testing_support::DevArray x(std::vector<double>{1, 2, 3});  // cudaMalloc from one, SetVector from the other
  EXPECT_EQ(dev_->liveBlocks(), before + 1);
  EXPECT_EQ(hostdev::LiveBlocks(), 0u);
  EXPECT_EQ(x.Get(), (std::vector<double>{1, 2, 3}));
}

TEST_F(CudaBindingTest, AMissingRuntimeIsReported) {
  // Neither name can be opened. The reason lists the names in the order tried, then "; " and
  // further text. The check below therefore only tests the start.
  const std::array<const char*, 2> names = {"libgg_no_such_runtime.so.1", "libgg_no_such_runtime.so"};
  const detail::CudaBinding b = BindCuda(names, CublasNames());
  EXPECT_FALSE(b.usable);
  // rfind with position 0 matches only at the start, so this is a starts-with test.
  EXPECT_EQ(b.reason.rfind("no CUDA runtime could be opened (tried libgg_no_such_runtime.so.1, libgg_no_such_runtime.so; ", 0), 0u)
      << b.reason;
}

TEST_F(CudaBindingTest, ARuntimeWithoutTheDeviceCountIsReported) {
  const std::array<const char*, 1> names = {"libm.so.6"};  // loads, but is no CUDA runtime
  const detail::CudaBinding b = BindCuda(names, CublasNames());
  EXPECT_FALSE(b.usable);
  // The library opened, so the reason names it and the symbol it lacks, not a loader error.
  EXPECT_EQ(b.reason, "libm.so.6 loaded; it lacks cudaGetDeviceCount");
}

TEST_F(CudaBindingTest, AFailedOrEmptyDeviceCountIsReported) {
  ASSERT_NE(dev_->setDeviceCount, nullptr);
  struct Case {
    int count, error;
    const char* reason;
  };
  // Two error codes and a zero count with no error each make the binding unusable. It stops before
  // opening cuBLAS or cuSPARSE, so their names stay empty.
  for (const Case c : {Case{1, 35, "libcudart.so.13 loaded; cudaGetDeviceCount returned 35"},
                       Case{1, 100, "libcudart.so.13 loaded; cudaGetDeviceCount returned 100"},
                       Case{0, 0, "libcudart.so.13 loaded; cudaGetDeviceCount found no device"}}) {
    dev_->setDeviceCount(c.count, c.error);
    const detail::CudaBinding b = BindCuda();
    EXPECT_FALSE(b.usable);
    EXPECT_EQ(b.reason, c.reason);
    EXPECT_EQ(b.blas, "") << "cuBLAS was opened although there is no device";
    EXPECT_EQ(b.sparse, "") << "cuSPARSE was opened although there is no device";
  }
  // With two devices the default names bind. TearDown sets the count back to one.
  dev_->setDeviceCount(2, 0);
  const detail::CudaBinding b = BindCuda();
  EXPECT_TRUE(b.usable) << b.reason;
  EXPECT_EQ(b.deviceCount, 2);
  EXPECT_EQ(b.runtime, "libcudart.so.13");
  EXPECT_EQ(b.blas, "libcublas.so.13");
  EXPECT_EQ(b.sparse, "libcusparse.so.12");
}

TEST_F(CudaBindingTest, AMissingCublasOrSymbolIsReported) {
  const std::array<const char*, 1> none = {"libgg_no_such_blas.so.13"};
  detail::CudaBinding b = BindCuda(CudaRuntimeNames(), none);
  EXPECT_FALSE(b.usable);
  // Once the runtime succeeds, the reason begins with the library and its device count, here one
  // (see TearDown), and then gives the cuBLAS failure.
  EXPECT_EQ(b.reason.rfind("libcudart.so.13 reports 1 device(s); no cuBLAS could be opened (tried libgg_no_such_blas.so.13; ", 0), 0u)
      << b.reason;

  const std::array<const char*, 1> wrong = {"libcudart.so.13"};  // loads, but has no cuBLAS symbols
  b = BindCuda(CudaRuntimeNames(), wrong);
  EXPECT_FALSE(b.usable);
  // The runtime loads under the cuBLAS name but lacks cublasCreate_v2, the symbol named in the
  // reason.
  EXPECT_EQ(b.reason, "libcudart.so.13 loaded; it lacks cublasCreate_v2");
}

TEST_F(CudaBindingTest, AMissingCusparseOrSymbolIsReported) {
  const std::array<const char*, 2> none = {"libgg_no_such_sparse.so.12", "libgg_no_such_sparse.so"};
  // cuBLAS binds before cuSPARSE is tried, so b.blas is set even though the binding fails.
  detail::CudaBinding b = BindCuda(CudaRuntimeNames(), CublasNames(), none);
  EXPECT_FALSE(b.usable);
  EXPECT_EQ(b.blas, "libcublas.so.13");
  EXPECT_EQ(b.reason.rfind("libcudart.so.13 reports 1 device(s); no cuSPARSE could be opened (tried "
                           "libgg_no_such_sparse.so.12, libgg_no_such_sparse.so; ",
                           0),
            0u)
      << b.reason;

  const std::array<const char*, 1> wrong = {"libcublas.so.13"};  // loads, but has no cuSPARSE symbols
  b = BindCuda(CudaRuntimeNames(), CublasNames(), wrong);
  EXPECT_FALSE(b.usable);
  // The same "loaded; it lacks" form, naming cusparseCreate.
  EXPECT_EQ(b.reason, "libcublas.so.13 loaded; it lacks cusparseCreate");
}

TEST_F(CudaBindingTest, CublasOfTheRuntimesVersionIsTriedFirst) {
  // The first name cannot be opened and is passed over. The second one binds, and b.blas records
  // the name that actually opened.
  const std::array<const char*, 2> names = {"libgg_no_such_blas.so", "libcublas.so.13"};
  const detail::CudaBinding b = BindCuda(CudaRuntimeNames(), names);
  EXPECT_TRUE(b.usable) << b.reason;
  EXPECT_EQ(b.blas, "libcublas.so.13");
}

}  // namespace
}  // namespace gpugmres
