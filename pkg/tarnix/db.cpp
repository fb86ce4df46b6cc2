#include "pkg/tarnix/db.h"

#include <re2/re2.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "pkg/base/duration.h"
#include "pkg/tarnix/errors.h"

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

// Runs `runner` in a transaction of `db`: commits when it succeeds, rolls
// back when it fails. A failed rollback's error replaces the runner's.
base::Status doTransaction(sqldb::Handle& db, const BlockRunner& runner) {
  auto tx = db.Begin();
  if (!tx) return tx.error();
  base::Status result = runner(**tx);
  if (result) return (*tx)->Commit();
  if (auto rollback = (*tx)->Rollback(); !rollback) return rollback.error();
  return result;
}

// Takes the driver's migration lock on `db`, then ensures the bookkeeping
// table: runs that create the table at the same moment would collide in
// PostgreSQL's catalogue even with "if not exists".
base::Result<std::unique_ptr<MigrationLock>> lockAndEnsureMigrationsTable(Driver& drv,
                                                                          sqldb::Handle& db) {
  auto lock = drv.LockMigrations(db);
  if (!lock) return lock.error();
  TARNIX_RETURN_IF_ERROR(drv.CreateMigrationsTable(db));
  return lock;
}

// Refuses, in strict mode, a first pending migration whose version is not
// above every applied one; versions compare as texts.
base::Status checkStrictOrder(const std::vector<Migration>& migrations) {
  std::string highestAppliedMigrationVersion;
  const Migration* firstPending = nullptr;
  for (const Migration& m : migrations) {
    if (m.Applied) {
      highestAppliedMigrationVersion = std::max(highestAppliedMigrationVersion, m.Version);
    } else if (!firstPending) {
      firstPending = &m;
    }
  }
  if (firstPending && firstPending->Version <= highestAppliedMigrationVersion) {
    return base::Errorf(
        "migration `%s` is out of order with already applied migrations, the version number "
        "has to be higher than the applied migration `%s` in --strict mode",
        firstPending->Version, highestAppliedMigrationVersion);
  }
  return {};
}

