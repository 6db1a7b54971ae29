// Reading: every header variant into its dense matrix, row blocks against the full read,
// vectors, the header alone, and the choice of format by content.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "io_test_support.h"
#include "io/matrix_io.h"

namespace gpugmres::io::test {
namespace {

struct ReadCase {
  const char* label;
  std::string content;
  std::int64_t rows;
  std::int64_t cols;
  std::vector<double> rowWise;  // the expected matrix, row by row
};

// gtest prints a parameter through this PrintTo overload, so a failing case shows only its label
// and not its file bytes, which for .npy cases are binary.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

// Each expected matrix is written row by row. Worked values: duplicates are summed, 1.5 + 1.5 -
// 0.25 = 2.75. Each pattern entry counts as 1, so (1,2) listed twice gives 2. A symmetric entry
// (2,1) = -1 also sets (1,2). A skew-symmetric (2,1) = 3 sets (1,2) to -3.
std::vector<ReadCase> MatrixMarketCases() {
  // Array files list values column by column. The symmetric 3 x 3 array holds only the lower
  // triangle: 1 2 3 fill column one, 4 5 fill column two below the diagonal, and 6 fills column
  // three, so row two is 2 4 5. The skew array's 1 2 3 are a21, a31 and a32, each mirrored with a
  // minus sign.
  return {
      {"coordinate_real_general",
       "%%MatrixMarket matrix coordinate real general\n"
       "% a comment\n"
       "\n"
       "%another\n"
       "3 4 6\n"
       "1 1 1e5\n"
       "2 1 -.5\n"
       "% comments may sit between entries\n"
       "3 4 +3\n"
       "\n"
       "1 3 1E-3\n"
       "3 2 0x1.8p1\n"
       "2 4 -7\n",
       3, 4, {1e5, 0, 1e-3, 0, -0.5, 0, 0, -7, 0, 3, 0, 3}},
      {"coordinate_duplicates_summed",
       "%%MatrixMarket matrix coordinate real general\n2 2 4\n1 1 1.5\n2 2 4\n1 1 1.5\n1 1 -0.25\n",
       2, 2, {2.75, 0, 0, 4}},
      {"coordinate_integer",
       "%%MatrixMarket matrix coordinate integer general\n2 3 3\n1 1 7\n2 3 -2\n1 2 +4\n",
       2, 3, {7, 4, 0, 0, 0, -2}},
      {"coordinate_pattern_ones_and_duplicates",
       "%%MatrixMarket matrix coordinate pattern general\n2 2 3\n1 2\n2 1\n1 2\n",
       2, 2, {0, 2, 1, 0}},
      {"coordinate_symmetric_mirrored_diagonal_once",
       "%%MatrixMarket matrix coordinate real symmetric\n3 3 4\n1 1 2\n2 1 -1\n3 2 5\n3 3 9\n",
       3, 3, {2, -1, 0, -1, 0, 5, 0, 5, 9}},
      {"coordinate_symmetric_upper_entry_mirrored_too",
       "%%MatrixMarket matrix coordinate real symmetric\n2 2 1\n1 2 6\n",
       2, 2, {0, 6, 6, 0}},
      {"coordinate_skew_symmetric_negated",
       "%%MatrixMarket matrix coordinate real skew-symmetric\n3 3 2\n2 1 3\n3 1 -4\n",
       3, 3, {0, -3, 4, 3, 0, 0, -4, 0, 0}},
      {"coordinate_pattern_symmetric",
       "%%MatrixMarket matrix coordinate pattern symmetric\n2 2 2\n1 1\n2 1\n",
       2, 2, {1, 1, 1, 0}},
      {"array_real_general_column_by_column",
       "%%MatrixMarket matrix array real general\n% c\n2 3\n1\n4\n2\n5\n3\n6\n",
       2, 3, {1, 2, 3, 4, 5, 6}},
      {"array_integer_general",
       "%%MatrixMarket matrix array integer general\n2 2\n-1\n2\n+3\n4\n",
       2, 2, {-1, 3, 2, 4}},
      {"array_symmetric_lower_triangle",
       "%%MatrixMarket matrix array real symmetric\n3 3\n1\n2\n3\n4\n5\n6\n",
       3, 3, {1, 2, 3, 2, 4, 5, 3, 5, 6}},
      {"array_skew_symmetric_no_diagonal",
       "%%MatrixMarket matrix array real skew-symmetric\n3 3\n1\n2\n3\n",
       3, 3, {0, -1, -2, 1, 0, -3, 2, 3, 0}},
      {"keywords_any_case_crlf_tabs",
       "%%MatrixMarket MATRIX Coordinate REAL General\r\n2 2 2\r\n\t1  1\t 3.5 \r\n 2\t2 -1\r\n",
       2, 2, {3.5, 0, 0, -1}},
      {"no_final_newline", "%%MatrixMarket matrix array real general\n1 2\n1\n2", 1, 2, {1, 2}},
      {"coordinate_no_entries", "%%MatrixMarket matrix coordinate real general\n2 3 0\n", 2, 3, {0, 0, 0, 0, 0, 0}},
      {"empty_matrix", "%%MatrixMarket matrix coordinate real general\n0 0 0\n", 0, 0, {}},
      {"empty_array_zero_rows_many_columns", "%%MatrixMarket matrix array real general\n0 1000000000000\n", 0,
       1000000000000, {}},
      {"tiny_values_underflow_like_strtod",
       "%%MatrixMarket matrix array real general\n4 1\n1e-400\n-1e-400\n4.9406564584124654e-324\n0x1p-1074\n",
       4, 1, {0.0, -0.0, 4.9406564584124654e-324, 4.9406564584124654e-324}},
  };
}

// Parameterized fixture with no setup; every case comes from MatrixMarketCases.
class MatrixMarketRead : public ::testing::TestWithParam<ReadCase> {};

// Each case is written to its own temporary file and read whole. ReadInfo on the same path gives
// the header's count of stored entries to compare against.
TEST_P(MatrixMarketRead, GivesTheDenseMatrix) {
  const ReadCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "m.mtx";
  WriteBytes(path, c.content);
  const DenseBlock a = ReadDense(path);
  EXPECT_EQ(a.rowBegin, 0);
  ASSERT_EQ(a.rows, c.rows);
  ASSERT_EQ(a.cols, c.cols);
  // SameBits compares bit patterns, so 0.0 and -0.0 differ here. ColumnMajor turns the row-wise
  // expectation into the column-major layout of DenseBlock::values.
  EXPECT_TRUE(SameBits(a.values, ColumnMajor(c.rows, c.cols, c.rowWise)));
  const MatrixInfo info = ReadInfo(path);
  // entriesRead counts entry lines, not distinct positions: in the duplicates case 4 entries are
  // read for 2 nonzeros.
  EXPECT_EQ(a.entriesRead, info.storedEntries);
}

// The label becomes the test's name suffix, so each label must stay letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Variants, MatrixMarketRead, ::testing::ValuesIn(MatrixMarketCases()),
                         [](const auto& p) { return std::string(p.param.label); });

// Cases built with Npy(descr, fortranOrder, shape, data[, version]). Fortran-order data is passed
// column by column, so {1, 4, 2, 5, 3, 6} reads back as the same 2 x 3 matrix. Shape (3,) reads as
// a 3 x 1 column. Eight 0xff bytes as <u8 are 2^64 - 1, which rounds to the double 2^64.
std::vector<ReadCase> NpyCases() {
  const std::vector<double> six = {1, 2, 3, 4, 5, 6};  // a 2 x 3 matrix row by row
  return {
      {"f8_c_order", Npy("<f8", false, "(2, 3)", six), 2, 3, six},
      {"f8_fortran_order", Npy("<f8", true, "(2, 3)", {1, 4, 2, 5, 3, 6}), 2, 3, six},
      {"f8_big_endian", Npy(">f8", false, "(2, 3)", {1.5, -2, 1e300, 4, 5e-324, -0.0}), 2, 3,
       {1.5, -2, 1e300, 4, 5e-324, -0.0}},
      {"f4", Npy("<f4", false, "(1, 3)", {0.5, -1.25, 3e38}), 1, 3, {0.5, -1.25, static_cast<double>(3e38f)}},
      {"f4_big_endian_fortran", Npy(">f4", true, "(2, 2)", {1, 2, 3, 4}), 2, 2, {1, 3, 2, 4}},
      {"i1", Npy("|i1", false, "(1, 3)", {-128, 127, -1}), 1, 3, {-128, 127, -1}},
      {"u1", Npy("|u1", false, "(1, 2)", {255, 0}), 1, 2, {255, 0}},
      {"i2", Npy("<i2", false, "(1, 2)", {-32768, 1234}), 1, 2, {-32768, 1234}},
      {"i4_big_endian", Npy(">i4", false, "(1, 2)", {-2147483648.0, 65536}), 1, 2, {-2147483648.0, 65536}},
      {"i8", Npy("<i8", false, "(1, 2)", {-9007199254740992.0, 42}), 1, 2, {-9007199254740992.0, 42}},
      {"u2", Npy("<u2", false, "(1, 1)", {65535}), 1, 1, {65535}},
      {"u4_big_endian", Npy(">u4", false, "(1, 1)", {4294967295.0}), 1, 1, {4294967295.0}},
      {"u8_largest_rounds",
       NpyWithDict("{'descr': '<u8', 'fortran_order': False, 'shape': (1, 1), }", std::string(8, '\xff')), 1, 1,
       {18446744073709551616.0}},
      {"one_dimensional_is_a_column", Npy("<f8", false, "(3,)", {7, 8, 9}), 3, 1, {7, 8, 9}},
      {"version_2", Npy("<f8", true, "(2, 3)", {1, 4, 2, 5, 3, 6}, 2), 2, 3, six},
      {"version_3", Npy("<f8", false, "(2, 3)", six, 3), 2, 3, six},
      {"native_order_mark", Npy("=f8", false, "(1, 2)", {3, 4}), 1, 2, {3, 4}},
      {"dict_any_order_double_quotes_no_trailing_comma",
       NpyWithDict("{\"shape\": (2,3), \"fortran_order\": False, \"descr\": \"<f8\"}", Data("<f8", six)),
       2, 3, six},
      {"python2_long_dimensions", NpyWithDict("{'descr': '<f8', 'fortran_order': False, 'shape': (2L, 3L), }",
                                              Data("<f8", six)),
       2, 3, six},
      {"zero_rows", Npy("<f8", false, "(0, 3)", {}), 0, 3, {}},
      {"zero_columns", Npy("<f8", true, "(2, 0)", {}), 2, 0, {}},
  };
}

// Parameterized fixture for the .npy cases.
class NpyRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(NpyRead, GivesTheDenseMatrix) {
  const ReadCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "a.npy";
  WriteBytes(path, c.content);
  const DenseBlock a = ReadDense(path);
  ASSERT_EQ(a.rows, c.rows);
  ASSERT_EQ(a.cols, c.cols);
  EXPECT_TRUE(SameBits(a.values, ColumnMajor(c.rows, c.cols, c.rowWise)));
  // Every element of an .npy array is stored, so the entries read are always rows times columns.
  EXPECT_EQ(a.entriesRead, c.rows * c.cols);
}

INSTANTIATE_TEST_SUITE_P(Variants, NpyRead, ::testing::ValuesIn(NpyCases()),
                         [](const auto& p) { return std::string(p.param.label); });

// The file is assembled byte by byte: a 10-byte prefix whose last two bytes give the little-endian
// header length 0x76.
TEST(NpyRead, ReadsTheBytesNumpySaveWrites) {
  // np.save of np.arange(6.0).reshape(2, 3): a 118-byte header, data at byte 128.
  std::string file("\x93NUMPY\x01\x00\x76\x00", 10);
  file += "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }";
  // Spaces pad the prefix and dictionary to 127 bytes, so the closing newline is byte 127 and the
  // data starts at offset 10 + 118 = 128.
  file.append(127 - file.size(), ' ');
  file += '\n';
  // With fortran_order False the values fill rows: [0 1 2] and [3 4 5]. Read column-major, they
  // come back as 0 3 1 4 2 5.
  for (double v : {0.0, 1.0, 2.0, 3.0, 4.0, 5.0}) file += Encode(v, "<f8");
  TempDir dir;
  WriteBytes(dir / "a.npy", file);
  const MatrixInfo info = ReadInfo(dir / "a.npy");
  EXPECT_EQ(info.dataOffset, 128);
  EXPECT_EQ(info.dtype, "<f8");
  EXPECT_TRUE(SameBits(ReadDense(dir / "a.npy").values, {0, 3, 1, 4, 2, 5}));
}

// Files whose row blocks are compared with slices of their full read.
std::vector<std::pair<const char*, std::string>> BlockFiles() {
  // c holds the same 5 x 4 matrix in row-major order and f in column-major order, with a_ij = 10i
  // + j + 0.25; for example a_23 = 23.25 sits at c[11] and f[17].
  std::vector<double> c(5 * 4), f(5 * 4);
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) c[i * 4 + j] = f[j * 5 + i] = 10 * i + j + 0.25;
  }
  // These cases include entries that reach outside their own row. For example, symmetric (3,1)
  // also fills (1,3), so a block holding only row 1 must pick up an entry listed under row 3.
  return {
      {"coordinate_symmetric_with_duplicates",
       "%%MatrixMarket matrix coordinate real symmetric\n5 5 7\n1 1 1\n3 1 2\n5 2 3\n3 1 4\n4 4 5\n5 5 6\n2 1 7\n"},
      {"coordinate_skew", "%%MatrixMarket matrix coordinate integer skew-symmetric\n5 5 3\n2 1 1\n5 3 2\n4 2 3\n"},
      {"coordinate_general", "%%MatrixMarket matrix coordinate pattern general\n5 3 4\n1 3\n5 1\n3 2\n5 1\n"},
      {"array_symmetric", "%%MatrixMarket matrix array real symmetric\n4 4\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"},
      {"array_skew", "%%MatrixMarket matrix array real skew-symmetric\n4 4\n1\n2\n3\n4\n5\n6\n"},
      {"array_general", "%%MatrixMarket matrix array real general\n3 2\n1\n2\n3\n4\n5\n6\n"},
      {"npy_c_order", Npy("<f8", false, "(5, 4)", c)},
      {"npy_fortran_order", Npy(">i2", true, "(5, 4)", f)},
      {"npy_one_dimensional", Npy("<f4", false, "(5,)", {1, 2, 3, 4, 5})},
  };
}

