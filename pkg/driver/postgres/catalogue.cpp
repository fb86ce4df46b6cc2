// The PostgreSQL session's catalogue dump: the tables, indexes and foreign
// keys of the `public` schema, rebuilt as statements from the information
// schema and the system catalogues, on the session's own connection.
#include <string>

#include "pkg/dbutil/dbutil.h"
#include "pkg/driver/postgres/internal.h"

namespace tarnix::postgres {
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

}  // namespace

base::Result<std::string> PgSession::DumpCatalogue() {
  sqldb::Handle& db = Handle();
  std::string schema;
  base::Result<dbutil::Rows> tables =
      db.Query("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename");
  if (!tables) return base::Errorf("failed to query tables: %w", tables.error());
  for (const dbutil::RowView table : *tables) {
    base::Result<std::string> tableName = table.Text(0);
    if (!tableName) return tableName.error();
    base::Result<std::string> createStmt =
        dbutil::QueryValue(db, kPgCreateTable, {dbutil::Param(*tableName)});
    if (!createStmt) {
      return base::Errorf("failed to get create statement for table %s: %w", *tableName,
                          createStmt.error());
    }
    if (!createStmt->empty()) {
      schema += *createStmt;
      schema += "\n\n";
    }
  }

  TARNIX_RETURN_IF_ERROR(dbutil::AppendEachText(
      db, "SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY tablename, indexname",
      "failed to query indexes: %w", ";\n", schema));
  TARNIX_RETURN_IF_ERROR(dbutil::AppendEachText(db, kPgForeignKeys,
                                                "failed to query foreign keys: %w", "\n", schema));
  return schema;
}

}  // namespace tarnix::postgres
