// Running a child process and capturing what it prints.
//
// The one place that starts programs: RunCommand uses it for external tools,
// and the test library uses it to run the built binary. The program is given
// as an argument vector and never passes through a shell. The caller's own
// environment and working directory are never changed; the child gets its
// environment as a fresh vector and its folder through the spawn actions.
#pragma once

#include <string>
#include <vector>

namespace tarnix::dbutil {

struct ChildRun {
  // 0 when the program started; else the errno of the failed start.
  int startErrno = 0;
  // The wait status of the ended child (see WIFEXITED); meaningful when the
  // program started.
  int waitStatus = 0;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

struct ChildOptions {
  // "NAME=value" entries that replace the variable NAME of the environment.
  std::vector<std::string> env;
  // When true, an entry "NAME=" removes NAME instead of setting it empty.
  bool emptyUnsets = false;
  // The child's working folder; empty keeps the caller's.
  std::string cwd;
};

// Runs argv[0] (looked up on PATH when it has no '/') with argv, standard
// input from /dev/null, both output streams captured in full, and waits for
// it to end.
ChildRun RunChild(const std::vector<std::string>& argv, const ChildOptions& options);

// The environment of the process with `options.env` applied, as
// "NAME=value" entries.
std::vector<std::string> ChildEnvironment(const ChildOptions& options);

}  // namespace tarnix::dbutil
