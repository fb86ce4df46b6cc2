// Runs of the binary against a Patroni cluster (scripts/patroni_cluster.sh:
// etcd, three nodes, HAProxy routing by Patroni's REST checks): a planned
// switchover and a killed leader while a migration's transaction is open,
// a cluster in maintenance mode whose leader is stopped by hand, a new
// database on a host list while the cluster has no leader, and a schema
// dump that a switchover and another run overtake. Nothing may be
// left half done, nothing may be reported done that is not, and the next
// run applies each missing migration exactly once.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/fs.h"
#include "pkg/sqldb/sqldb.h"
#include "testing/patroni_cluster.h"
#include "testing/testing.h"
#include "tests/e2e_util.h"
#include "tests/reliability_util.h"

namespace tarnix {
namespace {

using reliability::Background;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunResult;

std::string DatabaseCount(const testutil::PgServer& server, const std::string& dbname) {
  return reliability::PgQuery(server, "postgres",
                              "select count(*)::text from pg_database where datname = '" + dbname +
                                  "'");
}

class PatroniRunTest : public testutil::PatroniClusterTest {
 protected:
  // Runs the binary in dir_ on `url`, with `env` added; no output may hold
  // the password.
  RunResult Migrate(const std::string& url, const std::vector<std::string>& args = {},
                    std::vector<std::string> env = {}) {
    env.push_back("DATABASE_URL=" + url);
    RunResult r = testutil::RunMigrate(args, dir_.path(), env);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(cluster().PrimaryProxy().password)));
    return r;
  }
  // Every node, the leader first.
  std::vector<int> LeaderFirst() const {
    std::vector<int> order = {leader_};
    for (int i : Replicas()) order.push_back(i);
    return order;
  }
  // Starts the binary on `url` in the background, its output in outputs_.
  std::unique_ptr<Background> Start(const std::string& url, const std::string& tag,
                                    const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = env;
    all.push_back("DATABASE_URL=" + url);
    return std::make_unique<Background>(std::vector<std::string>{testutil::MigrateBinary()},
                                        dir_.path(), all, outputs_.path(), tag);
  }

  const std::vector<std::string> files_ = e2e::MigrationFiles("pg");
  testutil::TempDir outputs_;
};

// How the leader goes away while a migration's transaction is open.
enum class Loss { kSwitchover, kKilledLeader };

class PatroniLossTest : public PatroniRunTest, public ::testing::WithParamInterface<Loss> {};

// Migration 2 waits for a lock that another session holds on the leader
// when the leader goes away. The run fails, naming the migration and the
// server; on the new leader only migration 1 is recorded and nothing of
// migration 2 exists; the next run, through HAProxy's leader port, applies
// migrations 2 to 7 once each.
TEST_P(PatroniLossTest, OpenTransactionLeavesNothingHalfDone) {
  ASSERT_EQ(files_.size(), 7u);
  testutil::TempPgDatabase db(cluster().PrimaryProxy(), "patroni_loss");
  const std::string url = cluster().HostListUrl(LeaderFirst(), db.name());
  RunResult first = Migrate(url, {"-to", e2e::VersionOf(files_[0])});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_EQ(reliability::RecordedVersions(cluster().Node(leader_), db.name()),
            reliability::JoinVersions(files_, 1));

  // A session on the leader holds migration 1's table, so migration 2
  // waits inside its transaction.
  std::unique_ptr<sqldb::Handle> holder =
      testutil::OpenPostgres(cluster().Node(leader_).Url(db.name()));
  auto tx = holder->Begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  TARNIX_ASSERT_OK((*tx)->Exec("LOCK TABLE tenants IN ACCESS EXCLUSIVE MODE"));
  std::unique_ptr<Background> run = Start(url, "cut");
  const testutil::PgServer watcher = cluster().Node(leader_);
  EXPECT_TRUE(reliability::WaitFor([&] {
    return reliability::PgQuery(watcher, "postgres",
                                "select count(*)::text from pg_stat_activity where datname = '" +
                                    db.name() + "' and wait_event_type = 'Lock'") == "1";
  })) << run->OutSoFar() << run->ErrSoFar();
  EXPECT_THAT(run->OutSoFar(), HasSubstr("Applying: " + files_[1]));

  // The synchronous standby has every commit; only it may take over.
  if (GetParam() == Loss::kSwitchover) {
    auto next = cluster().SyncStandby();
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    TARNIX_ASSERT_OK(cluster().Switchover(*next));
  } else {
    TARNIX_ASSERT_OK(cluster().Kill(leader_));
  }
  RunResult cut = run->Wait(std::chrono::seconds(90));
  tx->reset();
  holder->Close();
  EXPECT_NE(cut.status, 0) << cut.out << cut.err;
  EXPECT_LT(cut.status, 128) << "killed by a signal: " << cut.err;
  EXPECT_THAT(cut.out, Not(HasSubstr("Migrations applied successfully")));
  EXPECT_THAT(cut.out + cut.err, Not(HasSubstr(cluster().PrimaryProxy().password)));
  EXPECT_EQ(reliability::CountLogLines(cut.err), 1) << cut.err;
  EXPECT_THAT(cut.err, HasSubstr("lost the connection to " + cluster().HostPort(leader_) +
                                 " while applying " + files_[1] + ": "));
  EXPECT_THAT(cut.err, HasSubstr("was not recorded as applied.\nNothing of it took effect; run "
                                 "again to continue from there.\n"));

  auto now = cluster().WaitForNewLeader(leader_);
  ASSERT_TRUE(now.has_value()) << now.error().Message();
  const testutil::PgServer leader = cluster().Node(*now);
  EXPECT_EQ(reliability::RecordedVersions(leader, db.name()), reliability::JoinVersions(files_, 1));
  EXPECT_EQ(reliability::PgQuery(leader, db.name(), "select (to_regclass('public.users') is null)::text"),
            "true");

  RunResult again = Migrate(cluster().PrimaryProxy().Url(db.name()));
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(reliability::CountLines(again.out, "Applying: "), 6) << again.out;
  EXPECT_THAT(again.out, Not(HasSubstr("Applying: " + files_[0])));
  EXPECT_EQ(reliability::RecordedVersions(leader, db.name()),
            reliability::JoinVersions(files_, files_.size()));
}

