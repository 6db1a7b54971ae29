// Stand-in for the CUDA runtime (soname libcudart.so.13): reports one device and serves memory
// from its own hidden copy of the host device. Only the C entry points are exported: the
// dispatched ones from entry_points.def, and the device count and synchronisation below.
#include <cstddef>

#include "device/host/host_device.h"
#include "standin_host_device.h"

namespace {
int g_deviceCount = 1;
int g_deviceCountError = 0;

void SetDeviceCount(int count, int error) {
  g_deviceCount = count;
  g_deviceCountError = error;
}

constexpr gpugmres::standin::HostDeviceTable kTable = GG_HOST_DEVICE_TABLE(SetDeviceCount);
}  // namespace

#define GG_STANDIN_LIBRARY_runtime
#define GG_STANDIN_CALL(name, host) ::gpugmres::hostdev::host
#include "standin_exports.h"

GG_EXPORT const gpugmres::standin::HostDeviceTable* gg_standin_host_device(void) { return &kTable; }

GG_EXPORT cudaError_t cudaGetDeviceCount(int* count) {
  if (g_deviceCountError != 0) return static_cast<cudaError_t>(g_deviceCountError);
  if (count == nullptr) return cudaErrorInvalidValue;
  *count = g_deviceCount;
  return cudaSuccess;
}
GG_EXPORT cudaError_t cudaDeviceSynchronize(void) { return cudaSuccess; }
