// The wrapper layer: reference-BLAS argument shapes over the _v2 routines.
//
// Every routine wrapper: fetch the handle anew, map option characters, call the routine with the
// address of its own copy of each scalar and of a local result, hand the status to
// cublasSetError and throw the device error naming the routine when it is not a success. No
// argument is validated here.
#include "device/blas.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "device/device_error.h"
#include "device/counting.h"

namespace gpugmres {

cublasStatus_t DevAlloc(int n, int elemSize, void*& devPtr) {
  // The byte count must be a non-negative 32-bit signed value; beyond it (or for a negative
  // factor) the request fails here, without wrapping around and without calling cudaMalloc.
  const std::int64_t bytes = static_cast<std::int64_t>(n) * elemSize;
  if (n < 0 || elemSize < 0 || bytes > std::numeric_limits<std::int32_t>::max()) return CUBLAS_STATUS_ALLOC_FAILED;
  return cudaMalloc(&devPtr, static_cast<std::size_t>(bytes)) == cudaSuccess ? CUBLAS_STATUS_SUCCESS
                                                                              : CUBLAS_STATUS_ALLOC_FAILED;
}

cublasStatus_t DevAllocBytes(std::size_t bytes, void*& devPtr) {
  void* p = nullptr;
  if (cudaMalloc(&p, bytes) != cudaSuccess) return CUBLAS_STATUS_ALLOC_FAILED;
  devPtr = p;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t DevFree(void* devPtr) {
  if (devPtr != nullptr) cudaFree(devPtr);  // its result is not used
  return CUBLAS_STATUS_SUCCESS;
}

cublasOperation_t OpFromChar(char c) {
  switch (c) {
    case 'T':
    case 't': return CUBLAS_OP_T;
    case 'C':
    case 'c': return CUBLAS_OP_C;
    default: return CUBLAS_OP_N;  // 'N', 'n' and anything else
  }
}

cublasFillMode_t FillFromChar(char c) {
  return (c == 'U' || c == 'u') ? CUBLAS_FILL_MODE_UPPER : CUBLAS_FILL_MODE_LOWER;
}

cublasDiagType_t DiagFromChar(char c) { return (c == 'U' || c == 'u') ? CUBLAS_DIAG_UNIT : CUBLAS_DIAG_NON_UNIT; }

cublasSideMode_t SideFromChar(char c) { return (c == 'R' || c == 'r') ? CUBLAS_SIDE_RIGHT : CUBLAS_SIDE_LEFT; }

namespace {
// Where Dnrm2 and Ddot start their result: a routine that reports success without writing it
// hands back NaN, never a stale value.
constexpr double kNoResult = std::numeric_limits<double>::quiet_NaN();

const double* D(const void* p) { return static_cast<const double*>(p); }
double* D(void* p) { return static_cast<double*>(p); }

thread_local CallBudget t_budget;
thread_local CallKinds t_kinds;
thread_local bool t_timing = false;

inline void CountKind(CallKind kind, std::uint64_t bytes) {
  KindFigures& k = t_kinds[kind];
  ++k.calls;
  k.bytes += bytes;
}

// A routine of a kind started on the device, touching `elements` elements of `elementBytes` each
// of device memory (doubles unless said: vector elements of each operand plus matrix elements; a
// negative count is a failed argument check).
inline void Launch(std::int64_t elements, CallKind kind, std::uint64_t elementBytes = sizeof(double)) {
  ++t_budget.launches;
  const std::uint64_t bytes = elements > 0 ? static_cast<std::uint64_t>(elements) * elementBytes : 0;
  t_budget.bytesTouched += bytes;
  CountKind(kind, bytes);
}
inline void LaunchAndWait(std::int64_t elements, CallKind kind, std::uint64_t elementBytes = sizeof(double)) {
  Launch(elements, kind, elementBytes);
  ++t_budget.roundTrips;
}

// The Z routines' elements.
constexpr std::uint64_t kComplexBytes = sizeof(cuDoubleComplex);
inline void LaunchZ(std::int64_t elements, CallKind kind) { Launch(elements, kind, kComplexBytes); }

const cuDoubleComplex* Zp(const void* p) { return static_cast<const cuDoubleComplex*>(p); }
cuDoubleComplex* Zp(void* p) { return static_cast<cuDoubleComplex*>(p); }
cuDoubleComplex Zv(std::complex<double> v) { return {v.real(), v.imag()}; }

// The routine's status becomes the error state, and a failure the device error naming it.
inline void Checked(const char* routine, cublasStatus_t status) {
  cublasSetError(status);
  CheckStatus(routine, status);
}
}  // namespace

CallBudget ThreadCallBudget() { return t_budget; }
CallKinds ThreadCallKinds() { return t_kinds; }

bool SetCallTiming(bool on) { return std::exchange(t_timing, on); }
bool CallTimingOn() { return t_timing; }
void AddKindSeconds(CallKind kind, double seconds) { t_kinds[kind].seconds += seconds; }

const char* CallKindName(CallKind kind) {
  switch (kind) {
    case CallKind::SparseProduct: return "sparse product";
    case CallKind::TriangularSolve: return "triangular solves";
    case CallKind::BasisProduct: return "basis products";
    case CallKind::Scaling: return "scaling";
    case CallKind::OtherRoutines: return "other routines";
  }
  return "?";
}

void CountLaunch(std::uint64_t bytes, CallKind kind) {
  ++t_budget.launches;
  t_budget.bytesTouched += bytes;
  CountKind(kind, bytes);
}

void CountLevels(std::uint64_t levels) { t_budget.levels += levels; }

cublasStatus_t SetVectorD(int n, const double* host, double* device) {
  ++t_budget.uploads;
  if (n > 0) t_budget.bytesUp += static_cast<std::uint64_t>(n) * sizeof(double);
  return cublasSetVector(n, sizeof(double), host, 1, device, 1);
}

cublasStatus_t SetVectorBytes(int n, int elemSize, const void* host, void* device) {
  ++t_budget.uploads;
  if (n > 0 && elemSize > 0) t_budget.bytesUp += static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(elemSize);
  return cublasSetVector(n, elemSize, host, 1, device, 1);
}

cublasStatus_t SetVectorZ(int n, const std::complex<double>* host, void* device) {
  static_assert(sizeof(std::complex<double>) == sizeof(cuDoubleComplex));
  ++t_budget.uploads;
  if (n > 0) t_budget.bytesUp += static_cast<std::uint64_t>(n) * kComplexBytes;
  return cublasSetVector(n, sizeof(cuDoubleComplex), host, 1, device, 1);
}

cublasStatus_t GetVectorZ(int n, const void* device, std::complex<double>* host) {
  ++t_budget.downloads;
  ++t_budget.roundTrips;
  if (n > 0) t_budget.bytesDown += static_cast<std::uint64_t>(n) * kComplexBytes;
  return cublasGetVector(n, sizeof(cuDoubleComplex), device, 1, host, 1);
}

cublasStatus_t GetVectorD(int n, const double* device, double* host) {
  ++t_budget.downloads;
  ++t_budget.roundTrips;
  if (n > 0) t_budget.bytesDown += static_cast<std::uint64_t>(n) * sizeof(double);
  return cublasGetVector(n, sizeof(double), device, 1, host, 1);
}

double Dnrm2(int n, const void* x, int incx) {
  LaunchAndWait(n, CallKind::OtherRoutines);
  const KindTimer timer(CallKind::OtherRoutines);
  cublasHandle_t h = cublasGetCurrentCtx();
  double result = kNoResult;
  Checked("cublasDnrm2_v2", cublasDnrm2_v2(h, n, D(x), incx, &result));
  return result;
}

double Ddot(int n, const void* x, int incx, const void* y, int incy) {
  LaunchAndWait(2 * std::int64_t{n}, CallKind::OtherRoutines);
  const KindTimer timer(CallKind::OtherRoutines);
  cublasHandle_t h = cublasGetCurrentCtx();
  double result = kNoResult;
  Checked("cublasDdot_v2", cublasDdot_v2(h, n, D(x), incx, D(y), incy, &result));
  return result;
}

void Dscal(int n, double alpha, void* x, int incx) {
  Launch(n, CallKind::Scaling);
  const KindTimer timer(CallKind::Scaling);
  cublasHandle_t h = cublasGetCurrentCtx();
  Checked("cublasDscal_v2", cublasDscal_v2(h, n, &alpha, D(x), incx));
}

void Daxpy(int n, double alpha, const void* x, int incx, void* y, int incy) {
  Launch(2 * std::int64_t{n}, CallKind::OtherRoutines);
  const KindTimer timer(CallKind::OtherRoutines);
  cublasHandle_t h = cublasGetCurrentCtx();
  Checked("cublasDaxpy_v2", cublasDaxpy_v2(h, n, &alpha, D(x), incx, D(y), incy));
}

void Dcopy(int n, const void* x, int incx, void* y, int incy) {
  Launch(2 * std::int64_t{n}, CallKind::OtherRoutines);
  const KindTimer timer(CallKind::OtherRoutines);
  cublasHandle_t h = cublasGetCurrentCtx();
  Checked("cublasDcopy_v2", cublasDcopy_v2(h, n, D(x), incx, D(y), incy));
}

void Dgemv(char trans, int m, int n, double alpha, const void* A, int lda, const void* x, int incx, double beta,
           void* y, int incy) {
  // A (m x n), x and y: m + n elements whichever way round
  Launch(m < 0 || n < 0 ? 0 : std::int64_t{m} * n + m + n, CallKind::BasisProduct);
  const KindTimer timer(CallKind::BasisProduct);
  cublasHandle_t h = cublasGetCurrentCtx();
  Checked("cublasDgemv_v2",
          cublasDgemv_v2(h, OpFromChar(trans), m, n, &alpha, D(A), lda, D(x), incx, &beta, D(y), incy));
}

void Dgemm(char transa, char transb, int m, int n, int k, double alpha, const void* A, int lda, const void* B,
           int ldb, double beta, void* C, int ldc) {
  // op(A) and op(B) read when the product is formed; C written, and read unless beta = 0
  std::int64_t elements = 0;
  if (m >= 0 && n >= 0 && k >= 0) {
    if (alpha != 0.0) elements += std::int64_t{k} * (std::int64_t{m} + n);
    elements += std::int64_t{m} * n * (beta == 0.0 ? 1 : 2);
  }
  Launch(elements, CallKind::BasisProduct);
  const KindTimer timer(CallKind::BasisProduct);
  cublasHandle_t h = cublasGetCurrentCtx();
  // C = alpha*op(A)*op(B) + beta*C
  Checked("cublasDgemm_v2", cublasDgemm_v2(h, OpFromChar(transa), OpFromChar(transb), m, n, k, &alpha, D(A), lda,
                                           D(B), ldb, &beta, D(C), ldc));
}

void Dtrsv(char uplo, char trans, char diag, int n, const void* A, int lda, void* x, int incx) {
  // the triangle of A and x
  Launch(n < 0 ? 0 : std::int64_t{n} * (std::int64_t{n} + 1) / 2 + n, CallKind::OtherRoutines);
  const KindTimer timer(CallKind::OtherRoutines);
  cublasHandle_t h = cublasGetCurrentCtx();
  Checked("cublasDtrsv_v2",
          cublasDtrsv_v2(h, FillFromChar(uplo), OpFromChar(trans), DiagFromChar(diag), n, D(A), lda, D(x), incx));
}

void Ddgmm(char side, int m, int n, const void* A, int lda, const void* x, int incx, void* C, int ldc) {
  // A read, C written, and the diagonal: m elements on the left, n on the right
  const cublasSideMode_t mode = SideFromChar(side);
  Launch(m < 0 || n < 0 ? 0 : 2 * std::int64_t{m} * n + (mode == CUBLAS_SIDE_LEFT ? m : n), CallKind::Scaling);
  const KindTimer timer(CallKind::Scaling);
  cublasHandle_t h = cublasGetCurrentCtx();
  // C = diag(x)*A or A*diag(x)
  Checked("cublasDdgmm", cublasDdgmm(h, mode, m, n, D(A), lda, D(x), incx, D(C), ldc));
}


// --- double complex ---

double Dznrm2(int n, const void* x, int incx) {
  LaunchAndWait(n, CallKind::OtherRoutines, kComplexBytes);
  const KindTimer timer(CallKind::OtherRoutines);
  cublasHandle_t h = cublasGetCurrentCtx();
  double result = kNoResult;
  Checked("cublasDznrm2_v2", cublasDznrm2_v2(h, n, Zp(x), incx, &result));
  return result;
}

std::complex<double> Zdotc(int n, const void* x, int incx, const void* y, int incy) {
  LaunchAndWait(2 * std::int64_t{n}, CallKind::OtherRoutines, kComplexBytes);
  const KindTimer timer(CallKind::OtherRoutines);
  cublasHandle_t h = cublasGetCurrentCtx();
  cuDoubleComplex result{kNoResult, kNoResult};
  // conj(x)^T y
  Checked("cublasZdotc_v2", cublasZdotc_v2(h, n, Zp(x), incx, Zp(y), incy, &result));
  return {result.x, result.y};
}

void Zscal(int n, std::complex<double> alpha, void* x, int incx) {
  LaunchZ(n, CallKind::Scaling);
  const KindTimer timer(CallKind::Scaling);
  cublasHandle_t h = cublasGetCurrentCtx();
  const cuDoubleComplex a = Zv(alpha);
  Checked("cublasZscal_v2", cublasZscal_v2(h, n, &a, Zp(x), incx));
}

void Zdscal(int n, double alpha, void* x, int incx) {
  LaunchZ(n, CallKind::Scaling);
  const KindTimer timer(CallKind::Scaling);
  cublasHandle_t h = cublasGetCurrentCtx();
  Checked("cublasZdscal_v2", cublasZdscal_v2(h, n, &alpha, Zp(x), incx));
}

void Zaxpy(int n, std::complex<double> alpha, const void* x, int incx, void* y, int incy) {
  LaunchZ(2 * std::int64_t{n}, CallKind::OtherRoutines);
  const KindTimer timer(CallKind::OtherRoutines);
  cublasHandle_t h = cublasGetCurrentCtx();
  const cuDoubleComplex a = Zv(alpha);
  Checked("cublasZaxpy_v2", cublasZaxpy_v2(h, n, &a, Zp(x), incx, Zp(y), incy));
}

void Zcopy(int n, const void* x, int incx, void* y, int incy) {
  LaunchZ(2 * std::int64_t{n}, CallKind::OtherRoutines);
  const KindTimer timer(CallKind::OtherRoutines);
  cublasHandle_t h = cublasGetCurrentCtx();
  Checked("cublasZcopy_v2", cublasZcopy_v2(h, n, Zp(x), incx, Zp(y), incy));
}

void Zgemv(char trans, int m, int n, std::complex<double> alpha, const void* A, int lda, const void* x, int incx,
           std::complex<double> beta, void* y, int incy) {
  // A (m x n), x and y
  LaunchZ(m < 0 || n < 0 ? 0 : std::int64_t{m} * n + m + n, CallKind::BasisProduct);
  const KindTimer timer(CallKind::BasisProduct);
  cublasHandle_t h = cublasGetCurrentCtx();
  const cuDoubleComplex a = Zv(alpha), b = Zv(beta);
  Checked("cublasZgemv_v2", cublasZgemv_v2(h, OpFromChar(trans), m, n, &a, Zp(A), lda, Zp(x), incx, &b, Zp(y), incy));
}

void Zgemm(char transa, char transb, int m, int n, int k, std::complex<double> alpha, const void* A, int lda,
           const void* B, int ldb, std::complex<double> beta, void* C, int ldc) {
  // op(A) (m x k), op(B) (k x n) and C (m x n), each once
  LaunchZ(m < 0 || n < 0 || k < 0 ? 0 : std::int64_t{m} * k + std::int64_t{k} * n + std::int64_t{m} * n,
          CallKind::BasisProduct);
  const KindTimer timer(CallKind::BasisProduct);
  cublasHandle_t h = cublasGetCurrentCtx();
  const cuDoubleComplex a = Zv(alpha), b = Zv(beta);
  Checked("cublasZgemm_v2", cublasZgemm_v2(h, OpFromChar(transa), OpFromChar(transb), m, n, k, &a, Zp(A), lda, Zp(B),
                                           ldb, &b, Zp(C), ldc));
}

void Ztrsv(char uplo, char trans, char diag, int n, const void* A, int lda, void* x, int incx) {
  // the triangle of A and x
  LaunchZ(n < 0 ? 0 : std::int64_t{n} * (std::int64_t{n} + 1) / 2 + n, CallKind::OtherRoutines);
  const KindTimer timer(CallKind::OtherRoutines);
  cublasHandle_t h = cublasGetCurrentCtx();
  Checked("cublasZtrsv_v2",
          cublasZtrsv_v2(h, FillFromChar(uplo), OpFromChar(trans), DiagFromChar(diag), n, Zp(A), lda, Zp(x), incx));
}

void Zdgmm(char side, int m, int n, const void* A, int lda, const void* x, int incx, void* C, int ldc) {
  // A read, C written, and the diagonal: m elements on the left, n on the right
  const cublasSideMode_t mode = SideFromChar(side);
  LaunchZ(m < 0 || n < 0 ? 0 : 2 * std::int64_t{m} * n + (mode == CUBLAS_SIDE_LEFT ? m : n), CallKind::Scaling);
  const KindTimer timer(CallKind::Scaling);
  cublasHandle_t h = cublasGetCurrentCtx();
  // C = diag(x)*A or A*diag(x)
  Checked("cublasZdgmm", cublasZdgmm(h, mode, m, n, Zp(A), lda, Zp(x), incx, Zp(C), ldc));
}

}  // namespace gpugmres
