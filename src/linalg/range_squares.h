// A sum of squares, split in three ranges, that never leaves the double range, for norms of vectors spread over processes
// (and any other norm summed on the host). Each |a|^2 goes to one of three accumulators by the
// size of |a|, scaled as dnrm2 scales them (Blue's algorithm, with the constants of LAPACK's
// dnrm2): tiny values scaled up, huge ones scaled down, the rest as they are. The accumulators of
// several processes add up field by field (one reduction of three doubles), and Norm() combines
// them into sqrt(sum |a|^2) with one rounding or so, whatever the scale: 1e-170 and 1e160 alike.
#pragma once

#include <cmath>

namespace gpugmres {

struct RangeSquares {
  // Below kSmall, above kBig: squared after scaling by kScaleSmall, kScaleBig.
  static constexpr double kSmall = 0x1p-511;
  static constexpr double kBig = 0x1p486;
  static constexpr double kScaleSmall = 0x1p537;
  static constexpr double kScaleBig = 0x1p-538;

  double small = 0.0;   // sum of (|a| * kScaleSmall)^2 over |a| < kSmall
  double medium = 0.0;  // sum of |a|^2 over the rest
  double big = 0.0;     // sum of (|a| * kScaleBig)^2 over |a| > kBig

  // Adds |a|^2 (a NaN makes the norm NaN, an infinity makes it infinite).
  void Add(double a) {
    const double x = std::fabs(a);
    if (x > kBig) {
      big += (x * kScaleBig) * (x * kScaleBig);
    } else if (x < kSmall) {
      small += (x * kScaleSmall) * (x * kScaleSmall);
    } else {
      medium += x * x;
    }
  }

  // sqrt of the sum of the squares added (here and in the accumulators summed in).
  double Norm() const {
    const double all = small + medium + big;
    if (std::isnan(all)) return all;
    if (big > 0.0) {
      // the small ones are below the rounding of the big ones
      return std::sqrt(big + (medium * kScaleBig) * kScaleBig) / kScaleBig;
    }
    if (small > 0.0 && medium > 0.0) {
      const double m = std::sqrt(medium);
      const double s = std::sqrt(small) / kScaleSmall;
      const double hi = std::fmax(m, s), lo = std::fmin(m, s);
      return hi * std::sqrt(1.0 + (lo / hi) * (lo / hi));
    }
    if (small > 0.0) return std::sqrt(small) / kScaleSmall;
    return std::sqrt(medium);
  }
};

}  // namespace gpugmres
