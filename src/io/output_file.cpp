#include "io/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <vector>

#include "io/io_error.h"
#include "io/testing/output_file_testing.h"

extern char** environ;

namespace gpugmres::io {

namespace {

constexpr std::size_t kBuffer = std::size_t{1} << 16;

std::atomic<testing::WriteCall> gWriteCall{nullptr};

ssize_t WriteBytes(int fd, const void* data, std::size_t size) {
  const testing::WriteCall call = gWriteCall.load(std::memory_order_relaxed);
  return call != nullptr ? call(fd, data, size) : ::write(fd, data, size);
}

// The temporaries that exist, where a signal handler can read them: fixed arrays of paths, each
// slot free (0), being filled (1), naming a temporary file (2) or a temporary directory (3).
// Lock-free atomics only, so the handler may look at them whatever the interrupted thread was
// doing.
constexpr int kSlots = 64;
constexpr std::size_t kPathBytes = 4096;
constexpr int kFile = 2, kDirectory = 3;
char gTemps[kSlots][kPathBytes];
std::atomic<int> gSlotState[kSlots];
static_assert(std::atomic<int>::is_always_lock_free);
// A child writing into a temporary directory, ended and waited for before the directory goes.
std::atomic<pid_t> gChild{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// A slot for the temporary, or -1 when none is free (the temporary then survives a signal).
int Register(const std::string& temp, int kind = kFile) {
  if (temp.size() >= kPathBytes) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (gSlotState[i].compare_exchange_strong(expected, 1)) {
      std::memcpy(gTemps[i], temp.c_str(), temp.size() + 1);
      gSlotState[i].store(kind);
      return i;
    }
  }
  return -1;
}

void Release(int slot) {
  if (slot >= 0) gSlotState[slot].store(0);
}

// SIGINT, SIGTERM and SIGHUP held back while it lives: a temporary made and registered under it
// is either not there yet or known to the handler.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_;
};

extern "C" void RemoveTemporariesAndDie(int sig) {
  if (const pid_t child = gChild.load(); child > 0) {
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // the files first, then the directories they were in
  for (int i = 0; i < kSlots; ++i) {
    if (gSlotState[i].load() == kFile) ::unlink(gTemps[i]);
  }
  for (int i = 0; i < kSlots; ++i) {
    if (gSlotState[i].load() == kDirectory) ::rmdir(gTemps[i]);
  }
  // the default disposition, unblocked: the process ends by this signal as it would have
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, sig);
  ::sigprocmask(SIG_UNBLOCK, &mask, nullptr);
  ::raise(sig);
}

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
    if (fd_ >= 0) {
      slot_ = Register(temp_);
      break;
    }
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
  Release(slot_);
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
    const ssize_t n = WriteBytes(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

void OutputFile::Finish() {
  if (finished_) return;
  Flush();
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) Fail("cannot write", errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) Fail("cannot write", errno);
  finished_ = true;
}

void OutputFile::Commit() {
  Finish();
  if (::rename(temp_.c_str(), path_.c_str()) != 0) Fail("cannot replace the file", errno);
  committed_ = true;
  Release(slot_);
  slot_ = -1;
}

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  const SignalsHeld held;
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int error = errno;
    throw IoError(pattern, "", std::string("cannot make a temporary directory: ") + std::strerror(error));
  }
  path_ = pattern;
  slots_.push_back(Register(path_, kDirectory));
}

TemporaryDirectory::~TemporaryDirectory() {
  for (const std::string& f : files_) ::unlink(f.c_str());
  ::rmdir(path_.c_str());
  for (int slot : slots_) Release(slot);
}

std::string TemporaryDirectory::File(const std::string& name) {
  const std::string path = path_ + "/" + name;
  files_.push_back(path);
  slots_.push_back(Register(path));
  return path;
}

int TemporaryDirectory::Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child starts with the default dispositions and no signal held; it is known to the
  // handler before any signal can reach this process.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) sigaddset(&defaults, sig);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int spawned = 0;
  {
    const SignalsHeld held;
    spawned = ::posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), environ);
    if (spawned == 0) gChild.store(pid);
  }
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  gChild.store(0);
  return status;
}

void RemoveTemporariesOnSignals() {
  struct sigaction action {};
  action.sa_handler = RemoveTemporariesAndDie;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

std::string FinishStandardStreams(bool* stderrFailed) {
  std::string failed;
  // standard output: the C++ stream, stdio's buffer, then the descriptor itself
  errno = 0;
  std::cout.flush();
  bool bad = std::cout.fail();
  int error = errno;
  if (std::fflush(stdout) != 0) {
    bad = true;
    error = errno;
  }
  bad = bad || std::ferror(stdout) != 0;
  errno = 0;
  if (std::fclose(stdout) != 0) {
    if (!bad || error == 0) error = errno;
    bad = true;
  }
  if (bad) failed = std::string("standard output: ") + (error != 0 ? std::strerror(error) : "a write failed");
  // standard error: unbuffered, so a failed write has already left its mark
  std::cerr.flush();
  std::fflush(stderr);
  *stderrFailed = std::cerr.fail() || std::ferror(stderr) != 0;
  if (*stderrFailed && failed.empty()) failed = "standard error: a write failed";
  return failed;
}

namespace testing {
void SetWriteCall(WriteCall call) { gWriteCall.store(call); }
}  // namespace testing

}  // namespace gpugmres::io
