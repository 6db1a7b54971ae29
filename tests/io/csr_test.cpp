// Reading into CSR: exact CSR of small files (duplicates, symmetric halves, explicit zeros, skew,
// pattern), row blocks, agreement with the dense reader on random files under every way the text
// can be cut between blocks and threads, and the errors only the CSR reader gives.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "io/matrix_io_tuned.h"
#include "io_test_support.h"
#include "io/matrix_io.h"
#include "io/testing/read_testing.h"

namespace gpugmres::io::test {
namespace {

// The dense column-major rows x cols matrix of a CSR block; absent places are +0.
std::vector<double> Densify(const CsrBlock& a) {
  std::vector<double> out(static_cast<std::size_t>(a.rows * a.cols), 0.0);
  for (std::int64_t i = 0; i < a.rows; ++i) {
    for (std::int64_t k = a.rowPtr[i]; k < a.rowPtr[i + 1]; ++k) {
      out[static_cast<std::size_t>(i + a.colInd[k] * a.rows)] = a.values[k];
    }
  }
  return out;
}

// rowPtr, colInd and values of a CSR block are the ones given, bit for bit.
::testing::AssertionResult IsCsr(const CsrBlock& a, const std::vector<std::int64_t>& rowPtr,
                                 const std::vector<std::int32_t>& colInd, const std::vector<double>& values) {
  if (a.rowPtr != rowPtr) return ::testing::AssertionFailure() << "rowPtr differs";
  if (a.colInd != colInd) return ::testing::AssertionFailure() << "colInd differs";
  return SameBits(a.values, values);
}

// The structure every CSR block must have.
void CheckShape(const CsrBlock& a) {
  ASSERT_EQ(a.rowPtr.size(), static_cast<std::size_t>(a.rows + 1));
  EXPECT_EQ(a.rowPtr[0], 0);
  EXPECT_EQ(a.rowPtr.back(), a.nnz());
  EXPECT_EQ(a.colInd.size(), a.values.size());
  for (std::int64_t i = 0; i < a.rows; ++i) {
    ASSERT_LE(a.rowPtr[i], a.rowPtr[i + 1]);
    for (std::int64_t k = a.rowPtr[i]; k < a.rowPtr[i + 1]; ++k) {
      ASSERT_GE(a.colInd[k], 0);
      ASSERT_LT(a.colInd[k], a.cols);
      if (k > a.rowPtr[i]) {
        ASSERT_LT(a.colInd[k - 1], a.colInd[k]) << "row " << i;
      }
    }
  }
}

const char* const kSymmetric =
    "%%MatrixMarket matrix coordinate real symmetric\n"
    "4 4 8\n"
    "1 1 2\n"
    "2 1 -1\n"
    "1 2 0.5\n"   // above the diagonal: mirrored too, summed into (1, 2) and (2, 1)
    "3 3 0\n"     // an explicit zero
    "4 2 3\n"
    "4 2 -3\n"    // sums to an explicit zero at (4, 2) and (2, 4)
    "4 4 1.5\n"
    "4 4 2.5\n";

TEST(CsrRead, SymmetricDuplicatesAndExplicitZeros) {
  TempDir dir;
  WriteBytes(dir / "s.mtx", kSymmetric);
  const CsrBlock kept = ReadCsr(dir / "s.mtx");
  CheckShape(kept);
  EXPECT_EQ(kept.rows, 4);
  EXPECT_EQ(kept.cols, 4);
  EXPECT_TRUE(IsCsr(kept, {0, 2, 4, 5, 7}, {0, 1, 0, 3, 2, 1, 3}, {2, -0.5, -0.5, 0, 0, 0, 4}));
  EXPECT_EQ(kept.entriesRead, 8);
  EXPECT_EQ(kept.duplicatesSummed, 5);  // (1,2), (2,1), (2,4), (4,2), (4,4) each had two
  EXPECT_EQ(kept.explicitZeros, 3);
  EXPECT_FALSE(kept.zerosDropped);

  const CsrBlock dropped = ReadCsr(dir / "s.mtx", 0, -1, {}, CsrOptions{true});
  EXPECT_TRUE(IsCsr(dropped, {0, 2, 3, 3, 4}, {0, 1, 0, 3}, {2, -0.5, -0.5, 4}));
  EXPECT_EQ(dropped.explicitZeros, 3);
  EXPECT_TRUE(dropped.zerosDropped);

  // Rows 2 and 3 alone: (2, 4) is listed only as its mirror (4, 2).
  const CsrBlock middle = ReadCsr(dir / "s.mtx", 1, 3);
  EXPECT_EQ(middle.rowBegin, 1);
  EXPECT_EQ(middle.rows, 2);
  EXPECT_TRUE(IsCsr(middle, {0, 2, 3}, {0, 3, 2}, {-0.5, 0, 0}));
  EXPECT_EQ(middle.entriesRead, 8);
  EXPECT_EQ(middle.duplicatesSummed, 2);
  EXPECT_EQ(middle.explicitZeros, 2);
}

TEST(CsrRead, SkewPatternIntegerAndSumsInFileOrder) {
  TempDir dir;
  WriteBytes(dir / "skew.mtx",
             "%%MatrixMarket matrix coordinate real skew-symmetric\n3 3 3\n2 1 3\n3 1 -4\n2 2 -0\n");
  EXPECT_TRUE(IsCsr(ReadCsr(dir / "skew.mtx"), {0, 2, 4, 5}, {1, 2, 0, 1, 0}, {-3, 4, 3, 0, -4}));
  WriteBytes(dir / "pattern.mtx", "%%MatrixMarket matrix coordinate pattern general\n2 3 4\n1 3\n2 1\n1 3\n1 1\n");
  const CsrBlock pattern = ReadCsr(dir / "pattern.mtx");
  EXPECT_TRUE(IsCsr(pattern, {0, 2, 3}, {0, 2, 0}, {1, 2, 1}));
  EXPECT_EQ(pattern.duplicatesSummed, 1);
  // Integers beyond 2^53 round to the nearest double, as ReadDense rounds them.
  WriteBytes(dir / "integer.mtx",
             "%%MatrixMarket matrix coordinate integer general\n1 3 3\n1 2 -7\n1 1 +9\n1 3 9007199254740993\n");
  EXPECT_TRUE(IsCsr(ReadCsr(dir / "integer.mtx"), {0, 3}, {0, 1, 2}, {9, -7, 9007199254740992.0}));
  // Summed in the order of the file, starting from zero: 1e16 + 1 rounds back to 1e16, so the
  // place holds a zero (+0, not -0), where another order would give 1.
  WriteBytes(dir / "order.mtx",
             "%%MatrixMarket matrix coordinate real general\n1 3 5\n1 3 1e16\n1 1 5\n1 3 1\n1 3 -1e16\n1 2 -0.0\n");
  EXPECT_TRUE(IsCsr(ReadCsr(dir / "order.mtx"), {0, 3}, {0, 1, 2}, {5, 0.0, 0.0}));
}

TEST(CsrRead, DenseFilesAreCompressedWithoutTheirZeros) {
  TempDir dir;
  WriteBytes(dir / "a.mtx", "%%MatrixMarket matrix array real general\n2 3\n1\n0\n-0\n4\n0\n6\n");
  WriteBytes(dir / "a.npy", Npy("<f8", false, "(2, 3)", {1, -0.0, 0, 0, 4, 6}));
  for (const char* name : {"a.mtx", "a.npy"}) {
    SCOPED_TRACE(name);
    const CsrBlock a = ReadCsr(dir / name);
    EXPECT_TRUE(IsCsr(a, {0, 1, 3}, {0, 1, 2}, {1, 4, 6}));
    EXPECT_EQ(a.entriesRead, 6);
    EXPECT_EQ(a.explicitZeros, 0);
    EXPECT_TRUE(IsCsr(ReadCsr(dir / name, 1, 2), {0, 2}, {1, 2}, {4, 6}));
  }
}

// Random coordinate files: duplicates, long unsorted rows, values of very different magnitudes
// (so that the order of summing shows in the bits), comments, blank lines, CRLF, signs and
// hexadecimal values here and there.
std::string RandomFile(std::mt19937_64& rng, const std::string& field, const std::string& symmetry, int n,
                       int entries) {
  std::uniform_int_distribution<int> index(1, n), pick(0, 99);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::ostringstream out;
  out << "%%MatrixMarket matrix coordinate " << field << " " << symmetry << "\n% generated\n" << n << " " << n << " "
      << entries << "\n";
  out.precision(17);
  for (int k = 0; k < entries; ++k) {
    int i = index(rng), j = index(rng);
    if (pick(rng) < 30) i = 3;  // a long row (and, mirrored, a long column)
    if (symmetry != "general" && i < j) std::swap(i, j);
    if (symmetry == "skew-symmetric" && i == j) i = i == n ? 1 : i + 1;
    if (symmetry == "skew-symmetric" && i < j) std::swap(i, j);
    const int p = pick(rng);
    if (p < 3) out << "%% a comment between entries\n";
    if (p >= 3 && p < 5) out << "\n";
    out << (p % 7 == 0 ? " " : "") << i << (p % 5 == 0 ? "\t" : " ") << j;
    if (field == "real") {
      const double v = unit(rng) * std::pow(10.0, pick(rng) % 40 - 20);
      if (p == 50) {
        out << " +" << std::abs(v);
      } else if (p == 51) {
        out << " 0x1.8p" << pick(rng) % 9;
      } else if (p == 52) {
        out << " 0";
      } else {
        out << " " << v;
      }
    } else if (field == "integer") {
      out << " " << static_cast<long long>(unit(rng) * 1000);
    }
    out << (p % 11 == 0 ? " \r\n" : "\n");
  }
  return out.str();
}

// Ways to read: the default, and blocks as small as one byte, split between two threads.
std::vector<CsrReadTuning> Tunings() {
  return {CsrReadTuning{}, {1, 0, 2}, {7, 0, 2}, {64, 0, 2}, {1000, 0, 2}, {64, 0, 1}};
}

TEST(CsrRead, AgreesWithTheDenseReaderHoweverTheTextIsCut) {
  std::mt19937_64 rng(20240611);
  TempDir dir;
  int files = 0;
  for (const char* field : {"real", "integer", "pattern"}) {
    for (const char* symmetry : {"general", "symmetric", "skew-symmetric"}) {
      if (std::string(field) == "pattern" && std::string(symmetry) == "skew-symmetric") continue;
      for (int round = 0; round < 3; ++round) {
        const std::string text = RandomFile(rng, field, symmetry, 9, 40 + 80 * round);
        const std::string path = dir / ("f" + std::to_string(files++) + ".mtx");
        WriteBytes(path, text);
        SCOPED_TRACE(std::string(field) + " " + symmetry + " " + path);
        const DenseBlock dense = ReadDense(path);
        const CsrBlock whole = ReadCsr(path);
        CheckShape(whole);
        EXPECT_TRUE(SameBits(Densify(whole), dense.values));
        EXPECT_GT(whole.duplicatesSummed, 0);
        for (const CsrReadTuning& tuning : Tunings()) {
          for (auto [b, e] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 9}, {2, 5}, {8, 9}, {4, 4}}) {
            SCOPED_TRACE("block " + std::to_string(tuning.blockBytes) + " rows [" + std::to_string(b) + ", " +
                         std::to_string(e) + ")");
            std::istringstream in(text);
            const CsrBlock block = ReadCsrTuned(in, path, b, e, {}, {}, tuning);
            CheckShape(block);
            std::vector<double> slice;
            for (std::int64_t j = 0; j < 9; ++j) {
              for (std::int64_t i = b; i < e; ++i) slice.push_back(dense.at(i, j));
            }
            EXPECT_TRUE(SameBits(Densify(block), slice));
          }
        }
      }
    }
  }
}

