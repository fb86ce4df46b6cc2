// Runs of the binary on host lists and on servers that cannot take a run's
// writes, against the test server and its hot standby: a host that hangs or
// is down ahead of the one that serves, a list that no host can serve, a new
// database with the standby listed first or with no primary up, a read-only
// primary (refused by name, then waited for), and a run whose connection is
// cut in the middle of a migration.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/sqldb/sqldb.h"
#include "testing/testing.h"
#include "tests/e2e_util.h"
#include "tests/reliability_util.h"

namespace tarnix {
namespace {

using reliability::Background;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunResult;
using testutil::Topology;

// A TCP port on 127.0.0.1 that takes connections and never answers: the
// kernel completes each handshake into the backlog, nobody accepts, so a
// client waits for the server's first word until its timeout.
class HungServer {
 public:
  HungServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = std::to_string(ntohs(addr.sin_port));
  }
  ~HungServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  HungServer(const HungServer&) = delete;
  HungServer& operator=(const HungServer&) = delete;
  const std::string& port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

// A port on 127.0.0.1 where nothing listens: bound once, then let go.
std::string ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::string port;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = std::to_string(ntohs(addr.sin_port));
  }
  if (fd >= 0) ::close(fd);
  return port;
}

struct Host {
  std::string host, port;
};

// A URL for `dbname` on the hosts `hosts`, in that order, with the test
// server's user and password; as host and port parameters, which hold
// socket folders as well as names.
std::string ListUrl(const testutil::PgServer& server, const std::vector<Host>& hosts,
                    const std::string& dbname, const std::string& extraQuery = "") {
  std::string names, ports;
  for (size_t i = 0; i < hosts.size(); ++i) {
    names += (i > 0 ? "," : "") + testutil::UrlEscape(hosts[i].host);
    ports += (i > 0 ? "," : "") + hosts[i].port;
  }
  std::string url = "postgres://" + testutil::UrlEscape(server.user) + ":" +
                    testutil::UrlEscape(server.password) + "@/" + dbname + "?host=" + names +
                    "&port=" + ports + "&sslmode=disable";
  return extraQuery.empty() ? url : url + "&" + extraQuery;
}

std::string Recorded(const testutil::PgServer& server, const std::string& dbname) {
  return reliability::RecordedVersions(server, dbname);
}

class HostListTest : public ::testing::Test {
 protected:
  RunResult Migrate(const std::string& url, const std::vector<std::string>& args = {},
                    std::vector<std::string> env = {}) {
    env.push_back("DATABASE_URL=" + url);
    RunResult r = testutil::RunMigrate(args, dir_.path(), env);
    if (server_) EXPECT_THAT(r.out + r.err, Not(HasSubstr(server_->password)));
    return r;
  }

  void SetUp() override { server_ = testutil::TestPgServer(); }

  std::optional<testutil::PgServer> server_;
  testutil::TempDir dir_;
  testutil::TempDir outputs_;
  const std::vector<std::string> files_ = e2e::MigrationFiles("pg");
};

// Each host gets its own connect timeout, as libpq gives it: a host that
// hangs, or one that is down, ahead of the server does not end the run,
// and pg_dump goes to the host that served. Nor does it decide whether the
// database exists: a new one is created on the server, once, and -status
// says that it does not exist yet.
TEST_F(HostListTest, AHostThatHangsOrIsDownDoesNotDecideTheRun) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  HungServer hung;
  for (const bool isNew : {false, true}) {
    SCOPED_TRACE(isNew ? "new database" : "existing database");
    std::optional<testutil::TempPgDatabase> existing;
    std::optional<testutil::MissingPgDatabase> missing;
    if (isNew) {
      missing.emplace(server);
    } else {
      existing.emplace(server, "hosthung");
    }
    const std::string name = isNew ? missing->name() : existing->name();
    const std::string url = ListUrl(
        server,
        {{"127.0.0.1", hung.port()}, {"127.0.0.1", ClosedPort()}, {server.host, server.port}},
        name, "connect_timeout=2");
    if (isNew) {
      RunResult status = Migrate(url, {"-status"});
      EXPECT_EQ(status.status, 3) << status.out << status.err;
      EXPECT_THAT(status.out, HasSubstr("(the database does not exist yet)"));
    }
    RunResult r = Migrate(url);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(reliability::CountLines(r.out, "Creating: " + name), isNew ? 1 : 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Migrations applied successfully!"));
    EXPECT_EQ(Recorded(server, name), reliability::JoinVersions(files_, files_.size()));
    EXPECT_THAT(dir_.Read("db/schema.sql"),
                HasSubstr("('" + e2e::VersionOf(files_.back()) + "');\n"));
  }
}

