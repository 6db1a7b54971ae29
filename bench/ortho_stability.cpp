// gmres-ortho-stability: the orthogonalizations side by side on the benchmark's hard families and
// on Matrix Market files: steps to the tolerance and the loss of orthogonality ||I - V^T V||_F of
// each cycle's basis (the solver's orthogonality monitor), on the host device.
//
//   gmres-ortho-stability [--restart M] [--max-cycles C] [--only TEXT] [--sparse-order N]
//                         [--time [--reps R]] [FILE.mtx ...]
//
// --only TEXT keeps the systems whose name holds TEXT; --sparse-order N adds csr2d and csr3d of
// order N (the default Péclet number, without and with ILU(0)). For each system it prints one row
// per orthogonalization (mgs, cgs2, dcgs2) and, for dcgs2, the two checks: its largest per-cycle
// loss over CGS2's of the same cycle (at most 10), and its steps against MGS's (equal to within 2%
// or one step).
//
// --time measures instead of the loss (the monitor's own products would distort it): each solve
// runs R times (default 3), the three orthogonalizations taking turns so that a change of the
// machine's load falls on all of them, and the table gives the median of the solve's seconds per
// step (GmresReport::solveSeconds / steps: products, preconditioner, orthogonalization and the
// cycle ends) and the device bytes touched per step (the call budget); only the steps are checked.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_system.h"
#include "device/device.h"
#include "io/matrix_io.h"
#include "linalg/gmres.h"
#include "linalg/operators/csr_operator.h"
#include "linalg/operators/dense_operator.h"
#include "linalg/preconditioners/ilu0.h"
#include "linalg/preconditioners/preconditioners.h"

using namespace gpugmres;

