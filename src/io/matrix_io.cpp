#include "io/matrix_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>

#include "io/csr_read.h"
#include "io/matrix_market.h"
#include "io/npy.h"
#include "io/output_file.h"
#include "io/reader_common.h"

namespace gpugmres::io {

namespace {

constexpr std::string_view kNpyMagic = "\x93NUMPY";

std::ifstream Open(const std::string& path) {
  CheckRegularFile(path);
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    throw IoError(path, "", std::string("cannot open: ") + (error != 0 ? std::strerror(error) : "unknown error"));
  }
  return in;
}

// What tells that a file changed: its identity, its size and the times of its last modification
// and change, or nothing when it cannot be looked at.
struct FileStamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};

  static FileStamp Of(const std::string& path) {
    struct stat st {};
    FileStamp s;
    if (::stat(path.c_str(), &st) != 0) return s;
    s = FileStamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return s;
  }
  bool operator==(const FileStamp& o) const {
    return present && o.present && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

// read(stream) of the file at `path`, opened as Open opens it. A file rewritten, replaced,
// truncated or grown while it was read (its stamp after the read not the one before) gives what
// fits neither version, or a fault of one version at a line of the other: an IoError naming the
// file as changed instead.
template <class Read>
auto ReadStamped(const std::string& path, Read&& read) {
  CheckRegularFile(path);
  const FileStamp before = FileStamp::Of(path);
  std::ifstream in = Open(path);
  const auto check = [&] {
    if (!(FileStamp::Of(path) == before)) throw IoError(path, "", "the file changed while it was read");
  };
  try {
    auto result = read(in);
    check();
    return result;
  } catch (const IoError&) {
    check();
    throw;
  }
}

std::string Where(const MatrixInfo& info) {
  return info.format == Format::Npy ? std::string("header") : std::to_string(info.sizeLine);
}

void CheckVectorShape(const MatrixInfo& info) {
  if (info.cols != 1 && info.dims != 1) {
    throw IoError(info.name, Where(info),
                  "expected a vector (n x 1, or a 1-D array), found a " + std::to_string(info.rows) + " x " +
                      std::to_string(info.cols) + " matrix");
  }
}

enum class OutputKind { Npy, MatrixMarket };

OutputKind KindOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".npy") return OutputKind::Npy;
  if (ext == ".mtx") return OutputKind::MatrixMarket;
  throw IoError(path, "", "unknown output format; the name must end in .npy or .mtx");
}

void Write(const std::string& path, const double* a, std::int64_t rows, std::int64_t cols, bool vector,
           const std::vector<std::string>& inputs) {
  std::int64_t count = 0;
  if (rows < 0 || cols < 0 || __builtin_mul_overflow(rows, cols, &count)) {
    throw std::invalid_argument("writing " + path + ": invalid size " + std::to_string(rows) + " x " + std::to_string(cols));
  }
  if (a == nullptr && count > 0) throw std::invalid_argument("writing " + path + ": no values given");
  const OutputKind kind = KindOf(path);
  for (std::int64_t k = 0; k < count; ++k) {
    if (!std::isfinite(a[k])) {
      const std::string index = vector ? Cat("[", std::to_string(k), "]")
                                       : Cat("[", std::to_string(k % rows), ", ", std::to_string(k / rows), "]");
      throw IoError(path, "", "element " + index + (std::isnan(a[k]) ? " is NaN" : " is infinite") +
                                  "; only finite values are written");
    }
  }
  OutputFile out(path, inputs);
  if (kind == OutputKind::Npy) {
    WriteNpy(out, a, rows, cols, vector);
  } else {
    WriteMatrixMarket(out, a, rows, cols);
  }
  out.Commit();
}

}  // namespace

void CheckRegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    throw IoError(path, "", std::string("cannot open: ") + std::strerror(error));
  }
  if (S_ISREG(st.st_mode)) return;
  const char* what = S_ISDIR(st.st_mode)    ? "is a directory"
                     : S_ISFIFO(st.st_mode) ? "is a FIFO (named pipe)"
                     : S_ISSOCK(st.st_mode) ? "is a socket"
                     : S_ISCHR(st.st_mode)  ? "is a character device"
                     : S_ISBLK(st.st_mode)  ? "is a block device"
                                            : "is not a regular file";
  throw IoError(path, "", std::string(what) + ", not a regular file; give the file itself");
}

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

