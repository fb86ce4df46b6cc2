// The PostgreSQL driver against a real server: every driver operation on
// its own, then whole runs through the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/fs.h"
#include "pkg/base/url.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/driver/postgres/internal.h"
#include "pkg/driver/postgres/postgres.h"
#include "pkg/sqldb/sqldb.h"
#include "pkg/tarnix/db.h"
#include "pkg/tarnix/errors.h"
#include "testing/testing.h"

namespace tarnix::postgres {
namespace {

using testutil::ScopedEnv;

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::IsErr;
using testutil::PgExec;
using testutil::MissingPgDatabase;
using testutil::TempDir;
using testutil::TempPgDatabase;

// A URL that does not parse fails the test but still returns an empty Url, so the caller runs on
// to its own assertions instead of crashing here.
base::Url MustParse(const std::string& text) {
  base::Result<base::Url> u = base::ParseUrl(text);
  EXPECT_TRUE(u.has_value()) << u.error().Message();
  return u.has_value() ? *u : base::Url{};
}

// The driver keeps a pointer to `log`, so the stream must outlive it. Building a driver connects
// to nothing, which lets tests make one for a missing database or a dead port.
std::unique_ptr<PgDriver> MakeDriver(const std::string& url, std::ostream& log,
                                     const std::string& table = "schema_migrations") {
  // Positional initialisation: URL, log and table name have to stay the first three fields of
  // DriverConfig in this order. The timeouts keep their defaults, so the driver adds no lock or
  // statement timeout to its migration connection.
  return std::make_unique<PgDriver>(DriverConfig{MustParse(url), &log, table});
}

// The URL with another scheme, for the drivers of the other schemes.
std::string WithScheme(const std::string& url, const std::string& scheme) {
  return scheme + url.substr(url.find(':'));
}

// Null when Open fails, with the failure already recorded; callers assert on the pointer before
// using it. The session refers to `drv`, which therefore has to live longer than the session.
std::unique_ptr<Session> MustOpen(PgDriver& drv) {
  auto db = drv.Open();
  EXPECT_TRUE(db.has_value()) << db.error().Message();
  return db.has_value() ? *std::move(db) : nullptr;
}

// The log with every "in <duration>" replaced by "in T", so lines compare
// exactly.
std::string StripTimes(const std::string& log) {
  // "Applied: 001_users.sql in 12ms" becomes "Applied: 001_users.sql in T". The search runs from
  // the right, so a file name that itself contains " in " keeps its text, and lines such as
  // "Applying:" or "Writing:" pass through unchanged. The result ends in a newline even if the
  // input did not.
  std::istringstream in(log);
  std::string out, line;
  while (std::getline(in, line)) {
    size_t at = line.rfind(" in ");
    if (at != std::string::npos && (line.starts_with("Applied: ") || line.starts_with("Failed: ") ||
                                    line.starts_with("Rolled back: "))) {
      line = line.substr(0, at) + " in T";
    }
    out += line + "\n";
  }
  return out;
}

// A missing database whose name holds a double quote, with a driver for it;
// dropped when the test ends, also when an assertion ends it early.
struct QuotedDatabase {
  // The declaration order matters: `name` is built from `missing`, and `drv` from `name` and a
  // pointer to `log`. Members are destroyed in reverse, so the driver is gone before the stream it
  // writes to.
  MissingPgDatabase missing;
  std::string name;
  std::ostringstream log;
  std::unique_ptr<PgDriver> drv;

  explicit QuotedDatabase(const testutil::PgServer& server)
      : missing(server),
        name(missing.name() + "_q\"uote"),
        drv(MakeDriver(server.Url(name), log)) {}
  // Runs before the members are destroyed, so the driver is still usable. The statement is "drop
  // database if exists", which makes this harmless when the test never created the database or has
  // dropped it already; the result is ignored because a destructor has nowhere to report it.
  ~QuotedDatabase() { (void)drv->DropDatabase(); }
};

// ---------------------------------------------------------------------------
// Driver operations

TEST(PgDriverTest, CreateExistsDropWithQuoteInName) {
  // Declares `server`, or skips the test when there is no PostgreSQL server to run against.
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  QuotedDatabase quoted(server);
  const std::string& name = quoted.name;
  std::ostringstream& log = quoted.log;
  PgDriver* drv = quoted.drv.get();

  // The driver pings the database itself first, and the server's answer that no such database
  // exists turns into false rather than an error.
  EXPECT_EQ(drv->DatabaseExists(), false);
  TARNIX_ASSERT_OK(drv->CreateDatabase());
  // The log shows the raw name with its single quote character, while the SQL statement gets the
  // quoted identifier, in which that character is doubled. Comparing the whole log also proves
  // that the existence check printed nothing.
  EXPECT_EQ(log.str(), "Creating: " + name + "\n");
  EXPECT_EQ(drv->DatabaseExists(), true);

  // Creating it again fails with the server's complaint.
  base::Status again = drv->CreateDatabase();
  // CreateDatabase sends a plain "create database" without an existence check, so a second call
  // surfaces the server's error. 42P04 is PostgreSQL's duplicate_database.
  ASSERT_FALSE(again.has_value());
  const auto* se = base::As<sqldb::ServerError>(again.error());
  ASSERT_NE(se, nullptr) << again.error().Message();
  EXPECT_EQ(se->Sqlstate(), "42P04");

  TARNIX_ASSERT_OK(drv->DropDatabase());
  EXPECT_EQ(drv->DatabaseExists(), false);
}

// Port 1 stands for a server that refuses connections, and connect_timeout=2 bounds the wait
// should the attempt hang instead. The line is logged before the connection is opened, so a user
// sees what was being attempted even when it fails.
TEST(PgDriverTest, CreateDatabasePrintsItsLineEvenWhenTheServerIsUnreachable) {
  std::ostringstream log;
  auto drv = MakeDriver("postgres://127.0.0.1:1/nowhere?connect_timeout=2", log);
  EXPECT_FALSE(drv->CreateDatabase().has_value());
  EXPECT_EQ(log.str(), "Creating: nowhere\n");
  // An unreachable server must give an error and not false: false would claim that the database is
  // known to be absent.
  EXPECT_FALSE(drv->DatabaseExists().has_value());
}

TEST(PgDriverTest, RedshiftChecksExistenceOnTheUrlsOwnDatabase) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase db(server);
  MissingPgDatabase missing(server);
  std::ostringstream log;
  // The test server is plain PostgreSQL on an explicit port, so a redshift
  // URL reaches it; only the choice of database differs.
  EXPECT_EQ(MakeDriver(WithScheme(db.Url(), "redshift"), log)->DatabaseExists(), true);
  // With the redshift scheme DatabaseExists skips the ping, and openPostgresDB hands back a handle
  // on the URL's own database instead of the maintenance database. The lookup in pg_database thus
  // fails to connect when that database is missing, and the result is an error.
  base::Result<bool> absent =
      MakeDriver(WithScheme(missing.Url(), "redshift"), log)->DatabaseExists();
  ASSERT_FALSE(absent.has_value()) << "redshift must connect to the missing database itself";
  // The same database under the postgres scheme gives a definite false, which shows that the
  // scheme alone made the difference.
  EXPECT_EQ(MakeDriver(missing.Url(), log)->DatabaseExists(), false);
}

// Walks the bookkeeping table through its whole life on one session: absent, created, filled, read
// with limits, changed inside and outside a transaction, and finally written into a dump.
TEST(PgDriverTest, BookkeepingTableRoundTrip) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  std::ostringstream log;
  auto drv = MakeDriver(tmp.Url(), log);
  auto db = MustOpen(*drv);
  ASSERT_TRUE(db);

