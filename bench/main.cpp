// gmres-bench: the restarted GMRES solver at scale, against the bandwidth bound of its
// products, against Eigen's GMRES and against a direct solve with LAPACK dgesv.
//
// The sparse family (csr2d, csr3d) is solved through the CSR operator at its own orders
// (--sparse-sizes), against Eigen's sparse GMRES; its bound is that of one product, the bytes it
// touches over the read bandwidth measured in the same rounds.
//
// For each family of test systems, each OpenBLAS thread count, each order n of a list and each
// orthogonalization it measures, on the chosen device: the first and the warm solves, the steps
// and the true residual, the device calls of a solve and of single Arnoldi steps with the GPU
// time they model, the bound (one product of order n timed alone, times the products the solve
// makes, plus one upload of the matrix), the same step sequence on CBLAS, Eigen's GMRES, dgesv
// on a host copy, Prod, the peak device memory, and the peak resident memory of a process that
// does nothing but that one solve (this program, re-run with a hidden option).
//
// With --precond, each sparse order is also solved with each right preconditioner listed beside
// Eigen's GMRES with the matching one (measure.h: PrecondRow), in a table after the order's rows.
#include <cblas.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_system.h"
#include "command_line.h"
#include "device/device.h"
#include "eigen_peer.h"
#include "machine.h"
#include "measure.h"
#include "model.h"
#include "output.h"
#include "sweep.h"

using namespace gpugmres;
using namespace gpugmres::bench;

