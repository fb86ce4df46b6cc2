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
#include <tuple>
#include <set>
#include <map>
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

// Takes the one write of the shared ./db/schema.sql out of `r`: its block at
// the end of the output and its log line. Returns the env file it names, or
// "" when there is none.
std::string TakeSharedSchemaWrite(RunResult& r) {
  static const std::regex kLine(
      "(^|\n)Writing \\./db/schema\\.sql once, from (\\S+), the last run to finish\n");
  static const std::regex kBlock("\nDatabase: [^\n]*\nWriting: \\./db/schema\\.sql\n$");
  std::smatch m;
  if (!std::regex_search(r.err, m, kLine)) return "";
  const std::string from = m[2];
  r.err = m.prefix().str() + m[1].str() + m.suffix().str();
  EXPECT_TRUE(std::regex_search(r.out, m, kBlock)) << r.out;
  r.out = std::regex_replace(r.out, kBlock, "");
  return from;
}

TEST(JobsTest, RunsAtOnceLookLikeRunsOneAfterAnother) {
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, std::vector<std::string>{"-down"}}) {
    std::vector<std::string> sequential = {"-env", kList};
    sequential.insert(sequential.end(), flags.begin(), flags.end());
    std::vector<std::string> atOnce = sequential;
    atOnce.insert(atOnce.end(), {"-jobs", "4"});
    RunResult want = RunIn(kFleet, sequential);
    RunResult got = RunIn(kFleet, atOnce);
    // The shared ./db/schema.sql is written once, from the run that finished
    // last: the last in the list one after another, any of those that
    // changed their database at once.
    // (A roll back of databases that do not exist changes nothing, so
    // nothing is written.)
    const std::string wantFrom = TakeSharedSchemaWrite(want);
    const std::string gotFrom = TakeSharedSchemaWrite(got);
    if (flags.empty()) {
      EXPECT_EQ(wantFrom, ".env-four");
      EXPECT_THAT(gotFrom,
                  ::testing::AnyOf(".env-two", ".env-inherit", ".env-three", ".env-four"));
    } else {
      EXPECT_EQ(wantFrom, "");
      EXPECT_EQ(gotFrom, "");
    }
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

// True iff process `pid` has file `file` open (a SQLite run waiting for the
// migration lock of that database file).
bool HasOpen(pid_t pid, const std::string& file) {
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) == file) return true;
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
// their database file, which the test holds.
TEST(JobsTest, SignalToTheParentEndsEveryChild) {
  // SIGKILL cannot be passed on: the children end by SIGTERM once the
  // parent is gone.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGKILL}) {
    SCOPED_TRACE(::strsignal(sig));
    testutil::TempDir dir;
    std::vector<base::UniqueFd> locks;
    for (const char* t : {"t1", "t2", "t3"}) {
      dir.Write(std::string(".env-") + t,
                std::string("DATABASE_URL=sqlite3:./") + t + "/auth.db\n");
      // An empty file is an empty database.
      dir.Write(std::string(t) + "/auth.db", "");
      locks.emplace_back(::open(dir.Join(std::string(t) + "/auth.db").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(locks.back().get(), LOCK_EX), 0);
    }
    const std::string t1 = std::filesystem::canonical(dir.Join("t1/auth.db"));
    const std::string t2 = std::filesystem::canonical(dir.Join("t2/auth.db"));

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
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    if (sig == SIGKILL) {
      for (pid_t child : children) {
        EXPECT_TRUE(Eventually([&] {
          std::optional<ProcStat> st = ReadStat(child);
          return !st || st->state == 'Z';
        })) << "child " << child << " outlived its killed parent";
        ::kill(child, SIGKILL);
      }
      continue;
    }
    const std::string name = base::Sprintf("signal %d (%s)", sig, ::strsignal(sig));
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

// The summary line of each run in `err` ("LABEL: OUTCOME"), by label.
std::map<std::string, std::string> SummaryLines(const std::string& err) {
  static const std::regex kStamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::map<std::string, std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    const std::string m = std::regex_replace(line, kStamp, "");
    const size_t colon = m.find(": ");
    if (m.starts_with(".env-") && colon != std::string::npos) {
      lines[m.substr(0, colon)] = m.substr(colon + 2);
    }
  }
  return lines;
}

// A fleet of SQLite tenants, one folder each; returns the -env list.
std::string SqliteFleet(testutil::TempDir& dir, int count) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    const std::string t = "t" + std::to_string(i);
    dir.Write(".env-" + t, "DATABASE_URL=sqlite3:./" + t + "/auth.db\n");
    dir.Write(t + "/.keep", "");
    list += (i > 0 ? "," : "") + (".env-" + t);
  }
  return list;
}

