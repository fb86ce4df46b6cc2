#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "pkg/dbutil/child_process.h"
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

TEST(RunCommandTest, Failures) {
  struct Case {
    const char* name;
    std::string script, want;
  };
  const Case cases[] = {
      {"complaint without line feed", "echo out; echo '  boom: bad thing' >&2; exit 1",
       "boom: bad thing"},
      {"status without complaint", "echo out; exit 1", "exit status 1"},
      {"other status", "exit 3", "exit status 3"},
      {"blank complaint", "echo '  ' >&2; exit 2", "exit status 2"},
      {"signal", "kill -KILL $$", "signal: killed"},
      {"multi-line complaint", "printf 'line 1\\nline 2\\n' >&2; exit 1", "line 1\nline 2"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Sh(c.script), testutil::HasErrText(c.want)) << c.name;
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
  const unsigned long long ignoredMask = std::stoull(status->substr(status->find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignoredMask & (1ull << (SIGPIPE - 1)), 0u) << *status;
}

TEST(RunCommandTest, ProgramsThatCannotStart) {
  EXPECT_THAT(
      RunCommand("tarnix-no-such-program", {}),
      testutil::HasErrText("exec: \"tarnix-no-such-program\": executable file not found in $PATH"));
  EXPECT_THAT(RunCommand("/nonexistent/program", {}),
              testutil::HasErrText("exec: \"/nonexistent/program\": No such file or directory"));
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
  ChildRun run = RunChild(
      {"not-a-program", "-c",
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

}  // namespace
}  // namespace tarnix::dbutil
