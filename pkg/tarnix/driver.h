// The driver interface, the run's database session, its registry, and
// QueryError.
//
// A driver implements the engine's database work for one kind of database.
// The engine builds one driver per run (constructing one is cheap and opens
// nothing) and asks it for one Session, which the run owns: every listing,
// every migration block and every version row of the run goes through that
// session's one connection, in order, as a psql session runs a file. The
// driver's own operations (DatabaseExists, CreateDatabase, DropDatabase,
// Ping) work outside the run's session and close what they open.
//
// The migration lock that keeps concurrent runs apart is the session's, but
// the engine owns the wait for it: a session offers one try (TryLock), a
// description of the holder for the user (DescribeLockHolder), and a check
// that the lock is still held (CheckLock); the engine backs off, says who
// holds it, and gives up at the configured limit. A session keeps the lock
// out of reach of the migrations' SQL: on PostgreSQL it sits on a
// connection of its own that no migration statement ever touches.
//
// Drivers are registered under URL schemes by explicit Register() calls from
// main: a self-registering static in a static library would be dropped by
// the linker.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fs.h"
#include "pkg/base/sql_tokenizer.h"
#include "pkg/base/url.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/sqldb/sqldb.h"
#include "pkg/tarnix/catalogue.h"
#include "pkg/tarnix/history.h"

namespace tarnix {

struct DriverConfig {
  base::Url DatabaseURL;
  std::ostream* Log = nullptr;
  std::string MigrationsTableName;
  // How long an external dump program may run; zero: no limit.
  std::chrono::nanoseconds DumpTimeout{0};
  // The lock and statement timeouts of the session's migration connection
  // (never of the lock's); unset: the server's. Drivers without such
  // settings ignore them.
  std::optional<std::chrono::nanoseconds> LockTimeout;
  std::optional<std::chrono::nanoseconds> StatementTimeout;
};

// One statement of a block, as offsets into the block: the bytes
// [begin, end). `code` is the offset of the statement's first byte past the
// white space and comments before it; it equals `end` when the span holds
// nothing to run (only comments, white space and its semicolon).
using StatementSpan = base::SqlStatementSpan;

// The run's session on the URL's database: one connection for the run's
// statements (Handle()), the bookkeeping table resolved once, and the
// migration lock. It connects lazily, on its first statement; the engine
// owns it and destroys it at the end of the run, which releases the lock
// and closes every connection of the session.
//
// The bookkeeping table's name is resolved against the database once, on
// the first operation that needs it, and kept: every listing, insert and
// delete of the run names the same table, qualified, whatever a migration
// does to the session (SET search_path, say). A failed resolution is not
// kept, so a session whose database did not exist yet resolves again once
// it does.
class Session {
 public:
  virtual ~Session() = default;

  // The connection every statement of the run goes through: the listings,
  // each migration block (in a transaction or not) and each version row.
  // Owned by the session; valid until CloseConnections() or the session's
  // end, so callers ask for it again rather than keep the reference.
  virtual sqldb::Handle& Handle() = 0;

  // True iff the URL's database exists. Answers without a round trip once
  // a statement of the session has reached the database, so a run that
  // listed first asks the server no second time; else as the driver's
  // DatabaseExists.
  virtual base::Result<bool> DatabaseExists() = 0;
  // True iff the bookkeeping table exists. A database that does not exist
  // yet fails, marked ErrDatabaseNotFound where the driver can tell (the
  // engine's listing reads that as "nothing applied"); a driver whose
  // database is created by its first statement may answer false instead.
  // Creates nothing.
  virtual base::Result<bool> MigrationsTableExists() = 0;
  // Creates the bookkeeping table when it is missing (and, where the driver
  // needs one, its schema); an existing table is left as it is.
  virtual base::Status CreateMigrationsTable() = 0;
  // The recorded versions, at most `limit` of the highest ones, all when
  // `limit` is negative.
  virtual base::Result<std::set<std::string>> SelectMigrations(int limit) = 0;
  // Record or remove `version` through `db`: Handle() itself or a
  // transaction begun on it, so that the change joins that transaction.
  virtual base::Status InsertMigration(dbutil::Transaction& db, std::string_view version) = 0;
  virtual base::Status DeleteMigration(dbutil::Transaction& db, std::string_view version) = 0;

