/*
 * Runs a child program to its end and captures what it writes. RunCommand builds the argument list
 * and hands it to RunChild, which merges the environment, connects the child's streams to
 * /dev/null and two pipes, spawns it, drains both pipes and only then waits for it. The outcome
 * comes back as plain data in a ChildRun, and RunCommand turns it into the output text or an
 * error, looking at the start error first, then the wait error, then the exit status.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "pkg/base/fs.h"
#include "pkg/base/text.h"
#include "pkg/dbutil/child_process.h"
#include "pkg/dbutil/dbutil.h"

extern char** environ;

namespace tarnix::dbutil {
namespace {

struct Pipe {
  base::UniqueFd read, write;
};

int MakePipe(Pipe& p) {
  int fds[2];
  // Close-on-exec keeps these descriptors out of other children spawned meanwhile; one that
  // inherited a write end would hold the pipe open and delay the end of file that Drain waits for.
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
  // A copy would destroy the same actions twice.
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

// Spawn attributes that give the child the default action of SIGPIPE: we
// ignore it for ourselves, and an ignored signal survives exec, so a tool
// writing into a closed pipe would loop on EPIPE instead of ending.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // The signal set counts only together with the flag; without POSIX_SPAWN_SETSIGDEF the spawn
    // ignores it.
    ok_ = posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF) == 0;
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

// "A=b=c" has the name A. An entry without '=' is all name, since find gives npos and substr then
// takes everything.
std::string_view EntryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Reads both pipes until each reports end of file, so a child that fills one
// stream while we would wait on the other cannot stall.
void Drain(int outFd, int errFd, ChildRun& run, bool interleaved) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  char buf[65536];
  int open = 2;
  while (open > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up may come alone, and skipping it
      // would make poll return at once forever.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0 && interleaved) {
        // Streams are numbered 1 and 2 like the descriptors. Successive reads of one stream join
        // into one piece; when both are ready in the same round, standard output is recorded
        // first.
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
  // Views into options.environment or environ, copied below only for entries that stay, so neither
  // may change while this runs.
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
    // With emptyUnsets, "NAME=" only removes: the loop above has dropped the inherited entry and
    // nothing takes its place. back() needs a non-empty string, which the check before this one
    // ensures.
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
  // The pointers borrow the bytes of argv and env, so neither may change before the spawn. Both
  // arrays must end in a null pointer.
  for (const std::string& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Pipe out, err;
  if (int e = MakePipe(out); e != 0) {
    run.startErrno = e;
    return run;
  }
  if (int e = MakePipe(err); e != 0) {
    run.startErrno = e;
    return run;
  }
  FileActions fa;
  if (!fa.ok()) {
    run.startErrno = ENOMEM;
    return run;
  }
  // The child applies these in the order added. The duplicates made by dup2 lose close-on-exec and
  // survive as streams 1 and 2, while the original pipe ends close at exec.
  int rc = posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa.get(), out.write.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa.get(), err.write.get(), STDERR_FILENO);
  if (rc == 0 && !options.cwd.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(fa.get(), options.cwd.c_str());
  }
  if (rc != 0) {
    run.startErrno = rc;
    return run;
  }
  SpawnAttributes attributes;
  if (!attributes.ok()) {
    run.startErrno = ENOMEM;
    return run;
  }
  pid_t pid = -1;
  const char* program = options.program.empty() ? argp[0] : options.program.c_str();
  // The error number is the return value; errno is not the place to look.
  rc = ::posix_spawnp(&pid, program, fa.get(), attributes.get(), argp.data(), envp.data());
  // Our copies of the write ends must go, or the reads never see the end.
  out.write = base::UniqueFd();
  err.write = base::UniqueFd();
  if (rc != 0) {
    run.startErrno = rc;
    return run;
  }
  // Draining must come before the wait, as a child blocked on a full pipe never exits. It lasts
  // until every write end is closed, so a background process that keeps one prolongs the call.
  Drain(out.read.get(), err.read.get(), run, options.interleaved);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      // ECHILD: SIGCHLD is ignored and the system reaped the child; how it
      // ended is unknown, which must never read as success.
      run.waitErrno = errno;
      // Zero also reads as exit status 0, so callers must test waitErrno before waitStatus.
      status = 0;
      break;
    }
  }
  run.waitStatus = status;
  return run;
}

base::Result<std::string> RunCommand(const std::string& name, const std::vector<std::string>& args,
                                     const std::vector<std::string>& extraEnv) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.env = extraEnv;
  ChildRun run = RunChild(argv, options);

  std::string runnerError;
  if (run.startErrno != 0) {
    // For a name without a slash, ENOENT is reported as a failed PATH search; a name with one gets
    // the plain errno text.
    if (run.startErrno == ENOENT && name.find('/') == std::string::npos) {
      runnerError = base::Sprintf("exec: \"%s\": executable file not found in $PATH", name);
    } else {
      runnerError = base::Sprintf("exec: \"%s\": %s", name, std::strerror(run.startErrno));
    }
  } else if (run.waitErrno != 0) {
    runnerError = base::Sprintf("wait: \"%s\": %s", name, std::strerror(run.waitErrno));
  } else if (WIFEXITED(run.waitStatus)) {
    // Success drops what the child wrote to standard error; the failures below drop its standard
    // output.
    if (WEXITSTATUS(run.waitStatus) == 0) return std::move(run.out);
    runnerError = base::Sprintf("exit status %d", WEXITSTATUS(run.waitStatus));
  } else if (WIFSIGNALED(run.waitStatus)) {
    runnerError = "signal: " + SignalName(WTERMSIG(run.waitStatus));
  } else {
    runnerError = "exec: \"" + name + "\": the child ended in an unknown way";
  }
  // The child's own words win: "  boom: bad thing" with status 1 gives "boom: bad thing", while
  // blank error output leaves "exit status 1". A child that never started wrote nothing, so its
  // start error shows.
  std::string complaint(base::TrimAsciiSpace(run.err));
  return base::NewError(complaint.empty() ? runnerError : complaint);
}

}  // namespace tarnix::dbutil
