// Fuzzes the host device's entry points with arbitrary arguments: allocations and releases of
// any size against a small capacity, transfers and routines (the matrix product among them) with
// any sizes, increments, leading dimensions and option codes, on addresses inside live blocks,
// across their ends, in freed blocks, in host memory and null; the handles destroyed and created
// again.
//
// The fuzzer keeps a shadow copy of every live block and of its own host area. Each call's
// status is checked against a model of the documented behaviour (handle, then argument checks,
// then quick returns, then the address checks, then the work); on success the written elements
// are checked against straightforward loops (exact for copies and transfers, within the rounding
// of the operation otherwise) and copied into the shadow; then every byte of every live block
// and of the host area must equal the shadow: a call touches nothing but its output.
//
// Built with GG_FUZZ_COMPLEX and GG_FUZZ_SPARSE (host_device_complex_fuzzer), it also calls the
// double-complex routines (Dznrm2, Zdotc, Zscal, Zdscal, Zaxpy, Zcopy, Zgemv, Zgemm, Ztrsv, Zdgmm)
// with the same model on 16-byte elements, against long-double complex references, and its sparse
// products are mostly complex (CUDA_C_64F values, vectors and compute type; a real compute type
// with them refused).
//
// Built with GG_FUZZ_SPARSE (host_device_sparse_fuzzer), it also describes dense and sparse
// vectors for the sparse library and gathers between them, and CSR matrices (created, given
// attributes, used after destruction, destroyed twice) with SpMV and its buffer size and SpSV
// (descriptor, buffer size, analysis, solve; a solve before its analysis or after the matrix
// changed), with the same model: the documented status, exact values for the gather and values
// within rounding of a long-double reference for the product and the solve, nothing else
// changed, and no descriptor left live.
//
// The operations come from entry_points.def (the table at the end): every entry the host device
// has is driven by the operation its DRIVE_ line names, and an entry without one stops the build.
// A new entry needs its operation (a model of its documented status, a long-double reference for
// what it writes, CheckUntouched after it) and one DRIVE_ line; nothing else here changes.
//
// Where the model cannot tell whether an extent is accessed (the matrix and vector of a product
// with alpha = 0, the vector of an update with alpha = 0), both a success and the address
// failure are accepted; either way nothing else may change.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/cuda_api.h"
#include "device/host/host_device_faults.h"

using namespace gpugmres;
namespace hd = gpugmres::hostdev;

namespace {

using u128 = unsigned __int128;
using Addr = std::uintptr_t;

constexpr std::size_t kCapacity = 1 << 20;
constexpr std::size_t kMaxBlocks = 8;
constexpr std::size_t kHostBytes = 1 << 16;
constexpr double kEps = std::numeric_limits<double>::epsilon();

struct Block {
  Addr base;
  std::size_t size;
  std::vector<unsigned char> shadow;
};

std::vector<Block> g_live;
std::vector<Addr> g_freed;  // addresses of released blocks: passed as arguments, never read here
alignas(16) unsigned char g_host[kHostBytes];
unsigned char g_hostShadow[kHostBytes];
cublasHandle_t g_handle = nullptr;
int g_op = 0;
std::string g_call;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "host_device_fuzzer: operation %d, %s: %s\n", g_op, g_call.c_str(), what.c_str());
  std::abort();
}

std::string Args(std::initializer_list<long long> values) {
  std::string s = "(";
  for (long long v : values) s += std::to_string(v) + ",";
  s.back() = ')';
  return s;
}

// --- the model's view of memory ---

const Block* BlockOf(Addr p, u128 bytes) {
  for (const Block& b : g_live) {
    if (p >= b.base && p - b.base <= b.size && bytes <= b.size - (p - b.base)) return &b;
  }
  return nullptr;
}
bool InLive(Addr p, u128 bytes) { return bytes == 0 || BlockOf(p, bytes) != nullptr; }
bool TouchesLive(Addr p, u128 bytes) {
  for (const Block& b : g_live) {
    if (bytes > 0 && p < b.base + b.size && b.base < p + bytes) return true;
  }
  return false;
}
bool InHostArea(Addr p, u128 bytes) {
  const Addr h = reinterpret_cast<Addr>(g_host);
  return p >= h && p - h <= kHostBytes && bytes <= kHostBytes - (p - h);
}

// The shadow byte at p (p inside a live block or the host area).
unsigned char* ShadowAt(Addr p) {
  if (InHostArea(p, 1)) return &g_hostShadow[p - reinterpret_cast<Addr>(g_host)];
  const Block* b = BlockOf(p, 1);
  if (b == nullptr) Fail("model read outside known memory");
  return const_cast<unsigned char*>(&b->shadow[p - b->base]);
}
double ShadowDouble(Addr p) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = *ShadowAt(p + i);
  double v;
  std::memcpy(&v, bytes, 8);
  return v;
}
double ActualDouble(Addr p) {
  double v;
  std::memcpy(&v, reinterpret_cast<const void*>(p), 8);
  return v;
}
void AcceptActual(Addr p, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) *ShadowAt(p + i) = reinterpret_cast<const unsigned char*>(p)[i];
}

// Nothing outside the outputs changed: every live block and the host area equal their shadows.
void CheckUntouched() {
  for (const Block& b : g_live) {
    if (b.size > 0 && std::memcmp(reinterpret_cast<const void*>(b.base), b.shadow.data(), b.size) != 0) {
      std::size_t i = 0;
      while (reinterpret_cast<const unsigned char*>(b.base)[i] == b.shadow[i]) ++i;
      Fail("byte " + std::to_string(i) + " of a live block of " + std::to_string(b.size) + " bytes changed");
    }
  }
  if (std::memcmp(g_host, g_hostShadow, kHostBytes) != 0) Fail("host memory changed");
}

// A vector argument in the reference BLAS convention: the address is the lowest element; with a
// negative increment element i lies at (n-1-i)*|inc|.
struct Vec {
  Addr p;
  int n;
  int inc;
  u128 Bytes() const {
    if (n <= 0) return 0;
    const u128 stride = static_cast<u128>(inc < 0 ? -static_cast<long long>(inc) : inc);
    return (static_cast<u128>(n - 1) * stride + 1) * 8;
  }
  Addr At(int i) const {
    const long long stride = inc < 0 ? -static_cast<long long>(inc) : inc;
    const long long k = inc < 0 ? n - 1 - i : i;
    return p + static_cast<Addr>(k * stride * 8);
  }
  bool Valid() const { return n <= 0 || (p % 8 == 0 && InLive(p, Bytes())); }
};

bool Overlap(Addr a, u128 abytes, Addr b, u128 bbytes) {
  return abytes > 0 && bbytes > 0 && a < b + bbytes && b < a + abytes;
}

// --- value checks ---

// got against ref within tol; bound is the sum of the magnitudes that entered the result. When
// the bound overflows or is not finite the rounding is not comparable: a non-finite term must
// give a non-finite result, an overflowing sum may give anything.
void CheckValue(const char* what, double got, long double ref, long double bound, long double tol) {
  if (!std::isfinite(bound)) {
    if (std::isfinite(got)) Fail(std::string(what) + ": finite result from a non-finite input");
    return;
  }
  if (bound > std::numeric_limits<double>::max()) return;
  if (!(std::fabs(static_cast<long double>(got) - ref) <= tol)) {
    char msg[256];
    std::snprintf(msg, sizeof msg, "%s: got %.17g, expected %.17Lg (tolerance %.3Lg)", what, got, ref, tol);
    Fail(msg);
  }
}

long double Tol(int terms, long double bound) {
  return 2.0L * (terms + 2) * kEps * bound + 4.0L * (terms + 2) * std::numeric_limits<double>::denorm_min();
}

void ExpectStatus(int got, int want, const char* what = "") {
  if (got != want) Fail("status " + std::to_string(got) + ", expected " + std::to_string(want) + " " + what);
}

// --- argument generation ---

double NiceOrSpecial(FuzzedDataProvider& in) {
  static const double kSpecial[] = {0.0,
                                    -0.0,
                                    std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::denorm_min(),
                                    1e300,
                                    1e-300};
  const int k = in.ConsumeIntegralInRange(0, 15);
  if (k == 0) return kSpecial[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSpecial) - 1)];
  if (k == 1) return in.ConsumeFloatingPoint<double>();
  return in.ConsumeIntegralInRange(-64, 64) / 8.0;
}

int PickCount(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return in.ConsumeIntegral<int>();
    case 1: return in.ConsumeIntegralInRange(-2, 1);
    default: return in.ConsumeIntegralInRange(0, 40);
  }
}
int PickInc(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: return in.ConsumeIntegral<int>();
    case 1: return in.ConsumeIntegralInRange(-3, 3);
    case 2: return 0;
    case 3: return 2;
    default: return 1;
  }
}

// A device address: mostly an element of a live block (possibly before its start or past its
// end, rarely misaligned), else null, the host area, a released block or a wild value.
Addr PickDeviceAddr(FuzzedDataProvider& in) {
  const int k = in.ConsumeIntegralInRange(0, 15);
  if (k <= 10 && !g_live.empty()) {
    const Block& b = g_live[in.ConsumeIntegralInRange<std::size_t>(0, g_live.size() - 1)];
    const long long elems = static_cast<long long>(b.size / 8);
    long long off = 8 * in.ConsumeIntegralInRange<long long>(k == 0 ? -4 : 0, elems + (k == 1 ? 4 : 0));
    if (k == 2) off += in.ConsumeIntegralInRange(1, 7);
    return b.base + static_cast<Addr>(off);
  }
  switch (k) {
    case 11: return 0;
    case 12: return reinterpret_cast<Addr>(g_host) + 8 * in.ConsumeIntegralInRange<Addr>(0, 64);
    case 13:
      if (!g_freed.empty()) return g_freed[in.ConsumeIntegralInRange<std::size_t>(0, g_freed.size() - 1)];
      return 8;
    default: return in.ConsumeIntegral<Addr>() & ~Addr{7};
  }
}

cublasHandle_t PickHandle(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 31)) {
    case 0: return nullptr;
    case 1: return reinterpret_cast<cublasHandle_t>(g_host);
    default: return g_handle;
  }
}

// A host scalar or result: mostly a good host variable, sometimes null or inside a live block.
double g_scalar[4];
double* PickHostScalar(FuzzedDataProvider& in, int slot, bool* inDevice, bool* isNull) {
  *inDevice = false;
  *isNull = false;
  const int k = in.ConsumeIntegralInRange(0, 31);
  if (k == 0) {
    *isNull = true;
    return nullptr;
  }
  if (k == 1 && !g_live.empty()) {
    const Block& b = g_live[in.ConsumeIntegralInRange<std::size_t>(0, g_live.size() - 1)];
    if (b.size >= 8) {
      *inDevice = true;
      return reinterpret_cast<double*>(b.base + 8 * in.ConsumeIntegralInRange<std::size_t>(0, b.size / 8 - 1));
    }
  }
  return &g_scalar[slot];
}

// --- memory ---

void CheckCounters() {
  std::size_t bytes = 0;
  for (const Block& b : g_live) bytes += b.size;
  if (hd::LiveBytes() != bytes) {
    Fail("LiveBytes " + std::to_string(hd::LiveBytes()) + ", expected " + std::to_string(bytes));
  }
  if (hd::LiveBlocks() != g_live.size()) Fail("LiveBlocks " + std::to_string(hd::LiveBlocks()));
}

void OpMalloc(FuzzedDataProvider& in) {
  std::size_t size;
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: size = in.ConsumeIntegral<std::size_t>(); break;
    case 1: size = in.ConsumeIntegralInRange<std::size_t>(0, kCapacity + 16); break;
    case 2: size = 0; break;
    default: size = in.ConsumeIntegralInRange<std::size_t>(1, 1024); break;
  }
  if (g_live.size() >= kMaxBlocks) return;
  g_call = "cudaMalloc(" + std::to_string(size) + ")";
  std::size_t live = 0;
  for (const Block& b : g_live) live += b.size;
  void* const sentinel = g_host + 3;
  void* p = sentinel;
  const cudaError_t e = hd::Malloc(&p, size);
  if (size == 0) {
    if (e != cudaSuccess || p != nullptr) Fail("0 bytes must succeed with a null address");
    return;
  }
  if (size > kCapacity - std::min(live, kCapacity)) {
    if (e != cudaErrorMemoryAllocation) Fail("beyond the capacity: " + std::string(CudaErrorName(e)));
    if (p != sentinel) Fail("a failed allocation wrote the caller's variable");
    return;
  }
  if (e != cudaSuccess || p == nullptr) Fail(std::string("allocation failed: ") + CudaErrorName(e));
  const Addr a = reinterpret_cast<Addr>(p);
  if (a % 8 != 0) Fail("misaligned block");
  if (TouchesLive(a, size) || Overlap(a, size, reinterpret_cast<Addr>(g_host), kHostBytes)) {
    Fail("new block overlaps live memory");
  }
  g_freed.erase(std::remove(g_freed.begin(), g_freed.end(), a), g_freed.end());
  // Fill the block with values of known bits (host memory underneath: this is the emulation).
  Block b{a, size, std::vector<unsigned char>(size)};
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const double v = NiceOrSpecial(in);
    std::memcpy(&b.shadow[i], &v, 8);
  }
  for (std::size_t i = size / 8 * 8; i < size; ++i) b.shadow[i] = 0xA5;
  std::memcpy(p, b.shadow.data(), size);
  g_live.push_back(std::move(b));
}

void OpFree(FuzzedDataProvider& in) {
  const int k = in.ConsumeIntegralInRange(0, 7);
  if (k <= 4 && !g_live.empty()) {
    const std::size_t i = in.ConsumeIntegralInRange<std::size_t>(0, g_live.size() - 1);
    const Addr a = g_live[i].base;
    g_call = "cudaFree(live block)";
    const cudaError_t e = hd::Free(reinterpret_cast<void*>(a));
    if (e != cudaSuccess) Fail(std::string("freeing a live block: ") + CudaErrorName(e));
    g_live.erase(g_live.begin() + static_cast<long>(i));
    g_freed.push_back(a);
    return;
  }
  Addr a = 0;
  if (k == 5 && !g_live.empty()) a = g_live[in.ConsumeIntegralInRange<std::size_t>(0, g_live.size() - 1)].base + 8;
  if (k == 6 && !g_freed.empty()) a = g_freed[in.ConsumeIntegralInRange<std::size_t>(0, g_freed.size() - 1)];
  if (k == 7) a = reinterpret_cast<Addr>(g_host);
  g_call = "cudaFree(" + std::to_string(k) + ")";
  const cudaError_t e = hd::Free(reinterpret_cast<void*>(a));
  const auto same = std::find_if(g_live.begin(), g_live.end(), [a](const Block& b) { return b.base == a; });
  if (same != g_live.end()) {  // the address past a block's start is the start of its neighbour
    if (e != cudaSuccess) Fail(std::string("freeing a live block: ") + CudaErrorName(e));
    g_live.erase(same);
    g_freed.push_back(a);
  } else if (a == 0) {
    if (e != cudaSuccess) Fail("cudaFree(nullptr) must succeed");
  } else if (e != cudaErrorInvalidValue) {
    Fail(std::string("freeing what is not a live block's start: ") + CudaErrorName(e));
  }
}

// --- transfers ---

