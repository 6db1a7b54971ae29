// gmres-solve's command line, checked: its options and every output's path, before anything is read.
#include "solve/solve_parts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "linalg/preconditioners/registry.h"
#include "device/device.h"
#include "io/matrix_io.h"

namespace gpugmres::solve::detail {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The shortest text that reads back as the same double, for echoing a number in a message.
std::string NumberText(double v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (access(((dir.empty() ? "." : dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && Lower(s.substr(s.size() - tail.size())) == tail;
}

namespace {

// The directory part of a path ("." for a bare name) and its last name.
void SplitPath(const std::string& path, std::string& dir, std::string& base) {
  const std::size_t slash = path.find_last_of('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Which file a name stands for: an existing file's device and inode (through symbolic links, so
// a link and its target, or two hard links, are one file); for a name not there yet, its
// directory's device and inode and the last name.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const std::string& path) {
  FileIdentity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
  }
  std::string dir;
  SplitPath(path, dir, id.name);
  if (::stat(dir.c_str(), &st) == 0) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  } else {
    id.name = path;  // no directory: the name as given is all there is to compare
  }
  return id;
}

}  // namespace

// The output can be written where it is named: its directory exists and may be written in, and
// it is not something other than a regular file. Checked before the solve, so a long solve never
// ends in an output that cannot be written.
void CheckOutputPath(const std::string& path, const char* what) {
  std::string dir, base;
  SplitPath(path, dir, base);
  const std::string named = std::string(what) + " " + path;
  if (base.empty()) throw Failure(kBadInput, named + ": the name ends in '/': it names a directory, not a file");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw Failure(kBadInput, named + ": the directory " + dir + " does not exist");
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    throw Failure(kBadInput, named + ": cannot write in the directory " + dir + ": " + std::strerror(errno));
  }
  struct stat out {};
  if (::stat(path.c_str(), &out) == 0) {
    if (S_ISDIR(out.st_mode)) throw Failure(kBadInput, named + " is a directory");
    if (!S_ISREG(out.st_mode)) throw Failure(kBadInput, named + " exists and is not a regular file");
  }
}

Prepared PrepareCommandLine(const Options& o) {
  if (o.a.empty()) throw Failure(kBadInput, "no matrix file given");
  Prepared p;
  if (o.storage != "auto" && o.storage != "dense" && o.storage != "sparse") {
    throw Failure(kBadInput, "--storage: unknown \"" + o.storage + "\" (expected auto, dense or sparse)");
  }
  p.storage = o.storage;
  if (o.precond != "auto" && FindPreconditioner(o.precond) == nullptr) {
    throw Failure(kBadInput, "--precond: unknown \"" + o.precond + "\" (expected " +
                                 PreconditionerNames(true, true) + ")");
  }
  if (o.iluSweeps < 0) throw Failure(kBadInput, "--ilu-sweeps must be 0 (exact triangular solves) or more");
  try {
    AmgOptions amg = o.amg;
    amg.smoother = ParseAmgSmoother(o.amgSmoother);
    CheckAmgOptions(amg);
  } catch (const std::invalid_argument& e) {
    throw Failure(kBadInput, std::string("--amg-*: ") + e.what());
  }
  if (o.balance != "rows" && o.balance != "nonzeros") {
    throw Failure(kBadInput, "--balance: unknown \"" + o.balance + "\" (expected rows or nonzeros)");
  }
  p.settings = o.settings;
  if (!(std::isfinite(o.settings.tolerance) && o.settings.tolerance > 0)) {
    throw Failure(kBadInput, "--tol " + NumberText(o.settings.tolerance) +
                                 ": the tolerance must be finite and greater than 0");
  }
  try {
    p.device = ParseDeviceChoice(o.device);
  } catch (const std::invalid_argument& e) {
    throw Failure(kBadInput, e.what());
  }
  if (o.threads < 0) throw Failure(kBadInput, "--threads must be 0 (OpenBLAS's choice) or more");
  p.inputs = {o.a};
  if (!o.b.empty()) p.inputs.push_back(o.b);
  if (!o.x0.empty()) p.inputs.push_back(o.x0);
  if (!o.out.empty() && !EndsWith(o.out, ".npy") && !EndsWith(o.out, ".mtx")) {
    throw Failure(kBadInput, "-o " + o.out + ": the name must end in .npy or .mtx");
  }
  // A FIFO or a device would block the read or never end: every input is a regular file, seen
  // before any of them is read.
  for (const std::string& in : p.inputs) io::CheckRegularFile(in);
  return p;
}

void CheckOutputs(const Options& o, const Prepared&) {
  struct Named {
    const char* option;
    const std::string& path;
  };
  std::vector<Named> outputs;
  for (const Named& n : {Named{"-o", o.out}, Named{"--report", o.report}, Named{"--history", o.history},
                         Named{"--plot", o.plot}}) {
    if (!n.path.empty() && !(n.path == "-" && std::string(n.option) == "--report")) outputs.push_back(n);
  }
  for (const Named& n : outputs) CheckOutputPath(n.path, n.option);
  // Every output its own file, and none an input: compared as files, not as names.
  const Named inputs[] = {{"the matrix file", o.a}, {"the -b file", o.b}, {"the --x0 file", o.x0}};
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const FileIdentity id = IdentityOf(outputs[i].path);
    for (const Named& in : inputs) {
      if (!in.path.empty() && IdentityOf(in.path) == id) {
        throw Failure(kBadInput, std::string(outputs[i].option) + " " + outputs[i].path + " is the input file " +
                                     in.path + " (" + in.option + "): an output never replaces an input");
      }
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (IdentityOf(outputs[j].path) == id) {
        throw Failure(kBadInput, std::string(outputs[j].option) + " " + outputs[j].path + " and " +
                                     outputs[i].option + " " + outputs[i].path +
                                     " are the same file: each output needs a file of its own");
      }
    }
  }
  if (!o.plot.empty() && !OnPath("gnuplot")) {
    throw Failure(kBadInput, "--plot needs gnuplot (apt-get install gnuplot-nox)");
  }
}

}  // namespace gpugmres::solve::detail
