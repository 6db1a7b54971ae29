#include "linalg/preconditioners/preconditioners.h"

#include <algorithm>
#include <utility>

#include "device/blas.h"
#include "device/device_error.h"

namespace gpugmres {

// --- Jacobi ---

JacobiPreconditioner::JacobiPreconditioner(const std::vector<double>& diagonal) : inverse_(diagonal.size()) {
  for (std::size_t i = 0; i < diagonal.size(); ++i) inverse_[i] = 1.0 / diagonal[i];
}

std::uint64_t JacobiPreconditioner::DeviceBytes() const {
  return SaturatedBytes(8.0L * static_cast<long double>(inverse_.size()));
}

std::uint64_t JacobiPreconditioner::ApplyBytes() const {
  return SaturatedBytes(24.0L * static_cast<long double>(inverse_.size()));
}

void JacobiPreconditioner::Setup() {
  const auto n = static_cast<std::int64_t>(inverse_.size());
  DevInverse = DeviceBuffer(n);
  if (n > 0) Upload(static_cast<int>(n), inverse_.data(), DevInverse.at());
}

void JacobiPreconditioner::Apply(const double* v, double* z) {
  const int n = static_cast<int>(inverse_.size());
  // z = diag(1/d) * v
  Ddgmm('L', n, 1, v, std::max(n, 1), DevInverse.at(), 1, z, std::max(n, 1));
}

// --- ILU(0) ---

Ilu0Preconditioner::Ilu0Preconditioner(Ilu0Factor factor, int sweeps)
    : factor_(std::move(factor)), sweeps_(std::max(sweeps, 0)) {
  lowerLevels_ = TriangleLevels(factor_.n, factor_.rowPtr.data(), factor_.colInd.data(), true);
  upperLevels_ = TriangleLevels(factor_.n, factor_.rowPtr.data(), factor_.colInd.data(), false);
  if (sweeps_ > 0) split_ = MakeSplit();
}

Ilu0Preconditioner::Split Ilu0Preconditioner::MakeSplit() const {
  Split s;
  const std::int64_t n = factor_.n;
  for (Ilu0Factor* part : {&s.lower, &s.upper}) {
    part->n = n;
    part->rowPtr.assign(1, 0);
  }
  s.inverseDiagonal.resize(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t k = factor_.rowPtr[i]; k < factor_.rowPtr[i + 1]; ++k) {
      const std::int32_t c = factor_.colInd[k];
      const double v = factor_.values[k];
      if (c == i) {
        s.inverseDiagonal[static_cast<std::size_t>(i)] = 1.0 / v;
        continue;
      }
      Ilu0Factor& part = c < i ? s.lower : s.upper;
      part.colInd.push_back(c);
      part.values.push_back(v);
    }
    s.lower.rowPtr.push_back(s.lower.Nnz());
    s.upper.rowPtr.push_back(s.upper.Nnz());
  }
  return s;
}

std::uint64_t Ilu0Preconditioner::DeviceBytes() const {
  const std::int64_t n = factor_.n;
  const long double vectors = 8.0L * static_cast<long double>(n) * (sweeps_ > 0 ? 3 : 2);
  const long double arrays =
      sweeps_ > 0 ? static_cast<long double>(DeviceCsr::BytesFor(n, n, split_.lower.Nnz())) +
                        static_cast<long double>(DeviceCsr::BytesFor(n, n, split_.upper.Nnz()))
                  : static_cast<long double>(DeviceCsr::BytesFor(n, n, factor_.Nnz()));
  return SaturatedBytes(arrays + vectors);
}

std::uint64_t Ilu0Preconditioner::ApplyBytes() const {
  const std::int64_t n = factor_.n;
  const bool wide = CsrIndex64(n, factor_.Nnz());
  if (sweeps_ == 0) {
    // each triangular solve reads the rows of the factor it is given
    return SaturatedBytes(2.0L * static_cast<long double>(SpSVBytes(n, factor_.Nnz(), wide)));
  }
  const long double k = sweeps_, v = 8.0L * static_cast<long double>(n);
  const long double lower = 2 * v + k * (2 * v + static_cast<long double>(SpMVBytes(n, split_.lower.Nnz(), wide)));
  const long double upper =
      3 * v + k * (2 * v + static_cast<long double>(SpMVBytes(n, split_.upper.Nnz(), wide)) + 3 * v);
  return SaturatedBytes(lower + upper);
}

