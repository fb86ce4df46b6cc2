// A run is one session: what migrations do to that session (transactions of
// their own, SET search_path, DISCARD ALL, releasing advisory locks) means
// what it means in psql and cannot touch the run's own state, the
// bookkeeping table and the migration lock. Engine runs against a real
// server and real SQLite files, and the server sessions a command opens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/fs.h"
#include "pkg/base/url.h"
#include "pkg/driver/postgres/postgres.h"
#include "pkg/driver/sqlite/sqlite.h"
#include "pkg/sqldb/sqldb.h"
#include "pkg/tarnix/db.h"
#include "testing/testing.h"
#include "tests/reliability_util.h"

namespace tarnix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One database of either dialect, the engine set up for it, and direct
// queries that bypass the engine.
class Target {
 public:
  virtual ~Target() = default;
  virtual std::string Url() const = 0;
  // The single value of `sql`, "" for no row, "error: ..." on failure.
  virtual std::string Query(const std::string& sql) const = 0;
  // The aggregate that joins `column` with commas, in the rows' order.
  virtual std::string Joined(const std::string& column) const = 0;
  void Exec(const std::string& sql) const {
    const std::string r = Query(sql);
    EXPECT_THAT(r, Not(HasSubstr("error: "))) << sql;
  }
  // The recorded versions in order, joined with commas.
  std::string Versions(const std::string& table = "schema_migrations") const {
    return Query("select coalesce(" + Joined("version") + ", '') from (select version from " +
                 table + " order by version) v");
  }
  bool HasTable(const std::string& name) const {
    return Query("select count(*) from " + name).find("error: ") == std::string::npos;
  }
};

class SqliteTarget final : public Target {
 public:
  SqliteTarget() : path_(dir_.Join("app.db")) {}
  std::string Url() const override { return "sqlite3:" + path_; }
  std::string Query(const std::string& sql) const override {
    return reliability::SqliteQuery(path_, sql);
  }
  std::string Joined(const std::string& column) const override {
    return "group_concat(" + column + ", ',')";
  }

 private:
  testutil::TempDir dir_;
  std::string path_;
};

class PgTarget final : public Target {
 public:
  explicit PgTarget(const testutil::PgServer& server) : server_(server), db_(server, "session") {}
  std::string Url() const override { return db_.Url(); }
  std::string Query(const std::string& sql) const override {
    return reliability::PgQuery(server_, db_.name(), sql);
  }
  std::string Joined(const std::string& column) const override {
    return "string_agg(" + column + ", ',')";
  }

 private:
  testutil::PgServer server_;
  testutil::TempPgDatabase db_;
};

// An engine on `url` with the files `files` (name, content) in memory.
struct Engine {
  std::vector<std::pair<std::string, std::string>> contents;
  std::vector<base::EmbeddedFile> files;
  std::ostringstream log;
  DB db;

  Engine(const std::string& url, std::vector<std::pair<std::string, std::string>> migrations,
         bool history = false)
      : contents(std::move(migrations)) {
    postgres::Register();
    sqlite::Register();
    for (const auto& [name, text] : contents) files.push_back({name, text});
    Config config;
    config.DatabaseURL = *base::ParseUrl(url);
    config.FS = std::make_shared<base::EmbedFS>(std::span<const base::EmbeddedFile>(files));
    config.MigrationsDir = {"."};
    config.Log = &log;
    config.AutoDumpSchema = false;
    config.History = history;
    db = DB(std::move(config));
  }
};

// The report of a command that failed in a block, kept in `s`; null, with
// a test failure, when it succeeded or failed otherwise.
const FailedBlock* FailedBlockOf(const base::Status& s) {
  if (s.has_value()) {
    ADD_FAILURE() << "the command succeeded";
    return nullptr;
  }
  const auto* failure = base::As<BlockFailure>(s.error());
  if (failure == nullptr) ADD_FAILURE() << s.error().Message();
  return failure == nullptr ? nullptr : &failure->Block();
}

// The report lives in the status: a temporary one would not outlive the call.
const FailedBlock* FailedBlockOf(base::Status&&) = delete;

class RunSessionTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The target of the test's dialect; null when the test was skipped.
  std::unique_ptr<Target> MakeTarget() {
    if (GetParam() == "sqlite") return std::make_unique<SqliteTarget>();
    auto server = testutil::TestPgServer();
    if (!server) {
      if (testutil::PgRequired()) ADD_FAILURE() << "no PostgreSQL server: PGHOST unset";
      return nullptr;
    }
    return std::make_unique<PgTarget>(*server);
  }
};

#define TARNIX_TARGET_OR_SKIP(target)          \
  std::unique_ptr<Target> target = MakeTarget(); \
  if (!target) GTEST_SKIP() << "no PostgreSQL server"

// A transaction that a block outside the engine's transaction opens is a
// real one: a failure inside it, or its own ROLLBACK, undoes all of it, so
// nothing of it counts as having taken effect, and the session is usable
// afterwards.
TEST_P(RunSessionTest, UserTransactionInABlockIsATransaction) {
  TARNIX_TARGET_OR_SKIP(target);
  Engine e(target->Url(),
           {{"001_tx.sql",
             "-- migrate:up transaction:false\nCREATE TABLE before_tx (x int);\n"
             "BEGIN;\nCREATE TABLE gone (x int);\nROLLBACK;\nBEGIN;\n"
             "CREATE TABLE t (x int);\nINSERT INTO t VALUES (1);\n"
             "INSERT INTO missing_table VALUES (1);\nCOMMIT;\n"
             "-- migrate:down\nDROP TABLE t;\n"}});
  const base::Status s = e.db.CreateAndMigrate();
  const FailedBlock* failed = FailedBlockOf(s);
  ASSERT_NE(failed, nullptr);
  const FailedBlock& b = *failed;
  ASSERT_EQ(b.applied.size(), 1u) << "only the statement before BEGIN took effect";
  EXPECT_EQ(b.applied[0].text, "CREATE TABLE before_tx (x int);");
  ASSERT_TRUE(b.location.has_value());
  EXPECT_EQ(b.location->line, 9);
  EXPECT_FALSE(target->HasTable("t"));
  EXPECT_FALSE(target->HasTable("gone"));
  EXPECT_TRUE(target->HasTable("before_tx"));
  EXPECT_EQ(target->Versions(), "");
  EXPECT_THAT(e.log.str(), HasSubstr("Failed: 001_tx.sql in "));

  // The session is not left inside the aborted transaction: the engine's
  // next statements on it work.
  auto found = e.db.FindMigrations();
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_FALSE((*found)[0].Applied);
}

// A block's own BEGIN ... COMMIT commits, and the run goes on: the lock is
// still held, and the next migration is applied and recorded.
TEST_P(RunSessionTest, CommittedUserTransactionKeepsTheRunGoing) {
  TARNIX_TARGET_OR_SKIP(target);
  Engine e(target->Url(),
           {{"001_tx.sql",
             "-- migrate:up transaction:false\nBEGIN;\nCREATE TABLE t (x int);\nCOMMIT;\n"
             "-- migrate:down transaction:false\nBEGIN;\nDROP TABLE t;\nCOMMIT;\n"},
            {"002_u.sql", "-- migrate:up\nCREATE TABLE u (x int);\n-- migrate:down\nDROP TABLE u;\n"}});
  TARNIX_ASSERT_OK(e.db.CreateAndMigrate());
  EXPECT_EQ(target->Versions(), "001,002");
  EXPECT_TRUE(target->HasTable("t"));
  EXPECT_TRUE(target->HasTable("u"));
  TARNIX_ASSERT_OK(e.db.RollbackAll());
  EXPECT_EQ(target->Versions(), "");
  EXPECT_FALSE(target->HasTable("t"));
}

