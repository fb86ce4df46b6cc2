#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "pkg/dbutil/dbutil.h"
#include "pkg/sqldb/sqldb.h"
#include "testing/testing.h"

namespace tarnix::sqldb {
namespace {

using dbutil::Params;
using dbutil::TextArray;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using testutil::ScopedEnv;

// The ServerError inside a failed result, or a test failure.
template <class R>
const ServerError* ServerErrorOf(const R& r) {
  if (r.has_value()) {
    ADD_FAILURE() << "succeeded";
    return nullptr;
  }
  const auto* e = base::As<ServerError>(r.error());
  if (e == nullptr) ADD_FAILURE() << "not a server error: " << r.error().Message();
  return e;
}

// A server that takes the connection and never answers (its listen queue
// accepts, nobody speaks): without any timeout set, the attempt ends after
// the default connect timeout instead of hanging; a timeout set in the URL or
// the environment still wins. Needs no server of its own.
TEST(PostgresTest, SilentServerEndsAtTheConnectTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base =
      "postgres://u:pw@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/db?sslmode=disable";

  struct Case {
    std::string url;
    std::optional<std::string> envTimeout;
    int seconds;
  };
  for (const Case& c : {Case{base, std::nullopt, kDefaultConnectTimeoutSeconds},
                        Case{base, std::string(""), kDefaultConnectTimeoutSeconds},
                        Case{base + "&connect_timeout=2", std::nullopt, 2},
                        Case{base, std::string("3"), 3}}) {
    ScopedEnv timeout("PGCONNECT_TIMEOUT", c.envTimeout);
    auto started = std::chrono::steady_clock::now();
    base::Status s = testutil::OpenPostgres(c.url)->Ping();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(s.has_value()) << c.url;
    EXPECT_THAT(s.error().Message(), HasSubstr("timeout expired")) << c.url;
    EXPECT_THAT(s.error().Message(), Not(HasSubstr("pw")));
    EXPECT_GE(took, std::chrono::seconds(c.seconds) - std::chrono::milliseconds(100)) << c.url;
    EXPECT_LT(took, std::chrono::seconds(c.seconds) + std::chrono::seconds(20)) << c.url;
  }
  ::close(fd);
}

TEST(PostgresTest, ExecRunsSeveralStatementsAndReportsRows) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempPgDatabase tdb(server);
  auto db = testutil::OpenPostgres(tdb.Url());
  TARNIX_ASSERT_OK(
      db->Exec("create table t (id serial primary key, name text);\n"
               "create table if not exists t (id int);\n"  // a notice, which must not be printed
               "insert into t (name) values ('a'), ('b');\n"
               "insert into t (name) values (null);"));
  auto r = db->Exec("update t set name = $1 where name is not null", Params{std::string("z")});
  TARNIX_ASSERT_OK(r);
  EXPECT_EQ(r->rowsAffected, 2);
  EXPECT_FALSE(r->lastInsertId.has_value());

  auto rows = db->Query("select id, name from t order by id");
  TARNIX_ASSERT_OK(rows);
  EXPECT_THAT(rows->Columns(), ElementsAre("id", "name"));
  std::vector<std::string> seen;
  while (rows->Next()) {
    auto name = rows->Nullable(1);
    TARNIX_ASSERT_OK(name);
    seen.push_back(*rows->Text(0) + "=" + name->value_or("NULL"));
  }
  EXPECT_THAT(seen, ElementsAre("1=z", "2=z", "3=NULL"));
  EXPECT_THAT(dbutil::QueryValue(*db, "select name from t where id = 3"), Optional(std::string()));
  EXPECT_THAT(dbutil::QueryValue(*db, "select name from t where id = 4"),
              testutil::IsErr(dbutil::ErrNoRows));
}

TEST(PostgresTest, ParametersOfEveryKind) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  auto db = testutil::OpenPostgres(server.Url("postgres"));
  auto quoted = dbutil::QueryColumn(
      *db, "select quote_ident(unnest($1::text[]))",
      Params{TextArray{{"plain", "Has Space", "q\"uote", "back\\slash", "{brace}", ""}}});
  TARNIX_ASSERT_OK(quoted);
  EXPECT_THAT(*quoted, ElementsAre("plain", "\"Has Space\"", "\"q\"\"uote\"", "\"back\\slash\"",
                                   "\"{brace}\"", "\"\""));
  EXPECT_THAT(dbutil::QueryColumn(*db, "select unnest($1::text[])", Params{TextArray{}}),
              Optional(ElementsAre()));

