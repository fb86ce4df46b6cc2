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
namespace {

// The server process of `db`'s connection.
base::Result<std::string> backendPid(dbutil::Transaction& db) {
  return dbutil::QueryValue(db, "select pg_backend_pid()::text");
}

}  // namespace

PgSession::PgSession(PgDriver& driver)
    : driver_(driver), key_(migrationLockKey(driver.migrationsTableName())) {}

PgSession::~PgSession() { Unlock(); }

sqldb::Handle& PgSession::Handle() {
  if (!db_) db_ = driver_.openHandle();
  return *db_;
}

sqldb::Handle& PgSession::lockHandle() {
  if (!lock_) lock_ = driver_.openHandle();
  return *lock_;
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
  TARNIX_RETURN_IF_ERROR(refuseReadOnly(Handle(), driver_.databaseURL().scheme));
  primaryChecked_ = true;
  return {};
}

base::Result<bool> PgSession::MigrationsTableExists() {
  // The session connects lazily, so this is the first statement of a
  // listing: its failure says whether the database is there at all.
  base::Result<const Table*> t = table();
  if (!t) return classify(t.error());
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
  // Nothing changes the versions while the run holds the lock, so they are
  // read first and the migration connection is closed before pg_dump opens
  // its own: behind a session pool of two server connections, the lock's
  // and pg_dump's are all a run needs.
  return driver_.dumpSchema(Handle(), (*t)->qualified, extraArgs, [this] { db_.reset(); });
}

base::Result<bool> PgSession::TryLock() {
  if (locked_ || !driver_.hasAdvisoryLocks()) return true;
  TARNIX_RETURN_IF_ERROR(ensurePrimary());
  // A try starts on the migration connection, which the run has open
  // anyway, with the lock at transaction level (released at the end of the
  // transaction on any pooler, so a pooler never keeps it). Only a run that
  // gets it opens a second connection: behind a small session pool, runs
  // that each held one connection while waiting for a second would wait for
  // each other forever.
  sqldb::Handle& db = Handle();
  base::Result<std::unique_ptr<sqldb::Tx>> tx = db.Begin();
  if (!tx) return tx.error();
  dbutil::Row row =
      (*tx)->QueryRow("select pg_try_advisory_xact_lock($1), pg_backend_pid()::text", {key_});
  base::Result<bool> got = row.Bool(0);
  base::Result<std::string> pinnedPid = row.Text(1);
  if (!got || !pinnedPid) return !got ? got.error() : pinnedPid.error();
  if (!*got) {
    TARNIX_RETURN_IF_ERROR((*tx)->Rollback());
    return false;
  }
  // Whether the server process stays the same from one transaction to the
  // next cannot be seen from one quiet connection: a transaction pooler
  // hands it the same server connection again. So the lock connection looks
  // while the migration connection pins its server connection in the
  // transaction: in transaction pooling, once that commits, its server
  // connection is the idle one a pooler hands out next, and the lock
  // connection lands on it.
  sqldb::Handle& lock = lockHandle();
  std::string lockBefore;
  if (!poolerChecked_) {
    base::Result<std::string> pid = backendPid(lock);
    if (!pid) return pid.error();
    lockBefore = *pid;
  }
  TARNIX_RETURN_IF_ERROR((*tx)->Commit());
  row = lock.QueryRow("select pg_try_advisory_lock($1), pg_backend_pid()::text", {key_});
  got = row.Bool(0);
  base::Result<std::string> lockedPid = row.Text(1);
  if (!got || !lockedPid) return !got ? got.error() : lockedPid.error();
  if (!poolerChecked_) {
    if (*lockedPid == *pinnedPid || *lockedPid != lockBefore) {
      // The lock may now sit on a server connection that others share.
      // Give it back where it is.
      if (*got) (void)lock.Exec("select pg_advisory_unlock($1)", {key_});
      return transactionPoolingError();
    }
    poolerChecked_ = true;
  }
  locked_ = *got;
  return *got;
}

std::string PgSession::DescribeLockHolder() {
  if (!driver_.hasAdvisoryLocks()) return "another run";
  // On the migration connection: a waiting run opens no second one.
  return describeLockHolder(Handle(), key_);
}

base::Status PgSession::CheckLock() {
  if (!locked_) return {};
  // A bigint advisory key is kept as two 32-bit halves, objsubid 1. A lock
  // connection that the server ended and the handle opened anew holds
  // nothing, so this also answers for a lost connection.
  base::Result<bool> held =
      lockHandle()
          .QueryRow(
              "select exists (select 1 from pg_locks where locktype = 'advisory' and granted "
              "and pid = pg_backend_pid() and objsubid = 1 "
              "and classid::bigint = (($1::bigint >> 32) & 4294967295) "
              "and objid::bigint = ($1::bigint & 4294967295))",
              {key_})
          .Bool();
  // The text only: the migration's own connection is not the one that
  // ended, and the engine tells the two apart.
  if (!held) return base::Errorf("lost the migration lock: %v", held.error());
  if (!*held) {
    return base::NewError("lost the migration lock: the connection that held it ended");
  }
  return {};
}

void PgSession::Unlock() {
  if (locked_ && lock_) {
    // Closing the connection releases the lock anyway; unlocking first says
    // so to a pooler that keeps the server connection.
    (void)lock_->Exec("select pg_advisory_unlock($1)", {key_});
  }
  locked_ = false;
  lock_.reset();
}

void PgSession::CloseConnections() {
  locked_ = false;
  lock_.reset();
  db_.reset();
}

}  // namespace tarnix::postgres