int Ilu0Preconditioner::ApplyLaunches() const { return sweeps_ == 0 ? 2 : 2 + 5 * sweeps_; }

void Ilu0Preconditioner::Setup() {
  const std::int64_t n = factor_.n;
  DevT = DeviceBuffer(n);
  DevU = DeviceBuffer(n);
  if (n == 0) return;
  if (sweeps_ == 0) {
    SetupExact();
  } else {
    SetupSweeps();
  }
}

void Ilu0Preconditioner::SetupExact() {
  const CsrView f = factor_.View();
  device_.Allocate(f);
  device_.Upload(f);
  // L with its unit diagonal understood, U with the stored one: two descriptions of one array
  lowerSolve_ = SparseTriangle(f.rows, f.nnz, device_.RowPtr(), device_.ColInd(), device_.Values(), device_.Index64(),
                               true, true, DevT.at(), DevU.at());
  upperSolve_ = SparseTriangle(f.rows, f.nnz, device_.RowPtr(), device_.ColInd(), device_.Values(), device_.Index64(),
                               false, false, DevT.at(), DevU.at());
  lowerSolve_.SetLevels(lowerLevels_);
  upperSolve_.SetLevels(upperLevels_);
}

void Ilu0Preconditioner::SetupSweeps() {
  const std::int64_t n = factor_.n;
  const CsrView lower = split_.lower.View(), upper = split_.upper.View();
  deviceLower_.Allocate(lower);
  deviceLower_.Upload(lower);
  deviceUpper_.Allocate(upper);
  deviceUpper_.Upload(upper);
  DevInverse = DeviceBuffer(n);
  Upload(static_cast<int>(n), split_.inverseDiagonal.data(), DevInverse.at());
  lowerProduct_ = SparseCsr(n, n, lower.nnz, deviceLower_.RowPtr(), deviceLower_.ColInd(), deviceLower_.Values(),
                            deviceLower_.Index64(), DevT.at(), DevU.at());
  upperProduct_ = SparseCsr(n, n, upper.nnz, deviceUpper_.RowPtr(), deviceUpper_.ColInd(), deviceUpper_.Values(),
                            deviceUpper_.Index64(), DevT.at(), DevU.at());
}

void Ilu0Preconditioner::Release() noexcept {
  lowerSolve_ = SparseTriangle();
  upperSolve_ = SparseTriangle();
  lowerProduct_ = SparseCsr();
  upperProduct_ = SparseCsr();
  device_.Release();
  deviceLower_.Release();
  deviceUpper_.Release();
  DevInverse.reset();
  DevT.reset();
  DevU.reset();
}

void Ilu0Preconditioner::Apply(const double* v, double* z) {
  const int n = static_cast<int>(factor_.n);
  if (n == 0) return;
  if (sweeps_ == 0) {
    // t = L^-1 v; z = U^-1 t
    lowerSolve_.Solve(v, DevT.at());
    upperSolve_.Solve(DevT.at(), z);
    return;
  }
  // L t = v with L = I + L_s: t_0 = v, t_{k+1} = v - L_s t_k
  double* t = DevT.at();
  double* w = DevU.at();
  Dcopy(n, v, 1, t, 1);
  for (int k = 0; k < sweeps_; ++k) {
    Dcopy(n, v, 1, w, 1);
    lowerProduct_.SpMV(-1.0, t, 1.0, w);
    std::swap(t, w);
  }
  // U z = t with U = D + U_s: z_0 = D^-1 t, z_{k+1} = D^-1 (t - U_s z_k)
  Ddgmm('L', n, 1, t, n, DevInverse.at(), 1, z, n);
  for (int k = 0; k < sweeps_; ++k) {
    Dcopy(n, t, 1, w, 1);
    upperProduct_.SpMV(-1.0, z, 1.0, w);
    Ddgmm('L', n, 1, w, n, DevInverse.at(), 1, z, n);
  }
}

}  // namespace gpugmres
