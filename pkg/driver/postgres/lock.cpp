// The advisory lock that keeps concurrent runs on one PostgreSQL database
// apart (PgLock), and the queries around it: the standby check, the
// transaction-pooling error, and who holds the lock.
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/driver/postgres/internal.h"
#include "pkg/driver/postgres/postgres.h"
#include "pkg/sqldb/sqldb.h"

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

// A pooler that has no second server connection to give (one in
// transaction mode with a pool of one) holds the query until one is free,
// and none is while the migration connection's transaction pins the only
// one: the pooler would give up only after minutes. So the answer is
// waited for at most the connect timeout, the time a connection may take
// to reach a server at all.
base::Result<std::string> PgLock::pinnedBackendPid() {
  TARNIX_RETURN_IF_ERROR(conn_->Send(kBackendPidQuery));
  TARNIX_ASSIGN_OR_RETURN(const Target* target, driver_.target());
  const std::chrono::seconds limit = target->connectTimeout;
  if (limit.count() > 0 && !conn_->AnswerArrived(limit)) {
    conn_.reset();
    return base::Errorf(
        "the database URL reaches the server through a connection pooler that gave the "
        "migration lock's connection no server connection within %ds (the connect timeout) "
        "while the run's own connection held one, as a pooler in transaction mode or one with "
        "a single server connection does; such a pooler cannot hold the migration lock: point "
        "the URL at the server itself or at a pooler in session mode with at least two server "
        "connections for migrations",
        static_cast<int>(limit.count()));
  }
  return dbutil::Row(conn_->Receive()).Text();
}

sqldb::Handle& PgLock::handle() {
  if (!conn_) conn_ = driver_.openHandle();
  return *conn_;
}

void PgLock::Prepare() {
  if (held_) return;
  handle().ConnectAhead();
}

base::Result<PgLock::Attempt> PgLock::attempt(dbutil::Transaction& on, bool session) {
  // The connection that holds the lock at session level sits idle while
  // the migrations work, for longer than a server's idle timeouts often
  // allow (a common hardening sets idle_session_timeout for the database or
  // the role): it turns them off for itself in the same statement, before
  // the try, so that a setting the server refuses takes no lock. Servers
  // before 14 have no idle_session_timeout; there, and on a server that
  // refuses either name, pg_settings says which it has (a slower read).
  const std::string key = "'" + std::to_string(key_) + "'::bigint";
  auto row = [&](std::string_view settings) -> base::Result<Attempt> {
    dbutil::Row r =
        on.QueryRow("select " + std::string(settings) + ", pg_try_advisory" +
                    (session ? "" : "_xact") + "_lock(" + key + "), pg_backend_pid()::text");
    TARNIX_ASSIGN_OR_RETURN(bool got, r.Bool(1));
    TARNIX_ASSIGN_OR_RETURN(std::string pid, r.Text(2));
    return Attempt{got, std::move(pid)};
  };
  if (!session) return row("null");
  constexpr std::string_view kFromCatalogue =
      "(select count(set_config(name, '0', false)) from pg_settings where name in "
      "('idle_session_timeout', 'idle_in_transaction_session_timeout'))";
  if (conn_ && conn_->ServerVersion() >= 140000) {
    base::Result<Attempt> direct =
        row("set_config('idle_session_timeout', '0', false) || set_config("
            "'idle_in_transaction_session_timeout', '0', false)");
    if (direct || !hasSqlstate(direct.error(), kUndefinedObject)) return direct;
  }
  return row(kFromCatalogue);
}

// BEGIN and the try go in one message: a pooler serves a message from one
// server connection, the one the transaction then pins.
base::Result<std::unique_ptr<sqldb::Tx>> PgLock::pinWithLock(sqldb::Handle& db, Attempt& out) {
  dbutil::Rows rows;
  TARNIX_ASSIGN_OR_RETURN(
      std::unique_ptr<sqldb::Tx> pin,
      db.BeginAndQuery("select pg_try_advisory_xact_lock('" + std::to_string(key_) +
                           "'::bigint), pg_backend_pid()::text",
                       rows));
  if (!rows.Next()) return base::NewError("the migration lock's try gave no row");
  TARNIX_ASSIGN_OR_RETURN(out.got, rows.Bool(0));
  TARNIX_ASSIGN_OR_RETURN(out.pid, rows.Text(1));
  return pin;
}

// Both connections start at the first host of a list, but a switchover
// between the two logins can put them on different servers; then the lock's
// connection tries again from that server on, and a lock there still
// elsewhere is refused rather than taken on a server the migrations do not
// run on.
base::Status PgLock::connect(const std::string& server) {
  TARNIX_RETURN_IF_ERROR(handle().Connect());
  if (conn_->Server() == server) return {};
  TARNIX_ASSIGN_OR_RETURN(const Target* target, driver_.target());
  conn_ = driver_.openHandle(target->HostIndex(server));
  TARNIX_RETURN_IF_ERROR(conn_->Connect());
  if (conn_->Server() == server) return {};
  return base::Errorf(
      "the migration lock's connection reached %s while the run's connection is on %s; the "
      "URL's hosts changed roles while the run started: run it again",
      conn_->Server(), server);
}

