// Runs a test executable on the host device, the reference device: it counts calls and can be
// told to fail one.
#include <gtest/gtest.h>

#include "device/device.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  gpugmres::SelectDevice(gpugmres::DeviceChoice::Host);
  return RUN_ALL_TESTS();
}
