// Lines of a text file, read in large chunks, each checked to be text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace gpugmres::io {

class LineReader {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{1} << 20;  // longer lines are an error

  LineReader(std::istream& in, const std::string& name);

  // The next line without its end ("\n" or "\r\n"), valid until the next call; false at the end
  // of the file. An IoError for a line longer than kMaxLine, a control character or a NUL
  // (binary data), or a stream that fails; a carriage return inside a line is named as the old
  // Mac line end (CR alone) it comes from.
  bool Next(std::string_view& line);

  std::int64_t lineNumber() const { return line_; }  // of the line Next last gave

  // Bytes of the stream given out as lines so far (their ends included): where the next line
  // begins, counted from the stream's position when the reader was made.
  std::int64_t offset() const { return taken_ - static_cast<std::int64_t>(end_ - begin_); }

  // Bytes from where the next line begins to the stream's end, or -1 when the stream cannot tell
  // (a pipe). The stream's position and state are left as they were.
  std::int64_t BytesLeft();

 private:
  bool Fill();  // reads more; false when nothing more came
  [[noreturn]] void TooLong(std::size_t stop) const;  // the line from begin_ to stop is beyond kMaxLine

  std::istream& in_;
  const std::string& name_;
  std::string buf_;
  std::size_t begin_ = 0;  // first unread byte in buf_
  std::size_t end_ = 0;    // one past the last byte read into buf_
  bool eof_ = false;
  std::int64_t line_ = 0;
  std::int64_t taken_ = 0;  // bytes read from the stream
  std::int64_t start_ = -1;  // the stream's position when the reader was made, -1 when unknown
};

// Splits a line into tokens separated by spaces and tabs.
class Tokens {
 public:
  explicit Tokens(std::string_view line) : rest_(line) {}
  bool Next(std::string_view& token);  // false when none is left
  std::string_view Rest() const;       // what is left, leading blanks removed

 private:
  std::string_view rest_;
};

}  // namespace gpugmres::io
