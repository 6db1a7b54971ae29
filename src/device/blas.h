// The wrapper layer: device allocation and the double-precision real (D) and complex (Z) BLAS
// routines in the argument shape of the reference BLAS (no handle, scalars by value, options as characters, norm and dot
// product as function results). Each routine wrapper fetches the handle anew, passes scalars as
// the address of its own copy, hands the routine's status to cublasSetError and, when it is not
// a success, throws the device error naming the routine (CheckStatus, device_error.h:
// "cublasDgemv_v2 failed with CUBLAS_STATUS_EXECUTION_FAILED (13)"), as the sparse wrappers do.
// A failed routine hands back no result: Dnrm2 and Ddot throw instead of returning a value.
//
// The allocation and transfer wrappers (DevAlloc, SetVectorD, ...) return their status instead;
// Upload and Download (linalg/device_buffer.h) are their throwing forms.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

#include "device/cuda_api.h"

namespace gpugmres {

// What the device was asked to do, counted here, where every call of the layers above passes,
// so that both devices report the same budget. A launch is a routine started on the device; a
// round trip is a call whose result the host waits for (Dnrm2 and Ddot return a value, a
// download returns a vector). Bytes touched are what the routines read and write in device
// memory as their arguments say: 8 bytes per element of each vector operand, 8mn for an m x n
// matrix of Dgemv, 8(mk + kn) for op(A) and op(B) of Dgemm (none when alpha = 0 or k = 0) and
// 8mn for its C written plus 8mn more when beta != 0 (C read), 8n(n+1)/2 for the triangle of
// Dtrsv, 8(2mn + len(x)) for Ddgmm (A read, C written, the diagonal read). The Z routines count
// the same elements at 16 bytes each (Zgemm: 16(mk + kn + mn), the three matrices once); Dznrm2
// and Zdotc are round trips like Dnrm2 and Ddot. Counters are per thread and only grow; a
// solve reports the difference between its end and its start.
struct CallBudget {
  std::uint64_t launches = 0;
  std::uint64_t roundTrips = 0;
  std::uint64_t uploads = 0;
  std::uint64_t downloads = 0;
  std::uint64_t bytesUp = 0;    // host -> device
  std::uint64_t bytesDown = 0;  // device -> host
  std::uint64_t bytesTouched = 0;  // device memory read and written by the routines
  // Dependency levels of the sparse triangular solves: a GPU solves a triangle one level after
  // the other, each level waiting for the one before (counted when the solve's caller gave them).
  std::uint64_t levels = 0;