// Every range with b <= e is tried, empty ones included. A 5-row file gives 6+5+4+3+2+1 = 21
// ranges.
TEST(RowBlock, EveryRangeAgreesWithTheSliceOfTheFullRead) {
  TempDir dir;
  for (const auto& [label, content] : BlockFiles()) {
    SCOPED_TRACE(label);
    const std::string path = dir / label;
    WriteBytes(path, content);
    const DenseBlock full = ReadDense(path);
    for (std::int64_t b = 0; b <= full.rows; ++b) {
      for (std::int64_t e = b; e <= full.rows; ++e) {
        SCOPED_TRACE("rows [" + std::to_string(b) + ", " + std::to_string(e) + ")");
        const DenseBlock block = ReadDense(path, b, e);
        EXPECT_EQ(block.rowBegin, b);
        ASSERT_EQ(block.rows, e - b);
        ASSERT_EQ(block.cols, full.cols);
        std::vector<double> slice;
        for (std::int64_t j = 0; j < full.cols; ++j) {
          // The slice is gathered column by column over rows b to e-1, the column-major layout of
          // a block whose leading dimension is e - b.
          for (std::int64_t i = b; i < e; ++i) slice.push_back(full.at(i, j));
        }
        EXPECT_TRUE(SameBits(block.values, slice));
      }
    }
  }
}