  EXPECT_EQ(db->MigrationsTableExists(), false);
  TARNIX_ASSERT_OK(db->CreateMigrationsTable());
  TARNIX_ASSERT_OK(db->CreateMigrationsTable());  // an existing table is fine
  EXPECT_EQ(db->MigrationsTableExists(), true);
  // Neither the table name nor the URL gives a schema here, so it comes from the server's
  // current_schema(), which is public in a fresh database.
  EXPECT_EQ(drv->quotedMigrationsTableName(db->Handle()), "public.schema_migrations");

  // Inserted out of order, so the order seen later comes from the queries and not from insertion.
  // "o'brien" breaks any statement that pastes a version into SQL without quoting it.
  for (const char* v : {"002", "001", "010", "o'brien"})
    TARNIX_ASSERT_OK(db->InsertMigration(db->Handle(), v));
  // The table itself refuses a second row for a version: 23505 is unique_violation. Callers can
  // rely on that instead of checking first.
  base::Status dup = db->InsertMigration(db->Handle(), "001");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(base::As<sqldb::ServerError>(dup.error())->Sqlstate(), "23505");

  using Set = std::set<std::string>;
  // A negative limit means no limit, and 0 means no rows. A positive limit takes the highest
  // versions first: "o'brien" sorts after the digits, so 1 gives it alone and 2 adds "010", not
  // "002".
  EXPECT_EQ(db->SelectMigrations(-1), Set({"001", "002", "010", "o'brien"}));
  EXPECT_EQ(db->SelectMigrations(0), Set());
  EXPECT_EQ(db->SelectMigrations(1), Set({"o'brien"}));
  EXPECT_EQ(db->SelectMigrations(2), Set({"o'brien", "010"}));

  // Inside a transaction the change is seen by the transaction only, and
  // gone after a rollback.
  {
    // The methods that write rows take the connection or transaction to work on as an argument, so
    // the same call can join an open transaction or run directly on the handle.
    auto tx = db->Handle().Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    TARNIX_ASSERT_OK(db->DeleteMigration(**tx, "010"));
    // Deleting a version that has no row succeeds, so a caller need not check for it first.
    TARNIX_ASSERT_OK(db->DeleteMigration(**tx, "never-recorded"));
    TARNIX_ASSERT_OK((*tx)->Rollback());
  }
  EXPECT_EQ(db->SelectMigrations(-1), Set({"001", "002", "010", "o'brien"}));
  TARNIX_ASSERT_OK(db->DeleteMigration(db->Handle(), "010"));
  EXPECT_EQ(db->SelectMigrations(-1), Set({"001", "002", "o'brien"}));

  // The migrations block lists the versions in the server's order, with
  // the quote doubled.
  auto dump = drv->dumpSchema(db->Handle(), "public.schema_migrations", {});
  // The dump is checked only if it worked, so this test still passes on a machine without a usable
  // pg_dump; DumpSchemaThroughPgDump is the one that requires it. "010" is absent below because it
  // was deleted above.
  if (dump) {
    EXPECT_THAT(*dump, EndsWith("\n--\n-- Tarnix schema migrations\n--\n\n"
                                "INSERT INTO public.schema_migrations (version) VALUES\n"
                                "    ('001'),\n    ('002'),\n    ('o''brien');\n"));
  }
  // The public schema was there already, so creating the table had no schema to announce, and none
  // of the other steps writes to the log.
  EXPECT_EQ(log.str(), "");
}

// Checks how a configured table name and the URL's search_path combine into the quoted name used
// in statements. A schema in the table name wins, then the first entry of the URL's search_path,
// then the server's current_schema(), and last "public".
TEST(PgDriverTest, TableNameResolution) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  testutil::PgExec(server, tmp.name(), "create schema \"My Schema\"; create schema other");
  struct Case {
    std::string query;  // extra URL parameters
    std::string table;  // migrationsTableName
    std::string want;   // qualified name
  };
  // The text before the first dot is the schema and the remaining pieces are quoted one by one:
  // "a.b c.d" gives a, "b c" and d, and only the middle one needs quotes. Naming does not require
  // the schema to exist, as nope1 and myschema show. "$user" gives no name of its own, so the
  // server decides, and it lands on other because no schema bears the user's name.
  const std::vector<Case> cases = {
      {"", "schema_migrations", "public.schema_migrations"},
      {"search_path=other,public", "schema_migrations", "other.schema_migrations"},
      {"search_path=other", "myschema.schema_migrations", "myschema.schema_migrations"},
      {"search_path=nope1,nope2", "schema_migrations", "nope1.schema_migrations"},
      // The search path's first schema as the server reads it: folded,
      // quoted, or "$user", which names the current schema's place.
      {"search_path=Other,public", "schema_migrations", "other.schema_migrations"},
      {"search_path=%22My%20Schema%22", "schema_migrations", "\"My Schema\".schema_migrations"},
      {"search_path=%22%24user%22,other", "schema_migrations", "other.schema_migrations"},
      {"", "My Schema.Versions", "\"My Schema\".\"Versions\""},
      {"", "a.b.c", "a.b.c"},
      {"", "a.b c.d", "a.\"b c\".d"},
  };
  // A fresh driver and session per row, because both the URL parameters and the table name are
  // fixed when the driver is built.
  for (const Case& c : cases) {
    std::ostringstream log;
    auto drv = MakeDriver(tmp.Url(c.query), log, c.table);
    auto db = MustOpen(*drv);
    ASSERT_TRUE(db);
    EXPECT_EQ(drv->quotedMigrationsTableName(db->Handle()), c.want) << c.query << " " << c.table;
  }

  // No schema of the server's search_path exists: current_schema() is NULL.
  testutil::PgExec(
      server, tmp.name(),
      "alter database " + sqldb::QuoteIdentifier(tmp.name()) + " set search_path = nope1, nope2");
  // A database's defaults apply from the next login on.
  {
    std::ostringstream log;
    auto drv = MakeDriver(tmp.Url(), log);
    auto db = MustOpen(*drv);
    ASSERT_TRUE(db);
    // Confirms the setup: the NULL reads as an empty string here. Without this check the next line
    // could pass simply because public was still the current schema.
    EXPECT_EQ(dbutil::QueryValue(db->Handle(), "select current_schema()"), "");
    // The last fallback: with no schema from the configuration, the URL or the server, the query's
    // coalesce ends at 'public'.
    EXPECT_EQ(drv->quotedMigrationsTableName(db->Handle()), "public.schema_migrations");
  }

  // The other schemes quote locally and keep inner dots inside one name.
  for (const char* scheme : {"redshift", "spanner-postgres"}) {
    // "a.b.c" splits into schema a and the parts b and c, which are joined again before quoting,
    // so the table becomes the single identifier "b.c". Local quoting also puts quotes around
    // names that do not need them.
    std::ostringstream log;
    auto drv = MakeDriver(WithScheme(tmp.Url(), scheme), log, "a.b.c");
    auto db = MustOpen(*drv);
    ASSERT_TRUE(db);
    EXPECT_EQ(drv->quotedMigrationsTableName(db->Handle()), "\"a\".\"b.c\"") << scheme;
    // This driver borrows the session of the other one. That works because the URL names the
    // schema and the quoting is local, so no query is sent, and the schema s need not exist.
    auto plain = MakeDriver(WithScheme(tmp.Url("search_path=s"), scheme), log);
    EXPECT_EQ(plain->quotedMigrationsTableName(db->Handle()), "\"s\".\"schema_migrations\"") << scheme;
  }
}

