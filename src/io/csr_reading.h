// Inside the CSR reader: the reading of a coordinate file's text into CSR for either scalar (the
// passes, the fast line parser, the exact pass), included by csr_read.cpp, which compiles it for
// real values, and csr_read_complex.cpp, for complex ones. Apart, so that the real reading is
// compiled as it always was, with nothing of the complex one in its unit to share the compiler's
// inlining with.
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
#pragma once

#include "io/csr_read.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "io/csr_assembly.h"
#include "io/io_error.h"
#include "io/line_reader.h"
#include "io/matrix_market.h"
#include "io/reader_common.h"

namespace gpugmres::io {

// The test hook between the two passes (testing/read_testing.h), defined in csr_read.cpp.
void BetweenPasses(const std::string& name);

namespace {

// ---------------------------------------------------------------------------------------------
// Memory

// The fewest bytes a coordinate line takes, its line end included: "1 1\n", "1 1 1\n", or
// "1 1 1 1\n" when complex.
std::int64_t MinLineBytes(const MatrixInfo& info) { return info.field == "pattern" ? 4 : info.complex() ? 8 : 6; }


// Bytes of a coordinate read of `rows` rows, its text read `bufferBytes` at a time by each of two
// threads (`wholeText`: a buffer that holds all of it):
// - two counts a row (rowPtr and the second thread's), 8 bytes each;
// - the CSR before duplicates are summed, 12 bytes for each entry (a column and a double; 20 with
//   a complex value), twice for a symmetric file;
// - each thread's buffers: its text (grown, when shorter than the longest line allowed, to hold a
//   longer line) and, for a row that is not in order, an entry's bytes for each of its entries,
//   kSortBuffer at most.
std::uint64_t CoordinateBytes(const MatrixInfo& info, std::int64_t rows, std::uint64_t bufferBytes, bool wholeText) {
  const std::uint64_t entry = info.complex() ? 20 : 12;
  const std::uint64_t n = NonNegative(info.storedEntries);
  const std::uint64_t expanded = Mirrored(info) ? Mul(n, 2) : n;
  const std::uint64_t counts = Mul(Add(NonNegative(rows), 1), 16);
  const std::uint64_t text =
      wholeText || bufferBytes > LineReader::kMaxLine ? bufferBytes : 2 * (LineReader::kMaxLine + 1);
  const std::uint64_t sort = Mul(std::min<std::uint64_t>(expanded, kSortBuffer), entry);
  return Add(Add(counts, Mul(expanded, entry)), Mul(Add(text, sort), 2));
}

// ---------------------------------------------------------------------------------------------
// Fast line parsing

bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool EndsToken(const char* p, const char* end) {
  return p == end || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n';
}

void SkipBlanks(const char*& p, const char* end) {
  while (p < end && IsBlank(*p)) ++p;
}

// The first '\n' of [p, end), or end: 16 bytes a step, without a call for a short line.
const char* FindNewline(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), newline));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
  return found != nullptr ? static_cast<const char*>(found) : end;
}