std::vector<double> AllocateBlock(const MatrixInfo& info, std::int64_t rows, const ReadLimits& limits,
                                  const std::string& where) {
  const std::int64_t limit = limits.maxBytes > 0 ? limits.maxBytes : PhysicalMemoryBytes();
  std::int64_t elements = 0, bytes = 0;
  const bool overflow = __builtin_mul_overflow(rows, info.cols, &elements) ||
                        __builtin_mul_overflow(elements, std::int64_t{sizeof(double)}, &bytes);
  if (overflow || bytes > limit) {
    throw IoError(info.name, where,
                  "a dense block of " + std::to_string(rows) + " x " + std::to_string(info.cols) + " doubles needs " +
                      (overflow ? std::string("more than 2^63") : std::to_string(bytes)) + " bytes, beyond the limit of " +
                      std::to_string(limit) + (limits.maxBytes > 0 ? " bytes" : " bytes (the physical memory)"));
  }
  try {
    return std::vector<double>(static_cast<std::size_t>(elements), 0.0);
  } catch (const std::bad_alloc&) {
    throw ReadMemoryError(info.name, where, "cannot allocate " + std::to_string(bytes) + " bytes for the dense block");
  }
}

MatrixInfo ReadInfo(std::istream& in, const std::string& name) {
  return DetectFormat(in, name) == Format::Npy ? ReadNpyInfo(in, name) : ReadMatrixMarketInfo(in, name);
}

DenseBlock ReadDense(std::istream& in, const std::string& name, std::int64_t rowBegin, std::int64_t rowEnd,
                     const ReadLimits& limits) {
  return DetectFormat(in, name) == Format::Npy ? ReadNpyDense(in, name, rowBegin, rowEnd, limits)
                                         : ReadMatrixMarketDense(in, name, rowBegin, rowEnd, limits);
}

CsrBlock ReadCsr(std::istream& in, const std::string& name, std::int64_t rowBegin, std::int64_t rowEnd,
                 const ReadLimits& limits, const CsrOptions& options) {
  return ReadCsrTuned(in, name, rowBegin, rowEnd, limits, options, CsrReadTuning{});
}

std::vector<double> ReadVector(std::istream& in, const std::string& name, const ReadLimits& limits) {
  CheckVectorShape(ReadInfo(in, name));
  return ReadDense(in, name, 0, -1, limits).values;
}

MatrixInfo ReadInfo(const std::string& path) {
  std::ifstream in = Open(path);
  return ReadInfo(in, path);
}

MatrixInfo ReadCheckedInfo(const std::string& path) {
  std::ifstream in = Open(path);
  return DetectFormat(in, path) == Format::Npy ? ReadNpyCheckedInfo(in, path) : ReadMatrixMarketCheckedInfo(in, path);
}

DenseBlock ReadDense(const std::string& path, std::int64_t rowBegin, std::int64_t rowEnd, const ReadLimits& limits) {
  return ReadStamped(path, [&](std::istream& in) { return ReadDense(in, path, rowBegin, rowEnd, limits); });
}

CsrBlock ReadCsr(const std::string& path, std::int64_t rowBegin, std::int64_t rowEnd, const ReadLimits& limits,
                 const CsrOptions& options) {
  return ReadStamped(path, [&](std::istream& in) { return ReadCsr(in, path, rowBegin, rowEnd, limits, options); });
}

std::vector<std::int64_t> ReadRowCounts(const std::string& path, std::int64_t rowBegin, std::int64_t rowEnd) {
  return ReadStamped(path,
                     [&](std::istream& in) { return ReadRowCountsTuned(in, path, rowBegin, rowEnd, CsrReadTuning{}); });
}

std::vector<double> ReadVector(const std::string& path, const ReadLimits& limits) {
  return ReadStamped(path, [&](std::istream& in) { return ReadVector(in, path, limits); });
}

void CheckSquare(const MatrixInfo& info) {
  if (!info.square()) {
    throw IoError(info.name, "", "the matrix is " + std::to_string(info.rows) + " x " + std::to_string(info.cols) +
                                     "; a square matrix is needed");
  }
}

void WriteVector(const std::string& path, const double* x, std::int64_t n, const std::vector<std::string>& inputs) {
  if (n < 0) throw std::invalid_argument("writing " + path + ": negative length " + std::to_string(n));
  Write(path, x, n, 1, true, inputs);
}

void WriteMatrix(const std::string& path, const double* a, std::int64_t rows, std::int64_t cols,
                 const std::vector<std::string>& inputs) {
  Write(path, a, rows, cols, false, inputs);
}

}  // namespace gpugmres::io
