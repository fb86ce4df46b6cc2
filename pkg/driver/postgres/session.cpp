// The run's session on a PostgreSQL database: the migration connection, the
// lock's own connection, and the bookkeeping table resolved once.
//
// Two connections, because the lock must be out of the migrations' reach: a
// block may end the session's state in every way psql allows (DISCARD ALL,
// pg_advisory_unlock_all(), a BEGIN left open, a SET), and none of that can
// touch a lock held by a connection that runs no migration SQL.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/dbutil/dbutil.h"
#include "pkg/driver/postgres/internal.h"
#include "pkg/sqldb/sqldb.h"
#include "pkg/tarnix/errors.h"
#include "pkg/tarnix/history.h"

namespace tarnix::postgres {
namespace {

// `p` as an SQL literal that reads the same whatever the session's
// standard_conforming_strings and client_encoding: null, a number, or an
// E'' string of printable ASCII. A value this cannot spell (other bytes, an
// array) has none, and goes as a parameter instead.
std::optional<std::string> plainLiteral(const dbutil::Param& p) {
  if (std::holds_alternative<std::nullptr_t>(p)) return "null";
  if (const auto* i = std::get_if<std::int64_t>(&p)) return std::to_string(*i);
  const auto* s = std::get_if<std::string>(&p);
  if (s == nullptr) return std::nullopt;
  std::string out = "E'";
  for (char c : *s) {
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    if (c == '\\' || c == '\'') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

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
  TARNIX_ASSIGN_OR_RETURN(ResolvedTable resolved, driver_.resolveMigrationsTable(Handle()));
  const TableNameParts& raw = resolved.raw;
  const QuotedTableName& quoted = resolved.quoted;
  const std::string historyName = HistoryTableName(join(raw.parts, "."));
  table_ = Table{raw, quoted, quoted.schema + "." + quoted.table, historyName,
                 quoted.schema + "." + sqldb::QuoteIdentifier(historyName)};
  tableExisted_ = resolved.exists;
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
  const bool resolving = !table_;
  base::Result<const Table*> t = table();
  if (!t) {
    if (base::Error none = driver_.noPrimaryAmong(t.error())) return none;
    return classify(t.error());
  }
  // The answer of the query that resolved the name, when that ran just
  // now; the server's catalogue otherwise.
  if (std::optional<bool> known = std::exchange(tableExisted_, std::nullopt);
      resolving && known) {
    reached_ = true;
    return *known;
  }
  base::Result<bool> exists =
      driver_.hasAdvisoryLocks()
          ? Handle().QueryRow("select to_regclass($1) is not null", {(*t)->qualified}).Bool()
          : Handle()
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
  TARNIX_ASSIGN_OR_RETURN(const Table* t, table());
  const std::string create =
      "create table if not exists " + t->qualified + " (version varchar primary key)";
  // Under the lock the history table's columns, which the run asks for
  // next, come in the same message.
  std::optional<std::string> history = plainLiteral(t->historyQualified);
  if (lock_.Held() && driver_.hasAdvisoryLocks() && history) {
    base::Result<std::vector<std::string>> columns =
        dbutil::QueryColumn(Handle(), create + ";\n" + historyColumnsQuery(*history));
    if (columns) {
      noteHistoryColumns(*columns);
      return {};
    }
    if (!hasSqlstate(columns.error(), kInvalidSchemaName)) return columns.error();
  } else {
    base::Result<dbutil::ExecResult> r = Handle().Exec(create);
    if (r) return {};
    if (!hasSqlstate(r.error(), kInvalidSchemaName)) return r.error();
  }

  const std::string& schema = t->quoted.schema;
  driver_.log() << "Creating schema: " << schema << "\n";
  if (auto s = Handle().Exec("create schema if not exists " + schema); !s) return s.error();
  if (auto again = Handle().Exec(create); !again) return again.error();
  return {};
}

base::Result<std::set<std::string>> PgSession::SelectMigrations(int limit) {
  TARNIX_ASSIGN_OR_RETURN(const Table* t, table());
  std::string query = "select version from " + t->qualified + " order by version desc";
  if (limit >= 0) query += " limit " + std::to_string(limit);
  TARNIX_ASSIGN_OR_RETURN(std::vector<std::string> versions, dbutil::QueryColumn(Handle(), query));
  return std::set<std::string>(versions.begin(), versions.end());
}

namespace {

// The statement that adds (`up`) or removes the version row whose value is
// the SQL expression `value`.
std::string versionSql(bool up, const std::string& qualified, std::string_view value) {
  return up ? "insert into " + qualified + " (version) values (" + std::string(value) + ")"
            : "delete from " + qualified + " where version = " + std::string(value);
}

}  // namespace

base::Status PgSession::InsertMigration(dbutil::Transaction& db, std::string_view version) {
  TARNIX_ASSIGN_OR_RETURN(const Table* t, table());
  TARNIX_RETURN_IF_ERROR(db.Exec(versionSql(true, t->qualified, "$1"), {std::string(version)}));
  return {};
}

base::Status PgSession::DeleteMigration(dbutil::Transaction& db, std::string_view version) {
  TARNIX_ASSIGN_OR_RETURN(const Table* t, table());
  TARNIX_RETURN_IF_ERROR(db.Exec(versionSql(false, t->qualified, "$1"), {std::string(version)}));
  return {};
}

base::Status PgSession::RecordAndCommit(sqldb::Tx& tx, const std::string* version, bool up,
                                        const HistoryRow* history) {
  TARNIX_ASSIGN_OR_RETURN(const Table* t, table());
  // The rows and the COMMIT go in one message, as literals; a value that
  // has no plain literal sends each as before.
  std::vector<std::string> statements;
  if (version != nullptr) {
    std::optional<std::string> literal = plainLiteral(*version);
    if (!literal) return Session::RecordAndCommit(tx, version, up, history);
    statements.push_back(versionSql(up, t->qualified, *literal));
  }
  if (history != nullptr) {
    std::vector<std::string> values;
    for (const dbutil::Param& p : HistoryParams(*history)) {
      std::optional<std::string> literal = plainLiteral(p);
      if (!literal) return Session::RecordAndCommit(tx, version, up, history);
      values.push_back(std::move(*literal));
    }
    statements.push_back(historyInsertSql(t->historyQualified, values));
  }
  if (statements.empty()) return tx.Commit();
  return tx.ExecAndCommit(join(statements, ";\n"));
}

base::Result<std::string> PgSession::DumpSchema(const std::vector<std::string>& extraArgs) {
  TARNIX_ASSIGN_OR_RETURN(const Table* t, table());
  const std::string& qualified = t->qualified;
  if (!lock_.Held()) return driver_.dumpSchema(Handle(), qualified, extraArgs);
  // Under the lock the snapshot is the lock connection's: it sits on the
  // server that holds the lock, and the lock is checked once more after
  // pg_dump, so a file whose versions or DDL another run may have changed
  // meanwhile is never written. The migration connection is closed first:
  // behind a session pool of two server connections, the lock's and
  // pg_dump's are all a run needs.
  db_.reset();
  auto dump = [&](sqldb::Handle& on, sqldb::Tx& tx) {
    return driver_.dumpInSnapshot(on, tx, qualified, extraArgs);
  };
  base::Result<std::string> schema = lock_.InTransaction("the schema dump", dump);
  if (schema || !base::Is(schema.error(), ErrLockLost())) return schema;
  // A lock lost with its server (a switchover ends every session of the
  // old primary) can be had again where the URL leads now; a dump made
  // while holding it there agrees with that database. One try: when
  // another run holds it by now, that run writes the file.
  lock_.Close();
  base::Result<bool> again = lock_.Try(Handle());
  db_.reset();
  if (!again || !*again) return schema;
  return lock_.InTransaction("the schema dump", dump);
}

base::Result<bool> PgSession::TryLock() {
  if (lock_.Held() || !driver_.hasAdvisoryLocks()) return true;
  TARNIX_RETURN_IF_ERROR(ensurePrimary());
  forgetUnsettledHistory();
  base::Result<bool> taken = lock_.Try(Handle());
  // The try asked the server process of this connection; BeginSection
  // needs no query of its own for it.
  if (taken && !lock_.PinnedPid().empty()) {
    migrationPid_ = {Handle().BackendPid(), lock_.PinnedPid()};
  }
  return taken;
}

std::string PgSession::DescribeLockHolder() {
  if (!driver_.hasAdvisoryLocks()) return "another run";
  // On the migration connection: a waiting run opens no second one.
  return lock_.DescribeHolder(Handle());
}

void PgSession::StartLockCheck() { lock_.StartCheck(); }

base::Status PgSession::PollLock() { return lock_.Poll(); }

base::Status PgSession::CheckLock() { return lock_.Check(); }

void PgSession::Unlock() {
  lock_.Release();
  forgetUnsettledHistory();
}

void PgSession::CloseConnections() {
  // The migration connection first: closing the lock's may wait for its
  // login, which a pooler that gives every login a server connection of
  // its own serves only once another is free.
  db_.reset();
  lock_.Close();
}

// The mask goes over the whole text before it is cut, so that no part of a
// password literal survives the cut; a literal that the server's copy of the
// query cuts short is masked to its end.
const std::string_view kSessionColumns =
    "a.pid::text, a.usename::text, a.application_name, a.state, "
    "extract(epoch from now() - a.xact_start)::bigint::text, "
    "left(regexp_replace(regexp_replace(coalesce(a.query, ''), "
    "$re$(password\\s*)('([^']|'')*('|$)|\\S+)$re$, '\\1''...''', 'gi'), '\\s+', ' ', 'g'), "
    "80)";

std::string describeSession(const dbutil::Rows& rows, size_t first,
                            const std::vector<std::string>& facts) {
  auto col = [&](size_t i) { return rows.Nullable(first + i).value_or(std::nullopt).value_or(""); };
  auto orElse = [](std::string v, std::string_view none) {
    return v.empty() ? std::string(none) : v;
  };
  std::string out = "pid " + col(0) + " (user " + orElse(col(1), "unknown") + ", application " +
                    orElse(col(2), "none");
  for (const std::string& fact : facts) out += ", " + fact;
  out += ", " + orElse(col(3), "unknown");
  const std::string open = col(4);
  out += open.empty() ? ", no transaction open)" : ", transaction open " + open + "s)";
  if (std::string query = col(5); !query.empty()) out += ": " + query;
  return out;
}

std::optional<base::Result<std::string>> BlockerWatch::ask(sqldb::Handle& db,
                                                           const std::string& pid) {
  if (pid.empty() ||
      !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::NewError("no server process to watch");
  }
  // Sent, then waited for in short slices: behind a pooler whose server
  // connections the run's own sessions all hold, the question waits for
  // one without end, and the end of the section must not wait with it.
  if (base::Status sent = db.Send("select " + std::string(kSessionColumns) +
                                  " from pg_stat_activity a where a.pid = "
                                  "any(pg_blocking_pids(" +
                                  pid + ")) order by a.pid");
      !sent) {
    return sent.error();
  }
  while (!db.AnswerArrived(std::chrono::milliseconds(20))) {
    std::lock_guard<std::mutex> lock(mu_);
    if (quit_ || !watching_) return std::nullopt;
  }
  base::Result<dbutil::Rows> rows = db.Receive();
  if (!rows) return rows.error();
  std::string out;
  while (rows->Next()) out += (out.empty() ? "" : "; ") + describeSession(*rows, 0, {});
  return out;
}

BlockerWatch::~BlockerWatch() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BlockerWatch::Start(std::string pid, std::chrono::milliseconds delay) {
  Stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    pid_ = std::move(pid);
    next_ = std::chrono::steady_clock::now() + delay;
    seen_.clear();
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // Without a thread the run goes on; it only cannot say who was in
        // the way.
        return;
      }
    }
    // The thread itself says when it leaves its wait: a Stop before that
    // has nothing to wait for.
    watching_ = true;
  }
  wake_.notify_all();
}

