/*
 * Runs a list of jobs in child processes and lets a child hand its summary text back to the
 * parent. Worker threads claim jobs by index, start the children and store what each one left,
 * while the calling thread takes the results in list order, prints them and fills in the returned
 * entries. One mutex guards the slots passed between the two sides. On the child's side, the
 * reporting function first checks that the agreed descriptor really is a separate pipe and then
 * writes to it.
 */
#include "cmd/migrate/jobs.h"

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
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/dbutil/child_process.h"

extern char** environ;

namespace tarnix::cli {
namespace {

// Why a child gave no exit status ("" when it did).
std::string abnormalEnd(const dbutil::ChildRun& run) {
  // This is tested first because a child that never started has no wait status to decode.
  if (run.startErrno != 0) {
    return base::Sprintf("could not start the run: %s", std::strerror(run.startErrno));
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

std::vector<JobResult> runEnvFileJobs(const std::vector<EnvFileJob>& list, int jobs,
                                      const std::string& program, const std::string& argv0,
                                      const std::vector<std::string>& flags, std::ostream& out,
                                      std::ostream& err) {
  std::vector<dbutil::ChildRun> runs(list.size());
  // vector<bool> packs neighbouring flags into shared words, so even writes to different indexes
  // need the mutex.
  std::vector<bool> done(list.size(), false), started(list.size(), false);
  std::mutex mu;
  std::condition_variable finished;
  std::atomic<size_t> next{0};
  dbutil::SignalForwarding forwarding;

  auto worker = [&] {
    // The atomic increment gives each index to one worker. A job that isn't started still passes
    // through the loop and gets marked done, or the printing loop would wait for it forever.
    for (size_t i = next++; i < list.size(); i = next++) {
      dbutil::ChildRun run;
      // After SIGINT or SIGTERM no further run starts.
      const bool start = list[i].warning.empty() && dbutil::ForwardedSignal() == 0;
      if (start) {
        std::vector<std::string> argv = {argv0, "-env", list[i].envFile};
        argv.insert(argv.end(), flags.begin(), flags.end());
        dbutil::ChildOptions options;
        options.program = program;
        options.environment = list[i].environment;
        options.env = {base::Sprintf("%s=%d", kResultFdVariable, dbutil::kChildResultFd)};
        options.interleaved = true;
        options.newProcessGroup = true;
        options.forwardSignals = true;
        options.resultPipe = true;
        run = dbutil::RunChild(argv, options);
      }
      std::lock_guard<std::mutex> lock(mu);
      runs[i] = std::move(run);
      started[i] = start;
      done[i] = true;
      finished.notify_all();
    }
  };
  // A jobs value of 0 or less counts as 1, and an empty list gives no threads. With 3 files and
  // jobs 8, three workers start.
  const size_t workers = std::min(
      {list.size(), static_cast<size_t>(std::max(jobs, 1)), dbutil::kMaxForwardedChildren});
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) threads.emplace_back(worker);

  std::vector<JobResult> results(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    dbutil::ChildRun run;
    bool ran = false;
    {
      std::unique_lock<std::mutex> lock(mu);
      // If job 1 finishes before job 0, its output stays in its slot until job 0 has been printed.
      finished.wait(lock, [&] { return done[i]; });
      run = std::move(runs[i]);
      ran = started[i];
    }
    if (!list[i].warning.empty()) {
      out << list[i].output;
      out.flush();
      base::LogLine(err, list[i].warning);
      continue;
    }
    if (!ran) {
      const int sig = dbutil::ForwardedSignal();
      results[i].failure =
          base::Sprintf("not started: interrupted by signal %d (%s)", sig, ::strsignal(sig));
      out.flush();
      base::LogLine(err,
                    base::Sprintf("Error migrating %s: %s", list[i].envFile, results[i].failure));
      continue;
    }
    // Flushing after each piece keeps the two streams in arrival order when both go to the same
    // place.
    for (const dbutil::ChildOutput& piece : run.interleaved) {
      std::ostream& to = piece.stream == 2 ? err : out;
      to << piece.bytes;
      to.flush();
    }
    results[i].outcome = run.result;
    if (run.startErrno == 0 && WIFEXITED(run.waitStatus)) {
      results[i].exitStatus = WEXITSTATUS(run.waitStatus);
    }
    // An abnormal end overrides any summary already received, so a child killed after reporting
    // still counts as failed.
    if (std::string why = abnormalEnd(run); !why.empty()) {
      out.flush();
      base::LogLine(err, base::Sprintf("Error migrating %s: %s", list[i].envFile, why));
      results[i].failure = why;
      results[i].outcome.clear();
    } else if (results[i].outcome.empty()) {
      results[i].failure =
          base::Sprintf("the run ended with exit status %d", results[i].exitStatus);
    }
  }
  // Joining comes before the signal check, so no worker is still running when the process ends
  // itself.
  for (std::thread& t : threads) t.join();
  if (const int sig = dbutil::ForwardedSignal(); sig != 0) EndBySignal(sig);
  return results;
}

bool reportToParent(std::string_view outcome) {
  const char* value = std::getenv(kResultFdVariable);
  // The text must match exactly: with descriptor 3, "03" is refused.
  if (value == nullptr || std::string_view(value) != std::to_string(dbutil::kChildResultFd)) {
    return false;
  }
  const int fd = dbutil::kChildResultFd;
  struct stat pipe {};
  if (::fstat(fd, &pipe) != 0 || !S_ISFIFO(pipe.st_mode)) return false;
  // Never the terminal's or a log's stream, whatever the variable says.
  for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st {};
    // Equal device and inode numbers mean both descriptors refer to the same pipe.
    if (::fstat(stream, &st) == 0 && st.st_dev == pipe.st_dev && st.st_ino == pipe.st_ino) {
      return false;
    }
  }
  // A write may take only part of the text, so the rest is retried: if 4 of 9 bytes go out, the
  // next pass sends 5.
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
