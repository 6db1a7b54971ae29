// The fault sweep: one whole click of the program (the solve-and-verify action on the demo
// system of order 10) is run once to count the host device's calls per entry point, then once
// more for every call index of every entry point that entry_points.def marks SWEPT, with exactly
// that call made to fail. Releases are not swept: their failures are reported as success by design.
//
// Every faulted click must end with a DeviceError naming the failed call, no device memory left
// behind, B as before the click, X as before when the fault hit the solve (and X equal to the
// unfaulted solution when it hit the product), and the next click, unfaulted, must succeed.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "device/cuda_api.h"
#include "device/device_error.h"
#include "linalg/gmres.h"
#include "device/host/host_device_faults.h"
#include "app/listing.h"
#include "app/demo_system.h"

namespace gpugmres {
namespace {

using hostdev::Entry;

// One swept entry point: how it is made to fail and what the error above it must say.
struct SweptEntry {
  Entry entry;
  std::string name;  // the entry point the DeviceError must name
  int injected;      // the code the host device returns
  int reported;      // the status the DeviceError must carry (its cuBLAS or cuSPARSE status)
};

// The sweep's entries: every entry point that entry_points.def marks SWEPT, so a new one is swept
// without being named here. A runtime failure reaches the error as the allocation wrapper's
// CUBLAS_STATUS_ALLOC_FAILED; a library's status reaches it unchanged.
const std::vector<SweptEntry>& SweptEntries() {
  static const std::vector<SweptEntry> entries = [] {
    std::vector<SweptEntry> v;
    for (const Entry e : hostdev::kSweptEntries) {
      switch (hostdev::LibraryOf(e)) {
        case hostdev::Library::runtime:
          v.push_back({e, hostdev::EntryName(e), cudaErrorMemoryAllocation, CUBLAS_STATUS_ALLOC_FAILED});
          break;
        case hostdev::Library::blas:
          v.push_back({e, hostdev::EntryName(e), CUBLAS_STATUS_EXECUTION_FAILED, CUBLAS_STATUS_EXECUTION_FAILED});
          break;
        case hostdev::Library::sparse:
          v.push_back({e, hostdev::EntryName(e), CUSPARSE_STATUS_EXECUTION_FAILED, CUSPARSE_STATUS_EXECUTION_FAILED});
          break;
      }
    }
    return v;
  }();
  return entries;
}

// The status a DeviceError carries, from whichever library failed.
int Reported(const DeviceError& e) {
  return e.sparseStatus() != CUSPARSE_STATUS_SUCCESS ? static_cast<int>(e.sparseStatus())
                                                     : static_cast<int>(e.status());
}

TEST(FaultSweepEntries, AreEveryEntryPointTheListMarksSwept) {
  // Read from the list itself: each entry's fault column as written.
  struct Listed {
    const char* name;
    std::string fault;
  };
  const Listed listed[] = {
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) {#name, #fault},
#include "device/entry_points.def"
  };
  std::set<std::string> marked;
  for (const Listed& l : listed) {
    if (l.fault == "SWEPT") marked.insert(l.name);
  }
  std::set<std::string> swept;
  for (const SweptEntry& s : SweptEntries()) swept.insert(s.name);
  EXPECT_EQ(swept, marked);
  EXPECT_EQ(swept.size(), SweptEntries().size()) << "an entry is swept twice";
  // The sparse library's and the preconditioners' entries are among them, though a dense click
  // never calls them.
  EXPECT_EQ(swept.count("cusparseSpMV"), 1u);
  EXPECT_EQ(swept.count("cusparseSpSV_solve"), 1u);
  EXPECT_EQ(swept.count("cublasDdgmm"), 1u);
  EXPECT_EQ(swept.count("cublasDgemm_v2"), 1u);
  EXPECT_EQ(swept.count("cudaFree"), 0u) << "releases are not swept";
}

// The form's state between clicks.
struct FormState {
  TMtx A;
  TVec B;
  TVec X;
};

FormState DemoSystem() {
  RandomDraws draws(20240607);
  TestSystem s = BuildTestSystem(draws);
  return {s.A, s.B, s.X};
}

// The click: the program's action exactly as the window runs it, with or without a report.
std::vector<std::string> Click(FormState& f, bool withReport) {
  GmresReport report;
  return SolveAndVerify(f.A, f.B, f.X, '.', withReport ? &report : nullptr);
}

struct Counts {
  std::vector<std::uint64_t> solve;  // calls per swept entry during the solve
  std::vector<std::uint64_t> click;  // calls per swept entry during the whole click
};

class FaultSweep : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    hostdev::ClearFault();
    hostdev::ResetCounters();
    ASSERT_EQ(hostdev::LiveBytes(), 0u);
  }
  void TearDown() override { hostdev::ClearFault(); }

