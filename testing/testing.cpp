#include "testing/testing.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "pkg/base/fs.h"
#include "pkg/dbutil/child_process.h"
#include "pkg/driver/postgres/target.h"
#include "pkg/sqldb/sqldb.h"

namespace tarnix::testutil {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Percent-encodes everything but the unreserved characters, which is safe in
// any part of a URL.
std::string Escape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A database name no other test (nor another test process) picks.
std::string UniqueName(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  static std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream name;
  name << prefix << "_" << ::getpid() << "_" << counter++ << "_" << std::hex << (rng() & 0xffffff);
  return name.str();
}

// Runs `sql` on database `dbname`; the error text, or "" on success.
std::string TryPgExec(const PgServer& server, const std::string& dbname, const std::string& sql) {
  auto db = OpenPostgres(server.Url(dbname));
  auto r = db->Exec(sql);
  db->Close();
  return r ? "" : r.error().Message();
}

void DropDatabase(const PgServer& server, const std::string& name) {
  std::string err =
      TryPgExec(server, "postgres",
                "DROP DATABASE IF EXISTS " + sqldb::QuoteIdentifier(name) + " WITH (FORCE)");
  if (!err.empty()) ADD_FAILURE() << "drop database " << name << ": " << err;
}

}  // namespace

std::unique_ptr<sqldb::Handle> OpenPostgres(std::string_view url) {
  base::Result<base::Url> u = base::ParseUrl(url);
  base::Result<postgres::Target> target =
      u ? postgres::NewTarget(*u, postgres::Environment::Current()) : base::Result<postgres::Target>(u.error());
  if (target) return sqldb::OpenPostgres(target->params);
  ADD_FAILURE() << "no PostgreSQL target for " << base::MaskUrlText(url) << ": "
                << target.error().Message();
  return sqldb::OpenPostgres(sqldb::PgParams{.hosts = {sqldb::PgHost{"/nonexistent", "", "1"}}});
}

TempDir::TempDir() {
  std::string base = Getenv("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string tmpl = base + "/tarnix-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& rel) const { return path_ + "/" + rel; }

void TempDir::Write(const std::string& rel, const std::string& content) const {
  std::string p = Join(rel);
  if (auto made = base::MkdirAll(base::DirName(p)); !made) {
    ADD_FAILURE() << made.error().Message();
    return;
  }
  if (auto written = base::WriteFile(p, content); !written) {
    ADD_FAILURE() << written.error().Message();
  }
}

std::string TempDir::Read(const std::string& rel) const {
  auto content = base::ReadFile(Join(rel));
  if (!content) {
    ADD_FAILURE() << content.error().Message();
    return {};
  }
  return std::move(*content);
}

InDir::InDir(const std::string& dir) {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) != nullptr) old_ = buf;
  EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
}

InDir::~InDir() {
  if (!old_.empty()) (void)::chdir(old_.c_str());
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::vector<std::string>& env) {
  dbutil::ChildRun run =
      dbutil::RunChild(argv, dbutil::ChildOptions{.env = env, .emptyUnsets = true, .cwd = cwd});
  RunResult result;
  result.out = std::move(run.out);
  result.err = std::move(run.err);
  if (run.startErrno != 0) {
    result.status = 127;
    result.err += "cannot start " + (argv.empty() ? std::string() : argv[0]) + ": " +
                  std::strerror(run.startErrno);
  } else if (run.waitErrno != 0) {
    result.err += "cannot wait for " + argv[0] + ": " + std::strerror(run.waitErrno);
  } else if (WIFEXITED(run.waitStatus)) {
    result.status = WEXITSTATUS(run.waitStatus);
  } else if (WIFSIGNALED(run.waitStatus)) {
    result.status = 128 + WTERMSIG(run.waitStatus);
  }
  return result;
}

std::string UrlEscape(std::string_view s) { return Escape(s); }

