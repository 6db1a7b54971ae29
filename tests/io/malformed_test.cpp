// Malformed files: each is an IoError naming the file, the place and what is wrong.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "io_test_support.h"
#include "io/matrix_io.h"

namespace gpugmres::io::test {
namespace {

// One malformed input and the error it must raise. The label becomes the test name, so it may hold
// only letters, digits and underscores, and it must be unique within each suite. The where text is
// compared exactly with the error's place; an empty one also selects the "path: problem" form of
// the message.
struct BadCase {
  const char* label;
  std::string content;
  const char* where;     // line number, "header", "byte N", or "" for the file as a whole
  // Matched with find, so any exact substring of the problem text is enough; the error may say
  // more.
  const char* fragment;  // part of the problem's text
};

// Googletest finds this by argument-dependent lookup and uses it for the parameter in failure
// output; printing only the label keeps the output readable when content is large (the 2 MiB
// comment line of line_too_long).
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.label; }

const std::string kCoord = "%%MatrixMarket matrix coordinate real general\n";
const std::string kArray = "%%MatrixMarket matrix array real general\n";
// A valid header for a 2 x 2 little-endian float64 array in C order, used where only the preamble
// or the data is broken; with NpyWithDict its padding puts the data at byte 128 (10 preamble
// bytes, 59 dictionary bytes and a newline round up from 70).
const std::string kDict = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2), }";

// The descr, order and shape text go in verbatim, so the caller writes any quotes itself; this
// lets cases pass an unquoted dtype, a structured list, a 0, or a bracketed shape.
std::string Dict(const std::string& descr, const std::string& order, const std::string& shape) {
  return "{'descr': " + descr + ", 'fortran_order': " + order + ", 'shape': " + shape + ", }";
}

