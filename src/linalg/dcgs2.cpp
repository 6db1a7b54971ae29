// Classical Gram-Schmidt twice with the delayed second pass (dcgs2.h gives the recurrences).
#include "linalg/dcgs2.h"

#include <cmath>

#include "device/blas.h"
#include "linalg/fp_error.h"

namespace gpugmres {

DelayedClassicalTwice::DelayedClassicalTwice(std::int64_t rows, int ld, std::int64_t m, double* V)
    : rows_(rows),
      ld_(ld),
      m_(m),
      V_(V),
      coef_(2 * (m + 1)),
      hess_(static_cast<std::size_t>(m + 1) * static_cast<std::size_t>(m), 0.0),
      host_(static_cast<std::size_t>(2 * (m + 1)), 0.0),
      up_(static_cast<std::size_t>(2 * (m + 1)), 0.0) {}

bool DelayedClassicalTwice::Step(std::int64_t j, double* column, ArnoldiServices& s) {
  const int r = static_cast<int>(rows_);
  const int k = static_cast<int>(j + 1);  // Q = V(:, 0:j), final; u = V(:, j+1)
  double* h = host_.data();
  if (j == 0) {
    for (double& e : hess_) e = 0.0;
    fresh_ = true;
  }
  if (fresh_) {
    // A chain of delayed passes starts from a final v_j (v_0, or after a measured norm).
    fresh_ = false;
    // w = A*M^-1*v_j, in the column of the next vector
    s.Apply(V(j), V(j + 1));
    // s_j = V(:, 0:j)^T * w
    s.Guard([&] { Dgemv('T', r, k, 1.0, V(0), ld_, V(j + 1), 1, 0.0, coef_.at(), 1); });
    s.Down(k, coef_.at(), h);
    s.Sum(h, k);
    for (int i = 0; i < k; ++i) Hess(i, j) = h[i];
    if (j == 0) {
      // u = w - s_0 * v_0
      s.Guard([&] { Daxpy(r, -h[0], V(0), 1, V(1), 1); });
    } else {
      // u = w - V(:, 0:j) * s_j
      s.Up(k, h, coef_.at());
      s.Guard([&] { Dgemv('N', r, k, -1.0, V(0), ld_, coef_.at(), 1, 1.0, V(j + 1), 1); });
    }
  }
  const bool last = j + 1 == m_;
  // The one pass over the basis, [Q u]^T [u w] (before the last step; [Q u]^T u at the last):
  // c = h[0 .. k] (c = Q^T u, c[k] = u^T u), a = h[k+1 .. 2k+1] (a = [Q u]^T w).
  const int count = last ? k + 1 : 2 * (k + 1);
  if (!last) {
    // w = A*M^-1*u
    s.Apply(V(j + 1), V(j + 2));
    // [c a] = V(:, 0:j+1)^T * V(:, j+1:j+2), u and w being the columns after Q
    s.Guard([&] { Dgemm('T', 'N', k + 1, 2, r, 1.0, V(0), ld_, V(j + 1), ld_, 0.0, coef_.at(), k + 1); });
  } else {
    // c = V(:, 0:j+1)^T * u
    s.Guard([&] { Dgemv('T', r, k + 1, 1.0, V(0), ld_, V(j + 1), 1, 0.0, coef_.at(), 1); });
  }
  s.Down(count, coef_.at(), h);
  s.Sum(h, count);  // the step's one reduction
  const double* c = h;
  const double* a = h + k + 1;

  // ||u - Q*c||^2 = u^T u - c^T c: u - Q*c is orthogonal to Q
  double cc = 0.0;
  for (int i = 0; i < k; ++i) cc += c[i] * c[i];
  const double beta2 = c[k] - cc;
  // products of the unnormalized u and w beyond the double range (entries beyond 1e154)
  bool finite = true;
  for (int i = 0; i < count; ++i) finite = finite && std::isfinite(h[i]);
  for (int i = 0; i < k; ++i) Hess(i, j) += c[i];
  if (!finite || !(beta2 > 0.5 * c[k])) {
    // The first pass left more than half of u in the span of Q (a nearly invariant Krylov space,
    // or a basis that lost its orthogonality): u^T u - c^T c would cancel, and so would the
    // delayed forms below; or u^T u is beyond the double range. v_{j+1} = u - Q*c is formed and
    // measured by the norm routine (one more reduction), and the next step starts afresh from
    // A*v_{j+1}. A c out of range is an overflow of A*v, raised by the column's check.
    s.Up(k, c, coef_.at());
    s.Guard([&] { Dgemv('N', r, k, -1.0, V(0), ld_, coef_.at(), 1, 1.0, V(j + 1), 1); });
    const double beta = s.Norm(V(j + 1));
    Hess(j + 1, j) = beta;
    for (int i = 0; i <= k; ++i) column[i] = CheckedFinite(Hess(i, j), "GMRES: Arnoldi step (A*v out of range)");
    if (beta == 0.0) return true;
    if (!last || formLast_) {
      s.Guard([&] { Dscal(r, CheckedDiv(1.0, beta, "GMRES: normalising the Arnoldi vector"), V(j + 1), 1); });
      fresh_ = true;
    }
    return false;
  }
  const double beta = std::sqrt(beta2);
  // column j: the first pass corrected by the delayed second, h(j+1, j) = beta
  Hess(j + 1, j) = beta;
  for (int i = 0; i <= k; ++i) column[i] = CheckedFinite(Hess(i, j), "GMRES: Arnoldi step (A*v out of range)");
  const double inv = CheckedDiv(1.0, beta, "GMRES: normalising the Arnoldi vector");
  if (last) {
    // the update uses v_0 .. v_j only; v_m = (u - Q*c) / beta when asked for
    if (formLast_) {
      s.Up(k, c, coef_.at());
      s.Guard([&] { Dgemv('N', r, k, -inv, V(0), ld_, coef_.at(), 1, inv, V(j + 1), 1); });
    }
    return false;
  }
  // t = V^T w with V = [Q v_{j+1}]: t_i = (Q^T w)_i = a_i, and
  // t_k = v_{j+1}^T w = (u^T w - c^T Q^T w) / beta
  double cw = 0.0;
  for (int i = 0; i < k; ++i) cw += c[i] * a[i];
  const double tk = (a[k] - cw) * inv;
  // first pass of column j+1: s = (t - H*c) / beta, H = H(0:j+1, 0:j) (A*Q = V*H)
  for (int i = 0; i <= k; ++i) {
    double hc = 0.0;
    for (int l = (i > 0 ? i - 1 : 0); l < k; ++l) hc += Hess(i, l) * c[l];
    Hess(i, j + 1) = ((i < k ? a[i] : tk) - hc) * inv;
  }
  // The two new vectors with one read of Q:
  //   [v_{j+1} p] = ([u w] - Q*[c t_Q]) / beta    (v_{j+1} = (u - Q*c) / beta)
  //   u' = p - (t_k/beta)*v_{j+1} = (w - Q*t_Q - t_k*v_{j+1}) / beta
  // so that u' is made orthogonal to v_{j+1} as stored, its rounding included.
  std::vector<double>& B = up_;
  for (int i = 0; i < k; ++i) {
    B[static_cast<std::size_t>(i)] = c[i];
    B[static_cast<std::size_t>(k + i)] = a[i];
  }
  s.Up(2 * k, B.data(), coef_.at());
  s.Guard([&] {
    // [v_{j+1} p] = [u w] / beta - Q*[c t_Q] / beta
    Dgemm('N', 'N', r, 2, k, -inv, V(0), ld_, coef_.at(), k, inv, V(j + 1), ld_);
    // u' = p - (t_k/beta)*v_{j+1}
    Daxpy(r, -tk * inv, V(j + 1), 1, V(j + 2), 1);
  });
  return false;
}

double OrthogonalityLoss(const double* V, std::int64_t rows, int ld, std::int64_t k, ArnoldiServices& s) {
  if (k == 0) return 0.0;
  DeviceBuffer g(k);
  std::vector<double> col(static_cast<std::size_t>(k));
  double sq = 0.0;
  for (std::int64_t j = 0; j < k; ++j) {
    // g = V(:, 0:k-1)^T * v_j, column j of the Gram matrix
    s.Guard([&] { Dgemv('T', static_cast<int>(rows), static_cast<int>(k), 1.0, V, ld, V + j * rows, 1, 0.0, g.at(), 1); });
    s.Down(k, g.at(), col.data());
    s.Sum(col.data(), static_cast<int>(k));
    for (std::int64_t i = 0; i < k; ++i) {
      const double e = (i == j ? 1.0 : 0.0) - col[static_cast<std::size_t>(i)];
      sq += e * e;
    }
  }
  return std::sqrt(sq);
}

}  // namespace gpugmres
