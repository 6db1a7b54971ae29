// A modeled GPU time for a solve, from the device call budget counted at the wrapper layer. It is
// a model, not a measurement: each launch costs a fixed latency, each round trip (a result the
// host waits for) another, each dependency level of a sparse triangular solve another, the
// routines stream the bytes they touch at the GPU's memory bandwidth, and the transfers cross
// PCIe at its bandwidth, one after the other:
//
//   t = launches * L + round trips * R + levels * S + bytes touched / B_mem + (bytes up + bytes down) / B_pcie
//
// What a product with A is charged comes from the same budget, as the wrapper layer counts it:
// - dense (Dgemv of order n): one launch and 8(n^2 + 2n) bytes touched;
// - sparse (CsrOperator::Apply, one cusparseSpMV): one launch and SpMVBytes(n, nnz, index64)
//   bytes touched, 12 nnz + 4(n+1) + 16n with 32-bit indices (values and columns once, the row
//   pointers once, x read once per row, y read and written); no round trip.
// So a product costs L + bytes / B_mem; ModeledProducts gives that share of a solve's time, the
// rest being the orthogonalization, the update and the transfers.
//
// The multigrid cycle's own term (amg): one V-cycle is charged level by level with the same
// constants, from the calls AmgPreconditioner::LevelCalls(l) counts on level l (the coarser levels
// left out), so that the model says where a cycle's time goes:
//
//   t_cycle = sum_l [ launches_l * L + levels_l * S + bytes_l / B_mem ]
//             + R + 16 n_c / B_pcie + 2 n_c^2 / F_host           (coarsest level of n_c rows, solved on the host)
//
// - launches_l = 2 s (a + 3) + 1 above the coarsest (s sweeps before and after, a the smoother's
//   launches: 2 for ILU(0) by exact solves, 1 for a Jacobi-type scaling; the residual's copy and
//   product, R and P), 4 * 8 - 3 on a coarsest level that is smoothed instead of solved;
// - levels_l = 2 s (lower + upper dependency levels of the level's ILU(0)): the term that grows
//   with the grid (about 2k per triangle on a k x k grid) and dominates the finest level;
// - bytes_l: the products with A_l, R_l and P_l (SpMVBytes), the smoother's solves, the copies
//   and axpys;
// - the coarsest level's LU solve runs on the host: one round trip for the download, 8 n_c bytes
//   each way over PCIe, and 2 n_c^2 flops at F_host (kHostSolveFlops, an assumption: a dense
//   triangular pair held in cache, one core). Not a device term, so it is kept apart from Model.
// A solve's modeled time with amg is Model(budget).Total() + applications * hostSolve (the budget
// already holds every cycle's device calls); the cycle's share of a step is
// applications * t_cycle over that total.
//
// Also here: the budget of single Arnoldi steps, read from the solver's progress monitor.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "device/blas.h"
#include "linalg/gmres.h"
#include "linalg/preconditioners/amg.h"