TEST(RowBlock, RangeOutsideTheMatrixIsAnInvalidArgument) {
  TempDir dir;
  WriteBytes(dir / "a.mtx", "%%MatrixMarket matrix array real general\n2 1\n1\n2\n");
  WriteBytes(dir / "a.npy", Npy("<f8", false, "(2, 1)", {1, 2}));
  for (const char* name : {"a.mtx", "a.npy"}) {
    // The rejected ranges are a negative begin, an end before the begin, an end past the 2 rows,
    // and a begin of 3 past the rows with an end of -1.
    for (auto [b, e] : std::vector<std::pair<std::int64_t, std::int64_t>>{{-1, 1}, {1, 0}, {0, 3}, {3, -1}}) {
      // A bad range is the caller's mistake and is reported as std::invalid_argument, not as an
      // IoError about the file.
      EXPECT_THROW(ReadDense(dir / name, b, e), std::invalid_argument) << name << " [" << b << ", " << e << ")";
    }
  }
}

TEST(RowBlock, NpyReadsOnlyTheBlockMatrixMarketChecksTheWholeFile) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TempDir dir;
  // Row 2 holds a NaN: a block without it never looks at those bytes.
  WriteBytes(dir / "c.npy", Npy("<f8", false, "(3, 2)", {1, 2, 3, 4, 5, nan}));
  WriteBytes(dir / "f.npy", Npy("<f8", true, "(3, 2)", {1, 2, 3, 4, 5, nan}));
  // In C order the rows are [1 2], [3 4] and [5 NaN], so rows 0-1 column-major give 1 3 2 4. The
  // Fortran file's columns are 1 2 3 and 4 5 NaN, so rows 0-1 give 1 2 4 5.
  EXPECT_TRUE(SameBits(ReadDense(dir / "c.npy", 0, 2).values, {1, 3, 2, 4}));
  EXPECT_TRUE(SameBits(ReadDense(dir / "f.npy", 0, 2).values, {1, 2, 4, 5}));
  // Each of these ranges includes row 2, which holds the NaN, so the read fails.
  EXPECT_THROW(ReadDense(dir / "c.npy", 1, 3), IoError);
  EXPECT_THROW(ReadDense(dir / "f.npy", 2, 3), IoError);
  // A Matrix Market file is checked to the end whatever the block.
  WriteBytes(dir / "m.mtx", "%%MatrixMarket matrix coordinate real general\n3 2 2\n1 1 1\n3 2 nan\n");
  try {
    ReadDense(dir / "m.mtx", 0, 1);
    FAIL() << "a NaN outside the block was accepted";
  } catch (const IoError& e) {
    EXPECT_EQ(e.where(), "4");
  }
}

