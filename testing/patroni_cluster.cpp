/*
 * Drives a Patroni cluster for the tests by running a control program and by asking the nodes and
 * HAProxy over SQL. Roles are not cached: every question about the leader lists the members again
 * and maps the one found to a node index by its port. A change of leader is followed by polling,
 * first of the roles, then of whether the leader takes writes, and last of where HAProxy sends
 * connections. The fixture undoes maintenance mode and starts stopped nodes before it waits for
 * health, and records the leader just once, ahead of the test's own set-up.
 */
#include "testing/patroni_cluster.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "testing/cluster_util.h"

namespace tarnix::testutil {
namespace {

// Turns the index, which counts from 0, into the member name that patronictl expects: 0 gives
// "node1".
std::string NodeName(int i) { return "node" + std::to_string(i + 1); }

// Makes the text that a failed wait shows, such as "node1 Leader/running TL3, node2 Sync
// Standby/streaming TL3".
std::string Describe(const std::vector<PatroniMember>& members) {
  std::string out;
  for (const PatroniMember& m : members) {
    if (!out.empty()) out += ", ";
    out += m.name + " " + m.role + "/" + m.state + " TL" + std::to_string(m.timeline);
  }
  return out;
}

// Patroni lists a replica that follows its leader as streaming and the leader as running, so both
// count as up. Any other state, an empty one included, counts as down.
bool Up(const PatroniMember& m) { return m.state == "running" || m.state == "streaming"; }

}  // namespace

// Checks that the variables are there before it splits any address, so `*missing` names the first
// absent one in the order of kVars. A value that reads as empty counts as absent.
std::optional<PatroniCluster> PatroniCluster::FromEnv(std::string* missing) {
  PatroniCluster c;
  const char* const kVars[] = {
      "TARNIX_PATRONI_NODE1",   "TARNIX_PATRONI_NODE2",   "TARNIX_PATRONI_NODE3",
      "TARNIX_PATRONI_PGDATA1", "TARNIX_PATRONI_PGDATA2", "TARNIX_PATRONI_PGDATA3",
      "TARNIX_PATRONI_PRIMARY", "TARNIX_PATRONI_REPLICA", "TARNIX_PATRONI_USER",
      "TARNIX_PATRONI_PASSWORD", "TARNIX_PATRONI_CTL"};
  for (const char* var : kVars) {
    if (Getenv(var).empty()) {
      if (missing) *missing = var;
      return std::nullopt;
    }
  }
  bool ok = SplitHostPort(Getenv("TARNIX_PATRONI_PRIMARY"), c.primaryHost_, c.primaryPort_) &&
            SplitHostPort(Getenv("TARNIX_PATRONI_REPLICA"), c.replicaHost_, c.replicaPort_);
  for (int i = 0; i < kNodes; ++i) {
    const std::string n = std::to_string(i + 1);
    // Once one address fails to split, the && skips the rest. The half-filled `c` is then dropped
    // below.
    ok = ok && SplitHostPort(Getenv(("TARNIX_PATRONI_NODE" + n).c_str()), c.host_[i], c.port_[i]);
    c.pgdata_[i] = Getenv(("TARNIX_PATRONI_PGDATA" + n).c_str());
  }
  if (!ok) {
    if (missing) *missing = "a host:port in TARNIX_PATRONI_NODE1..3, _PRIMARY or _REPLICA";
    return std::nullopt;
  }
  c.user_ = Getenv("TARNIX_PATRONI_USER");
  c.password_ = Getenv("TARNIX_PATRONI_PASSWORD");
  c.ctl_ = Getenv("TARNIX_PATRONI_CTL");
  return c;
}

PgServer PatroniCluster::Node(int i) const { return PgServer{host_[i], port_[i], user_, password_}; }

PgServer PatroniCluster::PrimaryProxy() const {
  return PgServer{primaryHost_, primaryPort_, user_, password_};
}

PgServer PatroniCluster::ReplicaProxy() const {
  return PgServer{replicaHost_, replicaPort_, user_, password_};
}

std::string PatroniCluster::HostPort(int i) const { return host_[i] + ":" + port_[i]; }

std::string PatroniCluster::HostListUrl(const std::vector<int>& order, const std::string& dbname,
                                        const std::string& extraQuery) const {
  std::vector<std::string> hostPorts;
  for (int i : order) hostPorts.push_back(HostPort(i));
  // The qualifier is needed: inside the class the plain name would find this member function and
  // not the helper.
  return testutil::HostListUrl(hostPorts, user_, password_, dbname, extraQuery);
}

// The first argument picks the action. The callers here pass patronictl, pg_ctl, or running, kill
// and start, and the last three take a node number that counts from 1.
RunResult PatroniCluster::Ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {ctl_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, "/");
}

