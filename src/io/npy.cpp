/*
 * Reads and writes NumPy .npy arrays. ReadHeader checks the preamble (magic, version, header
 * length) and hands the Python-literal dictionary to DictParser. ParseDescr then maps the dtype to
 * an element kind, size and byte-swap flag, and ReadHeader derives rows, columns and byte counts
 * from the shape. CheckDataLength compares those counts with the stream's length. ReadNpyDense
 * turns a row range into a column-major block through ReadSpan, which reads in chunks, decodes
 * each element with ElementAs/Element and refuses any NaN or infinity. Offsets are absolute, so
 * the header must start at stream position 0. The writers emit a version 1.0 header padded to 64
 * bytes, then little-endian doubles.
 */
#include "io/npy.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "io/io_error.h"
#include "io/output_file.h"
#include "io/reader_common.h"

namespace gpugmres::io {

namespace {

// Only the first kMagicSize bytes are compared; the literal's terminating NUL takes no part in the
// check.
constexpr char kMagic[] = "\x93NUMPY";
constexpr std::size_t kMagicSize = 6;
// Lengths above 1 MiB (1048576) are refused before a string of that size is allocated for the
// dictionary.
constexpr std::uint32_t kMaxHeader = std::uint32_t{1} << 20;  // numpy itself writes a few hundred bytes
// ReadSpan reads at most this many elements per read, so its buffer stays at most 16384 × 16 bytes
// (256 KiB), whatever the span's length.
constexpr std::size_t kChunkElements = std::size_t{1} << 14;

// What ReadHeader derives and ReadSpan, Element and CheckDataLength consume: the public MatrixInfo
// plus the decoding details that never leave this file.
struct Header {
  MatrixInfo info;
  char kind = 'f';          // 'f' floating, 'i' signed, 'u' unsigned, 'c' complex (two floats)
  int itemSize = 8;         // bytes an element; a complex one's parts take half each
  bool swap = false;        // the file's byte order is not this machine's (each part swapped alone)
  // Length of the data section, rows × cols × itemSize; computed with overflow checks that include
  // the data offset, so dataOffset + dataBytes also fits in 64 bits.
  std::int64_t dataBytes = 0;
};

[[noreturn]] void FailHeader(const std::string& name, const std::string& problem) {
  throw IoError(name, "header", problem);
}

// Python tuple syntax for messages: {5} gives "(5,)", {3, 4} gives "(3, 4)" and an empty shape
// gives "()".
std::string ShapeText(const std::vector<std::int64_t>& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + (shape.size() == 1 ? ",)" : ")");
}

// The header dictionary, a Python literal such as
//   {'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), }
// with exactly these three keys in any order.
class DictParser {
 public:
  // The parser keeps a view of text and a reference to name, so both must outlive it; ReadHeader
  // uses it as a temporary within one expression.
  DictParser(std::string_view text, const std::string& name) : text_(text), name_(name) {}

  // One left-to-right pass with pos_ moved by the helpers. A trailing comma before '}' is accepted
  // because the loop tests for '}' again after consuming a comma. Missing keys are found only
  // after the whole text is consumed, so "{}" fails on 'descr'.
  void Parse(std::string& descr, bool& fortranOrder, std::vector<std::int64_t>& shape) {
    bool haveDescr = false, haveOrder = false, haveShape = false;
    Skip();
    Expect('{', "the header dictionary must begin with '{'");
    Skip();
    while (!At('}')) {
      const std::string key = String("a quoted key");
      Skip();
      Expect(':', "expected ':' after the key " + Quote(key));
      Skip();
      if (key == "descr") {
        Once(haveDescr, key);
        // A structured dtype is a list of fields; it is refused at its '[' with its own message,
        // rather than with String's generic one.
        if (At('[')) Fail("structured dtypes are not supported");
        descr = String("the dtype as a quoted string");
      } else if (key == "fortran_order") {
        Once(haveOrder, key);
        fortranOrder = Bool();
      } else if (key == "shape") {
        Once(haveShape, key);
        shape = Tuple();
      } else {
        Fail("unexpected key " + Quote(key) + "; the header holds descr, fortran_order and shape");
      }
      Skip();
      if (At(',')) {
        ++pos_;
        Skip();
      } else if (!At('}')) {
        Fail("expected ',' or '}' after the value of " + Quote(key));
      }
    }
    // Steps over the '}', the only character that ends the loop.
    ++pos_;
    Skip();
    // Skip has already eaten numpy's space and newline padding, so anything still left is real
    // content; the trimming below only shortens the message.
    if (pos_ != text_.size()) {
      std::string_view rest = text_.substr(pos_);
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\n')) rest.remove_suffix(1);
      Fail("unexpected text " + Quote(rest) + " after the dictionary");
    }
    if (!haveDescr) FailHeader(name_, "the header dictionary has no 'descr'");
    if (!haveOrder) FailHeader(name_, "the header dictionary has no 'fortran_order'");
    if (!haveShape) FailHeader(name_, "the header dictionary has no 'shape'");
  }

