// Running a child process and capturing what it prints.
//
// The one place that starts programs: RunCommand uses it for external tools,
// and the test library uses it to run the built binary. The program is given
// as an argument vector and never passes through a shell. The caller's own
// environment and working directory are never changed; the child gets its
// environment as a fresh vector and its folder through the spawn actions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnix::dbutil {

// A piece of what the child wrote: to standard output (stream 1) or to
// standard error (stream 2).
struct ChildOutput {
  int stream = 1;
  std::string bytes;
};

struct ChildRun {
  // 0 when the program started; else the errno of the failed start.
  int startErrno = 0;
  // The wait status of the ended child (see WIFEXITED); meaningful when the
  // program started.
  int waitStatus = 0;
  // 0 when the child was waited for; else the errno of the failed wait
  // (ECHILD when SIGCHLD is ignored), and waitStatus means nothing.
  int waitErrno = 0;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  // With ChildOptions::interleaved, both streams in the order they arrived
  // (out and err stay empty then).
  std::vector<ChildOutput> interleaved;
};

struct ChildOptions {
  // The file to run; empty runs argv[0].
  std::string program;
  // The child's whole environment ("NAME=value" entries) instead of the
  // process's; `env` still applies on top.
  std::optional<std::vector<std::string>> environment;
  // "NAME=value" entries that replace the variable NAME of the environment.
  std::vector<std::string> env;
  // Keep both streams in one list in the order they arrived, so they can be
  // replayed as a terminal would have shown them.
  bool interleaved = false;
  // When true, an entry "NAME=" removes NAME instead of setting it empty.
  bool emptyUnsets = false;
  // The child's working folder; empty keeps the caller's.
  std::string cwd;
};

// Runs argv[0] (looked up on PATH when it has no '/') with argv, standard
// input from /dev/null, SIGPIPE at its default action, both output streams
// captured in full, and waits for it to end.
ChildRun RunChild(const std::vector<std::string>& argv, const ChildOptions& options);

// The environment of the process with `options.env` applied, as
// "NAME=value" entries.
std::vector<std::string> ChildEnvironment(const ChildOptions& options);

}  // namespace tarnix::dbutil
