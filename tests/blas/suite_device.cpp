/*
 * Finds the host device table behind the entry points and registers a gtest global environment
 * that selects the suite's device before any test runs. The CUDA build takes the table from the
 * runtime library already loaded and caches it; the host build uses this process's own table.
 */
#include "suite_device.h"

#include <dlfcn.h>

#include <exception>

namespace gpugmres::testing_support {

const standin::HostDeviceTable* DeviceBehind() {
#if GG_SUITE_CUDA
  static const standin::HostDeviceTable* const table = []() -> const standin::HostDeviceTable* {
    // RTLD_NOLOAD only finds a library already loaded into the process and loads nothing, so a
    // missing library gives a null table.
    void* runtime = dlopen("libcudart.so.13", RTLD_NOW | RTLD_NOLOAD);
    if (runtime == nullptr) return nullptr;
    auto get = reinterpret_cast<decltype(&gg_standin_host_device)>(dlsym(runtime, GG_STANDIN_TABLE_SYMBOL));
    return get != nullptr ? get() : nullptr;
  }();
  return table;
#else
  static const standin::HostDeviceTable table = GG_HOST_DEVICE_TABLE(nullptr);
  return &table;
#endif
}

namespace {

// Chooses the suite's device before the first test.
class SelectSuiteDevice : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      SelectDevice(kSuiteChoice);
    } catch (const std::exception& e) {
      FAIL() << "cannot select the suite's device: " << e.what()
             << (kSuiteOnCuda ? " (is the stand-in folder on LD_LIBRARY_PATH? run through ctest)" : "");
    }
    // Checked even when SelectDevice did not throw, so a selection that silently picked another
    // device still fails here.
    ASSERT_EQ(CurrentDevice(), kSuiteKind) << DeviceDescription();
  }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SelectSuiteDevice);

}  // namespace
}  // namespace gpugmres::testing_support
