// Runs the linear-algebra tests on the host device, the reference device.
#include <gtest/gtest.h>

#include "device.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  gpugmres::SelectDevice(gpugmres::DeviceChoice::Host);
  return RUN_ALL_TESTS();
}
