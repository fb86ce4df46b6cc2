// The PostgreSQL driver's own declarations: the driver class, the rewriting
// of connection URLs, pg_dump's arguments, the lock key, and
// small helpers shared by the driver's units. Not part of its interface
// (postgres.h): only the driver's sources and its tests include this. The
// functions are pure, so the tests check them without a server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/url.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/driver/postgres/target.h"
#include "pkg/sqldb/sqldb.h"
#include "pkg/tarnix/driver.h"

namespace tarnix::postgres {

// The bookkeeping table's name resolved against a database: the schema and
// the table-name parts ("a.b.c" gives schema a and parts b, c).
struct TableNameParts {
  std::string schema;
  std::vector<std::string> parts;
};
// The same, each quoted for use in a statement; `table` is the quoted parts
// joined with ".".
struct QuotedTableName {
  std::string schema;
  std::string table;
};

// The bookkeeping table resolved against a database: its raw and quoted
// names, and whether a table of that name was there when they were read
// (nullopt where the server was not asked).
struct ResolvedTable {
  TableNameParts raw;
  QuotedTableName quoted;
  std::optional<bool> exists;
};

class PgDriver final : public Driver {
 public:
  explicit PgDriver(const DriverConfig& config);

  // Prints "Creating: NAME" (before connecting, so also when that fails),
  // then creates the URL's database from the maintenance database, after
  // refusing a standby.
  base::Status CreateDatabase() override;
  // Asks the URL's own database first (the answer when it exists), then the
  // maintenance database's catalogue.
  base::Result<bool> DatabaseExists() override;
  // Prints "Dropping: NAME", then drops the URL's database if it exists,
  // from the maintenance database.
  base::Status DropDatabase() override;
  // A PgSession (below) on the URL's
  // database. The driver must outlive it.
  base::Result<std::unique_ptr<Session>> Open() override;
  // Success also when the server answers that the target database is
  // missing (SQLSTATE 3D000): the server is reachable, the engine creates it.
  base::Status Ping() override;
  base::Error QueryError(std::string_view query, base::Error err) override;
  base::SqlDialect SqlDialect() const override { return base::SqlDialect::kPostgres; }
  // The statements as psql would send them one by one (SplitStatements in
  // split.h).
  std::vector<StatementSpan> SplitStatements(std::string_view block) override;

