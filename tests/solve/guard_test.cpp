// The programs end, promptly and with the right code, on what used to hang them or make them
// allocate for a header's word: an address space too small for the BLAS, ranks started with
// different options, a FIFO given as a file, a short file that declares gigabytes; and they name
// what is wrong with a file's encoding and an allocation that failed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/cuda_api.h"
#include "device/host/host_device_faults.h"
#include "io/io_error.h"
#include "io/matrix_io.h"
#include "scratch_dir.h"
#include "solve/solve_parts.h"
#include "solve/solve_tool.h"

namespace gpugmres {
namespace {

namespace fs = std::filesystem;

const std::string kSolve = GMRES_SOLVE_PATH;
const std::string kConsole = GMRES_CONSOLE_PATH;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // AddressSanitizer maps terabytes of shadow: no ulimit -v, no RSS figures
#else
constexpr bool kSanitized = false;
#endif

// How a child ended.
struct Ended {
  int code = -1;         // the exit status; -1 when killed
  bool timedOut = false;
  long peakKb = 0;       // its peak resident set (wait4's ru_maxrss)
  std::string err;
};

// Runs `sh -c script sh args...` in a process group of its own, stdout to /dev/null and stderr
// kept; after `seconds` the group is killed and the run counts as timed out.
Ended RunShell(const std::string& script, const std::vector<std::string>& args, int seconds = 60) {
  char errPath[] = "/tmp/gmres-guard-err.XXXXXX";
  const int errFd = mkstemp(errPath);
  if (errFd < 0) throw std::runtime_error("mkstemp failed");
  std::vector<std::string> all = {"sh", "-c", script, "sh"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    execv("/bin/sh", argv.data());
    _exit(127);
  }
  close(errFd);
  Ended e;
  int status = 0;
  rusage usage{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const pid_t got = wait4(pid, &status, WNOHANG, &usage);
    if (got == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      e.timedOut = true;
      kill(-pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);  // anything of the group left behind
  e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  e.peakKb = usage.ru_maxrss;
  std::ifstream in(errPath);
  std::stringstream s;
  s << in.rdbuf();
  e.err = s.str();
  std::remove(errPath);
  return e;
}

// "ulimit -v KB; exec PROGRAM ARGS..."
std::string UnderLimit(long kb) { return "ulimit -v " + std::to_string(kb) + " && exec \"$@\""; }
const std::string kExec = "exec \"$@\"";

class Guard : public testing_support::ScratchDir {
 protected:
  // A diagonally dominant 4 x 4 array file.
  std::string Small() const {
    return Write("A.mtx", "%%MatrixMarket matrix array real general\n4 4\n"
                          "4\n1\n0\n0\n1\n4\n1\n0\n0\n1\n4\n1\n0\n0\n1\n4\n");
  }
};

// OpenBLAS retries a work buffer it cannot map for ever. Under an address space too small for its
// buffers each program refuses at start, naming the limit, on one thread and on two (where a
// worker thread may already be stuck retrying its own); with room enough it solves.
TEST_F(Guard, AnAddressSpaceTooSmallForTheBlasIsRefusedNotSpunOn) {
  if (kSanitized) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  const std::string A = Small();
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    long limitKb;
    int threads;
    int code;
  } cases[] = {
      {"solve, 1 thread, 100 MiB", kSolve, {A, "--device", "host"}, 100 * 1024, 1, 3},
      {"solve, 2 threads, 150 MiB", kSolve, {A, "--device", "host"}, 150 * 1024, 2, 3},
      {"solve, 2 threads, 250 MiB", kSolve, {A, "--device", "host"}, 250 * 1024, 2, 3},
      {"console, 1 thread, 150 MiB", kConsole, {"--device", "host"}, 150 * 1024, 1, 1},
      {"console, 2 threads, 200 MiB", kConsole, {"--device", "host"}, 200 * 1024, 2, 1},
      {"solve, 1 thread, 600 MiB: room enough", kSolve, {A, "--device", "host"}, 600 * 1024, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"env", "OPENBLAS_NUM_THREADS=" + std::to_string(c.threads), c.program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ended e = RunShell(UnderLimit(c.limitKb), args, 30);
    ASSERT_FALSE(e.timedOut) << e.err;
    EXPECT_EQ(e.code, c.code) << e.err;
    if (c.code != 0) {
      EXPECT_NE(e.err.find("address-space limit (ulimit -v) of " + std::to_string(c.limitKb / 1024) + " MiB"),
                std::string::npos)
          << e.err;
      EXPECT_NE(e.err.find("OpenBLAS's work buffers"), std::string::npos) << e.err;
    }
  }
}

// A FIFO with no writer, or a device, given as any input is refused before it is opened.
TEST_F(Guard, AnInputThatIsNotARegularFileIsRefusedWithoutBlocking) {
  const std::string A = Small();
  const std::string fifo = Path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{fifo}, "pipe: is a FIFO (named pipe), not a regular file"},
      {{A, "-b", fifo}, "pipe: is a FIFO (named pipe), not a regular file"},
      {{A, "--x0", fifo}, "pipe: is a FIFO (named pipe), not a regular file"},
      {{A, "-b", "/dev/zero"}, "/dev/zero: is a character device, not a regular file"},
      {{dir_.string()}, "is a directory, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args = {kSolve, "-o", Path("x.npy")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ended e = RunShell(kExec, args, 30);
    ASSERT_FALSE(e.timedOut) << "blocked";
    EXPECT_EQ(e.code, 2) << e.err;
    EXPECT_NE(e.err.find(c.says), std::string::npos) << e.err;
    EXPECT_FALSE(fs::exists(Path("x.npy")));
  }
}

// A file of a few bytes whose size line declares gigabytes is refused at that line, from the
// file's size, before the block it declares is allocated: the program stays small.
TEST_F(Guard, AShortFileDeclaringGigabytesIsRefusedBeforeAllocating) {
  const std::string A = Small();
  const std::string big = Write("big.mtx", "%%MatrixMarket matrix array real general\n20000 20000\n1\n2\n");
  const std::string bigCoo =
      Write("coo.mtx", "%%MatrixMarket matrix coordinate real general\n20000 20000 400000000\n1 1 1\n");
  const std::string tall = Write("tall.mtx", "%%MatrixMarket matrix array real general\n100000000 1\n1\n2\n");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"array A", {big}, "big.mtx:2: 400000000 values are declared, but the 4 bytes after line 2 hold at most 2"},
      {"coordinate A, dense", {bigCoo, "--storage", "dense"},
       "coo.mtx:2: 400000000 entries are declared, but the 6 bytes after line 2 hold at most 1"},
      {"coordinate A, sparse", {bigCoo}, "coo.mtx:2: 400000000 entries are declared"},
      {"-b", {A, "-b", tall}, "tall.mtx:2: 100000000 values are declared, but the 4 bytes after line 2 hold at most 2"},
      {"--x0", {A, "--x0", tall}, "tall.mtx:2: 100000000 values are declared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {kSolve, "--device", "host", "-o", Path("x.npy")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ended e = RunShell(kExec, args, 60);
    ASSERT_FALSE(e.timedOut);
    EXPECT_EQ(e.code, 2) << e.err;
    EXPECT_NE(e.err.find(c.says), std::string::npos) << e.err;
    if (!kSanitized) {
      EXPECT_LT(e.peakKb, 100 * 1024) << "the declared block was allocated";
    }
    EXPECT_FALSE(fs::exists(Path("x.npy")));
  }
}

// A byte-order mark and lines that end in a carriage return alone are named as what they are,
// in a matrix and in a vector; CRLF line ends are read.
TEST_F(Guard, AByteOrderMarkAndOldMacLineEndsAreNamed) {
  const std::string A = Small();
  std::ifstream in(A, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string crOnly = s.str(), crlf;
  for (char& ch : crOnly) ch = ch == '\n' ? '\r' : ch;
  for (char ch : s.str()) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const std::string bom = Write("bom.mtx", "\xEF\xBB\xBF" + s.str());
  const std::string cr = Write("cr.mtx", crOnly);
  const std::string bCr = Write("b.mtx", "%%MatrixMarket matrix array real general\r4 1\r1\r2\r3\r4\r");
  const struct {
    std::vector<std::string> args;
    int code;
    std::string says;
  } cases[] = {
      {{bom}, 2, "bom.mtx:1: starts with a UTF-8 byte-order mark (bytes EF BB BF); save it without one"},
      {{A, "-b", bom}, 2, "bom.mtx:1: starts with a UTF-8 byte-order mark"},
      {{cr}, 2, "cr.mtx:1: a carriage return at column 41: the lines end in a carriage return alone (CR, old Mac"},
      {{cr, "--storage", "sparse"}, 2, "cr.mtx:1: a carriage return at column 41"},
      {{A, "-b", bCr}, 2, "b.mtx:1: a carriage return at column 41"},
      {{Write("crlf.mtx", crlf)}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args = {kSolve, "--device", "host", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ended e = RunShell(kExec, args, 30);
    EXPECT_EQ(e.code, c.code) << e.err;
    EXPECT_NE(e.err.find(c.says), std::string::npos) << e.err;
  }
}

// An allocation that fails is exit code 3, not a bad file: on the host device in the host's own
// words, with no library's status, whichever allocation of a dense or a sparse solve (ILU(0)'s
// triangular solves' buffers included) it is; in a reader, naming the file and what was being
// allocated.
TEST_F(Guard, AnAllocationThatFailsIsExitThreeInTheHostsWords) {
  const std::string dense = Small();
  const std::string sparse = Write("S.mtx", "%%MatrixMarket matrix coordinate real general\n3 3 5\n"
                                            "1 1 4\n2 1 1\n2 2 4\n3 2 1\n3 3 4\n");
  const char* const kMalloc = "host device: cudaMalloc could not allocate";
  const struct {
    std::string a, precond;
    hostdev::Entry entry;
    int code;
    const char* says;
  } cases[] = {
      {dense, "none", hostdev::Entry::cudaMalloc, cudaErrorMemoryAllocation, kMalloc},
      {sparse, "ilu0", hostdev::Entry::cudaMalloc, cudaErrorMemoryAllocation, kMalloc},
      {sparse, "ilu0", hostdev::Entry::cusparseCreateCsr, CUSPARSE_STATUS_ALLOC_FAILED,
       "host device: cusparseCreateCsr could not allocate host memory"},
      {sparse, "none", hostdev::Entry::cusparseCreateDnVec, CUSPARSE_STATUS_ALLOC_FAILED,
       "host device: cusparseCreateDnVec could not allocate host memory"},
  };
  for (const auto& c : cases) {
    solve::Options o;
    o.a = c.a;
    o.precond = c.precond;
    o.device = "host";
    o.quiet = true;
    // every call of the entry in turn, until the solve makes fewer
    int failed = 0;
    for (std::uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(hostdev::EntryName(c.entry)) + " call " + std::to_string(nth) + " of " + c.a);
      hostdev::FailCall(c.entry, nth, c.code);
      std::ostringstream out, err;
      const int code = solve::Run(o, out, err);
      hostdev::ClearFault();
      EXPECT_EQ(hostdev::LiveBytes(), 0u);
      if (code == solve::kConverged) break;
      ++failed;
      EXPECT_EQ(code, solve::kSolveFailed) << err.str();
      EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
      EXPECT_EQ(err.str().find("STATUS"), std::string::npos) << err.str();
      ASSERT_LT(nth, 100u);
    }
    EXPECT_GT(failed, 0) << hostdev::EntryName(c.entry) << " was never called";
  }

  // A dense block the address space cannot hold, read in a child whose limit leaves ~64 MiB (not
  // under AddressSanitizer, which needs terabytes of address space); the tool ends such a read with 3.
  if (!kSanitized) {
    std::string values;
    for (int k = 0; k < 10'000'000; ++k) values += "0\n";
    const std::string big = Write("big.mtx", "%%MatrixMarket matrix array real general\n10000000 1\n" + values);
    const pid_t pid = fork();
    if (pid == 0) {
      std::ifstream statm("/proc/self/statm");
      unsigned long long pages = 0;
      statm >> pages;
      const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64ULL << 20);
      const rlimit as{limit, limit};
      setrlimit(RLIMIT_AS, &as);
      try {
        io::ReadVector(big);
        _exit(10);
      } catch (const io::ReadMemoryError& e) {
        _exit(std::string(e.what()).find("big.mtx:2: cannot allocate 80000000 bytes") != std::string::npos ? 0 : 11);
      } catch (...) {
        _exit(12);
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "10: read, 11: another message, 12: not a ReadMemoryError; got " << status;
  }
  std::string message;
  EXPECT_EQ(solve::detail::ExitCodeOf(std::make_exception_ptr(io::ReadMemoryError("f", "2", "cannot allocate")),
                                      &message),
            solve::kSolveFailed);
}

#ifdef MPIEXEC_PATH
// Ranks started with different options would wait on each other for ever: they agree on every
// option the solve depends on first, and a disagreement is told once, by the lowest rank that
// differs from rank 0, naming the option and both values; every rank ends with 2. A command line
// that does not parse on one rank only is told by that rank, and --help on one rank only is a
// difference too.
TEST_F(Guard, RanksStartedWithDifferentOptionsEndTogether) {
  const std::string A = Small();
  const struct {
    std::vector<std::string> extra;  // rank 1's own
    std::string says;
  } cases[] = {
      {{"--tol", "1e-2"}, "rank 1: error: the ranks were started with different options: --tol is 0.01 here but 1e-07 "
                          "on rank 0"},
      {{"--restart", "2"}, "--restart is 2 here but (default) on rank 0"},
      {{"--ortho", "cgs2"}, "--ortho is cgs2 here but dcgs2 on rank 0"},
      {{"--precond", "jacobi"}, "--precond is jacobi here but auto on rank 0"},
      {{"--amg-strength", "0.1"}, "--amg-strength is 0.1 here but 0.08 on rank 0"},
      {{"--amg-smoother", "l1-jacobi"}, "--amg-smoother is l1-jacobi here but ilu0 on rank 0"},
      {{"--storage", "sparse"}, "--storage is sparse here but auto on rank 0"},
      {{"-b", A}, "-b is " + A + " here but (A*1) on rank 0"},
      {{"--tol", "abc"}, "rank 1: error: Could not convert: --tol = abc"},
      {{"--help"}, "--help is given here but not given on rank 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args = {"env", "OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1",
                                     "OMPI_MCA_mpi_yield_when_idle=1", "OMPI_MCA_btl_vader_single_copy_mechanism=none"};
    // Open MPI unloads its components before LeakSanitizer can name what they hold
    if (kSanitized) args.push_back("ASAN_OPTIONS=detect_leaks=0:halt_on_error=1");
    for (const std::string& a : {std::string(MPIEXEC_PATH), std::string("--oversubscribe"), std::string("-np"),
                                 std::string("1"), kSolve, A, std::string("-o"), Path("x.npy"), std::string(":"),
                                 std::string("-np"), std::string("1"), kSolve, A, std::string("-o"), Path("x.npy")}) {
      args.push_back(a);
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Ended e = RunShell(kExec, args, 120);
    ASSERT_FALSE(e.timedOut) << e.err;
    EXPECT_EQ(e.code, 2) << e.err;
    EXPECT_NE(e.err.find("gmres-solve: " + std::string(c.says.rfind("rank", 0) == 0 ? "" : "rank 1: error: ")),
              std::string::npos)
        << e.err;
    EXPECT_NE(e.err.find(c.says), std::string::npos) << e.err;
    std::size_t told = 0;
    for (std::size_t p = e.err.find("gmres-solve: "); p != std::string::npos; p = e.err.find("gmres-solve: ", p + 1)) {
      ++told;
    }
    EXPECT_EQ(told, 1u) << e.err;
    EXPECT_FALSE(fs::exists(Path("x.npy")));
  }
}
#endif

}  // namespace
}  // namespace gpugmres
