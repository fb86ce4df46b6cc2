// migrate -lint through the built binary: the exit statuses, the settings
// that change the verdict, JSON output, and how files on disk join the
// built-in set of their dialect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace tarnix {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testutil::RunMigrate;
using testutil::RunResult;
using testutil::TempDir;

// The settings that -lint reads, unset, so that the caller's environment
// cannot change a verdict.
const std::vector<std::string> kClean = {"TARNIX_LINT=", "TARNIX_DDL_LOCK_TIMEOUT=",
                                         "DATABASE_URL="};

RunResult lint(const TempDir& dir, std::vector<std::string> args,
               std::vector<std::string> env = {}) {
  args.insert(args.begin(), "-lint");
  env.insert(env.begin(), kClean.begin(), kClean.end());
  return RunMigrate(args, dir.path(), env);
}

const char* const kCreate =
    "-- migrate:up\nCREATE TABLE posts (id int, author int);\n-- migrate:down\nDROP TABLE posts;\n";
// A warning: an index on users, which the built-in set creates.
const char* const kWarning =
    "-- migrate:up\nCREATE INDEX users_x ON users (email);\n-- migrate:down\nDROP INDEX users_x;\n";
const char* const kError =
    "-- migrate:up\nCREATE INDEX CONCURRENTLY users_x ON users (email);\n"
    "-- migrate:down\nDROP INDEX users_x;\n";

TEST(LintE2E, ExitStatusFollowsTheWorstFindingAndTheStrictSetting) {
  TempDir dir;
  dir.Write("pg/30000101000000_posts.sql", kCreate);
  dir.Write("pg/30000101000001_index.sql", kWarning);
  dir.Write("pg/30000101000002_bad.sql", kError);
  dir.Write("empty/README", "no migrations here\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {{}, {}, 0},  // the built-in sets
           {{"pg/30000101000000_posts.sql"}, {}, 0},
           {{"pg/30000101000001_index.sql"}, {}, 0},
           {{"pg/30000101000001_index.sql"}, {"TARNIX_LINT=strict"}, 5},
           {{"pg/30000101000002_bad.sql"}, {}, 5},
           {{"pg/missing.sql"}, {}, 5},
           {{"empty"}, {}, 1},  // a folder with no .sql file checks nothing, never the built-in set
           {{}, {"TARNIX_LINT=strict"}, 0},
       }) {
    RunResult r = lint(dir, c.args, c.env);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << "\n" << r.out << r.err;
  }
}

TEST(LintE2E, BadSettingsAreRefusedByName) {
  TempDir dir;
  RunResult r = lint(dir, {}, {"TARNIX_LINT=strictly"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid TARNIX_LINT \"strictly\": write strict, or leave it unset"));
  EXPECT_THAT(r.out, IsEmpty());
  r = lint(dir, {}, {"TARNIX_DDL_LOCK_TIMEOUT=soon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid TARNIX_DDL_LOCK_TIMEOUT \"soon\""));
}

TEST(LintE2E, TextShowsTheLineWithACaretAndASummary) {
  TempDir dir;
  dir.Write("30000101000002_bad.sql", kError);
  RunResult r = lint(dir, {"30000101000002_bad.sql"}, {"TARNIX_DDL_LOCK_TIMEOUT=5s"});
  EXPECT_EQ(r.out,
            "30000101000002_bad.sql:2:1: error: CREATE INDEX CONCURRENTLY cannot run inside a "
            "transaction block, and this block runs in one [concurrently-in-transaction]\n"
            "  CREATE INDEX CONCURRENTLY users_x ON users (email);\n"
            "  ^\n"
            "  fix: put the statement in a section of its own marked -- migrate:up "
            "transaction:false\n"
            "lint: 1 error, 0 warnings, 0 notes in 1 file\n");
}

TEST(LintE2E, JsonIsOneObjectPerFindingAndNothingElse) {
  TempDir dir;
  dir.Write("pg/30000101000001_index.sql", kWarning);
  RunResult r = lint(dir, {"-format", "json", "pg/30000101000001_index.sql"});
  EXPECT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::vector<std::string> objects;
  for (std::string line; std::getline(lines, line);) objects.push_back(line);
  ASSERT_EQ(objects.size(), 2u) << r.out;  // the warning and its lock-timeout note
  EXPECT_EQ(objects[0],
            "{\"file\":\"pg/30000101000001_index.sql\",\"line\":2,\"column\":1,\"rule\":"
            "\"index-without-concurrently\",\"level\":\"warning\",\"message\":\"CREATE INDEX on "
            "users (created by db/pg/migrations/20260403132426_create_users.sql) blocks every "
            "write to the table until the index is built\",\"fix\":\"use CONCURRENTLY, in a "
            "section marked transaction:false\"}");
  EXPECT_THAT(objects[1], HasSubstr("\"rule\":\"lock-timeout\",\"level\":\"note\""));
}

// Files named are the pending migrations of their dialect: a table one of
// them creates is new to the next, and a file under a sqlite folder is read
// as SQLite.
TEST(LintE2E, NamedFilesArePendingMigrationsOfTheirDialect) {
  TempDir dir;
  dir.Write("pg/30000101000000_posts.sql", kCreate);
  dir.Write("pg/30000101000001_index.sql",
            "-- migrate:up\nCREATE INDEX posts_author ON posts (author);\n"
            "-- migrate:down\nDROP INDEX posts_author;\n");
  dir.Write("sqlite/30000101000000_alter.sql",
            "-- migrate:up\nALTER TABLE users ALTER COLUMN email SET NOT NULL;\n"
            "-- migrate:down\nSELECT 1;\n");
  // A folder stands for its *.sql files.
  RunResult r = lint(dir, {"pg/30000101000001_index.sql", "pg/30000101000000_posts.sql", "sqlite"});
  EXPECT_EQ(r.status, 5) << r.out;
  EXPECT_THAT(r.out, AllOf(Not(HasSubstr("pg/30000101000001_index.sql")),
                           HasSubstr("sqlite/30000101000000_alter.sql:2:19: error: SQLite's ALTER "
                                     "TABLE has no ALTER form [sqlite-alter-table]"),
                           HasSubstr("lint: 1 error, 0 warnings, 0 notes in 3 files")));
}

}  // namespace
}  // namespace tarnix
