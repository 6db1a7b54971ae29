// Opening the CUDA runtime and cuBLAS at run time and binding the entry points we use.
#include <dlfcn.h>

#include <array>
#include <string>
#include <vector>

#include "dispatch.h"

namespace gpugmres::detail {
namespace {

constexpr std::array<const char*, 4> kRuntimeNames = {"libcudart.so.13", "libcudart.so.12", "libcudart.so.11",
                                                       "libcudart.so"};
constexpr std::array<const char*, 4> kCublasNames = {"libcublas.so.13", "libcublas.so.12", "libcublas.so.11",
                                                      "libcublas.so"};

// Bound from the runtime (cudaGetDeviceCount first: it is asked before anything else).
constexpr std::array<const char*, 3> kRuntimeSymbols = {"cudaGetDeviceCount", "cudaMalloc", "cudaFree"};
constexpr std::array<const char*, 3> kRuntimeOptional = {"cudaDeviceSynchronize", "cudaMemGetInfo", "cudaSetDevice"};
// Bound from cuBLAS: the _v2 routines (the unsuffixed names are the legacy API, with other
// signatures). cublasGetCurrentCtx, cublasSetError and cublasGetError are never bound.
constexpr std::array<const char*, 11> kCublasSymbols = {
    "cublasCreate_v2", "cublasDestroy_v2", "cublasSetVector", "cublasGetVector",
    "cublasDnrm2_v2",  "cublasDdot_v2",    "cublasDscal_v2",  "cublasDaxpy_v2",
    "cublasDcopy_v2",  "cublasDgemv_v2",   "cublasDtrsv_v2"};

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
  return e != nullptr ? e : "unknown error";
}

// Opens the first library of names that loads; its name in *opened. On failure, the first error.
void* OpenFirst(std::span<const char* const> names, std::string* opened, std::string* firstError) {
  for (const char* name : names) {
    if (void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
      *opened = name;
      return h;
    }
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

// The runtime's version suffix ("so.13") of a library name, "" when unversioned.
std::string VersionOf(const std::string& name) {
  const auto at = name.find(".so.");
  return at == std::string::npos ? std::string() : name.substr(at);
}

}  // namespace

std::span<const char* const> CudaRuntimeNames() { return kRuntimeNames; }
std::span<const char* const> CublasNames() { return kCublasNames; }
std::span<const char* const> CudaRuntimeSymbols() { return kRuntimeSymbols; }
std::span<const char* const> CudaRuntimeOptionalSymbols() { return kRuntimeOptional; }
std::span<const char* const> CublasSymbols() { return kCublasSymbols; }

CudaBinding BindCuda() { return BindCuda(kRuntimeNames, kCublasNames); }

CudaBinding BindCuda(std::span<const char* const> runtimeNames, std::span<const char* const> blasNames) {
  CudaBinding b;
  std::string error;
  void* rt = OpenFirst(runtimeNames, &b.runtime, &error);
  if (rt == nullptr) {
    b.reason = "no CUDA runtime could be opened (tried " + Joined(runtimeNames) + "; " + error + ")";
    return b;
  }

  int (*getDeviceCount)(int*) = nullptr;
  if (!Bind(rt, "cudaGetDeviceCount", getDeviceCount)) {
    b.reason = b.runtime + " loaded; it lacks cudaGetDeviceCount";
    return b;
  }
  int count = 0;  // a failed call leaves it untouched
  const int err = getDeviceCount(&count);
  if (err != 0) {
    b.reason = b.runtime + " loaded; cudaGetDeviceCount returned " + std::to_string(err);
    return b;
  }
  b.deviceCount = count;
  if (count <= 0) {
    b.reason = b.runtime + " loaded; cudaGetDeviceCount found no device";
    return b;
  }

  DeviceTable& t = b.table;
  for (const char* name : kRuntimeSymbols) {
    if (dlsym(rt, name) == nullptr) {
      b.reason = b.runtime + " loaded; it lacks " + name;
      return b;
    }
  }
  Bind(rt, "cudaMalloc", t.malloc);
  Bind(rt, "cudaFree", t.free);
  Bind(rt, "cudaDeviceSynchronize", t.synchronize);  // optional
  Bind(rt, "cudaMemGetInfo", b.memGetInfo);          // optional
  Bind(rt, "cudaSetDevice", b.setDevice);            // optional

  // cuBLAS of the runtime's own version first.
  std::vector<const char*> order(blasNames.begin(), blasNames.end());
  const std::string version = VersionOf(b.runtime);
  for (auto it = order.begin(); it != order.end(); ++it) {
    if (!version.empty() && VersionOf(*it) == version) {
      const char* same = *it;
      order.erase(it);
      order.insert(order.begin(), same);
      break;
    }
  }
  error.clear();
  void* blas = OpenFirst(order, &b.blas, &error);
  if (blas == nullptr) {
    b.reason = b.runtime + " reports " + std::to_string(count) + " device(s); no cuBLAS could be opened (tried " +
               Joined(order) + "; " + error + ")";
    return b;
  }
  for (const char* name : kCublasSymbols) {
    if (dlsym(blas, name) == nullptr) {
      b.reason = b.blas + " loaded; it lacks " + name;
      return b;
    }
  }
  Bind(blas, "cublasCreate_v2", t.create);
  Bind(blas, "cublasDestroy_v2", t.destroy);
  Bind(blas, "cublasSetVector", t.setVector);
  Bind(blas, "cublasGetVector", t.getVector);
  Bind(blas, "cublasDnrm2_v2", t.dnrm2);
  Bind(blas, "cublasDdot_v2", t.ddot);
  Bind(blas, "cublasDscal_v2", t.dscal);
  Bind(blas, "cublasDaxpy_v2", t.daxpy);
  Bind(blas, "cublasDcopy_v2", t.dcopy);
  Bind(blas, "cublasDgemv_v2", t.dgemv);
  Bind(blas, "cublasDtrsv_v2", t.dtrsv);
  b.usable = true;
  return b;
}

}  // namespace gpugmres::detail