std::vector<BadCase> MatrixMarketCases() {
  return {
      {"banner_misspelled", "%%MatrixMarketX matrix coordinate real general\n1 1 0\n", "1",
       "the banner must begin with %%MatrixMarket, found '%%MatrixMarketX'"},
      {"banner_lowercase", "%%matrixmarket matrix coordinate real general\n1 1 0\n", "1",
       "the banner must begin with %%MatrixMarket"},
      {"banner_short", "%%MatrixMarket matrix coordinate real\n1 1 0\n", "1", "the banner needs four words"},
      {"object_vector", "%%MatrixMarket vector coordinate real general\n", "1", "object 'vector' is not supported"},
      {"format_unknown", "%%MatrixMarket matrix sparse real general\n", "1", "unknown format 'sparse'"},
      {"complex_to_a_real_reader", "%%MatrixMarket matrix coordinate complex general\n1 1 0\n", "1",
       "the values are complex (field 'complex'); a real matrix is needed here"},
      {"hermitian_real", "%%MatrixMarket matrix array real Hermitian\n", "1",
       "a hermitian matrix has the complex field; a real one is written symmetric"},
      {"field_unknown", "%%MatrixMarket matrix coordinate double general\n", "1", "unknown field 'double'"},
      {"symmetry_unknown", "%%MatrixMarket matrix coordinate real lower\n", "1", "unknown symmetry 'lower'"},
      {"banner_extra_word", "%%MatrixMarket matrix coordinate real general extra\n", "1",
       "unexpected text 'extra' after the banner"},
      {"array_pattern", "%%MatrixMarket matrix array pattern general\n1 1\n1\n", "1",
       "the pattern field is only valid with the coordinate format"},
      {"pattern_skew", "%%MatrixMarket matrix coordinate pattern skew-symmetric\n", "1", "cannot be skew-symmetric"},
      {"no_size_line", kCoord + "% only a comment\n\n", "3", "the file ends before the size line"},
      {"byte_order_mark", "\xEF\xBB\xBF" + kCoord + "1 1 1\n1 1 1\n", "1",
       "starts with a UTF-8 byte-order mark (bytes EF BB BF); save it without one"},
      {"cr_line_ends", "%%MatrixMarket matrix coordinate real general\r1 1 1\r1 1 1\r", "1",
       "a carriage return at column 46: the lines end in a carriage return alone (CR, old Mac line ends)"},
      {"size_not_a_number", kCoord + "3 3 x\n", "2", "size 'x' is not a whole number"},
      {"size_decimal", kCoord + "3.0 3 1\n", "2", "size '3.0' is not a whole number"},
      {"size_negative", kCoord + "-3 3 1\n", "2", "size '-3' is negative"},
      {"size_beyond_int64", kCoord + "99999999999999999999 3 1\n", "2", "is beyond the 64-bit range"},
      {"size_extra_token", kCoord + "3 3 1 7\n", "2", "unexpected text '7' after the sizes"},
      {"size_missing_count", kCoord + "3 3\n", "2", "the size line must be 'rows columns entries'"},
      {"array_size_extra_token", kArray + "3 3 9\n", "2", "unexpected text '9' after the sizes; expected 'rows columns'"},
      {"symmetric_not_square", "%%MatrixMarket matrix coordinate real symmetric\n3 4 1\n", "2",
       "a symmetric matrix must be square; the size line says 3 x 4"},
      {"entries_in_an_empty_matrix", kCoord + "0 3 1\n1 1 1\n", "2", "a 0 x 3 matrix has no room for 1 entries"},
      {"array_beyond_a_count", kArray + "4294967296 4294967296\n", "2", "holds more values than a 64-bit count"},
      {"entries_missing", kCoord + "3 3 3\n1 1 1\n2 2 2\n", "4",
       "the file ends after 2 of the 3 entries declared on line 2"},
      {"entries_extra", kCoord + "3 3 1\n1 1 1\n\n2 2 2\n", "5", "more entries than the 1 declared on line 2"},
      {"row_index_zero", kCoord + "3 3 1\n0 1 1\n", "3", "row index '0' is out of range 1..3"},
      {"row_index_negative", kCoord + "3 3 1\n-1 1 1\n", "3", "row index '-1' is out of range 1..3"},
      {"column_index_beyond", kCoord + "3 3 1\n1 4 1\n", "3", "column index '4' is out of range 1..3"},
      {"index_beyond_int64", kCoord + "3 3 1\n99999999999999999999 1 1\n", "3", "is out of range 1..3"},
      {"index_not_a_number", kCoord + "3 3 1\n1 a 1\n", "3", "column index 'a' is not a whole number"},
      {"index_decimal", kCoord + "3 3 1\n1.0 1 1\n", "3", "row index '1.0' is not a whole number"},
      {"value_garbage", kCoord + "3 3 1\n1 1 1.5x\n", "3", "value '1.5x' is not a number"},
      {"value_decimal_comma", kCoord + "3 3 1\n1 1 1,5\n", "3", "value '1,5' is not a number"},
      {"value_double_sign", kCoord + "3 3 1\n1 1 +-1\n", "3", "value '+-1' is not a number"},
      {"value_nan", kCoord + "3 3 1\n1 1 nan\n", "3", "value 'nan' is NaN or infinite"},
      {"value_infinity", kCoord + "3 3 1\n1 1 -Infinity\n", "3", "value '-Infinity' is NaN or infinite"},
      {"value_beyond_double", kCoord + "3 3 1\n1 1 1e400\n", "3", "value '1e400' is beyond the double range"},
      {"entry_trailing_text", kCoord + "3 3 1\n1 1 2.0 junk\n", "3", "unexpected text 'junk' after the entry"},
      {"entry_missing_value", kCoord + "3 3 1\n1 1\n", "3", "an entry needs a row index, a column index and a value"},
      {"pattern_entry_with_value", "%%MatrixMarket matrix coordinate pattern general\n2 2 1\n1 1 5\n", "3",
       "unexpected text '5' after the entry"},
      {"integer_with_fraction", "%%MatrixMarket matrix coordinate integer general\n2 2 1\n1 1 2.5\n", "3",
       "value '2.5' is not an integer"},
      {"integer_beyond_int64", "%%MatrixMarket matrix array integer general\n1 1\n99999999999999999999\n", "3",
       "is beyond the 64-bit integer range"},
      {"skew_diagonal", "%%MatrixMarket matrix coordinate real skew-symmetric\n2 2 1\n1 1 3\n", "3",
       "a skew-symmetric matrix has a zero diagonal; found '3' at (1, 1)"},
      {"duplicates_overflow", kCoord + "1 1 2\n1 1 1e308\n1 1 1e308\n", "4",
       "the sum of the entries at (1, 1) overflows"},
      {"array_two_values_a_line", kArray + "2 1\n1 2\n", "3", "unexpected text '2' after the value"},
      {"array_values_missing", kArray + "2 2\n1\n2\n3\n", "5", "the file ends after 3 of the 4 values declared on line 2"},
      {"array_values_extra", kArray + "1 1\n1\n2\n", "4", "more values than the 1 declared on line 2"},
      {"array_symmetric_values_missing", "%%MatrixMarket matrix array real symmetric\n3 3\n1\n2\n3\n4\n5\n", "7",
       "the file ends after 5 of the 6 values"},
      {"nul_byte", kCoord + "1 1 1\n1 1" + std::string(1, '\0') + " 1\n", "3",
       "binary data, not text: byte 0x00 at column 4"},
      {"control_byte_in_comment", kCoord + "% bell \x07\n1 1 0\n", "2", "byte 0x07 at column 8"},
      {"line_too_long", kCoord + "% " + std::string(std::size_t{1} << 21, 'x') + "\n1 1 0\n", "2",
       "line longer than 1048576 bytes"},
      {"empty_file", "", "", "empty file"},
      {"neither_format", "hello\n", "", "neither a Matrix Market file"},
      {"binary_garbage", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), "", "neither a Matrix Market file"},
  };
}

