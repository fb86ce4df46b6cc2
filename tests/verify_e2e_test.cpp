// End-to-end tests of -verify on the built binary and on programs built
// around sets with a broken down (tests/fixture_programs.cmake), against a
// SQLite file and the PostgreSQL test server alike: what it names, its exit
// status, and that its scratch database is gone afterwards.
#include <signal.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/base/url.h"
#include "testing/testing.h"
#include "tests/e2e_util.h"
#include "tests/reliability_util.h"

namespace tarnix {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testutil::RunResult;
using Json = nlohmann::json;

class VerifyTest : public e2e::DatabaseTest {
 protected:
  // Runs -verify of `program` with a temporary folder of the test's own, so
  // that a scratch file left behind shows.
  RunResult Verify(const std::string& program, std::vector<std::string> flags = {}) {
    std::filesystem::create_directories(dir_.Join("tmp"));
    flags.insert(flags.begin(), "-verify");
    return RunWith(program, flags, {"TMPDIR=" + dir_.Join("tmp")});
  }

  // The scratch databases left: files of the temporary folder, or databases
  // of the server named after this test's database.
  std::vector<std::string> LeftBehind() {
    std::vector<std::string> out;
    if (!pg()) {
      for (const auto& e : std::filesystem::directory_iterator(dir_.Join("tmp"))) {
        out.push_back(e.path().string());
      }
      return out;
    }
    auto h = testutil::OpenPostgres(server_.Url("postgres"));
    auto rows = h->Query("select datname from pg_database where starts_with(datname, $1)",
                         {dbutil::Param(pgDb_->name() + "_verify_")});
    EXPECT_TRUE(rows.has_value());
    if (!rows) return out;
    for (dbutil::RowView row : *rows) out.push_back(*row.Text(0));
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, VerifyTest, ::testing::Values("sqlite", "pg"),
                         [](const auto& info) { return info.param; });

TEST_P(VerifyTest, TheBuiltInDownsRestoreWhatTheirUpsMadeAndTheRunsDatabaseIsUntouched) {
  RunResult r = Verify(testutil::MigrateBinary());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& f : files_) {
    EXPECT_THAT(r.out, HasSubstr(f + ": up, down, up again: the down restores the catalogue\n"));
  }
  EXPECT_THAT(r.out, HasSubstr("Every down restores what its up made (7 migrations)\n"));
  EXPECT_THAT(LeftBehind(), IsEmpty());
  EXPECT_FALSE(DatabaseExists());

