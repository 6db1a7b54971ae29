#include "families/families.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace gpugmres {

namespace {

std::uint64_t ClockSeed() {
  return static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
}

// The stored value of a two-decimal number: one rounding, of the integer numerator over 100.
double Hundredths(int numerator) { return static_cast<double>(numerator) / 100.0; }

// Takes the draws of the demo family in their order. Rows are drawn a block at a time into a
// row-major buffer and written to the column-major matrix a block of rows per column, so that
// large orders do not write one element per cache line.
template <class Draw>
DenseSystem BuildDemo(std::int32_t n, Draw&& draw) {
  if (n < 0) throw std::invalid_argument("demo system: order " + std::to_string(n) + " is negative");
  DenseSystem s;
  s.A.SetSize(n, n);
  s.b.SetSize(n);
  const std::size_t nn = static_cast<std::size_t>(n);
  constexpr std::int32_t kBlock = 32;
  std::vector<double> rows(static_cast<std::size_t>(std::min(n, kBlock)) * nn);
  double* a = s.A.Values.data();
  for (std::int32_t i0 = 0; i0 < n; i0 += kBlock) {
    const std::int32_t count = std::min(kBlock, n - i0);
    for (std::int32_t r = 0; r < count; ++r) {
      const std::int32_t i = i0 + r;
      const int r1 = draw();
      const int r2 = draw();
      s.b.Values[static_cast<std::size_t>(i)] = Hundredths(300 + r1 - r2);
      double* row = rows.data() + static_cast<std::size_t>(r) * nn;
      for (std::int32_t j = 0; j < n; ++j) {
        if (j == i) {
          row[j] = 30.0;
          continue;
        }
        const int r3 = draw();
        const int r4 = draw();
        row[j] = Hundredths(r3 - r4);
      }
    }
    for (std::size_t j = 0; j < nn; ++j) {
      double* col = a + j * nn + static_cast<std::size_t>(i0);
      for (std::int32_t r = 0; r < count; ++r) col[r] = rows[static_cast<std::size_t>(r) * nn + j];
    }
  }
  return s;
}

}  // namespace

RandomDraws::RandomDraws() : RandomDraws(ClockSeed()) {}

RandomDraws::RandomDraws(std::uint64_t seed) : seed_(seed), engine_(seed) {}

int RandomDraws::operator()() {
  // The largest multiple of 100 that fits the engine's range: values at or above it would
  // favour the low residues, so they are drawn again.
  constexpr std::uint64_t kSpan = 100;
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max() / kSpan * kSpan;
  std::uint64_t u = engine_();
  while (u >= kLimit) u = engine_();
  return static_cast<int>(u % kSpan);
}

DenseSystem DemoSystem(std::int32_t n, const DrawSource& draw) {
  std::int64_t taken = 0;
  return BuildDemo(n, [&] {
    const int r = draw();
    ++taken;
    if (r < 0 || r > 99) {
      throw std::out_of_range("test system: draw " + std::to_string(taken) + " is " + std::to_string(r) +
                              ", outside 0...99");
    }
    return r;
  });
}

DenseSystem DemoSystem(std::int32_t n, std::uint64_t seed) {
  RandomDraws draws(seed);
  return BuildDemo(n, draws);
}