  auto row = db->QueryRow("select $1::bigint + 1, $2::text is null, $3::text",
                          Params{std::int64_t{-9000000000}, nullptr, std::string("ünï")});
  EXPECT_THAT(row.Text(0), Optional(std::string("-8999999999")));
  EXPECT_THAT(row.Bool(1), Optional(true));
  EXPECT_THAT(row.Text(2), Optional(std::string("ünï")));
}

// libpq reads every text up to its first NUL: statement texts, parameter
// values and connection settings holding one are refused before anything
// reaches the server, without the setting's value in the error.
TEST(PostgresTest, TextsHoldingNulAreRefusedWhole) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  using namespace std::string_literals;
  testutil::TempPgDatabase tdb(server);
  auto db = testutil::OpenPostgres(tdb.Url());
  auto r = db->Exec("create table a (x int);\0create table b (x int);"s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sql: statement text holds a NUL byte at offset 23");
  EXPECT_THAT(dbutil::QueryValue(*db, "select count(*) from pg_class where relname in ('a', 'b')"),
              Optional(std::string("0")));

  auto p = db->Exec("select $1::text, $2::text[]", Params{"ok"s, TextArray{{"x"s, "y\0z"s}}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "sql: parameter $2 holds a NUL byte at offset 7");
  EXPECT_FALSE(db->Exec("select $1::text", Params{"a\0b"s}));

  auto conn = testutil::OpenPostgres(server.Url(tdb.name(), "application_name=a%00b"))->Ping();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "sql: connection setting application_name holds a NUL byte at offset 1");
  auto secret = testutil::OpenPostgres(server.Url(tdb.name(), "password=Secret%00-42"))->Ping();
  ASSERT_FALSE(secret);
  EXPECT_THAT(secret.error().Message(), Not(HasSubstr("Secret")));
}

TEST(PostgresTest, ServerErrorsCarrySqlstateAndPosition) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  auto db = testutil::OpenPostgres(server.Url("postgres"));
  const std::string query = "select 1;\nselect * from missing_table";
  auto r = db->Exec(query);
  const ServerError* e = ServerErrorOf(r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Sqlstate(), "42P01");
  EXPECT_EQ(e->Severity(), "ERROR");
  EXPECT_EQ(e->Position(), std::to_string(query.find("missing_table") + 1));
  EXPECT_EQ(r.error().Message(),
            "ERROR: relation \"missing_table\" does not exist (SQLSTATE 42P01)");

  // The handle stays usable after a failed statement.
  EXPECT_THAT(dbutil::QueryValue(*db, "select 'still here'"), Optional(std::string("still here")));
  // The error must outlive the pointer into it.
  auto bad = db->Exec("select $1::int", Params{std::string("nan")});
  e = ServerErrorOf(bad);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Sqlstate(), "22P02");
  EXPECT_EQ(e->Position(), "");
}

// A session the server ends under a running statement says why, on both
// the paths a statement takes: its words, marked as a lost connection, not
// libpq's "server closed the connection unexpectedly".
TEST(PostgresTest, SessionEndedUnderAStatementSaysWhy) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  const std::string ended =
      "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)";
  for (const Params& params : {Params{}, Params{std::string("x")}}) {
    SCOPED_TRACE(params.empty() ? "simple protocol" : "with parameters");
    auto db = testutil::OpenPostgres(server.Url("postgres"));
    auto r = params.empty() ? db->Exec("select pg_terminate_backend(pg_backend_pid())")
                            : db->Exec("select pg_terminate_backend(pg_backend_pid()), $1", params);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrConnectionLost));
    EXPECT_EQ(r.error().Message(), ended);
  }
}