TEST(PgDriverTest, CreateMigrationsTableCreatesAMissingSchema) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  std::ostringstream log;
  auto drv = MakeDriver(tmp.Url(), log, "My Schema.schema_migrations");
  auto db = MustOpen(*drv);
  ASSERT_TRUE(db);
  // A missing schema counts as a missing table, not as an error, so the engine can ask this before
  // anything has been created.
  EXPECT_EQ(db->MigrationsTableExists(), false);
  TARNIX_ASSERT_OK(db->CreateMigrationsTable());
  // The schema is announced by its quoted name, as it appears in statements.
  EXPECT_EQ(log.str(), "Creating schema: \"My Schema\"\n");
  EXPECT_EQ(db->MigrationsTableExists(), true);
  TARNIX_ASSERT_OK(db->CreateMigrationsTable());
  EXPECT_EQ(log.str(), "Creating schema: \"My Schema\"\n") << "printed once only";
}

// Ping tells apart a server that answers, one that refuses the login and one that cannot be
// reached. An answer that the database is missing counts as success, since it proves that the
// server is up.
TEST(PgDriverTest, Ping) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  MissingPgDatabase missing(server);
  std::ostringstream log;
  TARNIX_EXPECT_OK(MakeDriver(tmp.Url(), log)->Ping());
  // The server answers; that the database is missing is the engine's to fix.
  TARNIX_EXPECT_OK(MakeDriver(missing.Url(), log)->Ping());

  // A copy, so the wrong password stays out of the settings used for the other connections.
  testutil::PgServer bad = server;
  bad.password = "Wr0ngSecretPw";
  base::Status denied = MakeDriver(bad.Url(tmp.name()), log)->Ping();
  ASSERT_FALSE(denied.has_value());
  // Error messages end up in terminals and build logs, so the password must not be in them, while
  // the server's reason still has to be.
  EXPECT_THAT(denied.error().Message(), Not(HasSubstr("Wr0ngSecretPw")));
  EXPECT_THAT(denied.error().Message(), HasSubstr("password authentication failed"));

  // Nothing answered at all, which has to stay a failure, unlike the missing database above.
  base::Status down = MakeDriver("postgres://127.0.0.1:1/x?connect_timeout=2", log)->Ping();
  EXPECT_FALSE(down.has_value());
  EXPECT_EQ(log.str(), "");
}

TEST(PgDriverTest, QueryErrorCarriesTheServersPosition) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  std::ostringstream log;
  auto drv = MakeDriver(tmp.Url(), log);
  auto db = MustOpen(*drv);
  ASSERT_TRUE(db);
  // The marker line is part of the text sent to the server, as it is when the engine sends a
  // block, so positions count from the marker and not from the first statement.
  const std::string query = "-- migrate:up\nselect 1;\nselect * from missing_table;\n";
  base::Result<dbutil::ExecResult> r = db->Handle().Exec(query);
  ASSERT_FALSE(r.has_value());
  base::Error qe = drv->QueryError(query, r.error());
  const auto* typed = base::As<QueryError>(qe);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Position(), 39);
  EXPECT_EQ(typed->Query(), query);
  // Line and column are worked out from the query text and the position, then put in front of the
  // server's own message.
  EXPECT_EQ(qe.Message(), "line: 3, column: 15, position: 39: " + r.error().Message());

  // Errors without a position, and errors not from the server, give 0.
  base::Result<dbutil::ExecResult> noPos = db->Handle().Exec("select 1/0");
  ASSERT_FALSE(noPos.has_value());
  EXPECT_EQ(base::As<QueryError>(drv->QueryError("select 1/0", noPos.error()))->Position(), 0);
  // Without a ServerError in the chain there is no position to read. The error is still wrapped in
  // a QueryError, but its message gets no line and column prefix.
  base::Error plain = drv->QueryError("x", base::NewError("boom"));
  EXPECT_EQ(base::As<QueryError>(plain)->Position(), 0);
  EXPECT_EQ(plain.Message(), "boom");
}

// The URL's search_path decides both where the bookkeeping table goes and which schemas are
// dumped. Objects in schemas it does not list, public among them, must stay out of the file.
TEST(PgDriverTest, DumpSchemaThroughPgDump) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  testutil::PgExec(server, tmp.name(),
                   "create schema a; create schema b; create schema hidden;"
                   "create table a.t1 (id int); create table b.t2 (id int);"
                   "create table hidden.t3 (id int); create table public.t4 (id int)");
  std::ostringstream log;
  // The encoded space after the comma checks that entries are trimmed: untrimmed, the second
  // schema would be called " b" and b.t2 would be missing from the dump.
  auto drv = MakeDriver(tmp.Url("search_path=a,%20b"), log);
  auto db = MustOpen(*drv);
  ASSERT_TRUE(db);
  TARNIX_ASSERT_OK(db->CreateMigrationsTable());
  // The later version goes in first, so the ascending order in the dump must come from sorting.
  TARNIX_ASSERT_OK(db->InsertMigration(db->Handle(), "20260403132426"));
  TARNIX_ASSERT_OK(db->InsertMigration(db->Handle(), "20260403130933"));

  base::Result<std::string> dump = db->DumpSchema({});
  ASSERT_TRUE(dump.has_value()) << dump.error().Message();
  // pg_dump opens its output with a comment header; the schema file must start at the first real
  // line, with neither that header nor a blank line before it.
  EXPECT_THAT(*dump, Not(StartsWith("--")));
  EXPECT_THAT(*dump, Not(StartsWith("\n")));
  EXPECT_THAT(*dump, AllOf(HasSubstr("CREATE TABLE a.t1"), HasSubstr("CREATE TABLE b.t2"),
                           Not(HasSubstr("hidden.t3")), Not(HasSubstr("public.t4"))));
  EXPECT_THAT(*dump, EndsWith("\n--\n-- Tarnix schema migrations\n--\n\n"
                              "INSERT INTO a.schema_migrations (version) VALUES\n"
                              "    ('20260403130933'),\n    ('20260403132426');\n"));
  // The fixed key keeps two dumps of one schema identical.
  EXPECT_EQ(db->DumpSchema({}), *dump);
}

