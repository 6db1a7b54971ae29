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

#include <CLI/CLI.hpp>
#include <fstream>
#include <algorithm>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_system.h"
#include "device/device.h"
#include "eigen_peer.h"
#include "machine.h"
#include "measure.h"
#include "output.h"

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

// A command-line check by the parser that the program uses anyway, so the accepted names live
// in one place.
template <class Parse>
CLI::Validator ParsedBy(Parse parse, const std::string& name) {
  return CLI::Validator(
      [parse](std::string& text) {
        try {
          parse(text);
          return std::string();
        } catch (const std::invalid_argument& e) {
          return std::string(e.what());
        }
      },
      "", name);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{10, 100, 500, 1000, 2000, 3000, 4000};
  std::vector<int> sparseSizes{10000, 100000};
  std::vector<int> threads{1, 2};
  std::vector<std::string> families{"demo", "convdiff", "csr2d", "csr3d"};
  std::vector<std::string> orthos{"mgs", "cgs2"};
  std::vector<std::string> skip;
  std::string device = "auto";
  std::uint64_t seed = 1;
  int reps = 3;
  double minTime = 0.2;
  std::int64_t restart = 0;
  double peclet = kDefaultPeclet;
  double sparsePeclet = kDefaultSparsePeclet;
  int bandwidthMiB = 1024;
  std::string csvPath, jsonPath;
  std::vector<std::string> preconds;
  int iluSweeps = 2;
  std::string precondCsvPath;
  bool noRss = false;
  int probeOrder = 0;

  CLI::App app{
      "gmres-bench: times restarted GMRES on the device against the bound of its matrix-vector\n"
      "products, against Eigen's GMRES and against LAPACK dgesv, for families of test systems at\n"
      "each order, with the device calls of a solve and the GPU time they model. The sparse family\n"
      "(csr2d, csr3d) runs through the CSR operator against Eigen's sparse GMRES and the bound of\n"
      "its product.\n"
      "Progress goes to standard error, the tables to standard output."};
  app.add_option("--sizes", sizes,
                 "orders n to measure, comma-separated (convdiff solves the k x k grid with k = floor(sqrt(n)))")
      ->delimiter(',')
      ->check(CLI::Range(1, kMaxOrder))
      ->capture_default_str();
  app.add_option("--sparse-sizes", sparseSizes,
                 "orders n of csr2d and csr3d, comma-separated (the grid side k is the nearest integer to n^(1/2) or "
                 "n^(1/3))")
      ->delimiter(',')
      ->check(CLI::Range(1, kMaxSparseOrder))
      ->capture_default_str();
  app.add_option("--family", families, "families of test systems, comma-separated: demo, convdiff, csr2d, csr3d")
      ->delimiter(',')
      ->check(ParsedBy(ParseFamily, "FAMILY"))
      ->capture_default_str();
  app.add_option("--ortho", orthos, "orthogonalizations, comma-separated: mgs, cgs2")
      ->delimiter(',')
      ->check(ParsedBy(ParseOrthogonalization, "ORTHO"))
      ->capture_default_str();
  app.add_option("--restart", restart,
                 "restart length m (orders below it use m = n); default n for demo and convdiff, 30 for csr2d and csr3d")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{kMaxOrder}));
  app.add_option("--peclet", peclet, "cell Péclet number βh/2 of the convdiff family")
      ->check(CLI::Range(0.0, 1e6))
      ->capture_default_str();
  app.add_option("--sparse-peclet", sparsePeclet, "cell Péclet number βh/2 of csr2d and csr3d")
      ->check(CLI::Range(0.0, 1e6))
      ->capture_default_str();
  app.add_option("--bandwidth-mib", bandwidthMiB,
                 "MiB of the array whose sum measures the read bandwidth (csr2d, csr3d); much larger than the caches")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();
  app.add_option("--device", device, "device that runs the solver: auto (CUDA when usable), host or cuda")
      ->check(ParsedBy(ParseDeviceChoice, "DEVICE"))
      ->capture_default_str();
  app.add_option("--seed", seed, "seed of the demo systems' random draws")->capture_default_str();
  app.add_option("--reps", reps,
                 "warm runs per timing, at least (the median is reported; the first call is reported apart)")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  app.add_option("--min-time", minTime, "seconds of warm runs per timing, at least, up to 2000 runs (cheap orders)")
      ->check(CLI::Range(0.0, 60.0))
      ->capture_default_str();
  app.add_option("--threads", threads,
                 "OpenBLAS thread counts, comma-separated; every order is measured at each of them")
      ->delimiter(',')
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  app.add_option("--skip", skip, "measurements to leave out, comma-separated: ref, eigen, dgesv, rss")
      ->delimiter(',')
      ->check(CLI::IsMember({"ref", "eigen", "dgesv", "rss"}));
  app.add_option("--precond", preconds,
                 "csr2d and csr3d: also solve with these right preconditioners, comma-separated (" + PrecondKindNames() +
                     "), each beside Eigen's GMRES with the matching one")
      ->delimiter(',')
      ->check(ParsedBy(ParsePrecondKind, "PRECOND"));
  app.add_option("--ilu-sweeps", iluSweeps, "Jacobi sweeps per triangle of ilu0-sweeps")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  app.add_option("--precond-csv", precondCsvPath, "also write the preconditioned rows as CSV to FILE")
      ->type_name("FILE");
  app.add_option("--csv", csvPath, "also write the figures as CSV to FILE")->type_name("FILE");
  app.add_option("--json", jsonPath, "also write the figures and the run's description as JSON to FILE")
      ->type_name("FILE");
  app.add_flag("--no-rss", noRss, "skip the peak resident memory (the same as --skip rss)");
  // The memory probe: this program re-run to do one solve of order N and report its peak RSS.
  app.add_option("--probe-rss", probeOrder, "")->check(CLI::Range(1, kMaxSparseOrder))->group("");

  try {
    app.parse(argc, argv);
    if (sizes.empty()) throw CLI::ValidationError("--sizes", "needs at least one order");
    if (sparseSizes.empty()) throw CLI::ValidationError("--sparse-sizes", "needs at least one order");
    if (threads.empty()) throw CLI::ValidationError("--threads", "needs at least one thread count");
    if (families.empty()) throw CLI::ValidationError("--family", "needs at least one family");
    if (orthos.empty()) throw CLI::ValidationError("--ortho", "needs at least one orthogonalization");
    if (!precondCsvPath.empty() && preconds.empty()) {
      throw CLI::ValidationError("--precond-csv", "needs --precond (the preconditioners to measure)");
    }
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  auto skipped = [&](const char* what) { return std::find(skip.begin(), skip.end(), what) != skip.end(); };

  try {
    SelectDevice(ParseDeviceChoice(device));

    MeasureOptions options;
    options.reps = reps;
    options.minTime = minTime;
    options.hostDevice = CurrentDevice() == DeviceKind::Host;
    options.rss = !noRss && !skipped("rss");
    options.reference = !skipped("ref");
    options.eigen = !skipped("eigen");
    options.dgesv = !skipped("dgesv");
    options.seed = seed;
    options.peclet = peclet;
    options.sparsePeclet = sparsePeclet;
    options.bandwidthMiB = static_cast<std::size_t>(bandwidthMiB);
    if (app.count("--restart") > 0) options.restart = restart;
    options.orthos.clear();
    for (const std::string& o : orthos) options.orthos.push_back(ParseOrthogonalization(o));
    options.device = DeviceKindName(CurrentDevice());
    for (const std::string& p : preconds) options.preconds.push_back(ParsePrecondKind(p));
    options.iluSweeps = iluSweeps;

    if (probeOrder > 0) {
      const Family family = ParseFamily(families.front());
      if (!IsSparse(family) && probeOrder > kMaxOrder) {
        throw std::invalid_argument("--probe-rss: order " + std::to_string(probeOrder) + " beyond " +
                                    std::to_string(kMaxOrder) + " for a dense family");
      }
      openblas_set_num_threads(threads.front());
      std::cout << ProbeResidentMemory(family, probeOrder, options) << "\n";
      return 0;
    }

    auto csv = OpenOutput(csvPath, "CSV");
    auto json = OpenOutput(jsonPath, "JSON");
    auto precondCsv = OpenOutput(precondCsvPath, "preconditioned CSV");

    RunInfo info;
    info.machine = ReadMachineInfo();
    info.device = DeviceDescription();
    info.eigen = EigenDescription();
    info.command = ShellCommand(std::vector<std::string>(argv, argv + argc));
    info.loadStart = LoadAverage();
    info.seed = seed;
    info.reps = reps;
    info.minTime = minTime;
    info.peclet = peclet;
    info.sparsePeclet = sparsePeclet;
    info.restart = options.restart ? std::to_string(*options.restart) : "n";
    info.sparseRestart = std::to_string(options.restart.value_or(kDefaultSparseRestart));
    WriteHeader(std::cout, info);
    std::cout.flush();

    std::vector<Row> rows;
    std::vector<PrecondRow> precondRows;
    for (const std::string& familyName : families) {
      const Family family = ParseFamily(familyName);
      const bool sparse = IsSparse(family);
      // The sparse family's peak RSS is measured at the first thread count alone (a solve of its
      // own at each order, and the memory does not depend on the threads).
      MeasureOptions familyOptions = options;
      for (int t : threads) {
        WriteGroupHead(std::cout, family, sparse ? sparsePeclet : peclet, t);
        std::cout.flush();
        std::vector<Row> group;
        for (int requested : sparse ? sparseSizes : sizes) {
          const int n = SolvedOrder(family, requested);
          std::cerr << "gmres-bench: " << familyName << " n = " << n << ", " << t << " thread(s) ..." << std::flush;
          std::vector<Row> measured;
          try {
            familyOptions.rss = options.rss && (!sparse || t == threads.front());
            measured = MeasureOrder(family, requested, t, familyOptions);
          } catch (const std::exception& e) {
            std::cerr << "\n";
            throw std::runtime_error("at " + familyName + " order " + std::to_string(n) + " with " +
                                     std::to_string(t) + " thread(s): " + e.what());
          }
          for (const Row& r : measured) {
            std::cerr << " " << OrthogonalizationName(r.ortho) << " " << TimeText(r.gmresWarm.median) << " ("
                      << r.steps << " steps)";
            WriteTableRow(std::cout, r);
            group.push_back(r);
            rows.push_back(r);
          }
          std::cerr << ", Eigen " << TimeText(measured.front().eigen.median) << "\n";
          std::cout.flush();
          if (sparse && !options.preconds.empty()) {
            std::cerr << "gmres-bench: " << familyName << " n = " << n << ", " << t << " thread(s), preconditioned ..."
                      << std::flush;
            std::vector<PrecondRow> pre;
            try {
              pre = MeasurePreconditioned(family, requested, t, options);
            } catch (const std::exception& e) {
              std::cerr << "\n";
              throw std::runtime_error("at " + familyName + " order " + std::to_string(n) + " with " +
                                       std::to_string(t) + " thread(s), preconditioned: " + e.what());
            }
            for (const PrecondRow& r : pre) {
              std::cerr << " " << PrecondKindName(r.precond) << " " << TimeText(r.total.median) << " (Eigen "
                        << TimeText(r.eigenTotal.median) << ")";
            }
            std::cerr << "\n";
            std::cout << "\n";
            WritePrecondTable(std::cout, pre);
            std::cout << "\n";
            std::cout.flush();
            precondRows.insert(precondRows.end(), pre.begin(), pre.end());
          }
        }
        WriteBudgetTable(std::cout, group);
      }
    }
    WriteSummary(std::cout, rows);
    info.loadEnd = LoadAverage();
    std::cout << "\nload averages at end: " << info.loadEnd << "\n";

    if (csv) WriteCsv(*csv, rows);
    if (json) WriteJson(*json, info, rows);
    if (precondCsv) WritePrecondCsv(*precondCsv, precondRows);
    Finish(csv.get(), csvPath);
    Finish(precondCsv.get(), precondCsvPath);
    Finish(json.get(), jsonPath);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "gmres-bench: " << e.what() << "\n";
    return 1;
  }
}
