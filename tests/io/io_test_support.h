// Helpers for the reader and writer tests: a scratch directory, files written byte for byte,
// .npy files assembled from a header and values, and dense matrices written row by row.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/matrix_io.h"

namespace gpugmres::io::test {

// A fresh directory under the system's temporary directory, removed with its content afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gmresio-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string path() const { return path_.string(); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Column-major values of a rows x cols matrix given row by row.
inline std::vector<double> ColumnMajor(std::int64_t rows, std::int64_t cols, const std::vector<double>& rowWise) {
  std::vector<double> out(rowWise.size());
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < cols; ++j) out[static_cast<std::size_t>(i + j * rows)] = rowWise[static_cast<std::size_t>(i * cols + j)];
  }
  return out;
}

// One value in a dtype such as "<f8", ">i4" or "|u1", as the bytes of the file.
inline std::string Encode(double v, const std::string& descr) {
  const char kind = descr[1];
  const int size = std::stoi(descr.substr(2));
  unsigned char b[8] = {};
  if (kind == 'f' && size == 8) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(bits >> (8 * i));
  } else if (kind == 'f') {
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(v));
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(bits >> (8 * i));
  } else {
    // Two's complement of the integer value, little-endian.
    const auto bits = kind == 'u' ? static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    for (int i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  std::string out(reinterpret_cast<const char*>(b), static_cast<std::size_t>(size));
  if (descr[0] == '>') std::reverse(out.begin(), out.end());
  return out;
}

// An .npy file: the preamble of `version` (1, 2 or 3), the dictionary padded as numpy pads it
// (spaces, a newline, data aligned to 64 bytes), then the raw data.
inline std::string NpyWithDict(const std::string& dict, const std::string& data, int version = 1) {
  const std::size_t lengthBytes = version == 1 ? 2 : 4;
  std::string header = dict;
  const std::size_t total = (6 + 2 + lengthBytes + header.size() + 1 + 63) / 64 * 64;
  header.append(total - 6 - 2 - lengthBytes - header.size() - 1, ' ');
  header += '\n';
  std::string out = "\x93NUMPY";
  out += static_cast<char>(version);
  out += '\0';
  for (std::size_t i = 0; i < lengthBytes; ++i) out += static_cast<char>((header.size() >> (8 * i)) & 0xff);
  return out + header + data;
}

// The data section of values in a dtype.
inline std::string Data(const std::string& descr, const std::vector<double>& values) {
  std::string data;
  for (double v : values) data += Encode(v, descr);
  return data;
}

// An .npy file of the given dtype, order and shape text ("(2, 3)", "(4,)"), the values in file order.
inline std::string Npy(const std::string& descr, bool fortran, const std::string& shape, const std::vector<double>& values,
                       int version = 1) {
  const std::string data = Data(descr, values);
  const std::string dict = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                           ", 'shape': " + shape + ", }";
  return NpyWithDict(dict, data, version);
}

// Bitwise equality of two arrays of doubles (tells -0.0 from 0.0).
inline ::testing::AssertionResult SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure() << "sizes differ: " << a.size() << " and " << b.size();
  }
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::bit_cast<std::uint64_t>(a[k]) != std::bit_cast<std::uint64_t>(b[k])) {
      return ::testing::AssertionFailure() << "element " << k << " differs: " << a[k] << " and " << b[k];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace gpugmres::io::test
