/*
 * Starts a program with posix_spawn and returns its exit status together with everything it wrote.
 * Standard input comes from /dev/null, and standard error goes to a file in a fresh directory
 * under /tmp. Standard output goes either to a second file there or to a pipe whose reading end is
 * already closed. The child's environment is this process's environment, minus the named variables
 * and any that setEnv redefines, with setEnv appended. After the child ends, the files are read
 * back and deleted along with the directory.
 */
#include "run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace gpugmres::testing_support {

namespace {

// A file that was never created reads as an empty string; in closed-pipe mode that makes `out`
// empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& unsetEnv, const std::vector<std::string>& setEnv, bool closedPipe) {
  // mkdtemp overwrites the XXXXXX in place, so the array itself then holds the directory's name.
  char dirTemplate[] = "/tmp/gg-app-test-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string dir = dirTemplate;
  const std::string outPath = dir + "/out", errPath = dir + "/err";

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name is the text before the first '='; an entry without one counts as a name in full.
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const std::string& u : unsetEnv) drop = drop || u == name;
    // An existing variable that setEnv redefines is dropped, so the appended entry is its only
    // value: for example, LC_ALL=de_DE.UTF-8 replaces any inherited LC_ALL.
    for (const std::string& s : setEnv) drop = drop || s.substr(0, s.find('=')) == name;
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), setEnv.begin(), setEnv.end());

  // argv[0] is the program path; the pointers stay valid because args and program outlive the
  // spawn.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int pipeEnds[2] = {-1, -1};
  if (closedPipe) {
    // O_CLOEXEC keeps the pipe's own ends out of the child; the dup2 onto standard output gives a
    // descriptor without that flag.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    close(pipeEnds[0]);  // no reader: a write fails with EPIPE, after SIGPIPE
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // Resets SIGPIPE to its default in the child even if the test process ignores it.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // After the spawn, only the child holds the writing end.
  if (closedPipe) close(pipeEnds[1]);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));

  int status = 0;
  waitpid(pid, &status, 0);
  RunResult r;
  // A child ended by a signal gives exitCode -1 and the signal number.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  // Both files are removed first, since rmdir removes only an empty directory.
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  rmdir(dir.c_str());
  return r;
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& unsetEnv, const std::vector<std::string>& setEnv) {
  return Run(program, args, unsetEnv, setEnv, false);
}

RunResult RunProgramIntoClosedPipe(const std::string& program, const std::vector<std::string>& args) {
  return Run(program, args, {}, {}, true);
}

// For example, "a\n\nb\n" gives "a", "", "b", and empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace gpugmres::testing_support
