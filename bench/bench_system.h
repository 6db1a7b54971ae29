// The benchmark's test systems: the families of test_systems.h at the orders of the run.
//
// - demo: the window's family at order n (draws from RandomDraws(seed); order 10 with the same
//   seed is the window's own system).
// - convdiff: the convection-diffusion family on the k x k grid with k = floor(sqrt(n)), so the
//   order solved is k^2 <= n; b = A*1, so the solution is all ones.
// - csr2d, csr3d, the sparse family: the same operator in CSR on the k x k grid (5 points) or its
//   3-D twin on the k x k x k grid (7 points), with k the nearest integer to n^(1/2) or n^(1/3), so
//   the order solved lands near n (10^5: k = 316, n = 99,856 in 2-D; k = 46, n = 97,336 in 3-D);
//   b = A*1.
// - helmholtz, the complex family: the shifted Laplacian -Δu - κ^2 (1 + iε) u on the k x k grid in
//   complex CSR (5 points), k the nearest integer to n^(1/2) as for csr2d, κh and ε fixed
//   (kHelmholtzWaveTimesH, kHelmholtzDamping) so the points per wavelength stay the same as the
//   grid grows; b = A*1.
#pragma once

#include <cstdint>
#include <string>

#include "families/families.h"

namespace gpugmres::bench {

enum class Family { Demo, ConvectionDiffusion, Csr2d, Csr3d, Helmholtz };
const char* FamilyName(Family f);               // "demo", "convdiff", "csr2d", "csr3d" or "helmholtz"
Family ParseFamily(const std::string& text);    // throws std::invalid_argument
bool IsSparse(Family f);                        // csr2d and csr3d (real)
bool IsComplex(Family f);                       // helmholtz
int Dimensions(Family f);                       // of the grid: 3 for csr3d, 2 otherwise

// Largest order: TMtx counts its n^2 elements in a 32-bit signed integer.
constexpr int kMaxOrder = 46340;
// Largest order of the sparse family (the memory of the machine ends it sooner: MeasureOrder
// checks it before building).
constexpr int kMaxSparseOrder = 100'000'000;

// The cell Péclet number βh/2 of the convection-diffusion family unless --peclet says otherwise:
// strongly convective, so the solve takes hundreds of steps at orders 1000 to 4000 (247 steps
// at k = 32, 292 at k = 63 with restart n).
constexpr double kDefaultPeclet = 20.0;
// The sparse family's unless --sparse-peclet says otherwise: with restart 30, P = 20 runs out of
// the 600 steps on the 3-D grid at n = 10^6 (true residual 6.9e-7), P = 0.5 converges there. (At
// P = 1 the east, north and upper entries vanish and A is lower triangular.)
constexpr double kDefaultSparsePeclet = 0.5;
// The Helmholtz family's wavenumber per grid step and damping: κh = 0.5 is 4π (about 12.6) points
// per wavelength, above the usual ten, and ε = 0.5 is the damping of the classical complex-shifted
// Laplacian. With them GMRES(30) without a preconditioner converges to 1e-7 in about 170 steps
// at every order from 10^4 to 10^6 (κh fixed keeps the spectrum, and so the steps, fixed); with
// ε = 0.25 it takes about 330 and at κh = 0.25, ε = 0.25 it runs out of the 600 steps.
constexpr double kHelmholtzWaveTimesH = 0.5;
constexpr double kHelmholtzDamping = 0.5;

// The sparse family's restart length unless --restart says otherwise.
constexpr std::int64_t kDefaultSparseRestart = 30;

struct BenchSystem {
  Family family = Family::Demo;
  int n = 0;  // the order solved
  int k = 0;  // the grid side (convdiff), 0 for demo
  DenseSystem s;
};

struct SparseBenchSystem {
  Family family = Family::Csr2d;
  int n = 0;  // the order solved
  int k = 0;  // the grid side
  SparseSystem s;
};

// The grid side that `requested` gives in a family: floor(sqrt(n)) for convdiff, the nearest
// integer to n^(1/2) or n^(1/3) for csr2d and csr3d (at least 1), 0 for demo.
int GridSide(Family f, int requested);
// The order that `requested` gives in a family: n for demo, k^2 or k^3 for the grids.
int SolvedOrder(Family f, int requested);

// Builds the dense system for a requested order 1 <= n <= kMaxOrder (std::invalid_argument
// otherwise, or for a sparse family).
BenchSystem BuildSystem(Family f, int requested, std::uint64_t seed, double peclet);
// Builds the sparse system for a requested order 1 <= n <= kMaxSparseOrder (std::invalid_argument
// otherwise, or for a dense family).
SparseBenchSystem BuildSparseSystem(Family f, int requested, double peclet);

struct ComplexBenchSystem {
  int n = 0;  // the order solved
  int k = 0;  // the grid side
  ComplexSparseSystem s;
};
// Builds the complex system for a requested order 1 <= n <= kMaxSparseOrder (std::invalid_argument
// otherwise, or for a real family).
ComplexBenchSystem BuildComplexSystem(Family f, int requested);

// The bytes of a CSR system as ConvectionDiffusionCsr holds it: 64-bit row pointers, 32-bit
// columns, the values (the right-hand side not included).
double CsrHostBytes(std::int64_t n, std::int64_t nnz);
// Entries of the sparse family's matrix at grid side k: 5 or 7 points a row, less the neighbours
// beyond the boundary.
std::int64_t SparseEntries(Family f, int k);

}  // namespace gpugmres::bench
