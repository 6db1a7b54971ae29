// gmres-solve under mpirun: P ranks solve as one process does, rank 0 alone writes, and a failure
// on any rank ends the run on every rank, told once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "io/matrix_io.h"
#include "run_program.h"
#include "scratch_dir.h"

namespace gpugmres {
namespace {

namespace fs = std::filesystem;
using testing_support::RunProgram;

const std::string kSolve = GMRES_SOLVE_PATH;
const std::string kMpirun = MPIEXEC_PATH;
const std::string kExample = EXAMPLE_MATRIX;
const std::string kSolveFaults = GMRES_SOLVE_FAULTS_PATH;

class SolveUnderMpi : public testing_support::ScratchDir {
 protected:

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

// A complex system: a shifted Laplacian with complex convection on a 12 x 12 grid and a complex b.
// The halo (sparse storage) and the gathers (dense storage) carry complex values: every rank
// count gives the one-process x to rounding, and a grid line of 12 values from a neighbour is 192
// bytes.
TEST_F(SolveUnderMpi, RanksSolveAComplexSystemAsOneProcessDoes) {
  using C = io::Complex;
  const int k = 12, n = k * k;
  std::ostringstream body;
  int entries = 0;
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) {
      body << i * k + j + 1 << ' ' << i * k + j + 1 << " 4.2 -0.6\n";
      ++entries;
      for (const auto& [di, dj, re, im] : {std::tuple{-1, 0, -1.0, 0.3}, {1, 0, -1.0, -0.3}, {0, -1, -1.2, 0.1},
                                           {0, 1, -0.8, -0.1}}) {
        if (i + di < 0 || i + di >= k || j + dj < 0 || j + dj >= k) continue;
        body << i * k + j + 1 << ' ' << (i + di) * k + j + dj + 1 << ' ' << re << ' ' << im << '\n';
        ++entries;
      }
    }
  }
  const std::string A = Path("A.mtx");
  std::ofstream(A) << "%%MatrixMarket matrix coordinate complex general\n"
                   << n << ' ' << n << ' ' << entries << '\n'
                   << body.str();
  std::vector<C> b(n);
  for (int i = 0; i < n; ++i) b[i] = C(std::sin(0.3 * i), 1.0 - 0.01 * i);
  io::WriteComplexVector(Path("b.npy"), b.data(), n);
  for (const char* storage : {"sparse", "dense"}) {
    for (const char* precond : {"none", "jacobi"}) {
      SCOPED_TRACE(std::string(storage) + ", " + precond);
      const std::vector<std::string> common{A, "-b", Path("b.npy"), "--storage", storage, "--precond", precond};
      std::vector<std::string> args = common;
      args.insert(args.end(), {"-o", Path("x.npy"), "--device", "host"});
      const auto one = RunProgram(kSolve, args);
      ASSERT_EQ(one.exitCode, 0) << one.err;
      const std::vector<C> x = io::ReadComplexVector(Path("x.npy"));
      ASSERT_EQ(x.size(), static_cast<std::size_t>(n));
      for (int ranks = 2; ranks <= 3; ++ranks) {
        args = common;
        args.insert(args.end(), {"-o", Path("xp.mtx"), "--report", Path("r.json")});
        const auto r = Mpi(ranks, args);
        ASSERT_EQ(r.exitCode, 0) << ranks << " ranks: " << r.err;
        EXPECT_EQ(Count(r.out, "complex, order 144"), 1) << r.out;
        const std::vector<C> xr = io::ReadComplexVector(Path("xp.mtx"));
        ASSERT_EQ(xr.size(), x.size());
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_LT(std::abs(xr[i] - x[i]), 1e-9) << ranks << " ranks, " << i;
        std::ifstream report(Path("r.json"));
        const std::string json((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
        EXPECT_NE(json.find("\"scalar\": \"complex\""), std::string::npos);
        if (std::string(storage) == "sparse") {
          EXPECT_NE(json.find(ranks == 2 ? "\"bytes_received_per_product\": {\"rank0\": 192, \"min\": 192, \"max\": 192}"
                                         : "\"bytes_received_per_product\": {\"rank0\": 192, \"min\": 192, \"max\": 384}"),
                    std::string::npos)
              << json;
        } else {
          EXPECT_EQ(json.find("\"gathers\": 0,"), std::string::npos) << json;
        }
      }
    }
  }

  // One reduction per step, as for a real system: in one cycle, the reductions beyond the steps
  // are the same as a real solve's.
  {
    const auto number = [](const std::string& text, const std::string& key) {
      const std::size_t at = text.find("\"" + key + "\": ");
      return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + key.size() + 4, nullptr);
    };
    std::string reports[2];
    for (int k = 0; k < 2; ++k) {
      const std::string report = Path(k == 0 ? "rc.json" : "rr.json");
      const auto r = k == 0 ? Mpi(2, {A, "-b", Path("b.npy"), "--precond", "none", "--restart", "100", "--report", report})
                            : Mpi(2, {kExample, "--precond", "none", "--restart", "100", "--report", report});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      std::ifstream in(report);
      reports[k].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      EXPECT_EQ(number(reports[k], "cycles"), 1) << reports[k];
    }
    EXPECT_EQ(number(reports[0], "reductions") - number(reports[0], "steps"),
              number(reports[1], "reductions") - number(reports[1], "steps"))
        << reports[0] << reports[1];
  }

  // amg has no complex form: refused once, before the rows are read; a NaN in the last rows of a
  // complex .npy b is seen by the last rank alone and told once, naming it
  auto r = Mpi(2, {A, "-b", Path("b.npy"), "--precond", "amg", "-o", Path("xa.npy")});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(Count(r.err, "--precond amg: the system is complex"), 1) << r.err;
  io::WriteComplexVector(Path("bn.npy"), b.data(), n);
  {
    // the writer refuses a NaN: put it into the file's last 8 bytes, the imaginary part of b[n-1]
    std::fstream f(Path("bn.npy"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-8, std::ios::end);
    const double nan = std::nan("");
    f.write(reinterpret_cast<const char*>(&nan), 8);
  }
  r = Mpi(3, {A, "-b", Path("bn.npy"), "-o", Path("xa.npy")});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(Count(r.err, "gmres-solve: rank 2: error: "), 1) << r.err;
  EXPECT_EQ(Count(r.err, "gmres-solve: "), 1) << r.err;
  EXPECT_FALSE(fs::exists(Path("xa.npy")));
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

// auto's change at a restart is taken by every rank together: block ILU(0) of a convection-
// dominated system (cell Péclet 20, 40 x 40 grid) makes no progress, and the ranks go on with
// Jacobi to convergence, rank 0 telling it once.
TEST_F(SolveUnderMpi, AutoSwitchesOnEveryRankTogether) {
  const int k = 40;
  const double c = 20;
  std::ostringstream body;
  int entries = 0;
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) {
      body << i * k + j + 1 << ' ' << i * k + j + 1 << " 4\n";
      ++entries;
      for (const auto& [di, dj, v] : {std::tuple{-1, 0, -1 - c}, {1, 0, -1 + c}, {0, -1, -1 - c}, {0, 1, -1 + c}}) {
        if (i + di < 0 || i + di >= k || j + dj < 0 || j + dj >= k) continue;
        body << i * k + j + 1 << ' ' << (i + di) * k + j + dj + 1 << ' ' << v << '\n';
        ++entries;
      }
    }
  }
  const std::string A = Path("cd.mtx");
  std::ofstream(A) << "%%MatrixMarket matrix coordinate real general\n"
                   << k * k << ' ' << k * k << ' ' << entries << '\n'
                   << body.str();
  for (int ranks : {2, 3}) {
    const auto r = Mpi(ranks, {A, "--report", Path("r.json")});
    ASSERT_EQ(r.exitCode, 0) << ranks << " ranks: " << r.err;
    EXPECT_EQ(Count(r.out, "auto switched from ilu0 to jacobi"), 1) << r.out;
    std::ifstream in(Path("r.json"));
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(json.find("\"to\": \"jacobi\""), std::string::npos) << json;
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

// Rows 5 to 8 without entries (b = A*1 is zero there): the ranks whose blocks hold no entries
// solve with the others, as one process does.
TEST_F(SolveUnderMpi, RanksWithoutEntries) {
  const std::string A = Write("A.mtx", "%%MatrixMarket matrix coordinate real general\n8 8 5\n"
                                       "1 1 2\n2 2 3\n3 3 4\n4 4 5\n1 4 1\n");
  const auto one = RunProgram(kSolve, {A, "-o", Path("x.npy")});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  const std::vector<double> x = io::ReadVector(Path("x.npy"));
  for (int ranks : {2, 3}) {
    const auto r = Mpi(ranks, {A, "-o", Path("x.mtx")});
    ASSERT_EQ(r.exitCode, 0) << ranks << " ranks: " << r.err;
    const std::vector<double> xr = io::ReadVector(Path("x.mtx"));
    ASSERT_EQ(xr.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(xr[i], x[i], 1e-12) << ranks << " ranks, " << i;
  }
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

// A number that follows `key` in a report's text (NaN when absent).
double Field(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\": ");
  return at == std::string::npos ? std::nan("") : std::strtod(json.c_str() + at + key.size() + 4, nullptr);
}

// A matrix whose first 12 rows are full and the other 108 tridiagonal: split by rows, the first
// rank holds most entries; split by nonzeros, each about nnz/P. The blocks change, the solution
// does not (no preconditioner: nothing depends on the blocks), and b and x0 are read by the blocks.
TEST_F(SolveUnderMpi, BalanceByNonzerosFollowsTheEntries) {
  const int n = 120;
  {
    std::ofstream a(Path("A.mtx"));
    a.precision(17);
    std::ostringstream entries;
    int count = 0;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const bool full = i < 12;
        if (!(i == j || (full && j != i) || (!full && (j == i - 1 || j == i + 1)))) continue;
        entries << i + 1 << ' ' << j + 1 << ' ' << (i == j ? 4.0 + (full ? n : 0) : 1.0 / (1 + i + 2 * j)) << '\n';
        ++count;
      }
    }
    a << "%%MatrixMarket matrix coordinate real general\n" << n << ' ' << n << ' ' << count << '\n' << entries.str();
  }
  std::vector<double> b(n), x0(n);
  for (int i = 0; i < n; ++i) {
    b[i] = std::sin(1.0 + i);
    x0[i] = 0.01 * i;
  }
  io::WriteVector(Path("b.npy"), b.data(), n);
  io::WriteVector(Path("x0.mtx"), x0.data(), n);
  const std::vector<std::string> common = {Path("A.mtx"), "-b", Path("b.npy"), "--x0", Path("x0.mtx"),
                                           "--precond", "none", "--tol", "1e-10", "--ortho", "cgs2"};
  auto args = [&](std::vector<std::string> more) {
    std::vector<std::string> all = common;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const auto one = RunProgram(kSolve, args({"-o", Path("x.npy"), "--device", "host", "--balance", "nonzeros"}));
  ASSERT_EQ(one.exitCode, 0) << one.err;
  const std::vector<double> x = io::ReadVector(Path("x.npy"));
  double imbalance[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const std::string balance = k == 0 ? "rows" : "nonzeros";
    const auto r = Mpi(3, args({"-o", Path("x3.npy"), "--balance", balance, "--report", Path("r.json")}));
    ASSERT_EQ(r.exitCode, 0) << balance << ": " << r.err;
    EXPECT_EQ(Count(r.out, "split by " + balance + ": "), 1) << r.out;
    const std::vector<double> xr = io::ReadVector(Path("x3.npy"));
    ASSERT_EQ(xr.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(xr[i], x[i], 1e-9) << balance << ", " << i;
    std::ifstream report(Path("r.json"));
    const std::string json((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    EXPECT_NE(json.find("\"balance\": \"" + balance + "\""), std::string::npos) << json;
    imbalance[k] = Field(json, "imbalance");
    // the full rows hold 12 * 120 of the 1763 entries; by rows the first rank has them and 28 more
    if (k == 0) {
      EXPECT_EQ(Field(json, "rows_max"), 40) << json;
      EXPECT_EQ(Field(json, "stored_entries_max"), 12 * 120 + 28 * 3) << json;
    } else {
      EXPECT_LT(Field(json, "rows_min"), 12) << json;
      EXPECT_GT(Field(json, "rows_max"), 40) << json;
    }
  }
  EXPECT_NEAR(imbalance[0], (12 * 120 + 28 * 3) / (1763.0 / 3), 1e-12);
  EXPECT_LT(imbalance[1], 1.2);  // the rows are at most 120 entries against a target of 588

  // A balance that is neither is a usage error, told once, with nothing written.
  const auto bad = Mpi(3, args({"-o", Path("y.npy"), "--balance", "entries"}));
  EXPECT_EQ(bad.exitCode, 2) << bad.err;
  EXPECT_EQ(Count(bad.err, "--balance"), 1) << bad.err;
  EXPECT_FALSE(fs::exists(Path("y.npy")));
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

// Rank 0 writes as one process does: a collision is refused before any work, and a failed or
// interrupted write replaces nothing and leaves no temporary.
TEST_F(SolveUnderMpi, RankZerosOutputsAreAllOrNothing) {
  std::ofstream(Path("x.npy")) << "old x";
  std::ofstream(Path("r.json")) << "old report";
  fs::create_symlink("x.npy", dir_ / "link.npy");
  auto listing = [this] {
    std::vector<std::string> all;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::ifstream in(e.path());
      all.push_back(e.path().filename().string() + ": " +
                    std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    std::sort(all.begin(), all.end());
    return all;
  };
  const auto before = listing();

  const auto collision = Mpi(3, {kExample, "-o", Path("x.npy"), "--report", Path("link.npy")});
  EXPECT_EQ(collision.exitCode, 2) << collision.err;
  EXPECT_EQ(Count(collision.err, "are the same file"), 1) << collision.err;
  EXPECT_EQ(collision.out, "");
  EXPECT_EQ(listing(), before);

  for (const char* fault : {"GG_WRITE_FAULT=2:enospc", "GG_WRITE_FAULT=2:sigterm"}) {
    SCOPED_TRACE(fault);
    const auto r = RunProgram(kMpirun, {"-np", "2", "--oversubscribe", kSolveFaults, kExample, "-o", Path("x.npy"),
                                        "--report", Path("r.json")},
                              {}, {fault});
    EXPECT_NE(r.exitCode, 0) << r.err;
    EXPECT_EQ(listing(), before);
  }
}

}  // namespace
}  // namespace gpugmres
