// The host device: device memory in a registry of live blocks, transfers that copy, the handles and
// the measuring hooks (host_device_blas.cpp and host_device_sparse.cpp have the routines).
//
// Rules beyond what host_device.h states:
// - Order of checks in every entry: count the call; an injected fault; the handle (routines);
//   argument checks (INVALID_VALUE); quick returns that the arguments alone decide (they access
//   nothing, so nothing is checked further); address checks (MAPPING_ERROR for transfers,
//   EXECUTION_FAILED for routines); then the work. A failing call touches no memory.
// - The extent of a vector with n elements and increment inc is ((n-1)*|inc| + 1) elements from
//   its address, for negative increments too (the BLAS convention: the address is the lowest
//   element). A matrix m x n with leading dimension lda spans (n-1)*lda + m elements.
// - Double arrays of the routines must be 8-byte aligned inside their block (a GPU faults on a
//   misaligned access): EXECUTION_FAILED otherwise. Transfers copy bytes and need no alignment.
// - Host addresses (transfer sources/destinations, scalars, results) must not lie in device
//   memory: a transfer whose host range overlaps a live block fails with MAPPING_ERROR (the
//   arguments were swapped), a routine whose scalar or result is in device memory fails with
//   EXECUTION_FAILED (host pointer mode). A null host array with n > 0 is a MAPPING_ERROR, a null
//   scalar or result an INVALID_VALUE.
// - n < 0 in a transfer is an INVALID_VALUE.
//
// This file is also compiled into the stand-in CUDA libraries of the tests (with hidden
// visibility), so it depends on nothing else of the blas layer.
#include "device/host/host_device_internal.h"

#include <cblas.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace gpugmres::hostdev {
namespace {

// --- large blocks: mmap and the cache ---

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t MaxCachedBytes() {
  // A quarter of the machine's memory: enough for the solver's matrix and basis at large orders.
  static const std::size_t limit = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const std::size_t total = pages > 0 ? static_cast<std::size_t>(pages) * PageSize() : std::size_t{1} << 32;
    return total / 4;
  }();
  return limit;
}

std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

void Unmap(void* p, std::size_t bytes) { munmap(p, bytes); }

void EvictOldest() {
  State& s = S();
  const CachedBlock c = s.cache.front();
  s.cache.erase(s.cache.begin());
  s.cachedBytes -= c.mapped;
  Unmap(c.start, c.mapped);
}