  r = Verify(testutil::MigrateBinary(), {"-format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = Json::parse(r.out);
  EXPECT_EQ(j["proven"], true);
  ASSERT_EQ(j["migrations"].size(), 7u);
  EXPECT_EQ(j["migrations"][6]["file"], files_[6]);
  EXPECT_EQ(j["migrations"][6]["result"], "restored");
}

TEST_P(VerifyTest, NamesTheFirstDownNotProvenAndExitsSix) {
  struct Case {
    std::string program;
    std::string result;      // as the JSON names it
    std::string text;        // a line of the text report
  };
  const std::string index = pg() ? "index public.kv_v_idx" : "index kv_v_idx";
  const std::vector<Case> cases = {
      {TARNIX_VERIFY_INDEX_BINARY, "not restored",
       "The down of 20300101000002_index.sql does not restore the catalogue: 1 object differs"},
      {TARNIX_VERIFY_DOWNFAIL_BINARY, "down failed", "The down of 20300101000002_downfail.sql fails: "},
      {TARNIX_VERIFY_RERUN_BINARY, "up failed again",
       "The up of 20300101000002_rerun.sql fails when applied again after its down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    RunResult r = Verify(c.program);
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("20300101000001_kv.sql: up, down, up again: the down restores"));
    EXPECT_THAT(r.out, HasSubstr(c.text));
    EXPECT_THAT(LeftBehind(), IsEmpty());

    r = Verify(c.program, {"-format", "json"});
    EXPECT_EQ(r.status, 6) << r.err;
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["proven"], false);
    ASSERT_EQ(j["migrations"].size(), 2u);
    EXPECT_EQ(j["migrations"][1]["result"], c.result);
    if (c.result == "not restored") {
      ASSERT_EQ(j["migrations"][1]["differences"].size(), 1u);
      EXPECT_EQ(j["migrations"][1]["differences"][0]["object"], index);
      EXPECT_EQ(j["migrations"][1]["differences"][0]["change"], "left behind");
    } else {
      EXPECT_FALSE(j["migrations"][1]["error"].get<std::string>().empty());
    }
    EXPECT_THAT(LeftBehind(), IsEmpty());
  }
}

TEST_P(VerifyTest, AScratchDatabaseThatExistsIsNeverUsed) {
  // The run's own database stands in for one that holds something.
  ASSERT_EQ(Run({}).status, 0);
  const std::string taken = pg() ? url_ : "sqlite:" + dir_.Join("app.db");
  RunResult r = RunWith(testutil::MigrateBinary(), {"-verify"}, {"TARNIX_VERIFY_URL=" + taken});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("exists already: -verify makes its own and drops it"));
  EXPECT_TRUE(DatabaseExists());
  EXPECT_EQ(Applied().size(), 7u);
}

// A SIGINT or SIGTERM while the replay runs: the step in progress ends, the
// scratch database or file is dropped, and the program ends by that signal,
// reaching no further migration and printing no verdict of a replay it did
// not finish.
TEST_P(VerifyTest, ASignalDropsTheScratchDatabaseAndEndsTheRunByIt) {
  struct Case {
    int sig;
    std::string format;
  };
  for (const Case& c : std::vector<Case>{{SIGINT, "text"}, {SIGTERM, "text"}, {SIGTERM, "json"}}) {
    SCOPED_TRACE(std::string(::strsignal(c.sig)) + ", " + c.format);
    testutil::TempDir outputs;
    std::filesystem::create_directories(dir_.Join("tmp"));
    // The text report names each step once it is done; JSON names none
    // until the end, so the signal comes once the scratch database exists.
    reliability::Background run(
        {TARNIX_VERIFY_SLOW_BINARY, "-env", ".env", "-verify", "-format", c.format},
        dir_.path(), {"DATABASE_URL=", "TMPDIR=" + dir_.Join("tmp")}, outputs.path(), "verify");
    ASSERT_TRUE(reliability::WaitFor(
        [&] {
          return c.format == "text"
                     ? run.OutSoFar().find("20300101000001_kv.sql: up, down, up again") !=
                           std::string::npos
                     : !LeftBehind().empty();
        },
        std::chrono::seconds(30)))
        << run.OutSoFar() << run.ErrSoFar();
    run.Kill(c.sig);
    RunResult r = run.Wait(std::chrono::seconds(30));
    EXPECT_EQ(r.status, 128 + c.sig) << r.out << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("20300101000003_after.sql")));
    EXPECT_THAT(r.out, Not(HasSubstr("Every down restores")));
    if (c.format == "json") EXPECT_EQ(r.out, "");
    EXPECT_THAT(LeftBehind(), IsEmpty());
    EXPECT_FALSE(DatabaseExists());
  }
}

// TARNIX_VERIFY_URL names the scratch database: it is used and dropped, and
// shown masked wherever it is named, as the refusals of one that does not
// parse or is of another kind are.
TEST_P(VerifyTest, TheScratchDatabaseOfTarnixVerifyUrlIsUsedShownMaskedAndDropped) {
  std::filesystem::create_directories(dir_.Join("tmp"));
  const std::string named = pg() ? server_.Url(pgDb_->name() + "_verify_named")
                                 : "sqlite:" + dir_.Join("tmp/named.db");
  RunResult r = RunWith(testutil::MigrateBinary(), {"-verify"}, {"TARNIX_VERIFY_URL=" + named});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Replaying the migrations on the scratch database " +
                               base::MaskUrlText(named) + "...\n"));
  EXPECT_THAT(LeftBehind(), IsEmpty());
  EXPECT_FALSE(DatabaseExists());

  struct Case {
    std::string url, error;
  };
  const std::string otherKind = pg() ? "sqlite3:" + dir_.Join("x.db") + "?password=Pw1x"
                                     : "postgres://app:Pw1x@127.0.0.1:1/db";
  for (const Case& c : std::vector<Case>{
           {"postgres://app:Pw1x@127.0.0.1:1/db%zz", "invalid TARNIX_VERIFY_URL: parse URL: "},
           {otherKind, "TARNIX_VERIFY_URL " + base::MaskUrlText(otherKind) +
                           " is not a database of the run's kind (" +
                           (pg() ? "postgres" : "sqlite") + ")"},
           // Of the run's kind, but refused as the run's own URL would be.
           {pg() ? "postgres:app:Pw1x@127.0.0.1:1/db"
                 : "sqlite3:/proc/scratch.db?password=Pw1x",
            pg() ? "invalid TARNIX_VERIFY_URL: invalid database URL postgres:app:xxxxx@"
                 : "invalid TARNIX_VERIFY_URL: the database URL "
                   "sqlite3:/proc/scratch.db?password=xxxxx holds a password"},
       }) {
    SCOPED_TRACE(c.url);
    for (const std::string& format : {"text", "json"}) {
      r = RunWith(testutil::MigrateBinary(), {"-verify", "-format", format},
                  {"TARNIX_VERIFY_URL=" + c.url});
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, HasSubstr(c.error));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("Pw1x")));
    }
  }
  EXPECT_THAT(LeftBehind(), IsEmpty());
  EXPECT_FALSE(DatabaseExists());
}

