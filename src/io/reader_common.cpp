#include "io/reader_common.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <stdexcept>
#include <string_view>

#include "io/io_error.h"

namespace gpugmres::io {

namespace {

constexpr std::string_view kNpyMagic = "\x93NUMPY";

}  // namespace

const char* FormatName(Format format) { return format == Format::Npy ? ".npy" : "Matrix Market"; }

std::int64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return std::int64_t{1} << 32;
  return static_cast<std::int64_t>(pages) * size;
}

Format DetectFormat(std::istream& in, const std::string& name) {
  in.clear();
  in.seekg(0);
  char head[16] = {};
  in.read(head, sizeof head);
  const auto got = static_cast<std::size_t>(in.gcount());
  in.clear();
  if (!in.seekg(0)) throw IoError(name, "", "cannot rewind the stream to its beginning");
  const std::string_view text(head, got);
  if (got == 0) throw IoError(name, "", "empty file; expected a Matrix Market or .npy file");
  // Refused rather than skipped: Matrix Market is ASCII text whose banner opens the file, and
  // other readers of the format refuse the mark too, so the file is better saved without it once.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw IoError(name, "1", "starts with a UTF-8 byte-order mark (bytes EF BB BF); save it without one");
  }
  if (kNpyMagic.substr(0, std::min(got, kNpyMagic.size())) == text.substr(0, kNpyMagic.size())) return Format::Npy;
  // Any spelling of the banner is taken for Matrix Market, whose reader then names what is wrong.
  constexpr std::string_view kBanner = "%%matrixmarket";
  if (got >= kBanner.size()) {
    std::string lower(text.substr(0, kBanner.size()));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == kBanner) return Format::MatrixMarket;
  }
  throw IoError(name, "", "neither a Matrix Market file (no %%MatrixMarket banner) nor an .npy file (no \\x93NUMPY magic)");
}

std::int64_t ResolveRowEnd(const MatrixInfo& info, std::int64_t rowBegin, std::int64_t rowEnd) {
  const std::int64_t end = rowEnd == -1 ? info.rows : rowEnd;
  if (rowBegin < 0 || rowBegin > end || end > info.rows) {
    throw std::invalid_argument(info.name + ": row range [" + std::to_string(rowBegin) + ", " + std::to_string(rowEnd) +
                                ") is not within its " + std::to_string(info.rows) + " rows");
  }
  return end;
}

const char* ScalarName(Scalar scalar) { return scalar == Scalar::Complex ? "complex" : "real"; }

ComplexDenseBlock Promote(const DenseBlock& real) {
  ComplexDenseBlock out;
  out.rowBegin = real.rowBegin;
  out.rows = real.rows;
  out.cols = real.cols;
  out.values.assign(real.values.begin(), real.values.end());
  out.entriesRead = real.entriesRead;
  return out;
}

ComplexCsrBlock Promote(const CsrBlock& real) {
  ComplexCsrBlock out;
  out.rowBegin = real.rowBegin;
  out.rows = real.rows;
  out.cols = real.cols;
  out.rowPtr = real.rowPtr;
  out.colInd = real.colInd;
  out.values.assign(real.values.begin(), real.values.end());
  out.entriesRead = real.entriesRead;
  out.duplicatesSummed = real.duplicatesSummed;
  out.explicitZeros = real.explicitZeros;
  out.zerosDropped = real.zerosDropped;
  return out;
}

std::vector<Complex> Promote(const std::vector<double>& real) { return std::vector<Complex>(real.begin(), real.end()); }

void RefuseComplex(const MatrixInfo& info, const std::string& where) {
  throw IoError(info.name, where,
                "the values are complex (" + (info.format == Format::Npy ? "dtype " + Quote(info.dtype) : "field 'complex'") +
                    "); a real matrix is needed here");
}

template <class T>
std::vector<T> AllocateBlock(const MatrixInfo& info, std::int64_t rows, const ReadLimits& limits,
                             const std::string& where) {
  const std::int64_t limit = limits.maxBytes > 0 ? limits.maxBytes : PhysicalMemoryBytes();
  std::int64_t elements = 0, bytes = 0;
  const bool overflow = __builtin_mul_overflow(rows, info.cols, &elements) ||
                        __builtin_mul_overflow(elements, std::int64_t{sizeof(T)}, &bytes);
  if (overflow || bytes > limit) {
    throw IoError(info.name, where,
                  "a dense block of " + std::to_string(rows) + " x " + std::to_string(info.cols) +
                      (kIsComplex<T> ? " complex values needs " : " doubles needs ") +
                      (overflow ? std::string("more than 2^63") : std::to_string(bytes)) + " bytes, beyond the limit of " +
                      std::to_string(limit) + (limits.maxBytes > 0 ? " bytes" : " bytes (the physical memory)"));
  }
  try {
    return std::vector<T>(static_cast<std::size_t>(elements), T(0.0));
  } catch (const std::bad_alloc&) {
    throw ReadMemoryError(info.name, where, "cannot allocate " + std::to_string(bytes) + " bytes for the dense block");
  }
}

template std::vector<double> AllocateBlock<double>(const MatrixInfo&, std::int64_t, const ReadLimits&, const std::string&);
template std::vector<Complex> AllocateBlock<Complex>(const MatrixInfo&, std::int64_t, const ReadLimits&, const std::string&);

}  // namespace gpugmres::io