  // The URL's target, or why the URL cannot make one (host and port lists
  // that do not pair up); every operation that connects fails with that.
  base::Result<const Target*> target() const;
  // A handle on the URL's database, its hosts tried from hosts[firstHost]
  // on, then the others in their order; owned by the caller. Only once
  // target() succeeded.
  std::unique_ptr<sqldb::Handle> openHandle(size_t firstHost = 0) const;
  // The run's migration connection: openHandle's, with the lock and
  // statement timeouts of the run as its session's own settings.
  std::unique_ptr<sqldb::Handle> openMigrationHandle() const;
  // The lock timeout of the migration connection, as the server writes it
  // ("5000ms"); nullopt when the run sets none.
  const std::optional<std::string>& lockTimeoutSetting() const { return lockTimeout_; }
  const std::optional<std::chrono::nanoseconds>& lockTimeout() const { return lockTimeoutValue_; }
  // A handle on the maintenance database ("postgres"; the URL's own
  // database for redshift, which has no such database). Owned by the caller.
  base::Result<std::unique_ptr<sqldb::Handle>> openPostgresDB();
  // The raw schema and parts: the configured schema, else the first element
  // of the URL's search_path, else the server's current_schema(), else
  // "public".
  base::Result<TableNameParts> migrationsTableNameParts(dbutil::Transaction& db);
  // The schema and parts as the configuration and the URL's search_path
  // give them; the schema is "" when neither names one.
  TableNameParts configuredTableNameParts() const;
  // `raw` quoted for statements: by the server (which quotes only where a
  // name needs it), or locally for redshift and spanner-postgres.
  base::Result<QuotedTableName> quoteTableName(dbutil::Transaction& db, const TableNameParts& raw);
  // Both at once, in one round trip on PostgreSQL itself, which also tells
  // whether the table exists.
  base::Result<ResolvedTable> resolveMigrationsTable(dbutil::Transaction& db);
  base::Result<QuotedTableName> quotedMigrationsTableNameParts(dbutil::Transaction& db);
  // "schema.table", quoted.
  base::Result<std::string> quotedMigrationsTableName(dbutil::Transaction& db);
  // The schema file: pg_dump's schema-only dump of the URL's database plus
  // the migrations block of the versions recorded in `table` (quoted), its
  // comment preamble removed, both from one snapshot: `tx`, a transaction
  // just begun on `db`, is made a read-only repeatable-read one, exports
  // its snapshot, reads the versions in it, and pg_dump, started at the
  // host `db` reached, dumps in that snapshot while `tx` stays open (the
  // caller ends it). Servers that are PostgreSQL in name only share no
  // snapshots; there the two are read one after the other. Fails with
  // ErrDumpUnavailable (wrapped) when no pg_dump can be run at all, with
  // pg_dump's trimmed complaint when it runs and fails, and, marked
  // dbutil::ErrCommandTimedOut, naming the limit when it runs too long.
  base::Result<std::string> dumpInSnapshot(sqldb::Handle& db, sqldb::Tx& tx,
                                           const std::string& table,
                                           const std::vector<std::string>& extraArgs);
  // dumpInSnapshot on `db` for a run that holds no lock. A connection that
  // the server ended since its last statement (a switchover, say) fails
  // once; the handle connects again, to the primary where the URL lists
  // several hosts. When pg_dump fails on a host list and another host is
  // the primary by then, the whole dump is made once more there, on a fresh
  // connection.
  base::Result<std::string> dumpSchema(sqldb::Handle& db, const std::string& table,
                                       const std::vector<std::string>& extraArgs);
  // The migrations block of the versions recorded in `table`, read through
  // `db`.
  base::Result<std::string> versionsBlock(dbutil::Transaction& db, const std::string& table);
  // pg_dump's output for the URL's database, its hosts tried from
  // hosts[firstHost] on, in the exported snapshot `snapshot` unless that is
  // empty.
  base::Result<std::string> runPgDump(const std::vector<std::string>& extraArgs, size_t firstHost,
                                      int serverVersion, const std::string& snapshot = {});

  // `missing` is a failed connection to the URL's database. When it is the
  // walk of a host list on which a host answered that the database does
  // not exist, asks the maintenance database, standbys passed over,
  // whether any host is a primary, the only server whose answer counts.
  // Gives an error that says no host is a primary, with each host's reason
  // on the maintenance database, marked ErrDatabaseUnreachable (a
  // promotion ends it), when every host is a standby, read-only or
  // unreachable; else (a primary answered, or it cannot be told) none.
  base::Error noPrimaryAmong(const base::Error& missing);

  // True iff the URL's servers offer advisory locks and pg_is_in_recovery
  // (not redshift or spanner-postgres).
  bool hasAdvisoryLocks() const;
  const base::Url& databaseURL() const { return databaseURL_; }
  const std::string& migrationsTableName() const { return migrationsTableName_; }
  std::ostream& log() const;

 private:
  // After a CREATE DATABASE on a host list: waits, for at most the connect
  // timeout, until a host that can serve the run has the new database (a
  // standby that replays the primary's log lags behind it).
  void awaitCreated();

  std::string migrationsTableName_;
  base::Url databaseURL_;
  std::ostream* log_;
  std::chrono::nanoseconds dumpTimeout_;
  std::optional<std::string> lockTimeout_, statementTimeout_;
  std::optional<std::chrono::nanoseconds> lockTimeoutValue_;
  base::Result<Target> target_;
};

// The migration lock of one run on a PostgreSQL database: a session-level
// advisory lock keyed by migrationLockKey(), held by a connection of its own
// that no migration statement ever reaches (DISCARD ALL or
// pg_advisory_unlock_all() in a block cannot release it). The lock owns that
// connection, its key, the server process that holds the lock, and the
// state of the check that it is still held; the session that owns the lock
// passes in its migration connection where a step needs it.
//
// A try takes the lock at transaction level on the migration connection
// first; a busy try ends there, having used one connection and three
// statements. Only a try that gets it goes on to the lock connection, on the
// server of the migration connection, checks (the first time) that the
// server process stays the same from one transaction to the next (a pooler
// in transaction mode would move it), and takes the session-level lock
// there. The lock connection turns off for itself the idle timeouts that
// would end it while the migrations work. Its login starts when the engine
// says that a lock follows (Prepare), on a thread beside the migration
// connection's own login, so a run pays for one login in time rather than
// two.
class PgLock {
 public:
  PgLock(PgDriver& driver, std::int64_t key) : driver_(driver), key_(key) {}
  // Releases the lock when it is held.
  ~PgLock() { Release(); }
  PgLock(const PgLock&) = delete;
  PgLock& operator=(const PgLock&) = delete;

