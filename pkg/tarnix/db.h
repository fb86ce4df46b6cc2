// The engine object DB and the migrations it finds.
//
// DB holds the settings of a run (Config, fixed when the DB is built) and,
// from its first operation on, the run itself: one driver and one database
// session (Driver::Open), which every later operation of the same DB uses,
// so a front end that lists, then applies, then lists again logs in once.
// The migration folders are listed once, at the first operation that needs
// the files, and that listing serves every later operation of the DB. An
// operation reads top to bottom: take the migration lock, ensure the
// bookkeeping table, read the versions recorded now (another run may have
// moved since the listing), plan from them and the listing (PlanOf, the
// function a dry run prints), apply or roll back each migration of the plan
// with its version row, write the schema file once, release the lock. The
// lock is held for one operation; the session for the DB's life (Close()
// or the destructor ends it). A run against another database, table or
// log, or with other files, is another DB. A copy of a DB has its settings
// and no run or listing of its own yet. Progress lines go to Config::Log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fs.h"
#include "pkg/base/url.h"
#include "pkg/tarnix/driver.h"
#include "pkg/tarnix/history.h"
#include "pkg/tarnix/parser.h"

namespace tarnix {

// One migration file.
struct Migration {
  bool Applied = false;
  std::string FileName;
  std::string FilePath;
  std::shared_ptr<const base::ReadOnlyFS> FS;  // null: the OS files
  std::string Version;

  // The file's sections, or its read error or parse error, unwrapped
  // (ErrParseNulByte is wrapped as "PATH: ... at line L, column C").
  base::Result<std::vector<ParsedMigration>> Parse() const;
  // The same for the file's text `contents`, read already.
  base::Result<std::vector<ParsedMigration>> Parse(std::string_view contents) const;
  base::Result<std::string> readFile() const;
};

// Standard output, where a DB's progress lines go unless Log says otherwise.
std::ostream* StandardOutput();

// Where a failed migration block sits in its file and what of it stayed in
// place, for the user who has to put it right.
struct FailedBlock {
  // A statement of a block that ran outside a transaction and took effect
  // before the failure: the 1-based line of its first byte in the file, and
  // its text from there.
  struct Statement {
    int line = 1;
    std::string text;
  };
  // The failure's place in the file: line and column as the error's own
  // position counts them, the bytes of that source line (without its line
  // break), and the byte offset of the failure within them.
  struct Location {
    int line = 1;
    int column = 1;
    std::string sourceLine;
    size_t offsetInLine = 0;
  };

  std::string path;  // the migration file, as shown to the user
  std::string version;
  bool up = true;             // the up block, else the down block
  bool inTransaction = true;  // else its statements ran one by one
  int blockLine = 1;          // the line of the block's marker in the file
  // Known when the database gave a position, or when the block ran
  // statement by statement (then the failing statement's start).
  std::optional<Location> location;
  // Outside a transaction only: the statements that ran before the failure,
  // in order, and whether that was all of them (the failure came after, when
  // the version was to be recorded or removed).
  std::vector<Statement> applied;
  bool allStatementsRan = false;
  // Set when the block failed because its connection ended (a failover, a
  // crash): the server it was connected to, and whether the transaction's
  // COMMIT had been sent, so that nobody can tell whether it took effect.
  struct Lost {
    std::string server;
    bool atCommit = false;
  };
  std::optional<Lost> lost;
  // Set when the file's text refused it before any of its sections ran.
  bool refused = false;
};

// The error of a block that failed: the block's error, unchanged in text (so
// every caller prints what it printed before), plus the FailedBlock for the
// front end to show.
class BlockFailure final : public base::ErrorNode {
 public:
  BlockFailure(base::Error err, FailedBlock block)
      : err_(std::move(err)), block_(std::move(block)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err_}; }
  const FailedBlock& Block() const { return block_; }

 private:
  base::Error err_;
  FailedBlock block_;
};

