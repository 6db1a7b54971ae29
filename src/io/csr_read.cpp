// Matrix Market coordinate files read straight into CSR.
//
// Two passes over the text after the header, each split between two threads at a line end near
// the middle (the first thread takes the first half of the lines, the second the rest), each
// thread reading its half in blocks of CsrReadTuning::blockBytes:
// 1. count: the entries of each row of the block (from the indices alone; a symmetric entry
//    counts in both its rows), per thread, and the data lines;
// 2. place: every entry parsed whole and written straight to its place in the CSR, the first
//    thread's entries of a row before the second's, each in file order.
// Then row by row the columns are sorted (stably) and the entries of one place summed in file
// order from zero, as ReadDense adds them into its zeroed block, so the sums have the same bits.
// Nothing but the CSR, one array of counts and the text buffers is ever allocated; no list of
// entries on the side.
//
// The fast line parser vouches only for what it fully understands: two plain indices, a plain
// decimal number, blanks, a line end. Any other line (a comment, a sign, a hexadecimal value,
// anything malformed) goes through the line reader's rules and the dense reader's entry parser.
// When a line is at fault, or the entries are more or fewer than declared, or a sum leaves the
// double range, the fast reading gives up and the exact pass reads the file again, line by line
// as ReadDense does, to name the first fault and its line exactly as ReadDense would.
#include "io/csr_read.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "io/csr_assembly.h"
#include "io/csr_fast_read.h"
#include "io/io_error.h"
#include "io/line_reader.h"
#include "io/matrix_market.h"
#include "io/reader_common.h"
#include "io/testing/read_testing.h"

