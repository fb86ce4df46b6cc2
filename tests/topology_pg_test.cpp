// Runs of the binary that meet another run's migration lock, and runs
// through the production topologies the test command starts: PgBouncer in
// transaction pooling (refused, no lock left behind), PgBouncer in session
// pooling with fewer server connections than runs (every run finishes), and
// a hot standby (refused by name, nothing recorded).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/fs.h"
#include "pkg/driver/postgres/internal.h"
#include "testing/fixtures.h"
#include "testing/testing.h"
#include "tests/e2e_util.h"
#include "tests/reliability_util.h"

namespace tarnix {
namespace {

using reliability::Background;
using reliability::Clock;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunResult;
using testutil::Topology;

const std::int64_t kLockKey = postgres::migrationLockKey("schema_migrations");

std::string Recorded(const testutil::PgServer& server, const std::string& dbname) {
  return reliability::RecordedVersions(server, dbname);
}

// Advisory locks held in database `dbname`, by anyone, once the count has
// settled at zero or 10 s have passed: a server process whose client has
// just gone (a pooler closing the server connection of a client that left in
// a transaction) releases its locks a moment after the client's exit, while
// a lock that was really left behind stays and is counted.
std::string AdvisoryLocks(const testutil::PgServer& server, const std::string& dbname) {
  std::string count;
  reliability::WaitFor(
      [&] {
        count = reliability::PgQuery(
            server, "postgres",
            "select count(*)::text from pg_locks l join pg_database d on d.oid = l.database "
            "where l.locktype = 'advisory' and d.datname = '" +
                dbname + "'");
        return count == "0";
      },
      std::chrono::seconds(10));
  return count;
}

// The most connections `run` held at once, sampled until it ended: the
// sockets among its open descriptors (the run opens no other kind). Counted
// on the run's side, since the server lists a session whose client has
// closed it until its server process has finished exiting, which on a busy
// machine outlasts the run's next login.
int MostConnectionsHeld(Background& run) {
  const std::string fds = "/proc/" + std::to_string(run.pid()) + "/fd";
  int most = 0;
  while (!run.Ended()) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code linkEc;
      const std::string target = std::filesystem::read_symlink(e.path(), linkEc).string();
      if (target.starts_with("socket:")) ++n;
    }
    most = std::max(most, n);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return most;
}

class LockWaitTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_, outputs_;
};

// The holder is named, the wait ends at the limit with the holder in the
// error, the waiting run keeps at most one connection, and nothing changes.
TEST_F(LockWaitTest, PostgresNamesTheHolderAndGivesUpAtTheLimit) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempPgDatabase db(server, "lockwait");
  std::unique_ptr<sqldb::Handle> holder =
      testutil::OpenPostgres(db.Url("application_name=lock-holder"));
  std::string holderPid = reliability::QueryText(*holder, "select pg_backend_pid()::text");
  std::string holderUser = reliability::QueryText(*holder, "select current_user::text");
  TARNIX_ASSERT_OK(holder->Exec("select pg_advisory_lock($1)", {kLockKey}));

  Background run({testutil::MigrateBinary()}, dir_.path(),
                 {"DATABASE_URL=" + db.Url(), "TARNIX_LOCK_TIMEOUT=3s"}, outputs_.path(), "wait");
  // Standard output is a file here, so only a flush gets the lines out
  // before the wait. The first try may still hold the lock connection's
  // login started ahead of it; once the wait is announced that is gone.
  EXPECT_TRUE(reliability::WaitFor(
      [&] { return run.OutSoFar().find("Waiting for the migration lock") != std::string::npos; },
      std::chrono::seconds(10)))
      << run.OutSoFar();
  EXPECT_LE(MostConnectionsHeld(run), 1);
  RunResult r = run.Wait();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string named =
      "held by pid " + holderPid + " (user " + holderUser + ", application lock-holder, client ";
  EXPECT_EQ(reliability::CountLines(r.out, "Waiting for the migration lock, " + named), 1) << r.out;
  EXPECT_THAT(r.err, HasSubstr("gave up waiting for the migration lock after 3s "
                               "(TARNIX_LOCK_TIMEOUT): " +
                               named));
  EXPECT_THAT(r.err, HasSubstr(", connected since "));
  EXPECT_THAT(r.out, Not(HasSubstr("Applying: ")));
  EXPECT_EQ(Recorded(server, db.name()), "no table");

  // Without a limit the run waits until the holder lets go, then applies.
  Background patient({testutil::MigrateBinary()}, dir_.path(),
                     {"DATABASE_URL=" + db.Url(), "TARNIX_LOCK_TIMEOUT=0"}, outputs_.path(),
                     "patient");
  EXPECT_TRUE(reliability::WaitFor([&] {
    return patient.OutSoFar().find("Waiting for the migration lock") != std::string::npos;
  }));
  TARNIX_EXPECT_OK(holder->Exec("select pg_advisory_unlock($1)", {kLockKey}));
  RunResult done = patient.Wait();
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(reliability::CountLines(done.out, "Applying: "), 7);
  holder->Close();
  EXPECT_EQ(AdvisoryLocks(server, db.name()), "0");
}

