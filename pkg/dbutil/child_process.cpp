#include "pkg/dbutil/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "pkg/base/duration.h"
#include "pkg/base/fs.h"
#include "pkg/base/text.h"
#include "pkg/dbutil/dbutil.h"

extern char** environ;

namespace tarnix::dbutil {
namespace {

struct Pipe {
  base::UniqueFd read, write;
};

int MakePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read = base::UniqueFd(fds[0]);
  p.write = base::UniqueFd(fds[1]);
  return 0;
}

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

// Spawn attributes that give the child the default action of SIGPIPE (we
// ignore it for ourselves, and an ignored signal survives exec, so a tool
// writing into a closed pipe would loop on EPIPE instead of ending), no
// blocked signals, and, when asked, a process group of its own.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool newProcessGroup) {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (newProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
    ok_ = posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
          posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
          (!newProcessGroup || posix_spawnattr_setpgroup(&attr_, 0) == 0) &&
          posix_spawnattr_setflags(&attr_, flags) == 0;
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

std::string_view EntryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// How long a child that got SIGTERM for its time limit has before SIGKILL,
// and how long its output may stay open after that.
constexpr std::chrono::seconds kKillGrace{3};

using Clock = std::chrono::steady_clock;

// Reads the pipes (standard output, standard error, and the result pipe
// when there is one) until each reports end of file, so a child that fills
// one stream while we would wait on another cannot stall. With a time limit,
// a child still running at `deadline` gets SIGTERM (sent to `target`: its pid,
// or its group), and SIGKILL kKillGrace later.
void Drain(int outFd, int errFd, int resultFd, ChildRun& run, const ChildOptions& options,
           pid_t target) {
  pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {resultFd, POLLIN, 0}};
  std::string* sinks[3] = {&run.out, &run.err, &run.result};
  char buf[65536];
  int open = resultFd >= 0 ? 3 : 2;
  const bool limited = options.timeLimit.count() > 0;
  Clock::time_point deadline = Clock::now() + options.timeLimit;
  int stage = 0;  // 1: SIGTERM sent, 2: SIGKILL sent
  while (open > 0) {
    int wait = -1;
    if (limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait = static_cast<int>(std::max<long>(0, left.count()));
    }
    int n = ::poll(fds, 3, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) {
      if (stage == 2) return;  // something the child left behind holds its output open
      ::kill(target, stage == 0 ? SIGTERM : SIGKILL);
      run.timedOutAfter = options.timeLimit;
      ++stage;
      deadline = Clock::now() + kKillGrace;
      continue;
    }
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0 && options.interleaved && i < 2) {
        if (run.interleaved.empty() || run.interleaved.back().stream != i + 1) {
          run.interleaved.push_back(ChildOutput{i + 1, {}});
        }
        run.interleaved.back().bytes.append(buf, static_cast<size_t>(got));
      } else if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
      }
    }
  }
}

// The children that a SignalForwarding passes signals on to: what kill()
// takes for each (a pid, or a negated group id), 0 for a free slot. Static
// and lock-free, so a signal handler can walk it at any moment.
std::atomic<pid_t> forwardTargets[kMaxForwardedChildren];
std::atomic<bool> forwarding{false};
// The children that end with the caller (ChildOptions::endWithCaller), as
// forwardTargets; few run at once.
constexpr size_t kMaxEndingWithCaller = 16;
std::atomic<pid_t> endingTargets[kMaxEndingWithCaller];
std::atomic<int> forwardedSignal{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Registers `target` while it lives; a signal that came before it was
// registered is sent at once, so a child started at that moment is not missed.
class ForwardRegistration {
 public:
  ForwardRegistration(const ChildOptions& options, pid_t target) {
    if (options.endWithCaller) ending_ = take(endingTargets, target);
    if (!options.forwardSignals || !forwarding.load()) return;
    slot_ = take(forwardTargets, target);
    if (int sig = forwardedSignal.load(); sig != 0) ::kill(target, sig);
  }
  ~ForwardRegistration() {
    if (slot_ != nullptr) slot_->store(0);
    if (ending_ != nullptr) ending_->store(0);
  }
  ForwardRegistration(const ForwardRegistration&) = delete;
  ForwardRegistration& operator=(const ForwardRegistration&) = delete;

 private:
  template <size_t N>
  static std::atomic<pid_t>* take(std::atomic<pid_t> (&slots)[N], pid_t target) {
    for (std::atomic<pid_t>& slot : slots) {
      pid_t free = 0;
      if (slot.compare_exchange_strong(free, target)) return &slot;
    }
    return nullptr;
  }
  std::atomic<pid_t>* slot_ = nullptr;
  std::atomic<pid_t>* ending_ = nullptr;
};

// "killed", "terminated", "segmentation fault": the C library's description
// in lower case.
std::string SignalName(int sig) {
  const char* d = ::strsignal(sig);
  std::string s = d ? d : "signal " + std::to_string(sig);
  if (!s.empty()) s[0] = base::AsciiLower(s[0]);
  return s;
}

}  // namespace

