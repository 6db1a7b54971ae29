// gmres-dist-bench: what distributing the solve costs, under mpirun.
//
//   mpirun -np P gmres-dist-bench [--n N] [--m M] [--ortho mgs|cgs2|both] [--family demo|cd]
//                                 [--cycles C] [--tol T]
//   gmres-dist-bench --model      the cluster model (no MPI run needed)
//
// Each rank generates its own rows of the system (no rank ever holds the whole matrix), solves
// on its device and reports per solve: steps, reductions and gathers with their bytes, and the
// split of its wall time between MPI and local work (slowest rank), then its peak resident set
// (getrusage ru_maxrss) against 1.2 x (twice its share of A, the host block and the device's
// copy, plus its share of the basis). Rank 0 prints; exit status 1 when a rank is over.
#include <mpi.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gmres.h"
#include "mpi_partition.h"
#include "mpi_session.h"
#include "outcome.h"
#include "rank_device.h"
#include "row_systems.h"

namespace gpugmres {
namespace {

struct Options {
  std::int64_t n = 30000;
  std::int64_t m = 50;
  std::vector<Orthogonalization> orthos = {Orthogonalization::ModifiedGramSchmidt,
                                           Orthogonalization::ClassicalTwice};
  bool demo = true;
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
    } else if (a == "--ortho") {
      const std::string v = value();
      o.orthos = v == "both" ? o.orthos : std::vector<Orthogonalization>{ParseOrthogonalization(v)};
    } else if (a == "--family") {
      const std::string v = value();
      if (v != "demo" && v != "cd") throw std::invalid_argument("--family: demo or cd, not " + v);
      o.demo = v == "demo";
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

StepModel ModelStep(const Cluster& c, double n, int P, double m, Orthogonalization o) {
  const double rows = n / P, d = 8.0;
  const double log2P = std::ceil(std::log2(static_cast<double>(P)));
  const double allreduce = log2P * c.netLatency;  // recursive doubling of a few doubles
  StepModel s{};
  // w = A*v: the block of A read once from GPU memory
  s.matvec = rows * n * d / c.gpuBandwidth + c.launch;
  // v_j down to the host, MPI_Allgatherv (ring), the whole vector back up
  s.gather = rows * d / c.pcieBandwidth + (P - 1) * c.netLatency + (P - 1.0) / P * n * d / c.netBandwidth +
             n * d / c.pcieBandwidth + 2 * c.roundTrip;
  const double k = (m + 1.0) / 2.0;  // coefficients per step, averaged over a cycle of m steps
  if (o == Orthogonalization::ModifiedGramSchmidt) {
    // per coefficient: copy, dot (a round trip), one reduction, scale, axpy; 9 vector passes
    s.ortho = k * (c.roundTrip + allreduce + 3 * c.launch + 9 * rows * d / c.gpuBandwidth);
  } else {
    // per pass: h = V^T w (launch), h down (round trip), one reduction, h up (round trip),
    // w -= V h (launch); both products read the k basis vectors and w
    s.ortho = 2 * (2 * c.launch + 2 * c.roundTrip + allreduce + 2 * (k + 1) * rows * d / c.gpuBandwidth);
  }
  // ||w|| (a round trip and a reduction), scale and copy into the basis, the copy of v_j
  s.ortho += c.roundTrip + allreduce + 3 * c.launch + 5 * rows * d / c.gpuBandwidth;
  s.total = s.matvec + s.gather + s.ortho;
  return s;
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
    return Run(o, mpi.Rank(), mpi.Ranks());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rank %d: %s\n", mpi.Rank(), e.what());
    MPI_Abort(MPI_COMM_WORLD, 2);
  }
  return 2;
}