namespace gpugmres::io {

namespace csr_detail {

namespace {
std::atomic<testing::PassHook> gBetweenPasses{nullptr};
}  // namespace

void BetweenPasses(const std::string& name) {
  if (const testing::PassHook hook = gBetweenPasses.load(std::memory_order_relaxed)) hook(name);
}

}  // namespace csr_detail

namespace {

using namespace csr_detail;

constexpr std::int64_t kMaxColumns = std::numeric_limits<std::int32_t>::max();

// ---------------------------------------------------------------------------------------------
// The exact pass

void Rewind(std::istream& in, const std::string& name) {
  in.clear();
  if (!in.seekg(0)) throw IoError(name, "", "cannot rewind the stream to its beginning");
}

// Reads the file line by line as ReadDense does: throws the IoError ReadDense would throw, at the
// same line, or returns the CSR.
CsrBlock ExactRead(std::istream& in, const std::string& name, const Target& t, const CsrOptions& options,
                   const std::function<void(std::int64_t)>& counted) {
  const auto pass = [&](const std::function<void(const MmEntry&)>& entry) {
    Rewind(in, name);
    LineReader lines(in, name);
    const MmHeader h = ReadMmHeader(lines, name);
    std::optional<IoError> fault;  // the first fault of the entries, their sums aside
    try {
      ReadMmEntries(lines, h, [&](const MmEntry& e, std::int64_t) { entry(e); });
    } catch (const IoError& e) {
      fault = e;
    }
    return fault;
  };
  CsrBlock csr;
  Assembly assembly(t, csr, false);
  const std::optional<IoError> fault = pass([&](const MmEntry& e) { assembly.share(0).Count(t, e.i, e.j); });
  if (!fault) counted(assembly.share(0).places);
  assembly.Allocate(false);
  BetweenPasses(name);
  pass([&](const MmEntry& e) { assembly.Place(0, e.i, e.j, e.v); });
  std::vector<std::pair<std::int64_t, std::int64_t>> overflows;
  if (!assembly.Finish(options, false, overflows)) throw IoError(name, "", "the file changed while it was read");
  if (!overflows.empty()) {
    // Some sums before the fault leave the double range: again from the top, adding up only
    // those places, to the line where the first of them does.
    std::sort(overflows.begin(), overflows.end());
    std::vector<double> sums(overflows.size(), 0.0);
    const auto add = [&](std::int64_t i, std::int64_t j, double v, std::int64_t line) {
      const auto at = std::lower_bound(overflows.begin(), overflows.end(), std::make_pair(i, j));
      if (at == overflows.end() || *at != std::make_pair(i, j)) return;
      double& sum = sums[static_cast<std::size_t>(at - overflows.begin())];
      sum += v;
      if (!std::isfinite(sum)) FailAtLine(name, line, MmSumOverflows(i, j));
    };
    Rewind(in, name);
    LineReader lines(in, name);
    const MmHeader h = ReadMmHeader(lines, name);
    ReadMmEntries(lines, h, [&](const MmEntry& e, std::int64_t line) {
      add(e.i, e.j, e.v, line);
      if (t.mirrored && e.i != e.j) add(e.j, e.i, t.skew ? -e.v : e.v, line);
    });
    throw IoError(name, "", "the file changed while it was read");  // the sums overflow again above
  }
  if (fault) throw *fault;
  return csr;
}

// ---------------------------------------------------------------------------------------------
// Dense files

CsrBlock CompressDense(const DenseBlock& dense, const CsrOptions& options) {
  CsrBlock csr;
  csr.rowBegin = dense.rowBegin;
  csr.rows = dense.rows;
  csr.cols = dense.cols;
  csr.entriesRead = dense.entriesRead;
  csr.zerosDropped = options.dropZeros;
  const auto rows = static_cast<std::size_t>(dense.rows);
  const auto cols = static_cast<std::size_t>(dense.cols);
  std::vector<std::int64_t>& ptr = csr.rowPtr;
  ptr.assign(rows + 1, 0);
  if (rows == 0) return csr;
  for (std::size_t j = 0; j < cols; ++j) {
    const double* column = dense.values.data() + j * rows;
    for (std::size_t i = 0; i < rows; ++i) ptr[i + 1] += column[i] != 0.0;
  }
  for (std::size_t i = 0; i < rows; ++i) ptr[i + 1] += ptr[i];
  csr.colInd.resize(static_cast<std::size_t>(ptr[rows]));
  csr.values.resize(static_cast<std::size_t>(ptr[rows]));
  // Column by column, so each row's columns arrive in order; ptr[i] ends as the end of row i.
  for (std::size_t j = 0; j < cols; ++j) {
    const double* column = dense.values.data() + j * rows;
    for (std::size_t i = 0; i < rows; ++i) {
      if (column[i] == 0.0) continue;
      const auto at = static_cast<std::size_t>(ptr[i]++);
      csr.colInd[at] = static_cast<std::int32_t>(j);
      csr.values[at] = column[i];
    }
  }
  for (std::size_t i = rows; i > 0; --i) ptr[i] = ptr[i - 1];
  ptr[0] = 0;
  return csr;
}

void CheckColumns(const MatrixInfo& info, const std::string& where) {
  if (info.cols > kMaxColumns) {
    throw IoError(info.name, where,
                  std::to_string(info.cols) + " columns are beyond the " + std::to_string(kMaxColumns) +
                      " a CSR column index can number");
  }
}

// The bytes from the stream's position to its end, or -1 when the stream cannot tell.
std::int64_t BytesToEnd(std::istream& in) {
  in.clear();
  const std::streampos here = in.tellg();
  if (here == std::streampos(-1) || !in.seekg(0, std::ios::end)) {
    in.clear();
    return -1;
  }
  const std::streampos end = in.tellg();
  in.clear();
  in.seekg(here);
  if (end == std::streampos(-1)) return -1;
  return static_cast<std::int64_t>(end - here);
}

CsrBlock ReadCoordinate(std::istream& in, const MmHeader& h, std::int64_t headerBytes, std::int64_t rowBegin,
                        std::int64_t rowEnd, const ReadLimits& limits, const CsrOptions& options,
                        const CsrReadTuning& tuning) {
  const MatrixInfo& info = h.info;
  const std::string& name = info.name;
  const std::string where = std::to_string(info.sizeLine);

  // What the rest of the file can hold, before anything is allocated for what it declares.
  in.clear();
  in.seekg(headerBytes);
  const std::int64_t rest = BytesToEnd(in);
  std::size_t bufferBytes = tuning.blockBytes;
  if (rest >= 0) {
    const std::int64_t room = (rest + 1) / MinLineBytes(info);
    if (info.storedEntries > room) {
      throw IoError(name, where,
                    std::to_string(info.storedEntries) + " entries are declared, but the " + std::to_string(rest) +
                        " bytes after line " + where + " hold at most " + std::to_string(room));
    }
    bufferBytes = static_cast<std::size_t>(std::min<std::int64_t>(rest + 1, static_cast<std::int64_t>(bufferBytes)));
  }
  const std::int64_t limit = limits.maxBytes > 0 ? limits.maxBytes : PhysicalMemoryBytes();
  const bool wholeText = rest >= 0 && rest < static_cast<std::int64_t>(bufferBytes);
  const auto refuse = [&](std::int64_t entries, std::uint64_t need, const std::string& rows) {
    throw IoError(name, where,
                  "reading " + std::to_string(entries) + " entries" + rows + " into CSR needs " +
                      (need == UINT64_MAX ? std::string("more than 2^64") : std::to_string(need)) +
                      " bytes, beyond the limit of " + std::to_string(limit) +
                      (limits.maxBytes > 0 ? " bytes" : " bytes (the physical memory)"));
  };
  // The whole matrix: every entry declared is read, checked before anything is allocated. A block
  // of rows: its counts and text buffers first, then, once the first pass has counted the block's
  // own entries, the CSR they need (a process reading its share of a file is not held to the
  // memory of the whole file).
  const bool whole = rowBegin == 0 && rowEnd == info.rows;
  MatrixInfo none = info;
  none.storedEntries = 0;
  const std::uint64_t before = whole ? CoordinateBytes(info, rowEnd - rowBegin, bufferBytes, wholeText)
                                     : CoordinateBytes(none, rowEnd - rowBegin, bufferBytes, wholeText);
  if (before > static_cast<std::uint64_t>(limit)) refuse(whole ? info.storedEntries : 0, before, "");
  const std::function<void(std::int64_t)> counted = [&](std::int64_t places) {
    if (whole) return;
    MatrixInfo block = info;  // the block's own entries, mirrored ones included
    block.storedEntries = places;
    block.symmetry = "general";
    const std::uint64_t need = CoordinateBytes(block, rowEnd - rowBegin, bufferBytes, wholeText);
    if (need > static_cast<std::uint64_t>(limit)) {
      refuse(places, need, " of rows " + std::to_string(rowBegin + 1) + " to " + std::to_string(rowEnd));
    }
  };

  const Target t = TargetOf(h, rowBegin, rowEnd);
  CsrBlock csr;
  try {
    if (!FastRead(in, headerBytes, rest >= 0 ? headerBytes + rest : -1, t, options, tuning, csr, counted)) {
      csr = CsrBlock();
      csr = ExactRead(in, name, t, options, counted);
    }
  } catch (const std::bad_alloc&) {
    throw ReadMemoryError(name, where, "cannot allocate the memory to read " + std::to_string(info.storedEntries) +
                                           " entries into CSR");
  }
  csr.rowBegin = rowBegin;
  csr.rows = rowEnd - rowBegin;
  csr.cols = info.cols;
  csr.entriesRead = info.storedEntries;
  csr.zerosDropped = options.dropZeros;
  return csr;
}

std::vector<std::int64_t> CountCoordinate(std::istream& in, const MmHeader& h, std::int64_t headerBytes,
                                          std::int64_t rowBegin, std::int64_t rowEnd, const CsrReadTuning& tuning) {
  const MatrixInfo& info = h.info;
  const std::string where = std::to_string(info.sizeLine);
  in.clear();
  in.seekg(headerBytes);
  const std::int64_t rest = BytesToEnd(in);
  if (rest >= 0 && info.storedEntries > (rest + 1) / MinLineBytes(info)) {
    throw IoError(info.name, where,
                  std::to_string(info.storedEntries) + " entries are declared, but the " + std::to_string(rest) +
                      " bytes after line " + where + " hold at most " + std::to_string((rest + 1) / MinLineBytes(info)));
  }
  // two counts a row (one per thread) and the text buffers
  const std::uint64_t need = Add(Mul(NonNegative(rowEnd - rowBegin), 16), Mul(tuning.blockBytes, 2));
  if (need > static_cast<std::uint64_t>(PhysicalMemoryBytes())) {
    throw IoError(info.name, where,
                  "counting the entries of " + std::to_string(rowEnd - rowBegin) + " rows needs " +
                      std::to_string(need) + " bytes, beyond the physical memory");
  }
  const Target t = TargetOf(h, rowBegin, rowEnd);
  try {
    if (auto counts = FastCount(in, headerBytes, rest >= 0 ? headerBytes + rest : -1, t, tuning)) return *counts;
    // Line by line, as ReadDense reads: the first fault throws as it would.
    std::vector<std::int64_t> counts(static_cast<std::size_t>(rowEnd - rowBegin), 0);
    Share share;
    share.rows = counts.data();
    Rewind(in, info.name);
    LineReader lines(in, info.name);
    const MmHeader again = ReadMmHeader(lines, info.name);
    ReadMmEntries(lines, again, [&](const MmEntry& e, std::int64_t) { share.Count(t, e.i, e.j); });
    return counts;
  } catch (const std::bad_alloc&) {
    FailAtLine(info.name, info.sizeLine,
               "cannot allocate the memory to count the entries of " + std::to_string(rowEnd - rowBegin) + " rows");
  }
}

}  // namespace

namespace testing {
void SetBetweenPasses(PassHook hook) { csr_detail::gBetweenPasses.store(hook, std::memory_order_relaxed); }
}  // namespace testing

std::uint64_t CsrReadBytes(const MatrixInfo& info, std::int64_t rows) {
  if (info.format == Format::MatrixMarket && info.coordinate) {
    return CoordinateBytes(info, rows, CsrReadTuning{}.blockBytes, false);
  }
  // The dense block, then its CSR of at most every value: rowPtr and 12 bytes a value.
  const std::uint64_t values = Mul(NonNegative(rows), NonNegative(info.cols));
  return Add(Mul(values, 8 + 12), Mul(Add(NonNegative(rows), 1), 8));
}

std::uint64_t CsrReadBytes(const MatrixInfo& info, std::int64_t rows, std::int64_t entries) {
  if (!(info.format == Format::MatrixMarket && info.coordinate)) return CsrReadBytes(info, rows);
  MatrixInfo counted = info;  // the block's own entries, mirrored ones included
  counted.storedEntries = entries;
  counted.symmetry = "general";
  return CoordinateBytes(counted, rows, CsrReadTuning{}.blockBytes, false);
}

CsrBlock ReadCsrTuned(std::istream& in, const std::string& name, std::int64_t rowBegin, std::int64_t rowEnd,
                      const ReadLimits& limits, const CsrOptions& options, const CsrReadTuning& tuning) {
  if (DetectFormat(in, name) == Format::MatrixMarket) {
    LineReader lines(in, name);
    const MmHeader h = ReadMmHeader(lines, name);
    const std::int64_t end = ResolveRowEnd(h.info, rowBegin, rowEnd);
    CheckColumns(h.info, std::to_string(h.info.sizeLine));
    if (h.info.coordinate) return ReadCoordinate(in, h, lines.offset(), rowBegin, end, limits, options, tuning);
  } else {
    const MatrixInfo info = ReadInfo(in, name);
    ResolveRowEnd(info, rowBegin, rowEnd);
    CheckColumns(info, "header");
  }
  return CompressDense(ReadDense(in, name, rowBegin, rowEnd, limits), options);
}

}  // namespace gpugmres::io

namespace gpugmres::io {

std::vector<std::int64_t> ReadRowCountsTuned(std::istream& in, const std::string& name, std::int64_t rowBegin,
                                             std::int64_t rowEnd, const CsrReadTuning& tuning) {
  if (DetectFormat(in, name) == Format::MatrixMarket) {
    LineReader lines(in, name);
    const MmHeader h = ReadMmHeader(lines, name);
    const std::int64_t end = ResolveRowEnd(h.info, rowBegin, rowEnd);
    CheckColumns(h.info, std::to_string(h.info.sizeLine));
    if (h.info.coordinate) return CountCoordinate(in, h, lines.offset(), rowBegin, end, tuning);
  }
  in.clear();
  in.seekg(0);
  const CsrBlock csr = ReadCsrTuned(in, name, rowBegin, rowEnd, {}, {}, tuning);
  std::vector<std::int64_t> counts(static_cast<std::size_t>(csr.rows));
  for (std::size_t r = 0; r < counts.size(); ++r) counts[r] = csr.rowPtr[r + 1] - csr.rowPtr[r];
  return counts;
}

}  // namespace gpugmres::io
