// The PostgreSQL migration set applied through the engine to a throwaway
// database on the test server: the catalogue it leaves, the behaviour of its
// tables, the tenant isolation by row-level security, and rolling it back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "db/migrations.h"
#include "pkg/base/url.h"
#include "pkg/driver/postgres/postgres.h"
#include "pkg/sqldb/sqldb.h"
#include "pkg/tarnix/db.h"
#include "pkg/tarnix/errors.h"
#include "pkg/tarnix/parser.h"
#include "testing/testing.h"
#include "tests/schema_behaviour.h"
#include "tests/schema_expectations.h"

namespace tarnix::schematest {
namespace {

// A comma-separated list becomes its parts in order: "tenant_id,email" gives two names, and "a,"
// gives "a" and an empty part. The check at the end makes an empty string yield no parts instead
// of one empty one.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!s.empty()) out.push_back(cur);
  return out;
}

// The column names of an attribute-number array, in array order.
std::string AttNames(const std::string& rel, const std::string& nums) {
  // Both arguments are pasted in as SQL expressions, not bound as values, so callers pass column
  // references such as i.indrelid. WITH ORDINALITY numbers the array elements, and sorting by that
  // number keeps the key order, which a plain join would not promise. An expression in an index
  // has attribute number 0, matches no pg_attribute row and drops out of the list.
  return "array_to_string(ARRAY(SELECT a.attname FROM unnest(" + nums +
         ") WITH ORDINALITY AS k(attnum, ord) JOIN pg_attribute a ON a.attrelid = " + rel +
         " AND a.attnum = k.attnum ORDER BY k.ord), ',')";
}

// The schema of "public" as pg_catalog describes it, the engine's
// bookkeeping table left out.
Snapshot ReadSnapshot(dbutil::Transaction& db) {
  Snapshot snap;
  for (const auto& table :
       AllOfColumn(db,
                   "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid "
                   "= c.relnamespace WHERE n.nspname = 'public' AND c.relkind = "
                   "'r' AND c.relname <> 'schema_migrations'")) {
    TableSnapshot& t = snap[table];
    // The name is qualified with its schema so that the regclass casts below do not depend on the
    // connection's search_path.
    const dbutil::Params rel = {"public." + table};
    auto pk =
        AllOfColumn(db,
                    "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = "
                    "i.indrelid AND a.attnum = ANY (i.indkey) WHERE i.indrelid = $1::regclass "
                    "AND i.indisprimary",
                    rel);
    for (const auto& c : AllRows(db,
                                 "SELECT column_name, data_type, is_nullable, column_default FROM "
                                 "information_schema.columns WHERE table_schema = 'public' AND "
                                 "table_name = $1 ORDER BY ordinal_position",
                                 {table})) {
      std::optional<std::string> dflt;
      // The text NULL stands for a column without a default here, and such a column keeps dflt
      // empty.
      if (c[3] != "NULL") dflt = c[3];
      // In a composite key each member column is marked, but the order of the columns within the
      // key is not recorded.
      const bool isPk = std::find(pk.begin(), pk.end(), c[0]) != pk.end();
      t.columns.push_back(ColumnLine(c[0], c[1], c[2] == "NO", dflt, isPk));
    }
    // Indexes that back no key or UNIQUE constraint, in order of creation.
    for (const auto& i :
         AllRows(db,
                 "SELECT ic.relname, i.indisunique, " + AttNames("i.indrelid", "i.indkey::int2[]") +
                     " FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid "
                     "WHERE i.indrelid = $1::regclass AND NOT EXISTS (SELECT 1 FROM "
                     "pg_constraint k WHERE k.conindid = i.indexrelid AND k.contype "
                     "IN ('p', 'u', 'x')) ORDER BY ic.oid",
                 rel)) {
      // The uniqueness flag is compared in PostgreSQL's text form of a boolean, t or f. The
      // contype filter in the query matters because a foreign key also records the index it relies
      // on in conindid, and that alone must not hide the index.
      t.indexes.push_back(IndexLine(i[0], Split(i[2]), i[1] == "t"));
    }
    for (const auto& u : AllRows(db,
                                 "SELECT conname, " + AttNames("c.conrelid", "c.conkey") +
                                     " FROM pg_constraint c WHERE c.conrelid = $1::regclass AND "
                                     "c.contype = 'u'",
                                 rel)) {
      t.uniques.push_back(UniqueLine(u[0], Split(u[1])));
    }
    // Local and referenced columns each follow their own key array, so the two lists of a
    // composite key match position by position. The one-letter delete action is spelled out in the
    // words SQL uses, for example 'c' as CASCADE.
    for (const auto& f :
         AllRows(db,
                 "SELECT " + AttNames("c.conrelid", "c.conkey") +
                     ", c.confrelid::regclass::text, " + AttNames("c.confrelid", "c.confkey") +
                     ", CASE c.confdeltype WHEN 'a' THEN 'NO ACTION' WHEN 'r' THEN 'RESTRICT' WHEN "
                     "'c' THEN 'CASCADE' WHEN 'n' THEN 'SET NULL' ELSE 'SET DEFAULT' END FROM "
                     "pg_constraint c WHERE c.conrelid = $1::regclass AND c.contype = 'f'",
                 rel)) {
      t.foreignKeys.push_back(ForeignKeyLine(f[0], f[1], f[2], f[3]));
    }
    // The two constraint queries have no ORDER BY, so sorting their lines makes snapshots
    // comparable. Columns and indexes stay as read, since their order is part of what is compared.
    std::sort(t.uniques.begin(), t.uniques.end());
    std::sort(t.foreignKeys.begin(), t.foreignKeys.end());

    auto rls = AllRows(db,
                       "SELECT relrowsecurity, relforcerowsecurity FROM pg_class WHERE oid = "
                       "$1::regclass",
                       rel);
    // A table without row-level security adds no line at all. "Forced" means that the policies
    // bind the table's owner too, which they otherwise do not.
    if (rls.size() == 1 && rls[0][0] == "t") {
      t.extra.push_back(rls[0][1] == "t" ? "ROW LEVEL SECURITY (forced)"
                                         : "ROW LEVEL SECURITY (not forced)");
    }
    for (const auto& p :
         AllRows(db,
                 "SELECT policyname, permissive, cmd, array_to_string(roles, ','), "
                 "qual, with_check FROM pg_policies WHERE schemaname = 'public' AND "
                 "tablename = $1 ORDER BY policyname",
                 {table})) {
      std::string line = "POLICY " + p[0] + " " + p[1] + " FOR " + p[2] + " TO " + p[3];
      // A policy without its own WITH CHECK shows only the USING part, although PostgreSQL then
      // applies that expression to new rows as well.
      if (p[4] != "NULL") line += " USING (" + p[4] + ")";
      if (p[5] != "NULL") line += " WITH CHECK (" + p[5] + ")";
      t.extra.push_back(line);
    }
  }
  return snap;
}

// Tables, indexes, sequences, views and policies of "public", the
// bookkeeping table and its key aside.
std::vector<std::string> SchemaObjects(dbutil::Transaction& db) {
  // Each entry is the one-letter relation kind and the name, for example "r tenants" for a table.
  // The LIKE pattern also catches the index behind the bookkeeping table's key.
  auto objects =
      AllOfColumn(db,
                  "SELECT c.relkind::text || ' ' || c.relname FROM pg_class c JOIN pg_namespace "
                  "n ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND c.relname "
                  "NOT LIKE 'schema_migrations%' ORDER BY 1");
  // Policies are not relations and have no row in pg_class, so they are read separately and
  // appended after the sorted relations.
  for (auto& p : AllOfColumn(db, "SELECT 'policy ' || policyname FROM pg_policies"))
    objects.push_back(p);
  return objects;
}

// Each test gets its own temporary database, an engine configured for it and a separate connection
// for looking at the result. Members are destroyed in reverse order, so handle_ goes before
// database_.
class PgSchemaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { postgres::Register(); }