// The leading digits of the 8 bytes at p, fewer than 8 of them: their count (0 when the first
// byte is no digit; 8 when all are, their value then not given) and their value.
inline __attribute__((always_inline)) int LeadingDigits(const char* p, std::uint64_t& value) {
  std::uint64_t chunk = 0;
  std::memcpy(&chunk, p, 8);
  if constexpr (std::endian::native == std::endian::big) chunk = __builtin_bswap64(chunk);
  // A byte is a digit when its high nibble is 3 and stays 3 with 6 added; a carry out of a
  // non-digit byte can spoil only the bytes after it, which do not count.
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0, kThrees = 0x3030303030303030;
  const std::uint64_t other = ((chunk & kHigh) ^ kThrees) | (((chunk + 0x0606060606060606) & kHigh) ^ kThrees);
  if (other == 0) return 8;
  const int count = __builtin_ctzll(other) / 8;
  if (count == 0) return 0;
  // The digits as the low end of an eight-digit number with leading zeros, then eight digits at
  // once: pairs, fours, eights.
  std::uint64_t d = (chunk - kThrees) << (64 - 8 * count);
  d = d * 10 + (d >> 8);
  d = (((d & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
       (((d >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >> 32;
  value = static_cast<std::uint32_t>(d);
  return count;
}

// A one-based index of plain digits (at most 18) in 1..limit, ending the token: zero-based in
// `value`, p after it.
inline __attribute__((always_inline)) bool FastIndex(const char*& p, const char* end, std::int64_t limit,
                                                     std::int64_t& value) {
  const char* q = p;
  std::int64_t v = 0;
  std::uint64_t short_ = 0;
  const int count = end - p >= 8 ? LeadingDigits(p, short_) : 8;
  if (count < 8) {
    v = static_cast<std::int64_t>(short_);
    q += count;
  } else {
    while (q < end && IsDigit(*q) && q - p < 18) v = v * 10 + (*q++ - '0');
  }
  if (q == p || !EndsToken(q, end) || v < 1 || v > limit) return false;
  value = v - 1;
  p = q;
  return true;
}

// A real written in decimal, as ParseReal reads it: a sign, then a digit or a point, then what
// std::from_chars takes, ending the token. Hexadecimal, values out of range and the rest are left
// to ParseReal.
inline __attribute__((always_inline)) bool FastReal(const char*& p, const char* end, double& value) {
  const char* t = p;
  const bool negative = *t == '-';
  if (*t == '-' || *t == '+') ++t;
  if (t == end || !(IsDigit(*t) || *t == '.')) return false;
  if (*t == '0' && t + 1 < end && (t[1] == 'x' || t[1] == 'X')) return false;
  double parsed = 0.0;
  const auto [ptr, ec] = std::from_chars(t, end, parsed, std::chars_format::general);
  if (ec != std::errc() || !EndsToken(ptr, end)) return false;
  value = negative ? -parsed : parsed;
  p = ptr;
  return true;
}

// An integer value, as ParseInteger reads it but for a '+': an optional '-' and digits within the
// 64-bit range, ending the token; rounded to the nearest double beyond 2^53.
bool FastInteger(const char*& p, const char* end, double& value) {
  std::int64_t v = 0;
  const auto [q, ec] = std::from_chars(p, end, v);
  if (ec != std::errc() || !EndsToken(q, end)) return false;
  value = static_cast<double>(v);
  p = q;
  return true;
}

// Any line, by the line reader's rules and the dense reader's entry parser: false when it is at
// fault (or `entry` refuses its entry); otherwise p after its end, `entry` given its entry if it
// is not blank or a comment.
template <class Entry>
bool ExactLine(const char*& p, const char* end, const MmHeader& h, Entry&& entry) {
  const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  const char* stop = newline != nullptr ? newline : end;
  if (stop - p > static_cast<std::ptrdiff_t>(LineReader::kMaxLine)) return false;
  std::string_view text(p, static_cast<std::size_t>(stop - p));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  bool dataLine = false;
  for (char c : text) {
    if (c == '%') break;
    if (!IsBlank(c)) {
      dataLine = true;
      break;
    }
  }
  if (dataLine) {
    MmEntry e;
    try {
      e = ParseMmEntry(text, h, 0);
    } catch (const IoError&) {
      return false;
    }
    if (!entry(e)) return false;
  }
  p = newline != nullptr ? newline + 1 : end;
  return true;
}

// Hands a thread's share, counted in its own frame, back to its slot when a pass ends, however it
// ends.
struct HandBack {
  Share& out;
  Share& share;
  ~HandBack() { out = share; }
};

// Pass 1 over whole lines [p, end): the rows of each entry, from its indices alone (the value is
// for pass 2 to check).
bool CountLines(const char* p, const char* end, const Target& t, Share& out) {
  const MmHeader& h = *t.h;
  Share share = out;  // counted in this thread's own frame, handed back at the end
  const HandBack back{out, share};
  const auto count = [&](const MmEntry& e) {
    share.Count(t, e.i, e.j);
    return true;
  };
  while (p < end) {
    const char* q = p;
    SkipBlanks(q, end);
    std::int64_t i = 0, j = 0;
    if (q < end && IsDigit(*q) && FastIndex(q, end, h.info.rows, i)) {
      bool plain = true;
      if (t.mirrored) {
        SkipBlanks(q, end);
        plain = FastIndex(q, end, h.info.cols, j);
      }
      if (plain) {
        share.Count(t, i, j);
        const char* newline = FindNewline(q, end);
        p = newline < end ? newline + 1 : end;
        continue;
      }
    }
    if (!ExactLine(p, end, h, count)) return false;
  }
  return true;
}

// Pass 2 over whole lines [p, end): each entry parsed whole and placed.
template <class T>
bool PlaceLines(const char* p, const char* end, const Target& t, Share& out, std::int32_t* col, T* val,
                std::int64_t limit) {
  const MmHeader& h = *t.h;
  Share share = out;  // counted in this thread's own frame, handed back at the end
  const HandBack back{out, share};
  const auto place = [&](std::int64_t i, std::int64_t j, T v) { return share.Place(t, i, j, v, col, val, limit); };
  const auto placeEntry = [&](const MmEntry& e) { return place(e.i, e.j, MakeValue<T>(e.v, e.im)); };
  // only a complex reader meets a complex file (a real one refuses it first): the real reading
  // compiles without the imaginary parts
  const bool complex = kIsComplex<T> && h.field == MmField::Complex;
  const bool hermitian = kIsComplex<T> && t.hermitian;
  while (p < end) {
    const char* line = p;
    const char* q = p;
    SkipBlanks(q, end);
    if (q < end && IsDigit(*q)) {
      std::int64_t i = 0, j = 0;
      double v = 1.0, im = 0.0;
      bool plain = FastIndex(q, end, h.info.rows, i);
      if (plain) {
        SkipBlanks(q, end);
        plain = FastIndex(q, end, h.info.cols, j);
      }
      if (plain && h.field != MmField::Pattern) {
        plain = q < end && IsBlank(*q);
        SkipBlanks(q, end);
        plain = plain && q < end && (h.field != MmField::Integer ? FastReal(q, end, v) : FastInteger(q, end, v));
        if constexpr (kIsComplex<T>) {
          if (plain && complex) {  // the imaginary part
            plain = q < end && IsBlank(*q);
            SkipBlanks(q, end);
            plain = plain && q < end && FastReal(q, end, im);
          }
        }
      }
      if (plain) {
        SkipBlanks(q, end);
        if (q < end && *q == '\r') ++q;
        // the diagonal of a skew-symmetric file must be zero, of a hermitian one real: the exact
        // pass names a fault
        plain = (q == end || *q == '\n') && q - line <= static_cast<std::ptrdiff_t>(LineReader::kMaxLine) &&
                !(t.skew && i == j && (v != 0.0 || im != 0.0)) && !(hermitian && i == j && im != 0.0);
      }
      if (plain) {
        if (!place(i, j, MakeValue<T>(v, im))) return false;
        p = q < end ? q + 1 : q;
        continue;
      }
    }
    if (!ExactLine(p, end, h, placeEntry)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The fast reading

// The stream, read at given offsets by either thread in turn.
class SharedText {
 public:
  explicit SharedText(std::istream& in) : in_(in) {}

  // Up to n bytes at `offset` into buf: the bytes read, or -1 when the stream fails.
  std::int64_t ReadAt(std::int64_t offset, char* buf, std::size_t n) {
    const std::lock_guard<std::mutex> lock(mutex_);
    in_.clear();
    if (!in_.seekg(offset)) return -1;
    in_.read(buf, static_cast<std::streamsize>(n));
    if (in_.bad()) return -1;
    return static_cast<std::int64_t>(in_.gcount());
  }

 private:
  std::istream& in_;
  std::mutex mutex_;
};

// One thread's part of the text, [begin, end) (end -1: to the end of the stream), read a block at
// a time and handed over in whole lines.
class TextPart {
 public:
  TextPart(std::int64_t begin, std::int64_t end, std::size_t blockBytes) : begin_(begin), end_(end) {
    const std::int64_t length = end < 0 ? static_cast<std::int64_t>(blockBytes) : end - begin + 1;
    buf_.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(length, 1, static_cast<std::int64_t>(blockBytes))));
  }

  // Hands every run of whole lines to parse(begin, end) in order; false when parse does, when the
  // stream fails, or when a line is longer than any allowed.
  template <class Parse>
  bool ForEach(SharedText& text, Parse&& parse) {
    std::int64_t at = begin_;
    std::size_t have = 0;
    for (;;) {
      std::size_t want = buf_.size() - have;
      if (end_ >= 0) want = std::min(want, static_cast<std::size_t>(end_ - at));
      const std::int64_t got = text.ReadAt(at, buf_.data() + have, want);
      if (got < 0) return false;
      at += got;
      have += static_cast<std::size_t>(got);
      const bool last = static_cast<std::size_t>(got) < want || (end_ >= 0 && at >= end_);
      std::size_t stop = have;
      if (!last) {
        const void* newline = ::memrchr(buf_.data(), '\n', have);
        if (newline == nullptr) {
          if (have > LineReader::kMaxLine) return false;
          buf_.resize(buf_.size() * 2);
          continue;
        }
        stop = static_cast<std::size_t>(static_cast<const char*>(newline) - buf_.data()) + 1;
      }
      if (!parse(buf_.data(), buf_.data() + stop)) return false;
      if (last) return true;
      std::memmove(buf_.data(), buf_.data() + stop, have - stop);
      have -= stop;
    }
  }

 private:
  std::int64_t begin_;
  std::int64_t end_;
  std::vector<char> buf_;
};

// Where the second thread's part begins: just after the first line end at or after the middle
// of [begin, end); `end` when there is none within the longest line allowed.
std::int64_t SplitPoint(SharedText& text, std::int64_t begin, std::int64_t end) {
  const std::int64_t middle = begin + (end - begin) / 2;
  char buf[4096];
  for (std::int64_t at = middle; at < end && at - middle <= static_cast<std::int64_t>(LineReader::kMaxLine);) {
    const std::int64_t got = text.ReadAt(at, buf, std::min(static_cast<std::size_t>(end - at), sizeof buf));
    if (got <= 0) return end;
    const void* newline = std::memchr(buf, '\n', static_cast<std::size_t>(got));
    if (newline != nullptr) return at + (static_cast<const char*>(newline) - buf) + 1;
    at += got;
  }
  return end;
}

// The text [textBegin, textEnd) in one part, or in two split at a line end near its middle when
// two threads may read it and it is long enough to be worth it.
struct TextParts {
  TextPart first;
  TextPart second;
  bool two;
};
TextParts SplitText(SharedText& text, std::int64_t textBegin, std::int64_t textEnd, const CsrReadTuning& tuning) {
  std::int64_t split = textEnd;
  if (tuning.threads > 1 && textEnd >= 0 && textEnd - textBegin >= static_cast<std::int64_t>(tuning.threadMinBytes) &&
      textEnd - textBegin >= 2) {
    split = SplitPoint(text, textBegin, textEnd);
  }
  const bool two = split >= 0 && split < textEnd;
  return TextParts{TextPart(textBegin, split, tuning.blockBytes),
                   TextPart(two ? split : textEnd, textEnd, two ? tuning.blockBytes : 1), two};
}

// Both passes over the text [textBegin, textEnd) (textEnd -1: unknown, to the end of the stream).
// False when the exact pass must decide: a line at fault, entries other than declared, a sum
// that overflows, a stream that fails.
template <class T>
bool FastRead(std::istream& in, std::int64_t textBegin, std::int64_t textEnd, const Target& t,
              const CsrOptions& options, const CsrReadTuning& tuning, CsrBlockOf<T>& csr,
              const std::function<void(std::int64_t)>& counted) {
  SharedText text(in);
  TextParts parts = SplitText(text, textBegin, textEnd, tuning);
  const bool two = parts.two;
  TextPart& first = parts.first;
  TextPart& second = parts.second;
  Assembly<T> assembly(t, csr, two);

  // One pass: each part parsed by its own thread.
  const auto pass = [&](auto&& parse) {
    bool ok[2] = {true, true};
    Both(
        two, [&] { ok[0] = first.ForEach(text, [&](const char* b, const char* e) { return parse(0, b, e); }); },
        [&] {
          if (two) ok[1] = second.ForEach(text, [&](const char* b, const char* e) { return parse(1, b, e); });
        });
    return ok[0] && ok[1];
  };
  if (!pass([&](int k, const char* b, const char* e) { return CountLines(b, e, t, assembly.share(k)); })) return false;
  if (assembly.share(0).lines + assembly.share(1).lines != t.h->info.storedEntries) return false;
  counted(assembly.share(0).places + assembly.share(1).places);
  BetweenPasses(t.h->info.name);

  assembly.Allocate(two);
  const auto place = [&](int k, const char* b, const char* e) {
    return PlaceLines(b, e, t, assembly.share(k), assembly.colInd(), assembly.values(), assembly.places());
  };
  if (!pass(place)) return false;
  std::vector<std::pair<std::int64_t, std::int64_t>> overflows;
  return assembly.Finish(options, tuning.threads > 1 && assembly.places() >= 1 << 16, overflows) && overflows.empty();
}

// ---------------------------------------------------------------------------------------------
// The exact pass

void Rewind(std::istream& in, const std::string& name) {
  in.clear();
  if (!in.seekg(0)) throw IoError(name, "", "cannot rewind the stream to its beginning");
}

// Reads the file line by line as ReadDense does: throws the IoError ReadDense would throw, at the
// same line, or returns the CSR.
template <class T>
CsrBlockOf<T> ExactRead(std::istream& in, const std::string& name, const Target& t, const CsrOptions& options,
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
  CsrBlockOf<T> csr;
  Assembly<T> assembly(t, csr, false);
  const std::optional<IoError> fault = pass([&](const MmEntry& e) { assembly.share(0).Count(t, e.i, e.j); });
  if (!fault) counted(assembly.share(0).places);
  assembly.Allocate(false);
  BetweenPasses(name);
  pass([&](const MmEntry& e) { assembly.Place(0, e.i, e.j, MakeValue<T>(e.v, e.im)); });
  std::vector<std::pair<std::int64_t, std::int64_t>> overflows;
  if (!assembly.Finish(options, false, overflows)) throw IoError(name, "", "the file changed while it was read");
  if (!overflows.empty()) {
    // Some sums before the fault leave the double range: again from the top, adding up only
    // those places, to the line where the first of them does.
    std::sort(overflows.begin(), overflows.end());
    std::vector<T> sums(overflows.size(), T(0.0));
    const auto add = [&](std::int64_t i, std::int64_t j, const T& v, std::int64_t line) {
      const auto at = std::lower_bound(overflows.begin(), overflows.end(), std::make_pair(i, j));
      if (at == overflows.end() || *at != std::make_pair(i, j)) return;
      T& sum = sums[static_cast<std::size_t>(at - overflows.begin())];
      sum += v;
      if (!IsFinite(sum)) FailAtLine(name, line, MmSumOverflows(i, j));
    };
    Rewind(in, name);
    LineReader lines(in, name);
    const MmHeader h = ReadMmHeader(lines, name);
    ReadMmEntries(lines, h, [&](const MmEntry& e, std::int64_t line) {
      const T v = MakeValue<T>(e.v, e.im);
      add(e.i, e.j, v, line);
      if (t.mirrored && e.i != e.j) add(e.j, e.i, MirrorValue(v, t.skew, t.hermitian), line);
    });
    throw IoError(name, "", "the file changed while it was read");  // the sums overflow again above
  }
  if (fault) throw *fault;
  return csr;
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

}  // namespace

template <class T>
CsrBlockOf<T> ReadCoordinate(std::istream& in, const MmHeader& h, std::int64_t headerBytes, std::int64_t rowBegin,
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
  CsrBlockOf<T> csr;
  try {
    if (!FastRead(in, headerBytes, rest >= 0 ? headerBytes + rest : -1, t, options, tuning, csr, counted)) {
      csr = CsrBlockOf<T>();
      csr = ExactRead<T>(in, name, t, options, counted);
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

}  // namespace gpugmres::io
