// gmres-dist-bench: what distributing the solve costs, under mpirun.
//
//   mpirun -np P gmres-dist-bench [--n N] [--m M] [--ortho mgs|cgs2|both] [--family demo|cd]
//                                 [--cycles C] [--tol T]
//   mpirun -np P gmres-dist-bench --family cd3 [--k K] [--L L] [--m M] [--precond none|jacobi|ilu0]
//                                 [--ortho ...] [--cycles C] [--tol T]
//   gmres-dist-bench --model      the cluster model, dense and sparse (no MPI run needed)
//
// The dense families (demo, cd):
// Each rank generates its own rows of the system (no rank ever holds the whole matrix), solves
// on its device and reports per solve: steps, reductions and gathers with their bytes, and the
// split of its wall time between MPI and local work (slowest rank), then its peak resident set
// (getrusage ru_maxrss) against 1.2 x (twice its share of A, the host block and the device's
// copy, plus its share of the basis). Rank 0 prints; exit status 1 when a rank is over.
//
// The sparse family (cd3): the 7-point convection-diffusion operator on a K x K x L grid, each
// rank generating its own rows (slabs of whole planes), solved through the halo CSR operator with
// block Jacobi preconditioning as gmres-solve builds it under mpirun. Per solve: steps, reductions
// per step, halo bytes sent and received per product and rank against the halo's size and against
// the grid's geometry, neighbours, and the slowest rank's time split; then each rank's peak
// resident set against its share (CSR rows, factor, basis rows). Exit status 1 when a rank's
// halo differs from what the geometry says.
#include <mpi.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "linalg/gmres.h"
#include "mpi/halo_csr_operator.h"
#include "mpi/mpi_partition.h"
#include "mpi/mpi_session.h"
#include "mpi/outcome.h"
#include "linalg/preconditioners/registry.h"
#include "mpi/rank_device.h"
#include "row_systems.h"
#include "device/sparse.h"
#include "families/families.h"

namespace gpugmres {
namespace {

struct Options {
  std::int64_t n = 30000;
  std::int64_t m = 50;
  std::vector<Orthogonalization> orthos = {Orthogonalization::ModifiedGramSchmidt,
                                           Orthogonalization::ClassicalTwice};
  bool mGiven = false;
  bool demo = true;
  bool grid3 = false;  // the sparse 3-D family
  std::int32_t k = 32;
  std::int64_t L = 64;
  std::string precond = "none";
  int cycles = 1;
  double tol = 1e-7;
  bool model = false;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + ": needs a value");
      return argv[++i];
    };
    if (a == "--n") {
      o.n = std::stoll(value());
    } else if (a == "--m") {
      o.m = std::stoll(value());
      o.mGiven = true;
    } else if (a == "--ortho") {
      const std::string v = value();
      o.orthos = v == "both" ? o.orthos : std::vector<Orthogonalization>{ParseOrthogonalization(v)};
    } else if (a == "--family") {
      const std::string v = value();
      if (v != "demo" && v != "cd" && v != "cd3") throw std::invalid_argument("--family: demo, cd or cd3, not " + v);
      o.demo = v == "demo";
      o.grid3 = v == "cd3";
    } else if (a == "--k") {
      o.k = std::stoi(value());
    } else if (a == "--L") {
      o.L = std::stoll(value());
    } else if (a == "--precond") {
      o.precond = value();
      const PreconditionerEntry* e = FindPreconditioner(o.precond);
      if (e == nullptr || !e->sparse || e->perRank == nullptr) {
        throw std::invalid_argument("--precond: " + PreconditionerNames(false, true) + ", not " + o.precond);
      }
    } else if (a == "--cycles") {
      o.cycles = std::stoi(value());
    } else if (a == "--tol") {
      o.tol = std::stod(value());
    } else if (a == "--model") {
      o.model = true;
    } else {
      throw std::invalid_argument("unknown option " + a);
    }
  }
  if (o.grid3 && !o.mGiven) o.m = 30;
  if (o.m < 1) throw std::invalid_argument("--m: needs a restart of at least 1, not " + std::to_string(o.m));
  if (o.grid3 && (o.k < 1 || o.L < 1)) {
    throw std::invalid_argument("--k and --L: need a grid of at least 1 x 1 x 1, not " + std::to_string(o.k) + " x " +
                                std::to_string(o.k) + " x " + std::to_string(o.L));
  }
  if (!o.grid3 && o.precond != "none") throw std::invalid_argument("--precond: only with --family cd3");
  return o;
}

double PeakRssBytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) * 1024.0;  // kilobytes on Linux
}

double MiB(double b) { return b / 1048576.0; }