void BlockerWatch::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  watching_ = false;
  if (!thread_.joinable()) return;
  wake_.notify_all();
  parked_.wait(lock, [this] { return isParked_; });
}

std::string BlockerWatch::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(seen_, std::string());
}

void BlockerWatch::run() {
  std::unique_ptr<sqldb::Handle> db;
  std::unique_lock<std::mutex> lock(mu_);
  while (!quit_) {
    if (!watching_) {
      if (db) {
        lock.unlock();
        db->Close();
        db.reset();
        lock.lock();
        continue;
      }
      isParked_ = true;
      parked_.notify_all();
      wake_.wait(lock, [this] { return quit_ || watching_; });
      continue;
    }
    isParked_ = false;
    if (wake_.wait_until(lock, next_, [this] { return quit_ || !watching_; })) continue;
    const std::string pid = pid_;
    lock.unlock();
    if (!db) db = driver_.openHandle();
    std::optional<base::Result<std::string>> seen = ask(*db, pid);
    if (!seen) {
      // Told to stop while the answer had not come: the connection goes
      // with the question still on it.
      db->Close();
      db.reset();
      lock.lock();
      continue;
    }
    lock.lock();
    next_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    if (!*seen) {
      // A watch that cannot ask gives up quietly for this section: the
      // section's own error is what the user needs.
      watching_ = false;
    } else if (!(*seen)->empty()) {
      seen_ = std::move(**seen);
    }
  }
  lock.unlock();
  if (db) db->Close();
  lock.lock();
  isParked_ = true;
  parked_.notify_all();
}

