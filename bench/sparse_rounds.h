// The timed rounds of one sparse order, shared by the real and the complex families: each
// orthogonalization's warm solve, the CSR products, the read bandwidth and Eigen's sparse GMRES,
// then the rows filled from their medians.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/device.h"
#include "linalg/device_buffer.h"
#include "linalg/gmres.h"
#include "machine.h"
#include "measure.h"
#include "rounds.h"

namespace gpugmres::bench {

// rows holds one row per orthogonalization, already filled from its first call (restart and
// products among them), and settings the matching solver settings. Operator is the CSR operator
// over view for the solves; the products run on an operator of their own over the same view. Peer
// is Eigen's sparse GMRES for the scalar, built over view when o.eigen; residual(view, b, x) is
// the true relative residual of Eigen's x on the host. x is the solves' solution vector, zeroed
// before each warm solve. Everything allocated on the device here is released before returning.
template <class Peer, class Operator, class View, class Scalar, class RowT, class Residual>
void SparseRounds(std::vector<RowT>& rows, const std::vector<GmresSettings>& settings, Operator& A, const View& view,
                  const std::vector<Scalar>& b, std::vector<Scalar>& x, int threads, const MeasureOptions& o,
                  Residual residual) {
  const int n = static_cast<int>(b.size());
  auto zeroStart = [&] { std::fill(x.begin(), x.end(), Scalar(0.0)); };
  std::vector<Contender> solves(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    solves[i] = Contender{zeroStart, [&, i] { Gmres(A, b.data(), x.data(), settings[i], nullptr); }, {}};
  }
  // The products run on an operator of their own (the solves allocate and release theirs), on
  // device vectors x = b and y, as many as the first orthogonalization's solve makes.
  Operator P(view);
  P.Allocate();
  P.Upload();
  DeviceBufferOf<Scalar> DevX(n), DevY(n);
  Upload(n, b.data(), DevX.at());
  const int count = std::max(rows.front().products, 1);
  std::vector<double> perProduct;
  Contender products{nullptr,
                     [&] {
                       const auto t0 = Clock::now();
                       // y = A*x
                       for (int i = 0; i < count; ++i) P.Apply(1.0, DevX.at(), 0.0, DevY.at());
                       DeviceSynchronize();
                       perProduct.push_back(Since(t0) / count);
                     },
                     {}};
  static std::vector<double> big;  // allocated and touched once per run
  big.resize(o.bandwidthMiB * 1024 * 1024 / sizeof(double), 1.0);
  std::vector<double> bandwidths;
  Contender bandwidth{nullptr, [&] { bandwidths.push_back(ReadBandwidth(big, threads, 3)); }, {}};
  std::unique_ptr<Peer> peer;
  std::vector<Scalar> xe;
  bool eigenSuccess = false;
  Contender eigen{nullptr, [&] { eigenSuccess = peer->Solve(b, xe); }, {}};
  std::vector<Contender*> contenders;
  for (Contender& c : solves) contenders.push_back(&c);
  contenders.push_back(&products);
  contenders.push_back(&bandwidth);
  if (o.eigen) {
    // Eigen's GMRES with the same restart, tolerance and step budget as the solver.
    const std::int64_t m = rows.front().restart;
    peer = std::make_unique<Peer>(view, m, Tol, static_cast<int>(std::min<std::int64_t>(m * MaxCycles, 1 << 30)));
    contenders.push_back(&eigen);
  }
  Rounds(contenders, o.reps, o.minTime, o.maxRuns);

  // The product against its bound, round by round.
  std::vector<double> ratios;
  const double bytes = static_cast<double>(P.ApplyBytes());
  for (std::size_t i = 0; i < perProduct.size(); ++i) ratios.push_back(perProduct[i] / (bytes / bandwidths[i]));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    RowT& r = rows[i];
    r.gmresWarm = solves[i].Result();
    r.spmv = {Median(perProduct), static_cast<int>(perProduct.size()) * count};
    r.readBandwidth = Median(bandwidths);
    r.spmvBound = bytes / r.readBandwidth;
    r.spmvOverBound = Median(ratios);
    if (o.eigen) {
      r.eigen = eigen.Result();
      r.overEigen = MedianRatio(solves[i], eigen);
      r.eigenIterations = peer->Iterations();
      r.eigenConverged = eigenSuccess;
      r.eigenResidual = residual(view, b, xe);
    }
  }
  peer.reset();
  P.Release();
  DevX.reset();
  DevY.reset();
}

}  // namespace gpugmres::bench
