// The contract that the reader fuzzers check on every input.
//
// Every input must end in one of:
// - an IoError whose message begins with the file's name, given alike by ReadInfo and ReadDense
//   when the header is at fault;
// - a matrix whose sizes are the header's, whose values are all finite, whose entry count is what
//   the header declares, whose block of its middle rows equals the slice of the full read bit for
//   bit, and which ReadVector gives back exactly when it has one column.
// Never a crash, another exception type, or a block beyond kMaxBytes (the limit the reader is given).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "matrix_io.h"

using namespace gpugmres::io;

// Defined by the fuzzer that includes this: the name its input stands for, and its own name.
extern const std::string kName;
extern const char* const kFuzzer;

namespace {

constexpr std::int64_t kMaxBytes = std::int64_t{1} << 23;

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kFuzzer, what.c_str());
  std::abort();
}

inline void CheckMessage(const IoError& e) {
  const std::string what = e.what();
  const std::string location = e.where().empty() ? ": " : ":" + e.where() + ": ";
  if (e.file() != kName || what != kName + location + e.problem() || e.problem().empty()) {
    Fail("malformed message: " + what);
  }
}

// Runs f; the IoError it throws, if any. Any other exception is a failure.
template <class F>
std::optional<IoError> Attempt(F f) {
  try {
    f();
  } catch (const IoError& e) {
    CheckMessage(e);
    return e;
  } catch (const std::exception& e) {
    Fail(std::string("unexpected exception: ") + e.what());
  }
  return std::nullopt;
}

inline bool SameBits(const double* a, const double* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }

// One input through ReadInfo, ReadDense (whole and a block of rows) and ReadVector, checked as
// the fuzzers' contract says. `entries` is what entriesRead must be for this header;
// `checkValue` looks at each of the first values read.
template <class Entries, class CheckValue>
int CheckReader(const std::uint8_t* data, std::size_t size, Entries entries, CheckValue checkValue) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  const ReadLimits limits{kMaxBytes};

  MatrixInfo info;
  const auto infoError = Attempt([&] { info = ReadInfo(in, kName); });
  DenseBlock full;
  const auto denseError = Attempt([&] { full = ReadDense(in, kName, 0, -1, limits); });
  if (infoError) {
    if (!denseError || std::string(denseError->what()) != infoError->what()) {
      Fail(std::string("ReadInfo refused the header (") + infoError->what() + ") but ReadDense said " +
           (denseError ? denseError->what() : "nothing"));
    }
    return 0;
  }
  if (denseError) return 0;

  if (full.rows != info.rows || full.cols != info.cols || full.rowBegin != 0) Fail("sizes differ from the header");
  if (static_cast<std::int64_t>(full.values.size()) != full.rows * full.cols) Fail("value count differs from the sizes");
  if (static_cast<std::int64_t>(full.values.size() * sizeof(double)) > kMaxBytes) Fail("a block beyond the limit");
  if (full.entriesRead != entries(info)) Fail("entries read differ from what the header declares");
  for (double v : full.values) {
    if (!std::isfinite(v)) Fail("a value that is not finite");
  }
  for (std::size_t k = 0; k < full.values.size() && k < 64; ++k) checkValue(full.values[k]);

  // A block of rows is the slice of the full read.
  const std::int64_t b = full.rows / 3, e = full.rows - full.rows / 4;
  DenseBlock block;
  if (const auto err = Attempt([&] { block = ReadDense(in, kName, b, e, limits); })) {
    Fail(std::string("the full read succeeded, a block failed: ") + err->what());
  }
  if (block.rowBegin != b || block.rows != e - b || block.cols != full.cols) Fail("block sizes are wrong");
  for (std::int64_t j = 0; j < full.cols && block.rows > 0; ++j) {
    if (!SameBits(block.values.data() + j * block.rows, full.values.data() + b + j * full.rows,
                  static_cast<std::size_t>(block.rows))) {
      Fail("a block differs from the slice of the full read");
    }
  }

  std::vector<double> vector;
  const auto vectorError = Attempt([&] { vector = ReadVector(in, kName, limits); });
  if (vectorError.has_value() == (info.cols == 1)) Fail("ReadVector disagrees with the column count");
  if (!vectorError && (vector.size() != full.values.size() ||
                       (!vector.empty() && !SameBits(vector.data(), full.values.data(), vector.size())))) {
    Fail("ReadVector differs from the full read");
  }
  return 0;
}

}  // namespace