void OpTransfer(FuzzedDataProvider& in, bool toDevice) {
  const int n = PickCount(in);
  int elemSize = 8;
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: elemSize = in.ConsumeIntegral<int>(); break;
    case 1: elemSize = in.ConsumeIntegralInRange(-1, 24); break;
    case 2: elemSize = 4; break;
    default: break;
  }
  const int devInc = PickInc(in);
  int hostInc = PickInc(in);
  const Addr dev = PickDeviceAddr(in);
  // The host side: the host area, null, or (arguments swapped) a live block.
  Addr host = reinterpret_cast<Addr>(g_host) + in.ConsumeIntegralInRange<Addr>(0, 64);
  const int hk = in.ConsumeIntegralInRange(0, 15);
  if (hk == 0) host = 0;
  if (hk == 1 && !g_live.empty()) host = g_live[in.ConsumeIntegralInRange<std::size_t>(0, g_live.size() - 1)].base;

  auto span = [&](int inc) -> u128 {
    if (n <= 0 || elemSize <= 0 || inc <= 0) return 0;
    return (static_cast<u128>(n - 1) * static_cast<u128>(inc) + 1) * static_cast<u128>(elemSize);
  };
  const u128 devBytes = span(devInc);
  // The host range is the caller's to get right: keep it inside the host area (or null, or a
  // live block, which the device must refuse).
  if (host != 0 && !TouchesLive(host, 1) && !InHostArea(host, span(hostInc))) {
    hostInc = 1;
    if (!InHostArea(host, span(hostInc))) return;
  }
  const u128 hostBytes = span(hostInc);
  g_call = std::string(toDevice ? "cublasSetVector" : "cublasGetVector") + Args({n, elemSize, hostInc, devInc});

  int want = CUBLAS_STATUS_SUCCESS;
  if (elemSize <= 0 || hostInc <= 0 || devInc <= 0 || n < 0) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  } else if (n == 0) {
    want = CUBLAS_STATUS_SUCCESS;
  } else if (host == 0 || !InLive(dev, devBytes) || TouchesLive(host, hostBytes)) {
    want = CUBLAS_STATUS_MAPPING_ERROR;
  }
  const cublasStatus_t got =
      toDevice ? hd::SetVector(n, elemSize, reinterpret_cast<const void*>(host), hostInc,
                               reinterpret_cast<void*>(dev), devInc)
               : hd::GetVector(n, elemSize, reinterpret_cast<const void*>(dev), devInc,
                               reinterpret_cast<void*>(host), hostInc);
  ExpectStatus(got, want);
  if (want == CUBLAS_STATUS_SUCCESS && n > 0) {
    const Addr src = toDevice ? host : dev, dst = toDevice ? dev : host;
    const int srcInc = toDevice ? hostInc : devInc, dstInc = toDevice ? devInc : hostInc;
    for (int i = 0; i < n; ++i) {
      const Addr s = src + static_cast<Addr>(static_cast<long long>(i) * srcInc * elemSize);
      const Addr d = dst + static_cast<Addr>(static_cast<long long>(i) * dstInc * elemSize);
      for (int k = 0; k < elemSize; ++k) *ShadowAt(d + k) = *ShadowAt(s + k);
    }
  }
  CheckUntouched();
}

// --- routines ---

struct RoutineArgs {
  cublasHandle_t h;
  bool handleOk;
};

RoutineArgs PickRoutineArgs(FuzzedDataProvider& in) {
  RoutineArgs r;
  r.h = PickHandle(in);
  r.handleOk = r.h == g_handle;
  return r;
}

// A vector of n elements. A zero increment makes any n fit one element: beyond 65536 elements
// it becomes 1 (and the extent leaves the block), so that no call runs for minutes.
Vec PickVec(FuzzedDataProvider& in, int n) {
  Vec v{PickDeviceAddr(in), n, PickInc(in)};
  if (n > 65536 && v.inc == 0) v.inc = 1;
  return v;
}

void OpNrm2Dot(FuzzedDataProvider& in, bool dot) {
  const RoutineArgs r = PickRoutineArgs(in);
  const int n = PickCount(in);
  const Vec x = PickVec(in, n);
  const Vec y = dot ? PickVec(in, n) : Vec{0, 0, 1};
  bool resInDevice, resNull;
  double* result = PickHostScalar(in, 0, &resInDevice, &resNull);
  if (!resNull && !resInDevice) *result = -12345.0;
  g_call = std::string(dot ? "cublasDdot" : "cublasDnrm2") + Args({n, x.inc, y.inc, resNull, resInDevice});

  int want = CUBLAS_STATUS_SUCCESS;
  bool quick = false;
  if (!r.handleOk) {
    want = CUBLAS_STATUS_NOT_INITIALIZED;
  } else if (resNull) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  } else if (resInDevice) {
    want = CUBLAS_STATUS_EXECUTION_FAILED;
  } else if (n <= 0 || (!dot && x.inc <= 0)) {
    quick = true;
  } else if (!x.Valid() || (dot && !y.Valid())) {
    want = CUBLAS_STATUS_EXECUTION_FAILED;
  }
  const cublasStatus_t got = dot ? hd::Ddot(r.h, n, reinterpret_cast<const double*>(x.p), x.inc,
                                            reinterpret_cast<const double*>(y.p), y.inc, result)
                                 : hd::Dnrm2(r.h, n, reinterpret_cast<const double*>(x.p), x.inc, result);
  ExpectStatus(got, want);
  if (want == CUBLAS_STATUS_SUCCESS) {
    if (quick) {
      if (*result != 0.0) Fail("quick return must give 0");
    } else {
      long double ref = 0, bound = 0;
      for (int i = 0; i < n; ++i) {
        const long double a = ShadowDouble(x.At(i));
        const long double t = dot ? a * static_cast<long double>(ShadowDouble(y.At(i))) : a * a;
        ref += t;
        bound += std::fabs(t);
      }
      if (dot) {
        CheckValue("Ddot", *result, ref, bound, Tol(n, bound));
      } else {
        // ||x|| from the sum of squares in long double, which neither overflows nor underflows here
        const long double nrm = std::sqrt(ref);
        CheckValue("Dnrm2", *result, nrm, nrm, Tol(n, nrm));
      }
    }
  }
  CheckUntouched();
}

void OpScal(FuzzedDataProvider& in) {
  const RoutineArgs r = PickRoutineArgs(in);
  const int n = PickCount(in);
  const Vec x = PickVec(in, n);
  bool alphaInDevice, alphaNull;
  double* alpha = PickHostScalar(in, 1, &alphaInDevice, &alphaNull);
  if (!alphaNull && !alphaInDevice) *alpha = NiceOrSpecial(in);
  g_call = "cublasDscal" + Args({n, x.inc, alphaNull, alphaInDevice});
  int want = CUBLAS_STATUS_SUCCESS;
  bool quick = false;
  if (!r.handleOk) {
    want = CUBLAS_STATUS_NOT_INITIALIZED;
  } else if (alphaNull) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  } else if (n <= 0 || x.inc <= 0) {
    quick = true;
  } else if (alphaInDevice || !x.Valid()) {
    want = CUBLAS_STATUS_EXECUTION_FAILED;
  }
  ExpectStatus(hd::Dscal(r.h, n, alpha, reinterpret_cast<double*>(x.p), x.inc), want);
  if (want == CUBLAS_STATUS_SUCCESS && !quick) {
    for (int i = 0; i < n; ++i) {
      const Addr p = x.At(i);
      const double old = ShadowDouble(p), got = ActualDouble(p), ref = old * *alpha;
      // One rounded product; with alpha = 0 a non-finite element may become 0 (as BLAS
      // libraries do) or NaN (as the product gives).
      const bool ok = std::memcmp(&got, &ref, 8) == 0 || got == ref || (std::isnan(got) && std::isnan(ref)) ||
                      (*alpha == 0.0 && got == 0.0);
      if (!ok) Fail("Dscal element " + std::to_string(i));
      AcceptActual(p, 8);
    }
  }
  CheckUntouched();
}

void OpAxpyCopy(FuzzedDataProvider& in, bool axpy) {
  const RoutineArgs r = PickRoutineArgs(in);
  const int n = PickCount(in);
  const Vec x = PickVec(in, n);
  const Vec y = PickVec(in, n);
  bool alphaInDevice = false, alphaNull = false;
  double* alpha = axpy ? PickHostScalar(in, 1, &alphaInDevice, &alphaNull) : nullptr;
  if (axpy && !alphaNull && !alphaInDevice) *alpha = in.ConsumeBool() ? 0.0 : NiceOrSpecial(in);
  g_call = std::string(axpy ? "cublasDaxpy" : "cublasDcopy") + Args({n, x.inc, y.inc, alphaNull, alphaInDevice});
  const bool alphaZero = axpy && !alphaNull && !alphaInDevice && *alpha == 0.0;

  int want = CUBLAS_STATUS_SUCCESS;
  bool either = false;  // success or EXECUTION_FAILED
  bool quick = false;
  if (!r.handleOk) {
    want = CUBLAS_STATUS_NOT_INITIALIZED;
  } else if (axpy && alphaNull) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  } else if (n <= 0) {
    quick = true;
  } else if (alphaInDevice) {
    want = CUBLAS_STATUS_EXECUTION_FAILED;
  } else if (!x.Valid() || !y.Valid()) {
    if (alphaZero) {
      either = true;  // with alpha = 0 the update reads and writes nothing
    } else {
      want = CUBLAS_STATUS_EXECUTION_FAILED;
    }
  } else if (alphaZero) {
    quick = true;
  }
  const cublasStatus_t got =
      axpy ? hd::Daxpy(r.h, n, alpha, reinterpret_cast<const double*>(x.p), x.inc, reinterpret_cast<double*>(y.p),
                       y.inc)
           : hd::Dcopy(r.h, n, reinterpret_cast<const double*>(x.p), x.inc, reinterpret_cast<double*>(y.p), y.inc);
  if (either) {
    if (got != CUBLAS_STATUS_SUCCESS && got != CUBLAS_STATUS_EXECUTION_FAILED) ExpectStatus(got, want);
  } else {
    ExpectStatus(got, want);
  }
  if (want == CUBLAS_STATUS_SUCCESS && !quick && !either) {
    // Overlapping operands or a zero output increment leave the result to the implementation's
    // order of work: only the extent is checked then.
    const bool ordered = y.inc != 0 && !Overlap(x.p, x.Bytes(), y.p, y.Bytes());
    for (int i = 0; i < n; ++i) {
      const Addr p = y.At(i);
      if (ordered) {
        const double xi = ShadowDouble(x.At(i)), yi = ShadowDouble(p), g = ActualDouble(p);
        if (axpy) {
          const long double ref = static_cast<long double>(yi) + static_cast<long double>(*alpha) * xi;
          const long double bound = std::fabs(static_cast<long double>(yi)) + std::fabs(static_cast<long double>(*alpha) * xi);
          CheckValue("Daxpy", g, ref, bound, Tol(1, bound));
        } else if (std::memcmp(&g, &xi, 8) != 0) {
          Fail("Dcopy element " + std::to_string(i));
        }
      }
    }
    for (int i = 0; i < n; ++i) AcceptActual(y.At(i), 8);
  }
  CheckUntouched();
}

// base + off, kept inside the int range.
int NearBy(int base, int off) {
  return static_cast<int>(std::clamp<long long>(static_cast<long long>(base) + off, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

int PickCode(FuzzedDataProvider& in, int valid) {
  return in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<int>() : in.ConsumeIntegralInRange(0, valid - 1);
}

void OpGemv(FuzzedDataProvider& in) {
  const RoutineArgs r = PickRoutineArgs(in);
  const int trans = PickCode(in, 3);
  const int m = in.ConsumeIntegralInRange(0, 3) == 0 ? PickCount(in) : in.ConsumeIntegralInRange(0, 12);
  const int n = in.ConsumeIntegralInRange(0, 3) == 0 ? PickCount(in) : in.ConsumeIntegralInRange(0, 12);
  int lda = std::max(1, m);
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: lda = in.ConsumeIntegral<int>(); break;
    case 1: lda = NearBy(m, in.ConsumeIntegralInRange(-2, 3)); break;
    default: break;
  }
  const bool t = trans == CUBLAS_OP_T || trans == CUBLAS_OP_C;
  const Addr A = PickDeviceAddr(in);
  const Vec x = PickVec(in, t ? m : n);
  const Vec y = PickVec(in, t ? n : m);
  bool aDev, aNull, bDev, bNull;
  double* alpha = PickHostScalar(in, 1, &aDev, &aNull);
  double* beta = PickHostScalar(in, 2, &bDev, &bNull);
  if (!aNull && !aDev) *alpha = in.ConsumeIntegralInRange(0, 3) == 0 ? 0.0 : NiceOrSpecial(in);
  if (!bNull && !bDev) {
    const int k = in.ConsumeIntegralInRange(0, 3);
    *beta = k == 0 ? 0.0 : k == 1 ? 1.0 : NiceOrSpecial(in);
  }
  g_call = "cublasDgemv" + Args({trans, m, n, lda, x.inc, y.inc, aNull, aDev, bNull, bDev});

  const u128 aBytes = (m > 0 && n > 0 && lda > 0)
                          ? (static_cast<u128>(n - 1) * static_cast<u128>(lda) + static_cast<u128>(m)) * 8
                          : 0;
  const bool aValid = aBytes == 0 || (A % 8 == 0 && InLive(A, aBytes));
  int want = CUBLAS_STATUS_SUCCESS;
  bool either = false, quick = false;
  if (!r.handleOk) {
    want = CUBLAS_STATUS_NOT_INITIALIZED;
  } else if (trans < 0 || trans > 2 || m < 0 || n < 0 || lda < std::max(1, m) || x.inc == 0 || y.inc == 0 ||
             aNull || bNull) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  } else if (m == 0 || n == 0) {
    quick = true;
  } else if (aDev || bDev) {
    want = CUBLAS_STATUS_EXECUTION_FAILED;
  } else {
    const bool alphaZero = *alpha == 0.0, keep = alphaZero && *beta == 1.0;
    const bool needed = y.Valid() && (alphaZero || (aValid && x.Valid()));
    const bool all = y.Valid() && aValid && x.Valid();
    if (!needed && !keep) {
      want = CUBLAS_STATUS_EXECUTION_FAILED;
    } else if (!all) {
      either = true;  // operands that alpha = 0 (and beta = 1) leave unread
    } else if (keep) {
      quick = true;
    }
  }
  const cublasStatus_t got = hd::Dgemv(r.h, static_cast<cublasOperation_t>(trans), m, n, alpha,
                                       reinterpret_cast<const double*>(A), lda, reinterpret_cast<const double*>(x.p),
                                       x.inc, beta, reinterpret_cast<double*>(y.p), y.inc);
  if (either) {
    if (got != CUBLAS_STATUS_SUCCESS) ExpectStatus(got, CUBLAS_STATUS_EXECUTION_FAILED, "or success");
  } else {
    ExpectStatus(got, want);
  }
  const bool ran = got == CUBLAS_STATUS_SUCCESS && !quick && want == CUBLAS_STATUS_SUCCESS;
  if (ran) {
    const int leny = t ? n : m, lenx = t ? m : n;
    const bool alphaZero = *alpha == 0.0;
    const bool ordered = !Overlap(y.p, y.Bytes(), A, aBytes) && !Overlap(y.p, y.Bytes(), x.p, x.Bytes());
    if ((ordered || alphaZero) && y.inc != 0) {
      for (int i = 0; i < leny; ++i) {
        // y_i = beta*y_i + alpha * sum_j op(A)_ij x_j; with beta = 0 the old y_i is not read
        const double yi = ShadowDouble(y.At(i));
        long double ref = *beta == 0.0 ? 0.0L : static_cast<long double>(*beta) * yi;
        long double bound = std::fabs(ref);
        // The BLAS may apply alpha to x or to A before the product: a partial product beyond the
        // double range leaves the result unspecified even where alpha*a*x itself is small
        // (alpha*x = -inf times a = 0 gives NaN).
        bool partialOverflow = false;
        if (!alphaZero) {
          for (int j = 0; j < lenx; ++j) {
            const Addr e = t ? A + 8 * (static_cast<Addr>(i) * static_cast<Addr>(lda) + static_cast<Addr>(j))
                             : A + 8 * (static_cast<Addr>(j) * static_cast<Addr>(lda) + static_cast<Addr>(i));
            const long double a = ShadowDouble(e), xj = ShadowDouble(x.At(j));
            const long double term = static_cast<long double>(*alpha) * a * xj;
            ref += term;
            bound += std::fabs(term);
            for (long double partial : {static_cast<long double>(*alpha) * a, static_cast<long double>(*alpha) * xj, a * xj}) {
              if (std::fabs(partial) > std::numeric_limits<double>::max()) partialOverflow = true;
            }
          }
        }
        if (partialOverflow && std::isfinite(bound)) bound = std::numeric_limits<long double>::max();
        CheckValue(("Dgemv element " + std::to_string(i)).c_str(), ActualDouble(y.At(i)), ref, bound,
                   Tol(lenx + 1, bound));
      }
    }
    for (int i = 0; i < leny; ++i) AcceptActual(y.At(i), 8);
  }
  CheckUntouched();
}

// A leading dimension for a matrix of `rows` stored rows: mostly the smallest valid one.
int PickLd(FuzzedDataProvider& in, int rows) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return in.ConsumeIntegral<int>();
    case 1: return NearBy(std::max(1, rows), in.ConsumeIntegralInRange(-2, 3));
    default: return std::max(1, rows);
  }
}

// Bytes spanned by a rows x cols matrix with leading dimension ld (0 when it is empty).
u128 MatrixBytes(int rows, int cols, int ld) {
  if (rows <= 0 || cols <= 0 || ld <= 0) return 0;
  return (static_cast<u128>(cols - 1) * static_cast<u128>(ld) + static_cast<u128>(rows)) * 8;
}

