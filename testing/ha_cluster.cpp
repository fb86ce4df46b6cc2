/*
 * Drives a two-node pg_auto_failover cluster behind HAProxy for the tests. Settings come from the
 * environment; node states come from the monitor's table, and role changes, stops and starts go
 * through the pg_autoctl program. No connection is kept between calls, so each poll sees the
 * cluster as it is then. Waits build on one another: first the monitor's view, then, where writes
 * matter, the node itself, then the proxy's routing. Nodes are indexed from 0 in the code and
 * named from node1 in messages.
 */
#include "testing/ha_cluster.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include "testing/cluster_util.h"

namespace tarnix::testutil {
namespace {

using Clock = std::chrono::steady_clock;

// Lists each node as name, reported state and assigned state, such as "a primary/primary, b
// secondary/secondary", for the error texts of the waits.
std::string Describe(const std::vector<HaNodeState>& nodes) {
  std::string out;
  for (const HaNodeState& n : nodes) {
    if (!out.empty()) out += ", ";
    out += n.name + " " + n.reported + "/" + n.assigned;
  }
  return out;
}

}  // namespace

// Gives a handle only when the settings are complete and well formed; otherwise `missing`, if not
// null, receives the first unset variable or a phrase about the host:port values.
std::optional<HaCluster> HaCluster::FromEnv(std::string* missing) {
  HaCluster c;
  const char* const kVars[] = {"TARNIX_HA_NODE1",   "TARNIX_HA_NODE2",   "TARNIX_HA_PROXY",
                               "TARNIX_HA_MONITOR", "TARNIX_HA_PGDATA1", "TARNIX_HA_PGDATA2",
                               "TARNIX_HA_USER",    "TARNIX_HA_PASSWORD", "TARNIX_HA_AUTOCTL"};
  for (const char* var : kVars) {
    if (Getenv(var).empty()) {
      if (missing) *missing = var;
      return std::nullopt;
    }
  }
  std::string monitorHost, monitorPort;
  if (!SplitHostPort(Getenv("TARNIX_HA_NODE1"), c.host_[0], c.port_[0]) ||
      !SplitHostPort(Getenv("TARNIX_HA_NODE2"), c.host_[1], c.port_[1]) ||
      !SplitHostPort(Getenv("TARNIX_HA_PROXY"), c.proxyHost_, c.proxyPort_) ||
      !SplitHostPort(Getenv("TARNIX_HA_MONITOR"), monitorHost, monitorPort)) {
    if (missing) *missing = "a host:port in TARNIX_HA_NODE1/2, TARNIX_HA_PROXY or TARNIX_HA_MONITOR";
    return std::nullopt;
  }
  c.pgdata_[0] = Getenv("TARNIX_HA_PGDATA1");
  c.pgdata_[1] = Getenv("TARNIX_HA_PGDATA2");
  c.user_ = Getenv("TARNIX_HA_USER");
  c.password_ = Getenv("TARNIX_HA_PASSWORD");
  c.autoctl_ = Getenv("TARNIX_HA_AUTOCTL");
  // Left out of the required list above: when it is empty, Start writes its logs under /tmp.
  c.work_ = Getenv("TARNIX_HA_WORK");
  // The monitor trusts this user from 127.0.0.1; a password would be unused.
  c.monitor_ = PgServer{monitorHost, monitorPort, "autoctl_node", ""};
  return c;
}

PgServer HaCluster::Node(int i) const { return PgServer{host_[i], port_[i], user_, password_}; }

PgServer HaCluster::Proxy() const { return PgServer{proxyHost_, proxyPort_, user_, password_}; }

std::string HaCluster::HostPort(int i) const { return host_[i] + ":" + port_[i]; }

std::string HaCluster::HostListUrl(const std::vector<int>& order, const std::string& dbname,
                                   const std::string& extraQuery) const {
  std::vector<std::string> hostPorts;
  for (int i : order) hostPorts.push_back(HostPort(i));
  return testutil::HostListUrl(hostPorts, user_, password_, dbname, extraQuery);
}

RunResult HaCluster::Autoctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {autoctl_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, "/");
}

