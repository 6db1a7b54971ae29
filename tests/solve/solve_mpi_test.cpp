// gmres-solve under mpirun: P ranks solve as one process does, rank 0 alone writes, and a failure
// on any rank ends the run on every rank, told once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "matrix_io.h"
#include "run_program.h"

namespace gpugmres {
namespace {

namespace fs = std::filesystem;
using testing_support::RunProgram;

const std::string kSolve = GMRES_SOLVE_PATH;
const std::string kMpirun = MPIEXEC_PATH;
const std::string kExample = EXAMPLE_MATRIX;

class SolveUnderMpi : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gmres-solve-mpi.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  testing_support::RunResult Mpi(int ranks, std::vector<std::string> args) const {
    std::vector<std::string> all = {"-np", std::to_string(ranks), "--oversubscribe", kSolve};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(kMpirun, all);
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  fs::path dir_;
};

// Without a preconditioner, or with Jacobi (a diagonal: the same whatever the blocks), every rank
// count gives the one-process x to rounding.
TEST_F(SolveUnderMpi, RanksGiveTheSolutionOfOneProcess) {
  for (const auto& [ortho, precond] : {std::pair{"mgs", "none"}, std::pair{"cgs2", "none"}, std::pair{"mgs", "jacobi"}}) {
    const auto one = RunProgram(kSolve, {kExample, "-o", Path("x.npy"), "--ortho", ortho, "--precond", precond,
                                         "--device", "host"});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    const std::vector<double> x = io::ReadVector(Path("x.npy"));
    for (int ranks = 1; ranks <= 4; ++ranks) {
      std::string name = "x";
      name += std::to_string(ranks);
      name += ".npy";
      const std::string out = Path(name);
      const auto r =
          Mpi(ranks, {kExample, "-o", out, "--ortho", ortho, "--precond", precond, "--report", Path("r.json")});
      ASSERT_EQ(r.exitCode, 0) << ranks << " ranks: " << r.err;
      EXPECT_EQ(Count(r.out, "converged after"), 1) << "rank 0 alone reports: " << r.out;
      const std::vector<double> xr = io::ReadVector(out);
      ASSERT_EQ(xr.size(), x.size());
      for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(xr[i], x[i], 1e-9) << ranks << " ranks, " << i;
      std::ifstream report(Path("r.json"));
      const std::string json((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
      std::string field = "\"ranks\": ";
      field += std::to_string(ranks);
      EXPECT_NE(json.find(field), std::string::npos) << json;
      if (ranks > 1) {
        // Sparse rows exchange only their halo: no gathers. The 16 x 16 grid in blocks of whole
        // grid lines needs one line of 16 values (128 bytes) from each neighbouring block.
        EXPECT_NE(json.find("\"gathers\": 0, \"bytes_gathered\": 0"), std::string::npos) << json;
        EXPECT_NE(json.find(ranks == 2 ? "\"bytes_received_per_product\": {\"rank0\": 128, \"min\": 128, \"max\": 128}"
                                       : "\"bytes_received_per_product\": {\"rank0\": 128, \"min\": 128, \"max\": 256}"),
                  std::string::npos)
            << json;
        EXPECT_EQ(Count(r.out, " halo exchanges; "), 1) << r.out;
      } else {
        EXPECT_NE(json.find("\"halo\": null"), std::string::npos) << json;
      }
    }
  }
}

// Block Jacobi with ILU(0): each rank factors its own diagonal block, so the preconditioner (and
// the steps) change with the ranks while the solution meets the tolerance at every count.
TEST_F(SolveUnderMpi, BlockJacobiIluConvergesAtEveryRankCount) {
  for (int ranks = 1; ranks <= 4; ++ranks) {
    const auto r = Mpi(ranks, {kExample, "-o", Path("x.npy"), "--report", Path("r.json")});
    ASSERT_EQ(r.exitCode, 0) << ranks << " ranks: " << r.err;
    EXPECT_EQ(Count(r.out, "preconditioner: ilu0"), 1) << r.out;
    for (double v : io::ReadVector(Path("x.npy"))) EXPECT_NEAR(v, 1.0, 1e-5);
  }
}

// An order below the number of ranks leaves some ranks without rows.
TEST_F(SolveUnderMpi, MoreRanksThanRows) {
  const double a[] = {4, 1, 0, 1, 4, 1, 0, 1, 4};
  io::WriteMatrix(Path("A.npy"), a, 3, 3);
  const auto r = Mpi(4, {Path("A.npy"), "-o", Path("x.mtx")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (double v : io::ReadVector(Path("x.mtx"))) EXPECT_NEAR(v, 1.0, 1e-12);
}

// A NaN in the last row of an .npy file is seen by the last rank only, which reads only its own
// rows: every rank ends with exit code 2, the last rank tells it once, and nothing is written.
TEST_F(SolveUnderMpi, BadInputSeenByOneRankOnly) {
  const int n = 8, ranks = 3;
  std::vector<double> a(n * n, 0.0);
  for (int i = 0; i < n; ++i) a[i + i * n] = 2.0;
  io::WriteMatrix(Path("A.npy"), a.data(), n, n);
  // the float64 of A(n-1, n-1) is the last 8 bytes of a Fortran-ordered file
  {
    std::fstream f(Path("A.npy"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-8, std::ios::end);
    const double nan = std::nan("");
    f.write(reinterpret_cast<const char*>(&nan), 8);
  }
  const auto r = Mpi(ranks, {Path("A.npy"), "-o", Path("x.npy")});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(Count(r.err, "gmres-solve: rank 2: error: "), 1) << r.err;
  EXPECT_EQ(Count(r.err, "gmres-solve: "), 1) << r.err;
  EXPECT_FALSE(fs::exists(Path("x.npy")));
}

// Errors that every rank meets alike are told once too, with their exit codes.
TEST_F(SolveUnderMpi, UsageAndSolveErrorsAreToldOnce) {
  const auto usage = Mpi(3, {kExample, "--restart", "0", "-o", Path("x.npy")});
  EXPECT_EQ(usage.exitCode, 2) << usage.err;
  EXPECT_EQ(Count(usage.err, "restart"), 1) << usage.err;

  // the nilpotent shift: a singular triangle in the update, found alike on every rank
  std::ofstream(Path("N.mtx")) << "%%MatrixMarket matrix coordinate real general\n3 3 2\n2 1 1\n3 2 1\n";
  const auto fp = Mpi(2, {Path("N.mtx"), "-o", Path("x.npy")});
  EXPECT_EQ(fp.exitCode, 3) << fp.err;
  EXPECT_EQ(Count(fp.err, "singular triangle"), 1) << fp.err;
  EXPECT_FALSE(fs::exists(Path("x.npy")));
}

}  // namespace
}  // namespace gpugmres
