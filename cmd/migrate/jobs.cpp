#include "cmd/migrate/jobs.h"

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/dbutil/child_process.h"

extern char** environ;

namespace tarnix::cli {
namespace {

// Why a child gave no exit status ("" when it did).
std::string abnormalEnd(const dbutil::ChildRun& run) {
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
  std::vector<bool> done(list.size(), false);
  std::mutex mu;
  std::condition_variable finished;
  std::atomic<size_t> next{0};

  auto worker = [&] {
    for (size_t i = next++; i < list.size(); i = next++) {
      dbutil::ChildRun run;
      if (!list[i].warning.empty()) {
        std::lock_guard<std::mutex> lock(mu);
        done[i] = true;
        finished.notify_all();
        continue;
      }
      std::vector<std::string> argv = {argv0, "-env", list[i].envFile};
      argv.insert(argv.end(), flags.begin(), flags.end());
      dbutil::ChildOptions options;
      options.program = program;
      options.environment = list[i].environment;
      options.interleaved = true;
      run = dbutil::RunChild(argv, options);
      std::lock_guard<std::mutex> lock(mu);
      runs[i] = std::move(run);
      done[i] = true;
      finished.notify_all();
    }
  };
  const size_t workers = std::min(list.size(), static_cast<size_t>(std::max(jobs, 1)));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) threads.emplace_back(worker);

  std::vector<JobResult> results(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    dbutil::ChildRun run;
    {
      std::unique_lock<std::mutex> lock(mu);
      finished.wait(lock, [&] { return done[i]; });
      run = std::move(runs[i]);
    }
    if (!list[i].warning.empty()) {
      out.flush();
      base::LogLine(err, list[i].warning);
      continue;
    }
    // The outcome line is the last of standard error; what comes before it
    // is relayed.
    std::string errText;
    for (const dbutil::ChildOutput& piece : run.interleaved) {
      if (piece.stream == 2) errText += piece.bytes;
    }
    size_t relayed = errText.size();
    if (size_t at = errText.rfind(kOutcomeMarker); at != std::string::npos &&
                                                   (at == 0 || errText[at - 1] == '\n') &&
                                                   errText.find('\n', at) + 1 == errText.size()) {
      relayed = at;
      results[i].outcome = errText.substr(at + kOutcomeMarker.size(),
                                          errText.size() - 1 - at - kOutcomeMarker.size());
    }
    size_t errOffset = 0;
    for (const dbutil::ChildOutput& piece : run.interleaved) {
      if (piece.stream != 2) {
        out << piece.bytes;
        out.flush();
        continue;
      }
      if (errOffset < relayed) {
        err << std::string_view(piece.bytes).substr(0, relayed - errOffset);
        err.flush();
      }
      errOffset += piece.bytes.size();
    }
    if (run.startErrno == 0 && WIFEXITED(run.waitStatus)) {
      results[i].exitStatus = WEXITSTATUS(run.waitStatus);
    }
    if (std::string why = abnormalEnd(run); !why.empty()) {
      out.flush();
      base::LogLine(err, base::Sprintf("Error migrating %s: %s", list[i].envFile, why));
      results[i].failure = why;
    } else if (results[i].outcome.empty()) {
      results[i].failure =
          base::Sprintf("the run ended with exit status %d", results[i].exitStatus);
    }
  }
  for (std::thread& t : threads) t.join();
  return results;
}

}  // namespace tarnix::cli
