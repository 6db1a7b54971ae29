#include "reference_gmres.h"

#include <cblas.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "gmres.h"

namespace gpugmres::bench {

namespace {

// n*(n+1) zeros that cost nothing until touched.
class ZeroMapping {
 public:
  explicit ZeroMapping(std::size_t count) : bytes_(count * sizeof(double)) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<double*>(p);
  }
  ~ZeroMapping() { munmap(p_, bytes_); }
  ZeroMapping(const ZeroMapping&) = delete;
  ZeroMapping& operator=(const ZeroMapping&) = delete;
  double* get() const { return p_; }

 private:
  std::size_t bytes_;
  double* p_;
};

}  // namespace

ReferenceGmres::ReferenceGmres(int n)
    : n_(n),
      A_(static_cast<std::size_t>(n) * n),
      B_(n),
      V_(static_cast<std::size_t>(n) * (n + 1)),
      Vj_(n),
      Vk_(n),
      W_(n),
      X_(n) {}

int ReferenceGmres::Solve(const TMtx& A, const TVec& b, std::vector<double>& x) {
  const int n = n_;
  const std::size_t nn = static_cast<std::size_t>(n);
  if (b.Count != n || A.Count != n * n) throw std::invalid_argument("reference solve: sizes do not match");
  std::memcpy(A_.data(), A.Values.data(), sizeof(double) * nn * nn);
  std::memcpy(B_.data(), b.Values.data(), sizeof(double) * nn);
  std::fill(X_.begin(), X_.end(), 0.0);
  ZeroMapping hess(nn * (nn + 1));
  double* H = hess.get();
  const std::size_t ldh = nn + 1;
  std::vector<double> G(nn + 1), Cs(nn), Sn(nn);
  const double* a = A_.data();
  double* V = V_.data();

  const double bnorm = cblas_dnrm2(n, B_.data(), 1);
  cblas_dgemv(CblasColMajor, CblasNoTrans, n, n, -1.0, a, n, X_.data(), 1, 1.0, B_.data(), 1);
  int steps = 0;
  if (!(cblas_dnrm2(n, B_.data(), 1) / bnorm < Tol)) {
    for (int cycle = 1; cycle <= MaxCycles; ++cycle) {
      std::memcpy(B_.data(), b.Values.data(), sizeof(double) * nn);
      cblas_dgemv(CblasColMajor, CblasNoTrans, n, n, -1.0, a, n, X_.data(), 1, 1.0, B_.data(), 1);
      const double beta = cblas_dnrm2(n, B_.data(), 1);
      if (beta / bnorm < Tol) break;
      cblas_dscal(n, 1.0 / beta, B_.data(), 1);
      cblas_dcopy(n, B_.data(), 1, V, 1);
      G[0] = beta;
      int k = n;
      bool converged = false;
      for (int j = 0; j < n; ++j) {
        ++steps;
        double* col = H + static_cast<std::size_t>(j) * ldh;
        cblas_dcopy(n, V + static_cast<std::size_t>(j) * nn, 1, Vj_.data(), 1);
        cblas_dgemv(CblasColMajor, CblasNoTrans, n, n, 1.0, a, n, Vj_.data(), 1, 0.0, W_.data(), 1);
        for (int i = 0; i <= j; ++i) {
          cblas_dcopy(n, V + static_cast<std::size_t>(i) * nn, 1, Vk_.data(), 1);
          col[i] = cblas_ddot(n, W_.data(), 1, Vk_.data(), 1);
          cblas_dscal(n, -col[i], Vk_.data(), 1);
          cblas_daxpy(n, 1.0, Vk_.data(), 1, W_.data(), 1);
        }
        col[j + 1] = cblas_dnrm2(n, W_.data(), 1);
        const bool breakdown = col[j + 1] == 0.0;
        if (!breakdown) {
          cblas_dscal(n, 1.0 / col[j + 1], W_.data(), 1);
          cblas_dcopy(n, W_.data(), 1, V + static_cast<std::size_t>(j + 1) * nn, 1);
        }
        for (int i = 0; i < j; ++i) {
          const double h = col[i];
          const double h1 = col[i + 1];
          col[i] = Cs[i] * h + Sn[i] * h1;
          col[i + 1] = -Sn[i] * h + Cs[i] * h1;
        }
        GivensRotation(Sn[j], Cs[j], col[j], col[j + 1]);
        const double g = G[j];
        G[j] = Cs[j] * g;
        G[j + 1] = -Sn[j] * g;
        col[j] = Cs[j] * col[j] + Sn[j] * col[j + 1];
        col[j + 1] = 0.0;
        if (std::fabs(G[j + 1]) / bnorm < Tol) {
          k = j + 1;
          converged = true;
          break;
        }
        if (breakdown) {
          k = j + 1;
          break;
        }
      }
      // x = x + V(:, 0:k-1) * y with R*y = G(0:k-1)
      const std::size_t kk = static_cast<std::size_t>(k);
      std::vector<double> R(kk * kk), y(G.begin(), G.begin() + k);
      for (std::size_t c = 0; c < kk; ++c) {
        for (std::size_t r = 0; r <= c; ++r) R[r + c * kk] = H[r + c * ldh];
      }
      cblas_dtrsv(CblasColMajor, CblasUpper, CblasNoTrans, CblasNonUnit, k, R.data(), k, y.data(), 1);
      cblas_dgemv(CblasColMajor, CblasNoTrans, n, k, 1.0, V, n, y.data(), 1, 1.0, X_.data(), 1);
      if (converged) break;
    }
  }
  x.assign(X_.begin(), X_.end());
  return steps;
}

}  // namespace gpugmres::bench
