// Writing: bit-for-bit round trips through both formats, the text and bytes written, and the
// guarantees of the writer (temporary and rename, inputs never overwritten, nothing left behind).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "io_test_support.h"
#include "io/matrix_io.h"

namespace gpugmres::io::test {
namespace {

// Values whose decimal text is easy to get wrong: signed zeros, subnormals, thirds, extremes,
// integers beyond 2^53.
const std::vector<double> kHard = {
    0.0, -0.0, 1.0 / 3, -2.0 / 3, 4.9406564584124654e-324, -2.2250738585072009e-308,
    std::numeric_limits<double>::min(), std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
    1e300, 0.1, 3.141592653589793, 123456789012345678.0, -1.2345e-310, 1e-5};

// Upper-case extensions are written and read as well. Writing zero values with a null pointer is
// allowed and gives an empty vector.
TEST(RoundTrip, VectorsReadBackBitForBit) {
  TempDir dir;
  for (const char* name : {"x.npy", "x.mtx", "X.MTX", "y.NPY"}) {
    SCOPED_TRACE(name);
    WriteVector(dir / name, kHard.data(), static_cast<std::int64_t>(kHard.size()));
    EXPECT_TRUE(SameBits(ReadVector(dir / name), kHard));
    WriteVector(dir / name, nullptr, 0);
    EXPECT_TRUE(ReadVector(dir / name).empty());
  }
  // This reads the header left by the last, empty write: still one-dimensional <f8.
  const MatrixInfo npy = ReadInfo(dir / "x.npy");
  EXPECT_EQ(npy.dims, 1);
  EXPECT_EQ(npy.dtype, "<f8");
  // A vector goes to Matrix Market as a dense real general array of n rows and one column.
  WriteVector(dir / "x.mtx", kHard.data(), 3);
  const MatrixInfo mm = ReadInfo(dir / "x.mtx");
  EXPECT_FALSE(mm.coordinate);
  EXPECT_EQ(mm.field, "real");
  EXPECT_EQ(mm.symmetry, "general");
  EXPECT_EQ(mm.rows, 3);
  EXPECT_EQ(mm.cols, 1);
}

TEST(RoundTrip, MatricesReadBackBitForBitWholeAndByRows) {
  TempDir dir;
  const std::int64_t rows = 5, cols = 3;  // kHard's first 15 values, column-major
  const std::vector<double> a(kHard.begin(), kHard.begin() + rows * cols);
  for (const char* name : {"a.npy", "a.mtx"}) {
    SCOPED_TRACE(name);
    // WriteMatrix takes column-major data. The .npy is written with fortran_order True, so reading
    // it back needs no reordering.
    WriteMatrix(dir / name, a.data(), rows, cols);
    const DenseBlock full = ReadDense(dir / name);
    EXPECT_EQ(full.rows, rows);
    EXPECT_EQ(full.cols, cols);
    EXPECT_TRUE(SameBits(full.values, a));
    const DenseBlock middle = ReadDense(dir / name, 1, 4);
    std::vector<double> slice;
    for (std::int64_t j = 0; j < cols; ++j) {
      for (std::int64_t i = 1; i < 4; ++i) slice.push_back(a[static_cast<std::size_t>(i + j * rows)]);
    }
    EXPECT_TRUE(SameBits(middle.values, slice));
  }
  EXPECT_TRUE(ReadInfo(dir / "a.npy").fortranOrder);
}

TEST(RoundTrip, MatrixMarketTextHasSeventeenSignificantDigits) {
  TempDir dir;
  const std::vector<double> x = {1.0 / 3, -0.0, 4.9406564584124654e-324, 1e300, 2.0};
  WriteVector(dir / "x.mtx", x.data(), static_cast<std::int64_t>(x.size()));
  std::string expected = "%%MatrixMarket matrix array real general\n5 1\n";
  for (double v : x) {
    char text[40];
    // %.17g gives enough digits for every double to read back exactly, and the written file must
    // match this text byte for byte.
    std::snprintf(text, sizeof text, "%.17g\n", v);
    expected += text;
  }
  EXPECT_EQ(ReadBytes(dir / "x.mtx"), expected);
}

TEST(RoundTrip, NpyHeaderIsNumpysVersionOneLayout) {
  TempDir dir;
  const std::vector<double> x = {1, 2, 3};
  WriteVector(dir / "x.npy", x.data(), 3);
  std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }";
  // The dictionary is padded so that the 10-byte prefix, the dictionary and the newline total 128
  // bytes, matching the prefix's length field 0x76 = 118.
  header.append(127 - 10 - header.size(), ' ');
  header += '\n';
  EXPECT_EQ(ReadBytes(dir / "x.npy"), std::string("\x93NUMPY\x01\x00\x76\x00", 10) + header + Data("<f8", x));
  // A matrix keeps its two-dimensional shape and Fortran order even when it has a single row.
  WriteMatrix(dir / "a.npy", x.data(), 1, 3);
  EXPECT_NE(ReadBytes(dir / "a.npy").find("{'descr': '<f8', 'fortran_order': True, 'shape': (1, 3), }"),
            std::string::npos);
}

TEST(Writer, ReplacesTheDestinationWithPlainPermissionsAndNoTemporary) {
  TempDir dir;
  WriteBytes(dir / "x.npy", "old content");
  // With umask 022 a newly created file should come out as 0644. The old mask is restored right
  // after the writes.
  const mode_t old = ::umask(022);
  const std::vector<double> x = {4, 5};
  WriteVector(dir / "x.npy", x.data(), 2);
  WriteVector(dir / "new.mtx", x.data(), 2);
  ::umask(old);
  EXPECT_TRUE(SameBits(ReadVector(dir / "x.npy"), x));
  // Only the two destinations remain, so no temporary file is left in the directory.
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"new.mtx", "x.npy"}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.mtx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Writer, RefusesWhatItCannotWriteAndChangesNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> x;
    const char* fragment;
  };
  // The cases are a bad extension, a non-finite value (with its index in the message), and a
  // destination directory that does not exist.
  const std::vector<Case> cases = {
      {"x.txt", {1}, "must end in .npy or .mtx"},
      {"x", {1}, "must end in .npy or .mtx"},
      {"keep.mtx", {1, nan}, "element [1] is NaN"},
      {"keep.npy", {-inf}, "element [0] is infinite"},
      {"missing/x.npy", {1}, "cannot create a file in its directory"},
  };
  TempDir dir;
  WriteBytes(dir / "keep.mtx", "kept");
  WriteBytes(dir / "keep.npy", "kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      WriteVector(dir / c.name, c.x.data(), static_cast<std::int64_t>(c.x.size()));
      FAIL() << "written";
    } catch (const IoError& e) {
      EXPECT_EQ(e.file(), dir / c.name);
      EXPECT_NE(e.problem().find(c.fragment), std::string::npos) << e.what();
    }
    // After each refusal the directory holds only the two original files, unchanged.
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"keep.mtx", "keep.npy"}));
    EXPECT_EQ(ReadBytes(dir / "keep.mtx"), "kept");
    EXPECT_EQ(ReadBytes(dir / "keep.npy"), "kept");
  }
}