  // Counts the calls of one unfaulted click, split at the boundary between solve and product,
  // and keeps its results as the reference.
  Counts CountCalls(FormState& solved) {
    Counts c;
    solved = DemoSystem();
    GmresReport report;
    hostdev::ResetCounters();
    Gmres(solved.A, solved.B, solved.X, GetParam() ? &report : nullptr);
    for (const SweptEntry& s : SweptEntries()) c.solve.push_back(hostdev::Calls(s.entry));
    // The product of the click, on the solution just found.
    solved.B = solved.A.Prod(solved.X);
    for (std::size_t k = 0; k < SweptEntries().size(); ++k) c.click.push_back(hostdev::Calls(SweptEntries()[k].entry));

    // The split must agree with the click itself.
    FormState viaClick = DemoSystem();
    hostdev::ResetCounters();
    Click(viaClick, GetParam());
    for (std::size_t k = 0; k < SweptEntries().size(); ++k) {
      EXPECT_EQ(hostdev::Calls(SweptEntries()[k].entry), c.click[k]) << SweptEntries()[k].name;
    }
    EXPECT_EQ(viaClick.X, solved.X);
    EXPECT_EQ(viaClick.B, solved.B);
    return c;
  }
};

TEST_P(FaultSweep, EveryFailedCallIsReportedAndLeavesTheFormIntact) {
  FormState solved;
  const Counts counts = CountCalls(solved);
  ASSERT_FALSE(HasFailure());

  // A sweep over nothing would prove nothing: every swept runtime and BLAS entry must occur in a
  // click, except the diagonal scaling that only preconditioners use, the matrix product of the
  // delayed Gram-Schmidt (the click keeps modified Gram-Schmidt) and the double-complex routines
  // (cublasZ..., cublasDz...: the click is real). The dense solve makes no sparse call.
  const auto complexRoutine = [](const std::string& name) {
    return name.rfind("cublasZ", 0) == 0 || name.rfind("cublasDz", 0) == 0;
  };
  for (std::size_t k = 0; k < SweptEntries().size(); ++k) {
    if (hostdev::LibraryOf(SweptEntries()[k].entry) == hostdev::Library::sparse ||
        SweptEntries()[k].entry == Entry::cublasDdgmm || SweptEntries()[k].entry == Entry::cublasDgemm_v2 ||
        complexRoutine(SweptEntries()[k].name)) {
      EXPECT_EQ(counts.click[k], 0u) << SweptEntries()[k].name << " is called by a dense real click";
    } else {
      EXPECT_GT(counts.click[k], 0u) << SweptEntries()[k].name << " is never called by a click";
    }
  }

  const FormState fresh = DemoSystem();
  int swept = 0;
  int inSolve = 0;
  for (std::size_t k = 0; k < SweptEntries().size(); ++k) {
    const SweptEntry& s = SweptEntries()[k];
    for (std::uint64_t nth = 1; nth <= counts.click[k]; ++nth) {
      SCOPED_TRACE(std::string(s.name) + " call " + std::to_string(nth) + " of " + std::to_string(counts.click[k]));
      const bool hitsSolve = nth <= counts.solve[k];
      FormState f = fresh;

      hostdev::ResetCounters();
      hostdev::FailCall(s.entry, nth, s.injected);
      bool threw = false;
      try {
        Click(f, GetParam());
      } catch (const DeviceError& e) {
        threw = true;
        EXPECT_EQ(Reported(e), s.reported) << e.what();
        EXPECT_EQ(e.entry(), s.name) << e.what();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not a device error: " << e.what();
        threw = true;
      }
      EXPECT_TRUE(threw) << "the click reported success";
      EXPECT_GE(hostdev::Calls(s.entry), nth) << "the fault was never reached";
      hostdev::ClearFault();

      EXPECT_EQ(hostdev::LiveBytes(), 0u) << "device memory left behind";
      EXPECT_EQ(hostdev::LiveBlocks(), 0u);
      EXPECT_EQ(f.A, fresh.A);
      EXPECT_EQ(f.B, fresh.B) << "B changed by a failed click";
      if (hitsSolve) {
        EXPECT_EQ(f.X, fresh.X) << "X changed by a failed solve";
      } else {
        EXPECT_EQ(f.X, solved.X) << "X is not the solution of the solve that succeeded";
      }

      // The next click, unfaulted, succeeds from whatever state the failed one left.
      std::vector<std::string> lines;
      EXPECT_NO_THROW(lines = Click(f, GetParam()));
      EXPECT_EQ(lines.size(), static_cast<std::size_t>(fresh.B.Count) + 2);
      EXPECT_EQ(hostdev::LiveBytes(), 0u);
      if (hitsSolve) {
        EXPECT_EQ(f.B, solved.B) << "the retried click differs from an unfaulted first click";
      }

      ++swept;
      inSolve += hitsSolve ? 1 : 0;
      if (HasFailure()) break;  // one broken entry point is enough to read; go on to the next
    }
  }
  EXPECT_GT(swept, 0);
  RecordProperty("faults_swept", swept);
  std::cout << "[ fault sweep ] " << (GetParam() ? "with report: " : "plain click: ") << swept
            << " faults swept (" << inSolve << " in the solve, " << swept - inSolve << " in the product)\n";
}

INSTANTIATE_TEST_SUITE_P(Click, FaultSweep, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WithReport") : std::string("Plain");
                         });

}  // namespace
}  // namespace gpugmres
