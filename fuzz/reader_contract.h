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
// The contract holds for the real readers (ReadDense, ReadCsr, ReadVector) and for the complex ones
// (ReadComplexDense, ReadComplexCsr, ReadComplexVector) alike. Between them (CheckScalars):
// - a file whose header says complex is refused by each real reader with the same error, that the
//   values are complex, and the complex readers never give that error;
// - a real file reads as complex as its real read promoted, bit for bit (dense and CSR), or both
//   fail with the same error, the limits on memory aside (a complex value takes twice the bytes).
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

template <class T>
inline bool SameBits(const T* a, const T* b, std::size_t n) { return n == 0 || std::memcmp(a, b, n * sizeof(T)) == 0; }

inline bool Finite(double v) { return std::isfinite(v); }
inline bool Finite(const Complex& v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

// The readers of one scalar, by the same names.
template <class T>
struct Readers;
template <>
struct Readers<double> {
  static MatrixInfo Info(std::istream& in) { return ReadInfo(in, kName); }
  static DenseBlock Dense(std::istream& in, std::int64_t b, std::int64_t e, const ReadLimits& limits) {
    return ReadDense(in, kName, b, e, limits);
  }
  static CsrBlock Csr(std::istream& in, std::int64_t b, std::int64_t e, const ReadLimits& limits,
                      const CsrOptions& options = {}, const CsrReadTuning& tuning = {}) {
    return ReadCsrTuned(in, kName, b, e, limits, options, tuning);
  }
  static std::vector<double> Vector(std::istream& in, const ReadLimits& limits) { return ReadVector(in, kName, limits); }
  template <class F>
  static void Parts(double v, F&& f) { f(v); }
};
template <>
struct Readers<Complex> {
  static MatrixInfo Info(std::istream& in) { return ReadInfo(in, kName); }
  static ComplexDenseBlock Dense(std::istream& in, std::int64_t b, std::int64_t e, const ReadLimits& limits) {
    return ReadComplexDense(in, kName, b, e, limits);
  }
  static ComplexCsrBlock Csr(std::istream& in, std::int64_t b, std::int64_t e, const ReadLimits& limits,
                             const CsrOptions& options = {}, const CsrReadTuning& tuning = {}) {
    return ReadComplexCsrTuned(in, kName, b, e, limits, options, tuning);
  }
  static std::vector<Complex> Vector(std::istream& in, const ReadLimits& limits) {
    return ReadComplexVector(in, kName, limits);
  }
  template <class F>
  static void Parts(const Complex& v, F&& f) {
    f(v.real());
    f(v.imag());
  }
};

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
template <class T>
inline CsrBlockOf<T> Slice(const CsrBlockOf<T>& a, std::int64_t b, std::int64_t e) {
  CsrBlockOf<T> s;
  s.rowBegin = b;
  s.rows = e - b;
  s.cols = a.cols;
  for (std::int64_t i = b; i <= e; ++i) s.rowPtr.push_back(a.rowPtr[i] - a.rowPtr[b]);
  s.colInd.assign(a.colInd.begin() + a.rowPtr[b], a.colInd.begin() + a.rowPtr[e]);
  s.values.assign(a.values.begin() + a.rowPtr[b], a.values.begin() + a.rowPtr[e]);
  return s;
}

template <class T>
inline bool SameCsr(const CsrBlockOf<T>& a, const CsrBlockOf<T>& b) {
  return a.rowBegin == b.rowBegin && a.rows == b.rows && a.cols == b.cols && a.rowPtr == b.rowPtr &&
         a.colInd == b.colInd && a.values.size() == b.values.size() &&
         (a.values.empty() || SameBits(a.values.data(), b.values.data(), a.values.size()));
}

// The CSR's structure, and its values against the dense read of the same rows.
template <class T>
inline void CheckCsr(const CsrBlockOf<T>& a, const MatrixInfo& info, const DenseBlockOf<T>* dense) {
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
      if (!Finite(a.values[k])) Fail("a CSR value that is not finite");
      zeros += a.values[k] == T(0.0);
      if (dense != nullptr && !SameBits(&a.values[k], &dense->values[i + a.colInd[k] * dense->rows], 1)) {
        Fail("a CSR value differs from the dense read");
      }
    }
  }
  if (zeros > 0 && (!info.coordinate || a.zerosDropped)) Fail("a zero stored that is not an explicit entry");
  if (a.zerosDropped ? a.explicitZeros < 0 : zeros != a.explicitZeros) Fail("the explicit zeros are miscounted");
  if (dense == nullptr) return;
  std::int64_t nonzeros = 0;
  for (const T& v : dense->values) nonzeros += v != T(0.0);
  if (a.nnz() - zeros != nonzeros) Fail("the CSR misses a nonzero of the dense read");
  if (a.entriesRead != dense->entriesRead) Fail("the CSR's entry count differs from the dense read's");
}