void ConvectionDiffusionRows(std::int32_t k, double peclet, std::int64_t rowBegin, std::int64_t rowCount, double* a,
                             std::int64_t ld, double* b) {
  const std::int64_t n = std::int64_t{k} * k;
  if (k < 1 || !std::isfinite(peclet)) {
    throw std::invalid_argument("convection-diffusion system: needs k >= 1 and a finite Péclet number, not k = " +
                                std::to_string(k) + ", P = " + std::to_string(peclet));
  }
  if (rowBegin < 0 || rowCount < 0 || rowBegin + rowCount > n || ld < std::max<std::int64_t>(rowCount, 1)) {
    throw std::invalid_argument("convection-diffusion system: rows " + std::to_string(rowBegin) + " + " +
                                std::to_string(rowCount) + " (ld " + std::to_string(ld) + ") outside order " +
                                std::to_string(n));
  }
  if (rowCount == 0) return;
  // h^2 * (-Δu + β(u_x + u_y)) at (i, j): 4u - u_W - u_E - u_S - u_N + P (u_E - u_W + u_N - u_S)
  const double east = -1.0 + peclet, west = -1.0 - peclet;
  for (std::int64_t c = 0; c < n; ++c) std::fill(a + c * ld, a + c * ld + rowCount, 0.0);
  for (std::int64_t r = 0; r < rowCount; ++r) {
    const std::int64_t p = rowBegin + r, i = p % k, j = p / k;
    auto put = [&](std::int64_t q, double v) { a[r + q * ld] = v; };
    put(p, 4.0);
    if (i > 0) put(p - 1, west);
    if (i + 1 < k) put(p + 1, east);
    if (j > 0) put(p - k, west);      // south
    if (j + 1 < k) put(p + k, east);  // north
    // b = A * 1, the row sum, taken in column order as a product would (over the band of the
    // stencil: the zeros beyond it add nothing)
    double sum = 0.0;
    for (std::int64_t c = std::max<std::int64_t>(0, p - k); c <= std::min(n - 1, p + k); ++c) sum += a[r + c * ld];
    b[r] = sum;
  }
}

DenseSystem ConvectionDiffusion(std::int32_t k, double peclet) {
  const std::int64_t n64 = std::int64_t{k} * k;
  if (k >= 1 && n64 > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("convection-diffusion system: k = " + std::to_string(k) + " is too large");
  }
  const std::int32_t n = k >= 1 ? static_cast<std::int32_t>(n64) : 0;
  DenseSystem s;
  s.A.SetSize(n, n);  // throws when n^2 does not fit
  s.b.SetSize(n);
  ConvectionDiffusionRows(k, peclet, 0, n, s.A.Values.data(), std::max(n, 1), s.b.Values.data());
  return s;
}

SparseSystem ConvectionDiffusionCsr(std::int32_t k, int dims, double peclet, std::int64_t rowBegin,
                                    std::int64_t rowCount) {
  if (k < 1 || (dims != 2 && dims != 3) || !std::isfinite(peclet)) {
    throw std::invalid_argument("convection-diffusion system: needs k >= 1, 2 or 3 dimensions and a finite Péclet "
                                "number, not k = " + std::to_string(k) + ", " + std::to_string(dims) +
                                " dimensions, P = " + std::to_string(peclet));
  }
  const std::int64_t kk = std::int64_t{k} * k;
  const std::int64_t n = dims == 2 ? kk : kk * k;
  if (n > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("convection-diffusion system: order " + std::to_string(n) + " beyond 2^31 - 1");
  }
  if (rowCount < 0) rowCount = n - rowBegin;
  if (rowBegin < 0 || rowCount < 0 || rowBegin + rowCount > n) {
    throw std::invalid_argument("convection-diffusion system: rows " + std::to_string(rowBegin) + " + " +
                                std::to_string(rowCount) + " outside order " + std::to_string(n));
  }
  SparseSystem s;
  s.n = n;
  s.rowBegin = rowBegin;
  const std::size_t points = dims == 2 ? 5 : 7;
  s.rowPtr.reserve(static_cast<std::size_t>(rowCount) + 1);
  s.colInd.reserve(static_cast<std::size_t>(rowCount) * points);
  s.values.reserve(static_cast<std::size_t>(rowCount) * points);
  s.b.resize(static_cast<std::size_t>(rowCount));
  s.rowPtr.push_back(0);
  const double east = -1.0 + peclet, west = -1.0 - peclet;
  for (std::int64_t r = 0; r < rowCount; ++r) {
    const std::int64_t p = rowBegin + r, i = p % k, j = (p / k) % k, l = p / kk;
    const std::size_t first = s.values.size();
    auto put = [&](std::int64_t q, double v) {
      s.colInd.push_back(static_cast<std::int32_t>(q));
      s.values.push_back(v);
    };
    // ascending columns: lower, south, west, centre, east, north, upper
    if (dims == 3 && l > 0) put(p - kk, west);
    if (j > 0) put(p - k, west);
    if (i > 0) put(p - 1, west);
    put(p, dims == 2 ? 4.0 : 6.0);
    if (i + 1 < k) put(p + 1, east);
    if (j + 1 < k) put(p + k, east);
    if (dims == 3 && l + 1 < k) put(p + kk, east);
    double sum = 0.0;  // b = A * 1, in column order
    for (std::size_t e = first; e < s.values.size(); ++e) sum += s.values[e];
    s.b[static_cast<std::size_t>(r)] = sum;
    s.rowPtr.push_back(static_cast<std::int64_t>(s.values.size()));
  }
  return s;
}

