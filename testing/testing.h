// Test support shared by every test binary: matchers that demand a specific
// error, temporary folders, scoped environment variables, running the built
// binary, and throwaway
// PostgreSQL databases on the server that the test command starts.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/sqldb/sqldb.h"

namespace tarnix::testutil {

// Matches a Result/Status (or an Error) that failed with `target` somewhere in
// its chain.
MATCHER_P(IsErr, target, "fails with \"" + ::tarnix::base::Error(target).Message() + "\"") {
  ::tarnix::base::Error e;
  if constexpr (requires { arg.has_value(); arg.error(); }) {
    if (arg.has_value()) {
      *result_listener << "succeeded";
      return false;
    }
    e = arg.error();
  } else {
    e = arg;
  }
  *result_listener << "error is \"" << e.Message() << "\"";
  return ::tarnix::base::Is(e, target);
}

// Matches a failed Result/Status whose error text equals `text`.
MATCHER_P(HasErrText, text, "fails with text \"" + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "error is \"" << arg.error().Message() << "\"";
  return arg.error().Message() == text;
}

// Asserts success and prints the error otherwise.
#define TARNIX_ASSERT_OK(expr)                                               \
  do {                                                                       \
    auto&& tarnix_r_ = (expr);                                               \
    ASSERT_TRUE(tarnix_r_.has_value()) << tarnix_r_.error().Message();       \
  } while (0)
#define TARNIX_EXPECT_OK(expr)                                               \
  do {                                                                       \
    auto&& tarnix_r_ = (expr);                                               \
    EXPECT_TRUE(tarnix_r_.has_value()) << tarnix_r_.error().Message();       \
  } while (0)

// A fresh folder under $TMPDIR, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string Join(const std::string& rel) const;
  // Writes `content` to path()/rel, creating folders.
  void Write(const std::string& rel, const std::string& content) const;
  std::string Read(const std::string& rel) const;

 private:
  std::string path_;
};

// Sets environment variable `name` to `value` (nullopt unsets it) for the
// guard's lifetime and puts the old state back afterwards. Tests that use it
// must not run threads that read the environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes `dir` the working directory for the guard's lifetime and goes back
// to the old one afterwards; the front end resolves relative paths (the
// default database, ./db/schema.sql) there.
class InDir {
 public:
  explicit InDir(const std::string& dir);
  ~InDir();
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;

 private:
  std::string old_;
};

// The outcome of running a program.
struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

// Runs `argv` in folder `cwd` with the environment plus `env` entries
// ("NAME=value"; "NAME=" with an empty value unsets NAME for the child).
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::vector<std::string>& env = {});
// The built `migrate` binary (TARNIX_BINARY).
std::string MigrateBinary();
// Runs the built binary with `args` in folder `cwd`; `env` as RunProgram
// takes it.
RunResult RunMigrate(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env = {});
// The source tree (TARNIX_SOURCE_DIR).
std::string SourceDir();

// `s` percent-encoded but for the unreserved characters (letters, digits,
// "-", ".", "_", "~"): safe in any part of a URL.
std::string UrlEscape(std::string_view s);

// postgres://user:password@HOST:PORT,.../dbname?sslmode=disable with the
// hosts in the order given, `extraQuery` ("a=1&b=2") appended when set.
std::string HostListUrl(const std::vector<std::string>& hostPorts, const std::string& user,
                        const std::string& password, const std::string& dbname,
                        const std::string& extraQuery = "");

// Connection facts of the test server, from PGHOST, PGPORT, PGUSER and
// PGPASSWORD; nullopt without a server.
struct PgServer {
  std::string host, port, user, password;
  // postgres://user:password@host:port/dbname?sslmode=disable, with the host
  // as a "host" parameter when it is a socket folder; `extraQuery` is
  // appended as further parameters ("search_path=a").
  std::string Url(const std::string& dbname, const std::string& extraQuery = "") const;
};
std::optional<PgServer> TestPgServer();

// A handle on the PostgreSQL database of `url`, reached the way a run
// reaches it: the URL and the environment of now turned into a target by
// the PostgreSQL driver. A URL that gives no target fails the test, and the
// handle then reaches no server.
std::unique_ptr<sqldb::Handle> OpenPostgres(std::string_view url);

// Skips the test when no server is configured, unless TARNIX_REQUIRE_PG=1,
// then fails it.
#define TARNIX_REQUIRE_PG_OR_SKIP(server)                                       \
  auto server##_opt = ::tarnix::testutil::TestPgServer();                        \
  if (!server##_opt) {                                                          \
    if (::tarnix::testutil::PgRequired()) FAIL() << "no PostgreSQL server: PGHOST unset"; \
    GTEST_SKIP() << "no PostgreSQL server";                                     \
  }                                                                             \
  const ::tarnix::testutil::PgServer& server = *server##_opt
bool PgRequired();

// The production topologies that the test command starts beside the test
// server (scripts/topology.sh).
enum class Topology {
  kStandby,             // a hot standby of the server, on PGHOST
  kSessionPooler,       // PgBouncer on 127.0.0.1, session pooling
  kTransactionPooler,   // PgBouncer on 127.0.0.1, transaction pooling
};
// The test server as reached through `topology`: the same user, password
// and databases (each PgBouncer passes every database name through and keeps
// at most 2 server connections per database and user); nullopt when the test
// command did not start it (its TARNIX_TEST_*_PORT variable is unset).
std::optional<PgServer> TestTopologyServer(Topology topology);
// The name of the variable that gives `topology`'s port.
const char* TopologyPortVariable(Topology topology);

// Like TARNIX_REQUIRE_PG_OR_SKIP, for the server as reached through
// `topology`.
#define TARNIX_REQUIRE_TOPOLOGY_OR_SKIP(server, topology)                       \
  auto server##_opt = ::tarnix::testutil::TestTopologyServer(topology);         \
  if (!server##_opt) {                                                          \
    if (::tarnix::testutil::PgRequired())                                       \
      FAIL() << ::tarnix::testutil::TopologyPortVariable(topology) << " unset"; \
    GTEST_SKIP() << ::tarnix::testutil::TopologyPortVariable(topology) << " unset"; \
  }                                                                             \
  const ::tarnix::testutil::PgServer& server = *server##_opt

// Returns once database `dbname`, just created on the primary, can be
// connected to on `standby` (replication is asynchronous); fails the test
// after 30 seconds.
void WaitForStandby(const PgServer& standby, const std::string& dbname);

// A uniquely named database created on the test server and dropped WITH
// (FORCE) on destruction.
class TempPgDatabase {
 public:
  explicit TempPgDatabase(const PgServer& server, const std::string& prefix = "t");
  ~TempPgDatabase();
  TempPgDatabase(const TempPgDatabase&) = delete;
  TempPgDatabase& operator=(const TempPgDatabase&) = delete;
  const std::string& name() const { return name_; }
  std::string Url(const std::string& extraQuery = "") const { return server_.Url(name_, extraQuery); }

 private:
  PgServer server_;
  std::string name_;
};
// A unique database name that does not exist yet (for "missing database"
// tests); dropped on destruction if a test created it.
class MissingPgDatabase {
 public:
  explicit MissingPgDatabase(const PgServer& server);
  ~MissingPgDatabase();
  const std::string& name() const { return name_; }
  std::string Url(const std::string& extraQuery = "") const { return server_.Url(name_, extraQuery); }

 private:
  PgServer server_;
  std::string name_;
};
// Runs `sql` on database `dbname` through a fresh handle; fails the test on
// error.
void PgExec(const PgServer& server, const std::string& dbname, const std::string& sql);

}  // namespace tarnix::testutil
