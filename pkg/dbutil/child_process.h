// Running child programs: the one place that starts them.
//
// pg_dump (through RunCommand), the runs that -jobs starts and the programs
// the tests run all start here. The program is given as an argument vector
// and never passes through a shell. The caller's own environment and working
// directory are never changed; the child gets its environment as a fresh
// vector and its folder through the spawn actions, standard input from
// /dev/null, SIGPIPE at its default action and no descriptor of ours beyond
// its standard streams (and the result pipe, when asked for).
//
// A run can have a time limit, after which the child (its process group,
// when it has one of its own) is ended, and a process group of its own,
// which lets a parent pass a signal on to the child and everything the child
// started. How a run ended becomes an error value with RunError: a fixed kind
// for Is() (not found, exit status, signal, time limit) and a CommandError
// with the numbers for As().
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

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
  // ChildOptions::timeLimit when the child ran past it and was ended; zero
  // otherwise.
  std::chrono::milliseconds timedOutAfter{0};
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  // With ChildOptions::interleaved, both streams in the order they arrived
  // (out and err stay empty then).
  std::vector<ChildOutput> interleaved;
  // With ChildOptions::resultPipe, everything written to descriptor 3.
  std::string result;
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
  // Zero: no limit. Otherwise the child gets SIGTERM once it has run this
  // long, and SIGKILL a few seconds later if it is still there.
  std::chrono::milliseconds timeLimit{0};
  // Starts the child as the leader of a process group of its own: signals
  // from the terminal reach only the caller, and what is sent to the child
  // (a time limit, a passed-on signal) reaches everything it started.
  bool newProcessGroup = false;
  // The child must not outlive a signal that ends the caller: while it
  // runs, EndChildrenWithCaller sends it SIGTERM (pg_dump, which would
  // otherwise go on holding its connection after the run is gone).
  bool endWithCaller = false;
  // While a SignalForwarding lives, ForwardSignalToChildren sends its signal
  // to this child (its group, with newProcessGroup).
  bool forwardSignals = false;
  // Gives the child a pipe of its own as descriptor 3, for a result that
  // must not mix with what it prints; it arrives in ChildRun::result.
  bool resultPipe = false;
  // A descriptor of ours that the child gets as kChildPassedFd, such as a
  // memory file holding a secret that must never be on disk; -1: none.
  int passedFd = -1;
};

// The descriptor that ChildOptions::resultPipe gives the child.
inline constexpr int kChildResultFd = 3;
// The descriptor that ChildOptions::passedFd gives the child.
inline constexpr int kChildPassedFd = 4;

// Runs argv[0] (looked up on PATH when it has no '/') with argv as
// `options` say, captures its output in full and waits for it to end.
ChildRun RunChild(const std::vector<std::string>& argv, const ChildOptions& options);

// The environment of the process (or options.environment) with
// `options.env` applied, as "NAME=value" entries.
std::vector<std::string> ChildEnvironment(const ChildOptions& options);

// The kinds of a failed run, for Is().
extern const base::Error ErrCommandNotFound;  // no such program, or not on PATH
extern const base::Error ErrCommandFailed;    // could not start, be waited for, or exited non-zero
extern const base::Error ErrCommandSignaled;  // ended by a signal
extern const base::Error ErrCommandTimedOut;  // ran past its time limit and was ended

// How a failed run ended, found with As<CommandError>().
class CommandError final : public base::ErrorNode {
 public:
  CommandError(std::string text, int exitStatus, int signal)
      : text_(std::move(text)), exitStatus_(exitStatus), signal_(signal) {}
  std::string Message() const override { return text_; }
  // The exit status, or -1 when the child did not exit by itself.
  int ExitStatus() const { return exitStatus_; }
  // The signal that ended the child, or 0.
  int Signal() const { return signal_; }

 private:
  std::string text_;
  int exitStatus_;
  int signal_;
};

// Empty iff `run` of program `name` started, was waited for and exited with
// status 0 within its time limit. Otherwise an error marked with its kind and
// holding a CommandError, whose text is `complaint` when that is not empty,
// else the runner's own description: `exec: "NAME": executable file not
// found in $PATH`, `exec: "NAME": REASON`, `exit status 3`, `signal: killed`,
// `timed out after 30s`.
base::Error RunError(std::string_view name, const ChildRun& run, std::string_view complaint = {});

// Passing a terminating signal (SIGHUP, SIGINT, SIGQUIT, SIGTERM) on to
// children. While an object of this class lives, ForwardSignalToChildren
// sends the signal it is given to every running child that was started with
// ChildOptions::forwardSignals, also to one that starts after the signal
// came. At most kMaxForwardedChildren such
// children run at once; one more runs without forwarding. One object at a
// time.
class SignalForwarding {
 public:
  SignalForwarding();
  ~SignalForwarding();
  SignalForwarding(const SignalForwarding&) = delete;
  SignalForwarding& operator=(const SignalForwarding&) = delete;
};

inline constexpr size_t kMaxForwardedChildren = 1024;

// Async-signal-safe, for a signal handler. Returns false when no
// SignalForwarding lives. Otherwise records `sig` (see ForwardedSignal),
// sends it to every registered child and returns true.
bool ForwardSignalToChildren(int sig) noexcept;

// Async-signal-safe, for a signal handler that is about to end the
// process: sends SIGTERM to every running child started with
// ChildOptions::endWithCaller.
void EndChildrenWithCaller() noexcept;

// The last signal that ForwardSignalToChildren recorded while the current
// or last SignalForwarding lived; 0 when none.
int ForwardedSignal() noexcept;

}  // namespace tarnix::dbutil