// Counts the occurrences of `what` in `text`.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A schema file that several env files name, and the engine's, are written
// once, after the last run, from the last database that finished, whichever
// way the runs go; a file that one env file names is written by its run.
TEST(JobsTest, SharedSchemaFilesAreWrittenOnce) {
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("-jobs ") + jobs);
    testutil::TempDir dir;
    std::string list;
    for (int i = 0; i < 6; ++i) {
      const std::string t = "t" + std::to_string(i);
      dir.Write(".env-" + t, "DATABASE_URL=sqlite3:./" + t + "/auth.db\nTARNIX_SCHEMA_FILE=" +
                                 (i < 5 ? "shared.sql" : "own.sql") + "\n");
      dir.Write(t + "/.keep", "");
      list += (i > 0 ? "," : "") + (".env-" + t);
    }
    RunResult r = testutil::RunMigrate({"-jobs", jobs, "-env", list}, dir.path(), {"DATABASE_URL="});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.out, "Dumping schema to shared.sql...\n"), 1u) << r.out;
    EXPECT_EQ(Count(r.out, "Dumping schema to own.sql...\n"), 1u);
    EXPECT_EQ(Count(r.out, "Writing: ./db/schema.sql\n"), 1u);
    EXPECT_THAT(r.err, ::testing::ContainsRegex(
                           "Writing shared.sql once for the 5 runs that name it, from \\.env-t[0-4], "
                           "the last of them to finish\n"));
    EXPECT_THAT(r.err, ::testing::ContainsRegex(
                           "Writing \\./db/schema\\.sql once, from \\.env-t[0-5], the last run to "
                           "finish\n"));
    if (std::string(jobs) == "1") {
      EXPECT_THAT(r.err, HasSubstr("Writing shared.sql once for the 5 runs that name it, from "
                                   ".env-t4, the last of them to finish\n"));
    }
    for (const char* file : {"shared.sql", "own.sql", "db/schema.sql"}) {
      std::ifstream in(dir.Join(file));
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_THAT(text.str(), HasSubstr("CREATE TABLE")) << file;
    }
  }
  // The one write failing fails the command, naming the run it was for.
  testutil::TempDir dir;
  for (const char* t : {"a", "b"}) {
    dir.Write(std::string(".env-") + t, std::string("DATABASE_URL=sqlite3:./") + t +
                                            "/auth.db\nTARNIX_SCHEMA_FILE=missing/s.sql\n");
    dir.Write(std::string(t) + "/.keep", "");
  }
  RunResult r = testutil::RunMigrate({"-jobs", "2", "-env", ".env-a,.env-b"}, dir.path(),
                                     {"DATABASE_URL="});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, ::testing::ContainsRegex("Error migrating \\.env-[ab]: failed to dump schema: "
                                              "failed to write schema file: open missing/s\\.sql"));
}