SparseSystem RotatingWindCsr(std::int32_t k, double diffusion) {
  if (k < 1 || !std::isfinite(diffusion) || !(diffusion > 0.0)) {
    throw std::invalid_argument("rotating-wind system: needs k >= 1 and a finite positive diffusion, not k = " +
                                std::to_string(k) + ", diffusion " + std::to_string(diffusion));
  }
  const std::int64_t n = std::int64_t{k} * k;
  if (n > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("rotating-wind system: order " + std::to_string(n) + " beyond 2^31 - 1");
  }
  // The 7 couplings of each row by offset (di, dj): the stencil slot of each.
  constexpr int kSlots = 7;
  const int offI[kSlots] = {-1, 0, -1, 0, 1, 0, 1}, offJ[kSlots] = {-1, -1, 0, 0, 0, 1, 1};
  const auto slot = [&](int di, int dj) {
    for (int s = 0; s < kSlots; ++s)
      if (offI[s] == di && offJ[s] == dj) return s;
    return -1;
  };
  std::vector<double> stencil(static_cast<std::size_t>(n) * kSlots, 0.0);
  const double h = 2.0 / (k + 1);
  // Nodes (a, b) with 0 <= a, b <= k+1, interior when 1 <= a, b <= k.
  const auto add = [&](int a, int b, int c, int d, double v) {
    if (a < 1 || a > k || b < 1 || b > k || c < 1 || c > k || d < 1 || d > k) return;
    const std::int64_t row = (a - 1) + std::int64_t{k} * (b - 1);
    stencil[static_cast<std::size_t>(row) * kSlots + slot(c - a, d - b)] += v;
  };
  for (int a = 0; a <= k; ++a) {
    for (int b = 0; b <= k; ++b) {
      // the square's two triangles, counter-clockwise
      const int tri[2][3][2] = {{{a, b}, {a + 1, b}, {a + 1, b + 1}}, {{a, b}, {a + 1, b + 1}, {a, b + 1}}};
      for (const auto& t : tri) {
        double x[3], y[3];
        for (int v = 0; v < 3; ++v) {
          x[v] = -1.0 + t[v][0] * h;
          y[v] = -1.0 + t[v][1] * h;
        }
        const double area = h * h / 2;
        // grad phi_v = (y_{v+1} - y_{v+2}, x_{v+2} - x_{v+1}) / (2 area)
        double gx[3], gy[3];
        for (int v = 0; v < 3; ++v) {
          gx[v] = (y[(v + 1) % 3] - y[(v + 2) % 3]) / (2 * area);
          gy[v] = (x[(v + 2) % 3] - x[(v + 1) % 3]) / (2 * area);
        }
        const double cx = (x[0] + x[1] + x[2]) / 3, cy = (y[0] + y[1] + y[2]) / 3;
        const double wx = 2 * cy * (1 - cx * cx), wy = -2 * cx * (1 - cy * cy);
        for (int i = 0; i < 3; ++i) {
          for (int j = 0; j < 3; ++j) {
            // eps * area * grad phi_j . grad phi_i + (area/3) * w . grad phi_j
            const double v = diffusion * area * (gx[i] * gx[j] + gy[i] * gy[j]) + area / 3 * (wx * gx[j] + wy * gy[j]);
            add(t[i][0], t[i][1], t[j][0], t[j][1], v);
          }
        }
      }
    }
  }
  SparseSystem s;
  s.n = n;
  s.rowPtr.reserve(static_cast<std::size_t>(n) + 1);
  s.colInd.reserve(static_cast<std::size_t>(n) * kSlots);
  s.values.reserve(static_cast<std::size_t>(n) * kSlots);
  s.b.resize(static_cast<std::size_t>(n));
  s.rowPtr.push_back(0);
  for (std::int64_t p = 0; p < n; ++p) {
    const std::int64_t i = p % k, j = p / k;
    double sum = 0.0;  // b = A * 1, in column order
    for (int t = 0; t < kSlots; ++t) {  // the slots are in ascending column order
      const std::int64_t ci = i + offI[t], cj = j + offJ[t];
      if (ci < 0 || ci >= k || cj < 0 || cj >= k) continue;
      const double v = stencil[static_cast<std::size_t>(p) * kSlots + t];
      s.colInd.push_back(static_cast<std::int32_t>(ci + k * cj));
      s.values.push_back(v);
      sum += v;
    }
    s.b[static_cast<std::size_t>(p)] = sum;
    s.rowPtr.push_back(static_cast<std::int64_t>(s.values.size()));
  }
  return s;
}