// --- the cluster model -------------------------------------------------------------------------
//
// Time of one Arnoldi step of restarted GMRES(m) at order n on P GPUs, one rank per GPU, with the
// solver's own sequence of device calls and collectives. Every constant is named here and in
// docs/dist.md with where it comes from; this is arithmetic, not a measurement.
struct Cluster {
  const char* gpu = "NVIDIA A100 40GB (HBM2, 1555 GB/s)";
  double gpuBandwidth = 1555e9;  // bytes/s, NVIDIA A100 datasheet
  const char* net = "InfiniBand HDR 200 Gb/s";
  double netBandwidth = 25e9;  // bytes/s: 200 Gb/s per port and direction
  double netLatency = 1.5e-6;  // s, MPI small-message latency over HDR (assumed, OSU-style)
  double pcieBandwidth = 25e9;  // bytes/s, PCIe 4.0 x16 achievable (31.5 GB/s raw)
  double launch = 5e-6;         // s, one kernel launch issued by the host (assumed)
  double roundTrip = 10e-6;     // s, a blocking result or small transfer: launch + sync + copy (assumed)
};

struct StepModel {
  double matvec, gather, ortho, total;
};

// Orthogonalizing one new Arnoldi vector of `rows` own rows against the basis and normalizing it:
// the solver's device calls and sums for one step, averaged over a cycle of m steps.
double OrthoSeconds(const Cluster& c, double rows, int P, double m, Orthogonalization o) {
  const double d = 8.0;
  const double log2P = std::ceil(std::log2(static_cast<double>(P)));
  const double allreduce = log2P * c.netLatency;  // recursive doubling of a few doubles
  const double k = (m + 1.0) / 2.0;  // coefficients per step, averaged over a cycle of m steps
  double t = 0.0;
  if (o == Orthogonalization::ModifiedGramSchmidt) {
    // per coefficient: copy, dot (a round trip), one reduction, scale, axpy; 9 vector passes
    t = k * (c.roundTrip + allreduce + 3 * c.launch + 9 * rows * d / c.gpuBandwidth);
  } else {
    // per pass: h = V^T w (launch), h down (round trip), one reduction, h up (round trip),
    // w -= V h (launch); both products read the k basis vectors and w
    t = 2 * (2 * c.launch + 2 * c.roundTrip + allreduce + 2 * (k + 1) * rows * d / c.gpuBandwidth);
  }
  // ||w|| (a round trip and a reduction), scale and copy into the basis, the copy of v_j
  return t + c.roundTrip + allreduce + 3 * c.launch + 5 * rows * d / c.gpuBandwidth;
}

StepModel ModelStep(const Cluster& c, double n, int P, double m, Orthogonalization o) {
  const double rows = n / P, d = 8.0;
  StepModel s{};
  // w = A*v: the block of A read once from GPU memory
  s.matvec = rows * n * d / c.gpuBandwidth + c.launch;
  // v_j down to the host, MPI_Allgatherv (ring), the whole vector back up
  s.gather = rows * d / c.pcieBandwidth + (P - 1) * c.netLatency + (P - 1.0) / P * n * d / c.netBandwidth +
             n * d / c.pcieBandwidth + 2 * c.roundTrip;
  s.ortho = OrthoSeconds(c, rows, P, m, o);
  s.total = s.matvec + s.gather + s.ortho;
  return s;
}

// --- the cluster model, sparse: a 3-D 7-point grid of n unknowns split into P sub-cubes --------
//
// A cube of side n^(1/3) cut into q x q x q sub-cubes (P = q^3), one per GPU. Sub-cubes, not
// slabs: a slab's halo is two whole planes, 2 n^(2/3) entries whatever P, and at n = 10^8 the
// cube is 464 planes thick, so 512 slabs would be thinner than one plane; a sub-cube of side
// s = (n/P)^(1/3) exchanges one face of s^2 entries with each face neighbour (the 7-point
// stencil reaches one cell across a face, never across an edge or a corner): 6 faces for an
// inner sub-cube, 3 when q = 2 (every sub-cube is a corner). The model times the rank with the
// most neighbours. Row counts ignore the grid's outer boundary (7 entries in every row).
struct SparseStepModel {
  double side = 0, rows = 0;
  int neighbours = 0;
  double haloBytes = 0;  // received per product (the same sent)
  double ideal = 0;      // the product alone: the own rows as one CSR, one launch
  double product = 0;    // the diagonal block's and the off-block part's SpMVs
  double halo = 0;       // pack, PCIe down, the neighbour exchange, PCIe up
  double hidden = 0;     // the part of the exchange that the diagonal SpMV covers
  double precond = 0, ortho = 0, total = 0;
};

// Halo entries of a block of rows of the K x K x L grid (unknown i + K j + K^2 l) received per
// product: the plane below and the plane above, where they exist. Every block holds at least one
// whole plane's worth of rows (count >= K^2).
std::int64_t SlabGhosts(std::int64_t plane, std::int64_t n, std::int64_t begin, std::int64_t count) {
  return std::min(plane, begin) + std::min(plane, n - begin - count);
}