// Two drivers on the same database and table stand for two concurrent runs. TryLock does not wait:
// it reports at once whether this session holds the lock.
TEST(PgDriverTest, TryLockExcludesASecondRun) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  std::ostringstream log1, log2;
  auto drv1 = MakeDriver(tmp.Url(), log1);
  auto drv2 = MakeDriver(tmp.Url(), log2);
  auto db1 = MustOpen(*drv1);
  auto db2 = MustOpen(*drv2);
  ASSERT_TRUE(db1 && db2);

  EXPECT_EQ(db1->TryLock(), true);
  // Asking again must not count as a second hold, or the single Unlock below would leave the lock
  // taken.
  EXPECT_EQ(db1->TryLock(), true) << "held already";
  EXPECT_EQ(db2->TryLock(), false);
  // The session that was refused can say who holds the lock, for a message to the waiting user.
  EXPECT_THAT(db2->DescribeLockHolder(), StartsWith("pid "));
  // The holder's migration connection stays usable while it holds the lock,
  // and nothing it runs there reaches the lock.
  TARNIX_EXPECT_OK(db1->CreateMigrationsTable());
  // Advisory locks belong to a server session, and this call releases those of the session it runs
  // in. The lock survives because it is held on a connection of its own, not on the migration
  // connection; "discard all" below would release it in the same way.
  TARNIX_EXPECT_OK(db1->Handle().Exec("select pg_advisory_unlock_all()"));
  TARNIX_EXPECT_OK(db1->Handle().Exec("discard all"));
  // Asks the lock's own connection, so it proves more than the refusal on the next line: the
  // holder itself still knows that it has the lock.
  TARNIX_EXPECT_OK(db1->CheckLock());
  EXPECT_EQ(db2->TryLock(), false);
  db1->Unlock();
  EXPECT_EQ(db2->TryLock(), true);

  // Another bookkeeping table is another lock.
  auto drv3 = MakeDriver(tmp.Url(), log1, "other_migrations");
  // db2 still holds the lock for schema_migrations. The lock key is a hash that includes the
  // configured table name, so runs that keep separate books in one database do not block each
  // other.
  EXPECT_EQ(MustOpen(*drv3)->TryLock(), true);

  // Schemes without advisory locks always get theirs.
  for (const char* scheme : {"redshift", "spanner-postgres"}) {
    auto drv = MakeDriver(WithScheme(tmp.Url(), scheme), log1);
    // These drivers use the very table name whose lock db2 holds, on the same server. Getting true
    // shows that no advisory lock was asked for.
    EXPECT_EQ(MustOpen(*drv)->TryLock(), true) << scheme;
  }
  EXPECT_EQ(log1.str(), "");
}

// A section names its migration in application_name, as other sessions
// see it, and sets its lock timeout: in a transaction for each transaction
// the section begins (a retry's too) and no longer once it ends, committed
// or rolled back; outside one for the session, until EndSection.
TEST(PgDriverTest, SectionSettingsLastAsLongAsTheSection) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  std::ostringstream log;
  auto drv = MakeDriver(tmp.Url(), log);
  auto session = MustOpen(*drv);
  ASSERT_TRUE(session);
  // BeginSection and EndSection change the settings of this connection, so the checks and the
  // transactions below have to run on it.
  sqldb::Handle& db = session->Handle();
  // The backend's process id is how the observer finds this session in pg_stat_activity. Should
  // the query fail, the empty pid breaks the lookup and the comparison sees "?".
  const std::string pid = dbutil::QueryValue(db, "select pg_backend_pid()::text").value_or("");
  auto observer = testutil::OpenPostgres(tmp.Url());
  // The migration session's name as another session sees it, and its lock
  // timeout as it sees it itself.
  auto seen = [&](dbutil::Transaction& on) {
    auto name = dbutil::QueryValue(
        *observer, "select application_name from pg_stat_activity where pid = " + pid);
    // A lock timeout cannot be read from another session, so it is asked on the connection or
    // transaction under test. "0" means no limit, and the server prints three seconds as "3s".
    auto timeout = dbutil::QueryValue(on, "show lock_timeout");
    return name.value_or("?") + "|" + timeout.value_or("?");
  };
  EXPECT_EQ(seen(db), "migrate|0");

  // In this mode the section merely remembers its settings; they are applied when a transaction
  // begins and end with it.
  TARNIX_ASSERT_OK(session->BeginSection("7", std::chrono::seconds(3), /*inTransaction=*/true));
  EXPECT_EQ(seen(db), "migrate|0") << "nothing before the transaction";
  // Two transactions in one section: the second has to get the settings again, as a retry would,
  // and a rollback has to clear them as thoroughly as a commit.
  for (bool commit : {true, false}) {
    auto tx = db.Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    EXPECT_EQ(seen(**tx), "migrate 7|3s") << commit;
    TARNIX_EXPECT_OK(commit ? (*tx)->Commit() : (*tx)->Rollback());
    EXPECT_EQ(seen(db), "migrate|0") << commit;
  }
  TARNIX_EXPECT_OK(session->EndSection());
  {
    // A transaction begun after EndSection must not pick up the finished section's name or
    // timeout.
    auto tx = db.Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    EXPECT_EQ(seen(**tx), "migrate|0") << "after the section";
  }

  // With no transaction to tie them to, the settings apply to the session at once, so EndSection
  // has to undo them itself.
  TARNIX_ASSERT_OK(session->BeginSection("8", std::chrono::seconds(2), /*inTransaction=*/false));
  EXPECT_EQ(seen(db), "migrate 8|2s");
  TARNIX_EXPECT_OK(session->EndSection());
  EXPECT_EQ(seen(db), "migrate|0");
  EXPECT_EQ(log.str(), "");
}

// The lock lasts as long as the server session that holds it, so a run must notice when that
// session dies. The test ends the session at four moments: after an answered check, after a check
// whose answer has not been read, with no check out, and before a check is sent.
TEST(PgDriverTest, LockKnowsWhenItsConnectionEnded) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  std::ostringstream log;
  auto drv = MakeDriver(tmp.Url(), log);
  auto db = MustOpen(*drv);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->TryLock(), true);
  TARNIX_EXPECT_OK(db->CheckLock());

  // An administrator or a server timeout ends the session that holds it.
  PgExec(server, tmp.name(),
         "select pg_terminate_backend(pid) from pg_locks where locktype = 'advisory' and "
         "database = (select oid from pg_database where datname = current_database())");
  // The failure names the lost lock first, so the engine can stop with a reason instead of
  // carrying on unprotected.
  base::Status held = db->CheckLock();
  ASSERT_FALSE(held.has_value());
  EXPECT_THAT(held.error().Message(), StartsWith("lost the migration lock: "));
  // The next run is not kept waiting by a lock nobody holds.
  auto next = MustOpen(*drv);
  ASSERT_TRUE(next);
  // The server frees an advisory lock when its session ends. An assertion, because the steps below
  // need `next` to be the holder.
  ASSERT_EQ(next->TryLock(), true);

  // The check that the engine sends before a block is answered while the
  // block runs, and read before the commit: a session that ended after
  // that answer came has lost the lock all the same.
  std::unique_ptr<sqldb::Handle> watch = testutil::OpenPostgres(tmp.Url());
  // `watch` is a separate connection, since the lock's own connection is internal to the session.
  // Advisory locks are kept per database, and this database belongs to the test alone, so the
  // filter finds the one holder.
  base::Result<std::string> holder = dbutil::QueryValue(
      *watch,
      "select pid::text from pg_locks where locktype = 'advisory' and granted and database = "
      "(select oid from pg_database where datname = current_database())");
  ASSERT_TRUE(holder.has_value()) << holder.error().Message();
  // Sends the check without waiting for its answer, which CheckLock reads later.
  next->StartLockCheck();
  // Idle after the check's query: its answer is on its way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The server reports a session as idle, with its last query still shown, once it has finished
  // that query. Waiting for this fixes the order: the good answer is sent first and the session
  // ends afterwards.
  while (dbutil::QueryValue(*watch,
                            "select exists (select 1 from pg_stat_activity where pid = $1::int "
                            "and state = 'idle' and query = 'select pg_backend_pid()::text')",
                            {*holder}) != "t") {
    // Turns a check that never shows up into a failure after 30 seconds instead of a test that
    // hangs.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Returns once the process has gone, its connection closed.
  EXPECT_EQ(dbutil::QueryValue(*watch, "select pg_terminate_backend($1::int, 30000)", {*holder}),
            "t");
  // The answer waiting on the connection says that all is well. CheckLock has to look beyond it
  // and find the termination message that arrived behind it.
  held = next->CheckLock();
  ASSERT_FALSE(held.has_value());
  // The server said why it ended the session, after the answer: its words,
  // not libpq's "server closed the connection unexpectedly".
  EXPECT_EQ(held.error().Message(),
            "lost the migration lock: FATAL: terminating connection due to administrator command "
            "(SQLSTATE 57P01)");

  // Likewise on a lock's connection with no query out, ended once it idles.
  auto idle = MustOpen(*drv);
  ASSERT_TRUE(idle);
  // Works because the previous holder's session is gone, and leaves `idle` as the sole holder for
  // the query below to end.
  ASSERT_EQ(idle->TryLock(), true);
  // The second argument makes the call wait up to 30 seconds for the process to exit, and the
  // count of 1 confirms that exactly one lock was held. Without the wait CheckLock could run while
  // the connection was still alive.
  EXPECT_EQ(dbutil::QueryValue(*watch,
                               "select count(pg_terminate_backend(pid, 30000)) from pg_locks where "
                               "locktype = 'advisory' and granted and database = (select oid from "
                               "pg_database where datname = current_database())"),
            "1");
  // No check was started here, so CheckLock has to find out by itself, and it must still report
  // the server's words.
  held = idle->CheckLock();
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().Message(),
            "lost the migration lock: FATAL: terminating connection due to administrator command "
            "(SQLSTATE 57P01)");

  // And on one whose check went out after the session ended, as before a
  // block that runs outside a transaction: the reason is that check's answer.
  auto late = MustOpen(*drv);
  ASSERT_TRUE(late);
  ASSERT_EQ(late->TryLock(), true);
  EXPECT_EQ(dbutil::QueryValue(*watch,
                               "select count(pg_terminate_backend(pid, 30000)) from pg_locks where "
                               "locktype = 'advisory' and granted and database = (select oid from "
                               "pg_database where datname = current_database())"),
            "1");
  // The order is the point: the connection is already dead when the check goes out, so sending
  // must not hide the reason that PollLock then reports.
  late->StartLockCheck();
  held = late->PollLock();
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().Message(),
            "lost the migration lock: FATAL: terminating connection due to administrator command "
            "(SQLSTATE 57P01)");
}

