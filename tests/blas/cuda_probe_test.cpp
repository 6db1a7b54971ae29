// The binding against the real CUDA toolkit, where it is installed: every symbol we bind must
// resolve, and on a machine without a GPU the automatic choice must fall back to the host device
// with the reason, not crash. Must run without the stand-in folder on the loader's path.
#include <dlfcn.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/blas.h"
#include "device/device.h"
#include "device/device_error.h"
#include "device/dispatch.h"

namespace gpugmres {
namespace {

// Opens a library of the real toolkit; null (and a skip) when it is not installed.
void* OpenReal(const char* name) {
  void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (lib != nullptr && dlsym(lib, "gg_standin_host_device") != nullptr) {
    ADD_FAILURE() << name << " is the test build's stand-in: the probe must run without it on LD_LIBRARY_PATH";
    return nullptr;
  }
  return lib;
}

TEST(CudaProbe, TheRealRuntimeExportsEverySymbolWeBind) {
  void* rt = OpenReal("libcudart.so.13");
  if (rt == nullptr) GTEST_SKIP() << "the CUDA 13 runtime is not installed: " << dlerror();
  for (const char* name : detail::CudaRuntimeSymbols()) EXPECT_NE(dlsym(rt, name), nullptr) << name;
  for (const char* name : detail::CudaRuntimeOptionalSymbols()) {
    if (dlsym(rt, name) == nullptr) std::cout << "[ info ] optional " << name << " is missing\n";
  }
}

TEST(CudaProbe, TheRealCublasExportsEverySymbolWeBind) {
  void* blas = OpenReal("libcublas.so.13");
  if (blas == nullptr) GTEST_SKIP() << "cuBLAS 13 is not installed: " << dlerror();
  for (const char* name : detail::CublasSymbols()) EXPECT_NE(dlsym(blas, name), nullptr) << name;
}

TEST(CudaProbe, TheRealCusparseExportsEverySymbolWeBind) {
  void* sparse = OpenReal("libcusparse.so.12");
  if (sparse == nullptr) GTEST_SKIP() << "cuSPARSE 12 is not installed: " << dlerror();
  for (const char* name : detail::CusparseSymbols()) EXPECT_NE(dlsym(sparse, name), nullptr) << name;
}

// Whether this machine has a usable CUDA device (the tests below are about machines without).
bool HasUsableDevice(std::string* reason) {
  const detail::CudaBinding b = detail::BindCuda();
  *reason = b.reason;
  return b.usable;
}

TEST(CudaProbe, WithoutADeviceTheAutomaticChoiceIsTheHostWithTheReason) {
  if (detail::DeviceChosen()) GTEST_SKIP() << "an earlier test in this process chose the device; ctest runs each alone";
  std::string reason;
  if (HasUsableDevice(&reason)) GTEST_SKIP() << "this machine has a CUDA device";
  ASSERT_FALSE(reason.empty());
  if (dlopen("libcudart.so.13", RTLD_NOW | RTLD_NOLOAD) != nullptr) {
    EXPECT_EQ(reason.rfind("libcudart.so.13 loaded; cudaGetDeviceCount ", 0), 0u) << reason;
  }
  EXPECT_EQ(CudaUnavailableReason(), reason) << "asking must not choose";
  EXPECT_EQ(CurrentDevice(), DeviceKind::Host);
  EXPECT_EQ(CudaUnavailableReason(), reason);
  EXPECT_EQ(DeviceDescription(), "host (" + reason + ")");
  std::cout << "[ info ] " << DeviceDescription() << "\n";

  // And the host device serves.
  void* x = nullptr;
  ASSERT_EQ(DevAlloc(2, 8, x), CUBLAS_STATUS_SUCCESS);
  const double v[2] = {3, 4};
  ASSERT_EQ(cublasSetVector(2, 8, v, 1, x, 1), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(Dnrm2(2, x, 1), 5.0);
  EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS);
  DevFree(x);
}

TEST(CudaProbe, WithoutADeviceSelectingCudaThrowsTheReasonAndTheHostCanStillBeChosen) {
  if (detail::DeviceChosen()) GTEST_SKIP() << "an earlier test in this process chose the device; ctest runs each alone";
  std::string reason;
  if (HasUsableDevice(&reason)) GTEST_SKIP() << "this machine has a CUDA device";
  try {
    SelectDevice(DeviceChoice::Cuda);
    FAIL() << "SelectDevice(Cuda) did not throw";
  } catch (const DeviceError& e) {
    EXPECT_EQ(std::string(e.what()), "the CUDA device is not available: " + reason);
  }
  EXPECT_NO_THROW(SelectDevice(DeviceChoice::Host));
  EXPECT_EQ(CurrentDevice(), DeviceKind::Host);
}

TEST(CudaProbe, WithoutADeviceAnEntryPointCallChoosesTheHost) {
  if (detail::DeviceChosen()) GTEST_SKIP() << "an earlier test in this process chose the device; ctest runs each alone";
  std::string reason;
  if (HasUsableDevice(&reason)) GTEST_SKIP() << "this machine has a CUDA device";
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 8), cudaSuccess);  // the first call chooses
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(CurrentDevice(), DeviceKind::Host);
  EXPECT_THROW(SelectDevice(DeviceChoice::Cuda), std::logic_error);
  EXPECT_NO_THROW(SelectDevice(DeviceChoice::Auto));
}

}  // namespace
}  // namespace gpugmres