  void SetUp() override {
    // Without a server the test is skipped, or fails where the environment requires PostgreSQL.
    // Either way the body does not run and database_ stays null.
    server_ = testutil::TestPgServer();
    if (!server_) {
      if (testutil::PgRequired()) FAIL() << "no PostgreSQL server: PGHOST unset";
      GTEST_SKIP() << "no PostgreSQL server";
    }
    database_ = std::make_unique<testutil::TempPgDatabase>(*server_, "schema");
    auto url = base::ParseUrl(database_->Url());
    ASSERT_TRUE(url.has_value()) << url.error().Message();
    Config config;
    config.DatabaseURL = *url;
    config.FS = db::MigrationsPG();
    config.MigrationsDir = {"."};
    // The schema file goes to the temporary directory, so nothing the engine writes there lands in
    // the source tree.
    config.SchemaFile = dir_.Join("schema.sql");
    config.Log = &log_;
    engine_ = DB(std::move(config));
  }

  // GoogleTest calls this even after a skipped or failed SetUp, hence the null check. Closing
  // comes before database_ is destroyed because PostgreSQL refuses a plain DROP DATABASE while
  // sessions are connected.
  void TearDown() override {
    if (handle_) handle_->Close();
  }

  void Apply() {
    auto st = engine_.CreateAndMigrate();
    ASSERT_TRUE(st.has_value()) << st.error().Message() << "\nlog:\n" << log_.str();
  }

