// The migration session's lock and statement timeouts, the retries of a
// section that hit one or deadlocked, and the migration named in
// application_name, against the PostgreSQL test server: each case a set of
// its own and sessions of the test in the way.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/driver/postgres/postgres.h"
#include "pkg/tarnix/db.h"
#include "testing/fixtures.h"
#include "testing/testing.h"
#include "tests/reliability_util.h"

namespace tarnix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class DdlTest : public testutil::PgServerTest {
 protected:
  static void SetUpTestSuite() { postgres::Register(); }

  void SetUpWithServer() override {
    db_ = std::make_unique<testutil::TempPgDatabase>(server_, "ddl");
    Query("create table accounts (id int primary key, email text)");
    Query("insert into accounts values (1, 'a'), (2, 'b')");
  }

  std::string Query(const std::string& sql) const {
    return reliability::PgQuery(server_, db_->name(), sql);
  }
  std::string Recorded() const { return reliability::RecordedVersions(server_, db_->name()); }

  // The engine on the set `set`, with a lock timeout of `lockTimeout`,
  // `retries` retries and a statement timeout of `statementTimeout`.
  DB Engine(std::optional<std::chrono::nanoseconds> lockTimeout, int retries,
            std::optional<std::chrono::nanoseconds> statementTimeout = std::nullopt) {
    Config config = reliability::EngineConfigFor(db_->Url(), set_.path(), log_);
    config.DdlLockTimeout = lockTimeout;
    config.DdlRetries = retries;
    config.DdlStatementTimeout = statementTimeout;
    return DB(std::move(config));
  }

  // A second session with an open transaction that ran `sql`.
  std::unique_ptr<sqldb::Tx> Blocker(const std::string& sql) {
    holder_ = testutil::OpenPostgres(db_->Url());
    auto tx = holder_->Begin();
    EXPECT_TRUE(tx.has_value()) << tx.error().Message();
    TARNIX_EXPECT_OK((*tx)->Exec(sql));
    return std::move(*tx);
  }

  // Waits until the session of migration `version` waits for a lock, as
  // pg_stat_activity shows it under its application name.
  bool MigrationWaits(const std::string& version) const {
    return reliability::WaitFor([&] {
      return Query("select count(*) from pg_stat_activity where datname = current_database() "
                   "and application_name = 'migrate " +
                   version + "' and wait_event_type = 'Lock'") == "1";
    });
  }

  std::unique_ptr<testutil::TempPgDatabase> db_;
  testutil::TempDir set_;
  std::ostringstream log_;
  std::unique_ptr<sqldb::Handle> holder_;
};

// The session's timeouts are start-up settings: a RESET ALL in a block
// leaves them, a section's lock_timeout option replaces the lock timeout
// for that section alone, and while a section runs pg_stat_activity shows
// the migration's version as the session's application name.
TEST_F(DdlTest, TimeoutsSurviveResetAndTheSectionIsNamed) {
  set_.Write("1_seen.sql",
             "-- migrate:up transaction:false\n"
             "create table seen as select '' lt, '' st,\n"
             "  (select application_name from pg_stat_activity where pid = pg_backend_pid()) app;\n"
             "RESET ALL;\n"
             "insert into seen select current_setting('lock_timeout'),\n"
             "  current_setting('statement_timeout'), '';\n"
             "-- migrate:down\n"
             "-- migrate:up lock_timeout:3s\n"
             "insert into seen select current_setting('lock_timeout'), '', "
             "current_setting('application_name');\n"
             "-- migrate:down\n");
  set_.Write("2_after.sql",
             "-- migrate:up\n"
             "insert into seen select current_setting('lock_timeout'), '', "
             "current_setting('application_name');\n"
             "-- migrate:down\n");
  DB db = Engine(1500ms, 0, 2min);
  base::Status applied = db.Migrate();
  ASSERT_TRUE(applied) << applied.error().Message() << log_.str();
  EXPECT_EQ(Query("select string_agg(lt || '|' || st || '|' || app, ';' order by ctid) from seen"),
            "||migrate 1;1500ms|2min|;3s||migrate 1;1500ms||migrate 2");
  db.Close();
}

