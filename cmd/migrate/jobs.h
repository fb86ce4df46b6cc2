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
//
// Each child runs in a process group of its own and hands its summary text
// back on a pipe of its own (descriptor 3, named by TARNIX_JOB_RESULT_FD),
// apart from everything it prints. SIGHUP, SIGINT, SIGQUIT or SIGTERM sent
// to the parent alone (a dropped SSH session, a CI timeout, `kill PID`) is
// passed on to every running child (and what it started, pg_dump included);
// no further run is started, the parent waits for the children, prints what
// they printed, and then ends by that signal.
//
// Each running child holds three of the parent's descriptors, so the runs at
// once are capped by the open-file limit (said once, on standard error). A
// run that could not be started for want of descriptors or processes is
// tried again once another run has ended: it is never reported as a failed
// migration of its env file without another try.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/migrate/run.h"

namespace tarnix::cli {

// One run of the list (an env file, or one tenant schema of an env file's
// database) and what it needs.
struct EnvFileJob {
  // The env file the child reads (with noEnvFile, a name for it).
  std::string envFile;
  // The child's whole environment ("NAME=value").
  std::vector<std::string> environment;
  // Set when the env file could not be read: this log line is written in the
  // run's place and nothing is started.
  std::string warning;
  // With the warning: what is written to standard output in the run's place
  // (the JSON object of a run that prints JSON), or nothing.
  std::string output;
  // The database the run is for, with its passwords masked, as far as the
  // parent knows it; for the JSON object of a run that ended unreported.
  std::string database;
  // How the parent's own lines name the run ("FILE", "FILE (schema S)");
  // empty: the env file. Shown escaped.
  std::string label;
  // "NAME=value" entries set on top of `environment` (the tenant schema).
  std::vector<std::string> extraEnv;
  // The tenant schema of the run, named in its JSON error object; or empty.
  std::string schema;
  // The child is given no -env: it runs on the environment alone.
  bool noEnvFile = false;

  // The label, else the env file.
  const std::string& Label() const { return label.empty() ? envFile : label; }
};

// How runEnvFileJobs runs the jobs.
struct JobsOptions {
  // At most this many at once (and at most dbutil::kMaxForwardedChildren,
  // and what the open-file limit allows).
  int jobs = 1;
  // The binary to start (e.g. /proc/self/exe), the argv[0] it gets, and the
  // flags after "-env FILE".
  std::string program;
  std::string argv0;
  std::vector<std::string> flags;
  // The runs print one JSON object each: a run that ended without printing
  // one gets an error object in its place.
  bool json = false;
  // The first `canary` runs of the list go first, before any other starts;
  // when one of them fails, no other starts.
  int canary = 0;
  // Above zero: once this many runs have failed, no further run starts.
  int maxFailures = 0;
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
  // The deferred schema files the run reported it would have written.
  SchemaFiles dumpsDue;
  // When the run ended among the runs of the list: 1 for the first to end;
  // 0 when it was not started.
  size_t endedAs = 0;
};

// The variable that tells a run started by -jobs where its result pipe is.
inline constexpr char kResultFdVariable[] = "TARNIX_JOB_RESULT_FD";
// The variable that names the -jobs parent of a run, by its process id.
inline constexpr char kParentVariable[] = "TARNIX_JOB_PARENT";

// In a run that -jobs started, asks for SIGTERM when the parent ends without
// passing a signal on (killed with SIGKILL, say, by the OOM killer), and
// ends at once by it when the parent is gone already; the run's transaction
// rolls back as on any SIGTERM. Does nothing in any other run. main calls it
// once, after SetUpProcess.
void EndWithParent();

// Runs every job as `options` say, with the arguments argv0, "-env", the
// job's env file, then the flags. Writes each run's output whole to `out` and
// `err`, in the order of `list`; what a run writes to its result pipe becomes
// the job's outcome. Returns one result per job in the order of `list`; a job
// with a warning is not run (and counts as failed). A run fails when its
// child cannot start (after its retries), ends by a signal or exits with a
// status other than 0, 3 or 4. A child that cannot start or that ends by a
// signal is reported on `err` as "Error migrating LABEL: ...", and so is
// each job not started because of the canary, the failure limit or a
// terminating signal ("not started: ..."). After such a signal the process
// ends by it once the runs in progress have ended, instead of returning.
//
// Call this from the main thread only, once the process is set up
// (SetUpProcess).
std::vector<JobResult> runEnvFileJobs(const std::vector<EnvFileJob>& list,
                                      const JobsOptions& options, std::ostream& out,
                                      std::ostream& err);

// How many children can run at once with `limit` descriptors of which
// `inUse` are already open: what is left after a reserve, three per child;
// at least one.
size_t ChildrenWithinDescriptors(size_t limit, size_t inUse);

// The process environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

// In a run that -jobs started, writes `outcome` (the summary text without the
// env file's name) and the deferred schema files `due` to the result pipe
// and returns true. Returns false and
// writes nothing when TARNIX_JOB_RESULT_FD does not name a pipe of ours
// other than standard output and error, as in every run not started by
// -jobs, also when the variable is set by hand.
bool reportToParent(std::string_view outcome, const SchemaFiles& due = {});

}  // namespace tarnix::cli