TEST(CsrRead, BlocksCoveringTheMatrixConcatenateToTheWhole) {
  std::mt19937_64 rng(7);
  TempDir dir;
  for (const char* symmetry : {"general", "symmetric", "skew-symmetric"}) {
    SCOPED_TRACE(symmetry);
    WriteBytes(dir / "m.mtx", RandomFile(rng, "real", symmetry, 9, 120));
    const CsrBlock whole = ReadCsr(dir / "m.mtx");
    const std::vector<std::vector<std::int64_t>> partitions = {{0, 9}, {0, 3, 3, 9}, {0, 1, 2, 5, 8, 9}};
    for (const std::vector<std::int64_t>& cuts : partitions) {
      CsrBlock joined;
      joined.rowPtr = {0};
      for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
        const CsrBlock part = ReadCsr(dir / "m.mtx", cuts[c], cuts[c + 1]);
        EXPECT_EQ(part.rowBegin, cuts[c]);
        for (std::size_t r = 1; r < part.rowPtr.size(); ++r) joined.rowPtr.push_back(joined.nnz() + part.rowPtr[r]);
        joined.colInd.insert(joined.colInd.end(), part.colInd.begin(), part.colInd.end());
        joined.values.insert(joined.values.end(), part.values.begin(), part.values.end());
        joined.duplicatesSummed += part.duplicatesSummed;
        joined.explicitZeros += part.explicitZeros;
        EXPECT_EQ(part.entriesRead, whole.entriesRead);
      }
      EXPECT_TRUE(IsCsr(joined, whole.rowPtr, whole.colInd, whole.values));
      EXPECT_EQ(joined.duplicatesSummed, whole.duplicatesSummed);
      EXPECT_EQ(joined.explicitZeros, whole.explicitZeros);
    }
  }
}

