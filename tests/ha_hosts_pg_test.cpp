// Host lists on the high-availability cluster (scripts/ha_cluster.sh): a
// standby listed first that lags behind the primary decides nothing, and a
// switchover while pg_dump runs still leaves a schema file of the primary.

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/fs.h"
#include "pkg/sqldb/sqldb.h"
#include "testing/ha_cluster.h"
#include "testing/testing.h"
#include "tests/e2e_util.h"
#include "tests/reliability_util.h"

namespace tarnix {
namespace {

using reliability::Background;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunResult;

class HaHostsTest : public testutil::HaClusterTest {
 protected:
  RunResult Migrate(const std::string& url, std::vector<std::string> env = {}) {
    env.push_back("DATABASE_URL=" + url);
    RunResult r = testutil::RunMigrate({}, dir_.path(), env);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(cluster().Proxy().password)));
    return r;
  }

  const std::vector<std::string> files_ = e2e::MigrationFiles("pg");
  testutil::TempDir outputs_;
};

// Replay stopped on the standby for the guard's lifetime: what the primary
// does from now on does not reach it.
class ReplayPaused {
 public:
  explicit ReplayPaused(testutil::PgServer standby) : standby_(std::move(standby)) {
    EXPECT_EQ(reliability::PgQuery(standby_, "postgres", "select pg_wal_replay_pause()"), "");
    // The next record is not replayed once the pause is requested.
    EXPECT_TRUE(reliability::WaitFor([this] {
      return reliability::PgQuery(standby_, "postgres",
                                  "select pg_get_wal_replay_pause_state()") != "not paused";
    }));
  }
  ~ReplayPaused() {
    EXPECT_EQ(reliability::PgQuery(standby_, "postgres", "select pg_wal_replay_resume()"), "");
  }
  ReplayPaused(const ReplayPaused&) = delete;
  ReplayPaused& operator=(const ReplayPaused&) = delete;

 private:
  testutil::PgServer standby_;
};

// With the standby listed first and its replay stopped, the standby lacks
// every database made since: whether one exists is asked of the primary
// (no "Creating:" for one the primary has), a missing one is created once,
// and the run and the schema file go to the primary, with no
// target_session_attrs in the URL.
TEST_F(HaHostsTest, AStandbyThatLagsBehindDecidesNothing) {
  testutil::MissingPgDatabase fresh(cluster().Proxy());
  ReplayPaused paused(cluster().Node(standby_));
  testutil::MissingPgDatabase created(cluster().Proxy());

  struct Case {
    std::string what, dbname;
    int creating;
  };
  const Case cases[] = {
      {"exists on the primary only", created.name(), 0},
      {"exists nowhere yet", fresh.name(), 1},
  };
  // Made on the primary after replay stopped.
  ASSERT_EQ(reliability::PgQuery(cluster().Node(primary_), "postgres",
                                 "create database " + sqldb::QuoteIdentifier(created.name())),
            "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = Migrate(cluster().HostListUrl({standby_, primary_}, c.dbname));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(reliability::CountLines(r.out, "Creating: "), c.creating) << r.out;
    EXPECT_EQ(reliability::CountLines(r.out, "Applied: "), static_cast<int>(files_.size()))
        << r.out;
    EXPECT_EQ(reliability::RecordedVersions(cluster().Node(primary_), c.dbname),
              reliability::JoinVersions(files_, files_.size()));
    EXPECT_THAT(dir_.Read("db/schema.sql"),
                HasSubstr("('" + e2e::VersionOf(files_.back()) + "');\n"));
  }
}

// The primary changes while pg_dump is about to run: the schema file is
// still written, of the new primary, with every version.
TEST_F(HaHostsTest, SchemaFileAfterASwitchoverDuringTheDump) {
  testutil::TempPgDatabase db(cluster().Proxy(), "ha_dump");
  testutil::TempDir gate;
  const std::string bin = reliability::GatedPgDump(gate);
  Background run({testutil::MigrateBinary()}, dir_.path(),
                 {"DATABASE_URL=" + cluster().HostListUrl({primary_, standby_}, db.name()),
                  "PATH=" + bin + ":" + reliability::CurrentPath(),
                  "TARNIX_REAL_PG_DUMP=" + reliability::RealPgDump()},
                 outputs_.path(), "dump");
  ASSERT_TRUE(reliability::WaitFor([&] { return base::PathExists(gate.Join("started")); },
                                   std::chrono::seconds(120)))
      << run.OutSoFar() << run.ErrSoFar();
  base::Result<int> now = cluster().Switchover();
  gate.Write("go", "");
  ASSERT_TRUE(now.has_value()) << now.error().Message();
  RunResult r = run.Wait(std::chrono::seconds(120));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(cluster().Proxy().password)));
  const std::string schema = dir_.Read("db/schema.sql");
  EXPECT_THAT(schema, HasSubstr("CREATE TABLE public.tenants"));
  EXPECT_THAT(schema, HasSubstr("('" + e2e::VersionOf(files_.back()) + "');\n"));
  EXPECT_EQ(reliability::RecordedVersions(cluster().Node(*now), db.name()),
            reliability::JoinVersions(files_, files_.size()));
}

}  // namespace
}  // namespace tarnix
