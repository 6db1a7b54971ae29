#include "linalg/operators/callback_operator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "device/blas.h"
#include "device/device_error.h"

namespace gpugmres {

std::uint64_t CallbackOperator::DeviceBytes() const {
  return SaturatedBytes(static_cast<long double>(rows_) * sizeof(double));
}

std::uint64_t CallbackOperator::ApplyBytes() const {
  return SaturatedBytes(3.0L * static_cast<long double>(rows_) * sizeof(double));
}

void CallbackOperator::Allocate() {
  hx_.assign(static_cast<std::size_t>(cols_), 0.0);
  hy_.assign(static_cast<std::size_t>(rows_), 0.0);
  DevT = DeviceBuffer(rows_);
}

void CallbackOperator::Release() noexcept {
  DevT.reset();
  std::vector<double>().swap(hx_);
  std::vector<double>().swap(hy_);
}

namespace {
// out := f(in) on the host for device vectors: download, call, check every value is finite.
template <typename F>
void HostRoundTrip(int nIn, const double* in, std::vector<double>& hin, std::vector<double>& hout, const F& f,
                   const char* what) {
  Download(nIn, in, hin.data());
  std::fill(hout.begin(), hout.end(), std::numeric_limits<double>::quiet_NaN());
  f(hin.data(), hout.data());
  for (std::size_t i = 0; i < hout.size(); ++i) {
    if (!std::isfinite(hout[i])) {
      throw std::invalid_argument(std::string(what) + " has a non-finite value in row " + std::to_string(i) + " (" +
                                  std::to_string(hout[i]) + ")");
    }
  }
}
}  // namespace

void CallbackOperator::Apply(double alpha, const double* x, double beta, double* y) {
  const int rows = static_cast<int>(rows_);
  HostRoundTrip(static_cast<int>(cols_), x, hx_, hy_, matvec_, "matrix-free operator: the product A*x");
  for (double& v : hy_) v *= alpha;
  if (beta == 0.0) {
    // y = alpha*A*x
    gpugmres::Upload(rows, hy_.data(), y);
    return;
  }
  gpugmres::Upload(rows, hy_.data(), DevT.at());
  if (beta != 1.0) {
    // y = beta*y
    Dscal(rows, beta, y, 1);
  }
  // y = y + alpha*A*x
  Daxpy(rows, 1.0, DevT.at(), 1, y, 1);
}

void CallbackPreconditioner::Setup() {
  hv_.assign(static_cast<std::size_t>(n_), 0.0);
  hz_.assign(static_cast<std::size_t>(n_), 0.0);
}

void CallbackPreconditioner::Release() noexcept {
  std::vector<double>().swap(hv_);
  std::vector<double>().swap(hz_);
}

void CallbackPreconditioner::Apply(const double* v, double* z) {
  HostRoundTrip(static_cast<int>(n_), v, hv_, hz_, solve_, "preconditioner: M^-1 v");
  Upload(static_cast<int>(n_), hz_.data(), z);
}

}  // namespace gpugmres
