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

// Runs every job, at most `jobs` at once, as `program` (the binary to start,
// e.g. /proc/self/exe) with the arguments `argv0`, "-env", the job's env file,
// then `flags`. Writes each run's output whole to `out` and `err`, in the
// order of `list`. Returns, per job in the order of `list`, true iff its run
// succeeded (exit status 0); a job with a warning is not run and fails. A child that cannot start or that ends by a
// signal is reported on `err` as "Error migrating FILE: ..." and counts as
// failed.
std::vector<bool> runEnvFileJobs(const std::vector<EnvFileJob>& list, int jobs,
                                 const std::string& program, const std::string& argv0,
                                 const std::vector<std::string>& flags, std::ostream& out,
                                 std::ostream& err);

// The process environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

}  // namespace tarnix::cli
