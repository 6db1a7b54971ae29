// Restarted GMRES on the device: constants, the report and the Givens rotation.
#pragma once

#include <vector>

#include "containers.h"

namespace gpugmres {

constexpr double Tol = 1e-7;     // converged when a relative residual is strictly below it
constexpr int MaxCycles = 20;    // the most cycles one call runs

// What a solve did, for callers that ask (the console twin's --report, the benchmark).
struct GmresReport {
  int steps = 0;               // Arnoldi steps taken, over all cycles
  int cycles = 0;              // cycles begun
  bool converged = false;      // the tolerance was met
  int products = 0;            // products with A (set-up, cycle starts, steps, residual checks)
  int refused = 0;             // convergence claims of the estimate refused by the true residual
  std::vector<double> estimates;  // |G[j+1]| / ||b|| after every step, in order
  double trueResidual = 0.0;   // ||b - A*x|| / ||b|| for the returned x, computed on the device
};

// The rotation that zeroes b below a: writes its sine and cosine.
void GivensRotation(double& sine, double& cosine, double a, double b);

}  // namespace gpugmres
