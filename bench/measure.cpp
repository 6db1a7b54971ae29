#include "measure.h"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "cublas_wrap.h"
#include "device.h"
#include "device_buffer.h"
#include "gmres.h"
#include "host_device.h"
#include "machine.h"
#include "reference_gmres.h"

namespace gpugmres::bench {

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// Runs setup (untimed) then body (timed, the device synchronised after it) until there are
// at least minRuns runs and minTime seconds of body, or maxRuns runs; the median of the runs.
template <class Setup, class Body>
Sampled Sample(int minRuns, double minTime, int maxRuns, Setup&& setup, Body&& body) {
  std::vector<double> times;
  double total = 0.0;
  while (static_cast<int>(times.size()) < minRuns ||
         (total < minTime && static_cast<int>(times.size()) < maxRuns)) {
    setup();
    const auto t0 = Clock::now();
    body();
    DeviceSynchronize();
    const double t = Since(t0);
    times.push_back(t);
    total += t;
  }
  return {Median(times), static_cast<int>(times.size())};
}

// ||b - A*x|| / ||b|| on the host.
double HostResidual(const TMtx& A, const std::vector<double>& x, const TVec& b) {
  const int n = b.Count;
  std::vector<double> r(b.Values.begin(), b.Values.end());
  cblas_dgemv(CblasColMajor, CblasNoTrans, n, n, -1.0, A.Values.data(), n, x.data(), 1, 1.0, r.data(), 1);
  return cblas_dnrm2(n, r.data(), 1) / cblas_dnrm2(n, b.Values.data(), 1);
}

std::string At(int n, int threads) {
  return "order " + std::to_string(n) + ", " + std::to_string(threads) + " thread(s)";
}

// One Dgemv of order n (y = A*x) on the device, timed alone. Cheap products are timed in
// batches long enough for the clock, and each sample is a batch's time per product.
Sampled TimeDgemv(int n, const BenchSystem& s, const MeasureOptions& o) {
  DeviceBuffer DevA(std::int64_t{n} * n), DevX(n), DevY(n);
  Upload(n * n, s.A.Values.data(), DevA.at());
  Upload(n, s.b.Values.data(), DevX.at());
  auto product = [&] {
    Dgemv('n', n, n, 1.0, DevA.at(), n, DevX.at(), 1, 0.0, DevY.at(), 1);
  };
  product();  // first touch of the buffers
  CheckLastRoutine("cublasDgemv_v2");
  auto t0 = Clock::now();
  for (int i = 0; i < 10; ++i) product();
  DeviceSynchronize();
  const double each = std::max(Since(t0) / 10, 1e-9);
  const int batch = std::max(1, static_cast<int>(std::ceil(50e-6 / each)));
  Sampled s1 = Sample(std::max(o.reps, 21), o.minTime / 2, o.maxRuns, [] {},
                      [&] {
                        for (int i = 0; i < batch; ++i) product();
                      });
  CheckLastRoutine("cublasDgemv_v2");
  s1.median /= batch;
  s1.runs *= batch;
  return s1;
}

Sampled TimeUpload(int n, const BenchSystem& s, const MeasureOptions& o) {
  DeviceBuffer DevA(std::int64_t{n} * n);
  Upload(n * n, s.A.Values.data(), DevA.at());  // first touch of the block
  return Sample(o.reps, o.minTime / 4, o.maxRuns, [] {}, [&] { Upload(n * n, s.A.Values.data(), DevA.at()); });
}

}  // namespace

Row MeasureRow(int n, int threads, const MeasureOptions& o) {
  openblas_set_num_threads(threads);
  Row row;
  row.n = n;
  row.threads = openblas_get_num_threads();
  const BenchSystem s = BuildSystem(n, o.seed);
  TVec x;
  x.SetSize(n);
  auto zeroStart = [&] { std::fill(x.Values.begin(), x.Values.end(), 0.0); };

  // The first call finds no freed blocks to reuse: it pays for fresh device memory.
  if (o.hostDevice) hostdev::EmptyCache();
  zeroStart();
  auto t0 = Clock::now();
  s.A.Gmres(s.b, x);
  row.gmresFirst = Since(t0);

  row.gmresWarm = Sample(o.reps, o.minTime, o.maxRuns, zeroStart, [&] { s.A.Gmres(s.b, x); });

  // The report's run is not timed: it adds a residual check after the solve.
  GmresReport report;
  zeroStart();
  if (o.hostDevice) hostdev::ResetPeak();
  Gmres(s.A, s.b, x, &report);
  if (o.hostDevice) row.devicePeak = static_cast<std::int64_t>(hostdev::PeakBytes());
  row.steps = report.steps;
  row.cycles = report.cycles;
  row.products = report.products;
  row.refused = report.refused;
  row.converged = report.converged;
  row.trueResidual = report.trueResidual;

  row.dgemv = TimeDgemv(n, s, o);
  row.upload = TimeUpload(n, s, o);
  row.bound = row.dgemv.median * row.products + row.upload.median;

  const TVec solution = x;
  {
    ReferenceGmres ref(n);
    std::vector<double> xr;
    row.referenceSteps = ref.Solve(s.A, s.b, xr);  // first touch of its workspace
    row.reference = Sample(o.reps, o.minTime, o.maxRuns, [] {}, [&] { ref.Solve(s.A, s.b, xr); });
    double diff = 0.0, scale = 0.0;
    for (int i = 0; i < n; ++i) {
      diff = std::max(diff, std::fabs(xr[i] - solution.Values[i]));
      scale = std::max(scale, std::fabs(solution.Values[i]));
    }
    row.referenceDiff = diff / scale;
  }
  row.prod = Sample(o.reps, o.minTime / 4, o.maxRuns, [] {}, [&] { (void)s.A.Prod(solution); });

  // dgesv factors its copy in place; the device's cached blocks go back to the system first,
  // so the copy does not stack on them.
  if (o.hostDevice) hostdev::EmptyCache();
  std::vector<double> a(s.A.Values.size());
  std::vector<double> xb(static_cast<std::size_t>(n));
  std::vector<lapack_int> ipiv(static_cast<std::size_t>(n));
  lapack_int info = 0;
  row.dgesv = Sample(
      o.reps, o.minTime, o.maxRuns,
      [&] {
        std::copy(s.A.Values.begin(), s.A.Values.end(), a.begin());
        std::copy(s.b.Values.begin(), s.b.Values.end(), xb.begin());
      },
      [&] { info = LAPACKE_dgesv_work(LAPACK_COL_MAJOR, n, 1, a.data(), n, ipiv.data(), xb.data(), n); });
  if (info != 0) {
    throw std::runtime_error("dgesv failed at " + At(n, threads) + " with info " + std::to_string(info));
  }
  row.dgesvResidual = HostResidual(s.A, xb, s.b);
  std::vector<double>().swap(a);

  if (o.rss) {
    const std::string out = RunSelf({"--probe-rss", std::to_string(n), "--seed", std::to_string(o.seed), "--device",
                                     o.device, "--threads", std::to_string(threads)});
    std::istringstream in(out);
    if (!(in >> row.rssBuild >> row.rssPeak)) {
      throw std::runtime_error("the memory probe at " + At(n, threads) + " answered \"" + out + "\"");
    }
  }
  return row;
}

std::string ProbeResidentMemory(int n, std::uint64_t seed) {
  const BenchSystem s = BuildSystem(n, seed);
  TVec x;
  x.SetSize(n);
  const std::int64_t built = PeakResidentBytes();
  s.A.Gmres(s.b, x);
  return std::to_string(built) + " " + std::to_string(PeakResidentBytes());
}

}  // namespace gpugmres::bench
