// Stand-in for the CUDA runtime (soname libcudart.so.13): reports one device and serves memory
// from its own hidden copy of the host device. Only the C entry points below are exported.
#include <cstddef>

#include "host_device.h"
#include "standin_host_device.h"

#define GG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int g_deviceCount = 1;
int g_deviceCountError = 0;

void SetDeviceCount(int count, int error) {
  g_deviceCount = count;
  g_deviceCountError = error;
}

constexpr gpugmres::standin::HostDeviceTable kTable = GG_HOST_DEVICE_TABLE(SetDeviceCount);
}  // namespace

GG_EXPORT const gpugmres::standin::HostDeviceTable* gg_standin_host_device(void) { return &kTable; }

GG_EXPORT int cudaGetDeviceCount(int* count) {
  if (g_deviceCountError != 0) return g_deviceCountError;
  if (count == nullptr) return gpugmres::cudaErrorInvalidValue;
  *count = g_deviceCount;
  return gpugmres::cudaSuccess;
}
GG_EXPORT int cudaMalloc(void** devPtr, std::size_t size) { return gpugmres::hostdev::Malloc(devPtr, size); }
GG_EXPORT int cudaFree(void* devPtr) { return gpugmres::hostdev::Free(devPtr); }
GG_EXPORT int cudaDeviceSynchronize(void) { return gpugmres::cudaSuccess; }
