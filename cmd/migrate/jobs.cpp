#include "cmd/migrate/jobs.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "cmd/migrate/process.h"
#include "cmd/migrate/report.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/dbutil/child_process.h"

extern char** environ;

namespace tarnix::cli {
namespace {

// Why a child gave no exit status ("" when it did).
std::string abnormalEnd(const dbutil::ChildRun& run) {
  if (run.startErrno != 0) {
    return base::Sprintf("not started: could not start the run: %s",
                         std::strerror(run.startErrno));
  }
  if (WIFSIGNALED(run.waitStatus)) {
    const int sig = WTERMSIG(run.waitStatus);
    return base::Sprintf("the run ended by signal %d (%s)", sig, ::strsignal(sig));
  }
  return "";
}

}  // namespace

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

size_t ChildrenWithinDescriptors(size_t limit, size_t inUse) {
  // Room for what a run of the parent itself opens meanwhile (a log, the
  // locale, a library loaded late) and for the pipes of a child being set up.
  constexpr size_t kReserve = 32;
  constexpr size_t kPerChild = 3;  // the read ends of out, err and the result
  if (limit <= inUse + kReserve + kPerChild) return 1;
  return (limit - inUse - kReserve) / kPerChild;
}

namespace {

// The descriptors open now, or 0 when /proc cannot tell.
size_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // not the one the listing itself holds
}

// True iff a child could not start for want of a resource that a run ending
// gives back: descriptors (ours or the system's), processes, memory.
bool retryableStart(int startErrno) {
  return startErrno == EMFILE || startErrno == ENFILE || startErrno == EAGAIN ||
         startErrno == ENOMEM;
}

// The runs at once: what -jobs asks, within the forwarding table and the
// open-file limit. Says once on `err` when the limit is what caps them.
size_t runsAtOnce(size_t wanted, int jobsFlag, std::ostream& err) {
  size_t n = std::min(wanted, dbutil::kMaxForwardedChildren);
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return n;
  const size_t fit = ChildrenWithinDescriptors(files.rlim_cur, openDescriptors());
  if (fit < n) {
    base::LogLine(err, base::Sprintf("Warning: -jobs %d is more than the open-file limit allows "
                                     "(%d descriptors): running at most %d env files at once",
                                     jobsFlag, static_cast<int>(files.rlim_cur),
                                     static_cast<int>(fit)));
    n = fit;
  }
  return n;
}

// What a run wrote to standard output that a JSON reader can take: its
// complete lines. A child killed mid-line leaves the rest, which is dropped.
std::string completeLines(const std::vector<dbutil::ChildOutput>& pieces) {
  std::string text;
  for (const dbutil::ChildOutput& piece : pieces) {
    if (piece.stream == 1) text += piece.bytes;
  }
  const size_t end = text.rfind('\n');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// True iff `run`, started, counts as a failed run: it could not start,
// ended by a signal or exited with a status that reports a failure.
bool failedRun(const dbutil::ChildRun& run) {
  if (run.startErrno != 0 || !WIFEXITED(run.waitStatus)) return true;
  const int status = WEXITSTATUS(run.waitStatus);
  return status != 0 && status != 3 && status != 4;
}

}  // namespace

std::vector<JobResult> runEnvFileJobs(const std::vector<EnvFileJob>& list,
                                      const JobsOptions& options, std::ostream& out,
                                      std::ostream& err) {
  std::vector<dbutil::ChildRun> runs(list.size());
  std::vector<bool> done(list.size(), false), started(list.size(), false);
  // Why a job was not started, for one that has no warning.
  std::vector<std::string> skipped(list.size());
  std::mutex mu;
  std::condition_variable finished;
  size_t running = 0, ended = 0;  // children now, and children that have ended
  int failures = 0;
  const size_t canary = std::min(list.size(), static_cast<size_t>(std::max(options.canary, 0)));
  size_t canaryDone = 0;
  size_t endedRuns = 0;
  std::vector<size_t> endedAs(list.size(), 0);
  bool canaryFailed = false;
  std::atomic<size_t> next{0};
  dbutil::SignalForwarding forwarding;

  // Starts job i and waits for it; a start refused for want of descriptors
  // or processes waits for another run to end (or a moment, when none runs)
  // and tries again. Only a refusal that no run ending has answered counts
  // towards giving up: while others run and end, the descriptors and
  // processes they give back are the ones this start needs, however often
  // another start takes them first.
  auto runJob = [&](size_t i) {
    std::vector<std::string> argv = {options.argv0};
    if (!list[i].noEnvFile) argv.insert(argv.end(), {"-env", list[i].envFile});
    argv.insert(argv.end(), options.flags.begin(), options.flags.end());
    dbutil::ChildOptions child;
    child.program = options.program;
    child.environment = list[i].environment;
    child.env = list[i].extraEnv;
    // A child runs its own part; it does not split the fleet again.
    child.env.push_back("TARNIX_SHARD=");
    child.env.push_back(base::Sprintf("%s=%d", kResultFdVariable, dbutil::kChildResultFd));
    child.env.push_back(base::Sprintf("%s=%d", kParentVariable, static_cast<int>(::getpid())));
    child.interleaved = true;
    child.newProcessGroup = true;
    child.forwardSignals = true;
    child.resultPipe = true;
    constexpr int kTries = 50;
    dbutil::ChildRun run;
    for (int fruitless = 0;;) {
      size_t endedBefore;
      {
        std::lock_guard<std::mutex> lock(mu);
        ++running;
        endedBefore = ended;
      }
      run = dbutil::RunChild(argv, child);
      std::unique_lock<std::mutex> lock(mu);
      --running;
      if (run.startErrno == 0) {
        ++ended;
        finished.notify_all();
        break;
      }
      if (!retryableStart(run.startErrno) || fruitless == kTries ||
          dbutil::ForwardedSignal() != 0) {
        break;
      }
      const bool freed =
          finished.wait_for(lock, std::chrono::milliseconds(running > 0 ? 1000 : 100), [&] {
            return ended != endedBefore || dbutil::ForwardedSignal() != 0;
          });
      if (!freed) ++fruitless;
    }
    return run;
  };

  // Why job i must not start now, or "" when it may.
  auto reasonToSkip = [&](size_t i) -> std::string {
    if (const int sig = dbutil::ForwardedSignal(); sig != 0) {
      return base::Sprintf("not started: interrupted by signal %d (%s)", sig, ::strsignal(sig));
    }
    if (i >= canary && canaryFailed) {
      return base::Sprintf("not started: a canary run failed (-canary %d)", options.canary);
    }
    if (options.maxFailures > 0 && failures >= options.maxFailures) {
      return base::Sprintf("not started: %d runs failed (-max-failures %d)", failures,
                           options.maxFailures);
    }
    return "";
  };

  auto worker = [&] {
    for (size_t i = next++; i < list.size(); i = next++) {
      dbutil::ChildRun run;
      std::string skip;
      const bool runnable = list[i].warning.empty();
      if (runnable) {
        std::unique_lock<std::mutex> lock(mu);
        // The canary runs go first and alone.
        if (i >= canary) finished.wait(lock, [&] { return canaryDone == canary; });
        skip = reasonToSkip(i);
      }
      const bool start = runnable && skip.empty();
      if (start) run = runJob(i);
      std::lock_guard<std::mutex> lock(mu);
      const bool failed = !runnable || (start && failedRun(run));
      if (start) endedAs[i] = ++endedRuns;
      if (failed) ++failures;
      if (i < canary) {
        ++canaryDone;
        canaryFailed = canaryFailed || failed;
      }
      runs[i] = std::move(run);
      started[i] = start;
      skipped[i] = std::move(skip);
      done[i] = true;
      finished.notify_all();
    }
  };
  const size_t workers =
      runsAtOnce(std::min(list.size(), static_cast<size_t>(std::max(options.jobs, 1))),
                 options.jobs, err);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) threads.emplace_back(worker);

