// The history table of the PostgreSQL session: beside the bookkeeping
// table, in its schema, named after it (history.h in the engine).
//
// Its key is given by the insert (one more than the highest) rather than by
// a sequence or an identity column, so that both schema files, pg_dump's and
// the one built from the catalogue, create a table the tool can go on
// writing to when they are loaded into an empty database.
#include "pkg/tarnix/history.h"

#include <string>
#include <vector>

#include "pkg/driver/postgres/internal.h"

namespace tarnix::postgres {

base::Result<bool> PgSession::HistoryTableExists() {
  base::Result<const Table*> t = table();
  if (!t) return t.error();
  base::Result<bool> exists =
      Handle()
          .QueryRow(
              "SELECT 1 FROM information_schema.tables WHERE table_schema = $1 AND "
              "table_name = $2",
              {(*t)->raw.schema, (*t)->historyName})
          .Bool();
  if (!exists && base::Is(exists.error(), dbutil::ErrNoRows)) return false;
  return exists;
}

base::Status PgSession::CreateHistoryTable(dbutil::Transaction& db) {
  base::Result<const Table*> t = table();
  if (!t) return t.error();
  // The bookkeeping table, created first, has made the schema.
  base::Result<dbutil::ExecResult> r =
      db.Exec("create table if not exists " + (*t)->historyQualified +
              " (id bigint primary key, version varchar not null, direction varchar not null, "
              "checksum varchar, applied_at timestamptz not null, tool_version varchar not null, "
              "duration_ms double precision not null, applied_by varchar not null)");
  if (!r) return r.error();
  return {};
}

base::Status PgSession::InsertHistory(dbutil::Transaction& db, const HistoryRow& row) {
  base::Result<const Table*> t = table();
  if (!t) return t.error();
  const std::string& table = (*t)->historyQualified;
  base::Result<dbutil::ExecResult> r =
      db.Exec("insert into " + table + " (id, " + std::string(kHistoryColumns) +
                  ") select coalesce(max(id), 0) + 1, $1, $2, $3, $4::timestamptz, $5, "
                  "$6::double precision, current_user from " +
                  table,
              HistoryParams(row));
  if (!r) return r.error();
  return {};
}

base::Result<std::vector<HistoryRow>> PgSession::SelectHistory() {
  base::Result<const Table*> t = table();
  if (!t) return t.error();
  base::Result<dbutil::Rows> rows = Handle().Query(
      "select version, direction, checksum, to_char(applied_at at time zone 'UTC', "
      "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), tool_version, duration_ms::text, applied_by from " +
      (*t)->historyQualified + " order by id");
  if (!rows) return rows.error();
  return HistoryRowsOf(*rows);
}

}  // namespace tarnix::postgres
