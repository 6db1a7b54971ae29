// The preconditioners on the device: right preconditioning by Jacobi, ILU(0) and ILU(0) with
// Jacobi sweeps leaves the solution the same to the tolerance, with fewer steps; one application
// of ILU(0) is the host's L*U solve; nothing stays on the device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "linalg/operators/csr_operator.h"
#include "linalg/operators/dense_operator.h"
#include "linalg/device_buffer.h"
#include "device_fixture.h"
#include "linalg/gmres.h"
#include "device/host/host_device_faults.h"
#include "linalg/preconditioners/ilu0.h"
#include "linalg/preconditioners/preconditioners.h"
#include "systems.h"

namespace gpugmres {
namespace {

class PreconditionerTest : public testing::HostDeviceTest {};

TEST_F(PreconditionerTest, SameSolutionFewerSteps) {
  struct Family {
    const char* name;
    SparseSystem s;
  };
  const std::vector<Family> families = {{"2-D, P 0.5", ConvectionDiffusionCsr(16, 2, 0.5)},
                                        {"3-D, P 0.9", ConvectionDiffusionCsr(8, 3, 0.9)}};
  for (const Family& f : families) {
    const CsrView A = f.s.View();
    const std::int64_t n = A.rows;
    std::vector<std::unique_ptr<Preconditioner>> Ms;
    Ms.push_back(nullptr);
    Ms.push_back(std::make_unique<JacobiPreconditioner>(BlockDiagonal(A, 0, 0)));
    Ms.push_back(std::make_unique<Ilu0Preconditioner>(Ilu0(A, 0, 0)));
    Ms.push_back(std::make_unique<Ilu0Preconditioner>(Ilu0(A, 0, 0), 3));
    GmresSettings settings;
    settings.restart = 30;
    settings.maxCycles = 100;
    settings.tolerance = 1e-10;
    std::vector<double> reference;
    int plainSteps = 0;
    for (const auto& M : Ms) {
      SCOPED_TRACE(std::string(f.name) + ", " + (M ? M->Name() : "none"));
      CsrOperator op(A);
      std::vector<double> x(static_cast<std::size_t>(n), 0.0);
      GmresReport report;
      ASSERT_EQ(Gmres(op, f.s.b.data(), x.data(), settings, &report, M.get()), 0);
      EXPECT_EQ(report.preconditioner, M ? M->Name() : "none");
      for (double v : x) EXPECT_NEAR(v, 1.0, 1e-7);  // b = A*1
      if (!M) {
        plainSteps = report.steps;
      } else if (std::string(M->Name()) == "jacobi") {
        EXPECT_EQ(report.steps, plainSteps);  // a constant diagonal: a scaled identity
      } else {
        EXPECT_LT(report.steps, plainSteps);
      }
      EXPECT_EQ(hostdev::LiveBytes(), 0u);
    }
  }
}

// One application of the exact ILU(0) solves L*U z = v as the host does; the sweeps approach it.
TEST_F(PreconditionerTest, Ilu0ApplicationIsTheHostSolve) {
  const SparseSystem s = ConvectionDiffusionCsr(6, 2, 0.3);
  const Ilu0Factor f = Ilu0(s.View(), 0, 0);
  const std::int64_t n = f.n;
  std::vector<double> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[i] = std::sin(1.0 + i);
  // host: forward with unit L, then back with U
  std::vector<double> t = v, z(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t k = f.rowPtr[i]; k < f.diag[i]; ++k) t[i] -= f.values[k] * t[f.colInd[k]];
  }
  for (std::int64_t i = n - 1; i >= 0; --i) {
    double sum = t[i];
    for (std::int64_t k = f.diag[i] + 1; k < f.rowPtr[i + 1]; ++k) sum -= f.values[k] * z[f.colInd[k]];
    z[i] = sum / f.values[f.diag[i]];
  }
  for (const int sweeps : {0, 2, 30}) {
    SCOPED_TRACE(sweeps);
    Ilu0Preconditioner M(f, sweeps);
    EXPECT_EQ(M.LowerLevels(), 11);  // 2k - 1 on a k x k grid
    M.Setup();
    {
      DeviceBuffer dv(n), dz(n);
      Upload(static_cast<int>(n), v.data(), dv.at());
      M.Apply(dv.at(), dz.at());
      std::vector<double> got(static_cast<std::size_t>(n));
      Download(static_cast<int>(n), dz.at(), got.data());
      // exact solves agree to rounding; 2 sweeps only roughly; 30 sweeps (beyond the 11 levels) exactly again
      for (std::int64_t i = 0; i < n; ++i) EXPECT_NEAR(got[i], z[i], sweeps == 2 ? 0.5 : 1e-12) << i;
    }
    M.Release();
  }
}

// Jacobi on a dense matrix scales by its diagonal, and its set-up's failure leaves nothing behind.
TEST_F(PreconditionerTest, JacobiDenseAndSetupFailure) {
  const DenseSystem s = testing::DemoLike(20, 5);
  DenseOperator op(MatrixView{s.A.Values.data(), 20, 20, 20});
  JacobiPreconditioner M(BlockDiagonal(MatrixView{s.A.Values.data(), 20, 20, 20}, 0, 0));
  std::vector<double> x(20, 0.0);
  GmresReport report;
  EXPECT_EQ(Gmres(op, s.b.Values.data(), x.data(), {}, &report, &M), 0);
  EXPECT_LT(testing::RelativeResidual(s.A, s.b, x), 1e-7);
  EXPECT_EQ(report.preconditionerApplies, report.steps + report.cycles);
  // the device fails the preconditioner's upload: a DeviceError, x unchanged, nothing left
  const std::vector<double> start(20, 0.25);
  std::vector<double> y = start;
  hostdev::FailCall(hostdev::Entry::cublasSetVector, 4, CUBLAS_STATUS_MAPPING_ERROR);  // A, b, x, then 1/d
  EXPECT_THROW(Gmres(op, s.b.Values.data(), y.data(), {}, nullptr, &M), DeviceError);
  EXPECT_EQ(y, start);
}

}  // namespace
}  // namespace gpugmres