RunResult PatroniCluster::Patronictl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"patronictl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Ctl(argv);
}

base::Result<std::vector<PatroniMember>> PatroniCluster::Members() const {
  RunResult list = Patronictl({"list", "-f", "json"});
  if (list.status != 0) {
    return base::Errorf("patronictl list: exit status %d: %s", list.status, list.err);
  }
  // With exceptions off, bad JSON gives a discarded value, which is not an array either, so the
  // one test below covers both cases.
  nlohmann::json rows = nlohmann::json::parse(list.out, nullptr, /*allow_exceptions=*/false);
  if (!rows.is_array()) return base::Errorf("patronictl list printed no list: %s", list.out);
  std::vector<PatroniMember> members;
  for (const nlohmann::json& row : rows) {
    PatroniMember m;
    m.name = row.value("Member", "");
    const std::string host = row.value("Host", "");
    m.port = host.substr(host.rfind(':') + 1);
    m.role = row.value("Role", "");
    m.state = row.value("State", "");
    // A member without a whole-number timeline keeps the value that PatroniMember starts with.
    if (row.contains("TL") && row["TL"].is_number_integer()) m.timeline = row["TL"].get<int>();
    members.push_back(std::move(m));
  }
  std::sort(members.begin(), members.end(),
            [](const PatroniMember& a, const PatroniMember& b) { return a.name < b.name; });
  return members;
}

// Finds the index by port, as a member's place in the list need not be its node number. A member
// that has the role but is not up is passed over, so a dead leader that is still listed is not
// returned.
base::Result<int> PatroniCluster::withRole(const std::string& role) const {
  TARNIX_ASSIGN_OR_RETURN(auto members, Members());
  for (const PatroniMember& m : members) {
    if (m.role != role || !Up(m)) continue;
    for (int i = 0; i < kNodes; ++i) {
      if (m.port == port_[i]) return i;
    }
  }
  return base::Errorf("no running %s: %s", role, Describe(members));
}

base::Result<int> PatroniCluster::Leader() const { return withRole("Leader"); }

base::Result<int> PatroniCluster::SyncStandby() const { return withRole("Sync Standby"); }

base::Status PatroniCluster::WaitForProxy(int i, Seconds timeout) const {
  // HAProxy keeps sending to a server until a check fails, so several
  // connections in a row must land on the node.
  return PollUntilOk(timeout, "HAProxy to route to " + NodeName(i), [&]() -> base::Status {
    for (int tries = 0; tries < 3; ++tries) {
      // inet_server_port() is the port of the server that answers, not of HAProxy, and so tells
      // which node was reached. One miss ends this poll, and the next one starts again at three.
      TARNIX_ASSIGN_OR_RETURN(
          auto port, QueryOnce(PrimaryProxy(), "postgres", "SELECT inet_server_port()::text"));
      if (port.empty() || (port)[0] != port_[i])
        return base::Errorf("a connection landed on port %s", port.empty() ? "?" : (port)[0]);
    }
    return {};
  });
}

