// Algebraic multigrid as a right preconditioner: a smoothed-aggregation hierarchy set up once on
// the host from a CSR block (as ILU(0) is factored), and one V-cycle per application on the device
// through the sparse product, triangular solves, scalings and vector updates.
//
// The hierarchy, level l = 0 .. L-1 with A_0 the block:
// - strength of connection: j is strongly connected to i on level l when max(|a_ij|, |a_ji|) >=
//   theta * 2^-l * sqrt(|a_ii * a_jj|), a symmetric graph also for a nonsymmetric A;
// - coarsening by aggregation: roots whose strong neighbours are all free take them as an
//   aggregate; the rest join a neighbouring aggregate; what is left forms aggregates of its own;
// - interpolation: the tentative prolongator T (each aggregate's constant, normalized) smoothed by
//   one damped Jacobi step, P = (I - omega D^-1 A) T with omega = 4/3 / rho, rho the Gershgorin
//   bound on the spectral radius of D^-1 A; restriction R = P^T;
// - Galerkin coarse operators A_{l+1} = R A_l P.
// The smoother runs `sweeps` times before and after each coarse correction: by default the level's
// ILU(0) by exact triangular solves, which a recirculating wind needs (Jacobi-type smoothing takes
// three to four times the steps there); ILU(0) by Jacobi sweeps on its triangles, l1-Jacobi or
// damped Jacobi (one scaling) are the choices without dependency levels. See docs/amg.md for the
// measurements.
// The coarsest level is solved by dense LU with partial pivoting on the host: one download and one
// upload per cycle of at most coarsestSize values, cheaper than the tens of dependent launches a
// device LU of a few hundred rows would take. A singular coarsest matrix is smoothed instead.
//
// The cycle is a fixed linear operator (a fixed number of stationary sweeps, an exact coarse
// solve): right-preconditioned GMRES stays valid and the true residual stays its stopping measure.
//
// Under a partition each process builds the hierarchy of its own diagonal block (block-Jacobi AMG),
// from rows [0, rows) and columns [colBegin, colBegin + rows), as Ilu0 does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/sparse.h"
#include "linalg/csr_view.h"
#include "linalg/device_buffer.h"
#include "linalg/device_csr.h"
#include "linalg/operators/operator.h"
#include "linalg/preconditioners/ilu0.h"
#include "linalg/preconditioners/preconditioners.h"

namespace gpugmres {

enum class AmgSmoother {
  // z += D_l1^-1 r, d_i = |a_ii| + sum_{j != i} |a_ij| (with the sign of a_ii): convergent without
  // a weight on the matrices the aggregation gives.
  L1Jacobi,
  // z += omega D^-1 r, omega = 4/3 / rho with rho the Gershgorin bound of D^-1 A.
  Jacobi,
  // z += (L U)^-1 r with L U the level's ILU(0) (AmgOptions::iluSweeps says how the triangles are
  // solved): the strong smoother for convection, at one more copy of each level's operator on the
  // device.
  Ilu0,
};
const char* AmgSmootherName(AmgSmoother s);             // "l1-jacobi", "jacobi", "ilu0"
AmgSmoother ParseAmgSmoother(const std::string& text);  // throws std::invalid_argument

struct AmgOptions {
  int maxLevels = 10;               // >= 1
  std::int64_t coarsestSize = 400;  // >= 1: a level this small is not coarsened further
  double strength = 0.08;           // theta on the finest level, halved on each coarser one; [0, 1)
  AmgSmoother smoother = AmgSmoother::Ilu0;
  int sweeps = 1;  // pre- and post-smoothing sweeps, >= 1
  // ILU(0) smoother: 0 solves the triangles exactly (sparse triangular solves, one dependency level
  // after the other); k > 0 replaces each solve by k Jacobi sweeps (products and scalings only, no
  // dependency levels), which needs a mesh Peclet number below about 1: on the rotating wind at
  // n = 1e4 it does not converge at all, at 2.6e5 it takes 26 steps with k = 3 (exact: 18).
  int iluSweeps = 0;
};
// Throws std::invalid_argument naming the first bad option.
void CheckAmgOptions(const AmgOptions& options);

// A host CSR matrix of the hierarchy: columns sorted within a row, no repeats.
struct AmgCsr {
  std::int64_t rows = 0, cols = 0;
  std::vector<std::int64_t> rowPtr{0};
  std::vector<std::int32_t> colInd;
  std::vector<double> values;