  CallBudget operator-(const CallBudget& o) const {
    return {launches - o.launches, roundTrips - o.roundTrips, uploads - o.uploads,
            downloads - o.downloads, bytesUp - o.bytesUp, bytesDown - o.bytesDown,
            bytesTouched - o.bytesTouched, levels - o.levels};
  }
  CallBudget& operator+=(const CallBudget& o) {
    launches += o.launches;
    roundTrips += o.roundTrips;
    uploads += o.uploads;
    downloads += o.downloads;
    bytesUp += o.bytesUp;
    bytesDown += o.bytesDown;
    bytesTouched += o.bytesTouched;
    levels += o.levels;
    return *this;
  }
  friend bool operator==(const CallBudget&, const CallBudget&) = default;
};
CallBudget ThreadCallBudget();

// The same calls by kind, for a breakdown of where a solve's bytes and time go: the sparse
// product (SpMV), the triangular solves (SpSV), the products with a basis (Dgemv; the dense
// operator's product with A is one too), the scalings (Ddgmm, Dscal) and the other routines
// (Ddot, Dnrm2, Daxpy, Dcopy, Dtrsv, the gather). Calls and bytes are always counted, as the
// budget counts them; the time inside the routines only while this thread's call timing is on (a
// clock read before and after each counted routine; off, a call costs one test of a flag). The
// time is the host's wall time inside the entry point: on the host device the routine's own time,
// on a GPU only the launch, the calls being asynchronous. Per thread, only growing, like the
// budget.
enum class CallKind { SparseProduct, TriangularSolve, BasisProduct, Scaling, OtherRoutines };
constexpr int kCallKinds = 5;
const char* CallKindName(CallKind kind);  // "sparse product", "triangular solves", ...

struct KindFigures {
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;  // as bytesTouched counts them
  double seconds = 0.0;     // while call timing was on
};
struct CallKinds {
  KindFigures kind[kCallKinds];
  const KindFigures& operator[](CallKind k) const { return kind[static_cast<int>(k)]; }
  KindFigures& operator[](CallKind k) { return kind[static_cast<int>(k)]; }
  CallKinds operator-(const CallKinds& o) const {
    CallKinds d;
    for (int i = 0; i < kCallKinds; ++i) {
      d.kind[i] = {kind[i].calls - o.kind[i].calls, kind[i].bytes - o.kind[i].bytes,
                   kind[i].seconds - o.kind[i].seconds};
    }
    return d;
  }
};
CallKinds ThreadCallKinds();
// Turns this thread's call timing on or off; returns whether it was on.
bool SetCallTiming(bool on);

// Column-major index of element (i, j) with leading dimension ld: i + j*ld, unchecked.
constexpr int ColIndex(int i, int j, int ld) { return i + j * ld; }

// Allocates n*elemSize bytes into devPtr. CUBLAS_STATUS_ALLOC_FAILED when cudaMalloc fails or
// when the byte count does not fit a 32-bit signed integer (no wrap-around; cudaMalloc is not
// called then; a negative n or elemSize counts as not fitting); CUBLAS_STATUS_SUCCESS otherwise.
// Writes nothing to devPtr itself: after a failure it keeps its value. n*elemSize = 0 succeeds
// with a null address.
cublasStatus_t DevAlloc(int n, int elemSize, void*& devPtr);

// Allocates `bytes` bytes into devPtr, with a 64-bit byte count (the allocation of the layers
// above, so that the order of a system is limited by memory, not by int). ALLOC_FAILED when
// cudaMalloc fails; bytes = 0 succeeds with a null address. devPtr keeps its value on failure.
cublasStatus_t DevAllocBytes(std::size_t bytes, void*& devPtr);

// Releases devPtr when it is not null; always CUBLAS_STATUS_SUCCESS. devPtr keeps its value.
cublasStatus_t DevFree(void* devPtr);

cublasOperation_t OpFromChar(char c);    // N n -> OP_N, T t -> OP_T, C c -> OP_C, other -> OP_N
cublasFillMode_t FillFromChar(char c);   // L l -> LOWER, U u -> UPPER, other -> LOWER
cublasDiagType_t DiagFromChar(char c);   // N n -> NON_UNIT, U u -> UNIT, other -> NON_UNIT
cublasSideMode_t SideFromChar(char c);   // L l -> LEFT, R r -> RIGHT, other -> LEFT

// Counted transfers of n doubles with unit strides: host -> device and device -> host.
cublasStatus_t SetVectorD(int n, const double* host, double* device);
cublasStatus_t GetVectorD(int n, const double* device, double* host);
// Counted transfers of n complex numbers (16 bytes each) with unit strides. The device array holds
// cuDoubleComplex elements (16-byte aligned, as cudaMalloc's blocks are); the host one may be
// std::complex<double>'s (same layout, aligned to 8).
cublasStatus_t SetVectorZ(int n, const std::complex<double>* host, void* device);
cublasStatus_t GetVectorZ(int n, const void* device, std::complex<double>* host);
// A counted upload of n elements of elemSize bytes (index arrays) with unit strides.
cublasStatus_t SetVectorBytes(int n, int elemSize, const void* host, void* device);

double Dnrm2(int n, const void* x, int incx);
double Ddot(int n, const void* x, int incx, const void* y, int incy);
void Dscal(int n, double alpha, void* x, int incx);
void Daxpy(int n, double alpha, const void* x, int incx, void* y, int incy);
void Dcopy(int n, const void* x, int incx, void* y, int incy);
void Dgemv(char trans, int m, int n, double alpha, const void* A, int lda, const void* x, int incx, double beta,
           void* y, int incy);
// C := alpha*op(A)*op(B) + beta*C with op(A) m x k and op(B) k x n (op: 'N', 'T' or 'C' as for
// Dgemv); with beta = 0, C is not read. C must not overlap A or B.
void Dgemm(char transa, char transb, int m, int n, int k, double alpha, const void* A, int lda, const void* B,
           int ldb, double beta, void* C, int ldc);
void Dtrsv(char uplo, char trans, char diag, int n, const void* A, int lda, void* x, int incx);
// C := diag(x)*A (side 'L', x of m elements) or A*diag(x) (side 'R', x of n elements), A and C
// m x n. C may be A itself when lda == ldc. A diagonal scaling of a vector is m = rows, n = 1,
// side 'L': z := diag(d)*v is Ddgmm('L', rows, 1, v, rows, d, 1, z, rows).
void Ddgmm(char side, int m, int n, const void* A, int lda, const void* x, int incx, void* C, int ldc);


// The double-complex routines, on device arrays of cuDoubleComplex (16-byte aligned) and scalars
// std::complex<double> by value. Dznrm2 is ||x||_2 (real), Zdotc conj(x)^T y, Zdscal x := alpha*x
// with a real alpha; trans 'C' is the conjugate transpose (Zgemv, Zgemm, Ztrsv). Zgemm is
// C := alpha*op(A)*op(B) + beta*C with C m x n and inner dimension k; C may overlap neither A nor B.
double Dznrm2(int n, const void* x, int incx);
std::complex<double> Zdotc(int n, const void* x, int incx, const void* y, int incy);
void Zscal(int n, std::complex<double> alpha, void* x, int incx);
void Zdscal(int n, double alpha, void* x, int incx);
void Zaxpy(int n, std::complex<double> alpha, const void* x, int incx, void* y, int incy);
void Zcopy(int n, const void* x, int incx, void* y, int incy);
void Zgemv(char trans, int m, int n, std::complex<double> alpha, const void* A, int lda, const void* x, int incx,
           std::complex<double> beta, void* y, int incy);
void Zgemm(char transa, char transb, int m, int n, int k, std::complex<double> alpha, const void* A, int lda,
           const void* B, int ldb, std::complex<double> beta, void* C, int ldc);
void Ztrsv(char uplo, char trans, char diag, int n, const void* A, int lda, void* x, int incx);
void Zdgmm(char side, int m, int n, const void* A, int lda, const void* x, int incx, void* C, int ldc);

// One face of the routines for either scalar, for code written once for real and complex systems:
// DeviceBlas<double> maps to the D routines, DeviceBlas<std::complex<double>> to the Z ones, call
// for call (the real face adds no call, so a real caller's calls, counts and results are those of
// the D routines). Dot conjugates its first argument (Zdotc; for real data the plain Ddot), Nrm2
// is real for both, ScalReal scales by a real factor (Dscal, Zdscal), and Gemv, Trsv take 'C'
// (for real data the same as 'T'). kElementBytes is what one element costs in the call budget
// and in device memory; kDataType the sparse library's value type.
template <class S>
struct DeviceBlas;

template <>
struct DeviceBlas<double> {
  using Scalar = double;
  using Real = double;
  static constexpr int kElementBytes = 8;
  static constexpr cudaDataType kDataType = CUDA_R_64F;