// Blocks of at least this size start on a boundary of it and ask for transparent huge pages:
// the first touch of a basis or a matrix then takes one fault per 2 MiB instead of one per page
// (a third to half of its time on this kind of machine), and the products' streams need fewer
// TLB entries. Pages that are never touched still cost no memory.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A fresh anonymous mapping of `need` bytes (a multiple of the page size), or null. From
// kHugePage up it is aligned to kHugePage: mapped with a huge page's worth of slack, which is
// then unmapped on both sides.
void* MapFresh(std::size_t need) {
  if (need < kHugePage || need > std::numeric_limits<std::size_t>::max() - kHugePage) {
    void* p = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  const std::size_t slack = kHugePage - PageSize();
  void* p = mmap(nullptr, need + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* const start = static_cast<char*>(p);
  char* const aligned = reinterpret_cast<char*>(RoundUp(reinterpret_cast<std::uintptr_t>(start), kHugePage));
  const std::size_t head = static_cast<std::size_t>(aligned - start);
  if (head > 0) Unmap(start, head);
  if (slack > head) Unmap(aligned + need, slack - head);
#ifdef MADV_HUGEPAGE
  madvise(aligned, need, MADV_HUGEPAGE);  // advice only: without huge pages the block is as before
#endif
  return aligned;
}

// A large block of at least `size` bytes: the smallest cached block that fits (trimmed to the
// pages needed), else a fresh mapping. Null when the system has no memory left.
void* TakeLarge(std::size_t size, std::size_t* mapped) {
  State& s = S();
  if (size > std::numeric_limits<std::size_t>::max() - PageSize()) return nullptr;
  const std::size_t need = RoundUp(size, PageSize());
  auto best = s.cache.end();
  for (auto it = s.cache.begin(); it != s.cache.end(); ++it) {
    if (it->mapped >= need && (best == s.cache.end() || it->mapped < best->mapped)) best = it;
  }
  if (best != s.cache.end()) {
    const CachedBlock c = *best;
    s.cache.erase(best);
    s.cachedBytes -= c.mapped;
    if (c.mapped > need) Unmap(static_cast<char*>(c.start) + need, c.mapped - need);
    *mapped = need;
    return c.start;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    void* p = MapFresh(need);
    if (p != nullptr) {
      *mapped = need;
      return p;
    }
    if (s.cache.empty()) break;
    EmptyCache();  // give the cached blocks back and try once more
  }
  return nullptr;
}

void ReleaseLarge(void* p, std::size_t mapped) {
  State& s = S();
  if (mapped > MaxCachedBytes()) {
    Unmap(p, mapped);
    return;
  }
  try {
    s.cache.push_back({p, mapped});
  } catch (const std::bad_alloc&) {
    Unmap(p, mapped);
    return;
  }
  s.cachedBytes += mapped;
  while (s.cache.size() > kMaxCachedBlocks || s.cachedBytes > MaxCachedBytes()) EvictOldest();
}

void ReleaseBlock(const Block& b) {
  if (b.mapped != 0) {
    ReleaseLarge(reinterpret_cast<void*>(b.start), b.mapped);
  } else {
    std::free(reinterpret_cast<void*>(b.start));
  }
}

// --- transfers ---

// Copies n elements of elemSize bytes with the given increments (all > 0).
void StridedCopy(int n, int elemSize, const void* src, int incs, void* dst, int incd) {
  const std::size_t elem = static_cast<std::size_t>(elemSize);
  if (incs == 1 && incd == 1) {
    std::memcpy(dst, src, static_cast<std::size_t>(n) * elem);
    return;
  }
  const char* from = static_cast<const char*>(src);
  char* to = static_cast<char*>(dst);
  const std::size_t stepS = static_cast<std::size_t>(incs) * elem;
  const std::size_t stepD = static_cast<std::size_t>(incd) * elem;
  for (int i = 0; i < n; ++i) std::memcpy(to + i * stepD, from + i * stepS, elem);
}

// Bytes spanned by n >= 1 elements of elemSize with increment inc > 0; false on overflow.
bool SpanBytes(int n, int elemSize, int inc, std::uint64_t* bytes) {
  return !__builtin_mul_overflow(VectorUnits(n, inc), static_cast<std::uint64_t>(elemSize), bytes);
}
}  // namespace

// --- hooks ---

const char* EntryName(Entry e) {
  switch (e) {
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) GG_IF_COUNTED_##fault(case Entry::name : return #name;)
#include "device/entry_points.def"
    case Entry::Count_: break;
  }
  return "unknown entry";
}

Library LibraryOf(Entry e) {
  switch (e) {
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) \
  GG_IF_COUNTED_##fault(case Entry::name : return Library::lib;)
#include "device/entry_points.def"
    case Entry::Count_: break;
  }
  return Library::runtime;
}

std::size_t Capacity() { return S().capacity; }

bool PinnedHostMemory(std::size_t* available, std::size_t* total) {
  if (S().pinnedTotal == 0) return false;
  *available = S().pinnedAvailable;
  *total = S().pinnedTotal;
  return true;
}

std::size_t LiveBytes() { return S().liveBytes; }
std::size_t PeakBytes() { return S().peakBytes; }
void ResetPeak() { S().peakBytes = S().liveBytes; }
std::size_t LiveBlocks() { return S().blocks.size(); }

std::uint64_t Calls(Entry e) {
  const auto i = static_cast<std::size_t>(e);
  return i < kEntryCount ? S().calls[i] : 0;
}

std::uint64_t TotalCalls() {
  std::uint64_t total = 0;
  for (std::uint64_t c : S().calls) total += c;
  return total;
}

void ResetCounters() { S().calls.fill(0); }

std::size_t LiveSparseDescriptors() {
  return S().liveMatrices.size() + S().liveVectors.size() + S().liveSolves.size() + S().liveSparseVectors.size();
}
std::uint64_t IndexValidations() { return S().indexValidations; }

void EmptyCache() {
  while (!S().cache.empty()) EvictOldest();
}

// --- memory ---