  // True iff Try took the lock and nothing released it since.
  bool Held() const { return held_; }
  // Starts the lock connection's login (sqldb::Handle::ConnectAhead).
  void Prepare();
  // The server process of the migration connection as the last Try saw
  // it; "" before any.
  const std::string& PinnedPid() const { return pinnedPid_; }
  // One try for the lock, beginning on `db`, the run's migration
  // connection, which must be connected to a primary. True iff the lock is
  // now held; false when another session holds it. Fails with
  // transactionPoolingError() when a pooler in transaction mode stands
  // between the run and its server.
  base::Result<bool> Try(sqldb::Handle& db);
  // Who holds the lock, asked through `db` (so a waiting run opens no
  // second connection); see describeLockHolder.
  std::string DescribeHolder(sqldb::Handle& db) const;
  // Sends the query of the check; the next Check reads its answer, so that
  // its round trip overlaps the caller's work.
  void StartCheck();
  // Success iff the lock is still held (or was never taken); fails with an
  // error that begins "lost the migration lock" otherwise.
  base::Status Check();
  // Success unless what the lock connection has received shows it ended
  // (Session::PollLock); no round trip.
  base::Status Poll();
  // Runs `work` in a transaction begun on the lock's connection, once
  // Check says that the session is still the one that took the lock, and
  // checks the lock once more when `work` is done (whose result it gives):
  // what `work` reads in that transaction comes from the server that holds
  // the lock, and from a time the run held it. Fails with an error that
  // begins "lost the migration lock" when the lock is not held, before or
  // after; `what` names the work there ("the schema dump"). Those failures
  // are marked ErrLockLost().
  base::Result<std::string> InTransaction(
      std::string_view what,
      const std::function<base::Result<std::string>(sqldb::Handle&, sqldb::Tx&)>& work);
  // Releases the lock and closes its connection; harmless when not held.
  void Release();
  // Closes the lock connection (which releases the lock on the server)
  // without a word to it; the next Prepare or Try opens it again.
  void Close();

 private:
  struct Attempt {
    bool got = false;
    std::string pid;  // the server process that answered
  };
  // The one try of the advisory lock, through `on`: at session level, or at
  // transaction level (released at the end of `on`'s transaction, or of the
  // statement outside one, on any pooler).
  base::Result<Attempt> attempt(dbutil::Transaction& on, bool session);
  // A transaction begun on `db` that holds the lock at transaction level
  // when `out.got`; `out.pid` is the server process that answered.
  base::Result<std::unique_ptr<sqldb::Tx>> pinWithLock(sqldb::Handle& db, Attempt& out);
  // Connects the lock connection to `server`, the migration connection's.
  base::Status connect(const std::string& server);
  // The pooler check, made while `pin` holds the lock at transaction level
  // on the migration connection `db`, whose server process is `pinnedPid`;
  // commits `pin`. On success `lockPid` is the lock connection's server
  // process; false when another run took the lock between two rounds.
  // The lock connection's server process, asked while the migration
  // connection pins its own in a transaction; fails with
  // an error naming the pooler (and closes the lock connection) when no
  // answer comes within the connect timeout.
  base::Result<std::string> pinnedBackendPid();
  base::Result<bool> checkPooler(sqldb::Handle& db, sqldb::Tx& pin, const std::string& pinnedPid,
                                 std::string& lockPid);
  sqldb::Handle& handle();