// N processes side by side, one per shard (one through TARNIX_SHARD, as a
// Kubernetes Indexed Job sets it, and one shard run twice): every tenant is
// migrated exactly once, by the process of its shard, and a repeated shard
// finds nothing left to do.
TEST(JobsTest, ShardsSplitAFleetAndEachTenantIsMigratedOnce) {
  testutil::TempDir dir;
  constexpr int kTenants = 40, kShards = 3;
  const std::string list = SqliteFleet(dir, kTenants);
  std::vector<RunResult> results(kShards + 1);
  std::vector<std::thread> processes;
  for (int i = 0; i <= kShards; ++i) {
    processes.emplace_back([&, i] {
      const int shard = i == kShards ? 1 : i;  // the last repeats shard 1
      const std::string shardArg = base::Sprintf("%d/%d", shard, kShards);
      std::vector<std::string> args = {"-jobs", "4", "-env", list};
      std::vector<std::string> env = {"DATABASE_URL="};
      if (i == 2) {
        env.push_back("TARNIX_SHARD=" + shardArg);
      } else {
        args.insert(args.end(), {"-shard", shardArg});
      }
      results[i] = testutil::RunMigrate(args, dir.path(), env);
    });
  }
  for (std::thread& p : processes) p.join();
  std::map<std::string, int> applied, shardOf;
  for (int i = 0; i <= kShards; ++i) {
    EXPECT_EQ(results[i].status, 0) << results[i].err;
    std::vector<std::string> log = e2e::LogMessages(results[i].err);
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log[0], ::testing::MatchesRegex(
                            base::Sprintf("Shard %d/%d: [0-9]+ of %d runs", i == kShards ? 1 : i,
                                          kShards, kTenants)));
    for (const auto& [label, outcome] : SummaryLines(results[i].err)) {
      if (i < kShards) {
        EXPECT_EQ(shardOf.count(label), 0u) << label << " is in two shards";
        shardOf[label] = i;
      }
      if (outcome == "applied 7") ++applied[label];
    }
  }
  EXPECT_EQ(shardOf.size(), static_cast<size_t>(kTenants));
  for (int t = 0; t < kTenants; ++t) {
    const std::string label = ".env-t" + std::to_string(t);
    EXPECT_EQ(applied[label], 1) << label;
    std::unique_ptr<sqldb::Handle> h =
        sqldb::OpenSqlite(dir.Join("t" + std::to_string(t) + "/auth.db"));
    EXPECT_THAT(dbutil::QueryValue(*h, "select count(*) from schema_migrations_history where "
                                       "direction = 'up'"),
                ::testing::Optional(std::string("7")))
        << label;
  }
  // A shard that is no shard is refused before anything runs.
  for (const auto& [args, env, status, text] :
       std::vector<std::tuple<std::vector<std::string>, std::string, int, std::string>>{
           {{"-shard", "3/3"}, "", 2, "-shard 3/3: write I/N with 0 <= I < N"},
           {{"-shard", "x"}, "", 2, "-shard x: write I/N"},
           {{}, "TARNIX_SHARD=1/0", 1, "invalid TARNIX_SHARD \"1/0\": write I/N"},
       }) {
    std::vector<std::string> argv = args;
    argv.insert(argv.end(), {"-env", list});
    RunResult r = testutil::RunMigrate(argv, dir.path(), {"DATABASE_URL=", env});
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(text));
    EXPECT_EQ(r.out, "");
  }
}

