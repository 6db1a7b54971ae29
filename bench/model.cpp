#include "model.h"

#include <algorithm>
#include <cmath>

#include "device/sparse.h"

namespace gpugmres::bench {

ModeledTime Model(const CallBudget& b, const GpuModel& gpu) {
  ModeledTime t;
  t.launches = static_cast<double>(b.launches) * gpu.launchSeconds;
  t.roundTrips = static_cast<double>(b.roundTrips) * gpu.roundTripSeconds;
  t.levels = static_cast<double>(b.levels) * gpu.levelSeconds;
  t.memory = static_cast<double>(b.bytesTouched) / gpu.memoryBytesPerSecond;
  t.pcie = static_cast<double>(b.bytesUp + b.bytesDown) / gpu.pcieBytesPerSecond;
  return t;
}

double ModeledProducts(int products, std::uint64_t applyBytes, const GpuModel& gpu) {
  return products * (gpu.launchSeconds + static_cast<double>(applyBytes) / gpu.memoryBytesPerSecond);
}

CallBudget AmgCycleTime::Calls() const {
  CallBudget sum;
  for (const CallBudget& c : calls) sum += c;
  return sum;
}

double AmgCycleTime::Total() const {
  double t = hostSolve;
  for (const ModeledTime& m : byLevel) t += m.Total();
  return t;
}

AmgCycleTime ModelAmgCycle(const AmgPreconditioner& M, const GpuModel& gpu, double hostFlops) {
  AmgCycleTime t;
  const AmgHierarchy& h = M.Hierarchy();
  for (std::size_t l = 0; l < h.levels.size(); ++l) {
    t.calls.push_back(M.LevelCalls(l));
    t.byLevel.push_back(Model(t.calls.back(), gpu));
  }
  if (!h.levels.empty() && h.report.coarsestDirect && h.levels[0].A.rows > 0) {
    const double nc = static_cast<double>(h.levels.back().A.rows);
    t.hostSolve = 2 * nc * nc / hostFlops;
  }
  return t;
}

OrthoStepCalls OrthoStep(Orthogonalization o, std::int64_t j, std::int64_t m, double r, bool distributed) {
  const double k = static_cast<double>(j + 1);  // basis vectors v_0 .. v_j
  const double d = 8.0;
  // Dgemv: the matrix and both vectors; Dcopy, Ddot, Daxpy two vectors; Dscal, Dnrm2 one
  const auto gemv = [d](double rows, double cols, double lenx, double leny) {
    return d * (rows * cols + lenx + leny);
  };
  // Dgemm: op(A) m x kk and op(B) kk x n read, C written and, unless beta = 0, read
  const auto gemm = [d](double m, double n, double kk, bool readsC) { return d * (kk * (m + n) + m * n * (readsC ? 2 : 1)); };
  OrthoStepCalls c;
  c.products = 1;
  // z = v_j (no preconditioner)
  c.launches = 1;
  c.bytesTouched = 2 * d * r;
  switch (o) {
    case Orthogonalization::ModifiedGramSchmidt:
      // per v_k: copy, dot (a round trip), scale, axpy; then the norm (a round trip), scale, copy
      c.launches += 4 * k + 3;
      c.roundTrips = k + 1;
      c.bytesTouched += k * 7 * d * r + 4 * d * r;
      break;
    case Orthogonalization::ClassicalTwice:
      // two passes of h = V^T w (down: a round trip; up with a partition), w -= V h; the norm,
      // scale, copy
      c.launches += 4 + 3;
      c.roundTrips = 2 + 1;
      c.uploads = distributed ? 2 : 0;
      c.bytesTouched += 2 * (gemv(r, k, r, k) + gemv(r, k, k, r)) + 4 * d * r;
      break;
    case Orthogonalization::DelayedClassicalTwice: {
      const bool first = j == 0, last = j + 1 == m;
      c.products = 0;
      c.launches = 0;
      c.bytesTouched = 0;
      if (first) {
        // copy, A*v_0, s_0 = v_0^T w (a round trip), u = w - s_0 v_0
        c.products += 1;
        c.launches += 1 + 2;
        c.roundTrips += 1;
        c.bytesTouched += 2 * d * r + gemv(r, 1, r, 1) + 2 * d * r;
      }
      if (!last) {
        // copy, A*u, [Q u]^T [u w] (one Dgemm, one round trip), up, [v_{j+1} p] = ([u w] - Q [c t])/beta
        // (one Dgemm), u' = p - (t_k/beta) v_{j+1}: the basis read twice
        c.products += 1;
        c.launches += 1 + 3;
        c.roundTrips += 1;
        c.uploads += 1;
        c.bytesTouched += 2 * d * r + gemm(k + 1, 2, r, false) + gemm(r, 2, k, true) + 2 * d * r;
      } else {
        // [Q u]^T u (one round trip)
        c.launches += 1;
        c.roundTrips += 1;
        c.bytesTouched += gemv(r, k + 1, r, k + 1);
      }
      break;
    }
  }
  return c;
}

OrthoStepTime ModeledStep(Orthogonalization o, double n, std::int64_t m, int P, const GpuModel& gpu,
                          double netLatency) {
  const double rows = n / P;
  const double allreduce = P > 1 ? std::ceil(std::log2(static_cast<double>(P))) * netLatency : 0.0;
  const double spmv = static_cast<double>(SpMVBytes(std::llround(rows), std::llround(7 * rows), false)) /
                          gpu.memoryBytesPerSecond +
                      gpu.launchSeconds;
  OrthoStepTime t;
  for (std::int64_t j = 0; j < m; ++j) {
    const OrthoStepCalls c = OrthoStep(o, j, m, rows, P > 1);
    t.product += c.products * spmv;
    t.launches += (c.launches + c.uploads) * gpu.launchSeconds;
    t.roundTrips += c.roundTrips * gpu.roundTripSeconds;
    t.reductions += c.roundTrips * allreduce;
    t.memory += c.bytesTouched / gpu.memoryBytesPerSecond;
    t.roundTripsPerStep += c.roundTrips;
  }
  const double steps = static_cast<double>(m);
  t.product /= steps;
  t.launches /= steps;
  t.roundTrips /= steps;
  t.reductions /= steps;
  t.memory /= steps;
  t.roundTripsPerStep /= steps;
  return t;
}

std::function<void(const GmresProgress&)> StepRecorder::Monitor() {
  samples_.clear();
  return [this](const GmresProgress& p) { samples_.push_back({p.cycle, p.step, ThreadCallBudget()}); };
}

StepBudget StepRecorder::Steps() const {
  StepBudget s;
  for (std::size_t i = 1; i < samples_.size(); ++i) {
    const Sample& a = samples_[i - 1];
    const Sample& b = samples_[i];
    if (b.cycle != a.cycle || b.step != a.step + 1) continue;
    const CallBudget d = b.budget - a.budget;
    if (s.measured == 0) {
      s.minLaunches = s.maxLaunches = d.launches;
      s.minRoundTrips = s.maxRoundTrips = d.roundTrips;
    } else {
      s.minLaunches = std::min(s.minLaunches, d.launches);
      s.maxLaunches = std::max(s.maxLaunches, d.launches);
      s.minRoundTrips = std::min(s.minRoundTrips, d.roundTrips);
      s.maxRoundTrips = std::max(s.maxRoundTrips, d.roundTrips);
    }
    ++s.measured;
  }
  return s;
}

}  // namespace gpugmres::bench