  // The history table beside the bookkeeping table (history.h), in its
  // schema and named after it with "_history". Every driver keeps one: a
  // driver that silently recorded nothing would lose what the history is
  // for, so these have no default.
  //
  // True iff the history table exists; creates nothing.
  virtual base::Result<bool> HistoryTableExists() = 0;
  // Creates the history table when it is missing, through `db` (the
  // transaction of the first row it is to hold, so that a run that changes
  // nothing creates nothing); an existing one is left as it is.
  virtual base::Status CreateHistoryTable(dbutil::Transaction& db) = 0;
  // Adds `row` through `db` (Handle() or the transaction that records the
  // version, so that both commit together). The driver records its own
  // database user; row.user is not used.
  virtual base::Status InsertHistory(dbutil::Transaction& db, const HistoryRow& row) = 0;
  // Writes what one step records through `tx` and commits it: the version
  // row of `version` (added when `up`, removed otherwise) unless `version`
  // is null, then `history` unless it is null (its table made already).
  // Fails as InsertMigration, DeleteMigration, InsertHistory or the commit
  // would, the first of them that fails; the transaction is then left as
  // that failure leaves it. The default runs them one by one; a driver may
  // send them with the commit in one message.
  virtual base::Status RecordAndCommit(sqldb::Tx& tx, const std::string* version, bool up,
                                       const HistoryRow* history);
  // Every row, in the order they were written.
  virtual base::Result<std::vector<HistoryRow>> SelectHistory() = 0;

  // The complete text of the schema file: the schema and the recorded
  // versions. A driver whose dump runs in another program may close the
  // session's connection first (Handle() then reconnects when used again),
  // so that the dump needs no server connection beside the lock's.
  // Fails with ErrDumpUnavailable (wrapped) when no dump tool can run at
  // all. `extraArgs` go to an external dump program; others ignore them.
  virtual base::Result<std::string> DumpSchema(const std::vector<std::string>& extraArgs) = 0;
  // The schema as the database's catalogue describes it, read in-process
  // with plain queries (no dump program): the CREATE statements of the
  // tables and indexes of the schema the dialect dumps, and whatever else
  // its dialect record promises. Reads only; creates nothing (a SQLite file
  // that does not exist stays missing, and the read fails). Errors name the
  // query that failed: "failed to query tables: %w", "failed to query
  // indexes: %w", and the dialect's own.
  virtual base::Result<std::string> DumpCatalogue() = 0;
  // Every schema object of the database as its catalogue describes it
  // (catalogue.h), read in-process on Handle(): the tables, their columns
  // with types, defaults and nullability, constraints, indexes, views,
  // functions, triggers, sequences, enums and policies, as far as the
  // database has them; the database's own bookkeeping (SQLite's
  // sqlite_sequence) is left out. Reads only. "failed to read the
  // catalogue: %w".
  virtual base::Result<Catalogue> SnapshotCatalogue() = 0;

  // One try for the migration lock, without waiting: true iff this session
  // holds it now (also when it held it already), false iff another run
  // holds it. Checks that must pass before a run may hold the lock (on
  // PostgreSQL: a standby and a pooler in transaction mode are refused)
  // fail it with their error; they are made once per session. A session
  // without a lock answers true.
  virtual base::Result<bool> TryLock() = 0;
  // Says that the run is about to try for the lock (it applies or rolls
  // back): a session whose lock needs a connection of its own may start
  // opening it now, so that its login runs beside the run's own. It opens
  // nothing the first TryLock would not open anyway. The default does
  // nothing.
  virtual void PrepareLock() {}
  // Who holds the lock, for the user ("pid 4242 (application migrate, ...)",
  // "another run"); never fails.
  virtual std::string DescribeLockHolder() = 0;
  // Success iff the lock taken by TryLock is still held; fails with an
  // error that begins "lost the migration lock" otherwise. The engine asks
  // before it commits each version row.
  virtual base::Status CheckLock() = 0;
  // Starts the check that the next CheckLock finishes, without waiting for
  // it: the engine calls it before a block whose version row it writes, so
  // that the check's round trip overlaps the block. The default does
  // nothing; CheckLock then checks on its own.
  virtual void StartLockCheck() {}
  // Fails with an error that begins "lost the migration lock" when what
  // the lock's connection has received so far shows the lock lost, asking
  // the server nothing: so cheap that the engine asks before each statement
  // of a block outside a transaction. Success says only that nothing shows
  // the loss yet; CheckLock is the check that asks. The default knows of no
  // loss, for locks that cannot be lost.
  virtual base::Status PollLock() { return {}; }
  // Releases the lock when it is held; harmless when not.
  virtual void Unlock() = 0;

