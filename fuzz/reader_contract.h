// The contract that the reader fuzzers check on every input.
//
// Every input must end in one of:
// - an IoError whose message begins with the file's name, given alike by ReadInfo and ReadDense
//   when the header is at fault;
// - a matrix whose sizes are the header's, whose values are all finite, whose entry count is what
//   the header declares, whose block of its middle rows equals the slice of the full read bit for
//   bit, and which ReadVector gives back exactly when it has one column.
// And ReadCsr, whole, in blocks of rows and with its text cut into blocks of a few bytes parsed on
// two threads, must end in one of:
// - the IoError ReadDense gives, word for word; or one of ReadCsr's own refusals at the size line
//   (the header's entry count against the file's size, which ReadDense must refuse too, or against
//   the memory limit; more columns than a 32-bit index numbers); or any IoError, when ReadDense
//   refused its dense block for the limit and so never read the entries;
// - the CSR of ReadDense's matrix: its nonzeros bit for bit, explicit zeros only for a coordinate
//   file (none when dropped), columns ascending in each row, the same entry count; each block the
//   slice of the whole, the counts of blocks covering the rows adding up to the whole's.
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

#include "io/matrix_io_tuned.h"
#include "io/matrix_io.h"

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

inline bool Begins(const IoError& e, const std::string& text) { return e.problem().rfind(text, 0) == 0; }

// ReadCsr's refusals that ReadDense does not make, each at the size line (the header for .npy).
enum class Refusal { None, Columns, FileSize, Memory };
inline Refusal CsrRefusal(const IoError& e, const MatrixInfo& info) {
  const std::string where = info.format == Format::Npy ? "header" : std::to_string(info.sizeLine);
  if (e.where() != where) return Refusal::None;
  if (e.problem() == std::to_string(info.cols) + " columns are beyond the 2147483647 a CSR column index can number") {
    return Refusal::Columns;
  }
  if (!info.coordinate) return Refusal::None;
  if (Begins(e, std::to_string(info.storedEntries) + " entries are declared, but the ")) return Refusal::FileSize;
  if (Begins(e, "reading " + std::to_string(info.storedEntries) + " entries into CSR needs ") ||
      Begins(e, "cannot allocate the memory to read " + std::to_string(info.storedEntries) + " entries into CSR")) {
    return Refusal::Memory;
  }
  return Refusal::None;
}

// rows [b, e) of the CSR a, as a block of its own.
inline CsrBlock Slice(const CsrBlock& a, std::int64_t b, std::int64_t e) {
  CsrBlock s;
  s.rowBegin = b;
  s.rows = e - b;
  s.cols = a.cols;
  for (std::int64_t i = b; i <= e; ++i) s.rowPtr.push_back(a.rowPtr[i] - a.rowPtr[b]);
  s.colInd.assign(a.colInd.begin() + a.rowPtr[b], a.colInd.begin() + a.rowPtr[e]);
  s.values.assign(a.values.begin() + a.rowPtr[b], a.values.begin() + a.rowPtr[e]);
  return s;
}

inline bool SameCsr(const CsrBlock& a, const CsrBlock& b) {
  return a.rowBegin == b.rowBegin && a.rows == b.rows && a.cols == b.cols && a.rowPtr == b.rowPtr &&
         a.colInd == b.colInd && a.values.size() == b.values.size() &&
         (a.values.empty() || SameBits(a.values.data(), b.values.data(), a.values.size()));
}

// The CSR's structure, and its values against the dense read of the same rows.
inline void CheckCsr(const CsrBlock& a, const MatrixInfo& info, const DenseBlock* dense) {
  if (a.cols != info.cols || a.rowPtr.size() != static_cast<std::size_t>(a.rows + 1) || a.rowPtr[0] != 0 ||
      a.rowPtr.back() != a.nnz() || a.colInd.size() != a.values.size()) {
    Fail("a CSR of the wrong shape");
  }
  std::int64_t zeros = 0;
  for (std::int64_t i = 0; i < a.rows; ++i) {
    if (a.rowPtr[i] > a.rowPtr[i + 1]) Fail("rowPtr decreases");
    for (std::int64_t k = a.rowPtr[i]; k < a.rowPtr[i + 1]; ++k) {
      if (a.colInd[k] < 0 || a.colInd[k] >= a.cols || (k > a.rowPtr[i] && a.colInd[k - 1] >= a.colInd[k])) {
        Fail("CSR columns out of range or order");
      }
      if (!std::isfinite(a.values[k])) Fail("a CSR value that is not finite");
      zeros += a.values[k] == 0.0;
      if (dense != nullptr && !SameBits(&a.values[k], &dense->values[i + a.colInd[k] * dense->rows], 1)) {
        Fail("a CSR value differs from the dense read");
      }
    }
  }
  if (zeros > 0 && (!info.coordinate || a.zerosDropped)) Fail("a zero stored that is not an explicit entry");
  if (a.zerosDropped ? a.explicitZeros < 0 : zeros != a.explicitZeros) Fail("the explicit zeros are miscounted");
  if (dense == nullptr) return;
  std::int64_t nonzeros = 0;
  for (double v : dense->values) nonzeros += v != 0.0;
  if (a.nnz() - zeros != nonzeros) Fail("the CSR misses a nonzero of the dense read");
  if (a.entriesRead != dense->entriesRead) Fail("the CSR's entry count differs from the dense read's");
}

