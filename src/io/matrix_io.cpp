/*
 * Reads matrices and vectors from Matrix Market or .npy, choosing the format from the stream's
 * content (DetectFormat), and writes them back out, choosing the format from the file name's
 * extension. Each reader that takes a path wraps the matching stream reader in ReadStamped, which
 * compares the file's stat before and after the read. A CSR read goes one of two ways. A
 * coordinate file goes straight to ReadCoordinate, starting after the header lines. Any other file
 * is read as a dense block and compressed by CompressDense. Writers check the size, the extension
 * and every value before an OutputFile is created, and call Commit only once the writer has
 * returned.
 */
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
#include <limits>
#include <new>
#include <stdexcept>

#include "io/line_reader.h"
#include "io/matrix_io_tuned.h"
#include "io/matrix_market.h"
#include "io/npy.h"
#include "io/output_file.h"
#include "io/reader_common.h"

namespace gpugmres::io {

namespace {

// CheckRegularFile runs first, so a FIFO is refused by stat alone, before opening it could block
// waiting for a writer. errno is cleared because an ifstream failure need not set it; a stale
// value would name the wrong reason, hence the "unknown error" fallback.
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
  // False when stat failed. operator== then never holds, so a file that cannot be looked at before
  // or after a read counts as changed.
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};

  // st_mtim and st_ctim are the POSIX timespec fields, so sub-second times are compared wherever
  // the filesystem records them.
  static FileStamp Of(const std::string& path) {
    struct stat st {};
    FileStamp s;
    if (::stat(path.c_str(), &st) != 0) return s;
    s = FileStamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return s;
  }
  // Both times and the size are compared, not only the modification time. A rewrite of the same
  // length within one timestamp tick still shows in the change time or the inode.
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
  // The stamp is taken before the file is opened, so a replacement made between the stamp and the
  // open is caught too.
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

// The place named in shape errors: "header" for .npy, otherwise the Matrix Market size line
// number.
std::string Where(const MatrixInfo& info) {
  return info.format == Format::Npy ? std::string("header") : std::to_string(info.sizeLine);
}

void CheckVectorShape(const MatrixInfo& info) {
  // A shape passes when it has one column or is 1-D. A 1-D .npy of length n has dims 1. A 5 x 3
  // Matrix Market matrix fails both tests.
  if (info.cols != 1 && info.dims != 1) {
    throw IoError(info.name, Where(info),
                  "expected a vector (n x 1, or a 1-D array), found a " + std::to_string(info.rows) + " x " +
                      std::to_string(info.cols) + " matrix");
  }
}

enum class OutputKind { Npy, MatrixMarket };

OutputKind KindOf(const std::string& path) {
  // Only the last path component is looked at, so the dot in "run.d/out" is no extension and that
  // name is refused. The extension is lowercased, so "X.NPY" is Npy. "x.npy.gz" yields ".gz" and
  // is refused.
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".npy") return OutputKind::Npy;
  if (ext == ".mtx") return OutputKind::MatrixMarket;
  throw IoError(path, "", "unknown output format; the name must end in .npy or .mtx");
}

template <class T>
void Write(const std::string& path, const T* a, std::int64_t rows, std::int64_t cols, bool vector,
           const std::vector<std::string>& inputs) {
  std::int64_t count = 0;
  // Rejects negative sizes and a rows*cols product that overflows int64, before any indexing uses
  // it. A count of 0 lets `a` be null.
  if (rows < 0 || cols < 0 || __builtin_mul_overflow(rows, cols, &count)) {
    throw std::invalid_argument("writing " + path + ": invalid size " + std::to_string(rows) + " x " + std::to_string(cols));
  }
  if (a == nullptr && count > 0) throw std::invalid_argument("writing " + path + ": no values given");
  // The extension is checked before any value is scanned and before OutputFile exists, so a bad
  // name or a bad value fails with nothing created.
  const OutputKind kind = KindOf(path);
  for (std::int64_t k = 0; k < count; ++k) {
    if (!IsFinite(a[k])) {
      // Values are column-major, so k % rows is the row and k / rows the column. With rows 3 and k
      // = 7 this gives [1, 2]. When rows is 0 the count is 0 and the loop never runs, so there is
      // no division by zero.
      const std::string index = vector ? Cat("[", std::to_string(k), "]")
                                       : Cat("[", std::to_string(k % rows), ", ", std::to_string(k / rows), "]");
      double bad = 0.0;
      std::string part;
      if constexpr (kIsComplex<T>) {
        // The real part is reported when it is not finite, otherwise the imaginary part, which
        // must then be the faulty one.
        const bool real = !std::isfinite(a[k].real());
        bad = real ? a[k].real() : a[k].imag();
        part = real ? " in its real part" : " in its imaginary part";
      } else {
        bad = a[k];
      }
      throw IoError(path, "", "element " + index + (std::isnan(bad) ? " is NaN" : " is infinite") + part +
                                  "; only finite values are written");
    }
  }
  OutputFile out(path, inputs);
  if (kind == OutputKind::Npy) {
    WriteNpy(out, a, rows, cols, vector);
  } else {
    WriteMatrixMarket(out, a, rows, cols);
  }
  // Reached only when the writer returned without throwing.
  out.Commit();
}