SparseStepModel ModelSparseStep(const Cluster& c, double n, int P, double m, Orthogonalization o,
                                const std::string& precond) {
  SparseStepModel s;
  const int q = static_cast<int>(std::lround(std::cbrt(static_cast<double>(P))));
  s.rows = n / P;
  s.side = std::cbrt(s.rows);
  s.neighbours = q == 1 ? 0 : (q == 2 ? 3 : 6);
  const double ghosts = s.neighbours * s.side * s.side, d = 8.0;
  s.haloBytes = ghosts * d;
  const auto spmv = [&](double rows, double nnz) {
    return static_cast<double>(SpMVBytes(std::llround(rows), std::llround(nnz), false)) / c.gpuBandwidth + c.launch;
  };
  s.ideal = spmv(s.rows, 7 * s.rows);
  // y = A_diag*x, then y += A_off*x_ghost: the off-block CSR keeps every own row (its row
  // pointers, y read and written again)
  const double diag = spmv(s.rows, 7 * s.rows - ghosts);
  const double off = ghosts > 0 ? spmv(s.rows, ghosts) : 0.0;
  s.product = diag + off;
  if (ghosts > 0) {
    // pack: a gather kernel reads the sent entries of x and writes them contiguous; the send
    // buffer down and the ghosts up over PCIe (a blocking copy each); the neighbour exchange posts
    // one message per neighbour (its latency each) and moves the halo once through the port
    const double pack = c.launch + 2 * s.haloBytes / c.gpuBandwidth;
    const double down = s.haloBytes / c.pcieBandwidth + c.roundTrip;
    const double up = s.haloBytes / c.pcieBandwidth + c.roundTrip;
    const double mpi = s.neighbours * c.netLatency + s.haloBytes / c.netBandwidth;
    s.halo = pack + down + mpi + up;
    s.hidden = std::min(mpi, diag);  // the diagonal SpMV runs while the exchange travels
  }
  if (precond == "jacobi") {
    s.precond = c.launch + 3 * s.rows * d / c.gpuBandwidth;  // z = v ./ d
  } else if (precond == "ilu0") {
    // two triangular solves on the sub-cube's own block (block Jacobi), each one launch per
    // dependency level: a natural-ordered s^3 block has 3(s-1)+1 levels per triangle; L and U
    // hold 4 of the 7 entries of a row each (the diagonal in U, L's unit one implied)
    const double levels = 3.0 * (s.side - 1.0) + 1.0;
    s.precond = 2 * levels * c.launch + 2 * static_cast<double>(SpMVBytes(std::llround(s.rows),
                                                                          std::llround(4 * s.rows), false)) /
                                            c.gpuBandwidth;
  }
  s.ortho = OrthoSeconds(c, s.rows, P, m, o);
  s.total = s.product + s.halo - s.hidden + s.precond + s.ortho;
  return s;
}

// --- the cluster model, multigrid: a global hierarchy against block-Jacobi AMG -----------------
//
// One V-cycle of smoothed-aggregation AMG on the same 3-D 7-point cube of n unknowns over P GPUs,
// with the figures amg-bench measured on the 3-D Poisson family at n = 1e6 (docs/amg.md) taken as
// the hierarchy's shape:
// - each level has 1/8 of the rows of the one above (measured 8.3 to 16: 8 gives the most levels);
//   levels until the coarsest has at most 400 rows;
// - entries a row by level 7, 31, 100, 150 and 150 below (measured 6.9, 30.6, 101.6, 147.8);
// - per level and cycle: 4 products (the residual twice, R and P; one ILU(0) sweep before and after)
//   and 2 applications of the smoother, each two triangular solves; dependency levels per triangle
//   3(s - 1) + 1 on the finest (a natural-ordered sub-cube of side s) and 15 x (own rows)^(1/3) on
//   the coarse ones, five times a natural-ordered cube's (measured on the second level: 339 per
//   triangle on 11,847 rows at n = 1e5, 146 on 1,309 rows at 1e4);
// - the coarsest level solved by dense LU on one host: 2 n_c^2 flops at 2 GFlop/s (assumed).
// Global hierarchy: every level is split among the ranks like the finest, its smoother is each
// rank's ILU(0) of its own rows of the level (a hybrid smoother: block Jacobi between the ranks
// inside one level, which keeps the steps near those of one GPU), and each of the 4 products
// exchanges a halo: the finest level's 6 faces of s^2 entries, a coarse level's 26 neighbours
// (the Galerkin stencils reach edges and corners) of ((s_l + 2)^3 - s_l^3) entries in all, each
// exchange costing a pack launch, two PCIe round trips, one latency per neighbour and the bytes
// over the network. Where a level would leave fewer than kAgglomerate rows on a rank, it is
// agglomerated: gathered onto as many ranks as hold kAgglomerate rows each (at least one), which
// costs a gather of the level's right-hand side and a scatter of its correction per cycle
// (ceil(log2(P / P_l)) latencies each, the bytes over the network, a PCIe round trip each way);
// the levels below stay there. The coarsest level is gathered onto one rank the same way.
// Block-Jacobi AMG: each rank's own hierarchy of its n/P rows, no communication in the cycle; the
// steps then grow with P (measured in docs/amg.md), which this model does not say.
struct AmgCycleModel {
  int levels = 0;
  int agglomeratedFrom = -1;  // the first level gathered onto fewer ranks; -1: none
  double work = 0;            // launches, bytes and dependency levels of the own rows, all levels
  double halo = 0;            // the products' halo exchanges
  double gathers = 0;         // agglomeration and the coarsest level's gather and scatter
  double coarsest = 0;        // the host LU solve
  double Total() const { return work + halo + gathers + coarsest; }
};