INSTANTIATE_TEST_SUITE_P(Losses, PatroniLossTest,
                         ::testing::Values(Loss::kSwitchover, Loss::kKilledLeader),
                         [](const ::testing::TestParamInfo<Loss>& info) {
                           return info.param == Loss::kSwitchover ? "Switchover" : "KilledLeader";
                         });

// In maintenance mode Patroni neither fails over nor restarts a server, so
// a leader that an operator stops stays the leader, unreachable. A run
// through HAProxy's leader port without TARNIX_WAIT_TIMEOUT fails at once
// and creates nothing; one with it waits until the operator starts the
// server again and then applies the whole set there, once.
TEST_F(PatroniRunTest, PausedClusterIsWaitedFor) {
  testutil::TempPgDatabase db(cluster().PrimaryProxy(), "patroni_paused");
  TARNIX_ASSERT_OK(cluster().Pause());
  TARNIX_ASSERT_OK(cluster().StopServer(leader_));
  const std::string url = cluster().PrimaryProxy().Url(db.name(), "connect_timeout=2");

  RunResult refused = Migrate(url);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.out, Not(HasSubstr("Applying: ")));

  std::unique_ptr<Background> run = Start(url, "paused", {"TARNIX_WAIT_TIMEOUT=120s"});
  ASSERT_TRUE(reliability::WaitFor([&] { return run->ErrSoFar().find("Waiting") != std::string::npos; },
                                   std::chrono::seconds(30)))
      << run->OutSoFar() << run->ErrSoFar();
  // Still the leader: nothing fails over while the cluster is paused.
  auto leader = cluster().Leader();
  EXPECT_FALSE(leader.has_value() && *leader != leader_);
  TARNIX_ASSERT_OK(cluster().StartServer(leader_));
  RunResult r = run->Wait(std::chrono::seconds(120));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(reliability::CountLines(r.out, "Applied: "), static_cast<int>(files_.size())) << r.out;
  EXPECT_EQ(reliability::RecordedVersions(cluster().Node(leader_), db.name()),
            reliability::JoinVersions(files_, files_.size()));
  TARNIX_ASSERT_OK(cluster().Resume());
}

