// Stand-in for cuBLAS (soname libcublas.so.13): the handle, transfers and _v2 routines, served by
// the stand-in runtime's host device (one registry for both). Only the C entry points are
// exported; like the real library it has no cublasGetCurrentCtx or cublasSetError.
#include "standin_host_device.h"

#define GG_EXPORT extern "C" __attribute__((visibility("default")))

using gpugmres::cublasDiagType_t;
using gpugmres::cublasFillMode_t;
using gpugmres::cublasHandle_t;
using gpugmres::cublasOperation_t;
using gpugmres::cublasStatus_t;

namespace {
const gpugmres::standin::HostDeviceTable& Dev() {
  static const gpugmres::standin::HostDeviceTable* const table = gg_standin_host_device();
  return *table;
}
}  // namespace

GG_EXPORT cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) { return Dev().device.create(handle); }
GG_EXPORT cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) { return Dev().device.destroy(handle); }
GG_EXPORT cublasStatus_t cublasSetVector(int n, int elemSize, const void* x, int incx, void* y, int incy) {
  return Dev().device.setVector(n, elemSize, x, incx, y, incy);
}
GG_EXPORT cublasStatus_t cublasGetVector(int n, int elemSize, const void* x, int incx, void* y, int incy) {
  return Dev().device.getVector(n, elemSize, x, incx, y, incy);
}
GG_EXPORT cublasStatus_t cublasDnrm2_v2(cublasHandle_t h, int n, const double* x, int incx, double* result) {
  return Dev().device.dnrm2(h, n, x, incx, result);
}
GG_EXPORT cublasStatus_t cublasDdot_v2(cublasHandle_t h, int n, const double* x, int incx, const double* y, int incy,
                                       double* result) {
  return Dev().device.ddot(h, n, x, incx, y, incy, result);
}
GG_EXPORT cublasStatus_t cublasDscal_v2(cublasHandle_t h, int n, const double* alpha, double* x, int incx) {
  return Dev().device.dscal(h, n, alpha, x, incx);
}
GG_EXPORT cublasStatus_t cublasDaxpy_v2(cublasHandle_t h, int n, const double* alpha, const double* x, int incx,
                                        double* y, int incy) {
  return Dev().device.daxpy(h, n, alpha, x, incx, y, incy);
}
GG_EXPORT cublasStatus_t cublasDcopy_v2(cublasHandle_t h, int n, const double* x, int incx, double* y, int incy) {
  return Dev().device.dcopy(h, n, x, incx, y, incy);
}
GG_EXPORT cublasStatus_t cublasDgemv_v2(cublasHandle_t h, cublasOperation_t trans, int m, int n, const double* alpha,
                                        const double* A, int lda, const double* x, int incx, const double* beta,
                                        double* y, int incy) {
  return Dev().device.dgemv(h, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}
GG_EXPORT cublasStatus_t cublasDtrsv_v2(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans,
                                        cublasDiagType_t diag, int n, const double* A, int lda, double* x, int incx) {
  return Dev().device.dtrsv(h, uplo, trans, diag, n, A, lda, x, incx);
}