// Data offsets follow from NpyWithDict padding the header to a multiple of 64, so every case here
// starts its data at byte 128. For element_infinite_f4_fortran the infinity is the third float32
// in the file, at 128 + 2 x 4 = 136. In Fortran order file position 2 of a 2 x 2 array is i + j x
// 2 with i = 0, j = 1, hence element [0, 1]. For the 1-D big-endian case the NaN is at 128 + 2 x 8
// = 144.
std::vector<BadCase> NpyCases() {
  // 32 bytes, the right data for kDict; cases whose header is refused reuse it whatever dtype or
  // shape they declare.
  const std::string four = Data("<f8", {1, 2, 3, 4});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Byte 7 is the minor version after the six magic bytes and the major version at byte 6;
  // overwriting it yields version 1.1 with an otherwise well-formed file.
  std::string version11 = NpyWithDict(kDict, four);
  version11[7] = 1;
  // header_length_huge uses version 2, whose length is four little-endian bytes, so ff ff ff 7f
  // reads as 2147483647. header_cut declares 0x76 = 118 header bytes but supplies only the 8 of
  // "{'descr'". length_cut gives one of the two length bytes version 1 needs.
  return {
      {"magic_wrong", std::string("\x93NUMPX\x01\x00", 8) + kDict, "", "nor an .npy file"},
      {"preamble_cut", "\x93NUMPY\x01", "header", "the file ends inside the .npy preamble"},
      {"length_cut", std::string("\x93NUMPY\x01\x00\x10", 9), "header", "the file ends inside the .npy preamble"},
      {"version_4", NpyWithDict(kDict, four, 4), "header", "unsupported .npy format version 4.0"},
      {"version_1_1", version11, "header", "unsupported .npy format version 1.1"},
      {"header_length_huge", std::string("\x93NUMPY\x02\x00\xff\xff\xff\x7f{", 13), "header",
       "header length 2147483647 is beyond"},
      {"header_cut", std::string("\x93NUMPY\x01\x00\x76\x00{'descr'", 18), "header",
       "the file ends inside the header (8 of 118 bytes)"},
      {"not_a_dict", NpyWithDict("['<f8', False, (2, 2)]", four), "header", "must begin with '{'"},
      {"no_shape", NpyWithDict("{'descr': '<f8', 'fortran_order': False}", four), "header", "has no 'shape'"},
      {"no_descr", NpyWithDict("{'fortran_order': False, 'shape': (2, 2)}", four), "header", "has no 'descr'"},
      {"no_order", NpyWithDict("{'descr': '<f8', 'shape': (2, 2)}", four), "header", "has no 'fortran_order'"},
      {"unknown_key", NpyWithDict("{'descr': '<f8', 'order': 'C', 'fortran_order': False, 'shape': (2, 2)}", four),
       "header", "unexpected key 'order'"},
      {"key_twice", NpyWithDict("{'descr': '<f8', 'descr': '<f8', 'fortran_order': False, 'shape': (2, 2)}", four),
       "header", "the key 'descr' appears twice"},
      {"order_not_bool", NpyWithDict(Dict("'<f8'", "0", "(2, 2)"), four), "header", "fortran_order must be True or False"},
      {"order_lowercase", NpyWithDict(Dict("'<f8'", "false", "(2, 2)"), four), "header",
       "fortran_order must be True or False"},
      {"shape_a_list", NpyWithDict(Dict("'<f8'", "False", "[2, 2]"), four), "header", "the shape must be a tuple"},
      {"shape_no_comma", NpyWithDict(Dict("'<f8'", "False", "(4)"), four), "header", "a 1-D shape is written (n,)"},
      {"shape_3d", NpyWithDict(Dict("'<f8'", "False", "(2, 2, 1)"), four), "header", "shape (2, 2, 1) has 3 dimensions"},
      {"shape_0d", NpyWithDict(Dict("'<f8'", "False", "()"), Data("<f8", {1})), "header", "shape () has 0 dimensions"},
      {"shape_negative", NpyWithDict(Dict("'<f8'", "False", "(-2, 2)"), four), "header", "is negative"},
      {"shape_beyond_int64", NpyWithDict(Dict("'<f8'", "False", "(99999999999999999999, 1)"), four), "header",
       "beyond the 64-bit range"},
      {"shape_bytes_beyond_a_count", NpyWithDict(Dict("'<f8'", "False", "(4294967296, 4294967296)"), four), "header",
       "holds more bytes than a 64-bit count"},
      {"complex_to_a_real_reader", NpyWithDict(Dict("'<c16'", "False", "(2, 1)"), four), "header",
       "the values are complex (dtype '<c16'); a real matrix is needed here"},
      {"dtype_complex256", NpyWithDict(Dict("'<c32'", "False", "(2, 2)"), four), "header",
       "complex dtype '<c32' is not supported; complex128 and complex64 are read"},
      {"dtype_object", NpyWithDict(Dict("'|O'", "False", "(2, 2)"), four), "header", "object arrays"},
      {"dtype_half", NpyWithDict(Dict("'<f2'", "False", "(2, 2)"), four), "header", "dtype '<f2' is not supported"},
      {"dtype_bool", NpyWithDict(Dict("'|b1'", "False", "(2, 2)"), four), "header", "dtype '|b1' is not supported"},
      {"dtype_unicode", NpyWithDict(Dict("'<U8'", "False", "(2, 2)"), four), "header", "dtype '<U8' is not supported"},
      {"dtype_without_order", NpyWithDict(Dict("'f8'", "False", "(2, 2)"), four), "header", "dtype 'f8' is not supported"},
      {"dtype_no_byte_order", NpyWithDict(Dict("'|f8'", "False", "(2, 2)"), four), "header", "needs a byte order"},
      {"dtype_structured", NpyWithDict(Dict("[('a', '<f8')]", "False", "(2, 2)"), four), "header",
       "structured dtypes are not supported"},
      {"text_after_dict", NpyWithDict(kDict + " x", four), "header", "unexpected text 'x' after the dictionary"},
      {"string_unterminated", NpyWithDict("{'descr: '<f8'}", four), "header", "expected ':' after the key"},
      {"nul_in_header", NpyWithDict(Dict(std::string("'<f\0'", 5), "False", "(2, 2)"), four), "header",
       "unexpected character in a string"},
      {"garbage_header", NpyWithDict("{\xff}", four), "header", "expected a quoted key"},
      {"data_short", NpyWithDict(kDict, Data("<f8", {1, 2, 3})), "byte 128",
       "the data section is 24 bytes; shape (2, 2) of '<f8' needs 32"},
      {"data_long", NpyWithDict(kDict, four + Data("<f8", {5})), "byte 160", "8 bytes after the array data"},
      {"element_nan", Npy("<f8", false, "(2, 2)", {1, nan, 3, 4}), "byte 136", "element [0, 1] is NaN"},
      {"element_infinite_f4_fortran", Npy("<f4", true, "(2, 2)", {1, 2, -inf, 4}), "byte 136",
       "element [0, 1] is infinite"},
      {"element_nan_1d_big_endian", Npy(">f8", false, "(3,)", {1, 2, nan}), "byte 144", "element [2] is NaN"},
  };
}