// Gives the leader's index once a single poll finds every condition met and HAProxy then routes to
// that node.
base::Result<int> PatroniCluster::WaitForHealthy(Seconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto leader = PollUntil<int>(timeout, "a healthy Patroni cluster", [&]() -> base::Result<int> {
    // Patroni does no automatic failover in maintenance mode, so a paused cluster is not healthy
    // even when its members all run.
    TARNIX_ASSIGN_OR_RETURN(auto paused, Paused());
    if (paused) return base::Errorf("the cluster is in maintenance mode");
    TARNIX_ASSIGN_OR_RETURN(auto members, Members());
    int leaders = 0, sync = 0;
    std::set<int> timelines;
    for (const PatroniMember& m : members) {
      if (!Up(m)) return base::Errorf("%s", Describe(members));
      leaders += m.role == "Leader";
      sync += m.role == "Sync Standby";
      // A promotion starts a new timeline. Timelines 4, 4 and 3 make a set of two, which shows a
      // member that has not yet followed the new leader.
      timelines.insert(m.timeline);
    }
    if (members.size() != kNodes || leaders != 1 || sync != 1 || timelines.size() != 1)
      return base::Errorf("%s", Describe(members));
    auto i = Leader();
    if (!i) return i.error();
    // The role can be listed before the server has left recovery, so the node itself is asked
    // whether it takes writes.
    TARNIX_ASSIGN_OR_RETURN(auto ro, QueryOnce(Node(*i), "postgres", "SHOW transaction_read_only"));
    if (ro.empty() || (ro)[0] != "off") return base::Errorf("the leader is read-only");
    return i;
  });
  if (!leader) return leader.error();
  // HAProxy gets the time that remains but at least ten seconds: with a timeout of 120 and a
  // leader found after 115, it gets 10 and not 5. The whole call can therefore outlast `timeout`.
  auto left = std::chrono::duration_cast<Seconds>(deadline - std::chrono::steady_clock::now());
  TARNIX_RETURN_IF_ERROR(WaitForProxy(*leader, std::max(left, Seconds(10))));
  return leader;
}

// Asks nothing of the other members, so unlike WaitForHealthy it can succeed while the old leader
// is down.
base::Result<int> PatroniCluster::WaitForNewLeader(int old, Seconds timeout) const {
  auto leader = PollUntil<int>(timeout, "a leader other than " + NodeName(old),
                               [&]() -> base::Result<int> {
                                 auto i = Leader();
                                 if (!i) return i.error();
                                 if (*i == old) return base::Errorf("%s still leads", NodeName(old));
                                 auto ro = QueryOnce(Node(*i), "postgres",
                                                     "SHOW transaction_read_only");
                                 if (!ro) return ro.error();
                                 if (ro->empty() || (*ro)[0] != "off")
                                   return base::Errorf("%s is read-only", NodeName(*i));
                                 return i;
                               });
  if (!leader) return leader.error();
  // The full timeout applies again here, so the call may take about twice as long as `timeout`.
  TARNIX_RETURN_IF_ERROR(WaitForProxy(*leader, timeout));
  return leader;
}

base::Status PatroniCluster::WaitForDatabase(int i, const std::string& dbname,
                                             Seconds timeout) const {
  return PollUntilOk(timeout, "database " + dbname + " on " + NodeName(i), [&]() -> base::Status {
    // The answer is ignored; being able to connect to the database is what counts. On a replica
    // that fails until the creation has been replayed.
    TARNIX_RETURN_IF_ERROR(QueryOnce(Node(i), dbname, "SELECT '1'"));
    return {};
  });
}

// The present leader is looked up first because its name goes on the command line. --force keeps
// patronictl from asking for confirmation, which no one would answer in a test.
base::Status PatroniCluster::Switchover(int candidate) const {
  TARNIX_ASSIGN_OR_RETURN(auto before, Leader());
  RunResult run = Patronictl(
      {"switchover", "--leader", NodeName(before), "--candidate", NodeName(candidate), "--force"});
  if (run.status != 0) {
    return base::Errorf("patronictl switchover: exit status %d: %s%s", run.status, run.out,
                        run.err);
  }
  TARNIX_ASSIGN_OR_RETURN(auto after, WaitForHealthy());
  // A healthy cluster is not enough: it must be led by the node that was asked for.
  if (after != candidate) {
    return base::Errorf("after the switchover %s leads, not %s", NodeName(after),
                        NodeName(candidate));
  }
  return {};
}

// Any exit status other than 0 reads as not running, a failure of the control program included.
bool PatroniCluster::Running(int i) const {
  return Ctl({"running", std::to_string(i + 1)}).status == 0;
}

base::Status PatroniCluster::Kill(int i) const {
  RunResult run = Ctl({"kill", std::to_string(i + 1)});
  if (run.status != 0) {
    return base::Errorf("killing %s: exit status %d: %s", NodeName(i), run.status, run.err);
  }
  // The condition is turned round: the poll goes on while a query succeeds and ends at the first
  // one that fails.
  return PollUntilOk(Seconds(30), NodeName(i) + " to stop", [&]() -> base::Status {
    if (QueryOnce(Node(i), "postgres", "SELECT '1'")) return base::Errorf("it still accepts connections");
    return {};
  });
}

