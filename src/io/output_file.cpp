#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "io_error.h"

namespace gpugmres::io {

namespace {

constexpr std::size_t kBuffer = std::size_t{1} << 16;

// The directory part of path with its separator ("" for a bare name) and the name part.
void SplitPath(const std::string& path, std::string& dir, std::string& base) {
  const auto slash = path.rfind('/');
  dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  base = slash == std::string::npos ? path : path.substr(slash + 1);
}

void RefuseInputs(const std::string& path, const std::vector<std::string>& inputs) {
  struct stat dest {};
  if (::stat(path.c_str(), &dest) != 0) return;  // nothing there yet: it cannot be an input
  for (const auto& input : inputs) {
    struct stat in {};
    if (::stat(input.c_str(), &in) == 0 && in.st_dev == dest.st_dev && in.st_ino == dest.st_ino) {
      throw IoError(path, "", "refusing to overwrite an input file (the same file as " + input + ")");
    }
  }
}

}  // namespace

OutputFile::OutputFile(const std::string& path, const std::vector<std::string>& inputs) : path_(path) {
  std::string dir, base;
  SplitPath(path, dir, base);
  if (base.empty()) throw IoError(path, "", "the output name is a directory, not a file");
  RefuseInputs(path, inputs);
  std::random_device seed;
  std::mt19937_64 random(static_cast<std::uint64_t>(seed()) << 32 ^ seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08llx.tmp", static_cast<unsigned long long>(random() & 0xffffffffu));
    temp_ = dir + "." + base + suffix;
    // 0666 less the umask: the finished file gets the permissions a plain create would give it.
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) break;
    if (errno != EEXIST) {
      const int error = errno;
      temp_.clear();
      throw IoError(path, "", std::string("cannot create a file in its directory: ") + std::strerror(error));
    }
  }
  if (fd_ < 0) {
    temp_.clear();
    throw IoError(path, "", "cannot find a free temporary name in its directory");
  }
  buffer_.reserve(kBuffer);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void OutputFile::Fail(const std::string& what, int error) {
  throw IoError(path_, "", what + ": " + std::strerror(error));
}

void OutputFile::Write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBuffer) Flush();
  if (bytes.size() >= kBuffer) {
    buffer_.assign(bytes);
    Flush();
    return;
  }
  buffer_.append(bytes);
}

void OutputFile::Flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

void OutputFile::Commit() {
  Flush();
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) Fail("cannot write", errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) Fail("cannot write", errno);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) Fail("cannot replace the file", errno);
  committed_ = true;
}

}  // namespace gpugmres::io
