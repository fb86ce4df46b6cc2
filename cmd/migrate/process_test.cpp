#include "cmd/migrate/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "pkg/base/fs.h"
#include "testing/testing.h"

namespace tarnix::cli {
namespace {

bool ignored(int sig) {
  struct sigaction sa {};
  return ::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

// Each case runs in a child process of its own, as the settings are the
// whole process's.
TEST(ProcessDeathTest, SetUpIgnoresSigpipeAndRestoresSigchld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGCHLD, SIG_IGN);  // as a careless parent may leave it
        SetUpProcess();
        std::_Exit(ignored(SIGPIPE) && !ignored(SIGCHLD) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// SIGINT and SIGTERM remove the temporary file of the atomic write in flight
// and still end the process by that signal; other files stay.
TEST(ProcessDeathTest, TerminatingSignalsRemoveTheFileInFlight) {
  // The child must see the parent's folder: forked, not run afresh.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    testutil::TempDir dir;
    dir.Write(".schema.sql.tmp-1-0", "half");
    dir.Write("schema.sql", "old");
    const std::string inFlight = dir.Join(".schema.sql.tmp-1-0");
    EXPECT_EXIT(
        {
          SetUpProcess();
          base::InFlightTempFile tracked(inFlight);
          ::raise(sig);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(sig), "");
    EXPECT_FALSE(base::PathExists(inFlight));
    EXPECT_EQ(dir.Read("schema.sql"), "old");
  }
}

// A signal the parent left ignored (a background job of a shell) stays so.
TEST(ProcessDeathTest, IgnoredTerminatingSignalStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGINT, SIG_IGN);
        SetUpProcess();
        ::raise(SIGINT);
        std::_Exit(ignored(SIGINT) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Output that could not be written turns a successful status into 1, with
// one log line; written output keeps the status.
TEST(ProcessDeathTest, FinishOutputReportsUnwrittenOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetUpProcess();
        int ends[2];
        if (::pipe(ends) != 0) std::_Exit(3);
        ::close(ends[0]);
        ::dup2(ends[1], STDOUT_FILENO);
        std::cout << "Applying: 001.sql\n";
        std::_Exit(FinishOutput(0));
      },
      ::testing::ExitedWithCode(1),
      "^[0-9/]+ [0-9:]+ Error: could not write standard output\n$");
  EXPECT_EXIT(
      {
        SetUpProcess();
        std::cout << "fine\n";
        std::_Exit(FinishOutput(2));
      },
      ::testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace tarnix::cli
