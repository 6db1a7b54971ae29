/*
 * Measures one order of a complex family and prints its table. The measurement first checks that
 * the run fits in memory. It then builds the system and makes one cold Gmres call per
 * orthogonalization, which fills each row's step counts, residual, error and device calls.
 * SparseRounds then adds the warm timings, the products, the read bandwidth and Eigen, checking
 * Eigen's answer with ComplexCsrResidual. The writers print the head, one line per row and the
 * call-budget table, in the same column order the head announces.
 */
#include "complex_measure.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "device/host/host_device.h"
#include "device/sparse.h"
#include "eigen_peer.h"
#include "linalg/device_buffer.h"
#include "linalg/operators/csr_operator.h"
#include "machine.h"
#include "output.h"
#include "sparse_rounds.h"

namespace gpugmres::bench {

namespace {

// Two decimals for a finite ratio; NaN or infinity, such as a ratio never filled in, prints as
// "-".
std::string Ratio(double r) {
  if (!std::isfinite(r)) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", r);
  return buf;
}

}  // namespace

// Each row's residual entry b_i minus the row's products is summed in long double to limit
// rounding. rr and bb collect |r_i|^2 and |b_i|^2, and the result is sqrt(rr/bb). When b is all
// zero, bb is 0 and the quotient is not finite.
double ComplexCsrResidual(const ComplexCsrView& A, const std::vector<Complex>& b, const std::vector<Complex>& x) {
  using LongComplex = std::complex<long double>;
  long double rr = 0, bb = 0;
  for (std::int64_t i = 0; i < A.rows; ++i) {
    LongComplex r = b[static_cast<std::size_t>(i)];
    for (std::int64_t k = A.RowPtr(i); k < A.RowPtr(i + 1); ++k) {
      r -= LongComplex(A.values[k]) * LongComplex(x[static_cast<std::size_t>(A.Col(k))]);
    }
    rr += std::norm(r);
    bb += std::norm(LongComplex(b[static_cast<std::size_t>(i)]));
  }
  return static_cast<double>(std::sqrt(rr / bb));
}

// Counts 16 bytes per complex vector entry and 20 per matrix entry (a 16-byte value plus a 4-byte
// column). For example, n = 100 and nnz = 500 give a device copy of 4*101 + 20*500 = 10404 bytes,
// and that copy is counted twice.
double ComplexRunBytes(Family family, int requested, const MeasureOptions& o) {
  const double n = SolvedOrder(family, requested);
  const double nnz = static_cast<double>(SparseEntries(family, GridSide(family, requested)));
  const double m = static_cast<double>(RestartFor(family, static_cast<int>(n), o));
  // the device's copy of A: 32-bit row pointers and columns, 16-byte values
  const double device = 4 * (n + 1) + 20 * nnz;
  // the caller's CSR (64-bit row pointers), b and x; the solve's copy of A, basis and work vectors;
  // the products' copy of A and their two vectors
  double bytes = 8 * (n + 1) + 20 * nnz + 32 * n + 2 * device + 16 * n * (m + 1) + 16 * 6 * n + 32 * n;
  // Eigen's copy of A, its n x (m+1) Householder vectors and its work vectors
  if (o.eigen) bytes += 20 * nnz + 4 * n + 16 * n * (m + 1) + 16 * 8 * n;
  // The bandwidth probe's buffer comes on top: bandwidthMiB = 1024 adds 1073741824 bytes.
  return bytes + static_cast<double>(o.bandwidthMiB) * 1024 * 1024;
}

std::vector<ComplexRow> MeasureComplexOrder(Family family, int requested, int threads, const MeasureOptions& o) {
  if (!IsComplex(family)) {
    throw std::invalid_argument(std::string("MeasureComplexOrder: ") + FamilyName(family) + " is a real family");
  }
  const double need = ComplexRunBytes(family, requested, o);
  // Runs before BuildComplexSystem, so an order too large for memory fails without allocating
  // anything.
  CheckRunFits(need, family, requested, threads);
  openblas_set_num_threads(threads);
  // Reads back the count OpenBLAS actually applies, so row.threads reports the effective value
  // rather than the request.
  threads = openblas_get_num_threads();
  const ComplexBenchSystem bs = BuildComplexSystem(family, requested);
  const int n = bs.n;
  const ComplexSparseSystem& s = bs.s;
  const ComplexCsrView view = s.View();
  ComplexCsrOperator A(view);

  // The first call of each orthogonalization, the device's block cache emptied before it; its
  // report gives the row's steps and device calls.
  std::vector<ComplexRow> rows;
  // Kept index-aligned with rows, so SparseRounds pairs rows[i] with the settings of the same
  // orthogonalization.
  std::vector<GmresSettings> settings;
  std::vector<Complex> x(static_cast<std::size_t>(n));
  // Every solve starts from x = 0, so each orthogonalization solves the same problem from the same
  // start.
  auto zeroStart = [&] { std::fill(x.begin(), x.end(), Complex(0.0)); };
  for (Orthogonalization ortho : o.orthos) {
    ComplexRow row;
    row.family = family;
    row.n = n;
    row.k = bs.k;
    row.nnz = view.nnz;
    row.threads = threads;
    row.ortho = ortho;
    GmresSettings set;
    set.ortho = ortho;
    set.restart = RestartFor(family, n, o);
    row.restart = *set.restart;
    settings.push_back(set);
    GmresReport report;
    // Only the host device's cache is emptied, so with that device gmresFirst includes the cold
    // block allocations.
    if (o.hostDevice) hostdev::EmptyCache();
    zeroStart();
    const auto t0 = Clock::now();
    Gmres(A, s.b.data(), x.data(), set, &report);
    row.gmresFirst = Since(t0);
    row.steps = report.steps;
    row.cycles = report.cycles;
    row.products = report.products;
    row.converged = report.converged;
    row.trueResidual = report.trueResidual;
    row.budget = report.budget;
    double err = 0.0;
    // b is A times the all-ones vector, so the exact solution is all ones; for example, x_i = 1 +
    // 1e-9i gives err = 1e-9.
    for (const Complex& v : x) err = std::max(err, std::abs(v - 1.0));
    row.solutionError = err;
    row.applyBytes = A.ApplyBytes();
    rows.push_back(row);
  }

  // The rounds: each orthogonalization's warm solve, the products, the read bandwidth, Eigen.
  SparseRounds<EigenComplexSparseGmres>(rows, settings, A, view, s.b, x, threads, o, ComplexCsrResidual);
  return rows;
}

void WriteComplexHead(std::ostream& out, Family family, int threads) {
  out << "\nfamily " << FamilyName(family) << " (complex; kappa*h " << kHelmholtzWaveTimesH << ", damping "
      << kHelmholtzDamping << ", no preconditioner on either side), OpenBLAS threads: " << threads << "\n";
  char buf[512];
  std::snprintf(buf, sizeof buf, "%8s %8s %-4s %3s %5s %3s %9s %9s | %10s %10s | %10s %10s %9s %6s | %10s %5s %9s %6s\n",
                "n", "nnz", "orth", "m", "steps", "cyc", "residual", "max|x-1|", "Gmres 1st", "Gmres", "SpMV",
                "SpMV bound", "read GB/s", "/bound", "Eigen", "its", "residual", "/eigen");
  out << buf;
}

void WriteComplexRow(std::ostream& out, const ComplexRow& r) {
  std::string flags = r.converged ? "" : "  not converged";
  // eigenIterations stays -1 when Eigen did not run, so the flag appears only for an Eigen solve
  // that failed to converge.
  if (r.eigenIterations >= 0 && !r.eigenConverged) flags += "  Eigen not converged";
  char eigenResidual[32] = "-";
  if (std::isfinite(r.eigenResidual)) std::snprintf(eigenResidual, sizeof eigenResidual, "%.2e", r.eigenResidual);
  char buf[640];
  std::snprintf(buf, sizeof buf,
                "%8d %8lld %-4s %3lld %5d %3d %9.2e %9.2e | %10s %10s | %10s %10s %9.2f %6s | %10s %5s %9s %6s%s\n",
                r.n, static_cast<long long>(r.nnz), OrthogonalizationName(r.ortho), static_cast<long long>(r.restart),
                r.steps, r.cycles, r.trueResidual, r.solutionError, TimeText(r.gmresFirst).c_str(),
                TimeText(r.gmresWarm.median).c_str(), TimeText(r.spmv.median).c_str(), TimeText(r.spmvBound).c_str(),
                r.readBandwidth / 1e9, Ratio(r.spmvOverBound).c_str(), TimeText(r.eigen.median).c_str(),
                r.eigenIterations < 0 ? "-" : std::to_string(r.eigenIterations).c_str(), eigenResidual,
                Ratio(r.overEigen).c_str(), flags.c_str());
  out << buf;
}

void WriteComplexBudget(std::ostream& out, const std::vector<ComplexRow>& rows) {
  if (rows.empty()) return;
  out << "device calls per solve (complex), and the bytes of one complex CSR product\n";
  char buf[256];
  std::snprintf(buf, sizeof buf, "%8s %-4s %5s %10s %9s %9s %9s %10s %7s %6s %12s\n", "n", "orth", "steps",
                "launches", "rtrips", "MB up", "MB down", "GB touched", "lch/st", "rt/st", "SpMV bytes");
  out << buf;
  for (const ComplexRow& r : rows) {
    // A floor of one step keeps the per-step columns finite when a solve reports zero steps.
    const double steps = std::max(r.steps, 1);
    std::snprintf(buf, sizeof buf, "%8d %-4s %5d %10llu %9llu %9.1f %9.3f %10.2f %7.2f %6.2f %12llu\n", r.n,
                  OrthogonalizationName(r.ortho), r.steps, static_cast<unsigned long long>(r.budget.launches),
                  static_cast<unsigned long long>(r.budget.roundTrips), r.budget.bytesUp / 1e6,
                  r.budget.bytesDown / 1e6, r.budget.bytesTouched / 1e9, r.budget.launches / steps,
                  r.budget.roundTrips / steps, static_cast<unsigned long long>(r.applyBytes));
    out << buf;
  }
}

}  // namespace gpugmres::bench
