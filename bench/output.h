// The benchmark's outputs: the table for people, CSV and JSON for tools.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "machine.h"
#include "measure.h"

namespace gpugmres::bench {

// Where and how the table was taken.
struct RunInfo {
  MachineInfo machine;
  std::string device;      // DeviceDescription()
  std::string command;     // the command line that reproduces the run
  std::string loadStart;   // load averages before the first row
  std::string loadEnd;     // and after the last
  std::uint64_t seed = 0;
  int reps = 0;
  double minTime = 0.0;
};

void WriteHeader(std::ostream& out, const RunInfo& info);
// The table's head line, and one line per row.
void WriteTableHead(std::ostream& out, int threads);
void WriteTableRow(std::ostream& out, const Row& row);
// For each order measured at more than one thread count: the faster count and its ratios.
void WriteSummary(std::ostream& out, const std::vector<Row>& rows);

void WriteCsv(std::ostream& out, const std::vector<Row>& rows);
void WriteJson(std::ostream& out, const RunInfo& info, const std::vector<Row>& rows);

// "12.3 us", "4.56 ms", "1.23 s".
std::string TimeText(double seconds);

}  // namespace gpugmres::bench
