// gmres-solve in one process: the stages in order (solve_parts.h), and the exit code and message
// of each kind of error.
#include "solve/solve_tool.h"

#include "solve/solve_parts.h"

#include <chrono>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/device_error.h"
#include "linalg/fp_error.h"
#include "linalg/gmres.h"
#include "io/matrix_io.h"

namespace gpugmres::solve::detail {

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The handlers are tried in order, so the specific kinds take their own prefix and code before the
// final std::exception catches the rest with kSolveFailed.
int ExitCodeOf(std::exception_ptr error, std::string* message) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& e) {
    *message = std::string("error: ") + e.what();
    return e.code;
  } catch (const io::IoError& e) {
    *message = std::string("error: ") + e.what();
    return kBadInput;
  } catch (const std::invalid_argument& e) {
    *message = std::string("error: ") + e.what();
    return kBadInput;
  } catch (const FloatingPointError& e) {
    *message = std::string("floating-point error: ") + e.what();
    return kSolveFailed;
  } catch (const DeviceError& e) {
    *message = std::string("device error: ") + e.what();
    return kSolveFailed;
  } catch (const io::ReadMemoryError& e) {
    *message = std::string("out of memory: ") + e.what();
    return kSolveFailed;
  } catch (const std::bad_alloc&) {
    *message = "error: out of memory";
    return kSolveFailed;
  } catch (const std::exception& e) {
    *message = std::string("error: ") + e.what();
    return kSolveFailed;
  }
}

// Must run inside a catch handler, since it rethrows std::current_exception.
int TellCurrentError(std::ostream& err) {
  std::string message;
  const int code = ExitCodeOf(std::current_exception(), &message);
  err << "gmres-solve: " << message << '\n' << std::flush;
  return code;
}

}  // namespace gpugmres::solve::detail

namespace gpugmres::solve {

using namespace detail;

namespace {

// Reads, solves and writes a system whose header has been checked, in its scalar S.
template <class S>
int SolveAs(const Options& o, Prepared& p, const io::MatrixInfo& info, Storage storage, OutcomeOf<S>& r,
            Clock::time_point t, std::ostream& out, std::ostream& err) {
  // One process reads all n rows, from row 0.
  LocalSystemOf<S> s = ReadLocal<S>(o, info, storage, 0, r.n);
  r.entriesRead = storage == Storage::Sparse ? s.csr.entriesRead : s.A.entriesRead;
  DescribeStorage(s, r.n, r);
  // A single part holding every row, so the imbalance is 1.
  r.partition = DescribePartition(o.balance, {r.n}, {r.stored});
  r.seconds.read = Since(t);

  t = Clock::now();
  Densify(o, s);
  r.nonzeros = s.nonzeros;
  // With b = A*1, x = 1 is the exact solution the report can compare against.
  r.exactKnown = o.b.empty();
  r.seconds.densify = Since(t);

  // what was read and where it runs, before the solve and its progress line
  TellSystem(o, r, out, err);

  std::vector<int> cycleOfStep;
  {
    Progress progress(err, o.progress && !o.quiet);
    p.settings.monitor = [&](const GmresProgress& g) {
      cycleOfStep.push_back(g.cycle);
      progress.Step(g);
    };
    const std::unique_ptr<OperatorOf<S>> A = MakeOperator(s, r.n);
    r.precond = MakePreconditioner(o, s, 0);
    WatchRestarts(r.precond, p.settings);
    r.settings = p.settings;
    r.result = Gmres(*A, s.b.data(), s.x.data(), p.settings, &r.report, r.precond.M.get());
    // The monitor captures progress and cycleOfStep by reference, so it is cleared before progress
    // is destroyed.
    p.settings.monitor = nullptr;
  }
  r.seconds.upload = r.report.setupSeconds;
  r.seconds.solve = r.report.solveSeconds;
  return WriteOutputs(o, p, r, s.x, cycleOfStep, out, err);
}

int Solve(const Options& o, std::ostream& out, std::ostream& err) {
  // The command line first: nothing is read while it is wrong.
  Prepared p = PrepareCommandLine(o);
  CheckOutputs(o, p);
  SelectDevice(p.device);
  if (o.threads > 0 && CurrentDevice() == DeviceKind::Host) SetHostThreads(o.threads);
  ReserveHostBlasBuffers();

  const Clock::time_point t = Clock::now();
  const io::MatrixInfo info = io::ReadCheckedInfo(o.a);  // before memory is sized by it
  const io::Scalar scalar = SystemScalar(o, info);
  CheckPreconditionerForScalar(o, scalar);
  const Storage storage = ChooseStorage(p, info);
  CheckSystem(info, storage, p.settings);
  // Without a restart the basis is sized for n vectors; one rank and no counting pass, so the
  // header's entry count is used.
  CheckMemory(info, storage, info.rows, p.settings.restart.value_or(info.rows), 1, -1, scalar);
  // One generic lambda fills either outcome type, so the real and complex paths share their
  // set-up.
  const auto run = [&](auto& r) {
    r.device = DeviceDescription();
    r.n = info.rows;
    r.format = Describe(info);
    r.scalar = io::ScalarName(scalar);
    return SolveAs(o, p, info, storage, r, t, out, err);
  };
  if (scalar == io::Scalar::Complex) {
    OutcomeOf<Complex> r;
    return run(r);
  }
  Outcome r;
  return run(r);
}

}  // namespace

int Run(const Options& options, std::ostream& out, std::ostream& err) {
  try {
    return Solve(options, out, err);
  } catch (...) {
    // Any exception from the stages becomes a message on err and an exit code.
    return TellCurrentError(err);
  }
}

}  // namespace gpugmres::solve
