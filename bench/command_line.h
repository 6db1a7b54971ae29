// gmres-bench's command line: what a run asks for, as given, and the measurement options it
// stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench_system.h"
#include "measure.h"

namespace gpugmres::bench {

struct BenchArgs {
  std::vector<int> sizes{10, 100, 500, 1000, 2000, 3000, 4000};
  std::vector<int> sparseSizes{10000, 100000};
  std::vector<int> threads{1, 2};
  std::vector<std::string> families{"demo", "convdiff", "csr2d", "csr3d"};
  std::vector<std::string> orthos{"dcgs2", "mgs", "cgs2"};
  std::vector<std::string> skip;
  std::string device = "auto";
  std::uint64_t seed = 1;
  int reps = 3;
  double minTime = 0.2;
  std::int64_t restart = 0;
  bool restartGiven = false;  // --restart was on the command line
  double peclet = kDefaultPeclet;
  double sparsePeclet = kDefaultSparsePeclet;
  int bandwidthMiB = 1024;
  std::string csvPath, jsonPath;
  std::vector<std::string> preconds;
  int iluSweeps = 2;
  std::string precondCsvPath;
  bool noRss = false;
  double orthoModel = 0;  // > 0: print the modeled step times at this order and exit
  int probeOrder = 0;  // > 0: the memory probe, one solve of this order
  // Only the device calls per solve (the budget tables): one solve of each row, no timing, no
  // peers, so the output depends on the inputs alone (docs/bench.md's generated block).
  bool countsOnly = false;
};

// Reads the command line into `args`. Returns the exit code when the program stops here: 0 after
// --help, 2 after a bad command line (the parser has said what was wrong).
std::optional<int> ParseCommandLine(int argc, char** argv, BenchArgs& args);

// The measurement options `args` ask for, on the device already selected.
MeasureOptions MeasureOptionsFrom(const BenchArgs& args);

}  // namespace gpugmres::bench