// A session in an open transaction holds ACCESS SHARE on the table that a
// migration alters: the ALTER times out, the section is rolled back and
// tried again, and it succeeds once the session commits. When the session
// never lets go, the run fails after the last retry and records nothing.
TEST_F(DdlTest, LockTimeoutRetriesUntilTheBlockerCommits) {
  set_.Write("1_alter.sql",
             "-- migrate:up\n"
             "create table side (id int);\n"
             "alter table accounts add column note text;\n"
             "-- migrate:down\n");
  {
    // The session's last statement holds a password, which the log masks.
    std::unique_ptr<sqldb::Tx> blocker = Blocker("select count(*) from accounts");
    const std::string pid = *blocker->QueryRow("select pg_backend_pid()::text").Text();
    TARNIX_ASSERT_OK(blocker->Exec("create role " + db_->name() + "_r password 'hunter2'"));
    DB db = Engine(300ms, 2);
    base::Status failed = db.Migrate();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().Message(), HasSubstr("lock timeout"));
    EXPECT_THAT(log_.str(), HasSubstr("; in the way: pid " + pid + " (user "));
    EXPECT_THAT(log_.str(), HasSubstr("idle in transaction, transaction open "));
    EXPECT_THAT(log_.str(), HasSubstr("): create role " + db_->name() + "_r password '...'"));
    EXPECT_THAT(log_.str(), Not(HasSubstr("hunter2")));
    EXPECT_EQ(reliability::CountLines(log_.str(), "Retrying: 1_alter.sql after a lock timeout"), 2)
        << log_.str();
    EXPECT_THAT(log_.str(), HasSubstr("Giving up on 1_alter.sql after a lock timeout and 2 retries"));
    EXPECT_EQ(Recorded(), "");
    EXPECT_EQ(Query("select count(*) from pg_class where relname = 'side'"), "0");
    db.Close();
    TARNIX_ASSERT_OK(blocker->Rollback());
  }
  log_.str("");
  std::unique_ptr<sqldb::Tx> blocker = Blocker("select count(*) from accounts");
  std::thread commit([&] {
    // Past the first timeout.
    EXPECT_TRUE(MigrationWaits("1"));
    std::this_thread::sleep_for(400ms);
    TARNIX_EXPECT_OK(blocker->Commit());
  });
  DB db = Engine(300ms, 5);
  base::Status applied = db.Migrate();
  commit.join();
  ASSERT_TRUE(applied) << applied.error().Message() << log_.str();
  EXPECT_THAT(log_.str(), HasSubstr("Retrying: 1_alter.sql after a lock timeout (retry 1 of 5"));
  EXPECT_EQ(Recorded(), "1");
  EXPECT_EQ(Query("select count(*) from information_schema.columns where column_name = 'note'"),
            "1");
  db.Close();
}

// A deadlock made on purpose: the migration holds accounts and waits for
// other, which the test's session holds while it waits for accounts. The
// server ends the migration's transaction; the section is tried again and
// goes through once the session is done.
TEST_F(DdlTest, DeadlockedSectionIsRetried) {
  Query("create table other (id int)");
  set_.Write("1_both.sql",
             "-- migrate:up\n"
             "lock table accounts in access exclusive mode;\n"
             "lock table other in access exclusive mode;\n"
             "-- migrate:down\n");
  std::unique_ptr<sqldb::Tx> blocker = Blocker("lock table other in access exclusive mode");
  const std::string pid = *blocker->QueryRow("select pg_backend_pid()::text").Text();
  std::thread other([&] {
    // Once the migration holds accounts and waits for other, the session
    // asks for accounts too; the migration waited first, so the server's
    // deadlock check ends its transaction.
    EXPECT_TRUE(MigrationWaits("1"));
    TARNIX_EXPECT_OK(blocker->Exec("lock table accounts in access share mode"));
    TARNIX_EXPECT_OK(blocker->Commit());
  });
  DB db = Engine(std::nullopt, 2);
  base::Status applied = db.Migrate();
  other.join();
  ASSERT_TRUE(applied) << applied.error().Message() << log_.str();
  EXPECT_THAT(log_.str(), HasSubstr("Retrying: 1_both.sql after a deadlock (retry 1 of 2"));
  EXPECT_THAT(log_.str(), HasSubstr("; in the way: pid " + pid + " (user "));
  EXPECT_EQ(Recorded(), "1");
  db.Close();
}

