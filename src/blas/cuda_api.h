// The device entry points that the system uses: the CUDA runtime's allocation calls and the
// cuBLAS transfers, context, error state and double-precision routines, declared here with the
// C signatures, types and codes of the real libraries.
//
// Every call dispatches to the device chosen before the first call (see device.h): the CUDA
// device (the real shared libraries, opened at run time) or the host device (an emulation on the
// CPU, see host_device.h). cublasGetCurrentCtx, cublasSetError and cublasGetError are ours on
// every device.
#pragma once

#include <cstddef>

namespace gpugmres {

// cudaError_t: the runtime's result codes that the system meets.
enum cudaError_t : int {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInsufficientDriver = 35,
  cudaErrorNoDevice = 100,
};

// cublasStatus_t: the library's status codes.
enum cublasStatus_t : int {
  CUBLAS_STATUS_SUCCESS = 0,
  CUBLAS_STATUS_NOT_INITIALIZED = 1,
  CUBLAS_STATUS_ALLOC_FAILED = 3,
  CUBLAS_STATUS_INVALID_VALUE = 7,
  CUBLAS_STATUS_MAPPING_ERROR = 11,
  CUBLAS_STATUS_EXECUTION_FAILED = 13,
  CUBLAS_STATUS_INTERNAL_ERROR = 14,
};

enum cublasOperation_t : int { CUBLAS_OP_N = 0, CUBLAS_OP_T = 1, CUBLAS_OP_C = 2 };
enum cublasFillMode_t : int { CUBLAS_FILL_MODE_LOWER = 0, CUBLAS_FILL_MODE_UPPER = 1 };
enum cublasDiagType_t : int { CUBLAS_DIAG_NON_UNIT = 0, CUBLAS_DIAG_UNIT = 1 };

// An opaque library context.
struct cublasContext;
using cublasHandle_t = cublasContext*;

// Name of a status or error code ("CUBLAS_STATUS_MAPPING_ERROR", "cudaErrorMemoryAllocation");
// "unknown status N" for a code outside the tables above.
const char* StatusName(cublasStatus_t status);
const char* CudaErrorName(cudaError_t error);

// --- CUDA runtime ---
cudaError_t cudaMalloc(void** devPtr, std::size_t size);
cudaError_t cudaFree(void* devPtr);

// --- cuBLAS transfers (element size in bytes, strides in elements) ---
cublasStatus_t cublasSetVector(int n, int elemSize, const void* x, int incx, void* devicePtr, int incy);
cublasStatus_t cublasGetVector(int n, int elemSize, const void* x, int incx, void* y, int incy);

// --- context and error state (ours on every device) ---
// The one handle of the process: created on first use, host pointer mode, returned every time after.
// Null when the chosen device cannot create a handle; the routines then report NOT_INITIALIZED
// (creation is tried again on the next call). Destroyed at exit; the libraries are never unloaded.
// cublasGetError returns the last status given to cublasSetError (CUBLAS_STATUS_SUCCESS before
// any) and, unlike the legacy cuBLAS call of that name, does not reset it.
cublasHandle_t cublasGetCurrentCtx();
void cublasSetError(cublasStatus_t status);
cublasStatus_t cublasGetError();

// --- double-precision routines, host pointer mode: scalars and results by host address ---
cublasStatus_t cublasDnrm2_v2(cublasHandle_t handle, int n, const double* x, int incx, double* result);
cublasStatus_t cublasDdot_v2(cublasHandle_t handle, int n, const double* x, int incx, const double* y,
                             int incy, double* result);
cublasStatus_t cublasDscal_v2(cublasHandle_t handle, int n, const double* alpha, double* x, int incx);
cublasStatus_t cublasDaxpy_v2(cublasHandle_t handle, int n, const double* alpha, const double* x, int incx,
                              double* y, int incy);
cublasStatus_t cublasDcopy_v2(cublasHandle_t handle, int n, const double* x, int incx, double* y, int incy);
cublasStatus_t cublasDgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const double* alpha,
                              const double* A, int lda, const double* x, int incx, const double* beta, double* y,
                              int incy);
cublasStatus_t cublasDtrsv_v2(cublasHandle_t handle, cublasFillMode_t uplo, cublasOperation_t trans,
                              cublasDiagType_t diag, int n, const double* A, int lda, double* x, int incx);

}  // namespace gpugmres
