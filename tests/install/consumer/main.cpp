// Solves a small system with the installed library and checks the answer.
#include <cmath>
#include <cstdio>

#include "device.h"
#include "gmres.h"

int main() {
  using namespace gpugmres;
  const int n = 3;
  TMtx A;
  A.SetSize(n, n);
  const double a[] = {4, 1, 0, 1, 4, 1, 0, 1, 4};  // column-major, symmetric
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) A.Put(i, j, a[i + j * n]);
  TVec b, x;
  b.SetSize(n);
  x.SetSize(n);
  // b = A * (1, 1, 1) = (5, 6, 5)
  for (int i = 0; i < n; ++i) b.Put(i, i == 1 ? 6.0 : 5.0);
  GmresSettings settings;
  settings.ortho = Orthogonalization::ClassicalTwice;
  GmresReport report;
  const int result = Gmres(A, b, x, &report, settings);
  double err = 0;
  for (int i = 0; i < n; ++i) err = std::fmax(err, std::fabs(x.Get(i) - 1.0));
  std::printf("%s: result %d, steps %d, max error %.3g\n", DeviceDescription().c_str(), result, report.steps, err);
  return result == 0 && err < 1e-9 ? 0 : 1;
}