// What discovery found: the migration files with their applied state, and
// what the database records beyond them.
struct Discovery {
  // Every migration file, as FindMigrations lists them.
  std::vector<Migration> Migrations;
  // Versions recorded as applied that no migration file has, in ascending
  // order: typically applied by a newer build of the program.
  std::vector<std::string> UnknownVersions;
  // Set when the driver answered that the database does not exist yet
  // (ErrDatabaseNotFound): then nothing is applied and every migration is
  // pending. Holds the driver's error, for a caller that needs the database.
  base::Error Missing;
  // False when the database does not exist yet: Missing is set, or the
  // driver creates the database with its first statement (a SQLite file)
  // and it is not there.
  bool Exists = true;
  // The rows of the history table, oldest first; empty when the database
  // has no history table, or when the DB keeps no history (then the table
  // is not read at all).
  std::vector<HistoryRow> History;
  // Set, and History left empty, when a table of the history's name is not
  // the tool's (ErrForeignHistoryTable): the error that names it.
  base::Error ForeignHistory;
};

struct PlanRequest;  // plan.h

// The pauses between tries of something another run is expected to finish
// (the migration lock, a deploy's migrations): from 50 ms, doubling to at
// most a second, each with up to 50 ms of jitter so that waiting runs do not
// try in step.
class Backoff {
 public:
  Backoff();
  // The next pause.
  std::chrono::nanoseconds Next();

 private:
  std::chrono::nanoseconds next_;
  std::uint_fast32_t jitter_;
};

// The settings of a run: given to a DB when it is built and fixed for its
// life. A plain value: a caller fills in what differs from the defaults.
struct Config {
  bool AutoDumpSchema = true;
  std::optional<base::Url> DatabaseURL;
  std::string DriverName;
  std::shared_ptr<const base::ReadOnlyFS> FS;
  std::ostream* Log = StandardOutput();
  std::vector<std::string> MigrationsDir{"./db/migrations"};
  // Set: the migration files of MigrationsDir as another DB listed them
  // already (its Discovery::Migrations; their applied flags do not
  // matter), taken in place of listing the folders again.
  std::shared_ptr<const std::vector<Migration>> Files;
  std::string MigrationsTableName = "schema_migrations";
  std::string SchemaFile = "./db/schema.sql";
  bool Strict = false;
  bool Verbose = false;
  bool WaitBefore = false;
  std::chrono::nanoseconds WaitInterval = std::chrono::seconds(1);
  std::chrono::nanoseconds WaitTimeout = std::chrono::seconds(60);
  // How long a run waits for another run's migration lock; zero: no limit.
  std::chrono::nanoseconds LockTimeout = std::chrono::minutes(10);
  // How long the schema dump's program (pg_dump) may run before it is
  // ended; zero: no limit.
  std::chrono::nanoseconds DumpTimeout = std::chrono::minutes(10);
  // The lock_timeout and statement_timeout of the migrations' session
  // (DriverConfig::LockTimeout, StatementTimeout); unset: the server's.
  std::optional<std::chrono::nanoseconds> DdlLockTimeout;
  std::optional<std::chrono::nanoseconds> DdlStatementTimeout;
  // How often a section that failed on a lock timeout or a deadlock is
  // rolled back and tried again, after a jittered pause; a section outside
  // a transaction tries again only the statement that failed.
  int DdlRetries = 0;
  std::vector<std::string> Args;
  // The folder shown in front of a migration's file name when an error
  // points into the file (the source folder of an embedded set); empty: the
  // path the file was found under.
  std::string SourceDir;
  // Called when the automatic schema dump after Migrate or Rollback fails
  // for any reason but ErrDumpUnavailable (the driver's dump tool is not
  // installed); empty: such failures are ignored. The operation itself
  // still succeeds.
  std::function<void(const base::Error&)> OnDumpError;
  // Called instead when the automatic schema dump was not written because
  // the driver's dump tool is not installed (ErrDumpUnavailable); empty:
  // that is ignored too.
  std::function<void(const base::Error&)> OnDumpUnavailable;
  // Set: the automatic schema dump after a change is not written, and this
  // is called in its place, so that a caller running many databases can
  // write the one shared file once, after the last of them.
  std::function<void()> OnDumpDeferred;
  // Called after each migration that was applied (`up`) or rolled back and
  // whose change of record was committed; empty: nobody is told.
  std::function<void(const Migration&, bool up)> OnMigrated;
  // Whether runs add a row to the history table for each section they
  // apply or roll back, in the transaction that records the version, and
  // create the table with the first. Off unless the owner asks: the engine
  // alone keeps only the bookkeeping table (the migrate program turns it
  // on, see TARNIX_HISTORY).
  bool History = false;
  // The program's version, written into each history row.
  std::string ToolVersion;
  // Set: Migrate applies only the pending migrations up to and including
  // the last file of this version (PlanApply); ErrUnknownTarget (wrapped)
  // when no file has it.
  std::optional<std::string> Target;

};

