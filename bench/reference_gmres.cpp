/*
 * Runs restarted GMRES on a dense column-major n by n matrix with CBLAS calls over host buffers
 * held by the object. The constructor sizes the workspace from n and the restart length. Solve
 * copies A in, starts from x = 0 and runs cycles of Arnoldi steps. Each new Hessenberg column is
 * reduced by Givens rotations as it is built, and the iterate is updated by a triangular solve. A
 * cycle ends on a claimed convergence, a breakdown or m steps, and a claim is checked against the
 * true residual before Solve stops.
 */
#include "reference_gmres.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "linalg/zero_array.h"

namespace gpugmres::bench {

ReferenceGmres::ReferenceGmres(int n, std::int64_t restart, Orthogonalization ortho)
    : n_(n),
      m_(static_cast<int>(restart)),
      ortho_(ortho),
      A_(static_cast<std::size_t>(n) * n),
      B_(n),
      V_(static_cast<std::size_t>(n) * (restart + 1)),
      Vj_(n),
      Vk_(n),
      W_(n),
      X_(n),
      H_(static_cast<std::size_t>(restart) + 1) {
  // The check runs after the buffers were sized from restart; once restart lies in 1 .. n, the int
  // cast in m_ is exact.
  if (restart < 1 || restart > n) throw std::invalid_argument("reference solve: restart must lie in 1 .. n");
}

int ReferenceGmres::Solve(const TMtx& A, const TVec& b, std::vector<double>& x) {
  const int n = n_;
  const int m = m_;
  const std::size_t nn = static_cast<std::size_t>(n);
  // The matrix must be dense n by n, read column-major with leading dimension n by every dgemv
  // below.
  if (b.Count != n || A.Count != n * n) throw std::invalid_argument("reference solve: sizes do not match");
  std::memcpy(A_.data(), A.Values.data(), sizeof(double) * nn * nn);
  std::fill(X_.begin(), X_.end(), 0.0);
  // Hessenberg storage has m + 1 rows (ldh) and m columns; column j uses rows 0 .. j + 1.
  ZeroArray hess(static_cast<std::size_t>(m + 1) * static_cast<std::size_t>(m));
  double* H = hess.get();
  const std::size_t ldh = static_cast<std::size_t>(m) + 1;
  // G is the rotated right-hand side, starting as beta times e1; Cs and Sn keep each step's
  // rotation so later columns can replay it.
  std::vector<double> G(ldh), Cs(static_cast<std::size_t>(m)), Sn(static_cast<std::size_t>(m));
  const double* a = A_.data();
  double* V = V_.data();
  double* h = H_.data();
  // B = b - A*X; ||B||
  auto residual = [&] {
    std::memcpy(B_.data(), b.Values.data(), sizeof(double) * nn);
    cblas_dgemv(CblasColMajor, CblasNoTrans, n, n, -1.0, a, n, X_.data(), 1, 1.0, B_.data(), 1);
    return cblas_dnrm2(n, B_.data(), 1);
  };

  std::memcpy(B_.data(), b.Values.data(), sizeof(double) * nn);
  // Every tolerance test divides by this norm of b.
  const double bnorm = cblas_dnrm2(n, B_.data(), 1);
  cblas_dgemv(CblasColMajor, CblasNoTrans, n, n, -1.0, a, n, X_.data(), 1, 1.0, B_.data(), 1);
  int steps = 0;
  bool haveResidual = false;
  bool done = false;
  double beta = 0.0;
  // A starting residual already under Tol runs no cycle, so Solve returns 0 steps.
  if (!(cblas_dnrm2(n, B_.data(), 1) / bnorm < Tol)) {
    for (int cycle = 1; cycle <= MaxCycles; ++cycle) {
      // After a refuted claim, B_ and beta already hold the new residual, so it is not recomputed.
      if (!haveResidual) beta = residual();
      haveResidual = false;
      if (beta / bnorm < Tol) {
        done = true;
        break;
      }
      // B_ becomes the first basis vector r / beta, stored in column 0 of V.
      cblas_dscal(n, 1.0 / beta, B_.data(), 1);
      cblas_dcopy(n, B_.data(), 1, V, 1);
      G[0] = beta;
      int k = m;
      bool claimed = false;
      for (int j = 0; j < m; ++j) {
        ++steps;
        double* col = H + static_cast<std::size_t>(j) * ldh;
        cblas_dcopy(n, V + static_cast<std::size_t>(j) * nn, 1, Vj_.data(), 1);
        cblas_dgemv(CblasColMajor, CblasNoTrans, n, n, 1.0, a, n, Vj_.data(), 1, 0.0, W_.data(), 1);
        if (ortho_ == Orthogonalization::ClassicalTwice) {
          // The coefficients of both passes are summed into col, so it holds the total projection.
          std::fill(col, col + j + 1, 0.0);
          for (int pass = 0; pass < 2; ++pass) {
            // h = V(:, 0:j)^T w; w = w - V(:, 0:j) h
            cblas_dgemv(CblasColMajor, CblasTrans, n, j + 1, 1.0, V, n, W_.data(), 1, 0.0, h, 1);
            cblas_dgemv(CblasColMajor, CblasNoTrans, n, j + 1, -1.0, V, n, h, 1, 1.0, W_.data(), 1);
            for (int i = 0; i <= j; ++i) col[i] += h[i];
          }
        } else {
          // Each coefficient is taken against W after the earlier subtractions; the Vk_ copy lets
          // scal and axpy run without altering V.
          for (int i = 0; i <= j; ++i) {
            cblas_dcopy(n, V + static_cast<std::size_t>(i) * nn, 1, Vk_.data(), 1);
            col[i] = cblas_ddot(n, W_.data(), 1, Vk_.data(), 1);
            cblas_dscal(n, -col[i], Vk_.data(), 1);
            cblas_daxpy(n, 1.0, Vk_.data(), 1, W_.data(), 1);
          }
        }
        col[j + 1] = cblas_dnrm2(n, W_.data(), 1);
        // On breakdown no basis vector is stored, but this column is still rotated and the cycle
        // ends after it.
        const bool breakdown = col[j + 1] == 0.0;
        if (!breakdown) {
          cblas_dscal(n, 1.0 / col[j + 1], W_.data(), 1);
          cblas_dcopy(n, W_.data(), 1, V + static_cast<std::size_t>(j + 1) * nn, 1);
        }
        // The earlier rotations are applied in order 0 .. j-1 before this step's own rotation is
        // computed.
        for (int i = 0; i < j; ++i) {
          const double h0 = col[i];
          const double h1 = col[i + 1];
          col[i] = Cs[i] * h0 + Sn[i] * h1;
          col[i + 1] = -Sn[i] * h0 + Cs[i] * h1;
        }
        GivensRotation(Sn[j], Cs[j], col[j], col[j + 1]);
        const double g = G[j];
        G[j] = Cs[j] * g;
        G[j + 1] = -Sn[j] * g;
        col[j] = Cs[j] * col[j] + Sn[j] * col[j + 1];
        col[j + 1] = 0.0;
        // |G[j+1]| is the residual estimate after j + 1 steps. For example, a claim at j = 1 gives
        // k = 2.
        if (std::fabs(G[j + 1]) / bnorm < Tol) {
          k = j + 1;
          claimed = true;
          break;
        }
        if (breakdown) {
          k = j + 1;
          break;
        }
      }
      // x = x + V(:, 0:k-1) * y with R*y = G(0:k-1)
      const std::size_t kk = static_cast<std::size_t>(k);
      // R takes the upper triangle of the leading k by k block of H with leading dimension k.
      std::vector<double> R(kk * kk), y(G.begin(), G.begin() + k);
      for (std::size_t c = 0; c < kk; ++c) {
        for (std::size_t r = 0; r <= c; ++r) R[r + c * kk] = H[r + c * ldh];
      }
      cblas_dtrsv(CblasColMajor, CblasUpper, CblasNoTrans, CblasNonUnit, k, R.data(), k, y.data(), 1);
      cblas_dgemv(CblasColMajor, CblasNoTrans, n, k, 1.0, V, n, y.data(), 1, 1.0, X_.data(), 1);
      // Cycles ending on m steps or breakdown get their residual at the top of the next cycle.
      if (claimed) {
        // the claim stands when the true residual confirms it; otherwise the next cycle starts from it
        beta = residual();
        if (beta / bnorm < Tol) {
          done = true;
          break;
        }
        haveResidual = true;
      }
    }
    // the cycles ran out: the solver's final true residual
    if (!done && !haveResidual) residual();
  }
  x.assign(X_.begin(), X_.end());
  return steps;
}

}  // namespace gpugmres::bench
