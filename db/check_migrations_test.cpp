// The build's check of the migration files, run as the build runs it: the
// checker program over fixture files, and a small project that uses
// tarnix_check_migrations and must not link when a file is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace tarnix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunProgram;
using testutil::RunResult;

const std::string kGood =
    "-- migrate:up\ncreate table t (a int);\n-- migrate:down\ndrop table t;\n";

// Runs the checker with its stamp placed inside `dir`, so a test can tell a pass from a refusal by
// whether that file exists. `args` follows the stamp option and holds one or more groups of
// `--set`, a set name and that set's files.
RunResult Check(const testutil::TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TARNIX_CHECKER, "--stamp", dir.Join("stamp")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, dir.path());
}

// Each case pairs the valid file with one refused file of the same set and compares the whole
// error output, so a stray message about the valid file would fail the test too.
TEST(CheckMigrationsTest, RefusedFileNamesFileLineAndTheParsersMessage) {
  const std::string missingUp =
      "tarnix requires each migration to define an up block with '-- migrate:up'";
  const std::string missingDown =
      "tarnix requires each migration to define a down block with '-- migrate:down'";
  // `want` starts right after the file's path, at the colon before the line number, and leaves out
  // the final line feed, which the comparison adds.
  struct Case {
    const char* name;
    std::string text, want;
  };
  const Case cases[] = {
      {"marker typo", "-- a comment\n-- migrate: up\ncreate table t (a int);\n-- migrate:down\n",
       ":2: error: " + missingUp},
      {"no marker at all", "create table t (a int);\n", ":1: error: " + missingUp},
      {"statement above the up marker", "-- note\n\nselect 1;\n" + kGood,
       ":3: error: tarnix does not support statements preceding the '-- migrate:up' block"},
      {"second section without down", kGood + "\n-- migrate:up\nselect 2;\n",
       ":6: error: " + missingDown},
      {"two down markers", "-- migrate:up\nselect 1;\n-- migrate:down\n\n-- migrate:down\n",
       ":5: error: " + missingUp},
      {"NUL byte", kGood + "select '" + std::string(1, '\0') + "';\n",
       ":5: error: migration holds a NUL byte at line 5, column 9"},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case, so neither a file nor a stamp of an earlier case can affect
    // the next.
    testutil::TempDir dir;
    dir.Write("pg/1_good.sql", kGood);
    dir.Write("pg/2_bad.sql", c.text);
    RunResult r = Check(dir, {"--set", "pg", dir.Join("pg/1_good.sql"), dir.Join("pg/2_bad.sql")});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, dir.Join("pg/2_bad.sql") + c.want + "\n") << c.name;
    // The stamp stands for a passed check. If it were written despite an error, a build step that
    // depends on it could carry on.
    EXPECT_FALSE(std::filesystem::exists(dir.Join("stamp"))) << c.name;
  }
}

// Warnings go to the error output but leave the status at 0 and the stamp written, so they cannot
// stop a build.
TEST(CheckMigrationsTest, WarnsAboutEmptyDownBlocksAndVersionsOfOneDialectOnly) {
  testutil::TempDir dir;
  dir.Write("pg/1_a.sql", kGood);
  dir.Write("pg/2_b.sql",
            "-- migrate:up\ncreate table b (a int);\n-- migrate:down\n  -- later\n\n");
  dir.Write("sqlite/1_a.sql", kGood);
  dir.Write("sqlite/3_c.sql", kGood);
  RunResult r = Check(dir, {"--set", "pg", dir.Join("pg/1_a.sql"), dir.Join("pg/2_b.sql"), "--set",
                            "sqlite", dir.Join("sqlite/1_a.sql"), dir.Join("sqlite/3_c.sql")});
  EXPECT_EQ(r.status, 0);
  // Version 1 is in both sets and gives no warning. Versions 2 and 3 each lack a partner, and each
  // warning names the file that has the version and the directory of the set that lacks it. The
  // exact comparison also fixes the order of the three warnings.
  EXPECT_EQ(
      r.err,
      dir.Join("pg/2_b.sql") +
          ":3: warning: the down block is empty, so rolling this migration back would "
          "undo nothing\n" +
          dir.Join("pg/2_b.sql") +
          ":1: warning: version 2 is in the pg migrations but not in the sqlite migrations (" +
          dir.Join("sqlite") + ")\n" + dir.Join("sqlite/3_c.sql") +
          ":1: warning: version 3 is in the sqlite migrations but not in the pg migrations (" +
          dir.Join("pg") + ")\n");
  EXPECT_TRUE(std::filesystem::exists(dir.Join("stamp")));
}

