// The device entry points that the system uses: the CUDA runtime's allocation calls, the cuBLAS
// transfers, context, error state and double-precision real and complex routines, and the cuSPARSE
// generic API's CSR product, triangular solve and sparse-vector gather (real or complex values),
// declared here with the C signatures, types and codes of the real libraries (the
// CUDA 12 and 13 toolkits; tests/blas/toolkit_check.cpp holds them against the toolkit's headers
// where it is installed).
//
// The entry points are listed once, in entry_points.def; the declarations below are produced
// from it. Every call dispatches to the device chosen before the first call (see device.h): the
// CUDA device (the real shared libraries, opened at run time) or the host device (our emulation on
// the CPU). cublasGetCurrentCtx, cublasSetError, cublasGetError and
// cusparseGetCurrentCtx are ours on every device.
#pragma once

#include <cstddef>
#include <cstdint>

// Selecting the lines of entry_points.def by a column: GG_IF_<what>_<column value>(...) is its
// arguments or nothing.
#define GG_IF_DISPATCHED_PROBE(...)
#define GG_IF_DISPATCHED_REQUIRED(...) __VA_ARGS__
#define GG_IF_DISPATCHED_OPTIONAL(...)
#define GG_IF_CUDA_ONLY_PROBE(...) __VA_ARGS__
#define GG_IF_CUDA_ONLY_REQUIRED(...)
#define GG_IF_CUDA_ONLY_OPTIONAL(...) __VA_ARGS__
#define GG_IF_COUNTED_SWEPT(...) __VA_ARGS__
#define GG_IF_COUNTED_RELEASE(...) __VA_ARGS__
#define GG_IF_COUNTED_NONE(...)
#define GG_IF_SWEPT_SWEPT(...) __VA_ARGS__
#define GG_IF_SWEPT_RELEASE(...)
#define GG_IF_SWEPT_NONE(...)

// The codes and option values we declare, each list X(name, value). The enums below and the
// status names are produced from them; the toolkit check compares every value with the toolkit's.
#define GG_CUDA_ERROR_VALUES(X)     \
  X(cudaSuccess, 0)                 \
  X(cudaErrorInvalidValue, 1)       \
  X(cudaErrorMemoryAllocation, 2)   \
  X(cudaErrorInsufficientDriver, 35) \
  X(cudaErrorNoDevice, 100)
#define GG_CUBLAS_STATUS_VALUES(X)     \
  X(CUBLAS_STATUS_SUCCESS, 0)          \
  X(CUBLAS_STATUS_NOT_INITIALIZED, 1)  \
  X(CUBLAS_STATUS_ALLOC_FAILED, 3)     \
  X(CUBLAS_STATUS_INVALID_VALUE, 7)    \
  X(CUBLAS_STATUS_MAPPING_ERROR, 11)   \
  X(CUBLAS_STATUS_EXECUTION_FAILED, 13) \
  X(CUBLAS_STATUS_INTERNAL_ERROR, 14)
#define GG_CUBLAS_OPERATION_VALUES(X) X(CUBLAS_OP_N, 0) X(CUBLAS_OP_T, 1) X(CUBLAS_OP_C, 2)
#define GG_CUBLAS_FILL_MODE_VALUES(X) X(CUBLAS_FILL_MODE_LOWER, 0) X(CUBLAS_FILL_MODE_UPPER, 1)
#define GG_CUBLAS_DIAG_VALUES(X) X(CUBLAS_DIAG_NON_UNIT, 0) X(CUBLAS_DIAG_UNIT, 1)
#define GG_CUBLAS_SIDE_MODE_VALUES(X) X(CUBLAS_SIDE_LEFT, 0) X(CUBLAS_SIDE_RIGHT, 1)
#define GG_CUSPARSE_STATUS_VALUES(X)               \
  X(CUSPARSE_STATUS_SUCCESS, 0)                    \
  X(CUSPARSE_STATUS_NOT_INITIALIZED, 1)            \
  X(CUSPARSE_STATUS_ALLOC_FAILED, 2)               \
  X(CUSPARSE_STATUS_INVALID_VALUE, 3)              \
  X(CUSPARSE_STATUS_ARCH_MISMATCH, 4)              \
  X(CUSPARSE_STATUS_MAPPING_ERROR, 5)              \
  X(CUSPARSE_STATUS_EXECUTION_FAILED, 6)           \
  X(CUSPARSE_STATUS_INTERNAL_ERROR, 7)             \
  X(CUSPARSE_STATUS_MATRIX_TYPE_NOT_SUPPORTED, 8)  \
  X(CUSPARSE_STATUS_ZERO_PIVOT, 9)                 \
  X(CUSPARSE_STATUS_NOT_SUPPORTED, 10)             \
  X(CUSPARSE_STATUS_INSUFFICIENT_RESOURCES, 11)
