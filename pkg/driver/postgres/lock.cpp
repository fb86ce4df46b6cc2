// The queries around the advisory lock that keeps concurrent runs on one
// PostgreSQL database apart: the standby check, the transaction-pooling
// error, and who holds the lock. The lock itself is taken by the run's
// session (session.cpp).
#include <cstdint>
#include <string>

#include "pkg/base/error.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/driver/postgres/internal.h"
#include "pkg/driver/postgres/postgres.h"
#include "pkg/sqldb/sqldb.h"

namespace tarnix::postgres {

base::Error transactionPoolingError() {
  return base::NewError(
      "the database URL reaches the server through a connection pooler in transaction mode "
      "(the server process changed between two statements of one connection), which cannot "
      "hold the migration lock; point the URL at the server itself or at a pooler in session "
      "mode for migrations");
}

base::Status refuseReadOnly(sqldb::Handle& db, std::string_view scheme) {
  // Servers that are PostgreSQL in name only have no recovery to ask about.
  if (scheme != "postgres" && scheme != "postgresql") return {};
  dbutil::Row row =
      db.QueryRow("select pg_is_in_recovery(), current_setting('transaction_read_only') = 'on'");
  base::Result<bool> standby = row.Bool(0);
  base::Result<bool> readOnly = row.Bool(1);
  if (!standby) return standby.error();
  if (!readOnly) return readOnly.error();
  if (*standby) {
    return base::Errorf(
        "%s is a read-only standby; point the URL at the primary or list the hosts with "
        "target_session_attrs=read-write",
        db.Server());
  }
  if (*readOnly) {
    return base::Errorf(
        "%s is read-only (transaction_read_only is on), as a primary is while it is being "
        "promoted or when default_transaction_read_only is set for the server, the database or "
        "the role; set TARNIX_WAIT_TIMEOUT to wait for it to accept writes",
        db.Server());
  }
  return {};
}

std::string describeLockHolder(dbutil::Transaction& db, std::int64_t key) {
  // A bigint advisory key is kept as two 32-bit halves, objsubid 1. Columns
  // of another role's session are NULL unless this role may read them.
  base::Result<dbutil::Rows> rows = db.Query(
      "select l.pid::text, a.application_name, host(a.client_addr), a.client_port::text, "
      "to_char(a.backend_start at time zone 'UTC', 'YYYY-MM-DD HH24:MI:SS \"UTC\"') "
      "from pg_locks l left join pg_stat_activity a on a.pid = l.pid "
      "where l.locktype = 'advisory' and l.granted and l.objsubid = 1 "
      "and l.database = (select oid from pg_database where datname = current_database()) "
      "and l.classid::bigint = (($1::bigint >> 32) & 4294967295) "
      "and l.objid::bigint = ($1::bigint & 4294967295) "
      "order by l.pid limit 1",
      {key});
  if (!rows || !rows->Next()) return "another run";
  auto col = [&](size_t i) { return rows->Nullable(i).value_or(std::nullopt).value_or(""); };
  std::string out = "pid " + col(0);
  std::vector<std::string> facts;
  if (std::string app = col(1); !app.empty()) facts.push_back("application " + app);
  if (std::string addr = col(2); !addr.empty()) {
    std::string port = col(3);
    facts.push_back("client " + addr + (port.empty() || port == "-1" ? "" : ":" + port));
  } else if (!col(4).empty()) {
    facts.push_back("local client");
  }
  if (std::string since = col(4); !since.empty()) facts.push_back("connected since " + since);
  for (size_t i = 0; i < facts.size(); ++i) out += (i == 0 ? " (" : ", ") + facts[i];
  if (!facts.empty()) out += ")";
  return out;
}

}  // namespace tarnix::postgres
