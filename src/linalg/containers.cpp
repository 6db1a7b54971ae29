#include "linalg/containers.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace gpugmres {

namespace {

// Resizes to n elements keeping the first min(old, n); n = 0 releases the array.
void ResizeValues(std::vector<double>& values, std::int32_t n) {
  if (n == 0) {
    std::vector<double>().swap(values);
  } else {
    values.resize(static_cast<std::size_t>(n), 0.0);
  }
}

}  // namespace

void TVec::SetSize(std::int32_t n) {
  if (n < 0) throw std::invalid_argument("TVec::SetSize: negative size " + std::to_string(n));
  ResizeValues(Values, n);  // may throw std::bad_alloc; Count is set only after it succeeded
  Count = n;
}

void TMtx::SetSize(std::int32_t rows, std::int32_t cols) {
  if (rows < 0 || cols < 0) {
    throw std::invalid_argument("TMtx::SetSize: negative size " + std::to_string(rows) + " x " +
                                std::to_string(cols));
  }
  const std::int64_t count = std::int64_t{rows} * cols;
  if (count > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("TMtx::SetSize: " + std::to_string(rows) + " x " + std::to_string(cols) +
                                " elements exceed the 32-bit element count");
  }
  ResizeValues(Values, static_cast<std::int32_t>(count));
  Rows = rows;
  Count = static_cast<std::int32_t>(count);
}

}  // namespace gpugmres
