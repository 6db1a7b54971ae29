// The fixture of tests that use the host device: no injected fault and fresh call counters at
// the start; at the end no fault left armed, the capacity unlimited again, and no device memory
// outliving the test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>

#include "device/host/host_device_faults.h"

namespace gpugmres::testing {

class HostDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostdev::ClearFault();
    hostdev::ResetCounters();
  }
  void TearDown() override {
    hostdev::ClearFault();
    hostdev::SetCapacity(std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(hostdev::LiveBytes(), 0u) << "device memory outlived the test";
  }
};

}  // namespace gpugmres::testing
