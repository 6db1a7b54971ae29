// Opening the CUDA runtime, cuBLAS and cuSPARSE at run time and binding the entry points we use.
#include <dlfcn.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "device/dispatch.h"

namespace gpugmres::detail {
namespace {

// Names are tried in this order and OpenFirst keeps the first that loads, so the newest major
// version present wins and the unversioned name comes last.
constexpr std::array<const char*, 4> kRuntimeNames = {"libcudart.so.13", "libcudart.so.12", "libcudart.so.11",
                                                       "libcudart.so"};
constexpr std::array<const char*, 4> kCublasNames = {"libcublas.so.13", "libcublas.so.12", "libcublas.so.11",
                                                      "libcublas.so"};
// CUDA 12 and 13 both ship cuSPARSE 12.
constexpr std::array<const char*, 3> kCusparseNames = {"libcusparse.so.12", "libcusparse.so.11", "libcusparse.so"};

// The symbol lists, from entry_points.def.
enum class Lib { runtime, blas, sparse };
// PROBE and OPTIONAL entries are bound into the CUDA-only table, REQUIRED ones into the device
// table; PROBE and REQUIRED names must resolve, while OPTIONAL ones may be absent.
enum class Binding { PROBE, REQUIRED, OPTIONAL };
struct Listed {
  Lib lib;
  Binding binding;
  const char* name;
};
// One entry per line of entry_points.def, in the file's order, which fixes the order of every
// symbol list built below.
constexpr Listed kListed[] = {
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) {Lib::lib, Binding::bind, #name},
#include "device/entry_points.def"
};

// The names of library `lib` that must resolve (optional = false: PROBE first, then REQUIRED) or
// may be absent (optional = true), in the list's order.
constexpr bool Selected(const Listed& e, Lib lib, bool optional) {
  // PROBE and REQUIRED both count as not optional here; SymbolsOf then sorts the probes first.
  return e.lib == lib && (e.binding == Binding::OPTIONAL) == optional;
}
constexpr std::size_t CountOf(Lib lib, bool optional) {
  std::size_t n = 0;
  for (const Listed& e : kListed) n += Selected(e, lib, optional) ? 1 : 0;
  return n;
}
// Two passes fill the array, probes first and then the rest, each in list order; the size comes
// from CountOf with the same test, so every slot is filled.
template <Lib L, bool Optional>
constexpr std::array<const char*, CountOf(L, Optional)> SymbolsOf() {
  std::array<const char*, CountOf(L, Optional)> names{};
  std::size_t i = 0;
  for (const Listed& e : kListed) {
    if (Selected(e, L, Optional) && e.binding == Binding::PROBE) names[i++] = e.name;
  }
  for (const Listed& e : kListed) {
    if (Selected(e, L, Optional) && e.binding != Binding::PROBE) names[i++] = e.name;
  }
  return names;
}
constexpr auto kRuntimeSymbols = SymbolsOf<Lib::runtime, false>();
constexpr auto kRuntimeOptional = SymbolsOf<Lib::runtime, true>();
constexpr auto kCublasSymbols = SymbolsOf<Lib::blas, false>();
constexpr auto kCusparseSymbols = SymbolsOf<Lib::sparse, false>();
// BindCuda binds and calls cudaGetDeviceCount on its own before HasAll checks the rest, so it must
// lead the runtime's list.
static_assert(kRuntimeSymbols.size() > 0 && std::string_view(kRuntimeSymbols[0]) == "cudaGetDeviceCount");
// Only the runtime has an optional list and accessor; an optional cuBLAS or cuSPARSE entry would
// be checked nowhere.
static_assert(CountOf(Lib::blas, true) == 0 && CountOf(Lib::sparse, true) == 0, "only the runtime has optional calls");

std::string Joined(std::span<const char* const> names) {
  std::string s;
  for (const char* n : names) {
    if (!s.empty()) s += ", ";
    s += n;
  }
  return s;
}

std::string LastDlError() {
  const char* e = dlerror();
  // dlerror returns null when no error is pending, hence the fallback text.
  return e != nullptr ? e : "unknown error";
}

// Opens the first library of names that loads; its name in *opened. On failure, the first error.
void* OpenFirst(std::span<const char* const> names, std::string* opened, std::string* firstError) {
  for (const char* name : names) {
    // RTLD_NOW resolves every symbol at open, so a library with unmet dependencies fails here
    // rather than at its first call.
    if (void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
      *opened = name;
      return h;
    }
    // Only the first failure is kept, so the reason explains why the most preferred name did not
    // load.
    if (firstError->empty()) *firstError = LastDlError();
  }
  return nullptr;
}

// Binds symbol `name` of lib into fn; false when it is missing.
template <typename Fn>
bool Bind(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  return fn != nullptr;
}

// True when every name resolves in lib (opened as `opened`); else the reason names the first missing.
bool HasAll(void* lib, const std::string& opened, std::span<const char* const> names, std::string* reason) {
  // Every name is checked before anything is bound, so a library lacking one symbol never yields a
  // partly filled table marked usable.
  for (const char* name : names) {
    if (dlsym(lib, name) == nullptr) {
      *reason = opened + " loaded; it lacks " + name;
      return false;
    }
  }
  return true;
}

// The runtime's version suffix ("so.13") of a library name, "" when unversioned.
std::string VersionOf(const std::string& name) {
  // "libcudart.so.12" gives ".so.12" (with the leading dot); "libcudart.so" gives "".
  const auto at = name.find(".so.");
  return at == std::string::npos ? std::string() : name.substr(at);
}

}  // namespace

std::span<const char* const> CudaRuntimeNames() { return kRuntimeNames; }
std::span<const char* const> CublasNames() { return kCublasNames; }
std::span<const char* const> CudaRuntimeSymbols() { return kRuntimeSymbols; }
std::span<const char* const> CudaRuntimeOptionalSymbols() { return kRuntimeOptional; }
std::span<const char* const> CublasSymbols() { return kCublasSymbols; }
std::span<const char* const> CusparseNames() { return kCusparseNames; }
std::span<const char* const> CusparseSymbols() { return kCusparseSymbols; }

// The default name lists; the two-list overload below keeps the default cuSPARSE names.
CudaBinding BindCuda() { return BindCuda(kRuntimeNames, kCublasNames, kCusparseNames); }

CudaBinding BindCuda(std::span<const char* const> runtimeNames, std::span<const char* const> blasNames) {
  return BindCuda(runtimeNames, blasNames, kCusparseNames);
}

CudaBinding BindCuda(std::span<const char* const> runtimeNames, std::span<const char* const> blasNames,
                     std::span<const char* const> sparseNames) {
  CudaBinding b;
  std::string error;
  void* rt = OpenFirst(runtimeNames, &b.runtime, &error);
  if (rt == nullptr) {
    b.reason = "no CUDA runtime could be opened (tried " + Joined(runtimeNames) + "; " + error + ")";
    return b;
  }

  fn::cudaGetDeviceCount getDeviceCount = nullptr;
  if (!Bind(rt, "cudaGetDeviceCount", getDeviceCount)) {
    b.reason = b.runtime + " loaded; it lacks cudaGetDeviceCount";
    return b;
  }
  // cudaSuccess is 0, so any nonzero err is a failure, and count is then not read.
  int count = 0;  // a failed call leaves it untouched
  const int err = getDeviceCount(&count);
  if (err != 0) {
    b.reason = b.runtime + " loaded; cudaGetDeviceCount returned " + std::to_string(err);
    return b;
  }
  // Recorded before the zero check, so CudaDeviceCount reports 0 rather than failing when no
  // device exists.
  b.deviceCount = count;
  if (count <= 0) {
    b.reason = b.runtime + " loaded; cudaGetDeviceCount found no device";
    return b;
  }
  if (!HasAll(rt, b.runtime, kRuntimeSymbols, &b.reason)) return b;
  // A prefix reused by the cuBLAS and cuSPARSE failure reasons.
  const std::string devices = b.runtime + " reports " + std::to_string(count) + " device(s); ";

  // cuBLAS of the runtime's own version first.
  std::vector<const char*> order(blasNames.begin(), blasNames.end());
  // Example: runtime "libcudart.so.12" gives ".so.12", so the order 13, 12, 11, unversioned
  // becomes 12, 13, 11, unversioned. An unversioned runtime leaves the order unchanged.
  const std::string version = VersionOf(b.runtime);
  for (auto it = order.begin(); it != order.end(); ++it) {
    if (!version.empty() && VersionOf(*it) == version) {
      const char* same = *it;
      // The loop breaks right after erase and insert, which invalidate it.
      order.erase(it);
      order.insert(order.begin(), same);
      break;
    }
  }
  // OpenFirst records an error only into an empty string, so it is cleared to report this
  // library's own first failure.
  error.clear();
  void* blas = OpenFirst(order, &b.blas, &error);
  if (blas == nullptr) {
    b.reason = devices + "no cuBLAS could be opened (tried " + Joined(order) + "; " + error + ")";
    return b;
  }
  if (!HasAll(blas, b.blas, kCublasSymbols, &b.reason)) return b;

  error.clear();
  void* sparse = OpenFirst(sparseNames, &b.sparse, &error);
  if (sparse == nullptr) {
    b.reason = devices + "no cuSPARSE could be opened (tried " + Joined(sparseNames) + "; " + error + ")";
    return b;
  }
  if (!HasAll(sparse, b.sparse, kCusparseSymbols, &b.reason)) return b;

  // Every required symbol resolves: bind the list.
  void* const library[] = {rt, blas, sparse};
  DeviceTable& t = b.table;
  CudaOnlyTable& c = b.cudaOnly;
// library is indexed by the Lib value, so its order must stay runtime, blas, sparse. Bind's result
// is ignored here: HasAll has already confirmed every PROBE and REQUIRED name, and an absent
// OPTIONAL one stays null, which device.cpp tests before use (cudaSetDevice, cudaMemGetInfo,
// cudaDeviceSynchronize).
#define GG_BIND_PROBE(lib, name) Bind(library[static_cast<int>(Lib::lib)], #name, c.name);
#define GG_BIND_REQUIRED(lib, name) Bind(library[static_cast<int>(Lib::lib)], #name, t.name);
#define GG_BIND_OPTIONAL(lib, name) Bind(library[static_cast<int>(Lib::lib)], #name, c.name);
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) GG_BIND_##bind(lib, name)
#include "device/entry_points.def"
#undef GG_BIND_PROBE
#undef GG_BIND_REQUIRED
#undef GG_BIND_OPTIONAL
  // The only place usable becomes true; every earlier return leaves a reason instead.
  b.usable = true;
  return b;
}

}  // namespace gpugmres::detail