// colInd holds int32 values, so column index j (cast below) fits only up to this bound.
// CheckColumns refuses wider matrices before any reading.
constexpr std::int64_t kMaxColumns = std::numeric_limits<std::int32_t>::max();

// An array file or .npy into CSR: the dense block, compressed without its zeros.
template <class T>
CsrBlockOf<T> CompressDense(const DenseBlockOf<T>& dense, const CsrOptions& options) {
  CsrBlockOf<T> csr;
  csr.rowBegin = dense.rowBegin;
  csr.rows = dense.rows;
  csr.cols = dense.cols;
  csr.entriesRead = dense.entriesRead;
  csr.zerosDropped = options.dropZeros;
  // The dense values are column-major: column j starts at j * rows.
  const auto rows = static_cast<std::size_t>(dense.rows);
  const auto cols = static_cast<std::size_t>(dense.cols);
  std::vector<std::int64_t>& ptr = csr.rowPtr;
  ptr.assign(rows + 1, 0);
  // With no rows, rowPtr is {0} and there are no entries. This return also keeps the shift below,
  // which writes ptr[1], within its single-element array.
  if (rows == 0) return csr;
  for (std::size_t j = 0; j < cols; ++j) {
    const T* column = dense.values.data() + j * rows;
    // First pass: ptr[i + 1] counts the nonzeros of row i. -0.0 compares equal to zero and is
    // dropped too. For complex T a value is kept when either part is nonzero.
    for (std::size_t i = 0; i < rows; ++i) ptr[i + 1] += column[i] != T(0.0);
  }
  // Prefix sum: ptr[i] becomes the start of row i and ptr[rows] the total.
  for (std::size_t i = 0; i < rows; ++i) ptr[i + 1] += ptr[i];
  csr.colInd.resize(static_cast<std::size_t>(ptr[rows]));
  csr.values.resize(static_cast<std::size_t>(ptr[rows]));
  // Column by column, so each row's columns arrive in order; ptr[i] ends as the end of row i.
  for (std::size_t j = 0; j < cols; ++j) {
    const T* column = dense.values.data() + j * rows;
    for (std::size_t i = 0; i < rows; ++i) {
      if (column[i] == T(0.0)) continue;
      const auto at = static_cast<std::size_t>(ptr[i]++);
      csr.colInd[at] = static_cast<std::int32_t>(j);
      csr.values[at] = column[i];
    }
  }
  // Shifts the ends back into starts. For the 2 x 2 dense {{1, 0}, {2, 3}}, the counts {0, 1, 2}
  // sum to {0, 1, 3}. Placing advances them to {1, 3, 3`}`, and the shift restores {0, 1, 3}.
  for (std::size_t i = rows; i > 0; --i) ptr[i] = ptr[i - 1];
  ptr[0] = 0;
  return csr;
}

// `where` is the place named in the error: the size line number or "header".
void CheckColumns(const MatrixInfo& info, const std::string& where) {
  if (info.cols > kMaxColumns) {
    throw IoError(info.name, where,
                  std::to_string(info.cols) + " columns are beyond the " + std::to_string(kMaxColumns) +
                      " a CSR column index can number");
  }
}

template <class T>
DenseBlockOf<T> ReadDenseOf(std::istream& in, const std::string& name, std::int64_t rowBegin, std::int64_t rowEnd,
                            const ReadLimits& limits) {
  return DetectFormat(in, name) == Format::Npy ? ReadNpyDense<T>(in, name, rowBegin, rowEnd, limits)
                                               : ReadMatrixMarketDense<T>(in, name, rowBegin, rowEnd, limits);
}

template <class T>
CsrBlockOf<T> ReadCsrOf(std::istream& in, const std::string& name, std::int64_t rowBegin, std::int64_t rowEnd,
                        const ReadLimits& limits, const CsrOptions& options, const CsrReadTuning& tuning) {
  if (DetectFormat(in, name) == Format::MatrixMarket) {
    LineReader lines(in, name);
    const MmHeader h = ReadMmHeader(lines, name);
    // A complex file read as real is refused at the banner line. This happens before the row range
    // and the column count are checked.
    if (!kIsComplex<T> && h.info.complex()) RefuseComplex(h.info, "1");
    const std::int64_t end = ResolveRowEnd(h.info, rowBegin, rowEnd);
    CheckColumns(h.info, std::to_string(h.info.sizeLine));
    // LineReader reads ahead in chunks, so the stream is already past the header. offset() gives
    // the byte where the first entry line begins.
    if (h.info.coordinate) return ReadCoordinate<T>(in, h, lines.offset(), rowBegin, end, limits, options, tuning);
  } else {
    const MatrixInfo info = ReadInfo(in, name);
    if (!kIsComplex<T> && info.complex()) RefuseComplex(info, "header");
    // Its result is not kept. The dense read below receives the caller's rowBegin and rowEnd
    // unchanged.
    ResolveRowEnd(info, rowBegin, rowEnd);
    CheckColumns(info, "header");
  }
  return CompressDense(ReadDenseOf<T>(in, name, rowBegin, rowEnd, limits), options);
}