std::vector<std::string> ChildEnvironment(const ChildOptions& options) {
  std::vector<std::string> env;
  std::vector<std::string_view> base;
  if (options.environment) {
    base.assign(options.environment->begin(), options.environment->end());
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) base.emplace_back(*e);
  }
  for (std::string_view entry : base) {
    bool replaced = false;
    for (const std::string& extra : options.env) {
      if (EntryName(extra) == EntryName(entry)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const std::string& extra : options.env) {
    if (extra.find('=') == std::string::npos) continue;
    if (options.emptyUnsets && extra.back() == '=' && extra.find('=') == extra.size() - 1) {
      continue;
    }
    // A later entry of the same name wins.
    std::erase_if(env, [&](const std::string& e) { return EntryName(e) == EntryName(extra); });
    env.push_back(extra);
  }
  return env;
}

ChildRun RunChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  ChildRun run;
  if (argv.empty()) {
    run.startErrno = EINVAL;
    return run;
  }
  std::vector<std::string> env = ChildEnvironment(options);
  std::vector<char*> argp, envp;
  for (const std::string& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Pipe out, err, result;
  for (Pipe* p : {&out, &err, &result}) {
    if (p == &result && !options.resultPipe) continue;
    if (int e = MakePipe(*p); e != 0) {
      run.startErrno = e;
      return run;
    }
  }
  // dup2 onto the same number would leave close-on-exec set: move the write
  // end out of the way first.
  if (result.write.ok() && result.write.get() == kChildResultFd) {
    result.write = base::UniqueFd(::fcntl(kChildResultFd, F_DUPFD_CLOEXEC, kChildResultFd + 1));
    if (!result.write.ok()) {
      run.startErrno = errno;
      return run;
    }
  }
  // Moved above every descriptor the actions below write, so none of them
  // overwrites it before it is in place.
  base::UniqueFd passed;
  if (options.passedFd >= 0) {
    passed = base::UniqueFd(::fcntl(options.passedFd, F_DUPFD_CLOEXEC, kChildPassedFd + 1));
    if (!passed.ok()) {
      run.startErrno = errno;
      return run;
    }
  }
  FileActions fa;
  if (!fa.ok()) {
    run.startErrno = ENOMEM;
    return run;
  }
  int rc = posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa.get(), out.write.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa.get(), err.write.get(), STDERR_FILENO);
  if (rc == 0 && result.write.ok()) {
    rc = posix_spawn_file_actions_adddup2(fa.get(), result.write.get(), kChildResultFd);
  }
  if (rc == 0 && passed.ok()) {
    rc = posix_spawn_file_actions_adddup2(fa.get(), passed.get(), kChildPassedFd);
    // Closing a descriptor that is not open is no error for the spawn.
    if (rc == 0 && !result.write.ok()) rc = posix_spawn_file_actions_addclose(fa.get(), 3);
  }
  // Whatever else is open here (another run's pipes, a result pipe we were
  // given ourselves) stays ours.
  if (rc == 0) {
    const int firstClosed =
        passed.ok() ? kChildPassedFd + 1 : (result.write.ok() ? kChildResultFd + 1 : 3);
    rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), firstClosed);
  }
  if (rc == 0 && !options.cwd.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(fa.get(), options.cwd.c_str());
  }
  if (rc != 0) {
    run.startErrno = rc;
    return run;
  }
  SpawnAttributes attributes(options.newProcessGroup);
  if (!attributes.ok()) {
    run.startErrno = ENOMEM;
    return run;
  }
  pid_t pid = -1;
  const char* program = options.program.empty() ? argp[0] : options.program.c_str();
  rc = ::posix_spawnp(&pid, program, fa.get(), attributes.get(), argp.data(), envp.data());
  // Our copies of the write ends must go, or the reads never see the end.
  out.write = base::UniqueFd();
  err.write = base::UniqueFd();
  result.write = base::UniqueFd();
  passed = base::UniqueFd();
  if (rc != 0) {
    run.startErrno = rc;
    return run;
  }
  const pid_t target = options.newProcessGroup ? -pid : pid;
  {
    ForwardRegistration registered(options, target);
    Drain(out.read.get(), err.read.get(), result.read.get(), run, options, target);
    // Waited for without reaping while the child is registered: its id
    // cannot be reused before the registration is gone.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      // ECHILD: SIGCHLD is ignored and the system reaped the child; how it
      // ended is unknown, which must never read as success.
      run.waitErrno = errno;
      status = 0;
      break;
    }
  }
  run.waitStatus = status;
  return run;
}

