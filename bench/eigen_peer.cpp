/*
 * Wraps Eigen's GMRES as comparison solvers for the benchmark. There are four: a dense one that
 * views a matrix's values in place, real and complex sparse ones that copy a CSR view into Eigen
 * row-major sparse matrices through CopyCsr, and a real sparse one whose preconditioner is chosen
 * at construction behind a small virtual interface. Each applies restart, tolerance and iteration
 * limit before binding the matrix with compute. Solve views the right-hand side without copying,
 * copies the resulting iterate into the caller's vector and reports whether Eigen returned
 * Success. Iterations and Estimate describe the most recent solve, and the preconditioned wrapper
 * requires Compute before Solve.
 */
#include "eigen_peer.h"

#include <Eigen/Core>
#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unsupported/Eigen/IterativeSolvers>

namespace gpugmres::bench {

// A only points at the TMtx values and reads them in Eigen's default column-major order as Rows x
// Rows, so the TMtx must outlive this object.
struct EigenGmres::Impl {
  using Solver = Eigen::GMRES<Eigen::MatrixXd, Eigen::IdentityPreconditioner>;
  Eigen::Map<const Eigen::MatrixXd> A;
  Solver solver;
  Eigen::VectorXd x;
  Impl(const TMtx& m) : A(m.Values.data(), m.Rows, m.Rows) {}
};

// The solver binds to impl_->A, whose address stays fixed because Impl lives on the heap behind
// impl_, so moving the wrapper does not invalidate that binding.
EigenGmres::EigenGmres(const TMtx& A, std::int64_t restart, double tolerance, int maxIterations)
    : impl_(std::make_unique<Impl>(A)) {
  impl_->solver.set_restart(restart);
  impl_->solver.setTolerance(tolerance);
  impl_->solver.setMaxIterations(maxIterations);
  impl_->solver.compute(impl_->A);  // keeps a reference to the mapped matrix, no copy
}

EigenGmres::~EigenGmres() = default;

bool EigenGmres::Solve(const TVec& b, std::vector<double>& x) {
  // The right-hand side is viewed in place, b.Count values long.
  const Eigen::Map<const Eigen::VectorXd> rhs(b.Values.data(), b.Count);
  impl_->x = impl_->solver.solve(rhs);
  // The iterate is copied out before info is checked, so callers get Eigen's final iterate even
  // when Solve returns false.
  x.assign(impl_->x.data(), impl_->x.data() + impl_->x.size());
  return impl_->solver.info() == Eigen::Success;
}

int EigenGmres::Iterations() const { return static_cast<int>(impl_->solver.iterations()); }
double EigenGmres::Estimate() const { return impl_->solver.error(); }

namespace {

using SparseRowMajor = Eigen::SparseMatrix<double, Eigen::RowMajor>;

// The row-major copy of A's three arrays (row pointers, columns, values), checked for Eigen's
// 32-bit indices.
template <class S>
void CopyCsr(const CsrViewOf<S>& A, Eigen::SparseMatrix<S, Eigen::RowMajor>& M) {
  using Index = typename Eigen::SparseMatrix<S, Eigen::RowMajor>::StorageIndex;
  // With Eigen's default int StorageIndex this is 2147483647, so a 100 x 100 matrix holding
  // 3000000000 entries is rejected here rather than wrapped by the casts below.
  constexpr std::int64_t kMax = std::numeric_limits<Index>::max();
  if (A.rows != A.cols || A.rows > kMax || A.nnz > kMax) {
    throw std::invalid_argument("Eigen's sparse GMRES: needs a square matrix of at most " + std::to_string(kMax) +
                                " rows and entries, not " + std::to_string(A.rows) + " x " + std::to_string(A.cols) +
                                " with " + std::to_string(A.nnz));
  }
  if constexpr (std::is_same_v<S, double>) {
    // Real matrices go through the shared CheckCsr, and any non-empty message it returns becomes
    // the exception text.
    if (std::string bad = CheckCsr(A); !bad.empty()) throw std::invalid_argument(bad);
  } else {
    // the complex family's arrays come from our generator; their shape is what can go wrong here
    if ((A.nnz > 0 && (A.values == nullptr || (A.colInd32 == nullptr && A.colInd64 == nullptr))) ||
        (A.rowPtr32 == nullptr && A.rowPtr64 == nullptr) || A.RowPtr(0) != 0 || A.RowPtr(A.rows) != A.nnz) {
      throw std::invalid_argument("Eigen's sparse GMRES: the complex CSR arrays are missing or do not hold nnz entries");
    }
  }
  // The raw outer, inner and value arrays are then written directly, so each row's column order is
  // carried over exactly as the view holds it.
  M.resize(static_cast<Index>(A.rows), static_cast<Index>(A.cols));
  M.resizeNonZeros(static_cast<Index>(A.nnz));
  // The bound is inclusive because the outer index holds rows + 1 entries: each row's start plus
  // the end.
  for (std::int64_t i = 0; i <= A.rows; ++i) M.outerIndexPtr()[i] = static_cast<Index>(A.RowPtr(i));
  for (std::int64_t k = 0; k < A.nnz; ++k) {
    M.innerIndexPtr()[k] = static_cast<Index>(A.Col(k));
    M.valuePtr()[k] = A.values[k];
  }
}

}  // namespace

// Unlike the dense wrapper, this owns its copy of the matrix, so the CSR view may be released
// after construction.
struct EigenSparseGmres::Impl {
  using Matrix = Eigen::SparseMatrix<double, Eigen::RowMajor>;
  using Solver = Eigen::GMRES<Matrix, Eigen::IdentityPreconditioner>;
  Matrix A;
  Solver solver;
  Eigen::VectorXd x;
};

// CopyCsr runs first and throws std::invalid_argument on a bad view, before any solver setting is
// applied.
EigenSparseGmres::EigenSparseGmres(const CsrView& A, std::int64_t restart, double tolerance, int maxIterations)
    : impl_(std::make_unique<Impl>()) {
  // The same three arrays: row pointers (outer index), columns (inner index) and values.
  CopyCsr(A, impl_->A);
  impl_->solver.set_restart(restart);
  impl_->solver.setTolerance(tolerance);
  impl_->solver.setMaxIterations(maxIterations);
  impl_->solver.compute(impl_->A);  // keeps a reference to the matrix
}

EigenSparseGmres::~EigenSparseGmres() = default;

bool EigenSparseGmres::Solve(const std::vector<double>& b, std::vector<double>& x) {
  // The length comes from b.size().
  const Eigen::Map<const Eigen::VectorXd> rhs(b.data(), static_cast<Eigen::Index>(b.size()));
  impl_->x = impl_->solver.solve(rhs);
  x.assign(impl_->x.data(), impl_->x.data() + impl_->x.size());
  return impl_->solver.info() == Eigen::Success;
}

int EigenSparseGmres::Iterations() const { return static_cast<int>(impl_->solver.iterations()); }
double EigenSparseGmres::Estimate() const { return impl_->solver.error(); }

// Counts values, column indices and row pointers only; e.g. 100 rows and 500 nonzeros with int
// indices give 8*500 + 4*(500+100+1) = 6404 bytes.
std::uint64_t EigenSparseGmres::MatrixBytes() const {
  const auto& M = impl_->A;
  return sizeof(double) * static_cast<std::uint64_t>(M.nonZeros()) +
         sizeof(Impl::Matrix::StorageIndex) * static_cast<std::uint64_t>(M.nonZeros() + M.outerSize() + 1);
}

// Same flow as the real sparse wrapper with complex values; CopyCsr takes its shape checks instead
// of CheckCsr, and Estimate stays a double.
struct EigenComplexSparseGmres::Impl {
  using Matrix = Eigen::SparseMatrix<Complex, Eigen::RowMajor>;
  using Solver = Eigen::GMRES<Matrix, Eigen::IdentityPreconditioner>;
  Matrix A;
  Solver solver;
  Eigen::VectorXcd x;
};

EigenComplexSparseGmres::EigenComplexSparseGmres(const ComplexCsrView& A, std::int64_t restart, double tolerance,
                                                 int maxIterations)
    : impl_(std::make_unique<Impl>()) {
  CopyCsr(A, impl_->A);
  impl_->solver.set_restart(restart);
  impl_->solver.setTolerance(tolerance);
  impl_->solver.setMaxIterations(maxIterations);
  impl_->solver.compute(impl_->A);
}

EigenComplexSparseGmres::~EigenComplexSparseGmres() = default;

bool EigenComplexSparseGmres::Solve(const std::vector<Complex>& b, std::vector<Complex>& x) {
  const Eigen::Map<const Eigen::VectorXcd> rhs(b.data(), static_cast<Eigen::Index>(b.size()));
  impl_->x = impl_->solver.solve(rhs);
  x.assign(impl_->x.data(), impl_->x.data() + impl_->x.size());
  return impl_->solver.info() == Eigen::Success;
}

int EigenComplexSparseGmres::Iterations() const { return static_cast<int>(impl_->solver.iterations()); }
double EigenComplexSparseGmres::Estimate() const { return impl_->solver.error(); }

const char* PeerPreconditionerName(PeerPreconditioner p) {
  switch (p) {
    case PeerPreconditioner::Identity:
      return "identity";
    case PeerPreconditioner::Diagonal:
      return "diagonal";
    case PeerPreconditioner::IncompleteLut:
      return "incomplete LUT";
  }
  // Reached only for a value that matches none of the listed enumerators.
  return "?";
}

namespace {

// One preconditioned solver behind the three kinds.
struct AnySolver {
  virtual ~AnySolver() = default;
  virtual void Compute(const SparseRowMajor& A) = 0;
  virtual Eigen::ComputationInfo Info() const = 0;
  virtual Eigen::VectorXd Solve(const Eigen::Map<const Eigen::VectorXd>& b) = 0;
  virtual int Iterations() const = 0;
  virtual double Estimate() const = 0;
};

template <class Precond>
struct SolverOf final : AnySolver {
  Eigen::GMRES<SparseRowMajor, Precond> solver;
  // Settings are applied here, but no matrix is bound until Compute is called.
  SolverOf(std::int64_t restart, double tolerance, int maxIterations) {
    solver.set_restart(restart);
    solver.setTolerance(tolerance);
    solver.setMaxIterations(maxIterations);
  }
  void Compute(const SparseRowMajor& A) override { solver.compute(A); }
  Eigen::ComputationInfo Info() const override { return solver.info(); }
  Eigen::VectorXd Solve(const Eigen::Map<const Eigen::VectorXd>& b) override { return solver.solve(b); }
  int Iterations() const override { return static_cast<int>(solver.iterations()); }
  double Estimate() const override { return solver.error(); }
};

}  // namespace

struct EigenSparsePreconditioned::Impl {
  SparseRowMajor A;
  std::unique_ptr<AnySolver> solver;
  // Guards Solve; it is cleared at the start of Compute so a throw there leaves it false.
  bool computed = false;
  Eigen::VectorXd x;
};

EigenSparsePreconditioned::EigenSparsePreconditioned(const CsrView& A, PeerPreconditioner p, std::int64_t restart,
                                                     double tolerance, int maxIterations)
    : impl_(std::make_unique<Impl>()) {
  CopyCsr(A, impl_->A);
  switch (p) {
    case PeerPreconditioner::Identity:
      impl_->solver = std::make_unique<SolverOf<Eigen::IdentityPreconditioner>>(restart, tolerance, maxIterations);
      break;
    case PeerPreconditioner::Diagonal:
      impl_->solver =
          std::make_unique<SolverOf<Eigen::DiagonalPreconditioner<double>>>(restart, tolerance, maxIterations);
      break;
    case PeerPreconditioner::IncompleteLut: {
      auto s = std::make_unique<SolverOf<Eigen::IncompleteLUT<double>>>(restart, tolerance, maxIterations);
      // A fill factor of 1 keeps the incomplete factorization's fill low relative to the matrix.
      s->solver.preconditioner().setFillfactor(1);
      impl_->solver = std::move(s);
      break;
    }
  }
}

EigenSparsePreconditioned::~EigenSparsePreconditioned() = default;

// The preconditioner, including the incomplete LUT factorization, is built here, and Info right
// after compute reports whether that succeeded.
void EigenSparsePreconditioned::Compute() {
  impl_->computed = false;
  impl_->solver->Compute(impl_->A);
  if (impl_->solver->Info() != Eigen::Success) {
    throw std::runtime_error("Eigen's preconditioner could not be computed from this matrix");
  }
  impl_->computed = true;
}

bool EigenSparsePreconditioned::Solve(const std::vector<double>& b, std::vector<double>& x) {
  // Solving without a computed preconditioner is refused with std::logic_error rather than run
  // against an unbound solver.
  if (!impl_->computed) throw std::logic_error("EigenSparsePreconditioned::Solve before Compute");
  const Eigen::Map<const Eigen::VectorXd> rhs(b.data(), static_cast<Eigen::Index>(b.size()));
  impl_->x = impl_->solver->Solve(rhs);
  x.assign(impl_->x.data(), impl_->x.data() + impl_->x.size());
  // Info is queried again after the solve, so it now reports convergence rather than the earlier
  // setup.
  return impl_->solver->Info() == Eigen::Success;
}

int EigenSparsePreconditioned::Iterations() const { return impl_->solver->Iterations(); }
double EigenSparsePreconditioned::Estimate() const { return impl_->solver->Estimate(); }

// Combines the compile-time Eigen version macros, the SIMD instruction sets Eigen reports and its
// thread count into one line.
std::string EigenDescription() {
  return "Eigen " + std::to_string(EIGEN_WORLD_VERSION) + "." + std::to_string(EIGEN_MAJOR_VERSION) + "." +
         std::to_string(EIGEN_MINOR_VERSION) + ", SIMD " + Eigen::SimdInstructionSetsInUse() + ", " +
         std::to_string(EigenThreads()) + " thread(s)";
}

// Eigen reports 1 here when it is built without OpenMP.
int EigenThreads() { return Eigen::nbThreads(); }

}  // namespace gpugmres::bench
