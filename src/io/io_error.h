// The one error type of the file readers and writers: a file that cannot be read, written or
// understood. Its message says which file, where in it, and what is wrong.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace gpugmres::io {

class IoError : public std::runtime_error {
 public:
  // what() is "FILE:WHERE: PROBLEM", or "FILE: PROBLEM" when `where` is empty. WHERE is a line
  // number in a text file, and "header" or "byte N" in a binary one.
  IoError(const std::string& file, const std::string& where, const std::string& problem);

  const std::string& file() const { return file_; }
  const std::string& where() const { return where_; }
  const std::string& problem() const { return problem_; }

 private:
  std::string file_;
  std::string where_;
  std::string problem_;
};

// Memory that could not be had for what a file holds: not a fault of the file, so a std::bad_alloc
// (the tools' out-of-memory ending), with a message that says which file and what was being
// allocated: "FILE:WHERE: cannot allocate N bytes for the dense block".
class ReadMemoryError : public std::bad_alloc {
 public:
  ReadMemoryError(const std::string& file, const std::string& where, const std::string& problem);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Throw an IoError at line `line` of a text file (line 0: no line, the file as a whole).
[[noreturn]] void FailAtLine(const std::string& file, std::int64_t line, const std::string& problem);

// Throw an IoError at byte `offset` of a binary file.
[[noreturn]] void FailAtByte(const std::string& file, std::int64_t offset, const std::string& problem);

// The parts joined into one string. (Chains of "literal" + std::string trip a false -Wrestrict
// warning of GCC 12 at -O2 and above.)
template <class... Parts>
std::string Cat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// Up to `max` characters of `text` for a message: quoted, control and non-ASCII bytes shown as
// \xNN, and "..." when cut.
std::string Quote(std::string_view text, std::size_t max = 40);

}  // namespace gpugmres::io
