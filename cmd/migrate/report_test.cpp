/*
 * Compares the formatted reports, character by character, with expected strings, and needs no
 * database. The fixture holds a small migration list and its history, and report() runs them
 * through ReviewMigrations, so the states shown are computed rather than set by hand. The dry run
 * cases fill their steps directly, with pointers into the same list. A change to wording, spacing
 * or key order in the formatting code therefore fails here.
 */
#include "cmd/migrate/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix::cli {
namespace {

// Path and file name are the same, so these cases do not show which of the two a function prints.
Migration migration(const std::string& version, const std::string& name, bool applied) {
  Migration m;
  m.Applied = applied;
  m.Version = version;
  m.FileName = version + "_" + name + ".sql";
  m.FilePath = m.FileName;
  return m;
}

class ReportTest : public testing::Test {
 protected:
  // 1 applied and unchanged, 2 pending out of order, 3 applied and edited
  // since, 4 applied before the history existed, 5 pending.
  std::vector<Migration> list_ = {migration("1", "a", true), migration("2", "b", false),
                                  migration("3", "c\"q", true), migration("4", "d", true),
                                  migration("5", "e", false)};
  // Version 4 has no row here although the list calls it applied; that is what gives it a null
  // applied_at and an unknown checksum.
  std::vector<HistoryRow> history_ = {
      {"1", HistoryDirection::kUp, "s1", "2026-04-03T13:30:29.000001Z", "app", "0.1.0", {}},
      {"3", HistoryDirection::kUp, "old", "2026-04-03T13:30:30.000002Z", "app", "0.1.0", {}},
  };
  StatusReport report() {
    StatusReport r;
    // Given with the password already masked, since the report functions print this string as they
    // get it.
    r.database = "postgres://app:xxxxx@db/auth";
    r.dialect = "postgres";
    // The checksums go by position in list_. Version 1 has "s1" in both places and is unchanged;
    // version 3 was recorded with "old" but now has "s3", so it counts as changed. Version 2 is
    // out of order because 3 is already applied; 5 is not, as nothing after it is.
    r.review = ReviewMigrations(list_, {"s1", "s2", "s3", "s4", "s5"}, history_, {});
    r.unknown = {"9"};
    r.notBuiltIn = {"db/pg/migrations/6_f.sql"};
    return r;
  }
};

// The quote in 3_c"q.sql stays bare in text, and version 4 gets no mark for its unknown checksum.
TEST_F(ReportTest, StatusTextMarksChangedAndOutOfOrderMigrations) {
  EXPECT_EQ(StatusText(report()),
            "applied  1_a.sql\n"
            "pending  2_b.sql  (out of order)\n"
            "applied  3_c\"q.sql  (changed since it was applied)\n"
            "applied  4_d.sql\n"
            "pending  5_e.sql\n"
            "3 applied, 2 pending\n");
  StatusReport missing;
  missing.exists = false;
  // Needs a name of its own: the review keeps pointers into this list, so it must live until
  // StatusText has run.
  std::vector<Migration> pending = {migration("1", "a", false)};
  missing.review = ReviewMigrations(pending, {"s"}, {}, {});
  EXPECT_EQ(StatusText(missing),
            "pending  1_a.sql\n0 applied, 1 pending (the database does not exist yet)\n");
}

TEST_F(ReportTest, StatusJsonIsOneLineWithEveryField) {
  // Inside the raw strings a backslash is part of the expected JSON; the closing "\n" is an
  // ordinary literal and stands for the real line feed.
  EXPECT_EQ(
      StatusJson(report()),
      R"({"database":"postgres://app:xxxxx@db/auth","dialect":"postgres","exists":true,)"
      R"("applied":[)"
      R"({"version":"1","file":"1_a.sql","applied_at":"2026-04-03T13:30:29.000001Z","checksum":"ok"},)"
      R"({"version":"3","file":"3_c\"q.sql","applied_at":"2026-04-03T13:30:30.000002Z","checksum":"changed"},)"
      R"({"version":"4","file":"4_d.sql","applied_at":null,"checksum":"unknown"}],)"
      R"("pending":[{"version":"2","file":"2_b.sql","out_of_order":true},)"
      R"({"version":"5","file":"5_e.sql","out_of_order":false}],)"
      R"("unknown":["9"],"not_built_in":["db/pg/migrations/6_f.sql"]})"
      "\n");
  // The empty dialect and the default schema drop their keys, and the line feed in the message
  // comes out as backslash and n.
  EXPECT_EQ(ErrorJson("sqlite3:x.db", "", "no\nway"),
            R"({"database":"sqlite3:x.db","error":"no\nway"})"
            "\n");
}

TEST_F(ReportTest, DryRunPrintsEachFileAndTheSqlItWouldRun) {
  DryRunReport r;
  r.database = "sqlite3:x.db";
  r.dialect = "sqlite";
  r.exists = false;
  // The first block of 5_e.sql has no final line feed: the text below adds one, while the JSON
  // shows the block without it.
  r.steps = {{&list_[1], true, {"-- migrate:up\nCREATE TABLE b (id int);\n"}},
             {&list_[4], true, {"-- migrate:up\nSELECT 1;", "-- migrate:up\nSELECT 2;\n"}}};
  EXPECT_EQ(DryRunText(r),
            "Would apply: 2_b.sql\n-- migrate:up\nCREATE TABLE b (id int);\n\n"
            "Would apply: 5_e.sql\n-- migrate:up\nSELECT 1;\n-- migrate:up\nSELECT 2;\n\n"
            "Dry run: 2 migrations would be applied (the database does not exist yet); nothing "
            "was changed.\n");
  EXPECT_EQ(
      DryRunJson(r),
      R"({"database":"sqlite3:x.db","dialect":"sqlite","exists":false,"dry_run":true,)"
      R"("direction":"up","steps":[)"
      R"({"version":"2","file":"2_b.sql","direction":"up","sql":["-- migrate:up\nCREATE TABLE b (id int);\n"]},)"
      R"({"version":"5","file":"5_e.sql","direction":"up","sql":["-- migrate:up\nSELECT 1;","-- migrate:up\nSELECT 2;\n"]}]})"
      "\n");
  // A single step checks the singular "1 migration". exists keeps its default of true, so the
  // closing line has no note about a missing database.
  DryRunReport down;
  down.up = false;
  down.steps = {{&list_[0], false, {"-- migrate:down\nDROP TABLE a;\n"}}};
  EXPECT_EQ(DryRunText(down),
            "Would roll back: 1_a.sql\n-- migrate:down\nDROP TABLE a;\n\n"
            "Dry run: 1 migration would be rolled back; nothing was changed.\n");
}

}  // namespace
}  // namespace tarnix::cli
