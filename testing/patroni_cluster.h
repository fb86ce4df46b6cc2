// The Patroni cluster that the test command starts beside the test server
// (scripts/patroni_cluster.sh): one etcd node, three PostgreSQL nodes on
// 127.0.0.1 managed by Patroni (a leader, a synchronous standby and a
// replica) and HAProxy routing by Patroni's REST checks, one port to the
// leader and one to the replicas. The leader key lives 8 s, so a failover
// after a crash takes about ten seconds.
//
// The cluster is one per test run and shared by every test that uses it,
// so those tests must not run at the same time: register them with
// `tarnix_test(... LABEL patroni RESOURCE_LOCK patroni_cluster)`. A test may
// leave the cluster after a switchover, a crash or a pause;
// PatroniClusterTest brings it back to health (maintenance mode off, every
// node's Patroni running, one leader, the others streaming on its timeline,
// HAProxy on the leader) before each test, so no test may assume which node
// leads: ask Leader() or WaitForHealthy().
//
// Nodes are numbered 0 to 2 (Patroni names them node1 to node3). Every wait
// has a deadline and polls a condition; none sleeps for a fixed time. The
// calls that change the cluster run as the cluster's user through
// TARNIX_PATRONI_CTL.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "testing/testing.h"

namespace tarnix::testutil {

// One member as `patronictl list` shows it.
struct PatroniMember {
  std::string name;   // "node1" ...
  std::string port;   // its PostgreSQL port on 127.0.0.1
  std::string role;   // "Leader", "Sync Standby", "Replica"
  std::string state;  // "running", "streaming", "stopped", "starting", ...
  int timeline = 0;   // 0 when not known
};

class PatroniCluster {
 public:
  static constexpr int kNodes = 3;
  using Seconds = std::chrono::seconds;

  // The cluster from TARNIX_PATRONI_*; nullopt when one of them is unset,
  // and then `*missing` (when given) names the first one that is.
  static std::optional<PatroniCluster> FromEnv(std::string* missing = nullptr);

  // Node `i`, the test role's user and password, as a server.
  PgServer Node(int i) const;
  // HAProxy's port for the leader, and the one for the replicas.
  PgServer PrimaryProxy() const;
  PgServer ReplicaProxy() const;
  // "127.0.0.1:PORT" of node `i`.
  std::string HostPort(int i) const;
  // A postgres:// URL for `dbname` listing the nodes `order` in that order,
  // with the test role and sslmode=disable; `extraQuery` is appended.
  std::string HostListUrl(const std::vector<int>& order, const std::string& dbname,
                          const std::string& extraQuery = "") const;

  // Runs `patronictl ARGS...` with the cluster's settings.
  RunResult Patronictl(const std::vector<std::string>& args) const;

  // The members, in name order.
  base::Result<std::vector<PatroniMember>> Members() const;
  // The node that Patroni has as the running leader; fails when there is
  // none (during a failover) or when the list cannot be read.
  base::Result<int> Leader() const;
  // The node that Patroni has as the synchronous standby: the one node a
  // switchover or a failover may promote, since only it has every commit.
  base::Result<int> SyncStandby() const;
  // Returns once the cluster is healthy: maintenance mode off, all three
  // members running or streaming on one timeline, one leader, one
  // synchronous standby, and connections through HAProxy's leader port
  // landing on the leader. Gives the leader's index.
  base::Result<int> WaitForHealthy(Seconds timeout = Seconds(120)) const;
  // Returns once a node other than `old` leads, accepts writes, and new
  // connections through HAProxy's leader port land on it. Gives its index.
  base::Result<int> WaitForNewLeader(int old, Seconds timeout = Seconds(90)) const;
  // Returns once new connections through HAProxy's leader port land on node `i`.
  base::Status WaitForProxy(int i, Seconds timeout = Seconds(60)) const;
  // Returns once database `dbname` can be connected to on node `i`.
  base::Status WaitForDatabase(int i, const std::string& dbname, Seconds timeout = Seconds(30)) const;

  // A planned switchover from the current leader to node `candidate`, which
  // must be the synchronous standby (`patronictl switchover --force`). Returns once the cluster is healthy
  // with the candidate leading.
  base::Status Switchover(int candidate) const;
  // Node `i` crashes: its Patroni and its server are killed at once.
  // Returns once its Patroni no longer runs.
  base::Status Kill(int i) const;
  // Starts node `i`'s Patroni again (after Kill), in the background; does
  // not wait for it.
  base::Status Start(int i) const;
  // True iff node `i`'s Patroni runs.
  bool Running(int i) const;
  // Maintenance mode (`patronictl pause --wait`, `resume --wait`): while
  // paused Patroni neither fails over nor restarts a server that stopped.
  base::Status Pause() const;
  base::Status Resume() const;
  // True iff the cluster is in maintenance mode.
  base::Result<bool> Paused() const;
  // Stops node `i`'s server by hand (pg_ctl stop -m fast), as an operator
  // does in maintenance mode, and starts it again.
  base::Status StopServer(int i) const;
  base::Status StartServer(int i) const;

 private:
  PatroniCluster() = default;
  RunResult Ctl(const std::vector<std::string>& args) const;
  // The running member whose role is `role`.
  base::Result<int> withRole(const std::string& role) const;

  std::string host_[kNodes], port_[kNodes], pgdata_[kNodes];
  std::string primaryHost_, primaryPort_, replicaHost_, replicaPort_;
  std::string user_, password_, ctl_;
};

// True iff TARNIX_REQUIRE_PATRONI=1: a missing cluster then fails the test
// instead of skipping it.
bool PatroniRequired();

// A test against the Patroni cluster: skipped without one (failed when
// TARNIX_REQUIRE_PATRONI=1). Before each test the cluster is brought back
// to health; cluster() is the cluster, leader_ the node that leads at the
// start, and dir_ a fresh folder for the test's files.
class PatroniClusterTest : public ::testing::Test {
 protected:
  void SetUp() final;
  virtual void SetUpWithCluster() {}

  const PatroniCluster& cluster() const { return *cluster_; }
  // The nodes other than leader_, in index order.
  std::vector<int> Replicas() const;

  std::optional<PatroniCluster> cluster_;
  int leader_ = 0;
  TempDir dir_;
};

}  // namespace tarnix::testutil
