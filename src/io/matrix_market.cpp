/*
 * Parses Matrix Market text into a dense row block and writes dense matrices back out.
 * ReadMmHeader reads the banner and size line into an MmHeader and works out how many values or
 * entries the file stores. ReadMatrixMarketDense then sizes and allocates the block, checking
 * first against the stream's remaining length when the block is large. It fills the block from
 * ReadCoordinate or ReadArray; both pass each place through BlockSink, so places outside the
 * requested rows are read and checked but not stored. Every error goes through FailAtLine with the
 * line at fault, and the last step of each read refuses extra data lines.
 */
#include "io/matrix_market.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "io/io_error.h"
#include "io/line_reader.h"
#include "io/output_file.h"
#include "io/reader_common.h"
#include "io/text_number.h"

namespace gpugmres::io {

namespace {

// Compared exactly, so its case matters; the four words after it are lowered before they are
// compared.
constexpr std::string_view kBanner = "%%MatrixMarket";

// ASCII-only lowering that leaves every other byte unchanged, so the result does not depend on the
// locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only spaces and tabs may come before a '%' that marks a comment: "  % note" is a comment, " 1 %"
// is data, and an empty line is blank; any other byte, '\r' included, makes the line data.
bool IsBlankOrComment(std::string_view line) {
  for (char c : line) {
    if (c == '%') return true;
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

// The next line that is neither blank nor a comment; false at the end of the file.
bool NextDataLine(LineReader& lines, std::string_view& line) {
  while (lines.Next(line)) {
    if (!IsBlankOrComment(line)) return true;
  }
  return false;
}

// Product of two non-negative int64 values, or false when it leaves the int64 range.
bool Multiply(std::int64_t a, std::int64_t b, std::int64_t& product) {
  // The GCC/Clang builtin returns true on overflow, so the negation reports success.
  return !__builtin_mul_overflow(a, b, &product);
}

// Zero is accepted; overflow is tested first so it gets its own message rather than the generic
// "not a whole number".
std::int64_t ParseSize(std::string_view token, const std::string& name, std::int64_t line) {
  std::int64_t value = 0;
  const NumberError error = ParseInteger(token, value);
  if (error == NumberError::Overflow) FailAtLine(name, line, "size " + Quote(token) + " is beyond the 64-bit range");
  if (error != NumberError::None) FailAtLine(name, line, "size " + Quote(token) + " is not a whole number");
  if (value < 0) FailAtLine(name, line, "size " + Quote(token) + " is negative");
  return value;
}

// What the rest of the file can hold, checked before a block is allocated for what the size line
// declares: a value takes at least 2 bytes ("1\n"), 4 when complex ("1 1\n"); a coordinate entry
// 6 ("1 1 1\n"), 8 when complex ("1 1 1 1\n"), 4 in a pattern file ("1 1\n"); the last line may
// lack its end. A stream that cannot tell its length (a pipe) is read until its data runs out
// instead.
void CheckRoom(LineReader& lines, const MmHeader& h) {
  const MatrixInfo& info = h.info;
  // A negative count means the stream cannot report its length, so no bound is checked.
  const std::int64_t left = lines.BytesLeft();
  if (left < 0) return;
  const bool complex = h.field == MmField::Complex;
  const std::int64_t least = !info.coordinate ? (complex ? 4 : 2) : h.field == MmField::Pattern ? 4 : complex ? 8 : 6;
  // The +1 allows for a last line without its newline: 5 bytes left with least 6 (real coordinate)
  // gives (5+1)/6 = 1, the one entry "1 1 1".
  const std::int64_t room = (left + 1) / least;
  if (info.storedEntries > room) {
    FailAtLine(info.name, info.sizeLine,
               std::to_string(info.storedEntries) + (info.coordinate ? " entries" : " values") +
                   " are declared, but the " + std::to_string(left) + " bytes after line " +
                   std::to_string(info.sizeLine) + " hold at most " + std::to_string(room));
  }
}

}  // namespace

// Checks run in file order: the banner words, then combinations the format forbids, then the size
// line. The first fault ends the read through FailAtLine.
MmHeader ReadMmHeader(LineReader& lines, const std::string& name) {
  MmHeader h;
  MatrixInfo& info = h.info;
  info.name = name;
  info.format = Format::MatrixMarket;

  std::string_view line;
  if (!lines.Next(line)) FailAtLine(name, 0, "empty file");
  Tokens words(line);
  std::string_view word;
  words.Next(word);
  if (word != kBanner) {
    FailAtLine(name, 1, "the banner must begin with " + std::string(kBanner) + ", found " + Quote(word));
  }
  std::string_view object, layout, field, symmetry;
  if (!words.Next(object) || !words.Next(layout) || !words.Next(field) || !words.Next(symmetry)) {
    FailAtLine(name, 1, "the banner needs four words after " + std::string(kBanner) +
                            ": matrix, the format, the field and the symmetry");
  }
  if (Lower(object) != "matrix") {
    FailAtLine(name, 1, "object " + Quote(object) + " is not supported; only 'matrix' is");
  }
  const std::string lowLayout = Lower(layout);
  if (lowLayout == "coordinate") {
    info.coordinate = true;
  } else if (lowLayout != "array") {
    FailAtLine(name, 1, "unknown format " + Quote(layout) + "; expected coordinate or array");
  }
  info.field = Lower(field);
  if (info.field == "real") {
    h.field = MmField::Real;
  } else if (info.field == "integer") {
    h.field = MmField::Integer;
  } else if (info.field == "pattern") {
    h.field = MmField::Pattern;
  } else if (info.field == "complex") {
    h.field = MmField::Complex;
    info.scalar = Scalar::Complex;
  } else {
    FailAtLine(name, 1, "unknown field " + Quote(field) + "; expected real, integer, complex or pattern");
  }
  info.symmetry = Lower(symmetry);
  if (info.symmetry == "general") {
    h.symmetry = MmSymmetry::General;
  } else if (info.symmetry == "symmetric") {
    h.symmetry = MmSymmetry::Symmetric;
  } else if (info.symmetry == "skew-symmetric") {
    h.symmetry = MmSymmetry::Skew;
  } else if (info.symmetry == "hermitian") {
    h.symmetry = MmSymmetry::Hermitian;
  } else {
    FailAtLine(name, 1, "unknown symmetry " + Quote(symmetry) +
                            "; expected general, symmetric, skew-symmetric or hermitian");
  }
  // Anything after the four banner words is refused rather than ignored.
  if (!words.Rest().empty()) FailAtLine(name, 1, "unexpected text " + Quote(words.Rest()) + " after the banner");
  if (h.field == MmField::Pattern && !info.coordinate) {
    FailAtLine(name, 1, "the pattern field is only valid with the coordinate format");
  }
  if (h.field == MmField::Pattern && h.symmetry == MmSymmetry::Skew) {
    FailAtLine(name, 1, "a pattern matrix cannot be skew-symmetric");
  }
  if (h.symmetry == MmSymmetry::Hermitian && h.field != MmField::Complex) {
    FailAtLine(name, 1, "a hermitian matrix has the complex field; a " + info.field + " one is written symmetric");
  }
  // Array values are stored column by column, so only array files are marked Fortran order.
  info.fortranOrder = !info.coordinate;

  // Blank and comment lines between the banner and the size line are skipped; sizeLine records
  // where the sizes actually were.
  if (!NextDataLine(lines, line)) FailAtLine(name, lines.lineNumber(), "the file ends before the size line");
  const std::int64_t at = lines.lineNumber();
  info.sizeLine = at;
  const char* expected = info.coordinate ? "'rows columns entries'" : "'rows columns'";
  std::string_view sizes[3];
  // A coordinate size line also carries the entry count, so it needs three tokens instead of two.
  const int count = info.coordinate ? 3 : 2;
  Tokens tokens(line);
  for (int i = 0; i < count; ++i) {
    if (!tokens.Next(sizes[i])) {
      FailAtLine(name, at, std::string("the size line must be ") + expected + ", found " + Quote(line));
    }
  }
  if (!tokens.Rest().empty()) {
    FailAtLine(name, at, "unexpected text " + Quote(tokens.Rest()) + " after the sizes; expected " + expected);
  }
  info.rows = ParseSize(sizes[0], name, at);
  info.cols = ParseSize(sizes[1], name, at);
  // Only the general symmetry may be rectangular, since the others mirror (i, j) to (j, i).
  if (h.symmetry != MmSymmetry::General && info.rows != info.cols) {
    FailAtLine(name, at, "a " + info.symmetry + " matrix must be square; the size line says " +
                             std::to_string(info.rows) + " x " + std::to_string(info.cols));
  }
  if (info.coordinate) {
    info.storedEntries = ParseSize(sizes[2], name, at);
    // A matrix with a zero dimension may declare only zero entries, because no index could be in
    // range.
    if ((info.rows == 0 || info.cols == 0) && info.storedEntries > 0) {
      FailAtLine(name, at, "a " + std::to_string(info.rows) + " x " + std::to_string(info.cols) +
                               " matrix has no room for " + std::to_string(info.storedEntries) + " entries");
    }
    // For coordinate files the stored count is the declared one, so no product is formed here.
    return h;
  }
  const std::int64_t n = info.rows;
  bool fits = true;
  switch (h.symmetry) {
    case MmSymmetry::General: fits = Multiply(info.rows, info.cols, info.storedEntries); break;
    case MmSymmetry::Symmetric:
    // n(n+1)/2 is computed with the even factor halved first, so the division is exact and only
    // the product can overflow. For n=4 that is 2*5=10, and for n=5 it is 5*3=15. Skew gives
    // n(n-1)/2: 2*3=6 for n=4 and 5*2=10 for n=5.
    case MmSymmetry::Hermitian: fits = Multiply(n % 2 == 0 ? n / 2 : n, n % 2 == 0 ? n + 1 : (n + 1) / 2, info.storedEntries); break;
    case MmSymmetry::Skew: fits = Multiply(n % 2 == 0 ? n / 2 : n, n % 2 == 0 ? n - 1 : (n - 1) / 2, info.storedEntries); break;
  }
  // Refused here so storedEntries never holds a wrapped count that later loops or room checks
  // would trust.
  if (!fits) {
    FailAtLine(name, at, "a " + std::to_string(info.rows) + " x " + std::to_string(info.cols) +
                             " array holds more values than a 64-bit count");
  }
  return h;
}

namespace {

// The numeric value of a data token, by field; `what` names it in messages ("value", "real part",
// "imaginary part").
double ParseValue(std::string_view token, MmField field, const std::string& name, std::int64_t line,
                  const char* what = "value") {
  // the message is made only for a fault: this runs once a value
  const auto fail = [&](const char* problem) { FailAtLine(name, line, Cat(what, " ", Quote(token), problem)); };
  // An integer field is parsed as int64 and returned as a double, so overflow is judged against
  // the integer range and not the double range.
  if (field == MmField::Integer) {
    std::int64_t value = 0;
    const NumberError error = ParseInteger(token, value);
    if (error == NumberError::Overflow) fail(" is beyond the 64-bit integer range");
    if (error != NumberError::None) fail(" is not an integer");
    return static_cast<double>(value);
  }
  double value = 0.0;
  const NumberError error = ParseReal(token, value);
  if (error == NumberError::Overflow) fail(" is beyond the double range");
  // Any other real-parse error uses the text NumberErrorText gives for it.
  if (error != NumberError::None) fail((std::string(" ") + NumberErrorText(error)).c_str());
  return value;
}

// A complex value's two parts from their tokens.
void ParseComplex(std::string_view re, std::string_view im, const std::string& name, std::int64_t line, double& v,
                  double& vi) {
  // The real part is parsed before the imaginary part, so a bad real part is the one reported when
  // both are bad.
  v = ParseValue(re, MmField::Complex, name, line, "real part");
  vi = ParseValue(im, MmField::Complex, name, line, "imaginary part");
}

// Returns a zero-based index. Only a syntax error gets its own message; an overflow or a value
// outside 1..limit both read as out of range. With limit 3, "1" gives 0 and "4" fails.
std::int64_t ParseIndex(std::string_view token, const char* what, std::int64_t limit, const std::string& name,
                        std::int64_t line) {
  std::int64_t value = 0;
  const NumberError error = ParseInteger(token, value);
  if (error == NumberError::Syntax) FailAtLine(name, line, std::string(what) + " index " + Quote(token) + " is not a whole number");
  if (error != NumberError::None || value < 1 || value > limit) {
    FailAtLine(name, line, std::string(what) + " index " + Quote(token) + " is out of range 1.." + std::to_string(limit));
  }
  return value - 1;
}

// Rows [rowBegin, rowBegin + rows) of the dense matrix, column-major.
template <class T>
class BlockSink {
 public:
  // The mapping is column-major with leading dimension rows. With rowBegin=2 and rows=3, place (3,
  // 1) lands at 3-2+1*3 = 4.
  BlockSink(std::vector<T>& values, std::int64_t rowBegin, std::int64_t rows)
      : values_(values), rowBegin_(rowBegin), rows_(rows) {}

  T* at(std::int64_t i, std::int64_t j) {
    // A null slot tells callers the row is outside this block, and they then drop the value.
    if (i < rowBegin_ || i >= rowBegin_ + rows_) return nullptr;
    return &values_[static_cast<std::size_t>(i - rowBegin_ + j * rows_)];
  }

 private:
  std::vector<T>& values_;
  std::int64_t rowBegin_;
  std::int64_t rows_;
};

// Coordinate entries are summed into their slots, so repeated places accumulate. A non-general
// file also adds each off-diagonal entry's mirror, which may fall inside the block even when the
// entry itself does not.
template <class T>
void ReadCoordinate(LineReader& lines, const MmHeader& h, BlockSink<T>& block) {
  const std::string& name = h.info.name;
  // Adds v at (i, j), refusing a sum of duplicates that overflows.
  const auto add = [&](std::int64_t i, std::int64_t j, const T& v, std::int64_t line) {
    if (T* slot = block.at(i, j)) {
      *slot += v;
      // Checked after every addition, so an overflowing sum of duplicates is reported at the line
      // of the entry that pushed it out of range.
      if (!IsFinite(*slot)) FailAtLine(name, line, MmSumOverflows(i, j));
    }
  };
  const bool skew = h.symmetry == MmSymmetry::Skew, hermitian = h.symmetry == MmSymmetry::Hermitian;
  ReadMmEntries(lines, h, [&](const MmEntry& e, std::int64_t line) {
    const T v = MakeValue<T>(e.v, e.im);
    add(e.i, e.j, v, line);
    // The diagonal is not mirrored, so it is not counted twice; MirrorValue handles the sign or
    // conjugate that skew and hermitian need.
    if (e.i != e.j && h.symmetry != MmSymmetry::General) add(e.j, e.i, MirrorValue(v, skew, hermitian), line);
  });
}

// After the declared values or entries, only blank and comment lines may follow.
void CheckNothingFollows(LineReader& lines, const MatrixInfo& info) {
  std::string_view line;
  if (NextDataLine(lines, line)) {
    FailAtLine(info.name, lines.lineNumber(), std::string("more ") + (info.coordinate ? "entries" : "values") +
                                                  " than the " + std::to_string(info.storedEntries) +
                                                  " declared on line " + std::to_string(info.sizeLine));
  }
}

template <class T>
void ReadArray(LineReader& lines, const MmHeader& h, BlockSink<T>& block) {
  const MatrixInfo& info = h.info;
  const std::string& name = info.name;
  // Returning early skips the column loop; the check for trailing data lines still runs.
  if (info.storedEntries == 0) {  // also a 0 x n file, whose columns hold nothing
    CheckNothingFollows(lines, info);
    return;
  }
  // Counts values read so far, for the "file ends after k of n" message.
  std::int64_t k = 0;
  const bool complex = h.field == MmField::Complex;
  const bool skew = h.symmetry == MmSymmetry::Skew, hermitian = h.symmetry == MmSymmetry::Hermitian;
  // Reads the next value of the file: one token, or two (the real and the imaginary part) when
  // complex. A hermitian file's diagonal value (`diagonal`, at (i, i)) must be real.
  const auto next = [&](bool diagonal, std::int64_t i) {
    std::string_view line;
    if (!NextDataLine(lines, line)) {
      FailAtLine(name, lines.lineNumber(), "the file ends after " + std::to_string(k) + " of the " +
                                               std::to_string(info.storedEntries) + " values declared on line " +
                                               std::to_string(info.sizeLine));
    }
    const std::int64_t at = lines.lineNumber();
    Tokens tokens(line);
    std::string_view token, imag;
    tokens.Next(token);
    // Only a complex file needs a second token; the first token's presence is guaranteed because
    // NextDataLine returns only non-blank lines.
    if (complex && !tokens.Next(imag)) {
      FailAtLine(name, at, "a complex value needs a real and an imaginary part, found " + Quote(line));
    }
    if (!tokens.Rest().empty()) {
      FailAtLine(name, at, "unexpected text " + Quote(tokens.Rest()) +
                               (complex ? " after the imaginary part; one complex value a line"
                                        : " after the value; one value a line"));
    }
    ++k;
    if (!complex) return MakeValue<T>(ParseValue(token, h.field, name, at), 0.0);
    double re = 0.0, im = 0.0;
    ParseComplex(token, imag, name, at, re, im);
    // Only a hermitian diagonal must be real; its off-diagonal values are conjugated when
    // mirrored.
    if (hermitian && diagonal && im != 0.0) {
      FailAtLine(name, at, "a hermitian matrix has a real diagonal; found imaginary part " + Quote(imag) + " at " +
                               MmPosition(i, i));
    }
    return MakeValue<T>(re, im);
  };
  // Array values overwrite their slot, because each place appears at most once in an array file.
  const auto set = [&](std::int64_t i, std::int64_t j, const T& v) {
    if (T* slot = block.at(i, j)) *slot = v;
  };
  // Column by column; a symmetric or hermitian file holds the lower triangle with its diagonal, a
  // skew-symmetric one the strictly lower triangle.
  for (std::int64_t j = 0; j < info.cols; ++j) {
    // A skew column starts below the diagonal. For n=3 that reads rows 1,2 of column 0 and row 2
    // of column 1: 3 values, matching n(n-1)/2.
    const std::int64_t first = h.symmetry == MmSymmetry::General ? 0 : skew ? j + 1 : j;
    for (std::int64_t i = first; i < info.rows; ++i) {
      const T v = next(i == j, i);
      set(i, j, v);
      // a real value's mirror is taken as a real (a complex reader's zero imaginary part stays +0,
      // as in the real read promoted)
      if (h.symmetry != MmSymmetry::General && i != j) {
        set(j, i, complex ? MirrorValue(v, skew, hermitian) : MakeValue<T>(MirrorValue(std::real(v), skew, false), 0.0));
      }
    }
  }
  // Runs after the last declared value, so an extra data line is reported at its own line.
  CheckNothingFollows(lines, info);
}

}  // namespace

// Converts to one-based numbering so messages match the indices written in the file.
std::string MmPosition(std::int64_t i, std::int64_t j) {
  return Cat("(", std::to_string(i + 1), ", ", std::to_string(j + 1), ")");
}

std::string MmSumOverflows(std::int64_t i, std::int64_t j) {
  return "the sum of the entries at " + MmPosition(i, j) + " overflows";
}

// The token count depends on the field: 2 for pattern, 3 for real or integer, 4 for complex. A
// pattern entry takes the value 1.0.
MmEntry ParseMmEntry(std::string_view text, const MmHeader& h, std::int64_t line) {
  const MatrixInfo& info = h.info;
  const std::string& name = info.name;
  const bool pattern = h.field == MmField::Pattern;
  const bool complex = h.field == MmField::Complex;
  Tokens tokens(text);
  std::string_view row, col, value, imag;
  if (!tokens.Next(row) || !tokens.Next(col) || (!pattern && !tokens.Next(value)) || (complex && !tokens.Next(imag))) {
    FailAtLine(name, line, pattern   ? "an entry needs a row and a column index"
                           : complex ? "a complex entry needs a row index, a column index, a real and an imaginary part"
                                     : "an entry needs a row index, a column index and a value");
  }
  if (!tokens.Rest().empty()) FailAtLine(name, line, "unexpected text " + Quote(tokens.Rest()) + " after the entry");
  MmEntry e;
  e.i = ParseIndex(row, "row", info.rows, name, line);
  e.j = ParseIndex(col, "column", info.cols, name, line);
  if (complex) {
    ParseComplex(value, imag, name, line, e.v, e.im);
  } else {
    e.v = pattern ? 1.0 : ParseValue(value, h.field, name, line);
  }
  // e.im stays 0 for non-complex fields, so this test covers both real and complex skew diagonals.
  if (h.symmetry == MmSymmetry::Skew && e.i == e.j && (e.v != 0.0 || e.im != 0.0)) {
    const std::string found = complex ? Cat(value, " ", imag) : std::string(value);
    FailAtLine(name, line, "a skew-symmetric matrix has a zero diagonal; found " + Quote(found) + " at " + MmPosition(e.i, e.j));
  }
  if (h.symmetry == MmSymmetry::Hermitian && e.i == e.j && e.im != 0.0) {
    FailAtLine(name, line, "a hermitian matrix has a real diagonal; found imaginary part " + Quote(imag) + " at " +
                               MmPosition(e.i, e.j));
  }
  return e;
}

// Reads exactly storedEntries data lines, skipping comments and blanks, and hands each parsed
// entry to the callback before it checks for extra data lines.
void ReadMmEntries(LineReader& lines, const MmHeader& h,
                   const std::function<void(const MmEntry&, std::int64_t line)>& entry) {
  const MatrixInfo& info = h.info;
  std::string_view line;
  for (std::int64_t k = 0; k < info.storedEntries; ++k) {
    if (!NextDataLine(lines, line)) {
      FailAtLine(info.name, lines.lineNumber(), "the file ends after " + std::to_string(k) + " of the " +
                                                    std::to_string(info.storedEntries) + " entries declared on line " +
                                                    std::to_string(info.sizeLine));
    }
    // The line number is read after Next, so it names the line the entry came from.
    entry(ParseMmEntry(line, h, lines.lineNumber()), lines.lineNumber());
  }
  CheckNothingFollows(lines, info);
}

// Reads the header only; nothing past the size line is read or checked.
MatrixInfo ReadMatrixMarketInfo(std::istream& in, const std::string& name) {
  LineReader lines(in, name);
  return ReadMmHeader(lines, name).info;
}

// Differs from ReadMatrixMarketInfo only in refusing a declared count the remaining bytes cannot
// hold.
MatrixInfo ReadMatrixMarketCheckedInfo(std::istream& in, const std::string& name) {
  LineReader lines(in, name);
  const MmHeader h = ReadMmHeader(lines, name);
  CheckRoom(lines, h);
  return h.info;
}

template <class T>
DenseBlockOf<T> ReadMatrixMarketDense(std::istream& in, const std::string& name, std::int64_t rowBegin,
                                      std::int64_t rowEnd, const ReadLimits& limits) {
  LineReader lines(in, name);
  const MmHeader h = ReadMmHeader(lines, name);
  // A real target refuses a complex file before anything is allocated.
  if (!kIsComplex<T> && h.info.complex()) RefuseComplex(h.info, "1");
  const std::int64_t end = ResolveRowEnd(h.info, rowBegin, rowEnd);
  DenseBlockOf<T> block;
  block.rowBegin = rowBegin;
  block.rows = end - rowBegin;
  block.cols = h.info.cols;
  // A small block costs nothing to allocate: the reading then says where the data runs out. A
  // larger one is first checked against what the file can hold.
  constexpr std::int64_t kSmallBlock = std::int64_t{1} << 20;  // bytes
  // The limit is 1 MiB: 131072 doubles or 65536 complex values. If rows*cols overflows, the room
  // check also runs.
  std::int64_t elements = 0;
  if (__builtin_mul_overflow(block.rows, block.cols, &elements) ||
      elements > kSmallBlock / static_cast<std::int64_t>(sizeof(T))) {
    CheckRoom(lines, h);
  }
  block.values = AllocateBlock<T>(h.info, block.rows, limits, std::to_string(h.info.sizeLine));
  BlockSink<T> sink(block.values, rowBegin, block.rows);
  if (h.info.coordinate) {
    ReadCoordinate(lines, h, sink);
  } else {
    ReadArray(lines, h, sink);
  }
  // Counts every entry in the file, not just those that fell inside the block.
  block.entriesRead = h.info.storedEntries;
  return block;
}

// The two instantiations are the value types the header declares.
template DenseBlockOf<double> ReadMatrixMarketDense<double>(std::istream&, const std::string&, std::int64_t,
                                                            std::int64_t, const ReadLimits&);
template DenseBlockOf<Complex> ReadMatrixMarketDense<Complex>(std::istream&, const std::string&, std::int64_t,
                                                              std::int64_t, const ReadLimits&);

namespace {

// 17 significant digits read back as the same double; to_chars ignores the locale.
char* PutNumber(char* text, char* end, double v) {
  // With precision 17 every double reads back as the same value; the longest output, such as
  // "-1.2345678901234567e-308", is 24 characters.
  return std::to_chars(text, end, v, std::chars_format::general, 17).ptr;
}

}  // namespace

// Writes rows*cols values in the order they are stored in a, one per line. The array layout
// implies column-major order.
void WriteMatrixMarket(OutputFile& out, const double* a, std::int64_t rows, std::int64_t cols) {
  out.Write("%%MatrixMarket matrix array real general\n");
  out.Write(std::to_string(rows) + " " + std::to_string(cols) + "\n");
  const std::int64_t count = rows * cols;
  char text[40];
  for (std::int64_t k = 0; k < count; ++k) {
    // The end limit leaves one byte for the newline written after the number.
    char* end = PutNumber(text, text + sizeof text - 1, a[k]);
    *end = '\n';
    out.Write(std::string_view(text, static_cast<std::size_t>(end - text + 1)));
  }
}

void WriteMatrixMarket(OutputFile& out, const Complex* a, std::int64_t rows, std::int64_t cols) {
  out.Write("%%MatrixMarket matrix array complex general\n");
  out.Write(std::to_string(rows) + " " + std::to_string(cols) + "\n");
  const std::int64_t count = rows * cols;
  char text[80];
  for (std::int64_t k = 0; k < count; ++k) {
    // The real part gets at most 39 bytes, then a space and at most 39 more for the imaginary
    // part, so with the newline the line ends by byte 79 of the 80.
    char* end = PutNumber(text, text + 39, a[k].real());
    *end++ = ' ';
    end = PutNumber(end, end + 39, a[k].imag());
    *end = '\n';
    out.Write(std::string_view(text, static_cast<std::size_t>(end - text + 1)));
  }
}

}  // namespace gpugmres::io