// ReadCsr of the input, as the contract says, given what ReadDense did with it.
template <class T>
inline void CheckCsrReader(std::istream& in, const MatrixInfo& info, const std::optional<IoError>& denseError,
                           const DenseBlockOf<T>& full, std::size_t size) {
  using R = Readers<T>;
  const ReadLimits limits{kMaxBytes};
  CsrBlockOf<T> csr;
  const auto csrError = Attempt([&] { csr = R::Csr(in, 0, -1, limits); });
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
      CsrBlockOf<T> block;
      const auto read = [&] { block = R::Csr(in, cuts[c], cuts[c + 1], limits, {}, cut ? tiny : CsrReadTuning{}); };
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
  CsrBlockOf<T> dropped;
  if (const auto err = Attempt([&] { dropped = R::Csr(in, 0, -1, limits, CsrOptions{true}); })) {
    Fail(std::string("dropping zeros made the read fail: ") + err->what());
  }
  CheckCsr(dropped, info, denseError ? nullptr : &full);
  if (dropped.nnz() != csr.nnz() - csr.explicitZeros || dropped.explicitZeros != csr.explicitZeros) {
    Fail("dropping zeros dropped other than the explicit zeros");
  }
}

// One input through ReadInfo, ReadDense (whole and a block of rows), ReadVector and ReadCsr, or
// their complex forms (T Complex), checked as the fuzzers' contract says. `entries` is what
// entriesRead must be for this header; `checkValue` looks at each part of the first values read.
template <class T, class Entries, class CheckValue>
int CheckReader(const std::uint8_t* data, std::size_t size, Entries entries, CheckValue checkValue) {
  using R = Readers<T>;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  const ReadLimits limits{kMaxBytes};

  MatrixInfo info;
  const auto infoError = Attempt([&] { info = R::Info(in); });
  DenseBlockOf<T> full;
  const auto denseError = Attempt([&] { full = R::Dense(in, 0, -1, limits); });
  if (infoError) {
    if (!denseError || std::string(denseError->what()) != infoError->what()) {
      Fail(std::string("ReadInfo refused the header (") + infoError->what() + ") but ReadDense said " +
           (denseError ? denseError->what() : "nothing"));
    }
    CsrBlockOf<T> csr;
    const auto csrError = Attempt([&] { csr = R::Csr(in, 0, -1, limits); });
    if (!csrError || std::string(csrError->what()) != infoError->what()) {
      Fail("ReadCsr and ReadInfo differ on a header");
    }
    return 0;
  }
  CheckCsrReader(in, info, denseError, full, size);
  if (denseError) return 0;

  if (full.rows != info.rows || full.cols != info.cols || full.rowBegin != 0) Fail("sizes differ from the header");
  if (static_cast<std::int64_t>(full.values.size()) != full.rows * full.cols) Fail("value count differs from the sizes");
  if (static_cast<std::int64_t>(full.values.size() * sizeof(T)) > kMaxBytes) Fail("a block beyond the limit");
  if (full.entriesRead != entries(info)) Fail("entries read differ from what the header declares");
  for (const T& v : full.values) {
    if (!Finite(v)) Fail("a value that is not finite");
  }
  for (std::size_t k = 0; k < full.values.size() && k < 64; ++k) R::Parts(full.values[k], checkValue);

  // A block of rows is the slice of the full read.
  const std::int64_t b = full.rows / 3, e = full.rows - full.rows / 4;
  DenseBlockOf<T> block;
  if (const auto err = Attempt([&] { block = R::Dense(in, b, e, limits); })) {
    Fail(std::string("the full read succeeded, a block failed: ") + err->what());
  }
  if (block.rowBegin != b || block.rows != e - b || block.cols != full.cols) Fail("block sizes are wrong");
  for (std::int64_t j = 0; j < full.cols && block.rows > 0; ++j) {
    if (!SameBits(block.values.data() + j * block.rows, full.values.data() + b + j * full.rows,
                  static_cast<std::size_t>(block.rows))) {
      Fail("a block differs from the slice of the full read");
    }
  }

  std::vector<T> vector;
  const auto vectorError = Attempt([&] { vector = R::Vector(in, limits); });
  if (vectorError.has_value() == (info.cols == 1)) Fail("ReadVector disagrees with the column count");
  if (!vectorError && (vector.size() != full.values.size() ||
                       (!vector.empty() && !SameBits(vector.data(), full.values.data(), vector.size())))) {
    Fail("ReadVector differs from the full read");
  }
  return 0;
}