 private:
  [[noreturn]] void Fail(const std::string& problem) {
    // The column is 1-based and counts within the dictionary text, not within the file.
    FailHeader(name_, "bad header dictionary at column " + std::to_string(pos_ + 1) + ": " + problem);
  }
  bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  void Skip() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
  }
  void Expect(char c, const std::string& problem) {
    if (!At(c)) Fail(problem);
    ++pos_;
  }
  void Once(bool& seen, const std::string& key) {
    if (seen) Fail("the key " + Quote(key) + " appears twice");
    seen = true;
  }
  // No escapes and only printable ASCII are allowed. Either quote character opens, and the same
  // one must close. Returns the contents without quotes and leaves pos_ just past the closing
  // quote.
  std::string String(const char* what) {
    if (!At('\'') && !At('"')) Fail(std::string("expected ") + what);
    const char quote = text_[pos_++];
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && text_[pos_] != quote) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '\\' || c < 0x20 || c >= 0x7f) Fail("unexpected character in a string");
      ++pos_;
    }
    if (pos_ == text_.size()) Fail("unterminated string");
    // The length is taken before pos_ steps past the closing quote.
    return std::string(text_.substr(begin, pos_++ - begin));
  }
  bool Bool() {
    // substr clamps at the end of the text, so a short remainder compares unequal instead of
    // throwing.
    if (text_.substr(pos_, 4) == "True") {
      pos_ += 4;
      return true;
    }
    if (text_.substr(pos_, 5) == "False") {
      pos_ += 5;
      return false;
    }
    Fail("fortran_order must be True or False");
  }
  // "()" gives no dimensions, "(3,)" gives one, and "(3, 4)" or "(3, 4,)" gives two. The comma
  // flag records whether the latest dimension was followed by a comma.
  std::vector<std::int64_t> Tuple() {
    std::vector<std::int64_t> dims;
    Expect('(', "the shape must be a tuple such as (3, 4) or (3,)");
    Skip();
    bool comma = false;
    while (!At(')')) {
      if (!dims.empty() && !comma) Fail("expected ',' between the dimensions of the shape");
      if (dims.size() == 32) Fail("the shape has more than 32 dimensions");
      dims.push_back(Dimension());
      Skip();
      comma = At(',');
      if (comma) {
        ++pos_;
        Skip();
      } else if (!At(')')) {
        Fail("expected ',' or ')' in the shape");
      }
    }
    // In Python, "(3)" is a parenthesised integer, not a tuple, so a lone dimension must carry its
    // comma.
    if (dims.size() == 1 && !comma) Fail("a 1-D shape is written (n,), with the comma");
    ++pos_;
    return dims;
  }
  std::int64_t Dimension() {
    if (At('-')) Fail("a dimension of the shape is negative");
    if (!(pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')) Fail("expected a dimension of the shape");
    std::int64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Each digit multiplies and adds with overflow checks, so 9223372036854775808 is refused
      // rather than wrapping.
      if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, text_[pos_] - '0', &value)) {
        Fail("a dimension of the shape is beyond the 64-bit range");
      }
      ++pos_;
    }
    if (At('L')) ++pos_;  // Python 2 long literals, in files numpy wrote under Python 2
    return value;
  }

  std::string_view text_;
  const std::string& name_;
  std::size_t pos_ = 0;
};