// A database that does not exist yet, on a host list whose leader is gone:
// the replicas answer that it does not exist, which only a primary can
// tell. While the cluster is paused no replica is promoted: the run fails
// saying that no host is a primary, with and without a wait, and -status
// says so too instead of calling the database missing. Once a replica is
// promoted, a run that waits creates the database there and applies the
// set once.
TEST_F(PatroniRunTest, NewDatabaseWithoutALeaderIsWaitedFor) {
  testutil::MissingPgDatabase fresh(cluster().PrimaryProxy());
  const std::string url = cluster().HostListUrl(LeaderFirst(), fresh.name());
  TARNIX_ASSERT_OK(cluster().Pause());
  TARNIX_ASSERT_OK(cluster().Kill(leader_));

  struct Case {
    std::string what;
    std::vector<std::string> args, env;
  };
  const Case cases[] = {
      {"no wait", {}, {}},
      {"a wait that runs out", {}, {"TARNIX_WAIT_TIMEOUT=2s"}},
      {"status", {"-status"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    RunResult r = Migrate(url, c.args, c.env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("no host is a primary"));
    EXPECT_THAT(r.err, HasSubstr(cluster().HostPort(Replicas()[0]) + " is a read-only standby"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Creating: ")));
    EXPECT_THAT(r.out, Not(HasSubstr("does not exist yet")));
    if (!c.env.empty()) {
      EXPECT_THAT(r.err, HasSubstr("Waiting up to 2s"));
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
  }

  // Out of maintenance mode, a replica is promoted once the leader key has
  // expired; the run waits for it.
  std::unique_ptr<Background> run = Start(url, "leaderless", {"TARNIX_WAIT_TIMEOUT=90s"});
  TARNIX_ASSERT_OK(cluster().Resume());
  RunResult r = run->Wait(std::chrono::seconds(120));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Waiting up to 1m30s"));
  EXPECT_EQ(reliability::CountLines(r.out, "Creating: "), 1) << r.out;
  EXPECT_EQ(reliability::CountLines(r.out, "Applied: "), static_cast<int>(files_.size())) << r.out;
  auto now = cluster().WaitForNewLeader(leader_);
  ASSERT_TRUE(now.has_value()) << now.error().Message();
  EXPECT_EQ(DatabaseCount(cluster().Node(*now), fresh.name()), "1");
  EXPECT_EQ(reliability::RecordedVersions(cluster().Node(*now), fresh.name()),
            reliability::JoinVersions(files_, files_.size()));
}

// The leader is switched over while the run is about to dump the schema,
// and a second run rolls the latest migration back on the new leader (the
// first run's lock went with the old leader's sessions). A file listing the
// seven versions beside DDL without the seventh migration's tables would
// contradict itself: the versions and the DDL come from one snapshot on
// the server that holds the lock, so the run takes the lock again on the
// new leader, once the other run has let it go, and the file it writes
// there lists the six versions that are left beside their DDL.
TEST_F(PatroniRunTest, SchemaFileAfterASwitchoverAndARollBack) {
  testutil::TempPgDatabase db(cluster().PrimaryProxy(), "patroni_dump");
  const std::string url = cluster().HostListUrl(LeaderFirst(), db.name());
  testutil::TempDir gate;
  std::unique_ptr<Background> run =
      Start(url, "dump",
            {"PATH=" + reliability::GatedPgDump(gate) + ":" + reliability::CurrentPath(),
             "TARNIX_REAL_PG_DUMP=" + reliability::RealPgDump()});
  ASSERT_TRUE(reliability::WaitFor([&] { return base::PathExists(gate.Join("started")); },
                                   std::chrono::seconds(120)))
      << run->OutSoFar() << run->ErrSoFar();
  auto next = cluster().SyncStandby();
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  base::Status switched = cluster().Switchover(*next);
  if (!switched) gate.Write("go", "");
  TARNIX_ASSERT_OK(switched);

  testutil::TempDir other;
  RunResult down = testutil::RunMigrate({"-down"}, other.path(),
                                        {"DATABASE_URL=" + cluster().PrimaryProxy().Url(db.name())});
  gate.Write("go", "");
  ASSERT_EQ(down.status, 0) << down.out << down.err;
  RunResult r = run->Wait(std::chrono::seconds(120));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(cluster().PrimaryProxy().password)));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(reliability::CountLines(r.out, "Applied: "), static_cast<int>(files_.size())) << r.out;
  const std::string schema = dir_.Read("db/schema.sql");
  EXPECT_THAT(schema, HasSubstr("CREATE TABLE public.tenants"));
  EXPECT_THAT(schema, Not(HasSubstr("CREATE TABLE public.audit_logs")));
  EXPECT_THAT(schema, HasSubstr("('" + e2e::VersionOf(files_[files_.size() - 2]) + "');\n"));
  EXPECT_THAT(schema, Not(HasSubstr(e2e::VersionOf(files_.back()))));
}

}  // namespace
}  // namespace tarnix
