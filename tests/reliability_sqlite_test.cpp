// Reliability of runs on real SQLite database files: the binary killed while
// a migration's block waits for another connection's write lock, or failing
// when that lock is never released; eight runs at once on one file; schema
// files that cannot be written; malformed migration files. A migration is
// applied and recorded or neither, and the next run applies exactly the rest.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/driver/sqlite/sqlite.h"
#include "pkg/tarnix/db.h"
#include "testing/testing.h"
#include "tests/e2e_util.h"
#include "tests/reliability_bad_files.h"
#include "tests/reliability_util.h"

namespace tarnix {
namespace {

using reliability::Background;
using reliability::CountLines;
using reliability::CountLogLines;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunResult;

const char kUrl[] = "sqlite3:./db/app.db";

class SqliteReliabilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sqlite::Register(); }
  void SetUp() override {
    files_ = e2e::MigrationFiles("sqlite");
    ASSERT_EQ(files_.size(), 7u);
  }

  std::string DbFile(const testutil::TempDir& dir) const { return dir.Join("db/app.db"); }
  std::vector<std::string> Env() const { return {std::string("DATABASE_URL=") + kUrl}; }
  RunResult Run(const testutil::TempDir& dir, const std::vector<std::string>& args = {}) const {
    return testutil::RunMigrate(args, dir.path(), Env());
  }
  std::string Recorded(const testutil::TempDir& dir) const {
    return reliability::SqliteQuery(DbFile(dir),
                                    "select coalesce(group_concat(version, ','), '') from "
                                    "(select version from schema_migrations order by version)");
  }
  std::string Versions(size_t n) const { return reliability::JoinVersions(files_, n); }
  bool Exists(const testutil::TempDir& dir, const std::string& table) const {
    return reliability::SqliteQuery(DbFile(dir),
                                    "select count(*) from sqlite_master where "
                                    "type = 'table' and name = '" +
                                        table + "'") == "1";
  }
  // Creates the database file with the first embedded migration applied.
  void ApplyFirstMigration(const testutil::TempDir& dir) {
    testutil::TempDir set;
    set.Write(files_[0],
              reliability::ReadAll(e2e::SourceTree() + "/db/sqlite/migrations/" + files_[0]));
    std::filesystem::create_directories(dir.Join("db"));
    std::ostringstream log;
    DB db = reliability::EngineFor("sqlite3:" + DbFile(dir), set.path(), log);
    TARNIX_ASSERT_OK(db.CreateAndMigrate());
    ASSERT_EQ(Recorded(dir), Versions(1));
  }

  std::vector<std::string> files_;
  testutil::TempDir outputs_;
};

// Another connection holds the file's write lock while the binary applies
// migration 2: the binary is killed while it waits, or gives up with an
// error. Either way migration 2 is neither applied nor recorded.
TEST_F(SqliteReliabilityTest, RunStoppedMidBlockLeavesNothingHalfDone) {
  for (bool killTool : {true, false}) {
    SCOPED_TRACE(killTool ? "tool killed" : "lock never released");
    testutil::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(ApplyFirstMigration(dir));
    std::unique_ptr<sqldb::Handle> holder = sqldb::OpenSqlite(DbFile(dir));
    auto tx = holder->BeginImmediate();
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();

    Background run({testutil::MigrateBinary()}, dir.path(), Env(), outputs_.path(), "run");
    ASSERT_TRUE(reliability::WaitFor([&] {
      return run.OutSoFar().find("Applying: " + files_[1]) != std::string::npos;
    })) << run.OutSoFar();
    RunResult r;
    if (killTool) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      run.Kill(SIGKILL);
      r = run.Wait();
      EXPECT_EQ(r.status, 128 + SIGKILL);
    } else {
      r = run.Wait();
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(CountLogLines(r.err), 1) << r.err;
      EXPECT_THAT(r.err, HasSubstr("locked")) << r.err;
    }
    TARNIX_ASSERT_OK((*tx)->Rollback());
    holder->Close();
    EXPECT_THAT(r.out, Not(HasSubstr("Migrations applied successfully!")));
    EXPECT_EQ(Recorded(dir), Versions(1));
    EXPECT_FALSE(Exists(dir, "users"));

    RunResult next = Run(dir);
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(CountLines(next.out, "Applying: "), 6) << next.out;
    EXPECT_EQ(Recorded(dir), Versions(7));
  }
}