  PgDriver& driver_;
  const std::int64_t key_;
  std::unique_ptr<sqldb::Handle> conn_;  // the lock's connection
  bool held_ = false;
  bool poolerChecked_ = false;
  std::string pid_;  // the server process of the lock's connection
  std::string pinnedPid_;
  // StartCheck sent its query (or failed to, with this error).
  bool checkSent_ = false;
  base::Error checkSendError_;
};

// Who is in the way of one server process while a section runs: after a
// short while (a section that finishes at once opens nothing), a thread of
// its own connects and, every 50 ms, asks pg_blocking_pids which sessions
// the process waits for, keeping the last answer that named any. A lock
// timeout or a deadlock ends the wait before anyone could ask, so the
// answer is taken while it lasts. One thread serves every section of a
// session (a thread per section would cost each step its start); between
// sections it waits, holding no connection.
class BlockerWatch {
 public:
  explicit BlockerWatch(const PgDriver& driver) : driver_(driver) {}
  ~BlockerWatch();
  BlockerWatch(const BlockerWatch&) = delete;
  BlockerWatch& operator=(const BlockerWatch&) = delete;

  // Starts watching the server process `pid`, first asking after `delay`.
  void Start(std::string pid, std::chrono::milliseconds delay);
  // Stops watching; when it returns the watch's connection is closed and
  // nothing more is kept from this section.
  void Stop();
  // The sessions last seen in the way (see ask), and forgets them; "" when
  // none was seen.
  std::string Take();

 private:
  void run();
  // The sessions that block the server process `pid`, as far as this role
  // may see, each as describeSession gives it, joined with "; "; "" when
  // none. Nothing when the watch was told to stop before the answer came.
  std::optional<base::Result<std::string>> ask(sqldb::Handle& db, const std::string& pid);

  const PgDriver& driver_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable wake_;    // to the thread: a section started or ended
  std::condition_variable parked_;  // from the thread: it waits, with no connection
  bool quit_ = false;
  bool watching_ = false;
  bool isParked_ = true;
  std::string pid_;
  std::chrono::steady_clock::time_point next_;  // when to ask next
  std::string seen_;
};

// The run's session on a PostgreSQL database: the migration connection
// (Handle()), the migration lock (PgLock, on a connection of its own), the
// bookkeeping table resolved once, and the standby check made once.
// DumpSchema under the lock closes the migration connection and dumps in
// a snapshot of the lock's connection (PgLock::InTransaction); without the
// lock, in one of the migration connection. Either way a run holds at most
// two server connections at any time, and a run that waits for the lock at
// most one between its tries.
// The insert of one history row into `table`, whose values are the SQL
// expressions `values`, one for each of HistoryParams in its order: $1 to
// $7, or literals (history.cpp).
std::string historyInsertSql(const std::string& table, const std::vector<std::string>& values);
// The query of the history table's columns, in their order, the table
// given by the SQL expression `table` (a parameter or a literal of its
// quoted name); no row when there is no such table.
std::string historyColumnsQuery(std::string_view table);

class PgSession final : public Session {
 public:
  explicit PgSession(PgDriver& driver);
  ~PgSession() override;

