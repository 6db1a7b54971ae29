// The small least-squares problem of a GMRES cycle, on the host, for real and complex scalars.
//
// After j+1 Arnoldi steps the cycle's iterate minimises ||beta*e_0 - H*y|| over the (j+2) x (j+1)
// Hessenberg matrix H. Each step's column is brought to upper-triangular form by the rotations
// of the steps before and one new rotation that zeroes h(j+1, j); the same rotations carried
// along G = beta*e_0 leave the residual of the step's minimiser in |G[j+1]|, and its coefficients
// solve R*y = G[0 .. j].
//
// A rotation is [c s; -conj(s) c] with c real (GivensRotation, gmres.h): for real data the plain
// [c s; -s c]. The arithmetic of the real instantiation is that of the solver's real text, operation
// for operation.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "linalg/gmres.h"
#include "linalg/zero_array.h"

namespace gpugmres {

inline double Conj(double x) { return x; }
inline std::complex<double> Conj(const std::complex<double>& z) { return std::conj(z); }
inline double AbsSquare(double x) { return x * x; }
inline double AbsSquare(const std::complex<double>& z) { return std::norm(z); }

template <class S>
class HessenbergLsq {
 public:
  // For restart length m: H is (m+1) x m, G holds m+1 values, and m rotations.
  explicit HessenbergLsq(std::int64_t m)
      : m_(m),
        hess_(static_cast<std::size_t>(m + 1) * static_cast<std::size_t>(m)),
        g_(static_cast<std::size_t>(m) + 1),
        cs_(static_cast<std::size_t>(m)),
        sn_(static_cast<std::size_t>(m)) {}

  S& H(std::int64_t r, std::int64_t c) const { return hess_[static_cast<std::size_t>(r + c * (m_ + 1))]; }
  S* Column(std::int64_t c) const { return &H(0, c); }
  S& G(std::int64_t i) const { return g_[static_cast<std::size_t>(i)]; }
  const S* GData() const { return g_.get(); }

  // Rotates column j (rows 0 .. j+1, as the Arnoldi step left it) and G; returns |G[j+1]|, the
  // residual of the step's minimiser. A pivot R(j,j) at the rounding level of its column is set to
  // 0 (singular).
  double Rotate(std::int64_t j) {
    // apply the earlier rotations to column j
    for (std::int64_t k = 0; k < j; ++k) {
      const S h = H(k, j);
      const S h1 = H(k + 1, j);
      H(k, j) = cs_[k] * h + sn_[k] * h1;
      H(k + 1, j) = -Conj(sn_[k]) * h + cs_[k] * h1;
    }
    // the new rotation zeroes h(j+1,j) and carries G along
    GivensRotation(sn_[j], cs_[j], H(j, j), H(j + 1, j));
    const S g = G(j);
    const S pivot = cs_[j] * H(j, j) + sn_[j] * H(j + 1, j);
    if (std::abs(pivot) <= static_cast<double>(j + 2) * std::numeric_limits<double>::epsilon() * ColumnScale(j)) {
      // R(j,j) is at the rounding level of its column, ||h(0:j+1, j)|| (the rotations keep that
      // norm): A*z_j lies in the span of A*z_0 .. A*z_{j-1} to working precision, and the step
      // adds nothing the least-squares problem can use. R(j,j) = 0 marks the column singular for
      // the update; the rotation that swaps rows j and j+1 leaves |G[j+1]| = |G[j]|, the residual
      // of the steps before it, instead of an estimate read off rounding.
      cs_[j] = 0.0;
      sn_[j] = S(1.0);
      H(j, j) = S(0.0);
    } else {
      H(j, j) = pivot;
    }
    G(j) = cs_[j] * g;
    G(j + 1) = -Conj(sn_[j]) * g;
    H(j + 1, j) = S(0.0);
    return std::abs(G(j + 1));
  }

  // ||h(0:j+1, j)||, scaled by its largest entry so that no square leaves the double range.
  double ColumnScale(std::int64_t j) const {
    double largest = 0.0;
    for (std::int64_t k = 0; k <= j + 1; ++k) largest = std::max(largest, std::abs(H(k, j)));
    if (largest == 0.0) return 0.0;
    double sum = 0.0;
    for (std::int64_t k = 0; k <= j + 1; ++k) sum += AbsSquare(H(k, j) / largest);
    return largest * std::sqrt(sum);
  }

  // ||G[from .. to]||, without squares.
  double GNorm(std::int64_t from, std::int64_t to) const {
    double norm = 0.0;
    for (std::int64_t i = from; i <= to; ++i) norm = std::hypot(norm, std::abs(G(i)));
    return norm;
  }

  // The residual of step j's minimiser in the basis V(:, 0:j+1): Q^H * (0, ..., 0, G[j+1]), Q the
  // product of the rotations 0 .. j, rotating back from the last (j+2 values).
  std::vector<S> ResidualCoefficients(std::int64_t j) const {
    std::vector<S> u(static_cast<std::size_t>(j + 2), S(0.0));
    u[static_cast<std::size_t>(j + 1)] = G(j + 1);
    for (std::int64_t i = j; i >= 0; --i) {
      const S a = u[static_cast<std::size_t>(i)], b = u[static_cast<std::size_t>(i + 1)];
      u[static_cast<std::size_t>(i)] = cs_[i] * a - sn_[i] * b;
      u[static_cast<std::size_t>(i + 1)] = Conj(sn_[i]) * a + cs_[i] * b;
    }
    return u;
  }

  // R = H(0:k-1, 0:k-1), rotated, into R (k x k, column-major, zeros below the diagonal as found).
  void Triangle(std::int64_t k, S* R) const {
    for (std::int64_t c = 0; c < k; ++c) {
      for (std::int64_t r = 0; r <= c; ++r) R[static_cast<std::size_t>(r + c * k)] = H(r, c);
    }
  }

 private:
  std::int64_t m_;
  ZeroArrayOf<S> hess_, g_;
  ZeroArray cs_;
  ZeroArrayOf<S> sn_;
};

}  // namespace gpugmres