TEST(Writer, PreconditionsAreInvalidArguments) {
  TempDir dir;
  const double x = 1;
  // A negative length, null data with a nonzero length, and a negative column count are caller
  // errors, and no file is created for any of them.
  EXPECT_THROW(WriteVector(dir / "x.npy", &x, -1), std::invalid_argument);
  EXPECT_THROW(WriteVector(dir / "x.npy", nullptr, 1), std::invalid_argument);
  EXPECT_THROW(WriteMatrix(dir / "x.mtx", &x, 1, -1), std::invalid_argument);
  EXPECT_TRUE(dir.Names().empty());
}

TEST(Writer, RefusesToOverwriteAnInputUnderAnyName) {
  TempDir dir;
  const std::string input = dir / "a.mtx";
  const std::string content = "%%MatrixMarket matrix array real general\n1 1\n7\n";
  WriteBytes(input, content);
  std::filesystem::create_symlink(input, dir / "link.mtx");
  std::filesystem::create_hard_link(input, dir / "hard.mtx");
  const std::vector<double> x = {1, 2};
  // The same input is reached through its own path, a symbolic link, a hard link and a path with
  // "./" in it. Each is refused, so inputs are compared as files, not as spelled paths.
  for (const std::string& dest : {input, dir / "link.mtx", dir / "hard.mtx", dir.path() + "/./a.mtx"}) {
    SCOPED_TRACE(dest);
    try {
      WriteVector(dest, x.data(), 2, {dir / "other.npy", input});
      FAIL() << "an input was overwritten";
    } catch (const IoError& e) {
      EXPECT_EQ(e.file(), dest);
      EXPECT_NE(e.problem().find("refusing to overwrite an input"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadBytes(input), content);
  }
  // Another file, or inputs that do not exist, are no reason to refuse.
  WriteVector(dir / "b.mtx", x.data(), 2, {input, dir / "absent.npy"});
  EXPECT_TRUE(SameBits(ReadVector(dir / "b.mtx"), x));
}

TEST(Writer, FailedRenameRemovesTheTemporary) {
  TempDir dir;
  // A non-empty directory sits where the file should go, so the final rename cannot replace it.
  std::filesystem::create_directory(dir / "out.npy");
  WriteBytes(dir / "out.npy/inside", "x");
  const std::vector<double> x = {1};
  try {
    WriteVector(dir / "out.npy", x.data(), 1);
    FAIL() << "replaced a directory";
  } catch (const IoError& e) {
    EXPECT_NE(e.problem().find("cannot replace the file"), std::string::npos) << e.what();
  }
  // The failed replace leaves no temporary beside the directory.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.npy"});
}

TEST(Writer, FailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
  TempDir dir;
  const std::vector<double> old = {1, 2, 3};
  WriteVector(dir / "x.mtx", old.data(), 3);
  const std::string before = ReadBytes(dir / "x.mtx");
  // The file system refuses to grow a file beyond 4 KiB (EFBIG instead of SIGXFSZ).
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Each 1/3 line is "0.33333333333333331" plus a newline, 20 bytes, so 100000 of them need about
  // 2 MB against a 4096-byte cap.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::vector<double> big(100000, 1.0 / 3);
  std::string problem;
  try {
    WriteVector(dir / "x.mtx", big.data(), static_cast<std::int64_t>(big.size()));
  } catch (const IoError& e) {
    problem = e.problem();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_NE(problem.find("cannot write"), std::string::npos) << problem;
  // The old file is untouched and the partly written temporary is gone.
  EXPECT_EQ(ReadBytes(dir / "x.mtx"), before);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"x.mtx"});
}

}  // namespace
}  // namespace gpugmres::io::test