// Standard output closed by its reader, or failing: the run does not die
// between two migrations but finishes all of them and the schema file, then
// fails with one line that says why.
TEST_F(SqliteReliabilityTest, UnwritableStandardOutputFinishesTheRunThenFails) {
  for (reliability::Stdout to : {reliability::Stdout::kClosedPipe, reliability::Stdout::kFull}) {
    SCOPED_TRACE(to == reliability::Stdout::kFull ? "/dev/full" : "closed pipe");
    testutil::TempDir dir;
    Background run({testutil::MigrateBinary()}, dir.path(), Env(), outputs_.path(), "run", to);
    RunResult r = run.Wait();
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> lines = reliability::Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_THAT(lines[0], ::testing::EndsWith("Error: could not write standard output"));
    EXPECT_EQ(Recorded(dir), Versions(7));
    EXPECT_TRUE(base::PathExists(dir.Join("db/schema.sql")));
  }
}

// Eight runs of the binary started together on one new database file, three
// rounds: all succeed and each migration is applied once; then four
// rollbacks at once undo four different migrations, and four runs of -da at
// once the rest.
TEST_F(SqliteReliabilityTest, ConcurrentRunsApplyEachMigrationOnce) {
  constexpr int kRuns = 8, kRounds = 3, kRollbacks = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testutil::TempDir dir;
    auto runAtOnce = [&](int n, const std::vector<std::string>& args) {
      std::vector<std::string> argv = {testutil::MigrateBinary()};
      argv.insert(argv.end(), args.begin(), args.end());
      return reliability::RunAtOnce(n, argv, dir.path(), Env(), outputs_.path());
    };
    std::vector<RunResult> results = runAtOnce(kRuns, {});
    reliability::ExpectAllSucceeded(results);
    const std::string applying = reliability::Gather(results, "Applying: ");
    for (const std::string& f : files_) EXPECT_EQ(CountLines(applying, "Applying: " + f), 1) << f;
    EXPECT_EQ(Recorded(dir), Versions(7));

    std::vector<RunResult> downs = runAtOnce(kRollbacks, {"-down"});
    reliability::ExpectAllSucceeded(downs);
    const std::string rolled = reliability::Gather(downs, "Rolling back: ");
    for (size_t i = 0; i < files_.size(); ++i) {
      EXPECT_EQ(CountLines(rolled, "Rolling back: " + files_[i]), i >= 3 ? 1 : 0) << files_[i];
    }
    EXPECT_EQ(Recorded(dir), Versions(3));

    std::vector<RunResult> all = runAtOnce(kRollbacks, {"-da"});
    reliability::ExpectAllSucceeded(all);
    const std::string rolledAll = reliability::Gather(all, "Rolling back: ");
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(CountLines(rolledAll, "Rolling back: " + files_[i]), 1) << files_[i];
    }
    EXPECT_EQ(Recorded(dir), "");
  }
}

// One database file under two names in two folders (a hard link): runs
// started together through either name take turns on the one lock of the
// file, so each migration is applied once.
TEST_F(SqliteReliabilityTest, RunsThroughAHardLinkShareTheLock) {
  testutil::TempDir a, b;
  ASSERT_NO_FATAL_FAILURE(ApplyFirstMigration(a));
  std::filesystem::create_directories(b.Join("db"));
  ASSERT_EQ(::link(DbFile(a).c_str(), DbFile(b).c_str()), 0) << std::strerror(errno);
  std::vector<std::unique_ptr<Background>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::make_unique<Background>(
        std::vector<std::string>{testutil::MigrateBinary()}, (i % 2 == 0 ? a : b).path(), Env(),
        outputs_.path(), "link" + std::to_string(i)));
  }
  std::vector<RunResult> results;
  for (auto& run : runs) results.push_back(run->Wait());
  reliability::ExpectAllSucceeded(results);
  const std::string applying = reliability::Gather(results, "Applying: ");
  for (size_t i = 0; i < files_.size(); ++i) {
    EXPECT_EQ(CountLines(applying, "Applying: " + files_[i]), i == 0 ? 0 : 1) << files_[i];
  }
  EXPECT_EQ(Recorded(a), Versions(7));
}