#define GG_CUSPARSE_INDEX_TYPE_VALUES(X) X(CUSPARSE_INDEX_16U, 1) X(CUSPARSE_INDEX_32I, 2) X(CUSPARSE_INDEX_64I, 3)
#define GG_CUSPARSE_INDEX_BASE_VALUES(X) X(CUSPARSE_INDEX_BASE_ZERO, 0) X(CUSPARSE_INDEX_BASE_ONE, 1)
#define GG_CUDA_DATA_TYPE_VALUES(X) X(CUDA_R_32F, 0) X(CUDA_R_64F, 1) X(CUDA_C_32F, 4) X(CUDA_C_64F, 5)
#define GG_CUSPARSE_OPERATION_VALUES(X)          \
  X(CUSPARSE_OPERATION_NON_TRANSPOSE, 0)         \
  X(CUSPARSE_OPERATION_TRANSPOSE, 1)             \
  X(CUSPARSE_OPERATION_CONJUGATE_TRANSPOSE, 2)
#define GG_CUSPARSE_SPMV_ALG_VALUES(X) X(CUSPARSE_SPMV_ALG_DEFAULT, 0) X(CUSPARSE_SPMV_CSR_ALG1, 2)
#define GG_CUSPARSE_SPMAT_ATTRIBUTE_VALUES(X) X(CUSPARSE_SPMAT_FILL_MODE, 0) X(CUSPARSE_SPMAT_DIAG_TYPE, 1)
#define GG_CUSPARSE_FILL_MODE_VALUES(X) X(CUSPARSE_FILL_MODE_LOWER, 0) X(CUSPARSE_FILL_MODE_UPPER, 1)
#define GG_CUSPARSE_DIAG_TYPE_VALUES(X) X(CUSPARSE_DIAG_TYPE_NON_UNIT, 0) X(CUSPARSE_DIAG_TYPE_UNIT, 1)
#define GG_CUSPARSE_SPSV_ALG_VALUES(X) X(CUSPARSE_SPSV_ALG_DEFAULT, 0)

// Every enum type with its list: X(type, list).
#define GG_API_ENUMS(X)                                           \
  X(cudaError_t, GG_CUDA_ERROR_VALUES)                            \
  X(cublasStatus_t, GG_CUBLAS_STATUS_VALUES)                      \
  X(cublasOperation_t, GG_CUBLAS_OPERATION_VALUES)                \
  X(cublasFillMode_t, GG_CUBLAS_FILL_MODE_VALUES)                 \
  X(cublasDiagType_t, GG_CUBLAS_DIAG_VALUES)                      \
  X(cublasSideMode_t, GG_CUBLAS_SIDE_MODE_VALUES)                 \
  X(cusparseStatus_t, GG_CUSPARSE_STATUS_VALUES)                  \
  X(cusparseIndexType_t, GG_CUSPARSE_INDEX_TYPE_VALUES)           \
  X(cusparseIndexBase_t, GG_CUSPARSE_INDEX_BASE_VALUES)           \
  X(cudaDataType, GG_CUDA_DATA_TYPE_VALUES)                       \
  X(cusparseOperation_t, GG_CUSPARSE_OPERATION_VALUES)            \
  X(cusparseSpMVAlg_t, GG_CUSPARSE_SPMV_ALG_VALUES)               \
  X(cusparseSpMatAttribute_t, GG_CUSPARSE_SPMAT_ATTRIBUTE_VALUES) \
  X(cusparseFillMode_t, GG_CUSPARSE_FILL_MODE_VALUES)             \
  X(cusparseDiagType_t, GG_CUSPARSE_DIAG_TYPE_VALUES)             \
  X(cusparseSpSVAlg_t, GG_CUSPARSE_SPSV_ALG_VALUES)

