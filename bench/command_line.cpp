// gmres-bench's command line (command_line.h).
#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <stdexcept>
#include <string>

#include "device/device.h"

namespace gpugmres::bench {

namespace {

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

std::optional<int> ParseCommandLine(int argc, char** argv, BenchArgs& args) {
  CLI::App app{
      "gmres-bench: times restarted GMRES on the device against the bound of its matrix-vector\n"
      "products, against Eigen's GMRES and against LAPACK dgesv, for families of test systems at\n"
      "each order, with the device calls of a solve and the GPU time they model. The sparse family\n"
      "(csr2d, csr3d) runs through the CSR operator against Eigen's sparse GMRES and the bound of\n"
      "its product.\n"
      "Progress goes to standard error, the tables to standard output."};
  app.add_option("--sizes", args.sizes,
                 "orders n to measure, comma-separated (convdiff solves the k x k grid with k = floor(sqrt(n)))")
      ->delimiter(',')
      ->check(CLI::Range(1, kMaxOrder))
      ->capture_default_str();
  app.add_option("--sparse-sizes", args.sparseSizes,
                 "orders n of csr2d, csr3d and helmholtz, comma-separated (the grid side k is the nearest integer to "
                 "n^(1/2) or n^(1/3))")
      ->delimiter(',')
      ->check(CLI::Range(1, kMaxSparseOrder))
      ->capture_default_str();
  app.add_option("--family", args.families, "families of test systems, comma-separated: demo, convdiff, csr2d, csr3d, helmholtz (complex)")
      ->delimiter(',')
      ->check(ParsedBy(ParseFamily, "FAMILY"))
      ->capture_default_str();
  app.add_option("--ortho", args.orthos, "orthogonalizations, comma-separated: dcgs2, mgs, cgs2 (the first also for the preconditioned sparse rows)")
      ->delimiter(',')
      ->check(ParsedBy(ParseOrthogonalization, "ORTHO"))
      ->capture_default_str();
  app.add_option("--restart", args.restart,
                 "restart length m (orders below it use m = n); default n for demo and convdiff, 30 for csr2d, csr3d and helmholtz")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{kMaxOrder}));
  app.add_option("--peclet", args.peclet, "cell Péclet number βh/2 of the convdiff family")
      ->check(CLI::Range(0.0, 1e6))
      ->capture_default_str();
  app.add_option("--sparse-peclet", args.sparsePeclet, "cell Péclet number βh/2 of csr2d and csr3d")
      ->check(CLI::Range(0.0, 1e6))
      ->capture_default_str();
  app.add_option("--bandwidth-mib", args.bandwidthMiB,
                 "MiB of the array whose sum measures the read bandwidth (csr2d, csr3d); much larger than the caches")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();
  app.add_option("--device", args.device, "device that runs the solver: auto (CUDA when usable), host or cuda")
      ->check(ParsedBy(ParseDeviceChoice, "DEVICE"))
      ->capture_default_str();
  app.add_option("--seed", args.seed, "seed of the demo systems' random draws")->capture_default_str();
  app.add_option("--reps", args.reps,
                 "warm runs per timing, at least (the median is reported; the first call is reported apart)")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  app.add_option("--min-time", args.minTime,
                 "seconds of warm runs per timing, at least, up to 2000 runs (cheap orders)")
      ->check(CLI::Range(0.0, 60.0))
      ->capture_default_str();
  app.add_option("--threads", args.threads,
                 "OpenBLAS thread counts, comma-separated; every order is measured at each of them")
      ->delimiter(',')
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  app.add_option("--skip", args.skip, "measurements to leave out, comma-separated: ref, eigen, dgesv, rss")
      ->delimiter(',')
      ->check(CLI::IsMember({"ref", "eigen", "dgesv", "rss"}));
  app.add_option("--precond", args.preconds,
                 "csr2d and csr3d: also solve with these right preconditioners, comma-separated (" + PrecondKindNames() +
                     "), each beside Eigen's GMRES with the matching one")
      ->delimiter(',')
      ->check(ParsedBy(ParsePrecondKind, "PRECOND"));
  app.add_option("--ilu-sweeps", args.iluSweeps, "Jacobi sweeps per triangle of ilu0-sweeps")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  app.add_option("--precond-csv", args.precondCsvPath, "also write the preconditioned rows as CSV to FILE")
      ->type_name("FILE");
  app.add_option("--csv", args.csvPath, "also write the figures as CSV to FILE")->type_name("FILE");
  app.add_option("--json", args.jsonPath, "also write the figures and the run's description as JSON to FILE")
      ->type_name("FILE");
  app.add_flag("--no-rss", args.noRss, "skip the peak resident memory (the same as --skip rss)");
  app.add_flag("--counts", args.countsOnly,
               "print only the device calls per solve (launches, round trips, bytes, the modeled A100 time) of "
               "one solve of each row: no timings, no peers, the same output on every run");
  app.add_option("--ortho-model", args.orthoModel,
                 "print the modeled A100 time per Arnoldi step of mgs, cgs2 and dcgs2 at m = 30, 100, 300 and "
                 "1 ... 512 GPUs on the 3-D family of order N, and exit")
      ->check(CLI::Range(1.0, 1e12));
  // The memory probe: this program re-run to do one solve of order N and report its peak RSS.
  app.add_option("--probe-rss", args.probeOrder, "")->check(CLI::Range(1, kMaxSparseOrder))->group("");

