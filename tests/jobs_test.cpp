// End-to-end runs of the built binary with -jobs N: several env files run at
// once must look exactly like the same env files run one after another: the
// same output, each run's lines together and in env-file order, the same
// warnings and errors, the same exit status, and each run with the
// environment that the env files before it left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/fs.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/sqldb/sqldb.h"
#include "testing/testing.h"
#include "tests/e2e_util.h"

namespace tarnix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunResult;

// The log lines without their time stamps, the progress without durations.
RunResult Normalized(RunResult r) {
  static const std::regex kStamp(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  r.out = e2e::NormalizeDurations(r.out);
  r.err = std::regex_replace(r.err, kStamp, "$1");
  return r;
}

// Runs `args` in a fresh folder holding `files`, DATABASE_URL unset and
// `env` added.
RunResult RunIn(const std::vector<std::pair<std::string, std::string>>& files,
                const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  testutil::TempDir dir;
  dir.Write("db/sqlite/.keep", "");
  for (const auto& [name, content] : files) dir.Write(name, content);
  env.push_back("DATABASE_URL=");
  return Normalized(testutil::RunMigrate(args, dir.path(), env));
}

// The env files of one invocation, chosen so that a run which saw another
// run's environment, or whose lines mixed with another's, would print
// something else: the first file names no database and so fails (or, had it
// seen a later export, would run on inherited.db); the second fails on a line
// too long after exporting its DATABASE_URL, which the fourth, naming no
// database, then takes; one file is missing, one name is empty, and two runs
// fail. No two runs share a database, so their order cannot change their
// output, and each lives in a folder of its own, since SQLite runs in one
// folder take turns.
const std::vector<std::pair<std::string, std::string>> kFleet = {
    {".env-default", "TARNIX_SCHEMA_FILE=default.sql\n"},
    {".env-partial",
     "DATABASE_URL=sqlite3:./inherited/auth.db\n# " + std::string(70000, 'x') + "\n"},
    {".env-two", "DATABASE_URL=sqlite3:./two/auth.db\n"},
    {".env-inherit", "TARNIX_SCHEMA_FILE=inherit.sql\n"},
    {".env-bad", "DATABASE_URL=postgres://%zz/x\n"},
    {".env-three", "DATABASE_URL=sqlite3:./three/auth.db\nTARNIX_SCHEMA_FILE=missing/three.sql\n"},
    {".env-four", "DATABASE_URL=sqlite3:./four/auth.db\n"},
};
const std::string kList =
    ".env-default,.env-partial,.env-two,.env-inherit,.env-missing,,.env-bad,.env-three,.env-four";

TEST(JobsTest, RunsAtOnceLookLikeRunsOneAfterAnother) {
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, std::vector<std::string>{"-down"}}) {
    std::vector<std::string> sequential = {"-env", kList};
    sequential.insert(sequential.end(), flags.begin(), flags.end());
    std::vector<std::string> atOnce = sequential;
    atOnce.insert(atOnce.end(), {"-jobs", "4"});
    RunResult want = RunIn(kFleet, sequential);
    RunResult got = RunIn(kFleet, atOnce);
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
  }
  // What the sequential run shows, so the comparison above is not between two
  // equally wrong outputs.
  RunResult want = RunIn(kFleet, {"-env", kList});
  EXPECT_THAT(want.err, HasSubstr("Error migrating .env-default: no database named: "));
  EXPECT_THAT(want.out, HasSubstr("Database: sqlite3:./two/auth.db\n"));
  EXPECT_THAT(want.err, HasSubstr("Warning: could not load env file .env-partial: "));
  EXPECT_THAT(want.out, HasSubstr("Database: sqlite3:./inherited/auth.db\n"));
  EXPECT_THAT(want.err, HasSubstr("Warning: could not load env file .env-missing: "));
  EXPECT_THAT(want.err, HasSubstr("Error migrating .env-bad: "));
  EXPECT_THAT(want.err, HasSubstr("Error migrating .env-three: failed to dump schema"));
}