// The counting pass that splits a matrix by its entries: each row's entries as the reader places
// them before summing (a symmetric entry in both rows), so a block's counts add up to its stored
// entries plus the duplicates summed, however the text is cut.
TEST(RowCounts, CountWhatTheReaderPlaces) {
  TempDir dir;
  WriteBytes(dir / "s.mtx", kSymmetric);
  EXPECT_EQ(ReadRowCounts(dir / "s.mtx"), (std::vector<std::int64_t>{3, 4, 1, 4}));
  EXPECT_EQ(ReadRowCounts(dir / "s.mtx", 1, 3), (std::vector<std::int64_t>{4, 1}));
  WriteBytes(dir / "a.mtx", "%%MatrixMarket matrix array real general\n2 3\n1\n0\n-0\n4\n0\n6\n");
  EXPECT_EQ(ReadRowCounts(dir / "a.mtx"), (std::vector<std::int64_t>{1, 2}));  // the nonzero values

  std::mt19937_64 rng(99);
  for (const char* symmetry : {"general", "symmetric", "skew-symmetric"}) {
    const std::string text = RandomFile(rng, "real", symmetry, 9, 150);
    WriteBytes(dir / "m.mtx", text);
    const std::vector<std::int64_t> whole = ReadRowCounts(dir / "m.mtx");
    ASSERT_EQ(whole.size(), 9u);
    for (const CsrReadTuning& tuning : Tunings()) {
      for (auto [b, e] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 9}, {2, 5}, {8, 9}, {4, 4}}) {
        SCOPED_TRACE(std::string(symmetry) + ", blocks of " + std::to_string(tuning.blockBytes) + ", rows " +
                     std::to_string(b));
        std::istringstream in(text);
        const std::vector<std::int64_t> counts = ReadRowCountsTuned(in, "m.mtx", b, e, tuning);
        EXPECT_EQ(counts, std::vector<std::int64_t>(whole.begin() + b, whole.begin() + e));
        const CsrBlock csr = ReadCsr(dir / "m.mtx", b, e);
        std::int64_t sum = 0;
        for (std::size_t r = 0; r < counts.size(); ++r) {
          EXPECT_LE(csr.rowPtr[r + 1] - csr.rowPtr[r], counts[r]) << "row " << b + static_cast<std::int64_t>(r);
          sum += counts[r];
        }
        EXPECT_EQ(sum, csr.nnz() + csr.duplicatesSummed);
      }
    }
  }

  // Faults of the rows and of the count of entries are the reader's own errors, at the same line;
  // columns and values are left to the reading itself.
  const std::string head = "%%MatrixMarket matrix coordinate real general\n3 3 4\n";
  const std::string padding = "% ------------------------------------------------------------\n";
  for (const std::string& body : {std::string("1 1 1\n4 2 2\n3 3 3\n1 2 0\n"), std::string("1 1 1\n2 2 2\n"),
                                  std::string("1 1 1\n2 2 2\n3 3 3\n1 2 0\n1 1 1\n")}) {
    WriteBytes(dir / "bad.mtx", head + body + padding);
    std::string read, counted;
    try {
      ReadCsr(dir / "bad.mtx");
    } catch (const IoError& e) {
      read = e.what();
    }
    try {
      ReadRowCounts(dir / "bad.mtx", 1, 2);
    } catch (const IoError& e) {
      counted = e.what();
    }
    EXPECT_NE(read, "");
    EXPECT_EQ(counted, read);
  }
  WriteBytes(dir / "value.mtx", head + "1 1 1\n2 2 2.5.1\n3 3 3\n1 2 0\n" + padding);
  EXPECT_EQ(ReadRowCounts(dir / "value.mtx"), (std::vector<std::int64_t>{2, 1, 1}));
  EXPECT_THROW(ReadCsr(dir / "value.mtx"), IoError);
}

