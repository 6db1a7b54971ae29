// The families of dense test systems that the program, the benchmark and the tests solve, and
// the residual they check solutions with.
//
// - The demo family: the window's strictly diagonally dominant system at any order n, built from
//   integer draws uniform over 0...99. The window's system is order 10 from the clock-seeded
//   draws; the benchmark and the tests pick a seed.
// - The convection-diffusion family: -Δu + β(u_x + u_y) = f on the unit square with zero
//   Dirichlet boundaries, central differences on a k x k interior grid, stored densely. Its
//   difficulty is set by the cell Péclet number; b = A*1, so the exact solution is all ones.
// - The Helmholtz family (complex): the shifted Laplacian on the unit square, in CSR.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "linalg/containers.h"
#include "linalg/operators/csr_operator.h"

namespace gpugmres {

// A source of integer draws, each uniform over 0...99.
using DrawSource = std::function<int()>;

// The program's draw source: a 64-bit Mersenne twister, seeded from the clock or with a given
// seed. Draws are mapped to 0...99 without bias by rejection, by our own code, so a seed gives
// the same system with every standard library.
class RandomDraws {
 public:
  RandomDraws();  // seeded from the clock
  explicit RandomDraws(std::uint64_t seed);
  int operator()();
  std::uint64_t Seed() const { return seed_; }

 private:
  std::uint64_t seed_;
  std::mt19937_64 engine_;
};

struct DenseSystem {
  TMtx A;  // n x n, column-major
  TVec b;  // n values
};

// The demo family at order n >= 0, from 2n^2 draws taken row by row: r1 then r2 for b[i], then
// for each column j != i from the left r3 then r4 for A(i,j); the diagonal is 30 without a draw.
// b[i] is the double nearest to (300 + r1 - r2)/100 and A(i,j) the one nearest to (r3 - r4)/100.
// A draw outside 0...99 throws std::out_of_range naming it ("draw 5 is 100"). Orders whose
// n^2 elements do not fit TMtx throw std::invalid_argument.
DenseSystem DemoSystem(std::int32_t n, const DrawSource& draw);
// The same with RandomDraws(seed), without the cost of a std::function per draw.
DenseSystem DemoSystem(std::int32_t n, std::uint64_t seed);

// The convection-diffusion family on a k x k grid (n = k^2, unknown p = i + k*j for grid point
// (i+1, j+1)*h, h = 1/(k+1)), multiplied through by h^2: 4 on the diagonal, -1 + P towards the
// east and north neighbours, -1 - P towards the west and south ones, where P = βh/2 is the cell
// Péclet number; neighbours on the boundary drop out. b = A*1. k >= 1, P finite.
DenseSystem ConvectionDiffusion(std::int32_t k, double peclet);
// Rows [rowBegin, rowBegin + rowCount) of the same system, for a process that builds only its own
// rows: A's rows into a (column-major, leading dimension ld >= rowCount, all n columns written)
// and b's into b, the row sums taken in column order as a product would. Throws
// std::invalid_argument for k < 1, a non-finite P or rows outside 0 .. n-1.
void ConvectionDiffusionRows(std::int32_t k, double peclet, std::int64_t rowBegin, std::int64_t rowCount, double* a,
                             std::int64_t ld, double* b);

// The same operator in compressed sparse row form, in two or three dimensions: the 2-D family
// above (5 points, the same values and unknown numbering) or its 3-D twin on a k x k x k grid (7
// points: 6 on the diagonal, -1 + P towards the east, north and upper neighbours, -1 - P towards
// the others; unknown p = i + k*j + k^2*l), with columns in ascending order. Rows
// [rowBegin, rowBegin + rowCount) only (rowCount -1: to the last row), b = A*1 over those rows,
// summed in column order. Throws std::invalid_argument for k < 1, dims other than 2 or 3, a
// non-finite P, rows outside the system or an order beyond 2^31 - 1.
struct SparseSystem {
  std::int64_t n = 0;         // the order
  std::int64_t rowBegin = 0;  // the first row held
  std::vector<std::int64_t> rowPtr;
  std::vector<std::int32_t> colInd;
  std::vector<double> values;
  std::vector<double> b;  // the rows' right-hand side