constexpr double kAmgLevelSeconds = 2e-6;   // S, one dependency level (bench/model.h)
constexpr double kHostFlops = 2e9;          // the coarsest level's host solve (bench/model.h)
constexpr double kAgglomerate = 2000;       // rows a rank keeps at least on a level (assumed)

AmgCycleModel ModelAmgCycle(const Cluster& c, double n, int P, bool global, bool coarseIlu) {
  AmgCycleModel m;
  const double perRow[] = {7, 31, 100, 150};
  const double d = 8.0;
  double rows = global ? n : n / P;  // the level's rows in the hierarchy
  int ranks = global ? P : 1;        // ranks that hold the level
  for (int l = 0; rows > 400; ++l, rows /= 8) {
    ++m.levels;
    const double own = rows / ranks;
    const double nnz = own * perRow[std::min(l, 3)];
    const double spmv = static_cast<double>(SpMVBytes(std::llround(own), std::llround(nnz), false)) / c.gpuBandwidth;
    const double side = std::cbrt(own);
    const double triangle = l == 0 ? 3 * (side - 1) + 1 : 15 * side;
    // 4 products and 2 smoother applications (2 solves of half the level's entries each), the
    // copies and axpys of the sweeps (about 6 passes over the own rows)
    const double smoother = l == 0 || coarseIlu ? 2 * c.launch + 2 * triangle * kAmgLevelSeconds + spmv
                                                : c.launch + 3 * own * d / c.gpuBandwidth;  // l1-Jacobi
    m.work += 4 * (c.launch + spmv) + 2 * smoother + 4 * c.launch + 6 * own * d / c.gpuBandwidth;
    if (global && ranks > 1) {
      const int q = static_cast<int>(std::lround(std::cbrt(static_cast<double>(ranks))));
      const double neighbours = l == 0 ? (q == 2 ? 3 : 6) : (q == 2 ? 7 : 26);
      const double ghosts = l == 0 ? neighbours * side * side : std::pow(side + 2, 3) - std::pow(side, 3);
      m.halo += 4 * (c.launch + 2 * c.roundTrip + neighbours * c.netLatency + ghosts * d / c.netBandwidth);
    }
    // the next level: agglomerate when it would leave too few rows on a rank
    const double next = rows / 8;
    if (global && ranks > 1 && next > 400 && next / ranks < kAgglomerate) {
      const int fewer = std::max(1, static_cast<int>(next / kAgglomerate));
      if (fewer < ranks) {
        const double hops = std::ceil(std::log2(static_cast<double>(ranks) / fewer));
        m.gathers += 2 * (hops * c.netLatency + next * d / fewer / c.netBandwidth + c.roundTrip);
        if (m.agglomeratedFrom < 0) m.agglomeratedFrom = l + 1;
        ranks = fewer;
      }
    }
  }
  // the coarsest level: on one host (gathered there from the ranks that hold it)
  const double nc = rows;
  if (global && ranks > 1) {
    m.gathers += 2 * (std::ceil(std::log2(static_cast<double>(ranks))) * c.netLatency + nc * d / c.netBandwidth);
  }
  m.coarsest = 2 * c.roundTrip + 2 * nc * d / c.pcieBandwidth + 2 * nc * nc / kHostFlops;
  return m;
}

