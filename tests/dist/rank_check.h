// The harness of the tests that run under `mpirun -np P`: every rank runs every case; a failed
// check prints on the rank that saw it, and the exit status is non-zero on every rank when any
// rank failed one. A case that hangs is ended by an alarm that names it. Include it from the one
// source file of a test program.
#pragma once

#include <mpi.h>
#include <signal.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <sstream>
#include <string>

#include "device/device.h"
#include "device/device_error.h"
#include "linalg/gmres.h"
#include "device/host/host_device_faults.h"
#include "mpi/mpi_session.h"

#ifdef GG_KEEP_MODULES_LOADED
// Sanitizer builds: Open MPI unloads its components at MPI_Finalize, before LeakSanitizer looks
// at what they still hold, and an unloaded module can be neither named nor suppressed. Keeping
// every module mapped until exit lets the suppressions (lsan-mpi.supp) name them.
extern "C" int dlclose(void*) { return 0; }
#endif

namespace gpugmres {
namespace {

int g_rank = 0;
int g_ranks = 1;
int g_failed = 0;
const char* g_case = "";

#define CHECK(cond, what)                                                                             \
  do {                                                                                                \
    if (!(cond)) {                                                                                    \
      std::ostringstream os_;                                                                         \
      os_ << what;                                                                                    \
      std::fprintf(stderr, "rank %d: FAIL [%s] %s:%d: %s (%s)\n", g_rank, g_case, __FILE__, __LINE__, \
                   #cond, os_.str().c_str());                                                         \
      ++g_failed;                                                                                     \
    }                                                                                                 \
  } while (0)

// --- a watchdog per case: a case that hangs ends the run with its name -------------------------

char g_alarmText[256];
void OnAlarm(int) {
  const ssize_t unused = write(2, g_alarmText, std::strlen(g_alarmText));
  (void)unused;
  _exit(124);
}
void Begin(const char* name) {
  g_case = name;
  std::snprintf(g_alarmText, sizeof g_alarmText, "rank %d: case %s hung (no progress for 60 s)\n", g_rank, name);
  alarm(60);
  hostdev::ClearFault();
  hostdev::ResetCounters();
}

// --- across ranks ------------------------------------------------------------------------------

bool SameEverywhere(std::uint64_t v) {
  unsigned long long lo = v, hi = v;
  MPI_Allreduce(MPI_IN_PLACE, &lo, 1, MPI_UNSIGNED_LONG_LONG, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(MPI_IN_PLACE, &hi, 1, MPI_UNSIGNED_LONG_LONG, MPI_MAX, MPI_COMM_WORLD);
  return lo == hi;
}

bool AnyRank(bool v) {
  int any = v ? 1 : 0;
  MPI_Allreduce(MPI_IN_PLACE, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  return any != 0;
}

// The bits of every estimate, hashed: the ranks took the same decisions on the same numbers.
std::uint64_t Fingerprint(const GmresReport& r, int result) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  mix(static_cast<std::uint64_t>(result));
  mix(static_cast<std::uint64_t>(r.steps));
  mix(static_cast<std::uint64_t>(r.cycles));
  mix(static_cast<std::uint64_t>(r.refused));
  for (double e : r.estimates) mix(std::bit_cast<std::uint64_t>(e));
  for (double e : r.cycleResiduals) mix(std::bit_cast<std::uint64_t>(e));
  mix(std::bit_cast<std::uint64_t>(r.trueResidual));
  return h;
}

// Whether e holds a T.
template <typename T>
bool Is(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const T&) {
    return true;
  } catch (...) {
  }
  return false;
}

// A check of an error: whether it is a DeviceError of the entry point `entry`.
auto FailedIn(hostdev::Entry entry) {
  return [entry](const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const DeviceError& d) {
      return d.entry() == hostdev::EntryName(entry);
    } catch (...) {
    }
    return false;
  };
}

std::string What(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
  return "?";
}

// main: MPI, the host device, the cases in order, and the failed checks of every rank summed.
int RunCases(int argc, char** argv, const char* program, std::initializer_list<void (*)()> cases) {
  MpiSession mpi(&argc, &argv);
  g_rank = mpi.Rank();
  g_ranks = mpi.Ranks();
  signal(SIGALRM, OnAlarm);
  SelectDevice(DeviceChoice::Host);
  for (void (*run)() : cases) run();
  alarm(0);
  int failed = g_failed;
  MPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if (g_rank == 0) std::printf("%s on %d rank(s): %d failed check(s)\n", program, g_ranks, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace gpugmres
