// The entry points: each forwards through the table of the device in use (dispatch.h), except the
// contexts and the error state, which are ours on every device.
#include "device/cuda_api.h"

#include <cstdlib>
#include <string>

#include "device/dispatch.h"

namespace gpugmres {
namespace {

cublasHandle_t g_handle = nullptr;
bool g_releaseRegistered = false;
bool g_exiting = false;
std::uint64_t g_ctxFetches = 0;
cublasStatus_t g_lastStatus = CUBLAS_STATUS_SUCCESS;
cusparseHandle_t g_sparseHandle = nullptr;
bool g_sparseReleaseRegistered = false;
bool g_sparseExiting = false;

// At exit: destroys a handle. Registered right after the handle was created, so it runs before
// the exit work of the libraries that created it (they were loaded, and registered theirs,
// earlier). The libraries are never unloaded.
void ReleaseHandle() {
  g_exiting = true;
  cublasHandle_t h = g_handle;
  g_handle = nullptr;
  if (h != nullptr) detail::g_table.cublasDestroy_v2(h);
}

void ReleaseSparseHandle() {
  g_sparseExiting = true;
  cusparseHandle_t h = g_sparseHandle;
  g_sparseHandle = nullptr;
  if (h != nullptr) detail::g_table.cusparseDestroy(h);
}

[[gnu::noinline]] cublasHandle_t CreateHandle() {
  if (g_exiting) return nullptr;
  cublasHandle_t h = nullptr;
  if (detail::g_table.cublasCreate_v2(&h) != CUBLAS_STATUS_SUCCESS || h == nullptr) return nullptr;  // tried again
  g_handle = h;
  if (!g_releaseRegistered) {
    g_releaseRegistered = true;
    std::atexit(ReleaseHandle);
  }
  return g_handle;
}

[[gnu::noinline]] cusparseHandle_t CreateSparseHandle() {
  if (g_sparseExiting) return nullptr;
  cusparseHandle_t h = nullptr;
  if (detail::g_table.cusparseCreate(&h) != CUSPARSE_STATUS_SUCCESS || h == nullptr) return nullptr;  // tried again
  g_sparseHandle = h;
  if (!g_sparseReleaseRegistered) {
    g_sparseReleaseRegistered = true;
    std::atexit(ReleaseSparseHandle);
  }
  return g_sparseHandle;
}

std::string UnknownName(const char* what, int code) { return std::string(what) + " " + std::to_string(code); }

}  // namespace

namespace detail {
std::uint64_t CurrentCtxFetches() { return g_ctxFetches; }
}  // namespace detail

#define GG_NAME_CASE(name, value) \
  case name: return #name;

const char* StatusName(cublasStatus_t status) {
  switch (status) { GG_CUBLAS_STATUS_VALUES(GG_NAME_CASE) }
  static thread_local std::string unknown;
  unknown = UnknownName("unknown status", static_cast<int>(status));
  return unknown.c_str();
}

const char* StatusName(cusparseStatus_t status) {
  switch (status) { GG_CUSPARSE_STATUS_VALUES(GG_NAME_CASE) }
  static thread_local std::string unknown;
  unknown = UnknownName("unknown status", static_cast<int>(status));
  return unknown.c_str();
}

const char* CudaErrorName(cudaError_t error) {
  switch (error) { GG_CUDA_ERROR_VALUES(GG_NAME_CASE) }
  static thread_local std::string unknown;
  unknown = UnknownName("unknown status", static_cast<int>(error));
  return unknown.c_str();
}
#undef GG_NAME_CASE

// The dispatched entry points: one indirect call through the table of the device in use.
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) \
  GG_IF_DISPATCHED_##bind(ret name params { return detail::g_table.name args; })
#include "device/entry_points.def"

cublasHandle_t cublasGetCurrentCtx() {
  ++g_ctxFetches;
  if (g_handle != nullptr) [[likely]]
    return g_handle;
  return CreateHandle();
}
void cublasSetError(cublasStatus_t status) { g_lastStatus = status; }
cublasStatus_t cublasGetError() { return g_lastStatus; }

cusparseHandle_t cusparseGetCurrentCtx() {
  if (g_sparseHandle != nullptr) [[likely]]
    return g_sparseHandle;
  return CreateSparseHandle();
}

}  // namespace gpugmres
