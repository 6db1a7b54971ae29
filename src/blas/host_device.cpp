// The host device: device memory in a registry of live blocks, transfers that copy, routines on
// OpenBLAS through CBLAS, and the testing hooks.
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
#include "host_device.h"

#include <cblas.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace gpugmres {

// The host device's library context: nothing in it, only its address matters.
struct cublasContext {
  int unused;
};

namespace hostdev {
namespace {

// Blocks of at least this size come from mmap (untouched pages cost no memory) and go back to a
// cache of freed blocks; smaller ones come from the heap, where AddressSanitizer watches them.
constexpr std::size_t kLargeBlock = 256 * 1024;
// cudaMalloc's alignment guarantee.
constexpr std::size_t kAlignment = 256;
constexpr std::size_t kMaxCachedBlocks = 8;
constexpr std::size_t kEntryCount = static_cast<std::size_t>(Entry::Count_);

struct Block {
  std::uintptr_t start;
  std::size_t size;    // the logical size: the bytes asked for
  std::size_t mapped;  // bytes mapped for a large block; 0 for a heap block
};

struct CachedBlock {
  void* start;
  std::size_t mapped;
};

struct State {
  std::vector<Block> blocks;  // live blocks, sorted by start; they never overlap
  std::uintptr_t lo = 0;      // start of the first block
  std::uintptr_t hi = 0;      // end of the last block (lo == hi: none)
  std::size_t lastHit = 0;    // index of the block found last

  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  std::size_t liveBytes = 0;
  std::size_t peakBytes = 0;
  std::array<std::uint64_t, kEntryCount> calls{};

  bool faultArmed = false;
  Entry faultEntry = Entry::cudaMalloc;
  std::uint64_t faultRemaining = 0;
  int faultCode = 0;

  std::vector<CachedBlock> cache;  // oldest first
  std::size_t cachedBytes = 0;

  bool handleLive = false;
};

// Constant-initialised and never destroyed: usable from anything that runs at exit.
union Immortal {
  State s;
  constexpr Immortal() : s() {}
  ~Immortal() {}
};
constinit Immortal g_immortal;
constinit cublasContext g_context{};

inline State& S() { return g_immortal.s; }

// --- calls and faults ---

// Counts a call of e; true when it is the call told to fail.
inline bool Enter(Entry e) {
  State& s = S();
  ++s.calls[static_cast<std::size_t>(e)];
  if (!s.faultArmed || s.faultEntry != e) [[likely]]
    return false;
  if (--s.faultRemaining != 0) return false;
  s.faultArmed = false;
  return true;
}

inline cublasStatus_t InjectedStatus() { return static_cast<cublasStatus_t>(S().faultCode); }

inline bool ValidHandle(cublasHandle_t h) { return h == &g_context && S().handleLive; }

// --- the registry ---

inline std::uintptr_t Addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The live block that contains address p, or null.
const Block* Find(std::uintptr_t p) {
  State& s = S();
  if (p < s.lo || p >= s.hi) return nullptr;
  if (s.lastHit < s.blocks.size()) {
    const Block& b = s.blocks[s.lastHit];
    if (p - b.start < b.size) return &b;
  }
  auto it = std::upper_bound(s.blocks.begin(), s.blocks.end(), p,
                             [](std::uintptr_t v, const Block& b) { return v < b.start; });
  if (it == s.blocks.begin()) return nullptr;
  --it;
  if (p - it->start >= it->size) return nullptr;
  s.lastHit = static_cast<std::size_t>(it - s.blocks.begin());
  return &*it;
}

// Whether `units` elements of `elem` bytes from p lie inside one live block.
bool InOneBlock(const void* p, std::uint64_t units, std::size_t elem) {
  const Block* b = Find(Addr(p));
  if (b == nullptr) return false;
  const std::uint64_t avail = b->start + b->size - Addr(p);
  return units <= avail / elem;
}

// Elements spanned by n >= 1 elements with increment inc.
inline std::uint64_t VectorUnits(int n, int inc) {
  const std::uint64_t step = inc < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(inc))
                                     : static_cast<std::uint64_t>(inc);
  return static_cast<std::uint64_t>(n - 1) * step + 1;
}

// A device vector of doubles for a routine: inside one block and aligned.
inline bool DeviceVector(const double* x, int n, int inc) {
  return (Addr(x) & (alignof(double) - 1)) == 0 && InOneBlock(x, VectorUnits(n, inc), sizeof(double));
}

// A device matrix m x n (both >= 1) with leading dimension lda.
inline bool DeviceMatrix(const double* A, int m, int n, int lda) {
  const std::uint64_t units = static_cast<std::uint64_t>(n - 1) * static_cast<std::uint64_t>(lda) + m;
  return (Addr(A) & (alignof(double) - 1)) == 0 && InOneBlock(A, units, sizeof(double));
}

// Whether the host range [p, p + bytes) overlaps a live block.
bool OverlapsDevice(const void* p, std::uint64_t bytes) {
  State& s = S();
  const std::uintptr_t lo = Addr(p);
  const std::uintptr_t hi = bytes > std::numeric_limits<std::uintptr_t>::max() - lo
                                ? std::numeric_limits<std::uintptr_t>::max()
                                : lo + bytes;
  if (hi <= s.lo || lo >= s.hi) return false;
  auto it = std::upper_bound(s.blocks.begin(), s.blocks.end(), lo,
                             [](std::uintptr_t v, const Block& b) { return v < b.start; });
  if (it != s.blocks.begin() && std::prev(it)->start + std::prev(it)->size > lo) return true;
  return it != s.blocks.end() && it->start < hi;
}

// A host scalar or result of a routine lies in device memory.
inline bool InDevice(const double* p) { return OverlapsDevice(p, sizeof(double)); }

void UpdateBounds() {
  State& s = S();
  s.lastHit = 0;
  if (s.blocks.empty()) {
    s.lo = s.hi = 0;
  } else {
    s.lo = s.blocks.front().start;
    s.hi = s.blocks.back().start + s.blocks.back().size;
  }
}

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
    void* p = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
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

inline CBLAS_TRANSPOSE CblasOp(cublasOperation_t op) {
  return op == CUBLAS_OP_N ? CblasNoTrans : CblasTrans;  // real data: C is T
}

inline bool ValidOp(cublasOperation_t op) { return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C; }

}  // namespace