// A vector is an n x 1 matrix or a one-dimensional array. Absent coordinate entries read as zero,
// so entry (2,1) = 5 gives 0 5 0. int32 data comes back as doubles.
TEST(ReadVectorTest, TakesColumnsAndOneDimensionalArraysOnly) {
  TempDir dir;
  WriteBytes(dir / "array.mtx", "%%MatrixMarket matrix array real general\n3 1\n1\n2\n3\n");
  WriteBytes(dir / "coord.mtx", "%%MatrixMarket matrix coordinate real general\n3 1 1\n2 1 5\n");
  WriteBytes(dir / "flat.npy", Npy("<f8", false, "(3,)", {1, 2, 3}));
  WriteBytes(dir / "column.npy", Npy("<i4", false, "(3, 1)", {1, 2, 3}));
  EXPECT_TRUE(SameBits(ReadVector(dir / "array.mtx"), {1, 2, 3}));
  EXPECT_TRUE(SameBits(ReadVector(dir / "coord.mtx"), {0, 5, 0}));
  EXPECT_TRUE(SameBits(ReadVector(dir / "flat.npy"), {1, 2, 3}));
  EXPECT_TRUE(SameBits(ReadVector(dir / "column.npy"), {1, 2, 3}));

  WriteBytes(dir / "wide.mtx", "%%MatrixMarket matrix array real general\n2 2\n1\n2\n3\n4\n");
  WriteBytes(dir / "row.npy", Npy("<f8", false, "(1, 3)", {1, 2, 3}));
  for (const char* name : {"wide.mtx", "row.npy"}) {
    try {
      ReadVector(dir / name);
      FAIL() << name << " was read as a vector";
    } catch (const IoError& e) {
      // The 2 x 2 array and the 1 x 3 array are both refused, with the path available through
      // file().
      EXPECT_NE(std::string(e.what()).find("expected a vector"), std::string::npos) << e.what();
      EXPECT_EQ(e.file(), dir / name);
    }
  }
}

