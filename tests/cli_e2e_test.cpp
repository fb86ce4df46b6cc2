// End-to-end tests of the command line: the built binary run in a fresh
// working folder, its exit status, standard output and log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/migrate/flags.h"
#include "pkg/base/fs.h"
#include "pkg/base/url.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/sqldb/sqldb.h"
#include "testing/testing.h"
#include "tests/e2e_util.h"

namespace tarnix {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::RunResult;
using testutil::TempDir;

// The exact usage text is pinned by the flag parser's own tests.
const std::string kUsage = cli::Usage("migrate");

class CliTest : public ::testing::Test {
 protected:
  // Runs the binary in the test's folder without DATABASE_URL, so the
  // default database is a file in that folder.
  RunResult migrate(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.insert(env.begin(), "DATABASE_URL=");
    return testutil::RunMigrate(args, dir_.path(), env);
  }

  // The messages of the log lines on standard error; every line must carry
  // the date-and-time prefix.
  static std::vector<std::string> logMessages(const std::string& err) {
    return e2e::LogMessages(err);
  }

  static std::string sqliteListing() {
    std::string out;
    for (const std::string& f : e2e::MigrationFiles("sqlite")) {
      out += e2e::VersionOf(f) + " " + f + "\n";
    }
    return out;
  }

  static std::string header(const std::string& url) {
    return "\nDatabase: " + url + "\nMigrations:\n" + sqliteListing();
  }

  static std::string applied(const std::string& creating) {
    std::string out = "\nApplying...\n";
    if (!creating.empty()) out += "Creating: " + creating + "\n";
    for (const std::string& f : e2e::MigrationFiles("sqlite")) {
      out += "Applying: " + f + "\nApplied: " + f + " in <dur>\n";
    }
    return out + "Writing: ./db/schema.sql\nMigrations applied successfully!\n";
  }

  // The line after new migration files: the binary lies in its build
  // folder, which the test's folder is not inside.
  static std::string rebuildLine(const std::string& what) {
    std::string build =
        std::filesystem::canonical(testutil::MigrateBinary()).parent_path().string();
    return "Rebuild the binary to embed " + what + ": cmake --build " + build +
           " --target migrate\n";
  }

  TempDir dir_;
};

TEST_F(CliTest, HelpGoesToStandardOutput) {
  for (const char* help : {"-h", "-help", "--help"}) {
    RunResult r = migrate({"-down", help, "status"});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.out, cli::HelpText("migrate")) << help;
    EXPECT_EQ(r.err, "") << help;
  }
  RunResult r = migrate({"-help"});
  for (const char* want : {"-status", "DATABASE_URL", "TARNIX_WAIT_TIMEOUT", "Exit status:"}) {
    EXPECT_THAT(r.out, HasSubstr(want));
  }
  EXPECT_FALSE(base::PathExists(dir_.Join("db")));
}