void OpGemm(FuzzedDataProvider& in) {
  const RoutineArgs r = PickRoutineArgs(in);
  const int ta = PickCode(in, 3), tb = PickCode(in, 3);
  const auto dim = [&in] { return in.ConsumeIntegralInRange(0, 3) == 0 ? PickCount(in) : in.ConsumeIntegralInRange(0, 12); };
  const int m = dim(), n = dim(), k = dim();
  const bool tA = ta == CUBLAS_OP_T || ta == CUBLAS_OP_C, tB = tb == CUBLAS_OP_T || tb == CUBLAS_OP_C;
  // A is stored rowsA x colsA, B rowsB x colsB
  const int rowsA = tA ? k : m, colsA = tA ? m : k, rowsB = tB ? n : k, colsB = tB ? k : n;
  const int lda = PickLd(in, rowsA), ldb = PickLd(in, rowsB), ldc = PickLd(in, m);
  const Addr A = PickDeviceAddr(in), B = PickDeviceAddr(in), C = PickDeviceAddr(in);
  bool aDev, aNull, bDev, bNull;
  double* alpha = PickHostScalar(in, 1, &aDev, &aNull);
  double* beta = PickHostScalar(in, 2, &bDev, &bNull);
  if (!aNull && !aDev) *alpha = in.ConsumeIntegralInRange(0, 3) == 0 ? 0.0 : NiceOrSpecial(in);
  if (!bNull && !bDev) {
    const int c = in.ConsumeIntegralInRange(0, 3);
    *beta = c == 0 ? 0.0 : c == 1 ? 1.0 : NiceOrSpecial(in);
  }
  g_call = "cublasDgemm" + Args({ta, tb, m, n, k, lda, ldb, ldc, aNull, aDev, bNull, bDev});

  const u128 aBytes = MatrixBytes(rowsA, colsA, lda), bBytes = MatrixBytes(rowsB, colsB, ldb);
  const u128 cBytes = MatrixBytes(m, n, ldc);
  const auto valid = [](Addr p, u128 bytes) { return bytes == 0 || (p % 8 == 0 && InLive(p, bytes)); };
  int want = CUBLAS_STATUS_SUCCESS;
  bool quick = false;
  if (!r.handleOk) {
    want = CUBLAS_STATUS_NOT_INITIALIZED;
  } else if (ta < 0 || ta > 2 || tb < 0 || tb > 2 || m < 0 || n < 0 || k < 0 || lda < std::max(1, rowsA) ||
             ldb < std::max(1, rowsB) || ldc < std::max(1, m) || aNull || bNull) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  } else if (m == 0 || n == 0) {
    quick = true;
  } else if (aDev || bDev || !valid(C, cBytes) || (k > 0 && (!valid(A, aBytes) || !valid(B, bBytes)))) {
    // op(A) and op(B) are empty for k = 0: their addresses are not checked then
    want = CUBLAS_STATUS_EXECUTION_FAILED;
  } else if (k > 0 && (Overlap(C, cBytes, A, aBytes) || Overlap(C, cBytes, B, bBytes))) {
    want = CUBLAS_STATUS_INVALID_VALUE;  // C written while A or B is read
  } else if ((*alpha == 0.0 || k == 0) && *beta == 1.0) {
    quick = true;
  }
  const cublasStatus_t got =
      hd::Dgemm(r.h, static_cast<cublasOperation_t>(ta), static_cast<cublasOperation_t>(tb), m, n, k, alpha,
                reinterpret_cast<const double*>(A), lda, reinterpret_cast<const double*>(B), ldb, beta,
                reinterpret_cast<double*>(C), ldc);
  ExpectStatus(got, want);
  if (want == CUBLAS_STATUS_SUCCESS && !quick) {
    const bool product = *alpha != 0.0 && k > 0;
    const auto at = [](Addr base, int i, int j, int ld) {
      return base + 8 * (static_cast<Addr>(j) * static_cast<Addr>(ld) + static_cast<Addr>(i));
    };
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < m; ++i) {
        // C_ij = beta*C_ij + alpha * sum_l op(A)_il op(B)_lj, in long double; with beta = 0 the
        // old C_ij is not read, with alpha = 0 or k = 0 no product is formed
        const Addr e = at(C, i, j, ldc);
        long double ref = *beta == 0.0 ? 0.0L : static_cast<long double>(*beta) * ShadowDouble(e);
        long double bound = std::fabs(ref);
        bool partialOverflow = false;
        if (product) {
          for (int l = 0; l < k; ++l) {
            const long double a = ShadowDouble(tA ? at(A, l, i, lda) : at(A, i, l, lda));
            const long double b = ShadowDouble(tB ? at(B, j, l, ldb) : at(B, l, j, ldb));
            const long double term = static_cast<long double>(*alpha) * a * b;
            ref += term;
            bound += std::fabs(term);
            // the BLAS may apply alpha to either factor first (see OpGemv)
            for (long double partial : {static_cast<long double>(*alpha) * a, static_cast<long double>(*alpha) * b, a * b}) {
              if (std::fabs(partial) > std::numeric_limits<double>::max()) partialOverflow = true;
            }
          }
        }
        if (partialOverflow && std::isfinite(bound)) bound = std::numeric_limits<long double>::max();
        CheckValue(("Dgemm element (" + std::to_string(i) + ", " + std::to_string(j) + ")").c_str(),
                   ActualDouble(e), ref, bound, Tol(k + 1, bound));
      }
    }
    for (int j = 0; j < n; ++j) AcceptActual(at(C, 0, j, ldc), 8 * static_cast<std::size_t>(m));
  }
  CheckUntouched();
}

void OpTrsv(FuzzedDataProvider& in) {
  const RoutineArgs r = PickRoutineArgs(in);
  const int uplo = PickCode(in, 2), trans = PickCode(in, 3), diag = PickCode(in, 2);
  const int n = in.ConsumeIntegralInRange(0, 3) == 0 ? PickCount(in) : in.ConsumeIntegralInRange(0, 12);
  int lda = std::max(1, n);
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: lda = in.ConsumeIntegral<int>(); break;
    case 1: lda = NearBy(n, in.ConsumeIntegralInRange(-2, 3)); break;
    default: break;
  }
  const Addr A = PickDeviceAddr(in);
  const Vec x = PickVec(in, n);
  g_call = "cublasDtrsv" + Args({uplo, trans, diag, n, lda, x.inc});
  const u128 aBytes =
      (n > 0 && lda > 0) ? (static_cast<u128>(n - 1) * static_cast<u128>(lda) + static_cast<u128>(n)) * 8 : 0;
  int want = CUBLAS_STATUS_SUCCESS;
  bool quick = false;
  if (!r.handleOk) {
    want = CUBLAS_STATUS_NOT_INITIALIZED;
  } else if (uplo < 0 || uplo > 1 || trans < 0 || trans > 2 || diag < 0 || diag > 1 || n < 0 ||
             lda < std::max(1, n) || x.inc == 0) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  } else if (n == 0) {
    quick = true;
  } else if (A % 8 != 0 || !InLive(A, aBytes) || !x.Valid()) {
    want = CUBLAS_STATUS_EXECUTION_FAILED;
  }
  ExpectStatus(hd::Dtrsv(r.h, static_cast<cublasFillMode_t>(uplo), static_cast<cublasOperation_t>(trans),
                         static_cast<cublasDiagType_t>(diag), n, reinterpret_cast<const double*>(A), lda,
                         reinterpret_cast<double*>(x.p), x.inc),
               want);
  if (want == CUBLAS_STATUS_SUCCESS && !quick) {
    // Backward check: op(T) * x_new = x_old within the rounding a triangular solve may make.
    if (!Overlap(x.p, x.Bytes(), A, aBytes)) {
      const bool upper = uplo == CUBLAS_FILL_MODE_UPPER, t = trans != CUBLAS_OP_N, unit = diag == CUBLAS_DIAG_UNIT;
      auto T = [&](int i, int j) -> long double {  // op(T)(i, j)
        const int r0 = t ? j : i, c0 = t ? i : j;
        if (r0 == c0 && unit) return 1.0L;
        if (upper ? r0 > c0 : r0 < c0) return 0.0L;
        return ShadowDouble(A + 8 * (static_cast<Addr>(c0) * static_cast<Addr>(lda) + static_cast<Addr>(r0)));
      };
      // Each x_j is a double, so besides its relative rounding it carries an absolute one of up
      // to the smallest subnormal where it underflows (1e-300 / -7e307 is -0): row i's residual
      // may be off by that much times |op(T)(i, j)|, which the relative bound alone misses.
      constexpr long double kUnderflow = std::numeric_limits<double>::denorm_min();
      for (int i = 0; i < n; ++i) {
        long double s = -static_cast<long double>(ShadowDouble(x.At(i))), bound = std::fabs(s), rowSum = 0;
        bool finite = std::isfinite(s);
        for (int j = 0; j < n; ++j) {
          const long double a = T(i, j), xj = ActualDouble(x.At(j));
          const long double term = a * xj;
          finite = finite && std::isfinite(a) && std::isfinite(xj);
          s += term;
          bound += std::fabs(term);
          rowSum += std::fabs(a);
        }
        if (finite && bound <= std::numeric_limits<double>::max()) {
          const long double tol = Tol(n, bound) + 2.0L * (n + 2) * kUnderflow * rowSum;
          if (!(std::fabs(s) <= tol)) Fail("Dtrsv: residual of row " + std::to_string(i));
        }
      }
    }
    for (int i = 0; i < n; ++i) AcceptActual(x.At(i), 8);
  }
  CheckUntouched();
}

// C = diag(x)*A (side left) or A*diag(x) (side right), A and C m x n: each element of C is one
// rounded product X(k)*A(i, j), so it is checked bit for bit. C may be A itself with the same
// leading dimension (in place); any other overlap of C with A or x is refused.
void OpDgmm(FuzzedDataProvider& in) {
  const RoutineArgs r = PickRoutineArgs(in);
  const int mode = PickCode(in, 2);
  const int m = in.ConsumeIntegralInRange(0, 3) == 0 ? PickCount(in) : in.ConsumeIntegralInRange(0, 12);
  const int n = in.ConsumeIntegralInRange(0, 3) == 0 ? PickCount(in) : in.ConsumeIntegralInRange(0, 12);
  const auto pickLd = [&] {
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0: return in.ConsumeIntegral<int>();
      case 1: return NearBy(m, in.ConsumeIntegralInRange(-2, 3));
      default: return std::max(1, m);
    }
  };
  const int lda = pickLd();
  const Addr A = PickDeviceAddr(in);
  const bool left = mode == CUBLAS_SIDE_LEFT;
  const Vec x = PickVec(in, left ? m : n);
  // C: mostly a place of its own, now and then A itself (in place when the leading dimensions agree)
  const bool inPlace = in.ConsumeIntegralInRange(0, 3) == 3;
  const int ldc = inPlace && in.ConsumeBool() ? lda : pickLd();
  const Addr C = inPlace ? A : PickDeviceAddr(in);
  g_call = "cublasDdgmm" + Args({mode, m, n, lda, x.inc, ldc, inPlace});

  const auto span = [&](int ld) -> u128 {
    return m > 0 && n > 0 && ld > 0 ? (static_cast<u128>(n - 1) * static_cast<u128>(ld) + static_cast<u128>(m)) * 8 : 0;
  };
  const u128 aBytes = span(lda), cBytes = span(ldc);
  int want = CUBLAS_STATUS_SUCCESS;
  bool quick = false;
  if (!r.handleOk) {
    want = CUBLAS_STATUS_NOT_INITIALIZED;
  } else if ((mode != CUBLAS_SIDE_LEFT && mode != CUBLAS_SIDE_RIGHT) || m < 0 || n < 0 || lda < std::max(1, m) ||
             ldc < std::max(1, m)) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  } else if (m == 0 || n == 0) {
    quick = true;
  } else if (A % 8 != 0 || !InLive(A, aBytes) || !x.Valid() || C % 8 != 0 || !InLive(C, cBytes)) {
    want = CUBLAS_STATUS_EXECUTION_FAILED;
  } else if ((!(C == A && lda == ldc) && Overlap(C, cBytes, A, aBytes)) || Overlap(C, cBytes, x.p, x.Bytes())) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  }
  ExpectStatus(hd::Ddgmm(r.h, static_cast<cublasSideMode_t>(mode), m, n, reinterpret_cast<const double*>(A), lda,
                         reinterpret_cast<const double*>(x.p), x.inc, reinterpret_cast<double*>(C), ldc),
               want);
  if (want == CUBLAS_STATUS_SUCCESS && !quick) {
    // Every reference from the shadow (A as it was, in place too), then C's elements accepted.
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < m; ++i) {
        const Addr e = static_cast<Addr>(j) * static_cast<Addr>(lda) + static_cast<Addr>(i);
        const double ref = ShadowDouble(x.At(left ? i : j)) * ShadowDouble(A + 8 * e);
        const double got =
            ActualDouble(C + 8 * (static_cast<Addr>(j) * static_cast<Addr>(ldc) + static_cast<Addr>(i)));
        if (std::memcmp(&got, &ref, 8) != 0 && !(std::isnan(got) && std::isnan(ref))) {
          Fail("Ddgmm element (" + std::to_string(i) + ", " + std::to_string(j) + ")");
        }
      }
    }
    for (int j = 0; j < n; ++j) {
      AcceptActual(C + 8 * static_cast<Addr>(j) * static_cast<Addr>(ldc), static_cast<std::size_t>(m) * 8);
    }
  }
  CheckUntouched();
}

// The handle's life: destroyed, a routine called with it is refused (not initialised), so is a
// second destruction and a creation into null; created again, it serves as before.
void OpHandle(FuzzedDataProvider& in) {
  g_call = "cublasDestroy";
  ExpectStatus(hd::Destroy(g_handle), CUBLAS_STATUS_SUCCESS);
  double result = 7.0;
  g_call = "cublasDnrm2(destroyed handle)";
  ExpectStatus(hd::Dnrm2(g_handle, 1, reinterpret_cast<const double*>(g_host), 1, &result),
               CUBLAS_STATUS_NOT_INITIALIZED);
  if (result != 7.0) Fail("a refused call wrote its result");
  if (in.ConsumeBool()) {
    g_call = "cublasDestroy(twice)";
    ExpectStatus(hd::Destroy(g_handle), CUBLAS_STATUS_NOT_INITIALIZED);
  }
  g_call = "cublasCreate";
  ExpectStatus(hd::Create(nullptr), CUBLAS_STATUS_INVALID_VALUE);
  cublasHandle_t h = nullptr;
  ExpectStatus(hd::Create(&h), CUBLAS_STATUS_SUCCESS);
  if (h == nullptr) Fail("a null handle");
  g_handle = h;
  CheckUntouched();
}

#ifdef GG_FUZZ_COMPLEX
// --- the double-complex routines ---
//
// The same model for cuDoubleComplex arrays: 16 bytes an element, aligned to 16 (an address 8 bytes
// off is refused like one outside the block); values are the block's doubles read in pairs; the
// references are long-double complex. Where an operand is not finite the parts of a complex
// product depend on how it is formed (a library may skip the terms of a zero imaginary part), so
// only the extent of what was written is checked then.

using LZ = std::complex<long double>;

struct ZVec {
  Addr p;
  int n;
  int inc;
  u128 Bytes() const {
    if (n <= 0) return 0;
    const u128 stride = static_cast<u128>(inc < 0 ? -static_cast<long long>(inc) : inc);
    return (static_cast<u128>(n - 1) * stride + 1) * 16;
  }
  Addr At(int i) const {
    const long long stride = inc < 0 ? -static_cast<long long>(inc) : inc;
    const long long k = inc < 0 ? n - 1 - i : i;
    return p + static_cast<Addr>(k * stride * 16);
  }
  bool Valid() const { return n <= 0 || (p % 16 == 0 && InLive(p, Bytes())); }
};

LZ ShadowZ(Addr p) { return {ShadowDouble(p), ShadowDouble(p + 8)}; }
LZ ActualZ(Addr p) { return {ActualDouble(p), ActualDouble(p + 8)}; }
bool FiniteZ(LZ v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }
// |re| + |im|: what one part of a complex product can collect from each factor.
long double Mag(LZ v) { return std::fabs(v.real()) + std::fabs(v.imag()); }

// got against ref, part by part, within the rounding of `terms` terms of magnitude up to bound;
// nothing is checked when the bound is not finite or beyond the double range (see above).
void CheckZ(const std::string& what, LZ got, LZ ref, long double bound, int terms) {
  if (!std::isfinite(bound) || bound > std::numeric_limits<double>::max()) return;
  CheckValue((what + " (real part)").c_str(), static_cast<double>(got.real()), ref.real(), bound, Tol(terms, bound));
  CheckValue((what + " (imaginary part)").c_str(), static_cast<double>(got.imag()), ref.imag(), bound,
             Tol(terms, bound));
}