// -canary N runs the first N runs before any other and starts no other when
// one fails; -max-failures K starts no further run once K have failed. Each
// run not started says why, in the log, the summary and the JSON.
TEST(JobsTest, CanaryAndMaxFailuresStopTheFleet) {
  testutil::TempDir dir;
  const std::string list = SqliteFleet(dir, 12);
  // Runs 1, 5 and 6 fail: their folder is a file.
  for (int t : {1, 5, 6}) {
    std::filesystem::remove_all(dir.Join("t" + std::to_string(t)));
    dir.Write("t" + std::to_string(t), "not a folder");
  }
  struct Case {
    std::vector<std::string> flags;
    std::set<int> applied, failed;
    std::string notStarted;  // why the others were not started
  };
  for (const Case& c : std::vector<Case>{
           {{"-canary", "2"}, {0}, {1}, "not started: a canary run failed (-canary 2)"},
           {{"-canary", "1", "-jobs", "3"},
            {0, 2, 3, 4, 7, 8, 9, 10, 11},
            {1, 5, 6},
            ""},
           {{"-max-failures", "2"}, {0, 2, 3, 4}, {1, 5}, "not started: 2 runs failed (-max-failures 2)"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::error_code ec;  // the three that are files have none
    for (int t = 0; t < 12; ++t) std::filesystem::remove(dir.Join(base::Sprintf("t%d/auth.db", t)), ec);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-env", list});
    RunResult r = testutil::RunMigrate(args, dir.path(), {"DATABASE_URL="});
    EXPECT_EQ(r.status, 1) << r.err;
    std::map<std::string, std::string> summary = SummaryLines(r.err);
    ASSERT_EQ(summary.size(), 12u) << r.err;
    for (int t = 0; t < 12; ++t) {
      const std::string label = ".env-t" + std::to_string(t);
      if (c.applied.count(t)) {
        EXPECT_EQ(summary[label], "applied 7") << label;
      } else if (c.failed.count(t)) {
        EXPECT_THAT(summary[label], ::testing::StartsWith("FAILED: ")) << label;
        EXPECT_THAT(summary[label], Not(HasSubstr("not started"))) << label;
      } else {
        EXPECT_EQ(summary[label], "FAILED: " + c.notStarted) << label;
        EXPECT_THAT(r.err, HasSubstr("Error migrating " + label + ": " + c.notStarted + "\n"));
        EXPECT_FALSE(std::filesystem::exists(dir.Join("t" + std::to_string(t) + "/auth.db")));
      }
    }
  }
  // With -format json the runs not started get their objects too.
  dir.Write(".env-bad", "DATABASE_URL=nosuchscheme\n");
  RunResult r = testutil::RunMigrate(
      {"-canary", "1", "-status", "-format", "json", "-env", ".env-bad," + list}, dir.path(),
      {"DATABASE_URL="});
  EXPECT_EQ(r.status, 1) << r.err;
  std::istringstream in(r.out);
  int objects = 0, notStarted = 0;
  for (std::string line; std::getline(in, line); ++objects) {
    if (line.find("not started: a canary run failed (-canary 1)") != std::string::npos) {
      ++notStarted;
    }
  }
  EXPECT_EQ(objects, 13) << r.out;
  EXPECT_EQ(notStarted, 12) << r.out;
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
  // The shared ./db/schema.sql is written once, from the last to finish.
  EXPECT_THAT(TakeSharedSchemaWrite(r), ::testing::StartsWith(".env-tenant"));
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

// Names a search_path cannot hold fail their own run, unstarted, and the
// rest go on; an empty name once made its run list the tenants again and
// fork without end.
TEST(JobsTest, TenantSchemaNamesThatCannotRun) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempPgDatabase db(server, "badnames");
  testutil::PgExec(server, db.name(), "create schema ok_1; create schema \"Upper\";");
  RunResult r = RunIn({{".env-app", "DATABASE_URL=" + db.Url() +
                                        "\nTARNIX_TENANT_SCHEMAS=select unnest(array['', "
                                        "'Upper', 'a.b', 'ok_1'])\n"}},
                      {"-jobs", "4", "-env", ".env-app"});
  EXPECT_EQ(r.status, 1) << r.err;
  std::map<std::string, std::string> summary = SummaryLines(r.err);
  EXPECT_EQ(summary[".env-app (schema ok_1)"], "applied 7") << r.err;
  for (const std::string name : {"", "Upper", "a.b"}) {
    EXPECT_THAT(summary[".env-app (schema " + name + ")"],
                HasSubstr("FAILED: tenant schema \"" + name + "\" cannot be run"))
        << r.err;
  }
}

// A query that gives NULL for a name names the row and runs no tenant,
// where it once failed with the driver's words about converting NULL.
TEST(JobsTest, TenantSchemaQueryGivingNullRunsNothing) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempPgDatabase db(server, "nullname");
  testutil::PgExec(server, db.name(), "create schema ok_1;");
  RunResult r = RunIn({{".env-app", "DATABASE_URL=" + db.Url() +
                                        "\nTARNIX_TENANT_SCHEMAS=select unnest(array['ok_1', "
                                        "null])\n"}},
                      {"-jobs", "4", "-env", ".env-app"});
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("the query gave NULL in row 2 where a schema name belongs"));
  std::unique_ptr<sqldb::Handle> h = testutil::OpenPostgres(db.Url());
  EXPECT_THAT(dbutil::QueryValue(*h, "select count(*) from pg_tables where schemaname = 'ok_1'"),
              ::testing::Optional(std::string("0")));
}