// A mistyped command line never runs anything: no database is created or
// changed, no file is written, and the status is 2.
TEST_F(CliTest, CommandLineErrorsRunNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  dir_.Write(".env", "DATABASE_URL=sqlite:app.db\n");
  for (const Case& c : std::vector<Case>{
           {{"status"}, "unexpected argument \"status\": did you mean -status?"},
           {{"down"}, "unexpected argument \"down\": did you mean -down?"},
           {{"help"}, "unexpected argument \"help\": did you mean -help?"},
           {{"-env", ".env", "down"}, "unexpected argument \"down\": did you mean -down?"},
           {{"word", "-down"},
            "unexpected argument \"word\": migrate takes flags only (see -help)"},
           {{"-env=.env", "--", "status"},
            "unexpected argument \"status\" after --: did you mean -status?"},
           {{"-down", "false"},
            "unexpected argument \"false\": a boolean flag takes its value after an equals "
            "sign, as in -down=false"},
           {{"-new", ""}, "flag needs a non-empty value: -new"},
           {{"-env", ""}, "flag needs a non-empty value: -env"},
           {{"-env=", "-down"}, "flag needs a non-empty value: -env"},
           {{"-x"}, "flag provided but not defined: -x"},
           {{"-stauts"}, "flag provided but not defined: -stauts (did you mean -status?)"},
           {{"-down", "-env"}, "flag needs an argument: -env"},
           {{"-down=x"}, "invalid boolean value \"x\" for -down: parse error"}}) {
    RunResult r = migrate(c.args);
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_EQ(r.err, c.line + "\n" + kUsage);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(base::PathExists(dir_.Join("db")));
  EXPECT_FALSE(base::PathExists(dir_.Join("app.db")));
}

TEST_F(CliTest, NewMigrationWithoutEnvFiles) {
  RunResult r = migrate({"-new", "add_widgets", "-down"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(logMessages(r.err), ElementsAre("No env files specified, using SQLite default"));
  EXPECT_THAT(r.out,
              MatchesRegex("Created migration: db/sqlite/migrations/[0-9]{14}_add_widgets\\.sql\n" +
                           rebuildLine("it")));
  const std::string path = r.out.substr(19, r.out.find('\n') - 19);
  EXPECT_EQ(dir_.Read(path), "-- migrate:up\n\n\n-- migrate:down\n\n");
  // -new touches no database, whatever -down says.
  EXPECT_FALSE(base::PathExists(dir_.Join("db/sqlite/test.db")));

  // Without env files a failure is fatal. A name that would reach another
  // file (an existing migration above the folder, or outside it) is refused,
  // and the file it names is left exactly as it was.
  dir_.Write("db/sqlite/20260101000000_keep.sql", "-- migrate:up\ncreate table t(x int);\n");
  for (const std::string name : {"/../20260101000000_keep", "../../x", "x/y"}) {
    r = migrate({"-new", name});
    EXPECT_EQ(r.status, 1) << name;
    std::vector<std::string> log = logMessages(r.err);
    ASSERT_EQ(log.size(), 2u) << r.err;
    EXPECT_THAT(log[1], StartsWith("invalid migration name ")) << name;
    EXPECT_EQ(r.out, "") << name;
  }
  EXPECT_EQ(dir_.Read("db/sqlite/20260101000000_keep.sql"),
            "-- migrate:up\ncreate table t(x int);\n");
  EXPECT_FALSE(base::PathExists(dir_.Join("x.sql")));
}

TEST_F(CliTest, NewMigrationPerEnvFile) {
  dir_.Write("a.env", "TARNIX_MIGRATIONS_DIR=./db/pg/migrations\n");
  dir_.Write("b.env", "DATABASE_URL=sqlite:b.db\n");
  RunResult r = migrate({"-env", "a.env,b.env", "-new", "two"},
                        {"TARNIX_MIGRATIONS_DIR=ignored/from/environment"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(logMessages(r.err), IsEmpty());
  EXPECT_THAT(r.out, MatchesRegex("Created migration: db/pg/migrations/[0-9]{14}_two\\.sql\n"
                                  "Created migration: [0-9]{14}_two\\.sql\n" +
                                  rebuildLine("them")));
  EXPECT_FALSE(base::PathExists(dir_.Join("ignored")));
}

// Every file of one -new gets the same timestamp, also when the clock moves
// on between two env files: here the second env file is a pipe that the test
// fills only after more than a second. Env files that name one folder share
// its file.
TEST_F(CliTest, NewMigrationPairsShareOneTimestamp) {
  dir_.Write("pg.env", "TARNIX_MIGRATIONS_DIR=db/pg/migrations\n");
  dir_.Write("sqlite.env", "TARNIX_MIGRATIONS_DIR=db/sqlite/migrations\n");
  dir_.Write("tenant2.env", "TARNIX_MIGRATIONS_DIR=./db/pg//migrations/\n");
  ASSERT_EQ(::mkfifo(dir_.Join("slow.env").c_str(), 0600), 0);
  std::thread writer([path = dir_.Join("slow.env")] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::ofstream(path) << "TARNIX_MIGRATIONS_DIR=db/other\n";
  });
  RunResult r = migrate({"-env", "pg.env,slow.env,sqlite.env,tenant2.env", "-new", "add_widgets"});
  writer.join();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string rebuild = rebuildLine("them");
  ASSERT_THAT(r.out, EndsWith(rebuild));
  const std::string created = r.out.substr(0, r.out.size() - rebuild.size());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      created, m,
      std::regex("Created migration: db/pg/migrations/([0-9]{14})_add_widgets\\.sql\n"
                 "Created migration: db/other/([0-9]{14})_add_widgets\\.sql\n"
                 "Created migration: db/sqlite/migrations/([0-9]{14})_add_widgets\\.sql\n")))
      << r.out;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(m[1], m[3]);
  EXPECT_THAT(logMessages(r.err),
              ElementsAre("tenant2.env names the migrations folder of pg.env, db/pg/migrations: "
                          "one new file serves both"));
  EXPECT_EQ(dir_.Read("db/sqlite/migrations/" + m[1].str() + "_add_widgets.sql"),
            "-- migrate:up\n\n\n-- migrate:down\n\n");
}

TEST_F(CliTest, EveryEnvFileIsProcessedAndAnyFailureGivesStatus1) {
  dir_.Write("good.env", "DATABASE_URL=sqlite:good.db\n");
  // A missing file, an empty name after the trailing comma, and a folder.
  base::Status made = base::MkdirAll(dir_.Join("folder.env"));
  ASSERT_TRUE(made.has_value());
  RunResult r = migrate({"-env", "missing.env,good.env,folder.env,"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> log = logMessages(r.err);
  // Each file's lines, the one write of the schema file the runs share, then
  // the summary of the four.
  ASSERT_EQ(log.size(), 9u) << r.err;
  EXPECT_THAT(log[0],
              StartsWith("Warning: could not load env file missing.env: open missing.env: "));
  EXPECT_EQ(log[1], "Loaded env file: good.env");
  EXPECT_THAT(log[2], StartsWith("Warning: could not load env file folder.env: "));
  EXPECT_THAT(log[3], StartsWith("Warning: could not load env file : "));
  EXPECT_EQ(log[4], "Writing ./db/schema.sql once, from good.env, the last run to finish");
  EXPECT_THAT(log[5], StartsWith("missing.env: FAILED: could not load env file: "));
  EXPECT_EQ(log[6], "good.env: applied 7");
  EXPECT_THAT(log[7], StartsWith("folder.env: FAILED: could not load env file: "));
  EXPECT_THAT(log[8], StartsWith(": FAILED: could not load env file: "));
  std::string once = applied("good.db");
  once.erase(once.find("Writing: ./db/schema.sql\n"), 25);
  EXPECT_EQ(e2e::NormalizeDurations(r.out),
            header("sqlite:good.db") + once +
                "\nDatabase: sqlite:good.db\nWriting: ./db/schema.sql\n");

  // All files good: status 0.
  r = migrate({"-env", "good.env"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(logMessages(r.err), ElementsAre("Loaded env file: good.env"));

  // A failing run with env files: logged, next file, status 1.
  dir_.Write("bad.env", "DATABASE_URL=redshift://127.0.0.1:1/db\n");
  r = migrate({"-env", "bad.env,good.env"});
  EXPECT_EQ(r.status, 1);
  log = logMessages(r.err);
  ASSERT_EQ(log.size(), 6u) << r.err;
  EXPECT_EQ(log[0], "Loaded env file: bad.env");
  EXPECT_THAT(log[1], StartsWith("Error migrating bad.env: "));
  EXPECT_EQ(log[2], "Loaded env file: good.env");
  EXPECT_EQ(log[3], "Writing ./db/schema.sql once, from good.env, the last run to finish");
  EXPECT_THAT(log[4], StartsWith("bad.env: FAILED: "));
  EXPECT_EQ(log[5], "good.env: up to date");

  // With -new, a failing file does not stop the next one either.
  r = migrate({"-env", "missing.env,good.env", "-new", "n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, MatchesRegex("Created migration: [0-9]{14}_n\\.sql\n" + rebuildLine("it")));
}

// An env file that names no database fails its run instead of migrating
// the local default: exit status 1, an error that names the file and how to
// ask for the default, and no database file anywhere.
TEST_F(CliTest, EnvFileWithoutDatabaseFailsInsteadOfUsingTheDefault) {
  struct Case {
    std::string label, content;
    std::vector<std::string> warnings;
  };
  const std::string noDatabase =
      "Error migrating x.env: no database named: x.env has no DATABASE_URL and the environment "
      "has none; to use the default database, write DATABASE_URL=sqlite3:./db/sqlite/test.db in "
      "it";
  for (const Case& c : std::vector<Case>{
           {"empty", "", {}},
           {"misspelt_key", "DATABSE_URL=sqlite:app.db\n", {}},
           {"empty_value", "DATABASE_URL=\nTARNIX_SCHEMA_FILE=s.sql\n", {}},
           {"quotes_only", "DATABASE_URL=\"\"\n", {}},
           {"commented_out", "# DATABASE_URL=sqlite:app.db\n", {}},
           {"export",
            "# production\nexport DATABASE_URL=sqlite:app.db\n",
            {"Warning: x.env:2: the key \"export DATABASE_URL\" holds white space, so it sets no "
             "setting; write it as DATABASE_URL=..."}},
           {"tab_in_key",
            "TARNIX_SCHEMA_FILE=s.sql\r\nMY\tDATABASE_URL = sqlite:app.db\r\n",
            {"Warning: x.env:2: the key \"MY\\tDATABASE_URL\" holds white space, so it sets no "
             "setting; write it as DATABASE_URL=..."}},
       }) {
    SCOPED_TRACE(c.label);
    dir_.Write("x.env", c.content);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-env", "x.env"},
                                                 {"-env", "x.env", "-status"},
                                                 {"-env", "x.env", "-down"}}) {
      RunResult r = migrate(args);
      EXPECT_EQ(r.status, 1) << r.err;
      std::vector<std::string> want = c.warnings;
      want.push_back("Loaded env file: x.env");
      want.push_back(noDatabase);
      EXPECT_EQ(logMessages(r.err), want);
      EXPECT_EQ(r.out, "");
    }
    // Without a database there is no dialect either.
    RunResult r = migrate({"-env", "x.env", "-status", "-format", "json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"database\":\"\",\"error\":\"" +
                         noDatabase.substr(noDatabase.find("no database named")) + "\"}\n");
    EXPECT_FALSE(base::PathExists(dir_.Join("db"))) << c.label;
    EXPECT_FALSE(base::PathExists(dir_.Join("app.db"))) << c.label;
  }

  // The environment may still name the database, and the default is there
  // for whoever names it.
  dir_.Write("x.env", "TARNIX_SCHEMA_FILE=s.sql\n");
  RunResult r = migrate({"-env", "x.env"}, {"DATABASE_URL=sqlite:from-env.db"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(base::PathExists(dir_.Join("from-env.db")));
  dir_.Write("x.env", "DATABASE_URL=sqlite3:./db/sqlite/test.db\n");
  r = migrate({"-env", "x.env"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(base::PathExists(dir_.Join("db/sqlite/test.db")));

  // One env file of several: that one fails, the others run.
  dir_.Write("good.env", "DATABASE_URL=sqlite:good.db\n");
  dir_.Write("none.env", "DATABSE_URL=sqlite:none.db\n");
  r = migrate({"-env", "none.env,good.env"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(base::PathExists(dir_.Join("good.db")));
  EXPECT_FALSE(base::PathExists(dir_.Join("none.db")));
  EXPECT_THAT(r.err, HasSubstr("none.env: FAILED: no database named: none.env has no "
                               "DATABASE_URL"));
}

// An env file that can be read once, as `-env <(command)` gives one: the run
// reads its settings and migrates the database it names, not the one of the
// environment (the pipe was read empty by the time the run looked). A fleet,
// whose runs read their env files again, refuses it, and runs the others.
TEST_F(CliTest, EnvFileReadableOnceNamesTheDatabase) {
  dir_.Write("other.env", "DATABASE_URL=sqlite3:./other.db\n");
  // Runs migrate with `args` while a writer gives the pipe once.env its text
  // once; after that every open finds the writer gone at once.
  auto runWithPipe = [&](const std::vector<std::string>& args) {
    const std::string pipe = dir_.Join("once.env");
    ::unlink(pipe.c_str());
    EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      {
        std::ofstream out(pipe);
        out << "DATABASE_URL=sqlite3:./named.db\n";
      }
      while (!done) {
        int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    RunResult r = migrate(args, {"DATABASE_URL=sqlite3:./environment.db"});
    done = true;
    writer.join();
    return r;
  };

  RunResult r = runWithPipe({"-env", "once.env"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nDatabase: sqlite3:./named.db\n"));
  EXPECT_THAT(r.out, HasSubstr("Migrations applied successfully!\n"));
  EXPECT_TRUE(base::PathExists(dir_.Join("named.db")));

  std::filesystem::remove(dir_.Join("named.db"));
  r = runWithPipe({"-jobs", "2", "-env", "once.env,other.env"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("once.env: FAILED: could not load env file: it is no regular file, "
                               "and the runs of a fleet"));
  EXPECT_THAT(r.err, HasSubstr("other.env: applied 7"));
  EXPECT_FALSE(base::PathExists(dir_.Join("named.db")));
  EXPECT_FALSE(base::PathExists(dir_.Join("environment.db")));
}

TEST_F(CliTest, DefaultSqliteRunApplyRollbackCycle) {
  RunResult r = migrate({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(logMessages(r.err), ElementsAre("DATABASE_URL not set, using default"));
  const std::string head = header("sqlite3:./db/sqlite/test.db");
  EXPECT_EQ(e2e::NormalizeDurations(r.out), head + applied("./db/sqlite/test.db"));
  EXPECT_TRUE(base::PathExists(dir_.Join("db/sqlite/test.db")));
  EXPECT_TRUE(base::PathExists(dir_.Join("db/schema.sql")));

  // Nothing pending the second time.
  r = migrate({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            head + "\nApplying...\nWriting: ./db/schema.sql\nMigrations applied successfully!\n");

  const std::vector<std::string> files = e2e::MigrationFiles("sqlite");
  r = migrate({"-down"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::NormalizeDurations(r.out),
            head + "\nRolling back last migration...\nRolling back: " + files.back() +
                "\nRolled back: " + files.back() +
                " in <dur>\nWriting: ./db/schema.sql\nRollback completed successfully!\n");

  // -down with -da rolls back all that is left, newest first, and writes
  // the schema file once at the end.
  r = migrate({"-down", "-da"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want = head + "\nRolling back all migrations...\n";
  for (size_t i = files.size() - 1; i-- > 0;) {
    want += "Rolling back: " + files[i] + "\nRolled back: " + files[i] + " in <dur>\n";
  }
  want += "Writing: ./db/schema.sql\n";
  want += "No more migrations to rollback.\nAll migrations rolled back successfully!\n";
  EXPECT_EQ(e2e::NormalizeDurations(r.out), want);

  r = migrate({"-da"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head +
                       "\nRolling back all migrations...\nNo more migrations to rollback.\n"
                       "All migrations rolled back successfully!\n");

  // Nothing left to roll back: without env files that is fatal.
  r = migrate({"-down"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, head + "\nRolling back last migration...\n");
  EXPECT_THAT(logMessages(r.err), ElementsAre("DATABASE_URL not set, using default",
                                              "can't rollback: no migrations have been applied"));
}

// A failing statement: after the unchanged error line, standard error points
// into the migration file as the source tree holds it, with a caret under
// the column. Here a tenants table that lacks the columns the first
// migration indexes makes SQLite refuse the first index.
TEST_F(CliTest, FailingStatementPointsIntoTheFile) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("db/sqlite")).has_value());
  {
    std::unique_ptr<sqldb::Handle> h = sqldb::OpenSqlite(dir_.Join("db/sqlite/test.db"));
    ASSERT_TRUE(h->Exec("create table tenants (id text)").has_value());
  }
  const std::string file = e2e::MigrationFiles("sqlite").front();
  std::ifstream in(e2e::SourceTree() + "/db/sqlite/migrations/" + file);
  std::string source;
  int lineNo = 0;
  while (std::getline(in, source) && source.find("ON tenants (is_active)") == std::string::npos) {
    ++lineNo;
  }
  ++lineNo;
  const size_t column = source.rfind("is_active") + 1;

  RunResult r = migrate({});
  EXPECT_EQ(r.status, 1);
  const std::string where =
      "db/sqlite/migrations/" + file + ":" + std::to_string(lineNo) + ":" + std::to_string(column);
  EXPECT_THAT(r.err, EndsWith(": no such column: is_active\n" + where + "\n    " + source + "\n" +
                              std::string(4 + column - 1, ' ') +
                              "^\nThe up block ran in a transaction, which was rolled back; "
                              "version " +
                              e2e::VersionOf(file) + " was not recorded as applied.\n"));
  EXPECT_THAT(r.err, MatchesRegex("(.|\n)*[0-9] line: " + std::to_string(lineNo) +
                                  ", column: " + std::to_string(column) +
                                  ", position: [0-9]+: no such column: is_active\n(.|\n)*"));
}

TEST_F(CliTest, SchemaFileOfEnvFileIsDumpedAfterApply) {
  dir_.Write(".env", "DATABASE_URL=\"sqlite3:./app.db\"\nTARNIX_SCHEMA_FILE=app-schema.sql\n");
  RunResult r = migrate({"-env", ".env"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, EndsWith("Migrations applied successfully!\n\nDumping schema to "
                              "app-schema.sql...\nSchema dumped successfully!\n"));
  const std::string schema = dir_.Read("app-schema.sql");
  EXPECT_THAT(schema, StartsWith("CREATE TABLE "));
  EXPECT_THAT(schema, HasSubstr("schema_migrations"));

  // A rollback leaves it alone.
  dir_.Write("app-schema.sql", "old\n");
  r = migrate({"-env", ".env", "-down"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Dumping schema")));
  EXPECT_EQ(dir_.Read("app-schema.sql"), "old\n");
}

// The catalogue dump reads the very file the migrations went to, also when
// the URL escapes its path.
TEST_F(CliTest, SchemaFileOfPercentEscapedSqlitePath) {
  const std::string url = "sqlite://" + base::PathEscape(dir_.Join("my db.db"));
  ASSERT_THAT(url, HasSubstr("my%20db.db"));
  dir_.Write(".env", "DATABASE_URL=" + url + "\nTARNIX_SCHEMA_FILE=s.sql\n");
  RunResult r = migrate({"-env", ".env"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, EndsWith("Schema dumped successfully!\n"));
  EXPECT_TRUE(base::PathExists(dir_.Join("my db.db")));
  EXPECT_FALSE(base::PathExists(dir_.Join("my%20db.db")));
  EXPECT_THAT(dir_.Read("s.sql"), HasSubstr("schema_migrations"));
}

// A database file under a symbolic link to a folder that is gone: the
// error says so, rather than that the link's name exists, and nothing is
// created at the link's target.
TEST_F(CliTest, ADatabaseUnderALinkToAMissingFolderSaysSo) {
  std::filesystem::create_symlink("gone", dir_.Join("link"));
  dir_.Write(".env", "DATABASE_URL=sqlite3:./link/x.db\n");
  RunResult r = migrate({"-env", ".env"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("mkdir link: the symbolic link points to a missing folder (gone)"));
  EXPECT_THAT(r.err, Not(HasSubstr("file exists")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("gone")));
}

// The env file's schema file is replaced whole, like ./db/schema.sql: a
// link at the path is replaced and the file it points to is left alone; an
// existing file keeps its mode; no temporary file stays behind.
TEST_F(CliTest, SchemaFileOfEnvFileIsReplacedNotWrittenThrough) {
  dir_.Write(".env", "DATABASE_URL=\"sqlite3:./app.db\"\nTARNIX_SCHEMA_FILE=app-schema.sql\n");
  dir_.Write("precious.txt", "not a schema\n");
  std::filesystem::create_symlink("precious.txt", dir_.Join("app-schema.sql"));
  RunResult r = migrate({"-env", ".env"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir_.Read("precious.txt"), "not a schema\n");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.Join("app-schema.sql")));
  EXPECT_THAT(dir_.Read("app-schema.sql"), StartsWith("CREATE TABLE "));

  dir_.Write("app-schema.sql", "old\n");
  std::filesystem::permissions(dir_.Join("app-schema.sql"), std::filesystem::perms(0600));
  r = migrate({"-env", ".env"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(dir_.Read("app-schema.sql"), StartsWith("CREATE TABLE "));
  EXPECT_EQ(std::filesystem::status(dir_.Join("app-schema.sql")).permissions(),
            std::filesystem::perms(0600));
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp-")));
  }
}

TEST_F(CliTest, FailedAutomaticSchemaFileIsOnlyAWarning) {
  base::Status made = base::MkdirAll(dir_.Join("db/schema.sql"));
  ASSERT_TRUE(made.has_value());
  RunResult r = migrate({});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> log = logMessages(r.err);
  ASSERT_EQ(log.size(), 2u) << r.err;
  EXPECT_THAT(log[1], StartsWith("Warning: failed to write schema file ./db/schema.sql: "));
  EXPECT_THAT(r.out, EndsWith("Migrations applied successfully!\n"));
}

// Every duration setting is refused in the same words, with an example,
// before anything is printed or created.
TEST_F(CliTest, DurationSettingsAreRefusedAlike) {
  for (const char* setting : {"TARNIX_LOCK_TIMEOUT", "TARNIX_WAIT_TIMEOUT"}) {
    for (const auto& [value, reason] : std::vector<std::pair<std::string, std::string>>{
             {"soon", "not a duration"},
             {"30", "not a duration"},
             {"5 s", "not a duration"},
             {"1m30", "not a duration"},
             {"-1s", "a duration cannot be negative"},
         }) {
      RunResult r = migrate({}, {std::string(setting) + "=" + value});
      EXPECT_EQ(r.status, 1) << setting << "=" << value;
      EXPECT_THAT(logMessages(r.err),
                  ElementsAre("DATABASE_URL not set, using default",
                              "invalid " + std::string(setting) + " \"" + value + "\": " + reason +
                                  "; write a number with a unit, such as 30s or 10m"));
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_FALSE(base::PathExists(dir_.Join("db")));
}

// A password with a character that URLs reserve makes the URL unparsable,
// or (a # early in it) parse as something else; the error says to
// percent-encode it, and nothing shows the password.
TEST_F(CliTest, UnparsableUrlWithReservedCharacterInPassword) {
  const std::string hint =
      "; the password holds a character that URLs reserve: percent-encode it (for example @ as "
      "%40, : as %3A, / as %2F, ? as %3F, # as %23, % as %25)";
  // "12/..." and "12?..." parse, as the host "app" with the port 12.
  for (const std::string password : {"pa#ss9wd", "pa/ss9wd", "pa?ss9wd", "pa%ss9wd", "pa[ss9wd",
                                     "pa ss9wd", "pa:#ss9wd", "#ss9wd", "12/ss9wd", "12?ss9wd"}) {
    SCOPED_TRACE(password);
    for (bool viaEnvFile : {false, true}) {
      // The JSON status object of the failed run shows the URL too.
      for (const std::vector<std::string>& flags :
           {std::vector<std::string>{}, std::vector<std::string>{"-status", "-format", "json"}}) {
        const std::string url = "postgres://app:" + password + "@127.0.0.1:1/db";
        RunResult r;
        if (viaEnvFile) {
          dir_.Write("pg.env", "DATABASE_URL=" + url + "\n");
          std::vector<std::string> args = {"-env", "pg.env"};
          args.insert(args.end(), flags.begin(), flags.end());
          r = migrate(args);
        } else {
          r = migrate(flags, {"DATABASE_URL=" + url});
        }
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> log = logMessages(r.err);
        ASSERT_FALSE(log.empty()) << r.err;
        EXPECT_THAT(log.back(), StartsWith(viaEnvFile ? "Error migrating pg.env: " : ""));
        EXPECT_THAT(log.back(), EndsWith(hint));
        EXPECT_THAT(r.out + r.err, Not(HasSubstr("ss9wd")));
        if (!flags.empty()) {
          EXPECT_THAT(r.out, StartsWith("{\"database\":\"postgres://app:xxxxx@127.0.0.1:1/db\","));
        }
      }
    }
  }
  // Another mistake gets no such hint.
  for (const std::string url : {"postgres://app:secret@127.0.0.1:x/db", "postgres://h:p#rt/db"}) {
    RunResult r = migrate({}, {"DATABASE_URL=" + url});
    EXPECT_EQ(r.status, 1) << url;
    EXPECT_THAT(r.err, Not(HasSubstr("percent-encode"))) << url;
  }
}

// A URL of little more than its scheme fails with a message that shows it
// as it was written, masked, and says what is missing.
TEST_F(CliTest, NearlyEmptyUrlsFailWithAMessageThatReadsWell) {
  const std::string write =
      "; write postgres://USER:PASSWORD@HOST:PORT/DATABASE, or postgres:///DATABASE for the "
      "local server's socket";
  const std::string noHost = ": it needs \"//\" and a host after its scheme" + write;
  struct Case {
    std::string url, message;
  };
  for (const Case& c : std::vector<Case>{
           {"postgres:", "invalid database URL \"postgres:\": it has a scheme and nothing after it" +
                             write},
           {"postgresql:",
            "invalid database URL \"postgresql:\": it has a scheme and nothing after it" + write},
           {"postgres:/", "invalid database URL postgres:/" + noHost},
           {"postgres:?x=1", "invalid database URL postgres:?x=1" + noHost},
           {"postgres:?password=Pw1x", "invalid database URL postgres:?password=xxxxx" + noHost},
           {"sqlite:", "the database URL names no database file: sqlite:"},
           {"sqlite://", "the database URL names no database file: sqlite://"},
           {"sqlite3://", "the database URL names no database file: sqlite3://"},
       }) {
    SCOPED_TRACE(c.url);
    RunResult r = migrate({}, {"DATABASE_URL=" + c.url});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> log = logMessages(r.err);
    ASSERT_FALSE(log.empty()) << r.err;
    EXPECT_EQ(log.back(), c.message);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Pw1x")));
  }
}

// A SQLite URL names a file by its text, so one that holds a password would
// print it in every message about the file and create folders named after
// it: it is refused, masked, before anything is printed or created, in
// every mode.
TEST_F(CliTest, SqliteUrlWithAPasswordIsRefusedMasked) {
  struct Case {
    std::string url, shown, created;
  };
  for (const Case& c : std::vector<Case>{
           {"sqlite3://app:Pw1x@" + dir_.path() + "/x.db",
            "sqlite3://app:xxxxx@" + dir_.path() + "/x.db", "/app:Pw1x@" + dir_.path()},
           {"sqlite3:./x.db?password=Pw1x", "sqlite3:./x.db?password=xxxxx",
            dir_.Join("x.db?password=Pw1x")},
           {"sqlite:app:Pw1x@x.db", "sqlite:app:xxxxx@x.db", dir_.Join("app:Pw1x@x.db")},
       }) {
    SCOPED_TRACE(c.url);
    for (const std::vector<std::string>& flags :
         std::vector<std::vector<std::string>>{{}, {"-status"}, {"-down"}, {"-verify"}}) {
      RunResult r = migrate(flags, {"DATABASE_URL=" + c.url});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, Not(HasSubstr("Pw1x")));
      const std::vector<std::string> log = logMessages(r.err);
      ASSERT_FALSE(log.empty()) << r.err;
      EXPECT_EQ(log.back(), "the database URL " + c.shown +
                                " holds a password, but a SQLite URL names a file, whose path "
                                "is the URL's text: leave the password out");
      EXPECT_FALSE(base::PathExists(c.created));
      EXPECT_FALSE(base::PathExists(dir_.Join("db")));
    }
  }
}

// A PostgreSQL URL a slash short, or with one too many, would reach the local
// socket and a database the user never named: it is refused before anything
// is printed, as a URL that does not parse is, and shown masked. URLs
// without a scheme at all fall to the SQLite set and fail there, masked.
TEST_F(CliTest, MistypedPostgresUrlIsRefusedMasked) {
  const RunResult unparsable = migrate({}, {"DATABASE_URL=postgres://h/db%zz"});
  struct Case {
    std::string url, shown;
    bool refused;  // before the Database line
  };
  for (const Case& c : std::vector<Case>{
           {"postgres:/app:Pw1x@127.0.0.1:1/auth", "postgres:/app:xxxxx@127.0.0.1:1/auth", true},
           {"postgresql:app:Pw1x@127.0.0.1:1/auth?sslmode=disable",
            "postgresql:app:xxxxx@127.0.0.1:1/auth?sslmode=disable", true},
           {"postgres:///app:Pw1x@127.0.0.1:1/auth", "postgres:///app:xxxxx@127.0.0.1:1/auth", true},
           {"postgres:/app:Pw1x@127.0.0.1:1/auth?sslpassword=Pw1x",
            "postgres:/app:xxxxx@127.0.0.1:1/auth?sslpassword=xxxxx", true},
           {"postgres//app:Pw1x@127.0.0.1:1/auth", "postgres//app:xxxxx@127.0.0.1:1/auth", false},
       }) {
    SCOPED_TRACE(c.url);
    for (bool json : {false, true}) {
      const std::vector<std::string> flags =
          json ? std::vector<std::string>{"-status", "-format", "json"} : std::vector<std::string>{};
      RunResult r = migrate(flags, {"DATABASE_URL=" + c.url});
      EXPECT_EQ(r.status, unparsable.status);
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("Pw1x")));
      const std::vector<std::string> log = logMessages(r.err);
      ASSERT_FALSE(log.empty()) << r.err;
      if (json) {
        EXPECT_THAT(r.out, StartsWith("{\"database\":\"" + c.shown + "\","));
      } else if (c.refused) {
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(log.back(), StartsWith("invalid database URL " + c.shown + ": "));
        EXPECT_THAT(log.back(), HasSubstr("postgres://USER:PASSWORD@HOST:PORT/DATABASE"));
      } else {
        EXPECT_THAT(r.out, StartsWith("\nDatabase: " + c.shown + "\n"));
      }
    }
  }
}

// A libpq that cannot be loaded is no server that is starting up: the run
// fails at once, naming libpq, however long TARNIX_WAIT_TIMEOUT would wait.
TEST_F(CliTest, LibpqThatCannotBeLoadedFailsAtOnce) {
  // The loader looks in LD_LIBRARY_PATH first, finds this file and refuses it.
  dir_.Write("lib/libpq.so.5", "not a shared library\n");
  dir_.Write("pg.env", "DATABASE_URL=postgres://app:s3cretpw@127.0.0.1:1/db?sslmode=disable\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-env", "pg.env"},
        std::vector<std::string>{"-status"}}) {
    const auto started = std::chrono::steady_clock::now();
    RunResult r = migrate(args, {"DATABASE_URL=postgres://app:s3cretpw@127.0.0.1:1/db?sslmode=disable",
                                 "TARNIX_WAIT_TIMEOUT=10m", "LD_LIBRARY_PATH=" + dir_.Join("lib")});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> log = logMessages(r.err);
    ASSERT_FALSE(log.empty()) << r.err;
    EXPECT_THAT(log.back(), HasSubstr("libpq (package libpq5), which could not be loaded"));
    EXPECT_THAT(r.err, Not(HasSubstr("Waiting up to")));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cretpw")));
  }
}

TEST_F(CliTest, PasswordsNeverAppear) {
  struct Case {
    std::string url, shown;
  };
  for (const Case& c : std::vector<Case>{
           {"postgres://app:s3cretpw@127.0.0.1:1/authdb?sslmode=disable&connect_timeout=2",
            "postgres://app:xxxxx@127.0.0.1:1/authdb?sslmode=disable&connect_timeout=2"},
           {"postgresql://app@127.0.0.1:1/authdb?password=s3cretpw&sslmode=disable",
            "postgresql://app@127.0.0.1:1/authdb?password=xxxxx&sslmode=disable"},
           {"postgres://app@127.0.0.1:1/authdb?sslpassword=s3cretpw&sslmode=disable",
            "postgres://app@127.0.0.1:1/authdb?sslpassword=xxxxx&sslmode=disable"}}) {
    for (bool viaEnvFile : {false, true}) {
      RunResult r;
      if (viaEnvFile) {
        dir_.Write("pg.env", "DATABASE_URL=" + c.url + "\nTARNIX_SCHEMA_FILE=s.sql\n");
        r = migrate({"-env=pg.env"});
      } else {
        r = migrate({}, {"DATABASE_URL=" + c.url});
      }
      EXPECT_EQ(r.status, 1) << c.url;
      EXPECT_EQ(r.out, "\nDatabase: " + c.shown + "\nMigrations:\n");
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cretpw")));
      EXPECT_THAT(logMessages(r.err), Not(IsEmpty()));
    }
  }
}

// A run that starts in a source tree whose migration folder differs from
// the built-in set says so once, and -status lists the files; the files on
// disk are never applied.
TEST_F(CliTest, StaleBinaryIsNamed) {
  auto copySet = [&](const std::string& dialect, const std::string& to) {
    for (const std::string& f : e2e::MigrationFiles(dialect)) {
      std::ifstream in(e2e::SourceTree() + "/db/" + dialect + "/migrations/" + f, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      dir_.Write(to + "/" + f, text.str());
    }
  };
  const std::vector<std::string> files = e2e::MigrationFiles("sqlite");
  const std::string extra = "20990101000000_add_widgets.sql";
  const std::string rebuild =
      "; rebuild the binary to apply the files there: runs apply only what is built in";
  struct Case {
    std::string label;
    std::function<void()> change;  // applied to an exact copy of the set
    std::string parts;             // what the warning names; empty: no warning
    std::string statusLines;
  };
  for (const Case& c : std::vector<Case>{
           {"same", [] {}, "", ""},
           {"added",
            [&] {
              dir_.Write("db/sqlite/migrations/" + extra,
                         "-- migrate:up\nCREATE TABLE widgets (id int);\n");
            },
            "not built in: " + extra, "not built in  " + extra + "\n"},
           {"edited", [&] { dir_.Write("db/sqlite/migrations/" + files[1], "-- migrate:up\n"); },
            "changed since the build: " + files[1], "changed on disk  " + files[1] + "\n"},
           {"removed",
            [&] { std::filesystem::remove(dir_.Join("db/sqlite/migrations/" + files.back())); },
            "built in but not in the folder: " + files.back(),
            "not on disk  " + files.back() + "\n"},
           // A name that would forge a log line or drive the terminal is shown
           // escaped.
           {"hostile_name",
            [&] {
              dir_.Write("db/sqlite/migrations/20990101000000_x\nWarning: forged\x1b[2J.sql",
                         "-- migrate:up\n");
            },
            "not built in: 20990101000000_x\\x0aWarning: forged\\x1b[2J.sql",
            "not built in  20990101000000_x\\x0aWarning: forged\\x1b[2J.sql\n"},
           // Only *.sql files are migrations.
           {"other_files", [&] { dir_.Write("db/sqlite/migrations/notes.txt", "x\n"); }, "", ""},
       }) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir_.Join("db"));
    copySet("sqlite", "db/sqlite/migrations");
    c.change();
    const std::vector<std::string> warning =
        c.parts.empty() ? std::vector<std::string>{}
                        : std::vector<std::string>{
                              "Warning: this binary was built from other "
                              "migrations than db/sqlite/migrations holds (" +
                              c.parts + ")" + rebuild};
    RunResult r = migrate({});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {"DATABASE_URL not set, using default"};
    want.insert(want.end(), warning.begin(), warning.end());
    EXPECT_EQ(logMessages(r.err), want);
    EXPECT_EQ(e2e::NormalizeDurations(r.out),
              header("sqlite3:./db/sqlite/test.db") + applied("./db/sqlite/test.db"));

    r = migrate({"-status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(logMessages(r.err), want);
    std::string status = "\nDatabase: sqlite3:./db/sqlite/test.db\n";
    for (const std::string& f : files) status += "applied  " + f + "\n";
    status += std::to_string(files.size()) + " applied, 0 pending\n" + c.statusLines;
    if (!c.statusLines.empty()) {
      status +=
          "The binary is stale against db/sqlite/migrations: rebuild it to apply the files "
          "there\n";
    }
    EXPECT_EQ(r.out, status);
  }
  // Nothing of the file on disk was applied.
  std::unique_ptr<sqldb::Handle> h = sqldb::OpenSqlite(dir_.Join("db/sqlite/test.db"));
  base::Result<std::string> widgets =
      dbutil::QueryValue(*h, "SELECT count(*) FROM sqlite_master WHERE name = 'widgets'");
  ASSERT_TRUE(widgets.has_value()) << widgets.error().Message();
  EXPECT_EQ(*widgets, "0");

  // The env file's folder is the one compared, and a PostgreSQL URL compares
  // the PostgreSQL set (before any connection is tried).
  std::filesystem::remove_all(dir_.Join("db"));
  copySet("pg", "pgset");
  dir_.Write("pgset/" + extra, "-- migrate:up\n");
  copySet("sqlite", "db/pg/migrations");
  dir_.Write("pg.env",
             "DATABASE_URL=postgres://127.0.0.1:1/x?connect_timeout=1\n"
             "TARNIX_MIGRATIONS_DIR=pgset\n");
  RunResult r = migrate({"-env", "pg.env"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> log = logMessages(r.err);
  ASSERT_GE(log.size(), 2u) << r.err;
  EXPECT_EQ(log[1],
            "Warning: this binary was built from other migrations than pgset holds "
            "(not built in: " +
                extra + ")" + rebuild);
  dir_.Write("pg.env", "DATABASE_URL=postgres://127.0.0.1:1/x?connect_timeout=1\n");
  r = migrate({"-env", "pg.env"});
  log = logMessages(r.err);
  ASSERT_GE(log.size(), 2u) << r.err;
  EXPECT_THAT(log[1], StartsWith("Warning: this binary was built from other migrations than "
                                 "db/pg/migrations holds (changed since the build: "));
}

// A SQLite file that cannot be opened or written: the error says why, in
// the file system's terms. Permissions mean nothing to root, so as root the
// binary runs as the user nobody.
TEST_F(CliTest, SqliteFileThatCannotBeOpenedSaysWhy) {
  std::vector<std::string> runAs;
  if (::geteuid() == 0) {
    if (testutil::RunProgram({"setpriv", "--version"}, dir_.path()).status != 0) {
      GTEST_SKIP() << "running as root without setpriv: permissions cannot be tested";
    }
    runAs = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  }
  auto chmod = [&](const std::string& path, int mode) {
    std::filesystem::permissions(dir_.Join(path), std::filesystem::perms(mode));
  };
  // A database with every migration applied, made by the test's own user.
  auto prepared = [&](const std::string& folder) {
    RunResult r = migrate({}, {"DATABASE_URL=sqlite:" + folder + "/x.db"});
    ASSERT_EQ(r.status, 0) << r.err;
    chmod(folder + "/x.db", 0666);
  };
  struct Case {
    std::string label;
    std::function<void()> prepare;
    std::string folder, flag, reason;
  };
  for (const Case& c : std::vector<Case>{
           {"folder_not_writable",
            [&] {
              std::filesystem::create_directory(dir_.Join("a"));
              chmod("a", 0555);
            },
            "a", "", "unable to open database file: a/x.db: no write permission on the folder a"},
           {"file_not_writable",
            [&] {
              prepared("b");
              chmod("b/x.db", 0444);
            },
            "b", "-down",
            "attempt to write a readonly database: b/x.db: no write permission on b/x.db"},
           {"journal_folder_not_writable",
            [&] {
              prepared("c");
              chmod("c", 0555);
            },
            "c", "-down",
            "attempt to write a readonly database: c/x.db: no write permission on the folder c "
            "(SQLite writes its journal beside the database file)"},
           // Not a missing database: -status must not report it as one.
           {"folder_not_searchable",
            [&] {
              prepared("d");
              chmod("d", 0600);
            },
            "d", "-status",
            "unable to open database file: d/x.db: no permission to reach the folder d"},
           {"folder_not_searchable_apply",
            [&] {
              prepared("e");
              chmod("e", 0600);
            },
            "e", "", "unable to open database file: e/x.db: no permission to reach the folder e"},
           // Rolling back never creates the database; the error says it is missing.
           {"file_missing_down",
            [&] {
              std::filesystem::create_directory(dir_.Join("f"));
              chmod("f", 0777);
            },
            "f", "-down", "unable to open database file: f/x.db: the file does not exist"},
       }) {
    SCOPED_TRACE(c.label);
    c.prepare();
    std::vector<std::string> argv = runAs;
    argv.push_back(testutil::MigrateBinary());
    if (!c.flag.empty()) argv.push_back(c.flag);
    RunResult r =
        testutil::RunProgram(argv, dir_.path(), {"DATABASE_URL=sqlite:" + c.folder + "/x.db"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(" " + c.reason + "\n"));
    chmod(c.folder, 0755);
  }
}

// The version text the build writes into the binary: a checkout whose
// migration folders hold a file git does not track (the build embeds it) is
// dirty, as is one with changed tracked files; other untracked files are not.
TEST(VersionInfo, DirtyWhenAMigrationFolderHoldsUntrackedFiles) {
  TempDir repo;
  if (testutil::RunProgram({"git", "--version"}, repo.path()).status != 0) {
    GTEST_SKIP() << "git is not installed; the build then writes no commit at all";
  }
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(),
                {"git", "-C", repo.path(), "-c", "user.name=t", "-c", "user.email=t@example.com"});
    RunResult r = testutil::RunProgram(args, repo.path());
    ASSERT_EQ(r.status, 0) << r.err;
  };
  auto versionText = [&]() {
    RunResult r =
        testutil::RunProgram({TARNIX_CMAKE_COMMAND, "-DSOURCE_DIR=" + repo.path(),
                              "-DOUTPUT=" + repo.Join("v.h"), "-DVERSION=9.8.7", "-DBUILD_DIR=/b",
                              "-P", e2e::SourceTree() + "/cmake/version_info.cmake"},
                             repo.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    const std::string header = repo.Read("v.h");
    EXPECT_TRUE(std::regex_search(header, m, std::regex("TARNIX_VERSION_TEXT \"([^\"]*)\"")))
        << header;
    std::filesystem::remove(repo.Join("v.h"));
    return m.empty() ? "" : m[1].str();
  };
  repo.Write("db/pg/migrations/1_a.sql", "-- migrate:up\n");
  repo.Write("db/sqlite/migrations/1_a.sql", "-- migrate:up\n");
  repo.Write(".gitignore", "v.h\nnotes.txt\ndb/pg/migrations/*.bak\n");
  git({"init", "-q"});
  git({"add", "."});
  git({"commit", "-q", "-m", "one"});
  const std::string clean = versionText();
  ASSERT_THAT(clean, MatchesRegex("9\\.8\\.7 \\(commit [0-9a-f]{12}\\)"));

  repo.Write("notes.txt", "untracked, ignored, outside the migrations\n");
  repo.Write("scratch.sql", "untracked, outside the migrations\n");
  EXPECT_EQ(versionText(), clean);

  const std::string dirty = clean.substr(0, clean.size() - 1) + "-dirty)";
  for (const std::string file : {"db/sqlite/migrations/2_new.sql", "db/pg/migrations/2_x.bak"}) {
    repo.Write(file, "-- migrate:up\n");
    EXPECT_EQ(versionText(), dirty) << file;
    std::filesystem::remove(repo.Join(file));
  }
  EXPECT_EQ(versionText(), clean);
  repo.Write("db/pg/migrations/1_a.sql", "-- migrate:up\nSELECT 1;\n");
  EXPECT_EQ(versionText(), dirty);
}

// ./db/schema.sql of a SQLite database loads back the same values: the
// blanks at the end of a line inside a literal or a quoted name stay.
TEST_F(CliTest, SqliteSchemaFileLoadsBackTheSameValues) {
  auto sqlite = [&](const std::string& db, const std::string& sql) {
    RunResult r = testutil::RunProgram({"sqlite3", "-batch", db, sql}, dir_.path());
    EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
    return r.out;
  };
  sqlite("app.db",
         "CREATE VIEW spaced AS SELECT 'a   \nb' AS v;\n"
         "CREATE TABLE [odd  \nname] (v TEXT DEFAULT 'c \t\nd');\n"
         "INSERT INTO [odd  \nname] DEFAULT VALUES;");
  RunResult r = migrate({}, {"DATABASE_URL=sqlite3:./app.db"});
  ASSERT_EQ(r.status, 0) << r.err;

  sqlite("copy.db", ".read db/schema.sql");
  sqlite("copy.db", "INSERT INTO [odd  \nname] DEFAULT VALUES;");
  EXPECT_EQ(sqlite("copy.db", "SELECT (SELECT v FROM spaced) || '|' || v FROM [odd  \nname];"),
            "a   \nb|c \t\nd\n");
}

}  // namespace
}  // namespace tarnix
