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

// Every object of the schemas that are not the server's own, as (object,
// definition) rows. Definitions come from the server's own deparsers, so two
// snapshots agree exactly when the objects do; nothing that changes by
// itself (object ids, a sequence's current value, statistics) is in them.
// A column's position is left out: a column dropped and added back cannot
// take its old place, and that is no loss a user can repair.
constexpr std::string_view kPgSnapshot = R"SQL(
WITH ns AS (
  SELECT oid, quote_ident(nspname) AS q FROM pg_namespace
  WHERE nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')
    AND nspname NOT LIKE 'pg\_temp\_%' AND nspname NOT LIKE 'pg\_toast\_temp\_%'
)
SELECT 'schema ' || q, '' FROM ns
UNION ALL
SELECT CASE c.relkind WHEN 'v' THEN 'view ' WHEN 'm' THEN 'materialized view '
         WHEN 'f' THEN 'foreign table ' WHEN 'S' THEN 'sequence ' WHEN 'c' THEN 'type '
         ELSE 'table ' END || ns.q || '.' || quote_ident(c.relname),
       CASE WHEN c.relkind IN ('v', 'm') THEN pg_get_viewdef(c.oid)
            WHEN c.relkind = 'S' THEN
              (SELECT format_type(s.seqtypid, NULL) || ' start ' || s.seqstart ||
                      ' increment ' || s.seqincrement || ' min ' || s.seqmin || ' max ' ||
                      s.seqmax || ' cache ' || s.seqcache ||
                      CASE WHEN s.seqcycle THEN ' cycle' ELSE '' END
                 FROM pg_sequence s WHERE s.seqrelid = c.oid)
            ELSE CASE WHEN c.relrowsecurity THEN 'row level security' ELSE '' END ||
                 CASE WHEN c.relforcerowsecurity THEN ' forced' ELSE '' END END
FROM pg_class c JOIN ns ON ns.oid = c.relnamespace
WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S', 'c')
UNION ALL
SELECT 'column ' || ns.q || '.' || quote_ident(c.relname) || '.' || quote_ident(a.attname),
       format_type(a.atttypid, a.atttypmod) ||
       CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END ||
       CASE WHEN a.attidentity <> '' THEN ' IDENTITY ' || a.attidentity::text ELSE '' END ||
       CASE WHEN a.attgenerated <> '' THEN ' GENERATED' ELSE '' END ||
       COALESCE(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), '') ||
       CASE WHEN a.attcollation <> 0 AND a.attcollation <> t.typcollation
            THEN ' COLLATE ' || a.attcollation::regcollation::text ELSE '' END
FROM pg_attribute a
JOIN pg_class c ON c.oid = a.attrelid
JOIN ns ON ns.oid = c.relnamespace
JOIN pg_type t ON t.oid = a.atttypid
LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f', 'c') AND a.attnum > 0 AND NOT a.attisdropped
UNION ALL
SELECT 'constraint ' || ns.q || '.' || quote_ident(c.relname) || '.' || quote_ident(con.conname),
       pg_get_constraintdef(con.oid)
FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid JOIN ns ON ns.oid = c.relnamespace
UNION ALL
SELECT 'constraint ' || ns.q || '.' || quote_ident(t.typname) || '.' || quote_ident(con.conname),
       pg_get_constraintdef(con.oid)
FROM pg_constraint con JOIN pg_type t ON t.oid = con.contypid JOIN ns ON ns.oid = t.typnamespace
UNION ALL
SELECT 'index ' || ns.q || '.' || quote_ident(c.relname), pg_get_indexdef(c.oid)
FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid JOIN ns ON ns.oid = c.relnamespace
UNION ALL
SELECT CASE p.prokind WHEN 'p' THEN 'procedure ' WHEN 'a' THEN 'aggregate '
         WHEN 'w' THEN 'window function ' ELSE 'function ' END ||
       ns.q || '.' || quote_ident(p.proname) || '(' ||
       pg_get_function_identity_arguments(p.oid) || ')',
       CASE WHEN p.prokind = 'a' THEN pg_get_function_result(p.oid)
            ELSE pg_get_functiondef(p.oid) END
FROM pg_proc p JOIN ns ON ns.oid = p.pronamespace
UNION ALL
SELECT 'trigger ' || ns.q || '.' || quote_ident(c.relname) || '.' || quote_ident(t.tgname),
       pg_get_triggerdef(t.oid)
FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN ns ON ns.oid = c.relnamespace
WHERE NOT t.tgisinternal
UNION ALL
SELECT CASE t.typtype WHEN 'e' THEN 'enum ' WHEN 'd' THEN 'domain ' ELSE 'range ' END ||
       ns.q || '.' || quote_ident(t.typname),
       CASE t.typtype
         WHEN 'e' THEN (SELECT string_agg(quote_literal(e.enumlabel), ', ' ORDER BY e.enumsortorder)
                          FROM pg_enum e WHERE e.enumtypid = t.oid)
         WHEN 'd' THEN format_type(t.typbasetype, t.typtypmod) ||
                       CASE WHEN t.typnotnull THEN ' NOT NULL' ELSE '' END ||
                       COALESCE(' DEFAULT ' || t.typdefault, '')
         ELSE (SELECT format_type(r.rngsubtype, NULL) FROM pg_range r WHERE r.rngtypid = t.oid)
       END
