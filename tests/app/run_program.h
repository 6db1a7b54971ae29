// Runs one of the programs as a child process and collects what it wrote.
#pragma once

#include <string>
#include <vector>

namespace gpugmres::testing_support {

struct RunResult {
  int exitCode = -1;  // the exit status, or -1 when the program did not exit normally
  int signal = 0;     // the signal that ended it, when one did
  std::string out;
  std::string err;
};

// Runs program with args. unsetEnv names variables removed from its environment; setEnv holds
// "NAME=value" entries added to it.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& unsetEnv = {}, const std::vector<std::string>& setEnv = {});

// The same with standard output a pipe whose reading end is closed before the program starts, and
// SIGPIPE at its default disposition, as a shell pipeline into a reader that has ended gives it.
RunResult RunProgramIntoClosedPipe(const std::string& program, const std::vector<std::string>& args);

// Splits text into lines at '\n'; a final '\n' ends the last line rather than starting one.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace gpugmres::testing_support