// Parameterized fixture; each TEST_P below runs once for every case of both instantiated suites.
class Malformed : public ::testing::TestWithParam<BadCase> {};

// The file is always named "input" with no extension, so Matrix Market and .npy cases can only be
// told apart by their bytes.
TEST_P(Malformed, IsAnIoErrorNamingFileAndPlace) {
  const BadCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "input";
  WriteBytes(path, c.content);
  try {
    // Reaching this line means the file was accepted; the dimensions are reported to show what was
    // made of it.
    const DenseBlock a = ReadDense(path);
    FAIL() << "read a " << a.rows << " x " << a.cols << " matrix";
  } catch (const IoError& e) {
    EXPECT_EQ(e.file(), path);
    EXPECT_EQ(e.where(), c.where) << e.what();
    EXPECT_NE(e.problem().find(c.fragment), std::string::npos) << e.what();
    // what() must be exactly the path, the place between colons when there is one, then the
    // problem, e.g. ".../input:3: row index '0' is out of range 1..3" or ".../input: empty file".
    const std::string location = *c.where != '\0' ? ":" + std::string(c.where) + ": " : ": ";
    EXPECT_EQ(std::string(e.what()), path + location + e.problem());
  }
}

// ReadCsr refuses every malformed file with ReadDense's error, word for word; or, when the
// header declares more entries than the rest of the file could hold, at the size line before
// reading any.
TEST_P(Malformed, IsTheSameErrorForTheCsrReader) {
  const BadCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "input";
  WriteBytes(path, c.content);
  // Stays empty if ReadDense accepts the file, so the comparison in the else branch then fails
  // instead of passing vacuously.
  std::string dense;
  try {
    ReadDense(path);
  } catch (const IoError& e) {
    dense = e.what();
  }
  try {
    const CsrBlock a = ReadCsr(path);
    FAIL() << "read a " << a.rows << " x " << a.cols << " matrix";
  } catch (const IoError& e) {
    if (e.problem().find(" entries are declared, but the ") != std::string::npos) {
      EXPECT_EQ(e.where(), std::to_string(ReadInfo(path).sizeLine)) << e.what();
    } else {
      EXPECT_EQ(std::string(e.what()), dense);
    }
  }
}