  sqldb::Handle& Handle() override;
  base::Result<bool> DatabaseExists() override;
  base::Result<bool> MigrationsTableExists() override;
  // Creates a missing schema first, with the line "Creating schema: SCHEMA".
  base::Status CreateMigrationsTable() override;
  base::Result<std::set<std::string>> SelectMigrations(int limit) override;
  base::Status InsertMigration(dbutil::Transaction& db, std::string_view version) override;
  base::Status DeleteMigration(dbutil::Transaction& db, std::string_view version) override;
  // The history table, in the bookkeeping table's schema (history.cpp);
  // applied_by is the session's current_user.
  base::Result<bool> HistoryTableExists() override;
  base::Status CreateHistoryTable(dbutil::Transaction& db) override;
  base::Status InsertHistory(dbutil::Transaction& db, const HistoryRow& row) override;
  // The version row and the history row go with the COMMIT in one message.
  base::Status RecordAndCommit(sqldb::Tx& tx, const std::string* version, bool up,
                               const HistoryRow* history) override;
  base::Result<std::vector<HistoryRow>> SelectHistory() override;
  base::Result<std::string> DumpSchema(const std::vector<std::string>& extraArgs) override;
  // The tables, indexes and foreign keys of `public` (catalogue.cpp).
  base::Result<std::string> DumpCatalogue() override;
  // Every object of the schemas that are not the server's own (catalogue.cpp).
  base::Result<Catalogue> SnapshotCatalogue() override;
  // Refuses a standby (once), then PgLock::Try on the migration connection.
  base::Result<bool> TryLock() override;
  void PrepareLock() override;
  std::string DescribeLockHolder() override;
  base::Status CheckLock() override;
  void StartLockCheck() override;
  base::Status PollLock() override;
  void Unlock() override;
  void CloseConnections() override;
  // In a transaction the settings go with each BEGIN of the section, as
  // the transaction's own; outside one they are set and reset for the
  // session.
  base::Status BeginSection(std::string_view version,
                            std::optional<std::chrono::nanoseconds> lockTimeout,
                            bool inTransaction) override;
  base::Status EndSection() override;
  // Drops the index of a failed CREATE INDEX CONCURRENTLY when it is
  // INVALID.
  base::Result<std::string> CleanUpFailedStatement(std::string_view statement) override;
  std::string DescribeBlockers() override { return watch_.Take(); }

 private:
  struct Table {
    TableNameParts raw;
    QuotedTableName quoted;
    std::string qualified;
    // The history table beside it: its name, raw, and qualified, quoted.
    std::string historyName;
    std::string historyQualified;
  };
  base::Result<const Table*> table();
  // True iff the history table exists, asked through `db`; `hasReason` says
  // whether it has the reason column. A table of its name that is not the
  // tool's fails with ForeignHistoryTable.
  base::Result<bool> historyColumns(dbutil::Transaction& db, bool& hasReason);
  base::Status ensurePrimary();