TEST(PostgresTest, UrlParametersReachTheServer) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempPgDatabase tdb(server);
  struct Case {
    std::string query, setting, want;
  };
  const Case cases[] = {
      {"search_path=app", "search_path", "app"},
      {"search_path=a%2C%20%22b%20c%22", "search_path", "a, \"b c\""},
      {"binary_parameters=yes&search_path=x", "search_path", "x"},
      {"options=-c%20search_path%3Dfirst&application_name=tarnix", "search_path", "first"},
      // The server splits libpq's "options" at every kind of white space
      // unless it is escaped, also at the end of the last value.
      {"tarnix.note=two%20words", "tarnix.note", "two words"},
      {"tarnix.note=a%09b%0Ac%0Dd%0Be%0Cf", "tarnix.note", "a\tb\nc\rd\ve\ff"},
      {"tarnix.note=back%5Cslash", "tarnix.note", "back\\slash"},
      {"tarnix.note=trailing%20", "tarnix.note", "trailing "},
  };
  for (const Case& c : cases) {
    auto db = testutil::OpenPostgres(tdb.Url(c.query));
    EXPECT_THAT(dbutil::QueryValue(*db, "select current_setting($1)", Params{c.setting}),
                Optional(c.want))
        << c.query;
  }
  // The tool's sessions are named "migrate" unless the URL names them.
  for (const auto& [query, want] : {std::pair<std::string, std::string>{"", "migrate"},
                                    {"application_name=tarnix-test", "tarnix-test"},
                                    {"fallback_application_name=other", "other"}}) {
    auto db = testutil::OpenPostgres(tdb.Url(query));
    EXPECT_THAT(dbutil::QueryValue(*db, "show application_name"), Optional(want)) << query;
  }
}

// Without a user in the URL or in PGUSER, the user is the one $USER names;
// a user that a named service gives still wins over that default.
TEST(PostgresTest, DefaultUser) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::PgServer anonymous = server;  // the password comes from PGPASSWORD
  anonymous.user.clear();
  anonymous.password.clear();
  ScopedEnv password("PGPASSWORD", server.password);
  ScopedEnv pguser("PGUSER", std::nullopt);
  ScopedEnv service("PGSERVICE", std::nullopt);
  {
    ScopedEnv user("USER", server.user);
    TARNIX_EXPECT_OK(testutil::OpenPostgres(anonymous.Url("postgres"))->Ping());
  }
  ScopedEnv user("USER", "tarnix_no_such_role");
  auto ping = testutil::OpenPostgres(anonymous.Url("postgres"))->Ping();
  ASSERT_FALSE(ping);
  EXPECT_THAT(ping.error().Message(), HasSubstr("tarnix_no_such_role"));

  testutil::TempDir dir;
  dir.Write("pg_service.conf", "[tarnix_test]\nuser=" + server.user + "\n");
  ScopedEnv serviceFile("PGSERVICEFILE", dir.Join("pg_service.conf"));
  TARNIX_EXPECT_OK(testutil::OpenPostgres(anonymous.Url("postgres", "service=tarnix_test"))->Ping());
  ScopedEnv named("PGSERVICE", "tarnix_test");
  TARNIX_EXPECT_OK(testutil::OpenPostgres(anonymous.Url("postgres"))->Ping());
}

TEST(PostgresTest, ConnectionFailures) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  if (server.host.starts_with("/")) GTEST_SKIP() << "socket connections may not ask for a password";

  testutil::PgServer wrong = server;
  wrong.password = "not-the-Secret-42";
  auto ping = testutil::OpenPostgres(wrong.Url("postgres"))->Ping();
  const ServerError* e = ServerErrorOf(ping);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Sqlstate(), "28P01");
  EXPECT_EQ(e->Severity(), "FATAL");
  EXPECT_THAT(ping.error().Message(), Not(HasSubstr("not-the-Secret-42")));
  EXPECT_THAT(ping.error().Message(), Not(HasSubstr("\n")));

  testutil::MissingPgDatabase missing(server);
  ping = testutil::OpenPostgres(missing.Url())->Ping();
  e = ServerErrorOf(ping);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Sqlstate(), "3D000");
  // The error names the server that gave it.
  EXPECT_EQ(ping.error().Message(), ServerName(server.host, server.port) + ": FATAL: database \"" +
                                        missing.name() + "\" does not exist (SQLSTATE 3D000)");

  // Nothing listens on port 1: not a server error, one line, no password.
  auto refused =
      testutil::OpenPostgres("postgres://u:not-the-Secret-42@127.0.0.1:1/db?sslmode=disable")->Ping();
  ASSERT_FALSE(refused);
  EXPECT_EQ(base::As<ServerError>(refused.error()), nullptr);
  EXPECT_THAT(refused.error().Message(), HasSubstr("Connection refused"));
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr("not-the-Secret-42")));
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr("\n")));
}

