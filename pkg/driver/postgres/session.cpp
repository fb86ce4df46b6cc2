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

// The rounds of the pooler check after the first.
constexpr int kExtraPoolerRounds = 2;

constexpr char kBackendPidQuery[] = "select pg_backend_pid()::text";

// The server process of `db`'s connection.
base::Result<std::string> backendPid(dbutil::Transaction& db) {
  return dbutil::QueryValue(db, kBackendPidQuery);
}

}  // namespace

PgSession::PgSession(PgDriver& driver)
    : driver_(driver), key_(migrationLockKey(driver.migrationsTableName())) {}

PgSession::~PgSession() {
  // The migration connection goes first; see CloseConnections.
  db_.reset();
  Unlock();
}

sqldb::Handle& PgSession::Handle() {
  if (!db_) db_ = driver_.openHandle();
  return *db_;
}

sqldb::Handle& PgSession::lockHandle() {
  if (!lock_) lock_ = driver_.openHandle();
  return *lock_;
}

void PgSession::PrepareLock() {
  if (locked_ || !driver_.hasAdvisoryLocks()) return;
  lockHandle().ConnectAhead();
}

// Connects the lock's connection to the server of the migration connection,
// which has run a statement by now. Both start at the first host of a list,
// but a switchover between the two logins can put them on different
// servers; then the lock's connection tries again from that server on, and
// a lock there still elsewhere is refused rather than taken on a server the
// migrations do not run on.
base::Status PgSession::connectLock() {
  const std::string server = Handle().Server();
  TARNIX_RETURN_IF_ERROR(lockHandle().Connect());
  if (lock_->Server() == server) return {};
  base::Result<const Target*> target = driver_.target();
  if (!target) return target.error();
  lock_ = driver_.openHandle((*target)->HostIndex(server));
  TARNIX_RETURN_IF_ERROR(lock_->Connect());
  if (lock_->Server() == server) return {};
  return base::Errorf(
      "the migration lock's connection reached %s while the run's connection is on %s; the "
      "URL's hosts changed roles while the run started: run it again",
      lock_->Server(), server);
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
  // gets it goes on to a second connection (a busy try closes one whose
  // login PrepareLock started): behind a small session pool, runs that each
  // held one connection while waiting for a second would wait for each
  // other forever.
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
  TARNIX_RETURN_IF_ERROR(connectLock());
  sqldb::Handle& lock = *lock_;
  base::Result<std::string> lockPid = std::string();
  if (!poolerChecked_) {
    base::Result<std::string> before = backendPid(lock);
    if (!before) return before.error();
    TARNIX_RETURN_IF_ERROR((*tx)->Commit());
    // The probe after the commit tries the lock at transaction level, which
    // the statement's end releases again on any pooler.
    row = lock.QueryRow("select pg_try_advisory_xact_lock($1), pg_backend_pid()::text", {key_});
    lockPid = row.Text(1);
    if (!lockPid) return lockPid.error();
    // Checked before the session-level lock is taken: through a pooler in
    // transaction mode it could stay behind on a shared server connection.
    if (*lockPid == *pinnedPid || *lockPid != *before) return transactionPoolingError();
    // Other clients of a pooler may take the freed server connection first,
    // so one round can miss what a few more catch; each costs a few quick
    // statements once per run.
    for (int round = 0; round < kExtraPoolerRounds; ++round) {
      base::Result<std::unique_ptr<sqldb::Tx>> pin = db.Begin();
      if (!pin) return pin.error();
      // Each pin takes the lock at transaction level again, so that only
      // one run at a time holds a pinned server connection while its lock
      // connection waits for another: behind a pool of two, two runs doing
      // that at once would wait for each other until the pooler gave up.
      row = (*pin)->QueryRow("select pg_try_advisory_xact_lock($1), pg_backend_pid()::text",
                             {key_});
      got = row.Bool(0);
      base::Result<std::string> pinned = row.Text(1);
      if (!got || !pinned) return !got ? got.error() : pinned.error();
      if (!*got) {
        TARNIX_RETURN_IF_ERROR((*pin)->Rollback());
        return false;
      }
      base::Result<std::string> during = backendPid(lock);
      if (!during) return during.error();
      TARNIX_RETURN_IF_ERROR((*pin)->Commit());
      base::Result<std::string> after = backendPid(lock);
      if (!after) return after.error();
      if (*during != *before || *after != *before || *pinned == *before) {
        return transactionPoolingError();
      }
    }
    poolerChecked_ = true;
  } else {
    TARNIX_RETURN_IF_ERROR((*tx)->Commit());
  }
  row = lock.QueryRow("select pg_try_advisory_lock($1), pg_backend_pid()::text", {key_});
  got = row.Bool(0);
  base::Result<std::string> lockedPid = row.Text(1);
  if (!got || !lockedPid) return !got ? got.error() : lockedPid.error();
  if (!lockPid->empty() && *lockedPid != *lockPid) {
    // A pooler moved this connection after all; the lock may now sit on a
    // server connection that others share. Give it back where it is.
    if (*got) (void)lock.Exec("select pg_advisory_unlock($1)", {key_});
    return transactionPoolingError();
  }
  locked_ = *got;
  if (locked_) lockPid_ = *lockedPid;
  return *got;
}

std::string PgSession::DescribeLockHolder() {
  if (!driver_.hasAdvisoryLocks()) return "another run";
  // On the migration connection: a waiting run opens no second one.
  return describeLockHolder(Handle(), key_);
}

void PgSession::StartLockCheck() {
  if (!locked_ || checkSent_) return;
  base::Status sent = lock_->Send(kBackendPidQuery);
  checkSent_ = true;
  checkSendError_ = sent ? base::Error() : sent.error();
}

base::Status PgSession::CheckLock() {
  if (!locked_) return {};
  // Only its own session can release a session-level advisory lock, and no
  // migration statement runs on the lock's connection: the lock is held as
  // long as that session lives. A connection that the server ended fails
  // this query, also after its answer came; one the handle opened anew has
  // another server process. The query was sent before the block began
  // when StartLockCheck was called; its answer is read here.
  base::Result<std::string> pid = std::string();
  if (checkSent_) {
    checkSent_ = false;
    pid = checkSendError_ ? base::Result<std::string>(checkSendError_)
                          : dbutil::Row(lock_->Receive()).Text();
  } else {
    pid = backendPid(*lock_);
  }
  // The text only: the migration's own connection is not the one that
  // ended, and the engine tells the two apart.
  if (!pid) return base::Errorf("lost the migration lock: %v", pid.error());
  if (*pid != lockPid_) {
    // The connection answered, from another server process: a pooler in
    // transaction mode that the check before the lock did not catch.
    return base::Errorf(
        "lost the migration lock: the server process of its connection changed between two "
        "statements; %w",
        transactionPoolingError());
  }
  return {};
}

void PgSession::Unlock() {
  checkSent_ = false;
  if (locked_ && lock_) {
    // Closing the connection releases the lock anyway; unlocking first says
    // so to a pooler that keeps the server connection.
    (void)lock_->Exec("select pg_advisory_unlock($1)", {key_});
  }
  locked_ = false;
  lock_.reset();
}

void PgSession::CloseConnections() {
  checkSent_ = false;
  locked_ = false;
  // The migration connection first: closing the lock's may wait for its
  // login, which a pooler that gives every login a server connection of
  // its own serves only once another is free.
  db_.reset();
  lock_.reset();
}

}  // namespace tarnix::postgres
