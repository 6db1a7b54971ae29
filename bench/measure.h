// The measurements of one benchmark row: one order, one OpenBLAS thread count.
#pragma once

#include <cstdint>
#include <string>

#include "bench_system.h"

namespace gpugmres::bench {

struct MeasureOptions {
  int reps = 5;           // warm runs at least
  double minTime = 0.2;   // seconds of warm runs at least, for the cheap orders
  int maxRuns = 2000;     // cap on the warm runs of one measurement
  bool hostDevice = true; // the host device is in use: its memory counters mean something
  bool rss = true;        // measure the peak resident memory in a child process
  std::uint64_t seed = 1;
  std::string device = "auto";  // passed on to the child process
};

// A median over repeated runs, and how many runs it took.
struct Sampled {
  double median = 0.0;  // seconds
  int runs = 0;
};

struct Row {
  int n = 0;
  int threads = 0;
  // the solve, from the report of one extra untimed run
  int steps = 0;
  int cycles = 0;
  int products = 0;
  int refused = 0;          // convergence claims refused by the true residual
  bool converged = false;
  double trueResidual = 0.0;
  // times, seconds
  double gmresFirst = 0.0;  // first call, with the device's block cache emptied before it
  Sampled gmresWarm;
  Sampled dgemv;            // one product of order n on the device, alone
  Sampled upload;           // one upload of the n*n matrix to the device
  double bound = 0.0;       // dgemv * products + upload
  Sampled reference;        // the same step sequence straight on CBLAS (reference_gmres.h)
  int referenceSteps = 0;
  double referenceDiff = 0.0;  // max |x_ref - x_Gmres| / max |x_Gmres|
  Sampled dgesv;            // LAPACK dgesv on the host (LAPACKE_dgesv_work: no NaN scan), copy excluded
  double dgesvResidual = 0.0;
  Sampled prod;             // TMtx::Prod
  // memory, bytes; -1 when not measured
  std::int64_t devicePeak = -1;  // peak live device memory of one solve
  std::int64_t rssBuild = -1;    // probe process: peak resident memory once the system is built
  std::int64_t rssPeak = -1;     // probe process: peak resident memory after the solve

  double GmresOverBound() const { return gmresWarm.median / bound; }
  double GmresOverReference() const { return gmresWarm.median / reference.median; }
  double GmresOverDgesv() const { return gmresWarm.median / dgesv.median; }
  double RssOverMatrix() const { return static_cast<double>(rssPeak) / (8.0 * n * n); }
};

// Measures one row on the device in use, with OpenBLAS set to `threads` threads. Throws on a
// failed solve or factorisation, naming the order.
Row MeasureRow(int n, int threads, const MeasureOptions& options);

// The probe process's work: builds the system, solves it once from zero and returns
// "<rss after building> <rss peak>" in bytes.
std::string ProbeResidentMemory(int n, std::uint64_t seed);

}  // namespace gpugmres::bench
