// End-to-end tests of the history table, drift, targets, dry runs and the
// JSON status, on the built binary and on the same program built around the
// tests' own migration sets (tests/fixture_programs.cmake), against a SQLite
// file and the PostgreSQL test server alike.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/fs.h"
#include "pkg/base/sha256.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/driver/postgres/internal.h"
#include "pkg/sqldb/sqldb.h"
#include "testing/testing.h"
#include "tests/e2e_util.h"

namespace tarnix {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::RunResult;

using Json = nlohmann::json;

// The programs a test can run: the binary, and the builds around the
// fixture sets.
const std::string kDrift = TARNIX_DRIFT_BINARY;    // the first file of each set edited
const std::string kLate = TARNIX_LATE_BINARY;      // plus 20260403132500, older than the rest
const std::string kTwenty = TARNIX_TWENTY_BINARY;  // 20 steps; step 11 needs a table gate
// One migration whose second section holds a COMMIT in its transaction.
const std::string kRefused = TARNIX_REFUSED_BINARY;

constexpr char kLateVersion[] = "20260403132500";

// Binary mode keeps the bytes as they are on disk, which matters because the result is hashed and
// compared with the checksums the tool records. A file that cannot be opened gives an empty
// string, so a missing file shows up as a mismatch in the caller rather than as an error here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the matching messages whole, prefix included, unlike LinesAfter. Comparing the result
// with ElementsAre therefore checks the exact text and also that no second message with that
// prefix was logged.
std::vector<std::string> Matching(const std::vector<std::string>& messages,
                                  const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& m : messages) {
    if (m.starts_with(prefix)) out.push_back(m);
  }
  return out;
}

// Every line of `out` that starts with `prefix`, without it.
std::vector<std::string> LinesAfter(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The prefix has to open the line, so "Would apply: x" is not picked up by a search for
    // "Applying: ", and indented or quoted occurrences do not count.
    if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

// Each line of `out` parsed as JSON; a line that is not JSON fails the test.
std::vector<Json> JsonLines(const std::string& out) {
  std::vector<Json> objects;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, bad input gives a discarded value instead of throwing. It is still
    // added to the result, so the size stays equal to the number of lines. Empty output gives an
    // empty vector, which is why callers assert the size before they index.
    Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    objects.push_back(j);
  }
  return objects;
}

// History, drift and targets on one database of either dialect.
class HistoryTest : public e2e::DatabaseTest {
 protected:
  // The tests rely on a set of seven files in ascending order of version: index 0 is the oldest
  // migration and index 6 the latest one.
  std::string version(size_t i) const { return e2e::VersionOf(files_[i]); }

  // Hashes the whole migration file from the source tree, both the up and the down section. That
  // is why the same value is expected in the rows of an apply and of a rollback of one migration.
  std::string Checksum(size_t i) const {
    return *base::Sha256Hex(
        ReadFile(e2e::SourceTree() + "/db/" + dialect() + "/migrations/" + files_[i]));
  }
};

// Every TEST_P below runs once per dialect, and the parameter becomes the suffix of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Dialects, HistoryTest, ::testing::Values("sqlite", "pg"),
                         [](const auto& info) { return info.param; });