void PrintAmgModel(const Cluster& c) {
  const double n = 1e8, m = 30;
  std::printf("\nMODEL (arithmetic, not a measurement): one V-cycle of AMG and one Arnoldi step (cgs2), 3-D\n");
  std::printf("  7-point grid, n = 1e8, m = 30, same constants; the hierarchy's shape as measured on 3-D Poisson\n");
  std::printf("  at 1e6 (1/8 of the rows a level, 7/31/100/150 entries a row); agglomeration below %.0f rows a rank\n",
              kAgglomerate);
  std::printf("  %-5s %-7s %-9s %6s %5s %11s %9s %9s %9s %11s %11s %6s\n", "GPUs", "hier", "smoother", "levels",
              "aggl", "work us", "halo us", "gather us", "coarse us", "cycle us", "step us", "vs bJ");
  for (bool coarseIlu : {true, false}) {
    for (int P : {1, 8, 64, 512}) {
      const double none = ModelSparseStep(c, n, P, m, Orthogonalization::ClassicalTwice, "none").total;
      const AmgCycleModel bj = ModelAmgCycle(c, n, P, false, coarseIlu);
      for (bool global : {false, true}) {
        if (global && P == 1) continue;
        const AmgCycleModel a = global ? ModelAmgCycle(c, n, P, true, coarseIlu) : bj;
        const double step = none + a.Total();
        std::printf("  %-5d %-7s %-9s %6d %5s %11.1f %9.1f %9.1f %9.1f %11.1f %11.1f %6.2f\n", P,
                    global ? "global" : "bJ", coarseIlu ? "ilu0" : "ilu0+l1j", a.levels,
                    a.agglomeratedFrom < 0 ? "-" : std::to_string(a.agglomeratedFrom).c_str(), a.work * 1e6,
                    a.halo * 1e6, a.gathers * 1e6, a.coarsest * 1e6, a.Total() * 1e6, step * 1e6,
                    step / (none + bj.Total()));
      }
    }
  }
  std::printf("  smoother: ilu0 = ILU(0) on every level (amg's default), ilu0+l1j = ILU(0) on the finest level and\n"
              "  l1-Jacobi below (no dependency levels on the coarse levels, whose aggregate ordering leaves\n"
              "  about 15 x rows^(1/3) levels per triangle);\n"
              "  bJ = block-Jacobi AMG (each rank's own hierarchy); aggl = first level gathered onto fewer ranks;\n"
              "  vs bJ = the step against block-Jacobi AMG's: the global hierarchy pays off where block-Jacobi\n"
              "  AMG needs that many times its steps\n");
}

void PrintModel() {
  const Cluster c;
  std::printf("MODEL (arithmetic, not a measurement): one Arnoldi step, n = 100000, m = 50\n");
  std::printf("  GPU %s; network %s, latency %.1f us; PCIe 4.0 x16 %.0f GB/s;\n", c.gpu, c.net,
              c.netLatency * 1e6, c.pcieBandwidth / 1e9);
  std::printf("  kernel launch %.0f us, blocking round trip %.0f us (assumed)\n", c.launch * 1e6, c.roundTrip * 1e6);
  std::printf("  %-5s %-5s %12s %12s %12s %12s\n", "GPUs", "ortho", "matvec ms", "gather ms", "orth+norm ms",
              "step ms");
  for (int P : {8, 16}) {
    for (Orthogonalization o : {Orthogonalization::ModifiedGramSchmidt, Orthogonalization::ClassicalTwice}) {
      const StepModel s = ModelStep(c, 100000.0, P, 50.0, o);
      std::printf("  %-5d %-5s %12.3f %12.3f %12.3f %12.3f\n", P, OrthogonalizationName(o), s.matvec * 1e3,
                  s.gather * 1e3, s.ortho * 1e3, s.total * 1e3);
    }
  }
  const double n = 1e8, m = 30;
  std::printf("\nMODEL (arithmetic, not a measurement): one Arnoldi step, 3-D 7-point grid, n = 1e8, m = 30,\n");
  std::printf("  the cube split into P sub-cubes of side (n/P)^(1/3), the halo exchange overlapped with the\n");
  std::printf("  diagonal block's SpMV;\n");
  std::printf("  same constants; ideal = the product alone (the own rows as one CSR, SpMVBytes / GPU bandwidth)\n");
  std::printf("  %-5s %-5s %-7s %6s %4s %9s %9s %9s %9s %9s %9s %9s %9s %7s %6s\n", "GPUs", "ortho", "precond",
              "side", "nbrs", "halo KiB", "ideal us", "SpMV us", "halo us", "hidden", "prec us", "orth us",
              "step us", "ratio", "eff");
  for (int P : {1, 8, 64, 512}) {
    for (Orthogonalization o : {Orthogonalization::ModifiedGramSchmidt, Orthogonalization::ClassicalTwice}) {
      for (const char* precond : {"none", "jacobi", "ilu0"}) {
        const SparseStepModel s = ModelSparseStep(c, n, P, m, o, precond);
        // parallel efficiency against one GPU holding the whole grid (no halo) divided by P
        const double one = ModelSparseStep(c, n, 1, m, o, precond).total;
        std::printf("  %-5d %-5s %-7s %6.1f %4d %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %7.2f %6.2f\n", P,
                    OrthogonalizationName(o), precond, s.side, s.neighbours, s.haloBytes / 1024.0, s.ideal * 1e6,
                    s.product * 1e6, s.halo * 1e6, s.hidden * 1e6, s.precond * 1e6, s.ortho * 1e6, s.total * 1e6,
                    s.total / s.ideal, one / P / s.total);
      }
    }
  }
  std::printf("  ratio = step / ideal (target <= 2 at 512 GPUs); eff = (one GPU's step / P) / step\n");
  PrintAmgModel(c);
}

// --- the measured run ---------------------------------------------------------------------------