// The element type and byte order of a descr such as '<f8', '>i4' or '|u1'.
void ParseDescr(const std::string& descr, Header& h, const std::string& name) {
  // descr[0] is the byte-order character; the rest is looked up in kTypes. The first match sets
  // kind, size and field name, then returns.
  const std::string quoted = Quote(descr);
  const char* const read = "; float64, float32, complex128, complex64 and 8- to 64-bit integers are read";
  if (descr.size() < 2 || std::string_view("<>|=").find(descr[0]) == std::string_view::npos) {
    FailHeader(name, "dtype " + quoted + " is not supported" + read);
  }
  const std::string code = descr.substr(1);
  static const struct {
    const char* code;
    char kind;
    int size;
    const char* field;
  } kTypes[] = {{"f8", 'f', 8, "float64"}, {"f4", 'f', 4, "float32"}, {"i1", 'i', 1, "int8"},
                {"i2", 'i', 2, "int16"},   {"i4", 'i', 4, "int32"},   {"i8", 'i', 8, "int64"},
                {"u1", 'u', 1, "uint8"},   {"u2", 'u', 2, "uint16"},  {"u4", 'u', 4, "uint32"},
                {"u8", 'u', 8, "uint64"},  {"c16", 'c', 16, "complex128"}, {"c8", 'c', 8, "complex64"}};
  for (const auto& t : kTypes) {
    if (code != t.code) continue;
    h.kind = t.kind;
    h.itemSize = t.size;
    h.info.field = t.field;
    if (t.kind == 'c') h.info.scalar = Scalar::Complex;
    // '|' means byte order does not apply, so it is accepted only for one-byte codes such as '|u1'
    // or '|i1'.
    if (descr[0] == '|' && t.size > 1) {
      FailHeader(name, "dtype " + quoted + " needs a byte order ('<' or '>'), not '|'");
    }
    // '=' means native order and so never swaps. For example, '<f8' on a big-endian machine gives
    // little = true with a non-little native, so swap is set. One-byte types never swap.
    const bool little = descr[0] == '<' || (descr[0] == '=' && std::endian::native == std::endian::little);
    const bool big = descr[0] == '>' || (descr[0] == '=' && std::endian::native == std::endian::big);
    h.swap = t.size > 1 && ((little && std::endian::native != std::endian::little) ||
                            (big && std::endian::native != std::endian::big));
    return;
  }
  // Reached only when no table entry matched, to give complex and object codes a more specific
  // message.
  if (code[0] == 'c') FailHeader(name, "complex dtype " + quoted + " is not supported; complex128 and complex64 are read");
  if (code[0] == 'O') FailHeader(name, "object arrays (dtype " + quoted + ") are not supported");
  FailHeader(name, "dtype " + quoted + " is not supported" + read);
}

// Reads exactly size bytes at the stream's position, or an IoError at byte `offset`.
void ReadExact(std::istream& in, char* data, std::size_t size, std::int64_t offset, const std::string& name,
               const char* where) {
  in.read(data, static_cast<std::streamsize>(size));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got != size) {
    // bad() separates an I/O error from a file that simply ended; both report the byte where
    // reading stopped.
    if (in.bad()) FailAtByte(name, offset + static_cast<std::int64_t>(got), "read error");
    FailAtByte(name, offset + static_cast<std::int64_t>(got), std::string("the file ends inside ") + where);
  }
}

