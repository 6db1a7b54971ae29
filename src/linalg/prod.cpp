// The device matrix-vector product y = A*x.
#include <stdexcept>
#include <string>

#include "linalg/containers.h"
#include "device/blas.h"
#include "device/device.h"
#include "linalg/device_buffer.h"
#include "device/device_error.h"

namespace gpugmres {

TVec TMtx::Prod(const TVec& x) const {
  const int n = x.Count;
  // The column count follows from the element count: Count 12 with Rows 3 gives 4 columns. With no
  // rows the division is skipped and cols is 0.
  const int cols = Rows > 0 ? Count / Rows : 0;
  // Extra columns are accepted, so A must be n rows by at least n columns. An empty x with an
  // empty A passes.
  if (Rows != n || (n > 0 && cols < n)) {
    throw std::invalid_argument("Prod: A must have x.Count = " + std::to_string(n) +
                                " rows and at least as many columns; A is " + std::to_string(Rows) + " x " +
                                std::to_string(cols));
  }
  TVec y;
  y.SetSize(n);
  // An empty product returns before the device lock is taken.
  if (n == 0) return y;

  DeviceLock lock(DeviceMutex());
  DeviceBuffer DevA(Count);
  DeviceBuffer DevProdX(n);
  DeviceBuffer DevProdY(n);
  // With leading dimension n, the gemv reads only the first n columns of the uploaded matrix.
  Upload(Count, Values.data(), DevA.at());  // the whole matrix
  Upload(n, x.Values.data(), DevProdX.at());
  Upload(n, y.Values.data(), DevProdY.at());
  // y = A(:, 0:n-1) * x
  Dgemv('n', n, n, 1.0, DevA.at(), n, DevProdX.at(), 1, 0.0, DevProdY.at(), 1);
  Download(n, DevProdY.at(), y.Values.data());
  DevA.reset();
  DevProdX.reset();
  DevProdY.reset();
  return y;
}

}  // namespace gpugmres