// A complex device address: mostly an element of a live block at a multiple of 16 bytes (possibly
// before its start or past its end, now and then 8 bytes off), else as PickDeviceAddr makes them.
Addr PickZAddr(FuzzedDataProvider& in) {
  const int k = in.ConsumeIntegralInRange(0, 15);
  if (k <= 10 && !g_live.empty()) {
    const Block& b = g_live[in.ConsumeIntegralInRange<std::size_t>(0, g_live.size() - 1)];
    const long long elems = static_cast<long long>(b.size / 16);
    long long off = 16 * in.ConsumeIntegralInRange<long long>(k == 0 ? -2 : 0, elems + (k == 1 ? 2 : 0));
    if (k == 2) off += 8;
    return b.base + static_cast<Addr>(off);
  }
  return PickDeviceAddr(in);
}

ZVec PickZVec(FuzzedDataProvider& in, int n) {
  ZVec v{PickZAddr(in), n, PickInc(in)};
  if (n > 65536 && v.inc == 0) v.inc = 1;
  return v;
}

// A complex host scalar or result: mostly a good host variable, sometimes null or inside a live
// block (8 bytes from anywhere in it: it overlaps device memory either way).
cuDoubleComplex g_zscalar[4];
cuDoubleComplex* PickHostZ(FuzzedDataProvider& in, int slot, bool* inDevice, bool* isNull) {
  bool dev = false, null = false;
  double* p = PickHostScalar(in, 0, &dev, &null);
  *inDevice = dev;
  *isNull = null;
  if (null) return nullptr;
  if (dev) return reinterpret_cast<cuDoubleComplex*>(p);
  return &g_zscalar[slot];
}

cuDoubleComplex NiceZ(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return {0.0, 0.0};
    case 1: return {NiceOrSpecial(in), 0.0};
    case 2: return {0.0, NiceOrSpecial(in)};
    default: return {NiceOrSpecial(in), NiceOrSpecial(in)};
  }
}
LZ L(cuDoubleComplex v) { return {v.x, v.y}; }

void OpZNrm2Dot(FuzzedDataProvider& in, bool dot) {
  const RoutineArgs r = PickRoutineArgs(in);
  const int n = PickCount(in);
  const ZVec x = PickZVec(in, n);
  const ZVec y = dot ? PickZVec(in, n) : ZVec{0, 0, 1};
  bool resInDevice = false, resNull = false;
  double* nrm = nullptr;
  cuDoubleComplex* zres = nullptr;
  if (dot) {
    zres = PickHostZ(in, 0, &resInDevice, &resNull);
    if (!resNull && !resInDevice) *zres = {-12345.0, 54321.0};
  } else {
    nrm = PickHostScalar(in, 0, &resInDevice, &resNull);
    if (!resNull && !resInDevice) *nrm = -12345.0;
  }
  g_call = std::string(dot ? "cublasZdotc" : "cublasDznrm2") + Args({n, x.inc, y.inc, resNull, resInDevice});
  int want = CUBLAS_STATUS_SUCCESS;
  bool quick = false;
  if (!r.handleOk) {
    want = CUBLAS_STATUS_NOT_INITIALIZED;
  } else if (resNull) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  } else if (resInDevice) {
    want = CUBLAS_STATUS_EXECUTION_FAILED;
  } else if (n <= 0 || (!dot && x.inc <= 0)) {
    quick = true;
  } else if (!x.Valid() || (dot && !y.Valid())) {
    want = CUBLAS_STATUS_EXECUTION_FAILED;
  }
  const auto* xp = reinterpret_cast<const cuDoubleComplex*>(x.p);
  const cublasStatus_t got = dot ? hd::Zdotc(r.h, n, xp, x.inc, reinterpret_cast<const cuDoubleComplex*>(y.p), y.inc,
                                             zres)
                                 : hd::Dznrm2(r.h, n, xp, x.inc, nrm);
  ExpectStatus(got, want);
  if (want == CUBLAS_STATUS_SUCCESS) {
    if (quick) {
      if (dot ? (zres->x != 0.0 || zres->y != 0.0) : *nrm != 0.0) Fail("quick return must give 0");
    } else if (dot) {
      // sum conj(x_i) y_i
      LZ ref = 0;
      long double bound = 0;
      for (int i = 0; i < n; ++i) {
        const LZ a = ShadowZ(x.At(i)), b = ShadowZ(y.At(i));
        ref += std::conj(a) * b;
        bound += Mag(a) * Mag(b);
      }
      CheckZ("Zdotc", L(*zres), ref, bound, 2 * n);
    } else {
      // sqrt(sum |x_i|^2) in long double, which neither overflows nor underflows here
      long double sq = 0;
      bool finite = true;
      for (int i = 0; i < n; ++i) {
        const LZ a = ShadowZ(x.At(i));
        finite = finite && FiniteZ(a);
        sq += std::norm(a);
      }
      if (!finite) {
        if (std::isfinite(*nrm)) Fail("Dznrm2: finite norm of a non-finite vector");
      } else {
        const long double ref = std::sqrt(sq);
        CheckValue("Dznrm2", *nrm, ref, ref, Tol(2 * n, ref));
      }
    }
  }
  CheckUntouched();
}

void OpZScal(FuzzedDataProvider& in, bool real) {
  const RoutineArgs r = PickRoutineArgs(in);
  const int n = PickCount(in);
  const ZVec x = PickZVec(in, n);
  bool alphaInDevice = false, alphaNull = false;
  double* dalpha = nullptr;
  cuDoubleComplex* zalpha = nullptr;
  if (real) {
    dalpha = PickHostScalar(in, 1, &alphaInDevice, &alphaNull);
    if (!alphaNull && !alphaInDevice) *dalpha = NiceOrSpecial(in);
  } else {
    zalpha = PickHostZ(in, 1, &alphaInDevice, &alphaNull);
    if (!alphaNull && !alphaInDevice) *zalpha = NiceZ(in);
  }
  g_call = std::string(real ? "cublasZdscal" : "cublasZscal") + Args({n, x.inc, alphaNull, alphaInDevice});
  int want = CUBLAS_STATUS_SUCCESS;
  bool quick = false;
  if (!r.handleOk) {
    want = CUBLAS_STATUS_NOT_INITIALIZED;
  } else if (alphaNull) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  } else if (n <= 0 || x.inc <= 0) {
    quick = true;
  } else if (alphaInDevice || !x.Valid()) {
    want = CUBLAS_STATUS_EXECUTION_FAILED;
  }
  auto* xp = reinterpret_cast<cuDoubleComplex*>(x.p);
  ExpectStatus(real ? hd::Zdscal(r.h, n, dalpha, xp, x.inc) : hd::Zscal(r.h, n, zalpha, xp, x.inc), want);
  if (want == CUBLAS_STATUS_SUCCESS && !quick) {
    const LZ a = real ? LZ(*dalpha, 0) : L(*zalpha);
    // With a zero increment and n > 1 the element is scaled n times.
    const int times = x.inc == 0 ? n : 1;
    if (times == 1) {
      for (int i = 0; i < n; ++i) {
        const LZ old = ShadowZ(x.At(i)), got = ActualZ(x.At(i));
        // alpha = 0 may give zeros whatever x holds (as BLAS libraries do)
        if (a == LZ(0) && got == LZ(0)) continue;
        if (real) {
          // one rounded product per part (a library may form it as a complex product with a zero
          // imaginary part: only finite elements are compared)
          if (!FiniteZ(old)) continue;
          for (const auto& [g, o] : {std::pair{got.real(), old.real()}, std::pair{got.imag(), old.imag()}}) {
            const double ref = static_cast<double>(*dalpha * static_cast<double>(o)), gd = static_cast<double>(g);
            if (!(gd == ref || (std::isnan(gd) && std::isnan(ref)))) Fail("Zdscal element " + std::to_string(i));
          }
        } else {
          CheckZ("Zscal element " + std::to_string(i), got, a * old, Mag(a) * Mag(old), 2);
        }
      }
    }
    for (int i = 0; i < n; ++i) AcceptActual(x.At(i), 16);
  }
  CheckUntouched();
}

void OpZAxpyCopy(FuzzedDataProvider& in, bool axpy) {
  const RoutineArgs r = PickRoutineArgs(in);
  const int n = PickCount(in);
  const ZVec x = PickZVec(in, n);
  const ZVec y = PickZVec(in, n);
  bool alphaInDevice = false, alphaNull = false;
  cuDoubleComplex* alpha = axpy ? PickHostZ(in, 1, &alphaInDevice, &alphaNull) : nullptr;
  if (axpy && !alphaNull && !alphaInDevice) *alpha = in.ConsumeBool() ? cuDoubleComplex{0.0, 0.0} : NiceZ(in);
  g_call = std::string(axpy ? "cublasZaxpy" : "cublasZcopy") + Args({n, x.inc, y.inc, alphaNull, alphaInDevice});
  const bool alphaZero = axpy && !alphaNull && !alphaInDevice && alpha->x == 0.0 && alpha->y == 0.0;
  int want = CUBLAS_STATUS_SUCCESS;
  bool quick = false;
  if (!r.handleOk) {
    want = CUBLAS_STATUS_NOT_INITIALIZED;
  } else if (axpy && alphaNull) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  } else if (n <= 0) {
    quick = true;
  } else if (alphaInDevice || !x.Valid() || !y.Valid()) {
    want = CUBLAS_STATUS_EXECUTION_FAILED;  // the host device checks the extents before alpha's value
  } else if (alphaZero) {
    quick = true;
  }
  const auto* xp = reinterpret_cast<const cuDoubleComplex*>(x.p);
  auto* yp = reinterpret_cast<cuDoubleComplex*>(y.p);
  ExpectStatus(axpy ? hd::Zaxpy(r.h, n, alpha, xp, x.inc, yp, y.inc) : hd::Zcopy(r.h, n, xp, x.inc, yp, y.inc), want);
  if (want == CUBLAS_STATUS_SUCCESS && !quick) {
    const bool ordered = y.inc != 0 && !Overlap(x.p, x.Bytes(), y.p, y.Bytes());
    for (int i = 0; ordered && i < n; ++i) {
      const Addr p = y.At(i);
      const LZ xi = ShadowZ(x.At(i)), yi = ShadowZ(p), g = ActualZ(p);
      if (axpy) {
        CheckZ("Zaxpy element " + std::to_string(i), g, yi + L(*alpha) * xi, Mag(yi) + Mag(L(*alpha)) * Mag(xi), 3);
      } else if (std::memcmp(reinterpret_cast<const void*>(p), reinterpret_cast<const void*>(x.At(i)), 16) != 0) {
        Fail("Zcopy element " + std::to_string(i));
      }
    }
    for (int i = 0; i < n; ++i) AcceptActual(y.At(i), 16);
  }
  CheckUntouched();
}

int PickDim(FuzzedDataProvider& in) {
  return in.ConsumeIntegralInRange(0, 3) == 0 ? PickCount(in) : in.ConsumeIntegralInRange(0, 10);
}
// Bytes of a rows x cols complex matrix with leading dimension ld (0 when empty).
u128 ZMatrixBytes(int rows, int cols, int ld) {
  return (rows > 0 && cols > 0 && ld > 0)
             ? (static_cast<u128>(cols - 1) * static_cast<u128>(ld) + static_cast<u128>(rows)) * 16
             : 0;
}
bool ZMatrixValid(Addr a, u128 bytes) { return bytes == 0 || (a % 16 == 0 && InLive(a, bytes)); }
Addr ZElement(Addr a, int i, int j, int ld) {
  return a + 16 * (static_cast<Addr>(j) * static_cast<Addr>(ld) + static_cast<Addr>(i));
}
// op(A)(i, j) of a stored matrix: A, A^T or A^H.
LZ ZOpElement(Addr a, int op, int i, int j, int ld) {
  if (op == CUBLAS_OP_N) return ShadowZ(ZElement(a, i, j, ld));
  const LZ t = ShadowZ(ZElement(a, j, i, ld));
  return op == CUBLAS_OP_C ? std::conj(t) : t;
}

void OpZGemv(FuzzedDataProvider& in) {
  const RoutineArgs r = PickRoutineArgs(in);
  const int trans = PickCode(in, 3);
  const int m = PickDim(in), n = PickDim(in);
  const int lda = PickLd(in, m);
  const bool t = trans == CUBLAS_OP_T || trans == CUBLAS_OP_C;
  const Addr A = PickZAddr(in);
  const ZVec x = PickZVec(in, t ? m : n);
  const ZVec y = PickZVec(in, t ? n : m);
  bool aDev, aNull, bDev, bNull;
  cuDoubleComplex* alpha = PickHostZ(in, 1, &aDev, &aNull);
  cuDoubleComplex* beta = PickHostZ(in, 2, &bDev, &bNull);
  if (!aNull && !aDev) *alpha = in.ConsumeIntegralInRange(0, 3) == 0 ? cuDoubleComplex{0, 0} : NiceZ(in);
  if (!bNull && !bDev) {
    const int k = in.ConsumeIntegralInRange(0, 3);
    *beta = k == 0 ? cuDoubleComplex{0, 0} : k == 1 ? cuDoubleComplex{1, 0} : NiceZ(in);
  }
  g_call = "cublasZgemv" + Args({trans, m, n, lda, x.inc, y.inc, aNull, aDev, bNull, bDev});
  const u128 aBytes = ZMatrixBytes(m, n, lda);
  int want = CUBLAS_STATUS_SUCCESS;
  bool quick = false;
  if (!r.handleOk) {
    want = CUBLAS_STATUS_NOT_INITIALIZED;
  } else if (trans < 0 || trans > 2 || m < 0 || n < 0 || lda < std::max(1, m) || x.inc == 0 || y.inc == 0 ||
             aNull || bNull) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  } else if (m == 0 || n == 0) {
    quick = true;
  } else if (aDev || bDev || !ZMatrixValid(A, aBytes) || !x.Valid() || !y.Valid()) {
    want = CUBLAS_STATUS_EXECUTION_FAILED;
  } else if (L(*alpha) == LZ(0) && L(*beta) == LZ(1)) {
    quick = true;
  }
  ExpectStatus(hd::Zgemv(r.h, static_cast<cublasOperation_t>(trans), m, n, alpha,
                         reinterpret_cast<const cuDoubleComplex*>(A), lda, reinterpret_cast<const cuDoubleComplex*>(x.p),
                         x.inc, beta, reinterpret_cast<cuDoubleComplex*>(y.p), y.inc),
               want);
  if (want == CUBLAS_STATUS_SUCCESS && !quick) {
    const int leny = t ? n : m, lenx = t ? m : n;
    const bool ordered = !Overlap(y.p, y.Bytes(), A, aBytes) && !Overlap(y.p, y.Bytes(), x.p, x.Bytes());
    const LZ a = L(*alpha), b = L(*beta);
    for (int i = 0; ordered && i < leny; ++i) {
      // y_i = beta*y_i + alpha * sum_j op(A)_ij x_j; with beta = 0 the old y_i is not read
      const LZ yi = ShadowZ(y.At(i));
      LZ ref = b == LZ(0) ? LZ(0) : b * yi;
      long double bound = b == LZ(0) ? 0.0L : Mag(b) * Mag(yi);
      for (int j = 0; a != LZ(0) && j < lenx; ++j) {
        const LZ aij = ZOpElement(A, trans, i, j, lda), xj = ShadowZ(x.At(j));
        ref += a * aij * xj;
        // the library may apply alpha to x or to A first: each partial product must fit a double
        bound += Mag(a) * Mag(aij) * Mag(xj) + Mag(a) * Mag(xj) + Mag(a) * Mag(aij) + Mag(aij) * Mag(xj);
      }
      CheckZ("Zgemv element " + std::to_string(i), ActualZ(y.At(i)), ref, bound, 4 * lenx + 4);
    }
    for (int i = 0; i < leny; ++i) AcceptActual(y.At(i), 16);
  }
  CheckUntouched();
}

