// The SQLite migration set applied through the engine to a real database
// file: the catalogue it leaves, the behaviour of its tables, and rolling it
// back, block by block and as a whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/migrations.h"
#include "pkg/base/url.h"
#include "pkg/driver/sqlite/sqlite.h"
#include "pkg/sqldb/sqldb.h"
#include "pkg/tarnix/db.h"
#include "pkg/tarnix/errors.h"
#include "pkg/tarnix/parser.h"
#include "testing/testing.h"
#include "tests/schema_behaviour.h"
#include "tests/schema_expectations.h"

namespace tarnix::schematest {
namespace {

// The schema as SQLite's own catalogue describes it, the engine's
// bookkeeping table left out.
Snapshot ReadSnapshot(dbutil::Transaction& db) {
  Snapshot snap;
  for (const auto& table :
       AllOfColumn(db,
                   "SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                   "NOT LIKE 'sqlite_%' AND name <> 'schema_migrations'")) {
    TableSnapshot& t = snap[table];
    for (const auto& c : AllRows(db,
                                 "SELECT name, type, \"notnull\", dflt_value, pk FROM "
                                 "pragma_table_info(?1) ORDER BY cid",
                                 {table})) {
      std::optional<std::string> dflt;
      if (c[3] != "NULL") dflt = c[3];
      t.columns.push_back(ColumnLine(c[0], c[1], c[2] == "1", dflt, c[4] != "0"));
    }
    // Created indexes in order of creation; the automatic ones of the key
    // and of UNIQUE constraints have no SQL text.
    for (const auto& idx : AllOfColumn(db,
                                       "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                                       "tbl_name = ?1 AND sql IS NOT NULL ORDER BY rowid",
                                       {table})) {
      auto unique = AllOfColumn(db, "SELECT \"unique\" FROM pragma_index_list(?1) WHERE name = ?2",
                                {table, idx});
      t.indexes.push_back(IndexLine(
          idx, AllOfColumn(db, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno", {idx}),
          unique.size() == 1 && unique[0] == "1"));
    }
    for (const auto& idx :
         AllOfColumn(db, "SELECT name FROM pragma_index_list(?1) WHERE origin = 'u'", {table})) {
      t.uniques.push_back(UniqueLine(
          "", AllOfColumn(db, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno", {idx})));
    }
    for (const auto& fk : AllRows(db,
                                  "SELECT \"from\", \"table\", \"to\", on_delete FROM "
                                  "pragma_foreign_key_list(?1)",
                                  {table})) {
      t.foreignKeys.push_back(ForeignKeyLine(fk[0], fk[1], fk[2], fk[3]));
    }
    std::sort(t.uniques.begin(), t.uniques.end());
    std::sort(t.foreignKeys.begin(), t.foreignKeys.end());
  }
  return snap;
}

// Every object in the file but the bookkeeping table.
std::vector<std::string> SchemaObjects(dbutil::Transaction& db) {
  return AllOfColumn(db,
                     "SELECT type || ' ' || name FROM sqlite_master WHERE name <> "
                     "'schema_migrations' AND name NOT LIKE 'sqlite_autoindex_schema_migrations%' "
                     "ORDER BY name");
}

class SqliteSchemaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sqlite::Register(); }

  void SetUp() override {
    path_ = dir_.Join("t.db");
    auto url = base::ParseUrl("sqlite3:" + path_);
    ASSERT_TRUE(url.has_value()) << url.error().Message();
    Config config;
    config.DatabaseURL = *url;
    config.FS = db::MigrationsSqlite();
    config.MigrationsDir = {"."};
    config.SchemaFile = dir_.Join("schema.sql");
    config.Log = &log_;
    engine_ = DB(std::move(config));
  }

  void Apply() {
    auto st = engine_.CreateAndMigrate();
    ASSERT_TRUE(st.has_value()) << st.error().Message() << "\nlog:\n" << log_.str();
  }

  sqldb::Handle& Db() {
    if (!handle_) handle_ = sqldb::OpenSqlite(path_);
    return *handle_;
  }

  testutil::TempDir dir_;
  std::string path_;
  DB engine_;
  std::ostringstream log_;
  std::unique_ptr<sqldb::Handle> handle_;
};

TEST_F(SqliteSchemaTest, AppliedSetBuildsTheSchema) {
  ApplyAndCheckCatalogue(engine_, log_, Db(), Dialect::kSqlite, ReadSnapshot);
}

TEST_F(SqliteSchemaTest, NotNullColumnsAndDefaults) {
  Apply();
  SchemaProbe p(Db(), Dialect::kSqlite);
  CheckNotNullAndDefaults(p);
}

TEST_F(SqliteSchemaTest, UniqueConstraints) {
  Apply();
  SchemaProbe p(Db(), Dialect::kSqlite);
  CheckUniqueness(p);
}

TEST_F(SqliteSchemaTest, ReferencesWithForeignKeysEnforced) {
  Apply();
  TARNIX_ASSERT_OK(Db().Exec("PRAGMA foreign_keys = ON"));
  SchemaProbe p(Db(), Dialect::kSqlite);
  CheckReferences(p);
}

TEST_F(SqliteSchemaTest, DialectDetails) {
  Apply();
  SchemaProbe p(Db(), Dialect::kSqlite);

  // No migration switches foreign keys on: a plain connection accepts a user
  // of an unknown tenant.
  p.Exec(
      "INSERT INTO users (id, tenant_id, email, password_hash, name) VALUES "
      "('u1', 'no-such-tenant', 'a@example.com', 'h', 'A')");

  // A non-integer key may be NULL in SQLite: the writer supplies ids.
  p.Exec("INSERT INTO tenants (name) VALUES ('no id')");
  EXPECT_EQ(p.Count("tenants", "name = 'no id' AND id IS NULL"), 1);

  // Flags are stored as the integers 1 and 0.
  EXPECT_EQ(p.Value("SELECT typeof(is_active) || ' ' || is_active FROM tenants"), "integer 1");

  // sessions has no location_region here.
  p.CreateParents();
  std::string id;
  Values v = p.MinimalRowWithId(Table("sessions"), &id);
  v.emplace_back("location_region", "'north'");
  auto refused = p.Try(SchemaProbe::InsertSql("sessions", v));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("location_region"));

  // Columns that hold ids take any text.
  p.Exec(SchemaProbe::InsertSql(
      "audit_logs", p.MinimalRowWithId(Table("audit_logs"), &id,
                                       {{"resource_id", "'not-a-uuid'"}, {"session_id", "'x'"}})));
  EXPECT_TRUE(p.Exists("audit_logs", id));
}

// SQLite leaves an index whose name exists already in place and goes on,
// where PostgreSQL fails the migration.
TEST_F(SqliteSchemaTest, ExistingIndexNameIsLeftInPlace) {
  TARNIX_ASSERT_OK(
      Db().Exec("CREATE TABLE other (x INTEGER); CREATE INDEX idx_tenants_is_active ON other (x)"));
  Apply();
  EXPECT_EQ(
      AllOfColumn(Db(), "SELECT tbl_name FROM sqlite_master WHERE name = 'idx_tenants_is_active'"),
      std::vector<std::string>{"other"});
  EXPECT_EQ(AllOfColumn(Db(), "SELECT count(*) FROM schema_migrations"),
            std::vector<std::string>{"7"});
}

// Rolling everything back through the engine leaves nothing but the
// bookkeeping table; applying again builds the same schema.
TEST_F(SqliteSchemaTest, RollbackAllAndApplyAgain) {
  Apply();
  CheckRollbackAllAndApplyAgain(engine_, Db(), ReadSnapshot, SchemaObjects);
}

// Each up block may run again over its own objects and changes nothing;
// each down block, latest first, removes exactly its own tables and indexes
// and may run again without harm.
TEST_F(SqliteSchemaTest, DownBlocksStepByStepAndTwice) {
  Apply();
  for (const auto& name : MigrationFileNames()) {
    SCOPED_TRACE("up block again: " + name);
    auto section = SectionOf(*db::MigrationsSqlite(), name);
    ASSERT_TRUE(section.has_value());
    TARNIX_EXPECT_OK(Db().Exec(section->Up));
  }
  EXPECT_EQ(Render(ReadSnapshot(Db())), Render(ExpectedSnapshot(Dialect::kSqlite)));
  CheckDownBlocksStepByStep(*db::MigrationsSqlite(), Db(), Dialect::kSqlite, ReadSnapshot,
                            SchemaObjects);
}

}  // namespace
}  // namespace tarnix::schematest