TEST(ReadInfoTest, DescribesTheHeader) {
  TempDir dir;
  WriteBytes(dir / "s.mtx", "%%MatrixMarket matrix coordinate Pattern SYMMETRIC\n%\n4 4 3\n1 1\n2 1\n4 4\n");
  const MatrixInfo mm = ReadInfo(dir / "s.mtx");
  EXPECT_EQ(mm.name, dir / "s.mtx");
  EXPECT_EQ(mm.format, Format::MatrixMarket);
  EXPECT_EQ(mm.rows, 4);
  EXPECT_EQ(mm.cols, 4);
  EXPECT_EQ(mm.storedEntries, 3);
  EXPECT_TRUE(mm.coordinate);
  EXPECT_EQ(mm.field, "pattern");
  EXPECT_EQ(mm.symmetry, "symmetric");
  EXPECT_EQ(mm.sizeLine, 3);

  WriteBytes(dir / "t.mtx", "%%MatrixMarket matrix array real skew-symmetric\n5 5\n");
  const MatrixInfo tri = ReadInfo(dir / "t.mtx");  // the header alone: the values may be missing
  EXPECT_FALSE(tri.coordinate);
  // Array files are stored column by column, so fortranOrder is true for them.
  EXPECT_TRUE(tri.fortranOrder);
  // The strictly lower triangle of a 5 x 5 skew-symmetric matrix holds 5 * 4 / 2 = 10 values.
  EXPECT_EQ(tri.storedEntries, 10);

  // A version-2 file holding a 1-D big-endian int16 array: it reports one dimension, one column,
  // and field "int16" derived from the descr.
  WriteBytes(dir / "a.npy", Npy(">i2", true, "(3,)", {1, 2, 3}, 2));
  const MatrixInfo npy = ReadInfo(dir / "a.npy");
  EXPECT_EQ(npy.format, Format::Npy);
  EXPECT_EQ(npy.rows, 3);
  EXPECT_EQ(npy.cols, 1);
  EXPECT_EQ(npy.dims, 1);
  EXPECT_EQ(npy.field, "int16");
  EXPECT_EQ(npy.dtype, ">i2");
  EXPECT_TRUE(npy.fortranOrder);
  EXPECT_EQ(npy.symmetry, "general");
  EXPECT_EQ(npy.dataOffset, 128);
  EXPECT_EQ(npy.storedEntries, 3);
}