  std::int64_t Rows() const { return static_cast<std::int64_t>(b.size()); }
  CsrView View() const {
    return CsrView{Rows(), n, static_cast<std::int64_t>(values.size()), nullptr, rowPtr.data(),
                   colInd.data(), nullptr, values.data()};
  }
};
SparseSystem ConvectionDiffusionCsr(std::int32_t k, int dims, double peclet, std::int64_t rowBegin = 0,
                                    std::int64_t rowCount = -1);

// The rotating-wind family: -eps*Δu + w·∇u = f on (-1, 1)^2 with zero Dirichlet boundaries and
// the recirculating wind w = (2y(1 - x^2), -2x(1 - y^2)), discretized by P1 finite elements on a
// uniform k x k interior grid (h = 2/(k+1), each square split along its south-west to north-east
// diagonal; the wind taken at each triangle's centroid, no stabilization). Unknown p = i + k*j
// for node (-1 + (i+1)h, -1 + (j+1)h); 7 points per row (the diagonal neighbours north-east and
// south-west included), columns ascending; b = A*1. Throws std::invalid_argument for k < 1, a
// diffusion that is not finite and positive, or an order beyond 2^31 - 1.
SparseSystem RotatingWindCsr(std::int32_t k, double diffusion);

// The shifted-Laplacian Helmholtz family: -Δu - κ^2 (1 + iε) u = f on the unit square with zero
// Dirichlet boundaries, the 5-point stencil on a k x k interior grid (h = 1/(k+1), unknown
// p = i + k*j for grid point (i+1, j+1)*h, as the convection-diffusion family numbers them),
// multiplied through by h^2: 4 - (κh)^2 (1 + iε) on the diagonal, -1 towards the four neighbours,
// neighbours on the boundary dropping out; columns ascending, b = A*1 (so the solution is all
// ones). A is complex symmetric (A^T = A) and, for ε != 0 or a complex diagonal, not Hermitian.
// The damping ε > 0 moves the spectrum, the Laplacian's eigenvalues shifted by -(κh)^2, off the
// real axis by (κh)^2 ε, which keeps GMRES away from the origin that the indefinite (ε = 0)
// problem's spectrum straddles. The wavenumber is given per grid step, κh, so that holding it
// fixed holds the points per wavelength (2π/κh) fixed as the grid grows. Throws
// std::invalid_argument for k < 1, a κh or ε that is not finite, or an order beyond 2^31 - 1.
struct ComplexSparseSystem {
  std::int64_t n = 0;  // the order
  std::vector<std::int64_t> rowPtr;
  std::vector<std::int32_t> colInd;
  std::vector<Complex> values;
  std::vector<Complex> b;

  std::int64_t Rows() const { return static_cast<std::int64_t>(b.size()); }
  ComplexCsrView View() const {
    return ComplexCsrView{Rows(), n, static_cast<std::int64_t>(values.size()), nullptr, rowPtr.data(),
                          colInd.data(), nullptr, values.data()};
  }
};
ComplexSparseSystem HelmholtzCsr(std::int32_t k, double waveTimesH, double damping);

// ||b - A*x|| / ||b|| evaluated in long double on the host, for checking solutions: the sums and
// what the rounding of a double evaluation of the same residual can be bounded by.
struct ResidualSums {
  long double rr = 0;     // ||b - A*x||^2
  long double bb = 0;     // ||b||^2
  long double terms = 0;  // sum over rows of (|b_i| + sum_j |a_ij x_j|)^2
  bool finite = true;     // every product a_ij x_j is finite, and no row's terms exceed the double range
  long double Relative() const;  // sqrt(rr / bb)
};
// A is n x n, column-major with leading dimension ld >= n; b and x hold n values.
ResidualSums LongDoubleResidual(std::int64_t n, const double* A, std::int64_t ld, const double* b, const double* x);

}  // namespace gpugmres
