// Matrix Market coordinate files read straight into CSR: the real reading (csr_reading.h), the
// counting of the entries of rows, and the test hook between the passes.
#include "io/csr_read.h"

#include <atomic>
#include <optional>
#include <vector>

#include "io/csr_reading.h"
#include "io/testing/read_testing.h"

namespace gpugmres::io {

namespace {

std::atomic<testing::PassHook> gBetweenPasses{nullptr};

}  // namespace

void BetweenPasses(const std::string& name) {
  if (const testing::PassHook hook = gBetweenPasses.load(std::memory_order_relaxed)) hook(name);
}

namespace testing {
void SetBetweenPasses(PassHook hook) { gBetweenPasses.store(hook, std::memory_order_relaxed); }
}  // namespace testing

template CsrBlockOf<double> ReadCoordinate<double>(std::istream&, const MmHeader&, std::int64_t, std::int64_t,
                                                   std::int64_t, const ReadLimits&, const CsrOptions&,
                                                   const CsrReadTuning&);

namespace {

// The counts of the rows of the block from the first pass alone, or nothing when the exact pass
// must decide (as in FastRead).
std::optional<std::vector<std::int64_t>> FastCount(std::istream& in, std::int64_t textBegin, std::int64_t textEnd,
                                                   const Target& t, const CsrReadTuning& tuning) {
  SharedText text(in);
  TextParts parts = SplitText(text, textBegin, textEnd, tuning);
  const bool two = parts.two;
  TextPart& first = parts.first;
  TextPart& second = parts.second;
  const auto rows = static_cast<std::size_t>(t.rowEnd - t.rowBegin);
  std::vector<std::int64_t> counts(rows, 0), secondCounts(two ? rows : 0, 0);
  Share shares[2];
  shares[0].rows = counts.data();
  shares[1].rows = secondCounts.data();
  bool ok[2] = {true, true};
  Both(
      two, [&] { ok[0] = first.ForEach(text, [&](const char* b, const char* e) { return CountLines(b, e, t, shares[0]); }); },
      [&] {
        if (two) ok[1] = second.ForEach(text, [&](const char* b, const char* e) { return CountLines(b, e, t, shares[1]); });
      });
  if (!ok[0] || !ok[1] || shares[0].lines + shares[1].lines != t.h->info.storedEntries) return std::nullopt;
  for (std::size_t r = 0; r < secondCounts.size(); ++r) counts[r] += secondCounts[r];
  return counts;
}

}  // namespace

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

std::uint64_t CoordinateCsrBytes(const MatrixInfo& info, std::int64_t rows) {
  return CoordinateBytes(info, rows, CsrReadTuning{}.blockBytes, false);
}

}  // namespace gpugmres::io
