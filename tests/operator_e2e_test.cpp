// End-to-end tests of what operators run besides apply and rollback, on the
// built binary, against a SQLite file and the PostgreSQL test server alike:
// -status and its exit status, the warning about versions the program does
// not know, the summary after several env files, TARNIX_WAIT_TIMEOUT, and
// -version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/base/fs.h"
#include "testing/testing.h"
#include "tests/e2e_util.h"

namespace tarnix {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::RunResult;

// The messages that start with `prefix`.
std::vector<std::string> Matching(const std::vector<std::string>& messages,
                                  const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& m : messages) {
    if (m.starts_with(prefix)) out.push_back(m);
  }
  return out;
}

// The operator's view of one database of either dialect.
class DialectTest : public e2e::DatabaseTest {
 protected:
  // The output of -status when the first `applied` migrations are applied.
  std::string Status(const std::string& shown, size_t applied, bool missing = false) const {
    std::string s = "\nDatabase: " + shown + "\n";
    for (size_t i = 0; i < files_.size(); ++i) {
      s += (i < applied ? "applied  " : "pending  ") + files_[i] + "\n";
    }
    s += std::to_string(applied) + " applied, " + std::to_string(files_.size() - applied) +
         " pending" + (missing ? " (the database does not exist yet)" : "") + "\n";
    return s;
  }

  // The URL as the Database line shows it, the password masked.
  std::string Shown() const {
    std::string url = url_;
    if (!pg() || server_.password.empty()) return url;
    size_t at = url.find(":" + server_.password + "@");
    if (at != std::string::npos) url.replace(at + 1, server_.password.size(), "xxxxx");
    return url;
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, DialectTest, ::testing::Values("sqlite", "pg"),
                         [](const auto& info) { return info.param; });

TEST_P(DialectTest, StatusTellsAppliedFromPendingAndChangesNothing) {
  // Before the first run the database does not exist: everything is pending,
  // and asking creates neither the database nor any file.
  RunResult r = Run({"-status"});
  EXPECT_EQ(r.status, 3) << r.err;
  // A SQLite file that is not there yet is a database that does not exist
  // yet, as on a server.
  EXPECT_EQ(r.out, Status(Shown(), 0, /*missing=*/true));
  EXPECT_THAT(e2e::LogMessages(r.err), ElementsAre("Loaded env file: .env"));
  EXPECT_FALSE(base::PathExists(dir_.Join("app.db")));
  EXPECT_FALSE(base::PathExists(dir_.Join("db")));
  // The apply that follows is the one that creates it.
  r = Run({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nCreating: "));

  struct Step {
    std::vector<std::string> flags;  // the run before -status
    size_t applied;
    int status;
  };
  for (const Step& step :
       std::vector<Step>{{{}, 7, 0}, {{"-down"}, 6, 3}, {{}, 7, 0}, {{"-da"}, 0, 3}}) {
    r = Run(step.flags);
    ASSERT_EQ(r.status, 0) << r.err;
    std::filesystem::remove_all(dir_.Join("db"));
    r = Run({"--status"});
    EXPECT_EQ(r.status, step.status) << r.err;
    EXPECT_EQ(r.out, Status(Shown(), step.applied));
    EXPECT_FALSE(base::PathExists(dir_.Join("db/schema.sql"))) << "-status wrote a schema file";
  }

  // A usage error is status 2 and touches nothing.
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
           {"-status", "-down"}, {"-da", "-status"}, {"-status", "-new", "x"}}) {
    r = Run(flags);
    EXPECT_EQ(r.status, 2) << flags[0] << " " << flags[1];
    EXPECT_THAT(r.err, StartsWith("-status cannot be combined with -down, -da or -new\n"));
    EXPECT_EQ(r.out, "");
  }
}

TEST_P(DialectTest, EveryRunWarnsOnceAboutVersionsThisBuildDoesNotKnow) {
  ASSERT_EQ(Run({}).status, 0);
  std::string values;
  for (int i = 10; i < 22; ++i) {
    values += std::string(values.empty() ? "" : ", ") + "('209901010000" + std::to_string(i) + "')";
  }
  Exec("insert into schema_migrations (version) values " + values);
  const std::string warning =
      "Warning: the database records 12 applied versions that this build does not know: "
      "20990101000010, 20990101000011, 20990101000012, 20990101000013, 20990101000014, "
      "20990101000015, 20990101000016, 20990101000017, 20990101000018, 20990101000019 and 2 "
      "more; a newer build may have applied them";

  struct Case {
    std::vector<std::string> flags;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 0}, {{"-status"}, 0}, {{"-down"}, 0}, {{"-da"}, 0}, {{"-status"}, 3}}) {
    RunResult r = Run(c.flags);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Once rolled back, the built-in migrations are also older than the
    // latest recorded version, which has a warning of its own.
    EXPECT_THAT(Matching(e2e::LogMessages(r.err), "Warning: the database"), ElementsAre(warning))
        << (c.flags.empty() ? "apply" : c.flags[0]);
  }

  // One version is named alone, without a count of more.
  Exec("delete from schema_migrations where version <> '20990101000021'");
  RunResult r = Run({"-status"});
  EXPECT_THAT(Matching(e2e::LogMessages(r.err), "Warning: the database"),
              ElementsAre("Warning: the database records 1 applied version that this build does "
                          "not know: 20990101000021; a newer build may have applied it"));
}

