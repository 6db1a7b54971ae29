// Linked into gmres-solve-faults, gmres-solve built for tests only: GG_WRITE_FAULT="N:what" makes
// the Nth write of the outputs' bytes (counted from 1 over all outputs, in the order they are
// written) fail, or stop the program in its middle:
//   enospc   the write fails with ENOSPC, as on a full file system
//   sigterm, sigint, sighup   half the bytes are written, then the signal arrives
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io/testing/output_file_testing.h"

namespace {

int gTarget = 0;
int gSignal = 0;  // 0: fail with ENOSPC
int gCount = 0;

ssize_t FaultyWrite(int fd, const void* data, std::size_t size) {
  if (++gCount != gTarget) return ::write(fd, data, size);
  if (gSignal == 0) {
    errno = ENOSPC;
    return -1;
  }
  if (::write(fd, data, size / 2) < 0) return -1;
  ::raise(gSignal);
  errno = EINTR;
  return -1;
}

const bool kInstalled = [] {
  const char* fault = std::getenv("GG_WRITE_FAULT");
  if (fault == nullptr) return false;
  const std::string text = fault;
  const std::size_t colon = text.find(':');
  gTarget = std::atoi(text.substr(0, colon).c_str());
  const std::string what = colon == std::string::npos ? "enospc" : text.substr(colon + 1);
  gSignal = what == "sigterm" ? SIGTERM : what == "sigint" ? SIGINT : what == "sighup" ? SIGHUP : 0;
  gpugmres::io::testing::SetWriteCall(&FaultyWrite);
  return true;
}();

}  // namespace
