// The benchmark's outputs: the tables for people, CSV and JSON for tools.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "machine.h"
#include "measure.h"

namespace gpugmres::bench {

// Where and how the tables were taken.
struct RunInfo {
  MachineInfo machine;
  std::string device;      // DeviceDescription()
  std::string eigen;       // EigenDescription()
  std::string command;     // the command line that reproduces the run
  std::string loadStart;   // load averages before the first row
  std::string loadEnd;     // and after the last
  std::uint64_t seed = 0;
  int reps = 0;
  double minTime = 0.0;
  double peclet = 0.0;
  double sparsePeclet = 0.0;
  std::string restart;       // "n" or the number
  std::string sparseRestart; // the number
};

void WriteHeader(std::ostream& out, const RunInfo& info);
// A group of rows: one family at one thread count. The head line of its times table, one line
// per row as it is measured, and at the end of the group the table of device budgets. The sparse
// family's table has its own columns (nnz; the product against its bound instead of the solve's
// bound, the yardstick, dgesv and Prod). `peclet` is the family's.
void WriteGroupHead(std::ostream& out, Family family, double peclet, int threads);
// Its first line alone: "family convdiff (Péclet 0.5), OpenBLAS threads: 1".
void WriteGroupTitle(std::ostream& out, Family family, double peclet, int threads);
void WriteTableRow(std::ostream& out, const Row& row);
void WriteBudgetTable(std::ostream& out, const std::vector<Row>& group);
// Across thread counts and orthogonalizations: the faster orthogonalization per order and thread
// count against Eigen, and the faster thread count per order.
void WriteSummary(std::ostream& out, const std::vector<Row>& rows);

// The preconditioned rows of a sparse order (MeasurePreconditioned) at one thread count: ours
// beside Eigen's with the matching preconditioner, the levels and the modeled A100 time.
void WritePrecondTable(std::ostream& out, const std::vector<PrecondRow>& rows);
void WritePrecondCsv(std::ostream& out, const std::vector<PrecondRow>& rows);

void WriteCsv(std::ostream& out, const std::vector<Row>& rows);
void WriteJson(std::ostream& out, const RunInfo& info, const std::vector<Row>& rows);

// "12.3 us", "4.56 ms", "1.23 s"; "-" for NaN.
std::string TimeText(double seconds);

}  // namespace gpugmres::bench
