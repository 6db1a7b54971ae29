// The host device's BLAS routines (cuBLAS's _v2 routines, Dgemm among them, Ddgmm and Zdgmm) on
// OpenBLAS through CBLAS.
#include <cblas.h>

#include <algorithm>
#include <complex>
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

// Complex data: C is the conjugate transpose.
inline CBLAS_TRANSPOSE CblasComplexOp(cublasOperation_t op) {
  return op == CUBLAS_OP_N ? CblasNoTrans : op == CUBLAS_OP_T ? CblasTrans : CblasConjTrans;
}

inline bool ValidFill(cublasFillMode_t f) { return f == CUBLAS_FILL_MODE_LOWER || f == CUBLAS_FILL_MODE_UPPER; }
inline bool ValidDiag(cublasDiagType_t d) { return d == CUBLAS_DIAG_NON_UNIT || d == CUBLAS_DIAG_UNIT; }

using Z = std::complex<double>;

// A host scalar read by value (host pointer mode): copied, so its alignment does not matter.
inline Z Read(const cuDoubleComplex* p) {
  cuDoubleComplex v;
  std::memcpy(&v, p, sizeof v);
  return {v.x, v.y};
}
inline void Write(cuDoubleComplex* p, Z v) {
  const cuDoubleComplex w{v.real(), v.imag()};
  std::memcpy(p, &w, sizeof w);
}

// The product of two complex numbers as a GPU forms it: (ar*br - ai*bi, ar*bi + ai*br), without the
// recovery of infinities that std::complex's operator* adds.
inline cuDoubleComplex Mul(cuDoubleComplex a, cuDoubleComplex b) {
  return {a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x};
}

// The elements spanned by an m x n matrix (both >= 1) with leading dimension ld, in bytes.
inline std::uint64_t MatrixBytes(int m, int n, int ld, std::size_t elem) {
  return (static_cast<std::uint64_t>(n - 1) * static_cast<std::uint64_t>(ld) + m) * elem;
}

// Sets the m x n matrix C (leading dimension ldc) to beta*C; beta = 0 overwrites without reading.
void ScaleMatrix(int m, int n, Z beta, cuDoubleComplex* C, int ldc) {
  const cuDoubleComplex b{beta.real(), beta.imag()};
  for (int j = 0; j < n; ++j) {
    cuDoubleComplex* c = C + static_cast<std::int64_t>(j) * ldc;
    for (int i = 0; i < m; ++i) c[i] = beta == Z(0.0) ? cuDoubleComplex{0.0, 0.0} : Mul(b, c[i]);
  }
}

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