  // Says that a section of the migration `version` runs next on Handle(),
  // with `lockTimeout` in place of the session's own when set: a PostgreSQL
  // session names the migration in its application_name ("migrate
  // VERSION") and sets that lock timeout. EndSection undoes both.
  // `inTransaction` says that the section runs in one transaction, whose
  // end may undo them. The defaults do nothing.
  virtual base::Status BeginSection(std::string_view version,
                                    std::optional<std::chrono::nanoseconds> lockTimeout,
                                    bool inTransaction) {
    (void)version;
    (void)lockTimeout;
    (void)inTransaction;
    return {};
  }
  virtual base::Status EndSection() { return {}; }
  // After `statement` failed with `err` outside a transaction, and before
  // it is tried again: removes what the failure left behind (on PostgreSQL
  // the INVALID index of a CREATE INDEX CONCURRENTLY) and returns what it
  // removed, for the log ("" when nothing).
  virtual base::Result<std::string> CleanUpFailedStatement(std::string_view statement) {
    (void)statement;
    return std::string();
  }
  // The sessions in the way of the session's last statement, for the user
  // ("pid 4242 (user app, application psql, idle in transaction, transaction
  // open 12s): SELECT ..."); "" when none is known. The default knows none.
  virtual std::string DescribeBlockers() { return ""; }
  // Closes every connection of the session (the lock with it), which the
  // next statement opens again. The engine calls it between two tries for
  // the lock, so that a waiting run holds no server connection while it
  // sleeps.
  virtual void CloseConnections() = 0;
};

// One driver per run. It opens nothing when built; each operation but Open
// closes what it opens.
class Driver {
 public:
  virtual ~Driver() = default;
  // Returns true iff the database named by the URL exists.
  virtual base::Result<bool> DatabaseExists() = 0;
  // Creates the URL's database, printing "Creating: NAME" to the log first.
  virtual base::Status CreateDatabase() = 0;
  // Removes the URL's database. Nothing in the tool calls it; tests and
  // embedding programs do.
  virtual base::Status DropDatabase() = 0;
  // Success when the database server answers; a driver may count some
  // errors as an answer (a database that is yet to be created). Marks the
  // error ErrDatabaseUnreachable when waiting could help.
  virtual base::Status Ping() = 0;
  // The run's session on the URL's database; opens no connection yet. The
  // caller owns it.
  virtual base::Result<std::unique_ptr<Session>> Open() = 0;
  // `err` of the failed statement `query` as a QueryError with the
  // database's position of the fault.
  virtual base::Error QueryError(std::string_view query, base::Error err) = 0;

  // The rules the database reads SQL text by: its comments, quotes and
  // statement ends. The transaction guard reads the blocks with them.
  virtual base::SqlDialect SqlDialect() const = 0;

  // The statements of `block`, for a block that runs outside a transaction:
  // the engine sends them one at a time, in order, on the run's session, as
  // a client runs a file statement by statement. The spans cover the block
  // in order. The default is the whole block as one.
  virtual std::vector<StatementSpan> SplitStatements(std::string_view block) {
    return {StatementSpan{0, block.size(), 0}};
  }

