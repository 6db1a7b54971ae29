// The console twin of the window, for machines without a display: builds the same system,
// prints what the memo would hold at start and after each press of the button.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <cctype>
#include <csignal>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device.h"
#include "linalg/gmres.h"
#include "app/listing.h"
#include "io/output_file.h"
#include "app/demo_system.h"
#include "app/value_text.h"

namespace {

void PrintLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  errno = 0;
  std::cout << text << std::flush;
  if (!std::cout) {
    // a listing that never reached its reader is a failure, told while errno still says why
    const int error = errno;
    throw std::runtime_error(std::string("standard output: cannot write the listing") +
                             (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
  }
}

void PrintReport(int click, const gpugmres::GmresReport& r) {
  std::fprintf(stderr,
               "gmres-console: click %d: steps %d, cycles %d, %s, true relative residual %.3e, "
               "claims refused %d\n",
               click, r.steps, r.cycles, r.converged ? "converged" : "not converged", r.trueResidual, r.refused);
}

// The listing and the messages must have reached standard output and error: a listing lost to a
// full disk or a closed pipe fails the run (exit 1), told on standard error when that still works.
int Finished(int code) {
  bool stderrFailed = false;
  const std::string failed = gpugmres::io::FinishStandardStreams(&stderrFailed);
  if (failed.empty() || code != 0) return code;
  if (!stderrFailed) std::fprintf(stderr, "gmres-console: error: %s\n", failed.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A listing to a pipe whose reader has gone is a write error (EPIPE) told as any other, not a
  // silent death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{
      "Builds a random diagonally dominant system A*x = b of order 10, prints b under \"Valor Vector B\",\n"
      "then for each click solves it with restarted GMRES on the device, multiplies A by the solution\n"
      "and prints that product under \"Prod B:=A.Prod(X)\": the same lines the window's memo holds.",
      "gmres-console"};
  std::optional<std::uint64_t> seed;
  int clicks = 1;
  std::string device = "auto";
  bool report = false;
  app.add_option_function<std::string>(
      "--seed",
      [&seed](const std::string& text) {
        // A whole number in 0 ... 2^64-1, read digit by digit: no sign, no wrap-around, no saturation.
        std::uint64_t value = 0;
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars(text.data(), end, value);
        if (text.empty() || ec != std::errc() || ptr != end || !std::isdigit(static_cast<unsigned char>(text[0]))) {
          throw CLI::ValidationError("--seed", "a seed is a whole number in 0 ... 18446744073709551615, not " + text);
        }
        seed = value;
      },
      "Seed of the random draws, for a reproducible system, 0 ... 2^64-1 (default: seeded from the clock)");
  app.add_option("--clicks", clicks, "How many times to run the solve-and-verify action, like pressing the button")
      ->check(CLI::Range(0, std::numeric_limits<int>::max()))
      ->capture_default_str();
  app.add_option("--device", device,
                 "Where the vector and matrix work runs: auto (the CUDA device when one is usable, else the "
                 "host device), host (the emulated device on the CPU) or cuda (an error when no GPU is usable)")
      ->check(CLI::IsMember({"auto", "host", "cuda"}))
      ->capture_default_str();
  app.add_flag("--report", report,
               "Also write on standard error, for each click, what the solver did: steps, cycles, whether it "
               "converged, and the true relative residual");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return Finished(code == 0 ? 0 : 2);
  }

  try {
    gpugmres::SelectDevice(gpugmres::ParseDeviceChoice(device));
    gpugmres::ReserveHostBlasBuffers();
    std::fprintf(stderr, "gmres-console: device in use: %s\n", gpugmres::DeviceDescription().c_str());

    const char separator = gpugmres::DecimalSeparator();
    gpugmres::RandomDraws draws = seed ? gpugmres::RandomDraws(*seed) : gpugmres::RandomDraws();
    gpugmres::TestSystem s = gpugmres::BuildTestSystem(std::ref(draws));
    PrintLines(gpugmres::StartLines(s.B, separator));
    for (int click = 1; click <= clicks; ++click) {
      gpugmres::GmresReport r;
      const std::vector<std::string> lines = gpugmres::SolveAndVerify(s.A, s.B, s.X, separator, &r);
      if (report) PrintReport(click, r);
      PrintLines(lines);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gmres-console: error: %s\n", e.what());
    // OpenBLAS's exit handler would wait for ever for a worker stuck retrying its buffer.
    const int code = Finished(1);
    if (gpugmres::HostBlasWorkersStuck()) std::_Exit(code);
    return code;
  }
  return Finished(0);
}