// An error, read whole or by blocks of one row, however the text is cut: the IoError ReadDense
// gives for the same rows.
void ExpectSameError(const std::string& path, const std::string& text, const char* where, const char* fragment) {
  for (auto [b, e] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, -1}, {0, 1}, {1, 2}}) {
    std::string dense;
    try {
      ReadDense(path, b, e);
    } catch (const IoError& error) {
      dense = error.what();
    }
    ASSERT_NE(dense, "") << "ReadDense accepted rows from " << b;
    if (e == -1) {
      EXPECT_EQ(dense.substr(0, path.size() + std::strlen(where) + 3), path + ":" + where + ": ") << dense;
      EXPECT_NE(dense.find(fragment), std::string::npos) << dense;
    }
    for (const CsrReadTuning& tuning : Tunings()) {
      std::istringstream in(text);
      try {
        ReadCsrTuned(in, path, b, e, {}, {}, tuning);
        ADD_FAILURE() << "read with blocks of " << tuning.blockBytes;
      } catch (const IoError& error) {
        EXPECT_EQ(std::string(error.what()), dense) << "blocks of " << tuning.blockBytes << " from row " << b;
      }
    }
  }
}

TEST(CsrErrors, AreThoseOfTheDenseReaderAtTheSameLine) {
  const std::string head = "%%MatrixMarket matrix coordinate real general\n% c\n3 3 4\n";
  const std::string body = "1 1 1\n2 2 2\n\n3 3 3\n";
  TempDir dir;
  struct Case {
    const char* label;
    std::string text;
    const char* where;
    const char* fragment;
  };
  const std::vector<Case> cases = {
      {"column_out_of_range", head + body.substr(0, 12) + "2 4 1\n", "6", "column index '4' is out of range 1..3"},
      {"bad_value", head + "1 1 1\n2 2 2.5.1\n3 3 3\n1 2 0\n", "5", "value '2.5.1' is not a number"},
      {"nan", head + "1 1 1\n2 2 2\n3 3 NaN\n1 2 0\n", "6", "value 'NaN' is NaN or infinite"},
      {"too_few", head + "1 1 1\n2 2 2\n", "6", "the file ends after 2 of the 4 entries declared on line 3"},
      {"too_many", head + body + "1 2 3\n1 3 4\n", "9", "more entries than the 4 declared on line 3"},
      {"binary", head + "1 1 1\n2 2 2\n3 3 3\x01\n1 2 0\n", "6", "binary data, not text: byte 0x01"},
      // A sum that overflows comes before a later bad line, and is told at its own line.
      {"overflow_first", head + "1 1 1e308\n2 2 1\n1 1 1e308\n3 3 x\n", "6",
       "the sum of the entries at (1, 1) overflows"},
      {"bad_line_first", head + "1 1 1e308\n2 2 y\n1 1 1e308\n3 3 1\n", "5", "value 'y' is not a number"},
      {"integer_beyond_int64",
       "%%MatrixMarket matrix coordinate integer general\n2 2 2\n1 1 5\n2 2 -9223372036854775809\n", "4",
       "value '-9223372036854775809' is beyond the 64-bit integer range"},
      {"overflow_in_mirror", "%%MatrixMarket matrix coordinate real symmetric\n2 2 3\n2 1 1e308\n1 1 1\n1 2 1e308\n",
       "5", "the sum of the entries at (1, 2) overflows"},
  };
  // A last comment makes each file long enough for the entries it declares (shorter files are
  // refused at the size line; see HeaderAndLimitRefusals).
  const std::string padding = "% ------------------------------------------------------------\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteBytes(dir / c.label, c.text + padding);
    ExpectSameError(dir / c.label, c.text + padding, c.where, c.fragment);
  }
}