// A run that reaches no host says of each one why.
TEST_F(HostListTest, NoHostReachedNamesEachHostAndWhy) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  HungServer hung;
  const std::string closed = ClosedPort();
  RunResult r = Migrate(
      ListUrl(server, {{"127.0.0.1", closed}, {"127.0.0.1", hung.port()}}, "app",
              "connect_timeout=2"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("none of the 2 hosts could serve the connection: 127.0.0.1:" +
                               closed + ": Connection refused; 127.0.0.1:" + hung.port() +
                               ": timeout expired"));
  EXPECT_EQ(reliability::CountLogLines(r.err), 1) << r.err;
}

// The standby lacks the new database until it replays its creation; listed
// first, it decides nothing: the primary is asked whether the database
// exists, creates it once, and serves the run and the schema file.
TEST_F(HostListTest, NewDatabaseWithTheStandbyListedFirst) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TARNIX_REQUIRE_TOPOLOGY_OR_SKIP(standby, Topology::kStandby);
  testutil::MissingPgDatabase missing(server);
  const std::string url =
      ListUrl(server, {{standby.host, standby.port}, {server.host, server.port}}, missing.name());
  RunResult r = Migrate(url);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(reliability::CountLines(r.out, "Creating: " + missing.name()), 1) << r.out;
  EXPECT_EQ(reliability::CountLines(r.out, "Applied: "), static_cast<int>(files_.size())) << r.out;
  EXPECT_EQ(Recorded(server, missing.name()), reliability::JoinVersions(files_, files_.size()));
  EXPECT_THAT(dir_.Read("db/schema.sql"),
              HasSubstr("('" + e2e::VersionOf(files_.back()) + "');\n"));

  // Once it exists, whether the standby has it yet or not, a run finds it.
  RunResult again = Migrate(url);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, Not(HasSubstr("Creating: ")));
  EXPECT_THAT(again.out, Not(HasSubstr("Applying: ")));
}

// With the primary down and the standby lacking a database not created
// yet, the standby's answer is no answer: the run waits for a primary as
// any run does, and says when it gives up that no host is a primary; it
// creates nothing and calls the database neither missing nor present.
TEST_F(HostListTest, NewDatabaseWithNoPrimaryIsWaitedFor) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TARNIX_REQUIRE_TOPOLOGY_OR_SKIP(standby, Topology::kStandby);
  testutil::MissingPgDatabase missing(server);
  const std::string url = ListUrl(
      server, {{"127.0.0.1", ClosedPort()}, {standby.host, standby.port}}, missing.name());
  RunResult r = Migrate(url, {}, {"TARNIX_WAIT_TIMEOUT=1s"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Waiting up to 1s for the database"));
  EXPECT_THAT(r.err, HasSubstr("no host is a primary, and only a primary can tell that database \"" +
                               missing.name() + "\" does not exist yet: "));
  EXPECT_THAT(r.err, HasSubstr(sqldb::ServerName(standby.host, standby.port) +
                               " is a read-only standby"));
  EXPECT_THAT(r.out, Not(HasSubstr("Creating: ")));
  EXPECT_EQ(reliability::PgQuery(server, "postgres",
                                 "select count(*)::text from pg_database where datname = '" +
                                     missing.name() + "'"),
            "0");
}

// A standby reached through host and port parameters is named by the
// server the run reached, not by the URL's host part.
TEST_F(HostListTest, RefusalNamesTheServerReached) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TARNIX_REQUIRE_TOPOLOGY_OR_SKIP(standby, Topology::kStandby);
  testutil::TempPgDatabase db(server, "hostnamed");
  testutil::WaitForStandby(standby, db.name());
  const std::string url = "postgres://" + testutil::UrlEscape(server.user) + ":" +
                          testutil::UrlEscape(server.password) + "@elsewhere.invalid:1/" +
                          db.name() + "?host=" + testutil::UrlEscape(standby.host) +
                          "&port=" + standby.port + "&sslmode=disable";
  RunResult r = Migrate(url);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr(sqldb::ServerName(standby.host, standby.port) +
                               " is a read-only standby; point the URL at the primary"));
  EXPECT_THAT(r.err, Not(HasSubstr("elsewhere")));
  EXPECT_EQ(Recorded(server, db.name()), "no table");
}