base::Result<bool> PgLock::Try(sqldb::Handle& db) {
  if (held_) return true;
  // A try starts on the migration connection, which the run has open
  // anyway, with the lock at transaction level (released at the end of the
  // transaction on any pooler, so a pooler never keeps it). Only a run that
  // gets it goes on to a second connection (a busy try closes one whose
  // login Prepare started): behind a small session pool, runs that each
  // held one connection while waiting for a second would wait for each
  // other forever.
  Attempt first;
  TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::Tx> pin, pinWithLock(db, first));
  pinnedPid_ = first.pid;
  if (!first.got) {
    TARNIX_RETURN_IF_ERROR(pin->Rollback());
    return false;
  }
  TARNIX_RETURN_IF_ERROR(connect(db.Server()));
  // The lock connection's server process as the pooler check saw it; empty
  // once a run has made the check.
  std::string lockPid;
  if (!poolerChecked_) {
    base::Result<bool> free = checkPooler(db, *pin, first.pid, lockPid);
    if (!free || !*free) return free;
    poolerChecked_ = true;
  } else {
    TARNIX_RETURN_IF_ERROR(pin->Commit());
  }
  TARNIX_ASSIGN_OR_RETURN(Attempt locked, attempt(*conn_, /*session=*/true));
  if (!lockPid.empty() && locked.pid != lockPid) {
    // A pooler moved this connection after all; the lock may now sit on a
    // server connection that others share. Give it back where it is.
    if (locked.got) (void)conn_->Exec("select pg_advisory_unlock($1)", {key_});
    return transactionPoolingError();
  }
  held_ = locked.got;
  if (held_) pid_ = locked.pid;
  return held_;
}

// Whether the server process stays the same from one transaction to the
// next cannot be seen from one quiet connection: a transaction pooler hands
// it the same server connection again. So the lock connection looks while
// the migration connection pins its server connection in a transaction: in
// transaction pooling, once that commits, its server connection is the idle
// one a pooler hands out next, and the lock connection lands on it.
base::Result<bool> PgLock::checkPooler(sqldb::Handle& db, sqldb::Tx& pin,
                                       const std::string& pinnedPid, std::string& lockPid) {
  base::Result<std::string> before = pinnedBackendPid();
  if (!before) return before.error();
  sqldb::Handle& lock = *conn_;
  TARNIX_RETURN_IF_ERROR(pin.Commit());
  // The probe after the commit tries the lock at transaction level, which
  // the statement's end releases again on any pooler.
  TARNIX_ASSIGN_OR_RETURN(Attempt probe, attempt(lock, /*session=*/false));
  // Checked before the session-level lock is taken: through a pooler in
  // transaction mode it could stay behind on a shared server connection.
  if (probe.pid == pinnedPid || probe.pid != *before) return transactionPoolingError();
  // Other clients of a pooler may take the freed server connection first,
  // so one round can miss what a few more catch; each costs a few quick
  // statements once per run.
  for (int round = 0; round < kExtraPoolerRounds; ++round) {
    // Each pin takes the lock at transaction level again, so that only one
    // run at a time holds a pinned server connection while its lock
    // connection waits for another: behind a pool of two, two runs doing
    // that at once would wait for each other until the pooler gave up.
    Attempt pinned;
    base::Result<std::unique_ptr<sqldb::Tx>> again = pinWithLock(db, pinned);
    if (!again) return again.error();
    if (!pinned.got) {
      TARNIX_RETURN_IF_ERROR((*again)->Rollback());
      return false;
    }
    TARNIX_ASSIGN_OR_RETURN(std::string during, pinnedBackendPid());
    TARNIX_RETURN_IF_ERROR((*again)->Commit());
    TARNIX_ASSIGN_OR_RETURN(std::string after, backendPid(lock));
    if (during != *before || after != *before || pinned.pid == *before) {
      return transactionPoolingError();
    }
  }
  lockPid = probe.pid;
  return true;
}

std::string PgLock::DescribeHolder(sqldb::Handle& db) const { return describeLockHolder(db, key_); }

void PgLock::StartCheck() {
  if (!held_ || checkSent_) return;
  base::Status sent = conn_->Send(kBackendPidQuery);
  checkSent_ = true;
  checkSendError_ = sent ? base::Error() : sent.error();
}

base::Status PgLock::Check() {
  if (!held_) return {};
  // Only its own session can release a session-level advisory lock, and no
  // migration statement runs on the lock's connection: the lock is held as
  // long as that session lives. A connection that the server ended fails
  // this query, also after its answer came; one the handle opened anew has
  // another server process. The query was sent before the block began
  // when StartCheck was called; its answer is read here.
  base::Result<std::string> pid = std::string();
  // A connection whose end has arrived would connect again on the next
  // query and answer from a new server process.
  if (base::Status alive = Poll(); !alive) return alive;
  if (checkSent_) {
    checkSent_ = false;
    pid = checkSendError_ ? base::Result<std::string>(checkSendError_)
                          : dbutil::Row(conn_->Receive()).Text();
  } else {
    pid = backendPid(*conn_);
  }
  // The text only: the migration's own connection is not the one that
  // ended, and the engine tells the two apart.
  if (!pid) return base::Errorf("lost the migration lock: %v", pid.error());
  if (*pid != pid_) {
    // The connection answered, from another server process: a pooler in
    // transaction mode that the check before the lock did not catch.
    return base::Errorf(
        "lost the migration lock: the server process of its connection changed between two "
        "statements; %w",
        transactionPoolingError());
  }
  return {};
}