// The holder is named as a session in the way of a statement is: its user,
// its state, how long its transaction has been open and the start of its
// last query, with the password that query set masked.
TEST_F(LockWaitTest, PostgresHolderShowsItsStateAndMaskedQuery) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempPgDatabase db(server, "lockwait");
  std::unique_ptr<sqldb::Handle> holder =
      testutil::OpenPostgres(db.Url("application_name=lock-holder"));
  const std::string pid = reliability::QueryText(*holder, "select pg_backend_pid()::text");
  const std::string user = reliability::QueryText(*holder, "select current_user::text");
  TARNIX_ASSERT_OK(holder->Exec("select pg_advisory_lock($1)", {kLockKey}));
  auto tx = holder->Begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  const std::string role = db.name() + "_r";
  TARNIX_ASSERT_OK((*tx)->Exec("create role " + role + " password 'hunter2'"));

  Background run({testutil::MigrateBinary()}, dir_.path(),
                 {"DATABASE_URL=" + db.Url(), "TARNIX_LOCK_TIMEOUT=3s"}, outputs_.path(), "wait");
  RunResult r = run.Wait();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string named =
      "held by pid " + pid + " (user " + user + ", application lock-holder, client ";
  const std::string state = ", idle in transaction, transaction open ";
  const std::string query = "s): create role " + role + " password '...'";
  for (const std::string& text : {r.out, r.err}) {
    EXPECT_THAT(text, HasSubstr(named));
    EXPECT_THAT(text, HasSubstr(state));
    EXPECT_THAT(text, HasSubstr(query));
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  }
  EXPECT_EQ(Recorded(server, db.name()), "no table");
  TARNIX_ASSERT_OK((*tx)->Rollback());
  holder->Close();
}

