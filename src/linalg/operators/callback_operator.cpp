/*
 * Wraps host functions as the solver's operator and preconditioner. Each product or preconditioner
 * application downloads its input vector into a host buffer, fills the host output with NaN and
 * calls the function. It then rejects any non-finite result with std::invalid_argument naming the
 * row, and uploads the answer. Allocate or Setup must run before Apply, because they size the host
 * buffers (and the operator's device vector) that Apply reuses; Release frees them again.
 */
#include "linalg/operators/callback_operator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>

#include "device/blas.h"
#include "device/device_error.h"

namespace gpugmres {

template <class S>
std::uint64_t CallbackOperatorOf<S>::DeviceBytes() const {
  return SaturatedBytes(static_cast<long double>(rows_) * sizeof(S));
}

template <class S>
std::uint64_t CallbackOperatorOf<S>::ApplyBytes() const {
  // Counts the axpy of the beta path: y and DevT are read and y is written, so three vectors of
  // rows values.
  return SaturatedBytes(3.0L * static_cast<long double>(rows_) * sizeof(S));
}

template <class S>
void CallbackOperatorOf<S>::Allocate() {
  hx_.assign(static_cast<std::size_t>(cols_), S(0.0));
  hy_.assign(static_cast<std::size_t>(rows_), S(0.0));
  // Holds the scaled product on the device when beta is nonzero, so that it can be added into y.
  DevT = DeviceBufferOf<S>(rows_);
}

template <class S>
void CallbackOperatorOf<S>::Release() noexcept {
  DevT.reset();
  // Swapping with an empty vector gives up the capacity, which clear() would keep.
  std::vector<S>().swap(hx_);
  std::vector<S>().swap(hy_);
}

namespace {
bool IsFinite(double v) { return std::isfinite(v); }
bool IsFinite(const std::complex<double>& v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }
std::string Text(double v) { return std::to_string(v); }
std::string Text(const std::complex<double>& v) {
  return std::to_string(v.real()) + (std::signbit(v.imag()) ? " - " : " + ") + std::to_string(std::fabs(v.imag())) +
         "i";
}

// out := f(in) on the host for device vectors: download, call, check every value is finite.
template <class S, typename F>
void HostRoundTrip(int nIn, const S* in, std::vector<S>& hin, std::vector<S>& hout, const F& f, const char* what) {
  Download(nIn, in, hin.data());
  // The NaN fill makes any value the function leaves unwritten fail the finiteness check below.
  std::fill(hout.begin(), hout.end(), S(std::numeric_limits<double>::quiet_NaN()));
  f(hin.data(), hout.data());
  for (std::size_t i = 0; i < hout.size(); ++i) {
    if (!IsFinite(hout[i])) {
      throw std::invalid_argument(std::string(what) + " has a non-finite value in row " + std::to_string(i) + " (" +
                                  Text(hout[i]) + ")");
    }
  }
}
}  // namespace

template <class S>
void CallbackOperatorOf<S>::Apply(S alpha, const S* x, S beta, S* y) {
  using Blas = DeviceBlas<S>;
  const int rows = static_cast<int>(rows_);
  HostRoundTrip(static_cast<int>(cols_), x, hx_, hy_, matvec_, "matrix-free operator: the product A*x");
  for (S& v : hy_) v *= alpha;
  // With beta 0 the product is uploaded straight into y, so y's old contents, NaN included, are
  // never read.
  if (beta == S(0.0)) {
    // y = alpha*A*x
    gpugmres::Upload(rows, hy_.data(), y);
    return;
  }
  gpugmres::Upload(rows, hy_.data(), DevT.at());
  if (beta != S(1.0)) {
    // y = beta*y
    Blas::Scal(rows, beta, y, 1);
  }
  // y = y + alpha*A*x
  Blas::Axpy(rows, S(1.0), DevT.at(), 1, y, 1);
}

template <class S>
void CallbackPreconditionerOf<S>::Setup() {
  hv_.assign(static_cast<std::size_t>(n_), S(0.0));
  hz_.assign(static_cast<std::size_t>(n_), S(0.0));
}

template <class S>
void CallbackPreconditionerOf<S>::Release() noexcept {
  std::vector<S>().swap(hv_);
  std::vector<S>().swap(hz_);
}

template <class S>
void CallbackPreconditionerOf<S>::Apply(const S* v, S* z) {
  HostRoundTrip(static_cast<int>(n_), v, hv_, hz_, solve_, "preconditioner: M^-1 v");
  Upload(static_cast<int>(n_), hz_.data(), z);
}

// The member definitions live in this file, so each scalar's class is instantiated here.
template class CallbackOperatorOf<double>;
template class CallbackOperatorOf<std::complex<double>>;
template class CallbackPreconditionerOf<double>;
template class CallbackPreconditionerOf<std::complex<double>>;

}  // namespace gpugmres