// Two files of one set with one version: the second would be taken for
// applied once the first records the version, and never run.
TEST(CheckMigrationsTest, RefusesTwoFilesOfOneVersionInOneSet) {
  testutil::TempDir dir;
  dir.Write("pg/1_a.sql", kGood);
  dir.Write("pg/1_b.sql", kGood);
  // Sharing version 1 across two sets is normal. Having it here also keeps a one-dialect warning
  // out of the exact comparison below.
  dir.Write("sqlite/1_a.sql", kGood);
  RunResult r = Check(dir, {"--set", "pg", dir.Join("pg/1_a.sql"), dir.Join("pg/1_b.sql"),
                            "--set", "sqlite", dir.Join("sqlite/1_a.sql")});
  EXPECT_EQ(r.status, 1);
  // The error is put on the later file and names the earlier one as the holder of the version.
  EXPECT_EQ(r.err, dir.Join("pg/1_b.sql") + ":1: error: version 1 is the version of " +
                       dir.Join("pg/1_a.sql") +
                       " too; only one of the two would ever be applied: give each migration a "
                       "version of its own\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("stamp")));
}

// A statement that would end the migration's transaction fails the build,
// named by the line it starts on, in any section, up or down, read past
// comments by the set's own rules; outside a transaction it is allowed.
TEST(CheckMigrationsTest, RefusesBlocksThatEndTheMigrationsTransaction) {
  // The common tail of both refusals. It already ends in a line feed, so the comparison below adds
  // none.
  const std::string refusal =
      " would end that transaction, so the file would be refused when it is run; a block that "
      "ends transactions of its own needs transaction:false\n";
  struct Case {
    const char* name;
    // Serves both as the name after `--set` and as the directory the file is written to.
    const char* set;
    std::string text;
    std::string want;  // "" for a file that passes
  };
  const Case cases[] = {
      {"commit in the second section", "pg",
       kGood + "-- migrate:up\nselect 1;\n/* first */ COMMIT;\n-- migrate:down\nselect 2;\n",
       ":7: error: the up block runs in the migration's transaction, and its COMMIT" + refusal},
      {"rollback behind a comment, in a down block", "sqlite",
       "-- migrate:up\nselect 1;\n-- migrate:down\nselect 2;\n\nrollback -- to be safe\n;\n",
       ":6: error: the down block runs in the migration's transaction, and its ROLLBACK" + refusal},
      {"outside a transaction", "pg",
       "-- migrate:up transaction:false\ncommit;\n-- migrate:down\nselect 1;\n", ""},
      {"savepoint, and words in strings and bodies", "pg",
       "-- migrate:up\nrollback to savepoint a;\nselect 'commit;';\n"
       "create function f() returns int language sql as $$ select 1; commit $$;\n"
       "-- migrate:down\nselect 1;\n",
       ""},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    const std::string file = dir.Join(std::string(c.set) + "/1_a.sql");
    dir.Write(std::string(c.set) + "/1_a.sql", c.text);
    // With a single set there is no other dialect to compare versions with, so a passing file must
    // leave the error output empty.
    RunResult r = Check(dir, {"--set", c.set, file});
    EXPECT_EQ(r.status, c.want.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(r.err, c.want.empty() ? "" : file + c.want) << c.name;
  }
}

// A file that parses but can never apply fails the check with the
// linter's error; its warnings are left to -lint.
TEST(CheckMigrationsTest, LinterErrorsFailTheCheckAndItsWarningsDoNot) {
  testutil::TempDir dir;
  dir.Write("pg/1_a.sql",
            "-- migrate:up\ncreate table t (a int);\n"
            "create index concurrently t_a on t (a);\n-- migrate:down\ndrop table t;\n");
  // Dropping a table in an up block is the bait for a linter warning, which must not show up in
  // the output.
  dir.Write("pg/2_b.sql", "-- migrate:up\ndrop table t;\n-- migrate:down\nselect 1;\n");
  // The first `alter table t ` takes 14 characters, so the second ALTER, where the error points,
  // is at 3:15.
  dir.Write("sqlite/1_a.sql",
            "-- migrate:up\ncreate table t (a int);\nalter table t alter column a set not "
            "null;\n-- migrate:down\ndrop table t;\n");
  RunResult r = Check(dir, {"--set", "pg", dir.Join("pg/1_a.sql"), dir.Join("pg/2_b.sql"), "--set",
                            "sqlite", dir.Join("sqlite/1_a.sql")});
  EXPECT_EQ(r.status, 1);
  // Substrings are matched here because the output may hold other lines, such as one about version
  // 2, which is in the pg set alone.
  EXPECT_THAT(r.err, HasSubstr(dir.Join("pg/1_a.sql") +
                               ":3:1: error: CREATE INDEX CONCURRENTLY cannot run inside a "
                               "transaction block, and this block runs in one "
                               "[concurrently-in-transaction]\n"));
  EXPECT_THAT(r.err, HasSubstr(dir.Join("sqlite/1_a.sql") + ":3:15: error: SQLite's ALTER TABLE "
                               "has no ALTER form [sqlite-alter-table]\n"));
  // The hyphenated form is searched for, as linter messages end with a rule name in brackets; the
  // SQL itself has a space there.
  EXPECT_THAT(r.err, Not(HasSubstr("drop-table")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("stamp")));
}

// The check runs inside the build: a refused file stops it before the
// program that embeds the set is linked, and fixing the file is enough for
// the next build to go through.
TEST(CheckMigrationsTest, BuildStopsBeforeLinkingAndResumesOnceFixed) {
  testutil::TempDir dir;
  // The check is attached to the library `set`, not to `app`, so the test shows that a refusal
  // also holds back a program that merely links the library.
  dir.Write("src/CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.25)\n"
            "project(fixture LANGUAGES C)\n"
            "include(" TARNIX_SOURCE_TREE
            "/cmake/check_migrations.cmake)\n"
            "add_library(set STATIC set.c)\n"
            "tarnix_check_migrations(TARGET set CHECKER " TARNIX_CHECKER
            " SETS pg ${CMAKE_CURRENT_SOURCE_DIR}/migrations)\n"
            "add_executable(app main.c)\n"
            "target_link_libraries(app PRIVATE set)\n");
  dir.Write("src/set.c", "int set(void) { return 1; }\n");
  dir.Write("src/main.c", "int set(void);\nint main(void) { return set() - 1; }\n");
  dir.Write("src/migrations/1_a.sql", "-- migrate:up\nselect 1;\n-- migrate: down\n");
  RunResult configured = RunProgram(
      {TARNIX_CMAKE_COMMAND, "-S", dir.Join("src"), "-B", dir.Join("build"), "-G", "Ninja"},
      dir.path());
  // Stops the test here if configuring fails, since neither build below would mean anything. A bad
  // migration must not fail this step; it is found when building.
  ASSERT_EQ(configured.status, 0) << configured.err;

  RunResult failed = RunProgram({TARNIX_CMAKE_COMMAND, "--build", dir.Join("build")}, dir.path());
  EXPECT_NE(failed.status, 0);
  // Both streams are joined because Ninja prints a failed command's output on its own standard
  // output. The leading line feed requires the path to start a line, in its form relative to the
  // source directory.
  EXPECT_THAT(
      failed.out + failed.err,
      HasSubstr(
          "\nmigrations/1_a.sql:1: error: tarnix requires each migration to define a down block"));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("build/app")));

  dir.Write("src/migrations/1_a.sql", "-- migrate:up\nselect 1;\n-- migrate:down\nselect 2;\n");
  // Builds in the same directory without configuring again, so the build itself has to notice the
  // changed migration and rerun the check.
  RunResult built = RunProgram({TARNIX_CMAKE_COMMAND, "--build", dir.Join("build")}, dir.path());
  EXPECT_EQ(built.status, 0) << built.out << built.err;
  EXPECT_TRUE(std::filesystem::exists(dir.Join("build/app")));
}

}  // namespace
}  // namespace tarnix