  // The file that holds the database, for a database of one file; empty
  // for a server's.
  virtual std::string DatabaseFile() const { return {}; }
};

// Fails when `schemaFile` is the file that holds `driver`'s database:
// writing a schema dump there would replace the database with its text.
base::Status RefuseSchemaFileOnDatabase(const Driver& driver, std::string_view schemaFile);

using DriverFunc = std::function<std::unique_ptr<Driver>(const DriverConfig&)>;

// The migration set a program builds in for a dialect, and the folder of a
// source tree it was built from (for messages that point an editor at a
// file, and for the check that the binary is not stale). A library knows no
// set: the program attaches its own (AttachMigrations).
struct MigrationSet {
  std::function<std::shared_ptr<const base::ReadOnlyFS>()> files;
  std::string sourceFolder;
};

// Everything the program asks by a URL's scheme: which driver serves it,
// which migration set it runs, what the reports call it, and whether its
// sessions offer the catalogue dump (Session::DumpCatalogue). Drivers
// register their dialects; the front end looks them up and compares no
// scheme itself.
struct Dialect {
  std::string name;                  // as reports name it: "postgres", "sqlite"
  std::vector<std::string> schemes;  // lower case, as base::ParseUrl gives them
  DriverFunc driver;
  // Success iff the driver can use a URL of this dialect; the error shows
  // the URL masked. Empty: every URL that parses will do.
  std::function<base::Status(const base::Url&)> checkUrl;
  bool catalogueDump = false;
  // The SQL its migrations are written in, as the tokenizer and the linter
  // read it.
  base::SqlDialect sql = base::SqlDialect::kPostgres;
  // Its databases hold schemas that a search_path picks, so that one env
  // file can name one run per schema (TARNIX_TENANT_SCHEMAS).
  bool tenantSchemas = false;
  // -verify makes its scratch database beside the run's, on the run's
  // server, rather than as a file of its own.
  bool scratchOnServer = false;
  MigrationSet migrations;  // empty until the program attaches one
};

// Registers `dialect` and its driver under each of its schemes (as
// RegisterDriver does), replacing an earlier dialect of the same name but
// keeping the set attached to it. Called only while the program initialises.
void RegisterDialect(Dialect dialect);
// Attaches `set` to the dialect named `name` (a dialect registered later
// under that name keeps it). With `fallback`, URLs whose dialect has no set
// of its own, and URLs of no dialect at all, run this set too.
void AttachMigrations(std::string_view name, MigrationSet set, bool fallback = false);
// The dialect that serves `scheme`, or nullptr.
const Dialect* LookupDialect(std::string_view scheme);
// The dialect whose migration set a URL of `scheme` runs: the scheme's own
// dialect when it has a set attached, else the fallback's; nullptr when
// neither exists.
const Dialect* MigrationDialect(std::string_view scheme);
// Success unless the dialect of `u`'s scheme refuses `u` (Dialect::checkUrl),
// before anything is printed or contacted.
base::Status CheckDatabaseUrl(const base::Url& u);
// Every registered dialect that has a set attached, in name order.
std::vector<const Dialect*> DialectsWithMigrations();

// Stores `f` under `scheme`, replacing an earlier registration. Called only
// while the program initialises.
void RegisterDriver(DriverFunc f, std::string scheme);
// The constructor registered under `scheme`, or nullptr.
const DriverFunc* LookupDriver(std::string_view scheme);

// The block a driver appends to its schema dump to record the applied
// versions: the "-- Tarnix schema migrations" comment and, when `literals` is
// not empty, one INSERT into `qualifiedName` with one row per literal. Each
// literal is already an SQL string literal, in the order given.
std::string migrationsBlock(std::string_view qualifiedName,
                            const std::vector<std::string>& literals);

// Where the `position`-th character of `query` is (1-based; text decoded as
// UTF-8, a byte that starts no valid sequence counting as one character):
// its 1-based line and column, a carriage return taking no column, and its
// byte offset. A position beyond the end gives the place just after the last
// character (offset query.size()). `position` must be positive.
struct QueryPosition {
  int line = 1;
  int column = 1;
  size_t offset = 0;
};
QueryPosition LocateQueryPosition(std::string_view query, int position);
// The number of characters of `text`, counted as above.
int CharacterCount(std::string_view text);

// The error of a failed statement: the database's error, the statement text
// and the 1-based character position of the fault (0 when unknown).
class QueryError final : public base::ErrorNode {
 public:
  QueryError(base::Error err, std::string query, int position)
      : err_(std::move(err)), query_(std::move(query)), position_(position) {}
  // "line: L, column: C, position: P: <err>", or the inner text alone when
  // Position is 0 or less.
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {err_}; }
  const base::Error& Err() const { return err_; }
  const std::string& Query() const { return query_; }
  int Position() const { return position_; }

 private:
  base::Error err_;
  std::string query_;
  int position_;
};

}  // namespace tarnix