namespace gpugmres::bench {

struct GpuModel {
  const char* name;
  double launchSeconds;     // L
  double roundTripSeconds;  // R
  double memoryBytesPerSecond;
  double pcieBytesPerSecond;
  double levelSeconds;  // S: one dependency level of a sparse triangular solve
};

// NVIDIA A100 40GB PCIe: HBM2 1555 GB/s (NVIDIA's datasheet); ~5 us per kernel launch and ~10 us
// for a synchronous small device-to-host copy, as commonly measured; ~25 GB/s achievable over
// PCIe 4.0 x16. docs/bench.md gives the sources.
//
// A level of a triangular solve, S = 2 us: an estimate, not a measurement. A level-scheduled sparse
// triangular solve (the analysis groups the rows whose unknowns depend only on earlier groups)
// solves the rows of one level in parallel and then waits for a device-wide synchronization
// before the next level may start (Naumov, "Parallel Solution of Sparse Triangular Linear Systems
// in the Preconditioned Iterative Methods on the GPU", NVIDIA Technical Report NVR-2011-001,
// 2011). That synchronization, not the arithmetic, is what a level costs when its rows are few:
// Liu et al., "A Synchronization-Free Algorithm for Parallel Sparse Triangular Solves", Euro-Par
// 2016, measure solves dominated by it on matrices with many levels. 2 us is taken as the order of
// one device-wide barrier or kernel boundary on an A100, below the 5 us of a host launch (the
// levels of one solve are queued by the device, not by the host). docs/precond.md discusses it.
inline constexpr GpuModel kA100{"NVIDIA A100 40GB PCIe (model)", 5e-6, 10e-6, 1555e9, 25e9, 2e-6};

struct ModeledTime {
  double launches = 0;    // seconds for the launches
  double roundTrips = 0;  // for the waits
  double levels = 0;      // for the triangular solves' dependency levels
  double memory = 0;      // for the bytes touched
  double pcie = 0;        // for the transfers
  double Total() const { return launches + roundTrips + levels + memory + pcie; }
};
ModeledTime Model(const CallBudget& budget, const GpuModel& gpu = kA100);
// The modeled time of `products` products that touch `applyBytes` each (Operator::ApplyBytes):
// products * (L + applyBytes / B_mem), a part of Model's launches and memory terms.
double ModeledProducts(int products, std::uint64_t applyBytes, const GpuModel& gpu = kA100);

inline constexpr double kHostSolveFlops = 2e9;  // F_host: flop/s of the coarsest level's host LU solve (assumed)

struct AmgCycleTime {
  std::vector<CallBudget> calls;     // by level, finest first (AmgPreconditioner::LevelCalls)
  std::vector<ModeledTime> byLevel;  // Model of each level's calls
  double hostSolve = 0;              // the coarsest level's LU solve on the host, seconds
  CallBudget Calls() const;          // the whole cycle's calls
  double Total() const;              // t_cycle
};
AmgCycleTime ModelAmgCycle(const AmgPreconditioner& M, const GpuModel& gpu = kA100,
                           double hostFlops = kHostSolveFlops);

// The orthogonalization's device calls in Arnoldi step j (0-based) of a cycle of m steps, as the
// solver makes them on `rows` own rows: everything of the step but the product with A (the copy
// that stands for M^-1 without a preconditioner included). Round trips are the results the host
// waits for; with a partition each is followed by one MPI_Allreduce (reductions). Uploads are
// host-to-device copies of coefficients (classical Gram-Schmidt uploads its summed h only with a
// partition, the delayed variant the coefficients of its updates always). Bytes as CallBudget
// counts them.
struct OrthoStepCalls {
  double products = 0;  // products with A this step makes (the delayed variant shifts one to step 0)
  double launches = 0;
  double roundTrips = 0;
  double uploads = 0;
  double bytesTouched = 0;
};
OrthoStepCalls OrthoStep(Orthogonalization o, std::int64_t j, std::int64_t m, double rows, bool distributed);

// One Arnoldi step on P GPUs, averaged over a cycle of m steps: the n/P own rows of the 3-D 7-point
// family's product (its SpMV alone, no halo) and the orthogonalization's calls, each launch and
// upload L, each round trip R plus, when P > 1, a recursive-doubling MPI_Allreduce of
// ceil(log2 P) network latencies, the bytes at the GPU's bandwidth. Arithmetic, not a measurement.
struct OrthoStepTime {
  double product = 0, launches = 0, roundTrips = 0, reductions = 0, memory = 0;
  double roundTripsPerStep = 0;  // averaged over the cycle
  double Total() const { return product + launches + roundTrips + reductions + memory; }
};
inline constexpr double kNetLatency = 1.5e-6;  // s, MPI small-message latency over InfiniBand HDR (assumed)
OrthoStepTime ModeledStep(Orthogonalization o, double n, std::int64_t m, int P, const GpuModel& gpu = kA100,
                          double netLatency = kNetLatency);

// The smallest and largest budget of one Arnoldi step. A step's budget is the difference between
// the budgets at two consecutive progress reports of the same cycle; the first step of each
// cycle is left out (its difference holds the cycle's start).
struct StepBudget {
  int measured = 0;  // steps measured
  std::uint64_t minLaunches = 0, maxLaunches = 0;
  std::uint64_t minRoundTrips = 0, maxRoundTrips = 0;
};

// Records the thread's budget at every progress report: settings.monitor = recorder.Monitor().
class StepRecorder {
 public:
  std::function<void(const GmresProgress&)> Monitor();
  StepBudget Steps() const;

 private:
  struct Sample {
    int cycle;
    int step;
    CallBudget budget;
  };
  std::vector<Sample> samples_;
};

}  // namespace gpugmres::bench