// ---------------------------------------------------------------------------
// Whole runs through the engine

constexpr char kUsers[] =
    "-- migrate:up\ncreate table users (id serial primary key, name text);\n"
    "-- migrate:down\ndrop table users;\n";
// References users, so a test has to give it a higher version than the file holding kUsers.
constexpr char kPosts[] =
    "-- migrate:up\ncreate table posts (id serial primary key, user_id int references users);\n"
    "-- migrate:down\ndrop table posts;\n";
// Depends on no other table, so it can be applied before or after the others, which the
// out-of-order test needs.
constexpr char kTags[] =
    "-- migrate:up\ncreate table tags (id int);\n-- migrate:down\ndrop table tags;\n";

// An engine set up like the front end does, with its output captured and
// its schema file inside a temporary folder.
struct EngineRun {
  // `config` holds a pointer to `log`, and the engine is built from `config`, so an EngineRun must
  // stay where it was constructed. The declaration order keeps the folder and the log alive until
  // the engine is gone.
  TempDir dir;
  std::ostringstream log;
  Config config;
  DB db;

  explicit EngineRun(const std::string& url) {
    // The engine finds a driver by the URL's scheme in the registry, so the dialects have to be
    // registered before an engine is used.
    Register();
    config.DatabaseURL = MustParse(url);
    config.Log = &log;
    config.MigrationsDir = {dir.Join("migrations")};
    config.SchemaFile = dir.Join("db/schema.sql");
    Rebuild();
  }
  // A new engine (a run of its own) with the settings as `config` has them
  // now.
  void Rebuild() { db = DB(config); }
  // Writing a name again replaces the file, which some tests use to change a migration that has
  // been rolled back.
  void Write(const std::string& name, const std::string& content) {
    dir.Write("migrations/" + name, content);
  }
  std::string Log() { return StripTimes(log.str()); }
  // Reads the versions over a connection of its own and logs to a private stream, so looking at
  // the state adds nothing to the output under test. It takes the URL and table name from the
  // engine's settings and not from `config`, which may have been edited since the last Rebuild.
  std::set<std::string> Applied() {
    std::ostringstream quiet;
    auto drv =
        MakeDriver(db.config().DatabaseURL->String(), quiet, db.config().MigrationsTableName);
    auto h = MustOpen(*drv);
    if (!h) return {};
    auto v = h->SelectMigrations(-1);
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v.has_value() ? *v : std::set<std::string>{};
  }
  // to_regclass finds indexes as well as tables, and tests use this for both. A bare name is
  // looked up along the URL's search_path, a name such as "s1.users" in that schema. It gives NULL
  // for a missing relation, which coalesce turns into an empty string.
  bool HasTable(const std::string& table) {
    std::ostringstream quiet;
    auto drv = MakeDriver(db.config().DatabaseURL->String(), quiet);
    auto h = MustOpen(*drv);
    auto v = dbutil::QueryValue(h->Handle(), "select coalesce(to_regclass($1)::text, '')", {table});
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v.has_value() && !v->empty();
  }
};

// Follows one database from creation to the last rollback and checks the log, the recorded
// versions and the schema file after the steps.
TEST(PgEngineTest, CreateMigrateAndRollBackWithSchemaFile) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  MissingPgDatabase missing(server);
  EngineRun run(missing.Url());
  run.Write("001_users.sql", kUsers);
  run.Write("002_posts.sql", kPosts);

  TARNIX_ASSERT_OK(run.db.CreateAndMigrate());
  // The schema file is written once, after the last migration, and not after each one. Comparing
  // the whole log also fixes the order of the lines.
  EXPECT_EQ(run.Log(), "Creating: " + missing.name() +
                           "\n"
                           "Applying: 001_users.sql\nApplied: 001_users.sql in T\n"
                           "Applying: 002_posts.sql\nApplied: 002_posts.sql in T\n"
                           "Writing: " +
                           run.db.config().SchemaFile + "\n");
  EXPECT_EQ(run.Applied(), std::set<std::string>({"001", "002"}));
  std::string schema = run.dir.Read("db/schema.sql");
  EXPECT_THAT(schema, AllOf(Not(StartsWith("--")), HasSubstr("CREATE TABLE public.users"),
                            HasSubstr("CREATE TABLE public.posts"),
                            EndsWith("INSERT INTO public.schema_migrations (version) VALUES\n"
                                     "    ('001'),\n    ('002');\n")));

  // Nothing pending: no line but the schema file's, still a success.
  run.log.str("");
  // The database exists by now, so no "Creating:" line appears either.
  TARNIX_ASSERT_OK(run.db.CreateAndMigrate());
  EXPECT_EQ(run.Log(), "Writing: " + run.db.config().SchemaFile + "\n");

  run.log.str("");
  // One rollback undoes the latest applied version and leaves the earlier one in place.
  TARNIX_ASSERT_OK(run.db.Rollback());
  EXPECT_EQ(run.Log(),
            "Rolling back: 002_posts.sql\nRolled back: 002_posts.sql in T\n"
            "Writing: " +
                run.db.config().SchemaFile + "\n");
  EXPECT_FALSE(run.HasTable("posts"));
  schema = run.dir.Read("db/schema.sql");
  EXPECT_THAT(schema, AllOf(Not(HasSubstr("posts")), EndsWith("    ('001');\n")));

  TARNIX_ASSERT_OK(run.db.Rollback());
  // With no versions left the block keeps its heading but has no INSERT, because an INSERT without
  // rows would not be valid SQL.
  EXPECT_THAT(run.dir.Read("db/schema.sql"), EndsWith("\n--\n-- Tarnix schema migrations\n--\n\n"));
  // Having nothing to roll back is an error of its own kind, so a caller can tell it from a
  // rollback that failed.
  EXPECT_THAT(run.db.Rollback(), IsErr(ErrNoRollback));
  EXPECT_EQ(run.Applied(), std::set<std::string>());
}

