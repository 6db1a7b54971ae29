// A solve that returns 0 has met the tolerance: its true relative residual, computed here in long
// double, is below Tol, whatever the residual estimate said on the way. The families below are
// the ones where the estimate and the truth drift apart: singular, nearly singular and badly
// scaled systems, whose Krylov bases lose orthogonality near a breakdown.
#include <gtest/gtest.h>
#include <lapacke.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "linalg/fp_error.h"
#include "linalg/gmres.h"
#include "linalg/operators/csr_operator.h"
#include "linalg/operators/dense_operator.h"
#include "device/host/host_device.h"
#include "systems.h"

namespace gpugmres {
namespace {

using testing::DemoLike;
using testing::Matrix;
using testing::RelativeResidual;
using testing::Vector;

std::vector<double> Gaussian(int count, std::mt19937_64& gen) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> v(static_cast<std::size_t>(count));
  for (double& d : v) d = normal(gen);
  return v;
}

// A with its singular values replaced: A = U * diag(s) * V^T, where U, V come from the SVD of a
// random matrix and s is the random matrix's own spectrum, edited by `edit`.
template <typename Edit>
std::vector<double> WithSpectrum(int n, std::mt19937_64& gen, Edit edit) {
  std::vector<double> a = Gaussian(n * n, gen), s(n), u(n * n), vt(n * n), superb(n);
  if (LAPACKE_dgesvd(LAPACK_COL_MAJOR, 'A', 'A', n, n, a.data(), n, s.data(), u.data(), n, vt.data(), n,
                     superb.data()) != 0) {
    ADD_FAILURE() << "dgesvd failed";
    return std::vector<double>(n * n, 0.0);
  }
  edit(s);
  std::vector<double> out(n * n, 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      long double sum = 0;
      for (int k = 0; k < n; ++k) sum += static_cast<long double>(u[i + k * n]) * s[k] * vt[k + j * n];
      out[i + j * n] = static_cast<double>(sum);
    }
  return out;
}

// How far a residual computed in double may lie from the truth: the rounding of b - A*x grows
// with ||A||*||x||, which is huge when x drifts along a near null vector.
double ResidualRounding(const TMtx& A, const TVec& b, const std::vector<double>& x) {
  long double aa = 0, xx = 0, bb = 0;
  for (double v : A.Values) aa += static_cast<long double>(v) * v;
  for (int i = 0; i < b.Count; ++i) {
    xx += static_cast<long double>(x[i]) * x[i];
    bb += static_cast<long double>(b.Values[i]) * b.Values[i];
  }
  return static_cast<double>(8 * b.Count * 0x1p-52L * (std::sqrt(aa * xx) + std::sqrt(bb)) / std::sqrt(bb));
}

struct Family {
  const char* name;
  std::vector<double> (*make)(int n, std::mt19937_64& gen);
};

const Family kFamilies[] = {
    {"RepeatedColumn",
     [](int n, std::mt19937_64& gen) {
       std::vector<double> a = Gaussian(n * n, gen);
       for (int i = 0; i < n; ++i) a[i + (n - 1) * n] = a[i];  // the last column repeats the first
       return a;
     }},
    {"RankDeficient",
     [](int n, std::mt19937_64& gen) {
       return WithSpectrum(n, gen, [](std::vector<double>& s) { s.back() = 0.0; });
     }},
    {"NearlySingular",
     [](int n, std::mt19937_64& gen) {
       return WithSpectrum(n, gen, [](std::vector<double>& s) { s.back() = 1e-12 * s.front(); });
     }},
    {"BadlyScaled",
     [](int n, std::mt19937_64& gen) {
       std::vector<double> a = Gaussian(n * n, gen);
       for (int j = 0; j < n; ++j) {
         const double scale = std::pow(10.0, n > 1 ? -6.0 + 12.0 * j / (n - 1) : 0.0);
         for (int i = 0; i < n; ++i) a[i + j * n] *= scale;
       }
       return a;
     }},
};

constexpr std::uint64_t kDemoSolutionsHash = 0x590b65e180a644eeull;

class ConvergedMeansConverged : public ::testing::TestWithParam<Family> {};

// Over every order and seed, a 0 is a true residual below Tol, the report agrees with the
// residual computed here, and a 1 is a true residual at or above Tol.
TEST_P(ConvergedMeansConverged, ReturnValueTellsTheTruth) {
  const Family& family = GetParam();
  int zeros = 0, ones = 0, errors = 0, refusals = 0;
  for (int n : {2, 3, 5, 8, 13, 25}) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      std::mt19937_64 gen(seed * 1000 + n);
      const TMtx A = Matrix(n, n, family.make(n, gen));
      const TVec b = Vector(Gaussian(n, gen));
      TVec x;
      x.SetSize(n);
      GmresReport report;
      const std::string where = std::string(family.name) + " n=" + std::to_string(n) + " seed=" + std::to_string(seed);
      int result = -1;
      try {
        result = Gmres(A, b, x, &report);
      } catch (const FloatingPointError&) {
        ++errors;  // a singular triangle is refused as an error, not as a result
        continue;
      }
      const double truth = RelativeResidual(A, b, x.Values);
      if (result == 0) {
        ++zeros;
        EXPECT_LT(truth, Tol) << where;
      } else {
        ++ones;
        EXPECT_GE(truth, Tol) << where;
      }
      EXPECT_EQ(report.converged, result == 0) << where;
      EXPECT_NEAR(report.trueResidual, truth, 1e-6 * truth + ResidualRounding(A, b, x.Values)) << where;
      refusals += report.refused;
    }
  }
  EXPECT_EQ(hostdev::LiveBytes(), 0u);
  RecordProperty("zeros", zeros);
  RecordProperty("ones", ones);
  RecordProperty("errors", errors);
  RecordProperty("refusals", refusals);
  std::printf("%s: %d converged, %d not, %d errors, %d claims refused\n", family.name, zeros, ones, errors, refusals);
}