int Run(const Options& o, int rank, int ranks) {
  MpiPartition part(MPI_COMM_WORLD, o.n);
  const std::string device = SelectRankDevice(MPI_COMM_WORLD);
  const RowBlock block = part.Block();
  const double baseline = PeakRssBytes();  // the process before its rows: MPI, BLAS, the program
  const int k = static_cast<int>(std::lround(std::sqrt(static_cast<double>(o.n))));
  if (!o.demo && std::int64_t{k} * k != o.n) throw std::invalid_argument("--family cd needs a square order");
  const testing::RowSystem s =
      o.demo ? testing::DemoRows(o.n, block, 2024) : testing::ConvectionDiffusionRows(k, 0.5, block);
  if (rank == 0) {
    std::printf("gmres-dist-bench: n %lld, m %lld, %d rank(s), family %s, cycles %d, device %s\n",
                static_cast<long long>(o.n), static_cast<long long>(o.m), ranks,
                o.demo ? "demo" : "convection-diffusion", o.cycles, device.c_str());
    std::printf("  %-5s %6s %6s %10s %8s %10s %12s %10s %10s %10s %10s\n", "ortho", "steps", "cycles", "reductions",
                "red/step", "gathers", "KiB/gather", "wall s", "MPI s", "local s", "MPI %");
  }
  int status = 0;
  for (Orthogonalization ortho : o.orthos) {
    GmresSettings settings;
    settings.restart = std::min(o.m, o.n);
    settings.ortho = ortho;
    settings.maxCycles = o.cycles;
    settings.tolerance = o.tol;
    std::vector<double> x(static_cast<std::size_t>(block.count), 0.0);
    GmresReport report;
    std::exception_ptr error;
    MPI_Barrier(MPI_COMM_WORLD);
    const auto t0 = std::chrono::steady_clock::now();
    try {
      Gmres(MatrixView{s.A.empty() ? nullptr : s.A.data(), block.count, o.n, std::max<std::int64_t>(block.count, 1)},
            s.b.data(), x.data(), settings, &report, &part);
    } catch (...) {
      error = std::current_exception();
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int code = AgreeOnOutcome(part, error, std::cerr);
    if (code != 0) return code;
    // the slowest rank's wall time and its MPI share; the largest MPI time
    double times[2] = {wall, report.commSeconds};
    MPI_Allreduce(MPI_IN_PLACE, times, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    if (rank == 0) {
      const double steps = std::max(report.steps, 1);
      std::printf("  %-5s %6d %6d %10llu %8.2f %10llu %12.1f %10.3f %10.3f %10.3f %10.1f\n",
                  OrthogonalizationName(ortho), report.steps, report.cycles,
                  static_cast<unsigned long long>(report.reductions), report.reductions / steps,
                  static_cast<unsigned long long>(report.gathers),
                  report.gathers ? report.bytesGathered / 1024.0 / static_cast<double>(report.gathers) : 0.0,
                  times[0], times[1], times[0] - times[1], 100.0 * times[1] / times[0]);
    }
  }
  // Peak resident set of every rank against its budget.
  const double share = static_cast<double>(block.count) * static_cast<double>(o.n) * 8.0;
  const double basis = static_cast<double>(block.count) * static_cast<double>(o.m + 1) * 8.0;
  double mine[3] = {PeakRssBytes(), 1.2 * (2.0 * share + basis), baseline};
  std::vector<double> all(static_cast<std::size_t>(3 * ranks));
  MPI_Gather(mine, 3, MPI_DOUBLE, all.data(), 3, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  if (rank == 0) {
    std::printf("  %-5s %8s %14s %14s %14s %14s %8s\n", "rank", "rows", "baseline MiB", "peak RSS MiB", "budget MiB",
                "RSS/(2A+V)", "within");
    for (int r = 0; r < ranks; ++r) {
      const RowBlock b = part.BlockOf(r);
      const double rss = all[static_cast<std::size_t>(3 * r)], budget = all[static_cast<std::size_t>(3 * r + 1)];
      const double base = all[static_cast<std::size_t>(3 * r + 2)];
      const bool ok = rss <= budget;
      if (!ok) status = 1;
      std::printf("  %-5d %8lld %14.1f %14.1f %14.1f %14.3f %8s\n", r, static_cast<long long>(b.count), MiB(base),
                  MiB(rss), MiB(budget), rss / (budget / 1.2), ok ? "yes" : "NO");
    }
  }
  MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return status;
}

// --- the measured run, sparse: a K x K x L grid over the halo operator --------------------------

// Rows [block.begin, block.begin + block.count) of the 7-point convection-diffusion operator on a
// K x K x L grid (unknown p = i + K j + K^2 l), with the values of ConvectionDiffusionCsr's 3-D
// family: 6 on the diagonal, -1 + P towards the east, north and upper neighbours, -1 - P towards
// the others, neighbours outside the grid dropped; b = A*1, summed in column order.
SparseSystem GridRows(std::int32_t K, std::int64_t L, double peclet, RowBlock block) {
  const std::int64_t plane = std::int64_t{K} * K, n = plane * L;
  if (n > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("--family cd3: order " + std::to_string(n) + " beyond 2^31 - 1");
  }
  SparseSystem s;
  s.n = n;
  s.rowBegin = block.begin;
  s.rowPtr.reserve(static_cast<std::size_t>(block.count) + 1);
  s.colInd.reserve(static_cast<std::size_t>(block.count) * 7);
  s.values.reserve(static_cast<std::size_t>(block.count) * 7);
  s.b.resize(static_cast<std::size_t>(block.count));
  s.rowPtr.push_back(0);
  const double east = -1.0 + peclet, west = -1.0 - peclet;
  for (std::int64_t r = 0; r < block.count; ++r) {
    const std::int64_t p = block.begin + r, i = p % K, j = (p / K) % K, l = p / plane;
    const std::size_t first = s.values.size();
    auto put = [&](std::int64_t q, double v) {
      s.colInd.push_back(static_cast<std::int32_t>(q));
      s.values.push_back(v);
    };
    // ascending columns: lower, south, west, centre, east, north, upper
    if (l > 0) put(p - plane, west);
    if (j > 0) put(p - K, west);
    if (i > 0) put(p - 1, west);
    put(p, 6.0);
    if (i + 1 < K) put(p + 1, east);
    if (j + 1 < K) put(p + K, east);
    if (l + 1 < L) put(p + plane, east);
    double sum = 0.0;
    for (std::size_t e = first; e < s.values.size(); ++e) sum += s.values[e];
    s.b[static_cast<std::size_t>(r)] = sum;
    s.rowPtr.push_back(static_cast<std::int64_t>(s.values.size()));
  }
  return s;
}

// CSR bytes of rows with nnz entries as the device holds them (32-bit indices).
double CsrBytes(std::int64_t rows, std::int64_t nnz) { return 12.0 * nnz + 4.0 * (rows + 1); }

// Least and most of a figure over the ranks.
std::pair<double, double> Spread(double v) {
  double lo = v, hi = v;
  MPI_Allreduce(MPI_IN_PLACE, &lo, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(MPI_IN_PLACE, &hi, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  return {lo, hi};
}

int RunGrid(const Options& o, int rank, int ranks) {
  const std::int64_t plane = std::int64_t{o.k} * o.k, n = plane * o.L;
  // every block at least a plane thick, so that its halo is the plane below and the plane above
  if (o.L < ranks) {
    throw std::invalid_argument("--family cd3: " + std::to_string(ranks) + " ranks need L >= " +
                                std::to_string(ranks) + " (a plane per rank at least), not " + std::to_string(o.L));
  }
  MpiPartition part(MPI_COMM_WORLD, n);
  const std::string device = SelectRankDevice(MPI_COMM_WORLD);
  const RowBlock block = part.Block();
  const double baseline = PeakRssBytes();
  const SparseSystem s = GridRows(o.k, o.L, 0.5, block);
  const std::int64_t nnz = static_cast<std::int64_t>(s.values.size());

  // The operator and block Jacobi, as gmres-solve builds them under mpirun.
  std::unique_ptr<HaloCsrOperator> A;
  std::unique_ptr<Preconditioner> M;
  std::int64_t factorNnz = 0;
  std::exception_ptr error;
  try {
    A = std::make_unique<HaloCsrOperator>(s.View(), part);
    PreconditionerSource source;
    source.csr = s.View();
    source.rowBegin = block.begin;
    source.perRank = true;
    BuiltPreconditioner built = FindPreconditioner(o.precond)->build(source, {});
    factorNnz = built.factorNonzeros;
    M = std::move(built.M);
  } catch (...) {
    error = std::current_exception();
  }
  int code = AgreeOnOutcome(part, error, std::cerr);
  if (code != 0) return code;

  const double predicted = 8.0 * static_cast<double>(SlabGhosts(plane, n, block.begin, block.count));
  const double halo = 8.0 * static_cast<double>(A->Ghosts());
  const auto neighbours = Spread(A->Neighbours());
  const auto haloSpread = Spread(halo);
  if (rank == 0) {
    std::printf("gmres-dist-bench: grid %d x %d x %lld (3-D, 7 points), n %lld, %d rank(s) of %lld to %lld rows, "
                "m %lld, precond %s, cycles %d, device %s\n",
                o.k, o.k, static_cast<long long>(o.L), static_cast<long long>(n), ranks,
                static_cast<long long>(part.BlockOf(ranks - 1).count), static_cast<long long>(part.BlockOf(0).count),
                static_cast<long long>(o.m), o.precond.c_str(), o.cycles, device.c_str());
    std::printf("  halo per rank: %.0f to %.0f bytes (8 x ghosts), %.0f to %.0f neighbour(s); "
                "the grid says 8 x K^2 per neighbouring slab = %lld bytes each\n",
                haloSpread.first, haloSpread.second, neighbours.first, neighbours.second,
                static_cast<long long>(8 * plane));
    std::printf("  %-5s %6s %8s %8s %15s %15s %9s %9s %9s %9s %9s %9s\n", "ortho", "steps", "products", "red/step",
                "sent B/prod", "recv B/prod", "(s+r)/h", "prod s", "exch s", "red s", "rest s", "total s");
  }
  int status = 0;
  if (halo != predicted) {
    std::fprintf(stderr, "rank %d: halo of %.0f bytes, the grid's geometry says %.0f\n", rank, halo, predicted);
    status = 1;
  }
  for (Orthogonalization ortho : o.orthos) {
    GmresSettings settings;
    settings.restart = std::min(o.m, n);
    settings.ortho = ortho;
    settings.maxCycles = o.cycles;
    settings.tolerance = o.tol;
    std::vector<double> x(static_cast<std::size_t>(block.count), 0.0);
    GmresReport report;
    error = nullptr;
    MPI_Barrier(MPI_COMM_WORLD);
    try {
      Gmres(*A, s.b.data(), x.data(), settings, &report, &part, M.get());
    } catch (...) {
      error = std::current_exception();
    }
    code = AgreeOnOutcome(part, error, std::cerr);
    if (code != 0) return code;
    const double products = static_cast<double>(std::max<std::uint64_t>(report.exchanges, 1));
    const double sent = static_cast<double>(report.bytesSent) / products;
    const double received = static_cast<double>(report.bytesReceived) / products;
    const auto sentSpread = Spread(sent), receivedSpread = Spread(received);
    // the halo's bytes both ways against its size, the worst rank (a rank without a halo: 0)
    const auto ratio = Spread(halo > 0 ? (sent + received) / halo : 0.0);
    if (received != halo) status = 1;
    // the slowest rank's split: products, exchanges, sums, the rest of set-up and solve
    const double total = report.setupSeconds + report.solveSeconds;
    double mine[4] = {total, report.productSeconds, report.exchangeSeconds, report.reductionSeconds};
    std::vector<double> all(static_cast<std::size_t>(4 * ranks));
    MPI_Gather(mine, 4, MPI_DOUBLE, all.data(), 4, MPI_DOUBLE, 0, MPI_COMM_WORLD);
    if (rank == 0) {
      int slowest = 0;
      for (int r = 1; r < ranks; ++r) {
        if (all[static_cast<std::size_t>(4 * r)] > all[static_cast<std::size_t>(4 * slowest)]) slowest = r;
      }
      const double* t = &all[static_cast<std::size_t>(4 * slowest)];
      std::printf("  %-5s %6d %8d %8.2f %7.0f-%-7.0f %7.0f-%-7.0f %9.2f %9.3f %9.3f %9.3f %9.3f %9.3f\n",
                  OrthogonalizationName(ortho), report.steps, report.products,
                  static_cast<double>(report.reductions) / std::max(report.steps, 1), sentSpread.first,
                  sentSpread.second, receivedSpread.first, receivedSpread.second, ratio.second, t[1], t[2], t[3],
                  t[0] - t[1] - t[2] - t[3], t[0]);
      std::printf("        true relative residual %.3e after %d cycle(s); slowest rank %d\n", report.trueResidual,
                  report.cycles, slowest);
    }
  }
  // Peak resident set against the rank's share: its CSR rows, its factor, its basis rows.
  const double share = CsrBytes(block.count, nnz) + (factorNnz > 0 ? CsrBytes(block.count, factorNnz) : 0.0) +
                       8.0 * static_cast<double>(block.count) * static_cast<double>(o.m + 1);
  double mine[4] = {PeakRssBytes(), share, baseline, static_cast<double>(nnz)};
  std::vector<double> all(static_cast<std::size_t>(4 * ranks));
  MPI_Gather(mine, 4, MPI_DOUBLE, all.data(), 4, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  if (rank == 0) {
    std::printf("  %-5s %9s %9s %13s %13s %13s %11s\n", "rank", "rows", "nnz", "baseline MiB", "peak RSS MiB",
                "share MiB", "(RSS-b)/sh");
    for (int r = 0; r < ranks; ++r) {
      const double* v = &all[static_cast<std::size_t>(4 * r)];
      std::printf("  %-5d %9lld %9.0f %13.1f %13.1f %13.1f %11.2f\n", r, static_cast<long long>(part.BlockOf(r).count),
                  v[3], MiB(v[2]), MiB(v[0]), MiB(v[1]), (v[0] - v[2]) / v[1]);
    }
  }
  MPI_Allreduce(MPI_IN_PLACE, &status, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (rank == 0 && status != 0) std::printf("  the halo differs from the grid's geometry on some rank\n");
  return status;
}

}  // namespace
}  // namespace gpugmres

int main(int argc, char** argv) {
  using namespace gpugmres;
  Options o;
  try {
    o = Parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gmres-dist-bench: %s\n", e.what());
    return 2;
  }
  if (o.model) {
    PrintModel();
    return 0;
  }
  MpiSession mpi(&argc, &argv);
  try {
    return o.grid3 ? RunGrid(o, mpi.Rank(), mpi.Ranks()) : Run(o, mpi.Rank(), mpi.Ranks());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rank %d: %s\n", mpi.Rank(), e.what());
    MPI_Abort(MPI_COMM_WORLD, 2);
  }
  return 2;
}