TEST(PgEngineTest, StrictOrderRefusesAnOlderPendingVersion) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  EngineRun run(tmp.Url());
  // Version 002 is applied while it is the only file; adding 001 afterwards makes an older version
  // pending, as happens when two branches are merged.
  run.Write("002_users.sql", kUsers);
  TARNIX_ASSERT_OK(run.db.Migrate());
  run.Write("001_tags.sql", kTags);
  run.Write("003_posts.sql", kPosts);

  // The engine was built from the earlier settings, so the change takes effect with Rebuild.
  run.config.Strict = true;
  run.Rebuild();
  run.log.str("");
  base::Status refused = run.db.Migrate();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "migration `001` is out of order with already applied migrations, the version number "
            "has to be higher than the applied migration `002` in --strict mode");
  // The order is checked before anything runs: not even 003, which is in order by itself, was
  // started.
  EXPECT_EQ(run.log.str(), "");
  EXPECT_EQ(run.Applied(), std::set<std::string>({"002"}));

  run.config.Strict = false;
  run.Rebuild();
  TARNIX_ASSERT_OK(run.db.Migrate());
  // Without strict mode the pending files run in version order, so the late 001 goes first.
  // StartsWith leaves room for the schema file's line.
  EXPECT_THAT(run.Log(), StartsWith("Applying: 001_tags.sql\nApplied: 001_tags.sql in T\n"
                                    "Applying: 003_posts.sql\nApplied: 003_posts.sql in T\n"));
  EXPECT_EQ(run.Applied(), std::set<std::string>({"001", "002", "003"}));
}

TEST(PgEngineTest, FailingStatementPointsAtTheFault) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  EngineRun run(tmp.Url());
  run.Write("001_users.sql", kUsers);
  run.Write("002_bad.sql",
            "-- migrate:up\ncreate table a (id int);\nselect * from missing_table;\n"
            "-- migrate:down\ndrop table a;\n");
  run.Write("003_tags.sql", kTags);

  base::Status failed = run.db.Migrate();
  ASSERT_FALSE(failed.has_value());
  // The run stops at the failure: 003 is not started and no schema file is written.
  EXPECT_EQ(run.Log(),
            "Applying: 001_users.sql\nApplied: 001_users.sql in T\n"
            "Applying: 002_bad.sql\nFailed: 002_bad.sql in T\n");
  const auto* qe = base::As<QueryError>(failed.error());
  ASSERT_NE(qe, nullptr) << failed.error().Message();
  // Counted from the block's start: 14 characters for the marker line and 25 for the create
  // statement put the select at 40, and "select * from " is 14 more, which gives 54 at column 15.
  EXPECT_THAT(failed.error().Message(),
              StartsWith("line: 3, column: 15, position: 54: ERROR: relation \"missing_table\" "
                         "does not exist"));
  // Migrations run in separate transactions, so 001 was committed before 002 began and stays.
  EXPECT_EQ(run.Applied(), std::set<std::string>({"001"}));
  EXPECT_TRUE(run.HasTable("users"));
  EXPECT_FALSE(run.HasTable("a")) << "the failed block's transaction must be rolled back";
  EXPECT_FALSE(run.HasTable("tags"));
}

TEST(PgEngineTest, BlockWithoutTransaction) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  EngineRun run(tmp.Url());
  run.Write("001_users.sql", kUsers);
  // PostgreSQL refuses to create or drop an index concurrently inside a transaction block, so both
  // directions have to opt out.
  run.Write("002_index.sql",
            "-- migrate:up transaction:false\n"
            "create index concurrently idx_users_name on users (name);\n"
            "-- migrate:down transaction:false\n"
            "drop index concurrently idx_users_name;\n");
  TARNIX_ASSERT_OK(run.db.Migrate());
  EXPECT_TRUE(run.HasTable("idx_users_name"));
  EXPECT_EQ(run.Applied(), std::set<std::string>({"001", "002"}));
  TARNIX_ASSERT_OK(run.db.Rollback());
  EXPECT_FALSE(run.HasTable("idx_users_name"));
  EXPECT_EQ(run.Applied(), std::set<std::string>({"001"}));
}

// Outside a transaction the server gets one statement at a time, so several
// statements that refuse to run in a transaction work in one block; a
// failure keeps what ran before it, records nothing, reports its position
// within the block and says which statements stayed.
TEST(PgEngineTest, BlockWithoutTransactionRunsStatementByStatement) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  EngineRun run(tmp.Url());
  run.Write("001_users.sql", kUsers);
  // Holds semicolons that do not end a statement: in a comment, in a "begin atomic" body and
  // inside dollar quotes. Splitting at any of them would send the server broken SQL. The down
  // block checks the opposite case, several statements on one line.
  run.Write("002_indexes.sql",
            "-- migrate:up transaction:false\n"
            "create index concurrently idx_a on users (name);\n"
            "-- a comment; with a semicolon\n"
            "create index concurrently idx_b on users (id);\n"
            "create function two() returns int language sql begin atomic select 1; select 2; end;\n"
            "do $$ begin perform 1; end $$;\n"
            "-- migrate:down transaction:false\n"
            "drop index concurrently idx_a; drop index concurrently idx_b; drop function two;\n");
  TARNIX_ASSERT_OK(run.db.Migrate());
  EXPECT_TRUE(run.HasTable("idx_a"));
  EXPECT_TRUE(run.HasTable("idx_b"));
  EXPECT_EQ(run.Applied(), std::set<std::string>({"001", "002"}));
  TARNIX_ASSERT_OK(run.db.Rollback());
  EXPECT_FALSE(run.HasTable("idx_a"));
  EXPECT_FALSE(run.HasTable("idx_b"));

  // Reuses version 002, which the rollback has made pending again. The third statement has a
  // typing error, with good statements on both sides of it.
  run.Write("002_indexes.sql",
            "-- migrate:up transaction:false\n"
            "create index concurrently idx_a on users (name);\n"
            "create index concurrently idx_b on users (id);\n"
            "create indx idx_c on users (name);\n"
            "create index concurrently idx_d on users (name);\n"
            "-- migrate:down\n");
  base::Status failed = run.db.Migrate();
  ASSERT_FALSE(failed.has_value());
  // The position counts from the start of the block, as for a block sent whole.
  EXPECT_THAT(failed.error().Message(),
              StartsWith("line: 4, column: 8, position: 136: ERROR: syntax error at or near \"indx\""));
  // The error carries two layers that are read separately: the QueryError with the position, and
  // the BlockFailure with what the block had done.
  const auto* qe = base::As<QueryError>(failed.error());
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(qe->Position(), 136);
  const auto* bf = base::As<BlockFailure>(failed.error());
  ASSERT_NE(bf, nullptr);
  const FailedBlock& b = bf->Block();
  EXPECT_FALSE(b.inTransaction);
  EXPECT_EQ(b.version, "002");
  // The statements before the failure took effect one by one and cannot be rolled back, so they
  // are listed for whoever has to repair the database.
  ASSERT_EQ(b.applied.size(), 2u);
  EXPECT_EQ(b.applied[0].line, 2);
  EXPECT_EQ(b.applied[0].text, "create index concurrently idx_a on users (name);");
  EXPECT_EQ(b.applied[1].line, 3);
  EXPECT_FALSE(b.allStatementsRan);
  ASSERT_TRUE(b.location.has_value());
  EXPECT_EQ(b.location->line, 4);
  EXPECT_EQ(b.location->column, 8);
  EXPECT_EQ(b.location->sourceLine.substr(b.location->offsetInLine), "indx idx_c on users (name);");
  EXPECT_TRUE(run.HasTable("idx_a"));
  EXPECT_TRUE(run.HasTable("idx_b"));
  // Nothing after the failing statement is sent, although this one would have succeeded.
  EXPECT_FALSE(run.HasTable("idx_d"));
  // The version stays unrecorded even though part of its block is in the database, so the next run
  // would start the file from its first statement.
  EXPECT_EQ(run.Applied(), std::set<std::string>({"001"}));
}

