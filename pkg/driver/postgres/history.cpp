// The history table of the PostgreSQL session: beside the bookkeeping
// table, in its schema, named after it (history.h in the engine).
//
// Its key is given by the insert (one more than the highest) rather than by
// a sequence or an identity column, so that both schema files, pg_dump's and
// the one built from the catalogue, create a table the tool can go on
// writing to when they are loaded into an empty database.
#include "pkg/tarnix/history.h"

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/driver/postgres/internal.h"

namespace tarnix::postgres {

std::string historyColumnsQuery(std::string_view table) {
  // The catalogue itself: information_schema.columns is a view that costs
  // the server far more to read.
  return "select attname::text from pg_catalog.pg_attribute where attrelid = to_regclass(" +
         std::string(table) + ") and attnum > 0 and not attisdropped order by attnum";
}

void PgSession::noteHistoryColumns(const std::vector<std::string>& columns) {
  HistoryState found;
  if (!columns.empty()) {
    // A table that is not the tool's is refused each time it is asked for.
    if (!MissingHistoryColumns(columns).empty()) return;
    found.exists = true;
    found.hasReason =
        std::find(columns.begin(), columns.end(), kHistoryReasonColumn) != columns.end();
  }
  if (lock_.Held() || found.settled()) history_ = found;
}

base::Result<bool> PgSession::historyColumns(dbutil::Transaction& db, bool& hasReason) {
  if (history_ && (lock_.Held() || history_->settled())) {
    hasReason = history_->hasReason;
    return history_->exists;
  }
  TARNIX_ASSIGN_OR_RETURN(const Table* t, table());
  // Servers that are PostgreSQL in name only have the view alone.
  base::Result<std::vector<std::string>> columns =
      driver_.hasAdvisoryLocks()
          ? dbutil::QueryColumn(db, historyColumnsQuery("$1"), {t->historyQualified})
          : dbutil::QueryColumn(db,
                                "select column_name::text from information_schema.columns where "
                                "table_schema = $1 and table_name = $2 order by ordinal_position",
                                {t->raw.schema, t->historyName});
  if (!columns) return columns.error();
  if (columns->empty()) {
    noteHistoryColumns(*columns);
    return false;
  }
  std::vector<std::string> missing = MissingHistoryColumns(*columns);
  if (!missing.empty()) return ForeignHistoryTable(t->historyQualified, missing);
  noteHistoryColumns(*columns);
  hasReason = std::find(columns->begin(), columns->end(), kHistoryReasonColumn) != columns->end();
  return true;
}

base::Result<bool> PgSession::HistoryTableExists() {
  bool hasReason = false;
  return historyColumns(Handle(), hasReason);
}

base::Status PgSession::CreateHistoryTable(dbutil::Transaction& db) {
  TARNIX_ASSIGN_OR_RETURN(const Table* t, table());
  bool hasReason = false;
  TARNIX_ASSIGN_OR_RETURN(bool exists, historyColumns(db, hasReason));
  // The bookkeeping table, created first, has made the schema. A table of
  // an earlier build gains the reason column, in the transaction of the
  // first row that may need it.
  base::Result<dbutil::ExecResult> r =
      !exists      ? db.Exec("create table " + t->historyQualified +
                             " (id bigint primary key, version varchar not null, direction varchar "
                                  "not null, checksum varchar, applied_at timestamptz not null, "
                                  "tool_version varchar not null, duration_ms double precision not null, "
                                  "applied_by varchar not null, reason varchar)")
      : !hasReason ? db.Exec("alter table " + t->historyQualified + " add column reason varchar")
                   : base::Result<dbutil::ExecResult>(dbutil::ExecResult{});
  // The transaction decides whether the table is there now.
  if (!exists || !hasReason) history_.reset();
  if (!r) return r.error();
  return {};
}

std::string historyInsertSql(const std::string& table, const std::vector<std::string>& values) {
  // The values of HistoryParams, in its order.
  return "insert into " + table + " (id, " + std::string(kHistoryColumns) +
         ") select coalesce(max(id), 0) + 1, " + values.at(0) + ", " + values.at(1) + ", " +
         values.at(2) + ", " + values.at(3) + "::timestamptz, " + values.at(4) + ", " +
         values.at(5) + "::double precision, " + values.at(6) + ", current_user from " + table;
}

base::Status PgSession::InsertHistory(dbutil::Transaction& db, const HistoryRow& row) {
  TARNIX_ASSIGN_OR_RETURN(const Table* t, table());
  TARNIX_RETURN_IF_ERROR(
      db.Exec(historyInsertSql(t->historyQualified, {"$1", "$2", "$3", "$4", "$5", "$6", "$7"}),
              HistoryParams(row)));
  return {};
}

base::Result<std::vector<HistoryRow>> PgSession::SelectHistory() {
  TARNIX_ASSIGN_OR_RETURN(const Table* t, table());
  bool hasReason = false;
  TARNIX_ASSIGN_OR_RETURN(bool exists, historyColumns(Handle(), hasReason));
  if (!exists) return std::vector<HistoryRow>{};
  base::Result<dbutil::Rows> rows = Handle().Query(
      "select version, direction, checksum, to_char(applied_at at time zone 'UTC', "
      "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), tool_version, duration_ms::text, " +
      std::string(hasReason ? "reason" : "null::varchar") + ", applied_by from " +
      t->historyQualified + " order by id");
  if (!rows) return rows.error();
  return HistoryRowsOf(*rows);
}

}  // namespace tarnix::postgres