// Outside a transaction only the statement that failed runs again: a
// CREATE UNIQUE INDEX CONCURRENTLY that timed out waiting for a session's
// open transaction left an INVALID index, which is dropped (and named)
// before the retry builds it.
TEST_F(DdlTest, ConcurrentIndexRetriedAfterItsInvalidIndexIsDropped) {
  set_.Write("1_index.sql",
             "-- migrate:up transaction:false\n"
             "insert into accounts values (3, 'c');\n"
             "create unique index concurrently accounts_email on accounts (email);\n"
             "-- migrate:down\n");
  std::unique_ptr<sqldb::Tx> blocker = Blocker("insert into accounts values (10, 'j')");
  std::thread commit([&] {
    // Once the first build timed out and left its index.
    EXPECT_TRUE(MigrationWaits("1"));
    std::this_thread::sleep_for(400ms);
    TARNIX_EXPECT_OK(blocker->Commit());
  });
  DB db = Engine(250ms, 6);
  base::Status applied = db.Migrate();
  commit.join();
  ASSERT_TRUE(applied) << applied.error().Message() << log_.str();
  EXPECT_THAT(log_.str(),
              HasSubstr("Dropped the invalid index accounts_email that the failed statement left"));
  // The insert before it ran once.
  EXPECT_EQ(Query("select count(*) from accounts where id = 3"), "1");
  EXPECT_EQ(Query("select indisvalid::text from pg_index where indexrelid = "
                  "'accounts_email'::regclass"),
            "true");
  EXPECT_EQ(Recorded(), "1");
  db.Close();
}

// A duplicate is no lock failure: the index build fails once, as before,
// and nothing is recorded.
TEST_F(DdlTest, OtherFailuresAreNotRetried) {
  Query("insert into accounts values (5, 'a')");
  set_.Write("1_index.sql",
             "-- migrate:up transaction:false\n"
             "create unique index concurrently accounts_email on accounts (email);\n"
             "-- migrate:down\n");
  DB db = Engine(250ms, 3);
  base::Status failed = db.Migrate();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("23505"));
  EXPECT_THAT(log_.str(), Not(HasSubstr("Retrying")));
  EXPECT_EQ(Recorded(), "");
  db.Close();
}

// Behind a session pool of two server connections, the run's own sessions
// hold both: the question of the watch that looks for blockers during a
// long section waits for a third without end. The section's end must not
// wait with it, nor must the run's, and every section is recorded.
TEST_F(DdlTest, LongSectionsBehindAFullSessionPoolEndWithoutWaitingForTheWatch) {
  TARNIX_REQUIRE_TOPOLOGY_OR_SKIP(pooler, testutil::Topology::kSessionPooler);
  set_.Write("1_slow.sql", "-- migrate:up\nselect pg_sleep(0.8);\n-- migrate:down\n");
  set_.Write("2_slow.sql",
             "-- migrate:up transaction:false\nselect pg_sleep(0.8);\n-- migrate:down\n");
  Config config = reliability::EngineConfigFor(pooler.Url(db_->name()), set_.path(), log_);
  const auto start = std::chrono::steady_clock::now();
  {
    DB db(std::move(config));
    base::Status applied = db.Migrate();
    ASSERT_TRUE(applied) << applied.error().Message() << log_.str();
    db.Close();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << log_.str();
  EXPECT_EQ(Recorded(), "1,2");
}

}  // namespace
}  // namespace tarnix
