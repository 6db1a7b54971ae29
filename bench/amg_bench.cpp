// amg-bench: steps and seconds of right-preconditioned GMRES on the multigrid families, for each
// preconditioner, on the host device.
//
// Families: poisson2d (5 points, k x k), poisson3d (7 points, k x k x k), wind (P1 elements of the
// rotating wind, diffusion 5e-3, k x k). Each size is an approximate order n; the grid side is
// rounded from it. b = A*1, x0 = 0, restart 30, tolerance 1e-7 unless given. Set-up is the host
// work (the diagonal, the factorization, the hierarchy) plus the solve's own set-up; solve is the
// cycles. One row per (family, n, preconditioner), tab-separated.
//
//   amg-bench [--family poisson2d,poisson3d,wind] [--sizes 1e4,1e5] [--precond none,jacobi,ilu0,amg,auto]
//             [--max-steps 3000] [--tol 1e-7] [--restart 30] [--amg-levels L] [--amg-coarsest N]
//             [--amg-strength theta] [--amg-smoother ilu0|l1-jacobi|jacobi] [--amg-sweeps s] [--amg-ilu-sweeps k]
//             [--levels-detail 1] [--rss 1] [--dump DIR]
// Each row also gives the solve's modeled A100 time (bench/model.h: the model of the counted call
// budget, plus the coarsest level's host solves for amg) and, for amg, the cycle's term: its
// launches, dependency levels and bytes, its modeled time and its share of the solve's.
// --rss 1 runs each row in a child process and adds the growth of its resident memory over what the
// child started with (rss_growth_MB), and at the row's end its peak resident memory (rss_peak_MB=,
// the system the parent built included), both in MB.
// Families convdiff2d and convdiff3d are the 5- and 7-point convection-diffusion of gmres-bench's
// csr2d and csr3d (cell Peclet number 0.5).
// --dump writes each system to DIR/FAMILY_N.{rowptr,col,val,b} (int64, int32, double, double raw
// arrays) for peers that read them (bench/pyamg_peer.py), and solves nothing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device/device.h"
#include "families/families.h"
#include "linalg/gmres.h"
#include "linalg/operators/csr_operator.h"
#include "linalg/preconditioners/amg.h"
#include "linalg/preconditioners/ilu0.h"
#include "linalg/preconditioners/preconditioners.h"
#include "linalg/preconditioners/registry.h"
#include "model.h"

namespace {

using namespace gpugmres;
using namespace gpugmres::bench;
using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> v;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) v.push_back(item);
  return v;
}

SparseSystem Family(const std::string& name, double n) {
  if (name == "poisson2d") return ConvectionDiffusionCsr(static_cast<int>(std::lround(std::sqrt(n))), 2, 0.0);
  if (name == "poisson3d") return ConvectionDiffusionCsr(static_cast<int>(std::lround(std::cbrt(n))), 3, 0.0);
  if (name == "convdiff2d") return ConvectionDiffusionCsr(static_cast<int>(std::lround(std::sqrt(n))), 2, 0.5);
  if (name == "convdiff3d") return ConvectionDiffusionCsr(static_cast<int>(std::lround(std::cbrt(n))), 3, 0.5);
  if (name == "wind") return RotatingWindCsr(static_cast<int>(std::lround(std::sqrt(n))), 5e-3);
  std::fprintf(stderr, "amg-bench: unknown family %s\n", name.c_str());
  std::exit(2);
}

