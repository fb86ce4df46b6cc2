// Running the env files of one invocation several at a time (-jobs N).
//
// Each env file's run happens in a child process of this binary, started as
// "migrate -env FILE" with the run's flags and with exactly the environment
// that a run one after another would have seen: the process's environment
// after the env files before it were read and exported. So every run, the
// pg_dump it starts included, sees its own settings without any shared state
// between runs. The children's standard output and standard error are kept
// in the order they arrived and written out whole, one run after another in
// env-file order, once each run and the runs before it have finished.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::cli {

// One env file of the list and what its run needs.
struct EnvFileJob {
  std::string envFile;
  // The child's whole environment ("NAME=value").
  std::vector<std::string> environment;
  // Set when the env file could not be read: this log line is written in the
  // run's place and nothing is started.
  std::string warning;
};

// What a run started for one job ended with.
struct JobResult {
  // The child's exit status; -1 when it was not started, could not start or
  // ended by a signal.
  int exitStatus = -1;
  // The summary text the run reported ("applied 7", "FAILED: ..."), without
  // the env file's name; empty when it reported none.
  std::string outcome;
  // Why the run has no outcome: it could not start, ended by a signal, or
  // exited without reporting one. Empty when `outcome` is set.
  std::string failure;
};

// Starts a run's last line on standard error, which carries its summary text
// to the parent instead of the terminal.
inline constexpr std::string_view kOutcomeMarker = "\x1etarnix-outcome: ";

// Runs every job, at most `jobs` at once, as `program` (the binary to start,
// e.g. /proc/self/exe) with the arguments `argv0`, "-env", the job's env file,
// then `flags`. Writes each run's output whole to `out` and `err`, in the
// order of `list`, but for a last line of standard error that starts with
// kOutcomeMarker: that line becomes the job's outcome. Returns one result
// per job in the order of `list`; a job with a warning is not run. A child
// that cannot start or that ends by a signal is reported on `err` as "Error
// migrating FILE: ...".
std::vector<JobResult> runEnvFileJobs(const std::vector<EnvFileJob>& list, int jobs,
                                      const std::string& program, const std::string& argv0,
                                      const std::vector<std::string>& flags, std::ostream& out,
                                      std::ostream& err);

// The process environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

}  // namespace tarnix::cli