base::Result<std::string> PgSession::migrationPid() {
  sqldb::Handle& db = Handle();
  TARNIX_RETURN_IF_ERROR(db.Connect());
  // Connected straight to the server, the process the login named is the
  // one the statements run in; behind a pooler in session mode it is the
  // pooler's, so the server's own is asked once per connection (the lock's
  // try on this connection has asked already).
  const int client = db.BackendPid();
  if (client == 0 || client != migrationPid_.client) {
    TARNIX_ASSIGN_OR_RETURN(std::string server, dbutil::QueryValue(db, "select pg_backend_pid()::text"));
    migrationPid_ = {client, std::move(server)};
  }
  return migrationPid_.server;
}

base::Status PgSession::BeginSection(std::string_view version,
                                     std::optional<std::chrono::nanoseconds> lockTimeout,
                                     bool inTransaction) {
  // The server keeps 63 bytes of an application name, and shows printable
  // ASCII of it only.
  std::string name = "migrate ";
  for (char c : version.substr(0, 55)) name += c >= 0x20 && c <= 0x7e ? c : '?';
  const std::string local = inTransaction ? "true" : "false";
  std::string settings =
      "select set_config('application_name', " + *plainLiteral(name) + ", " + local + ")";
  if (lockTimeout) {
    settings += ", set_config('lock_timeout', " + *plainLiteral(timeoutSetting(*lockTimeout)) +
                ", " + local + ")";
  }
  TARNIX_ASSIGN_OR_RETURN(std::string pid, migrationPid());
  // A run killed while its statement waits for a lock leaves the server
  // process waiting in the lock's queue, where it holds up every session
  // queued behind it until the blocker goes; servers from 14 on can see the
  // client gone while a statement runs, and end it. A server built for
  // Windows refuses any value but 0, which would fail every section there.
  const bool checksClient = driver_.hasAdvisoryLocks() && Handle().ServerVersion() >= 140000;
  if (checksClient) {
    settings +=
        ", set_config('client_connection_check_interval', case when version() ~* "
        "'windows|mingw|visual c' then '0' else '1s' end, " +
        local + ")";
  }
  inSection_ = true;
  if (inTransaction) {
    // Transaction-local, in the message of each BEGIN of the section (a
    // retry begins again): the transaction's end undoes them, so nothing
    // is left to reset.
    Handle().SetBeginStatements(std::move(settings));
  } else {
    sessionSettings_ = true;
    sectionLockTimeout_ = lockTimeout.has_value();
    sectionChecksClient_ = checksClient;
    if (auto r = Handle().Exec(settings); !r) return r.error();
  }
  // The watch first asks well before the section's lock timeout ends the
  // wait.
  std::chrono::milliseconds delay(200);
  const std::optional<std::chrono::nanoseconds> limit =
      lockTimeout ? lockTimeout : driver_.lockTimeout();
  if (limit && limit->count() > 0) {
    delay = std::min(delay, std::chrono::ceil<std::chrono::milliseconds>(*limit / 3));
  }
  watch_.Start(pid, delay);
  return {};
}

base::Status PgSession::EndSection() {
  watch_.Stop();
  if (!inSection_ || !db_) return {};
  inSection_ = false;
  db_->SetBeginStatements("");
  if (!std::exchange(sessionSettings_, false)) return {};
  // RESET gives the values the connection started with; a lock timeout set
  // after the login (behind a pooler that refused it at start-up) is set
  // again instead.
  std::string query = "reset application_name";
  if (std::exchange(sectionChecksClient_, false))
    query += "; reset client_connection_check_interval";
  if (sectionLockTimeout_) {
    const std::optional<std::string>& own = driver_.lockTimeoutSetting();
    query +=
        own ? "; select set_config('lock_timeout', '" + *own + "', false)" : "; reset lock_timeout";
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