  // The connection opens on first use and is then shared by the whole test, so session state
  // carries over from one call to the next. It can be used before the engine has migrated
  // anything.
  sqldb::Handle& Db() {
    if (!handle_) handle_ = testutil::OpenPostgres(database_->Url());
    return *handle_;
  }

  testutil::TempDir dir_;
  std::optional<testutil::PgServer> server_;
  std::unique_ptr<testutil::TempPgDatabase> database_;
  DB engine_;
  std::ostringstream log_;
  std::unique_ptr<sqldb::Handle> handle_;
};

// Unlike the other catalogue and behaviour tests, this one does not call Apply() first: the shared
// check receives the engine and its log and does the applying.
TEST_F(PgSchemaTest, AppliedSetBuildsTheSchema) {
  ApplyAndCheckCatalogue(engine_, log_, Db(), Dialect::kPg, ReadSnapshot);
}

TEST_F(PgSchemaTest, NotNullColumnsAndDefaults) {
  Apply();
  SchemaProbe p(Db(), Dialect::kPg);
  CheckNotNullAndDefaults(p);
}

TEST_F(PgSchemaTest, UniqueConstraints) {
  Apply();
  SchemaProbe p(Db(), Dialect::kPg);
  CheckUniqueness(p);
}

// PostgreSQL enforces foreign keys without a session switch, so no setting is needed before the
// probe, unlike in SQLite.
TEST_F(PgSchemaTest, References) {
  Apply();
  SchemaProbe p(Db(), Dialect::kPg);
  CheckReferences(p);
}