std::string HostListUrl(const std::vector<std::string>& hostPorts, const std::string& user,
                        const std::string& password, const std::string& dbname,
                        const std::string& extraQuery) {
  std::string hosts;
  for (const std::string& h : hostPorts) {
    if (!hosts.empty()) hosts += ",";
    hosts += h;
  }
  std::string url = "postgres://" + UrlEscape(user) + ":" + UrlEscape(password) + "@" + hosts +
                    "/" + UrlEscape(dbname) + "?sslmode=disable";
  if (!extraQuery.empty()) url += "&" + extraQuery;
  return url;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string MigrateBinary() { return Getenv("TARNIX_BINARY"); }

RunResult RunMigrate(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env) {
  std::vector<std::string> argv = {MigrateBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, cwd, env);
}
std::string SourceDir() { return Getenv("TARNIX_SOURCE_DIR"); }

std::string PgServer::Url(const std::string& dbname, const std::string& extraQuery) const {
  std::string url = "postgres://";
  if (!user.empty() || !password.empty()) {
    url += Escape(user);
    if (!password.empty()) url += ":" + Escape(password);
    url += "@";
  }
  std::string query;
  if (host.starts_with("/")) {
    url += ":" + port;
    query = "host=" + Escape(host) + "&";
  } else {
    url += host + ":" + port;
  }
  url += "/" + Escape(dbname) + "?" + query + "sslmode=disable";
  if (!extraQuery.empty()) url += "&" + extraQuery;
  return url;
}

std::optional<PgServer> TestPgServer() {
  PgServer s;
  s.host = Getenv("PGHOST");
  if (s.host.empty()) return std::nullopt;
  s.port = Getenv("PGPORT");
  if (s.port.empty()) s.port = "5432";
  s.user = Getenv("PGUSER");
  if (s.user.empty()) s.user = Getenv("USER");
  s.password = Getenv("PGPASSWORD");
  return s;
}

bool PgRequired() { return Getenv("TARNIX_REQUIRE_PG") == "1"; }

const char* TopologyPortVariable(Topology topology) {
  switch (topology) {
    case Topology::kStandby:
      return "TARNIX_TEST_STANDBY_PORT";
    case Topology::kSessionPooler:
      return "TARNIX_TEST_PGBOUNCER_SESSION_PORT";
    case Topology::kTransactionPooler:
      return "TARNIX_TEST_PGBOUNCER_TRANSACTION_PORT";
  }
  return "";
}

std::optional<PgServer> TestTopologyServer(Topology topology) {
  std::optional<PgServer> server = TestPgServer();
  std::string port = Getenv(TopologyPortVariable(topology));
  if (!server || port.empty()) return std::nullopt;
  server->port = port;
  // The PgBouncers listen on TCP only; the standby beside the server.
  if (topology != Topology::kStandby) server->host = "127.0.0.1";
  return server;
}

void WaitForStandby(const PgServer& standby, const std::string& dbname) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string err;
  while (std::chrono::steady_clock::now() < deadline) {
    err = TryPgExec(standby, dbname, "SELECT 1");
    if (err.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "database " << dbname << " did not reach the standby: " << err;
}

TempPgDatabase::TempPgDatabase(const PgServer& server, const std::string& prefix)
    : server_(server), name_(UniqueName(prefix)) {
  std::string err =
      TryPgExec(server_, "postgres", "CREATE DATABASE " + sqldb::QuoteIdentifier(name_));
  if (!err.empty()) ADD_FAILURE() << "create database " << name_ << ": " << err;
}

TempPgDatabase::~TempPgDatabase() { DropDatabase(server_, name_); }

MissingPgDatabase::MissingPgDatabase(const PgServer& server)
    : server_(server), name_(UniqueName("missing")) {}

MissingPgDatabase::~MissingPgDatabase() { DropDatabase(server_, name_); }

void PgExec(const PgServer& server, const std::string& dbname, const std::string& sql) {
  std::string err = TryPgExec(server, dbname, sql);
  if (!err.empty()) ADD_FAILURE() << "on " << dbname << ": " << sql << ": " << err;
}

}  // namespace tarnix::testutil