// CheckSquare takes only the header's sizes and throws an IoError naming the file and both
// dimensions.
TEST(ReadInfoTest, CheckSquareNamesTheShape) {
  TempDir dir;
  WriteBytes(dir / "r.mtx", "%%MatrixMarket matrix coordinate real general\n2 3 0\n");
  WriteBytes(dir / "q.mtx", "%%MatrixMarket matrix coordinate real general\n3 3 0\n");
  EXPECT_NO_THROW(CheckSquare(ReadInfo(dir / "q.mtx")));
  try {
    CheckSquare(ReadInfo(dir / "r.mtx"));
    FAIL() << "a 2 x 3 matrix passed as square";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), dir / "r.mtx" + ": the matrix is 2 x 3; a square matrix is needed");
  }
}

// Each file's content contradicts its extension, and one file has no extension at all; the leading
// bytes alone pick the reader.
TEST(FormatChoice, FollowsTheContentNotTheName) {
  TempDir dir;
  WriteBytes(dir / "matrix.npy", "%%MatrixMarket matrix array real general\n1 1\n2\n");
  WriteBytes(dir / "matrix.mtx", Npy("<f8", false, "(1, 1)", {3}));
  WriteBytes(dir / "matrix", "%%MatrixMarket matrix array real general\n1 1\n4\n");
  EXPECT_EQ(ReadInfo(dir / "matrix.npy").format, Format::MatrixMarket);
  EXPECT_EQ(ReadDense(dir / "matrix.npy").values, std::vector<double>{2});
  EXPECT_EQ(ReadInfo(dir / "matrix.mtx").format, Format::Npy);
  EXPECT_EQ(ReadDense(dir / "matrix.mtx").values, std::vector<double>{3});
  EXPECT_EQ(ReadDense(dir / "matrix").values, std::vector<double>{4});
}

TEST(FormatChoice, StreamsReadLikeFiles) {
  std::istringstream mm("%%MatrixMarket matrix coordinate real general\n2 2 1\n2 1 8\n");
  mm.seekg(10);  // read from the beginning whatever the position
  EXPECT_TRUE(SameBits(ReadDense(mm, "in.mtx").values, {0, 8, 0, 0}));
  std::istringstream npy(Npy("<f8", true, "(2, 2)", {1, 2, 3, 4}));
  // The same stream is reused after ReadInfo. The Fortran data 1 2 3 4 has columns [1 2] and [3
  // 4], so row 1 is 2 4.
  EXPECT_EQ(ReadInfo(npy, "in.npy").rows, 2);
  EXPECT_TRUE(SameBits(ReadDense(npy, "in.npy", 1, 2).values, {2, 4}));
}