// ReadCsr of the input, as the contract says, given what ReadDense did with it.
inline void CheckCsrReader(std::istream& in, const MatrixInfo& info, const std::optional<IoError>& denseError,
                    const DenseBlock& full, std::size_t size) {
  const ReadLimits limits{kMaxBytes};
  CsrBlock csr;
  const auto csrError = Attempt([&] { csr = ReadCsr(in, kName, 0, -1, limits); });
  const bool denseRefused =
      denseError && (Begins(*denseError, "a dense block of ") || Begins(*denseError, "cannot allocate "));
  if (csrError) {
    if (const Refusal refusal = CsrRefusal(*csrError, info); refusal != Refusal::None) {
      if (refusal == Refusal::FileSize && !denseError) Fail("ReadCsr refused for the file's size what ReadDense read");
      if (refusal == Refusal::Columns && info.cols <= 2147483647) Fail("a column refusal below 2^31");
      return;
    }
    if (!denseError) Fail(std::string("ReadCsr failed where ReadDense read: ") + csrError->what());
    if (!denseRefused && std::string(csrError->what()) != denseError->what()) {
      Fail(std::string("ReadCsr said ") + csrError->what() + " where ReadDense said " + denseError->what());
    }
    return;
  }
  if (denseError && !denseRefused) Fail(std::string("ReadCsr read what ReadDense refused: ") + denseError->what());
  CheckCsr(csr, info, denseError ? nullptr : &full);

  // Blocks of rows, read with the text cut into blocks of a few bytes on two threads too.
  CsrReadTuning tiny;
  tiny.blockBytes = 1 + size % 23;
  tiny.threadMinBytes = 0;
  const std::int64_t cuts[4] = {0, csr.rows / 3, csr.rows - csr.rows / 4, csr.rows};
  std::int64_t duplicates = 0, zeros = 0;
  for (int c = 0; c < 3; ++c) {
    for (const bool cut : {false, true}) {
      CsrBlock block;
      const auto read = [&] {
        block = ReadCsrTuned(in, kName, cuts[c], cuts[c + 1], limits, {}, cut ? tiny : CsrReadTuning{});
      };
      if (const auto err = Attempt(read)) {
        Fail(std::string("the whole read into CSR succeeded, a block failed: ") + err->what());
      }
      if (!SameCsr(block, Slice(csr, cuts[c], cuts[c + 1]))) Fail("a CSR block differs from the slice of the whole");
      if (cut) continue;
      duplicates += block.duplicatesSummed;
      zeros += block.explicitZeros;
    }
  }
  if (duplicates != csr.duplicatesSummed || zeros != csr.explicitZeros) Fail("the counts of the blocks do not add up");

  // Zeros dropped: the same CSR without them.
  CsrBlock dropped;
  if (const auto err = Attempt([&] { dropped = ReadCsr(in, kName, 0, -1, limits, CsrOptions{true}); })) {
    Fail(std::string("dropping zeros made the read fail: ") + err->what());
  }
  CheckCsr(dropped, info, denseError ? nullptr : &full);
  if (dropped.nnz() != csr.nnz() - csr.explicitZeros || dropped.explicitZeros != csr.explicitZeros) {
    Fail("dropping zeros dropped other than the explicit zeros");
  }
}

// One input through ReadInfo, ReadDense (whole and a block of rows), ReadVector and ReadCsr,
// checked as the fuzzers' contract says. `entries` is what entriesRead must be for this header;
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
    CsrBlock csr;
    const auto csrError = Attempt([&] { csr = ReadCsr(in, kName, 0, -1, limits); });
    if (!csrError || std::string(csrError->what()) != infoError->what()) {
      Fail("ReadCsr and ReadInfo differ on a header");
    }
    return 0;
  }
  CheckCsrReader(in, info, denseError, full, size);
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