  static cublasStatus_t SetVector(int n, const Scalar* host, void* device) {
    return SetVectorD(n, host, static_cast<double*>(device));
  }
  static cublasStatus_t GetVector(int n, const void* device, Scalar* host) {
    return GetVectorD(n, static_cast<const double*>(device), host);
  }
  static Real Nrm2(int n, const void* x, int incx) { return Dnrm2(n, x, incx); }
  static Scalar Dot(int n, const void* x, int incx, const void* y, int incy) { return Ddot(n, x, incx, y, incy); }
  static void Scal(int n, Scalar alpha, void* x, int incx) { Dscal(n, alpha, x, incx); }
  static void ScalReal(int n, Real alpha, void* x, int incx) { Dscal(n, alpha, x, incx); }
  static void Axpy(int n, Scalar alpha, const void* x, int incx, void* y, int incy) {
    Daxpy(n, alpha, x, incx, y, incy);
  }
  static void Copy(int n, const void* x, int incx, void* y, int incy) { Dcopy(n, x, incx, y, incy); }
  static void Gemv(char trans, int m, int n, Scalar alpha, const void* A, int lda, const void* x, int incx, Scalar beta,
                   void* y, int incy) {
    Dgemv(trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
  }
  static void Gemm(char transa, char transb, int m, int n, int k, Scalar alpha, const void* A, int lda, const void* B,
                   int ldb, Scalar beta, void* C, int ldc) {
    Dgemm(transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
  }
  static void Trsv(char uplo, char trans, char diag, int n, const void* A, int lda, void* x, int incx) {
    Dtrsv(uplo, trans, diag, n, A, lda, x, incx);
  }
  static void Dgmm(char side, int m, int n, const void* A, int lda, const void* x, int incx, void* C, int ldc) {
    Ddgmm(side, m, n, A, lda, x, incx, C, ldc);
  }
};

template <>
struct DeviceBlas<std::complex<double>> {
  using Scalar = std::complex<double>;
  using Real = double;
  static constexpr int kElementBytes = 16;
  static constexpr cudaDataType kDataType = CUDA_C_64F;

  static cublasStatus_t SetVector(int n, const Scalar* host, void* device) { return SetVectorZ(n, host, device); }
  static cublasStatus_t GetVector(int n, const void* device, Scalar* host) { return GetVectorZ(n, device, host); }
  static Real Nrm2(int n, const void* x, int incx) { return Dznrm2(n, x, incx); }
  static Scalar Dot(int n, const void* x, int incx, const void* y, int incy) { return Zdotc(n, x, incx, y, incy); }
  static void Scal(int n, Scalar alpha, void* x, int incx) { Zscal(n, alpha, x, incx); }
  static void ScalReal(int n, Real alpha, void* x, int incx) { Zdscal(n, alpha, x, incx); }
  static void Axpy(int n, Scalar alpha, const void* x, int incx, void* y, int incy) {
    Zaxpy(n, alpha, x, incx, y, incy);
  }
  static void Copy(int n, const void* x, int incx, void* y, int incy) { Zcopy(n, x, incx, y, incy); }
  static void Gemv(char trans, int m, int n, Scalar alpha, const void* A, int lda, const void* x, int incx, Scalar beta,
                   void* y, int incy) {
    Zgemv(trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
  }
  static void Gemm(char transa, char transb, int m, int n, int k, Scalar alpha, const void* A, int lda, const void* B,
                   int ldb, Scalar beta, void* C, int ldc) {
    Zgemm(transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
  }
  static void Trsv(char uplo, char trans, char diag, int n, const void* A, int lda, void* x, int incx) {
    Ztrsv(uplo, trans, diag, n, A, lda, x, incx);
  }
  static void Dgmm(char side, int m, int n, const void* A, int lda, const void* x, int incx, void* C, int ldc) {
    Zdgmm(side, m, n, A, lda, x, incx, C, ldc);
  }
};

}  // namespace gpugmres