// The complex readers refuse every malformed file with the real readers' error, word for word
// (their own refusal of complex values aside).
TEST_P(Malformed, IsTheSameErrorForTheComplexReaders) {
  const BadCase& c = GetParam();
  // This file holds valid complex data, so only the real readers refuse it.
  if (std::string(c.label) == "complex_to_a_real_reader") GTEST_SKIP() << "the complex readers take it";
  TempDir dir;
  const std::string path = dir / "input";
  WriteBytes(path, c.content);
  // Turns each read into the text of its IoError, or "no error" when it returns, so a reader that
  // accepts a file the other refuses shows up as an unequal pair. Exceptions other than IoError
  // are not caught here.
  const auto error = [&](auto read) {
    try {
      read();
    } catch (const IoError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // Each complex reader is paired with the real reader of the same layout, dense with dense and
  // CSR with CSR, since the two layouts may fail at different places.
  EXPECT_EQ(error([&] { ReadComplexDense(path); }), error([&] { ReadDense(path); }));
  EXPECT_EQ(error([&] { ReadComplexCsr(path); }), error([&] { ReadCsr(path); }));
}

// Both suites share the fixture and its three tests; names take the form
// MatrixMarket/Malformed.Test/label and Npy/Malformed.Test/label, built from the case labels.
INSTANTIATE_TEST_SUITE_P(MatrixMarket, Malformed, ::testing::ValuesIn(MatrixMarketCases()),
                         [](const auto& p) { return std::string(p.param.label); });
INSTANTIATE_TEST_SUITE_P(Npy, Malformed, ::testing::ValuesIn(NpyCases()),
                         [](const auto& p) { return std::string(p.param.label); });

// Files that cannot be opened at all still raise an IoError naming the path given, here through
// ReadInfo.
TEST(Unreadable, MissingFileAndDirectoryAreNamed) {
  TempDir dir;
  // One path that does not exist and one that exists but is the scratch directory itself.
  for (const std::string& path : {dir / "absent.mtx", dir.path()}) {
    try {
      ReadInfo(path);
      FAIL() << path << " was read";
    } catch (const IoError& e) {
      EXPECT_EQ(e.file(), path);
      // Either wording is accepted, so a directory may be refused when it is opened or when it is
      // recognized as a directory.
      EXPECT_TRUE(e.problem().find("cannot open") != std::string::npos ||
                  e.problem().find("is a directory") != std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace gpugmres::io::test
