// Run at a process's start, before any BLAS call, on two OpenBLAS threads: once
// ReserveHostBlasBuffers returns, every buffer the solve will ask OpenBLAS for is mapped. A worker
// that started after the calling thread's first call would take the buffer that call had
// released, and the solve's next call would map another; under an address-space limit the room
// for it may be gone, and OpenBLAS then retries for ever. Here: after the reservation and a pause
// (a late worker has started by then), the calls of a solve's update grow the address space by
// nothing.
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "device/device.h"

namespace {

// The process's mapped size, in pages (the first field of /proc/self/statm).
long long MappedPages() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long long pages = -1;
  if (std::fscanf(f, "%lld", &pages) != 1) pages = -1;
  std::fclose(f);
  return pages;
}

}  // namespace

int main() {
  gpugmres::SelectDevice(gpugmres::DeviceChoice::Host);
  gpugmres::ReserveHostBlasBuffers();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int n = 30;
  std::vector<double> R(n * n, 0.0), y(n, 1.0), V(400 * n, 1.0), x(400, 0.0);
  for (int i = 0; i < n; ++i) R[static_cast<std::size_t>(i * (n + 1))] = 2.0;
  const long long before = MappedPages();
  // y = R^-1 y, then x = x + V*y: the update's calls
  cblas_dtrsv(CblasColMajor, CblasUpper, CblasNoTrans, CblasNonUnit, n, R.data(), n, y.data(), 1);
  cblas_dgemv(CblasColMajor, CblasNoTrans, 400, n, 1.0, V.data(), 400, y.data(), 1, 1.0, x.data(), 1);
  const long long after = MappedPages();
  std::printf("%d OpenBLAS thread(s); mapped pages %lld before the calls, %lld after\n", openblas_get_num_threads(),
              before, after);
  return before > 0 && after == before ? 0 : 1;
}