void OpZGemm(FuzzedDataProvider& in) {
  const RoutineArgs r = PickRoutineArgs(in);
  const int ta = PickCode(in, 3), tb = PickCode(in, 3);
  const int m = PickDim(in), n = PickDim(in), k = PickDim(in);
  const int rowsA = ta == CUBLAS_OP_N ? m : k, colsA = ta == CUBLAS_OP_N ? k : m;
  const int rowsB = tb == CUBLAS_OP_N ? k : n, colsB = tb == CUBLAS_OP_N ? n : k;
  const int lda = PickLd(in, rowsA), ldb = PickLd(in, rowsB), ldc = PickLd(in, m);
  const Addr A = PickZAddr(in), B = PickZAddr(in), C = PickZAddr(in);
  bool aDev, aNull, bDev, bNull;
  cuDoubleComplex* alpha = PickHostZ(in, 1, &aDev, &aNull);
  cuDoubleComplex* beta = PickHostZ(in, 2, &bDev, &bNull);
  if (!aNull && !aDev) *alpha = in.ConsumeIntegralInRange(0, 3) == 0 ? cuDoubleComplex{0, 0} : NiceZ(in);
  if (!bNull && !bDev) {
    const int c = in.ConsumeIntegralInRange(0, 3);
    *beta = c == 0 ? cuDoubleComplex{0, 0} : c == 1 ? cuDoubleComplex{1, 0} : NiceZ(in);
  }
  g_call = "cublasZgemm" + Args({ta, tb, m, n, k, lda, ldb, ldc, aNull, aDev, bNull, bDev});
  const u128 aBytes = ZMatrixBytes(rowsA, colsA, lda), bBytes = ZMatrixBytes(rowsB, colsB, ldb),
             cBytes = ZMatrixBytes(m, n, ldc);
  int want = CUBLAS_STATUS_SUCCESS;
  bool quick = false;
  if (!r.handleOk) {
    want = CUBLAS_STATUS_NOT_INITIALIZED;
  } else if (ta < 0 || ta > 2 || tb < 0 || tb > 2 || m < 0 || n < 0 || k < 0 || lda < std::max(1, rowsA) ||
             ldb < std::max(1, rowsB) || ldc < std::max(1, m) || aNull || bNull) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  } else if (m == 0 || n == 0) {
    quick = true;
  } else if (aDev || bDev || !ZMatrixValid(C, cBytes) ||
             (k > 0 && (!ZMatrixValid(A, aBytes) || !ZMatrixValid(B, bBytes)))) {
    want = CUBLAS_STATUS_EXECUTION_FAILED;
  } else if (k > 0 && (Overlap(C, cBytes, A, aBytes) || Overlap(C, cBytes, B, bBytes))) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  } else if ((L(*alpha) == LZ(0) || k == 0) && L(*beta) == LZ(1)) {
    quick = true;
  }
  ExpectStatus(hd::Zgemm(r.h, static_cast<cublasOperation_t>(ta), static_cast<cublasOperation_t>(tb), m, n, k, alpha,
                         reinterpret_cast<const cuDoubleComplex*>(A), lda, reinterpret_cast<const cuDoubleComplex*>(B),
                         ldb, beta, reinterpret_cast<cuDoubleComplex*>(C), ldc),
               want);
  if (want == CUBLAS_STATUS_SUCCESS && !quick) {
    const LZ a = L(*alpha), b = L(*beta);
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < m; ++i) {
        // C_ij = alpha * sum_p op(A)_ip op(B)_pj + beta*C_ij; beta = 0 does not read C_ij
        const Addr at = ZElement(C, i, j, ldc);
        const LZ cij = ShadowZ(at);
        LZ ref = b == LZ(0) ? LZ(0) : b * cij;
        long double bound = b == LZ(0) ? 0.0L : Mag(b) * Mag(cij);
        for (int p = 0; a != LZ(0) && p < k; ++p) {
          const LZ u = ZOpElement(A, ta, i, p, lda), v = ZOpElement(B, tb, p, j, ldb);
          ref += a * u * v;
          bound += Mag(a) * Mag(u) * Mag(v) + Mag(u) * Mag(v) + Mag(a) * Mag(u) + Mag(a) * Mag(v);
        }
        CheckZ("Zgemm element (" + std::to_string(i) + "," + std::to_string(j) + ")", ActualZ(at), ref, bound,
               4 * k + 4);
      }
    }
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < m; ++i) AcceptActual(ZElement(C, i, j, ldc), 16);
    }
  }
  CheckUntouched();
}

void OpZTrsv(FuzzedDataProvider& in) {
  const RoutineArgs r = PickRoutineArgs(in);
  const int uplo = PickCode(in, 2), trans = PickCode(in, 3), diag = PickCode(in, 2);
  const int n = PickDim(in);
  const int lda = PickLd(in, n);
  const Addr A = PickZAddr(in);
  const ZVec x = PickZVec(in, n);
  g_call = "cublasZtrsv" + Args({uplo, trans, diag, n, lda, x.inc});
  const u128 aBytes = ZMatrixBytes(n, n, lda);
  int want = CUBLAS_STATUS_SUCCESS;
  bool quick = false;
  if (!r.handleOk) {
    want = CUBLAS_STATUS_NOT_INITIALIZED;
  } else if (uplo < 0 || uplo > 1 || trans < 0 || trans > 2 || diag < 0 || diag > 1 || n < 0 ||
             lda < std::max(1, n) || x.inc == 0) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  } else if (n == 0) {
    quick = true;
  } else if (!ZMatrixValid(A, aBytes) || !x.Valid()) {
    want = CUBLAS_STATUS_EXECUTION_FAILED;
  }
  ExpectStatus(hd::Ztrsv(r.h, static_cast<cublasFillMode_t>(uplo), static_cast<cublasOperation_t>(trans),
                         static_cast<cublasDiagType_t>(diag), n, reinterpret_cast<const cuDoubleComplex*>(A), lda,
                         reinterpret_cast<cuDoubleComplex*>(x.p), x.inc),
               want);
  if (want == CUBLAS_STATUS_SUCCESS && !quick) {
    // Backward check: op(T) * x_new = x_old within the rounding a complex substitution may make
    // (each x_j's underflow counted as for Dtrsv; a complex division adds a few roundings).
    if (!Overlap(x.p, x.Bytes(), A, aBytes)) {
      const bool upper = uplo == CUBLAS_FILL_MODE_UPPER, unit = diag == CUBLAS_DIAG_UNIT;
      auto T = [&](int i, int j) -> LZ {  // op(T)(i, j)
        const int r0 = trans == CUBLAS_OP_N ? i : j, c0 = trans == CUBLAS_OP_N ? j : i;
        if (r0 == c0 && unit) return 1.0L;
        if (upper ? r0 > c0 : r0 < c0) return 0.0L;
        const LZ v = ShadowZ(ZElement(A, r0, c0, lda));
        return trans == CUBLAS_OP_C ? std::conj(v) : v;
      };
      constexpr long double kUnderflow = std::numeric_limits<double>::denorm_min();
      for (int i = 0; i < n; ++i) {
        LZ s = -ShadowZ(x.At(i));
        long double bound = Mag(s), rowSum = 0;
        bool finite = FiniteZ(s);
        for (int j = 0; j < n; ++j) {
          const LZ a = T(i, j), xj = ActualZ(x.At(j));
          finite = finite && FiniteZ(a) && FiniteZ(xj);
          s += a * xj;
          bound += Mag(a) * Mag(xj);
          rowSum += Mag(a);
        }
        if (finite && bound <= std::numeric_limits<double>::max()) {
          const long double tol = 4 * Tol(2 * n, bound) + 4.0L * (n + 2) * kUnderflow * rowSum;
          if (!(Mag(s) <= tol)) Fail("Ztrsv: residual of row " + std::to_string(i));
        }
      }
    }
    for (int i = 0; i < n; ++i) AcceptActual(x.At(i), 16);
  }
  CheckUntouched();
}

void OpZDgmm(FuzzedDataProvider& in) {
  const RoutineArgs r = PickRoutineArgs(in);
  const int mode = PickCode(in, 2);
  const int m = PickDim(in), n = PickDim(in);
  const int lda = PickLd(in, m);
  const bool inPlace = in.ConsumeIntegralInRange(0, 3) == 0;
  const int ldc = inPlace ? lda : PickLd(in, m);
  const Addr A = PickZAddr(in);
  const Addr C = inPlace ? A : PickZAddr(in);
  const ZVec x = PickZVec(in, mode == CUBLAS_SIDE_LEFT ? m : n);
  g_call = "cublasZdgmm" + Args({mode, m, n, lda, ldc, x.inc, inPlace});
  const u128 aBytes = ZMatrixBytes(m, n, lda), cBytes = ZMatrixBytes(m, n, ldc);
  int want = CUBLAS_STATUS_SUCCESS;
  bool quick = false;
  if (!r.handleOk) {
    want = CUBLAS_STATUS_NOT_INITIALIZED;
  } else if (mode < 0 || mode > 1 || m < 0 || n < 0 || lda < std::max(1, m) || ldc < std::max(1, m)) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  } else if (m == 0 || n == 0) {
    quick = true;
  } else if (!ZMatrixValid(A, aBytes) || !x.Valid() || !ZMatrixValid(C, cBytes)) {
    want = CUBLAS_STATUS_EXECUTION_FAILED;
  } else if ((!(C == A && lda == ldc) && Overlap(C, cBytes, A, aBytes)) || Overlap(C, cBytes, x.p, x.Bytes())) {
    want = CUBLAS_STATUS_INVALID_VALUE;
  }
  ExpectStatus(hd::Zdgmm(r.h, static_cast<cublasSideMode_t>(mode), m, n, reinterpret_cast<const cuDoubleComplex*>(A),
                         lda, reinterpret_cast<const cuDoubleComplex*>(x.p), x.inc,
                         reinterpret_cast<cuDoubleComplex*>(C), ldc),
               want);
  if (want == CUBLAS_STATUS_SUCCESS && !quick) {
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < m; ++i) {
        // C_ij = X(i) * A_ij (left) or X(j) * A_ij (right), one complex product
        const LZ d = ShadowZ(x.At(mode == CUBLAS_SIDE_LEFT ? i : j)), a = ShadowZ(ZElement(A, i, j, lda));
        CheckZ("Zdgmm element", ActualZ(ZElement(C, i, j, ldc)), d * a, Mag(d) * Mag(a), 2);
      }
    }
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < m; ++i) AcceptActual(ZElement(C, i, j, ldc), 16);
    }
  }
  CheckUntouched();
}
#endif  // GG_FUZZ_COMPLEX

#ifdef GG_FUZZ_SPARSE
// --- the sparse library: dense and sparse vector descriptors and the gather ---

cusparseHandle_t g_sparse = nullptr;

cusparseHandle_t PickSparseHandle(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 31)) {
    case 30: return nullptr;
    case 31: return reinterpret_cast<cusparseHandle_t>(g_host);
    default: return g_sparse;
  }
}

// Stores v as an index of `width` bytes at p, in the block and its shadow (device memory is host
// memory underneath: the model writes it directly, as it fills new blocks).
void PutIndex(Addr p, int width, long long v) {
  unsigned char bytes[8];
  if (width == 8) {
    const std::int64_t i = v;
    std::memcpy(bytes, &i, 8);
  } else {
    const std::int32_t i = static_cast<std::int32_t>(v);
    std::memcpy(bytes, &i, 4);
  }
  std::memcpy(reinterpret_cast<void*>(p), bytes, static_cast<std::size_t>(width));
  for (int k = 0; k < width; ++k) *ShadowAt(p + static_cast<Addr>(k)) = bytes[k];
}
// The indices v[0 ..] of `width` bytes each from p, in memory and in the shadow.
void PutIndices(Addr p, int width, const std::vector<long long>& v) {
  for (std::size_t k = 0; k < v.size(); ++k) PutIndex(p + static_cast<Addr>(k * width), width, v[k]);
}
void PutDouble(Addr p, double v) {
  unsigned char bytes[8];
  std::memcpy(bytes, &v, 8);
  std::memcpy(reinterpret_cast<void*>(p), bytes, 8);
  for (int b = 0; b < 8; ++b) *ShadowAt(p + static_cast<Addr>(b)) = bytes[b];
}

long long ShadowIndex(Addr p, int width) {
  unsigned char bytes[8];
  for (int k = 0; k < width; ++k) bytes[k] = *ShadowAt(p + static_cast<Addr>(k));
  if (width == 8) {
    std::int64_t i;
    std::memcpy(&i, bytes, 8);
    return i;
  }
  std::int32_t i;
  std::memcpy(&i, bytes, 4);
  return i;
}

// Mostly room for `bytes` at a 16-byte aligned offset of a live block (where a well-formed call
// puts its arrays), else any device address as PickDeviceAddr makes them.
Addr PickRoom(FuzzedDataProvider& in, u128 bytes) {
  if (g_live.empty() || in.ConsumeIntegralInRange(0, 3) == 3) return PickDeviceAddr(in);
  const Block& b = g_live[in.ConsumeIntegralInRange<std::size_t>(0, g_live.size() - 1)];
  if (b.size < bytes) return b.base;
  return b.base + 16 * in.ConsumeIntegralInRange<Addr>(0, static_cast<Addr>((b.size - bytes) / 16));
}

// Room for arrays of the given sizes: mostly one after the other (16-byte aligned) in one live
// block that holds them all, so that a call is well formed; else each placed by PickRoom.
std::vector<Addr> Layout(FuzzedDataProvider& in, std::initializer_list<u128> sizes) {
  std::vector<Addr> at;
  u128 total = 0;
  for (u128 b : sizes) total += (b + 15) / 16 * 16;
  const Block* home = nullptr;
  if (in.ConsumeIntegralInRange(0, 3) != 3) {
    for (const Block& b : g_live) {
      if (b.size >= total && b.base % 16 == 0) home = &b;
    }
  }
  if (home == nullptr) {
    for (u128 b : sizes) at.push_back(PickRoom(in, b));
    return at;
  }
  Addr p = home->base;
  for (u128 b : sizes) {
    at.push_back(p);
    p += static_cast<Addr>((b + 15) / 16 * 16);
  }
  return at;
}