template <class T>
std::vector<T> ReadVectorOf(std::istream& in, const std::string& name, const ReadLimits& limits) {
  // Only the header is read for the shape check. The dense read then reads the file again from its
  // start, all rows.
  CheckVectorShape(ReadInfo(in, name));
  return ReadDenseOf<T>(in, name, 0, -1, limits).values;
}

}  // namespace

void CheckRegularFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes.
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

MatrixInfo ReadInfo(std::istream& in, const std::string& name) {
  // The header alone; nothing is sized by its dimensions here.
  return DetectFormat(in, name) == Format::Npy ? ReadNpyInfo(in, name) : ReadMatrixMarketInfo(in, name);
}

DenseBlock ReadDense(std::istream& in, const std::string& name, std::int64_t rowBegin, std::int64_t rowEnd,
                     const ReadLimits& limits) {
  return ReadDenseOf<double>(in, name, rowBegin, rowEnd, limits);
}

ComplexDenseBlock ReadComplexDense(std::istream& in, const std::string& name, std::int64_t rowBegin,
                                   std::int64_t rowEnd, const ReadLimits& limits) {
  return ReadDenseOf<Complex>(in, name, rowBegin, rowEnd, limits);
}

CsrBlock ReadCsr(std::istream& in, const std::string& name, std::int64_t rowBegin, std::int64_t rowEnd,
                 const ReadLimits& limits, const CsrOptions& options) {
  return ReadCsrTuned(in, name, rowBegin, rowEnd, limits, options, CsrReadTuning{});
}

CsrBlock ReadCsrTuned(std::istream& in, const std::string& name, std::int64_t rowBegin, std::int64_t rowEnd,
                      const ReadLimits& limits, const CsrOptions& options, const CsrReadTuning& tuning) {
  return ReadCsrOf<double>(in, name, rowBegin, rowEnd, limits, options, tuning);
}

ComplexCsrBlock ReadComplexCsrTuned(std::istream& in, const std::string& name, std::int64_t rowBegin,
                                    std::int64_t rowEnd, const ReadLimits& limits, const CsrOptions& options,
                                    const CsrReadTuning& tuning) {
  return ReadCsrOf<Complex>(in, name, rowBegin, rowEnd, limits, options, tuning);
}

ComplexCsrBlock ReadComplexCsr(std::istream& in, const std::string& name, std::int64_t rowBegin, std::int64_t rowEnd,
                               const ReadLimits& limits, const CsrOptions& options) {
  return ReadCsrOf<Complex>(in, name, rowBegin, rowEnd, limits, options, CsrReadTuning{});
}

std::vector<std::int64_t> ReadRowCountsTuned(std::istream& in, const std::string& name, std::int64_t rowBegin,
                                             std::int64_t rowEnd, const CsrReadTuning& tuning) {
  bool complex = false;
  if (DetectFormat(in, name) == Format::MatrixMarket) {
    LineReader lines(in, name);
    const MmHeader h = ReadMmHeader(lines, name);
    const std::int64_t end = ResolveRowEnd(h.info, rowBegin, rowEnd);
    CheckColumns(h.info, std::to_string(h.info.sizeLine));
    // A coordinate file is only counted, in one pass that keeps the counts alone.
    if (h.info.coordinate) return CountCoordinate(in, h, lines.offset(), rowBegin, end, tuning);
    complex = h.info.complex();
  } else {
    complex = ReadInfo(in, name).complex();
  }
  // The header has been consumed, and an earlier read may have left eof or fail set. The flags are
  // cleared and the stream rewound so the CSR read below starts at the banner.
  in.clear();
  in.seekg(0);
  // the nonzero values of the rows, read as their CSR reads them
  const auto countsOf = [](const auto& csr) {
    std::vector<std::int64_t> counts(static_cast<std::size_t>(csr.rows));
    for (std::size_t r = 0; r < counts.size(); ++r) counts[r] = csr.rowPtr[r + 1] - csr.rowPtr[r];
    return counts;
  };
  // A complex file goes through the complex read, so the real read's refusal of complex values
  // does not apply. Limits and options are their defaults, so zeros are dropped as CompressDense
  // always does.
  if (complex) return countsOf(ReadCsrOf<Complex>(in, name, rowBegin, rowEnd, {}, {}, tuning));
  return countsOf(ReadCsrOf<double>(in, name, rowBegin, rowEnd, {}, {}, tuning));
}

