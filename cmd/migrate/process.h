// What is process-wide, owned by main and set up once at start; nothing
// else in the program installs signal handlers or changes these settings.
//
// - SIGPIPE is ignored: a closed standard output is an error value of the
//   write, not a death between two migrations.
// - SIGCHLD is back to its default: a parent may leave it ignored across
//   exec, and then the children we start could not be waited for.
// - Standard output is written line by line, so every line of a run that is
//   killed is already in the log it goes to.
// - SIGHUP, SIGINT, SIGQUIT and SIGTERM (kTerminatingSignals) remove the
//   temporary file of an atomic write in flight, then end the process with
//   the same signal. A signal that the parent left ignored stays ignored
//   (nohup). While -jobs runs its children, the handler only passes the
//   signal on to them (see dbutil::SignalForwarding); the run ends with it
//   through EndBySignal once they have ended, so a dropped SSH session
//   leaves no run migrating unseen.
// - The soft limit of open descriptors is raised to the hard one, which a
//   fleet of runs at once needs (three pipes per child).
#pragma once

#include <array>
#include <csignal>

namespace tarnix::cli {

// The signals whose default action ends the process and that a user or a
// terminal sends to stop a run.
inline constexpr std::array<int, 4> kTerminatingSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void SetUpProcess();

// Flushes the output, removes a temporary file in flight, and ends the
// process by `sig` as the default action of that signal would.
[[noreturn]] void EndBySignal(int sig);

// Flushes standard output and returns `status`, or 1 when any of the run's
// output could not be written, after one log line that says so.
int FinishOutput(int status);

}  // namespace tarnix::cli
