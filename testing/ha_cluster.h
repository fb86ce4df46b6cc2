// The high-availability cluster that the test command starts beside the
// test server (scripts/ha_cluster.sh): a pg_auto_failover monitor, two
// nodes on 127.0.0.1 and HAProxy routing each new connection to the node
// that accepts writes, with health checks shortened so that a failover
// takes about ten seconds.
//
// The cluster is one per test run and shared by every test that uses it,
// so those tests must not run at the same time: register them with
// `tarnix_test(... LABEL ha RESOURCE_LOCK ha_cluster)`. A test may leave the
// cluster after a switchover, a failover or a crash; HaClusterTest brings it
// back to health (both nodes running, one primary, one secondary, HAProxy on
// the primary) before each test, so no test may assume which node is the
// primary: ask Primary() or WaitForHealthy().
//
// Typical use:
//
//   class FailoverTest : public HaClusterTest {};
//   TEST_F(FailoverTest, RerunOnNewPrimary) {
//     TempPgDatabase db(cluster().Proxy());       // dropped through HAProxy
//     ... start a run against cluster().Node(primary_) ...
//     TARNIX_ASSERT_OK(cluster().Crash(primary_));
//     TARNIX_ASSERT_OK(cluster().WaitForPrimary(standby_));
//   }
//
// Nodes are numbered 0 and 1 (pg_auto_failover names them node1, node2).
// Every wait has a deadline and polls a condition; none sleeps for a fixed
// time. The calls that change the cluster run pg_autoctl as the cluster's
// user through TARNIX_HA_AUTOCTL.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "testing/testing.h"

namespace tarnix::testutil {

// One node as the monitor sees it.
struct HaNodeState {
  std::string name;      // "node1", "node2"
  std::string port;      // its PostgreSQL port on 127.0.0.1
  std::string reported;  // the state the node reported last ("primary", "secondary", ...)
  std::string assigned;  // the state the monitor assigned to it
  bool operator==(const HaNodeState&) const = default;
};

class HaCluster {
 public:
  static constexpr int kNodes = 2;
  using Seconds = std::chrono::seconds;

  // The cluster from TARNIX_HA_NODE1/2, TARNIX_HA_PROXY, TARNIX_HA_MONITOR,
  // TARNIX_HA_PGDATA1/2, TARNIX_HA_USER, TARNIX_HA_PASSWORD and
  // TARNIX_HA_AUTOCTL; nullopt when any of them is unset, and then
  // `*missing` (when given) names the first one that is.
  static std::optional<HaCluster> FromEnv(std::string* missing = nullptr);

  // Node `i` (0 or 1), the test role's user and password, as a server.
  PgServer Node(int i) const;
  // HAProxy in front of the nodes, with the test role.
  PgServer Proxy() const;
  // "127.0.0.1:PORT" of node `i`, as a host in a URL's host list.
  std::string HostPort(int i) const;
  // A postgres:// URL for database `dbname` that lists the nodes `order`
  // in that order ({1, 0}: node2 first), with the test role and
  // sslmode=disable; `extraQuery` is appended ("target_session_attrs=read-write").
  std::string HostListUrl(const std::vector<int>& order, const std::string& dbname,
                          const std::string& extraQuery = "") const;
  const std::string& PgData(int i) const { return pgdata_[i]; }
  const PgServer& Monitor() const { return monitor_; }
  // The folder of the cluster (its logs), where Start() appends node logs.
  const std::string& WorkDir() const { return work_; }

  // Runs `pg_autoctl ARGS...` as the cluster's user.
  RunResult Autoctl(const std::vector<std::string>& args) const;

  // The monitor's view of both nodes, node1 first.
  base::Result<std::vector<HaNodeState>> State() const;
  // The node that the monitor reports and assigns as "primary"; fails when
  // there is none (during a failover) or more than one.
  base::Result<int> Primary() const;
  // Returns once node `i` has reported and been assigned `state`.
  base::Status WaitForState(int i, std::string_view state, Seconds timeout = Seconds(90)) const;
  // Returns once node `i` is the primary and accepts writes: the monitor
  // has it as "primary" or "wait_primary" (its standby may still be down),
  // a session on it has transaction_read_only off, and new connections
  // through HAProxy land on it.
  base::Status WaitForPrimary(int i, Seconds timeout = Seconds(90)) const;
  // Returns once the cluster is healthy: one node primary, the other
  // secondary (both as reported and as assigned) and connections through
  // HAProxy landing on the primary. Gives the primary's index.
  base::Result<int> WaitForHealthy(Seconds timeout = Seconds(120)) const;
  // Returns once new connections through HAProxy land on node `i`.
  base::Status WaitForProxy(int i, Seconds timeout = Seconds(60)) const;
  // Returns once database `dbname` can be connected to on node `i` (a
  // database made on the primary reaches the standby asynchronously).
  base::Status WaitForDatabase(int i, const std::string& dbname, Seconds timeout = Seconds(30)) const;

  // A planned switchover (`pg_autoctl perform switchover`): the primary is
  // demoted and the standby promoted. Returns once the cluster is healthy
  // with the other node as primary; gives its index.
  base::Result<int> Switchover() const;
  // `pg_autoctl perform failover`, the same wait as Switchover().
  base::Result<int> Failover() const;
  // Node `i` crashes: `pg_autoctl stop --immediate` stops its keeper and
  // its PostgreSQL at once, without a checkpoint and without closing the
  // sessions cleanly. Returns once the node no longer accepts connections.
  base::Status Crash(int i) const;
  // Starts node `i`'s pg_autoctl service again (after Crash), in the
  // background; does not wait for it (use WaitForHealthy).
  base::Status Start(int i) const;
  // True iff node `i`'s pg_autoctl service runs.
  bool Running(int i) const;

 private:
  HaCluster() = default;
  base::Result<int> PlannedChange(const char* action) const;

  std::string host_[kNodes], port_[kNodes], pgdata_[kNodes];
  std::string proxyHost_, proxyPort_, user_, password_, autoctl_, work_;
  PgServer monitor_;
};

// True iff TARNIX_REQUIRE_HA=1: a missing cluster then fails the test
// instead of skipping it.
bool HaRequired();

// Skips the test when the test command started no cluster, unless
// TARNIX_REQUIRE_HA=1, then fails it.
#define TARNIX_REQUIRE_HA_OR_SKIP(cluster)                                         \
  std::string cluster##_missing;                                                   \
  auto cluster##_opt = ::tarnix::testutil::HaCluster::FromEnv(&cluster##_missing); \
  if (!cluster##_opt) {                                                            \
    if (::tarnix::testutil::HaRequired()) FAIL() << cluster##_missing << " unset";  \
    GTEST_SKIP() << "no high-availability cluster: " << cluster##_missing << " unset"; \
  }                                                                                \
  const ::tarnix::testutil::HaCluster& cluster = *cluster##_opt

// A test against the cluster: skipped without one (failed when
// TARNIX_REQUIRE_HA=1). Before each test every stopped node is started
// again and the cluster is waited for until healthy; cluster() is the
// cluster, primary_ the index of the node that is primary at the start,
// standby_ the other one and dir_ a fresh folder for the test's files. A
// test that needs more set-up overrides SetUpWithCluster.
class HaClusterTest : public ::testing::Test {
 protected:
  void SetUp() final;
  virtual void SetUpWithCluster() {}

  const HaCluster& cluster() const { return *cluster_; }

  std::optional<HaCluster> cluster_;
  int primary_ = 0;
  int standby_ = 1;
  TempDir dir_;
};

}  // namespace tarnix::testutil