// The usual choice of each range is at its low end: once the input runs out FuzzedDataProvider
// gives that, and the call is then a well-formed one.
//
// A dense vector y of ySize elements and a sparse vector x (nnz indices into y, with a base and an
// index width) are described, x gathers x.values[k] = y[x.indices[k] - base], and both descriptors
// are destroyed; either may be destroyed before the gather (a use after destruction) or twice. The
// indices are written into device memory first: mostly in range, some repeated, some outside y.
void OpGather(FuzzedDataProvider& in) {
  const cusparseHandle_t h = PickSparseHandle(in);
  const bool handleOk = h == g_sparse;

  // y's descriptor
  const std::int64_t ySize = in.ConsumeIntegralInRange(0, 7) == 7 ? in.ConsumeIntegralInRange<std::int64_t>(-2, 1)
                                                                    : 24 - in.ConsumeIntegralInRange<std::int64_t>(0, 23);
  const Addr y = PickRoom(in, ySize > 0 ? static_cast<u128>(ySize) * 8 : 0);
  const int yType = in.ConsumeIntegralInRange(0, 15) == 15 ? in.ConsumeIntegralInRange(-1, 2) : int{CUDA_R_64F};
  g_call = "cusparseCreateDnVec" + Args({ySize, yType});
  int want = CUSPARSE_STATUS_SUCCESS;
  if (ySize < 0 || (ySize > 0 && y == 0)) {
    want = CUSPARSE_STATUS_INVALID_VALUE;
  } else if (yType != CUDA_R_64F) {
    want = CUSPARSE_STATUS_NOT_SUPPORTED;
  }
  cusparseDnVecDescr_t yd = nullptr;
  ExpectStatus(hd::CreateDnVec(&yd, ySize, reinterpret_cast<void*>(y), static_cast<cudaDataType>(yType)), want);
  CheckUntouched();
  if (want != CUSPARSE_STATUS_SUCCESS) return;

  // x's descriptor and its indices
  const std::int64_t size = in.ConsumeIntegralInRange(0, 7) == 7 ? in.ConsumeIntegralInRange<std::int64_t>(-1, 30) : ySize;
  const std::int64_t nnz = in.ConsumeIntegralInRange(0, 7) == 7 ? in.ConsumeIntegralInRange<std::int64_t>(-1, 30)
                                                                 : std::max<std::int64_t>(size, 0) - in.ConsumeIntegralInRange<std::int64_t>(0, std::max<std::int64_t>(size, 0));
  int idxType = in.ConsumeBool() ? int{CUSPARSE_INDEX_32I} : int{CUSPARSE_INDEX_64I};
  if (in.ConsumeIntegralInRange(0, 15) == 15) idxType = in.ConsumeIntegralInRange(0, 4);
  int base = in.ConsumeIntegralInRange(0, 3) == 3 ? 1 : 0;
  if (in.ConsumeIntegralInRange(0, 31) == 31) base = in.ConsumeIntegralInRange(-1, 3);
  const int xType = in.ConsumeIntegralInRange(0, 15) == 15 ? in.ConsumeIntegralInRange(-1, 2) : int{CUDA_R_64F};
  const int width = idxType == CUSPARSE_INDEX_64I ? 8 : 4;
  const u128 indexBytes = nnz > 0 ? static_cast<u128>(nnz) * static_cast<u128>(width) : 0;
  const u128 valueBytes = nnz > 0 ? static_cast<u128>(nnz) * 8 : 0;
  Addr indices = PickRoom(in, indexBytes);
  if (in.ConsumeIntegralInRange(0, 7) == 7) indices += 4;  // aligned to a 32-bit index only
  const Addr values = PickRoom(in, valueBytes);
  const bool indicesLive = nnz > 0 && indices % static_cast<Addr>(width) == 0 && InLive(indices, indexBytes);
  if (indicesLive && base >= 0 && base <= 1) {
    long long previous = base;
    for (std::int64_t k = 0; k < nnz; ++k) {
      long long v;
      switch (in.ConsumeIntegralInRange(0, 15)) {
        case 12: v = previous; break;                                // repeated
        case 13: v = base + std::max<std::int64_t>(size, 0); break;  // one past the end
        case 14: v = base - 1; break;                                // one before the start
        case 15: v = in.ConsumeIntegral<std::int32_t>(); break;
        default: v = base + in.ConsumeIntegralInRange<std::int64_t>(0, std::max<std::int64_t>(size - 1, 0)); break;
      }
      PutIndex(indices + static_cast<Addr>(k * width), width, v);
      previous = v;
    }
  }
  g_call = "cusparseCreateSpVec" + Args({size, nnz, idxType, base, xType});
  want = CUSPARSE_STATUS_SUCCESS;
  const bool goodType = idxType == CUSPARSE_INDEX_16U || idxType == CUSPARSE_INDEX_32I || idxType == CUSPARSE_INDEX_64I;
  if (size < 0 || nnz < 0 || nnz > size || (nnz > 0 && (indices == 0 || values == 0)) || !goodType ||
      (base != 0 && base != 1)) {
    want = CUSPARSE_STATUS_INVALID_VALUE;
  } else if (idxType == CUSPARSE_INDEX_16U || xType != CUDA_R_64F) {
    want = CUSPARSE_STATUS_NOT_SUPPORTED;
  }
  cusparseSpVecDescr_t xd = nullptr;
  ExpectStatus(hd::CreateSpVec(&xd, size, nnz, reinterpret_cast<void*>(indices), reinterpret_cast<void*>(values),
                               static_cast<cusparseIndexType_t>(idxType), static_cast<cusparseIndexBase_t>(base),
                               static_cast<cudaDataType>(xType)),
               want);
  CheckUntouched();
  const bool xLive = want == CUSPARSE_STATUS_SUCCESS;

  // A descriptor destroyed before the gather is no longer one.
  const int early = in.ConsumeIntegralInRange(0, 15);
  bool yGone = false, xGone = !xLive;
  if (early == 14) {
    g_call = "cusparseDestroyDnVec(before the gather)";
    ExpectStatus(hd::DestroyDnVec(yd), CUSPARSE_STATUS_SUCCESS);
    yGone = true;
  } else if (early == 15 && xLive) {
    g_call = "cusparseDestroySpVec(before the gather)";
    ExpectStatus(hd::DestroySpVec(xd), CUSPARSE_STATUS_SUCCESS);
    xGone = true;
  }

  if (xLive) {
    g_call = "cusparseGather" + Args({ySize, size, nnz, idxType, base, yGone, xGone});
    want = CUSPARSE_STATUS_SUCCESS;
    bool quick = false;
    const u128 yBytes = ySize > 0 ? static_cast<u128>(ySize) * 8 : 0;
    if (!handleOk) {
      want = CUSPARSE_STATUS_NOT_INITIALIZED;
    } else if (yGone || xGone || size != ySize) {
      want = CUSPARSE_STATUS_INVALID_VALUE;
    } else if (nnz == 0) {
      quick = true;
    } else if (!indicesLive || values % 8 != 0 || !InLive(values, valueBytes) ||
               (ySize > 0 && (y % 8 != 0 || !InLive(y, yBytes)))) {
      want = CUSPARSE_STATUS_EXECUTION_FAILED;
    } else if (indices % 16 != 0 || values % 16 != 0 || Overlap(values, valueBytes, y, yBytes) ||
               Overlap(values, valueBytes, indices, indexBytes)) {
      want = CUSPARSE_STATUS_INVALID_VALUE;  // the documented alignment; the output aliasing an input
    } else {
      for (std::int64_t k = 0; k < nnz; ++k) {
        const long long i = ShadowIndex(indices + static_cast<Addr>(k * width), width) - base;
        if (i < 0 || i >= size) want = CUSPARSE_STATUS_INVALID_VALUE;  // refused before anything is written
      }
    }
    ExpectStatus(hd::Gather(h, yd, xd), want);
    if (want == CUSPARSE_STATUS_SUCCESS && !quick) {
      for (std::int64_t k = 0; k < nnz; ++k) {
        const long long i = ShadowIndex(indices + static_cast<Addr>(k * width), width) - base;
        const double expected = ShadowDouble(y + static_cast<Addr>(i) * 8);
        const double got = ActualDouble(values + static_cast<Addr>(k) * 8);
        if (std::memcmp(&expected, &got, 8) != 0) Fail("Gather: value " + std::to_string(k) + " is not y's element");
      }
      AcceptActual(values, static_cast<std::size_t>(valueBytes));
    }
    CheckUntouched();
  }

  // Destruction: once succeeds, a second time (or a foreign descriptor) is refused, null is a no-op.
  g_call = "cusparseDestroy";
  if (!yGone) ExpectStatus(hd::DestroyDnVec(yd), CUSPARSE_STATUS_SUCCESS);
  if (!xGone) ExpectStatus(hd::DestroySpVec(xd), CUSPARSE_STATUS_SUCCESS);
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 4: ExpectStatus(hd::DestroyDnVec(yd), CUSPARSE_STATUS_INVALID_VALUE, "(destroyed twice)"); break;
    case 5:
      if (xLive) ExpectStatus(hd::DestroySpVec(xd), CUSPARSE_STATUS_INVALID_VALUE, "(destroyed twice)");
      break;
    case 6: ExpectStatus(hd::DestroySpVec(nullptr), CUSPARSE_STATUS_SUCCESS, "(null)"); break;
    case 7:
      ExpectStatus(hd::DestroyDnVec(reinterpret_cast<cusparseConstDnVecDescr_t>(g_host)), CUSPARSE_STATUS_INVALID_VALUE,
                   "(a foreign descriptor)");
      break;
    default: break;
  }
  if (hd::LiveSparseDescriptors() != 0) Fail("descriptors left live");
  CheckUntouched();
}

// A CSR matrix A (rows x cols, an index width and base; its arrays written into device memory
// first: a valid structure mostly, now and then an offset or a column out of place), dense x and
// y, optionally a fill mode attribute and A destroyed early (a use after destruction), then
// SpMV's buffer size and y = alpha*A*x + beta*y, and every descriptor destroyed. The status is
// the documented one in the order of the checks (handle; arguments; what is not supported; the
// sizes; a quick return for no rows; then the addresses, y aliasing an input, the structure); y
// is checked against a long-double reference and nothing else may change.
void OpSpMV(FuzzedDataProvider& in) {
  const cusparseHandle_t h = PickSparseHandle(in);
  const bool handleOk = h == g_sparse;
  const std::int64_t rows = in.ConsumeIntegralInRange(0, 15) == 15 ? -1 : 6 - in.ConsumeIntegralInRange(0, 6);
  const std::int64_t cols = in.ConsumeIntegralInRange(0, 15) == 15 ? -1 : 6 - in.ConsumeIntegralInRange(0, 6);
  int rowType = in.ConsumeBool() ? int{CUSPARSE_INDEX_32I} : int{CUSPARSE_INDEX_64I};
  int colType = rowType;
  if (in.ConsumeIntegralInRange(0, 15) == 15) colType = in.ConsumeIntegralInRange(0, 4);
  if (in.ConsumeIntegralInRange(0, 31) == 31) rowType = in.ConsumeIntegralInRange(0, 4);
  const int base = in.ConsumeIntegralInRange(0, 3) == 3 ? 1 : (in.ConsumeIntegralInRange(0, 31) == 31 ? 2 : 0);
  int valueType = in.ConsumeIntegralInRange(0, 31) == 31 ? int{CUDA_R_32F} : int{CUDA_R_64F};
#ifdef GG_FUZZ_COMPLEX
  // The complex build: complex values and vectors mostly (16 bytes each, aligned to 16).
  const bool cplx = in.ConsumeIntegralInRange(0, 3) != 0;
  if (cplx && valueType == CUDA_R_64F) valueType = CUDA_C_64F;
#else
  const bool cplx = false;
#endif
  const int vb = cplx ? 16 : 8;  // bytes of a value
  const int width = rowType == CUSPARSE_INDEX_64I ? 8 : 4;
  // the structure on the host: up to three entries a row
  std::vector<long long> rowPtr{base}, colInd;
  for (std::int64_t r = 0; r < std::max<std::int64_t>(rows, 0); ++r) {
    for (int k = in.ConsumeIntegralInRange(0, 3); k > 0 && cols > 0; --k) {
      colInd.push_back(base + in.ConsumeIntegralInRange<std::int64_t>(0, cols - 1));
    }
    rowPtr.push_back(base + static_cast<long long>(colInd.size()));
  }
  switch (in.ConsumeIntegralInRange(0, 15)) {
    case 13: if (!colInd.empty()) colInd.back() = base + std::max<std::int64_t>(cols, 0); break;  // past the last column
    case 14: rowPtr.front() += 1; break;                                                           // not from the base
    case 15: if (rowPtr.size() > 2) std::swap(rowPtr[1], rowPtr[rowPtr.size() - 2]); break;        // out of order
    default: break;
  }
  std::int64_t nnz = static_cast<std::int64_t>(colInd.size());
  if (in.ConsumeIntegralInRange(0, 31) == 31) nnz = in.ConsumeIntegralInRange<std::int64_t>(-1, nnz + 1);
  const u128 ptrBytes = static_cast<u128>(std::max<std::int64_t>(rows, 0) + 1) * static_cast<u128>(width);
  const u128 colBytes = static_cast<u128>(colInd.size()) * static_cast<u128>(width);
  const u128 valBytes = static_cast<u128>(colInd.size()) * static_cast<u128>(vb);
  const Addr ptr = PickRoom(in, ptrBytes);
  const Addr col = PickRoom(in, colBytes);
  const Addr val = PickRoom(in, valBytes);
  const bool ptrLive = ptr % static_cast<Addr>(width) == 0 && InLive(ptr, ptrBytes);
  const bool colLive = col % static_cast<Addr>(width) == 0 && InLive(col, colBytes);
  const bool valLive = val % static_cast<Addr>(vb) == 0 && InLive(val, valBytes);
  // Written in this order, a later array over an earlier one: the model reads them back from the shadow.
  if (ptrLive) PutIndices(ptr, width, rowPtr);
  if (colLive) PutIndices(col, width, colInd);
  if (valLive) {
    for (std::size_t k = 0; k < colInd.size() * static_cast<std::size_t>(vb / 8); ++k) PutDouble(val + 8 * k, NiceOrSpecial(in));
  }

  g_call = "cusparseCreateCsr" + Args({rows, cols, nnz, rowType, colType, base, valueType});
  const auto validType = [](int t) { return t == CUSPARSE_INDEX_32I || t == CUSPARSE_INDEX_64I; };
  int want = CUSPARSE_STATUS_SUCCESS;
  if (rows < 0 || cols < 0 || nnz < 0 || ptr == 0 || (nnz > 0 && (col == 0 || val == 0)) || !validType(rowType) ||
      !validType(colType) || (base != 0 && base != 1)) {
    want = CUSPARSE_STATUS_INVALID_VALUE;
  } else if (rowType != colType || (valueType != CUDA_R_64F && valueType != CUDA_C_64F)) {
    want = CUSPARSE_STATUS_NOT_SUPPORTED;
  }
  cusparseSpMatDescr_t A = nullptr;
  ExpectStatus(hd::CreateCsr(&A, rows, cols, nnz, reinterpret_cast<void*>(ptr), reinterpret_cast<void*>(col),
                             reinterpret_cast<void*>(val), static_cast<cusparseIndexType_t>(rowType),
                             static_cast<cusparseIndexType_t>(colType), static_cast<cusparseIndexBase_t>(base),
                             static_cast<cudaDataType>(valueType)),
               want);
  CheckUntouched();
  if (want != CUSPARSE_STATUS_SUCCESS) return;

  // A fill mode or diagonal type attribute: changes nothing a product reads.
  if (in.ConsumeIntegralInRange(0, 3) == 3) {
    const int attribute = in.ConsumeIntegralInRange(0, 2);
    int value = in.ConsumeIntegralInRange(-1, 2);
    const std::size_t dataSize = in.ConsumeIntegralInRange(0, 7) == 7 ? 8 : sizeof(int);
    g_call = "cusparseSpMatSetAttribute" + Args({attribute, value, static_cast<long long>(dataSize)});
    const bool ok = attribute <= 1 && value >= 0 && value <= 1 && dataSize == sizeof(int);
    ExpectStatus(hd::SpMatSetAttribute(A, static_cast<cusparseSpMatAttribute_t>(attribute), &value, dataSize),
                 ok ? CUSPARSE_STATUS_SUCCESS : CUSPARSE_STATUS_INVALID_VALUE);
    CheckUntouched();
  }

  // x and y
  const std::int64_t xSize = in.ConsumeIntegralInRange(0, 15) == 15 ? cols + 1 : cols;
  const std::int64_t ySize = in.ConsumeIntegralInRange(0, 15) == 15 ? rows + 1 : rows;
  const Addr x = PickRoom(in, static_cast<u128>(xSize) * static_cast<u128>(vb));
  const Addr y = PickRoom(in, static_cast<u128>(ySize) * static_cast<u128>(vb));
  const cudaDataType vecType = cplx ? CUDA_C_64F : CUDA_R_64F;
  cusparseDnVecDescr_t xd = nullptr, yd = nullptr;
  g_call = "cusparseCreateDnVec(x, y)";
  const int wantX = xSize > 0 && x == 0 ? CUSPARSE_STATUS_INVALID_VALUE : CUSPARSE_STATUS_SUCCESS;
  const int wantY = ySize > 0 && y == 0 ? CUSPARSE_STATUS_INVALID_VALUE : CUSPARSE_STATUS_SUCCESS;
  ExpectStatus(hd::CreateDnVec(&xd, xSize, reinterpret_cast<void*>(x), vecType), wantX);
  ExpectStatus(hd::CreateDnVec(&yd, ySize, reinterpret_cast<void*>(y), vecType), wantY);
  // x's values pointed at again (the same array), or at null: refused while x has elements.
  if (wantX == CUSPARSE_STATUS_SUCCESS && in.ConsumeIntegralInRange(0, 7) == 7) {
    const bool toNull = in.ConsumeBool();
    g_call = "cusparseDnVecSetValues" + Args({xSize, toNull});
    ExpectStatus(hd::DnVecSetValues(xd, toNull ? nullptr : reinterpret_cast<void*>(x)),
                 toNull && xSize > 0 ? CUSPARSE_STATUS_INVALID_VALUE : CUSPARSE_STATUS_SUCCESS);
  }
  const bool aGone = in.ConsumeIntegralInRange(0, 15) == 15;
  if (aGone) {
    g_call = "cusparseDestroySpMat(before the product)";
    ExpectStatus(hd::DestroySpMat(A), CUSPARSE_STATUS_SUCCESS);
  }
  if (wantX == CUSPARSE_STATUS_SUCCESS && wantY == CUSPARSE_STATUS_SUCCESS) {
    int opA = CUSPARSE_OPERATION_NON_TRANSPOSE, alg = CUSPARSE_SPMV_ALG_DEFAULT, compute = vecType;
    switch (in.ConsumeIntegralInRange(0, 15)) {
      case 12: opA = in.ConsumeIntegralInRange(1, 3); break;
      case 13: alg = in.ConsumeIntegralInRange(1, 3); break;
      case 14: compute = cplx ? CUDA_R_64F : CUDA_R_32F; break;  // not the values' type
      case 15: alg = CUSPARSE_SPMV_CSR_ALG1; break;
      default: break;
    }
    // the status both calls share
    int shared = CUSPARSE_STATUS_SUCCESS;
    if (!handleOk) {
      shared = CUSPARSE_STATUS_NOT_INITIALIZED;
    } else if (aGone || opA > 2 || (alg != CUSPARSE_SPMV_ALG_DEFAULT && alg != CUSPARSE_SPMV_CSR_ALG1)) {
      shared = CUSPARSE_STATUS_INVALID_VALUE;
    } else if (opA != CUSPARSE_OPERATION_NON_TRANSPOSE || compute != vecType) {
      shared = CUSPARSE_STATUS_NOT_SUPPORTED;
    } else if (xSize != cols || ySize != rows) {
      shared = CUSPARSE_STATUS_INVALID_VALUE;
    }
    // alpha and beta of the compute type: a double, or a complex number whose real part is the double
    cuDoubleComplex za{in.ConsumeBool() ? 1.0 : NiceOrSpecial(in), 0.0};
    cuDoubleComplex zb{in.ConsumeBool() ? 0.0 : NiceOrSpecial(in), 0.0};
    if (cplx) {
      za.y = in.ConsumeBool() ? 0.0 : NiceOrSpecial(in);
      zb.y = in.ConsumeBool() ? 0.0 : NiceOrSpecial(in);
    }
    const double alpha = za.x, beta = zb.x;
    const void* alphaArg = cplx ? static_cast<const void*>(&za) : static_cast<const void*>(&alpha);
    const void* betaArg = cplx ? static_cast<const void*>(&zb) : static_cast<const void*>(&beta);
    std::size_t bufferSize = 12345;
    g_call = "cusparseSpMV_bufferSize" + Args({rows, cols, xSize, ySize, opA, alg, compute, aGone});
    ExpectStatus(hd::SpMVBufferSize(h, static_cast<cusparseOperation_t>(opA), alphaArg, A, xd, betaArg, yd,
                                    static_cast<cudaDataType>(compute), static_cast<cusparseSpMVAlg_t>(alg), &bufferSize),
                 shared);
    if (shared == CUSPARSE_STATUS_SUCCESS && bufferSize != 0) Fail("SpMV_bufferSize: a buffer the product does not use");
    CheckUntouched();

    // The product, with no buffer, a live one or a host address as its buffer.
    Addr buffer = 0;
    const int bufferKind = in.ConsumeIntegralInRange(0, 7);
    if (bufferKind == 6 && !g_live.empty()) buffer = g_live.front().base;
    if (bufferKind == 7) buffer = reinterpret_cast<Addr>(g_host);
    want = shared;
    bool quick = false;
    const u128 yBytes = static_cast<u128>(std::max<std::int64_t>(rows, 0)) * static_cast<u128>(vb);
    const u128 xBytes = static_cast<u128>(std::max<std::int64_t>(cols, 0)) * static_cast<u128>(vb);
    const u128 nnzBytes = static_cast<u128>(nnz) * static_cast<u128>(width);
    const u128 nnzValues = static_cast<u128>(nnz) * static_cast<u128>(vb);
    const Addr align = static_cast<Addr>(vb);
    if (want == CUSPARSE_STATUS_SUCCESS) {
      if (rows == 0) {
        quick = true;
      } else if (bufferKind == 7 || !(ptr % static_cast<Addr>(width) == 0 && InLive(ptr, ptrBytes)) ||
                 (nnz > 0 && !(col % static_cast<Addr>(width) == 0 && InLive(col, nnzBytes))) ||
                 (nnz > 0 && !(val % align == 0 && InLive(val, nnzValues))) ||
                 (cols > 0 && !(x % align == 0 && InLive(x, xBytes))) || !(y % align == 0 && InLive(y, yBytes))) {
        want = CUSPARSE_STATUS_EXECUTION_FAILED;
      } else if (Overlap(y, yBytes, x, xBytes) || Overlap(y, yBytes, val, nnzValues) || Overlap(y, yBytes, col, nnzBytes) ||
                 Overlap(y, yBytes, ptr, ptrBytes)) {
        want = CUSPARSE_STATUS_INVALID_VALUE;
      } else {
        // the structure as the device holds it
        bool valid = ShadowIndex(ptr, width) == base && ShadowIndex(ptr + static_cast<Addr>(rows * width), width) - base == nnz;
        for (std::int64_t r = 0; r < rows && valid; ++r) {
          valid = ShadowIndex(ptr + static_cast<Addr>((r + 1) * width), width) >= ShadowIndex(ptr + static_cast<Addr>(r * width), width);
        }
        for (std::int64_t k = 0; k < nnz && valid; ++k) {
          const long long c = ShadowIndex(col + static_cast<Addr>(k * width), width);
          valid = c >= base && c < cols + base;
        }
        if (!valid) want = CUSPARSE_STATUS_INVALID_VALUE;
      }
    }
    g_call = "cusparseSpMV" + Args({rows, cols, nnz, width, base, opA, alg, compute, aGone, bufferKind});
    ExpectStatus(hd::SpMV(h, static_cast<cusparseOperation_t>(opA), alphaArg, A, xd, betaArg, yd,
                          static_cast<cudaDataType>(compute), static_cast<cusparseSpMVAlg_t>(alg),
                          reinterpret_cast<void*>(buffer)),
                 want);
#ifdef GG_FUZZ_COMPLEX
    if (want == CUSPARSE_STATUS_SUCCESS && !quick && cplx) {
      // y_r = alpha * sum_k A_rk x_k + beta * y_r in long-double complex; beta = 0 does not read y_r
      const LZ a = L(za), b = L(zb);
      for (std::int64_t r = 0; r < rows; ++r) {
        const Addr yr = y + static_cast<Addr>(r) * 16;
        LZ ref = b == LZ(0) ? LZ(0) : b * ShadowZ(yr);
        long double bound = b == LZ(0) ? 0.0L : Mag(b) * Mag(ShadowZ(yr));
        int terms = 0;
        if (a != LZ(0)) {
          const long long first = ShadowIndex(ptr + static_cast<Addr>(r * width), width) - base;
          const long long last = ShadowIndex(ptr + static_cast<Addr>((r + 1) * width), width) - base;
          LZ sum = 0;
          long double mag = 0;
          for (long long k = first; k < last; ++k) {
            const long long c = ShadowIndex(col + static_cast<Addr>(k * width), width) - base;
            const LZ v = ShadowZ(val + static_cast<Addr>(k) * 16), xc = ShadowZ(x + static_cast<Addr>(c) * 16);
            sum += v * xc;
            mag += Mag(v) * Mag(xc);
            ++terms;
          }
          ref += a * sum;
          bound += Mag(a) * mag + mag;  // the partial sums themselves must fit a double too
        }
        CheckZ("complex SpMV row " + std::to_string(r), ActualZ(yr), ref, bound, 2 * terms + 4);
      }
      AcceptActual(y, static_cast<std::size_t>(yBytes));
    }
#endif
    if (want == CUSPARSE_STATUS_SUCCESS && !quick && !cplx) {
      for (std::int64_t r = 0; r < rows; ++r) {
        const Addr yr = y + static_cast<Addr>(r) * 8;
        const long double yOld = ShadowDouble(yr);
        long double sum = 0, bound = 0;
        int terms = 0;
        if (alpha != 0.0) {
          const long long first = ShadowIndex(ptr + static_cast<Addr>(r * width), width) - base;
          const long long last = ShadowIndex(ptr + static_cast<Addr>((r + 1) * width), width) - base;
          for (long long k = first; k < last; ++k) {
            const long long c = ShadowIndex(col + static_cast<Addr>(k * width), width) - base;
            const long double t = static_cast<long double>(ShadowDouble(val + static_cast<Addr>(k) * 8)) *
                                  ShadowDouble(x + static_cast<Addr>(c) * 8);
            sum += t;
            bound += std::fabs(t);
            ++terms;
          }
        }
        long double ref = alpha * sum, mag = std::fabs(static_cast<long double>(alpha)) * bound;
        if (alpha == 0.0) ref = mag = 0;
        if (beta != 0.0) {
          ref += beta * yOld;
          mag += std::fabs(beta * yOld);
        }
        // The sum's terms may each overflow or underflow in double where the long-double ones do
        // not: the bound covers the first (no comparison past the largest double) and the
        // tolerance the second (a subnormal's absolute rounding per term).
        CheckValue("SpMV", ActualDouble(yr), ref, mag, Tol(terms + 2, mag) * (1 + std::fabs(static_cast<long double>(alpha))));
      }
      AcceptActual(y, static_cast<std::size_t>(yBytes));
    }
    CheckUntouched();
  }
  g_call = "cusparseDestroy(SpMV)";
  if (!aGone) ExpectStatus(hd::DestroySpMat(A), CUSPARSE_STATUS_SUCCESS);
  if (xd != nullptr) ExpectStatus(hd::DestroyDnVec(xd), CUSPARSE_STATUS_SUCCESS);
  if (yd != nullptr) ExpectStatus(hd::DestroyDnVec(yd), CUSPARSE_STATUS_SUCCESS);
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 6: ExpectStatus(hd::DestroySpMat(A), CUSPARSE_STATUS_INVALID_VALUE, "(destroyed twice)"); break;
    case 7: ExpectStatus(hd::DestroySpMat(nullptr), CUSPARSE_STATUS_SUCCESS, "(null)"); break;
    default: break;
  }
  if (hd::LiveSparseDescriptors() != 0) Fail("descriptors left live");
  CheckUntouched();
}