TEST_F(PgSchemaTest, DialectDetails) {
  Apply();
  SchemaProbe p(Db(), Dialect::kPg);
  p.CreateParents();

  // parent_id nests tenants; a parent cannot go while it has children.
  const std::string child = p.NewId();
  // The parent is a freshly made id that no tenant has. The statement gives no id for the new row,
  // so the column's default must supply one, or a different error would come first.
  p.ExpectRefused("INSERT INTO tenants (name, parent_id) VALUES ('orphan', " + Lit(p.NewId()) + ")",
                  Violation::kForeignKey);
  p.Exec("INSERT INTO tenants (id, name, parent_id) VALUES (" + Lit(child) + ", 'child', " +
         Lit(p.tenant()) + ")");
  p.ExpectRefused("DELETE FROM tenants WHERE id = " + Lit(p.tenant()), Violation::kForeignKey);
  // The failed DELETE is undone as one statement, including whatever it had already removed from
  // dependent tables.
  EXPECT_TRUE(p.Exists("users", p.user())) << "a refused delete must not cascade";
  p.Exec("DELETE FROM tenants WHERE id = " + Lit(child));
  EXPECT_TRUE(p.Exists("tenants", p.tenant()));

  // Columns that hold ids take only UUIDs.
  std::string id;
  // The override is SQL text with its own quotes, so the server receives the string x and must
  // fail to read it as a UUID.
  for (const char* column : {"resource_id", "session_id"}) {
    p.ExpectRefused(
        SchemaProbe::InsertSql("audit_logs",
                               p.MinimalRowWithId(Table("audit_logs"), &id, {{column, "'x'"}})),
        Violation::kInvalidText);
  }
  p.ExpectRefused(
      SchemaProbe::InsertSql("security_events", p.MinimalRowWithId(Table("security_events"), &id,
                                                                   {{"resolved_by", "'x'"}})),
      Violation::kInvalidText);

  // sessions has location_region here.
  Values v = p.MinimalRowWithId(Table("sessions"), &id, {{"location_region", "'north'"}});
  p.Exec(SchemaProbe::InsertSql("sessions", v));
  EXPECT_EQ(p.Count("sessions", "location_region = 'north'"), 1);
}

// An index name that exists already makes the first migration fail as a
// whole: no table, no recorded version.
TEST_F(PgSchemaTest, ExistingIndexNameFailsTheMigrationWithoutTrace) {
  // Index names are unique per schema in PostgreSQL, so an index on an unrelated table is enough
  // to clash with the one the migration creates.
  TARNIX_ASSERT_OK(
      Db().Exec("CREATE TABLE other (x INTEGER); "
                "CREATE INDEX idx_tenants_is_active ON other (x)"));
  auto st = engine_.CreateAndMigrate();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("idx_tenants_is_active"));
  // DDL is transactional in PostgreSQL, so the failure of the index also takes back any table
  // created earlier in the same migration.
  EXPECT_THAT(AllOfColumn(Db(), "SELECT relname FROM pg_class WHERE relname = 'tenants'"),
              ::testing::IsEmpty());
  // This query needs the bookkeeping table to exist: only the version row is missing after the
  // failure, not the table.
  EXPECT_THAT(AllOfColumn(Db(), "SELECT version FROM schema_migrations"), ::testing::IsEmpty());
}

// A role that owns nothing, for the tenant-isolation test; dropped with
// its privileges at the end.
class RlsRole {
 public:
  // GRANT ON ALL TABLES covers only the tables that exist at that moment, so the role must be
  // created after Apply(). The name is pasted unquoted and must be a plain identifier. A
  // constructor cannot use the fatal ASSERT macros, hence EXPECT.
  RlsRole(sqldb::Handle& owner, std::string name) : owner_(owner), name_(std::move(name)) {
    auto r =
        owner_.Exec("CREATE ROLE " + name_ + " NOLOGIN; GRANT USAGE ON SCHEMA public TO " + name_ +
                    "; GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA "
                    "public TO " +
                    name_);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  }
  // DROP OWNED revokes the role's privileges first, because DROP ROLE is refused while any remain.
  // The owner's connection must still be open here; the role is a local of the test body, so it
  // goes before TearDown closes the handle.
  ~RlsRole() { (void)owner_.Exec("DROP OWNED BY " + name_ + "; DROP ROLE " + name_); }
  const std::string& name() const { return name_; }

 private:
  sqldb::Handle& owner_;
  std::string name_;
};