TEST(PgEngineTest, MissingBookkeepingTableListsEverythingPending) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  EngineRun run(tmp.Url());
  run.Write("001_users.sql", kUsers);
  // Listing works on a database without a bookkeeping table: the missing table reads as nothing
  // applied.
  auto found = run.db.FindMigrations();
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_FALSE((*found)[0].Applied);

  std::ostringstream quiet;
  auto drv = MakeDriver(tmp.Url(), quiet);
  auto h = MustOpen(*drv);
  EXPECT_EQ(h->MigrationsTableExists(), false) << "listing must not create the table";

  // Rolling back with nothing applied still leaves the table behind.
  EXPECT_THAT(run.db.Rollback(), IsErr(ErrNoRollback));
  EXPECT_EQ(h->MigrationsTableExists(), true);
}

TEST(PgEngineTest, BookkeepingTableInAMissingSchema) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  EngineRun run(tmp.Url());
  // The schema part does not exist in the fresh database, so the run has to create it before it
  // can record anything.
  run.config.MigrationsTableName = "myschema.schema_migrations";
  run.Rebuild();
  run.Write("001_users.sql", kUsers);
  TARNIX_ASSERT_OK(run.db.Migrate());
  // The schema is created ahead of the first migration. Its name needs no quotes and is printed
  // bare.
  EXPECT_THAT(run.Log(), StartsWith("Creating schema: myschema\nApplying: 001_users.sql\n"));
  EXPECT_EQ(run.Applied(), std::set<std::string>({"001"}));
  EXPECT_THAT(run.dir.Read("db/schema.sql"),
              EndsWith("INSERT INTO myschema.schema_migrations (version) VALUES\n    ('001');\n"));
}

TEST(PgEngineTest, SearchPathWithSeveralSchemas) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  testutil::PgExec(server, tmp.name(),
                   "create schema s1; create schema s2; create table s2.base (id int)");
  // The migrations name their tables without a schema, so the server puts them into s1, the first
  // entry, and the bookkeeping table follows the same rule.
  EngineRun run(tmp.Url("search_path=s1,s2"));
  run.Write("001_users.sql", kUsers);
  TARNIX_ASSERT_OK(run.db.Migrate());
  EXPECT_TRUE(run.HasTable("s1.users"));
  EXPECT_TRUE(run.HasTable("s1.schema_migrations"));
  // Nothing may fall back to public when the URL names a schema.
  EXPECT_FALSE(run.HasTable("public.schema_migrations"));
  std::string schema = run.dir.Read("db/schema.sql");
  // The dump covers both schemas of the path, including s2.base, which no migration created.
  EXPECT_THAT(schema, AllOf(HasSubstr("CREATE TABLE s1.users"), HasSubstr("CREATE TABLE s2.base"),
                            EndsWith("INSERT INTO s1.schema_migrations (version) VALUES\n"
                                     "    ('001');\n")));
}

TEST(PgEngineTest, DatabaseNameWithDoubleQuote) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  // Declared before `run`, so the engine is destroyed first and holds no connection when the
  // database is dropped; PostgreSQL refuses to drop a database that is in use.
  QuotedDatabase quoted(server);
  const std::string& name = quoted.name;
  EngineRun run(server.Url(name));
  run.Write("001_users.sql", kUsers);
  TARNIX_ASSERT_OK(run.db.CreateAndMigrate());
  EXPECT_THAT(run.Log(), StartsWith("Creating: " + name + "\nApplying: 001_users.sql\n"));
  // Asked through a driver the engine knows nothing of, so the database exists under exactly this
  // name and not under one that lost or doubled the quote.
  EXPECT_EQ(quoted.drv->DatabaseExists(), true);
  EXPECT_EQ(run.Applied(), std::set<std::string>({"001"}));
}

TEST(PgEngineTest, NoPgDumpNoSchemaFileNoFailure) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  EngineRun run(tmp.Url());
  run.Write("001_users.sql", kUsers);
  run.Write("002_posts.sql", kPosts);
  TempDir emptyBin;
  // An empty folder as the whole PATH means that no pg_dump can be found. The server is reached
  // through the library, which does not need one.
  ScopedEnv path("PATH", emptyBin.path());

  // The migrations are in the database by the time the dump is tried, so a missing tool must not
  // turn the run into a failure.
  TARNIX_ASSERT_OK(run.db.Migrate());
  EXPECT_FALSE(base::PathExists(run.db.config().SchemaFile));
  TARNIX_ASSERT_OK(run.db.Rollback());
  EXPECT_FALSE(base::PathExists(run.db.config().SchemaFile));
  EXPECT_EQ(run.Log(),
            "Applying: 001_users.sql\nApplied: 001_users.sql in T\n"
            "Applying: 002_posts.sql\nApplied: 002_posts.sql in T\n"
            "Rolling back: 002_posts.sql\nRolled back: 002_posts.sql in T\n");
  // A direct dump names the cause.
  EXPECT_THAT(run.db.DumpSchema(), IsErr(ErrDumpUnavailable));
}