// What ran of a block sent statement by statement.
struct StatementRun {
  std::vector<StatementSpan> ran;       // the statements that succeeded, in order
  std::optional<StatementSpan> failed;  // the one that failed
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

// Runs the statements of `block` one at a time, each taking effect on its
// own, and records in `run` how far it got. The result is the last
// statement's; a failure is the driver's QueryError for the block.
base::Result<dbutil::ExecResult> execStatements(Driver& drv, dbutil::Transaction& db,
                                                std::string_view block, StatementRun& run) {
  dbutil::ExecResult last;
  for (const StatementSpan& span : drv.SplitStatements(block)) {
    if (span.Empty()) continue;
    const std::string_view text = block.substr(span.begin, span.end - span.begin);
    auto result = db.Exec(text);
    if (!result) {
      run.failed = span;
      return inBlock(drv.QueryError(text, result.error()), block, span.begin);
    }
    last = *result;
    run.ran.push_back(span);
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

std::string elapsedSince(Clock::time_point start) {
  return base::FormatDuration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
}

}  // namespace

std::ostream* StandardOutput() { return &std::cout; }

std::optional<std::string> MigrationFileVersion(std::string_view fileName) {
  std::string version;
  if (!re2::RE2::PartialMatch(re2::StringPiece(fileName.data(), fileName.size()),
                              migrationFileRegexp(), &version)) {
    return std::nullopt;
  }
  return version;
}

DB New(base::Url databaseURL) {
  DB db;
  db.DatabaseURL = std::move(databaseURL);
  return db;
}

base::Result<std::unique_ptr<Driver>> DB::Driver() {
  if (!DatabaseURL || DatabaseURL->scheme.empty()) return ErrInvalidURL;
  const std::string& name = DriverName.empty() ? DatabaseURL->scheme : DriverName;
  const DriverFunc* construct = LookupDriver(name);
  if (!construct) return base::Errorf("%w: %s", ErrUnsupportedDriver, name);
  std::unique_ptr<tarnix::Driver> drv =
      (*construct)(DriverConfig{*DatabaseURL, Log, MigrationsTableName, LockTimeout});
  if (WaitBefore) TARNIX_RETURN_IF_ERROR(wait(*drv));
  return drv;
}

base::Status DB::wait(tarnix::Driver& drv) {
  base::Status ping = drv.Ping();
  if (ping) return {};
  *Log << "Waiting for database" << std::flush;
  // Only the sleeps count towards the timeout, not the time spent pinging.
  for (std::chrono::nanoseconds waited{0}; waited < WaitTimeout; waited += WaitInterval) {
    *Log << "." << std::flush;
    std::this_thread::sleep_for(WaitInterval);
    ping = drv.Ping();
    if (ping) {
      *Log << "\n" << std::flush;
      return {};
    }
  }
  *Log << "\n" << std::flush;
  return base::Errorf("%w: %s", ErrCantConnect, ping.error());
}

base::Result<std::vector<base::DirEntry>> DB::readMigrationsDir(const std::string& dir) const {
  std::string cleaned = base::CleanPath(dir);
  if (FS) return FS->ReadDir(cleaned);
  return base::OsFS().ReadDir(cleaned);
}

base::Status DB::WaitForDatabase(std::chrono::nanoseconds timeout,
                                 const std::function<void(const base::Error&)>& onWaiting) {
  auto drv = Driver();
  if (!drv) return drv.error();
  base::Status ping = (*drv)->Ping();
  if (ping || !base::Is(ping.error(), ErrDatabaseUnreachable)) return {};
  if (onWaiting) onWaiting(ping.error());
  // Only the sleeps count towards the timeout, not the time spent pinging.
  for (std::chrono::nanoseconds waited{0}; waited < timeout; waited += WaitInterval) {
    std::this_thread::sleep_for(std::min(WaitInterval, timeout - waited));
    ping = (*drv)->Ping();
    if (ping || !base::Is(ping.error(), ErrDatabaseUnreachable)) return {};
  }
  return base::Errorf("%w: %s", ErrCantConnect, ping.error());
}

base::Result<std::vector<Migration>> DB::FindMigrations() {
  auto drv = Driver();
  if (!drv) return drv.error();
  auto db = (*drv)->Open();  // closed as it goes out of scope
  if (!db) return db.error();
  return findMigrations(**drv, **db);
}

base::Result<Discovery> DB::Discover() {
  auto drv = Driver();
  if (!drv) return drv.error();
  auto db = (*drv)->Open();  // closed as it goes out of scope
  if (!db) return db.error();
  return discover(**drv, **db, /*allowMissing=*/true);
}

base::Result<std::vector<Migration>> DB::findMigrations(tarnix::Driver& drv, sqldb::Handle& db) {
  auto found = discover(drv, db, /*allowMissing=*/false);
  if (!found) return found.error();
  return std::move(found->Migrations);
}

base::Result<Discovery> DB::discover(tarnix::Driver& drv, sqldb::Handle& db, bool allowMissing) {
  Discovery found;
  auto tableExists = drv.MigrationsTableExists(db);
  if (!tableExists) {
    if (!allowMissing || !base::Is(tableExists.error(), ErrDatabaseNotFound)) {
      return tableExists.error();
    }
    found.Missing = tableExists.error();
  }
  std::set<std::string> appliedMigrations;
  if (tableExists && *tableExists) {
    auto selected = drv.SelectMigrations(db, -1);
    if (!selected) return selected.error();
    appliedMigrations = std::move(*selected);
  }

  std::vector<Migration>& migrations = found.Migrations;
  for (const std::string& dir : MigrationsDir) {
    auto entries = readMigrationsDir(dir);
    // Why the folder could not be listed matters less than which folder it
    // was, as the user configured it.
    if (!entries) return base::Errorf("%w `%s`", ErrMigrationDirNotFound, dir);
    for (const base::DirEntry& entry : *entries) {
      if (entry.isDir) continue;
      std::optional<std::string> matched = MigrationFileVersion(entry.name);
      if (!matched) continue;
      const std::string& version = *matched;
      Migration m;
      m.Applied = appliedMigrations.contains(version);
      m.FileName = entry.name;
      m.FilePath = base::JoinPath(dir, entry.name);
      m.FS = FS;
      m.Version = std::move(version);
      migrations.push_back(std::move(m));
    }
  }
  std::stable_sort(migrations.begin(), migrations.end(),
                   [](const Migration& a, const Migration& b) { return a.FileName < b.FileName; });
  std::set<std::string> known;
  for (const Migration& m : migrations) known.insert(m.Version);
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
  auto contents = readFile();
  if (!contents) return contents.error();
  auto parsed = parseMigrationContents(*contents);
  // The other parse errors are unwrapped, as callers compare their texts;
  // this one points into the file, so it names the file too.
  if (!parsed && base::Is(parsed.error(), ErrParseNulByte)) {
    return base::Errorf("%s: %w", FilePath, parsed.error());
  }
  return parsed;
}

base::Result<std::unique_ptr<sqldb::Handle>> DB::openDatabaseForMigration(tarnix::Driver& drv) {
  auto db = drv.Open();
  if (!db) return db.error();
  if (auto created = drv.CreateMigrationsTable(**db); !created) return created.error();
  return db;
}

void DB::printVerbose(const dbutil::ExecResult& result) {
  if (result.lastInsertId) *Log << "Last insert ID: " << *result.lastInsertId << "\n";
  if (result.rowsAffected) *Log << "Rows affected: " << *result.rowsAffected << "\n";
  *Log << std::flush;
}

void DB::autoDumpSchema(tarnix::Driver& drv, sqldb::Handle& db) {
  base::Status dumped = dumpSchema(drv, db);
  if (!dumped && OnDumpError && !base::Is(dumped.error(), ErrDumpUnavailable)) {
    OnDumpError(dumped.error());
  }
}

base::Status DB::CreateAndMigrate() {
  auto drv = Driver();
  if (!drv) return drv.error();
  // A failed existence check is not fatal here: Migrate reports the
  // underlying connection problem in its own words.
  auto exists = (*drv)->DatabaseExists();
  if (exists && !*exists) {
    base::Status created = (*drv)->CreateDatabase();
    // A run started at the same moment may have created it since we looked;
    // then it exists, which is all this step is for.
    if (!created) {
      auto existsNow = (*drv)->DatabaseExists();
      if (!existsNow || !*existsNow) return created.error();
    }
  }
  return Migrate();
}

base::Status DB::Migrate() {
  auto drv = Driver();
  if (!drv) return drv.error();
  auto listed = FindMigrations();
  if (!listed) return listed.error();
  if (listed->empty()) return ErrNoMigrationFiles;
  if (Strict) TARNIX_RETURN_IF_ERROR(checkStrictOrder(*listed));

  auto opened = (*drv)->Open();
  if (!opened) return opened.error();
  std::unique_ptr<sqldb::Handle> handle = std::move(*opened);
  sqldb::Handle& db = *handle;
  // Declared after the handle, so the lock is released before the handle
  // that holds it is closed.
  auto lock = lockAndEnsureMigrationsTable(**drv, db);
  if (!lock) return lock.error();

  // Another run may have applied migrations before the lock was ours: decide
  // what is pending only now. Everything under the lock runs on the handle
  // that holds it, so a run needs no second connection to the database but
  // the dump's own (a small session pool would otherwise run dry).
  listed = findMigrations(**drv, db);
  if (!listed) return listed.error();
  if (listed->empty()) return ErrNoMigrationFiles;
  if (Strict) TARNIX_RETURN_IF_ERROR(checkStrictOrder(*listed));

  TARNIX_RETURN_IF_ERROR(applyPending(**drv, db, lock->get(), *listed));
  if (AutoDumpSchema) autoDumpSchema(**drv, db);
  return {};
}

base::Status DB::applyPending(tarnix::Driver& drv, sqldb::Handle& db, MigrationLock* lock,
                              const std::vector<Migration>& migrations) {
  for (const Migration& m : migrations) {
    if (!m.Applied) TARNIX_RETURN_IF_ERROR(runMigration(drv, db, lock, m, /*up=*/true));
  }
  return {};
}

base::Status DB::runMigration(tarnix::Driver& drv, sqldb::Handle& db, MigrationLock* lock,
                              const Migration& m, bool up) {
  if (lock) TARNIX_RETURN_IF_ERROR(lock->Check());
  *Log << (up ? "Applying: " : "Rolling back: ") << m.FileName << "\n" << std::flush;
  const Clock::time_point start = Clock::now();
  auto sections = m.Parse();
  if (!sections) return sections.error();

  for (size_t i = 0; i < sections->size(); ++i) {
    const ParsedMigration& section = (*sections)[i];
    const std::string& block = up ? section.Up : section.Down;
    const ParsedMigrationOptions& options = up ? *section.UpOptions : *section.DownOptions;
    // Applying records the version once, with the last section, so a file of
    // several sections counts as applied only when all of them are. Rolling
    // back removes it with every section: removing it again is harmless, and
    // a file whose later section fails is no longer recorded as applied.
    const bool record = !up || i + 1 == sections->size();
    // Inside a transaction the block goes as one text; outside one it goes
    // statement by statement, since the server runs a text of several
    // statements as one implicit transaction.
    const bool inTransaction = options.Transaction();
    StatementRun statements;
    BlockRunner run = [&](dbutil::Transaction& tx) -> base::Status {
      base::Result<dbutil::ExecResult> result;
      if (inTransaction) {
        result = tx.Exec(block);
        if (!result) return drv.QueryError(block, result.error());
      } else {
        result = execStatements(drv, tx, block, statements);
        if (!result) return result.error();
      }
      if (Verbose) printVerbose(*result);
      if (!record) return {};
      return up ? drv.InsertMigration(tx, m.Version) : drv.DeleteMigration(tx, m.Version);
    };
    base::Status done = inTransaction ? doTransaction(db, run) : run(db);
    *Log << (up ? "Applied: " : "Rolled back: ") << m.FileName << " in " << elapsedSince(start)
         << "\n"
         << std::flush;
    if (!done) {
      return failedBlock(done.error(), m, block, up ? section.UpLine : section.DownLine, up,
                         inTransaction, statements.ran, statements.failed);
    }
    if (!up && AutoDumpSchema) autoDumpSchema(drv, db);
  }
  if (OnMigrated) OnMigrated(m, up);
  return {};
}

base::Error DB::failedBlock(base::Error err, const Migration& m, std::string_view block,
                            int blockLine, bool up, bool inTransaction,
                            const std::vector<StatementSpan>& ran,
                            const std::optional<StatementSpan>& failed) const {
  FailedBlock f;
  f.path = SourceDir.empty() ? m.FilePath : base::JoinPath(SourceDir, m.FileName);
  f.version = m.Version;
  f.up = up;
  f.inTransaction = inTransaction;
  f.blockLine = blockLine;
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
  auto drv = Driver();
  if (!drv) return drv.error();
  auto opened = (*drv)->Open();
  if (!opened) return opened.error();
  std::unique_ptr<sqldb::Handle> handle = std::move(*opened);
  sqldb::Handle& db = *handle;
  // Declared after the handle, so the lock is released before the handle
  // that holds it is closed.
  auto lock = lockAndEnsureMigrationsTable(**drv, db);
  if (!lock) return lock.error();

  auto listed = findMigrations(**drv, db);
  if (!listed) return listed.error();
  auto latest =
      std::find_if(listed->rbegin(), listed->rend(), [](const Migration& m) { return m.Applied; });
  if (latest == listed->rend()) return ErrNoRollback;
  return runMigration(**drv, db, lock->get(), *latest, /*up=*/false);
}

base::Status DB::DumpSchema() {
  auto drv = Driver();
  if (!drv) return drv.error();
  auto db = openDatabaseForMigration(**drv);  // closed as it goes out of scope
  if (!db) return db.error();
  return dumpSchema(**drv, **db);
}

base::Status DB::dumpSchema(tarnix::Driver& drv, sqldb::Handle& db) {
  auto schema = drv.DumpSchema(db, Args);
  if (!schema) return schema.error();
  *Log << "Writing: " << SchemaFile << "\n" << std::flush;
  TARNIX_RETURN_IF_ERROR(ensureDir(base::DirName(SchemaFile)));
  // Readers of the schema file see the old dump or the new one, never a
  // half-written file.
  return base::WriteFileAtomic(SchemaFile, *schema);
}

base::Status ensureDir(const std::string& dir) {
  if (auto made = base::MkdirAll(dir, 0755); !made) {
    return base::Errorf("%w `%s`", ErrCreateDirectory, dir);
  }
  return {};
}

}  // namespace tarnix
