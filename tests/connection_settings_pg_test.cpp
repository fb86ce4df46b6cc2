// End-to-end runs of the built binary with the connection URLs of
// high-availability setups and poolers: host lists whose first host is down,
// run-time settings that must reach pg_dump, and settings that a pooler drops
// on the way to the server, which must stop the run before anything changes.
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/url.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/sqldb/sqldb.h"
#include "testing/fixtures.h"
#include "testing/testing.h"

namespace tarnix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunResult;

// A loopback port where nothing listens: connections to it are refused at
// once, as to a primary that is down.
constexpr char kDeadPort[] = "1";

class ConnectionSettingsTest : public testutil::PgServerTest {
 protected:
  // `migrate -env .env` in the test's folder, DATABASE_URL unset.
  RunResult RunEnv(const std::string& url, const std::vector<std::string>& flags = {}) {
    dir_.Write(".env", "DATABASE_URL=" + url + "\n");
    std::vector<std::string> args = {"-env", ".env"};
    args.insert(args.end(), flags.begin(), flags.end());
    return testutil::RunMigrate(args, dir_.path(), {"DATABASE_URL="});
  }

  std::string UserInfo() const {
    std::string s = testutil::UrlEscape(server_.user);
    if (!server_.password.empty()) s += ":" + testutil::UrlEscape(server_.password);
    return s + "@";
  }

  void ExpectSchemaFileWritten(const RunResult& r) const {
    EXPECT_THAT(r.err, Not(HasSubstr("failed to write schema file")));
    const std::string schema = dir_.Read("db/schema.sql");
    EXPECT_THAT(schema, HasSubstr("CREATE TABLE public.tenants"));
    EXPECT_THAT(schema, HasSubstr("INSERT INTO public.schema_migrations (version) VALUES"));
  }
};

// A host list reaches libpq and pg_dump in order: the first host is refused,
// the second one serves the run and the dump; the password stays masked.
TEST_F(ConnectionSettingsTest, HostListWithTheFirstHostDown) {
  testutil::TempPgDatabase db(server_);
  const std::string path = "/" + testutil::UrlEscape(db.name());
  std::vector<std::string> urls;
  if (server_.host.starts_with("/")) {
    urls.push_back("postgres://" + UserInfo() + path + "?host=127.0.0.1," +
                   testutil::UrlEscape(server_.host) + "&port=" + kDeadPort + "," + server_.port +
                   "&sslmode=disable&target_session_attrs=read-write");
  } else {
    urls.push_back("postgres://" + UserInfo() + "127.0.0.1:" + kDeadPort + "," + server_.host +
                   ":" + server_.port + path + "?sslmode=disable&target_session_attrs=read-write");
    urls.push_back("postgres://" + UserInfo() + path + "?host=127.0.0.1," + server_.host +
                   "&port=" + kDeadPort + "," + server_.port + "&sslmode=disable");
  }
  bool first = true;
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    RunResult r = RunEnv(url, first ? std::vector<std::string>{} : std::vector<std::string>{"-da"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(first ? "Migrations applied successfully!\n"
                                       : "All migrations rolled back successfully!\n"));
    EXPECT_THAT(r.out, HasSubstr("\nDatabase: " + base::MaskUrlText(url) + "\n"));
    if (!server_.password.empty()) {
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(server_.password)));
    }
    if (first) ExpectSchemaFileWritten(r);
    first = false;
  }
}