// The refusal of every real reader for a file that says it is complex.
inline bool ComplexRefusal(const IoError& e) { return Begins(e, "the values are complex ("); }

// A refusal for the memory a read would take, which differs between the scalars.
inline bool LimitRefusal(const IoError& e) {
  return Begins(e, "a dense block of ") || Begins(e, "cannot allocate ") ||
         e.problem().find(" into CSR needs ") != std::string::npos;
}

// The real and the complex readers of one input, as the contract says (CheckScalars above).
inline void CheckScalars(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  const ReadLimits limits{kMaxBytes};
  MatrixInfo info;
  if (Attempt([&] { info = ReadInfo(in, kName); })) return;  // both contracts saw the header refused alike

  DenseBlock real;
  ComplexDenseBlock complex;
  const auto realError = Attempt([&] { real = ReadDense(in, kName, 0, -1, limits); });
  const auto complexError = Attempt([&] { complex = ReadComplexDense(in, kName, 0, -1, limits); });
  CsrBlock realCsr;
  ComplexCsrBlock complexCsr;
  const auto realCsrError = Attempt([&] { realCsr = ReadCsr(in, kName, 0, -1, limits); });
  const auto complexCsrError = Attempt([&] { complexCsr = ReadComplexCsr(in, kName, 0, -1, limits); });
  for (const auto* e : {&complexError, &complexCsrError}) {
    if (*e && ComplexRefusal(**e)) Fail("a complex reader refused complex values");
  }
  if (info.complex()) {
    for (const auto* e : {&realError, &realCsrError}) {
      if (!*e || !ComplexRefusal(**e)) Fail("a real reader read a complex file");
    }
    return;
  }
  const auto compare = [](const std::optional<IoError>& r, const std::optional<IoError>& c, bool same, const char* what) {
    if ((r && LimitRefusal(*r)) || (c && LimitRefusal(*c))) return;
    if (r.has_value() != c.has_value() || (r && std::string(r->what()) != c->what())) {
      Fail(std::string(what) + ": the real and the complex read of a real file differ in their errors: " +
           (r ? r->what() : "none") + " / " + (c ? c->what() : "none"));
    }
    if (!r && !same) Fail(std::string(what) + ": the complex read of a real file is not its real read promoted");
  };
  const ComplexDenseBlock promoted = realError ? ComplexDenseBlock{} : Promote(real);
  compare(realError, complexError,
          !realError && !complexError && promoted.values.size() == complex.values.size() &&
              SameBits(promoted.values.data(), complex.values.data(), promoted.values.size()) &&
              promoted.entriesRead == complex.entriesRead,
          "dense");
  const bool sameCsr = !realCsrError && !complexCsrError && SameCsr(Promote(realCsr), complexCsr) &&
                       realCsr.duplicatesSummed == complexCsr.duplicatesSummed &&
                       realCsr.explicitZeros == complexCsr.explicitZeros;
  compare(realCsrError, complexCsrError, sameCsr, "CSR");
}

}  // namespace
