// The advisory lock that keeps concurrent runs on one PostgreSQL database
// apart, and the checks that go with taking it: a standby is refused, and so
// is a pooler that hands each transaction to another server connection.
//
// A run holds at most one server connection while it waits: it connects,
// tries the lock and disconnects again, backing off between tries. Behind a
// session pooler with few server connections, a waiter that kept its
// connection would take the one the holder needs for its own work (the
// schema dump runs pg_dump on a second connection), and every run would
// hang. The holder does its work on the connection that holds the lock.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "pkg/base/duration.h"
#include "pkg/base/error.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/driver/postgres/internal.h"
#include "pkg/driver/postgres/postgres.h"
#include "pkg/sqldb/sqldb.h"

namespace tarnix::postgres {
namespace {

using Clock = std::chrono::steady_clock;

// The first pause between two tries, and the longest one.
constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kMaxBackoff{1000};
// How long a run waits in silence before it says what it waits for.
constexpr std::chrono::seconds kAnnounceAfter{1};

// The server process of `db`'s connection.
base::Result<std::string> backendPid(dbutil::Transaction& db) {
  return dbutil::QueryValue(db, "select pg_backend_pid()::text");
}

base::Error transactionPoolingError() {
  return base::NewError(
      "the database URL reaches the server through a connection pooler in transaction mode "
      "(the server process changed between two statements of one connection), which cannot "
      "hold the migration lock; point the URL at the server itself or at a pooler in session "
      "mode for migrations");
}

// Holds a session-level advisory lock on the engine's own handle. Unlocking
// is a courtesy: closing the connection releases the lock anyway, also when
// the process dies.
class AdvisoryLock final : public MigrationLock {
 public:
  // `backendPid` is the server process of the connection that took the lock.
  AdvisoryLock(sqldb::Handle& db, std::int64_t key, std::string backendPid)
      : db_(db), key_(key), backendPid_(std::move(backendPid)) {}
  ~AdvisoryLock() override {
    // On another connection the unlock would only warn; the lock went with
    // the connection that held it.
    if (backendPid(db_).value_or("") == backendPid_) {
      (void)db_.Exec("select pg_advisory_unlock($1)", {key_});
    }
  }

  // The lock lives as long as its session. The handle would quietly open a
  // new connection after losing the old one, so the lock is still ours only
  // while the statement runs in the same server process.
  base::Status Check() override {
    base::Result<std::string> pid = backendPid(db_);
    if (pid && *pid == backendPid_) return {};
    if (!pid) return base::Errorf("lost the migration lock: %w", pid.error());
    return base::Errorf("lost the migration lock: the connection that held it ended");
  }