ComplexSparseSystem HelmholtzCsr(std::int32_t k, double waveTimesH, double damping) {
  if (k < 1 || !std::isfinite(waveTimesH) || !std::isfinite(damping)) {
    throw std::invalid_argument("Helmholtz system: needs k >= 1 and a finite wavenumber and damping, not k = " +
                                std::to_string(k) + ", kappa*h " + std::to_string(waveTimesH) + ", damping " +
                                std::to_string(damping));
  }
  const std::int64_t n = std::int64_t{k} * k;
  if (n > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("Helmholtz system: order " + std::to_string(n) + " beyond 2^31 - 1");
  }
  // h^2 * (-Δ - κ^2 (1 + iε)): the shift (κh)^2 (1 + iε) comes off the Laplacian's diagonal 4
  const double kh2 = waveTimesH * waveTimesH;
  const Complex centre(4.0 - kh2, -kh2 * damping), neighbour(-1.0, 0.0);
  ComplexSparseSystem s;
  s.n = n;
  s.rowPtr.reserve(static_cast<std::size_t>(n) + 1);
  s.colInd.reserve(static_cast<std::size_t>(n) * 5);
  s.values.reserve(static_cast<std::size_t>(n) * 5);
  s.b.resize(static_cast<std::size_t>(n));
  s.rowPtr.push_back(0);
  for (std::int64_t p = 0; p < n; ++p) {
    const std::int64_t i = p % k, j = p / k;
    Complex sum = 0.0;  // b = A * 1, in column order
    const auto put = [&](std::int64_t q, Complex v) {
      s.colInd.push_back(static_cast<std::int32_t>(q));
      s.values.push_back(v);
      sum += v;
    };
    // ascending columns: south, west, centre, east, north
    if (j > 0) put(p - k, neighbour);
    if (i > 0) put(p - 1, neighbour);
    put(p, centre);
    if (i + 1 < k) put(p + 1, neighbour);
    if (j + 1 < k) put(p + k, neighbour);
    s.b[static_cast<std::size_t>(p)] = sum;
    s.rowPtr.push_back(static_cast<std::int64_t>(s.values.size()));
  }
  return s;
}

long double ResidualSums::Relative() const { return std::sqrt(rr / bb); }

ResidualSums LongDoubleResidual(std::int64_t n, const double* A, std::int64_t ld, const double* b, const double* x) {
  ResidualSums sums;
  for (std::int64_t i = 0; i < n; ++i) {
    long double s = b[i];
    long double mag = std::fabs(static_cast<long double>(b[i]));
    for (std::int64_t j = 0; j < n; ++j) {
      const long double t = static_cast<long double>(A[i + j * ld]) * x[j];
      s -= t;
      mag += std::fabs(t);
      if (!std::isfinite(t)) sums.finite = false;
    }
    sums.rr += s * s;
    sums.bb += static_cast<long double>(b[i]) * b[i];
    sums.terms += mag * mag;
    if (mag > std::numeric_limits<double>::max()) sums.finite = false;  // overflows in double
  }
  return sums;
}

}  // namespace gpugmres