namespace gpugmres {

#define GG_ENUMERATOR(name, value) name = value,
#define GG_ENUM_TYPE(type, list) enum type : int { list(GG_ENUMERATOR) };
GG_API_ENUMS(GG_ENUM_TYPE)
#undef GG_ENUM_TYPE
#undef GG_ENUMERATOR

// The libraries' double-precision complex number: the real part, then the imaginary part, aligned
// to 16 bytes (a GPU loads it as one 16-byte word, so a complex array must be 16-byte aligned). Laid
// out like std::complex<double> (which is aligned to 8 only); the wrappers convert between them.
struct alignas(16) cuDoubleComplex {
  double x;  // real part
  double y;  // imaginary part
};
static_assert(sizeof(cuDoubleComplex) == 16 && alignof(cuDoubleComplex) == 16);

// Opaque library contexts and descriptors. The generic API's "const" descriptors (taken where the
// library only reads the descriptor) point to the same objects.
struct cublasContext;
using cublasHandle_t = cublasContext*;
struct cusparseContext;
using cusparseHandle_t = cusparseContext*;
struct cusparseSpMatDescr;
using cusparseSpMatDescr_t = cusparseSpMatDescr*;
using cusparseConstSpMatDescr_t = const cusparseSpMatDescr*;
struct cusparseDnVecDescr;
using cusparseDnVecDescr_t = cusparseDnVecDescr*;
using cusparseConstDnVecDescr_t = const cusparseDnVecDescr*;
// A sparse vector: nnz indices into a vector of `size` and their values (the gather's output).
struct cusparseSpVecDescr;
using cusparseSpVecDescr_t = cusparseSpVecDescr*;
using cusparseConstSpVecDescr_t = const cusparseSpVecDescr*;
// The triangular solve's descriptor: it holds the analysis (it has no "const" variant).
struct cusparseSpSVDescr;
using cusparseSpSVDescr_t = cusparseSpSVDescr*;

// Name of a status or error code ("CUBLAS_STATUS_MAPPING_ERROR", "cudaErrorMemoryAllocation",
// "CUSPARSE_STATUS_EXECUTION_FAILED"); "unknown status N" for a code outside the lists above.
const char* StatusName(cublasStatus_t status);
const char* StatusName(cusparseStatus_t status);
const char* CudaErrorName(cudaError_t error);

// The dispatched entry points of entry_points.def: the runtime's cudaMalloc and cudaFree; cuBLAS's
// handle, transfers, _v2 routines and Ddgmm (host pointer mode: scalars and results by host
// address); cuSPARSE's handle, CSR, dense- and sparse-vector descriptors, the matrix attributes,
// SpMV, the SpSV triangular solve and the gather.
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) GG_IF_DISPATCHED_##bind(ret name params;)
#include "device/entry_points.def"

// --- context and error state (ours on every device) ---
// The one handle of the process: created on first use, host pointer mode, returned every time after.
// Null when the chosen device cannot create a handle; the routines then report NOT_INITIALIZED
// (creation is tried again on the next call). Destroyed at exit; the libraries are never unloaded.
// cublasGetError returns the last status given to cublasSetError (CUBLAS_STATUS_SUCCESS before
// any) and, unlike the legacy cuBLAS call of that name, does not reset it.
cublasHandle_t cublasGetCurrentCtx();
void cublasSetError(cublasStatus_t status);
cublasStatus_t cublasGetError();

// The one sparse handle of the process, like cublasGetCurrentCtx's: created on first use with
// cusparseCreate (host pointer mode, the library's default), null when that fails (tried again on
// the next call), destroyed at exit.
cusparseHandle_t cusparseGetCurrentCtx();

}  // namespace gpugmres