INSTANTIATE_TEST_SUITE_P(Families, ConvergedMeansConverged, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

// The first nearly singular system of order n (its smallest singular value `ratio` times the
// largest), over seeds 1 to 40, whose solve ends as `wanted` says; none when no seed does.
struct Solved {
  TMtx A;
  TVec b, x;
  GmresReport report;
  int result = -1;
};
template <typename Wanted>
std::optional<Solved> FirstNearlySingular(int n, double ratio, Wanted wanted, double tolerance = Tol) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    std::mt19937_64 gen(seed);
    Solved s;
    s.A = Matrix(n, n, WithSpectrum(n, gen, [ratio](std::vector<double>& sv) { sv.back() = ratio * sv.front(); }));
    s.b = Vector(Gaussian(n, gen));
    s.x.SetSize(n);
    try {
      GmresSettings settings;
      settings.tolerance = tolerance;
      s.result = Gmres(s.A, s.b, s.x, &s.report, settings);
    } catch (const FloatingPointError&) {
      continue;
    }
    if (wanted(s)) return s;
  }
  return std::nullopt;
}

// A nearly singular system whose first claim is refused goes on from the residual the check
// computed; its later residual meets Tol only within its own rounding, so the solve ends
// uncertified, and the bound it reports does bound the computed residual's error.
TEST(ConvergenceCheck, RefusedClaimThenTheCertificate) {
  const auto s = FirstNearlySingular(
      6, 1e-9, [](const Solved& s) { return s.report.refused > 0 && s.report.stop == GmresStop::Uncertified; });
  ASSERT_TRUE(s) << "no seed gave a refused claim followed by an uncertified residual";
  EXPECT_EQ(s->result, 1);
  EXPECT_FALSE(s->report.converged);
  EXPECT_GE(s->report.cycles, 2);
  EXPECT_LT(s->report.trueResidual, Tol);
  EXPECT_GE(s->report.trueResidual + s->report.residualBound, Tol);
  EXPECT_LE(std::fabs(s->report.trueResidual - RelativeResidual(s->A, s->b, s->x.Values)), s->report.residualBound);
  // each refusal computes the true residual once and the next cycle reuses it, as the first
  // cycle starts from r = b (x = 0) without a product
  EXPECT_EQ(s->report.products, s->report.steps + (s->report.cycles - 1) + 1);
}

