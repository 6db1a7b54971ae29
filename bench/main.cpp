// gmres-bench: the restarted GMRES solver at scale, against the bandwidth bound of its
// products and against a direct solve with LAPACK dgesv.
//
// For each order n of a list and each OpenBLAS thread count it measures, on the chosen device:
// the first and the warm Gmres calls, the steps and the true residual, the bound (one product
// of order n timed alone, times the products the solve makes, plus one upload of the matrix),
// dgesv on a host copy, Prod, the peak device memory, and the peak resident memory of a
// process that does nothing but that one solve (this program, re-run with a hidden option).
#include <cblas.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_system.h"
#include "device.h"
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{10, 100, 500, 1000, 2000, 3000, 4000};
  std::vector<int> threads{1, 2};
  std::string device = "auto";
  std::uint64_t seed = 1;
  int reps = 5;
  double minTime = 0.2;
  std::string csvPath, jsonPath;
  bool noRss = false;
  int probeOrder = 0;

  CLI::App app{
      "gmres-bench: times restarted GMRES on the device against the bound of its matrix-vector\n"
      "products and against LAPACK dgesv, for the window's family of test systems at each order.\n"
      "Progress goes to standard error, the table to standard output."};
  app.add_option("--sizes", sizes, "orders n to measure, comma-separated")
      ->delimiter(',')
      ->check(CLI::Range(1, kMaxOrder))
      ->capture_default_str();
  app.add_option("--device", device, "device that runs the solver: auto (CUDA when usable), host or cuda")
      ->check(CLI::IsMember({"auto", "host", "cuda"}))
      ->capture_default_str();
  app.add_option("--seed", seed, "seed of the test systems' random draws")->capture_default_str();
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
  app.add_option("--csv", csvPath, "also write the figures as CSV to FILE")->type_name("FILE");
  app.add_option("--json", jsonPath, "also write the figures and the run's description as JSON to FILE")
      ->type_name("FILE");
  app.add_flag("--no-rss", noRss, "skip the peak resident memory (measured in a child process per row)");
  // The memory probe: this program re-run to do one solve of order N and report its peak RSS.
  app.add_option("--probe-rss", probeOrder, "")->check(CLI::Range(1, kMaxOrder))->group("");

  try {
    app.parse(argc, argv);
    if (sizes.empty()) throw CLI::ValidationError("--sizes", "needs at least one order");
    if (threads.empty()) throw CLI::ValidationError("--threads", "needs at least one thread count");
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  try {
    SelectDevice(ParseDeviceChoice(device));

    if (probeOrder > 0) {
      openblas_set_num_threads(threads.front());
      std::cout << ProbeResidentMemory(probeOrder, seed) << "\n";
      return 0;
    }

    auto csv = OpenOutput(csvPath, "CSV");
    auto json = OpenOutput(jsonPath, "JSON");

    RunInfo info;
    info.machine = ReadMachineInfo();
    info.device = DeviceDescription();
    info.command = ShellCommand(std::vector<std::string>(argv, argv + argc));
    info.loadStart = LoadAverage();
    info.seed = seed;
    info.reps = reps;
    info.minTime = minTime;
    WriteHeader(std::cout, info);
    std::cout.flush();

    MeasureOptions options;
    options.reps = reps;
    options.minTime = minTime;
    options.hostDevice = CurrentDevice() == DeviceKind::Host;
    options.rss = !noRss;
    options.seed = seed;
    options.device = DeviceKindName(CurrentDevice());

    std::vector<Row> rows;
    for (int t : threads) {
      WriteTableHead(std::cout, t);
      std::cout.flush();
      for (int n : sizes) {
        std::cerr << "gmres-bench: n = " << n << ", " << t << " thread(s) ..." << std::flush;
        try {
          rows.push_back(MeasureRow(n, t, options));
        } catch (const std::exception& e) {
          std::cerr << "\n";
          throw std::runtime_error("at order " + std::to_string(n) + " with " + std::to_string(t) +
                                   " thread(s): " + e.what());
        }
        const Row& r = rows.back();
        std::cerr << " Gmres " << TimeText(r.gmresWarm.median) << " (" << r.steps << " steps), dgesv "
                  << TimeText(r.dgesv.median) << "\n";
        WriteTableRow(std::cout, r);
        std::cout.flush();
      }
    }
    WriteSummary(std::cout, rows);
    info.loadEnd = LoadAverage();
    std::cout << "\nload averages at end: " << info.loadEnd << "\n";

    if (csv) WriteCsv(*csv, rows);
    if (json) WriteJson(*json, info, rows);
    Finish(csv.get(), csvPath);
    Finish(json.get(), jsonPath);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "gmres-bench: " << e.what() << "\n";
    return 1;
  }
}
