// The host device: an emulation of the GPU on the CPU.
//
// "Device memory" is host memory allocated apart and kept in a registry of live blocks;
// transfers copy; the routines run on OpenBLAS through CBLAS. It behaves like cuBLAS where
// cuBLAS documents a behaviour (argument checks and their statuses, quick returns, host pointer
// mode) and is stricter where a GPU would be undefined: an address that does not lie, with its
// whole extent, inside one live block fails the call (MAPPING_ERROR for a transfer,
// EXECUTION_FAILED for a routine) and touches no memory.
//
// Where cuBLAS leaves the choice open, the host device decides (host_device.cpp has the detail):
// - Checks come in this order: an injected fault; the handle (NOT_INITIALIZED); the arguments
//   (INVALID_VALUE: also a null scalar, a transfer with n < 0); quick returns that the arguments
//   alone decide (n <= 0; Dnrm2/Dscal with incx <= 0; Dgemv with m = 0 or n = 0), which access
//   nothing and check no address; the addresses; then the work. Value quick returns (Dgemv with
//   alpha = 0 and beta = 1, Daxpy with alpha = 0) come after the address checks.
// - Negative increments work as in the reference BLAS: the address is the lowest element and
//   the extent is ((n-1)*|inc| + 1) elements; an increment of 0 spans one element.
// - The double arrays of the routines must be 8-byte aligned (EXECUTION_FAILED otherwise).
// - Host memory must not be device memory: a transfer whose host range overlaps a live block,
//   or a null host array, is a MAPPING_ERROR; a routine's scalar or result inside a live block
//   is an EXECUTION_FAILED (host pointer mode).
// - Blocks are 256-byte aligned like cudaMalloc's. Blocks below 256 KiB come from the heap (so
//   AddressSanitizer watches them); larger ones from mmap (untouched pages cost no memory) and,
//   once freed, wait in a cache of at most 8 blocks and a quarter of the machine's memory; a
//   request takes the smallest cached block that fits and gives back its surplus pages.
//   Cached blocks count neither as live bytes nor against the capacity.
// - Dscal with alpha = 0 is what OpenBLAS makes of it (zeros, NaN included).
//
// The functions below are the testing and measuring hooks. They act on the host device of this
// process whether or not it is the device in use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cuda_api.h"

namespace gpugmres::hostdev {

// The entry points that the host device counts and can be told to fail.
enum class Entry : int {
  cudaMalloc,
  cudaFree,
  cublasSetVector,
  cublasGetVector,
  cublasDnrm2,
  cublasDdot,
  cublasDscal,
  cublasDaxpy,
  cublasDcopy,
  cublasDgemv,
  cublasDtrsv,
  Count_
};
const char* EntryName(Entry e);

// Capacity in bytes of live device memory; a request beyond it fails with
// cudaErrorMemoryAllocation. The default is large enough for anything the machine can hold.
void SetCapacity(std::size_t bytes);
std::size_t Capacity();

// Makes the nth call (1 = the next one) of entry e, counted from now, fail with the given code
// (a cudaError_t for cudaMalloc/cudaFree, a cublasStatus_t otherwise). The failing call touches
// nothing, except that an injected cudaFree failure still releases the block, as a failure
// reported from earlier work would. One fault at a time; a new one replaces the old. Throws
// std::invalid_argument for nth = 0, code = 0 or an entry out of range.
void FailCall(Entry e, std::uint64_t nth, int code);
void ClearFault();

// Live memory now, at peak since the last ResetPeak, and the number of live blocks.
std::size_t LiveBytes();
std::size_t PeakBytes();
void ResetPeak();
std::size_t LiveBlocks();

// Calls made per entry point since the last ResetCounters (failed calls included).
std::uint64_t Calls(Entry e);
std::uint64_t TotalCalls();
void ResetCounters();

// Empties the cache of freed large blocks, returning their memory to the system.
void EmptyCache();

// The host device's implementation of the entry points (what the dispatch calls on the host).
cudaError_t Malloc(void** devPtr, std::size_t size);
cudaError_t Free(void* devPtr);
cublasStatus_t SetVector(int n, int elemSize, const void* x, int incx, void* devicePtr, int incy);
cublasStatus_t GetVector(int n, int elemSize, const void* x, int incx, void* y, int incy);
// Creates the host device's handle (one per process; a second call returns the same one). After
// Destroy the handle is not initialised until Create is called again.
cublasStatus_t Create(cublasHandle_t* handle);
cublasStatus_t Destroy(cublasHandle_t handle);
cublasStatus_t Dnrm2(cublasHandle_t h, int n, const double* x, int incx, double* result);
cublasStatus_t Ddot(cublasHandle_t h, int n, const double* x, int incx, const double* y, int incy, double* result);
cublasStatus_t Dscal(cublasHandle_t h, int n, const double* alpha, double* x, int incx);
cublasStatus_t Daxpy(cublasHandle_t h, int n, const double* alpha, const double* x, int incx, double* y, int incy);
cublasStatus_t Dcopy(cublasHandle_t h, int n, const double* x, int incx, double* y, int incy);
cublasStatus_t Dgemv(cublasHandle_t h, cublasOperation_t trans, int m, int n, const double* alpha, const double* A,
                     int lda, const double* x, int incx, const double* beta, double* y, int incy);
cublasStatus_t Dtrsv(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans, cublasDiagType_t diag, int n,
                     const double* A, int lda, double* x, int incx);

}  // namespace gpugmres::hostdev