// A database made by hand from the raw SQL of the first four migrations'
// up blocks, as one that predates the tool.
class BaselineTest : public VerifyTest {
 protected:
  void MakeByHand(const std::string& afterwards = "") {
    if (pg()) testutil::PgExec(server_, "postgres", "CREATE DATABASE " + pgDb_->name());
    for (size_t i = 0; i < 4; ++i) {
      auto text = base::OsFS().ReadFile(e2e::SourceTree() + "/db/" + dialect() + "/migrations/" +
                                        files_[i]);
      ASSERT_TRUE(text.has_value());
      const size_t up = text->find("-- migrate:up"), down = text->find("-- migrate:down");
      ASSERT_NE(down, std::string::npos);
      Exec(text->substr(up, down - up));
    }
    if (!afterwards.empty()) Exec(afterwards);
  }
  std::string fourth() const { return e2e::VersionOf(files_[3]); }
  // A run of the binary with the temporary folder of the test's own.
  RunResult Baseline(std::vector<std::string> flags) {
    std::filesystem::create_directories(dir_.Join("tmp"));
    return RunWith(testutil::MigrateBinary(), flags, {"TMPDIR=" + dir_.Join("tmp")});
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, BaselineTest, ::testing::Values("sqlite", "pg"),
                         [](const auto& info) { return info.param; });

TEST_P(BaselineTest, ADatabaseMadeByTheirSqlIsRecordedAsApplied) {
  MakeByHand();
  RunResult dry = Baseline({"-baseline", fourth(), "-reason", "adopted", "-dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("Would baseline: " + files_[3] + "\n"));
  EXPECT_FALSE(HasTable("schema_migrations_history"));

  RunResult r = Baseline({"-baseline", fourth(), "-reason", "adopted", "-format", "json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json j = Json::parse(r.out);
  EXPECT_EQ(j["action"], "baseline");
  EXPECT_EQ(j["forced"], false);
  EXPECT_EQ(j["migrations"].size(), 4u);
  EXPECT_EQ(Applied().size(), 4u);
  EXPECT_THAT(Query("select direction || ' ' || reason from schema_migrations_history"),
              ::testing::Each("baseline adopted"));
  EXPECT_THAT(LeftBehind(), IsEmpty());
  // A baseline is for a database with no record.
  r = Baseline({"-baseline", fourth(), "-reason", "again"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("the database records 4 applied versions already"));
  // The rest applies on top.
  ASSERT_EQ(Run({}).status, 0);
  EXPECT_EQ(Applied().size(), 7u);
}

TEST_P(BaselineTest, AMissingColumnIsNamedAndRefusedUnlessForced) {
  MakeByHand("ALTER TABLE users DROP COLUMN last_login_user_agent;");
  const std::string column =
      pg() ? "missing: column public.users.last_login_user_agent (text)"
           : "missing: column users.last_login_user_agent (TEXT)";
  RunResult r = Baseline({"-baseline", fourth(), "-reason", "adopted"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("1 object differs: " + column + "; nothing was recorded"));
  EXPECT_FALSE(HasTable("schema_migrations"));

  r = Baseline({"-baseline", fourth(), "-reason", "adopted", "-force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Warning: -force: recording despite 1 object differs: " + column));
  EXPECT_EQ(Applied().size(), 4u);
  EXPECT_THAT(Query("select reason from schema_migrations_history"),
              ::testing::Each("adopted [forced past 1 object differs]"));
}

}  // namespace
}  // namespace tarnix
