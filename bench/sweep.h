// gmres-bench's measurements: every family, at each thread count, at each order, with the tables
// written to standard output as the rows come and the progress to standard error.
#pragma once

#include <vector>

#include "command_line.h"
#include "measure.h"

namespace gpugmres::bench {

// The rows of a whole run, for the summary and the files.
struct SweepRows {
  std::vector<Row> rows;
  std::vector<PrecondRow> precondRows;
};

// Measures each family of `args` in turn: per thread count its group head, per order its rows
// (and with --precond, for the sparse family, the order's preconditioned table), then the
// group's budget table. A failed measurement is rethrown saying where it happened.
SweepRows MeasureFamilies(const BenchArgs& args, const MeasureOptions& options);

}  // namespace gpugmres::bench
