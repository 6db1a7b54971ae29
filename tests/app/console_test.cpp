// The console twin, run as a child process: its listing, its options and its exit codes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "device/device.h"
#include "app/listing.h"
#include "run_program.h"
#include "app/demo_system.h"

namespace gpugmres {
namespace {

using testing_support::RunProgram;
using testing_support::RunProgramIntoClosedPipe;
using testing_support::SplitLines;

// Path of the console program, fixed at build time by the GMRES_CONSOLE_PATH macro; every test in
// this file starts it as a child process.
const std::string kConsole = GMRES_CONSOLE_PATH;

// What the window's memo holds for the system drawn with seed after the given clicks, built
// here in the test process with the same core code, on the host device.
std::vector<std::string> ExpectedListing(std::uint64_t seed, int clicks, char separator) {
  // The seed alone fixes the system, so the same seed given to the child with --seed must
  // reproduce these draws.
  RandomDraws draws(seed);
  // std::ref makes the builder pull its draws from this generator rather than from a copy of it.
  TestSystem s = BuildTestSystem(std::ref(draws));
  std::vector<std::string> lines = StartLines(s.B, separator);
  // Each click appends the lines SolveAndVerify returns; with 3 clicks the listing is 11 + 3 × 12
  // = 47 lines.
  for (int k = 0; k < clicks; ++k) {
    const std::vector<std::string> more = SolveAndVerify(s.A, s.B, s.X, separator);
    lines.insert(lines.end(), more.begin(), more.end());
  }
  return lines;
}

TEST(Console, ListsWhatTheMemoHoldsForTheSameDraws) {
  // Zero clicks checks the start listing alone; 1 and 3 check that clicks keep appending.
  for (int clicks : {0, 1, 3}) {
    // LC_ALL=C pins the decimal symbol to '.', the separator this test expects.
    const auto r = RunProgram(kConsole, {"--seed", "20240607", "--clicks", std::to_string(clicks), "--device", "host"},
                              {}, {"LC_ALL=C"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> lines = SplitLines(r.out);
    // Eleven start lines (the heading and ten values of B), then twelve per click.
    EXPECT_EQ(lines.size(), 11u + 12u * static_cast<unsigned>(clicks));
    EXPECT_EQ(lines, ExpectedListing(20240607, clicks, '.'));
    // SplitLines drops a final '\n', so the trailing newline is checked on the raw text.
    EXPECT_EQ(r.out.back(), '\n');
    // The device note goes to standard error, which keeps standard output to the listing alone.
    EXPECT_NE(r.err.find("device in use: host"), std::string::npos) << r.err;
  }
}

TEST(Console, WithoutASeedEachRunDrawsItsOwnSystem) {
  const auto a = RunProgram(kConsole, {"--clicks", "0", "--device", "host"});
  const auto b = RunProgram(kConsole, {"--clicks", "0", "--device", "host"});
  ASSERT_EQ(a.exitCode, 0) << a.err;
  ASSERT_EQ(b.exitCode, 0) << b.err;
  // Zero clicks gives the eleven start lines only.
  EXPECT_EQ(SplitLines(a.out).size(), 11u);
  EXPECT_NE(a.out, b.out);  // 1 in 199^10 to collide by chance
}

TEST(Console, WritesTheLocalesDecimalSymbol) {
  // LC_NUMERIC and LANG are removed so that only LC_ALL decides the decimal symbol.
  const auto r = RunProgram(kConsole, {"--seed", "5", "--clicks", "1", "--device", "host"}, {"LC_NUMERIC", "LANG"},
                            {"LC_ALL=de_DE.UTF-8"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(SplitLines(r.out), ExpectedListing(5, 1, ','));
  // The comparison above would also pass if no listed value had a fraction, so this checks that a
  // comma really appears.
  EXPECT_NE(r.out.find(','), std::string::npos);
}

TEST(Console, ReportsTheSolveOnStandardError) {
  // The report adds nothing to standard output: two clicks still list 11 + 2 × 12 = 35 lines.
  const auto r = RunProgram(kConsole, {"--seed", "1", "--clicks", "2", "--device", "host", "--report"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(SplitLines(r.out).size(), 35u);
  EXPECT_NE(r.err.find("click 1: "), std::string::npos) << r.err;
  // The expected text has the second click take no steps and no cycles.
  EXPECT_NE(r.err.find("click 2: steps 0, cycles 0, converged"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("true relative residual"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("claims refused 0"), std::string::npos) << r.err;
}

// One failing command line: its arguments, the exit code it must give, and a piece of text its
// standard error must contain.
struct ExitCase {
  std::vector<std::string> args;
  int exitCode;
  const char* errContains;
};

// Lets googletest name each case by its command line in failure messages.
void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << "gmres-console";
  for (const std::string& a : c.args) *os << ' ' << a;
}

class ConsoleExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ConsoleExit, FailsWithTheRightCodeAndSaysWhy) {
  const ExitCase& c = GetParam();
  const auto r = RunProgram(kConsole, c.args);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "") << "nothing is listed when the run fails";
}

// Usage errors exit with 2; a failure while running, such as an unavailable device, exits with 1.
INSTANTIATE_TEST_SUITE_P(
    ErrorsAndUsage, ConsoleExit,
    ::testing::Values(
        // No GPU on this machine: the CUDA device cannot be had, and the error says so.
        ExitCase{{"--device", "cuda", "--seed", "1"}, 1, "gmres-console: error: "},
        ExitCase{{"--device", "gpu"}, 2, "--device"}, ExitCase{{"--clicks", "-1"}, 2, "--clicks"},
        ExitCase{{"--clicks", "two"}, 2, "--clicks"}, ExitCase{{"--seed", "abc"}, 2, "--seed"},
        ExitCase{{"--seed", "-5"}, 2, "--seed"},
        // one above the largest 64-bit seed: refused, not saturated
        ExitCase{{"--seed", "18446744073709551616"}, 2, "18446744073709551615"},
        ExitCase{{"--seed", "+5"}, 2, "--seed"}, ExitCase{{"--seed", "5x"}, 2, "--seed"},
        ExitCase{{"--seed"}, 2, "--seed"}, ExitCase{{"--frobnicate"}, 2, "--frobnicate"},
        ExitCase{{"extra"}, 2, "extra"}));

TEST(Console, TheLargestSeedIsASeed) {
  // No --clicks is given, and the output is compared with a one-click listing.
  const auto r = RunProgram(kConsole, {"--seed", "18446744073709551615", "--device", "host"}, {}, {"LC_ALL=C"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(SplitLines(r.out), ExpectedListing(18446744073709551615ull, 1, '.'));
}

// A listing or a report that cannot be written is a failure (exit 1), said on standard error
// when that still works.
TEST(Console, AFullStandardStreamIsAnError) {
  // Each case pairs a shell redirection with the console's arguments.
  const struct {
    const char* redirect;
    std::vector<std::string> args;
    const char* says;  // on standard error; nullptr: it is the full one
  } cases[] = {
      {"> /dev/full", {"--seed", "1"}, "gmres-console: error: standard output: cannot write the listing: No space"},
      {"> /dev/full", {"--seed", "1", "--clicks", "0"}, "standard output: cannot write the listing: No space left"},
      {"> /dev/full", {"--help"}, "standard output: "},
      {"2> /dev/full", {"--seed", "1", "--report"}, nullptr},
  };
  for (const auto& c : cases) {
    // Labels a failure with the redirection and the first argument, since every case shares the
    // same assertions.
    SCOPED_TRACE(c.redirect + (" " + c.args[0]));
    // The shell runs `exec "$0" "$@"` plus the redirection, with $0 the console and $@ the
    // remaining arguments; exec replaces the shell, so the exit code is the console's own.
    std::vector<std::string> args = {"-c", std::string("exec \"$0\" \"$@\" ") + c.redirect, kConsole, "--device",
                                     "host"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = RunProgram("/bin/sh", args);
    // /dev/full fails every write with "No space left on device", and the program must exit with 1
    // whichever stream it was writing.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // When standard error is the full stream, nothing can be read from it, so only the exit code
    // is checked.
    if (c.says != nullptr) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
  }
}

// A reader that has gone (`gmres-console | true`): the same failure, not a death by SIGPIPE.
TEST(Console, AClosedPipeIsAnError) {
  for (const auto& [args, says] :
       {std::pair<std::vector<std::string>, const char*>{{"--seed", "1"}, "standard output: cannot write the listing: Broken pipe"},
        {{"--help"}, "gmres-console: error: standard output: "}}) {
    std::vector<std::string> all = {"--device", "host"};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = RunProgramIntoClosedPipe(kConsole, all);
    // Run resets SIGPIPE to its default in the child, so a program that did nothing about it would
    // be killed, and the exit code would read -1; the signal is printed to show that.
    EXPECT_EQ(r.exitCode, 1) << "signal " << r.signal << ": " << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  }
}

TEST(Console, HelpExplainsEveryOption) {
  const auto r = RunProgram(kConsole, {"--help"});
  EXPECT_EQ(r.exitCode, 0);
  // The values of --device are checked along with the options.
  for (const char* option : {"--seed", "--clicks", "--device", "--report", "--help", "auto", "host", "cuda"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

#ifdef GPU_GMRES_PATH
// Built only when GPU_GMRES_PATH is defined.
TEST(Window, WithoutADisplaySaysSoAndPointsToTheHeadlessWays) {
  // Removing these variables leaves Qt without a display to open.
  const auto r = RunProgram(GPU_GMRES_PATH, {}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  EXPECT_NE(r.exitCode, 0);
  // RunResult uses -1 for a child that ended by a signal rather than by exiting.
  EXPECT_NE(r.exitCode, -1) << "it must exit, not abort";
  EXPECT_NE(r.err.find("no display"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("gmres-console"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("xvfb-run"), std::string::npos) << r.err;
}
#endif

}  // namespace
}  // namespace gpugmres

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The test process builds its expected listings on the host device, matching the children's
  // --device host.
  gpugmres::SelectDevice(gpugmres::DeviceChoice::Host);
  return RUN_ALL_TESTS();
}