// Resident memory of this process now, bytes (VmRSS; 0 when it cannot be read).
long long ResidentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> families = {"poisson2d", "poisson3d", "wind"};
  std::vector<std::string> sizes = {"1e4", "1e5"};
  std::vector<std::string> preconds = {"none", "jacobi", "ilu0", "amg"};
  int maxSteps = 3000, restart = 30;
  double tol = 1e-7;
  AmgOptions amg;
  std::string dump;
  bool detail = false;
  bool rss = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string o = argv[i], v = argv[i + 1];
    if (o == "--family") {
      families = Split(v);
    } else if (o == "--sizes") {
      sizes = Split(v);
    } else if (o == "--precond") {
      preconds = Split(v);
    } else if (o == "--max-steps") {
      maxSteps = std::atoi(v.c_str());
    } else if (o == "--tol") {
      tol = std::atof(v.c_str());
    } else if (o == "--restart") {
      restart = std::atoi(v.c_str());
    } else if (o == "--amg-levels") {
      amg.maxLevels = std::atoi(v.c_str());
    } else if (o == "--amg-coarsest") {
      amg.coarsestSize = std::atoll(v.c_str());
    } else if (o == "--amg-strength") {
      amg.strength = std::atof(v.c_str());
    } else if (o == "--amg-smoother") {
      amg.smoother = ParseAmgSmoother(v);
    } else if (o == "--dump") {
      dump = v;
    } else if (o == "--levels-detail") {
      detail = v == "1";
    } else if (o == "--amg-ilu-sweeps") {
      amg.iluSweeps = std::atoi(v.c_str());
    } else if (o == "--rss") {
      rss = v == "1";
    } else if (o == "--amg-sweeps") {
      amg.sweeps = std::atoi(v.c_str());
    } else {
      std::fprintf(stderr, "amg-bench: unknown option %s\n", o.c_str());
      return 2;
    }
  }
  CheckAmgOptions(amg);
  SelectDevice(DeviceChoice::Host);
  std::printf(
      "family\tn\tnnz\tprecond\tsteps\tconverged\tresidual\tsetup_s\tsolve_s\ttotal_s\tmodel_s\t%s"
      "cycle_launches\tcycle_levels\tcycle_MB\tcycle_model_us\tcycle_share\tlevels\top_cx\tgrid_cx\n",
      rss ? "rss_growth_MB\t" : "");
  for (const std::string& family : families) {
    for (const std::string& size : sizes) {
      const SparseSystem s = Family(family, std::atof(size.c_str()));
      const CsrView A = s.View();
      if (!dump.empty()) {
        const std::string base = dump + "/" + family + "_" + std::to_string(s.n);
        const auto write = [&](const std::string& ext, const void* data, std::size_t bytes) {
          FILE* f = std::fopen((base + ext).c_str(), "wb");
          if (f == nullptr || std::fwrite(data, 1, bytes, f) != bytes || std::fclose(f) != 0) {
            std::fprintf(stderr, "amg-bench: cannot write %s%s\n", base.c_str(), ext.c_str());
            std::exit(1);
          }
        };
        write(".rowptr", s.rowPtr.data(), s.rowPtr.size() * 8);
        write(".col", s.colInd.data(), s.colInd.size() * 4);
        write(".val", s.values.data(), s.values.size() * 8);
        write(".b", s.b.data(), s.b.size() * 8);
        std::printf("wrote %s.*\n", base.c_str());
        continue;
      }
      for (const std::string& p : preconds) {
        // with --rss the row runs in a child, whose peak resident memory the parent reads
        pid_t child = -1;
        if (rss) {
          std::fflush(stdout);
          child = fork();
          if (child < 0) {
            std::perror("amg-bench: fork");
            return 1;
          }
          if (child > 0) {
            int status = 0;
            rusage usage{};
            if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
              std::fprintf(stderr, "amg-bench: the row's process failed (%s %lld %s)\n", family.c_str(),
                           static_cast<long long>(s.n), p.c_str());
              return 1;
            }
            std::printf("\trss_peak_MB=%.1f\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
            std::fflush(stdout);
            continue;
          }
        }
        const long long rssStart = rss ? ResidentBytes() : 0;
        const Clock::time_point t0 = Clock::now();
        std::unique_ptr<Preconditioner> M;
        const AmgReport* amgReport = nullptr;
        std::unique_ptr<AutoPreconditioner> autoM;
        try {
          if (p == "jacobi") {
            M = std::make_unique<JacobiPreconditioner>(BlockDiagonal(A, 0, 0));
          } else if (p == "ilu0") {
            M = std::make_unique<Ilu0Preconditioner>(Ilu0(A, 0, 0));
          } else if (p == "amg") {
            auto m = std::make_unique<AmgPreconditioner>(BuildAmg(A, 0, 0, amg));
            amgReport = &m->Report();
            M = std::move(m);
          } else if (p == "auto") {
            // the solver's rule (registry.cpp), with its switches at restarts
            PreconditionerSource src;
            src.csr = A;
            AutoChoice a = BuildAuto(src, PreconditionerOptions{}, 1 << 20);
            std::fprintf(stderr, "amg-bench: %s %lld auto: %s (%s)\n", family.c_str(), static_cast<long long>(s.n),
                         a.chosen.used.c_str(), a.rule.c_str());
            if (a.chosen.used == "amg") amgReport = &static_cast<AmgPreconditioner*>(a.chosen.M.get())->Report();
            autoM = std::make_unique<AutoPreconditioner>(s.n, std::move(a));
          } else if (p != "none") {
            std::fprintf(stderr, "amg-bench: unknown preconditioner %s\n", p.c_str());
            return 2;
          }
        } catch (const std::exception& e) {
          std::printf("%s\t%lld\t%lld\t%s\trefused: %s%s", family.c_str(), static_cast<long long>(s.n),
                      static_cast<long long>(A.nnz), p.c_str(), e.what(), rss ? "" : "\n");
          if (rss) {
            std::fflush(stdout);
            _exit(0);
          }
          continue;
        }
        const double build = Seconds(t0);
        CsrOperator op(A);
        GmresSettings settings;
        settings.restart = restart;
        settings.tolerance = tol;
        settings.maxCycles = 1 << 30;
        settings.maxSteps = maxSteps;
        settings.ortho = Orthogonalization::ClassicalTwice;
        std::vector<double> x(static_cast<std::size_t>(s.n), 0.0);
        GmresReport report;
        const CallBudget budget0 = ThreadCallBudget();
        if (autoM) {
          settings.cycleStart = [m = autoM.get()](int cycle, double r) { m->CycleStart(cycle, r); };
        }
        Gmres(op, s.b.data(), x.data(), settings, &report, autoM ? autoM.get() : M.get());
        const CallBudget budget = ThreadCallBudget() - budget0;
        if (autoM) {
          for (const PreconditionerSwitch& w : autoM->Switches()) {
            std::fprintf(stderr, "amg-bench: auto switched from %s to %s at cycle %d: %s\n", w.from.c_str(),
                         w.to.c_str(), w.cycle, w.why.c_str());
          }
        }
        const double setup = build + report.setupSeconds;
        // The modeled A100 time of the solve: the counted budget, and for amg the host's coarsest
        // solves, one per application
        const AmgPreconditioner* amgM = p == "amg" ? static_cast<const AmgPreconditioner*>(M.get()) : nullptr;
        const AmgCycleTime cycle = amgM != nullptr ? ModelAmgCycle(*amgM) : AmgCycleTime{};
        const double modeled = Model(budget).Total() + report.preconditionerApplies * cycle.hostSolve;
        std::printf("%s\t%lld\t%lld\t%s\t%d\t%s\t%.2e\t%.3f\t%.3f\t%.3f\t%.4f", family.c_str(),
                    static_cast<long long>(s.n), static_cast<long long>(A.nnz), p.c_str(), report.steps,
                    report.converged ? "yes" : "no", report.trueResidual, setup, report.solveSeconds,
                    setup + report.solveSeconds, modeled);
        if (rss) {
          std::printf("\t%.1f", static_cast<double>(ResidentBytes() - rssStart) / (1 << 20));
        }
        if (amgM != nullptr) {
          const CallBudget c = cycle.Calls();
          std::printf("\t%llu\t%llu\t%.2f\t%.1f\t%.2f", static_cast<unsigned long long>(c.launches),
                      static_cast<unsigned long long>(c.levels), static_cast<double>(c.bytesTouched) / 1e6,
                      cycle.Total() * 1e6, report.preconditionerApplies * cycle.Total() / modeled);
        } else {
          std::printf("\t-\t-\t-\t-\t-");
        }
        if (amgReport != nullptr) {
          std::printf("\t%zu\t%.2f\t%.2f", amgReport->levels.size(), amgReport->operatorComplexity,
                      amgReport->gridComplexity);
          if (detail) {
            std::printf("\t");
            for (const auto& level : amgReport->levels) {
              std::printf(" %lldx%.1f", static_cast<long long>(level.rows),
                          static_cast<double>(level.entries) / static_cast<double>(level.rows));
            }
            if (amgM != nullptr) {
              // the cycle's modeled time by level, microseconds (levels of the triangular solves in
              // brackets)
              std::printf("\tcycle by level:");
              for (std::size_t l = 0; l < cycle.byLevel.size(); ++l) {
                std::printf(" %.1f[%llu]", cycle.byLevel[l].Total() * 1e6,
                            static_cast<unsigned long long>(cycle.calls[l].levels));
              }
              std::printf(" host %.1f", cycle.hostSolve * 1e6);
            }
            std::printf(
                "\tstrength %.3f aggregation %.3f interpolation %.3f galerkin %.3f coarse %.3f smoother %.3f%s%s",
                amgReport->strengthSeconds, amgReport->aggregationSeconds, amgReport->interpolationSeconds,
                amgReport->galerkinSeconds, amgReport->coarseSeconds, amgReport->smootherSeconds,
                amgReport->note.empty() ? "" : " ", amgReport->note.c_str());
          }
        }
        if (rss) {
          std::fflush(stdout);
          _exit(0);
        }
        std::printf("\n");
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
