// Inputs found by the fuzzers, kept as regression tests.
//
// A solve must end either in a result that tells the truth (finite values, a report whose
// convergence flag matches the return value and whose true residual is the residual of the
// returned x) or in a typed error that leaves x as it was; never with device memory left over.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "linalg/containers.h"
#include "device/device_error.h"
#include "linalg/fp_error.h"
#include "linalg/gmres.h"
#include "device/host/host_device_faults.h"
#include "families/families.h"

namespace gpugmres {
namespace {

struct SolverFinding {
  const char* name;
  int n;
  std::vector<double> A;  // column-major
  std::vector<double> b;
  std::vector<double> x;  // the start; may be longer than n
};

// ||b - A*x|| / ||b|| in long double.
long double RelativeResidual(const SolverFinding& f, const std::vector<double>& x) {
  return LongDoubleResidual(f.n, f.A.data(), f.n, f.b.data(), x.data()).Relative();
}

constexpr double kMax = std::numeric_limits<double>::max();

const std::vector<SolverFinding> kSolverFindings = {
    // A finite matrix whose products overflow: an infinite Hessenberg entry made a Givens
    // rotation with sine 0, the estimate read 0 and the update divided by an infinite diagonal,
    // returning NaNs as a converged solution.
    {"OverflowingProductIsNotConvergence", 4,
     [] {
       std::vector<double> a(16, -0x1.fae147ae147aep-1);
       a[0] = -0x1.4cccccccccccdp-1;
       a[1] = -kMax;
       return a;
     }(),
     std::vector<double>(4, 0x1.0147ae147ae14p+1), std::vector<double>(5, -0x1.fae147ae147aep-1)},
    // A subnormal 1 x 1 matrix: the solution b/A lies beyond the double range, and the update's
    // triangular solve returned an infinity as a converged solution.
    {"SolutionBeyondTheDoubleRange", 1, {0x0.000000000000ep-1022}, {0x1.0147ae147ae14p+1},
     {-0x1.fae147ae147aep-1, -0x1.fae147ae147aep-1, -0x1.fae147ae147aep-1}},
};

void PrintTo(const SolverFinding& f, std::ostream* os) { *os << f.name; }

class SolverFindings : public ::testing::TestWithParam<SolverFinding> {};

TEST_P(SolverFindings, EndsInATruthfulResultOrATypedError) {
  const SolverFinding& f = GetParam();
  TMtx A;
  A.SetSize(f.n, f.n);
  A.Values = f.A;
  TVec b;
  b.SetSize(f.n);
  b.Values = f.b;
  TVec x;
  x.SetSize(static_cast<std::int32_t>(f.x.size()));
  x.Values = f.x;
  hostdev::ClearFault();

  GmresReport report;
  try {
    const int result = Gmres(A, b, x, &report);
    for (int i = 0; i < f.n; ++i) EXPECT_TRUE(std::isfinite(x.Get(i))) << "x[" << i << "] = " << x.Get(i);
    EXPECT_EQ(result == 0, report.converged);
    const long double mine = RelativeResidual(f, x.Values);
    EXPECT_NEAR(report.trueResidual, static_cast<double>(mine), 1e-9 * (1 + static_cast<double>(mine)));
  } catch (const FloatingPointError& e) {
    EXPECT_EQ(std::memcmp(x.Values.data(), f.x.data(), f.x.size() * sizeof(double)), 0) << e.what();
  }
  EXPECT_EQ(hostdev::LiveBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Fuzz, SolverFindings, ::testing::ValuesIn(kSolverFindings),
                         [](const ::testing::TestParamInfo<SolverFinding>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gpugmres