TEST_F(LockWaitTest, SqliteSaysItWaitsAndGivesUpAtTheLimit) {
  TARNIX_ASSERT_OK(base::MkdirAll(dir_.Join("data")));
  // An empty file is an empty database; the run locks the file itself.
  dir_.Write("data/app.db", "");
  int fd = ::open(dir_.Join("data/app.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::vector<std::string> env = {"DATABASE_URL=sqlite:" + dir_.Join("data/app.db"),
                                        "TARNIX_LOCK_TIMEOUT=2s"};
  Background run({testutil::MigrateBinary()}, dir_.path(), env, outputs_.path(), "sqlite");
  RunResult r = run.Wait();
  ::close(fd);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string holder = "held by another run (the lock is on the file " +
                             dir_.Join("data/app.db") + ")";
  EXPECT_EQ(reliability::CountLines(r.out, "Waiting for the migration lock, " + holder), 1)
      << r.out;
  EXPECT_THAT(r.err,
              HasSubstr("gave up waiting for the migration lock after 2s (TARNIX_LOCK_TIMEOUT): " +
                        holder));
  EXPECT_THAT(r.out, Not(HasSubstr("Applying: ")));
}

// A limit that is not a duration (or a retry count that is no number) stops
// the run before it connects, naming the setting.
TEST_F(LockWaitTest, MalformedLimitIsRefused) {
  struct Case {
    const char* setting;
    const char* value;
  };
  for (const Case& c : {Case{"TARNIX_LOCK_TIMEOUT", "ten"}, Case{"TARNIX_LOCK_TIMEOUT", "10"},
                        Case{"TARNIX_LOCK_TIMEOUT", "-5s"}, Case{"TARNIX_LOCK_TIMEOUT", "5 s"},
                        Case{"TARNIX_DDL_LOCK_TIMEOUT", "5"},
                        Case{"TARNIX_DDL_STATEMENT_TIMEOUT", "-1m"},
                        Case{"TARNIX_DDL_RETRIES", "three"}, Case{"TARNIX_DDL_RETRIES", "-1"}}) {
    const std::string trace = std::string(c.setting) + "=" + c.value;
    RunResult r = testutil::RunMigrate(
        {}, dir_.path(), {"DATABASE_URL=sqlite:" + dir_.Join("never.db"), trace});
    EXPECT_EQ(r.status, 1) << trace;
    EXPECT_THAT(r.err, HasSubstr("invalid " + std::string(c.setting) + " \"" + c.value + "\""))
        << trace;
    EXPECT_THAT(r.out, Not(HasSubstr("Database:"))) << trace;
    EXPECT_FALSE(base::PathExists(dir_.Join("never.db"))) << trace;
  }
}

class TopologyTest : public testutil::PgServerTest {
 protected:
  std::vector<RunResult> RunAtOnce(int n, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env) {
    std::vector<std::string> argv = {testutil::MigrateBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return reliability::RunAtOnce(n, argv, dir_.path(), env, outputs_.path(),
                                  std::chrono::seconds(90));
  }

  testutil::TempDir outputs_;
};

// Every run through a transaction pooler is refused before it changes
// anything, and none leaves the lock on a pooled server connection: a
// direct run afterwards takes it at once.
TEST_F(TopologyTest, TransactionPoolerIsRefusedAndLeavesNoLock) {
  TARNIX_REQUIRE_TOPOLOGY_OR_SKIP(pooler, Topology::kTransactionPooler);
  testutil::TempPgDatabase db(server_, "txpool");
  for (int n : {1, 4}) {
    std::vector<RunResult> results = RunAtOnce(n, {}, {"DATABASE_URL=" + pooler.Url(db.name())});
    for (const RunResult& r : results) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_THAT(r.err, HasSubstr("through a connection pooler in transaction mode"));
      EXPECT_THAT(r.err, HasSubstr("point the URL at the server itself or at a pooler in "
                                   "session mode for migrations"));
      EXPECT_THAT(r.out, Not(HasSubstr("Applying: ")));
    }
    EXPECT_EQ(Recorded(server_, db.name()), "no table");
    EXPECT_EQ(AdvisoryLocks(server_, db.name()), "0");
  }
  // The session's timeouts, which PgBouncer will not take at start-up, change
  // nothing of that.
  RunResult timed = testutil::RunMigrate(
      {}, dir_.path(),
      {"DATABASE_URL=" + pooler.Url(db.name()), "TARNIX_DDL_LOCK_TIMEOUT=5s",
       "TARNIX_DDL_STATEMENT_TIMEOUT=1m"});
  EXPECT_EQ(timed.status, 1) << timed.out << timed.err;
  EXPECT_THAT(timed.err, HasSubstr("through a connection pooler in transaction mode"));
  EXPECT_EQ(Recorded(server_, db.name()), "no table");
  RunResult direct =
      testutil::RunMigrate({}, dir_.path(), {"DATABASE_URL=" + db.Url(), "TARNIX_LOCK_TIMEOUT=5s"});
  EXPECT_EQ(direct.status, 0) << direct.out << direct.err;
}

// A pooler whose pool for the database holds a single server connection,
// in either mode, cannot give the lock's connection one while the run's own
// holds it: the run is refused within the connect timeout, naming the
// pooler, instead of waiting for the pooler to give up minutes later.
TEST_F(TopologyTest, PoolOfOneIsRefusedWithinTheConnectTimeout) {
  TARNIX_REQUIRE_TOPOLOGY_OR_SKIP(transaction, Topology::kTransactionPooler);
  TARNIX_REQUIRE_TOPOLOGY_OR_SKIP(session, Topology::kSessionPooler);
  // The poolers give this name, and only it, a pool of one.
  const std::string name = "tarnix_pool_of_one";
  auto recreate = [&](bool create) {
    reliability::PgQuery(server_, "postgres", "drop database if exists " + name + " with (force)");
    if (create) reliability::PgQuery(server_, "postgres", "create database " + name);
  };
  for (const testutil::PgServer* pooler : {&transaction, &session}) {
    SCOPED_TRACE(pooler == &transaction ? "transaction pooling" : "session pooling");
    recreate(true);
    const Clock::time_point start = Clock::now();
    RunResult r = testutil::RunMigrate(
        {}, dir_.path(), {"DATABASE_URL=" + pooler->Url(name, "connect_timeout=3")});
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("through a connection pooler that gave the migration lock's "
                                 "connection no server connection within 3s (the connect "
                                 "timeout) while the run's own connection held one"));
    EXPECT_THAT(r.out, Not(HasSubstr("Applying: ")));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(AdvisoryLocks(server_, name), "0");
  }
  recreate(false);
}

