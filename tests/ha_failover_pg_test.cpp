// Runs of the binary against a high-availability cluster (a pg_auto_failover
// monitor, a primary and its standby, HAProxy in front): host lists in
// either order, a run that waits through a failover, and a run whose
// migration transaction is open when the primary goes away, by a planned
// failover or by a crash. Nothing may be left half done, and the next run
// applies each missing migration exactly once.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/ha_cluster.h"
#include "testing/testing.h"
#include "tests/reliability_util.h"

namespace tarnix {
namespace {

using reliability::Background;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::HaCluster;
using testutil::RunResult;

constexpr int kBuiltIn = 7;  // migrations of the built-in set

// The versions recorded in `dbname` on `server`, in order, comma-separated.
std::string Recorded(const testutil::PgServer& server, const std::string& dbname) {
  return reliability::PgQuery(
      server, dbname,
      "select coalesce(string_agg(version, ',' order by version), '') from schema_migrations");
}

std::string TableExists(const testutil::PgServer& server, const std::string& dbname,
                        const std::string& table) {
  return reliability::PgQuery(server, dbname,
                              "select (to_regclass('" + table + "') is not null)::text");
}

// The versions of the "Applying: FILE" lines of a run's output.
std::vector<std::string> AppliedFiles(const std::string& out) {
  std::vector<std::string> files;
  for (const std::string& line : reliability::Lines(out)) {
    if (line.starts_with("Applying: ")) files.push_back(line.substr(10));
  }
  return files;
}

class HaRunTest : public testutil::HaClusterTest {
 protected:
  // Runs the binary in dir_ on `url`, with `env` added.
  RunResult Migrate(const std::string& url, const std::vector<std::string>& args = {},
                    std::vector<std::string> env = {}) {
    env.push_back("DATABASE_URL=" + url);
    RunResult r = testutil::RunMigrate(args, dir_.path(), env);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(cluster().Proxy().password)));
    return r;
  }

  // Returns once `dbname` on the standby has recorded what the primary
  // has: only then can the standby take over without losing a commit.
  void WaitForReplay(const std::string& dbname) {
    const std::string want = Recorded(cluster().Node(primary_), dbname);
    TARNIX_ASSERT_OK(cluster().WaitForDatabase(standby_, dbname));
    EXPECT_TRUE(reliability::WaitFor(
        [&] { return Recorded(cluster().Node(standby_), dbname) == want; },
        std::chrono::seconds(30)))
        << "the standby did not replay " << want;
  }

  testutil::TempDir outputs_;
};

// With target_session_attrs=read-write the run reaches the primary whichever
// node is listed first, once the database is on both nodes, and records all
// of the set there; the standby gets the same rows by replication.
TEST_F(HaRunTest, AppliesWithThePrimaryListedFirstOrSecond) {
  const std::vector<std::vector<int>> orders = {{primary_, standby_}, {standby_, primary_}};
  for (const std::vector<int>& order : orders) {
    SCOPED_TRACE(order[0] == primary_ ? "primary first" : "standby first");
    testutil::TempDir work;
    testutil::TempPgDatabase db(cluster().Proxy(), "ha_list");
    TARNIX_ASSERT_OK(cluster().WaitForDatabase(standby_, db.name()));
    const std::string url = cluster().HostListUrl(order, db.name(), "target_session_attrs=read-write");
    RunResult r = testutil::RunMigrate({}, work.path(), {"DATABASE_URL=" + url});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(AppliedFiles(r.out).size(), kBuiltIn) << r.out;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(cluster().Proxy().password)));
    const std::string recorded = Recorded(cluster().Node(primary_), db.name());
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), ',') + 1, kBuiltIn) << recorded;
    EXPECT_TRUE(reliability::WaitFor(
        [&] { return Recorded(cluster().Node(standby_), db.name()) == recorded; },
        std::chrono::seconds(30)));
    EXPECT_THAT(work.Read("db/schema.sql"), HasSubstr("CREATE TABLE public.schema_migrations"));
  }
}

// The primary crashes just before the run starts; with TARNIX_WAIT_TIMEOUT
// the run waits until the standby has been promoted and then applies the
// whole set there, exactly once: through a host list that asks for a
// session that can write, and through HAProxy, which has no server to hand
// out until the promotion.
TEST_F(HaRunTest, WaitsThroughAFailover) {
  for (bool viaProxy : {false, true}) {
    SCOPED_TRACE(viaProxy ? "through HAProxy" : "host list");
    auto primary = cluster().WaitForHealthy();
    ASSERT_TRUE(primary.has_value()) << primary.error().Message();
    const int standby = 1 - *primary;
    testutil::TempPgDatabase db(cluster().Proxy(), "ha_wait");
    TARNIX_ASSERT_OK(cluster().WaitForDatabase(standby, db.name()));
    const std::string url =
        viaProxy ? cluster().Proxy().Url(db.name())
                 : cluster().HostListUrl({*primary, standby}, db.name(),
                                         "target_session_attrs=read-write");
    TARNIX_ASSERT_OK(cluster().Crash(*primary));
    RunResult r = Migrate(url, {}, {"TARNIX_WAIT_TIMEOUT=120s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // It said that it waits (the exact words are the wait's own tests').
    EXPECT_THAT(r.out + r.err, HasSubstr("Waiting")) << r.out << r.err;
    EXPECT_EQ(AppliedFiles(r.out).size(), kBuiltIn) << r.out;
    TARNIX_ASSERT_OK(cluster().WaitForPrimary(standby));
    const std::string recorded = Recorded(cluster().Node(standby), db.name());
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), ',') + 1, kBuiltIn) << recorded;
    // The crashed node comes back as the new primary's standby.
    TARNIX_ASSERT_OK(cluster().Start(*primary));
  }
}

