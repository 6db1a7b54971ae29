// gmres-bench's measurements (sweep.h).
#include "sweep.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "complex_measure.h"
#include "output.h"

namespace gpugmres::bench {

namespace {

// Where a measurement was when it failed: "at csr2d order 4096 with 2 thread(s)".
std::string Where(const std::string& familyName, int n, int threads) {
  return "at " + familyName + " order " + std::to_string(n) + " with " + std::to_string(threads) + " thread(s)";
}

// One order of one family at one thread count: a row per orthogonalization, each written to the
// group's table and kept in `group` and `all`.
void MeasureOrderRows(Family family, const std::string& familyName, int requested, int t,
                      const MeasureOptions& familyOptions, bool countsOnly, std::vector<Row>& group,
                      std::vector<Row>& all) {
  const int n = SolvedOrder(family, requested);
  // --counts prints nothing but its tables: no progress, which carries times (a stream without a
  // buffer writes nothing)
  static std::ostream silent(nullptr);
  std::ostream& progress = countsOnly ? silent : std::cerr;
  progress << "gmres-bench: " << familyName << " n = " << n << ", " << t << " thread(s) ..." << std::flush;
  std::vector<Row> measured;
  try {
    measured = MeasureOrder(family, requested, t, familyOptions);
  } catch (const std::exception& e) {
    progress << "\n";
    throw std::runtime_error(Where(familyName, n, t) + ": " + e.what());
  }
  for (const Row& r : measured) {
    progress << " " << OrthogonalizationName(r.ortho) << " " << TimeText(r.gmresWarm.median) << " (" << r.steps
             << " steps)";
    if (!countsOnly) WriteTableRow(std::cout, r);
    group.push_back(r);
    all.push_back(r);
  }
  progress << ", Eigen " << TimeText(measured.front().eigen.median) << "\n";
  std::cout.flush();
}

// The same order solved with each right preconditioner asked for, in a table of its own.
void MeasurePreconditionedRows(Family family, const std::string& familyName, int requested, int t,
                               const MeasureOptions& options, std::vector<PrecondRow>& all) {
  const int n = SolvedOrder(family, requested);
  std::cerr << "gmres-bench: " << familyName << " n = " << n << ", " << t << " thread(s), preconditioned ..."
            << std::flush;
  std::vector<PrecondRow> pre;
  try {
    pre = MeasurePreconditioned(family, requested, t, options);
  } catch (const std::exception& e) {
    std::cerr << "\n";
    throw std::runtime_error(Where(familyName, n, t) + ", preconditioned: " + e.what());
  }
  for (const PrecondRow& r : pre) {
    std::cerr << " " << PrecondKindName(r.precond) << " " << TimeText(r.total.median) << " (Eigen "
              << TimeText(r.eigenTotal.median) << ")";
  }
  std::cerr << "\n";
  std::cout << "\n";
  WritePrecondTable(std::cout, pre);
  std::cout << "\n";
  WriteStepBandwidthTable(std::cout, pre);
  std::cout << "\n";
  std::cout.flush();
  all.insert(all.end(), pre.begin(), pre.end());
}

// The complex family at every thread count: its group head, a row per orthogonalization and order,
// and the group's device calls (--counts: the title and the device calls alone).
void MeasureComplexFamily(Family family, const BenchArgs& args, const MeasureOptions& options) {
  const std::string familyName = FamilyName(family);
  static std::ostream silent(nullptr);
  std::ostream& progress = args.countsOnly ? silent : std::cerr;
  for (int t : args.threads) {
    if (args.countsOnly) {
      std::cout << "\nfamily " << familyName << " (complex), OpenBLAS threads: " << t << "\n";
    } else {
      WriteComplexHead(std::cout, family, t);
    }
    std::cout.flush();
    std::vector<ComplexRow> group;
    for (int requested : args.sparseSizes) {
      const int n = SolvedOrder(family, requested);
      progress << "gmres-bench: " << familyName << " n = " << n << ", " << t << " thread(s) ..." << std::flush;
      std::vector<ComplexRow> measured;
      try {
        measured = MeasureComplexOrder(family, requested, t, options);
      } catch (const std::exception& e) {
        progress << "\n";
        throw std::runtime_error(Where(familyName, n, t) + ": " + e.what());
      }
      for (const ComplexRow& r : measured) {
        progress << " " << OrthogonalizationName(r.ortho) << " " << TimeText(r.gmresWarm.median) << " (" << r.steps
                 << " steps)";
        if (!args.countsOnly) WriteComplexRow(std::cout, r);
        group.push_back(r);
      }
      progress << ", Eigen " << TimeText(measured.front().eigen.median) << "\n";
      std::cout.flush();
    }
    WriteComplexBudget(std::cout, group);
  }
}

// One family at every thread count: a group of rows per thread count.
void MeasureFamily(const std::string& familyName, const BenchArgs& args, const MeasureOptions& options,
                   SweepRows& out) {
  const Family family = ParseFamily(familyName);
  if (IsComplex(family)) {
    MeasureComplexFamily(family, args, options);
    return;
  }
  const bool sparse = IsSparse(family);
  // The sparse family's peak RSS is measured at the first thread count alone (a solve of its
  // own at each order, and the memory does not depend on the threads).
  MeasureOptions familyOptions = options;
  for (int t : args.threads) {
    // --counts: the group's title and its budget table alone
    const double peclet = sparse ? args.sparsePeclet : args.peclet;
    if (args.countsOnly) {
      WriteGroupTitle(std::cout, family, peclet, t);
    } else {
      WriteGroupHead(std::cout, family, peclet, t);
    }
    std::cout.flush();
    std::vector<Row> group;
    for (int requested : sparse ? args.sparseSizes : args.sizes) {
      familyOptions.rss = options.rss && (!sparse || t == args.threads.front());
      MeasureOrderRows(family, familyName, requested, t, familyOptions, args.countsOnly, group, out.rows);
      if (sparse && !options.preconds.empty() && !args.countsOnly) {
        MeasurePreconditionedRows(family, familyName, requested, t, options, out.precondRows);
      }
    }
    WriteBudgetTable(std::cout, group);
  }
}

}  // namespace

SweepRows MeasureFamilies(const BenchArgs& args, const MeasureOptions& options) {
  SweepRows out;
  for (const std::string& familyName : args.families) MeasureFamily(familyName, args, options, out);
  return out;
}

}  // namespace gpugmres::bench