// Runs `sql` in a transaction as `role`, with app.current_tenant_id set to
// `tenant` unless it is nullopt, and rolls it back.
base::Result<std::vector<std::string>> AsRole(sqldb::Handle& db, const std::string& role,
                                              const std::optional<std::string>& tenant,
                                              const std::string& sql) {
  TARNIX_ASSIGN_OR_RETURN(auto tx, db.Begin());
  // SET LOCAL lasts only until the transaction ends, so the shared connection returns to its own
  // role after the rollback.
  if (auto r = tx->Exec("SET LOCAL ROLE " + role); !r) return r.error();
  if (tenant) {
    if (auto r = tx->Exec("SET LOCAL app.current_tenant_id = " + Lit(*tenant)); !r)
      return r.error();
  }
  // The rollback comes before the result is examined, so a failed statement does not leave the
  // transaction open and a successful UPDATE or DELETE leaves the data as it was. Reading the rows
  // afterwards relies on Query having fetched them already.
  auto rows = tx->Query(sql);
  (void)tx->Rollback();
  if (!rows) return rows.error();
  std::vector<std::string> out;
  while (rows->Next()) {
    auto v = rows->Text(0);
    out.push_back(v ? *v : "NULL");
  }
  // Neither a plain SELECT nor RETURNING promises an order, so sorting lets callers compare with a
  // fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PgSchemaTest, RowLevelSecurityIsolatesTenants) {
  Apply();
  SchemaProbe p(Db(), Dialect::kPg);
  const std::string a = p.NewId(), b = p.NewId();
  std::map<std::string, std::map<std::string, std::string>> ids;  // table -> tenant -> id
  // Each tenant gets exactly one row in every table listed below, so a filtered query must return
  // one id and an unfiltered one two.
  for (const auto& tenant : {a, b}) {
    p.Exec(SchemaProbe::InsertSql("tenants", {{"id", Lit(tenant)}, {"name", Lit("T")}}));
    const std::string user = p.NewId();
    const std::map<std::string, std::string> refs = {{"tenant_id", Lit(tenant)},
                                                     {"user_id", Lit(user)}};
    for (const char* table :
         {"users", "sessions", "audit_logs", "security_events", "roles", "failed_login_attempts"}) {
      // The user's id is chosen before the loop because refs already carries it as user_id. The
      // users row must take that same id and come first, or later rows would refer to a user that
      // does not exist.
      const std::string id = std::string(table) == "users" ? user : p.NewId();
      Values v = p.MinimalRow(Table(table), refs);
      v.insert(v.begin(), {"id", Lit(id)});
      p.Exec(SchemaProbe::InsertSql(table, v));
      ids[table][tenant] = id;
    }
  }
  // Roles belong to the whole server, not to one database, so the name is derived from the
  // temporary database's name to keep runs apart.
  RlsRole role(Db(), "rls_" + database_->name());

  // The setting read without a missing-ok flag: undefined, every statement
  // that meets a policy fails. A fresh connection has never seen it.
  {
    auto fresh = testutil::OpenPostgres(database_->Url());
    auto r = AsRole(*fresh, role.name(), std::nullopt, "SELECT id::text FROM users");
    ASSERT_FALSE(r.has_value());
    const auto* e = base::As<sqldb::ServerError>(r.error());
    ASSERT_NE(e, nullptr) << r.error().Message();
    // 42704 is PostgreSQL's undefined_object, raised here for a configuration parameter it does
    // not know.
    EXPECT_EQ(e->Sqlstate(), "42704") << r.error().Message();
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("app.current_tenant_id"));
    fresh->Close();
  }
  {
    // The policy casts the setting to UUID, so malformed text raises an error instead of quietly
    // matching no rows.
    auto r = AsRole(Db(), role.name(), "not-a-uuid", "SELECT id::text FROM sessions");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsViolation(r.error(), Violation::kInvalidText, Dialect::kPg))
        << r.error().Message();
  }

  for (const auto& table : TenantIsolatedTables()) {
    SCOPED_TRACE(table);
    const std::vector<std::string> onlyA = {ids[table][a]};
    auto seen = AsRole(Db(), role.name(), a, "SELECT id::text FROM " + table);
    ASSERT_TRUE(seen.has_value()) << seen.error().Message();
    EXPECT_EQ(*seen, onlyA);
    // Assigning tenant_id to itself changes no value; the returned ids show which rows the role
    // can reach with an UPDATE.
    auto updated = AsRole(Db(), role.name(), a,
                          "UPDATE " + table + " SET tenant_id = tenant_id RETURNING id::text");
    ASSERT_TRUE(updated.has_value()) << updated.error().Message();
    EXPECT_EQ(*updated, onlyA);
    auto deleted = AsRole(Db(), role.name(), a, "DELETE FROM " + table + " RETURNING id::text");
    ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
    EXPECT_EQ(*deleted, onlyA);

    // Writing a row of tenant B is refused, new or moved.
    std::string id;
    // Both references name existing rows of tenant B, so a missing parent cannot be the reason for
    // the refusal.
    Values row = p.MinimalRowWithId(Table(table), &id,
                                    {{"tenant_id", Lit(b)}, {"user_id", Lit(ids["users"][b])}});
    auto inserted =
        AsRole(Db(), role.name(), a, SchemaProbe::InsertSql(table, row) + " RETURNING id");
    ASSERT_FALSE(inserted.has_value());
    EXPECT_TRUE(IsViolation(inserted.error(), Violation::kRowSecurity, Dialect::kPg))
        << inserted.error().Message();
    // The role can reach only A's row, and the policy is checked against the new version of it,
    // which would belong to B.
    auto moved = AsRole(Db(), role.name(), a,
                        "UPDATE " + table + " SET tenant_id = " + Lit(b) + " RETURNING id");
    ASSERT_FALSE(moved.has_value());
    EXPECT_TRUE(IsViolation(moved.error(), Violation::kRowSecurity, Dialect::kPg))
        << moved.error().Message();

    // The owner sees every tenant's rows whatever the setting.
    EXPECT_EQ(p.Count(table, "TRUE"), 2);
    // Row-level security is enabled but not forced on these tables, so the owner still counts both
    // rows with the setting naming tenant A.
    auto owner = Db().Begin();
    ASSERT_TRUE(owner.has_value());
    TARNIX_EXPECT_OK((*owner)->Exec("SET LOCAL app.current_tenant_id = " + Lit(a)));
    EXPECT_EQ((*owner)->QueryRow("SELECT count(*) FROM " + table).Text().value_or("?"), "2");
    (void)(*owner)->Rollback();
  }
  // The other tables are not filtered.
  for (const char* table : {"roles", "failed_login_attempts"}) {
    auto seen = AsRole(Db(), role.name(), a, std::string("SELECT id::text FROM ") + table);
    ASSERT_TRUE(seen.has_value()) << seen.error().Message();
    EXPECT_EQ(seen->size(), 2u) << table;
  }

  // Rolled back, the last migration leaves users and sessions unfiltered.
  TARNIX_ASSERT_OK(engine_.Rollback());
  // The comparison is with the schema as it stands at kVerificationsVersion, the state expected
  // once the last migration is undone.
  EXPECT_EQ(Render(ReadSnapshot(Db())),
            Render(ExpectedSnapshot(Dialect::kPg, kVerificationsVersion)));
  // No tenant is set this time, so success also shows that no policy reads the setting any more.
  // The role's grants still hold because these two tables were kept, not created anew.
  for (const char* table : {"users", "sessions"}) {
    auto seen =
        AsRole(Db(), role.name(), std::nullopt, std::string("SELECT id::text FROM ") + table);
    ASSERT_TRUE(seen.has_value()) << seen.error().Message();
    EXPECT_EQ(seen->size(), 2u) << table;
  }
}

TEST_F(PgSchemaTest, RollbackAllAndApplyAgain) {
  Apply();
  CheckRollbackAllAndApplyAgain(engine_, Db(), ReadSnapshot, SchemaObjects);
}

TEST_F(PgSchemaTest, DownBlocksStepByStep) {
  Apply();
  // This check takes the migration set and the connection instead of the engine, whereas the
  // rollback test above goes through the engine.
  CheckDownBlocksStepByStep(*db::MigrationsPG(), Db(), Dialect::kPg, ReadSnapshot, SchemaObjects);
}

}  // namespace
}  // namespace tarnix::schematest