  std::int64_t Nnz() const { return static_cast<std::int64_t>(values.size()); }
  CsrView View() const {
    return CsrView{rows, cols, Nnz(), nullptr, rowPtr.data(), colInd.data(), nullptr, values.data()};
  }
};

struct AmgLevel {
  AmgCsr A;  // this level's operator
  // The Jacobi-type smoother's inverse diagonal (the weight included; l1-Jacobi's under the ILU(0)
  // smoother, for a singular coarsest level).
  std::vector<double> smootherInverse;
  // The ILU(0) smoother's factor (levels above the coarsest; else empty). AmgPreconditioner takes
  // it over: its own hierarchy's levels hold it no more.
  Ilu0Factor ilu;
  // Towards the next coarser level (empty on the coarsest): the aggregate of each row, the
  // prolongator P (rows x coarse) and the restriction R = P^T.
  std::vector<std::int32_t> aggregate;
  AmgCsr P, R;
};

// What the set-up built and what it cost.
struct AmgReport {
  struct Level {
    std::int64_t rows = 0;
    std::int64_t entries = 0;
  };
  std::vector<Level> levels;
  double operatorComplexity = 0.0;  // sum of the levels' entries / the entries of A_0
  double gridComplexity = 0.0;      // sum of the levels' rows / the rows of A_0
  // set-up seconds by phase
  double strengthSeconds = 0.0;
  double aggregationSeconds = 0.0;
  double interpolationSeconds = 0.0;  // T, its smoothing into P, and R = P^T
  double galerkinSeconds = 0.0;       // R*A*P
  double coarseSeconds = 0.0;         // the dense LU of the coarsest level
  double smootherSeconds = 0.0;       // the smoother's factors (ILU(0))
  double totalSeconds = 0.0;
  bool coarsestDirect = true;  // false: the coarsest level was singular and is smoothed
  std::string note;            // what the set-up fell back to, and why ("" when nothing)
};

struct AmgHierarchy {
  std::vector<AmgLevel> levels;
  // The coarsest level's LU with partial pivoting (row-major, n x n) and its pivots; empty when the
  // coarsest level is smoothed instead.
  std::vector<double> coarseLu;
  std::vector<std::int32_t> coarsePivots;
  AmgOptions options;
  AmgReport report;
};
// Builds the hierarchy of the block on the host, from a CSR that CheckCsr's structure checks accept
// (as Ilu0 takes it; its values are checked here). Throws PreconditionerError (ilu0.h) naming the row
// whose diagonal entry is missing, zero or not finite, or whose ILU(0) pivot is zero or tiny, on the
// finest level (numbered from rowBegin), or the level and row on a coarse one; and
// std::invalid_argument for bad options or block columns outside the matrix.
AmgHierarchy BuildAmg(const CsrView& A, std::int64_t colBegin, std::int64_t rowBegin, const AmgOptions& options);

// Sweeps of the smoother that stand in for the solve of a singular coarsest level.
constexpr int kAmgCoarseSweeps = 8;
// The largest coarsest level solved by dense LU (the levels ran out before the coarsest size was
// reached, or the aggregation stopped coarsening): larger ones are smoothed too.
constexpr std::int64_t kAmgDenseLimit = 2000;

class AmgPreconditioner final : public Preconditioner {
 public:
  explicit AmgPreconditioner(AmgHierarchy hierarchy);

  const char* Name() const override { return "amg"; }
  // Every level's operator, the prolongators and restrictions, the inverse diagonals, the cycle's
  // vectors (and, once set up, the sparse library's work buffers).
  std::uint64_t DeviceBytes() const override;
  // The device bytes one cycle touches, as the call budget counts them.
  std::uint64_t ApplyBytes() const override;
  void Setup() override;
  void Release() noexcept override;
  // z = V-cycle(v): z starts from zero on every level.
  void Apply(const double* v, double* z) override;

  const AmgHierarchy& Hierarchy() const { return h_; }
  const AmgReport& Report() const { return h_.report; }
  // Device launches of one cycle. Per level above the coarsest: 8*sweeps + 1 (Jacobi-type) or
  // 10*sweeps + 1 (ILU(0)); on the coarsest none (LU on the host: one download, one upload), or
  // 4*kAmgCoarseSweeps - 3 when it is smoothed (always Jacobi-type: a singular matrix may have no
  // ILU(0)).
  int ApplyLaunches() const;
  // The device calls one cycle makes on level l, the coarser levels' left out, as the call budget
  // counts them: launches, bytes touched, the smoother's dependency levels (ILU(0) by exact solves:
  // L's and U's per application, 2*sweeps applications), and on a directly solved coarsest level
  // the host solve's download (a round trip) and upload. ApplyBytes and ApplyLaunches are their sums.
  CallBudget LevelCalls(std::size_t l) const;
  // One cycle's device calls: LevelCalls summed over the levels.
  CallBudget CycleCalls() const;

 private:
  struct DeviceLevel {
    DeviceCsr A, P, R;
    SparseCsr productA, productP, productR;
    DeviceBuffer inverse;  // the smoother's inverse diagonal
    DeviceBuffer t;        // the ILU(0) smoother's correction
    DeviceBuffer b, x,
        r;  // b and x of the coarse levels (level 0 uses the caller's v and z)
  };
  void Cycle(std::size_t l, const double* b, double* x);
  void Smooth(std::size_t l, const double* b, double* x, int sweeps, bool fromZero);

  AmgHierarchy h_;
  std::vector<DeviceLevel> dev_;
  // The ILU(0) smoother of each level (null for Jacobi-type smoothing and on the coarsest level).
  std::vector<std::unique_ptr<Ilu0Preconditioner>> ilu_;
  std::vector<double> hostB_;  // the coarsest level's right-hand side and solution on the host
};

// The builder a registry entry calls: the hierarchy of the block, as a preconditioner.
std::unique_ptr<Preconditioner> MakeAmgPreconditioner(const CsrView& A, std::int64_t colBegin, std::int64_t rowBegin,
                                                      const AmgOptions& options);

}  // namespace gpugmres