const base::Error ErrCommandNotFound = base::NewError("command not found");
const base::Error ErrCommandFailed = base::NewError("command failed");
const base::Error ErrCommandSignaled = base::NewError("command ended by a signal");
const base::Error ErrCommandTimedOut = base::NewError("command timed out");

base::Error RunError(std::string_view name, const ChildRun& run, std::string_view complaint) {
  std::string runnerError;
  const base::Error* kind = &ErrCommandFailed;
  int exitStatus = -1, signal = 0;
  if (run.startErrno != 0) {
    if (run.startErrno == ENOENT) kind = &ErrCommandNotFound;
    if (run.startErrno == ENOENT && name.find('/') == std::string::npos) {
      runnerError = base::Sprintf("exec: \"%s\": executable file not found in $PATH", name);
    } else {
      runnerError = base::Sprintf("exec: \"%s\": %s", name, std::strerror(run.startErrno));
    }
  } else if (run.waitErrno != 0) {
    runnerError = base::Sprintf("wait: \"%s\": %s", name, std::strerror(run.waitErrno));
  } else if (run.timedOutAfter.count() > 0) {
    kind = &ErrCommandTimedOut;
    if (WIFSIGNALED(run.waitStatus)) signal = WTERMSIG(run.waitStatus);
    if (WIFEXITED(run.waitStatus)) exitStatus = WEXITSTATUS(run.waitStatus);
    // The limit, not the signal we sent for it, is what the user needs to know.
    return base::Mark(
        base::MakeError<CommandError>(
            base::Sprintf("timed out after %s", base::FormatDuration(run.timedOutAfter)),
            exitStatus, signal),
        *kind);
  } else if (WIFEXITED(run.waitStatus)) {
    exitStatus = WEXITSTATUS(run.waitStatus);
    if (exitStatus == 0) return {};
    runnerError = base::Sprintf("exit status %d", exitStatus);
  } else if (WIFSIGNALED(run.waitStatus)) {
    kind = &ErrCommandSignaled;
    signal = WTERMSIG(run.waitStatus);
    runnerError = "signal: " + SignalName(signal);
  } else {
    runnerError = base::Sprintf("exec: \"%s\": the child ended in an unknown way", name);
  }
  std::string text = complaint.empty() ? runnerError : std::string(complaint);
  return base::Mark(base::MakeError<CommandError>(std::move(text), exitStatus, signal), *kind);
}

SignalForwarding::SignalForwarding() {
  forwardedSignal.store(0);
  forwarding.store(true);
}

SignalForwarding::~SignalForwarding() { forwarding.store(false); }

bool ForwardSignalToChildren(int sig) noexcept {
  if (!forwarding.load()) return false;
  forwardedSignal.store(sig);
  for (const std::atomic<pid_t>& slot : forwardTargets) {
    if (pid_t target = slot.load(); target != 0) ::kill(target, sig);
  }
  return true;
}

void EndChildrenWithCaller() noexcept {
  for (const std::atomic<pid_t>& slot : endingTargets) {
    if (pid_t target = slot.load(); target != 0) ::kill(target, SIGTERM);
  }
}

int ForwardedSignal() noexcept { return forwardedSignal.load(); }

base::Result<std::string> RunCommand(const std::string& name, const std::vector<std::string>& args,
                                     const std::vector<std::string>& extraEnv,
                                     std::chrono::milliseconds timeLimit, int passedFd) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.env = extraEnv;
  options.timeLimit = timeLimit;
  options.passedFd = passedFd;
  options.endWithCaller = true;
  ChildRun run = RunChild(argv, options);
  if (base::Error err = RunError(name, run, base::TrimAsciiSpace(run.err))) return err;
  return std::move(run.out);
}

}  // namespace tarnix::dbutil