FROM pg_type t JOIN ns ON ns.oid = t.typnamespace
WHERE t.typtype IN ('e', 'd', 'r')
UNION ALL
SELECT 'policy ' || ns.q || '.' || quote_ident(c.relname) || '.' || quote_ident(pol.polname),
       CASE pol.polcmd WHEN 'r' THEN 'SELECT' WHEN 'a' THEN 'INSERT' WHEN 'w' THEN 'UPDATE'
         WHEN 'd' THEN 'DELETE' ELSE 'ALL' END ||
       CASE WHEN pol.polpermissive THEN '' ELSE ' RESTRICTIVE' END ||
       ' TO ' || (SELECT string_agg(CASE WHEN r = 0 THEN 'PUBLIC' ELSE r::regrole::text END, ', '
                                    ORDER BY 1)
                    FROM unnest(pol.polroles) AS r) ||
       COALESCE(' USING (' || pg_get_expr(pol.polqual, pol.polrelid) || ')', '') ||
       COALESCE(' WITH CHECK (' || pg_get_expr(pol.polwithcheck, pol.polrelid) || ')', '')
FROM pg_policy pol JOIN pg_class c ON c.oid = pol.polrelid JOIN ns ON ns.oid = c.relnamespace
UNION ALL
SELECT 'extension ' || quote_ident(extname), extversion FROM pg_extension
WHERE extname <> 'plpgsql'
)SQL";

}  // namespace

// Turns the rows of kPgSnapshot into a map from object to definition. The key starts with the kind
// of object, so a table and its column cannot collide: a column id of public.t is stored under
// "column public.t.id" with a definition such as "integer NOT NULL". The query has no ORDER BY and
// needs none, because rows are filed by key; a new section must keep its keys distinct from the
// others, or a later row would replace an earlier one.
base::Result<Catalogue> PgSession::SnapshotCatalogue() {
  // The sections are joined by UNION ALL into one statement, so the catalogue rows it scans belong
  // to one moment. Separate queries could each see a different state if another session changed
  // the schema in between.
  base::Result<dbutil::Rows> rows = Handle().Query(kPgSnapshot);
  if (!rows) return base::Errorf("failed to read the catalogue: %w", rows.error());
  Catalogue out;
  for (const dbutil::RowView row : *rows) {
    base::Result<std::string> object = row.Text(0);
    // Without a readable object name there is no key to file the definition under, so the whole
    // snapshot is given up rather than returned with a gap.
    if (!object) return base::Errorf("failed to read the catalogue: %w", object.error());
    base::Result<std::string> definition = row.Text(1);
    // A definition can be NULL: for an enum without labels, string_agg runs over no rows and
    // yields NULL. The object is still recorded, with empty text, so that its presence counts in a
    // comparison.
    out.objects[*object] = definition ? *definition : "";
  }
  return out;
}

// Builds the dump in three passes: tables, then indexes, then foreign keys. The order matters when
// the text is loaded back. Tables are listed by name, so a table may refer to one that comes
// later, and the CREATE TABLE text holds columns only; keys therefore follow once all the tables
// exist. The first error ends the method, and the text gathered so far is dropped with it.
base::Result<std::string> PgSession::DumpCatalogue() {
  sqldb::Handle& db = Handle();
  std::string schema;
  // Sorting by name keeps the text the same from one dump to the next while the schema is
  // unchanged. The list also decides what counts as a table: information_schema.columns, which the
  // next query reads, has the columns of views too, but pg_tables does not name views.
  base::Result<dbutil::Rows> tables =
      db.Query("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename");
  if (!tables) return base::Errorf("failed to query tables: %w", tables.error());
  for (const dbutil::RowView table : *tables) {
    TARNIX_ASSIGN_OR_RETURN(std::string tableName, table.Text(0));
    // The name travels as the value of $1 and is compared as plain text, so capitals or quotes in
    // it need no escaping here. Grouping by table_name folds the columns into one row of one
    // column, the shape QueryValue expects. A table t with a required integer id and a name of at
    // most 20 characters gives the lines CREATE TABLE "t" (, "id" integer NOT NULL, then "name"
    // varchar(20) and the closing );.
    base::Result<std::string> createStmt =
        dbutil::QueryValue(db, kPgCreateTable, {dbutil::Param(tableName)});
    // No matching columns means no group and so no row, which QueryValue reports as an error, not
    // as empty text. This happens when the table was dropped after the list was read, or when the
    // role has no rights on it: pg_tables still names such a table, but the information schema
    // hides its columns. The message names the table, since the cause alone would not.
    if (!createStmt) {
      return base::Errorf("failed to get create statement for table %s: %w", tableName,
                          createStmt.error());
    }
    // QueryValue turns a NULL into empty text; adding only the separator for it would leave stray
    // blank lines in the dump.
    if (!createStmt->empty()) {
      schema += *createStmt;
      // The statement already ends in ");", so only the blank line between tables is added.
      schema += "\n\n";
    }
  }

  // The definitions in pg_indexes come without a semicolon, so ";\n" is passed to complete them.
  // Indexes that back primary keys and unique constraints are listed there too, as CREATE UNIQUE
  // INDEX, and this is how those keys reach the dump. Sorting by table and then index keeps the
  // order stable.
  TARNIX_RETURN_IF_ERROR(dbutil::AppendEachText(
      db, "SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY tablename, indexname",
      "failed to query indexes: %w", ";\n", schema));
  // Must stay after the indexes: PostgreSQL accepts a foreign key only if the referenced columns
  // already have a unique index, and in this text that index comes from the pass above. The query
  // writes its own ");", so a line feed is enough here.
  TARNIX_RETURN_IF_ERROR(dbutil::AppendEachText(db, kPgForeignKeys,
                                                "failed to query foreign keys: %w", "\n", schema));
  // A schema with no tables, indexes or foreign keys gives an empty string, which is a success and
  // not an error.
  return schema;
}

}  // namespace tarnix::postgres