// A file rewritten in place between the two passes: every way it can change (values only, an
// entry moved to another row with the totals kept, grown, cut short) is refused naming the file,
// whether the reading is fast on one thread or two, or exact; never a CSR that mixes the versions.
std::string gRewriteTo;  // what the hook writes over the file
void Rewrite(const std::string& name) { WriteBytes(name, gRewriteTo); }

TEST(CsrErrors, AFileChangedWhileReadIsRefused) {
  TempDir dir;
  const std::string path = dir / "a.mtx";
  // `rows` diagonal entries of one value, the one of row `moved` placed in row 1 instead
  const auto file = [](int rows, int moved, int value) {
    std::string s = "%%MatrixMarket matrix coordinate real general\n" + std::to_string(rows) + " " +
                    std::to_string(rows) + " " + std::to_string(rows) + "\n";
    for (int i = 1; i <= rows; ++i) {
      s += std::to_string(i == moved ? 1 : i) + " " + std::to_string(i) + " " + std::to_string(value) + "\n";
    }
    return s;
  };
  struct Reading { const char* how; int rows; std::string tail; };
  const Reading readings[] = {
      {"fast, one thread", 40, ""},
      {"fast, two threads", 150000, ""},  // more than a MiB: split between the threads
      {"exact", 40, "0 1 1\n"},           // a line at fault leaves the reading to the exact pass
  };
  for (const Reading& r : readings) {
    const std::string original = file(r.rows, 0, 1) + r.tail;
    struct Change { const char* what; std::string to; };
    const Change changes[] = {
        {"values", file(r.rows, 0, 2) + r.tail},
        {"an entry moved to row 1", file(r.rows, r.rows / 2 + 1, 1) + r.tail},
        {"grown", original + "1 2 1\n"},
        {"cut short", original.substr(0, original.size() - 6)},
    };
    for (const Change& c : changes) {
      gRewriteTo = c.to;
      WriteBytes(path, original);
      // An old modification time: the rewrite's own is surely another, however coarse the clock.
      const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
      testing::SetBetweenPasses(&Rewrite);
      try {
        const CsrBlock a = ReadCsr(path);
        ADD_FAILURE() << r.how << ", " << c.what << ": read " << a.nnz() << " entries";
      } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), path + ": the file changed while it was read") << r.how << ", " << c.what;
      }
      testing::SetBetweenPasses(nullptr);
    }
  }
}