// A block that ends inside a transaction it opened fails: the transaction
// is rolled back, the version is not recorded, and nothing claims success.
TEST_P(RunSessionTest, BlockLeftInsideATransactionFails) {
  TARNIX_TARGET_OR_SKIP(target);
  Engine e(target->Url(), {{"001_open.sql",
                            "-- migrate:up transaction:false\nCREATE TABLE kept (x int);\n"
                            "BEGIN;\nCREATE TABLE t (x int);\n"
                            "-- migrate:down\nDROP TABLE t;\n"},
                           {"002_next.sql",
                            "-- migrate:up\nCREATE TABLE next (x int);\n"
                            "-- migrate:down\nDROP TABLE next;\n"}});
  base::Status s = e.db.CreateAndMigrate();
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(),
              HasSubstr("the up block ended inside a transaction that it began and did not end"));
  EXPECT_THAT(s.error().Message(), HasSubstr("rolled back"));
  const auto* failure = base::As<BlockFailure>(s.error());
  ASSERT_NE(failure, nullptr);
  ASSERT_EQ(failure->Block().applied.size(), 1u);
  ASSERT_TRUE(failure->Block().location.has_value());
  EXPECT_EQ(failure->Block().location->line, 3) << "points at the BEGIN left open";
  EXPECT_THAT(e.log.str(), HasSubstr("Failed: 001_open.sql in "));
  EXPECT_THAT(e.log.str(), Not(HasSubstr("Applied: 001_open.sql")));
  EXPECT_THAT(e.log.str(), Not(HasSubstr("002_next.sql")));
  EXPECT_TRUE(target->HasTable("kept"));
  EXPECT_FALSE(target->HasTable("t"));
  EXPECT_EQ(target->Versions(), "");
  e.db.Close();
  EXPECT_EQ(target->Versions(), "") << "nothing is committed when the session ends";
}