// Returns when the control program does, without waiting for the node to join; follow it with
// WaitForHealthy.
base::Status PatroniCluster::Start(int i) const {
  RunResult run = Ctl({"start", std::to_string(i + 1)});
  if (run.status != 0) {
    return base::Errorf("starting %s: exit status %d: %s", NodeName(i), run.status, run.err);
  }
  return {};
}

base::Status PatroniCluster::Pause() const {
  // --wait holds the command until the members have taken up the change, so a server stopped next
  // is not started again by Patroni.
  RunResult run = Patronictl({"pause", "--wait"});
  if (run.status != 0) return base::Errorf("patronictl pause: exit status %d: %s", run.status, run.err);
  return {};
}

base::Status PatroniCluster::Resume() const {
  RunResult run = Patronictl({"resume", "--wait"});
  if (run.status != 0) {
    return base::Errorf("patronictl resume: exit status %d: %s", run.status, run.err);
  }
  return {};
}

base::Result<bool> PatroniCluster::Paused() const {
  RunResult run = Patronictl({"show-config"});
  if (run.status != 0) {
    return base::Errorf("patronictl show-config: exit status %d: %s", run.status, run.err);
  }
  // The key counts at the start of the output or right after a newline, so an indented key or one
  // that merely ends in "pause" does not match. A configuration without the key means not paused.
  return run.out.find("\npause: true") != std::string::npos || run.out.starts_with("pause: true");
}

// Stops PostgreSQL without telling Patroni, which would start it again unless Pause() came first.
// Mode "fast" ends open sessions instead of waiting for them, and -w with -t 30 waits up to 30
// seconds for the shutdown.
base::Status PatroniCluster::StopServer(int i) const {
  RunResult run = Ctl({"pg_ctl", "-D", pgdata_[i], "-m", "fast", "-w", "-t", "30", "stop"});
  if (run.status != 0) {
    return base::Errorf("pg_ctl stop %s: exit status %d: %s", NodeName(i), run.status, run.err);
  }
  return {};
}

base::Status PatroniCluster::StartServer(int i) const {
  // The log goes beside the data directory, not into it: "/x/node1" gives "/x/node1.server.log".
  RunResult run = Ctl({"pg_ctl", "-D", pgdata_[i], "-w", "-t", "60", "-l",
                       pgdata_[i] + ".server.log", "start"});
  if (run.status != 0) {
    return base::Errorf("pg_ctl start %s: exit status %d: %s", NodeName(i), run.status, run.err);
  }
  return {};
}

bool PatroniRequired() { return Getenv("TARNIX_REQUIRE_PATRONI") == "1"; }

void PatroniClusterTest::SetUp() {
  std::string missing;
  cluster_ = PatroniCluster::FromEnv(&missing);
  if (!cluster_) {
    // FAIL and GTEST_SKIP both return from SetUp, so `cluster_` holds a value from here on.
    if (PatroniRequired()) FAIL() << missing << " unset";
    GTEST_SKIP() << "no Patroni cluster: " << missing << " unset";
  }
  // What an earlier test left: maintenance mode, a node it killed.
  auto paused = cluster_->Paused();
  ASSERT_TRUE(paused.has_value()) << paused.error().Message();
  // Must come before the wait below, since WaitForHealthy turns down a paused cluster and would
  // run to its deadline.
  if (*paused) TARNIX_ASSERT_OK(cluster_->Resume());
  for (int i = 0; i < PatroniCluster::kNodes; ++i) {
    if (!cluster_->Running(i)) TARNIX_ASSERT_OK(cluster_->Start(i));
  }
  auto leader = cluster_->WaitForHealthy();
  ASSERT_TRUE(leader.has_value()) << leader.error().Message();
  leader_ = *leader;
  SetUpWithCluster();
}

// Counts from the leader that SetUp recorded, so after a switchover or failover within the test
// the list is out of date unless `leader_` is updated. With three nodes and leader 1 it gives {0,
// 2}.
std::vector<int> PatroniClusterTest::Replicas() const {
  std::vector<int> out;
  for (int i = 0; i < PatroniCluster::kNodes; ++i) {
    if (i != leader_) out.push_back(i);
  }
  return out;
}

}  // namespace tarnix::testutil