TEST(CsrErrors, HeaderAndLimitRefusals) {
  TempDir dir;
  // More entries than the rest of the file could hold: refused at the size line.
  WriteBytes(dir / "short.mtx", "%%MatrixMarket matrix coordinate real general\n5 5 1000000000000\n1 1 1\n");
  try {
    ReadCsr(dir / "short.mtx");
    FAIL() << "read";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()),
              dir / "short.mtx" +
                  ":2: 1000000000000 entries are declared, but the 6 bytes after line 2 hold at most 1");
  }
  // The memory the CSR and the reading need, against the limit given.
  WriteBytes(dir / "ok.mtx", "%%MatrixMarket matrix coordinate pattern symmetric\n4 4 2\n1 1\n4 1\n");
  const MatrixInfo info = ReadInfo(dir / "ok.mtx");
  EXPECT_NO_THROW(ReadCsr(dir / "ok.mtx", 0, -1, ReadLimits{1 << 20}));
  try {
    ReadCsr(dir / "ok.mtx", 0, -1, ReadLimits{100});
    FAIL() << "read beyond the limit";
  } catch (const IoError& e) {
    EXPECT_EQ(e.where(), "2");
    EXPECT_NE(e.problem().find("reading 2 entries into CSR needs"), std::string::npos) << e.what();
    EXPECT_NE(e.problem().find("beyond the limit of 100 bytes"), std::string::npos) << e.what();
  }
  // A block of rows is held to its own entries, counted before its CSR is allocated: a limit the
  // whole file's CSR exceeds still lets a one-entry block be read, and a block over it is refused
  // at the size line, naming its rows.
  std::string many = "%%MatrixMarket matrix coordinate real general\n4 4 2000\n";
  for (int k = 0; k < 2000; ++k) many += k == 0 ? "1 1 1\n" : "4 " + std::to_string(1 + k % 4) + " 1\n";
  WriteBytes(dir / "many.mtx", many);
  // about 12 KB of text held twice (one buffer a thread), 12 bytes an entry and as much again for
  // sorting a row: ~96 KB for the whole file or row 4, ~24 KB for row 1
  const ReadLimits tight{50000};
  EXPECT_THROW(ReadCsr(dir / "many.mtx", 0, -1, tight), IoError);
  EXPECT_TRUE(IsCsr(ReadCsr(dir / "many.mtx", 0, 1, tight), {0, 1}, {0}, {1}));
  try {
    ReadCsr(dir / "many.mtx", 3, 4, tight);
    FAIL() << "a block beyond the limit read";
  } catch (const IoError& e) {
    EXPECT_EQ(e.where(), "2");
    EXPECT_NE(e.problem().find("reading 1999 entries of rows 4 to 4 into CSR needs"), std::string::npos) << e.what();
  }

  // The header-only figure bounds what a read may need: result, scratch, buffers.
  EXPECT_GE(CsrReadBytes(info, 4), 4 * 8 + 4 * 12u);
  EXPECT_LT(CsrReadBytes(info, 4), std::uint64_t{64} << 20);
  WriteBytes(dir / "d.npy", Npy("<f8", false, "(3, 2)", {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(CsrReadBytes(ReadInfo(dir / "d.npy"), 3), 3 * 2 * 8 + 4 * 8 + 3 * 2 * 12u);
  // Columns beyond what a 32-bit column index numbers, whatever the format.
  WriteBytes(dir / "wide.mtx", "%%MatrixMarket matrix coordinate real general\n1 2147483648 1\n1 2147483648 1\n");
  WriteBytes(dir / "wide.npy", Npy("<f8", false, "(0, 2147483648)", {}));
  for (const char* name : {"wide.mtx", "wide.npy"}) {
    try {
      ReadCsr(dir / name);
      FAIL() << name << " read";
    } catch (const IoError& e) {
      EXPECT_EQ(e.where(), std::string(name) == "wide.mtx" ? "2" : "header");
      EXPECT_EQ(e.problem(), "2147483648 columns are beyond the 2147483647 a CSR column index can number");
    }
  }
  WriteBytes(dir / "edge.mtx", "%%MatrixMarket matrix coordinate real general\n1 2147483647 1\n1 2147483647 5\n");
  EXPECT_TRUE(IsCsr(ReadCsr(dir / "edge.mtx"), {0, 1}, {2147483646}, {5}));
  EXPECT_THROW(ReadCsr(dir / "edge.mtx", 0, 2), std::invalid_argument);
}

}  // namespace
}  // namespace gpugmres::io::test