// -jobs 1, and -jobs with a single env file, are the plain run.
TEST(JobsTest, OneJobOrOneFileRunsInProcess) {
  RunResult one = RunIn(kFleet, {"-env", ".env-two", "-jobs", "8"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_THAT(one.out, HasSubstr("Migrations applied successfully!\n"));
  EXPECT_EQ(RunIn(kFleet, {"-jobs=1", "-env", kList}).out, RunIn(kFleet, {"-env", kList}).out);
}

// A child's result travels on a pipe of its own: setting the variable by
// hand, to any descriptor, changes nothing in what a plain run prints.
TEST(JobsTest, ResultVariableSetByHandPrintsNothing) {
  const RunResult plain = RunIn(kFleet, {"-env", ".env-two"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const char* env : {"TARNIX_JOB_OUTCOME=1", "TARNIX_JOB_RESULT_FD=1",
                          "TARNIX_JOB_RESULT_FD=2", "TARNIX_JOB_RESULT_FD=3"}) {
    RunResult r = RunIn(kFleet, {"-env", ".env-two"}, {env});
    EXPECT_EQ(r.status, 0) << env;
    EXPECT_EQ(r.out, plain.out) << env;
    EXPECT_EQ(r.err, plain.err) << env;
  }
}

// Names that hold a line feed or ESC are printed escaped wherever they
// appear, in a run one after another and in one with -jobs alike, so no
// name forges a log line or drives the terminal.
TEST(JobsTest, FileNamesArePrintedEscaped) {
  const std::string feed = ".env-a\n2026/04/03 13:30:29 forged";
  const std::string esc = ".env-\x1b[2Jb";
  const std::vector<std::pair<std::string, std::string>> files = {
      {feed, "DATABASE_URL=sqlite3:./a/auth.db\nTARNIX_SCHEMA_FILE=a/s\x1b]0;t\x07.sql\n"},
      {esc, "DATABASE_URL=sqlite3:./b/auth.db\n"},
      {"a/.keep", ""},
      {"b/.keep", ""},
  };
  const std::string list = feed + "," + esc + ",.env-\x1b[1mgone";
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("-jobs ") + jobs);
    RunResult r = RunIn(files, {"-jobs", jobs, "-env", list});
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string* stream : {&r.out, &r.err}) {
      EXPECT_EQ(stream->find('\x1b'), std::string::npos) << *stream;
      EXPECT_EQ(stream->find('\x07'), std::string::npos) << *stream;
      EXPECT_THAT(*stream, Not(HasSubstr("\n2026/04/03 13:30:29 forged")));
    }
    EXPECT_THAT(r.out, HasSubstr("Dumping schema to a/s\\x1b]0;t\\x07.sql...\n"));
    EXPECT_THAT(r.err, HasSubstr(".env-a\\x0a2026/04/03 13:30:29 forged: applied 7\n"));
    EXPECT_THAT(r.err, HasSubstr(".env-\\x1b[2Jb: applied 7\n"));
    EXPECT_THAT(r.err, HasSubstr("Warning: could not load env file .env-\\x1b[1mgone: open "
                                 ".env-\\x1b[1mgone: "));
  }
}

// What /proc says of a process: its parent, its process group, its state.
struct ProcStat {
  pid_t ppid = 0, pgrp = 0;
  char state = '?';
};
std::optional<ProcStat> ReadStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name in parentheses may hold spaces; the fields after it do not.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  ProcStat st;
  rest >> st.state >> st.ppid >> st.pgrp;
  return st;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (auto st = ReadStat(pid); st && st->ppid == parent && st->state != 'Z') {
      children.push_back(pid);
    }
  }
  return children;
}

// True iff process `pid` has folder `folder` open (a SQLite run waiting for
// the migration lock of that folder).
bool HasOpen(pid_t pid, const std::string& folder) {
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) == folder) return true;
  }
  return false;
}