namespace {

struct Outcome {
  GmresReport report;
  std::vector<double> losses;  // per cycle
};

// The orthogonality monitor is on unless the run is timed.
bool g_monitor = true;

struct Problem {
  std::string name;
  std::int64_t n = 0;
  // the solve with given settings (the operator and preconditioner made afresh)
  std::function<Outcome(GmresSettings)> solve;
};

Outcome Run(Operator& A, Preconditioner* M, const std::vector<double>& b, GmresSettings s) {
  Outcome o;
  if (g_monitor) s.orthogonalityMonitor = [&](double loss, const GmresProgress&) { o.losses.push_back(loss); };
  std::vector<double> x(b.size(), 0.0);
  Gmres(A, b.data(), x.data(), s, &o.report, M);
  return o;
}

Problem Sparse(const std::string& name, std::shared_ptr<SparseSystem> sys, bool ilu) {
  return {name + (ilu ? " +ilu0" : ""), sys->n, [sys, ilu](GmresSettings s) {
            CsrOperator A(sys->View());
            std::unique_ptr<Ilu0Preconditioner> M;
            if (ilu) M = std::make_unique<Ilu0Preconditioner>(Ilu0(sys->View(), 0, 0));
            return Run(A, M.get(), sys->b, s);
          }};
}

std::shared_ptr<SparseSystem> FromFile(const std::string& path) {
  io::CsrBlock c = io::ReadCsr(path);
  auto s = std::make_shared<SparseSystem>();
  s->n = c.rows;
  s->rowPtr = c.rowPtr;
  s->colInd = c.colInd;
  s->values = c.values;
  // b = A*1
  s->b.assign(static_cast<std::size_t>(c.rows), 0.0);
  for (std::int64_t i = 0; i < c.rows; ++i) {
    for (std::int64_t k = c.rowPtr[i]; k < c.rowPtr[i + 1]; ++k) s->b[i] += c.values[k];
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  SelectDevice(DeviceChoice::Host);
  std::int64_t restart = 30;
  int maxCycles = 400;
  std::vector<std::string> files;
  std::string only;  // the systems whose name holds it
  std::vector<std::int64_t> sparseOrders;
  bool timed = false;
  int reps = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--time") {
      timed = true;
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::stoi(argv[++i]));
    } else if (a == "--sparse-order" && i + 1 < argc) {
      sparseOrders.push_back(std::stoll(argv[++i]));
    } else if (a == "--restart" && i + 1 < argc) {
      restart = std::stoll(argv[++i]);
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--max-cycles" && i + 1 < argc) {
      maxCycles = std::stoi(argv[++i]);
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr,
                   "usage: gmres-ortho-stability [--restart M] [--max-cycles C] [--only TEXT] [--sparse-order N] "
                   "[--time [--reps R]] [FILE.mtx ...]\n");
      return 2;
    } else {
      files.push_back(a);
    }
  }

  std::vector<Problem> problems;
  // the dense hard family (convection-diffusion at the benchmark's Péclet number)
  for (int n : {400, 1024}) {
    auto bs = std::make_shared<bench::BenchSystem>(
        bench::BuildSystem(bench::Family::ConvectionDiffusion, n, 1, bench::kDefaultPeclet));
    problems.push_back({"convdiff n=" + std::to_string(bs->n), bs->n, [bs](GmresSettings s) {
                          DenseOperator A(MatrixView{bs->s.A.Values.data(), bs->n, bs->n, bs->n});
                          return Run(A, nullptr, bs->s.b.Values, s);
                        }});
  }
  // the sparse families, at their default Péclet number and at the convective one
  for (auto [f, n] : {std::pair{bench::Family::Csr2d, 10000}, std::pair{bench::Family::Csr3d, 27000}}) {
    for (double p : {bench::kDefaultSparsePeclet, 20.0}) {
      auto sys = std::make_shared<SparseSystem>(bench::BuildSparseSystem(f, n, p).s);
      char name[64];
      std::snprintf(name, sizeof name, "%s n=%lld P=%g", bench::FamilyName(f), static_cast<long long>(sys->n), p);
      problems.push_back(Sparse(name, sys, false));
      problems.push_back(Sparse(name, sys, true));
    }
  }
  for (const std::int64_t n : sparseOrders) {
    for (const bench::Family f : {bench::Family::Csr2d, bench::Family::Csr3d}) {
      auto sys = std::make_shared<SparseSystem>(bench::BuildSparseSystem(f, n, bench::kDefaultSparsePeclet).s);
      char name[64];
      std::snprintf(name, sizeof name, "%s n=%lld P=%g", bench::FamilyName(f), static_cast<long long>(sys->n),
                    bench::kDefaultSparsePeclet);
      problems.push_back(Sparse(name, sys, false));
      problems.push_back(Sparse(name, sys, true));
    }
  }
  for (const std::string& f : files) {
    auto sys = FromFile(f);
    problems.push_back(Sparse(f, sys, false));
    problems.push_back(Sparse(f, sys, true));
  }

  g_monitor = !timed;
  std::printf("restart %lld, tolerance %g, at most %d cycles; %s\n", static_cast<long long>(restart), Tol, maxCycles,
              timed ? ("median of " + std::to_string(reps) +
                       " solves, one orthogonalization after the other; s/step = solve seconds / steps, "
                       "MB/step = device bytes touched / steps")
                          .c_str()
                    : "loss = max over cycles of ||I - V^T V||_F");
  std::printf("%-34s %-6s %6s %5s %10s %10s%s  %s\n", "system", "ortho", "steps", "conv", "true res",
              timed ? "us/step" : "max loss", timed ? "    MB/step" : "", "dcgs2 checks");
  int failed = 0;
  for (const Problem& p : problems) {
    if (p.name.find(only) == std::string::npos) continue;
    const Orthogonalization orthos[] = {Orthogonalization::ModifiedGramSchmidt, Orthogonalization::ClassicalTwice,
                                        Orthogonalization::DelayedClassicalTwice};
    std::vector<Outcome> out(3);
    std::vector<std::vector<double>> perStep(3);  // seconds per step of each run
    for (int r = 0; r < (timed ? reps : 1); ++r) {
      for (int i = 0; i < 3; ++i) {
        GmresSettings s;
        s.restart = std::min<std::int64_t>(restart, p.n);
        s.maxCycles = maxCycles;
        s.ortho = orthos[i];
        s.onSingularTriangle = SingularTriangle::ReturnBest;
        out[i] = p.solve(s);
        perStep[i].push_back(out[i].report.solveSeconds / std::max(1, out[i].report.steps));
      }
    }
    const Outcome& mgs = out[0];
    const Outcome& cgs2 = out[1];
    const Outcome& d = out[2];
    double ratio = 0.0;  // largest dcgs2 / cgs2 loss over the cycles both ran
    for (std::size_t c = 0; c < std::min(cgs2.losses.size(), d.losses.size()); ++c) {
      ratio = std::max(ratio, d.losses[c] / std::max(cgs2.losses[c], 1e-300));
    }
    const int dsteps = std::abs(d.report.steps - mgs.report.steps);
    const bool stepsOk = dsteps <= std::max(1.0, 0.02 * mgs.report.steps);
    const bool lossOk = timed || ratio <= 10.0;
    if (!stepsOk || !lossOk) ++failed;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const Outcome& o = out[i];
      char checks[96] = "";
      if (i == 2 && timed) {
        std::snprintf(checks, sizeof checks, "steps - mgs = %d %s", d.report.steps - mgs.report.steps,
                      stepsOk ? "ok" : "FAIL");
      } else if (i == 2) {
        std::snprintf(checks, sizeof checks, "loss/cgs2 <= %.2g %s, steps - mgs = %d %s", ratio, lossOk ? "ok" : "FAIL",
                      d.report.steps - mgs.report.steps, stepsOk ? "ok" : "FAIL");
      }
      char figures[64];
      if (timed) {
        std::vector<double> t = perStep[i];
        std::sort(t.begin(), t.end());
        const double bytesPerStep = static_cast<double>(o.report.budget.bytesTouched) / std::max(1, o.report.steps);
        std::snprintf(figures, sizeof figures, "%10.1f %10.2f", 1e6 * t[t.size() / 2], bytesPerStep / 1e6);
      } else {
        const double maxLoss = o.losses.empty() ? 0.0 : *std::max_element(o.losses.begin(), o.losses.end());
        std::snprintf(figures, sizeof figures, "%10.2e", maxLoss);
      }
      std::printf("%-34s %-6s %6d %5s %10.2e %s  %s\n", i == 0 ? p.name.c_str() : "",
                  OrthogonalizationName(o.report.ortho), o.report.steps, o.report.converged ? "yes" : "no",
                  o.report.trueResidual, figures, checks);
    }
    std::fflush(stdout);
  }
  std::printf("%d system(s) outside the bounds\n", failed);
  return failed == 0 ? 0 : 1;
}
