// The run's session on a PostgreSQL database: the migration connection, the
// lock's own connection, and the bookkeeping table resolved once.
//
// Two connections, because the lock must be out of the migrations' reach: a
// block may end the session's state in every way psql allows (DISCARD ALL,
// pg_advisory_unlock_all(), a BEGIN left open, a SET), and none of that can
// touch a lock held by a connection that runs no migration SQL.
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/dbutil/dbutil.h"
#include "pkg/driver/postgres/internal.h"
#include "pkg/sqldb/sqldb.h"
#include "pkg/tarnix/errors.h"
#include "pkg/tarnix/history.h"

namespace tarnix::postgres {
PgSession::PgSession(PgDriver& driver)
    : driver_(driver), lock_(driver, migrationLockKey(driver.migrationsTableName())) {}

PgSession::~PgSession() {
  // The migration connection goes first; see CloseConnections.
  db_.reset();
  lock_.Release();
}

sqldb::Handle& PgSession::Handle() {
  if (!db_) db_ = driver_.openMigrationHandle();
  return *db_;
}

void PgSession::PrepareLock() {
  if (driver_.hasAdvisoryLocks()) lock_.Prepare();
}

base::Result<bool> PgSession::DatabaseExists() {
  if (reached_) return true;
  return driver_.DatabaseExists();
}

base::Result<const PgSession::Table*> PgSession::table() {
  if (table_) return &*table_;
  base::Result<TableNameParts> raw = driver_.migrationsTableNameParts(Handle());
  if (!raw) return raw.error();
  base::Result<QuotedTableName> quoted = driver_.quoteTableName(Handle(), *raw);
  if (!quoted) return quoted.error();
  const std::string historyName = HistoryTableName(join(raw->parts, "."));
  table_ = Table{*raw, *quoted, quoted->schema + "." + quoted->table, historyName,
                 quoted->schema + "." + sqldb::QuoteIdentifier(historyName)};
  return &*table_;
}

base::Status PgSession::ensurePrimary() {
  if (primaryChecked_) return {};
  if (base::Status primary = refuseReadOnly(Handle(), driver_.databaseURL().scheme); !primary) {
    // Standbys lacking a database that is not created yet, with no primary
    // in the list: the missing database is not the problem.
    if (base::Error none = driver_.noPrimaryAmong(primary.error())) return none;
    return primary.error();
  }
  primaryChecked_ = true;
  return {};
}

base::Result<bool> PgSession::MigrationsTableExists() {
  // The session connects lazily, so this is the first statement of a
  // listing: its failure says whether the database is there at all.
  base::Result<const Table*> t = table();
  if (!t) {
    if (base::Error none = driver_.noPrimaryAmong(t.error())) return none;
    return classify(t.error());
  }
  base::Result<bool> exists =
      Handle()
          .QueryRow(
              "SELECT 1 FROM information_schema.tables WHERE  table_schema = $1 AND    "
              "table_name   = $2",
              {(*t)->raw.schema, join((*t)->raw.parts, ".")})
          .Bool();
  if (!exists) {
    if (!base::Is(exists.error(), dbutil::ErrNoRows)) return classify(exists.error());
    exists = false;
  }
  reached_ = true;
  return *exists;
}

base::Status PgSession::CreateMigrationsTable() {
  TARNIX_RETURN_IF_ERROR(ensurePrimary());
  base::Result<const Table*> t = table();
  if (!t) return t.error();
  const std::string create =
      "create table if not exists " + (*t)->qualified + " (version varchar primary key)";
  base::Result<dbutil::ExecResult> r = Handle().Exec(create);
  if (r) return {};
  if (!hasSqlstate(r.error(), kInvalidSchemaName)) return r.error();

  const std::string& schema = (*t)->quoted.schema;
  driver_.log() << "Creating schema: " << schema << "\n";
  if (auto s = Handle().Exec("create schema if not exists " + schema); !s) return s.error();
  if (auto again = Handle().Exec(create); !again) return again.error();
  return {};
}

base::Result<std::set<std::string>> PgSession::SelectMigrations(int limit) {
  base::Result<const Table*> t = table();
  if (!t) return t.error();
  std::string query = "select version from " + (*t)->qualified + " order by version desc";
  if (limit >= 0) query += " limit " + std::to_string(limit);
  base::Result<std::vector<std::string>> versions = dbutil::QueryColumn(Handle(), query);
  if (!versions) return versions.error();
  return std::set<std::string>(versions->begin(), versions->end());
}

// Runs `head`, the qualified table name, then `tail`, with `version` as $1,
// through `db`, so that it joins the caller's transaction.
base::Status PgSession::execWithVersion(dbutil::Transaction& db, std::string_view head,
                                        std::string_view tail, std::string_view version) {
  base::Result<const Table*> t = table();
  if (!t) return t.error();
  base::Result<dbutil::ExecResult> r =
      db.Exec(std::string(head) + (*t)->qualified + std::string(tail), {std::string(version)});
  if (!r) return r.error();
  return {};
}

base::Status PgSession::InsertMigration(dbutil::Transaction& db, std::string_view version) {
  return execWithVersion(db, "insert into ", " (version) values ($1)", version);
}

base::Status PgSession::DeleteMigration(dbutil::Transaction& db, std::string_view version) {
  return execWithVersion(db, "delete from ", " where version = $1", version);
}

base::Result<std::string> PgSession::DumpSchema(const std::vector<std::string>& extraArgs) {
  base::Result<const Table*> t = table();
  if (!t) return t.error();
  const std::string& qualified = (*t)->qualified;
  if (!lock_.Held()) return driver_.dumpSchema(Handle(), qualified, extraArgs);
  // Under the lock the snapshot is the lock connection's: it sits on the
  // server that holds the lock, and the lock is checked once more after
  // pg_dump, so a file whose versions or DDL another run may have changed
  // meanwhile is never written. The migration connection is closed first:
  // behind a session pool of two server connections, the lock's and
  // pg_dump's are all a run needs.
  db_.reset();
  base::Result<std::string> schema =
      lock_.InTransaction("the schema dump", [&](sqldb::Handle& on, sqldb::Tx& tx) {
        return driver_.dumpInSnapshot(on, tx, qualified, extraArgs);
      });
  return schema;
}

base::Result<bool> PgSession::TryLock() {
  if (lock_.Held() || !driver_.hasAdvisoryLocks()) return true;
  TARNIX_RETURN_IF_ERROR(ensurePrimary());
  return lock_.Try(Handle());
}

std::string PgSession::DescribeLockHolder() {
  if (!driver_.hasAdvisoryLocks()) return "another run";
  // On the migration connection: a waiting run opens no second one.
  return lock_.DescribeHolder(Handle());
}

void PgSession::StartLockCheck() { lock_.StartCheck(); }

base::Status PgSession::PollLock() { return lock_.Poll(); }

base::Status PgSession::CheckLock() { return lock_.Check(); }

void PgSession::Unlock() { lock_.Release(); }

void PgSession::CloseConnections() {
  // The migration connection first: closing the lock's may wait for its
  // login, which a pooler that gives every login a server connection of
  // its own serves only once another is free.
  db_.reset();
  lock_.Close();
}

base::Status PgSession::BeginSection(std::string_view version,
                                     std::optional<std::chrono::nanoseconds> lockTimeout) {
  // The server keeps 63 bytes of an application name.
  std::string name = "migrate " + std::string(version.substr(0, 55));
  std::string query = "select set_config('application_name', $1, false)";
  dbutil::Params params{name};
  if (lockTimeout) {
    query += ", set_config('lock_timeout', $2, false)";
    params.emplace_back(timeoutSetting(*lockTimeout));
  }
  inSection_ = true;
  if (auto r = Handle().Exec(query, params); !r) return r.error();
  sectionLockTimeout_ = lockTimeout.has_value();
  return {};
}

base::Status PgSession::EndSection() {
  if (!inSection_ || !db_) return {};
  inSection_ = false;
  // RESET gives the values the connection started with; a lock timeout set
  // after the login (behind a pooler that refused it at start-up) is set
  // again instead.
  std::string query = "reset application_name";
  if (sectionLockTimeout_) {
    const std::optional<std::string>& own = driver_.lockTimeoutSetting();
    query += own ? "; select set_config('lock_timeout', '" + *own + "', false)"
                 : "; reset lock_timeout";
  }
  sectionLockTimeout_ = false;
  if (auto r = Handle().Exec(query); !r) return r.error();
  return {};
}

base::Result<std::string> PgSession::CleanUpFailedStatement(std::string_view statement) {
  const std::string index = concurrentIndexName(statement);
  if (index.empty()) return std::string();
  base::Result<std::vector<std::string>> invalid = dbutil::QueryColumn(
      Handle(),
      "select i.indexrelid::regclass::text from pg_index i where i.indexrelid = "
      "to_regclass($1) and not i.indisvalid",
      {index});
  if (!invalid) return invalid.error();
  if (invalid->empty()) return std::string();
  const std::string& name = invalid->front();
  if (auto r = Handle().Exec("drop index concurrently if exists " + name); !r) {
    return base::Errorf("failed to drop the invalid index %s: %w", name, r.error());
  }
  return name;
}

}  // namespace tarnix::postgres