Header ReadHeader(std::istream& in, const std::string& name) {
  Header h;
  MatrixInfo& info = h.info;
  info.name = name;
  info.format = Format::Npy;
  info.symmetry = "general";

  // Eight bytes for the magic and version, then up to four length bytes at pre[8].
  unsigned char pre[12] = {};
  in.read(reinterpret_cast<char*>(pre), 8);
  // Only the bytes actually read are compared. A file of 3 bytes that match the magic's start
  // therefore gets the "ends inside the preamble" message, not "bad magic".
  if (in.gcount() >= 0 && std::memcmp(pre, kMagic, std::min<std::size_t>(kMagicSize, static_cast<std::size_t>(in.gcount()))) != 0) {
    FailHeader(name, "bad magic: not an .npy file");
  }
  if (in.gcount() != 8) FailHeader(name, "the file ends inside the .npy preamble");
  const int major = pre[6], minor = pre[7];
  if ((major != 1 && major != 2 && major != 3) || minor != 0) {
    FailHeader(name, "unsupported .npy format version " + std::to_string(major) + "." + std::to_string(minor) +
                         "; versions 1.0, 2.0 and 3.0 are read");
  }
  // Version 1.0 stores the header length in 2 bytes; versions 2.0 and 3.0 use 4.
  const int lengthBytes = major == 1 ? 2 : 4;
  in.read(reinterpret_cast<char*>(pre + 8), lengthBytes);
  if (in.gcount() != lengthBytes) FailHeader(name, "the file ends inside the .npy preamble");
  std::uint32_t length = 0;
  // Little-endian assembly from the last byte down: bytes 0x76 0x00 give 118.
  for (int i = lengthBytes - 1; i >= 0; --i) length = length << 8 | pre[8 + i];
  if (length > kMaxHeader) {
    FailHeader(name, "header length " + std::to_string(length) + " is beyond the " + std::to_string(kMaxHeader) +
                         " bytes accepted");
  }
  const std::int64_t headerAt = 8 + lengthBytes;
  std::string text(length, '\0');
  in.read(text.data(), length);
  if (static_cast<std::uint32_t>(in.gcount()) != length) {
    FailHeader(name, "the file ends inside the header (" + std::to_string(in.gcount()) + " of " + std::to_string(length) +
                         " bytes)");
  }
  // The data starts right after the dictionary: 10 or 12 bytes of preamble plus length.
  info.dataOffset = headerAt + length;

  std::vector<std::int64_t> shape;
  DictParser(text, name).Parse(info.dtype, info.fortranOrder, shape);
  ParseDescr(info.dtype, h, name);
  // A 0-D shape "()" and anything of three or more dimensions are refused here.
  if (shape.empty() || shape.size() > 2) {
    FailHeader(name, "shape " + ShapeText(shape) + " has " + std::to_string(shape.size()) +
                         " dimensions; 1-D and 2-D arrays are read");
  }
  info.dims = static_cast<int>(shape.size());
  info.rows = shape[0];
  // A 1-D (n,) array is treated as an n × 1 column.
  info.cols = shape.size() == 2 ? shape[1] : 1;
  // Example: shape (3, 4) of '<f8' with dataOffset 128 gives 12 entries, 96 bytes, then 224 with
  // the offset added. The subtraction below leaves dataBytes at 96.
  if (__builtin_mul_overflow(info.rows, info.cols, &info.storedEntries) ||
      __builtin_mul_overflow(info.storedEntries, std::int64_t{h.itemSize}, &h.dataBytes) ||
      __builtin_add_overflow(h.dataBytes, info.dataOffset, &h.dataBytes)) {
    FailHeader(name, "shape " + ShapeText(shape) + " holds more bytes than a 64-bit count");
  }
  h.dataBytes -= info.dataOffset;

  in.clear();
  return h;
}