namespace {

// An output file opened before the long run starts, so a bad path fails at once.
std::unique_ptr<std::ofstream> OpenOutput(const std::string& path, const char* what) {
  if (path.empty()) return nullptr;
  auto out = std::make_unique<std::ofstream>(path);
  if (!*out) throw std::runtime_error(std::string("cannot open the ") + what + " file '" + path + "' for writing");
  return out;
}

void Finish(std::ofstream* out, const std::string& path) {
  if (out == nullptr) return;
  out->close();
  if (!*out) throw std::runtime_error("writing '" + path + "' failed");
}

// The files asked for on the command line, all opened before the first measurement.
struct OutputFiles {
  std::unique_ptr<std::ofstream> csv, json, precondCsv;
};

OutputFiles OpenOutputs(const BenchArgs& args) {
  OutputFiles files;
  files.csv = OpenOutput(args.csvPath, "CSV");
  files.json = OpenOutput(args.jsonPath, "JSON");
  files.precondCsv = OpenOutput(args.precondCsvPath, "preconditioned CSV");
  return files;
}

void WriteOutputs(OutputFiles& files, const BenchArgs& args, const RunInfo& info, const SweepRows& measured) {
  if (files.csv) WriteCsv(*files.csv, measured.rows);
  if (files.json) WriteJson(*files.json, info, measured.rows);
  if (files.precondCsv) WritePrecondCsv(*files.precondCsv, measured.precondRows);
  Finish(files.csv.get(), args.csvPath);
  Finish(files.precondCsv.get(), args.precondCsvPath);
  Finish(files.json.get(), args.jsonPath);
}

// The modeled A100 time of one Arnoldi step of the three orthogonalizations, per restart length
// and GPU count (model.h: ModeledStep), on the 3-D family at order n.
void PrintOrthoModel(double n) {
  std::printf("MODEL (arithmetic, not a measurement): one Arnoldi step averaged over a cycle, 3-D 7-point "
              "family, n = %.0f,\n",
              n);
  std::printf("  no preconditioner, the own rows' SpMV without its halo; %s: launch %.0f us, round trip %.0f us,\n",
              kA100.name, kA100.launchSeconds * 1e6, kA100.roundTripSeconds * 1e6);
  std::printf("  %.0f GB/s; each round trip on P > 1 GPUs also an MPI_Allreduce of ceil(log2 P) x %.1f us\n",
              kA100.memoryBytesPerSecond / 1e9, kNetLatency * 1e6);
  std::printf("  %4s %4s %9s  %-21s %-21s %-21s %9s\n", "m", "GPUs", "rows/GPU", "mgs us (rt/step)",
              "cgs2 us (rt/step)", "dcgs2 us (rt/step)", "cgs2/dcgs2");
  const Orthogonalization orthos[] = {Orthogonalization::ModifiedGramSchmidt, Orthogonalization::ClassicalTwice,
                                      Orthogonalization::DelayedClassicalTwice};
  for (std::int64_t m : {30, 100, 300}) {
    for (int P = 1; P <= 512; P *= 2) {
      std::printf("  %4lld %4d %9.0f ", static_cast<long long>(m), P, n / P);
      double t[3];
      for (int i = 0; i < 3; ++i) {
        const OrthoStepTime s = ModeledStep(orthos[i], n, m, P);
        t[i] = s.Total();
        char cell[32];
        std::snprintf(cell, sizeof cell, "%9.1f (%6.2f)", t[i] * 1e6, s.roundTripsPerStep);
        std::printf(" %-21s", cell);
      }
      std::printf(" %9.2f\n", t[1] / t[2]);
    }
  }
}

// The memory probe: one solve of the first family at the probe's order, its peak resident
// memory on standard output.
int RunProbe(const BenchArgs& args, const MeasureOptions& options) {
  const Family family = ParseFamily(args.families.front());
  if (IsComplex(family)) {
    throw std::invalid_argument(std::string("--probe-rss: the complex family ") + FamilyName(family) +
                                " has no memory probe");
  }
  if (!IsSparse(family) && args.probeOrder > kMaxOrder) {
    throw std::invalid_argument("--probe-rss: order " + std::to_string(args.probeOrder) + " beyond " +
                                std::to_string(kMaxOrder) + " for a dense family");
  }
  openblas_set_num_threads(args.threads.front());
  std::cout << ProbeResidentMemory(family, args.probeOrder, options) << "\n";
  return 0;
}

// The run's description for the header and the JSON file: the machine, the device, the peer,
// the command that reproduces it and the settings every row shares.
RunInfo DescribeRun(const BenchArgs& args, const MeasureOptions& options, int argc, char** argv) {
  RunInfo info;
  info.machine = ReadMachineInfo();
  info.device = DeviceDescription();
  info.eigen = EigenDescription();
  info.command = ShellCommand(std::vector<std::string>(argv, argv + argc));
  info.loadStart = LoadAverage();
  info.seed = args.seed;
  info.reps = args.reps;
  info.minTime = args.minTime;
  info.peclet = args.peclet;
  info.sparsePeclet = args.sparsePeclet;
  info.restart = options.restart ? std::to_string(*options.restart) : "n";
  info.sparseRestart = std::to_string(options.restart.value_or(kDefaultSparseRestart));
  return info;
}

}  // namespace

int main(int argc, char** argv) {
  BenchArgs args;
  if (const std::optional<int> code = ParseCommandLine(argc, argv, args)) return *code;

  try {
    SelectDevice(ParseDeviceChoice(args.device));
    const MeasureOptions options = MeasureOptionsFrom(args);
    if (args.orthoModel > 0) {
      PrintOrthoModel(args.orthoModel);
      return 0;
    }
    if (args.probeOrder > 0) return RunProbe(args, options);

    OutputFiles files = OpenOutputs(args);
    RunInfo info = DescribeRun(args, options, argc, argv);
    if (args.countsOnly) {
      // The budget tables alone, which depend on the inputs only (no machine, no times).
      const SweepRows measured = MeasureFamilies(args, options);
      WriteOutputs(files, args, info, measured);
      return 0;
    }
    WriteHeader(std::cout, info);
    std::cout.flush();

    const SweepRows measured = MeasureFamilies(args, options);
    WriteSummary(std::cout, measured.rows);
    info.loadEnd = LoadAverage();
    std::cout << "\nload averages at end: " << info.loadEnd << "\n";

    WriteOutputs(files, args, info, measured);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "gmres-bench: " << e.what() << "\n";
    return 1;
  }
}
