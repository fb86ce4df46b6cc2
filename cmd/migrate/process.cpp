#include "cmd/migrate/process.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "cmd/migrate/run.h"
#include "pkg/base/fs.h"
#include "pkg/dbutil/child_process.h"

namespace tarnix::cli {
namespace {

void onTerminatingSignal(int sig) {
  // While -jobs runs, the signal goes on to the children; the run ends with
  // it once they have ended and their output is printed.
  const int savedErrno = errno;
  if (dbutil::ForwardSignalToChildren(sig)) {
    errno = savedErrno;
    return;
  }
  dbutil::EndChildrenWithCaller();
  base::RemoveInFlightTempFiles();
  // The signal, blocked while this runs, is delivered again on return and
  // ends the process as it would have without us.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void handleUnlessIgnored(int sig) {
  struct sigaction old {};
  if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  struct sigaction sa {};
  sa.sa_handler = onTerminatingSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void SetUpProcess() {
  // A run is short: memory freed at the top of the heap is kept for the
  // next allocation rather than handed back to the system past 128 KiB and
  // faulted in again page by page (on a roll back of seven migrations about
  // 350 page faults, nearly half of the run's). Blocks of up to 32 MiB come
  // from the heap too, as the allocator's own adjustment, which a fixed trim
  // threshold turns off, would have them after the first.
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  for (int sig : kTerminatingSignals) handleUnlessIgnored(sig);
  // A fleet run holds three pipes per child; the soft limit many systems
  // still set (1 024) would refuse runs that the hard limit allows.
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

void EndBySignal(int sig) {
  std::cout.flush();
  std::fflush(stdout);
  std::cerr.flush();
  base::RemoveInFlightTempFiles();
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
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