// A block that runs in the migration's transaction cannot end it: its
// COMMIT or ROLLBACK would leave the version row to a transaction of its
// own, recorded for work that was rolled back or committed apart from it.
// Such a block runs not at all; a ROLLBACK TO a savepoint stays allowed.
// And outside a transaction the version row and its history row commit
// together: when the second fails, the first is not left recorded.
TEST_P(RunSessionTest, BookkeepingRowsCommitWithTheirMigrationOnly) {
  struct Case {
    std::string name;
    std::string up, down;
    bool rollBack;            // apply with a harmless down block, then roll it back
    std::string wantError;    // empty: the command succeeds
    int wantLine;             // where the failure points, 0: anywhere
    std::string wantVersions; // after the command
    std::string wantTables;   // of t, u: the ones that exist
  };
  const std::vector<Case> cases = {
      {"rollback in up", "CREATE TABLE t (x int);\nROLLBACK;\n", "DROP TABLE t;\n", false,
       "its ROLLBACK would end that transaction", 3, "", ""},
      {"commit midway", "CREATE TABLE t (x int);\ncommit;\nCREATE TABLE u (x int);\n",
       "DROP TABLE t;\n", false, "its COMMIT would end", 3, "", ""},
      {"end in down", "CREATE TABLE t (x int);\n", "DROP TABLE t;\nEND;\n", true,
       "the down block runs in the migration's transaction", 5, "001", "t"},
      {"rollback behind a comment", "CREATE TABLE t (x int);\nROLLBACK /* to be safe */;\n",
       "DROP TABLE t;\n", false, "its ROLLBACK would end that transaction", 3, "", ""},
      // The second section's COMMIT refuses the whole file: the first
      // section, in a transaction of its own, never runs.
      {"commit in a later section",
       "CREATE TABLE t (x int);\n-- migrate:down\nDROP TABLE t;\n-- migrate:up\n"
       "-- why not\nCOMMIT -- early\n;\n",
       "SELECT 1;\n", false, "its COMMIT would end that transaction, so no part of 001_t.sql was run",
       7, "", ""},
      {"savepoint", "CREATE TABLE t (x int);\nSAVEPOINT a;\nCREATE TABLE u (x int);\n"
       "ROLLBACK TO SAVEPOINT a;\nRELEASE SAVEPOINT a;\n", "DROP TABLE t;\n", false, "", 0,
       "001", "t"},
      {"history row fails", "-- transaction:false\nCREATE TABLE t (x int);\n"
       "CREATE TABLE schema_migrations_history (x int);\n", "DROP TABLE t;\n", false,
       "schema_migrations_history", 0, "", "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TARNIX_TARGET_OR_SKIP(target);
    const bool outside = c.up.starts_with("-- transaction:false");
    const std::string up = outside ? c.up.substr(c.up.find('\n') + 1) : c.up;
    Engine e(target->Url(), {{"001_t.sql", std::string("-- migrate:up") +
                                               (outside ? " transaction:false" : "") + "\n" + up +
                                               "-- migrate:down\n" + c.down}},
             /*history=*/true);
    base::Status s = e.db.CreateAndMigrate();
    if (c.rollBack) {
      TARNIX_ASSERT_OK(s);
      s = e.db.Rollback();
    }
    if (c.wantError.empty()) {
      TARNIX_EXPECT_OK(s);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_THAT(s.error().Message(), HasSubstr(c.wantError));
      const auto* failure = base::As<BlockFailure>(s.error());
      ASSERT_NE(failure, nullptr) << s.error().Message();
      if (c.wantLine > 0) {
        ASSERT_TRUE(failure->Block().location.has_value());
        EXPECT_EQ(failure->Block().location->line, c.wantLine);
      }
    }
    e.db.Close();
    EXPECT_EQ(target->Versions(), c.wantVersions);
    std::string tables;
    for (const char* name : {"t", "u"}) {
      if (target->HasTable(name)) tables += name;
    }
    EXPECT_EQ(tables, c.wantTables);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, RunSessionTest, ::testing::Values("sqlite", "pg"),
                         [](const auto& info) { return info.param; });

// --- PostgreSQL only ---------------------------------------------------------

// The bookkeeping table is the one the URL named when the run began, also
// when a migration moves the session's search_path, in a transaction (SET
// LOCAL) or for the rest of the session (SET), up and down; another
// schema's bookkeeping table is never touched.
TEST(RunSessionPgTest, SearchPathSetByAMigrationDoesNotMoveTheBookkeepingTable) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  PgTarget target(server);
  target.Exec(
      "create schema app; create schema tenant_b; "
      "create table tenant_b.schema_migrations (version varchar primary key); "
      "insert into tenant_b.schema_migrations values ('tenant-b-only')");
  Engine e(target.Url(),
           {{"001_local.sql",
             "-- migrate:up\nSET LOCAL search_path TO app;\nCREATE TABLE a (x int);\n"
             "-- migrate:down\nSET LOCAL search_path TO app;\nDROP TABLE a;\n"},
            {"002_session.sql",
             "-- migrate:up transaction:false\nSET search_path TO tenant_b, public;\n"
             "CREATE TABLE b (x int);\n"
             "-- migrate:down transaction:false\nSET search_path TO tenant_b, public;\n"
             "DROP TABLE b;\n"},
            {"003_after.sql",
             "-- migrate:up\nCREATE TABLE c (x int);\n-- migrate:down\nDROP TABLE c;\n"}});
  TARNIX_ASSERT_OK(e.db.CreateAndMigrate());
  EXPECT_EQ(target.Versions("public.schema_migrations"), "001,002,003");
  EXPECT_EQ(target.Versions("tenant_b.schema_migrations"), "tenant-b-only");
  EXPECT_TRUE(target.HasTable("app.a"));
  EXPECT_TRUE(target.HasTable("tenant_b.b"));
  EXPECT_TRUE(target.HasTable("tenant_b.c")) << "the migration's SET holds for later blocks";

  // Listing on the same session still reads the run's table.
  auto found = e.db.FindMigrations();
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  for (const Migration& m : *found) EXPECT_TRUE(m.Applied) << m.FileName;

  TARNIX_ASSERT_OK(e.db.RollbackAll());
  EXPECT_EQ(target.Versions("public.schema_migrations"), "");
  EXPECT_EQ(target.Versions("tenant_b.schema_migrations"), "tenant-b-only");
  EXPECT_FALSE(target.HasTable("app.a"));
  EXPECT_FALSE(target.HasTable("tenant_b.b"));
}

// COMMIT AND CHAIN keeps what its transaction did and opens the next one;
// when the block then ends inside that one, only the chained transaction is
// rolled back, and the report lists what the COMMIT kept.
TEST(RunSessionPgTest, CommitAndChainKeepsWhatItCommitted) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  PgTarget target(server);
  Engine e(target.Url(), {{"001_chain.sql",
                           "-- migrate:up transaction:false\nBEGIN;\nCREATE TABLE kept (x int);\n"
                           "COMMIT AND CHAIN;\nCREATE TABLE t (x int);\n"
                           "-- migrate:down\nDROP TABLE kept;\n"}});
  const base::Status s = e.db.CreateAndMigrate();
  const FailedBlock* b = FailedBlockOf(s);
  ASSERT_NE(b, nullptr);
  std::vector<std::string> applied;
  for (const FailedBlock::Statement& st : b->applied) applied.push_back(st.text);
  EXPECT_THAT(applied,
              ElementsAre("BEGIN;", "CREATE TABLE kept (x int);", "COMMIT AND CHAIN;"));
  ASSERT_TRUE(b->location.has_value());
  EXPECT_EQ(b->location->line, 4) << "points at the transaction left open";
  EXPECT_TRUE(target.HasTable("kept"));
  EXPECT_FALSE(target.HasTable("t"));
  EXPECT_EQ(target.Versions(), "");
}

