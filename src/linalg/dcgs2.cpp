// Classical Gram-Schmidt twice with the delayed second pass (dcgs2.h gives the recurrences).
#include "linalg/dcgs2.h"

#include <cmath>
#include <complex>

#include "device/blas.h"
#include "linalg/fp_error.h"
#include "linalg/hessenberg.h"

namespace gpugmres {
namespace {

// The adjoint for the device routines: the transpose of real data, the conjugate transpose of
// complex.
template <class S>
constexpr char kAdjoint = 'C';
template <>
constexpr char kAdjoint<double> = 'T';

bool IsFinite(double x) { return std::isfinite(x); }
bool IsFinite(const std::complex<double>& z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }
double Real(double x) { return x; }
double Real(const std::complex<double>& z) { return z.real(); }

// An entry of a Hessenberg column, checked finite (FloatingPointError at `where` otherwise).
double CheckedEntry(double x, const char* where) { return CheckedFinite(x, where); }
std::complex<double> CheckedEntry(const std::complex<double>& z, const char* where) {
  return {CheckedFinite(z.real(), where), CheckedFinite(z.imag(), where)};
}

}  // namespace

template <class S>
DelayedClassicalTwiceOf<S>::DelayedClassicalTwiceOf(std::int64_t rows, int ld, std::int64_t m, S* V)
    : rows_(rows),
      ld_(ld),
      m_(m),
      V_(V),
      coef_(2 * (m + 1) * static_cast<std::int64_t>(sizeof(S) / sizeof(double))),
      hess_(static_cast<std::size_t>(m + 1) * static_cast<std::size_t>(m)),
      host_(static_cast<std::size_t>(2 * (m + 1)), S(0.0)),
      up_(static_cast<std::size_t>(2 * (m + 1)), S(0.0)) {}

template <class S>
bool DelayedClassicalTwiceOf<S>::Step(std::int64_t j, S* column, ArnoldiServicesOf<S>& s) {
  using Blas = DeviceBlas<S>;
  constexpr char adj = kAdjoint<S>;
  const int r = static_cast<int>(rows_);
  const int k = static_cast<int>(j + 1);  // Q = V(:, 0:j), final; u = V(:, j+1)
  S* h = host_.data();
  if (j == 0) fresh_ = true;
  if (fresh_) {
    // A chain of delayed passes starts from a final v_j (v_0, or after a measured norm).
    fresh_ = false;
    // w = A*M^-1*v_j, in the column of the next vector
    s.Apply(V(j), V(j + 1));
    // s_j = V(:, 0:j)^H * w
    s.Guard([&] { Blas::Gemv(adj, r, k, S(1.0), V(0), ld_, V(j + 1), 1, S(0.0), Coef(), 1); });
    s.Down(k, Coef(), h);
    s.Sum(h, k);
    for (int i = 0; i < k; ++i) Hess(i, j) = h[i];
    if (j == 0) {
      // u = w - s_0 * v_0
      s.Guard([&] { Blas::Axpy(r, -h[0], V(0), 1, V(1), 1); });
    } else {
      // u = w - V(:, 0:j) * s_j
      s.Up(k, h, Coef());
      s.Guard([&] { Blas::Gemv('N', r, k, S(-1.0), V(0), ld_, Coef(), 1, S(1.0), V(j + 1), 1); });
    }
  }
  const bool last = j + 1 == m_;
  // The one pass over the basis, [Q u]^H [u w] (before the last step; [Q u]^H u at the last):
  // c = h[0 .. k] (c = Q^H u, c[k] = u^H u), a = h[k+1 .. 2k+1] (a = [Q u]^H w).
  const int count = last ? k + 1 : 2 * (k + 1);
  if (!last) {
    // w = A*M^-1*u
    s.Apply(V(j + 1), V(j + 2));
    // [c a] = V(:, 0:j+1)^H * V(:, j+1:j+2), u and w being the columns after Q
    s.Guard([&] { Blas::Gemm(adj, 'N', k + 1, 2, r, S(1.0), V(0), ld_, V(j + 1), ld_, S(0.0), Coef(), k + 1); });
  } else {
    // c = V(:, 0:j+1)^H * u
    s.Guard([&] { Blas::Gemv(adj, r, k + 1, S(1.0), V(0), ld_, V(j + 1), 1, S(0.0), Coef(), 1); });
  }
  s.Down(count, Coef(), h);
  s.Sum(h, count);  // the step's one reduction
  const S* c = h;
  const S* a = h + k + 1;

  // ||u - Q*c||^2 = u^H u - c^H c: u - Q*c is orthogonal to Q (u^H u is real)
  double cc = 0.0;
  for (int i = 0; i < k; ++i) cc += AbsSquare(c[i]);
  const double uu = Real(c[k]);
  const double beta2 = uu - cc;
  // products of the unnormalized u and w beyond the double range (entries beyond 1e154)
  bool finite = true;
  for (int i = 0; i < count; ++i) finite = finite && IsFinite(h[i]);
  for (int i = 0; i < k; ++i) Hess(i, j) += c[i];
  if (!finite || !(beta2 > 0.5 * uu)) {
    // The first pass left more than half of u in the span of Q (a nearly invariant Krylov space,
    // or a basis that lost its orthogonality): u^T u - c^T c would cancel, and so would the
    // delayed forms below; or u^T u is beyond the double range. v_{j+1} = u - Q*c is formed and
    // measured by the norm routine (one more reduction), and the next step starts afresh from
    // A*v_{j+1}. A c out of range is an overflow of A*v, raised by the column's check.
    s.Up(k, c, Coef());
    s.Guard([&] { Blas::Gemv('N', r, k, S(-1.0), V(0), ld_, Coef(), 1, S(1.0), V(j + 1), 1); });
    const double beta = s.Norm(V(j + 1));
    Hess(j + 1, j) = beta;
    for (int i = 0; i <= k; ++i) column[i] = CheckedEntry(Hess(i, j), "GMRES: Arnoldi step (A*v out of range)");
    if (beta == 0.0) return true;
    if (!last || formLast_) {
      s.Guard([&] { Blas::ScalReal(r, CheckedDiv(1.0, beta, "GMRES: normalising the Arnoldi vector"), V(j + 1), 1); });
      fresh_ = true;
    }
    return false;
  }
  const double beta = std::sqrt(beta2);
  // column j: the first pass corrected by the delayed second, h(j+1, j) = beta
  Hess(j + 1, j) = beta;
  for (int i = 0; i <= k; ++i) column[i] = CheckedEntry(Hess(i, j), "GMRES: Arnoldi step (A*v out of range)");
  const double inv = CheckedDiv(1.0, beta, "GMRES: normalising the Arnoldi vector");
  if (last) {
    // the update uses v_0 .. v_j only; v_m = (u - Q*c) / beta when asked for
    if (formLast_) {
      s.Up(k, c, Coef());
      s.Guard([&] { Blas::Gemv('N', r, k, S(-inv), V(0), ld_, Coef(), 1, S(inv), V(j + 1), 1); });
    }
    return false;
  }
  // t = V^H w with V = [Q v_{j+1}]: t_i = (Q^H w)_i = a_i, and
  // t_k = v_{j+1}^H w = (u^H w - c^H Q^H w) / beta
  S cw = S(0.0);
  for (int i = 0; i < k; ++i) cw += Conj(c[i]) * a[i];
  const S tk = (a[k] - cw) * inv;
  // first pass of column j+1: s = (t - H*c) / beta, H = H(0:j+1, 0:j) (A*Q = V*H)
  for (int i = 0; i <= k; ++i) {
    S hc = S(0.0);
    for (int l = (i > 0 ? i - 1 : 0); l < k; ++l) hc += Hess(i, l) * c[l];
    Hess(i, j + 1) = ((i < k ? a[i] : tk) - hc) * inv;
  }
  // The two new vectors with one read of Q:
  //   [v_{j+1} p] = ([u w] - Q*[c t_Q]) / beta    (v_{j+1} = (u - Q*c) / beta)
  //   u' = p - (t_k/beta)*v_{j+1} = (w - Q*t_Q - t_k*v_{j+1}) / beta
  // so that u' is made orthogonal to v_{j+1} as stored, its rounding included.
  std::vector<S>& B = up_;
  for (int i = 0; i < k; ++i) {
    B[static_cast<std::size_t>(i)] = c[i];
    B[static_cast<std::size_t>(k + i)] = a[i];
  }
  s.Up(2 * k, B.data(), Coef());
  s.Guard([&] {
    // [v_{j+1} p] = [u w] / beta - Q*[c t_Q] / beta
    Blas::Gemm('N', 'N', r, 2, k, S(-inv), V(0), ld_, Coef(), k, S(inv), V(j + 1), ld_);
    // u' = p - (t_k/beta)*v_{j+1}
    Blas::Axpy(r, -tk * inv, V(j + 1), 1, V(j + 2), 1);
  });
  return false;
}

template <class S>
double OrthogonalityLoss(const S* V, std::int64_t rows, int ld, std::int64_t k, ArnoldiServicesOf<S>& s) {
  if (k == 0) return 0.0;
  DeviceBuffer g(k * static_cast<std::int64_t>(sizeof(S) / sizeof(double)));
  S* G = reinterpret_cast<S*>(g.at());
  std::vector<S> col(static_cast<std::size_t>(k));
  double sq = 0.0;
  for (std::int64_t j = 0; j < k; ++j) {
    // g = V(:, 0:k-1)^H * v_j, column j of the Gram matrix
    s.Guard([&] {
      DeviceBlas<S>::Gemv(kAdjoint<S>, static_cast<int>(rows), static_cast<int>(k), S(1.0), V, ld, V + j * rows, 1,
                          S(0.0), G, 1);
    });
    s.Down(k, G, col.data());
    s.Sum(col.data(), static_cast<int>(k));
    for (std::int64_t i = 0; i < k; ++i) {
      const S e = (i == j ? S(1.0) : S(0.0)) - col[static_cast<std::size_t>(i)];
      sq += AbsSquare(e);
    }
  }
  return std::sqrt(sq);
}

template class DelayedClassicalTwiceOf<double>;
template class DelayedClassicalTwiceOf<std::complex<double>>;
template double OrthogonalityLoss(const double*, std::int64_t, int, std::int64_t, ArnoldiServicesOf<double>&);
template double OrthogonalityLoss(const std::complex<double>*, std::int64_t, int, std::int64_t,
                                  ArnoldiServicesOf<std::complex<double>>&);

}  // namespace gpugmres