class DB {
 public:
  DB() = default;
  explicit DB(Config config);

  // The settings this DB was built with.
  const Config& config() const { return config_; }

  // A new driver for DatabaseURL (or DriverName), after waiting when
  // WaitBefore is set; the run's own driver is built the same way.
  // ErrInvalidURL, ErrUnsupportedDriver, ErrCantConnect.
  base::Result<std::unique_ptr<tarnix::Driver>> Driver();

  // Every migration file of the MigrationsDir folders, sorted by file name,
  // each marked with whether the database records its version. Connects to
  // the database; reads no file. ErrMigrationDirNotFound wrapped as
  // "%w `%s`" with the folder as configured; driver errors unwrapped.
  base::Result<std::vector<Migration>> FindMigrations();
  // Like FindMigrations, and also names the recorded versions without a
  // file and, when History is on, reads the history table; a database that
  // does not exist yet, or a table of the history's name that is not the
  // tool's, is no error here but a Discovery with Missing or ForeignHistory
  // set. Changes nothing: creates no database, file or table and takes no
  // lock.
  base::Result<Discovery> Discover();
  // Waits until the database accepts connections: pings through the driver
  // and, while the ping fails with ErrDatabaseUnreachable (refused,
  // unreachable, still starting up), pings again every WaitInterval, for at
  // most `timeout` of sleeping. `onWaiting` is called once, with the ping's
  // error, before the first sleep. Success also when the ping fails for
  // another reason (a refused login, a missing database): waiting would not
  // help, and the operation that follows reports it in its own words.
  // ErrCantConnect wrapped as "%w: %s" with the last ping error when the
  // time runs out.
  base::Status WaitForDatabase(std::chrono::nanoseconds timeout,
                               const std::function<void(const base::Error&)>& onWaiting);
  // Says that an operation under the migration lock (Migrate, a roll back)
  // follows, so that the run's session starts opening what the lock needs
  // beside its own connection (Session::PrepareLock); a front end that
  // lists first calls it before the listing. Opens nothing the lock would
  // not open anyway; an error of the run is reported by the operation.
  void ExpectLock();
  // Creates the database when the driver says it is missing, then Migrate().
  base::Status CreateAndMigrate();
  // Applies every pending migration in file-name order, each section in its
  // own transaction unless its up block opts out, holding the migration lock
  // throughout. Before each version row is committed the lock is confirmed;
  // a lost lock rolls that migration back and fails the run with an error
  // that begins "lost the migration lock". ErrNoMigrationFiles (before any
  // connection), the strict-order error, parse errors, and the driver's
  // QueryError for a failing block inside a BlockFailure. A block that opts
  // out of the transaction runs statement by statement on the run's
  // session, as psql runs a file: a BEGIN ... COMMIT inside it is a
  // transaction, what ran before a failure outside such a transaction
  // stays, and a block that ends with a transaction still open fails, is
  // rolled back and is not recorded. After success, the schema file once.
  base::Status Migrate();
  // Migrate with `version` as the target in place of Config::Target.
  base::Status MigrateTo(const std::string& version);
  // Undoes the latest applied migration, under the migration lock.
  // ErrNoRollback when none is applied. Writes the schema file when a
  // section was undone, also when a later section failed.
  base::Status Rollback();
  // Undoes every applied migration, newest first, under one hold of the
  // migration lock; succeeds at once when none is applied. Stops at the
  // first failure. Writes the schema file once, after the last step, when
  // anything was undone, also when a step failed.
  base::Status RollbackAll();
  // Undoes, newest first, every applied migration listed after the last
  // file of `version` ("0": every applied migration), which stays applied,
  // under one hold of the migration lock; succeeds at once when nothing is
  // newer. Writes the schema file as RollbackAll does. ErrUnknownTarget
  // (wrapped) when no file has that version.
  base::Status RollbackTo(const std::string& version);
  // Rolls back the latest applied migration and applies it again, under one
  // hold of the migration lock, with the embedded text of both blocks; the
  // schema file is written once, after the second step, or after the first
  // when the second fails (the migration is then rolled back). ErrNoRollback
  // when none is applied; the steps' errors as Migrate and Rollback give
  // them.
  base::Status Redo();
  // Changes the record of `version`, under the migration lock, without
  // running any of its SQL, and adds a history row of `direction` with
  // `reason` (which must not be empty) in the same transaction:
  // kMarkApplied records a pending version as applied, kMarkPending removes
  // the record of an applied one, kAccept takes the embedded text of an
  // applied one as the text it was applied with (its drift ends). The row
  // carries the embedded text's checksum, but for kMarkPending. Needs the
  // history (History on). ErrUnknownTarget (wrapped) when no file has the
  // version; an error saying so, with nothing changed, when the version is
  // applied already (kMarkApplied) or not (the others). Writes the schema
  // file after kMarkApplied and kMarkPending, whose versions it lists.
  base::Status Mark(const std::string& version, HistoryDirection direction,
                    const std::string& reason);
  // Records every migration up to and including the last file of `version`
  // as applied without running any of its SQL, under the migration lock and
  // in one transaction, each with a history row of direction kBaseline that
  // carries `reason` (which must not be empty) and the embedded text's
  // checksum. Only a database that records no version yet: one that does
  // fails, naming how many, with nothing changed. Needs the history
  // (History on). ErrUnknownTarget (wrapped) when no file has the version.
  // Writes the schema file after it.
  base::Status Baseline(const std::string& version, const std::string& reason);
  // Ends the run: closes the session (and releases a lock still held). The
  // next operation opens a new one; the listing of the files stays.
  void Close();
  // Writes SchemaFile from the driver's dump, replacing the old file
  // atomically, after creating its folder. ErrCreateDirectory wrapped as
  // "%w `%s`"; driver and file errors unwrapped.
  base::Status DumpSchema();
  // The refusal a run gives `m` before any of it runs when a block of it
  // that runs in the migration's transaction holds a statement that would
  // end that transaction (a BlockFailure, refused); ok otherwise. `sections`
  // is the parsed file; `up` picks the blocks the run would run.
  base::Status RefusedByItsText(const Migration& m, const std::vector<ParsedMigration>& sections,
                                bool up, base::SqlDialect dialect) const;

