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

// A directory of scratch files under $TMPDIR (/tmp when unset), "PREFIX.XXXXXX": removed with
// the files named through File when it goes, and by the signals of RemoveTemporariesOnSignals
// (which first end a child started by Run, so that nothing is written into it afterwards). An
// IoError when it cannot be made.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string& prefix);
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  // The path of the file `name` in the directory, to be removed with it.
  std::string File(const std::string& name);
  // Runs argv[0] (looked up on PATH) with its arguments and waits for it: its wait status, or -1
  // when it could not be started. It starts with the default dispositions of every signal.
  int Run(const std::vector<std::string>& argv);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
  std::vector<int> slots_;
};

// For programs, once at start: SIGINT, SIGTERM and SIGHUP remove every OutputFile's temporary
// that still exists, then end the process by the same signal (exit status 128 + the signal, as
// without the handler); SIGXFSZ and SIGPIPE are ignored, so a write beyond the file size limit
// fails with EFBIG, and one to a pipe nobody reads any more with EPIPE, as ordinary write errors
// instead of killing the process with its temporaries in place. A program that starts another
// gives it their default dispositions back.
void RemoveTemporariesOnSignals();

// For programs, at exit: flushes std::cout, stdout and std::cerr, closes stdout, and says what
// failed ("standard output: No space left on device"), or "" when everything written to them
// reached its file. `stderrFailed` tells whether standard error itself failed (then nothing more
// can be told there).
std::string FinishStandardStreams(bool* stderrFailed);

}  // namespace gpugmres::io