// DISCARD ALL and pg_advisory_unlock_all() in a block release nothing the
// run holds: a second run started meanwhile waits for the lock and then
// finds the migration applied, instead of running it again.
TEST(RunSessionPgTest, BlockThatResetsItsSessionKeepsTheLock) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  PgTarget target(server);
  target.Exec("create table runs (n int)");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"001_reset.sql",
       "-- migrate:up transaction:false\nSELECT pg_advisory_unlock_all();\nDISCARD ALL;\n"
       "INSERT INTO runs VALUES (1);\nSELECT pg_sleep(1.5);\n"
       "-- migrate:down\nSELECT 1;\n"}};
  Engine first(target.Url(), files);
  Engine second(target.Url(), files);
  base::Status firstDone, secondDone;
  std::thread a([&] { firstDone = first.db.CreateAndMigrate(); });
  ASSERT_TRUE(reliability::WaitFor([&] { return target.Query("select count(*) from runs") == "1"; }));
  std::thread b([&] { secondDone = second.db.CreateAndMigrate(); });
  a.join();
  b.join();
  TARNIX_EXPECT_OK(firstDone);
  TARNIX_EXPECT_OK(secondDone);
  EXPECT_EQ(target.Query("select count(*) from runs"), "1") << "the block ran twice";
  EXPECT_THAT(second.log.str(), Not(HasSubstr("Applying: ")));
  EXPECT_EQ(target.Versions(), "001");
}

// An apply of the seven migrations and a roll back of all of them each
// open at most three server sessions on the database, pg_dump's included:
// the run's own, the lock's and pg_dump's.
TEST(RunSessionPgTest, EachCommandOpensAtMostThreeSessions) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempPgDatabase db(server, "sessions");
  testutil::TempDir dir;
  // Sessions are counted as they end; a run's have all ended once the
  // database shows no backend.
  auto sessions = [&] {
    EXPECT_TRUE(reliability::WaitFor([&] {
      return reliability::PgQuery(server, "postgres",
                                  "select numbackends::text from pg_stat_database where "
                                  "datname = '" + db.name() + "'") == "0";
    }));
    return std::stoi(reliability::PgQuery(
        server, "postgres",
        "select sessions::text from pg_stat_database where datname = '" + db.name() + "'"));
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-da"}}) {
    SCOPED_TRACE(args.empty() ? "apply" : "roll back all");
    const int before = sessions();
    testutil::RunResult r = testutil::RunMigrate(args, dir.path(), {"DATABASE_URL=" + db.Url()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(reliability::CountLines(r.out, args.empty() ? "Applying: " : "Rolling back: "), 7);
    EXPECT_EQ(reliability::CountLines(r.out, "Writing: "), 1) << r.out;
    EXPECT_LE(sessions() - before, 3);
  }
}

}  // namespace
}  // namespace tarnix
