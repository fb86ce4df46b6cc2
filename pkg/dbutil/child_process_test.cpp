#include "pkg/dbutil/child_process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pkg/base/text.h"
#include "pkg/dbutil/dbutil.h"
#include "testing/testing.h"

namespace tarnix::dbutil {
namespace {

using ::testing::Optional;

// The programs under test are fixed shell scripts; RunCommand itself never
// involves a shell.
base::Result<std::string> Sh(const std::string& script, const std::vector<std::string>& env = {}) {
  return RunCommand("sh", {"-c", script}, env);
}

// Each failure keeps its text for the user and its kind and numbers for the
// caller, also when the program's complaint replaces the runner's text.
TEST(RunCommandTest, Failures) {
  struct Case {
    const char* name;
    std::string script, want;
    const base::Error* kind;
    int exitStatus, signal;
  };
  const Case cases[] = {
      {"complaint without line feed", "echo out; echo '  boom: bad thing' >&2; exit 1",
       "boom: bad thing", &ErrCommandFailed, 1, 0},
      {"status without complaint", "echo out; exit 1", "exit status 1", &ErrCommandFailed, 1, 0},
      {"other status", "exit 3", "exit status 3", &ErrCommandFailed, 3, 0},
      {"blank complaint", "echo '  ' >&2; exit 2", "exit status 2", &ErrCommandFailed, 2, 0},
      {"signal", "kill -KILL $$", "signal: killed", &ErrCommandSignaled, -1, SIGKILL},
      {"signal after a complaint", "echo dying >&2; kill -TERM $$", "dying", &ErrCommandSignaled,
       -1, SIGTERM},
      {"multi-line complaint", "printf 'line 1\\nline 2\\n' >&2; exit 1", "line 1\nline 2",
       &ErrCommandFailed, 1, 0},
  };
  for (const Case& c : cases) {
    auto r = Sh(c.script);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r, testutil::HasErrText(c.want)) << c.name;
    EXPECT_TRUE(base::Is(r.error(), *c.kind)) << c.name;
    const CommandError* e = base::As<CommandError>(r.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->ExitStatus(), c.exitStatus) << c.name;
    EXPECT_EQ(e->Signal(), c.signal) << c.name;
  }
}

// Sets a signal's action for the scope, then restores the old one.
class ScopedSignal {
 public:
  ScopedSignal(int sig, void (*action)(int)) : sig_(sig) { old_ = std::signal(sig, action); }
  ~ScopedSignal() { std::signal(sig_, old_); }