  std::vector<JobResult> results(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    dbutil::ChildRun run;
    bool ran = false;
    std::string skip;
    {
      std::unique_lock<std::mutex> lock(mu);
      finished.wait(lock, [&] { return done[i]; });
      run = std::move(runs[i]);
      ran = started[i];
      skip = skipped[i];
    }
    const std::string shown = base::EscapeControlBytes(list[i].Label());
    if (!list[i].warning.empty()) {
      out << list[i].output;
      out.flush();
      base::LogLine(err, list[i].warning);
      continue;
    }
    // A JSON reader gets one object per run, also for a run that ended
    // before it printed its own.
    auto printErrorObject = [&](const std::string& why) {
      if (!options.json) return;
      out << ErrorJson(list[i].database, "", why, list[i].schema);
      out.flush();
    };
    if (!ran) {
      results[i].failure = skip;
      printErrorObject(results[i].failure);
      base::LogLine(err, base::Sprintf("Error migrating %s: %s", shown, results[i].failure));
      continue;
    }
    const std::string json = options.json ? completeLines(run.interleaved) : "";
    for (const dbutil::ChildOutput& piece : run.interleaved) {
      if (piece.stream == 1 && options.json) continue;
      std::ostream& to = piece.stream == 2 ? err : out;
      to << piece.bytes;
      to.flush();
    }
    out << json;
    results[i].outcome = run.result;
    results[i].endedAs = endedAs[i];
    if (const size_t nl = run.result.find('\n'); nl != std::string::npos) {
      results[i].outcome = run.result.substr(0, nl);
      results[i].dumpsDue = ParseSchemaFiles(run.result.substr(nl + 1));
    }
    if (run.startErrno == 0 && WIFEXITED(run.waitStatus)) {
      results[i].exitStatus = WEXITSTATUS(run.waitStatus);
    }
    std::string why = abnormalEnd(run);
    if (!why.empty()) {
      results[i].failure = why;
      results[i].outcome.clear();
    } else if (results[i].outcome.empty()) {
      results[i].failure =
          base::Sprintf("the run ended with exit status %d", results[i].exitStatus);
    }
    if (options.json && json.empty()) printErrorObject(results[i].failure);
    out.flush();
    if (!why.empty()) base::LogLine(err, base::Sprintf("Error migrating %s: %s", shown, why));
  }
  for (std::thread& t : threads) t.join();
  if (const int sig = dbutil::ForwardedSignal(); sig != 0) EndBySignal(sig);
  return results;
}

