// gmres-solve, run as a user runs it: files in, x and the report out, and the exit code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "io/matrix_io.h"
#include "run_program.h"
#include "scratch_dir.h"

namespace gpugmres {
namespace {

namespace fs = std::filesystem;
using testing_support::RunProgram;
using testing_support::SplitLines;

const std::string kSolve = GMRES_SOLVE_PATH;

class SolveTool : public testing_support::ScratchDir {
 protected:
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // -Δu + β(u_x + u_y) on a k x k interior grid by central differences, as a coordinate file:
  // the five-point stencil scaled by h², convection ±βh/2 on the neighbours.
  std::string ConvectionDiffusion(const std::string& name, int k, double peclet) const {
    const double c = peclet;  // βh/2: the cell Péclet number
    std::ostringstream body;
    int entries = 0;
    auto at = [k](int i, int j) { return i * k + j + 1; };
    for (int i = 0; i < k; ++i) {
      for (int j = 0; j < k; ++j) {
        const int row = at(i, j);
        body << row << ' ' << row << " 4\n";
        ++entries;
        const struct {
          int di, dj;
          double v;
        } nb[] = {{-1, 0, -1 - c}, {1, 0, -1 + c}, {0, -1, -1 - c}, {0, 1, -1 + c}};
        for (const auto& n : nb) {
          const int ii = i + n.di, jj = j + n.dj;
          if (ii < 0 || ii >= k || jj < 0 || jj >= k) continue;
          body << row << ' ' << at(ii, jj) << ' ' << n.v << '\n';
          ++entries;
        }
      }
    }
    return Write(name, "%%MatrixMarket matrix coordinate real general\n% convection-diffusion\n" +
                           std::to_string(k * k) + " " + std::to_string(k * k) + " " + std::to_string(entries) + "\n" +
                           body.str());
  }
};

double JsonNumber(const std::string& json, const std::string& key) {
  const std::regex re("\"" + key + "\": (-?[0-9.eE+-]+|true|false|null)");
  std::smatch m;
  if (!std::regex_search(json, m, re)) {
    ADD_FAILURE() << "no " << key << " in the report";
    return std::nan("");
  }
  if (m[1] == "true") return 1;
  if (m[1] == "false") return 0;
  if (m[1] == "null") return std::nan("");
  return std::stod(m[1]);
}

TEST_F(SolveTool, SolvesAConvectionDiffusionFileWithTheKnownSolution) {
  const std::string A = ConvectionDiffusion("A.mtx", 12, 0.5);
  for (const char* ortho : {"mgs", "cgs2"}) {
    const auto r = RunProgram(kSolve, {A, "-o", Path("x.npy"), "--report", Path("r.json"), "--history",
                                       Path("h.csv"), "--ortho", ortho, "--device", "host"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("converged after"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << "no progress line when standard error is not a terminal";
    const std::vector<double> x = io::ReadVector(Path("x.npy"));
    ASSERT_EQ(x.size(), 144u);
    for (double v : x) EXPECT_NEAR(v, 1.0, 1e-5);

    const std::string json = Read("r.json");
    EXPECT_EQ(JsonNumber(json, "n"), 144);
    EXPECT_NE(json.find("\"scalar\": \"real\""), std::string::npos);
    EXPECT_NE(r.out.find("A.mtx: real, order 144"), std::string::npos) << r.out;
    EXPECT_EQ(JsonNumber(json, "entries_read"), 144 * 5 - 4 * 12);
    EXPECT_EQ(JsonNumber(json, "converged"), 1);
    EXPECT_EQ(JsonNumber(json, "exit_code"), 0);
    EXPECT_LT(JsonNumber(json, "true_residual"), 1e-7);
    EXPECT_LT(JsonNumber(json, "error_inf"), 1e-5);
    EXPECT_EQ(JsonNumber(json, "claims_refused"), 0);
    EXPECT_GT(JsonNumber(json, "launches"), 0);
    EXPECT_NE(json.find(std::string("\"ortho\": \"") + ortho + "\""), std::string::npos);
    const double steps = JsonNumber(json, "steps");

    const std::vector<std::string> history = SplitLines(Read("h.csv"));
    ASSERT_EQ(history.size(), static_cast<std::size_t>(steps) + 2);  // header, start, one per step
    EXPECT_EQ(history[0], "step,cycle,estimate,true_residual");
    EXPECT_NE(history.back().back(), ',') << "the last step carries the true residual";
  }
}

// The multigrid report: the hierarchy, one cycle's device budget, and the cycles' share of the
// solve's budget, which must agree with what the solve counted (every dependency level of an amg
// solve is a smoother's); null for another preconditioner.
TEST_F(SolveTool, ReportsTheMultigridCycleAgainstTheSolvesBudget) {
  const std::string A = ConvectionDiffusion("cd.mtx", 40, 0.5);
  for (const std::string precond : {"amg", "ilu0"}) {
    SCOPED_TRACE(precond);
    const auto r = RunProgram(kSolve, {A, "-o", Path("x.npy"), "--report", Path("r.json"), "--precond", precond,
                                       "--device", "host"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string json = Read("r.json");
    const std::string budget = json.substr(json.find("\"budget\""));
    if (precond != "amg") {
      EXPECT_NE(json.find("\"amg\": null"), std::string::npos) << json;
      EXPECT_EQ(r.out.find("gmres-solve: amg:"), std::string::npos) << r.out;
      continue;
    }
    const std::size_t at = json.find("\"amg\": {\"levels\": [{\"rows\": 1600, ");
    ASSERT_NE(at, std::string::npos) << json;
    const std::string amg = json.substr(at);
    EXPECT_GE(JsonNumber(amg, "operator_complexity"), 1.0);
    const std::string cycle = amg.substr(amg.find("], \"launches\""));
    const double applications = JsonNumber(json, "applications");
    ASSERT_GT(applications, 0);
    const double levels = JsonNumber(cycle, "dependency_levels");
    EXPECT_GT(levels, 0);
    EXPECT_EQ(applications * levels, JsonNumber(budget, "dependency_levels"));
    EXPECT_GT(JsonNumber(cycle, "bytes_down"), 0) << "the coarsest level is solved on the host";
    EXPECT_LE(applications * JsonNumber(cycle, "bytes_down"), JsonNumber(budget, "bytes_down"));
    const double share = JsonNumber(cycle, "launches") * applications / JsonNumber(budget, "launches");
    EXPECT_GT(share, 0.0);
    EXPECT_LT(share, 1.0);
    EXPECT_NEAR(JsonNumber(amg.substr(amg.find("\"share_of_solve\"")), "launches"), share, 1e-12);
    EXPECT_NE(r.out.find("gmres-solve: amg: one cycle: "), std::string::npos) << r.out;
  }
  // the options reach the hierarchy: two levels at most, each smoothed by two l1-Jacobi sweeps
  // (no dependency levels)
  const auto r = RunProgram(kSolve, {A, "-o", Path("x.npy"), "--report", Path("r.json"), "--precond", "amg",
                                     "--amg-levels", "2", "--amg-smoother", "l1-jacobi", "--amg-sweeps", "2",
                                     "--device", "host"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string json = Read("r.json");
  const std::size_t from = json.find("\"amg\": {\"levels\": [");
  ASSERT_NE(from, std::string::npos) << json;
  const std::string levels = json.substr(from, json.find(']', from) - from);
  int count = 0;
  for (std::size_t p = levels.find("\"rows\""); p != std::string::npos; p = levels.find("\"rows\"", p + 1)) ++count;
  EXPECT_EQ(count, 2) << levels;
  EXPECT_EQ(JsonNumber(json.substr(json.find("\"budget\"")), "dependency_levels"), 0);
}

TEST_F(SolveTool, NpyInAndMatrixMarketOutWithAGivenRightHandSide) {
  // A Fortran-ordered float32 matrix would lose digits; a float64 one and b = A*(1..n).
  const int n = 6;
  std::vector<double> a(n * n), b(n, 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) a[i + j * n] = i == j ? 10.0 : 1.0 / (1 + i + 2 * j);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) b[i] += a[i + j * n] * (j + 1);
  io::WriteMatrix(Path("A.npy"), a.data(), n, n);
  io::WriteVector(Path("b.npy"), b.data(), n);
  const auto r = RunProgram(kSolve, {Path("A.npy"), "-b", Path("b.npy"), "-o", Path("x.mtx"), "--device", "host",
                                     "--restart", "3", "--report", "-"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(JsonNumber(r.out, "n"), n) << "the JSON report goes to standard output";
  EXPECT_NE(r.err.find("converged"), std::string::npos) << "and the summary to standard error";
  EXPECT_TRUE(std::isnan(JsonNumber(r.out, "error_inf"))) << "no exact solution is known for a given b";
  const std::vector<double> x = io::ReadVector(Path("x.mtx"));
  for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], i + 1.0, 1e-6);
}

// A complex system: a hermitian file given by its lower triangle, solved against b = A*z for a
// complex z formed here from the whole matrix (a mirror without the conjugate solves another
// system), in both storages and with each preconditioner that has a complex form; x is written
// complex in the format asked for and read back.
TEST_F(SolveTool, SolvesAHermitianFileAgainstAComplexRightHandSide) {
  using C = io::Complex;
  const int n = 40;
  const C below(-1.0, 0.7);  // A = tridiag(below, 4, conj(below))
  std::ostringstream body;
  for (int i = 1; i <= n; ++i) {
    body << i << ' ' << i << " 4 0\n";
    if (i < n) body << i + 1 << ' ' << i << ' ' << below.real() << ' ' << below.imag() << '\n';
  }
  const std::string A = Write("A.mtx", "%%MatrixMarket matrix coordinate complex hermitian\n" + std::to_string(n) +
                                           " " + std::to_string(n) + " " + std::to_string(2 * n - 1) + "\n" +
                                           body.str());
  std::vector<C> z(n), b(n);
  for (int i = 0; i < n; ++i) z[i] = C(1.0 + i / 8.0, 0.5 - i / 16.0);
  for (int i = 0; i < n; ++i) {
    b[i] = 4.0 * z[i];
    if (i > 0) b[i] += below * z[i - 1];
    if (i + 1 < n) b[i] += std::conj(below) * z[i + 1];
  }
  io::WriteComplexVector(Path("b.npy"), b.data(), n);
  const struct {
    std::vector<std::string> args;
    const char* out;
    const char* used;
  } cases[] = {{{"--storage", "sparse", "--precond", "none"}, "x.npy", "none"},
               {{"--precond", "jacobi", "--ortho", "mgs"}, "x.mtx", "jacobi"},
               {{"--precond", "ilu0"}, "x.npy", "ilu0"},
               {{"--storage", "dense", "--ortho", "cgs2"}, "x.mtx", nullptr}};
  for (const auto& c : cases) {
    std::string options;
    for (const std::string& arg : c.args) options += arg + " ";
    SCOPED_TRACE(options);
    std::vector<std::string> args{A, "-b", Path("b.npy"), "-o", Path(c.out), "--report", Path("r.json"),
                                  "--device", "host"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = RunProgram(kSolve, args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("A.mtx: complex, order 40"), std::string::npos) << r.out;
    const std::string json = Read("r.json");
    EXPECT_NE(json.find("\"scalar\": \"complex\""), std::string::npos);
    if (c.used != nullptr) {
      EXPECT_NE(json.find(std::string("\"used\": \"") + c.used + "\""), std::string::npos);
    }
    EXPECT_LT(JsonNumber(json, "true_residual"), 1e-7);
    const io::MatrixInfo written = io::ReadInfo(Path(c.out));
    EXPECT_TRUE(written.complex());
    EXPECT_EQ(written.format == io::Format::Npy ? written.dtype : written.field,
              written.format == io::Format::Npy ? "<c16" : "complex");
    const std::vector<C> x = io::ReadComplexVector(Path(c.out));
    ASSERT_EQ(x.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_LT(std::abs(x[i] - z[i]), 1e-6) << i;
    fs::remove(Path(c.out));
  }
}

// Mixed scalars: a real A with a complex b, a complex A with a real b, each promoted; and a real
// system solved as complex (a complex start of zeros) gives the real solve's x.
TEST_F(SolveTool, PromotesTheRealPartsOfAComplexSystem) {
  using C = io::Complex;
  const std::string A = ConvectionDiffusion("A.mtx", 6, 0.5);
  const io::CsrBlock a = io::ReadCsr(A);
  const int n = 36;
  std::vector<C> z(n), b(n);
  for (int i = 0; i < n; ++i) z[i] = C(std::cos(i), std::sin(0.5 * i));
  for (int i = 0; i < n; ++i) {
    for (std::int64_t k = a.rowPtr[i]; k < a.rowPtr[i + 1]; ++k) b[i] += a.values[k] * z[a.colInd[k]];
  }
  io::WriteComplexVector(Path("bc.npy"), b.data(), n);
  auto r = RunProgram(kSolve, {A, "-b", Path("bc.npy"), "-o", Path("x.mtx"), "--device", "host"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("A.mtx: complex, order 36"), std::string::npos) << r.out;
  std::vector<C> x = io::ReadComplexVector(Path("x.mtx"));
  ASSERT_EQ(x.size(), z.size());
  for (int i = 0; i < n; ++i) EXPECT_LT(std::abs(x[i] - z[i]), 1e-6) << i;

  // a complex dense A (.npy) with a real b: the true residual, checked here
  const int m = 8;
  std::vector<C> ac(m * m);
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i) ac[i + j * m] = i == j ? C(6.0, 1.0 + i) : C(1.0 / (1 + i + 2 * j), 0.3 * (i - j));
  std::vector<double> br(m);
  for (int i = 0; i < m; ++i) br[i] = 1.0 + i;
  io::WriteComplexMatrix(Path("Ac.npy"), ac.data(), m, m);
  io::WriteVector(Path("br.mtx"), br.data(), m);
  r = RunProgram(kSolve, {Path("Ac.npy"), "-b", Path("br.mtx"), "-o", Path("xc.npy"), "--device", "host"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  x = io::ReadComplexVector(Path("xc.npy"));
  ASSERT_EQ(x.size(), static_cast<std::size_t>(m));
  double residual = 0, norm = 0;
  for (int i = 0; i < m; ++i) {
    C ri = br[i];
    for (int j = 0; j < m; ++j) ri -= ac[i + j * m] * x[j];
    residual += std::norm(ri);
    norm += br[i] * br[i];
  }
  EXPECT_LT(std::sqrt(residual / norm), 1e-7);

  // the real system as complex: the same x, with no imaginary part to speak of
  const std::vector<C> zeros(n);
  io::WriteComplexVector(Path("x0c.npy"), zeros.data(), n);
  r = RunProgram(kSolve, {A, "-o", Path("xr.npy"), "--device", "host"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunProgram(kSolve, {A, "--x0", Path("x0c.npy"), "-o", Path("xz.npy"), "--device", "host"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("max |x - 1|"), std::string::npos) << r.out;
  const std::vector<double> xr = io::ReadVector(Path("xr.npy"));
  const std::vector<C> xz = io::ReadComplexVector(Path("xz.npy"));
  ASSERT_EQ(xz.size(), xr.size());
  for (std::size_t i = 0; i < xr.size(); ++i) {
    EXPECT_NEAR(xz[i].real(), xr[i], 1e-12) << i;
    EXPECT_LE(std::fabs(xz[i].imag()), 1e-14) << i;
  }
}

TEST_F(SolveTool, NotConvergedStillWritesXAndSaysSo) {
  const std::string A = ConvectionDiffusion("A.mtx", 10, 0.9);
  const auto r = RunProgram(kSolve, {A, "-o", Path("x.npy"), "--report", Path("r.json"), "--restart", "2",
                                     "--max-cycles", "1", "--device", "host"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.out.find("NOT converged"), std::string::npos) << r.out;
  EXPECT_EQ(io::ReadVector(Path("x.npy")).size(), 100u);
  const std::string json = Read("r.json");
  EXPECT_EQ(JsonNumber(json, "converged"), 0);
  EXPECT_EQ(JsonNumber(json, "exit_code"), 1);
  EXPECT_GE(JsonNumber(json, "true_residual"), 1e-7);
}

// A system whose rows are scaled over 16 orders: the residual computed in double precision meets
// a loose tolerance, but its own rounding is larger than the tolerance. The tool says it cannot
// certify the claim, exits 1 and still writes x. The tolerance lies well above where GMRES
// stagnates on this system (a relative residual of about 3e-3 with every orthogonalization), so
// that the verdict does not hang on the last bits of the basis.
TEST_F(SolveTool, AnUncertifiableClaimEndsWithOneAndSaysWhy) {
  const int n = 400;
  std::vector<double> a(static_cast<std::size_t>(n) * n), b(n);
  std::uint64_t state = 7;
  auto uniform = [&] {  // a small LCG: the values need only be fixed and spread
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) * 0x1p-53 - 0.5;
  };
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      a[i + static_cast<std::size_t>(j) * n] = (i == j ? 1.0 : 0.0) + 2e-3 * uniform();
    }
  }
  for (int i = 0; i < n; ++i) {
    const double d = std::pow(10.0, -8.0 + 16.0 * i / (n - 1));
    for (int j = 0; j < n; ++j) a[i + static_cast<std::size_t>(j) * n] *= d;
    b[i] = uniform();
  }
  io::WriteMatrix(Path("A.npy"), a.data(), n, n);
  io::WriteVector(Path("b.npy"), b.data(), n);
  const auto r = RunProgram(kSolve, {Path("A.npy"), "-b", Path("b.npy"), "-o", Path("x.npy"), "--tol", "1e-2",
                                     "--report", Path("r.json"), "--device", "host"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("below what double precision can certify"), std::string::npos) << r.out;
  const std::string json = Read("r.json");
  EXPECT_NE(json.find("\"stop\": \"uncertified\""), std::string::npos) << json;
  EXPECT_LT(JsonNumber(json, "true_residual"), 1e-2);
  EXPECT_GE(JsonNumber(json, "residual_bound"), 1.5e-3);
  EXPECT_EQ(io::ReadVector(Path("x.npy")).size(), static_cast<std::size_t>(n));
}

// The same verdict at every scale: a 2 x 2 system started from its exact solution (the computed
// residual is exactly 0, the rounding bound about 1e-3) stays uncertified with A scaled by 2^+-600,
// in either storage, where the squares of ||x|| or of A's rows leave the double range.
TEST_F(SolveTool, AScaledSystemIsNotCertifiedEither) {
  for (const int scale : {600, -600}) {
    for (const char* storage : {"dense", "sparse"}) {
      SCOPED_TRACE(std::string(storage) + ", A by 2^" + std::to_string(scale));
      const double a[] = {std::ldexp(1.0, scale), std::ldexp(1.0, scale), std::ldexp(1.0, scale),
                          std::ldexp(1.0 + 0x1p-40, scale)};
      const double b[] = {0.0, -1.0};
      const double x0[] = {std::ldexp(0x1p40, -scale), std::ldexp(-0x1p40, -scale)};
      io::WriteMatrix(Path("A.npy"), a, 2, 2);
      io::WriteVector(Path("b.npy"), b, 2);
      io::WriteVector(Path("x0.npy"), x0, 2);
      const auto r = RunProgram(kSolve, {Path("A.npy"), "-b", Path("b.npy"), "--x0", Path("x0.npy"), "-o",
                                         Path("x.npy"), "--tol", "1e-6", "--precond", "none", "--storage", storage,
                                         "--report", Path("r.json"), "--device", "host"});
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      const std::string json = Read("r.json");
      EXPECT_NE(json.find("\"stop\": \"uncertified\""), std::string::npos) << json;
      EXPECT_GE(JsonNumber(json, "residual_bound"), 1e-6) << json;
    }
  }
}

TEST_F(SolveTool, QuietPrintsNothing) {
  const std::string A = ConvectionDiffusion("A.mtx", 4, 0.1);
  const auto r = RunProgram(kSolve, {A, "--quiet", "--device", "host"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

struct BadCase {
  const char* name;
  std::vector<std::string> args;  // "@A" is a good matrix file, "@D" the directory
  std::string file;               // when set, the matrix file's text instead
  int exitCode;
  const char* says;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class SolveToolBad : public SolveTool, public ::testing::WithParamInterface<BadCase> {};

// Every bad command line or input file ends with its exit code and a message saying what was
// wrong, and writes nothing.
TEST_P(SolveToolBad, SaysWhatIsWrongAndWritesNothing) {
  const BadCase& c = GetParam();
  const std::string good = ConvectionDiffusion("good.mtx", 3, 0.1);
  Write("b4.mtx", "%%MatrixMarket matrix array real general\n4 1\n1\n2\n3\n4\n");
  std::string bc = "%%MatrixMarket matrix array complex general\n9 1\n";
  for (int i = 0; i < 9; ++i) bc += i == 8 ? "1 inf\n" : "1 -1\n";
  Write("bc.mtx", bc);
  const std::vector<io::Complex> x0c(9, io::Complex(0.0, 1.0));
  io::WriteComplexVector(Path("x0c.npy"), x0c.data(), 9);
  const std::string A = c.file.empty() ? good : Write("A.mtx", c.file);
  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    std::string s = a;
    if (s == "@A") s = A;
    for (std::size_t p; (p = s.find("@D")) != std::string::npos;) s.replace(p, 2, dir_.string());
    args.push_back(s);
  }
  const std::vector<std::string> before = Files();
  const auto r = RunProgram(kSolve, args);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  EXPECT_EQ(Files(), before) << "something was written";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SolveToolBad,
    ::testing::Values(
        BadCase{"NoSuchFile", {"@D/none.mtx", "-o", "@D/x.npy"}, "", 2, "none.mtx"},
        BadCase{"AmgNoLevels", {"@A", "-o", "@D/x.npy", "--precond", "amg", "--amg-levels", "0"}, "", 2,
                "--amg-*: AMG: max levels must be at least 1, not 0"},
        BadCase{"AmgStrengthOne", {"@A", "-o", "@D/x.npy", "--amg-strength", "1"}, "", 2,
                "the strength threshold must be in [0, 1), not 1"},
        BadCase{"AmgSmootherUnknown", {"@A", "-o", "@D/x.npy", "--amg-smoother", "gauss-seidel"}, "", 2,
                "'gauss-seidel' is not one of l1-jacobi, jacobi, ilu0"},
        BadCase{"BadBanner", {"@A", "-o", "@D/x.npy"}, "%%MatrixMarket matrix coordinate real wrong\n2 2 0\n", 2,
                "A.mtx:1"},
        // complex files: the readers' refusals by file and line, and a preconditioner without a
        // complex form refused by name
        BadCase{"ComplexNaN", {"@A", "-o", "@D/x.npy"},
                "%%MatrixMarket matrix coordinate complex general\n2 2 2\n1 1 1 0\n2 2 1 nan\n", 2, "A.mtx:4"},
        BadCase{"HermitianComplexDiagonal", {"@A", "-o", "@D/x.npy"},
                "%%MatrixMarket matrix coordinate complex hermitian\n2 2 2\n1 1 2 0\n2 2 2 1\n", 2, "A.mtx:4"},
        BadCase{"ComplexBWithInf", {"@A", "-b", "@D/bc.mtx", "-o", "@D/x.npy"}, "", 2, "bc.mtx:11"},
        BadCase{"ComplexAmg", {"@A", "-o", "@D/x.npy", "--precond", "amg"},
                "%%MatrixMarket matrix coordinate complex general\n2 2 2\n1 1 1 1\n2 2 1 -1\n", 2,
                "--precond amg: the system is complex"},
        BadCase{"ComplexAmgWithRealA", {"@A", "-b", "@D/x0c.npy", "-o", "@D/x.npy", "--precond", "amg"}, "", 2,
                "--precond amg: the system is complex"},
        BadCase{"NonSquare", {"@A", "-o", "@D/x.npy"}, "%%MatrixMarket matrix array real general\n2 3\n1\n2\n3\n4\n5\n6\n",
                2, "square"},
        BadCase{"IndexOutOfRange", {"@A", "-o", "@D/x.npy"},
                "%%MatrixMarket matrix coordinate real general\n2 2 1\n3 1 1.0\n", 2, "A.mtx:3"},
        BadCase{"Truncated", {"@A", "-o", "@D/x.npy"}, "%%MatrixMarket matrix coordinate real general\n2 2 2\n1 1 1.0\n",
                2, "A.mtx"},
        BadCase{"NaNValue", {"@A", "-o", "@D/x.npy"}, "%%MatrixMarket matrix coordinate real general\n2 2 1\n1 1 nan\n",
                2, "A.mtx:3"},
        BadCase{"WrongLengthB", {"@A", "-b", "@D/b4.mtx", "-o", "@D/x.npy"}, "", 2, "b has 4 values"},
        BadCase{"RestartZero", {"@A", "--restart", "0"}, "", 2, "restart"},
        BadCase{"RestartBeyondN", {"@A", "--restart", "10"}, "", 2, "restart"},
        // echoed in the shortest text that reads back as the same number
        BadCase{"NegativeTolerance", {"@A", "--tol", "-1e-8"}, "", 2, "--tol -1e-08: the tolerance"},
        BadCase{"NaNTolerance", {"@A", "--tol", "nan"}, "", 2, "tolerance"},
        BadCase{"ZeroCycles", {"@A", "--max-cycles", "0"}, "", 2, "cycles"},
        BadCase{"UnknownOrtho", {"@A", "--ortho", "gs"}, "", 2, "--ortho"},
        BadCase{"UnknownDevice", {"@A", "--device", "gpu"}, "", 2, "--device"},
        BadCase{"OutputExtension", {"@A", "-o", "@D/x.txt"}, "", 2, ".npy or .mtx"},
        BadCase{"OutputIsTheInput", {"@A", "-o", "@D/good.mtx"}, "", 2, "input file"},
        BadCase{"OutputDirectoryMissing", {"@A", "-o", "@D/no/x.npy"}, "", 2, "does not exist"},
        BadCase{"UnknownOption", {"@A", "--frobnicate"}, "", 2, "--frobnicate"},
        // no GPU on this machine
        BadCase{"NoCudaDevice", {"@A", "-o", "@D/x.npy", "--device", "cuda"}, "", 3, "CUDA device is not available"},
        // the nilpotent shift: the small triangle of the update is singular, exactly so in modified
        // Gram-Schmidt's arithmetic (the classical variants leave a rounding-sized diagonal entry)
        BadCase{"SingularTriangle", {"@A", "-o", "@D/x.npy", "--device", "host", "--ortho", "mgs"},
                "%%MatrixMarket matrix coordinate real general\n3 3 2\n2 1 1\n3 2 1\n", 3, "floating-point error"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// A header that declares an order of a billion is refused from the header alone: the program
// fails in a small address space, naming the bytes and what would make them fewer.
TEST_F(SolveTool, AHugeHeaderIsRefusedBeforeAnythingIsAllocated) {
  const std::string A = Write("huge.mtx", "%%MatrixMarket matrix coordinate real general\n"
                                          "1000000000 1000000000 1\n1 1 1.0\n");
  const struct {
    const char* storage;
    const char* matrix;  // what A needs, as the message says it
    const char* advice;
  } cases[] = {{"dense", "GiB) dense", "--storage sparse"}, {"sparse", "in CSR", "--restart"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage);
#if defined(__SANITIZE_ADDRESS__)
    const auto r = RunProgram(kSolve, {A, "-o", Path("x.npy"), "--device", "host", "--storage", c.storage});
#else
    // 1 GiB of address space: far less than a billion doubles
    const auto r = RunProgram("/bin/sh", {"-c", "ulimit -v 1048576 && exec \"$0\" \"$@\"", kSolve, A, "-o",
                                          Path("x.npy"), "--device", "host", "--storage", c.storage});
#endif
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("order 1000000000 needs"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.matrix), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("available"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.advice), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("x.npy")));
  }
  // a complex system's values take 16 bytes: A is twice the real one's, and so is the basis
  const std::string Ac = Write("hugec.mtx", "%%MatrixMarket matrix coordinate complex general\n"
                                            "1000000000 1000000000 1\n1 1 1.0 0\n");
  const auto r = RunProgram(kSolve, {Ac, "-o", Path("x.npy"), "--device", "host", "--storage", "dense"});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_NE(r.err.find("(A 1.6e+19 bytes"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("a basis of 1000000001 vectors 1.6e+19 bytes"), std::string::npos) << r.err;
}

// A header that declares more than its small file holds is bad input at its size line, before any
// memory is sized by it: the exit code does not depend on the machine's memory.
TEST_F(SolveTool, AHeaderThatLiesAboutItsDataIsBadInput) {
  std::string npyHeader = "{'descr': '<f8', 'fortran_order': False, 'shape': (100000, 100000), }";
  npyHeader.resize(117, ' ');
  npyHeader += '\n';
  const std::string npy = std::string("\x93NUMPY\x01\x00", 8) + static_cast<char>(npyHeader.size()) + '\0' +
                          npyHeader + std::string(72, '\0');
  const struct {
    const char* name;
    std::string text;
    const char* where;  // as the message names it
  } cases[] = {
      {"c2e9.mtx", "%%MatrixMarket matrix coordinate real general\n3 3 2000000000\n1 1 1\n", "c2e9.mtx:2: "},
      {"c2p31.mtx", "%%MatrixMarket matrix coordinate real general\n3 3 2147483648\n1 1 1\n", "c2p31.mtx:2: "},
      {"c2p63.mtx", "%%MatrixMarket matrix coordinate real general\n3 3 9223372036854775807\n1 1 1\n", "c2p63.mtx:2: "},
      {"array.mtx", "%%MatrixMarket matrix array real general\n100000 100000\n1\n", "array.mtx:2: "},
      {"a.npy", npy, "a.npy:byte 128: "},
  };
  for (const auto& c : cases) {
    for (const char* storage : {"auto", "dense", "sparse"}) {
      const auto r = RunProgram(kSolve, {Write(c.name, c.text), "-o", Path("x.npy"), "--storage", storage});
      EXPECT_EQ(r.exitCode, 2) << c.name << " " << storage << ": " << r.err;
      EXPECT_NE(r.err.find(c.where), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(Path("x.npy")));
    }
  }
}

// A coordinate file stays sparse unless told otherwise, with sparse storage's restart of 30; every
// storage gives x = 1 and says in the report how A was held.
TEST_F(SolveTool, StorageFollowsTheFileOrTheOption) {
  const std::string A = ConvectionDiffusion("A.mtx", 12, 0.5);
  const struct {
    std::vector<std::string> args;
    const char* kind;
    int restart;
  } cases[] = {{{}, "sparse", 30}, {{"--storage", "dense"}, "dense", 144}, {{"--storage", "sparse"}, "sparse", 30},
               {{"--storage", "sparse", "--restart", "144"}, "sparse", 144}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {A, "-o", Path("x.npy"), "--report", Path("r.json"), "--device", "host"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = RunProgram(kSolve, args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string json = Read("r.json");
    SCOPED_TRACE(json);
    EXPECT_NE(json.find(std::string("\"kind\": \"") + c.kind + "\""), std::string::npos);
    EXPECT_EQ(JsonNumber(json, "restart"), c.restart);
    EXPECT_EQ(JsonNumber(json, "stored_entries"), std::string(c.kind) == "dense" ? 144 * 144 : 144 * 5 - 4 * 12);
    EXPECT_NE(r.out.find(std::string("stored ") + c.kind), std::string::npos) << r.out;
    for (double v : io::ReadVector(Path("x.npy"))) EXPECT_NEAR(v, 1.0, 1e-5);
  }
  // an array file stays dense; told to, it is stored sparse
  const std::vector<double> x = io::ReadVector(Path("x.npy"));
  io::WriteMatrix(Path("dense.npy"), std::vector<double>{4, 1, 0, 1, 4, 1, 0, 1, 4}.data(), 3, 3);
  for (const char* storage : {"auto", "sparse"}) {
    const auto r = RunProgram(kSolve, {Path("dense.npy"), "--storage", storage, "--report", "-", "--device", "host"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(JsonNumber(r.out, "stored_entries"), std::string(storage) == "auto" ? 9 : 7) << r.out;
  }
}

// Duplicates summed, a symmetric half mirrored and explicit zeros kept or dropped, as the summary
// and the report say; the solution is the same either way.
TEST_F(SolveTool, SparseFileDetailsAreReported) {
  const std::string A = Write("sym.mtx",
                              "%%MatrixMarket matrix coordinate real symmetric\n"
                              "3 3 6\n1 1 2\n1 1 2\n2 1 -1\n2 2 4\n3 2 0\n3 3 4\n");
  for (const bool drop : {false, true}) {
    std::vector<std::string> args = {A, "--report", Path("r.json"), "-o", Path("x.npy"), "--device", "host"};
    if (drop) args.push_back("--drop-zeros");
    const auto r = RunProgram(kSolve, args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string json = Read("r.json");
    EXPECT_EQ(JsonNumber(json, "stored_entries"), drop ? 5 : 7) << json;
    EXPECT_EQ(JsonNumber(json, "explicit_zeros"), 2) << json;
    EXPECT_EQ(JsonNumber(json, "duplicates_summed"), 1) << json;
    EXPECT_NE(json.find(drop ? "\"zeros\": \"dropped\"" : "\"zeros\": \"kept\""), std::string::npos) << json;
    EXPECT_NE(r.out.find(drop ? "2 explicit zeros dropped" : "2 explicit zeros kept"), std::string::npos) << r.out;
    for (double v : io::ReadVector(Path("x.npy"))) EXPECT_NEAR(v, 1.0, 1e-6);
  }
}

// The preconditioner: what was asked, what auto chose and why it fell back, in the summary and
// the report; the solution meets the tolerance either way.
TEST_F(SolveTool, PreconditionerChoiceAndFallback) {
  const std::string cd = ConvectionDiffusion("cd.mtx", 12, 0.5);
  // a zero pivot at row 1 (1 - 1*1) while the diagonal is all ones
  const std::string pivot = Write("pivot.mtx", "%%MatrixMarket matrix coordinate real general\n3 3 7\n"
                                               "1 1 1\n1 2 1\n2 1 1\n2 2 1\n2 3 1\n3 2 1\n3 3 1\n");
  // a zero diagonal: neither ILU(0) nor Jacobi
  const std::string swap = Write("swap.mtx", "%%MatrixMarket matrix coordinate real general\n2 2 2\n1 2 1\n2 1 2\n");
  const struct {
    const char* name;
    std::string file;
    std::vector<std::string> args;
    const char* used;
    bool fellBack;
    const char* says;  // in the summary's preconditioner line
  } cases[] = {
      {"auto sparse", cd, {}, "ilu0", false, "preconditioner: ilu0 (factor of 672 nonzeros"},
      {"none", cd, {"--precond", "none"}, "none", false, "preconditioner: none"},
      {"jacobi", cd, {"--precond", "jacobi"}, "jacobi", false, "preconditioner: jacobi"},
      {"auto dense", cd, {"--storage", "dense"}, "none", false, "preconditioner: none"},
      {"jacobi dense", cd, {"--storage", "dense", "--precond", "jacobi"}, "jacobi", false, "jacobi"},
      {"sweeps", cd, {"--precond", "ilu0", "--ilu-sweeps", "3"}, "ilu0-sweeps", false, "3 Jacobi sweeps"},
      {"zero pivot", pivot, {}, "jacobi", true, "auto fell back: ILU(0): a zero pivot in row 1"},
      {"zero diagonal", swap, {}, "none", true, "Jacobi: the diagonal entry of row 0 is zero"},
  };
  int noneSteps = 0, iluSteps = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {c.file, "--report", Path("r.json"), "--device", "host"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = RunProgram(kSolve, args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    const std::string json = Read("r.json");
    EXPECT_NE(json.find(std::string("\"used\": \"") + c.used + "\""), std::string::npos) << json;
    EXPECT_EQ(json.find("\"fallback\": null") == std::string::npos, c.fellBack) << json;
    EXPECT_LT(JsonNumber(json, "true_residual"), 1e-7);
    if (std::string(c.name) == "none") noneSteps = static_cast<int>(JsonNumber(json, "steps"));
    if (std::string(c.name) == "auto sparse") iluSteps = static_cast<int>(JsonNumber(json, "steps"));
  }
  EXPECT_LT(iluSteps, noneSteps);
  // asked for by name, a preconditioner that cannot be built is bad input, naming the row
  for (const auto& [file, precond, says] : {std::tuple{pivot, "ilu0", "zero pivot in row 1"},
                                            std::tuple{swap, "jacobi", "row 0"},
                                            std::tuple{cd, "ilu0 --storage dense", "needs sparse storage"}}) {
    std::vector<std::string> args = {file, "-o", Path("x.npy"), "--device", "host", "--precond"};
    std::istringstream words(precond);
    for (std::string w; words >> w;) args.push_back(w);
    const auto r = RunProgram(kSolve, args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("x.npy")));
  }
}

// auto never takes a choice that would amplify rounding past what ILU(0)'s pivots are held to,
// and never ends worse than it started while another choice converges: a tiny diagonal gives
// none (Jacobi would overflow), and an ILU(0) under which the true residual grows over a cycle
// (convection-dominated, cell Péclet 20) gives way to Jacobi at the next restart.
TEST_F(SolveTool, AutoFallsBackAndSwitches) {
  const std::string tiny = Write("tiny.mtx", "%%MatrixMarket matrix coordinate real general\n3 3 7\n"
                                             "1 1 1e-300\n1 2 1e300\n2 1 1e300\n2 2 1\n2 3 1\n3 2 1\n3 3 1\n");
  const std::string cd = ConvectionDiffusion("cd40.mtx", 40, 20);
  const struct {
    const char* name;
    std::string file;
    const char* used;
    const char* says;    // in the summary's preconditioner line
    const char* switch_; // in the report's switches ("" for none)
  } cases[] = {
      {"tiny diagonal", tiny, "none", "then Jacobi: a tiny diagonal entry (1e-300", ""},
      // (the cycle depends on where the steps under ILU(0) are lost to rounding: its A*M^-1 is
      // numerically singular, and each cycle ends at its first singular step)
      {"growing residual", cd, "ilu0", "auto switched from ilu0 to jacobi at cycle ",
       "\"from\": \"ilu0\", \"to\": \"jacobi\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = RunProgram(kSolve, {c.file, "--report", Path("r.json"), "--device", "host"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    const std::string json = Read("r.json");
    EXPECT_NE(json.find(std::string("\"used\": \"") + c.used + "\""), std::string::npos) << json;
    EXPECT_LT(JsonNumber(json, "true_residual"), 1e-7);
    if (*c.switch_ != 0) {
      EXPECT_NE(json.find(c.switch_), std::string::npos) << json;
    } else {
      EXPECT_NE(json.find("\"switches\": []"), std::string::npos) << json;
    }
  }
  // asked for by name, ILU(0) is kept to the end: it does not converge there
  EXPECT_EQ(RunProgram(kSolve, {cd, "--device", "host", "--precond", "ilu0"}).exitCode, 1);
}

// --- The outputs under faults: all or nothing, and nothing left behind ---

const std::string kSolveFaults = GMRES_SOLVE_FAULTS_PATH;

// A directory holding a system and the outputs of an earlier run, which no failed run may touch.
class SolveOutputs : public SolveTool {
 protected:
  void SetUp() override {
    SolveTool::SetUp();
    A_ = ConvectionDiffusion("A.mtx", 12, 0.5);  // n = 144: x.npy is 1280 bytes
    Write("x.npy", "old x");
    Write("h.csv", "old history");
    Write("r.json", "old report");
  }
  // Every entry of the directory with its content (a link: its target), temporaries included.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      all[name] = e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string()
                  : e.is_directory() ? std::string("(directory)")
                                     : Read(name);
    }
    return all;
  }
  std::vector<std::string> Outputs() const {
    return {A_, "-o", Path("x.npy"), "--history", Path("h.csv"), "--report", Path("r.json"), "--device", "host"};
  }
  // Runs `script` (sh, with $1 a fresh mount point and the program's path and arguments after it)
  // in a private mount namespace, or returns false when this machine does not allow one.
  static bool PrivateMountsWork() {
    static const bool works =
        RunProgram("/usr/bin/unshare", {"-rm", "sh", "-c", "mount -t tmpfs -o size=64k none /mnt"}).exitCode == 0;
    return works;
  }

  std::string A_;
};

// Two names for one file, or an output over an input, are refused before anything is read,
// naming both options; the directory stays as it was.
TEST_F(SolveOutputs, CollisionsAreRefusedBeforeAnyWork) {
  fs::create_symlink("x.npy", dir_ / "link.npy");
  fs::create_hard_link(dir_ / "x.npy", dir_ / "hard.npy");
  fs::create_symlink("A.mtx", dir_ / "alink.mtx");
  fs::create_directory(dir_ / "sub");
  std::string b = "%%MatrixMarket matrix array real general\n144 1\n";
  for (int i = 0; i < 144; ++i) b += "1\n";
  Write("b.mtx", b);
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* first;  // the two options the message names
    const char* second;
  } cases[] = {
      {"same name", {"-o", "x.npy", "--report", "x.npy"}, "-o ", "--report "},
      {"a new file by two names", {"-o", "new.npy", "--history", "sub/../new.npy"}, "-o ", "--history "},
      {"a symbolic link", {"-o", "x.npy", "--history", "link.npy"}, "-o ", "--history "},
      {"a hard link", {"--report", "hard.npy", "-o", "x.npy"}, "-o ", "--report "},
      {"the plot over x", {"-o", "x.npy", "--plot", "./x.npy"}, "-o ", "--plot "},
      {"the matrix", {"--report", "A.mtx"}, "--report ", "(the matrix file)"},
      {"a link to the matrix", {"--history", "alink.mtx"}, "--history ", "is the input file"},
      {"b", {"-b", "b.mtx", "-o", "b.mtx"}, "-o ", "(the -b file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {A_, "--device", "host"};
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      args.push_back(i % 2 == 1 ? Path(c.args[i]) : c.args[i]);
    }
    const auto before = Snapshot();
    const auto r = RunProgram(kSolve, args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.first), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "refused before the matrix was read";
    EXPECT_EQ(Snapshot(), before);
  }
}

// A directory that cannot be written in is found before the matrix is read.
TEST_F(SolveOutputs, AnUnwritableDirectoryIsRefusedBeforeAnyWork) {
  const std::string ro = Path("ro");
  fs::create_directory(ro);
  testing_support::RunResult r;
  if (geteuid() != 0) {
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    r = RunProgram(kSolve, {A_, "-o", ro + "/x.npy", "--device", "host"});
    fs::permissions(ro, fs::perms::owner_all);
  } else {
    // root writes anywhere on a writable file system: a read-only mount it is
    if (!PrivateMountsWork()) GTEST_SKIP() << "no private mount namespace here (unshare -rm) to mount read-only";
    r = RunProgram("/usr/bin/unshare", {"-rm", "sh", "-c", "mount -t tmpfs -o ro none \"$0\" && exec \"$@\"", ro,
                                        kSolve, A_, "-o", ro + "/x.npy", "--device", "host"});
  }
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("-o " + ro + "/x.npy: cannot write in the directory " + ro), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "") << "refused before the matrix was read";
  EXPECT_TRUE(fs::is_empty(ro));
}

// A write that fails at any output (x, the history, or the report after both were complete)
// replaces nothing and leaves no temporary: through the writers' test seam, then on a real full
// file system (a 64 KiB tmpfs with room for x but not for the report).
TEST_F(SolveOutputs, AFailedWriteReplacesNothing) {
  for (const auto& [n, file] : {std::pair{1, "x.npy"}, std::pair{2, "h.csv"}, std::pair{3, "r.json"}}) {
    SCOPED_TRACE(file);
    const auto before = Snapshot();
    const auto r = RunProgram(kSolveFaults, Outputs(), {}, {"GG_WRITE_FAULT=" + std::to_string(n) + ":enospc"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(Path(file) + ": cannot write: No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(), before);
  }
  // past the last write, the same run writes everything
  const auto r = RunProgram(kSolveFaults, Outputs(), {}, {"GG_WRITE_FAULT=4:enospc"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(io::ReadVector(Path("x.npy")).size(), 144u);
  EXPECT_NE(Read("r.json").find("\"n\": 144"), std::string::npos);

  if (!PrivateMountsWork()) GTEST_SKIP() << "no private mount namespace here (unshare -rm) for a small tmpfs";
  const std::string full = Path("full");
  fs::create_directory(full);
  // 16 pages: the old x and report take one each, the filler 13, x's temporary the last one
  const auto t = RunProgram(
      "/usr/bin/unshare",
      {"-rm", "sh", "-c",
       "mount -t tmpfs -o size=64k none \"$0\" && cd \"$0\" && printf 'old x' > x.npy && printf 'old report' > r.json"
       " && head -c 53248 /dev/zero > filler || exit 99; \"$@\" >/dev/null; echo \"exit $?\"; ls -A; cat x.npy r.json",
       full, kSolve, A_, "-o", "x.npy", "--report", "r.json", "--device", "host"});
  ASSERT_EQ(t.exitCode, 0) << t.err;
  EXPECT_EQ(t.out, "exit 2\nfiller\nr.json\nx.npy\nold xold report");
  EXPECT_NE(t.err.find("r.json: cannot write: No space left on device"), std::string::npos) << t.err;
}

// A write beyond `ulimit -f` is an ordinary write error (no SIGXFSZ death), with nothing left.
TEST_F(SolveOutputs, TheFileSizeLimitIsAWriteError) {
  const auto before = Snapshot();
  std::vector<std::string> args = {"-c", "ulimit -f 1 && exec \"$0\" \"$@\"", kSolve};
  for (const std::string& a : Outputs()) args.push_back(a);
  const auto r = RunProgram("/bin/sh", args);
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find(Path("x.npy") + ": cannot write: File too large"), std::string::npos) << r.err;
  EXPECT_EQ(Snapshot(), before);
}

// SIGTERM, SIGINT or SIGHUP in the middle of the report's write, after x and the history are
// complete temporaries: every temporary is removed, and the program dies of the signal, so that
// its shell sees 128 + the signal.
TEST_F(SolveOutputs, ASignalDuringTheWritesLeavesNoTemporary) {
  for (const auto& [name, sig] :
       {std::pair{"sigterm", SIGTERM}, std::pair{"sigint", SIGINT}, std::pair{"sighup", SIGHUP}}) {
    SCOPED_TRACE(name);
    const auto before = Snapshot();
    std::vector<std::string> args = {"-c", "\"$0\" \"$@\"; echo \"status $?\"", kSolveFaults};
    for (const std::string& a : Outputs()) args.push_back(a);
    const auto r = RunProgram("/bin/sh", args, {}, {std::string("GG_WRITE_FAULT=3:") + name});
    EXPECT_NE(r.out.find("status " + std::to_string(128 + sig)), std::string::npos) << r.out << r.err;
    EXPECT_EQ(Snapshot(), before);
  }
}

// SIGTERM, SIGINT or SIGHUP while gnuplot draws the plot (a stand-in that writes the image, then
// signals the program): the plot's temporary directory goes with everything in it, as the
// outputs' temporaries do, and the program dies of the signal.
TEST_F(SolveOutputs, ASignalDuringThePlotLeavesNoTemporaryDirectory) {
  fs::create_directory(Path("bin"));
  fs::create_directory(Path("tmp"));
  Write("bin/gnuplot",
        "#!/bin/sh\nprintf png > \"$(dirname \"$1\")/plot.png\"\nkill -s \"$GG_SIGNAL\" \"$PPID\"\nexec sleep 10\n");
  fs::permissions(Path("bin/gnuplot"), fs::perms::owner_all);
  for (const auto& [name, sig] : {std::pair{"TERM", SIGTERM}, std::pair{"INT", SIGINT}, std::pair{"HUP", SIGHUP}}) {
    SCOPED_TRACE(name);
    const auto before = Snapshot();
    std::vector<std::string> args = {"-c", "\"$0\" \"$@\"; echo \"status $?\"", kSolve};
    for (const std::string& a : Outputs()) args.push_back(a);
    args.insert(args.end(), {"--plot", Path("p.png")});
    const auto r = RunProgram("/bin/sh", args, {},
                              {"GG_SIGNAL=" + std::string(name), "TMPDIR=" + Path("tmp"),
                               "PATH=" + Path("bin") + ":" + std::getenv("PATH")});
    EXPECT_NE(r.out.find("status " + std::to_string(128 + sig)), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(fs::is_empty(Path("tmp")));
    EXPECT_EQ(Snapshot(), before);
  }
}

// What goes to standard output must arrive: a report or a summary lost to a full device fails
// the run, said on standard error, and the report's failure comes before any file is replaced.
TEST_F(SolveOutputs, AClosedPipeIsAnError) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--report", "-", "-o", "x.npy", "--history", "h.csv"},
       "--report -: cannot write the report to standard output: Broken pipe"},
      {{"-o", "x.npy"}, "standard output: cannot write the summary: Broken pipe"},
      {{"--help"}, "gmres-solve: error: standard output: "},
  };
  for (const auto& c : cases) {
    const auto before = Snapshot();
    std::vector<std::string> args = {A_, "--device", "host"};
    for (const std::string& a : c.args) args.push_back(a == "x.npy" || a == "h.csv" ? Path(a) : a);
    const auto r = testing_support::RunProgramIntoClosedPipe(kSolve, args);
    EXPECT_EQ(r.exitCode, 2) << "signal " << r.signal << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(SolveOutputs, AFullStandardOutputIsAnError) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--report", "-", "-o", "x.npy"}, "--report -: cannot write the report to standard output: No space left"},
      {{"-o", "x.npy"}, "standard output: cannot write the summary: No space left"},
  };
  for (const auto& c : cases) {
    const auto before = Snapshot();
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" > /dev/full", kSolve, A_, "--device", "host"};
    for (const std::string& a : c.args) args.push_back(a == "x.npy" ? Path(a) : a);
    const auto r = RunProgram("/bin/sh", args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(), before);
  }
  // standard error full as well: nothing can be told, but the exit code stands
  const auto r = RunProgram("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2> /dev/full", kSolve, A_, "--device", "host",
                                        "--report", "-"});
  EXPECT_EQ(r.exitCode, 2);
}

// On a terminal the file's order and the device are told before the solve and its progress line,
// the outcome after it.
TEST_F(SolveOutputs, OnATerminalTheSystemIsToldBeforeTheSolve) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to give the program a terminal";
  const auto r =
      RunProgram("/usr/bin/script", {"-qec", kSolve + " " + A_ + " --device host --precond none", "/dev/null"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::size_t device = r.out.find("device: host"), progress = r.out.find("cycle 1, step 1"),
                    outcome = r.out.find("converged after");
  ASSERT_NE(device, std::string::npos) << r.out;
  ASSERT_NE(progress, std::string::npos) << r.out;
  ASSERT_NE(outcome, std::string::npos) << r.out;
  EXPECT_LT(r.out.find("order 144"), device);
  EXPECT_LT(device, progress);
  EXPECT_LT(progress, outcome);
}

#if !defined(__SANITIZE_ADDRESS__)
// A coordinate file of order 10^6 is read and solved with m = 30 in 2 GB of address space:
// nothing of size n^2 is ever allocated.
TEST_F(SolveTool, OrderAMillionSolvesInTwoGigabytes) {
  const int n = 1000000;
  {
    std::ofstream f(Path("diag.mtx"));
    f << "%%MatrixMarket matrix coordinate real general\n" << n << ' ' << n << ' ' << n << '\n';
    for (int i = 1; i <= n; ++i) f << i << ' ' << i << ' ' << 1 + i % 7 << '\n';
  }
  const auto r = RunProgram("/bin/sh", {"-c", "ulimit -v 2000000 && exec \"$0\" \"$@\"", kSolve, Path("diag.mtx"),
                                        "--restart", "30", "-o", Path("x.npy"), "--report", Path("r.json"),
                                        "--device", "host"},
                            {}, {"OPENBLAS_NUM_THREADS=1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string json = Read("r.json");
  EXPECT_EQ(JsonNumber(json, "n"), n);
  EXPECT_LT(JsonNumber(json, "true_residual"), 1e-7);
  EXPECT_LT(JsonNumber(json, "error_inf"), 1e-6);
}
#endif

}  // namespace
}  // namespace gpugmres