std::uint64_t CsrReadBytes(const MatrixInfo& info, std::int64_t rows) {
  if (info.format == Format::MatrixMarket && info.coordinate) return CoordinateCsrBytes(info, rows);
  // The dense block, then its CSR of at most every value: rowPtr and 4 bytes a column with each
  // value; a value takes 8 bytes, 16 when complex.
  const std::uint64_t values = Mul(NonNegative(rows), NonNegative(info.cols));
  const std::uint64_t value = info.complex() ? 16 : 8;
  return Add(Mul(values, value + value + 4), Mul(Add(NonNegative(rows), 1), 8));
}

std::uint64_t CsrReadBytes(const MatrixInfo& info, std::int64_t rows, std::int64_t entries) {
  if (!(info.format == Format::MatrixMarket && info.coordinate)) return CsrReadBytes(info, rows);
  MatrixInfo counted = info;  // the block's own entries, mirrored ones included
  // The given count already includes mirrored entries, so the copy is marked general and the count
  // is taken as it stands.
  counted.storedEntries = entries;
  counted.symmetry = "general";
  return CoordinateCsrBytes(counted, rows);
}

std::vector<double> ReadVector(std::istream& in, const std::string& name, const ReadLimits& limits) {
  return ReadVectorOf<double>(in, name, limits);
}

std::vector<Complex> ReadComplexVector(std::istream& in, const std::string& name, const ReadLimits& limits) {
  return ReadVectorOf<Complex>(in, name, limits);
}

MatrixInfo ReadInfo(const std::string& path) {
  // No ReadStamped here. The header is read once and nothing past it is relied on.
  std::ifstream in = Open(path);
  return ReadInfo(in, path);
}

MatrixInfo ReadCheckedInfo(const std::string& path) {
  std::ifstream in = Open(path);
  return DetectFormat(in, path) == Format::Npy ? ReadNpyCheckedInfo(in, path) : ReadMatrixMarketCheckedInfo(in, path);
}

DenseBlock ReadDense(const std::string& path, std::int64_t rowBegin, std::int64_t rowEnd, const ReadLimits& limits) {
  // Every path reader below goes through ReadStamped, so a file changed mid-read is an IoError
  // rather than a result mixing its versions.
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

ComplexDenseBlock ReadComplexDense(const std::string& path, std::int64_t rowBegin, std::int64_t rowEnd,
                                   const ReadLimits& limits) {
  return ReadStamped(path, [&](std::istream& in) { return ReadComplexDense(in, path, rowBegin, rowEnd, limits); });
}

ComplexCsrBlock ReadComplexCsr(const std::string& path, std::int64_t rowBegin, std::int64_t rowEnd,
                               const ReadLimits& limits, const CsrOptions& options) {
  return ReadStamped(path,
                     [&](std::istream& in) { return ReadComplexCsr(in, path, rowBegin, rowEnd, limits, options); });
}

std::vector<Complex> ReadComplexVector(const std::string& path, const ReadLimits& limits) {
  return ReadStamped(path, [&](std::istream& in) { return ReadComplexVector(in, path, limits); });
}

void CheckSquare(const MatrixInfo& info) {
  if (!info.square()) {
    throw IoError(info.name, "", "the matrix is " + std::to_string(info.rows) + " x " + std::to_string(info.cols) +
                                     "; a square matrix is needed");
  }
}

void WriteVector(const std::string& path, const double* x, std::int64_t n, const std::vector<std::string>& inputs) {
  // Checked here so a negative n is reported as a length, not as Write's "invalid size n x 1".
  // vector=true makes Write name bad elements as [k].
  if (n < 0) throw std::invalid_argument("writing " + path + ": negative length " + std::to_string(n));
  Write(path, x, n, 1, true, inputs);
}

void WriteMatrix(const std::string& path, const double* a, std::int64_t rows, std::int64_t cols,
                 const std::vector<std::string>& inputs) {
  // Negative sizes and overflow are left to Write, which names them as an invalid size.
  Write(path, a, rows, cols, false, inputs);
}

void WriteComplexVector(const std::string& path, const Complex* x, std::int64_t n, const std::vector<std::string>& inputs) {
  if (n < 0) throw std::invalid_argument("writing " + path + ": negative length " + std::to_string(n));
  Write(path, x, n, 1, true, inputs);
}

void WriteComplexMatrix(const std::string& path, const Complex* a, std::int64_t rows, std::int64_t cols,
                 const std::vector<std::string>& inputs) {
  Write(path, a, rows, cols, false, inputs);
}

}  // namespace gpugmres::io