// Polls `done` every 10ms; false after 30 seconds.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A terminating signal sent to the parent alone, as a CI timeout or `kill
// PID` sends SIGTERM or SIGINT and a dropped SSH session SIGHUP: every child (each in a process group of its own) gets it, the
// parent waits for them, prints what they printed, starts nothing more, and
// ends by that signal. The two runs started wait for the migration lock of
// their folder, which the test holds.
TEST(JobsTest, SignalToTheParentEndsEveryChild) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(sig));
    testutil::TempDir dir;
    std::vector<base::UniqueFd> locks;
    for (const char* t : {"t1", "t2", "t3"}) {
      dir.Write(std::string(".env-") + t,
                std::string("DATABASE_URL=sqlite3:./") + t + "/auth.db\n");
      dir.Write(std::string(t) + "/.keep", "");
      locks.emplace_back(::open(dir.Join(t).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(locks.back().get(), LOCK_EX), 0);
    }
    const std::string t1 = std::filesystem::canonical(dir.Join("t1"));
    const std::string t2 = std::filesystem::canonical(dir.Join("t2"));

    RunResult r;
    std::thread run([&] {
      r = testutil::RunMigrate({"-jobs", "2", "-env", ".env-t1,.env-t2,.env-t3"}, dir.path(),
                               {"DATABASE_URL=", "TARNIX_LOCK_TIMEOUT=2m"});
    });
    pid_t parent = 0;
    std::vector<pid_t> children;
    const bool waiting = Eventually([&] {
      std::vector<pid_t> ours = ChildrenOf(::getpid());
      if (ours.size() != 1) return false;
      parent = ours[0];
      children = ChildrenOf(parent);
      return children.size() == 2 && (HasOpen(children[0], t1) || HasOpen(children[0], t2)) &&
             (HasOpen(children[1], t1) || HasOpen(children[1], t2));
    });
    EXPECT_TRUE(waiting) << "the two runs never waited for their locks";
    if (waiting) {
      const std::optional<ProcStat> parentStat = ReadStat(parent);
      for (pid_t child : children) {
        std::optional<ProcStat> st = ReadStat(child);
        ASSERT_TRUE(st && parentStat);
        EXPECT_EQ(st->pgrp, child) << "child " << child << " leads no group of its own";
        EXPECT_NE(st->pgrp, parentStat->pgrp);
      }
      ::kill(parent, sig);
    }
    run.join();
    const std::string name = base::Sprintf("signal %d (%s)", sig, ::strsignal(sig));
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Database: sqlite3:./t1/auth.db\n"));
    EXPECT_THAT(r.out, HasSubstr("Database: sqlite3:./t2/auth.db\n"));
    EXPECT_THAT(r.err, HasSubstr("Error migrating .env-t1: the run ended by " + name + "\n"));
    EXPECT_THAT(r.err, HasSubstr("Error migrating .env-t2: the run ended by " + name + "\n"));
    EXPECT_THAT(r.err, HasSubstr("Error migrating .env-t3: not started: interrupted by " + name));
    EXPECT_THAT(r.out, Not(HasSubstr("t3/auth.db")));
    for (pid_t child : children) {
      EXPECT_FALSE(ReadStat(child).has_value()) << "child " << child << " outlived its parent";
      ::kill(child, SIGKILL);  // one that did must not go on once the locks are gone
    }
  }
}

// More runs at once than descriptors allow: the soft limit is raised to the
// hard one at start, the runs at once are capped by it (said once), and no
// run fails for want of a descriptor.
TEST(JobsTest, DescriptorLimitCapsRunsInsteadOfFailingThem) {
  testutil::TempDir dir;
  constexpr int kFiles = 1100;
  std::string list;
  for (int i = 0; i < kFiles; ++i) {
    const std::string t = "t" + std::to_string(i);
    dir.Write(".env-" + t, "DATABASE_URL=sqlite3:./" + t + "/auth.db\n");
    dir.Write(t + "/.keep", "");
    list += (i > 0 ? "," : "") + (".env-" + t);
  }
  RunResult r = testutil::RunProgram(
      {"prlimit", "--nofile=64:300", "--", testutil::MigrateBinary(), "-jobs", "400", "-env", list},
      dir.path(), {"DATABASE_URL="});
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 4000);
  EXPECT_THAT(r.err, Not(HasSubstr("Too many open files")));
  std::vector<std::string> log = e2e::LogMessages(r.err);
  ASSERT_FALSE(log.empty());
  EXPECT_THAT(log[0], ::testing::MatchesRegex("Warning: -jobs 400 is more than the open-file "
                                              "limit allows \\(300 descriptors\\): running at "
                                              "most [0-9]+ env files at once"));
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("open-file limit") != l.npos; }),
            1);
  size_t applied = 0;
  for (size_t at = r.out.find("Migrations applied successfully!\n"); at != std::string::npos;
       at = r.out.find("Migrations applied successfully!\n", at + 1)) {
    ++applied;
  }
  EXPECT_EQ(applied, static_cast<size_t>(kFiles));
}