// The data section must be exactly as long as the header says, when the stream's length can be
// known (a file's can).
void CheckDataLength(std::istream& in, const Header& h) {
  const MatrixInfo& info = h.info;
  const std::string shape = info.dims == 1 ? ShapeText({info.rows}) : ShapeText({info.rows, info.cols});
  // tellg returns -1 on a stream that cannot report its position, such as a pipe; the length check
  // is then skipped.
  const std::streampos here = in.tellg();
  if (here != std::streampos(-1) && in.seekg(0, std::ios::end)) {
    const std::int64_t size = in.tellg();
    in.seekg(here);
    const std::int64_t have = size - info.dataOffset;
    if (have < h.dataBytes) {
      FailAtByte(info.name, info.dataOffset, "the data section is " + std::to_string(have) + " bytes; shape " + shape +
                                                 " of " + Quote(info.dtype) + " needs " + std::to_string(h.dataBytes));
    }
    if (have > h.dataBytes) {
      FailAtByte(info.name, info.dataOffset + h.dataBytes,
                 std::to_string(have - h.dataBytes) + " bytes after the array data");
    }
  }
  // Clears any failure left by a seek on a stream that cannot seek, so later reads start clean.
  in.clear();
}

// Copies itemSize bytes into b, reversed when swap is set, so b holds the native layout before it
// is reinterpreted. For example, '>i2' bytes 01 02 on a little-endian machine give b = 02 01,
// which is 258. itemSize is at most 8 here because ElementAs halves complex sizes.
double Element(const unsigned char* p, const Header& h) {
  unsigned char b[8];
  for (int i = 0; i < h.itemSize; ++i) b[i] = h.swap ? p[h.itemSize - 1 - i] : p[i];
  switch (h.kind) {
    case 'c':  // a part of a complex element (ElementAs), read as the float of its size
      [[fallthrough]];
    case 'f':
      if (h.itemSize == 8) return std::bit_cast<double>(b);
      {
        float f;
        std::memcpy(&f, b, 4);
        return f;
      }
    case 'i':
      switch (h.itemSize) {
        case 1: return static_cast<std::int8_t>(b[0]);
        case 2: { std::int16_t v; std::memcpy(&v, b, 2); return v; }
        case 4: { std::int32_t v; std::memcpy(&v, b, 4); return v; }
        // int64 and uint64 values beyond 2^53 are rounded to the nearest double.
        default: { std::int64_t v; std::memcpy(&v, b, 8); return static_cast<double>(v); }
      }
    // The only kind left is 'u', unsigned.
    default:
      switch (h.itemSize) {
        case 1: return b[0];
        case 2: { std::uint16_t v; std::memcpy(&v, b, 2); return v; }
        case 4: { std::uint32_t v; std::memcpy(&v, b, 4); return v; }
        default: { std::uint64_t v; std::memcpy(&v, b, 8); return static_cast<double>(v); }
      }
  }
}

// Element p of the data as T: a real one (promoted for Complex), or a complex one's two parts, each
// a float of half its size in the file's byte order (T Complex only; a real reader refuses the
// dtype first).
template <class T>
T ElementAs(const unsigned char* p, const Header& h) {
  // Real kinds decode at full size. A complex element is decoded as two floats of half its size,
  // real part at p and imaginary part after it, so complex64 widens to two doubles. The real-T
  // branch would keep only the real part.
  if (h.kind != 'c') return T(Element(p, h));
  Header part = h;
  part.itemSize = h.itemSize / 2;
  if constexpr (kIsComplex<T>) {
    return T(Element(p, part), Element(p + part.itemSize, part));
  } else {
    return Element(p, part);
  }
}