// A primary whose sessions are read-only (as while it is being promoted) is
// refused by name before anything is tried, and TARNIX_WAIT_TIMEOUT waits
// for it to accept writes.
TEST_F(HostListTest, ReadOnlyPrimaryIsRefusedByNameThenWaitedFor) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempPgDatabase db(server, "readonly");
  const std::string setReadOnly =
      "ALTER DATABASE " + sqldb::QuoteIdentifier(db.name()) + " SET default_transaction_read_only";
  ASSERT_EQ(reliability::PgQuery(server, "postgres", setReadOnly + " = on"), "");

  RunResult refused = Migrate(db.Url());
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr(sqldb::ServerName(server.host, server.port) +
                                     " is read-only (transaction_read_only is on)"));
  EXPECT_THAT(refused.out, Not(HasSubstr("Applying: ")));
  EXPECT_EQ(Recorded(server, db.name()), "no table");

  Background waiting({testutil::MigrateBinary()}, dir_.path(),
                     {"DATABASE_URL=" + db.Url(), "TARNIX_WAIT_TIMEOUT=60s"}, outputs_.path(),
                     "waiting");
  EXPECT_TRUE(reliability::WaitFor([&] {
    return waiting.ErrSoFar().find("Waiting up to 1m0s") != std::string::npos || waiting.Ended();
  })) << waiting.ErrSoFar();
  EXPECT_THAT(waiting.ErrSoFar(), HasSubstr("is read-only (transaction_read_only is on)"));
  ASSERT_EQ(reliability::PgQuery(server, "postgres",
                                 "ALTER DATABASE " + sqldb::QuoteIdentifier(db.name()) +
                                     " RESET default_transaction_read_only"),
            "");
  RunResult done = waiting.Wait(std::chrono::seconds(60));
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(Recorded(server, db.name()), reliability::JoinVersions(files_, files_.size()));
}

// The connection of a run ends while a migration's transaction is open: the
// error names the migration and the server, says that its transaction was
// rolled back and its version not recorded, and that a rerun continues;
// the rerun applies the rest once each.
TEST_F(HostListTest, CutRunSaysWhatItLeft) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempPgDatabase db(server, "hostcut");
  RunResult full = Migrate(db.Url());
  ASSERT_EQ(full.status, 0) << full.out << full.err;
  for (size_t i = 1; i < files_.size(); ++i) {
    RunResult down = Migrate(db.Url(), {"-down"});
    ASSERT_EQ(down.status, 0) << down.out << down.err;
  }
  const std::string first = reliability::JoinVersions(files_, 1);
  ASSERT_EQ(Recorded(server, db.name()), first);

  // Migration 2 waits inside its transaction for a table that another
  // session holds; then its connection is ended.
  std::unique_ptr<sqldb::Handle> holder = testutil::OpenPostgres(db.Url());
  auto tx = holder->Begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  TARNIX_ASSERT_OK((*tx)->Exec("LOCK TABLE tenants IN ACCESS EXCLUSIVE MODE"));
  Background run({testutil::MigrateBinary()}, dir_.path(), {"DATABASE_URL=" + db.Url()},
                 outputs_.path(), "cut");
  const std::string waiting = "from pg_stat_activity where datname = '" + db.name() +
                              "' and wait_event_type = 'Lock'";
  ASSERT_TRUE(reliability::WaitFor([&] {
    return reliability::PgQuery(server, "postgres", "select count(*)::text " + waiting) == "1";
  })) << run.OutSoFar();
  ASSERT_EQ(reliability::PgQuery(server, "postgres",
                                 "select pg_terminate_backend(pid)::text " + waiting),
            "true");
  RunResult cut = run.Wait(std::chrono::seconds(60));
  tx->reset();
  holder->Close();

  EXPECT_EQ(cut.status, 1) << cut.out << cut.err;
  EXPECT_THAT(cut.out, HasSubstr("Failed: " + files_[1]));
  EXPECT_THAT(cut.err, HasSubstr("lost the connection to " +
                                 sqldb::ServerName(server.host, server.port) + " while applying " +
                                 files_[1] + ": "));
  EXPECT_THAT(cut.err, HasSubstr("The up block ran in a transaction, which was rolled back; "
                                 "version " +
                                 e2e::VersionOf(files_[1]) +
                                 " was not recorded as applied.\nNothing of it took effect; run "
                                 "again to continue from there.\n"));
  EXPECT_EQ(Recorded(server, db.name()), first);

  RunResult again = Migrate(db.Url());
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(reliability::CountLines(again.out, "Applied: "), static_cast<int>(files_.size() - 1))
      << again.out;
  EXPECT_EQ(Recorded(server, db.name()), reliability::JoinVersions(files_, files_.size()));
}

}  // namespace
}  // namespace tarnix