TEST_P(DialectTest, WaitTimeoutWaitsOnlyForAServerThatIsNotThereYet) {
  // The database is reachable (a PostgreSQL database that does not exist yet
  // is no reason to wait): the run goes on at once and creates it.
  RunResult r = Run({}, {"TARNIX_WAIT_TIMEOUT=30s"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Matching(e2e::LogMessages(r.err), "Waiting"), IsEmpty());

  // A value that is no duration fails the run and says why.
  r = Run({"-status"}, {"TARNIX_WAIT_TIMEOUT=soon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(e2e::LogMessages(r.err),
              ElementsAre("Loaded env file: .env",
                          "Error migrating .env: invalid TARNIX_WAIT_TIMEOUT \"soon\": not a "
                          "duration; write a number with a unit, such as 30s or 10m"));
  r = Run({"-status"}, {"TARNIX_WAIT_TIMEOUT=-1s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid TARNIX_WAIT_TIMEOUT \"-1s\": a duration cannot be "
                               "negative"));

  // Zero, like unset, does not wait.
  r = Run({"-status"}, {"TARNIX_WAIT_TIMEOUT=0"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// The wait itself, on a PostgreSQL URL: a port where no server listens is
// waited for until the time is up, a refused login is not waited for.
TEST(WaitTimeoutTest, RetriesOnlyConnectionFailures) {
  testutil::TempDir dir;
  auto run = [&dir](const std::string& url, const std::string& timeout) {
    return testutil::RunProgram({testutil::MigrateBinary(), "-status"}, dir.path(),
                                {"DATABASE_URL=" + url, "TARNIX_WAIT_TIMEOUT=" + timeout});
  };
  // Nothing listens on port 1.
  RunResult r = run("postgres://nobody@127.0.0.1:1/app?sslmode=disable", "2s");
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> log = e2e::LogMessages(r.err);
  ASSERT_EQ(log.size(), 3u) << r.err;
  EXPECT_THAT(log[0], MatchesRegex("Waiting up to 2s for the database to accept connections: "
                                   ".*127\\.0\\.0\\.1.*"));
  EXPECT_EQ(log[1], "Gave up waiting for the database after 2s");
  EXPECT_THAT(log[2], StartsWith("unable to connect to database: "));

  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempPgDatabase db(server);
  testutil::PgServer wrong = server;
  wrong.user = "tarnix_no_such_role";
  r = run(wrong.Url(db.name()), "30s");
  EXPECT_EQ(r.status, 1);
  log = e2e::LogMessages(r.err);
  ASSERT_EQ(log.size(), 1u) << r.err;
  EXPECT_THAT(log[0], HasSubstr("tarnix_no_such_role"));
}

// With two or more env files, one line per file after the last, in the
// order given; the exit status is 1 when any failed, else 3 when -status
// found anything pending.
TEST(SummaryTest, OneLinePerEnvFileAfterSeveral) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempDir dir;
  testutil::MissingPgDatabase pg(server);
  dir.Write("lite.env", "DATABASE_URL=sqlite:lite.db\n");
  dir.Write("pg.env", "DATABASE_URL=" + pg.Url() + "\n");
  // A database under a plain file cannot be created.
  dir.Write("blocker", "");
  dir.Write("bad.env", "DATABASE_URL=sqlite:blocker/x.db\n");
  auto run = [&dir](const std::vector<std::string>& flags, const std::string& files) {
    std::vector<std::string> argv = {testutil::MigrateBinary(), "-env", files};
    argv.insert(argv.end(), flags.begin(), flags.end());
    RunResult r = testutil::RunProgram(argv, dir.path(), {"DATABASE_URL="});
    std::vector<std::string> log = e2e::LogMessages(r.err);
    // The summary lines are the last ones, one per env file.
    std::vector<std::string> tail;
    for (const std::string& m : log) {
      if (m.starts_with("lite.env: ") || m.starts_with("pg.env: ") || m.starts_with("bad.env: ") ||
          m.starts_with("gone.env: ")) {
        tail.push_back(m);
      }
    }
    EXPECT_TRUE(log.size() >= tail.size() &&
                std::equal(tail.begin(), tail.end(), log.end() - tail.size()))
        << "the summary is not at the end:\n"
        << r.err;
    return std::make_tuple(r.status, tail, Matching(log, "Error migrating "));
  };

  struct Case {
    std::vector<std::string> flags;
    std::string files;
    int status;
    std::vector<std::string> summary;
  };
  for (const Case& c : std::vector<Case>{
           {{"-status"}, "lite.env,pg.env", 3, {"lite.env: 7 pending", "pg.env: 7 pending"}},
           // Runs started at once (-jobs) report the same.
           {{"-status", "-jobs", "2"},
            "lite.env,pg.env",
            3,
            {"lite.env: 7 pending", "pg.env: 7 pending"}},
           {{}, "lite.env,pg.env", 0, {"lite.env: applied 7", "pg.env: applied 7"}},
           {{"-jobs", "2"}, "pg.env,lite.env", 0, {"pg.env: up to date", "lite.env: up to date"}},
           {{"-status"}, "lite.env,pg.env", 0, {"lite.env: up to date", "pg.env: up to date"}},
           {{"-down"}, "lite.env,pg.env", 0, {"lite.env: rolled back 1", "pg.env: rolled back 1"}},
           {{"-status"}, "lite.env,pg.env", 3, {"lite.env: 1 pending", "pg.env: 1 pending"}},
           {{"-da"}, "lite.env,pg.env", 0, {"lite.env: rolled back 6", "pg.env: rolled back 6"}},
           {{"-da"}, "lite.env,pg.env", 0, {"lite.env: rolled back 0", "pg.env: rolled back 0"}},
           // A failure wins over pending, and the other files still run.
           {{"-status"},
            "gone.env,lite.env,bad.env",
            1,
            {"gone.env: FAILED: could not load env file: open gone.env: no such file or directory",
             "lite.env: 7 pending", "bad.env: 7 pending"}},
           {{}, "bad.env,lite.env", 1, {"bad.env: FAILED: ", "lite.env: applied 7"}},
           {{"-jobs", "3"},
            "gone.env,bad.env,lite.env",
            1,
            {"gone.env: FAILED: could not load env file: open gone.env: no such file or directory",
             "bad.env: FAILED: ", "lite.env: up to date"}},
           // One env file has no summary.
           {{}, "lite.env", 0, {}},
       }) {
    auto [status, summary, errorLines] = run(c.flags, c.files);
    EXPECT_EQ(status, c.status) << c.files;
    ASSERT_EQ(summary.size(), c.summary.size()) << c.files;
    for (size_t i = 0; i < summary.size(); ++i) {
      if (!c.summary[i].ends_with(": FAILED: ")) {
        EXPECT_EQ(summary[i], c.summary[i]) << c.files;
        continue;
      }
      // The reason is the error the run reported.
      const std::string file = c.summary[i].substr(0, c.summary[i].find(':'));
      EXPECT_THAT(errorLines, testing::Contains("Error migrating " + file + ": " +
                                                summary[i].substr(c.summary[i].size())))
          << summary[i];
      EXPECT_THAT(summary[i], StartsWith(c.summary[i]));
    }
  }
}

TEST(VersionTest, PrintsTheVersionAndTheCommitOfACheckout) {
  testutil::TempDir dir;
  // -version wins over the flags around it, even over a combination that is
  // otherwise a usage error.
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
           {"-version"}, {"--version"}, {"-status", "-down", "-version"}}) {
    std::vector<std::string> argv = {testutil::MigrateBinary()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const std::string flag = flags.back() + " after " + std::to_string(flags.size() - 1);
    RunResult r = testutil::RunProgram(argv, dir.path());
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    // Built from a git checkout, the commit follows the version.
    const bool checkout = base::PathExists(e2e::SourceTree() + "/.git");
    EXPECT_THAT(r.out, MatchesRegex(checkout ? "migrate [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit "
                                               "[0-9a-f]{12}(-dirty)?\\)\n"
                                             : "migrate [0-9]+\\.[0-9]+\\.[0-9]+\n"))
        << flag;
    EXPECT_FALSE(base::PathExists(dir.Join("db"))) << flag;
  }
}

}  // namespace
}  // namespace tarnix