std::string BackendPid(Handle& db) {
  auto pid = dbutil::QueryValue(db, "select pg_backend_pid()::text");
  EXPECT_TRUE(pid.has_value()) << pid.error().Message();
  return pid.value_or("?");
}

TEST(PostgresTest, TransactionsCommitRollBackAndShareTheHandlesSession) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempPgDatabase tdb(server);
  auto db = testutil::OpenPostgres(tdb.Url());
  TARNIX_ASSERT_OK(db->Exec("create table t (v text)"));
  const std::string pid = BackendPid(*db);
  const std::string count = "select count(*) from t";
  {
    auto tx = db->Begin();
    TARNIX_ASSERT_OK(tx);
    EXPECT_TRUE(db->InTransaction());
    TARNIX_ASSERT_OK((*tx)->Exec("insert into t values ($1)", Params{std::string("kept")}));
    // One session: the handle runs inside the transaction and sees its work.
    EXPECT_THAT(dbutil::QueryValue(*db, count), Optional(std::string("1")));
    EXPECT_THAT(dbutil::QueryValue(**tx, "select pg_backend_pid()::text"), Optional(pid));
    TARNIX_ASSERT_OK((*tx)->Commit());
    EXPECT_FALSE(db->InTransaction());
    EXPECT_THAT((*tx)->Exec("select 1"),
                testutil::HasErrText("sql: transaction has already been committed or rolled back"));
  }
  {
    auto tx = db->Begin();
    TARNIX_ASSERT_OK(tx);
    TARNIX_ASSERT_OK((*tx)->Exec("insert into t values ('dropped')"));
  }  // destroyed unfinished: rolled back
  EXPECT_FALSE(db->InTransaction());
  {
    auto tx = db->Begin();
    TARNIX_ASSERT_OK(tx);
    ASSERT_FALSE((*tx)->Exec("insert into t values (1, 2)"));
    EXPECT_TRUE(db->InTransaction()) << "an aborted transaction is still open";
    // A commit after a failed statement must not pass for a success.
    EXPECT_THAT((*tx)->Commit(), testutil::HasErrText("commit unexpectedly resulted in rollback"));
  }
  // A transaction begun by a statement of its own is the session's too.
  TARNIX_ASSERT_OK(db->Exec("begin"));
  EXPECT_TRUE(db->InTransaction());
  TARNIX_ASSERT_OK(db->Exec("rollback"));
  EXPECT_FALSE(db->InTransaction());
  EXPECT_THAT(dbutil::QueryColumn(*db, "select v from t"), Optional(ElementsAre("kept")));
  EXPECT_EQ(BackendPid(*db), pid) << "every statement ran in one server session";

  db->Close();
  EXPECT_THAT(db->Exec("select 1"), testutil::HasErrText("sql: database is closed"));
}

// What goes with a BEGIN runs inside the transaction it begins; when it
// fails, Begin fails with its error and no transaction is left open. The
// login's process id is the server's own on a direct connection.
TEST(PostgresTest, StatementsSentWithTheBegin) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempPgDatabase tdb(server);
  auto db = testutil::OpenPostgres(tdb.Url());
  EXPECT_EQ(db->BackendPid(), 0) << "not connected yet";
  const std::string pid = BackendPid(*db);
  EXPECT_EQ(std::to_string(db->BackendPid()), pid);
  TARNIX_ASSERT_OK(db->Exec("create table t (v int)"));

  db->SetBeginStatements("insert into t values (1)");
  {
    dbutil::Rows rows;
    auto tx = db->BeginAndQuery("select count(*)::text from t", rows);
    TARNIX_ASSERT_OK(tx);
    ASSERT_TRUE(rows.Next());
    EXPECT_THAT(rows.Text(0), Optional(std::string("1")));
  }  // rolled back, the insert with it
  EXPECT_THAT(dbutil::QueryValue(*db, "select count(*) from t"), Optional(std::string("0")));

  auto errorOf = [](const auto& r) {
    return r.has_value() ? std::string("succeeded") : r.error().Message();
  };
  db->SetBeginStatements("insert into t values ('x')");
  EXPECT_THAT(errorOf(db->Begin()), HasSubstr("invalid input syntax"));
  EXPECT_FALSE(db->InTransaction());
  dbutil::Rows rows;
  EXPECT_THAT(errorOf(db->BeginAndQuery("select nothing", rows)),
              HasSubstr("invalid input syntax"));
  EXPECT_FALSE(db->InTransaction());

  db->SetBeginStatements("");
  dbutil::Rows none;
  EXPECT_THAT(errorOf(db->BeginAndQuery("select nothing", none)),
              HasSubstr("column \"nothing\" does not exist"));
  EXPECT_FALSE(db->InTransaction());
  auto tx = db->Begin();
  TARNIX_ASSERT_OK(tx);
  TARNIX_ASSERT_OK((*tx)->Commit());
  EXPECT_THAT(dbutil::QueryValue(*db, "select count(*) from t"), Optional(std::string("0")));
}