// One database, 50 tenant schemas named by TARNIX_TENANT_SCHEMAS: each gets
// a run of its own, with its own search_path and bookkeeping table, run
// eight at a time; the lines and JSON name the schema. A canary run that
// fails stops the rest, and so do failures up to -max-failures.
TEST(JobsTest, TenantSchemasOnTheServer) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  constexpr int kTenants = 50;
  auto schema = [](int t) { return std::string(t < 10 ? "tenant_0" : "tenant_") + std::to_string(t); };
  auto setUp = [&](testutil::TempPgDatabase& db, const std::set<int>& broken) {
    std::string sql;
    for (int t = 0; t < kTenants; ++t) sql += "create schema " + schema(t) + ";";
    // An index of the first migration's name already there: its up block fails.
    for (int t : broken) {
      sql += base::Sprintf("create table %s.x (a int); create index idx_tenants_is_active on "
                           "%s.x (a);",
                           schema(t), schema(t));
    }
    testutil::PgExec(server, db.name(), sql);
  };
  auto envFile = [](const testutil::TempPgDatabase& db) {
    return std::vector<std::pair<std::string, std::string>>{
        {".env-app", "DATABASE_URL=" + db.Url() +
                         "\nTARNIX_TENANT_SCHEMAS=select nspname from pg_namespace where nspname "
                         "like 'tenant\\_%' order by 1\n"}};
  };
  auto versions = [&](const testutil::TempPgDatabase& db, int t) {
    std::unique_ptr<sqldb::Handle> h = testutil::OpenPostgres(db.Url());
    return dbutil::QueryValue(*h, base::Sprintf("select count(*) from pg_tables where schemaname "
                                                "= '%s' and tablename = 'schema_migrations'",
                                                schema(t)))
                       .value_or("") == "0"
               ? std::string("none")
               : dbutil::QueryValue(*h, "select count(*) from " + schema(t) +
                                            ".schema_migrations")
                     .value_or("?");
  };
  {
    testutil::TempPgDatabase db(server, "schemas");
    setUp(db, {});
    RunResult r = RunIn(envFile(db), {"-jobs", "8", "-env", ".env-app"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> summary = SummaryLines(r.err);
    ASSERT_EQ(summary.size(), static_cast<size_t>(kTenants)) << r.err;
    std::unique_ptr<sqldb::Handle> h = testutil::OpenPostgres(db.Url());
    for (int t = 0; t < kTenants; ++t) {
      EXPECT_EQ(summary[".env-app (schema " + schema(t) + ")"], "applied 7");
      EXPECT_EQ(versions(db, t), "7") << schema(t);
      EXPECT_THAT(dbutil::QueryValue(*h, "select count(*) from pg_tables where schemaname = '" +
                                             schema(t) + "' and tablename = 'users'"),
                  ::testing::Optional(std::string("1")));
    }
    EXPECT_THAT(dbutil::QueryValue(*h, "select count(*) from pg_tables where schemaname = "
                                       "'public'"),
                ::testing::Optional(std::string("0")));
    EXPECT_THAT(r.out, HasSubstr("search_path=tenant_07"));

    r = RunIn(envFile(db), {"-jobs", "8", "-status", "-format", "json", "-env", ".env-app"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    int t = 0;
    for (std::string line; std::getline(in, line); ++t) {
      EXPECT_THAT(line, HasSubstr("search_path=" + schema(t) + "&"));
      EXPECT_THAT(line, HasSubstr("\"dialect\":\"postgres\",\"schema\":\"" + schema(t) + "\""));
      EXPECT_THAT(line, HasSubstr("\"pending\":[]"));
    }
    EXPECT_EQ(t, kTenants);
  }
  struct Case {
    std::vector<std::string> flags;
    std::set<int> broken;
    std::set<int> applied;  // the others but the broken ones are not started
    std::string notStarted;
  };
  for (const Case& c : std::vector<Case>{
           {{"-canary", "3", "-jobs", "8"}, {1}, {0, 2}, "a canary run failed (-canary 3)"},
           {{"-max-failures", "2"}, {3, 4, 5}, {0, 1, 2}, "2 runs failed (-max-failures 2)"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    testutil::TempPgDatabase db(server, "schemas");
    setUp(db, c.broken);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-env", ".env-app"});
    RunResult r = RunIn(envFile(db), args);
    EXPECT_EQ(r.status, 1) << r.err;
    std::map<std::string, std::string> summary = SummaryLines(r.err);
    ASSERT_EQ(summary.size(), static_cast<size_t>(kTenants)) << r.err;
    for (int t = 0; t < kTenants; ++t) {
      const std::string label = ".env-app (schema " + schema(t) + ")";
      if (c.applied.count(t)) {
        EXPECT_EQ(summary[label], "applied 7");
        EXPECT_EQ(versions(db, t), "7") << label;
      } else if (summary[label] == "FAILED: not started: " + c.notStarted) {
        EXPECT_EQ(versions(db, t), "none") << label;
        EXPECT_THAT(r.err, HasSubstr("Error migrating " + label + ": not started: "));
      } else {
        EXPECT_TRUE(c.broken.count(t)) << label << ": " << summary[label];
        EXPECT_EQ(versions(db, t), "0") << label;
      }
    }
  }
}

}  // namespace
}  // namespace tarnix