base::Status PgLock::Poll() {
  if (!held_) return {};
  if (base::Status alive = conn_->Poll(); !alive) {
    return base::Errorf("lost the migration lock: %v", alive.error());
  }
  return {};
}

base::Result<std::string> PgLock::InTransaction(
    std::string_view what,
    const std::function<base::Result<std::string>(sqldb::Handle&, sqldb::Tx&)>& work) {
  if (!held_)
    return base::Mark(base::NewError("lost the migration lock: it is not held"), ErrLockLost());
  // Checked first: a handle whose connection ended connects again on its
  // next statement, and a transaction there would hold no lock. Inside the
  // transaction a lost connection fails instead.
  if (base::Status held = Check(); !held) return base::Mark(held.error(), ErrLockLost());
  base::Result<std::unique_ptr<sqldb::Tx>> tx = conn_->Begin();
  if (!tx) {
    return base::Mark(base::Errorf("lost the migration lock: %v", tx.error()), ErrLockLost());
  }
  base::Result<std::string> out = work(*conn_, **tx);
  base::Result<std::string> pid = backendPid(**tx);
  (void)(*tx)->Rollback();
  // What `work` read may predate another run's changes: no result then.
  if (!pid) {
    return base::Mark(
        base::Errorf("lost the migration lock during %s, so another run may have changed the "
                     "database meanwhile: %v",
                     what, pid.error()),
        ErrLockLost());
  }
  if (*pid != pid_) {
    return base::Mark(
        base::Errorf("lost the migration lock: the server process of its connection changed; %w",
                     transactionPoolingError()),
        ErrLockLost());
  }
  return out;
}

const base::Error& ErrLockLost() {
  static const base::Error kind = base::NewError("lost the migration lock");
  return kind;
}

void PgLock::Release() {
  checkSent_ = false;
  if (held_ && conn_) {
    // Closing the connection releases the lock anyway; unlocking first says
    // so to a pooler that keeps the server connection.
    (void)conn_->Exec("select pg_advisory_unlock($1)", {key_});
  }
  held_ = false;
  conn_.reset();
}

void PgLock::Close() {
  checkSent_ = false;
  held_ = false;
  conn_.reset();
}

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
  TARNIX_ASSIGN_OR_RETURN(sqldb::Writability w, sqldb::ServerWritability(db));
  switch (w) {
    case sqldb::Writability::kStandby:
      return base::Errorf(
          "%s %s; point the URL at the primary or list the hosts with "
          "target_session_attrs=read-write",
          db.Server(), sqldb::WritabilityText(w));
    case sqldb::Writability::kReadOnly:
      return base::Errorf(
          "%s %s, as a primary is while it is being promoted or when "
          "default_transaction_read_only is set for the server, the database or the role; set "
          "TARNIX_WAIT_TIMEOUT to wait for it to accept writes",
          db.Server(), sqldb::WritabilityText(w));
    case sqldb::Writability::kWritable:
      break;
  }
  return {};
}

std::string describeLockHolder(dbutil::Transaction& db, std::int64_t key) {
  // A bigint advisory key is kept as two 32-bit halves, objsubid 1. Columns
  // of another role's session are NULL unless this role may read them.
  base::Result<dbutil::Rows> rows = db.Query(
      "select host(a.client_addr), a.client_port::text, "
      "to_char(a.backend_start at time zone 'UTC', 'YYYY-MM-DD HH24:MI:SS \"UTC\"'), "
      "l.pid::text, " +
          std::string(kSessionColumns) +
          " from pg_locks l left join pg_stat_activity a on a.pid = l.pid "
          "where l.locktype = 'advisory' and l.granted and l.objsubid = 1 "
          "and l.database = (select oid from pg_database where datname = current_database()) "
          "and l.classid::bigint = (($1::bigint >> 32) & 4294967295) "
          "and l.objid::bigint = ($1::bigint & 4294967295) "
          "order by l.pid limit 1",
      {key});
  if (!rows || !rows->Next()) return "another run";
  auto col = [&](size_t i) { return rows->Nullable(i).value_or(std::nullopt).value_or(""); };
  // A session gone from pg_stat_activity still has the pid its lock shows.
  if (col(4).empty()) return "pid " + col(3);
  std::vector<std::string> facts;
  if (std::string addr = col(0); !addr.empty()) {
    std::string port = col(1);
    facts.push_back("client " + addr + (port.empty() || port == "-1" ? "" : ":" + port));
  } else if (!col(2).empty()) {
    facts.push_back("local client");
  }
  if (std::string since = col(2); !since.empty()) facts.push_back("connected since " + since);
  return describeSession(*rows, 4, facts);
}

}  // namespace tarnix::postgres
