#include "io/io_error.h"

#include <cstdio>

namespace gpugmres::io {

namespace {

std::string Compose(const std::string& file, const std::string& where, const std::string& problem) {
  return where.empty() ? file + ": " + problem : file + ":" + where + ": " + problem;
}

}  // namespace

IoError::IoError(const std::string& file, const std::string& where, const std::string& problem)
    : std::runtime_error(Compose(file, where, problem)), file_(file), where_(where), problem_(problem) {}

ReadMemoryError::ReadMemoryError(const std::string& file, const std::string& where, const std::string& problem)
    : message_(Compose(file, where, problem)) {}

void FailAtLine(const std::string& file, std::int64_t line, const std::string& problem) {
  throw IoError(file, line > 0 ? std::to_string(line) : std::string(), problem);
}

void FailAtByte(const std::string& file, std::int64_t offset, const std::string& problem) {
  throw IoError(file, "byte " + std::to_string(offset), problem);
}

std::string Quote(std::string_view text, std::size_t max) {
  std::string out = "'";
  std::size_t shown = 0;
  for (char c : text) {
    if (shown == max) {
      out += "...";
      break;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '\'' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
    ++shown;
  }
  return out + "'";
}

}  // namespace gpugmres::io
