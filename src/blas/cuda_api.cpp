// The entry points: each forwards through the table of the device in use (dispatch.h), except the
// context and error state, which are ours on every device.
#include "cuda_api.h"

#include <cstdlib>
#include <string>

#include "dispatch.h"

namespace gpugmres {
namespace {

cublasHandle_t g_handle = nullptr;
bool g_releaseRegistered = false;
bool g_exiting = false;
std::uint64_t g_ctxFetches = 0;
cublasStatus_t g_lastStatus = CUBLAS_STATUS_SUCCESS;

// At exit: destroys the handle. Registered right after the handle was created, so it runs before
// the exit work of the libraries that created it (they were loaded, and registered theirs,
// earlier). The libraries are never unloaded.
void ReleaseHandle() {
  g_exiting = true;
  cublasHandle_t h = g_handle;
  g_handle = nullptr;
  if (h != nullptr) detail::g_table.destroy(h);
}

[[gnu::noinline]] cublasHandle_t CreateHandle() {
  if (g_exiting) return nullptr;
  cublasHandle_t h = nullptr;
  if (detail::g_table.create(&h) != CUBLAS_STATUS_SUCCESS || h == nullptr) return nullptr;  // tried again next time
  g_handle = h;
  if (!g_releaseRegistered) {
    g_releaseRegistered = true;
    std::atexit(ReleaseHandle);
  }
  return g_handle;
}

std::string UnknownName(const char* what, int code) { return std::string(what) + " " + std::to_string(code); }

}  // namespace

namespace detail {
std::uint64_t CurrentCtxFetches() { return g_ctxFetches; }
}  // namespace detail

const char* StatusName(cublasStatus_t status) {
  switch (status) {
    case CUBLAS_STATUS_SUCCESS: return "CUBLAS_STATUS_SUCCESS";
    case CUBLAS_STATUS_NOT_INITIALIZED: return "CUBLAS_STATUS_NOT_INITIALIZED";
    case CUBLAS_STATUS_ALLOC_FAILED: return "CUBLAS_STATUS_ALLOC_FAILED";
    case CUBLAS_STATUS_INVALID_VALUE: return "CUBLAS_STATUS_INVALID_VALUE";
    case CUBLAS_STATUS_MAPPING_ERROR: return "CUBLAS_STATUS_MAPPING_ERROR";
    case CUBLAS_STATUS_EXECUTION_FAILED: return "CUBLAS_STATUS_EXECUTION_FAILED";
    case CUBLAS_STATUS_INTERNAL_ERROR: return "CUBLAS_STATUS_INTERNAL_ERROR";
  }
  static thread_local std::string unknown;
  unknown = UnknownName("unknown status", static_cast<int>(status));
  return unknown.c_str();
}

const char* CudaErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
  }
  static thread_local std::string unknown;
  unknown = UnknownName("unknown status", static_cast<int>(error));
  return unknown.c_str();
}

cudaError_t cudaMalloc(void** devPtr, std::size_t size) { return detail::g_table.malloc(devPtr, size); }
cudaError_t cudaFree(void* devPtr) { return detail::g_table.free(devPtr); }

cublasStatus_t cublasSetVector(int n, int elemSize, const void* x, int incx, void* devicePtr, int incy) {
  return detail::g_table.setVector(n, elemSize, x, incx, devicePtr, incy);
}
cublasStatus_t cublasGetVector(int n, int elemSize, const void* x, int incx, void* y, int incy) {
  return detail::g_table.getVector(n, elemSize, x, incx, y, incy);
}

cublasHandle_t cublasGetCurrentCtx() {
  ++g_ctxFetches;
  if (g_handle != nullptr) [[likely]]
    return g_handle;
  return CreateHandle();
}
void cublasSetError(cublasStatus_t status) { g_lastStatus = status; }
cublasStatus_t cublasGetError() { return g_lastStatus; }

cublasStatus_t cublasDnrm2_v2(cublasHandle_t handle, int n, const double* x, int incx, double* result) {
  return detail::g_table.dnrm2(handle, n, x, incx, result);
}
cublasStatus_t cublasDdot_v2(cublasHandle_t handle, int n, const double* x, int incx, const double* y, int incy,
                             double* result) {
  return detail::g_table.ddot(handle, n, x, incx, y, incy, result);
}
cublasStatus_t cublasDscal_v2(cublasHandle_t handle, int n, const double* alpha, double* x, int incx) {
  return detail::g_table.dscal(handle, n, alpha, x, incx);
}
cublasStatus_t cublasDaxpy_v2(cublasHandle_t handle, int n, const double* alpha, const double* x, int incx, double* y,
                              int incy) {
  return detail::g_table.daxpy(handle, n, alpha, x, incx, y, incy);
}
cublasStatus_t cublasDcopy_v2(cublasHandle_t handle, int n, const double* x, int incx, double* y, int incy) {
  return detail::g_table.dcopy(handle, n, x, incx, y, incy);
}
cublasStatus_t cublasDgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const double* alpha,
                              const double* A, int lda, const double* x, int incx, const double* beta, double* y,
                              int incy) {
  return detail::g_table.dgemv(handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}
cublasStatus_t cublasDtrsv_v2(cublasHandle_t handle, cublasFillMode_t uplo, cublasOperation_t trans,
                              cublasDiagType_t diag, int n, const double* A, int lda, double* x, int incx) {
  return detail::g_table.dtrsv(handle, uplo, trans, diag, n, A, lda, x, incx);
}

}  // namespace gpugmres
