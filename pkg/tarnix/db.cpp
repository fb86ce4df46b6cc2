#include "pkg/tarnix/db.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "pkg/base/duration.h"
#include "pkg/base/sha256.h"
#include "pkg/base/text.h"
#include "pkg/tarnix/errors.h"
#include "pkg/tarnix/plan.h"
#include "pkg/tarnix/transaction_guard.h"

namespace tarnix {
namespace {

using Clock = std::chrono::steady_clock;

// A migration file name: leading ASCII digits (the version), ".sql" at the
// end. Names are bytes: in Latin-1 mode "." matches every byte but a line
// feed, also in names that are not UTF-8.
const re2::RE2& migrationFileRegexp() {
  static const re2::RE2* p = [] {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    return new re2::RE2(R"(^(\d+).*\.sql$)", options);
  }();
  return *p;
}

using BlockRunner = std::function<base::Status(dbutil::Transaction&)>;
using TxFinisher = std::function<base::Status(sqldb::Tx&)>;

// Runs `runner` in a transaction of `db`: commits when it succeeds (through
// `finish` when given, which commits too), rolls back when it or `finish`
// fails. A failed rollback's error replaces the runner's.
base::Status doTransaction(sqldb::Handle& db, const BlockRunner& runner, bool* committing,
                           const TxFinisher& finish = nullptr) {
  TARNIX_ASSIGN_OR_RETURN(auto tx, db.Begin());
  base::Status result = runner(*tx);
  if (result) {
    *committing = true;
    if (!finish) return tx->Commit();
    result = finish(*tx);
    if (result) return result;
  }
  // The server rolled back the transaction of a session that ended; the
  // runner's error says why it ended. A transaction that the runner's own
  // statements ended has nothing left to roll back.
  if (!db.InTransaction()) return result;
  if (auto rollback = tx->Rollback();
      !rollback && !base::Is(result.error(), sqldb::ErrConnectionLost)) {
    return rollback.error();
  }
  return result;
}

// The first pause between two tries for the migration lock, and the longest.
constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kMaxBackoff{1000};
// How long a run waits for the lock in silence before it says who holds it.
constexpr std::chrono::seconds kAnnounceAfter{1};

// True iff `block` holds nothing to run: only white space and comments.
bool emptyBlock(Driver& drv, std::string_view block) {
  for (const StatementSpan& span : drv.SplitStatements(block)) {
    if (!span.Empty()) return false;
  }
  return true;
}

// What ran of a block sent statement by statement.
struct StatementRun {
  std::vector<StatementSpan> ran;       // the statements that took effect, in order
  std::optional<StatementSpan> failed;  // the one that failed, or the BEGIN left open
};

// `err`, the driver's QueryError for a statement that starts at byte `offset`
// of `block`, as the QueryError of the whole block: the position counts from
// the block's start, as when the block is sent as one text.
base::Error inBlock(base::Error err, std::string_view block, size_t offset) {
  const QueryError* q = base::As<QueryError>(err);
  if (q == nullptr) return err;
  const int position =
      q->Position() > 0 ? CharacterCount(block.substr(0, offset)) + q->Position() : 0;
  return base::MakeError<QueryError>(q->Err(), std::string(block), position);
}

// Runs the statements of `block` one at a time on the session `db`, as psql
// runs a file, and records in `run` what took effect. A transaction that a
// statement of the block opens is the block's own: when a later statement
// fails inside it, or the block ends with it still open, it is rolled back
// here and its statements are not counted as having taken effect; the
// second case fails the block. The result is the last statement's; a
// failed statement gives the driver's QueryError for the block. `mayGoOn`
// is asked before each statement; when it fails, that statement does not
// run and the block fails with its error, as at a failing statement.
base::Result<dbutil::ExecResult> execStatements(
    Driver& drv, sqldb::Handle& db, std::string_view block, bool up, StatementRun& run,
    const std::function<base::Status()>& mayGoOn,
    const std::function<bool(const base::Error&, std::string_view)>& retry) {
  dbutil::ExecResult last;
  std::optional<size_t> opened;  // index in run.ran of the statement that began it
  std::optional<StatementSpan> openedBy;
  auto rollBackOpened = [&]() -> base::Status {
    if (!db.InTransaction()) return {};
    if (auto r = db.Exec("ROLLBACK"); !r) return r.error();
    if (opened) run.ran.resize(*opened);
    return {};
  };
  for (const StatementSpan& span : drv.SplitStatements(block)) {
    if (span.Empty()) continue;
    const std::string_view text = block.substr(span.begin, span.end - span.begin);
    base::Status goOn = mayGoOn();
    base::Result<dbutil::ExecResult> result =
        goOn ? db.Exec(text) : base::Result<dbutil::ExecResult>(goOn.error());
    // Only a statement of its own can run again: one inside the block's own
    // transaction failed that transaction with it.
    while (!result && goOn && !opened && !db.InTransaction() && retry(result.error(), text)) {
      goOn = mayGoOn();
      result = goOn ? db.Exec(text) : base::Result<dbutil::ExecResult>(goOn.error());
    }
    if (!result) {
      run.failed = span;
      base::Error err =
          goOn ? inBlock(drv.QueryError(text, result.error()), block, span.begin) : goOn.error();
      if (base::Status undone = rollBackOpened(); !undone) {
        return base::Errorf("%w; rolling back the block's transaction failed too: %v", err,
                            undone.error());
      }
      return err;
    }
    last = *result;
    // A statement that ends the block's transaction: after a ROLLBACK
    // nothing of it, from the BEGIN on, took effect; after a COMMIT all of
    // it did. AND CHAIN begins the next transaction at once.
    const std::string ended =
        opened ? TransactionEndWord(block.substr(span.code, span.end - span.code), drv.SqlDialect())
               : "";
    if (!ended.empty()) {
      if (ended == "rollback" || ended == "abort") {
        run.ran.resize(*opened);
      } else {
        run.ran.push_back(span);
      }
      opened.reset();
    } else if (opened && !db.InTransaction()) {
      opened.reset();
    }
    if (!opened && db.InTransaction()) {
      opened = run.ran.size();
      openedBy = span;
    }
    if (ended.empty()) run.ran.push_back(span);
  }
  if (db.InTransaction()) {
    run.failed = openedBy;
    TARNIX_RETURN_IF_ERROR(rollBackOpened());
    return base::Errorf(
        "the %s block ended inside a transaction that it began and did not end (a BEGIN "
        "without a COMMIT); that transaction was rolled back",
        up ? "up" : "down");
  }
  return last;
}

// The place in the file of byte `offset` of a block whose marker is on line
// `blockLine`. An offset at the end of the block (the database's "end of
// input") points just after its last character that is not white space.
FailedBlock::Location locate(std::string_view block, int blockLine, size_t offset) {
  if (offset >= block.size()) {
    offset = block.find_last_not_of(" \t\n\r\f\v");
    offset = offset == std::string_view::npos ? 0 : offset + 1;
  }
  const QueryPosition at = LocateQueryPosition(block, CharacterCount(block.substr(0, offset)) + 1);
  const size_t lineStart = offset == 0 ? 0 : block.rfind('\n', offset - 1) + 1;
  size_t lineEnd = block.find('\n', offset);
  if (lineEnd == std::string_view::npos) lineEnd = block.size();
  if (lineEnd > offset && block[lineEnd - 1] == '\r') --lineEnd;
  FailedBlock::Location loc;
  loc.line = blockLine + at.line - 1;
  loc.column = at.column;
  loc.sourceLine = std::string(block.substr(lineStart, lineEnd - lineStart));
  loc.offsetInLine = offset - lineStart;
  return loc;
}

// Why a failure of a section's statement may pass when tried again (a lock
// timeout, a deadlock), or "" when it would not.
std::string_view retryableFailure(const base::Error& err) {
  const auto* server = base::As<sqldb::ServerError>(err);
  if (server == nullptr) return "";
  if (server->Sqlstate() == "55P03") return "a lock timeout";
  if (server->Sqlstate() == "40P01") return "a deadlock";
  return "";
}

std::string elapsedSince(Clock::time_point start) {
  return base::FormatDuration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
}

}  // namespace

std::ostream* StandardOutput() { return &std::cout; }

Backoff::Backoff() : next_(kFirstBackoff), jitter_(std::random_device{}()) {}

std::chrono::nanoseconds Backoff::Next() {
  std::minstd_rand jitter(jitter_);
  jitter_ = jitter();
  const std::chrono::nanoseconds pause = next_ + std::chrono::milliseconds(jitter_ % 50);
  next_ = std::min<std::chrono::nanoseconds>(next_ * 2, kMaxBackoff);
  return pause;
}

std::optional<std::string> MigrationFileVersion(std::string_view fileName) {
  std::string version;
  if (!re2::RE2::PartialMatch(re2::StringPiece(fileName.data(), fileName.size()),
                              migrationFileRegexp(), &version)) {
    return std::nullopt;
  }
  return version;
}

DB::DB(Config config) : config_(std::move(config)) {}

DB New(base::Url databaseURL) {
  Config config;
  config.DatabaseURL = std::move(databaseURL);
  return DB(std::move(config));
}

// The run of a DB: its driver and the session every operation uses.
struct DB::Run {
  std::unique_ptr<tarnix::Driver> driver;
  std::unique_ptr<Session> session;
  // Whether the operation under the lock has ensured the history table.
  bool historyTableReady = false;
};

base::Result<std::unique_ptr<Driver>> DB::Driver() {
  if (!config_.DatabaseURL || config_.DatabaseURL->scheme.empty()) return ErrInvalidURL;
  const std::string& name =
      config_.DriverName.empty() ? config_.DatabaseURL->scheme : config_.DriverName;
  const DriverFunc* construct = LookupDriver(name);
  if (!construct) return base::Errorf("%w: %s", ErrUnsupportedDriver, name);
  std::unique_ptr<tarnix::Driver> drv = (*construct)(
      DriverConfig{*config_.DatabaseURL, config_.Log, config_.MigrationsTableName,
                   config_.DumpTimeout, config_.DdlLockTimeout, config_.DdlStatementTimeout});
  if (config_.WaitBefore) {
    bool printed = false;
    base::Status waited = pingUntil(
        *drv, config_.WaitTimeout, [](const base::Error&) { return true; },
        [&](const base::Error&) {
          *config_.Log << "Waiting for database" << std::flush;
          printed = true;
        },
        [&] { *config_.Log << "." << std::flush; });
    if (printed) *config_.Log << "\n" << std::flush;
    if (!waited) return waited.error();
  }
  return drv;
}

base::Result<DB::Run*> DB::run() {
  if (state_.run) return state_.run.get();
  TARNIX_ASSIGN_OR_RETURN(auto drv, Driver());
  TARNIX_ASSIGN_OR_RETURN(auto session, drv->Open());
  auto opened = std::make_shared<Run>();
  opened->driver = std::move(drv);
  opened->session = std::move(session);
  state_.run = std::move(opened);
  return state_.run.get();
}

void DB::Close() {
  if (state_.run) {
    // The session goes before the driver it was opened from.
    state_.run->session.reset();
    state_.run.reset();
  }
}

base::Status DB::pingUntil(tarnix::Driver& drv, std::chrono::nanoseconds timeout,
                           const std::function<bool(const base::Error&)>& retry,
                           const std::function<void(const base::Error&)>& onWaiting,
                           const std::function<void()>& onRetry) {
  base::Status ping = drv.Ping();
  if (ping || !retry(ping.error())) return {};
  if (onWaiting) onWaiting(ping.error());
  // The sleeps count towards the timeout, and so does an attempt that took
  // an interval or longer: a host that hangs until its connect timeout
  // (per host of a list) would otherwise stretch a wait of seconds into
  // minutes. An attempt that answers at once adds nothing.
  for (std::chrono::nanoseconds waited{0}; waited < timeout;) {
    if (onRetry) onRetry();
    const std::chrono::nanoseconds pause = std::min(config_.WaitInterval, timeout - waited);
    std::this_thread::sleep_for(pause);
    const auto started = std::chrono::steady_clock::now();
    ping = drv.Ping();
    if (ping || !retry(ping.error())) return {};
    const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - started;
    waited += pause + (took >= config_.WaitInterval ? took : std::chrono::nanoseconds{0});
  }
  return base::Errorf("%w: %s", ErrCantConnect, ping.error());
}

base::Status DB::WaitForDatabase(std::chrono::nanoseconds timeout,
                                 const std::function<void(const base::Error&)>& onWaiting) {
  TARNIX_ASSIGN_OR_RETURN(auto drv, Driver());
  return pingUntil(
      *drv, timeout, [](const base::Error& err) { return base::Is(err, ErrDatabaseUnreachable); },
      onWaiting, nullptr);
}

base::Result<std::vector<Migration>> DB::FindMigrations() {
  TARNIX_ASSIGN_OR_RETURN(auto r, run());
  TARNIX_ASSIGN_OR_RETURN(Discovery found, discover(*r, /*allowMissing=*/false,
                                                    /*tableEnsured=*/false,
                                                    /*readHistory=*/false));
  return std::move(found.Migrations);
}

base::Result<Discovery> DB::Discover() {
  TARNIX_ASSIGN_OR_RETURN(auto r, run());
  return discover(*r, /*allowMissing=*/true, /*tableEnsured=*/false, /*readHistory=*/true);
}

base::Result<std::vector<Migration>> ListMigrationFiles(
    const std::shared_ptr<const base::ReadOnlyFS>& fs, const std::vector<std::string>& dirs) {
  std::vector<Migration> migrations;
  for (const std::string& dir : dirs) {
    const std::string cleaned = base::CleanPath(dir);
    auto entries = fs ? fs->ReadDir(cleaned) : base::OsFS().ReadDir(cleaned);
    // Why the folder could not be listed matters less than which folder it
    // was, as the user configured it.
    if (!entries) {
      return base::Errorf("%w `%s`", ErrMigrationDirNotFound, base::EscapeControlBytes(dir));
    }
    for (const base::DirEntry& entry : *entries) {
      if (entry.isDir) continue;
      std::optional<std::string> matched = MigrationFileVersion(entry.name);
      if (!matched) continue;
      Migration m;
      m.FileName = entry.name;
      m.FilePath = base::JoinPath(dir, entry.name);
      m.FS = fs;
      m.Version = std::move(*matched);
      migrations.push_back(std::move(m));
    }
  }
  std::stable_sort(migrations.begin(), migrations.end(),
                   [](const Migration& a, const Migration& b) { return a.FileName < b.FileName; });
  return migrations;
}

base::Result<const std::vector<Migration>*> DB::listing() {
  if (!state_.files && config_.Files) state_.files = config_.Files;
  if (!state_.files) {
    TARNIX_ASSIGN_OR_RETURN(auto listed, ListMigrationFiles(config_.FS, config_.MigrationsDir));
    state_.files = std::make_shared<const std::vector<Migration>>(std::move(listed));
  }
  return state_.files.get();
}

base::Result<Discovery> DB::discover(Run& run, bool allowMissing, bool tableEnsured,
                                     bool readHistory) {
  Discovery found;
  Session& session = *run.session;
  auto tableExists = tableEnsured ? base::Result<bool>(true) : session.MigrationsTableExists();
  if (!tableExists) {
    if (!allowMissing || !base::Is(tableExists.error(), ErrDatabaseNotFound)) {
      return tableExists.error();
    }
    found.Missing = tableExists.error();
    found.Exists = false;
  } else if (!*tableExists && allowMissing) {
    // Without the table a SQLite file may be missing too; a server's
    // session that reached its database answers without asking again.
    TARNIX_ASSIGN_OR_RETURN(auto there, session.DatabaseExists());
    found.Exists = there;
  }
  std::set<std::string> appliedMigrations;
  if (tableExists && *tableExists) {
    TARNIX_ASSIGN_OR_RETURN(auto selected, session.SelectMigrations(-1));
    appliedMigrations = std::move(selected);
    // Without the history its table is none of the run's business: a table
    // of that name may be the application's own.
    auto historyExists =
        readHistory && config_.History ? session.HistoryTableExists() : base::Result<bool>(false);
    if (!historyExists && base::Is(historyExists.error(), ErrForeignHistoryTable)) {
      found.ForeignHistory = historyExists.error();
      historyExists = false;
    }
    if (!historyExists) return historyExists.error();
    if (*historyExists) {
      TARNIX_ASSIGN_OR_RETURN(auto rows, session.SelectHistory());
      found.History = std::move(rows);
    }
  }

  TARNIX_ASSIGN_OR_RETURN(const std::vector<Migration>* files, listing());
  found.Migrations = *files;
  std::set<std::string> known;
  for (Migration& m : found.Migrations) {
    m.Applied = appliedMigrations.contains(m.Version);
    known.insert(m.Version);
  }
  for (const std::string& version : appliedMigrations) {
    if (!known.contains(version)) found.UnknownVersions.push_back(version);
  }
  return found;
}

base::Result<std::string> Migration::readFile() const {
  if (FS) return FS->ReadFile(FilePath);
  return base::OsFS().ReadFile(FilePath);
}

base::Result<std::vector<ParsedMigration>> Migration::Parse() const {
  TARNIX_ASSIGN_OR_RETURN(auto contents, readFile());
  return Parse(contents);
}

base::Result<std::vector<ParsedMigration>> Migration::Parse(std::string_view contents) const {
  auto parsed = parseMigrationContents(contents);
  // The other parse errors are unwrapped, as callers compare their texts;
  // this one points into the file, so it names the file too.
  if (!parsed && base::Is(parsed.error(), ErrParseNulByte)) {
    return base::Errorf("%s: %w", base::EscapeControlBytes(FilePath), parsed.error());
  }
  return parsed;
}

void DB::printVerbose(const dbutil::ExecResult& result) {
  if (result.lastInsertId) *config_.Log << "Last insert ID: " << *result.lastInsertId << "\n";
  if (result.rowsAffected) *config_.Log << "Rows affected: " << *result.rowsAffected << "\n";
  *config_.Log << std::flush;
}

void DB::autoDumpSchema(Run& run) {
  if (config_.OnDumpDeferred) {
    config_.OnDumpDeferred();
    return;
  }
  base::Status dumped = dumpSchema(run);
  if (dumped) return;
  const bool unavailable = base::Is(dumped.error(), ErrDumpUnavailable);
  const auto& report = unavailable ? config_.OnDumpUnavailable : config_.OnDumpError;
  if (report) report(dumped.error());
}

base::Status DB::takeLock(Session& session) {
  // Everything printed so far is out before the wait begins.
  config_.Log->flush();
  const Clock::time_point start = Clock::now();
  Backoff backoff;
  bool announced = false;
  while (true) {
    TARNIX_ASSIGN_OR_RETURN(bool taken, session.TryLock());
    if (taken) return {};
    const std::chrono::nanoseconds waited = Clock::now() - start;
    if (config_.LockTimeout.count() > 0 && waited >= config_.LockTimeout) {
      std::string holder = session.DescribeLockHolder();
      session.CloseConnections();
      return base::Errorf(
          "gave up waiting for the migration lock after %s (TARNIX_LOCK_TIMEOUT): held by %s",
          base::FormatDuration(config_.LockTimeout), holder);
    }
    if (!announced && waited >= kAnnounceAfter) {
      *config_.Log << "Waiting for the migration lock, held by " << session.DescribeLockHolder()
                   << "\n"
                   << std::flush;
      announced = true;
    }
    // A waiting run holds no connection while it sleeps: behind a small
    // session pool it would take the one the holder needs.
    session.CloseConnections();
    std::chrono::nanoseconds pause = backoff.Next();
    if (config_.LockTimeout.count() > 0) pause = std::min(pause, config_.LockTimeout - waited);
    std::this_thread::sleep_for(pause);
  }
}

base::Status DB::underLock(Run& run, const std::function<base::Status()>& body) {
  Session& session = *run.session;
  session.PrepareLock();
  TARNIX_RETURN_IF_ERROR(takeLock(session));
  run.historyTableReady = false;
  // Runs that create the table at the same moment would collide in
  // PostgreSQL's catalogue even with "if not exists", so only under the lock.
  base::Status result = session.CreateMigrationsTable();
  if (result && config_.History) {
    // A table of the history's name that is not the tool's stops the run
    // before it changes anything, rather than at its first history row.
    base::Result<bool> history = session.HistoryTableExists();
    if (!history) result = history.error();
  }
  if (result) result = body();
  session.Unlock();
  return result;
}

void DB::ExpectLock() {
  if (auto r = run()) (*r)->session->PrepareLock();
}

base::Status DB::CreateAndMigrate() {
  TARNIX_ASSIGN_OR_RETURN(auto r, run());
  Run& current = *r;
  // The session answers from its listing when that reached the database. A
  // failed existence check is not fatal: Migrate reports the underlying
  // connection problem in its own words.
  auto exists = current.session->DatabaseExists();
  if (exists && !*exists) {
    base::Status created = current.driver->CreateDatabase();
    // A run started at the same moment may have created it since we
    // looked; then it exists, which is all this step is for.
    if (!created) {
      auto existsNow = current.driver->DatabaseExists();
      if (!existsNow || !*existsNow) return created.error();
    }
  }
  return Migrate();
}

base::Status DB::Migrate() {
  return execute(PlanRequest{.target = config_.Target, .strict = config_.Strict});
}

base::Status DB::MigrateTo(const std::string& version) {
  return execute(PlanRequest{.target = version, .strict = config_.Strict});
}

base::Status DB::execute(const PlanRequest& request) {
  TARNIX_ASSIGN_OR_RETURN(auto r, run());  // connects to nothing yet
  Run& current = *r;
  if (request.action == PlanRequest::kApply) {
    // Without files there is nothing to do, and no reason to connect.
    TARNIX_ASSIGN_OR_RETURN(const std::vector<Migration>* files, listing());
    if (files->empty()) return ErrNoMigrationFiles;
  }
  return underLock(current, [&]() -> base::Status {
    // Another run may have moved before the lock was ours: the plan is made
    // again from the versions recorded now.
    TARNIX_ASSIGN_OR_RETURN(Discovery found, discover(current, /*allowMissing=*/false,
                                                      /*tableEnsured=*/true,
                                                      /*readHistory=*/false));
    TARNIX_ASSIGN_OR_RETURN(Plan plan, PlanOf(found, request));
    bool changed = false;
    base::Status result;
    for (const Plan::Step& step : plan.steps) {
      result = runMigration(current, *step.migration, step.up, changed);
      if (result) continue;
      if (request.action == PlanRequest::kRedo && step.up) {
        *config_.Log << "Rolled back " << step.migration->FileName
                     << ", but applying it again failed: it stays rolled back\n"
                     << std::flush;
      }
      break;
    }
    // An apply writes the schema file once it succeeded, also with nothing
    // pending. A roll back or a redo writes it when anything changed, also
    // after a failed step: the file shows what the steps before it did.
    const bool dump = request.action == PlanRequest::kApply ? result.has_value() : changed;
    if (dump && config_.AutoDumpSchema) autoDumpSchema(current);
    return result;
  });
}

base::Status DB::runMigration(Run& run, const Migration& m, bool up, bool& changed) {
  tarnix::Driver& drv = *run.driver;
  Session& session = *run.session;
  *config_.Log << (up ? "Applying: " : "Rolling back: ") << m.FileName << "\n" << std::flush;
  const Clock::time_point start = Clock::now();
  // One read serves the parse and the history's checksum.
  TARNIX_ASSIGN_OR_RETURN(const std::string text, m.readFile());
  TARNIX_ASSIGN_OR_RETURN(const std::vector<ParsedMigration> sections, m.Parse(text));
  // The history records the text as this binary embeds it.
  std::string checksum;
  if (config_.History) {
    TARNIX_ASSIGN_OR_RETURN(auto sum, base::Sha256Hex(text));
    checksum = std::move(sum);
  }

  if (base::Status refused = RefusedByItsText(m, sections, up, drv.SqlDialect()); !refused) {
    *config_.Log << "Failed: " << m.FileName << " in " << elapsedSince(start) << "\n" << std::flush;
    return refused;
  }

  // A bad lock_timeout option refuses the whole file before it runs.
  for (const ParsedMigration& section : sections) {
    const ParsedMigrationOptions& options = up ? *section.UpOptions : *section.DownOptions;
    if (auto timeout = options.LockTimeout(); !timeout) {
      *config_.Log << "Failed: " << m.FileName << " in " << elapsedSince(start) << "\n"
                   << std::flush;
      return base::Errorf("%s, line %d: %w; no part of %s was run",
                          base::EscapeControlBytes(m.FilePath),
                          up ? section.UpLine : section.DownLine, timeout.error(), m.FileName);
    }
  }

  bool undoneNothing = !up;
  for (size_t i = 0; i < sections.size(); ++i) {
    const ParsedMigration& section = sections[i];
    const std::string& block = up ? section.Up : section.Down;
    const ParsedMigrationOptions& options = up ? *section.UpOptions : *section.DownOptions;
    if (!up && !emptyBlock(drv, block)) undoneNothing = false;
    // Applying records the version once, with the last section, so a file of
    // several sections counts as applied only when all of them are. Rolling
    // back removes it with every section: removing it again is harmless, and
    // a file whose later section fails is no longer recorded as applied.
    const bool record = !up || i + 1 == sections.size();
    // Inside a transaction the block goes as one text; outside one it goes
    // statement by statement, since the server runs a text of several
    // statements as one implicit transaction.
    const bool inTransaction = options.Transaction();
    StatementRun statements;
    // The version row is written only while the lock is still ours; without
    // it another run may be applying the same migration. Before the rows:
    // the lock's check, and the history table.
    auto beforeRows = [&](dbutil::Transaction& db) -> base::Status {
      if (record) {
        if (base::Status held = session.CheckLock(); !held) {
          return base::Errorf(inTransaction ? "%w; the %s block of %s was rolled back"
                                            : "%w; the %s block of %s ran, but its version was "
                                              "not recorded",
                              held.error(), up ? "up" : "down", m.FileName);
        }
      }
      // The table comes with the first row the operation writes, in its
      // transaction: a run that changes nothing adds no table.
      if (config_.History && !run.historyTableReady) {
        TARNIX_RETURN_IF_ERROR(session.CreateHistoryTable(db));
      }
      return {};
    };
    // The version row and the history row, sent with the commit.
    auto writeRows = [&](sqldb::Tx& tx) -> base::Status {
      std::optional<HistoryRow> row;
      if (config_.History) {
        row.emplace();
        row->version = m.Version;
        row->direction = up ? HistoryDirection::kUp : HistoryDirection::kDown;
        row->checksum = checksum;
        row->appliedAt = FormatUtcTime(std::chrono::system_clock::now());
        row->toolVersion = config_.ToolVersion;
        row->duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
      }
      return session.RecordAndCommit(tx, record ? &m.Version : nullptr, up,
                                     row ? &*row : nullptr);
    };
    // A statement that failed on a lock timeout or a deadlock may pass once
    // the session in its way is done: it runs again, after a pause, up to
    // DdlRetries times for the section. Outside a transaction only that
    // statement runs again, once what its failure left behind is gone.
    int retries = 0;
    Backoff backoff;
    auto retry = [&](const base::Error& err, std::optional<std::string_view> statement) -> bool {
      std::string_view why = retryableFailure(err);
      if (why.empty() || config_.DdlRetries <= 0) return false;
      std::string blockers = session.DescribeBlockers();
      while (true) {
        if (retries >= config_.DdlRetries) {
          *config_.Log << "Giving up on " << m.FileName << " after " << why << " and " << retries
                       << (retries == 1 ? " retry" : " retries")
                       << (blockers.empty() ? "" : "; in the way: " + blockers) << "\n"
                       << std::flush;
          return false;
        }
        ++retries;
        const std::chrono::nanoseconds pause = backoff.Next();
        *config_.Log << "Retrying: " << m.FileName << " after " << why << " (retry " << retries
                     << " of " << config_.DdlRetries << ", in " << base::FormatDuration(pause)
                     << ")" << (blockers.empty() ? "" : "; in the way: " + blockers) << "\n"
                     << std::flush;
        std::this_thread::sleep_for(pause);
        if (!statement) return true;
        // What the failed statement left behind goes first; removing it
        // may itself wait for the same session, and then counts as a try.
        base::Result<std::string> dropped = session.CleanUpFailedStatement(*statement);
        if (dropped) {
          if (!dropped->empty()) {
            *config_.Log << "Dropped the invalid index " << *dropped
                         << " that the failed statement left\n"
                         << std::flush;
          }
          return true;
        }
        why = retryableFailure(dropped.error());
        if (why.empty()) {
          *config_.Log << "Not retrying " << m.FileName << ": " << dropped.error().Message() << "\n"
                       << std::flush;
          return false;
        }
        blockers = session.DescribeBlockers();
      }
    };
    auto sectionTimeout = options.LockTimeout();
    base::Status done = session.BeginSection(m.Version, *sectionTimeout, inTransaction);
    sqldb::Handle& db = session.Handle();
    bool committing = false;
    if (!done) {
      // Nothing of the section ran.
    } else if (inTransaction) {
      while (true) {
        // The check of the lock travels while the block runs.
        if (record) session.StartLockCheck();
        done = doTransaction(db, [&](dbutil::Transaction& tx) -> base::Status {
        auto result = tx.Exec(block);
        if (!result) return drv.QueryError(block, result.error());
        if (!db.InTransaction()) {
          return base::Errorf(
              "the %s block ended the migration's transaction, so what ran of it may have "
              "taken effect without its version; a block that ends transactions of its own "
              "needs transaction:false",
              up ? "up" : "down");
        }
        if (config_.Verbose) printVerbose(*result);
        return beforeRows(tx);
      }, &committing, writeRows);
        if (done || committing || !retry(done.error(), std::nullopt)) break;
        // The lock is checked before every try, not only before a commit.
        if (base::Status held = session.CheckLock(); !held) {
          done = base::Errorf("%w; the %s block of %s was rolled back", held.error(),
                              up ? "up" : "down", m.FileName);
          break;
        }
      }
    } else {
      if (record) session.StartLockCheck();
      // Another run may take the lock as soon as it is lost, and run this
      // block too: each statement runs only while nothing shows the lock
      // lost, which costs no round trip.
      auto result = execStatements(drv, db, block, up, statements, [&]() -> base::Status {
        base::Status held = session.PollLock();
        if (held) return {};
        return base::Errorf(
            "%w; the %s block of %s stopped before this statement, which did not run", held.error(),
            up ? "up" : "down", m.FileName);
      }, [&](const base::Error& err, std::string_view statement) { return retry(err, statement); });
      if (result) {
        if (config_.Verbose) printVerbose(*result);
        // The version row and its history row are written together or not
        // at all: a block's SET statement_timeout, say, may fail the second.
        done = record || config_.History ? doTransaction(db, beforeRows, &committing, writeRows)
                                 : base::Status();
      } else {
        done = result.error();
      }
    }
    // What the section set goes back to the session's own; a connection
    // that cannot take that fails the next statement, which says why.
    (void)session.EndSection();
    *config_.Log << (!done ? "Failed: "
                     : up  ? "Applied: "
                           : "Rolled back: ")
                 << m.FileName << " in " << elapsedSince(start) << "\n"
                 << std::flush;
    if (!done) {
      base::Error err = done.error();
      std::optional<FailedBlock::Lost> lost;
      if (base::Is(err, sqldb::ErrConnectionLost)) {
        lost = FailedBlock::Lost{db.Server(), committing};
        err = base::Errorf("lost the connection to %s while %s %s: %w",
                           lost->server.empty() ? std::string("the database") : lost->server,
                           up ? "applying" : "rolling back", m.FileName, err);
      }
      return failedBlock(err, m, block, up ? section.UpLine : section.DownLine, up, inTransaction,
                         statements.ran, statements.failed, lost);
    }
    changed = true;
    if (config_.History) run.historyTableReady = true;
  }
  if (undoneNothing) {
    *config_.Log << "Warning: " << m.FileName << " has an empty down block; nothing was undone\n"
                 << std::flush;
  }
  if (config_.OnMigrated) config_.OnMigrated(m, up);
  return {};
}

base::Status DB::RefusedByItsText(const Migration& m, const std::vector<ParsedMigration>& sections,
                                  bool up, base::SqlDialect dialect) const {
  // A COMMIT or ROLLBACK of a block's own would end the transaction that is
  // to hold its version row too. The text decides it, so the whole file is
  // refused before any section of it runs.
  auto ending = FindTransactionEndInFile(sections, up, dialect);
  if (!ending) return {};
  const ParsedMigration& section = sections[ending->section];
  return failedBlock(
      base::Errorf("the %s block runs in the migration's transaction, and its %s would end that "
                   "transaction, so no part of %s was run; a block that ends transactions of "
                   "its own needs transaction:false",
                   up ? "up" : "down", ending->end.Keyword(), m.FileName),
      m, up ? section.Up : section.Down, up ? section.UpLine : section.DownLine, up,
      /*inTransaction=*/true, {}, ending->end.statement, std::nullopt, /*refused=*/true);
}

base::Error DB::failedBlock(base::Error err, const Migration& m, std::string_view block,
                            int blockLine, bool up, bool inTransaction,
                            const std::vector<StatementSpan>& ran,
                            const std::optional<StatementSpan>& failed,
                            const std::optional<FailedBlock::Lost>& lost, bool refused) const {
  FailedBlock f;
  f.lost = lost;
  f.path = config_.SourceDir.empty() ? m.FilePath : base::JoinPath(config_.SourceDir, m.FileName);
  f.version = m.Version;
  f.up = up;
  f.inTransaction = inTransaction;
  f.blockLine = blockLine;
  f.refused = refused;
  const QueryError* q = base::As<QueryError>(err);
  if (q != nullptr && q->Position() > 0 && q->Query() == block) {
    f.location = locate(block, blockLine, LocateQueryPosition(block, q->Position()).offset);
  } else if (failed) {
    // Without a position the failing statement itself is still known.
    f.location = locate(block, blockLine, failed->code);
  }
  if (!inTransaction) {
    for (const StatementSpan& span : ran) {
      const std::string_view head = block.substr(0, span.code);
      f.applied.push_back({blockLine + static_cast<int>(std::count(head.begin(), head.end(), '\n')),
                           std::string(block.substr(span.code, span.end - span.code))});
    }
    f.allStatementsRan = !failed;
  }
  return base::MakeError<BlockFailure>(std::move(err), std::move(f));
}

base::Status DB::Rollback() {
  return execute(PlanRequest{.action = PlanRequest::kRollback, .rollback = RollbackScope::kLatest});
}

base::Status DB::RollbackAll() {
  return execute(PlanRequest{.action = PlanRequest::kRollback, .rollback = RollbackScope::kAll});
}

base::Status DB::RollbackTo(const std::string& version) {
  return execute(PlanRequest{
      .action = PlanRequest::kRollback, .target = version, .rollback = RollbackScope::kTo});
}

base::Status DB::Redo() { return execute(PlanRequest{.action = PlanRequest::kRedo}); }

base::Status DB::refuseUnrecorded(std::string_view what, const std::string& reason) const {
  if (reason.empty()) return base::Errorf("%s needs a reason, for the history", what);
  if (!config_.History) {
    return base::Errorf(
        "%s is recorded in the history with its reason, and TARNIX_HISTORY=off keeps none; turn "
        "the history on for it",
        what);
  }
  return {};
}

base::Result<HistoryRow> DB::recordRow(const Migration& m, HistoryDirection direction,
                                       const std::string& reason, bool withChecksum) const {
  HistoryRow row;
  row.version = m.Version;
  row.direction = direction;
  row.reason = reason;
  row.toolVersion = config_.ToolVersion;
  if (withChecksum) {
    TARNIX_ASSIGN_OR_RETURN(auto text, m.readFile());
    TARNIX_ASSIGN_OR_RETURN(auto sum, base::Sha256Hex(text));
    row.checksum = std::move(sum);
  }
  return row;
}

base::Status DB::writeRecord(
    Run& run, std::vector<HistoryRow>& rows,
    const std::function<base::Status(dbutil::Transaction&, const HistoryRow&)>& change) {
  Session& session = *run.session;
  bool committing = false;
  TARNIX_RETURN_IF_ERROR(doTransaction(
      session.Handle(),
      [&](dbutil::Transaction& tx) -> base::Status {
        TARNIX_RETURN_IF_ERROR(session.CreateHistoryTable(tx));
        for (HistoryRow& row : rows) {
          TARNIX_RETURN_IF_ERROR(change(tx, row));
          row.appliedAt = FormatUtcTime(std::chrono::system_clock::now());
          TARNIX_RETURN_IF_ERROR(session.InsertHistory(tx, row));
        }
        // As for a version row of a run: only while the lock is ours.
        if (base::Status held = session.CheckLock(); !held) {
          return base::Errorf("%w; nothing was changed", held.error());
        }
        return {};
      },
      &committing));
  run.historyTableReady = true;
  return {};
}

base::Status DB::Mark(const std::string& version, HistoryDirection direction,
                      const std::string& reason) {
  const std::string_view name = HistoryDirectionName(direction);
  if (direction != HistoryDirection::kMarkApplied && direction != HistoryDirection::kMarkPending &&
      direction != HistoryDirection::kAccept) {
    return base::Errorf("internal error: %s is no mark", name);
  }
  TARNIX_RETURN_IF_ERROR(refuseUnrecorded(name, reason));
  TARNIX_ASSIGN_OR_RETURN(auto r, run());
  Run& current = *r;
  return underLock(current, [&]() -> base::Status {
    TARNIX_ASSIGN_OR_RETURN(Discovery found, discover(current, /*allowMissing=*/false,
                                                      /*tableEnsured=*/true,
                                                      /*readHistory=*/false));
    TARNIX_ASSIGN_OR_RETURN(const Migration* m, PlanMark(found.Migrations, version, direction));
    TARNIX_ASSIGN_OR_RETURN(
        HistoryRow row,
        recordRow(*m, direction, reason, direction != HistoryDirection::kMarkPending));
    std::vector<HistoryRow> rows{std::move(row)};
    Session& session = *current.session;
    TARNIX_RETURN_IF_ERROR(
        writeRecord(current, rows, [&](dbutil::Transaction& tx, const HistoryRow&) -> base::Status {
          if (direction == HistoryDirection::kMarkApplied) {
            return session.InsertMigration(tx, m->Version);
          }
          if (direction == HistoryDirection::kMarkPending) {
            return session.DeleteMigration(tx, m->Version);
          }
          return {};
        }));
    const char* done = direction == HistoryDirection::kMarkApplied   ? "Marked applied: "
                       : direction == HistoryDirection::kMarkPending ? "Marked pending: "
                                                                     : "Accepted: ";
    *config_.Log << done << m->FileName << "\n" << std::flush;
    if (direction != HistoryDirection::kAccept && config_.AutoDumpSchema) autoDumpSchema(current);
    return {};
  });
}

base::Status DB::Baseline(const std::string& version, const std::string& reason) {
  TARNIX_RETURN_IF_ERROR(refuseUnrecorded(HistoryDirectionName(HistoryDirection::kBaseline), reason));
  TARNIX_ASSIGN_OR_RETURN(auto r, run());
  Run& current = *r;
  return underLock(current, [&]() -> base::Status {
    TARNIX_ASSIGN_OR_RETURN(Discovery found, discover(current, /*allowMissing=*/false,
                                                      /*tableEnsured=*/true,
                                                      /*readHistory=*/false));
    base::Result<Plan> planned =
        PlanOf(found, PlanRequest{.action = PlanRequest::kBaseline, .target = version});
    if (!planned && base::Is(planned.error(), ErrUnknownTarget)) return planned.error();
    if (!planned) return base::Errorf("%w; nothing was changed", planned.error());
    std::vector<HistoryRow> rows;
    for (const Plan::Step& step : planned->steps) {
      TARNIX_ASSIGN_OR_RETURN(HistoryRow row, recordRow(*step.migration, HistoryDirection::kBaseline,
                                                        reason, /*withChecksum=*/true));
      rows.push_back(std::move(row));
    }
    Session& session = *current.session;
    TARNIX_RETURN_IF_ERROR(writeRecord(
        current, rows, [&](dbutil::Transaction& tx, const HistoryRow& row) -> base::Status {
          return session.InsertMigration(tx, row.version);
        }));
    for (const Plan::Step& step : planned->steps) {
      *config_.Log << "Baselined: " << step.migration->FileName << "\n";
    }
    config_.Log->flush();
    if (config_.AutoDumpSchema) autoDumpSchema(current);
    return {};
  });
}

base::Status DB::DumpSchema() {
  TARNIX_ASSIGN_OR_RETURN(auto r, run());
  TARNIX_RETURN_IF_ERROR(r->session->CreateMigrationsTable());
  return dumpSchema(*r);
}

base::Status DB::dumpSchema(Run& run) {
  TARNIX_RETURN_IF_ERROR(RefuseSchemaFileOnDatabase(*run.driver, config_.SchemaFile));
  TARNIX_ASSIGN_OR_RETURN(std::string schema, run.session->DumpSchema(config_.Args));
  *config_.Log << "Writing: " << base::EscapeControlBytes(config_.SchemaFile) << "\n" << std::flush;
  TARNIX_RETURN_IF_ERROR(ensureDir(base::DirName(config_.SchemaFile)));
  // Readers of the schema file see the old dump or the new one, never a
  // half-written file.
  return base::WriteFileAtomic(config_.SchemaFile, schema);
}

base::Status ensureDir(const std::string& dir) {
  if (auto made = base::MkdirAll(dir, 0755); !made) {
    return base::Errorf("%w `%s`", ErrCreateDirectory, base::EscapeControlBytes(dir));
  }
  return {};
}

}  // namespace tarnix
