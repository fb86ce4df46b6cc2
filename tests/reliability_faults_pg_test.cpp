// Faults against the PostgreSQL test server: the connection of a run killed
// from a second session, or the run itself killed, while a migration's block
// waits on a lock; pg_dump missing, failing or older than the server; a
// schema file that cannot be written. After each, a migration is applied and
// recorded or neither, earlier ones stay, and the next run applies exactly
// the rest.
//
// The server itself is not stopped: the test cluster is shared by tests that
// run in parallel. Ending the run's backend with pg_terminate_backend is the
// same loss of the connection as seen from the client.
#include <signal.h>

#include <cstring>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/driver/postgres/postgres.h"
#include "pkg/tarnix/db.h"
#include "testing/fixtures.h"
#include "testing/testing.h"
#include "tests/e2e_util.h"
#include "tests/reliability_bad_files.h"
#include "tests/reliability_util.h"

namespace tarnix {
namespace {

using reliability::Background;
using reliability::CountLines;
using reliability::CountLogLines;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::RunResult;

const char kOldSchema[] = "-- the schema file of an earlier run\n";

class PgFaultTest : public testutil::PgServerTest {
 protected:
  static void SetUpTestSuite() { postgres::Register(); }

  void SetUpWithServer() override {
    files_ = e2e::MigrationFiles("pg");
    ASSERT_EQ(files_.size(), 7u);
    db_ = std::make_unique<testutil::TempPgDatabase>(server_, "rel");
  }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    extra.push_back("DATABASE_URL=" + db_->Url());
    return extra;
  }
  // `wrapper` goes in front of the binary ("env --ignore-signal=CHLD").
  RunResult Run(const std::vector<std::string>& args = {},
                const std::vector<std::string>& env = {},
                const std::vector<std::string>& wrapper = {}) {
    if (wrapper.empty()) return testutil::RunMigrate(args, dir_.path(), Env(env));
    std::vector<std::string> argv = wrapper;
    argv.push_back(testutil::MigrateBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::RunProgram(argv, dir_.path(), Env(env));
  }
  std::string Query(const std::string& sql) const {
    return reliability::PgQuery(server_, db_->name(), sql);
  }
  // The recorded versions, in order, comma-separated.
  std::string Recorded() const {
    return Query(
        "select coalesce(string_agg(version, ',' order by version), '') from schema_migrations");
  }
  std::string Versions(size_t n) const { return reliability::JoinVersions(files_, n); }
  bool Exists(const std::string& table) const {
    return Query("select count(*) from pg_class where relname = '" + table + "'") == "1";
  }
  // Applies the first embedded migration alone, through the engine.
  void ApplyFirstMigration() {
    testutil::TempDir set;
    set.Write(files_[0],
              reliability::ReadAll(e2e::SourceTree() + "/db/pg/migrations/" + files_[0]));
    std::ostringstream log;
    DB db = reliability::EngineFor(db_->Url(), set.path(), log);
    TARNIX_ASSERT_OK(db.Migrate());
    ASSERT_EQ(Recorded(), Versions(1));
  }
  // Backends of the test database that wait for a lock.
  std::string LockWaiters() const {
    return reliability::PgQuery(server_, "postgres",
                                "select count(*) from pg_stat_activity where datname = '" +
                                    db_->name() + "' and wait_event_type = 'Lock'");
  }
  void TerminateLockWaiters() const {
    reliability::PgQuery(server_, "postgres",
                         "select count(pg_terminate_backend(pid)) from pg_stat_activity where "
                         "datname = '" +
                             db_->name() + "' and wait_event_type = 'Lock'");
  }

  std::vector<std::string> files_;
  std::unique_ptr<testutil::TempPgDatabase> db_;
  testutil::TempDir outputs_;
};

// The binary is stopped while migration 2's block waits for a lock on
// tenants that a second session holds: its connection is ended, or the
// process is killed. Migration 2 is then neither applied nor recorded, and
// the next run applies exactly migrations 2 to 7.
TEST_F(PgFaultTest, BinaryStoppedMidBlockLeavesNothingHalfDone) {
  struct Case {
    std::string name;
    bool killTool;  // SIGKILL the process; else end its backend
  };
  for (const Case& c : {Case{"connection terminated", false}, Case{"tool killed", true}}) {
    SCOPED_TRACE(c.name);
    db_ = std::make_unique<testutil::TempPgDatabase>(server_, "rel");
    ASSERT_NO_FATAL_FAILURE(ApplyFirstMigration());

    std::unique_ptr<sqldb::Handle> holder = testutil::OpenPostgres(db_->Url());
    auto tx = holder->Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    TARNIX_ASSERT_OK((*tx)->Exec("LOCK TABLE tenants IN ACCESS EXCLUSIVE MODE"));

    Background run({testutil::MigrateBinary()}, dir_.path(), Env(), outputs_.path(), "run");
    ASSERT_TRUE(reliability::WaitFor([&] { return LockWaiters() == "1"; })) << run.OutSoFar();
    EXPECT_THAT(run.OutSoFar(), HasSubstr("Applying: " + files_[1] + "\n"));
    if (c.killTool) {
      run.Kill(SIGKILL);
    } else {
      TerminateLockWaiters();
    }
    RunResult r = run.Wait();
    // The orphaned backend of a killed run goes on once the lock is free,
    // but its transaction can never commit.
    TARNIX_ASSERT_OK((*tx)->Rollback());
    holder->Close();

    if (c.killTool) {
      EXPECT_EQ(r.status, 128 + SIGKILL);
    } else {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(CountLogLines(r.err), 1) << r.err;
      EXPECT_THAT(r.err, HasSubstr("connection")) << r.err;
    }
    EXPECT_THAT(r.out, Not(HasSubstr("Migrations applied successfully!")));
    EXPECT_EQ(Recorded(), Versions(1));
    EXPECT_TRUE(Exists("tenants"));
    EXPECT_FALSE(Exists("users"));

    RunResult next = Run();
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(CountLines(next.out, "Applying: "), 6) << next.out;
    EXPECT_THAT(next.out, HasSubstr("\nApplying: " + files_[1] + "\n"));
    EXPECT_EQ(Recorded(), Versions(7));
    EXPECT_TRUE(Exists("users"));
  }
}

// A run killed mid-block while a second run waits for the migration lock:
// the lock dies with the killed run's connection, and the waiting run takes
// over, seeing that migration 2 was never applied, and applies 2 to 7 once.
TEST_F(PgFaultTest, KilledRunHandsOverToTheWaitingRun) {
  ASSERT_NO_FATAL_FAILURE(ApplyFirstMigration());
  std::unique_ptr<sqldb::Handle> holder = testutil::OpenPostgres(db_->Url());
  auto tx = holder->Begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  TARNIX_ASSERT_OK((*tx)->Exec("LOCK TABLE tenants IN ACCESS EXCLUSIVE MODE"));

  Background first({testutil::MigrateBinary()}, dir_.path(), Env(), outputs_.path(), "first");
  ASSERT_TRUE(reliability::WaitFor([&] { return LockWaiters() == "1"; })) << first.OutSoFar();
  Background second({testutil::MigrateBinary()}, dir_.path(), Env(), outputs_.path(), "second");
  // The second run says that it waits for the first run's lock (it keeps
  // trying, disconnected between tries).
  ASSERT_TRUE(reliability::WaitFor([&] {
    return second.OutSoFar().find("Waiting for the migration lock, held by pid ") !=
           std::string::npos;
  })) << second.OutSoFar();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(LockWaiters(), "1");  // the second run waits for no block

  first.Kill(SIGKILL);
  EXPECT_EQ(first.Wait().status, 128 + SIGKILL);
  TARNIX_ASSERT_OK((*tx)->Rollback());
  holder->Close();

  RunResult r = second.Wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(CountLines(r.out, "Applying: "), 6) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nApplying: " + files_[1] + "\n"));
  EXPECT_EQ(Recorded(), Versions(7));
}

// The same through the engine with migration files of its own, for an up
// block in a transaction, an up block without one, and a down block: the
// backend running the block is ended while the block waits for a lock.
TEST_F(PgFaultTest, EngineConnectionLostMidBlock) {
  struct Case {
    std::string name;
    std::string second;  // the file under test
    bool rollback;       // kill while rolling it back
  };
  const std::string waiting =
      "insert into rel_a values (1);\ncreate table if not exists rel_b2 (id int);\n";
  const std::vector<Case> cases = {
      {"transactional up block",
       "-- migrate:up\ncreate table rel_b (id int);\n" + waiting +
           "-- migrate:down\ndrop table rel_b;\ndrop table rel_b2;\n",
       false},
      {"up block without a transaction",
       "-- migrate:up transaction:false\ncreate table if not exists rel_b (id int);\n" + waiting +
           "-- migrate:down\ndrop table rel_b;\ndrop table rel_b2;\n",
       false},
      {"down block",
       "-- migrate:up\ncreate table rel_b (id int);\n-- migrate:down\ndrop table rel_b;\n" +
           waiting,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_ = std::make_unique<testutil::TempPgDatabase>(server_, "rel");
    testutil::TempDir set;
    set.Write("001_a.sql", "-- migrate:up\ncreate table rel_a (id int);\n-- migrate:down\n");
    std::ostringstream log;
    DB db = reliability::EngineFor(db_->Url(), set.path(), log);
    TARNIX_ASSERT_OK(db.Migrate());
    set.Write("002_b.sql", c.second);
    set.Write("003_c.sql", "-- migrate:up\ncreate table rel_c (id int);\n-- migrate:down\n");
    // An engine lists its folder once: another one sees the new files.
    db = reliability::EngineFor(db_->Url(), set.path(), log);
    if (c.rollback) {
      TARNIX_ASSERT_OK(db.Migrate());
      TARNIX_ASSERT_OK(db.Rollback());  // 003
      ASSERT_EQ(Recorded(), "001,002");
    }
    log.str("");

    std::unique_ptr<sqldb::Handle> holder = testutil::OpenPostgres(db_->Url());
    auto tx = holder->Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    TARNIX_ASSERT_OK((*tx)->Exec("LOCK TABLE rel_a IN ACCESS EXCLUSIVE MODE"));
    base::Status result;
    std::thread runner([&] { result = c.rollback ? db.Rollback() : db.Migrate(); });
    const bool waited = reliability::WaitFor([&] { return LockWaiters() == "1"; });
    TerminateLockWaiters();
    runner.join();
    ASSERT_TRUE(waited) << log.str();
    TARNIX_ASSERT_OK((*tx)->Rollback());
    holder->Close();

    EXPECT_FALSE(result.has_value()) << log.str();
    EXPECT_EQ(Query("select count(*) from rel_a"), "0");
    if (c.rollback) {
      EXPECT_EQ(Recorded(), "001,002");
      EXPECT_TRUE(Exists("rel_b"));
      TARNIX_EXPECT_OK(db.Rollback());
      EXPECT_EQ(Recorded(), "001");
      EXPECT_FALSE(Exists("rel_b"));
    } else {
      EXPECT_EQ(Recorded(), "001");
      EXPECT_FALSE(Exists("rel_c"));
      // Outside a transaction what ran stays; the version is not recorded.
      if (c.second.find("transaction:false") == std::string::npos) {
        EXPECT_FALSE(Exists("rel_b"));
      }
      log.str("");
      TARNIX_EXPECT_OK(db.Migrate());
      EXPECT_EQ(CountLines(log.str(), "Applying: "), 2) << log.str();
      EXPECT_EQ(Recorded(), "001,002,003");
    }
  }
}

// The session that holds the migration lock is ended while a block outside
// a transaction sleeps, and a second run, waiting, takes the lock and runs
// the block in turn: the first run stops before the block's next statement,
// so the row that follows the sleep is inserted once.
TEST_F(PgFaultTest, LockLostBetweenStatementsOfABlockOutsideATransaction) {
  testutil::TempDir set;
  set.Write("001_a.sql", "-- migrate:up\ncreate table rel_a (id int);\n-- migrate:down\n");
  set.Write("002_b.sql",
            "-- migrate:up transaction:false\nSELECT pg_sleep(3);\nINSERT INTO rel_a VALUES (1);\n"
            "-- migrate:down\n");
  std::ostringstream firstLog, secondLog;
  DB first = reliability::EngineFor(db_->Url(), set.path(), firstLog);
  DB second = reliability::EngineFor(db_->Url(), set.path(), secondLog);
  base::Status firstResult, secondResult;
  std::thread firstRun([&] { firstResult = first.Migrate(); });
  const bool sleeping = reliability::WaitFor([&] {
    return Query(
               "select count(*) from pg_stat_activity where query like '%SELECT pg_sleep(3)%' "
               "and pid <> pg_backend_pid()") == "1";
  });
  std::thread secondRun([&] { secondResult = second.Migrate(); });
  // Long enough for its first try, which finds the lock taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Query(
      "select count(pg_terminate_backend(pid)) from pg_locks where locktype = 'advisory' and "
      "granted and database = (select oid from pg_database where datname = current_database())");
  firstRun.join();
  secondRun.join();
  ASSERT_TRUE(sleeping) << firstLog.str();

  ASSERT_FALSE(firstResult.has_value()) << firstLog.str();
  EXPECT_THAT(firstResult.error().Message(), StartsWith("lost the migration lock: "));
  EXPECT_THAT(firstResult.error().Message(),
              HasSubstr("the up block of 002_b.sql stopped before this statement, which did not "
                        "run"));
  EXPECT_TRUE(secondResult.has_value())
      << (secondResult ? "" : secondResult.error().Message()) << secondLog.str();
  EXPECT_EQ(Query("select count(*) from rel_a"), "1");
  EXPECT_EQ(Recorded(), "001,002");
}

// A database whose sessions end after two seconds of idling, as hardened
// servers are set up: the lock's connection idles through every block and
// turns those timeouts off for itself, so blocks longer than that apply and
// are recorded, inside a transaction and outside one.
TEST_F(PgFaultTest, IdleTimeoutsOfTheDatabaseSpareTheLock) {
  for (const char* setting : {"idle_session_timeout", "idle_in_transaction_session_timeout"}) {
    ASSERT_EQ(Query("alter database " + db_->name() + " set " + setting + " = '2s'"), "");
  }
  testutil::TempDir set;
  set.Write("001_a.sql",
            "-- migrate:up\ncreate table rel_a (id int);\nselect pg_sleep(2.5);\n"
            "-- migrate:down\n");
  set.Write(
      "002_b.sql",
      "-- migrate:up transaction:false\nselect pg_sleep(2.5);\ninsert into rel_a values (1);\n"
      "-- migrate:down\n");
  std::ostringstream log;
  DB db = reliability::EngineFor(db_->Url(), set.path(), log);
  base::Status migrated = db.Migrate();
  EXPECT_TRUE(migrated.has_value()) << (migrated ? "" : migrated.error().Message()) << log.str();
  EXPECT_EQ(Recorded(), "001,002");
  EXPECT_EQ(Query("select count(*) from rel_a"), "1");
}

// pg_dump that is missing, fails, or is killed: every migration stays
// applied, the run succeeds, and the old schema file is kept. Each case is
// reported in one warning line.
TEST_F(PgFaultTest, PgDumpFaultsKeepMigrationsAndTheOldSchemaFile) {
  testutil::TempDir bin;
  struct Case {
    std::string name, path, complaint;  // in the warning, or the whole warning
    std::vector<std::string> wrapper = {};
    std::vector<std::string> env = {};
  };
  const std::string oldPgDump =
      reliability::FakePgDumpDir(bin, "old", reliability::kOldPgDump) + ":" +
      reliability::CurrentPath();
  const std::vector<Case> cases = {
      {"older than the server", oldPgDump,
       "pg_dump: error: aborting because of server version mismatch"},
      // A parent may leave SIGCHLD ignored across exec; then the failed
      // pg_dump's end could not be waited for, and its partial output must
      // still not replace the file.
      {"failing, started with SIGCHLD ignored", oldPgDump,
       "pg_dump: error: aborting because of server version mismatch",
       {"/usr/bin/env", "--ignore-signal=CHLD"}},
      {"killed by a signal",
       reliability::FakePgDumpDir(
           bin, "killed", "[ \"$1\" = --version ] && exit 0\necho 'CREATE' ; kill -9 $$\n") +
           ":" + reliability::CurrentPath(),
       "killed"},
      // A server that hangs, say: the limit ends it.
      {"running past its limit",
       reliability::FakePgDumpDir(bin, "slow", "exec sleep 30\n") + ":" +
           reliability::CurrentPath(),
       "pg_dump did not finish within 1s (TARNIX_PG_DUMP_TIMEOUT) and was ended",
       {},
       {"TARNIX_PG_DUMP_TIMEOUT=1s"}},
      // The real pg_dump, whose run outlasts the session of the run's lock
      // (a switchover, an administrator): what it dumped may be older than
      // another run's changes.
      {"outlasting the migration lock",
       reliability::FakePgDumpDir(
           bin, "outlasting",
           "out=$(PATH='" + reliability::CurrentPath() +
               "' pg_dump \"$@\") || exit $?\n"
               "PATH='" +
               reliability::CurrentPath() +
               "' psql -XAtq -d \"$TARNIX_TEST_DATABASE\" -c \"select pg_terminate_backend(pid) "
               "from pg_locks where locktype = 'advisory' and granted and database = (select oid "
               "from pg_database where datname = current_database())\" >/dev/null\n"
               "printf '%s\\n' \"$out\"\n") +
           ":" + reliability::CurrentPath(),
       "lost the migration lock during the schema dump, so another run may have changed the "
       "database meanwhile: "},
      {"missing", reliability::PathWithoutPgDump(bin),
       "Warning: schema file ./db/schema.sql not written: pg_dump is not installed (not found on "
       "PATH); install the PostgreSQL client to keep it up to date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_ = std::make_unique<testutil::TempPgDatabase>(server_, "rel");
    dir_.Write("db/schema.sql", kOldSchema);
    std::vector<std::string> env = c.env;
    env.push_back("PATH=" + c.path);
    env.push_back("TARNIX_TEST_DATABASE=" + db_->name());
    RunResult r = Run({}, env, c.wrapper);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Migrations applied successfully!\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Writing: ")));
    EXPECT_EQ(Recorded(), Versions(7));
    EXPECT_EQ(dir_.Read("db/schema.sql"), kOldSchema);
    std::vector<std::string> lines = reliability::Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    if (c.complaint.starts_with("Warning: ")) {
      EXPECT_THAT(lines[0], EndsWith(" " + c.complaint));
    } else {
      EXPECT_THAT(lines[0], HasSubstr("Warning: failed to write schema file ./db/schema.sql: "));
      EXPECT_THAT(lines[0], HasSubstr(c.complaint));
    }
  }
}

// A signal that ends the run while pg_dump runs ends pg_dump too, instead
// of leaving it holding its connection with no one to read what it dumps.
TEST_F(PgFaultTest, SignalThatEndsTheRunEndsItsPgDump) {
  testutil::TempDir bin;
  const std::string pidFile = bin.Join("pg_dump.pid");
  const std::string path =
      reliability::FakePgDumpDir(bin, "hanging", "echo $$ > '" + pidFile + "'\nexec sleep 60\n") +
      ":" + reliability::CurrentPath();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    db_ = std::make_unique<testutil::TempPgDatabase>(server_, "rel");
    std::filesystem::remove(pidFile);
    Background run({testutil::MigrateBinary()}, dir_.path(), Env({"PATH=" + path}),
                   outputs_.path(), "dump");
    ASSERT_TRUE(reliability::WaitFor(
        [&] { return !reliability::ReadAll(pidFile).empty(); }, std::chrono::seconds(60)));
    const pid_t pgDump = std::stoi(reliability::ReadAll(pidFile));
    run.Kill(sig);
    RunResult r = run.Wait(std::chrono::seconds(30));
    EXPECT_EQ(r.status, 128 + sig) << r.out << r.err;
    // Gone, or a zombie that nothing reaps: no longer running either way.
    EXPECT_TRUE(reliability::WaitFor(
        [&] {
          const std::string stat =
              reliability::ReadAll("/proc/" + std::to_string(pgDump) + "/stat");
          return stat.empty() || stat.find(") Z ") != std::string::npos;
        },
        std::chrono::seconds(10)))
        << "pg_dump " << pgDump << " still runs";
    EXPECT_EQ(Recorded(), Versions(7));
  }
}

// A run ended while its statement waits for a lock leaves no server process
// behind in the lock's queue, where it would hold up every session queued
// after it for as long as the blocker lives; the version stays.
TEST_F(PgFaultTest, SignalWhileASectionWaitsForALockLeavesNoWaiterOnTheServer) {
  ASSERT_EQ(Run().status, 0);
  std::unique_ptr<sqldb::Handle> holder = testutil::OpenPostgres(db_->Url());
  auto tx = holder->Begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  TARNIX_ASSERT_OK((*tx)->Exec("lock table users in exclusive mode"));
  const std::string waiting =
      "select count(*) from pg_stat_activity where datname = current_database() and "
      "application_name = 'migrate " +
      e2e::VersionOf(files_.back()) + "'";
  Background run({testutil::MigrateBinary(), "-down"}, dir_.path(), Env(), outputs_.path(),
                 "waiting");
  ASSERT_TRUE(
      reliability::WaitFor([&] { return Query(waiting + " and wait_event_type = 'Lock'") == "1"; },
                           std::chrono::seconds(30)));
  run.Kill(SIGTERM);
  RunResult r = run.Wait(std::chrono::seconds(30));
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.out << r.err;
  EXPECT_TRUE(reliability::WaitFor([&] { return Query(waiting) == "0"; }, std::chrono::seconds(10)))
      << "the killed run's statement still waits on the server";
  TARNIX_ASSERT_OK((*tx)->Rollback());
  EXPECT_EQ(Recorded(), Versions(7));
}

// Schema files that cannot be written: the automatic one is a warning, the
// env file's one fails the run; nothing that was applied is undone.
TEST_F(PgFaultTest, UnwritableSchemaFilesUndoNothing) {
  struct Case {
    std::string name;
    std::function<void(const testutil::TempDir&)> prepare;
    std::string schemaFile;  // TARNIX_SCHEMA_FILE, "" for none
    int status;
    std::string message;  // in the only log line after "Loaded env file"
  };
  const std::vector<Case> cases = {
      {"db is a file", [](const testutil::TempDir& d) { d.Write("db", "not a folder\n"); }, "", 0,
       "Warning: failed to write schema file ./db/schema.sql: unable to create directory `db`"},
      {"schema.sql is a folder",
       [](const testutil::TempDir& d) {
         std::filesystem::create_directories(d.Join("db/schema.sql"));
       },
       "", 0, "Warning: failed to write schema file ./db/schema.sql: "},
      {"the env file's schema file under a file",
       [](const testutil::TempDir& d) { d.Write("blocker", "x\n"); }, "blocker/app-schema.sql", 1,
       "Error migrating .env: failed to dump schema: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    c.prepare(dir);
    db_ = std::make_unique<testutil::TempPgDatabase>(server_, "rel");
    dir.Write(".env", "DATABASE_URL=" + db_->Url() + "\nTARNIX_SCHEMA_FILE=" + c.schemaFile + "\n");
    RunResult r = testutil::RunMigrate({"-env", ".env"}, dir.path(),
                                       {"DATABASE_URL="});
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> lines = reliability::Lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_THAT(lines[1], HasSubstr(c.message));
    EXPECT_THAT(r.out, HasSubstr("Migrations applied successfully!\n"));
    EXPECT_EQ(Recorded(), Versions(7));
    EXPECT_TRUE(Exists("security_events"));
    EXPECT_EQ(reliability::StrayTempFiles(dir.path()), "");
  }
}

// Malformed migration files through the engine on a PostgreSQL database.
TEST_F(PgFaultTest, BadMigrationFilesApplyNothingOfThemselves) {
  reliability::CheckBadFiles(
      [&](const std::string& folder, std::ostream& log) {
        db_ = std::make_unique<testutil::TempPgDatabase>(server_, "rel");
        return reliability::EngineFor(db_->Url(), folder, log);
      },
      [&](const std::string& sql) { return Query(sql); });
}

}  // namespace
}  // namespace tarnix
