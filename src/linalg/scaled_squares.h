// A sum of squares kept with its scale, as dnrm2 and LAPACK's dlassq keep it: the pair stands for
// scale^2 * ssq, and its norm scale * sqrt(ssq) is a double whenever the norm is, even when the
// squares themselves would overflow or underflow the double range (a vector of 2^600s or 2^-600s).
// Adding and combining pairs only divides by the larger scale, so nothing leaves the range on the
// way. A NaN or an infinity added makes the norm NaN or infinite: it cannot be computed.
#pragma once

#include <cmath>

namespace gpugmres {

struct ScaledSquares {
  double scale = 0.0;  // >= 0
  double ssq = 0.0;    // the sum of (x_i / scale)^2

  // The pair of one value's square: |x|^2.
  static ScaledSquares Of(double x) { return {std::fabs(x), x == 0.0 ? 0.0 : 1.0}; }

  // += x^2
  void Add(double x) { Combine(Of(x)); }
  // += what o stands for
  void Combine(const ScaledSquares& o) {
    if (o.ssq == 0.0 || o.scale == 0.0) return;
    if (ssq == 0.0 || scale == 0.0) {
      *this = o;
    } else if (scale < o.scale) {
      const double r = scale / o.scale;
      ssq = o.ssq + ssq * r * r;
      scale = o.scale;
    } else if (std::isnan(o.scale) || std::isnan(o.ssq)) {
      ssq = o.scale + o.ssq;  // NaN
    } else {
      const double r = o.scale / scale;
      ssq += o.ssq * r * r;
    }
  }
  // The norm of c*x for the x this pair is of: the scale times |c|.
  ScaledSquares Scaled(double c) const { return {scale * std::fabs(c), ssq}; }
  // sqrt(scale^2 * ssq): infinite or NaN when it cannot be computed.
  double Norm() const { return ssq == 0.0 ? (std::isnan(scale) ? scale : 0.0) : scale * std::sqrt(ssq); }
};

}  // namespace gpugmres