TEST_P(HistoryTest, OneRowPerSectionAppliedOrRolledBackWithTheEmbeddedChecksum) {
  RunResult r = Run({});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expected;
  for (size_t i = 0; i < files_.size(); ++i) expected.push_back(version(i) + " up " + Checksum(i));
  EXPECT_THAT(History(), ElementsAreArray(expected));

  // A plain -down rolls back just the latest migration, here index 6. The rollback adds a row; the
  // row of the apply stays, as the history is only appended to.
  r = Run({"-down"});
  ASSERT_EQ(r.status, 0) << r.err;
  expected.push_back(version(6) + " down " + Checksum(6));
  EXPECT_THAT(History(), ElementsAreArray(expected));
  r = Run({"-da"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Counts from 5 down to 0. The test and the decrement are one expression because i is unsigned:
  // a condition such as i >= 0 would never be false.
  for (size_t i = 6; i-- > 0;) expected.push_back(version(i) + " down " + Checksum(i));
  EXPECT_THAT(History(), ElementsAreArray(expected));

  // Who, when, with what and how long: the time in UTC, the database user
  // (on SQLite the user running the tool), the tool's version.
  std::vector<std::string> rows = Query(
      pg() ? "select to_char(applied_at at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS'), "
             "applied_by = current_user, tool_version, duration_ms >= 0 from "
             "schema_migrations_history"
           : "select substr(applied_at, 1, 19), applied_by <> '', tool_version, duration_ms >= 0 "
             "from schema_migrations_history");
  // Seven applies, one -down and the six rollbacks of -da make 7 + 1 + 6 = 14 rows.
  ASSERT_EQ(rows.size(), 14u);
  // The comparisons in the query come back as text: PostgreSQL writes true as "t", SQLite as "1".
  const std::string yes = pg() ? "t" : "1";
  for (const std::string& row : rows) {
    EXPECT_THAT(row, MatchesRegex("20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9]"
                                  "[0-9]\\|" +
                                  yes + "\\|0\\.1\\.0.*\\|" + yes));
  }
  // The bookkeeping table keeps its one column.
  EXPECT_THAT(pg() ? Query("select column_name from information_schema.columns where table_name "
                           "= 'schema_migrations'")
                   : Query("select name from pragma_table_info('schema_migrations')"),
              ElementsAre("version"));
}

TEST_P(HistoryTest, HistoryOffKeepsTheTableOutAndChecksumsUnknown) {
  RunResult r = Run({}, {"TARNIX_HISTORY=off"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(HasTable("schema_migrations_history"));
  r = Run({"-down"}, {"TARNIX_HISTORY=off"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(HasTable("schema_migrations_history"));
  // Exit status 3 means that migrations are pending. After the -down six of the seven are applied
  // and one waits.
  r = Run({"-status", "-format", "json"}, {"TARNIX_HISTORY=off"});
  EXPECT_EQ(r.status, 3) << r.err;
  std::vector<Json> status = JsonLines(r.out);
  ASSERT_EQ(status.size(), 1u);
  ASSERT_EQ(status[0]["applied"].size(), 6u);
  for (const Json& a : status[0]["applied"]) {
    EXPECT_EQ(a["checksum"], "unknown");
    EXPECT_TRUE(a["applied_at"].is_null());
  }

  // Turned on later, the history starts with the next run; what ran before
  // stays unknown, which is no drift.
  r = Run({});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the migration that this run applied gets a row. The six earlier ones are not filled in
  // afterwards, since the text they ran with was never recorded.
  EXPECT_THAT(History(), ElementsAre(version(6) + " up " + Checksum(6)));
  r = Run({"-status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Matching(e2e::LogMessages(r.err), "Warning"), IsEmpty());

  // A value other than on or off stops even a run that only reads, instead of falling back to a
  // default.
  r = Run({"-status"}, {"TARNIX_HISTORY=maybe"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid TARNIX_HISTORY: want on or off, not \"maybe\""));
}

// The application's own table of the history's name: with the history off
// no run reads it; with it on, a run that changes nothing names it and the
// setting, and one that would write a history row stops before any change.
TEST_P(HistoryTest, AForeignTableOfTheHistorysNameIsLeftAlone) {
  ASSERT_EQ(Run({"-to", version(5)}, {"TARNIX_HISTORY=off"}).status, 0);
  Exec("create table schema_migrations_history (id integer, note text)");
  Exec("insert into schema_migrations_history values (1, 'ours')");
  const std::vector<std::string> off = {"TARNIX_HISTORY=off"};

  RunResult r = Run({"-status"}, off);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("schema_migrations_history")));
  r = Run({"-down"}, off);
  EXPECT_EQ(r.status, 0) << r.err;
  r = Run({}, off);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Applied().size(), 7u);
  EXPECT_THAT(Query("select * from schema_migrations_history"), ElementsAre("1|ours"));

  const std::string table = pg() ? "public.\"schema_migrations_history\""
                                  : "schema_migrations_history";
  const std::string named =
      "the table " + table + " is not this tool's history (it has no column version, direction, "
      "checksum, applied_at, tool_version, duration_ms, applied_by): the tool leaves it alone; "
      "rename it, or set TARNIX_HISTORY=off to run without a history";
  r = Run({"-status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Matching(e2e::LogMessages(r.err), "Warning"), ElementsAre("Warning: " + named));
  const std::string before = Snapshot();
  for (const std::vector<std::string>& flags :
       std::vector<std::vector<std::string>>{{"-down"}, {"-da"}, {"-down", "-to", version(2)}}) {
    r = Run(flags);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(flags);
    EXPECT_THAT(e2e::LogMessages(r.err), ::testing::Contains("Error migrating .env: " + named));
    EXPECT_THAT(r.out, Not(HasSubstr("Rolling back:")));
  }
  EXPECT_EQ(Snapshot(), before);
  ASSERT_EQ(Run({"-down"}, off).status, 0);
  r = Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(e2e::LogMessages(r.err), ::testing::Contains("Error migrating .env: " + named));
  EXPECT_THAT(r.out, Not(HasSubstr("Applying:")));
  EXPECT_EQ(Applied().size(), 6u);
  EXPECT_THAT(Query("select * from schema_migrations_history"), ElementsAre("1|ours"));
}

// Text A applied and rolled back, then text B applied with the history off:
// the history's last word on the version is its roll back, so what was
// applied since is unknown, not A.
TEST_P(HistoryTest, AVersionAppliedAfterItsLastDownRowHasNoKnownText) {
  ASSERT_EQ(Run({}).status, 0);
  ASSERT_EQ(Run({"-da"}).status, 0);
  ASSERT_EQ(RunWith(kDrift, {}, {"TARNIX_HISTORY=off"}).status, 0);
  RunResult r = RunWith(kDrift, {"-status", "-format", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Json> status = JsonLines(r.out);
  ASSERT_EQ(status.size(), 1u);
  ASSERT_EQ(status[0]["applied"].size(), 7u);
  EXPECT_EQ(status[0]["applied"][0]["checksum"], "unknown");
  EXPECT_TRUE(status[0]["applied"][0]["applied_at"].is_null());
  EXPECT_THAT(Matching(e2e::LogMessages(r.err), "Warning"), IsEmpty());
  EXPECT_EQ(Run({"-status"}).status, 0);
}

// A newer build may write rows of a direction this one does not know: every
// run still reads the history, keeps the row, and takes it for neither an
// apply (no applied text, no applied time) nor a roll back.
TEST_P(HistoryTest, ARowOfADirectionThisBuildDoesNotKnowIsKeptAndTakenForNoApplyOrRollBack) {
  ASSERT_EQ(Run({}).status, 0);
  ASSERT_EQ(RunWith(kDrift, {"-status"}).status, 4);
  RunResult r = Run({"-status", "-format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json appliedAt = JsonLines(r.out).at(0)["applied"][0]["applied_at"];
  ASSERT_TRUE(appliedAt.is_string());

  Exec("insert into schema_migrations_history (id, version, direction, checksum, applied_at, "
       "tool_version, duration_ms, applied_by) values (1000, '" +
       version(0) + "', 'squash', '" + Checksum(0) +
       "', '2030-01-01T00:00:00Z', '9.0.0', 0, 'newer')");

  r = Run({"-status", "-format", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Json> status = JsonLines(r.out);
  ASSERT_EQ(status.size(), 1u);
  ASSERT_EQ(status[0]["applied"].size(), 7u);
  EXPECT_EQ(status[0]["applied"][0]["checksum"], "unknown");
  EXPECT_EQ(status[0]["applied"][0]["applied_at"], appliedAt);
  EXPECT_EQ(status[0]["applied"][1]["checksum"], "ok");
  // What the row did to the applied text is not known: no drift is claimed
  // from the rows before it.
  r = RunWith(kDrift, {"-status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Matching(e2e::LogMessages(r.err), "Warning"), IsEmpty());

  r = Run({"-down"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> history = History();
  EXPECT_THAT(history, testing::Contains(version(0) + " squash " + Checksum(0)));
  EXPECT_EQ(history.back(), version(6) + " up " + Checksum(6));
}

// A version recorded by another build, newer than every built-in one, is
// the latest applied: an older pending built-in migration is late.
TEST_P(HistoryTest, AVersionOfAnotherBuildMakesAnOlderPendingOneLate) {
  ASSERT_EQ(Run({"-to", version(5)}).status, 0);
  Exec("insert into schema_migrations (version) values ('20990101000000')");
  const std::string before = Snapshot();
  RunResult r = Run({}, {"TARNIX_STRICT=on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(e2e::LogMessages(r.err),
              ::testing::Contains("Error migrating .env: migration `" + version(6) +
                                  "` is out of order with already applied migrations, the version "
                                  "number has to be higher than the applied migration "
                                  "`20990101000000` in --strict mode"));
  EXPECT_THAT(r.out, Not(HasSubstr("Applying:")));
  EXPECT_EQ(Snapshot(), before);

  r = Run({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Matching(e2e::LogMessages(r.err), "Warning: 1 pending"),
              ElementsAre("Warning: 1 pending migration is older than the latest applied one "
                          "(20990101000000): " +
                          version(6) +
                          "; it is applied out of order (TARNIX_STRICT=on refuses that)"));
  EXPECT_THAT(LinesAfter(r.out, "Applying: "), ElementsAre(files_[6]));
}

// Rolling back "to" a version that is not applied does nothing and says so.
TEST_P(HistoryTest, DownToAVersionThatIsNotAppliedFails) {
  ASSERT_EQ(Run({"-to", version(2)}).status, 0);
  const std::string before = Snapshot();
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
           {"-down", "-to", version(4)}, {"-down", "-to", version(4), "-dry-run"}}) {
    RunResult r = Run(flags);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(flags);
    EXPECT_THAT(e2e::LogMessages(r.err),
                ::testing::Contains("Error migrating .env: the target version is not applied: " +
                                    version(4)));
    EXPECT_THAT(r.out, Not(HasSubstr("successfully")));
    EXPECT_THAT(r.out, Not(HasSubstr("Would roll back")));
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_P(HistoryTest, AnEditedAppliedMigrationIsDriftReportedByEveryRun) {
  ASSERT_EQ(Run({}).status, 0);
  const std::string warning =
      "Warning: 1 applied migration differs from the text it was applied with: " + version(0) +
      "; an edit to an applied migration never runs, write a new migration instead";

  // The binary rebuilt with the first file edited.
  RunResult r = RunWith(kDrift, {"-status"});
  // The exit status of -status tells the cases apart: 0 when everything is applied and unchanged,
  // 3 when something is pending, 4 when an applied migration has changed.
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\napplied  " + files_[0] + "  (changed since it was applied)\n"));
  EXPECT_THAT(Matching(e2e::LogMessages(r.err), "Warning"), ElementsAre(warning));
  // A normal run warns about drift but does not fail on it. All seven versions are applied
  // already, so nothing runs and the status is 0.
  r = RunWith(kDrift, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Matching(e2e::LogMessages(r.err), "Warning"), ElementsAre(warning));
  r = RunWith(kDrift, {"-status", "-format", "json"});
  EXPECT_EQ(r.status, 4);
  std::vector<Json> status = JsonLines(r.out);
  ASSERT_EQ(status.size(), 1u);
  ASSERT_EQ(status[0]["applied"].size(), 7u);
  EXPECT_EQ(status[0]["applied"][0]["checksum"], "changed");
  EXPECT_EQ(status[0]["applied"][1]["checksum"], "ok");

  // Drift wins over pending.
  ASSERT_EQ(Run({"-down"}).status, 0);
  // Now index 6 is pending for both builds. The edited one also finds index 0 changed and answers
  // 4; the unedited one finds its own checksums and answers 3.
  EXPECT_EQ(RunWith(kDrift, {"-status"}).status, 4);
  EXPECT_EQ(Run({"-status"}).status, 3);

  // Rolled back and applied again by the edited build, the new text is the
  // one recorded: no drift for that build, drift for the old one.
  ASSERT_EQ(RunWith(kDrift, {"-da"}).status, 0);
  ASSERT_EQ(RunWith(kDrift, {}).status, 0);
  r = RunWith(kDrift, {"-status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Matching(e2e::LogMessages(r.err), "Warning"), IsEmpty());
  // The recorded checksum of index 0 now belongs to the edited text, so it is the unedited build
  // that sees a difference. Drift is relative to the program that asks.
  EXPECT_EQ(Run({"-status"}).status, 4);
}

TEST_P(HistoryTest, ALateOlderMigrationIsReportedAndRefusedWhenStrict) {
  ASSERT_EQ(Run({}).status, 0);
  const std::string late = std::string(kLateVersion) + "_create_tenant_notes.sql";
  const std::string warning =
      "Warning: 1 pending migration is older than the latest applied one (" + version(6) +
      "): " + kLateVersion + "; it is applied out of order (TARNIX_STRICT=on refuses that)";

  RunResult r = RunWith(kLate, {"-status"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\npending  " + late + "  (out of order)\n"));
  EXPECT_THAT(Matching(e2e::LogMessages(r.err), "Warning"), ElementsAre(warning));

  // Taken after all seven are applied, and used for both the refused run and the dry run: neither
  // may leave a trace.
  const std::string before = Snapshot();
  // Strict mode has to refuse before the first migration starts, hence the checks that no
  // "Applying:" line is printed and that the database and the files are unchanged.
  r = RunWith(kLate, {}, {"TARNIX_STRICT=on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(e2e::LogMessages(r.err),
              ::testing::Contains("Error migrating .env: migration `" + std::string(kLateVersion) +
                                  "` is out of order with already applied migrations, the "
                                  "version number has to be higher than the applied migration `" +
                                  version(6) + "` in --strict mode"));
  EXPECT_THAT(r.out, Not(HasSubstr("Applying:")));
  EXPECT_EQ(Snapshot(), before);
  // A dry run says what the run would say, and the warning that it would
  // not be applied.
  r = RunWith(kLate, {"-dry-run"}, {"TARNIX_STRICT=on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(e2e::LogMessages(r.err),
              ::testing::Contains(::testing::HasSubstr("` is out of order with already applied")));
  EXPECT_THAT(Matching(e2e::LogMessages(r.err), "Warning"),
              ElementsAre("Warning: 1 pending migration is older than the latest applied one (" +
                          version(6) + "): " + kLateVersion +
                          "; TARNIX_STRICT=on refuses to apply it"));
  EXPECT_THAT(r.out, Not(HasSubstr("Would apply:")));
  EXPECT_EQ(Snapshot(), before);

  r = RunWith(kLate, {}, {"TARNIX_STRICT=off"});
  // Without strict mode the late migration runs although seven newer ones are applied, and the
  // warning is still logged by the run that applies it.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Matching(e2e::LogMessages(r.err), "Warning"), ElementsAre(warning));
  EXPECT_THAT(LinesAfter(r.out, "Applying: "), ElementsAre(late));
  EXPECT_TRUE(HasTable("tenant_notes"));
  // Once applied, the late version is like any other: being older than the rest matters only while
  // it is pending.
  r = RunWith(kLate, {"-status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Matching(e2e::LogMessages(r.err), "Warning"), IsEmpty());

  r = RunWith(kLate, {"-status"}, {"TARNIX_STRICT=yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid TARNIX_STRICT: want on or off, not \"yes\""));
}

TEST_P(HistoryTest, ToAppliesUpToTheTargetAndRollsBackToIt) {
  // Going up, the target is included: -to version(2) applies indexes 0, 1 and 2.
  RunResult r = Run({"-to", version(2)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(LinesAfter(r.out, "Applying: "), ElementsAre(files_[0], files_[1], files_[2]));
  EXPECT_THAT(Applied(), ElementsAre(version(0), version(1), version(2)));
  r = Run({"-to", version(4)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(LinesAfter(r.out, "Applying: "), ElementsAre(files_[3], files_[4]));
  // Already there: nothing to do, also for a target below the applied ones.
  for (size_t target : {4, 1}) {
    r = Run({"-to", version(target)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(LinesAfter(r.out, "Applying: "), IsEmpty());
    EXPECT_EQ(Applied().size(), 5u);
  }

  // Going down, the target itself stays applied: from indexes 0 to 4, -down -to version(1) rolls
  // back 4, 3 and 2, newest first. Running it again finds nothing above the target.
  r = Run({"-down", "-to", version(1)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(LinesAfter(r.out, "Rolling back: "), ElementsAre(files_[4], files_[3], files_[2]));
  EXPECT_THAT(Applied(), ElementsAre(version(0), version(1)));
  r = Run({"-down", "-to", version(1)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(LinesAfter(r.out, "Rolling back: "), IsEmpty());
  // The special target 0 stands for the state before the first migration, so index 0 is rolled
  // back as well. It is accepted only together with -down, as the usage cases below show.
  r = Run({"-down", "-to", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(LinesAfter(r.out, "Rolling back: "), ElementsAre(files_[1], files_[0]));
  EXPECT_THAT(Applied(), IsEmpty());

  // Usage errors change nothing.
  const std::string before = Snapshot();
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"-to", "20990101000000"},
            "-to 20990101000000: no migration built into this program has that version"},
           {{"-to", "0"}, "-to 0 needs -down: it rolls back every migration"},
           {{"-to", version(1), "-da"}, "-to cannot be combined with -da, -new or -status"},
           {{"-to", version(1), "-status"}, "-to cannot be combined with -da, -new or -status"},
           {{"-to", version(1), "-new", "x"}, "-to cannot be combined with -da, -new or -status"},
       }) {
    // Exit status 2 is for wrong usage, as opposed to 1 for a run that failed. The message goes to
    // standard error and standard output stays empty.
    r = Run(c.flags);
    EXPECT_EQ(r.status, 2) << c.flags[0] << " " << c.flags[1];
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_P(HistoryTest, ToOnTwentyMigrationsStopsAtTheFailureAndGoesOnOnceItIsFixed) {
  // Pads the number to two digits so that every version has 14 digits and sorts in step order:
  // step(5) is 20300101000005 and step(11) is 20300101000011.
  auto step = [](int i) { return base::Sprintf("203001010000%s%d", i < 10 ? "0" : "", i); };
  auto file = [&](int i) {
    return step(i) + base::Sprintf("_step_%s%d.sql", i < 10 ? "0" : "", i);
  };
  auto steps = [&](int from, int to) {
    std::vector<std::string> out;
    // The direction follows from the bounds, both of them included: steps(1, 3) gives 1, 2, 3 and
    // steps(3, 1) gives 3, 2, 1.
    for (int i = from; from <= to ? i <= to : i >= to; i += from <= to ? 1 : -1) {
      out.push_back(step(i));
    }
    return out;
  };
  // Step 11 fails because the table gate is missing. The ten steps before it stay applied, so each
  // migration is committed on its own and a failure does not undo the earlier ones.
  RunResult r = RunWith(kTwenty, {"-to", step(15)});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("gate"));
  EXPECT_THAT(Applied(), ElementsAreArray(steps(1, 10)));
  // The failed migration left neither its version nor a history row.
  EXPECT_EQ(History().size(), 10u);
  // The table of the failed step is missing too, so its work was undone along with its
  // bookkeeping.
  EXPECT_FALSE(HasTable("step_11"));

  // Creating the table removes the cause of the failure. The same command then carries on at step
  // 11 and applies five steps, 11 to 15, with no repair of the bookkeeping in between.
  Exec("CREATE TABLE gate (id integer)");
  r = RunWith(kTwenty, {"-to", step(15)});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> applying = LinesAfter(r.out, "Applying: ");
  EXPECT_EQ(applying.size(), 5u);
  EXPECT_EQ(applying.front(), file(11));
  EXPECT_EQ(applying.back(), file(15));
  EXPECT_THAT(Applied(), ElementsAreArray(steps(1, 15)));

  r = RunWith(kTwenty, {"-down", "-to", step(5)});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rolled = LinesAfter(r.out, "Rolling back: ");
  ASSERT_EQ(rolled.size(), 10u);
  EXPECT_EQ(rolled.front(), file(15));
  EXPECT_EQ(rolled.back(), file(6));
  EXPECT_THAT(Applied(), ElementsAreArray(steps(1, 5)));
  // The failed attempt left no row, so the count is 10 applies, 5 more applies and 10 rollbacks,
  // 25 in all.
  EXPECT_EQ(History().size(), 25u);

  r = RunWith(kTwenty, {"-to", step(20)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Applied(), ElementsAreArray(steps(1, 20)));
}

// A COMMIT in the second section refuses the whole file: its first section,
// which would commit on its own, never runs, on any run, and the error
// points at the COMMIT.
TEST_P(HistoryTest, AFileRefusedByItsTextRunsNoneOfItsSections) {
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    RunResult r = RunWith(kRefused, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("the up block runs in the migration's transaction, and its COMMIT "
                                 "would end that transaction, so no part of "
                                 "20300101000000_two_sections.sql was run"));
    EXPECT_THAT(r.err, HasSubstr("20300101000000_two_sections.sql:9:1\n    COMMIT /* done */;\n"));
    EXPECT_THAT(r.err, HasSubstr("No part of the file was run; version 20300101000000 was not "
                                 "recorded as applied."));
    EXPECT_THAT(r.out, Not(HasSubstr("Applied:")));
    EXPECT_FALSE(HasTable("first_section"));
    EXPECT_THAT(Applied(), IsEmpty());
    if (HasTable("schema_migrations_history")) EXPECT_THAT(History(), IsEmpty());
  }
}

// A dry run of the refused file gives the run's refusal, with its exit
// status and its error, instead of listing the file as one it would apply;
// and it changes nothing.
TEST_P(HistoryTest, ADryRunRefusesWhatTheRunWouldRefuseForItsText) {
  const std::string before = Snapshot();
  RunResult dry = RunWith(kRefused, {"-dry-run"});
  EXPECT_EQ(dry.status, 1);
  EXPECT_THAT(dry.out, Not(HasSubstr("would be applied")));
  EXPECT_THAT(dry.out, Not(HasSubstr("Would apply")));
  EXPECT_EQ(Snapshot(), before);
  RunResult json = RunWith(kRefused, {"-dry-run", "-format", "json"});
  EXPECT_EQ(json.status, 1);
  std::vector<Json> objects = JsonLines(json.out);
  ASSERT_EQ(objects.size(), 1u) << json.out;
  EXPECT_FALSE(objects[0].contains("dry_run")) << json.out;
  EXPECT_THAT(objects[0].value("error", ""),
              HasSubstr("its COMMIT would end that transaction, so no part of "
                        "20300101000000_two_sections.sql was run"));
  EXPECT_EQ(Snapshot(), before);
  RunResult real = RunWith(kRefused, {});
  EXPECT_EQ(real.status, 1);
  // The same error, line for line, but for the log prefix.
  auto withoutTime = [](std::string err) {
    const size_t at = err.find("the up block runs");
    return at == std::string::npos ? err : err.substr(at);
  };
  EXPECT_THAT(dry.err, HasSubstr("20300101000000_two_sections.sql:9:1\n    COMMIT /* done */;\n"));
  EXPECT_EQ(withoutTime(dry.err), withoutTime(real.err));
}

TEST_P(HistoryTest, ADryRunShowsTheSqlAndChangesNothing) {
  // A database that does not exist yet has nothing applied, and is not
  // created.
  std::string before = Snapshot();
  RunResult r = Run({"-dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(LinesAfter(r.out, "Would apply: "), ElementsAreArray(files_));
  const std::string first =
      ReadFile(e2e::SourceTree() + "/db/" + dialect() + "/migrations/" + files_[0]);
  // The up section is everything from the start of the file to the marker of the down section. The
  // dry run has to print it word for word right below the file's name.
  const std::string firstUp = first.substr(0, first.find("-- migrate:down"));
  EXPECT_THAT(r.out, HasSubstr("Would apply: " + files_[0] + "\n" + firstUp));
  EXPECT_THAT(r.out, HasSubstr("Dry run: 7 migrations would be applied"));
  EXPECT_EQ(Snapshot(), before);
  // With no database, both modes still print one object that says so, and asking does not create
  // it.
  for (const char* mode : {"-dry-run", "-status"}) {
    r = Run({mode, "-format", "json"});
    std::vector<Json> objects = JsonLines(r.out);
    ASSERT_EQ(objects.size(), 1u) << mode;
    EXPECT_EQ(objects[0]["exists"], false) << mode;
  }
  EXPECT_EQ(Snapshot(), before);

  // Leaves indexes 0 to 3 applied and 4 to 6 pending, so that the cases below have something to do
  // in both directions.
  ASSERT_EQ(Run({"-to", version(3)}).status, 0);
  before = Snapshot();
  struct Case {
    std::vector<std::string> flags;
    std::string prefix;
    std::vector<std::string> files;
  };
  // The file lists are in the order a real run would take: ascending when applying, descending
  // when rolling back. With -to, a target is included going up (4 and 5 for version(5)) and kept
  // going down (3 and 2 for version(1)).
  for (const Case& c : std::vector<Case>{
           {{"-dry-run"}, "Would apply: ", {files_[4], files_[5], files_[6]}},
           {{"-dry-run", "-to", version(5)}, "Would apply: ", {files_[4], files_[5]}},
           {{"-dry-run", "-down"}, "Would roll back: ", {files_[3]}},
           {{"-dry-run", "-down", "-to", version(1)}, "Would roll back: ", {files_[3], files_[2]}},
           {{"-dry-run", "-da"}, "Would roll back: ", {files_[3], files_[2], files_[1], files_[0]}},
       }) {
    r = Run(c.flags);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(LinesAfter(r.out, c.prefix), ElementsAreArray(c.files)) << c.flags[1];
    EXPECT_THAT(r.out, Not(HasSubstr("Applying:")));
    EXPECT_EQ(Snapshot(), before) << c.flags.back();
  }
  r = Run({"-dry-run", "-down"});
  const std::string fourth =
      ReadFile(e2e::SourceTree() + "/db/" + dialect() + "/migrations/" + files_[3]);
  // The down section runs from its marker, which is part of the printed text, to the end of the
  // file.
  EXPECT_THAT(r.out, HasSubstr(fourth.substr(fourth.find("-- migrate:down"))));

  r = Run({"-dry-run", "-down", "-format", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Json> plan = JsonLines(r.out);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0]["dry_run"], true);
  EXPECT_EQ(plan[0]["direction"], "down");
  EXPECT_EQ(plan[0]["exists"], true);
  ASSERT_EQ(plan[0]["steps"].size(), 1u);
  EXPECT_EQ(plan[0]["steps"][0]["version"], version(3));
  EXPECT_EQ(plan[0]["steps"][0]["file"], files_[3]);
  // The field is an array even when the section is a single piece of SQL, as it is here.
  EXPECT_EQ(plan[0]["steps"][0]["sql"],
            Json::array({fourth.substr(fourth.find("-- migrate:down"))}));
  EXPECT_EQ(Snapshot(), before);

  r = Run({"-dry-run", "-status"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("-dry-run cannot be combined with -status or -new"));
}

// A dry run and -status take no lock: with another run holding it, they
// answer at once, while an apply waits for it and gives up.
TEST_P(HistoryTest, ADryRunTakesNoLock) {
  ASSERT_EQ(Run({"-to", version(1)}).status, 0);
  std::unique_ptr<sqldb::Handle> holder;
  int folder = -1;  // the SQLite file, when it is one
  if (pg()) {
    holder = testutil::OpenPostgres(url_);
    TARNIX_ASSERT_OK(holder->Exec("select pg_advisory_lock($1)",
                                  {postgres::migrationLockKey("schema_migrations")}));
  } else {
    // A run on a SQLite file locks the file itself.
    folder = ::open(dir_.Join("app.db").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  }
  const std::vector<std::string> env = {"TARNIX_LOCK_TIMEOUT=1s"};
  const std::string before = Snapshot();
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
           {"-dry-run"}, {"-dry-run", "-da"}, {"-dry-run", "-down", "-to", "0"}, {"-status"}}) {
    RunResult r = Run(flags, env);
    EXPECT_EQ(r.status, flags[0] == "-status" ? 3 : 0) << flags.back() << ": " << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("Waiting for the migration lock")));
  }
  EXPECT_EQ(Snapshot(), before);
  RunResult r = Run({}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("migration lock"));
  if (folder >= 0) ::close(folder);
}

// Both schema files carry the history table (without its rows): loaded into
// an empty database, they give one that the tool takes as fully applied,
// with checksums not known, and that later runs go on recording in.
TEST_P(HistoryTest, SchemaFilesLoadIntoAnEmptyDatabaseThatRunsGoOnWith) {
  dir_.Write(".env", "DATABASE_URL=" + url_ + "\nTARNIX_SCHEMA_FILE=catalogue.sql\n");
  RunResult r = Run({});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string file : {"db/schema.sql", "catalogue.sql"}) {
    SCOPED_TRACE(file);
    // On PostgreSQL db/schema.sql depends on pg_dump, so the file may be missing on a machine
    // without that program.
    if (pg() && file == "db/schema.sql" && !base::PathExists(dir_.Join(file))) {
      GTEST_SKIP() << "no pg_dump";
    }
    ASSERT_THAT(ReadFile(dir_.Join(file)), HasSubstr("schema_migrations_history"));
    std::unique_ptr<testutil::TempPgDatabase> pgCopy;
    std::string copyUrl = "sqlite:copy.db";
    // The second file has to load into an empty database as well, and the copy of the round before
    // would already hold the tables. Removing a file that does not exist is no error.
    std::filesystem::remove(dir_.Join("copy.db"));
    if (pg()) {
      pgCopy = std::make_unique<testutil::TempPgDatabase>(server_);
      copyUrl = pgCopy->Url();
      // By default psql goes on after a failed statement and still exits with 0; ON_ERROR_STOP
      // makes such a failure visible in the status. -X skips the user's startup file, which could
      // change how the script runs.
      RunResult loaded = testutil::RunProgram(
          {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-f", dir_.Join(file), copyUrl},
          dir_.path());
      ASSERT_EQ(loaded.status, 0) << loaded.err;
    } else {
      // -bail plays the same part for sqlite3: it stops at the first error instead of reading on.
      RunResult loaded = testutil::RunProgram(
          {"sqlite3", "-bail", dir_.Join("copy.db"), ".read " + dir_.Join(file)}, dir_.path());
      ASSERT_EQ(loaded.status, 0) << loaded.err;
    }
    dir_.Write("copy.env", "DATABASE_URL=" + copyUrl + "\n");
    // Takes the flags by value because it puts the program and its env file in front of them. The
    // copy has its own env file, so these runs use the copy and not the test's main database.
    auto runCopy = [&](std::vector<std::string> flags) {
      flags.insert(flags.begin(), {testutil::MigrateBinary(), "-env", "copy.env"});
      return testutil::RunProgram(flags, dir_.path(), {"DATABASE_URL="});
    };
    r = runCopy({"-status", "-format", "json"});
    std::vector<Json> status = JsonLines(r.out);
    ASSERT_EQ(status.size(), 1u);
    if (file == "catalogue.sql") {
      // The catalogue's dump holds the tables and no rows: nothing is
      // recorded as applied, and the empty history reads as such.
      EXPECT_EQ(r.status, 3) << r.err;
      EXPECT_EQ(status[0]["pending"].size(), 7u);
      EXPECT_THAT(e2e::LogMessages(r.err), ElementsAre("Loaded env file: copy.env"));
      continue;
    }
    // db/schema.sql does carry the applied versions, so all seven count as applied. It has no
    // history rows, which leaves their checksums unknown but is no drift.
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(status[0]["applied"].size(), 7u);
    EXPECT_EQ(status[0]["applied"][6]["checksum"], "unknown");
    // Rolling back and applying index 6 again records it in the copy's history. Afterwards it is
    // "ok", while index 5, which was not touched, stays "unknown".
    r = runCopy({"-down"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = runCopy({});
    ASSERT_EQ(r.status, 0) << r.err;
    r = runCopy({"-status", "-format", "json"});
    status = JsonLines(r.out);
    ASSERT_EQ(status.size(), 1u);
    ASSERT_EQ(status[0]["applied"].size(), 7u);
    EXPECT_EQ(status[0]["applied"][5]["checksum"], "unknown");
    EXPECT_EQ(status[0]["applied"][6]["checksum"], "ok");
  }
}

// -status -format json on several databases at once: one object per env
// file, one per line, in the order given, each checked field by field.
TEST(JsonStatusTest, OneObjectPerEnvFile) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempDir dir;
  testutil::TempPgDatabase pg(server);
  testutil::MissingPgDatabase missing(server);
  dir.Write("lite.env", "DATABASE_URL=sqlite:lite.db\n");
  dir.Write("pg.env", "DATABASE_URL=" + pg.Url() + "\n");
  dir.Write("gone.env", "DATABASE_URL=" + missing.Url() + "\n");
  auto run = [&dir](const std::vector<std::string>& flags, const std::string& envFiles) {
    std::vector<std::string> argv = {testutil::MigrateBinary(), "-env", envFiles};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return testutil::RunProgram(argv, dir.path(), {"DATABASE_URL="});
  };
  ASSERT_EQ(run({}, "lite.env").status, 0);
  ASSERT_EQ(run({"-to", e2e::VersionOf(e2e::MigrationFiles("pg")[2])}, "pg.env").status, 0);
  testutil::PgExec(server, pg.name(),
                   "insert into schema_migrations (version) values ('20990101000000')");

  RunResult r = run({"-status", "-format", "json"}, "lite.env,pg.env,gone.env");
  EXPECT_EQ(r.status, 3) << r.err;
  std::vector<Json> objects = JsonLines(r.out);
  ASSERT_EQ(objects.size(), 3u) << r.out;

  const std::vector<std::string> liteFiles = e2e::MigrationFiles("sqlite");
  const std::vector<std::string> pgFiles = e2e::MigrationFiles("pg");
  const Json& lite = objects[0];
  EXPECT_EQ(lite["database"], "sqlite:lite.db");
  EXPECT_EQ(lite["dialect"], "sqlite");
  EXPECT_EQ(lite["exists"], true);
  ASSERT_EQ(lite["applied"].size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    const Json& a = lite["applied"][i];
    EXPECT_EQ(a["version"], e2e::VersionOf(liteFiles[i]));
    EXPECT_EQ(a["file"], liteFiles[i]);
    EXPECT_EQ(a["checksum"], "ok");
    ASSERT_TRUE(a["applied_at"].is_string());
    EXPECT_THAT(a["applied_at"].get<std::string>(),
                MatchesRegex("20[0-9-]{8}T[0-9:]{8}\\.[0-9]{6}Z"));
  }
  EXPECT_EQ(lite["pending"], Json::array());
  EXPECT_EQ(lite["unknown"], Json::array());
  EXPECT_EQ(lite["not_built_in"], Json::array());

  const Json& p = objects[1];
  std::string shown = pg.Url();
  if (!server.password.empty()) {
    shown.replace(shown.find(":" + server.password + "@") + 1, server.password.size(), "xxxxx");
    EXPECT_THAT(p["database"].get<std::string>(), Not(HasSubstr(server.password)));
  }
  EXPECT_EQ(p["database"], shown);
  EXPECT_EQ(p["dialect"], "postgres");
  EXPECT_EQ(p["exists"], true);
  ASSERT_EQ(p["applied"].size(), 3u);
  EXPECT_EQ(p["applied"][2]["file"], pgFiles[2]);
  ASSERT_EQ(p["pending"].size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p["pending"][i]["version"], e2e::VersionOf(pgFiles[3 + i]));
    EXPECT_EQ(p["pending"][i]["file"], pgFiles[3 + i]);
    // The unknown version, recorded by a newer build, is the latest applied.
    EXPECT_EQ(p["pending"][i]["out_of_order"], true);
  }
  EXPECT_EQ(p["unknown"], Json::array({"20990101000000"}));

  const Json& g = objects[2];
  EXPECT_EQ(g["exists"], false);
  EXPECT_EQ(g["applied"], Json::array());
  EXPECT_EQ(g["pending"].size(), 7u);
  // Nothing but the objects goes to standard output.
  EXPECT_THAT(r.out, Not(HasSubstr("Database:")));

  // A database that cannot be reached still gets its line, with the error,
  // and so does an env file that cannot be read, also from runs at once.
  dir.Write("bad.env", "DATABASE_URL=postgres://nobody@127.0.0.1:1/x?sslmode=disable\n");
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"-status", "-format", "json"},
        {"-status", "-format", "json", "-jobs", "3"},
        {"-dry-run", "-format", "json", "-jobs", "3"}}) {
    SCOPED_TRACE(flags[0] + " " + flags.back());
    r = run(flags, "bad.env,nothere.env,lite.env");
    EXPECT_EQ(r.status, 1);
    objects = JsonLines(r.out);
    ASSERT_EQ(objects.size(), 3u) << r.out;
    EXPECT_EQ(objects[0]["dialect"], "postgres");
    EXPECT_THAT(objects[0]["error"].get<std::string>(), HasSubstr("127.0.0.1"));
    EXPECT_EQ(objects[1], Json({{"database", ""},
                                {"error",
                                 "could not load env file nothere.env: open nothere.env: no such "
                                 "file or directory"}}));
    EXPECT_EQ(objects[2]["exists"], true);
  }

  r = run({"-format", "json"}, "lite.env");
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("-format json needs -status, -dry-run, -redo,"));
  r = run({"-status", "-format", "yaml"}, "lite.env");
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("invalid value \"yaml\" for flag -format: must be text or json"));
}

}  // namespace
}  // namespace tarnix