// Reads `count` elements starting at element `first` of the data; element first + t goes where
// place(t) says. An IoError names the byte and the array index of a NaN or an infinity (and which
// part of a complex element holds it).
template <class T, class Place, class Index>
void ReadSpan(std::istream& in, const Header& h, std::int64_t first, std::int64_t count, Place place, Index index) {
  const std::string& name = h.info.name;
  // The absolute byte of element first; every read seeks there, whatever position the header left.
  const std::int64_t at = h.info.dataOffset + first * h.itemSize;
  in.clear();
  if (!in.seekg(at)) FailAtByte(name, at, "cannot seek to the data");
  std::vector<unsigned char> buffer(std::min<std::size_t>(static_cast<std::size_t>(count), kChunkElements) *
                                    static_cast<std::size_t>(h.itemSize));
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t n = std::min<std::int64_t>(count - done, static_cast<std::int64_t>(kChunkElements));
    // The byte where this chunk starts, used in read errors and in NaN or infinity reports.
    const std::int64_t offset = at + done * h.itemSize;
    ReadExact(in, reinterpret_cast<char*>(buffer.data()), static_cast<std::size_t>(n * h.itemSize), offset, name,
              "the data");
    for (std::int64_t t = 0; t < n; ++t) {
      const T v = ElementAs<T>(buffer.data() + t * h.itemSize, h);
      if (!IsFinite(v)) {
        double bad = 0.0;
        std::string part;
        std::int64_t byte = offset + t * h.itemSize;
        if constexpr (kIsComplex<T>) {
          // The real part is reported first. A non-finite imaginary part arises only from a
          // complex file element, whose second half starts itemSize/2 bytes in (8 for c16).
          const bool real = !std::isfinite(v.real());
          bad = real ? v.real() : v.imag();
          if (h.kind == 'c') part = real ? " in its real part" : " in its imaginary part";
          if (!real) byte += h.itemSize / 2;
        } else {
          bad = v;
        }
        FailAtByte(name, byte,
                   "element " + index(first + done + t) + (std::isnan(bad) ? " is NaN" : " is infinite") + part +
                       "; only finite values are accepted");
      }
      place(done + t) = v;
    }
    done += n;
  }
}

}  // namespace

// Parses the header only; the data length is not checked.
MatrixInfo ReadNpyInfo(std::istream& in, const std::string& name) { return ReadHeader(in, name).info; }

MatrixInfo ReadNpyCheckedInfo(std::istream& in, const std::string& name) {
  const Header h = ReadHeader(in, name);
  CheckDataLength(in, h);
  return h.info;
}

// Fills a column-major nr × cols block for rows [rowBegin, end), so entry (i, j) sits at values[i
// + j × nr].
template <class T>
DenseBlockOf<T> ReadNpyDense(std::istream& in, const std::string& name, std::int64_t rowBegin, std::int64_t rowEnd,
                             const ReadLimits& limits) {
  const Header h = ReadHeader(in, name);
  const MatrixInfo& info = h.info;
  // Refused before any allocation or data read.
  if (!kIsComplex<T> && info.complex()) RefuseComplex(info, "header");
  const std::int64_t end = ResolveRowEnd(info, rowBegin, rowEnd);
  CheckDataLength(in, h);
  DenseBlockOf<T> block;
  block.rowBegin = rowBegin;
  block.rows = end - rowBegin;
  block.cols = info.cols;
  block.values = AllocateBlock<T>(info, block.rows, limits, "header");
  const std::int64_t nr = block.rows;
  // An empty block needs no reads, not even a seek.
  if (nr == 0 || info.cols == 0) return block;
  T* values = block.values.data();
  // The numpy index of element e of the data, for messages.
  const auto index = [&](std::int64_t e) {
    if (info.dims == 1) return Cat("[", std::to_string(e), "]");
    // Fortran order places (i, j) at e = i + j × rows; C order places it at e = i × cols + j. With
    // 3 × 4 and e = 5, this gives [2, 1] and [1, 1] respectively.
    const std::int64_t i = info.fortranOrder ? e % info.rows : e / info.cols;
    const std::int64_t j = info.fortranOrder ? e / info.rows : e % info.cols;
    return Cat("[", std::to_string(i), ", ", std::to_string(j), "]");
  };
  // With one column both orders coincide. In Fortran order column j's selected rows are
  // contiguous: rows 10, rowBegin 2 and nr 3 give elements 12 to 14 for j = 1.
  if (info.fortranOrder || info.cols == 1) {
    // Each column's rows lie together.
    for (std::int64_t j = 0; j < info.cols; ++j) {
      T* column = values + j * nr;
      ReadSpan<T>(in, h, j * info.rows + rowBegin, nr, [&](std::int64_t t) -> T& { return column[t]; }, index);
    }
  } else {
    // The block's rows lie together, row after row.
    const std::int64_t cols = info.cols;
    // In C order the selected rows form one contiguous span of nr × cols elements. Span entry t is
    // local row t / cols and column t % cols, placed column-major: with cols 4 and nr 3, t = 5
    // goes to values[1 + 1 × 3].
    ReadSpan<T>(in, h, rowBegin * cols, nr * cols,
                [&](std::int64_t t) -> T& { return values[t / cols + (t % cols) * nr]; }, index);
  }
  block.entriesRead = nr * info.cols;
  return block;
}