// A singular system that runs out of cycles ends with 1 and a report that says so honestly.
TEST(ConvergenceCheck, RunsOutWithAnHonestReport) {
  const auto s = FirstNearlySingular(8, 1e-12, [](const Solved& s) { return s.result == 1 && s.report.refused > 0; });
  ASSERT_TRUE(s) << "no seed gave a refused claim and a run that ran out";
  EXPECT_FALSE(s->report.converged);
  EXPECT_EQ(s->report.cycles, MaxCycles);
  const double truth = RelativeResidual(s->A, s->b, s->x.Values);
  EXPECT_GE(truth, Tol);
  EXPECT_NEAR(s->report.trueResidual, truth, 1e-6 * truth + ResidualRounding(s->A, s->b, s->x.Values));
  EXPECT_LT(s->report.estimates.back(), s->report.trueResidual) << "the estimate claimed more than the truth";
}

// The window's systems converge with estimate and truth in agreement: the solution is the same,
// bit for bit, as a solve that trusted the estimate, and one product checks the claim.
TEST(ConvergenceCheck, DemoSystemsAreUnchanged) {
  // FNV-1a over the bits of x for DemoLike(10, seed), seeds 1..50, taken before the check existed.
  std::uint64_t hash = 1469598103934665603ull;
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    auto [A, b] = DemoLike(10, seed);
    TVec x;
    x.SetSize(10);
    GmresReport report;
    ASSERT_EQ(Gmres(A, b, x, &report), 0);
    EXPECT_EQ(report.refused, 0);
    EXPECT_LT(report.residualBound, 1e-6 * Tol) << "the rounding bound of a well-conditioned system";
    EXPECT_EQ(report.products, report.steps + (report.cycles - 1) + 1);
    for (double v : x.Values) {
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      for (int k = 0; k < 8; ++k) {
        hash ^= (bits >> (8 * k)) & 0xff;
        hash *= 1099511628211ull;
      }
    }
  }
  EXPECT_EQ(hash, kDemoSolutionsHash);
}

// A badly scaled system: a perturbed identity with its rows scaled over 16 orders (condition near
// 10^17, ||x|| near 10^8). Its computed residual meets a loose tolerance, but the rounding of
// b - A*x alone is larger than the tolerance: no claim can be certified and the solve says so.
TEST(CertifiedConvergence, RoundingAboveTheToleranceIsRefused) {
  const int n = 400;
  std::mt19937_64 gen(7);
  std::vector<double> a = Gaussian(n * n, gen);
  for (double& v : a) v *= 1e-3;
  for (int i = 0; i < n; ++i) a[i + i * n] += 1.0;
  for (int i = 0; i < n; ++i) {
    const double d = std::pow(10.0, -8.0 + 16.0 * i / (n - 1));
    for (int j = 0; j < n; ++j) a[i + j * n] *= d;
  }
  const TMtx A = Matrix(n, n, a);
  const TVec b = Vector(Gaussian(n, gen));
  TVec x;
  x.SetSize(n);
  GmresReport report;
  GmresSettings settings;
  settings.tolerance = 3e-3;
  EXPECT_EQ(Gmres(A, b, x, &report, settings), 1);
  EXPECT_EQ(report.stop, GmresStop::Uncertified);
  EXPECT_FALSE(report.converged);
  EXPECT_LT(report.trueResidual, settings.tolerance) << "the computed residual itself meets the tolerance";
  EXPECT_GE(report.residualBound, 0.5 * settings.tolerance);
  EXPECT_NE(report.reason.find("below what double precision can certify"), std::string::npos) << report.reason;
  for (double v : x.Values) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(hostdev::LiveBytes(), 0u);
}