// How the primary goes away while a migration's transaction is open.
enum class Loss { kPlannedFailover, kCrash };

class HaLossTest : public HaRunTest, public ::testing::WithParamInterface<Loss> {};

// Migration 2 waits for a lock that another session holds on the primary
// when the primary goes away. The run fails; on the new primary only
// migration 1 is recorded and nothing of migration 2 exists; the next run,
// through HAProxy, applies migrations 2 to 7 once each.
TEST_P(HaLossTest, OpenTransactionLeavesNothingHalfDone) {
  testutil::TempPgDatabase db(cluster().Proxy(), "ha_loss");
  const std::string url =
      cluster().HostListUrl({primary_, standby_}, db.name(), "target_session_attrs=read-write");
  RunResult full = Migrate(url);
  ASSERT_EQ(full.status, 0) << full.out << full.err;
  const std::vector<std::string> files = AppliedFiles(full.out);
  ASSERT_EQ(files.size(), kBuiltIn) << full.out;
  for (int i = 1; i < kBuiltIn; ++i) {
    RunResult down = Migrate(url, {"-down"});
    ASSERT_EQ(down.status, 0) << down.out << down.err;
  }
  const std::string first = reliability::JoinVersions(files, 1);
  ASSERT_EQ(Recorded(cluster().Node(primary_), db.name()), first);
  WaitForReplay(db.name());

  // A session on the primary holds migration 1's table, so migration 2
  // waits inside its transaction.
  std::unique_ptr<sqldb::Handle> holder = testutil::OpenPostgres(cluster().Node(primary_).Url(db.name()));
  auto tx = holder->Begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  TARNIX_ASSERT_OK((*tx)->Exec("LOCK TABLE tenants IN ACCESS EXCLUSIVE MODE"));
  Background run({testutil::MigrateBinary()}, dir_.path(), {"DATABASE_URL=" + url},
                 outputs_.path(), "cut");
  const testutil::PgServer watcher = cluster().Node(primary_);
  EXPECT_TRUE(reliability::WaitFor([&] {
    return reliability::PgQuery(watcher, "postgres",
                                "select count(*)::text from pg_stat_activity where datname = '" +
                                    db.name() + "' and wait_event_type = 'Lock'") == "1";
  })) << run.OutSoFar();
  EXPECT_THAT(run.OutSoFar(), HasSubstr("Applying: " + files[1]));

  if (GetParam() == Loss::kCrash) {
    TARNIX_ASSERT_OK(cluster().Crash(primary_));
  } else {
    auto now = cluster().Failover();
    ASSERT_TRUE(now.has_value()) << now.error().Message();
  }
  RunResult cut = run.Wait(std::chrono::seconds(90));
  tx->reset();
  holder->Close();
  EXPECT_NE(cut.status, 0) << cut.out << cut.err;
  EXPECT_LT(cut.status, 128) << "killed by a signal: " << cut.err;
  EXPECT_THAT(cut.out, Not(HasSubstr("Migrations applied successfully")));
  EXPECT_THAT(cut.out + cut.err, Not(HasSubstr(cluster().Proxy().password)));
  EXPECT_EQ(reliability::CountLogLines(cut.err), 1) << cut.err;
  // The error says which migration the loss cut, on which server, and what
  // became of it.
  EXPECT_THAT(cut.err, HasSubstr("lost the connection to " + cluster().HostPort(primary_) +
                                 " while applying " + files[1] + ": "));
  EXPECT_THAT(cut.err, HasSubstr("was not recorded as applied.\nNothing of it took effect; run "
                                 "again to continue from there.\n"));

  TARNIX_ASSERT_OK(cluster().WaitForPrimary(standby_));
  EXPECT_EQ(Recorded(cluster().Node(standby_), db.name()), first);
  EXPECT_EQ(TableExists(cluster().Node(standby_), db.name(), "public.tenants"), "true");
  EXPECT_EQ(TableExists(cluster().Node(standby_), db.name(), "public.users"), "false");

  RunResult again = Migrate(cluster().Proxy().Url(db.name()));
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  const std::vector<std::string> rest(files.begin() + 1, files.end());
  EXPECT_EQ(AppliedFiles(again.out), rest) << again.out;
  EXPECT_EQ(Recorded(cluster().Node(standby_), db.name()),
            reliability::JoinVersions(files, files.size()));
}

INSTANTIATE_TEST_SUITE_P(Losses, HaLossTest,
                         ::testing::Values(Loss::kPlannedFailover, Loss::kCrash),
                         [](const ::testing::TestParamInfo<Loss>& info) {
                           return info.param == Loss::kCrash ? "Crash" : "PlannedFailover";
                         });

}  // namespace
}  // namespace tarnix