// A TCP port on 127.0.0.1 that nothing listens on (as far as anyone can
// tell a moment later).
int UnusedPort() {
  base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 1;
  }
  return ntohs(addr.sin_port);
}

// With -format json every env file gets one object, also one whose run was
// killed before it printed its own: an error object naming the database.
TEST(JobsTest, JsonObjectForARunKilledBeforeItPrinted) {
  testutil::TempDir dir;
  // A port nobody listens on: the run waits for the database, printing
  // nothing on standard output, until it is killed.
  const int port = UnusedPort();
  dir.Write(".env-pg", base::Sprintf("DATABASE_URL=postgres://app:Secret1@127.0.0.1:%d/x?"
                                     "connect_timeout=1\nTARNIX_WAIT_TIMEOUT=2m\n",
                                     port));
  dir.Write(".env-lite", "DATABASE_URL=sqlite3:./lite/auth.db\n");
  dir.Write("lite/.keep", "");
  RunResult r;
  std::thread run([&] {
    r = testutil::RunMigrate({"-jobs", "2", "-status", "-format", "json", "-env", ".env-pg,.env-lite"},
                             dir.path(), {"DATABASE_URL="});
  });
  pid_t waiting = 0;
  const bool found = Eventually([&] {
    std::vector<pid_t> ours = ChildrenOf(::getpid());
    if (ours.size() != 1) return false;
    for (pid_t child : ChildrenOf(ours[0])) {
      std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), {});
      if (cmdline.find(std::string("-env\0.env-pg", 12)) != std::string::npos) waiting = child;
    }
    return waiting != 0;
  });
  ASSERT_TRUE(found);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(waiting, SIGKILL);
  run.join();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out.find("Secret1"), std::string::npos);
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], base::Sprintf("{\"database\":\"postgres://app:xxxxx@127.0.0.1:%d/"
                                    "x?connect_timeout=1\",\"error\":\"the run ended by signal 9 "
                                    "(Killed)\"}",
                                    port));
  EXPECT_THAT(lines[1], HasSubstr("\"database\":\"sqlite3:./lite/auth.db\""));
  EXPECT_THAT(r.err, HasSubstr("Error migrating .env-pg: the run ended by signal 9 (Killed)\n"));
}

// A fleet of tenant databases on the server, run four at a time: every
// database gets every migration, and the output stays in env-file order.
TEST(JobsTest, TenantDatabasesOnTheServer) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  std::vector<std::unique_ptr<testutil::TempPgDatabase>> dbs;
  std::vector<std::pair<std::string, std::string>> files;
  std::string list;
  for (int i = 0; i < 6; ++i) {
    dbs.push_back(std::make_unique<testutil::TempPgDatabase>(server, "jobs"));
    const std::string name = ".env-tenant" + std::to_string(i);
    files.push_back({name, "DATABASE_URL=" + dbs.back()->Url() + "\n"});
    list += (i > 0 ? "," : "") + name;
  }
  RunResult r = RunIn(files, {"-jobs", "4", "-env", list});
  EXPECT_EQ(r.status, 0) << r.err;
  // One whole block per run, in env-file order.
  std::vector<std::string> blocks;
  for (size_t at = r.out.find("\nDatabase: "); at != std::string::npos;) {
    size_t next = r.out.find("\nDatabase: ", at + 1);
    blocks.push_back(r.out.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  ASSERT_EQ(blocks.size(), dbs.size()) << r.out;
  for (size_t i = 0; i < dbs.size(); ++i) {
    EXPECT_THAT(blocks[i], HasSubstr("/" + dbs[i]->name() + "?"));
    EXPECT_THAT(blocks[i], ::testing::EndsWith("Migrations applied successfully!\n"));
    std::unique_ptr<sqldb::Handle> h = testutil::OpenPostgres(dbs[i]->Url());
    EXPECT_THAT(dbutil::QueryValue(*h, "select count(*) from schema_migrations"),
                ::testing::Optional(std::string("7")));
  }
}

}  // namespace
}  // namespace tarnix
