// Inside gmres-solve: the stages of a run, shared by the one-process run and the run over MPI
// ranks. Not for other programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "device.h"
#include "gmres.h"
#include "matrix_io.h"
#include "solve_tool.h"

namespace gpugmres::solve::detail {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t);

// A failure with the exit code it ends the program with.
struct Failure : std::runtime_error {
  Failure(int code, const std::string& what) : std::runtime_error(what), code(code) {}
  int code;
};

// The command line, checked: the solver's settings, the device, the input files.
struct Prepared {
  GmresSettings settings;
  DeviceChoice device = DeviceChoice::Auto;
  std::vector<std::string> inputs;  // outputs may never overwrite these
};

struct Phases {
  double read = 0, densify = 0, upload = 0, solve = 0, write = 0;
};

// What a run did, for the report and the summary.
struct Outcome {
  std::int64_t n = 0;
  std::int64_t entriesRead = 0;
  std::int64_t nonzeros = 0;
  std::string format;
  int ranks = 1;
  int result = 0;
  GmresReport report;
  bool exactKnown = false;  // b = A*1
  double errorInf = 0.0;    // ||x - 1||_inf when exactKnown
  std::string device;
  Phases seconds;
};

// A process's rows of the system.
struct LocalSystem {
  io::DenseBlock A;
  std::vector<double> b;  // empty until Densify when b = A*1
  std::vector<double> x;  // the start
  std::int64_t nonzeros = 0;
};

// Checks what the command line alone decides; a Failure(kBadInput) otherwise.
Prepared PrepareCommandLine(const Options& o);
// Every output can be written (its directory exists, it is not an input, gnuplot is there).
void CheckOutputs(const Options& o, const Prepared& p);
// "Matrix Market coordinate real general", ".npy <f8 Fortran order".
std::string Describe(const io::MatrixInfo& info);
// A square matrix and settings that fit its order.
void CheckSystem(const io::MatrixInfo& info, const GmresSettings& settings);
// The memory a process holding `rows` rows needs, from the header alone, against what the host
// and the device have; Failure(kSolveFailed) naming both when it does not fit.
void CheckMemory(const io::MatrixInfo& info, std::int64_t rows, std::int64_t m, int ranks);
// Rows [begin, begin + count) of A, b and x0 (zeros without --x0).
LocalSystem ReadLocal(const Options& o, const io::MatrixInfo& info, std::int64_t begin, std::int64_t count);
// Counts the nonzeros and, without -b, makes b = A*1 for the own rows.
void Densify(const Options& o, LocalSystem& s);

// The live progress line on a terminal, cleared at the end.
class Progress {
 public:
  Progress(std::ostream& err, bool on);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Step(const GmresProgress& p);

 private:
  std::ostream& err_;
  bool on_;
  bool shown_ = false;
  Clock::time_point start_, last_;
};

// Writes x, the report, the history and the plot, all or none, and the summary; returns the
// exit code of a run that solved.
int WriteOutputs(const Options& o, const Prepared& p, Outcome& r, const std::vector<double>& x,
                 const std::vector<int>& cycleOfStep, std::ostream& out, std::ostream& err);

// The exit code of an error and its message for people ("device error: ...").
int ExitCodeOf(std::exception_ptr error, std::string* message);
// Writes "gmres-solve: <message>" for the exception being handled and returns its exit code.
int TellCurrentError(std::ostream& err);

}  // namespace gpugmres::solve::detail