// Writes v at p in device memory and the shadow.
// A square CSR matrix of order n (its entries anywhere, its diagonal mostly present) with a fill
// mode (sometimes none) and a diagonal type, x and y, an SpSV descriptor, its buffer size, the
// analysis into a buffer, and the solve of alpha*op(A)^-1*x over the triangle into y; now and then
// the solve comes before the analysis, or after the fill mode or diagonal type changed (the matrix
// changed: refused until analysed again). The status is the documented one in the order of the
// checks; y satisfies T*y = alpha*x within the rounding of a substitution (the underflow of each
// y_j counted, as for Dtrsv); only y and the buffer change.
void OpSpSV(FuzzedDataProvider& in) {
  const cusparseHandle_t h = PickSparseHandle(in);
  const bool handleOk = h == g_sparse;
  const std::int64_t n = 6 - in.ConsumeIntegralInRange(0, 6);
  const std::int64_t cols = in.ConsumeIntegralInRange(0, 15) == 15 ? n + 1 : n;
  const int width = in.ConsumeBool() ? 4 : 8;
  const int idx = width == 8 ? int{CUSPARSE_INDEX_64I} : int{CUSPARSE_INDEX_32I};
  const int base = in.ConsumeIntegralInRange(0, 3) == 3 ? 1 : 0;
  std::vector<long long> rowPtr{base}, colInd;
  for (std::int64_t r = 0; r < n; ++r) {
    if (in.ConsumeIntegralInRange(0, 15) != 15) colInd.push_back(base + r);  // the diagonal
    for (int k = in.ConsumeIntegralInRange(0, 2); k > 0 && cols > 0; --k) {
      colInd.push_back(base + in.ConsumeIntegralInRange<std::int64_t>(0, cols - 1));
    }
    rowPtr.push_back(base + static_cast<long long>(colInd.size()));
  }
  if (in.ConsumeIntegralInRange(0, 15) == 15 && !colInd.empty()) colInd.front() = base - 1;  // out of range
  const std::int64_t nnz = static_cast<std::int64_t>(colInd.size());
  const u128 ptrBytes = static_cast<u128>(n + 1) * static_cast<u128>(width);
  const u128 colBytes = static_cast<u128>(nnz) * static_cast<u128>(width);
  const u128 valBytes = static_cast<u128>(nnz) * 8;
  const u128 vecBytes = static_cast<u128>(n) * 8;
  const u128 bufBytes = static_cast<u128>(n) * static_cast<u128>(width);
  const std::vector<Addr> at = Layout(in, {ptrBytes, colBytes, valBytes, vecBytes, vecBytes, bufBytes});
  const Addr ptr = at[0], col = at[1], val = at[2];
  const bool ptrLive = ptr % static_cast<Addr>(width) == 0 && InLive(ptr, ptrBytes);
  const bool colLive = nnz == 0 || (col % static_cast<Addr>(width) == 0 && InLive(col, colBytes));
  const bool valLive = nnz == 0 || (val % 8 == 0 && InLive(val, valBytes));
  if (ptrLive) PutIndices(ptr, width, rowPtr);
  if (colLive) PutIndices(col, width, colInd);
  if (valLive) {
    for (std::size_t k = 0; k < colInd.size(); ++k) {
      const bool diagonal = colInd[k] - base == static_cast<long long>(std::upper_bound(rowPtr.begin(), rowPtr.end(), static_cast<long long>(k) + base) - rowPtr.begin()) - 1;
      PutDouble(val + 8 * k, diagonal && in.ConsumeIntegralInRange(0, 7) != 7 ? 4.0 + in.ConsumeIntegralInRange(0, 8) : NiceOrSpecial(in));
    }
  }
  if (ptr == 0 || (nnz > 0 && (col == 0 || val == 0))) return;  // CreateCsr's refusals are OpSpMV's
  g_call = "cusparseCreateCsr(SpSV)" + Args({n, cols, nnz, width, base});
  cusparseSpMatDescr_t A = nullptr;
  ExpectStatus(hd::CreateCsr(&A, n, cols, nnz, reinterpret_cast<void*>(ptr), reinterpret_cast<void*>(col),
                             reinterpret_cast<void*>(val), static_cast<cusparseIndexType_t>(idx),
                             static_cast<cusparseIndexType_t>(idx), static_cast<cusparseIndexBase_t>(base), CUDA_R_64F),
               CUSPARSE_STATUS_SUCCESS);
  const bool fillSet = in.ConsumeIntegralInRange(0, 15) != 15;
  int fill = in.ConsumeBool() ? int{CUSPARSE_FILL_MODE_LOWER} : int{CUSPARSE_FILL_MODE_UPPER};
  int diag = in.ConsumeIntegralInRange(0, 3) == 3 ? int{CUSPARSE_DIAG_TYPE_UNIT} : int{CUSPARSE_DIAG_TYPE_NON_UNIT};
  g_call = "cusparseSpMatSetAttribute(SpSV)";
  if (fillSet) ExpectStatus(hd::SpMatSetAttribute(A, CUSPARSE_SPMAT_FILL_MODE, &fill, sizeof fill), CUSPARSE_STATUS_SUCCESS);
  ExpectStatus(hd::SpMatSetAttribute(A, CUSPARSE_SPMAT_DIAG_TYPE, &diag, sizeof diag), CUSPARSE_STATUS_SUCCESS);

  const Addr x = at[3], y = at[4];
  cusparseDnVecDescr_t xd = nullptr, yd = nullptr;
  cusparseSpSVDescr_t sv = nullptr;
  g_call = "cusparseCreateDnVec(SpSV)";
  if (n > 0 && (x == 0 || y == 0)) {
    ExpectStatus(hd::DestroySpMat(A), CUSPARSE_STATUS_SUCCESS);
    return;
  }
  ExpectStatus(hd::CreateDnVec(&xd, n, reinterpret_cast<void*>(x), CUDA_R_64F), CUSPARSE_STATUS_SUCCESS);
  ExpectStatus(hd::CreateDnVec(&yd, n, reinterpret_cast<void*>(y), CUDA_R_64F), CUSPARSE_STATUS_SUCCESS);
  g_call = "cusparseSpSV_createDescr";
  ExpectStatus(hd::SpSVCreateDescr(&sv), CUSPARSE_STATUS_SUCCESS);
  CheckUntouched();

  const double alpha = in.ConsumeBool() ? 1.0 : NiceOrSpecial(in);
  const int opA = in.ConsumeIntegralInRange(0, 15) == 15 ? int{CUSPARSE_OPERATION_TRANSPOSE} : int{CUSPARSE_OPERATION_NON_TRANSPOSE};
  int shared = CUSPARSE_STATUS_SUCCESS;
  if (!handleOk) {
    shared = CUSPARSE_STATUS_NOT_INITIALIZED;
  } else if (opA != CUSPARSE_OPERATION_NON_TRANSPOSE) {
    shared = CUSPARSE_STATUS_NOT_SUPPORTED;
  } else if (cols != n || !fillSet) {
    shared = CUSPARSE_STATUS_INVALID_VALUE;
  }
  const auto call = [&](const char* name, auto&& f, int want) {
    g_call = std::string(name) + Args({n, cols, nnz, width, base, fillSet, fill, diag, opA});
    ExpectStatus(f(), want);
  };
  std::size_t bufferSize = 12345;
  call("cusparseSpSV_bufferSize", [&] {
    return hd::SpSVBufferSize(h, static_cast<cusparseOperation_t>(opA), &alpha, A, xd, yd, CUDA_R_64F,
                              CUSPARSE_SPSV_ALG_DEFAULT, sv, &bufferSize);
  }, shared);
  if (shared == CUSPARSE_STATUS_SUCCESS && bufferSize != static_cast<std::size_t>(n) * static_cast<std::size_t>(width)) {
    Fail("SpSV_bufferSize: " + std::to_string(bufferSize) + " bytes");
  }
  CheckUntouched();
  const Addr buffer = n == 0 && in.ConsumeBool() ? 0 : at[5];
  const bool early = in.ConsumeIntegralInRange(0, 7) == 7;  // the solve before the analysis
  const u128 yBytes = static_cast<u128>(n) * 8;
  const auto overlapsMatrix = [&](Addr p, u128 bytes) {
    return Overlap(p, bytes, val, valBytes) || Overlap(p, bytes, col, colBytes) || Overlap(p, bytes, ptr, ptrBytes);
  };
  bool structure = ptrLive && colLive;
  if (structure) {
    structure = ShadowIndex(ptr, width) == base && ShadowIndex(ptr + static_cast<Addr>(n * width), width) - base == nnz;
    for (std::int64_t r = 0; r < n && structure; ++r) {
      structure = ShadowIndex(ptr + static_cast<Addr>((r + 1) * width), width) >= ShadowIndex(ptr + static_cast<Addr>(r * width), width);
    }
    for (std::int64_t k = 0; k < nnz && structure; ++k) {
      const long long c = ShadowIndex(col + static_cast<Addr>(k * width), width);
      structure = c >= base && c < cols + base;
    }
  }
  bool analysed = false;
  for (int step = early ? 0 : 1; step < 3; ++step) {
    if (step == 1) {  // the analysis
      int want = shared;
      if (want == CUSPARSE_STATUS_SUCCESS) {
        if (n > 0 && buffer == 0) {
          want = CUSPARSE_STATUS_INVALID_VALUE;
        } else if (n == 0) {
        } else if (!ptrLive || !colLive || !valLive) {
          want = CUSPARSE_STATUS_EXECUTION_FAILED;
        } else if (!(buffer % static_cast<Addr>(width) == 0 && InLive(buffer, bufBytes))) {
          want = CUSPARSE_STATUS_EXECUTION_FAILED;
        } else if (overlapsMatrix(buffer, bufBytes)) {
          want = CUSPARSE_STATUS_INVALID_VALUE;
        } else if (!structure) {
          want = CUSPARSE_STATUS_INVALID_VALUE;
        }
      }
      call("cusparseSpSV_analysis", [&] {
        return hd::SpSVAnalysis(h, static_cast<cusparseOperation_t>(opA), &alpha, A, xd, yd, CUDA_R_64F,
                                CUSPARSE_SPSV_ALG_DEFAULT, sv, reinterpret_cast<void*>(buffer));
      }, want);
      if (want == CUSPARSE_STATUS_SUCCESS && n > 0) AcceptActual(buffer, static_cast<std::size_t>(bufBytes));
      analysed = want == CUSPARSE_STATUS_SUCCESS;
      CheckUntouched();
      // The matrix changed after its analysis: the solve is refused until it is analysed again.
      if (analysed && in.ConsumeIntegralInRange(0, 7) == 7) {
        diag = diag == CUSPARSE_DIAG_TYPE_UNIT ? int{CUSPARSE_DIAG_TYPE_NON_UNIT} : int{CUSPARSE_DIAG_TYPE_UNIT};
        g_call = "cusparseSpMatSetAttribute(after the analysis)";
        ExpectStatus(hd::SpMatSetAttribute(A, CUSPARSE_SPMAT_DIAG_TYPE, &diag, sizeof diag), CUSPARSE_STATUS_SUCCESS);
        analysed = false;
      }
      continue;
    }
    if (step == 2 && early) break;  // one solve, before the analysis
    int want = shared;
    bool quick = false;
    if (want == CUSPARSE_STATUS_SUCCESS) {
      if (!analysed) {
        want = CUSPARSE_STATUS_INVALID_VALUE;
      } else if (n == 0) {
        quick = true;
      } else if (!ptrLive || !colLive || !valLive || !(x % 8 == 0 && InLive(x, yBytes)) || !(y % 8 == 0 && InLive(y, yBytes))) {
        want = CUSPARSE_STATUS_EXECUTION_FAILED;
      } else if (Overlap(y, yBytes, x, yBytes) || overlapsMatrix(y, yBytes) || Overlap(y, yBytes, buffer, bufBytes)) {
        want = CUSPARSE_STATUS_INVALID_VALUE;
      }
    }
    call("cusparseSpSV_solve", [&] {
      return hd::SpSVSolve(h, static_cast<cusparseOperation_t>(opA), &alpha, A, xd, yd, CUDA_R_64F,
                           CUSPARSE_SPSV_ALG_DEFAULT, sv);
    }, want);
    if (want == CUSPARSE_STATUS_SUCCESS && !quick) {
      // Backward check, row by row: alpha*x_r = sum over the triangle of A_rc*y_c + d_r*y_r.
      const bool lower = fill == CUSPARSE_FILL_MODE_LOWER, unit = diag == CUSPARSE_DIAG_TYPE_UNIT;
      constexpr long double kUnderflow = std::numeric_limits<double>::denorm_min();
      for (std::int64_t r = 0; r < n; ++r) {
        long double s = -static_cast<long double>(alpha) * ShadowDouble(x + static_cast<Addr>(r) * 8);
        long double bound = std::fabs(s), rowSum = 0;
        bool finite = std::isfinite(s);
        long double d = unit ? 1.0L : 0.0L;
        const long long first = ShadowIndex(ptr + static_cast<Addr>(r * width), width) - base;
        const long long last = ShadowIndex(ptr + static_cast<Addr>((r + 1) * width), width) - base;
        int terms = 1;
        for (long long k = first; k < last; ++k) {
          const long long c = ShadowIndex(col + static_cast<Addr>(k * width), width) - base;
          const long double a = ShadowDouble(val + static_cast<Addr>(k) * 8);
          if (c == r) {
            if (!unit) d += a;
            continue;
          }
          if (lower ? c > r : c < r) continue;
          const long double yc = ActualDouble(y + static_cast<Addr>(c) * 8);
          finite = finite && std::isfinite(a) && std::isfinite(yc);
          s += a * yc;
          bound += std::fabs(a * yc);
          rowSum += std::fabs(a);
          ++terms;
        }
        const long double yr = ActualDouble(y + static_cast<Addr>(r) * 8);
        finite = finite && std::isfinite(d) && std::isfinite(yr) && d != 0;
        s += d * yr;
        bound += std::fabs(d * yr);
        rowSum += std::fabs(d);
        // the division's rounding (one more term) and each y_j's absolute underflow
        if (finite && bound <= std::numeric_limits<double>::max()) {
          const long double tol = Tol(terms + 1, bound) + 2.0L * (terms + 2) * kUnderflow * rowSum;
          if (!(std::fabs(s) <= tol)) Fail("SpSV: residual of row " + std::to_string(r));
        }
      }
      AcceptActual(y, static_cast<std::size_t>(yBytes));
    }
    CheckUntouched();
  }
  g_call = "cusparseDestroy(SpSV)";
  ExpectStatus(hd::SpSVDestroyDescr(sv), CUSPARSE_STATUS_SUCCESS);
  if (in.ConsumeIntegralInRange(0, 7) == 7) ExpectStatus(hd::SpSVDestroyDescr(sv), CUSPARSE_STATUS_INVALID_VALUE, "(twice)");
  ExpectStatus(hd::DestroySpMat(A), CUSPARSE_STATUS_SUCCESS);
  ExpectStatus(hd::DestroyDnVec(xd), CUSPARSE_STATUS_SUCCESS);
  ExpectStatus(hd::DestroyDnVec(yd), CUSPARSE_STATUS_SUCCESS);
  if (hd::LiveSparseDescriptors() != 0) Fail("descriptors left live");
  CheckUntouched();
}
// The sparse handle's life, as the BLAS handle's (OpHandle).
void OpSparseHandle(FuzzedDataProvider& in) {
  g_call = "cusparseDestroy";
  ExpectStatus(hd::SparseDestroy(g_sparse), CUSPARSE_STATUS_SUCCESS);
  const double one = 1.0;
  std::size_t bytes = 12345;
  g_call = "cusparseSpMV_bufferSize(destroyed handle)";
  ExpectStatus(hd::SpMVBufferSize(g_sparse, CUSPARSE_OPERATION_NON_TRANSPOSE, &one, nullptr, nullptr, &one, nullptr,
                                  CUDA_R_64F, CUSPARSE_SPMV_ALG_DEFAULT, &bytes),
               CUSPARSE_STATUS_NOT_INITIALIZED);
  if (bytes != 12345) Fail("a refused call wrote its result");
  if (in.ConsumeBool()) {
    g_call = "cusparseDestroy(twice)";
    ExpectStatus(hd::SparseDestroy(g_sparse), CUSPARSE_STATUS_NOT_INITIALIZED);
  }
  g_call = "cusparseCreate";
  ExpectStatus(hd::SparseCreate(nullptr), CUSPARSE_STATUS_INVALID_VALUE);
  cusparseHandle_t h = nullptr;
  ExpectStatus(hd::SparseCreate(&h), CUSPARSE_STATUS_SUCCESS);
  if (h == nullptr) Fail("a null handle");
  g_sparse = h;
  CheckUntouched();
}
#endif