 private:
  struct Run;
  // The run, opened (driver and session) at the first call and kept until
  // Close().
  base::Result<Run*> run();
  // The one wait for the database: pings through `drv` until it answers or
  // `timeout` of sleeping has passed; `retry` says which ping errors are
  // worth waiting for, `onWaiting` and `onRetry` report the wait.
  base::Status pingUntil(tarnix::Driver& drv, std::chrono::nanoseconds timeout,
                         const std::function<bool(const base::Error&)>& retry,
                         const std::function<void(const base::Error&)>& onWaiting,
                         const std::function<void()>& onRetry);
  // Takes the session's migration lock, waiting with back-off while another
  // run holds it; after a second it prints who holds it, and after
  // LockTimeout (none when zero) it fails naming the limit and the holder.
  base::Status takeLock(Session& session);
  // Runs `body` under the lock and with the bookkeeping table ensured, then
  // releases the lock. With History on, a table of the history's name that
  // is not the tool's fails it (ErrForeignHistoryTable) before `body` runs.
  base::Status underLock(Run& run, const std::function<base::Status()>& body);
  // The migration files of the MigrationsDir folders (ListMigrationFiles),
  // listed at the first operation that needs them; that one listing serves
  // every later operation of the DB, also after Close(). A failed listing
  // is tried again next time.
  base::Result<const std::vector<Migration>*> listing();
  // Discover on the run's session, with the DB's listing; a missing
  // database fails unless `allowMissing`. `tableEnsured`: the run has just
  // made sure that the bookkeeping table exists, so nobody needs to ask.
  // `readHistory`: the caller uses Discovery::History (the reads under the
  // lock and that of FindMigrations do not, and leave it empty).
  base::Result<Discovery> discover(Run& run, bool allowMissing, bool tableEnsured,
                                   bool readHistory);
  base::Status dumpSchema(Run& run);
  void printVerbose(const dbutil::ExecResult& result);
  // The automatic dump after a change: its failure does not fail the
  // operation and reaches only OnDumpError.
  void autoDumpSchema(Run& run);
  // Applies (up) or rolls back one migration, section by section, with its
  // progress lines; `changed` is set once a section's change is committed.
  base::Status runMigration(Run& run, const Migration& m, bool up, bool& changed);
  // Plans `request` (PlanOf) under the lock, from the DB's listing and the
  // versions recorded once the lock is ours, and runs the plan; writes the
  // schema file after an apply that succeeded, and after a roll back or a
  // redo that changed anything. ErrNoMigrationFiles for an apply without
  // files, before any connection.
  base::Status execute(const PlanRequest& request);
  // `err` of a failed block of `m` in a BlockFailure that says where the
  // block is, outside a transaction which statements ran before, and
  // whether its connection ended (`lost`) or its text refused the whole
  // file before any of it ran (`refused`).
  // The refusals of an operation that changes only the record (a mark, a
  // baseline; `what` names it): it needs a reason, and the history to keep it.
  base::Status refuseUnrecorded(std::string_view what, const std::string& reason) const;
  // The history row of such an operation for `m`, with the checksum of its
  // embedded text when `withChecksum`.
  base::Result<HistoryRow> recordRow(const Migration& m, HistoryDirection direction,
                                     const std::string& reason, bool withChecksum) const;
  // Writes `rows` in one transaction of the run's session, under the lock:
  // for each, `change` (the record of its version) and then the row; the lock
  // is confirmed before the commit, and nothing is changed when any of it
  // fails.
  base::Status writeRecord(
      Run& run, std::vector<HistoryRow>& rows,
      const std::function<base::Status(dbutil::Transaction&, const HistoryRow&)>& change);
  base::Error failedBlock(base::Error err, const Migration& m, std::string_view block,
                          int blockLine, bool up, bool inTransaction,
                          const std::vector<StatementSpan>& ran,
                          const std::optional<StatementSpan>& failed,
                          const std::optional<FailedBlock::Lost>& lost, bool refused = false) const;