  PgDriver& driver_;
  std::unique_ptr<sqldb::Handle> db_;  // the migration connection
  PgLock lock_;
  std::optional<Table> table_;
  // Whether the bookkeeping table was there when table() resolved it.
  std::optional<bool> tableExisted_;
  // What historyColumns found: kept while the lock is held (no other run
  // changes the table then) until the run creates or alters it; once the
  // table is there with every column, kept for good, since no run drops
  // or narrows it.
  struct HistoryState {
    bool exists = false;
    bool hasReason = false;
    bool settled() const { return exists && hasReason; }
  };
  std::optional<HistoryState> history_;
  // Keeps what a read of the history table's columns found, as far as it
  // may be kept.
  void noteHistoryColumns(const std::vector<std::string>& columns);
  // Forgets what historyColumns found unless that is settled.
  void forgetUnsettledHistory() {
    if (history_ && !history_->settled()) history_.reset();
  }
  bool inSection_ = false;
  BlockerWatch watch_{driver_};
  // The server process of the migration connection, and the process id
  // its login gave (Handle::BackendPid), which tells a new connection.
  struct MigrationPid {
    int client = 0;
    std::string server;
  };
  // The server process of the migration connection, connecting it if need
  // be.
  base::Result<std::string> migrationPid();
  MigrationPid migrationPid_;
  bool sessionSettings_ = false;     // BeginSection set them for the session
  bool sectionLockTimeout_ = false;  // BeginSection set the section's own
  bool sectionChecksClient_ = false;  // BeginSection set client_connection_check_interval
  bool primaryChecked_ = false;
  bool reached_ = false;
};

// --- pg_dump ----------------------------------------------------------------

// Makes the transaction just begun a read-only repeatable-read one and
// exports its snapshot, in one message.
inline constexpr std::string_view kSnapshotQuery =
    "set transaction isolation level repeatable read, read only;\nselect pg_export_snapshot()";

// The restrict key pg_dump gets (unless it is too old to know the option):
// the environment variable TARNIX_PG_DUMP_RESTRICT_KEY when set and not
// empty, else "tarnix".
// A fixed key keeps the schema file identical from one dump to the next.
std::string restrictKey();

// --- Concurrent runs ----------------------------------------------------------

// The advisory-lock key of the bookkeeping table `migrationsTableName`: a
// fixed 64-bit hash, the same in every process, so two runs that keep their
// versions in the same table of one database contend for one lock.
std::int64_t migrationLockKey(std::string_view migrationsTableName);

// --- Helpers ------------------------------------------------------------------

// SQLSTATE codes the driver reacts to.
inline constexpr std::string_view kInvalidCatalogName = "3D000";  // database missing
inline constexpr std::string_view kInvalidSchemaName = "3F000";   // schema missing
inline constexpr std::string_view kUndefinedObject = "42704";     // no such setting, say

// True iff `err` is a server error with SQLSTATE `code`.
bool hasSqlstate(const base::Error& err, std::string_view code);

// `err` marked for the engine when it says that the database does not exist
// (ErrDatabaseNotFound), or that no server took the connection: none
// answered at all (refused, unreachable, timed out), or it is not accepting
// connections yet (ErrDatabaseUnreachable). A server that answers with any
// other error, a refused login among them, is reachable.
base::Error classify(base::Error err);

// `parts` joined with `sep` between them.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// The pieces of `s` between every `sep`; "" gives one empty piece.
std::vector<std::string> splitOn(std::string_view s, char sep);

// `s` as a decimal int, or nullopt when it is empty, holds anything else or
// is out of range.
std::optional<int> parseDecimal(std::string_view s);

// The schemas of a search_path value, split at every comma, trimmed and
// read as the server reads them (quoted names as written, others in lower
// case); blank elements and "$user" stay as "" (callers skip them). "" gives
// one "" element.
std::vector<std::string> splitSearchPath(std::string_view searchPath);

// True iff `name` resolves to an executable file the way the process runner
// looks it up: as given when it holds a "/", else through PATH (the system's
// default search path when PATH is unset).
bool executableOnPath(const std::string& name);
// The file that `name` resolves to that way, or nullopt when none does.
std::optional<std::string> programOnPath(const std::string& name);

// Fails, naming the server `db` is connected to (sqldb::Handle::Server()),
// when that server cannot take the run's writes: "HOST:PORT is a read-only
// standby; ..." when it is in recovery, "HOST:PORT is read-only
// (transaction_read_only is on); ..." when its sessions are read-only (a
// primary being promoted, or default_transaction_read_only set); the error
// of the query when it cannot tell. Nothing is asked of servers of other
// schemes than postgres and postgresql.
base::Status refuseReadOnly(sqldb::Handle& db, std::string_view scheme);

// A duration as a PostgreSQL timeout setting in milliseconds ("5000ms"),
// rounded up so that a limit under a millisecond is no "0" (no limit).
std::string timeoutSetting(std::chrono::nanoseconds d);

// The index a CREATE INDEX CONCURRENTLY statement names, as written
// (quoted, schema-qualified, or not), or "" when `statement` is none or
// names no index.
std::string concurrentIndexName(std::string_view statement);

// The pg_stat_activity columns (of a row named `a`) that describeSession
// reads, for a select list: pid, user, application, state, the age of the
// open transaction in seconds, and the query's first 80 characters with the
// values of PASSWORD clauses masked.
extern const std::string_view kSessionColumns;

// One session, from the kSessionColumns that start at column `first` of
// the current row: "pid N (user U, application A, FACTS..., STATE,
// transaction open 12s): QUERY", with "no transaction open" when none is and
// without ": QUERY" when the server shows none; `facts` go after the
// application.
std::string describeSession(const dbutil::Rows& rows, size_t first,
                            const std::vector<std::string>& facts);

// Marks the errors of PgLock::InTransaction that say the lock was lost.
const base::Error& ErrLockLost();

// The error of a URL that reaches the server through a pooler in
// transaction mode.
base::Error transactionPoolingError();

// Who holds the advisory lock `key` in `db`'s database, as far as this role
// may see: the holder as describeSession gives it, with "client ADDR:PORT,
// connected since T" after the application, or "another run" when the server
// shows no holder.
std::string describeLockHolder(dbutil::Transaction& db, std::int64_t key);

}  // namespace tarnix::postgres