namespace {

// True iff TARNIX_JOB_RESULT_FD names a pipe of ours other than standard
// output and error: this process is a run that -jobs started.
bool startedByJobs() {
  const char* value = std::getenv(kResultFdVariable);
  if (value == nullptr || std::string_view(value) != std::to_string(dbutil::kChildResultFd)) {
    return false;
  }
  struct stat pipe {};
  if (::fstat(dbutil::kChildResultFd, &pipe) != 0 || !S_ISFIFO(pipe.st_mode)) return false;
  // Never the terminal's or a log's stream, whatever the variable says.
  for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st {};
    if (::fstat(stream, &st) == 0 && st.st_dev == pipe.st_dev && st.st_ino == pipe.st_ino) {
      return false;
    }
  }
  return true;
}

}  // namespace

void EndWithParent() {
  const char* parent = std::getenv(kParentVariable);
  if (parent == nullptr || !startedByJobs()) return;
  // The worker thread that started us waits for us until we end, so the
  // signal comes only when the parent process itself is gone.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (std::to_string(::getppid()) != parent) ::raise(SIGTERM);  // gone already
}

bool reportToParent(std::string_view outcome, const SchemaFiles& due) {
  // The summary text is one line; the files follow on a line of their own.
  std::string text(outcome);
  if (due.any()) text += "\n" + SchemaFilesText(due);
  outcome = text;
  if (!startedByJobs()) return false;
  const int fd = dbutil::kChildResultFd;
  while (!outcome.empty()) {
    ssize_t n = ::write(fd, outcome.data(), outcome.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    outcome.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace tarnix::cli