// The template is defined in this file, so only these two element types can be linked by callers.
template DenseBlockOf<double> ReadNpyDense<double>(std::istream&, const std::string&, std::int64_t, std::int64_t,
                                                   const ReadLimits&);
template DenseBlockOf<Complex> ReadNpyDense<Complex>(std::istream&, const std::string&, std::int64_t, std::int64_t,
                                                     const ReadLimits&);

namespace {

// The header of a little-endian array of `descr` (format version 1.0), the data to follow.
void WriteNpyHeader(OutputFile& out, const char* descr, std::int64_t rows, std::int64_t cols, bool oneDimensional) {
  // A 2-D array is always written in Fortran order; a 1-D array's shape is (rows,), with cols not
  // written.
  std::string dict = std::string("{'descr': '") + descr + "', 'fortran_order': ";
  dict += oneDimensional ? "False, 'shape': (" + std::to_string(rows) + ",), }"
                         : "True, 'shape': (" + std::to_string(rows) + ", " + std::to_string(cols) + "), }";
  // Magic, version and length take 10 bytes; the header is padded with spaces and ends in a
  // newline so the data begins on a 64-byte boundary.
  const std::size_t total = (10 + dict.size() + 1 + 63) / 64 * 64;
  dict.append(total - 10 - dict.size() - 1, ' ');
  dict += '\n';
  // Version 1.0 stores this length in two little-endian bytes, low byte first.
  const auto length = static_cast<std::uint16_t>(dict.size());
  const char preamble[10] = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0, static_cast<char>(length & 0xff),
                             static_cast<char>(length >> 8)};
  out.Write(std::string_view(preamble, sizeof preamble));
  out.Write(dict);
}

// The doubles d[0..count) little-endian.
void WriteDoubles(OutputFile& out, const double* d, std::int64_t count) {
  // 512 doubles per Write, a 4096-byte stack buffer.
  char chunk[8 * 512];
  for (std::int64_t k = 0; k < count;) {
    const std::int64_t n = std::min<std::int64_t>(count - k, 512);
    for (std::int64_t t = 0; t < n; ++t) {
      auto bits = std::bit_cast<std::uint64_t>(d[k + t]);
      // Swapped on big-endian machines so the bytes on disk match the '<' in the header.
      if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
      std::memcpy(chunk + 8 * t, &bits, 8);
    }
    out.Write(std::string_view(chunk, static_cast<std::size_t>(8 * n)));
    k += n;
  }
}

}  // namespace

// a is column-major, so its rows × cols values in memory order match fortran_order True, and (n,)
// when one-dimensional.
void WriteNpy(OutputFile& out, const double* a, std::int64_t rows, std::int64_t cols, bool oneDimensional) {
  WriteNpyHeader(out, "<f8", rows, cols, oneDimensional);
  WriteDoubles(out, a, rows * cols);
}

void WriteNpy(OutputFile& out, const Complex* a, std::int64_t rows, std::int64_t cols, bool oneDimensional) {
  // Each element is written as two doubles, so 2 × rows × cols values follow the '<c16' header.
  WriteNpyHeader(out, "<c16", rows, cols, oneDimensional);
  // std::complex<double> is laid out as its real and imaginary parts, in that order
  WriteDoubles(out, reinterpret_cast<const double*>(a), 2 * rows * cols);
}

}  // namespace gpugmres::io
