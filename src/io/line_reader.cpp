#include "io/line_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "io/io_error.h"

namespace gpugmres::io {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

constexpr const char* kCrOnly =
    "the lines end in a carriage return alone (CR, old Mac line ends); save the file with LF or CRLF line ends";

}  // namespace

LineReader::LineReader(std::istream& in, const std::string& name) : in_(in), name_(name), buf_(kChunk, '\0') {
  const std::streampos here = in_.tellg();
  start_ = here == std::streampos(-1) ? -1 : static_cast<std::int64_t>(here);
}

std::int64_t LineReader::BytesLeft() {
  if (start_ < 0) return -1;
  const std::ios::iostate state = in_.rdstate();
  in_.clear();
  const std::streampos here = in_.tellg();
  std::int64_t end = -1;
  if (here != std::streampos(-1) && in_.seekg(0, std::ios::end)) {
    const std::streampos e = in_.tellg();
    if (e != std::streampos(-1)) end = static_cast<std::int64_t>(e);
  }
  in_.clear();
  if (here != std::streampos(-1)) in_.seekg(here);
  in_.setstate(state);
  return end < 0 ? -1 : std::max<std::int64_t>(end - start_ - offset(), 0);
}

bool LineReader::Fill() {
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  in_.read(buf_.data() + end_, static_cast<std::streamsize>(buf_.size() - end_));
  const auto got = static_cast<std::size_t>(in_.gcount());
  end_ += got;
  taken_ += static_cast<std::int64_t>(got);
  if (!in_) {
    if (in_.bad()) FailAtLine(name_, line_ + 1, "read error");
    eof_ = true;
  }
  return got > 0;
}

bool LineReader::Next(std::string_view& line) {
  std::size_t scanned = begin_;
  const char* newline = nullptr;
  for (;;) {
    newline = static_cast<const char*>(std::memchr(buf_.data() + scanned, '\n', end_ - scanned));
    if (newline != nullptr) break;
    if (end_ - begin_ > kMaxLine) TooLong(end_);
    scanned = end_ - begin_;  // offsets shift when Fill moves the unread bytes to the front
    if (!Fill()) break;
    scanned += begin_;
  }
  if (newline == nullptr && begin_ == end_) return false;  // the end, after a final newline
  const std::size_t stop = newline != nullptr ? static_cast<std::size_t>(newline - buf_.data()) : end_;
  if (stop - begin_ > kMaxLine) TooLong(stop);
  std::string_view text(buf_.data() + begin_, stop - begin_);
  begin_ = newline != nullptr ? stop + 1 : end_;
  ++line_;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r') FailAtLine(name_, line_, Cat("a carriage return at column ", std::to_string(i + 1), ": ", kCrOnly));
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", c);
      FailAtLine(name_, line_, std::string("binary data, not text: byte ") + hex + " at column " +
                                   std::to_string(i + 1));
    }
  }
  line = text;
  return true;
}

void LineReader::TooLong(std::size_t stop) const {
  // A file with CR line ends reads as one long line.
  if (std::memchr(buf_.data() + begin_, '\r', stop - begin_) != nullptr) FailAtLine(name_, line_ + 1, kCrOnly);
  FailAtLine(name_, line_ + 1, "line longer than " + std::to_string(kMaxLine) + " bytes");
}

bool Tokens::Next(std::string_view& token) {
  std::size_t i = 0;
  while (i < rest_.size() && IsBlank(rest_[i])) ++i;
  if (i == rest_.size()) {
    rest_ = {};
    return false;
  }
  std::size_t j = i;
  while (j < rest_.size() && !IsBlank(rest_[j])) ++j;
  token = rest_.substr(i, j - i);
  rest_ = rest_.substr(j);
  return true;
}

std::string_view Tokens::Rest() const {
  std::size_t i = 0;
  while (i < rest_.size() && IsBlank(rest_[i])) ++i;
  return rest_.substr(i);
}

}  // namespace gpugmres::io