 private:
  sqldb::Handle& db_;
  std::int64_t key_;
  std::string backendPid_;
};

}  // namespace

base::Status refuseStandby(dbutil::Transaction& db, const base::Url& u) {
  // Servers that are PostgreSQL in name only have no recovery to ask about.
  if (u.scheme != "postgres" && u.scheme != "postgresql") return {};
  base::Result<bool> standby = db.QueryRow("select pg_is_in_recovery()").Bool(0);
  if (!standby) return standby.error();
  if (!*standby) return {};
  return base::Errorf(
      "%s:%s is a read-only standby; point the URL at the primary or list the hosts with "
      "target_session_attrs=read-write",
      u.Hostname().empty() ? "localhost" : u.Hostname(), u.Port().empty() ? "5432" : u.Port());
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

base::Result<PgDriver::LockTry> PgDriver::tryLock(sqldb::Handle& db, std::int64_t key) {
  // Whether the server process stays the same from one transaction to the
  // next cannot be seen from one quiet connection: a transaction pooler
  // hands it the same server connection again. So a second connection looks
  // while the first pins its server connection in a transaction, which also
  // holds the lock at transaction level (released at its end on any pooler,
  // so a pooler never keeps it): in transaction pooling, once the first
  // connection commits, its server connection is the idle one a pooler hands
  // out next, and the second connection lands on it.
  base::Result<std::unique_ptr<sqldb::Tx>> tx = db.Begin();
  if (!tx) return tx.error();
  dbutil::Row row =
      (*tx)->QueryRow("select pg_try_advisory_xact_lock($1), pg_backend_pid()::text", {key});
  base::Result<bool> got = row.Bool(0);
  base::Result<std::string> pinnedPid = row.Text(1);
  if (!got || !pinnedPid) return !got ? got.error() : pinnedPid.error();
  if (!*got) {
    TARNIX_RETURN_IF_ERROR((*tx)->Rollback());
    return LockTry{};
  }
  base::Result<std::unique_ptr<sqldb::Handle>> probe = Open();
  if (!probe) return probe.error();
  base::Result<std::string> probeBefore = backendPid(**probe);
  if (!probeBefore) return probeBefore.error();
  TARNIX_RETURN_IF_ERROR((*tx)->Commit());
  base::Result<std::string> probeAfter = backendPid(**probe);
  // Closed for good: an idle probe kept for reuse would hold a second server
  // connection through the holder's whole run.
  (*probe)->Disconnect();
  dbutil::MustClose(**probe);
  if (!probeAfter) return probeAfter.error();
  base::Result<std::string> pidAfter = backendPid(db);
  if (!pidAfter) return pidAfter.error();
  if (*probeAfter == *pinnedPid || *probeAfter != *probeBefore || *pidAfter != *pinnedPid) {
    return transactionPoolingError();
  }

  row = db.QueryRow("select pg_try_advisory_lock($1), pg_backend_pid()::text", {key});
  got = row.Bool(0);
  base::Result<std::string> lockedPid = row.Text(1);
  if (!got || !lockedPid) return !got ? got.error() : lockedPid.error();
  if (*lockedPid != *pinnedPid) {
    // A pooler moved this connection after all; the lock may now sit on a
    // server connection that others share. Give it back where it is.
    if (*got) (void)db.Exec("select pg_advisory_unlock($1)", {key});
    return transactionPoolingError();
  }
  if (!*got) return LockTry{};
  return LockTry{.taken = true, .pid = *lockedPid};
}

base::Result<std::unique_ptr<MigrationLock>> PgDriver::LockMigrations(sqldb::Handle& db) {
  if (databaseURL_.scheme != "postgres" && databaseURL_.scheme != "postgresql") {
    return std::unique_ptr<MigrationLock>();
  }
  TARNIX_RETURN_IF_ERROR(refuseStandby(db, databaseURL_));
  // The idle sessions of the maintenance database that the existence check
  // left for reuse would each keep a server connection through the wait.
  if (base::Result<std::string> maintenance = maintenanceURL()) {
    sqldb::CloseIdlePostgresConnections(*maintenance);
  }
  const std::int64_t key = migrationLockKey(migrationsTableName_);
  // Polling rather than blocking in pg_advisory_lock also keeps a waiting
  // backend from holding a snapshot, which another run's CREATE INDEX
  // CONCURRENTLY would wait for forever.
  const Clock::time_point start = Clock::now();
  std::chrono::nanoseconds backoff = kFirstBackoff;
  std::minstd_rand jitter(std::random_device{}());
  bool announced = false;
  // Everything printed so far is out before the wait begins.
  log().flush();
  while (true) {
    base::Result<LockTry> tried = tryLock(db, key);
    if (!tried) return tried.error();
    if (tried->taken) {
      return std::unique_ptr<MigrationLock>(std::make_unique<AdvisoryLock>(db, key, tried->pid));
    }
    const std::chrono::nanoseconds waited = Clock::now() - start;
    if (lockTimeout_.count() > 0 && waited >= lockTimeout_) {
      std::string holder = describeLockHolder(db, key);
      db.Disconnect();
      return base::Errorf(
          "gave up waiting for the migration lock after %s (TARNIX_LOCK_TIMEOUT): held by %s",
          base::FormatDuration(lockTimeout_), holder);
    }
    if (!announced && waited >= kAnnounceAfter) {
      log() << "Waiting for the migration lock, held by " << describeLockHolder(db, key) << "\n"
            << std::flush;
      announced = true;
    }
    db.Disconnect();
    std::chrono::nanoseconds pause = backoff + std::chrono::milliseconds(jitter() % 50);
    if (lockTimeout_.count() > 0) pause = std::min(pause, lockTimeout_ - waited);
    std::this_thread::sleep_for(pause);
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
  }
}

}  // namespace tarnix::postgres