  // The run and the listing of the files; a copy of them is empty, so a
  // copied DB opens and lists its own.
  struct State {
    std::shared_ptr<Run> run;
    std::shared_ptr<const std::vector<Migration>> files;
    State() = default;
    State(const State&) {}
    State& operator=(const State&) {
      run.reset();
      files.reset();
      return *this;
    }
    State(State&&) = default;
    State& operator=(State&&) = default;
  };
  Config config_;
  State state_;
};

// The version of a migration file named `fileName`: its leading run of ASCII
// digits, when the name follows the rule ^(\d+).*\.sql$; nullopt otherwise.
std::optional<std::string> MigrationFileVersion(std::string_view fileName);

// The migration files of the folders `dirs` of `fs` (null: the OS files),
// sorted by file name, none marked applied; reads no file. A folder that
// cannot be listed fails with ErrMigrationDirNotFound wrapped as "%w `%s`"
// with the folder as given.
base::Result<std::vector<Migration>> ListMigrationFiles(
    const std::shared_ptr<const base::ReadOnlyFS>& fs, const std::vector<std::string>& dirs);

// A DB with the engine's defaults (Config's) for `databaseURL`.
DB New(base::Url databaseURL);

// Creates `dir` and its parents (mode 755 under the umask); ErrCreateDirectory
// wrapped as "%w `%s`" on failure.
base::Status ensureDir(const std::string& dir);

}  // namespace tarnix
