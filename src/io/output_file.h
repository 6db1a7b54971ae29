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
  void Commit();                       // flushes, syncs, closes and renames over the destination

  const std::string& path() const { return path_; }

 private:
  void Flush();
  [[noreturn]] void Fail(const std::string& what, int error);

  std::string path_;
  std::string temp_;
  int fd_ = -1;
  std::string buffer_;
  bool committed_ = false;
};

}  // namespace gpugmres::io