// --- hooks ---

const char* EntryName(Entry e) {
  switch (e) {
    case Entry::cudaMalloc: return "cudaMalloc";
    case Entry::cudaFree: return "cudaFree";
    case Entry::cublasSetVector: return "cublasSetVector";
    case Entry::cublasGetVector: return "cublasGetVector";
    case Entry::cublasDnrm2: return "cublasDnrm2_v2";
    case Entry::cublasDdot: return "cublasDdot_v2";
    case Entry::cublasDscal: return "cublasDscal_v2";
    case Entry::cublasDaxpy: return "cublasDaxpy_v2";
    case Entry::cublasDcopy: return "cublasDcopy_v2";
    case Entry::cublasDgemv: return "cublasDgemv_v2";
    case Entry::cublasDtrsv: return "cublasDtrsv_v2";
    case Entry::Count_: break;
  }
  return "unknown entry";
}

void SetCapacity(std::size_t bytes) { S().capacity = bytes; }
std::size_t Capacity() { return S().capacity; }

void FailCall(Entry e, std::uint64_t nth, int code) {
  if (static_cast<std::size_t>(e) >= kEntryCount) throw std::invalid_argument("FailCall: no such entry");
  if (nth == 0) throw std::invalid_argument("FailCall: calls count from 1");
  if (code == 0) throw std::invalid_argument("FailCall: a failure needs a non-zero code");
  State& s = S();
  s.faultArmed = true;
  s.faultEntry = e;
  s.faultRemaining = nth;
  s.faultCode = code;
}

void ClearFault() { S().faultArmed = false; }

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

  Block b{0, size, 0};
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

// --- routines ---