// ReadCsr against ReadDense: the CSR holds exactly the dense block's nonzeros, bit for bit, and
// only explicit zeros besides (a dense file's zeros, -0 among them, are not stored).
::testing::AssertionResult SameMatrix(const CsrBlock& csr, const DenseBlock& dense) {
  // The shapes are checked first, so the later indexing i + j * rows stays inside dense.values.
  if (csr.rows != dense.rows || csr.cols != dense.cols || csr.rowBegin != dense.rowBegin) {
    return ::testing::AssertionFailure() << "shape differs";
  }
  if (csr.rowPtr.size() != static_cast<std::size_t>(csr.rows + 1)) {
    return ::testing::AssertionFailure() << "rowPtr size";
  }
  // seen holds the CSR values in the dense block's column-major positions, and stored marks which
  // positions the CSR actually holds.
  std::vector<double> seen(dense.values.size(), 0.0);
  std::vector<bool> stored(dense.values.size(), false);
  for (std::int64_t i = 0; i < csr.rows; ++i) {
    for (std::int64_t k = csr.rowPtr[i]; k < csr.rowPtr[i + 1]; ++k) {
      const std::int64_t j = csr.colInd[k];
      // Column indices must be strictly increasing within a row, so any duplicates in the file
      // must already be merged into one entry.
      if (j < 0 || j >= csr.cols || (k > csr.rowPtr[i] && csr.colInd[k - 1] >= j)) {
        return ::testing::AssertionFailure() << "row " << i << ": columns out of order or range";
      }
      seen[static_cast<std::size_t>(i + j * csr.rows)] = csr.values[k];
      stored[static_cast<std::size_t>(i + j * csr.rows)] = true;
    }
  }
  for (std::size_t k = 0; k < seen.size(); ++k) {
    // A stored value must match the dense value bit for bit. An unstored position only needs ==
    // 0.0, which -0.0 also passes.
    const bool same = stored[k] ? std::bit_cast<std::uint64_t>(seen[k]) == std::bit_cast<std::uint64_t>(dense.values[k])
                                : dense.values[k] == 0.0;
    if (!same) return ::testing::AssertionFailure() << "element " << k << ": " << seen[k] << " and " << dense.values[k];
  }
  return ::testing::AssertionSuccess();
}

TEST(CsrAgreement, EveryFileReadsToTheDenseMatrix) {
  std::vector<ReadCase> cases = MatrixMarketCases();
  for (ReadCase& c : NpyCases()) cases.push_back(c);
  TempDir dir;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir / c.label;
    WriteBytes(path, c.content);
    // Only the 0 x 10^12 array case has more columns than the largest 32-bit index, 2147483647.
    if (c.cols > 2147483647) {
      EXPECT_THROW(ReadCsr(path), IoError);  // beyond a 32-bit column index, even with no rows
      continue;
    }
    const DenseBlock dense = ReadDense(path);
    const CsrBlock csr = ReadCsr(path);
    EXPECT_TRUE(SameMatrix(csr, dense));
    // Both readers must count the file's entries the same way, duplicates and mirrored entries
    // included.
    EXPECT_EQ(csr.entriesRead, dense.entriesRead);
  }
}

TEST(CsrAgreement, EveryRowBlockReadsToTheDenseBlock) {
  TempDir dir;
  for (const auto& [label, content] : BlockFiles()) {
    SCOPED_TRACE(label);
    const std::string path = dir / label;
    WriteBytes(path, content);
    // Only the header is read here, to learn the row count for the ranges.
    const std::int64_t rows = ReadInfo(path).rows;
    for (std::int64_t b = 0; b <= rows; ++b) {
      for (std::int64_t e = b; e <= rows; ++e) {
        EXPECT_TRUE(SameMatrix(ReadCsr(path, b, e), ReadDense(path, b, e))) << "rows [" << b << ", " << e << ")";
      }
    }
    // ReadCsr rejects an end before the begin the same way ReadDense does.
    EXPECT_THROW(ReadCsr(path, 1, 0), std::invalid_argument);
  }
}

}  // namespace
}  // namespace gpugmres::io::test