cudaError_t Malloc(void** devPtr, std::size_t size) {
  if (Enter(Entry::cudaMalloc)) return static_cast<cudaError_t>(S().faultCode);
  if (devPtr == nullptr) return cudaErrorInvalidValue;
  if (size == 0) {
    *devPtr = nullptr;
    return cudaSuccess;
  }
  State& s = S();
  if (size > s.capacity || s.liveBytes > s.capacity - size) return cudaErrorMemoryAllocation;

  Block b{0, size, 0, s.nextBlockId++, 0};
  void* p = nullptr;
  if (size >= kLargeBlock) {
    p = TakeLarge(size, &b.mapped);
  } else if (posix_memalign(&p, kAlignment, size) != 0) {
    p = nullptr;
  }
  if (p == nullptr) return cudaErrorMemoryAllocation;
  b.start = Addr(p);

  auto at = std::upper_bound(s.blocks.begin(), s.blocks.end(), b.start,
                             [](std::uintptr_t v, const Block& x) { return v < x.start; });
  try {
    s.blocks.insert(at, b);
  } catch (const std::bad_alloc&) {
    ReleaseBlock(b);
    return cudaErrorMemoryAllocation;
  }
  UpdateBounds();
  s.liveBytes += size;
  s.peakBytes = std::max(s.peakBytes, s.liveBytes);
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t Free(void* devPtr) {
  const bool injected = Enter(Entry::cudaFree);
  if (devPtr == nullptr) return injected ? static_cast<cudaError_t>(S().faultCode) : cudaSuccess;
  State& s = S();
  auto it = std::lower_bound(s.blocks.begin(), s.blocks.end(), Addr(devPtr),
                             [](const Block& x, std::uintptr_t v) { return x.start < v; });
  const bool isStart = it != s.blocks.end() && it->start == Addr(devPtr);
  if (isStart) {
    const Block b = *it;
    s.blocks.erase(it);
    UpdateBounds();
    s.liveBytes -= b.size;
    ReleaseBlock(b);
  }
  if (injected) return static_cast<cudaError_t>(s.faultCode);
  return isStart ? cudaSuccess : cudaErrorInvalidValue;
}

// --- transfers ---

cublasStatus_t SetVector(int n, int elemSize, const void* x, int incx, void* devicePtr, int incy) {
  if (Enter(Entry::cublasSetVector)) return InjectedStatus();
  if (elemSize <= 0 || incx <= 0 || incy <= 0 || n < 0) return CUBLAS_STATUS_INVALID_VALUE;
  if (n == 0) return CUBLAS_STATUS_SUCCESS;
  std::uint64_t hostBytes = 0;
  if (x == nullptr || !SpanBytes(n, elemSize, incx, &hostBytes)) return CUBLAS_STATUS_MAPPING_ERROR;
  if (!InOneBlock(devicePtr, VectorUnits(n, incy), static_cast<std::size_t>(elemSize))) {
    return CUBLAS_STATUS_MAPPING_ERROR;
  }
  if (OverlapsDevice(x, hostBytes)) return CUBLAS_STATUS_MAPPING_ERROR;
  StridedCopy(n, elemSize, x, incx, devicePtr, incy);
  Written(devicePtr);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t GetVector(int n, int elemSize, const void* x, int incx, void* y, int incy) {
  if (Enter(Entry::cublasGetVector)) return InjectedStatus();
  if (elemSize <= 0 || incx <= 0 || incy <= 0 || n < 0) return CUBLAS_STATUS_INVALID_VALUE;
  if (n == 0) return CUBLAS_STATUS_SUCCESS;
  std::uint64_t hostBytes = 0;
  if (y == nullptr || !SpanBytes(n, elemSize, incy, &hostBytes)) return CUBLAS_STATUS_MAPPING_ERROR;
  if (!InOneBlock(x, VectorUnits(n, incx), static_cast<std::size_t>(elemSize))) {
    return CUBLAS_STATUS_MAPPING_ERROR;
  }
  if (OverlapsDevice(y, hostBytes)) return CUBLAS_STATUS_MAPPING_ERROR;
  StridedCopy(n, elemSize, x, incx, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

// --- context ---

cublasStatus_t Create(cublasHandle_t* handle) {
  if (handle == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  S().handleLive = true;
  *handle = &g_context;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Destroy(cublasHandle_t handle) {
  if (!ValidHandle(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  S().handleLive = false;
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace gpugmres::hostdev
