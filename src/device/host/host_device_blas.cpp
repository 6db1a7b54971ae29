// The host device's BLAS routines (cuBLAS's _v2 routines and Ddgmm) on OpenBLAS through CBLAS.
#include <cblas.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "device/host/host_device_internal.h"

namespace gpugmres::hostdev {
namespace {


inline CBLAS_TRANSPOSE CblasOp(cublasOperation_t op) {
  return op == CUBLAS_OP_N ? CblasNoTrans : CblasTrans;  // real data: C is T
}

inline bool ValidOp(cublasOperation_t op) { return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C; }

}  // namespace

// --- routines ---

cublasStatus_t Dnrm2(cublasHandle_t h, int n, const double* x, int incx, double* result) {
  if (Enter(Entry::cublasDnrm2_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (InDevice(result)) return CUBLAS_STATUS_EXECUTION_FAILED;
  if (n <= 0 || incx <= 0) {
    *result = 0.0;
    return CUBLAS_STATUS_SUCCESS;
  }
  if (!DeviceVector(x, n, incx)) return CUBLAS_STATUS_EXECUTION_FAILED;
  *result = cblas_dnrm2(n, x, incx);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Ddot(cublasHandle_t h, int n, const double* x, int incx, const double* y, int incy,
                    double* result) {
  if (Enter(Entry::cublasDdot_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (InDevice(result)) return CUBLAS_STATUS_EXECUTION_FAILED;
  if (n <= 0) {
    *result = 0.0;
    return CUBLAS_STATUS_SUCCESS;
  }
  if (!DeviceVector(x, n, incx) || !DeviceVector(y, n, incy)) return CUBLAS_STATUS_EXECUTION_FAILED;
  *result = cblas_ddot(n, x, incx, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Dscal(cublasHandle_t h, int n, const double* alpha, double* x, int incx) {
  if (Enter(Entry::cublasDscal_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (alpha == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (n <= 0 || incx <= 0) return CUBLAS_STATUS_SUCCESS;
  if (InDevice(alpha) || !DeviceVector(x, n, incx)) return CUBLAS_STATUS_EXECUTION_FAILED;
  cblas_dscal(n, *alpha, x, incx);
  Written(x);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Daxpy(cublasHandle_t h, int n, const double* alpha, const double* x, int incx, double* y,
                     int incy) {
  if (Enter(Entry::cublasDaxpy_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (alpha == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (n <= 0) return CUBLAS_STATUS_SUCCESS;
  if (InDevice(alpha) || !DeviceVector(x, n, incx) || !DeviceVector(y, n, incy)) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  cblas_daxpy(n, *alpha, x, incx, y, incy);
  Written(y);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Dcopy(cublasHandle_t h, int n, const double* x, int incx, double* y, int incy) {
  if (Enter(Entry::cublasDcopy_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (n <= 0) return CUBLAS_STATUS_SUCCESS;
  if (!DeviceVector(x, n, incx) || !DeviceVector(y, n, incy)) return CUBLAS_STATUS_EXECUTION_FAILED;
  cblas_dcopy(n, x, incx, y, incy);
  Written(y);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Dgemv(cublasHandle_t h, cublasOperation_t trans, int m, int n, const double* alpha, const double* A,
                     int lda, const double* x, int incx, const double* beta, double* y, int incy) {
  if (Enter(Entry::cublasDgemv_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!ValidOp(trans) || m < 0 || n < 0 || lda < std::max(1, m) || incx == 0 || incy == 0 || alpha == nullptr ||
      beta == nullptr) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  const int lenx = trans == CUBLAS_OP_N ? n : m;
  const int leny = trans == CUBLAS_OP_N ? m : n;
  if (InDevice(alpha) || InDevice(beta) || !DeviceMatrix(A, m, n, lda) || !DeviceVector(x, lenx, incx) ||
      !DeviceVector(y, leny, incy)) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  const double a = *alpha;
  double b = *beta;
  if (a == 0.0 && b == 1.0) return CUBLAS_STATUS_SUCCESS;
  if (b == 0.0) {
    // y is overwritten without being read, so a NaN in it does not survive.
    const std::size_t step = static_cast<std::size_t>(incy < 0 ? -static_cast<std::int64_t>(incy) : incy);
    for (int i = 0; i < leny; ++i) y[i * step] = 0.0;
    b = 1.0;
  }
  cblas_dgemv(CblasColMajor, CblasOp(trans), m, n, a, A, lda, x, incx, b, y, incy);
  Written(y);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Dtrsv(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans, cublasDiagType_t diag, int n,
                     const double* A, int lda, double* x, int incx) {
  if (Enter(Entry::cublasDtrsv_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if ((uplo != CUBLAS_FILL_MODE_LOWER && uplo != CUBLAS_FILL_MODE_UPPER) || !ValidOp(trans) ||
      (diag != CUBLAS_DIAG_NON_UNIT && diag != CUBLAS_DIAG_UNIT) || n < 0 || lda < std::max(1, n) || incx == 0) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (n == 0) return CUBLAS_STATUS_SUCCESS;
  if (!DeviceMatrix(A, n, n, lda) || !DeviceVector(x, n, incx)) return CUBLAS_STATUS_EXECUTION_FAILED;
  cblas_dtrsv(CblasColMajor, uplo == CUBLAS_FILL_MODE_UPPER ? CblasUpper : CblasLower, CblasOp(trans),
              diag == CUBLAS_DIAG_UNIT ? CblasUnit : CblasNonUnit, n, A, lda, x, incx);
  Written(x);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Ddgmm(cublasHandle_t h, cublasSideMode_t mode, int m, int n, const double* A, int lda, const double* x,
                     int incx, double* C, int ldc) {
  if (Enter(Entry::cublasDdgmm)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if ((mode != CUBLAS_SIDE_LEFT && mode != CUBLAS_SIDE_RIGHT) || m < 0 || n < 0 || lda < std::max(1, m) ||
      ldc < std::max(1, m)) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  const int lenx = mode == CUBLAS_SIDE_LEFT ? m : n;
  if (!DeviceMatrix(A, m, n, lda) || !DeviceVector(x, lenx, incx) || !DeviceMatrix(C, m, n, ldc)) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  // C is written while A and x are read: in place (C == A, same leading dimension) each element is
  // read before it is written; any other overlap would make the result depend on the order.
  const auto span = [](int rows, int cols, int ld) {
    return (static_cast<std::uint64_t>(cols - 1) * static_cast<std::uint64_t>(ld) + rows) * sizeof(double);
  };
  const std::uint64_t cBytes = span(m, n, ldc);
  const bool inPlace = C == A && lda == ldc;
  if ((!inPlace && Overlap(C, cBytes, A, span(m, n, lda))) ||
      Overlap(C, cBytes, x, VectorUnits(lenx, incx) * sizeof(double))) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // X(k) = x[k*incx], or counted from the far end for a negative increment (the BLAS convention).
  const std::int64_t step = incx;
  const std::int64_t first = incx < 0 ? -step * (lenx - 1) : 0;
  for (int j = 0; j < n; ++j) {
    const double* a = A + static_cast<std::int64_t>(j) * lda;
    double* c = C + static_cast<std::int64_t>(j) * ldc;
    if (mode == CUBLAS_SIDE_LEFT && incx == 1) {
      // C(:, j) = diag(x) * A(:, j), x contiguous: one stream each, vectorized
      for (int i = 0; i < m; ++i) c[i] = x[i] * a[i];
    } else if (mode == CUBLAS_SIDE_LEFT) {
      // C(:, j) = diag(X) * A(:, j)
      for (int i = 0; i < m; ++i) c[i] = x[first + step * i] * a[i];
    } else {
      // C(:, j) = X(j) * A(:, j)
      const double xj = x[first + step * j];
      for (int i = 0; i < m; ++i) c[i] = xj * a[i];
    }
  }
  Written(C);
  return CUBLAS_STATUS_SUCCESS;
}
}  // namespace gpugmres::hostdev