  try {
    app.parse(argc, argv);
    if (args.sizes.empty()) throw CLI::ValidationError("--sizes", "needs at least one order");
    if (args.sparseSizes.empty()) throw CLI::ValidationError("--sparse-sizes", "needs at least one order");
    if (args.threads.empty()) throw CLI::ValidationError("--threads", "needs at least one thread count");
    if (args.families.empty()) throw CLI::ValidationError("--family", "needs at least one family");
    if (args.orthos.empty()) throw CLI::ValidationError("--ortho", "needs at least one orthogonalization");
    if (!args.precondCsvPath.empty() && args.preconds.empty()) {
      throw CLI::ValidationError("--precond-csv", "needs --precond (the preconditioners to measure)");
    }
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  args.restartGiven = app.count("--restart") > 0;
  return std::nullopt;
}

MeasureOptions MeasureOptionsFrom(const BenchArgs& args) {
  auto skipped = [&](const char* what) {
    return std::find(args.skip.begin(), args.skip.end(), what) != args.skip.end();
  };
  MeasureOptions options;
  options.reps = args.reps;
  options.minTime = args.minTime;
  options.hostDevice = CurrentDevice() == DeviceKind::Host;
  options.rss = !args.noRss && !skipped("rss");
  options.reference = !skipped("ref");
  options.eigen = !skipped("eigen");
  options.dgesv = !skipped("dgesv");
  options.seed = args.seed;
  options.peclet = args.peclet;
  options.sparsePeclet = args.sparsePeclet;
  options.bandwidthMiB = static_cast<std::size_t>(args.bandwidthMiB);
  if (args.restartGiven) options.restart = args.restart;
  options.orthos.clear();
  for (const std::string& o : args.orthos) options.orthos.push_back(ParseOrthogonalization(o));
  options.device = DeviceKindName(CurrentDevice());
  for (const std::string& p : args.preconds) options.preconds.push_back(ParsePrecondKind(p));
  options.iluSweeps = args.iluSweeps;
  if (args.countsOnly) {
    // One solve per row is all the counts need; the peers and the bandwidth bound are timings.
    options.reps = 1;
    options.minTime = 0;
    options.maxRuns = 1;
    options.rss = options.reference = options.eigen = options.dgesv = false;
    options.bandwidthMiB = 1;
  }
  return options;
}

}  // namespace gpugmres::bench