 private:
  int sig_;
  void (*old_)(int);
};

// With SIGCHLD ignored the system reaps the child and the wait fails: how it
// ended is unknown, so even a child that would have succeeded is an error.
TEST(RunCommandTest, ChildThatCannotBeWaitedForIsAnError) {
  ScopedSignal ignored(SIGCHLD, SIG_IGN);
  EXPECT_THAT(Sh("echo partial; exit 1"), testutil::HasErrText("wait: \"sh\": No child processes"));
  EXPECT_FALSE(Sh("exit 0").has_value());
}

// We ignore SIGPIPE; the child must not inherit that, or a tool writing into
// a closed pipe would not end.
TEST(RunCommandTest, ChildGetsTheDefaultSigpipe) {
  ScopedSignal ignored(SIGPIPE, SIG_IGN);
  auto status = RunCommand("grep", {"^SigIgn:", "/proc/self/status"});
  TARNIX_ASSERT_OK(status);
  const unsigned long long ignoredMask =
      std::stoull(status->substr(status->find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignoredMask & (1ull << (SIGPIPE - 1)), 0u) << *status;
}

TEST(RunCommandTest, ProgramsThatCannotStart) {
  auto missing = RunCommand("tarnix-no-such-program", {});
  EXPECT_THAT(missing, testutil::HasErrText(
                           "exec: \"tarnix-no-such-program\": executable file not found in $PATH"));
  EXPECT_THAT(missing, testutil::IsErr(ErrCommandNotFound));
  auto path = RunCommand("/nonexistent/program", {});
  EXPECT_THAT(path,
              testutil::HasErrText("exec: \"/nonexistent/program\": No such file or directory"));
  EXPECT_THAT(path, testutil::IsErr(ErrCommandNotFound));
  testutil::TempDir dir;
  dir.Write("not-executable", "#!/bin/sh\n");
  auto denied = RunCommand(dir.Join("not-executable"), {});
  EXPECT_THAT(denied, testutil::HasErrText("exec: \"" + dir.Join("not-executable") +
                                           "\": Permission denied"));
  EXPECT_THAT(denied, testutil::IsErr(ErrCommandFailed));
}

TEST(RunCommandTest, ReturnsStandardOutputOnly) {
  EXPECT_THAT(Sh("echo out; echo err >&2"), Optional(std::string("out\n")));
  // Arguments arrive verbatim: nothing is expanded or split.
  EXPECT_THAT(RunCommand("printf", {"%s|", "a b", "$HOME", "'q'", "*"}),
              Optional(std::string("a b|$HOME|'q'|*|")));
  // Standard input is empty, so a reader ends at once.
  EXPECT_THAT(RunCommand("cat", {}), Optional(std::string()));
}

TEST(RunCommandTest, LargeOutputOnBothStreams) {
  const size_t mib = 1 << 20;
  auto out =
      Sh("yes e | head -c 1048576 >&2; yes o | head -c 1048576; yes e | head -c 1048576 >&2");
  TARNIX_ASSERT_OK(out);
  EXPECT_EQ(out->size(), mib);
  auto failed = Sh("yes o | head -c 1048576; yes e | head -c 1048576 >&2; exit 1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().size(), mib - 1);  // the final line feed is trimmed
}

TEST(RunCommandTest, ExtraEnvironmentIsForTheChildOnly) {
  ASSERT_EQ(setenv("TARNIX_PROBE_SET", "parent", 1), 0);
  ASSERT_EQ(unsetenv("TARNIX_PROBE_NEW"), 0);
  auto out =
      Sh("printf '%s|%s|' \"$TARNIX_PROBE_NEW\" \"$TARNIX_PROBE_SET\"; env | grep -c "
         "'^TARNIX_PROBE_SET='",
         {"TARNIX_PROBE_NEW=child value", "TARNIX_PROBE_SET=replaced"});
  EXPECT_THAT(out, Optional(std::string("child value|replaced|1\n")));
  EXPECT_EQ(std::getenv("TARNIX_PROBE_NEW"), nullptr);
  EXPECT_STREQ(std::getenv("TARNIX_PROBE_SET"), "parent");
  unsetenv("TARNIX_PROBE_SET");
}

// The test library runs programs through the same runner, in a folder and
// with variables removed on request.
TEST(RunProgramTest, FolderEnvironmentAndStatus) {
  testutil::TempDir dir;
  ASSERT_EQ(setenv("TARNIX_PROBE_GONE", "here", 1), 0);
  testutil::RunResult r = testutil::RunProgram(
      {"sh", "-c", "pwd; printf '%s' \"${TARNIX_PROBE_GONE-unset}\"; echo e >&2; exit 4"},
      dir.path(), {"TARNIX_PROBE_GONE="});
  unsetenv("TARNIX_PROBE_GONE");
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(r.out, std::string(real) + "\nunset");
  EXPECT_EQ(r.err, "e\n");
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(testutil::RunProgram({"tarnix-no-such-program"}, "").status, 127);
}

// What -jobs relies on: a whole environment of the caller's choosing, the
// program apart from argv[0], and both streams kept in their order.
TEST(RunChildTest, GivenEnvironmentAndInterleavedStreams) {
  ChildOptions options;
  options.program = "/bin/sh";
  options.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  options.interleaved = true;
  ChildRun run =
      RunChild({"not-a-program", "-c",
                "echo \"$0 ${ONLY} ${HOME-unset}\"; echo e1 >&2; sleep 0.05; echo o2; sleep 0.05; "
                "echo e2 >&2"},
               options);
  ASSERT_EQ(run.startErrno, 0);
  EXPECT_EQ(run.waitStatus, 0);
  EXPECT_EQ(run.out, "");
  std::vector<std::pair<int, std::string>> pieces;
  for (const ChildOutput& p : run.interleaved) pieces.emplace_back(p.stream, p.bytes);
  EXPECT_THAT(pieces, ::testing::ElementsAre(std::pair(1, "not-a-program this unset\n"),
                                             std::pair(2, "e1\n"), std::pair(1, "o2\n"),
                                             std::pair(2, "e2\n")));
}

// A time limit ends the child and everything in its process group; the
// error names the limit, not the signal that enforced it.
TEST(RunChildTest, TimeLimitEndsTheWholeGroup) {
  testutil::TempDir dir;
  ChildOptions options;
  options.timeLimit = std::chrono::milliseconds(200);
  options.newProcessGroup = true;
  // The shell starts a sleeper and waits for it; both must go.
  ChildRun run = RunChild(
      {"sh", "-c", "echo started; sleep 30 & echo $! > " + dir.Join("pid") + "; wait"}, options);
  EXPECT_EQ(run.out, "started\n");
  base::Error err = RunError("sh", run);
  EXPECT_THAT(base::Status(err), testutil::IsErr(ErrCommandTimedOut));
  EXPECT_EQ(err.Message(), "timed out after 200ms");
  // The sleeper is not our child: once ended it is gone, or a zombie until
  // whoever inherited it reaps it.
  const std::string stat = "/proc/" + std::string(base::TrimAsciiSpace(dir.Read("pid"))) + "/stat";
  auto ended = [&] {
    std::ifstream in(stat);
    std::string pid, name, state;
    return !(in >> pid >> name >> state) || state == "Z";
  };
  for (int i = 0; i < 200 && !ended(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended()) << stat << " still running";
}

// A child of its own group leads it, and a result pipe is its descriptor 3,
// apart from both output streams; no other descriptor of ours reaches it.
TEST(RunChildTest, ProcessGroupAndResultPipe) {
  ChildOptions options;
  options.newProcessGroup = true;
  options.resultPipe = true;
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);  // without close-on-exec, as a careless library would leave it
  ChildRun run = RunChild(
      {"sh", "-c",
       "set -- $(cat /proc/$$/stat); [ \"$5\" = $$ ] && echo leader; echo result >&3; echo "
       "err >&2; exec ls /proc/self/fd"},
      options);
  ::close(stray[0]);
  ::close(stray[1]);
  EXPECT_FALSE(RunError("sh", run));
  EXPECT_EQ(run.result, "result\n");
  EXPECT_EQ(run.err, "err\n");
  // ls lists its own descriptors: a pipeline's would race with the shell's
  // own pipes. Its handle on the folder it reads is the 4.
  EXPECT_EQ(run.out, "leader\n0\n1\n2\n3\n4\n");

  // Without the options the child shares our group.
  ChildRun plain = RunChild({"sh", "-c", "set -- $(cat /proc/$$/stat); echo $5"}, {});
  EXPECT_EQ(plain.out, std::to_string(::getpgrp()) + "\n");
}

// What a SIGINT or SIGTERM handler does during -jobs: the signal reaches each
// child started for forwarding, in its own group, also one that starts after
// the signal came; a child started without forwarding is left alone.
TEST(SignalForwardingTest, PassesTheSignalToRegisteredChildren) {
  EXPECT_FALSE(ForwardSignalToChildren(SIGTERM));
  testutil::TempDir dir;
  const std::string script = "trap 'echo got TERM; exit 7' TERM; touch " + dir.Join("ready") +
                             "; while :; do sleep 0.05; done";
  ChildOptions options;
  options.newProcessGroup = true;
  options.forwardSignals = true;
  ChildOptions bystanderOptions;
  bystanderOptions.timeLimit = std::chrono::seconds(2);
  {
    SignalForwarding forwarding;
    ChildRun run, bystander;
    std::thread child([&] { run = RunChild({"sh", "-c", script}, options); });
    std::thread other([&] {
      bystander = RunChild({"sh", "-c", "sleep 0.5; echo done"}, bystanderOptions);
    });
    while (!std::filesystem::exists(dir.Join("ready"))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ForwardSignalToChildren(SIGTERM));
    child.join();
    other.join();
    EXPECT_EQ(run.out, "got TERM\n");
    EXPECT_TRUE(WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 7);
    EXPECT_EQ(bystander.out, "done\n");
    EXPECT_EQ(ForwardedSignal(), SIGTERM);

    // A child that starts after the signal gets it at once.
    ChildRun late = RunChild({"sh", "-c", "sleep 30"}, options);
    EXPECT_THAT(base::Status(RunError("sh", late)), testutil::IsErr(ErrCommandSignaled));
  }
  EXPECT_FALSE(ForwardSignalToChildren(SIGTERM));
}

// What a handler does before a signal ends the process: a child that must
// not outlive it (pg_dump) gets SIGTERM; any other child is left alone.
TEST(EndChildrenWithCallerTest, EndsOnlyTheChildrenThatAskedForIt) {
  testutil::TempDir dir;
  const std::string script = "trap 'echo got TERM; exit 7' TERM; touch " + dir.Join("ready") +
                             "; while :; do sleep 0.05; done";
  ChildOptions options;
  options.endWithCaller = true;
  ChildOptions bystanderOptions;
  bystanderOptions.timeLimit = std::chrono::seconds(5);
  ChildRun run, bystander;
  std::thread child([&] { run = RunChild({"sh", "-c", script}, options); });
  std::thread other([&] {
    bystander = RunChild({"sh", "-c", "sleep 0.5; echo done"}, bystanderOptions);
  });
  while (!std::filesystem::exists(dir.Join("ready"))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EndChildrenWithCaller();
  child.join();
  other.join();
  EXPECT_EQ(run.out, "got TERM\n");
  EXPECT_TRUE(WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 7);
  EXPECT_EQ(bystander.out, "done\n");
}

}  // namespace
}  // namespace tarnix::dbutil
