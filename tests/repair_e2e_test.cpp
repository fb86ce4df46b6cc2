// End-to-end tests of the commands that repair the record (-mark-applied,
// -mark-pending, -accept), of -redo and of -await, on the built binary and on
// programs built around edited sets (tests/fixture_programs.cmake), against a
// SQLite file and the PostgreSQL test server alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"
#include "tests/e2e_util.h"

namespace tarnix {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunResult;
using Json = nlohmann::json;

const std::string kDrift = TARNIX_DRIFT_BINARY;  // the first file of each set edited
const std::string kRedo = TARNIX_REDO_BINARY;    // the last file with a section more

using Clock = std::chrono::steady_clock;

class RepairTest : public e2e::DatabaseTest {
 protected:
  std::string version(size_t i) const { return e2e::VersionOf(files_[i]); }

  // The history rows that are no run's: "version direction reason".
  std::vector<std::string> Marks() {
    return Query(
        "select version || ' ' || direction || ' ' || coalesce(reason, 'NULL') from "
        "schema_migrations_history where direction not in ('up', 'down') order by id");
  }
  // Each migration's checksum state as -status -format json reports it,
  // "pending" for one not applied.
  std::vector<std::string> States(const std::string& program) {
    RunResult r = RunWith(program, {"-status", "-format", "json"});
    std::vector<std::string> states(files_.size(), "pending");
    Json j = Json::parse(r.out, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    if (j.is_discarded()) return states;
    for (const Json& a : j["applied"]) {
      for (size_t i = 0; i < files_.size(); ++i) {
        if (a["version"] == version(i)) states[i] = a["checksum"].get<std::string>();
      }
    }
    return states;
  }
  std::vector<std::string> Errors(const RunResult& r) {
    std::vector<std::string> out;
    for (const std::string& m : e2e::LogMessages(r.err)) {
      if (m.starts_with("Error migrating .env: ")) out.push_back(m.substr(22));
    }
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, RepairTest, ::testing::Values("sqlite", "pg"),
                         [](const auto& info) { return info.param; });

TEST_P(RepairTest, MarksChangeTheRecordAloneAndSayWhyInTheHistory) {
  ASSERT_EQ(Run({"-to", version(5)}).status, 0);
  const std::vector<std::string> tables = Tables();

  // Recorded as applied, and no SQL of it ran.
  RunResult r = Run({"-mark-applied", version(6), "-reason", "applied by hand in INC-42"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nMarked applied: " + files_[6] + "\n"));
  EXPECT_EQ(Applied().size(), 7u);
  EXPECT_EQ(Tables(), tables);
  EXPECT_EQ(Run({"-status"}).status, 0);
  EXPECT_EQ(States(testutil::MigrateBinary())[6], "ok");

  // Nothing to change: refused, and nothing changed.
  std::string before = Snapshot();
  r = Run({"-mark-applied", version(6), "-reason", "again"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(Errors(r), ElementsAre(files_[6] + " is recorded as applied already; nothing was "
                                                 "changed"));
  EXPECT_EQ(Snapshot(), before);

  // Its record removed: the next apply runs it.
  r = Run({"-mark-pending", version(6), "-reason", "never really applied"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Applied().size(), 6u);
  EXPECT_EQ(Run({"-status"}).status, 3);
  before = Snapshot();
  r = Run({"-mark-pending", version(6), "-reason", "again"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(Errors(r), ElementsAre(files_[6] + " is not recorded as applied; nothing was "
                                                 "changed"));
  EXPECT_EQ(Snapshot(), before);
  r = Run({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Applying: " + files_[6] + "\n"));

  // Drift accepted: the edited text is the applied one from then on.
  ASSERT_EQ(RunWith(kDrift, {"-status"}).status, 4);
  r = RunWith(kDrift, {"-accept", version(0), "-reason", "comment-only edit"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(States(kDrift)[0], "ok");
  EXPECT_EQ(RunWith(kDrift, {"-status"}).status, 0);
  EXPECT_EQ(States(testutil::MigrateBinary())[0], "changed");

  EXPECT_THAT(Marks(), ElementsAre(version(6) + " mark-applied applied by hand in INC-42",
                                   version(6) + " mark-pending never really applied",
                                   version(0) + " accept comment-only edit"));
  // The user as for every row, and the checksum of the text taken as
  // applied (none for a removed record).
  EXPECT_THAT(Query("select count(*) from schema_migrations_history where direction like 'mark%' "
                    "and applied_by <> '' and (checksum is null) = (direction = 'mark-pending')"),
              ElementsAre("2"));
}

TEST_P(RepairTest, AMarkDryRunJsonAndItsRefusals) {
  // A database that is not there has no record to change, and a mark
  // creates none, also when it is only planned.
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
           {"-mark-applied", version(0), "-reason", "x", "-dry-run"},
           {"-mark-applied", version(0), "-reason", "x"}}) {
    EXPECT_EQ(Run(flags).status, 1) << testing::PrintToString(flags);
    EXPECT_FALSE(DatabaseExists());
  }

  ASSERT_EQ(Run({"-to", version(2)}).status, 0);
  const std::string before = Snapshot();

  RunResult r = Run({"-mark-pending", version(2), "-reason", "check", "-dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Would mark pending: " + files_[2] + "\nReason: check\nDry run: "));
  r = Run({"-mark-applied", version(4), "-reason", "check", "-dry-run", "-format", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json j = Json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j["action"], "mark-applied");
  EXPECT_EQ(j["version"], version(4));
  EXPECT_EQ(j["reason"], "check");
  EXPECT_EQ(j["dry_run"], true);
  // The dry run refuses what the mark would refuse.
  r = Run({"-accept", version(4), "-reason", "check", "-dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(Errors(r), ElementsAre(files_[4] + " is not recorded as applied; nothing was "
                                                 "changed"));
  EXPECT_EQ(Snapshot(), before);

  // A version of no built-in migration, or no reason: a usage error.
  r = Run({"-mark-applied", "20990101000000", "-reason", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("-mark-applied 20990101000000: no migration built into this "
                               "program has that version"));
  EXPECT_EQ(Run({"-accept", version(0)}).status, 2);
  // Without the history there is nowhere to say why.
  r = Run({"-mark-pending", version(2), "-reason", "x"}, {"TARNIX_HISTORY=off"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(Errors(r), ElementsAre(HasSubstr("mark-pending is recorded in the history with its "
                                               "reason, and TARNIX_HISTORY=off keeps none")));
  EXPECT_EQ(Snapshot(), before);

  // Done with JSON: one object and nothing else on standard output.
  r = Run({"-mark-pending", version(2), "-reason", "json", "-format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = Json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j["dry_run"], false);
  EXPECT_EQ(j["file"], files_[2]);
  EXPECT_EQ(Applied().size(), 2u);
}

// A history table of an earlier build gains the reason column with the
// first mark, and keeps its rows.
TEST_P(RepairTest, AHistoryWithoutTheReasonColumnGainsIt) {
  ASSERT_EQ(Run({"-to", version(1)}).status, 0);
  if (pg()) {
    Exec("alter table schema_migrations_history drop column reason");
  } else {
    Exec("create table h as select id, version, direction, checksum, applied_at, tool_version, "
         "duration_ms, applied_by from schema_migrations_history; drop table "
         "schema_migrations_history; alter table h rename to schema_migrations_history");
  }
  EXPECT_EQ(Run({"-status"}).status, 3);
  RunResult r = Run({"-mark-pending", version(1), "-reason", "old table"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(History(), ElementsAre(HasSubstr(" up "), HasSubstr(" up "),
                                     version(1) + " mark-pending NULL"));
  EXPECT_THAT(Marks(), ElementsAre(version(1) + " mark-pending old table"));
}

TEST_P(RepairTest, RedoRunsTheEditedLatestMigrationUnderOneCommand) {
  dir_.Write(".env", "DATABASE_URL=" + url_ + "\nTARNIX_SCHEMA_FILE=schema.txt\n");
  ASSERT_EQ(Run({}).status, 0);
  EXPECT_FALSE(HasTable("redo_marker"));
  EXPECT_EQ(RunWith(kRedo, {"-status"}).status, 4);

  const std::string before = Snapshot();
  RunResult r = RunWith(kRedo, {"-redo", "-dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Would roll back: " + files_[6] + "\n"));
  EXPECT_THAT(r.out, HasSubstr("Would apply: " + files_[6] + "\n"));
  EXPECT_THAT(r.out, HasSubstr("CREATE TABLE redo_marker"));
  EXPECT_EQ(Snapshot(), before);

  r = RunWith(kRedo, {"-redo"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = e2e::NormalizeDurations(r.out);
  EXPECT_THAT(out, HasSubstr("\nRedoing the latest migration...\nRolling back: " + files_[6] +
                             "\nRolled back: " + files_[6] + " in <dur>\nRolled back: " + files_[6] +
                             " in <dur>\nApplying: " + files_[6] +
                             "\nApplied: " + files_[6] + " in <dur>\nApplied: " + files_[6] +
                             " in <dur>\nWriting: ./db/schema.sql\nRedo completed successfully!\n"
                             "\nDumping schema to schema.txt...\nSchema dumped successfully!\n"));
  EXPECT_TRUE(HasTable("redo_marker"));
  EXPECT_THAT(dir_.Read("schema.txt"), HasSubstr("redo_marker"));
  EXPECT_THAT(dir_.Read("db/schema.sql"), HasSubstr("redo_marker"));
  EXPECT_EQ(RunWith(kRedo, {"-status"}).status, 0);
  std::vector<std::string> history = History();
  ASSERT_GE(history.size(), 3u);
  EXPECT_THAT(history[history.size() - 3], HasSubstr(version(6) + " down "));
  EXPECT_THAT(history.back(), HasSubstr(version(6) + " up "));

  // The original text again, through JSON: one object. Its down block
  // knows nothing of the edit's table, which stays.
  r = Run({"-redo", "-format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = Json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j["action"], "redo");
  EXPECT_EQ(j["version"], version(6));
  EXPECT_EQ(Run({"-status"}).status, 0);

  ASSERT_EQ(Run({"-da"}).status, 0);
  r = Run({"-redo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(Errors(r), ElementsAre("can't rollback: no migrations have been applied"));
}

TEST_P(RepairTest, AwaitEndsWhenAConcurrentApplyIsDoneAndChangesNothing) {
  // Nothing there yet: it waits, creates nothing, and runs out.
  Clock::time_point start = Clock::now();
  RunResult r = Run({"-await", "1s"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_THAT(r.out, HasSubstr("Gave up after 1s: 7 still pending: "));
  EXPECT_FALSE(DatabaseExists());

  // An apply of the same release while it waits: it ends soon after.
  RunResult waited;
  Clock::time_point applied;
  std::thread waiter([&] { waited = Run({"-await", "60s"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_EQ(Run({}).status, 0);
  applied = Clock::now();
  waiter.join();
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_LT(Clock::now() - applied, std::chrono::seconds(3));
  EXPECT_THAT(waited.out, HasSubstr("Waiting up to 1m0s for 7 pending: "));
  EXPECT_THAT(waited.out, HasSubstr("All 7 migrations are applied\n"));

  // A newer release's version is fine; a changed text fails at once.
  Exec("insert into schema_migrations (version) values ('20990101000000')");
  const std::string before = Snapshot();
  EXPECT_EQ(Run({"-await", "5s"}).status, 0);
  start = Clock::now();
  r = RunWith(kDrift, {"-await", "60s"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_THAT(r.out, HasSubstr("Stopped waiting: " + version(0) + " changed since applied"));
  EXPECT_EQ(Snapshot(), before);
}

TEST(AwaitTest, AServerThatNeverAnswersFailsWithItsError) {
  testutil::TempDir dir;
  // A port nothing listens on.
  dir.Write(".env", "DATABASE_URL=postgres://app@127.0.0.1:1/app?connect_timeout=1\n");
  const Clock::time_point start = Clock::now();
  RunResult r = testutil::RunProgram({testutil::MigrateBinary(), "-env", ".env", "-await", "2s"},
                                     dir.path(), {"DATABASE_URL="});
  EXPECT_EQ(r.status, 1);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_THAT(e2e::LogMessages(r.err),
              Contains(HasSubstr("Error migrating .env: gave up waiting for the migrations after "
                                 "2s (-await): ")));
  EXPECT_THAT(r.out, HasSubstr("Waiting up to 2s for the database: "));
  EXPECT_THAT(r.out, Not(HasSubstr("Gave up after")));
}

}  // namespace
}  // namespace tarnix