void ReleaseAll() {
  for (const Block& b : g_live) {
    if (hd::Free(reinterpret_cast<void*>(b.base)) != cudaSuccess) Fail("releasing a live block at the end");
  }
  g_live.clear();
  g_freed.clear();
}

// --- the operations, from the list of entry points ---
//
// Each dispatched entry of entry_points.def is driven by the operation that DRIVE_<its host
// function> names here. The table of operations is made from the list, so an entry added to it
// arrives here by itself, and one without a DRIVE_ line stops the build (an undeclared
// identifier). One operation may drive several entries (a descriptor's creation, use and
// destruction); each operation is chosen once in the table, at its first entry's place in the
// list. A build leaves an entry to another build by naming nullptr as its operation: the dense
// build (host_device_fuzzer) drives the runtime's and the real BLAS entries, the sparse build
// (GG_FUZZ_SPARSE) the sparse library's too, and the complex build (GG_FUZZ_COMPLEX with
// GG_FUZZ_SPARSE) the double-complex routines as well.
using Op = void (*)(FuzzedDataProvider&);

void OpSetVector(FuzzedDataProvider& in) { OpTransfer(in, true); }
void OpGetVector(FuzzedDataProvider& in) { OpTransfer(in, false); }
void OpNrm2(FuzzedDataProvider& in) { OpNrm2Dot(in, false); }
void OpDot(FuzzedDataProvider& in) { OpNrm2Dot(in, true); }
void OpAxpy(FuzzedDataProvider& in) { OpAxpyCopy(in, true); }
void OpCopy(FuzzedDataProvider& in) { OpAxpyCopy(in, false); }

#define DRIVE_Malloc OpMalloc
#define DRIVE_Free OpFree
#define DRIVE_Create OpHandle
#define DRIVE_Destroy OpHandle
#define DRIVE_SetVector OpSetVector
#define DRIVE_GetVector OpGetVector
#define DRIVE_Dnrm2 OpNrm2
#define DRIVE_Ddot OpDot
#define DRIVE_Dscal OpScal
#define DRIVE_Daxpy OpAxpy
#define DRIVE_Dcopy OpCopy
#define DRIVE_Dgemv OpGemv
#define DRIVE_Dgemm OpGemm
#define DRIVE_Dtrsv OpTrsv
#define DRIVE_Ddgmm OpDgmm
#ifdef GG_FUZZ_COMPLEX
void OpZNrm2(FuzzedDataProvider& in) { OpZNrm2Dot(in, false); }
void OpZDot(FuzzedDataProvider& in) { OpZNrm2Dot(in, true); }
void OpZScalComplex(FuzzedDataProvider& in) { OpZScal(in, false); }
void OpZScalReal(FuzzedDataProvider& in) { OpZScal(in, true); }
void OpZAxpy(FuzzedDataProvider& in) { OpZAxpyCopy(in, true); }
void OpZCopy(FuzzedDataProvider& in) { OpZAxpyCopy(in, false); }
#define DRIVE_Dznrm2 OpZNrm2
#define DRIVE_Zdotc OpZDot
#define DRIVE_Zscal OpZScalComplex
#define DRIVE_Zdscal OpZScalReal
#define DRIVE_Zaxpy OpZAxpy
#define DRIVE_Zcopy OpZCopy
#define DRIVE_Zgemv OpZGemv
#define DRIVE_Zgemm OpZGemm
#define DRIVE_Ztrsv OpZTrsv
#define DRIVE_Zdgmm OpZDgmm
#else  // the complex build's
#define DRIVE_Dznrm2 nullptr
#define DRIVE_Zdotc nullptr
#define DRIVE_Zscal nullptr
#define DRIVE_Zdscal nullptr
#define DRIVE_Zaxpy nullptr
#define DRIVE_Zcopy nullptr
#define DRIVE_Zgemv nullptr
#define DRIVE_Zgemm nullptr
#define DRIVE_Ztrsv nullptr
#define DRIVE_Zdgmm nullptr
#endif
#ifdef GG_FUZZ_SPARSE
#define DRIVE_SparseCreate OpSparseHandle
#define DRIVE_SparseDestroy OpSparseHandle
#define DRIVE_CreateCsr OpSpMV
#define DRIVE_SpMatSetAttribute OpSpMV
#define DRIVE_DestroySpMat OpSpMV
#define DRIVE_CreateDnVec OpGather
#define DRIVE_DestroyDnVec OpGather
#define DRIVE_DnVecSetValues OpSpMV
#define DRIVE_SpMVBufferSize OpSpMV
#define DRIVE_SpMV OpSpMV
#define DRIVE_SpSVCreateDescr OpSpSV
#define DRIVE_SpSVDestroyDescr OpSpSV
#define DRIVE_SpSVBufferSize OpSpSV
#define DRIVE_SpSVAnalysis OpSpSV
#define DRIVE_SpSVSolve OpSpSV
#define DRIVE_CreateSpVec OpGather
#define DRIVE_DestroySpVec OpGather
#define DRIVE_Gather OpGather
#endif

#define GG_DRIVE_runtime(host) DRIVE_##host
#define GG_DRIVE_blas(host) DRIVE_##host
#ifdef GG_FUZZ_SPARSE
#define GG_DRIVE_sparse(host) DRIVE_##host
#else
#define GG_DRIVE_sparse(host) nullptr  // the sparse build's
#endif

// Every entry the host device has (REQUIRED: dispatched; the others are the CUDA device's) with
// the operation that drives it in this build (nullptr: another build's).
struct Driven {
  const char* name;
  Op op;
};
constexpr Driven kDriven[] = {
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) GG_IF_DISPATCHED_##bind({#name, GG_DRIVE_##lib(host)}, )
#include "device/entry_points.def"
};

// The operations of this build, each once, in the order of first appearance.
struct OpTable {
  Op ops[std::size(kDriven)] = {};
  std::size_t count = 0;
};
constexpr OpTable Distinct() {
  OpTable t;
  for (const Driven& d : kDriven) {
    bool seen = d.op == nullptr;
    for (std::size_t i = 0; i < t.count; ++i) seen = seen || t.ops[i] == d.op;
    if (!seen) t.ops[t.count++] = d.op;
  }
  return t;
}
constexpr OpTable kOps = Distinct();

// With GG_FUZZ_ENTRY_CALLS set in the environment, the fuzzer ends by naming the counted entries
// this build drives that no input called (fuzz/run prints the line and fails unless it is "none":
// an entry whose operation never reaches it shows there).
void ReportUncalled() {
  std::string uncalled;
  for (int e = 0; e < static_cast<int>(hd::Entry::Count_); ++e) {
    const hd::Entry entry = static_cast<hd::Entry>(e);
    const std::string_view name = hd::EntryName(entry);
    const bool driven = std::any_of(std::begin(kDriven), std::end(kDriven),
                                    [&](const Driven& d) { return d.op != nullptr && name == d.name; });
    if (driven && hd::Calls(entry) == 0) uncalled += " " + std::string(name);
  }
  std::fprintf(stderr, "entries never called:%s\n", uncalled.empty() ? " none" : uncalled.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hd::ClearFault();
  hd::SetCapacity(kCapacity);
  hd::ResetCounters();
  if (std::getenv("GG_FUZZ_ENTRY_CALLS") != nullptr) std::atexit(ReportUncalled);
  if (hd::Create(&g_handle) != CUBLAS_STATUS_SUCCESS || g_handle == nullptr) Fail("no handle");
#ifdef GG_FUZZ_SPARSE
  if (hd::SparseCreate(&g_sparse) != CUSPARSE_STATUS_SUCCESS || g_sparse == nullptr) Fail("no sparse handle");
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  for (std::size_t i = 0; i < kHostBytes; i += 8) {
    const double v = (static_cast<int>(i / 8 % 129) - 64) / 8.0;
    std::memcpy(&g_host[i], &v, 8);
  }
  std::memcpy(g_hostShadow, g_host, kHostBytes);
  for (g_op = 0; g_op < 64 && in.remaining_bytes() > 0; ++g_op) {
    // One choice more than the table: an allocation, so that most operations find blocks to use.
    const std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, kOps.count);
    (k == kOps.count ? OpMalloc : kOps.ops[k])(in);
    CheckCounters();
  }
  g_call = "release";
  ReleaseAll();
  CheckCounters();
  hd::EmptyCache();
  return 0;
}
