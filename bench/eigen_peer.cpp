#include "eigen_peer.h"

#include <Eigen/Core>
#include <unsupported/Eigen/IterativeSolvers>

namespace gpugmres::bench {

struct EigenGmres::Impl {
  using Solver = Eigen::GMRES<Eigen::MatrixXd, Eigen::IdentityPreconditioner>;
  Eigen::Map<const Eigen::MatrixXd> A;
  Solver solver;
  Eigen::VectorXd x;
  Impl(const TMtx& m) : A(m.Values.data(), m.Rows, m.Rows) {}
};

EigenGmres::EigenGmres(const TMtx& A, std::int64_t restart, double tolerance, int maxIterations)
    : impl_(std::make_unique<Impl>(A)) {
  impl_->solver.set_restart(restart);
  impl_->solver.setTolerance(tolerance);
  impl_->solver.setMaxIterations(maxIterations);
  impl_->solver.compute(impl_->A);  // keeps a reference to the mapped matrix, no copy
}

EigenGmres::~EigenGmres() = default;

bool EigenGmres::Solve(const TVec& b, std::vector<double>& x) {
  const Eigen::Map<const Eigen::VectorXd> rhs(b.Values.data(), b.Count);
  impl_->x = impl_->solver.solve(rhs);
  x.assign(impl_->x.data(), impl_->x.data() + impl_->x.size());
  return impl_->solver.info() == Eigen::Success;
}

int EigenGmres::Iterations() const { return static_cast<int>(impl_->solver.iterations()); }
double EigenGmres::Estimate() const { return impl_->solver.error(); }

std::string EigenDescription() {
  return "Eigen " + std::to_string(EIGEN_WORLD_VERSION) + "." + std::to_string(EIGEN_MAJOR_VERSION) + "." +
         std::to_string(EIGEN_MINOR_VERSION) + ", SIMD " + Eigen::SimdInstructionSetsInUse() + ", " +
         std::to_string(EigenThreads()) + " thread(s)";
}

int EigenThreads() { return Eigen::nbThreads(); }

}  // namespace gpugmres::bench
