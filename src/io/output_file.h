// A file written under a temporary name beside its destination and renamed into place only when
// complete, so a reader never sees it half written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gpugmres::io {

class OutputFile {
 public:
  // Creates the temporary (".NAME.XXXXXXXX.tmp" in the destination's directory). An IoError when
  // `path` is the same file (device and inode) as one of `inputs`, or the temporary cannot be made.
  OutputFile(const std::string& path, const std::vector<std::string>& inputs);
  ~OutputFile();  // removes the temporary unless Commit succeeded
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(std::string_view bytes);  // buffered; an IoError when the file system refuses
  // Flushes, syncs and closes the temporary: after it only the rename is left, so that several
  // outputs can all be finished before any of them replaces its destination.
  void Finish();
  void Commit();  // Finish (when not done yet), then renames over the destination

  const std::string& path() const { return path_; }

 private:
  void Flush();
  [[noreturn]] void Fail(const std::string& what, int error);

  std::string path_;
  std::string temp_;
  int fd_ = -1;
  int slot_ = -1;  // the temporary's entry in the registry the signal handler empties
  std::string buffer_;
  bool finished_ = false;
  bool committed_ = false;
};

// For programs, once at start: SIGINT, SIGTERM and SIGHUP remove every OutputFile's temporary
// that still exists, then end the process by the same signal (exit status 128 + the signal, as
// without the handler); SIGXFSZ is ignored, so a write beyond the file size limit fails with
// EFBIG as an ordinary write error instead of killing the process with its temporaries in place.
void RemoveTemporariesOnSignals();

// For programs, at exit: flushes std::cout, stdout and std::cerr, closes stdout, and says what
// failed ("standard output: No space left on device"), or "" when everything written to them
// reached its file. `stderrFailed` tells whether standard error itself failed (then nothing more
// can be told there).
std::string FinishStandardStreams(bool* stderrFailed);

}  // namespace gpugmres::io