// Nothing one handle set on its session reaches another handle: each is a
// login of its own, ended by Close().
TEST(PostgresTest, EachHandleIsASessionOfItsOwn) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempPgDatabase tdb(server);
  const std::string url = tdb.Url("application_name=tarnix_session");
  std::string pid;
  {
    auto db = testutil::OpenPostgres(url);
    pid = BackendPid(*db);
    TARNIX_ASSERT_OK(db->Exec("create schema other; set search_path = other"));
    TARNIX_ASSERT_OK(db->Exec("select pg_advisory_lock(4242)"));
    EXPECT_THAT(dbutil::QueryValue(*db, "show search_path"), Optional(std::string("other")));
  }
  auto db = testutil::OpenPostgres(url);
  EXPECT_NE(BackendPid(*db), pid);
  EXPECT_THAT(dbutil::QueryValue(*db, "show search_path"),
              Optional(std::string("\"$user\", public")));
  EXPECT_THAT(dbutil::QueryValue(*db,
                                 "select count(*) from pg_locks where locktype = 'advisory' and "
                                 "objid = 4242 and database = (select oid from pg_database where "
                                 "datname = current_database())"),
              Optional(std::string("0")))
      << "the closed session's lock went with it";
}

// Ends the server session `pid` from another connection and waits until it
// is gone.
void Terminate(const std::string& url, const std::string& pid) {
  auto killer = testutil::OpenPostgres(url);
  TARNIX_ASSERT_OK(killer->Exec("select pg_terminate_backend($1::int)", {pid}));
  for (int i = 0; i < 200; ++i) {
    auto left = dbutil::QueryValue(
        *killer, "select count(*) from pg_stat_activity where pid = $1::int", {pid});
    TARNIX_ASSERT_OK(left);
    if (*left == "0") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FAIL() << "backend " << pid << " did not end";
}

// A handle whose server ended the connection connects again on its next
// statement, but a transaction that lost its connection fails instead of
// going on in a new session.
TEST(PostgresTest, ALostConnectionEndsItsTransaction) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempPgDatabase tdb(server);
  const std::string killerUrl = tdb.Url("application_name=killer");
  auto db = testutil::OpenPostgres(tdb.Url());
  TARNIX_ASSERT_OK(db->Exec("create table t (v int)"));
  const std::string pid = BackendPid(*db);
  Terminate(killerUrl, pid);
  EXPECT_FALSE(db->Exec("select 1"));  // the statement that finds it gone
  const std::string next = BackendPid(*db);
  EXPECT_NE(next, pid);
  EXPECT_NE(next, "?");

  auto tx = db->Begin();
  TARNIX_ASSERT_OK(tx);
  TARNIX_ASSERT_OK((*tx)->Exec("insert into t values (1)"));
  Terminate(killerUrl, next);
  EXPECT_FALSE((*tx)->Exec("insert into t values (2)"));
  EXPECT_FALSE((*tx)->Exec("insert into t values (3)"));
  EXPECT_FALSE((*tx)->Commit());
  EXPECT_THAT(dbutil::QueryValue(*db, "select count(*) from t"), Optional(std::string("0")));
}

}  // namespace
}  // namespace tarnix::sqldb