// Schema files that cannot be written: the automatic one is a warning, the
// env file's one fails the run; nothing that was applied is undone.
TEST_F(SqliteReliabilityTest, UnwritableSchemaFilesUndoNothing) {
  struct Case {
    std::string name;
    std::function<void(const testutil::TempDir&)> prepare;
    std::string schemaFile;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"schema.sql is a folder",
       [](const testutil::TempDir& d) {
         std::filesystem::create_directories(d.Join("db/schema.sql"));
       },
       "", 0, "Warning: failed to write schema file ./db/schema.sql: "},
      {"the env file's schema file is a folder",
       [](const testutil::TempDir& d) { std::filesystem::create_directories(d.Join("app.sql")); },
       "app.sql", 1, "Error migrating .env: failed to dump schema: "},
      {"the env file's schema file under a file",
       [](const testutil::TempDir& d) { d.Write("blocker", "x\n"); }, "blocker/app.sql", 1,
       "Error migrating .env: failed to dump schema: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    c.prepare(dir);
    dir.Write(".env",
              std::string("DATABASE_URL=") + kUrl + "\nTARNIX_SCHEMA_FILE=" + c.schemaFile + "\n");
    RunResult r = testutil::RunMigrate({"-env", ".env"}, dir.path(),
                                       {"DATABASE_URL="});
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> lines = reliability::Lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_THAT(lines[1], HasSubstr(c.message));
    EXPECT_THAT(r.out, HasSubstr("Migrations applied successfully!\n"));
    EXPECT_EQ(Recorded(dir), Versions(7));
    EXPECT_EQ(reliability::StrayTempFiles(dir.path()), "");
  }
}

// A schema file that is the database file itself, by another spelling of its
// path, through a link, or as the automatic ./db/schema.sql naming the
// database: the dump is refused, and the database stays a database.
TEST_F(SqliteReliabilityTest, SchemaFileOnTheDatabaseFileLeavesItIntact) {
  struct Case {
    std::string name;
    std::string url;
    std::string schemaFile;  // the env file's; empty: none
    int status;
    std::string message;
  };
  const std::string refused = "the dump is not written there, as it would replace the database";
  const std::vector<Case> cases = {
      {"the same path", kUrl, "./db/app.db", 1, "Error migrating .env: failed to dump schema: "},
      {"another spelling", kUrl, "db/../db/app.db", 1, "failed to dump schema: "},
      {"a link to it", kUrl, "link.db", 1, "failed to dump schema: "},
      {"the automatic schema file", "sqlite3:./db/schema.sql", "", 0,
       "Warning: failed to write schema file ./db/schema.sql: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    ASSERT_EQ(::symlink("db/app.db", dir.Join("link.db").c_str()), 0);
    dir.Write(".env", "DATABASE_URL=" + c.url + "\nTARNIX_SCHEMA_FILE=" + c.schemaFile + "\n");
    RunResult r = testutil::RunMigrate({"-env", ".env"}, dir.path(), {"DATABASE_URL="});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, HasSubstr(refused));
    EXPECT_THAT(r.out, HasSubstr("Migrations applied successfully!\n"));
    const std::string file = dir.Join(c.url.substr(std::string("sqlite3:./").size()));
    EXPECT_EQ(reliability::SqliteQuery(file, "select count(*) from schema_migrations"), "7");
  }
}

// Malformed migration files through the engine on a SQLite file.
TEST_F(SqliteReliabilityTest, BadMigrationFilesApplyNothingOfThemselves) {
  std::unique_ptr<testutil::TempDir> dir;
  reliability::CheckBadFiles(
      [&](const std::string& folder, std::ostream& log) {
        dir = std::make_unique<testutil::TempDir>();
        return reliability::EngineFor("sqlite3:" + dir->Join("bad.db"), folder, log);
      },
      [&](const std::string& sql) { return reliability::SqliteQuery(dir->Join("bad.db"), sql); });
}

}  // namespace
}  // namespace tarnix