base::Result<std::vector<HaNodeState>> HaCluster::State() const {
  // QueryOnce gives only the first column, so the four fields travel as one string joined by
  // blanks and are split again below.
  auto rows = QueryOnce(monitor_, "pg_auto_failover",
                        "SELECT nodename || ' ' || nodeport || ' ' || reportedstate || ' ' || "
                        "goalstate FROM pgautofailover.node ORDER BY nodeid");
  if (!rows) return base::Errorf("the monitor's node states: %w", rows.error());
  std::vector<HaNodeState> nodes;
  for (const std::string& row : *rows) {
    HaNodeState n;
    std::istringstream in(row);
    in >> n.name >> n.port >> n.reported >> n.assigned;
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// Finds the index of the settled primary by matching the monitor's port against port_. The host is
// not compared, so the nodes need different ports: with equal ones a single primary would match
// both indexes and be reported as two.
base::Result<int> HaCluster::Primary() const {
  TARNIX_ASSIGN_OR_RETURN(auto nodes, State());
  int primary = -1;
  for (const HaNodeState& n : nodes) {
    // Both states must agree, so a node that is still being promoted or demoted does not count.
    if (n.reported != "primary" || n.assigned != "primary") continue;
    for (int i = 0; i < kNodes; ++i) {
      if (n.port != port_[i]) continue;
      if (primary >= 0) return base::Errorf("two primaries: %s", Describe(nodes));
      primary = i;
    }
  }
  if (primary < 0) return base::Errorf("no primary: %s", Describe(nodes));
  return primary;
}

// Succeeds once the node both reports `state` and is assigned it; until then the error carries all
// the nodes' states, which ends up in the timeout message.
base::Status HaCluster::WaitForState(int i, std::string_view state, Seconds timeout) const {
  auto reached = PollUntil<bool>(timeout, "node" + std::to_string(i + 1) + " " + std::string(state),
                                 [&]() -> base::Result<bool> {
                                   TARNIX_ASSIGN_OR_RETURN(auto nodes, State());
                                   for (const HaNodeState& n : nodes) {
                                     if (n.port == port_[i] && n.reported == state &&
                                         n.assigned == state)
                                       return true;
                                   }
                                   return base::Errorf("%s", Describe(nodes));
                                 });
  if (!reached) return reached.error();
  return {};
}

// Unlike WaitForHealthy, this needs no working standby, so it also fits the time after the other
// node crashed.
base::Status HaCluster::WaitForPrimary(int i, Seconds timeout) const {
  auto writable = PollUntil<bool>(
      timeout, "node" + std::to_string(i + 1) + " to accept writes as the primary",
      [&]() -> base::Result<bool> {
        TARNIX_ASSIGN_OR_RETURN(auto nodes, State());
        bool promoted = false;
        for (const HaNodeState& n : nodes) {
          // wait_primary is the state of a primary that has no standby in place; it takes writes
          // as well.
          promoted = promoted || (n.port == port_[i] && n.reported == n.assigned &&
                                  (n.reported == "primary" || n.reported == "wait_primary"));
        }
        if (!promoted) return base::Errorf("%s", Describe(nodes));
        // The monitor's word is not enough: a server still in recovery answers "on" here, so "off"
        // shows that the node itself takes writes.
        TARNIX_ASSIGN_OR_RETURN(auto ro,
                                QueryOnce(Node(i), "postgres", "SHOW transaction_read_only"));
        if (ro.empty() || (ro)[0] != "off") return base::Errorf("transaction_read_only is on");
        return true;
      });
  if (!writable) return writable.error();
  // The proxy wait gets the full timeout again, so the whole call can take about twice `timeout`.
  return WaitForProxy(i, timeout);
}

base::Status HaCluster::WaitForProxy(int i, Seconds timeout) const {
  // HAProxy keeps sending to a server until a check fails, so several
  // connections in a row must land on the node.
  auto landed = PollUntil<bool>(
      timeout, "HAProxy to route to node" + std::to_string(i + 1), [&]() -> base::Result<bool> {
        // Each try opens a new connection, which HAProxy routes afresh. One miss fails the probe,
        // and the next poll starts again from zero.
        for (int tries = 0; tries < 3; ++tries) {
          // The server's own port tells which node answered behind the proxy, which is another
          // reason the nodes' ports must differ.
          TARNIX_ASSIGN_OR_RETURN(
              auto port, QueryOnce(Proxy(), "postgres", "SELECT inet_server_port()::text"));
          if (port.empty() || (port)[0] != port_[i])
            return base::Errorf("a connection landed on port %s", port.empty() ? "?" : (port)[0]);
        }
        return true;
      });
  if (!landed) return landed.error();
  return {};
}

// Waits until the monitor shows exactly one primary and one secondary, both settled, and then
// until the proxy routes to that primary, whose index it returns.
base::Result<int> HaCluster::WaitForHealthy(Seconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  auto primary = PollUntil<int>(timeout, "a healthy cluster", [&]() -> base::Result<int> {
    TARNIX_ASSIGN_OR_RETURN(auto nodes, State());
    int primaries = 0, secondaries = 0;
    for (const HaNodeState& n : nodes) {
      if (n.reported != n.assigned) continue;
      primaries += n.reported == "primary";
      secondaries += n.reported == "secondary";
    }
    if (primaries != 1 || secondaries != 1 || nodes.size() != kNodes)
      return base::Errorf("%s", Describe(nodes));
    // Asks the monitor a second time; if the roles moved in between, the error only leads to
    // another poll.
    return Primary();
  });
  if (!primary) return primary.error();
  // The proxy wait gets what is left of the timeout, but at least 10 seconds: with 57 of 60
  // seconds used up it still has 10, not 3.
  auto left = std::chrono::duration_cast<Seconds>(deadline - Clock::now());
  TARNIX_RETURN_IF_ERROR(WaitForProxy(*primary, std::max(left, Seconds(10))));
  return primary;
}

base::Status HaCluster::WaitForDatabase(int i, const std::string& dbname, Seconds timeout) const {
  auto reached = PollUntil<bool>(timeout, "database " + dbname + " on node" + std::to_string(i + 1),
                                 [&]() -> base::Result<bool> {
                                   // Connecting is the real test, as PostgreSQL refuses a
                                   // connection to a database it does not have. The query only
                                   // reads, so this works on a standby too, where a new database
                                   // appears once replicated.
                                   TARNIX_RETURN_IF_ERROR(QueryOnce(Node(i), dbname, "SELECT '1'"));
                                   return true;
                                 });
  if (!reached) return reached.error();
  return {};
}

// Shared path of Switchover and Failover: notes the primary, runs the action on its data
// directory, waits for a healthy cluster and returns the new primary's index.
base::Result<int> HaCluster::PlannedChange(const char* action) const {
  TARNIX_ASSIGN_OR_RETURN(auto before, Primary());
  // pg_autoctl waits until the change is done, or fails.
  RunResult run = Autoctl({"perform", action, "--pgdata", pgdata_[before]});
  if (run.status != 0) {
    return base::Errorf("pg_autoctl perform %s: exit status %d: %s", action, run.status, run.err);
  }
  auto after = WaitForHealthy();
  if (!after) return after.error();
  // A healthy cluster alone proves nothing here, since it would look the same had the roles never
  // changed.
  if (*after == before) {
    return base::Errorf("pg_autoctl perform %s: node%d is still the primary", action, before + 1);
  }
  return after;
}

base::Result<int> HaCluster::Switchover() const { return PlannedChange("switchover"); }

base::Result<int> HaCluster::Failover() const { return PlannedChange("failover"); }

bool HaCluster::Running(int i) const {
  return Autoctl({"status", "--pgdata", pgdata_[i]}).status == 0;
}

base::Status HaCluster::Crash(int i) const {
  RunResult run = Autoctl({"stop", "--pgdata", pgdata_[i], "--immediate"});
  if (run.status != 0) {
    return base::Errorf("pg_autoctl stop --immediate node%d: exit status %d: %s", i + 1,
                        run.status, run.err);
  }
  // Both pg_autoctl and the PostgreSQL server must be gone before the crash counts as done, so the
  // query has to fail for the probe to succeed.
  auto down = PollUntil<bool>(Seconds(30), "node" + std::to_string(i + 1) + " to stop",
                              [&]() -> base::Result<bool> {
                                if (Running(i)) return base::Errorf("pg_autoctl still runs");
                                if (QueryOnce(Node(i), "postgres", "SELECT '1'"))
                                  return base::Errorf("it still accepts connections");
                                return true;
                              });
  if (!down) return down.error();
  return {};
}

// Returns when the launch command has succeeded, without waiting for the node to join; SetUp
// follows it with WaitForHealthy. Index 0 logs to node1.log.
base::Status HaCluster::Start(int i) const {
  std::string log = (work_.empty() ? std::string("/tmp") : work_) + "/node" +
                    std::to_string(i + 1) + ".log";
  RunResult run = Autoctl({"--background", log, "run", "--pgdata", pgdata_[i]});
  if (run.status != 0) {
    return base::Errorf("starting node%d: exit status %d: %s", i + 1, run.status, run.err);
  }
  return {};
}

bool HaRequired() { return Getenv("TARNIX_REQUIRE_HA") == "1"; }

// Brings the cluster back to a healthy state before each test, since tests share it and may leave
// a node down or the roles swapped. The indexes are set before SetUpWithCluster, so an override
// can use them.
void HaClusterTest::SetUp() {
  TARNIX_REQUIRE_HA_OR_SKIP(cluster);
  cluster_ = cluster;
  // A node that an earlier test crashed runs again.
  for (int i = 0; i < HaCluster::kNodes; ++i) {
    // Each stopped node is started before the wait below, which cannot succeed with only one
    // running.
    if (!cluster_->Running(i)) TARNIX_ASSERT_OK(cluster_->Start(i));
  }
  auto primary = cluster_->WaitForHealthy();
  ASSERT_TRUE(primary.has_value()) << primary.error().Message();
  primary_ = *primary;
  // With indexes 0 and 1, the standby is whichever one the primary is not.
  standby_ = 1 - primary_;
  SetUpWithCluster();
}

}  // namespace tarnix::testutil