// A history table of an earlier build, without the reason column, gains
// it in the transaction of the run's first row, and every step writes its
// row, in this run and the next.
TEST(PgEngineTest, HistoryTableOfAnEarlierBuildGainsTheReasonColumn) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  testutil::PgExec(server, tmp.name(),
                   "create table schema_migrations (version varchar primary key); "
                   "create table schema_migrations_history (id bigint primary key, version "
                   "varchar not null, direction varchar not null, checksum varchar, applied_at "
                   "timestamptz not null, tool_version varchar not null, duration_ms double "
                   "precision not null, applied_by varchar not null)");
  EngineRun run(tmp.Url());
  // History is off unless asked for, and the engine already built does not see the change until
  // Rebuild.
  run.config.History = true;
  run.Rebuild();
  run.Write("001_a.sql", "-- migrate:up\ncreate table a (id int);\n-- migrate:down\ndrop table a;\n");
  run.Write("002_b.sql", "-- migrate:up\ncreate table b (id int);\n-- migrate:down\ndrop table b;\n");
  TARNIX_ASSERT_OK(run.db.Migrate());
  TARNIX_ASSERT_OK(run.db.Rollback());
  // A new engine meets a table that already has the column, so it must not try to add it again.
  run.Rebuild();
  TARNIX_ASSERT_OK(run.db.Migrate());
  std::ostringstream quiet;
  auto drv = MakeDriver(tmp.Url(), quiet);
  auto h = MustOpen(*drv);
  ASSERT_TRUE(h);
  // A concatenation with NULL is NULL, and string_agg leaves NULLs out, so coalesce keeps rows
  // without a reason visible as "-". The result shows one row for each step across both runs, in
  // the order in which they happened.
  EXPECT_EQ(dbutil::QueryValue(h->Handle(),
                               "select string_agg(version || ' ' || direction || ' ' || "
                               "coalesce(reason, '-'), ', ' order by id) from "
                               "schema_migrations_history")
                .value_or("?"),
            "001 up -, 002 up -, 002 down -, 002 up -");
  EXPECT_TRUE(run.HasTable("b"));
}

TEST(PgEngineTest, TwoSectionFileIsRecordedOnce) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  EngineRun run(tmp.Url());
  // One file with two up sections, the second outside a transaction because it builds an index
  // concurrently on the table from the first. The second down section is harmless: "two" does not
  // exist.
  run.Write("001_two.sql",
            "-- migrate:up\ncreate table one (id int);\n-- migrate:down\ndrop table one;\n"
            "-- migrate:up transaction:false\ncreate index concurrently idx_one on one (id);\n"
            "-- migrate:down\ndrop table if exists two;\n");
  TARNIX_ASSERT_OK(run.db.Migrate());
  // The file is announced once, but each section reports its own end.
  EXPECT_EQ(run.Log(),
            "Applying: 001_two.sql\nApplied: 001_two.sql in T\n"
            "Applied: 001_two.sql in T\n"
            "Writing: " +
                run.db.config().SchemaFile + "\n");
  EXPECT_TRUE(run.HasTable("idx_one"));
  EXPECT_EQ(run.Applied(), std::set<std::string>({"001"}));
  // One rollback takes back both sections, since the file is one version. The index needs no
  // statement of its own, because it goes with its table.
  TARNIX_ASSERT_OK(run.db.Rollback());
  EXPECT_FALSE(run.HasTable("one"));
  EXPECT_EQ(run.Applied(), std::set<std::string>());
}

// A step's version row and history row go with its COMMIT: values that a
// literal spells whatever the session's settings, and values that go as
// parameters, land as they are; a row that fails takes the block with it.
TEST(PgEngineTest, RowsSentWithTheCommitLandOrTakeTheBlockWithThem) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  // The first value has quotes and backslashes, the second a two-byte UTF-8 character. The first
  // block switches standard_conforming_strings off for the session, after which a backslash in a
  // plain literal starts an escape: "\b" in the first value would be stored as a backspace.
  for (const std::string toolVersion : {"1.0 'quoted' \\back\\slash", "na\xc3\xafve 1.0"}) {
    SCOPED_TRACE(toolVersion);
    TempPgDatabase tmp(server);
    EngineRun run(tmp.Url());
    run.config.History = true;
    run.config.ToolVersion = toolVersion;
    run.Rebuild();
    // The block changes how the session reads a string literal.
    run.Write("001_users.sql",
              "-- migrate:up\nset standard_conforming_strings = off;\n"
              "create table users (id int);\n-- migrate:down\ndrop table users;\n");
    // Its version row collides with one the block wrote itself.
    run.Write("002_clash.sql",
              "-- migrate:up\ncreate table clash (id int);\n"
              "insert into public.schema_migrations (version) values ('002');\n"
              "-- migrate:down\ndrop table clash;\n");
    // 001 commits, then 002 fails at its end: the block has inserted its own version row, so the
    // engine's row for 002 hits the primary key.
    base::Status failed = run.db.Migrate();
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().Message(), HasSubstr("duplicate key value"));
    EXPECT_THAT(run.Log(), HasSubstr("Failed: 002_clash.sql"));
    EXPECT_EQ(run.Applied(), std::set<std::string>({"001"}));
    // The table was created without error, so its absence shows that the failing row rolled back
    // the whole block.
    EXPECT_FALSE(run.HasTable("clash"));

    TARNIX_ASSERT_OK(run.db.Rollback());
    EXPECT_EQ(run.Applied(), std::set<std::string>());
    EXPECT_FALSE(run.HasTable("users"));

    std::ostringstream quiet;
    auto drv = MakeDriver(run.db.config().DatabaseURL->String(), quiet);
    auto h = MustOpen(*drv);
    ASSERT_TRUE(h);
    auto rows = h->SelectHistory();
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    // The up and the down of 001. The failed 002 left no history row, because that row belonged to
    // the transaction that was rolled back.
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].version, "001");
    EXPECT_EQ((*rows)[0].direction, HistoryDirection::kUp);
    EXPECT_EQ((*rows)[1].direction, HistoryDirection::kDown);
    for (const HistoryRow& row : *rows) {
      // Both rows must hold the exact value, the down row too, which was written in a later run
      // step on the same database.
      EXPECT_EQ(row.toolVersion, toolVersion);
      EXPECT_EQ(row.checksum.size(), 64u);
    }
  }
}

// Migration sets compiled into the program behave like folders.
constexpr base::EmbeddedFile kEmbedded[] = {
    {"20260403130933_users.sql", kUsers},
    {"20260403132426_posts.sql", kPosts},
};

TEST(PgEngineTest, InMemorySet) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  EngineRun run(tmp.Url());
  // The set refers to the constant array above, which lives as long as the program.
  run.config.FS = std::make_shared<base::EmbedFS>(kEmbedded);
  // The root of the embedded set, in place of the temporary folder's path that the constructor put
  // here.
  run.config.MigrationsDir = {"."};
  run.Rebuild();
  TARNIX_ASSERT_OK(run.db.CreateAndMigrate());
  EXPECT_EQ(run.Applied(), std::set<std::string>({"20260403130933", "20260403132426"}));
  // The migrations come from memory, but the schema file is still written to the temporary folder
  // on disk.
  EXPECT_THAT(run.dir.Read("db/schema.sql"),
              EndsWith("INSERT INTO public.schema_migrations (version) VALUES\n"
                       "    ('20260403130933'),\n    ('20260403132426');\n"));
  TARNIX_ASSERT_OK(run.db.Rollback());
  EXPECT_EQ(run.Applied(), std::set<std::string>({"20260403130933"}));
}

TEST(PgEngineTest, WrongPasswordFailsWithoutShowingIt) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase tmp(server);
  // A copy with a wrong password; the database exists, so the login is the one thing that can
  // fail.
  testutil::PgServer bad = server;
  bad.password = "Wr0ngSecretPw";
  EngineRun run(bad.Url(tmp.name()));
  run.Write("001_users.sql", kUsers);
  base::Status s = run.db.CreateAndMigrate();
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), Not(HasSubstr("Wr0ngSecretPw")));
  // The log is a separate way out from the returned error, so both are searched for the password.
  EXPECT_THAT(run.log.str(), Not(HasSubstr("Wr0ngSecretPw")));
}

}  // namespace
}  // namespace tarnix::postgres
