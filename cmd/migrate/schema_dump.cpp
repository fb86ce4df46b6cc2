#include "cmd/migrate/schema_dump.h"

#include <memory>

#include "pkg/base/fs.h"
#include "pkg/base/url.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/driver/postgres/target.h"
#include "pkg/driver/sqlite/sqlite.h"
#include "pkg/sqldb/sqldb.h"

namespace tarnix::cli {
namespace {

// One CREATE TABLE statement per table, built by the server from the
// information schema's column list.
constexpr std::string_view kPgCreateTable = R"SQL(
SELECT 'CREATE TABLE "' || table_name || '" (' || E'\n' ||
       string_agg(
         '    "' || column_name || '" ' ||
         CASE
           WHEN data_type = 'character varying' AND character_maximum_length IS NOT NULL
             THEN 'varchar(' || character_maximum_length || ')'
           WHEN data_type = 'character varying' THEN 'varchar'
           WHEN data_type = 'timestamp without time zone' THEN 'timestamp'
           WHEN data_type = 'timestamp with time zone' THEN 'timestamptz'
           WHEN data_type = 'time without time zone' THEN 'time'
           WHEN data_type = 'time with time zone' THEN 'timetz'
           WHEN data_type = 'numeric' AND numeric_precision IS NOT NULL
                AND numeric_scale IS NOT NULL
             THEN 'numeric(' || numeric_precision || ',' || numeric_scale || ')'
           ELSE data_type
         END ||
         CASE WHEN is_nullable = 'NO' THEN ' NOT NULL' ELSE '' END ||
         CASE WHEN column_default IS NOT NULL THEN ' DEFAULT ' || column_default ELSE '' END,
         E',\n' ORDER BY ordinal_position) ||
       E'\n);'
FROM information_schema.columns
WHERE table_schema = 'public' AND table_name = $1
GROUP BY table_name
)SQL";

// One ALTER TABLE statement per foreign-key constraint. The constraint is
// identified by its row in pg_constraint, not by its name (names repeat
// across tables), and the constrained and referenced columns are paired by
// their position in the key.
constexpr std::string_view kPgForeignKeys = R"SQL(
SELECT 'ALTER TABLE "' || cl.relname || '" ADD CONSTRAINT "' || con.conname ||
       '" FOREIGN KEY (' ||
       (SELECT string_agg('"' || a.attname || '"', ', ' ORDER BY k.n)
          FROM unnest(con.conkey) WITH ORDINALITY AS k(attnum, n)
          JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.attnum) ||
       ') REFERENCES "' || fcl.relname || '" (' ||
       (SELECT string_agg('"' || a.attname || '"', ', ' ORDER BY k.n)
          FROM unnest(con.confkey) WITH ORDINALITY AS k(attnum, n)
          JOIN pg_attribute a ON a.attrelid = con.confrelid AND a.attnum = k.attnum) ||
       ');'
FROM pg_constraint con
JOIN pg_class cl ON cl.oid = con.conrelid
JOIN pg_namespace ns ON ns.oid = cl.relnamespace
JOIN pg_class fcl ON fcl.oid = con.confrelid
WHERE con.contype = 'f' AND ns.nspname = 'public'
ORDER BY cl.relname, con.conname
)SQL";

// Runs `query` and appends every non-empty text of its single column,
// followed by `separator`. A NULL adds nothing.
base::Status appendEach(dbutil::Transaction& db, std::string_view query, std::string_view wrap,
                        std::string_view separator, std::string& schema) {
  base::Result<dbutil::Rows> rows = db.Query(query);
  if (!rows) return base::Errorf(wrap, rows.error());
  for (const dbutil::RowView row : *rows) {
    base::Result<dbutil::Value> text = row.Nullable(0);
    if (!text) return text.error();
    if (*text && !(*text)->empty()) {
      schema += **text;
      schema += separator;
    }
  }
  return {};
}

}  // namespace

base::Result<std::string> dumpPostgresSchema(std::string_view dbURL) {
  base::Result<base::Url> u = base::ParseUrl(dbURL);
  if (!u) return base::Errorf("invalid database URL: %w", u.error());
  // The same connection rules as the run's: on a host list, the primary.
  base::Result<postgres::Target> target = postgres::NewTarget(*u, postgres::Environment::Current());
  if (!target) return base::Errorf("failed to connect to postgres: %w", target.error());
  std::unique_ptr<sqldb::Handle> db = sqldb::OpenPostgres(target->params);

  std::string schema;
  base::Result<dbutil::Rows> tables =
      db->Query("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename");
  if (!tables) return base::Errorf("failed to query tables: %w", tables.error());
  for (const dbutil::RowView table : *tables) {
    base::Result<std::string> tableName = table.Text(0);
    if (!tableName) return tableName.error();
    base::Result<std::string> createStmt =
        dbutil::QueryValue(*db, kPgCreateTable, {dbutil::Param(*tableName)});
    if (!createStmt) {
      return base::Errorf("failed to get create statement for table %s: %w", *tableName,
                          createStmt.error());
    }
    if (!createStmt->empty()) {
      schema += *createStmt;
      schema += "\n\n";
    }
  }

  TARNIX_RETURN_IF_ERROR(appendEach(
      *db,
      "SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY tablename, indexname",
      "failed to query indexes: %w", ";\n", schema));
  TARNIX_RETURN_IF_ERROR(
      appendEach(*db, kPgForeignKeys, "failed to query foreign keys: %w", "\n", schema));
  return schema;
}

base::Result<std::string> dumpSQLiteSchema(std::string_view dbURL) {
  base::Result<base::Url> u = base::ParseUrl(dbURL);
  if (!u) return base::Errorf("invalid database URL: %w", u.error());
  // The file the driver migrated, by the driver's own rule.
  const std::string dbPath = sqlite::DatabasePath(*u);

  // The dump describes an existing database; it must not leave an empty
  // database file behind where there was none.
  sqldb::SqliteOptions options;
  options.createIfMissing = false;
  std::unique_ptr<sqldb::Handle> db = sqldb::OpenSqlite(dbPath, options);
  if (!db) return base::Errorf("failed to connect to sqlite: %w", base::NewError("no handle"));

  std::string schema;
  TARNIX_RETURN_IF_ERROR(appendEach(
      *db,
      "SELECT sql FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
      "failed to query tables: %w", ";\n\n", schema));
  TARNIX_RETURN_IF_ERROR(appendEach(
      *db, "SELECT sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name",
      "failed to query indexes: %w", ";\n", schema));
  return schema;
}

base::Status dumpSchema(std::string_view dbURL, const std::string& schemaFile) {
  base::Result<base::Url> u = base::ParseUrl(dbURL);
  if (!u) return base::Errorf("invalid database URL: %w", u.error());

  base::Result<std::string> schema;
  if (u->scheme == "sqlite" || u->scheme == "sqlite3") {
    schema = dumpSQLiteSchema(dbURL);
  } else if (u->scheme == "postgres" || u->scheme == "postgresql") {
    schema = dumpPostgresSchema(dbURL);
  } else {
    return base::Errorf("unsupported driver for schema dump: %s", u->scheme);
  }
  if (!schema) return schema.error();

  // Replaced whole, like ./db/schema.sql: a kill mid-write leaves the old
  // file, and a link at the path is replaced instead of writing through it.
  if (auto s = base::WriteFileAtomic(schemaFile, *schema, 0644); !s) {
    return base::Errorf("failed to write schema file: %w", s.error());
  }
  return {};
}

}  // namespace tarnix::cli