cublasStatus_t Dnrm2(cublasHandle_t h, int n, const double* x, int incx, double* result) {
  if (Enter(Entry::cublasDnrm2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (InDevice(result)) return CUBLAS_STATUS_EXECUTION_FAILED;
  if (n <= 0 || incx <= 0) {
    *result = 0.0;
    return CUBLAS_STATUS_SUCCESS;
  }
  if (!DeviceVector(x, n, incx)) return CUBLAS_STATUS_EXECUTION_FAILED;
  *result = cblas_dnrm2(n, x, incx);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Ddot(cublasHandle_t h, int n, const double* x, int incx, const double* y, int incy,
                    double* result) {
  if (Enter(Entry::cublasDdot)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (InDevice(result)) return CUBLAS_STATUS_EXECUTION_FAILED;
  if (n <= 0) {
    *result = 0.0;
    return CUBLAS_STATUS_SUCCESS;
  }
  if (!DeviceVector(x, n, incx) || !DeviceVector(y, n, incy)) return CUBLAS_STATUS_EXECUTION_FAILED;
  *result = cblas_ddot(n, x, incx, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Dscal(cublasHandle_t h, int n, const double* alpha, double* x, int incx) {
  if (Enter(Entry::cublasDscal)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (alpha == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (n <= 0 || incx <= 0) return CUBLAS_STATUS_SUCCESS;
  if (InDevice(alpha) || !DeviceVector(x, n, incx)) return CUBLAS_STATUS_EXECUTION_FAILED;
  cblas_dscal(n, *alpha, x, incx);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Daxpy(cublasHandle_t h, int n, const double* alpha, const double* x, int incx, double* y,
                     int incy) {
  if (Enter(Entry::cublasDaxpy)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (alpha == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (n <= 0) return CUBLAS_STATUS_SUCCESS;
  if (InDevice(alpha) || !DeviceVector(x, n, incx) || !DeviceVector(y, n, incy)) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  cblas_daxpy(n, *alpha, x, incx, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Dcopy(cublasHandle_t h, int n, const double* x, int incx, double* y, int incy) {
  if (Enter(Entry::cublasDcopy)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (n <= 0) return CUBLAS_STATUS_SUCCESS;
  if (!DeviceVector(x, n, incx) || !DeviceVector(y, n, incy)) return CUBLAS_STATUS_EXECUTION_FAILED;
  cblas_dcopy(n, x, incx, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Dgemv(cublasHandle_t h, cublasOperation_t trans, int m, int n, const double* alpha, const double* A,
                     int lda, const double* x, int incx, const double* beta, double* y, int incy) {
  if (Enter(Entry::cublasDgemv)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!ValidOp(trans) || m < 0 || n < 0 || lda < std::max(1, m) || incx == 0 || incy == 0 || alpha == nullptr ||
      beta == nullptr) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  const int lenx = trans == CUBLAS_OP_N ? n : m;
  const int leny = trans == CUBLAS_OP_N ? m : n;
  if (InDevice(alpha) || InDevice(beta) || !DeviceMatrix(A, m, n, lda) || !DeviceVector(x, lenx, incx) ||
      !DeviceVector(y, leny, incy)) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  const double a = *alpha;
  double b = *beta;
  if (a == 0.0 && b == 1.0) return CUBLAS_STATUS_SUCCESS;
  if (b == 0.0) {
    // y is overwritten without being read, so a NaN in it does not survive.
    const std::size_t step = static_cast<std::size_t>(incy < 0 ? -static_cast<std::int64_t>(incy) : incy);
    for (int i = 0; i < leny; ++i) y[i * step] = 0.0;
    b = 1.0;
  }
  cblas_dgemv(CblasColMajor, CblasOp(trans), m, n, a, A, lda, x, incx, b, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Dtrsv(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans, cublasDiagType_t diag, int n,
                     const double* A, int lda, double* x, int incx) {
  if (Enter(Entry::cublasDtrsv)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if ((uplo != CUBLAS_FILL_MODE_LOWER && uplo != CUBLAS_FILL_MODE_UPPER) || !ValidOp(trans) ||
      (diag != CUBLAS_DIAG_NON_UNIT && diag != CUBLAS_DIAG_UNIT) || n < 0 || lda < std::max(1, n) || incx == 0) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (n == 0) return CUBLAS_STATUS_SUCCESS;
  if (!DeviceMatrix(A, n, n, lda) || !DeviceVector(x, n, incx)) return CUBLAS_STATUS_EXECUTION_FAILED;
  cblas_dtrsv(CblasColMajor, uplo == CUBLAS_FILL_MODE_UPPER ? CblasUpper : CblasLower, CblasOp(trans),
              diag == CUBLAS_DIAG_UNIT ? CblasUnit : CblasNonUnit, n, A, lda, x, incx);
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace hostdev
}  // namespace gpugmres