// A system scaled by a power of two, A by 2^scaleA and b by 2^scaleB, solved from x0 (scaled to
// match: by 2^(scaleB - scaleA)) in dense or CSR storage (every entry stored, so that both bound
// the rounding alike). The scaling changes no rounding, so the verdict must not change either.
struct ScaledSolve {
  GmresStop stop = GmresStop::Converged;
  int result = -1;
  double bound = 0.0;
  std::vector<double> x;
};
ScaledSolve SolveScaled(int n, std::vector<double> a, std::vector<double> b, std::vector<double> x,
                        int scaleA, int scaleB, bool csr, double tolerance) {
  for (double& v : a) v = std::ldexp(v, scaleA);
  for (double& v : b) v = std::ldexp(v, scaleB);
  for (double& v : x) v = std::ldexp(v, scaleB - scaleA);
  GmresSettings settings;
  settings.tolerance = tolerance;
  GmresReport report;
  ScaledSolve out;
  if (csr) {
    std::vector<std::int64_t> rowPtr, colInd;
    std::vector<double> values;
    for (int i = 0; i < n; ++i) {
      rowPtr.push_back(static_cast<std::int64_t>(values.size()));
      for (int j = 0; j < n; ++j) {
        colInd.push_back(j);
        values.push_back(a[static_cast<std::size_t>(i + j * n)]);
      }
    }
    rowPtr.push_back(static_cast<std::int64_t>(values.size()));
    CsrOperator op(CsrView{n, n, static_cast<std::int64_t>(values.size()), nullptr, rowPtr.data(), nullptr,
                           colInd.data(), values.data()});
    out.result = Gmres(op, b.data(), x.data(), settings, &report);
  } else {
    out.result = Gmres(MatrixView{a.data(), n, n, n}, b.data(), x.data(), settings, &report);
  }
  out.stop = report.stop;
  out.bound = report.residualBound;
  for (double& v : x) v = std::ldexp(v, scaleA - scaleB);
  out.x = x;
  return out;
}

// Certification at every scale: norms whose squares leave the double range (A or b near 2^+-600)
// are still computed, scaled, so a claim the unscaled system cannot certify is not certified
// there either, and a bound that cannot be computed would never certify.
TEST(CertifiedConvergence, TheVerdictDoesNotDependOnAPowerOfTwoScaling) {
  struct System {
    const char* name;
    int n;
    std::vector<double> a, b, x0;
    double tolerance;
  };
  std::vector<System> systems;
  // 2 x 2, x0 the exact solution: its computed residual is exactly 0, but ||A||*||x0|| is 2^40
  // times ||b||, so the rounding bound (about 1e-3) is above the tolerance.
  systems.push_back({"2x2 exact x0", 2, {1.0, 1.0, 1.0, 1.0 + 0x1p-40}, {0.0, -1.0}, {0x1p40, -0x1p40}, 1e-6});
  // 6 x 6 nearly rank one, A = u*v^T + 1e-9*N, b = 1e-6*N': its residual meets 1e-6 only within
  // its own rounding (the first seed whose unscaled solve ends uncertified).
  for (std::uint64_t seed = 1; seed <= 40 && systems.size() < 2; ++seed) {
    std::mt19937_64 gen(seed);
    const int n = 6;
    const std::vector<double> u = Gaussian(n, gen), v = Gaussian(n, gen), noise = Gaussian(n * n, gen);
    std::vector<double> a(n * n), b = Gaussian(n, gen);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) a[i + j * n] = u[i] * v[j] + 1e-9 * noise[i + j * n];
    for (double& e : b) e *= 1e-6;
    if (SolveScaled(n, a, b, std::vector<double>(n, 0.0), 0, 0, false, 1e-6).stop == GmresStop::Uncertified) {
      systems.push_back({"6x6 nearly rank one", n, a, b, std::vector<double>(n, 0.0), 1e-6});
    }
  }
  ASSERT_EQ(systems.size(), 2u) << "no seed gave an uncertified 6x6 system";

  for (const System& s : systems) {
    for (const bool csr : {false, true}) {
      const ScaledSolve plain = SolveScaled(s.n, s.a, s.b, s.x0, 0, 0, csr, s.tolerance);
      EXPECT_EQ(plain.stop, GmresStop::Uncertified) << s.name;
      for (const int scale : {520, -520, 600, -600}) {
        for (const bool ofA : {true, false}) {
          SCOPED_TRACE(std::string(s.name) + (csr ? ", CSR" : ", dense") + (ofA ? ", A" : ", b") + " by 2^" +
                       std::to_string(scale));
          const ScaledSolve scaled =
              SolveScaled(s.n, s.a, s.b, s.x0, ofA ? scale : 0, ofA ? 0 : scale, csr, s.tolerance);
          EXPECT_EQ(scaled.stop, plain.stop);
          EXPECT_EQ(scaled.result, 1);
          EXPECT_TRUE(std::isfinite(scaled.bound)) << scaled.bound;
          EXPECT_NEAR(scaled.bound, plain.bound, 1e-12 * plain.bound);
          EXPECT_EQ(scaled.x, plain.x) << "the scaling changed the rounding";
        }
      }
    }
  }
}

}  // namespace
}  // namespace gpugmres
