#include "cmd/migrate/process.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "cmd/migrate/run.h"
#include "pkg/base/fs.h"

namespace tarnix::cli {
namespace {

void onTerminatingSignal(int sig) {
  base::RemoveInFlightTempFiles();
  // The handler was installed with SA_RESETHAND: the signal, blocked while
  // this runs, is delivered again on return and ends the process as it
  // would have without us.
  ::raise(sig);
}

void handleUnlessIgnored(int sig) {
  struct sigaction old {};
  if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  struct sigaction sa {};
  sa.sa_handler = onTerminatingSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void SetUpProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  handleUnlessIgnored(SIGINT);
  handleUnlessIgnored(SIGTERM);
}

int FinishOutput(int status) {
  std::cout.flush();
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int flushErrno = errno;
  if (flushed && !std::ferror(stdout) && std::cout.good()) return status;
  std::string message = "Error: could not write standard output";
  if (!flushed && flushErrno != 0) message += std::string(": ") + std::strerror(flushErrno);
  logLine(message);
  return 1;
}

}  // namespace tarnix::cli