// Six runs, with their schema dumps, through a pool of two server
// connections: waiters never sit on the connection the holder needs. The
// rollbacks set the session's timeouts, which PgBouncer refuses at
// start-up, after the login.
TEST_F(TopologyTest, SmallSessionPoolServesEveryRun) {
  TARNIX_REQUIRE_TOPOLOGY_OR_SKIP(pooler, Topology::kSessionPooler);
  testutil::TempPgDatabase db(server_, "sesspool");
  const std::vector<std::string> files = e2e::MigrationFiles("pg");
  std::vector<RunResult> results = RunAtOnce(6, {}, {"DATABASE_URL=" + pooler.Url(db.name())});
  reliability::ExpectAllSucceeded(results);
  const std::string applying = reliability::Gather(results, "Applying: ");
  for (const std::string& f : files) {
    EXPECT_EQ(reliability::CountLines(applying, "Applying: " + f), 1) << f;
  }
  EXPECT_EQ(Recorded(server_, db.name()), reliability::JoinVersions(files, files.size()));
  EXPECT_THAT(dir_.Read("db/schema.sql"), HasSubstr("('" + e2e::VersionOf(files.back()) + "');\n"));

  std::vector<RunResult> downs = RunAtOnce(
      4, {"-down"},
      {"DATABASE_URL=" + pooler.Url(db.name()), "TARNIX_DDL_LOCK_TIMEOUT=5s",
       "TARNIX_DDL_STATEMENT_TIMEOUT=1m"});
  reliability::ExpectAllSucceeded(downs);
  EXPECT_EQ(Recorded(server_, db.name()), reliability::JoinVersions(files, files.size() - 4));
}

// Applying, rolling back and creating a missing database on a standby are
// refused by name before anything is tried.
TEST_F(TopologyTest, StandbyIsNamed) {
  TARNIX_REQUIRE_TOPOLOGY_OR_SKIP(standby, Topology::kStandby);
  const std::string expected = standby.host + ":" + standby.port +
                               " is a read-only standby; point the URL at the primary or list "
                               "the hosts with target_session_attrs=read-write";
  testutil::TempPgDatabase empty(server_, "stbyempty");
  testutil::TempPgDatabase applied(server_, "stbyapplied");
  RunResult first = testutil::RunMigrate({}, dir_.path(), {"DATABASE_URL=" + applied.Url()});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string appliedVersions = Recorded(server_, applied.name());
  testutil::MissingPgDatabase missing(server_);
  testutil::WaitForStandby(standby, empty.name());
  testutil::WaitForStandby(standby, applied.name());
  // The applied versions have reached the standby too.
  ASSERT_TRUE(
      reliability::WaitFor([&] { return Recorded(standby, applied.name()) == appliedVersions; }));

  struct Case {
    std::string what, dbname, flag, recorded;
  };
  const Case cases[] = {
      {"apply", empty.name(), "", "no table"},
      {"roll back", applied.name(), "-down", appliedVersions},
      {"roll back all", applied.name(), "-da", appliedVersions},
      {"create", missing.name(), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    if (!c.flag.empty()) args.push_back(c.flag);
    RunResult r =
        testutil::RunMigrate(args, dir_.path(), {"DATABASE_URL=" + standby.Url(c.dbname)});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(expected));
    EXPECT_THAT(r.err, Not(HasSubstr("read-only transaction")));
    EXPECT_THAT(r.out, Not(HasSubstr("Applying: ")));
    EXPECT_THAT(r.out, Not(HasSubstr("Rolling back: ")));
    if (!c.recorded.empty()) EXPECT_EQ(Recorded(server_, c.dbname), c.recorded);
  }
  EXPECT_EQ(reliability::PgQuery(
                server_, "postgres",
                "select count(*)::text from pg_database where datname = '" + missing.name() + "'"),
            "0");
}

}  // namespace
}  // namespace tarnix