// libpq refuses URL parameters it does not know, so pg_dump gets the run-time
// settings through PGOPTIONS, next to one the environment already has.
TEST_F(ConnectionSettingsTest, RunTimeSettingsReachPgDump) {
  testutil::TempPgDatabase db(server_);
  RunResult r = RunEnv(db.Url("statement_timeout=5000&options=-c%20lock_timeout%3D4000"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Migrations applied successfully!\n"));
  ExpectSchemaFileWritten(r);
}

// Through a pooler that drops the startup options, search_path=tenant1 would
// put the bookkeeping table in one schema and the tables in another: the
// run stops before it changes anything, naming the setting and the cause.
TEST_F(ConnectionSettingsTest, SettingDroppedByAPoolerStopsTheRun) {
  // PgBouncer with ignore_startup_parameters = options, as usually set up.
  TARNIX_REQUIRE_TOPOLOGY_OR_SKIP(bouncer, testutil::Topology::kSessionPooler);
  testutil::TempPgDatabase db(server_);
  testutil::PgExec(server_, db.name(), "create schema tenant1");
  const std::string tables =
      "select count(*) from pg_tables where schemaname in ('public', 'tenant1')";

  for (const std::string& query :
       {std::string("search_path=tenant1"), std::string("options=-c%20search_path%3Dtenant1")}) {
    SCOPED_TRACE(query);
    RunResult r = RunEnv(bouncer.Url(db.name(), query));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("did not take the setting search_path=tenant1"));
    EXPECT_THAT(r.err, HasSubstr("ignore_startup_parameters"));
    EXPECT_THAT(r.out, Not(HasSubstr("Applying: ")));
  }
  // Nothing was created, neither the bookkeeping table nor any other.
  std::unique_ptr<sqldb::Handle> check = testutil::OpenPostgres(db.Url());
  EXPECT_THAT(dbutil::QueryValue(*check, tables), ::testing::Optional(std::string("0")));

  // The same URL straight to the server works and puts everything in tenant1.
  RunResult r = RunEnv(db.Url("search_path=tenant1"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(dbutil::QueryValue(*check, "select count(*) from pg_tables where schemaname = "
                                         "'public'"),
              ::testing::Optional(std::string("0")));
  EXPECT_THAT(dbutil::QueryValue(*check, "select count(*) from pg_tables where schemaname = "
                                         "'tenant1' and tablename = 'schema_migrations'"),
              ::testing::Optional(std::string("1")));
}

// A setting the server rejects is the error of the run, whether the database
// exists or not: the failed existence check is never taken for a missing
// database, and nothing is created.
TEST_F(ConnectionSettingsTest, RejectedSettingIsTheErrorReported) {
  struct Case {
    std::string query;
    std::string want;
  };
  const Case cases[] = {
      {"search_path=x'%3B%20drop%20table%20t",
       "invalid value for parameter \"search_path\": \"x'; drop table t\""},
      {"statement_timeout=abc", "invalid value for parameter \"statement_timeout\": \"abc\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    testutil::TempPgDatabase existing(server_);
    testutil::MissingPgDatabase missing(server_);
    for (const std::string& url : {existing.Url(c.query), missing.Url(c.query)}) {
      RunResult r = RunEnv(url);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_THAT(r.err, HasSubstr(c.want));
      EXPECT_THAT(r.err, Not(HasSubstr("does not exist")));
      EXPECT_THAT(r.out, Not(HasSubstr("Applying: ")));
    }
    std::unique_ptr<sqldb::Handle> check = testutil::OpenPostgres(existing.Url());
    EXPECT_THAT(dbutil::QueryValue(*check, "select count(*) from pg_database where datname = $1",
                                   {missing.name()}),
                ::testing::Optional(std::string("0")));
    EXPECT_THAT(dbutil::QueryValue(*check, "select count(*) from pg_tables where schemaname "
                                           "not in ('pg_catalog', 'information_schema')"),
                ::testing::Optional(std::string("0")));
  }
}

// pg_dump gets neither the URL's fragment nor a schema name it would read as
// a pattern: the schema file holds exactly the search_path schema, and not
// the schema "axb" that the pattern a*b would also match.
TEST_F(ConnectionSettingsTest, SchemaFileOfAQuotedSchemaBehindAFragment) {
  for (const std::string& schema : {std::string("a\"b"), std::string("a*b"), std::string("a.b")}) {
    SCOPED_TRACE(schema);
    testutil::TempPgDatabase db(server_);
    testutil::PgExec(server_, db.name(), "create schema axb; create table axb.decoy (x int)");
    RunResult r = RunEnv(db.Url("search_path=" + testutil::UrlEscape(schema) + "#part=x"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("failed to write schema file")));
    const std::string quoted = sqldb::QuoteIdentifier(schema);
    const std::string file = dir_.Read("db/schema.sql");
    EXPECT_THAT(file, HasSubstr("CREATE TABLE " + quoted + ".tenants"));
    EXPECT_THAT(file, HasSubstr("INSERT INTO " + quoted + ".schema_migrations (version) VALUES"));
    EXPECT_THAT(file, Not(HasSubstr("decoy")));
  }
}

}  // namespace
}  // namespace tarnix
