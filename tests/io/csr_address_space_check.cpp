// Reads an order-n diagonal coordinate file (written here, into a scratch directory) into CSR
// and checks every entry; the test runs it under `ulimit -v` to show that ReadCsr needs nothing
// of size n^2 (a dense read of it is an IoError, not an allocation failure).
//
//   csr_address_space_check N
#include <stdlib.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "io/matrix_io.h"

using namespace gpugmres::io;

namespace {

double Value(std::int64_t i) { return 1.0 + static_cast<double>(i) / 3.0; }

int Check(const std::string& path, std::int64_t n) {
  const CsrBlock a = ReadCsr(path);
  if (a.rows != n || a.cols != n || a.nnz() != n || a.entriesRead != n) {
    std::fprintf(stderr, "sizes: %lld x %lld, %lld stored\n", static_cast<long long>(a.rows),
                 static_cast<long long>(a.cols), static_cast<long long>(a.nnz()));
    return 1;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    if (a.rowPtr[i] != i || a.colInd[i] != i || a.values[i] != Value(i)) {
      std::fprintf(stderr, "row %lld is wrong\n", static_cast<long long>(i));
      return 1;
    }
  }
  try {
    ReadDense(path);
    std::fprintf(stderr, "the dense read of an order-%lld matrix succeeded\n", static_cast<long long>(n));
    return 1;
  } catch (const IoError& e) {
    std::printf("dense read refused as it should be: %s\n", e.what());
  }
  std::printf("read an order-%lld diagonal matrix into CSR\n", static_cast<long long>(n));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s N\n", argv[0]);
    return 2;
  }
  const std::int64_t n = std::atoll(argv[1]);
  std::string dir = (std::filesystem::temp_directory_path() / "gmresio-space-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 2;
  const std::string path = dir + "/diagonal.mtx";
  int status = 1;
  try {
    {
      std::ofstream out(path, std::ios::binary);
      out << "%%MatrixMarket matrix coordinate real general\n" << n << " " << n << " " << n << "\n";
      char line[64];
      for (std::int64_t i = 0; i < n; ++i) {
        char* p = std::to_chars(line, line + 20, i + 1).ptr;
        *p++ = ' ';
        p = std::to_chars(p, p + 20, i + 1).ptr;
        *p++ = ' ';
        p = std::to_chars(p, line + sizeof line - 1, Value(i), std::chars_format::scientific, 16).ptr;
        *p++ = '\n';
        out.write(line, p - line);
      }
      if (!out) throw std::runtime_error("cannot write " + path);
    }
    status = Check(path, n);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