cublasStatus_t Dgemm(cublasHandle_t h, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
                     const double* alpha, const double* A, int lda, const double* B, int ldb, const double* beta,
                     double* C, int ldc) {
  if (Enter(Entry::cublasDgemm_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  // A is stored rowsA x colsA (m x k, or k x m transposed), B rowsB x colsB (k x n, or n x k)
  const bool ta = transa != CUBLAS_OP_N, tb = transb != CUBLAS_OP_N;
  const int rowsA = ta ? k : m, colsA = ta ? m : k;
  const int rowsB = tb ? n : k, colsB = tb ? k : n;
  if (!ValidOp(transa) || !ValidOp(transb) || m < 0 || n < 0 || k < 0 || lda < std::max(1, rowsA) ||
      ldb < std::max(1, rowsB) || ldc < std::max(1, m) || alpha == nullptr || beta == nullptr) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  // With k = 0 op(A) and op(B) are empty: no address of theirs is read, none is checked.
  if (InDevice(alpha) || InDevice(beta) || !DeviceMatrix(C, m, n, ldc) ||
      (k > 0 && (!DeviceMatrix(A, rowsA, colsA, lda) || !DeviceMatrix(B, rowsB, colsB, ldb)))) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  // C is written while A and B are read: any overlap would make the result depend on the order
  // in which a GPU's threads run. A and B may overlap each other (both are only read).
  const auto span = [](int rows, int cols, int ld) {
    return (static_cast<std::uint64_t>(cols - 1) * static_cast<std::uint64_t>(ld) + rows) * sizeof(double);
  };
  const std::uint64_t cBytes = span(m, n, ldc);
  if (k > 0 && (Overlap(C, cBytes, A, span(rowsA, colsA, lda)) || Overlap(C, cBytes, B, span(rowsB, colsB, ldb)))) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  const double a = *alpha;
  double b = *beta;
  const bool noProduct = a == 0.0 || k == 0;
  if (noProduct && b == 1.0) return CUBLAS_STATUS_SUCCESS;
  if (b == 0.0) {
    // C is overwritten without being read, so a NaN in it does not survive.
    for (int j = 0; j < n; ++j) std::fill_n(C + static_cast<std::int64_t>(j) * ldc, m, 0.0);
    b = 1.0;
  }
  if (noProduct) {
    // C = beta*C
    if (b != 1.0) {
      for (int j = 0; j < n; ++j) {
        double* c = C + static_cast<std::int64_t>(j) * ldc;
        for (int i = 0; i < m; ++i) c[i] *= b;
      }
    }
  } else {
    // The inner dimension in chunks of kGemmChunk, each chunk's product added to C: a long inner
    // dimension (the projection of a tall basis, [Q u]^T [u w]) then reads each chunk of A and B
    // once while it is in the cache, and each element of C is a sum of chunk sums, whose
    // rounding grows with the chunk's length and the number of chunks rather than with k.
    constexpr int kGemmChunk = 512;
    for (int s = 0; s < k; s += kGemmChunk) {
      const int len = std::min(kGemmChunk, k - s);
      // op(A)(:, s:s+len) and op(B)(s:s+len, :)
      const double* As = ta ? A + s : A + static_cast<std::int64_t>(s) * lda;
      const double* Bs = tb ? B + static_cast<std::int64_t>(s) * ldb : B + s;
      cblas_dgemm(CblasColMajor, CblasOp(transa), CblasOp(transb), m, n, len, a, As, lda, Bs, ldb, s == 0 ? b : 1.0,
                  C, ldc);
    }
  }
  Written(C);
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

// --- double-complex routines: the same order of checks as the real ones; complex arrays aligned
// to 16 bytes ---

cublasStatus_t Dznrm2(cublasHandle_t h, int n, const cuDoubleComplex* x, int incx, double* result) {
  if (Enter(Entry::cublasDznrm2_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (InDevice(result)) return CUBLAS_STATUS_EXECUTION_FAILED;
  if (n <= 0 || incx <= 0) {
    *result = 0.0;
    return CUBLAS_STATUS_SUCCESS;
  }
  if (!DeviceComplexVector(x, n, incx)) return CUBLAS_STATUS_EXECUTION_FAILED;
  // sqrt(sum |x_i|^2), scaled so that neither huge nor tiny entries overflow or underflow
  *result = cblas_dznrm2(n, x, StepFor(n, incx));
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Zdotc(cublasHandle_t h, int n, const cuDoubleComplex* x, int incx, const cuDoubleComplex* y, int incy,
                     cuDoubleComplex* result) {
  if (Enter(Entry::cublasZdotc_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (InDevice(result)) return CUBLAS_STATUS_EXECUTION_FAILED;
  if (n <= 0) {
    Write(result, 0.0);
    return CUBLAS_STATUS_SUCCESS;
  }
  if (!DeviceComplexVector(x, n, incx) || !DeviceComplexVector(y, n, incy)) return CUBLAS_STATUS_EXECUTION_FAILED;
  // sum conj(x_i) * y_i
  cuDoubleComplex dot{0.0, 0.0};
  cblas_zdotc_sub(n, x, StepFor(n, incx), y, StepFor(n, incy), &dot);
  Write(result, {dot.x, dot.y});
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Zscal(cublasHandle_t h, int n, const cuDoubleComplex* alpha, cuDoubleComplex* x, int incx) {
  if (Enter(Entry::cublasZscal_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (alpha == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (n <= 0 || incx <= 0) return CUBLAS_STATUS_SUCCESS;
  if (InDevice(alpha) || !DeviceComplexVector(x, n, incx)) return CUBLAS_STATUS_EXECUTION_FAILED;
  const Z a = Read(alpha);
  const cuDoubleComplex av{a.real(), a.imag()};
  cblas_zscal(n, &av, x, StepFor(n, incx));
  Written(x);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Zdscal(cublasHandle_t h, int n, const double* alpha, cuDoubleComplex* x, int incx) {
  if (Enter(Entry::cublasZdscal_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (alpha == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (n <= 0 || incx <= 0) return CUBLAS_STATUS_SUCCESS;
  if (InDevice(alpha) || !DeviceComplexVector(x, n, incx)) return CUBLAS_STATUS_EXECUTION_FAILED;
  cblas_zdscal(n, *alpha, x, StepFor(n, incx));
  Written(x);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Zaxpy(cublasHandle_t h, int n, const cuDoubleComplex* alpha, const cuDoubleComplex* x, int incx,
                     cuDoubleComplex* y, int incy) {
  if (Enter(Entry::cublasZaxpy_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (alpha == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (n <= 0) return CUBLAS_STATUS_SUCCESS;
  if (InDevice(alpha) || !DeviceComplexVector(x, n, incx) || !DeviceComplexVector(y, n, incy)) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  const Z a = Read(alpha);
  if (a == Z(0.0)) return CUBLAS_STATUS_SUCCESS;  // y unchanged, x not read
  const cuDoubleComplex av{a.real(), a.imag()};
  cblas_zaxpy(n, &av, x, StepFor(n, incx), y, StepFor(n, incy));
  Written(y);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Zcopy(cublasHandle_t h, int n, const cuDoubleComplex* x, int incx, cuDoubleComplex* y, int incy) {
  if (Enter(Entry::cublasZcopy_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (n <= 0) return CUBLAS_STATUS_SUCCESS;
  if (!DeviceComplexVector(x, n, incx) || !DeviceComplexVector(y, n, incy)) return CUBLAS_STATUS_EXECUTION_FAILED;
  cblas_zcopy(n, x, StepFor(n, incx), y, StepFor(n, incy));
  Written(y);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Zgemv(cublasHandle_t h, cublasOperation_t trans, int m, int n, const cuDoubleComplex* alpha,
                     const cuDoubleComplex* A, int lda, const cuDoubleComplex* x, int incx,
                     const cuDoubleComplex* beta, cuDoubleComplex* y, int incy) {
  if (Enter(Entry::cublasZgemv_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!ValidOp(trans) || m < 0 || n < 0 || lda < std::max(1, m) || incx == 0 || incy == 0 || alpha == nullptr ||
      beta == nullptr) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  const int lenx = trans == CUBLAS_OP_N ? n : m;
  const int leny = trans == CUBLAS_OP_N ? m : n;
  if (InDevice(alpha) || InDevice(beta) || !DeviceComplexMatrix(A, m, n, lda) || !DeviceComplexVector(x, lenx, incx) ||
      !DeviceComplexVector(y, leny, incy)) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  const Z a = Read(alpha);
  Z b = Read(beta);
  if (a == Z(0.0) && b == Z(1.0)) return CUBLAS_STATUS_SUCCESS;
  if (b == Z(0.0)) {
    // y is overwritten without being read, so a NaN in it does not survive.
    const std::size_t step = static_cast<std::size_t>(incy < 0 ? -static_cast<std::int64_t>(incy) : incy);
    for (int i = 0; i < leny; ++i) y[static_cast<std::size_t>(i) * step] = {0.0, 0.0};
    b = 1.0;
  }
  const cuDoubleComplex av{a.real(), a.imag()}, bv{b.real(), b.imag()};
  // y = alpha*op(A)*x + beta*y, op(A) = A, A^T or A^H
  cblas_zgemv(CblasColMajor, CblasComplexOp(trans), m, n, &av, A, LeadFor(n, lda, m), x, StepFor(lenx, incx), &bv, y,
              StepFor(leny, incy));
  Written(y);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Zgemm(cublasHandle_t h, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
                     const cuDoubleComplex* alpha, const cuDoubleComplex* A, int lda, const cuDoubleComplex* B, int ldb,
                     const cuDoubleComplex* beta, cuDoubleComplex* C, int ldc) {
  if (Enter(Entry::cublasZgemm_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  // op(A) is m x k and op(B) k x n: A is stored m x k (OP_N) or k x m, B k x n (OP_N) or n x k.
  const int rowsA = transa == CUBLAS_OP_N ? m : k;
  const int rowsB = transb == CUBLAS_OP_N ? k : n;
  if (!ValidOp(transa) || !ValidOp(transb) || m < 0 || n < 0 || k < 0 || lda < std::max(1, rowsA) ||
      ldb < std::max(1, rowsB) || ldc < std::max(1, m) || alpha == nullptr || beta == nullptr) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  const int colsA = transa == CUBLAS_OP_N ? k : m;
  const int colsB = transb == CUBLAS_OP_N ? n : k;
  if (InDevice(alpha) || InDevice(beta) || !DeviceComplexMatrix(C, m, n, ldc) ||
      (k > 0 && (!DeviceComplexMatrix(A, rowsA, colsA, lda) || !DeviceComplexMatrix(B, rowsB, colsB, ldb)))) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  // C is written while A and B are read: a GPU's result would depend on the order of its threads.
  const std::uint64_t cBytes = MatrixBytes(m, n, ldc, sizeof(cuDoubleComplex));
  if (k > 0 && (Overlap(C, cBytes, A, MatrixBytes(rowsA, colsA, lda, sizeof(cuDoubleComplex))) ||
                Overlap(C, cBytes, B, MatrixBytes(rowsB, colsB, ldb, sizeof(cuDoubleComplex))))) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  const Z a = Read(alpha);
  const Z b = Read(beta);
  if ((a == Z(0.0) || k == 0) && b == Z(1.0)) return CUBLAS_STATUS_SUCCESS;
  if (a == Z(0.0) || k == 0) {
    // C = beta*C: A and B are not read
    ScaleMatrix(m, n, b, C, ldc);
  } else {
    Z bb = b;
    if (b == Z(0.0)) {
      // C is overwritten without being read, so a NaN in it does not survive.
      ScaleMatrix(m, n, 0.0, C, ldc);
      bb = 1.0;
    }
    const cuDoubleComplex av{a.real(), a.imag()}, bv{bb.real(), bb.imag()};
    // C = alpha*op(A)*op(B) + beta*C
    cblas_zgemm(CblasColMajor, CblasComplexOp(transa), CblasComplexOp(transb), m, n, k, &av, A,
                LeadFor(colsA, lda, rowsA), B, LeadFor(colsB, ldb, rowsB), &bv, C, LeadFor(n, ldc, m));
  }
  Written(C);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Ztrsv(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans, cublasDiagType_t diag, int n,
                     const cuDoubleComplex* A, int lda, cuDoubleComplex* x, int incx) {
  if (Enter(Entry::cublasZtrsv_v2)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!ValidFill(uplo) || !ValidOp(trans) || !ValidDiag(diag) || n < 0 || lda < std::max(1, n) || incx == 0) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (n == 0) return CUBLAS_STATUS_SUCCESS;
  if (!DeviceComplexMatrix(A, n, n, lda) || !DeviceComplexVector(x, n, incx)) return CUBLAS_STATUS_EXECUTION_FAILED;
  // x = op(T)^-1 * x, op(T) = T, T^T or T^H
  cblas_ztrsv(CblasColMajor, uplo == CUBLAS_FILL_MODE_UPPER ? CblasUpper : CblasLower, CblasComplexOp(trans),
              diag == CUBLAS_DIAG_UNIT ? CblasUnit : CblasNonUnit, n, A, LeadFor(n, lda, n), x, StepFor(n, incx));
  Written(x);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t Zdgmm(cublasHandle_t h, cublasSideMode_t mode, int m, int n, const cuDoubleComplex* A, int lda,
                     const cuDoubleComplex* x, int incx, cuDoubleComplex* C, int ldc) {
  if (Enter(Entry::cublasZdgmm)) return InjectedStatus();
  if (!ValidHandle(h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if ((mode != CUBLAS_SIDE_LEFT && mode != CUBLAS_SIDE_RIGHT) || m < 0 || n < 0 || lda < std::max(1, m) ||
      ldc < std::max(1, m)) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  const int lenx = mode == CUBLAS_SIDE_LEFT ? m : n;
  if (!DeviceComplexMatrix(A, m, n, lda) || !DeviceComplexVector(x, lenx, incx) ||
      !DeviceComplexMatrix(C, m, n, ldc)) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  // As for Ddgmm: in place (C == A, same leading dimension) or no overlap of C with A or x.
  const std::uint64_t cBytes = MatrixBytes(m, n, ldc, sizeof(cuDoubleComplex));
  const bool inPlace = C == A && lda == ldc;
  if ((!inPlace && Overlap(C, cBytes, A, MatrixBytes(m, n, lda, sizeof(cuDoubleComplex)))) ||
      Overlap(C, cBytes, x, VectorUnits(lenx, incx) * sizeof(cuDoubleComplex))) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  const std::int64_t step = incx;
  const std::int64_t first = incx < 0 ? -step * (lenx - 1) : 0;
  for (int j = 0; j < n; ++j) {
    const cuDoubleComplex* a = A + static_cast<std::int64_t>(j) * lda;
    cuDoubleComplex* c = C + static_cast<std::int64_t>(j) * ldc;
    if (mode == CUBLAS_SIDE_LEFT) {
      // C(:, j) = diag(X) * A(:, j)
      for (int i = 0; i < m; ++i) c[i] = Mul(x[first + step * i], a[i]);
    } else {
      // C(:, j) = X(j) * A(:, j)
      const cuDoubleComplex xj = x[first + step * j];
      for (int i = 0; i < m; ++i) c[i] = Mul(xj, a[i]);
    }
  }
  Written(C);
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace gpugmres::hostdev
