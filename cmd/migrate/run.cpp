#include "cmd/migrate/run.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/migrate/report.h"
#include "cmd/migrate/schema_dump.h"
#include "cmd/migrate/stale_set.h"
#include "db/migrations.h"
#include "pkg/base/duration.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/base/url.h"
#include "pkg/driver/postgres/postgres.h"
#include "pkg/driver/sqlite/sqlite.h"
#include "pkg/tarnix/db.h"
#include "pkg/tarnix/driver.h"
#include "pkg/tarnix/errors.h"
#include "pkg/tarnix/plan.h"

namespace tarnix::cli {
namespace {

// The database URL of the run. A named env file never falls back to the
// default database: a misspelt key or an "export " in front of it would
// otherwise migrate a local SQLite file while the real database is never
// touched.
base::Result<std::string> resolveDatabaseURL(const EnvConfig& config, const std::string& envFile) {
  std::string url = config.DatabaseURL;
  if (url.empty()) {
    const char* env = std::getenv("DATABASE_URL");
    if (env != nullptr) url = env;
  }
  if (url.empty() && !envFile.empty()) {
    return base::Errorf(
        "%w: %s has no DATABASE_URL and the environment has none; to use the default database, "
        "write DATABASE_URL=%s in it",
        ErrNoDatabaseURL(), envFile, kDefaultDatabaseURL);
  }
  if (url.empty()) {
    logLine("DATABASE_URL not set, using default");
    url = std::string(kDefaultDatabaseURL);
  }
  return std::string(TrimQuotes(url));
}

// Whether `text` is a URL that fails to parse only because its password
// holds characters that a URL reserves (such as @ : / ? # [ ] or a % that
// starts no escape): with the password percent-encoded it parses. Nothing
// of the password is returned.
bool passwordNeedsEncoding(std::string_view text) {
  const size_t slashes = text.find("://");
  if (slashes == std::string_view::npos) return false;
  const size_t start = slashes + 3;
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return false;
  const size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return false;
  std::string encoded(text.substr(0, colon + 1));
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text.substr(colon + 1, at - colon - 1)) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      encoded += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  encoded.append(text.substr(at));
  return base::ParseUrl(encoded).has_value();
}

// An on/off setting of the environment: `fallback` when `name` is unset or
// empty; any other word than on and off fails, naming the setting.
base::Result<bool> switchFromEnv(const char* name, bool fallback) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0') return fallback;
  const std::string_view value = env;
  if (value == "on") return true;
  if (value == "off") return false;
  return base::Errorf("invalid %s: want on or off, not \"%s\"", name, value);
}

}  // namespace

// `text` on one line: every line break, with the white space around it,
// becomes "; ". A tool's complaint often spans lines (pg_dump writes an
// "error:" and a "detail:" line), and a log entry must stay one line.
std::string oneLine(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\n' && text[i] != '\r') {
      out += text[i++];
      continue;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    while (i < text.size() && base::IsAsciiSpace(text[i])) ++i;
    if (i < text.size() && !out.empty()) out += "; ";
  }
  return out;
}

namespace {

// Waits up to `timeout` (zero: not at all) for the database to accept
// connections, saying when the wait begins and when it gives up.
base::Status waitForDatabase(DB& db, std::chrono::nanoseconds timeout) {
  if (timeout.count() == 0) return {};
  const std::string shown = base::FormatDuration(timeout);
  base::Status waited = db.WaitForDatabase(timeout, [&shown](const base::Error& err) {
    logLine(base::Sprintf("Waiting up to %s for the database to accept connections: %s", shown,
                          oneLine(err.Message())));
  });
  if (!waited) logLine(base::Sprintf("Gave up waiting for the database after %s", shown));
  return waited;
}

std::vector<std::string> versionsOf(const std::vector<const Migration*>& migrations) {
  std::vector<std::string> out;
  for (const Migration* m : migrations) out.push_back(m->Version);
  return out;
}

// The warning about applied migrations whose embedded text is no longer the
// text they were applied with: the database holds what the old text did.
void warnChanged(const Review& review) {
  const std::vector<std::string> changed = versionsOf(review.Changed());
  if (changed.empty()) return;
  const bool one = changed.size() == 1;
  logLine(base::Sprintf(
      "Warning: %d applied %s from the %s applied with: %s; an edit to an applied migration "
      "never runs, write a new migration instead",
      static_cast<int>(changed.size()), one ? "migration differs" : "migrations differ",
      one ? "text it was" : "texts they were", NameList(changed)));
}

// The warning about pending migrations older than the latest applied one;
// `strict`: TARNIX_STRICT=on, under which an apply refuses them.
void warnOutOfOrder(const Review& review, bool strict) {
  const std::vector<std::string> late = versionsOf(review.OutOfOrder());
  if (late.empty()) return;
  const std::string& latest = review.latestApplied;
  const bool one = late.size() == 1;
  const std::string consequence =
      strict ? base::Sprintf("TARNIX_STRICT=on refuses to apply %s", one ? "it" : "them")
             : base::Sprintf("%s applied out of order (TARNIX_STRICT=on refuses that)",
                             one ? "it is" : "they are");
  logLine(base::Sprintf("Warning: %d pending %s older than the latest applied one (%s): %s; %s",
                        static_cast<int>(late.size()), one ? "migration is" : "migrations are",
                        latest, NameList(late), consequence));
}

// The warning about versions the bookkeeping table records but no embedded
// migration has: the database is ahead of this build.
void warnUnknownVersions(const std::vector<std::string>& versions) {
  if (versions.empty()) return;
  const std::string list = NameList(versions);
  logLine(base::Sprintf(
      "Warning: the database records %d applied %s that this build does not know: %s; a newer "
      "build may have applied %s",
      static_cast<int>(versions.size()), versions.size() == 1 ? "version" : "versions", list,
      versions.size() == 1 ? "it" : "them"));
}

}  // namespace

void logLine(std::string_view message) {
  std::cout.flush();
  base::LogLine(message);
}

base::Result<std::optional<std::chrono::nanoseconds>> DurationSetting(const char* name) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0') return std::nullopt;
  base::Result<std::chrono::nanoseconds> d = base::ParseDuration(env);
  const char* reason = !d               ? "not a duration"
                       : d->count() < 0 ? "a duration cannot be negative"
                                        : "";
  if (*reason != '\0') {
    return base::Errorf("invalid %s \"%s\": %s; write a number with a unit, such as 30s or 10m",
                        name, env, reason);
  }
  return *d;
}

void RegisterDialects() {
  postgres::Register();
  sqlite::Register();
  AttachMigrations("postgres", {db::MigrationsPG, "db/pg/migrations"});
  // Every other URL, whatever its driver, runs the SQLite set.
  AttachMigrations("sqlite", {db::MigrationsSqlite, "db/sqlite/migrations"}, /*fallback=*/true);
}

base::Result<const Dialect*> SetDialectOf(const base::Url& u) {
  const Dialect* dialect = MigrationDialect(u.scheme);
  if (dialect == nullptr) return base::NewError("internal error: no migration set is built in");
  return dialect;
}

base::Result<std::shared_ptr<const base::ReadOnlyFS>> getMigrationsFS(std::string_view dbURL) {
  base::Result<base::Url> u = base::ParseUrl(dbURL);
  if (!u) return base::Errorf("invalid database URL: %w", u.error());
  base::Result<const Dialect*> dialect = SetDialectOf(*u);
  if (!dialect) return dialect.error();
  return (*dialect)->migrations.files();
}

Mode modeOf(bool statusFlag, bool downFlag, bool downAllFlag) {
  if (statusFlag) return Mode::kStatus;
  if (downAllFlag) return Mode::kDownAll;
  return downFlag ? Mode::kDown : Mode::kApply;
}

std::string describe(const Outcome& outcome) {
  if (!outcome.version.empty()) {
    const char* done = outcome.mode == Mode::kMarkApplied   ? "marked applied"
                       : outcome.mode == Mode::kMarkPending ? "marked pending"
                       : outcome.mode == Mode::kAccept      ? "accepted"
                                                            : "redone";
    return (outcome.dryRun ? "would be " : "") + std::string(done) + " " + outcome.version;
  }
  if (outcome.dryRun) {
    return base::Sprintf("would %s %d", outcome.mode == Mode::kApply ? "apply" : "roll back",
                         outcome.changed);
  }
  if (outcome.mode == Mode::kStatus && outcome.changedSinceApplied > 0) {
    Outcome rest = outcome;
    rest.changedSinceApplied = 0;
    return describe(rest) + base::Sprintf(", %d changed since applied", outcome.changedSinceApplied);
  }
  switch (outcome.mode) {
    case Mode::kApply:
      return outcome.changed == 0 ? "up to date" : base::Sprintf("applied %d", outcome.changed);
    case Mode::kDown:
    case Mode::kDownAll:
      return base::Sprintf("rolled back %d", outcome.changed);
    case Mode::kStatus:
      return outcome.pending == 0 ? "up to date" : base::Sprintf("%d pending", outcome.pending);
    case Mode::kAwait:
      if (outcome.changedSinceApplied > 0) {
        return base::Sprintf("%d changed since applied", outcome.changedSinceApplied);
      }
      return outcome.pending == 0 ? "up to date"
                                  : base::Sprintf("timed out, %d pending", outcome.pending);
    default:
      return "";
  }
}

base::Status runMigrate(const EnvConfig& config, bool downFlag, bool downAllFlag,
                        std::ostream& out) {
  base::Result<Outcome> outcome =
      runDatabase(config, RunRequest{.mode = modeOf(false, downFlag, downAllFlag)}, out);
  if (!outcome) return outcome.error();
  return {};
}

namespace {

// One database's run as its mode functions see it: the engine object, what
// it found, and what the run reports.
struct Run {
  const EnvConfig& config;
  const RunRequest& request;
  const base::Url& url;         // the database URL, parsed once for the run
  const std::string& shownURL;  // dbURL with its passwords masked
  const std::string& dialect;   // the name of the set's dialect: "postgres", "sqlite"
  DB& db;
  const Discovery& found;
  const Review& review;
  std::ostream& out;
  Outcome& outcome;
  // How the migration folder on disk differs from the built-in set; empty
  // outside a source tree.
  const SetDifference& stale;
};

void printListing(const Run& run) {
  for (const Migration& m : run.found.Migrations) {
    run.out << base::EscapeControlBytes(m.Version) << " " << base::EscapeControlBytes(m.FilePath) << "\n";
  }
}

// -status: the state of each migration, then the files on disk that the
// binary does not have as built; changes nothing.
base::Status statusMode(Run& run) {
  StatusReport report{run.shownURL, run.dialect, run.found.Exists, run.review,
                      run.found.UnknownVersions, run.stale.notBuiltIn};
  if (run.request.format == Format::kJson) {
    run.out << StatusJson(report);
  } else {
    run.out << StatusText(report);
    if (!run.stale.empty()) {
      for (const std::string& f : run.stale.notBuiltIn) run.out << "not built in  " << base::EscapeControlBytes(f) << "\n";
      for (const std::string& f : run.stale.changed) run.out << "changed on disk  " << base::EscapeControlBytes(f) << "\n";
      for (const std::string& f : run.stale.notOnDisk) run.out << "not on disk  " << base::EscapeControlBytes(f) << "\n";
      run.out << "The binary is stale against " << base::EscapeControlBytes(run.stale.folder)
              << ": rebuild it to apply the files there\n";
    }
  }
  run.outcome.pending = static_cast<int>(run.review.pending.size());
  run.outcome.changedSinceApplied = static_cast<int>(run.review.Changed().size());
  return {};
}

// -dry-run: what the command would run, with the SQL of each block, from
// what discovery found; nothing is opened beyond that, so nothing changes.
// The mark a mode makes: kMarkApplied, kMarkPending or kAccept.
HistoryDirection markDirection(Mode mode) {
  return mode == Mode::kMarkApplied   ? HistoryDirection::kMarkApplied
         : mode == Mode::kMarkPending ? HistoryDirection::kMarkPending
                                      : HistoryDirection::kAccept;
}

// The report of a mark or a redo of `version`, a migration of the run's list.
ActionReport actionReport(const Run& run, const std::string& version) {
  ActionReport report{run.shownURL, run.dialect, "redo", nullptr, "", run.request.dryRun};
  if (run.request.IsMark()) {
    report.action = std::string(HistoryDirectionName(markDirection(run.request.mode)));
    report.reason = run.request.reason;
  }
  for (const Migration& m : run.found.Migrations) {
    if (m.Version == version) report.migration = &m;
  }
  return report;
}

// -dry-run with a mark: what it would change, checked as the mark checks it.
base::Status markDryRunMode(Run& run) {
  auto planned =
      PlanMark(run.found.Migrations, run.request.markVersion, markDirection(run.request.mode));
  if (!planned) return planned.error();
  const ActionReport report = actionReport(run, (*planned)->Version);
  run.out << (run.request.Json() ? ActionJson(report) : MarkDryRunText(report));
  run.outcome.version = (*planned)->Version;
  return {};
}

// -dry-run: what the command would run, with the SQL of each block, from
// what discovery found; nothing is opened beyond that, so nothing changes.
base::Status dryRunMode(Run& run) {
  const Mode mode = run.request.mode;
  if (run.request.IsMark()) return markDryRunMode(run);
  std::vector<std::pair<const Migration*, bool>> plan;  // with up
  if (mode == Mode::kApply) {
    std::vector<const Migration*> pending = PlanApply(run.found.Migrations, run.request.target);
    // The run it stands for would refuse a late older migration.
    if (run.db.Strict) {
      TARNIX_RETURN_IF_ERROR(
          CheckStrictOrder(run.found.Migrations, run.found.UnknownVersions, pending));
    }
    for (const Migration* m : pending) plan.emplace_back(m, true);
  } else if (mode == Mode::kRedo) {
    // As the redo itself, it fails when nothing is applied.
    auto latest = PlanRollback(run.found.Migrations, RollbackScope{});
    if (!latest) return latest.error();
    plan = {{latest->front(), false}, {latest->front(), true}};
    run.outcome.version = latest->front()->Version;
  } else {
    RollbackScope scope;
    if (mode == Mode::kDownAll || run.request.target) {
      scope.kind = mode == Mode::kDownAll ? RollbackScope::kAll : RollbackScope::kTo;
      scope.target = run.request.target.value_or("");
    }
    // With nothing applied, a rollback of one would fail; the plan is then
    // simply empty. A target that is not applied fails as the run would.
    auto planned = PlanRollback(run.found.Migrations, scope);
    if (!planned && !base::Is(planned.error(), ErrNoRollback)) return planned.error();
    if (planned) {
      for (const Migration* m : *planned) plan.emplace_back(m, false);
    }
  }
  DryRunReport report{run.shownURL, run.dialect, run.found.Exists, mode == Mode::kApply,
                      mode == Mode::kRedo, {}};
  for (const auto& [m, up] : plan) {
    auto sections = m->Parse();
    if (!sections) return sections.error();
    PlannedStep step{m, up, {}};
    for (const ParsedMigration& section : *sections) {
      step.blocks.push_back(up ? section.Up : section.Down);
    }
    report.steps.push_back(std::move(step));
  }
  run.out << (run.request.format == Format::kJson ? DryRunJson(report) : DryRunText(report));
  if (mode != Mode::kRedo) run.outcome.changed = static_cast<int>(plan.size());
  return {};
}

// Compares the migration folder of a source tree with the built-in set and
// warns once when they differ. A folder that cannot be read only warns: the
// comparison is advice, never a reason to stop a run.
SetDifference compareWithDisk(const EnvConfig& config, const Dialect& dialect,
                              const base::ReadOnlyFS& set) {
  const std::string folder = MigrationFolderOf(config, dialect.migrations.sourceFolder);
  base::Result<std::optional<SetDifference>> diff = CompareWithFolder(set, folder);
  if (!diff) {
    logLine(base::Sprintf("Warning: could not compare the built-in migrations with %s: %s", base::EscapeControlBytes(folder),
                          oneLine(diff.error().Message())));
    return {};
  }
  if (!*diff || (*diff)->empty()) return {};
  logLine(StaleWarning(**diff));
  return **diff;
}

// -da: roll back every applied migration, newest first, in one engine
// operation (one lock, one schema file).
base::Status rollbackAllMode(Run& run) {
  printListing(run);
  run.out << "\nRolling back all migrations...\n";
  TARNIX_RETURN_IF_ERROR(run.db.RollbackAll());
  run.out << "No more migrations to rollback.\n";
  run.out << "All migrations rolled back successfully!\n";
  return {};
}

// -down: roll back the latest applied migration, or with -to every one
// after the target.
base::Status rollbackOneMode(Run& run) {
  printListing(run);
  if (run.request.target) {
    run.out << "\nRolling back to " << *run.request.target << "...\n";
    TARNIX_RETURN_IF_ERROR(run.db.RollbackTo(*run.request.target));
  } else {
    run.out << "\nRolling back last migration...\n";
    TARNIX_RETURN_IF_ERROR(run.db.Rollback());
  }
  run.out << "Rollback completed successfully!\n";
  return {};
}

// No mode flag: create the database when missing, apply what is pending,
// then write the env file's schema file.
// The env file's schema file, after a run that leaves migrations applied;
// its progress lines are left out of a run that prints JSON.
base::Status writeEnvSchemaFile(Run& run) {
  if (run.config.SchemaFile.empty()) return {};
  const bool json = run.request.Json();
  if (!json) {
    run.out << "\nDumping schema to " << base::EscapeControlBytes(run.config.SchemaFile) << "...\n";
  }
  if (auto s = dumpSchema(run.url, run.config.SchemaFile); !s) {
    return base::Errorf("failed to dump schema: %w", s.error());
  }
  if (!json) run.out << "Schema dumped successfully!\n";
  return {};
}

base::Status applyMode(Run& run) {
  printListing(run);
  run.out << "\nApplying...\n";
  run.db.Target = run.request.target;
  TARNIX_RETURN_IF_ERROR(run.db.CreateAndMigrate());
  run.out << "Migrations applied successfully!\n";
  return writeEnvSchemaFile(run);
}

// -redo: roll back the latest applied migration and apply it again, in one
// engine operation (one lock, one schema file), then the env file's schema
// file as after an apply.
base::Status redoMode(Run& run) {
  const bool json = run.request.Json();
  if (!json) {
    printListing(run);
    run.out << "\nRedoing the latest migration...\n";
  }
  // The engine decides under the lock which migration is the latest.
  std::string redone;
  const auto counted = run.db.OnMigrated;
  run.db.OnMigrated = [&](const Migration& m, bool up) {
    if (counted) counted(m, up);
    if (up) redone = m.Version;
  };
  base::Status done = run.db.Redo();
  run.db.OnMigrated = counted;
  TARNIX_RETURN_IF_ERROR(done);
  run.outcome.version = redone;
  TARNIX_RETURN_IF_ERROR(writeEnvSchemaFile(run));
  if (json) {
    run.out << ActionJson(actionReport(run, redone));
  } else {
    run.out << "Redo completed successfully!\n";
  }
  return {};
}

// -mark-applied, -mark-pending, -accept: change the record of one version,
// with its reason in the history; no SQL of the migration runs.
base::Status markMode(Run& run) {
  const HistoryDirection direction = markDirection(run.request.mode);
  const bool json = run.request.Json();
  if (!json) {
    printListing(run);
    run.out << "\n"
            << (direction == HistoryDirection::kMarkApplied   ? "Marking "
                : direction == HistoryDirection::kMarkPending ? "Marking "
                                                              : "Accepting the built-in text of ")
            << run.request.markVersion
            << (direction == HistoryDirection::kMarkApplied   ? " applied"
                : direction == HistoryDirection::kMarkPending ? " pending"
                                                              : "")
            << "...\n";
  }
  TARNIX_RETURN_IF_ERROR(run.db.Mark(run.request.markVersion, direction, run.request.reason));
  run.outcome.version = run.request.markVersion;
  if (json) {
    run.out << ActionJson(actionReport(run, run.request.markVersion));
  } else {
    run.out << "Recorded in the history, with the reason.\n";
  }
  return {};
}

// -await: polls, with the lock's back-off and without taking the lock,
// until every migration of the set is recorded as applied (versions the
// set lacks are fine), an applied one's text has changed (drift: at once),
// or `request.awaitFor` has passed. A database that cannot be reached, or
// does not exist yet, is polled again; when the time runs out on such an
// error, that error is the run's.
base::Status awaitMode(DB& db, const RunRequest& request, std::ostream& out, Outcome& outcome) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + request.awaitFor;
  const std::string limit = base::FormatDuration(request.awaitFor);
  Backoff backoff;
  bool announced = false;
  while (true) {
    base::Result<Discovery> found = db.Discover();
    // A waiting run holds no connection between its polls.
    db.Close();
    std::vector<std::string> pending;
    if (found) {
      const Review review = ReviewMigrations(found->Migrations,
                                             MigrationChecksums(found->Migrations),
                                             found->History, found->UnknownVersions);
      if (!review.Changed().empty()) {
        warnChanged(review);
        outcome.changedSinceApplied = static_cast<int>(review.Changed().size());
        out << "Stopped waiting: " << NameList(versionsOf(review.Changed()))
            << " changed since applied\n";
        return {};
      }
      pending = versionsOf([&] {
        std::vector<const Migration*> out;
        for (const PendingMigration& p : review.pending) out.push_back(p.migration);
        return out;
      }());
      outcome.pending = static_cast<int>(pending.size());
      if (pending.empty()) {
        out << "All " << found->Migrations.size() << " migrations are applied\n";
        return {};
      }
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      if (!found) {
        return base::Errorf("gave up waiting for the migrations after %s (-await): %w", limit,
                            found.error());
      }
      out << "Gave up after " << limit << ": " << pending.size() << " still pending: "
          << NameList(pending) << "\n";
      return {};
    }
    if (!announced) {
      if (found) {
        out << "Waiting up to " << limit << " for " << pending.size() << " pending: "
            << NameList(pending) << "\n";
      } else {
        out << "Waiting up to " << limit
            << " for the database: " << oneLine(found.error().Message()) << "\n";
      }
      out.flush();
      announced = true;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(backoff.Next(), deadline - now));
  }
}

}  // namespace

const base::Error& ErrNoDatabaseURL() {
  static const base::Error err = base::NewError("no database named");
  return err;
}

RunRequest RunRequestOf(const Flags& flags) {
  RunRequest request{.mode = ModeOf(flags)};
  if (!flags.toVersion.empty()) request.target = flags.toVersion;
  request.dryRun = flags.dryRunFlag;
  request.format = flags.format == "json" ? Format::kJson : Format::kText;
  request.markVersion = !flags.markApplied.empty()   ? flags.markApplied
                        : !flags.markPending.empty() ? flags.markPending
                                                     : flags.acceptVersion;
  request.reason = std::string(base::TrimAsciiSpace(flags.reason));
  if (!flags.awaitFor.empty()) {
    base::Result<std::chrono::nanoseconds> d = base::ParseDuration(flags.awaitFor);
    if (d) request.awaitFor = *d;
  }
  return request;
}

bool IsBuiltInVersion(std::string_view version) {
  for (const Dialect* dialect : DialectsWithMigrations()) {
    auto entries = dialect->migrations.files()->ReadDir(".");
    if (!entries) continue;
    for (const base::DirEntry& entry : *entries) {
      if (MigrationFileVersion(entry.name) == version) return true;
    }
  }
  return false;
}

namespace {

// The run of runDatabase; `dbURL` receives the URL once it is resolved, and
// `parsed` the URL once it parses.
base::Result<Outcome> runOne(const EnvConfig& config, const RunRequest& request,
                             std::string& dbURL, std::optional<base::Url>& parsed,
                             std::ostream& out) {
  base::Status (*modeFunction)(Run&) = nullptr;
  switch (request.mode) {
    case Mode::kApply:
      modeFunction = applyMode;
      break;
    case Mode::kDown:
      modeFunction = rollbackOneMode;
      break;
    case Mode::kDownAll:
      modeFunction = rollbackAllMode;
      break;
    case Mode::kStatus:
      modeFunction = statusMode;
      break;
    case Mode::kRedo:
      modeFunction = redoMode;
      break;
    case Mode::kMarkApplied:
    case Mode::kMarkPending:
    case Mode::kAccept:
      modeFunction = markMode;
      break;
    case Mode::kAwait:
      break;  // before any listing: awaitMode
    default:
      return base::NewError("internal error: not a mode of a database run");
  }
  base::Result<std::string> resolved = resolveDatabaseURL(config, request.envFile);
  if (!resolved) return resolved.error();
  dbURL = *resolved;
  if (request.dryRun) modeFunction = dryRunMode;
  const bool json = request.Json();
  base::Result<base::Url> u = base::ParseUrl(dbURL);
  constexpr std::string_view kEncodeHint =
      "the password holds a character that URLs reserve: percent-encode it (for example @ as %40, "
      ": as %3A, / as %2F, ? as %3F, # as %23, % as %25)";
  if (!u && passwordNeedsEncoding(dbURL)) return base::Errorf("%w; %s", u.error(), kEncodeHint);
  if (!u) return u.error();
  parsed = *u;
  // A URL its driver cannot use is refused before anything is printed or
  // contacted.
  TARNIX_RETURN_IF_ERROR(CheckDatabaseUrl(*u));
  // "postgres://app:#secret@host/db" parses, as the host "app" and the
  // fragment "secret@host/db", and "postgres://app:12/34@host/db" as the
  // host "app", the port 12 and the path "/34@host/db" (or with a '?', the
  // query): the user meant a password, and no line may show it.
  const char* cut = u->fragment.find('@') != std::string::npos ? "#"
                    : u->path.find('@') != std::string::npos   ? "/"
                    : base::QueryKeyHoldsAt(u->rawQuery)        ? "?"
                                                                : nullptr;
  if (!u->hasUserInfo && cut != nullptr && passwordNeedsEncoding(dbURL)) {
    return base::Errorf("invalid database URL: its user information ends at a %s; %s", cut,
                        kEncodeHint);
  }

  DB db = New(*u);
  // Both settings are read before anything is printed or touched.
  base::Result<std::optional<std::chrono::nanoseconds>> lockTimeout =
      DurationSetting("TARNIX_LOCK_TIMEOUT");
  if (!lockTimeout) return lockTimeout.error();
  if (*lockTimeout) db.LockTimeout = **lockTimeout;
  base::Result<std::optional<std::chrono::nanoseconds>> waitTimeout =
      DurationSetting("TARNIX_WAIT_TIMEOUT");
  if (!waitTimeout) return waitTimeout.error();
  base::Result<const Dialect*> setDialect = SetDialectOf(*u);
  if (!setDialect) return setDialect.error();
  const std::shared_ptr<const base::ReadOnlyFS> fs = (*setDialect)->migrations.files();
  db.FS = fs;
  db.MigrationsDir = {"."};
  // An error that points into a migration names the file the set was built
  // from, so that an editor can open it there.
  db.SourceDir = (*setDialect)->migrations.sourceFolder;
  // A run that prints JSON prints nothing else on standard output.
  std::ostringstream discarded;
  db.Log = json && request.mode != Mode::kStatus && !request.dryRun ? &discarded : &out;
  // The engine calls this only when its dump tool exists but failed, or the
  // file could not be written; the run itself still succeeds.
  db.OnDumpError = [schemaFile = db.SchemaFile](const base::Error& err) {
    logLine(base::Sprintf("Warning: failed to write schema file %s: %s", base::EscapeControlBytes(schemaFile),
                          oneLine(err.Message())));
  };
  // Without pg_dump there is no schema file to write; the run still
  // succeeds, but whoever relies on the file must learn that it is stale.
  db.OnDumpUnavailable = [schemaFile = db.SchemaFile](const base::Error&) {
    logLine(
        base::Sprintf("Warning: schema file %s not written: pg_dump is not installed (not "
                      "found on PATH); install the PostgreSQL client to keep it up to date",
                      base::EscapeControlBytes(schemaFile)));
  };

  base::Result<bool> history = switchFromEnv("TARNIX_HISTORY", true);
  if (!history) return history.error();
  db.History = *history;
  base::Result<bool> strict = switchFromEnv("TARNIX_STRICT", false);
  if (!strict) return strict.error();
  db.Strict = *strict;
  db.ToolVersion = request.toolVersion;

  Outcome outcome{.mode = request.mode, .dryRun = request.dryRun};
  db.OnMigrated = [&outcome](const Migration&, bool) { ++outcome.changed; };

  const std::string shown = base::MaskUrlText(dbURL);
  const std::string dialect = (*setDialect)->name;
  if (!json) out << "\nDatabase: " << shown << "\n";
  const SetDifference stale = compareWithDisk(config, **setDialect, *fs);
  if (request.mode == Mode::kAwait) {
    TARNIX_RETURN_IF_ERROR(awaitMode(db, request, out, outcome));
    out.flush();
    return outcome;
  }
  TARNIX_RETURN_IF_ERROR(waitForDatabase(db, waitTimeout->value_or(std::chrono::nanoseconds(0))));
  if (request.mode != Mode::kStatus && !request.dryRun) {
    if (!json) out << "Migrations:\n";
    // The lock's login runs beside the listing's.
    db.ExpectLock();
  }
  base::Result<Discovery> found = db.Discover();
  if (!found) return found.error();
  const Review review =
      ReviewMigrations(found->Migrations, MigrationChecksums(found->Migrations), found->History,
                       found->UnknownVersions);
  warnUnknownVersions(found->UnknownVersions);
  // A run that changes nothing reports the table and goes on; one that
  // would write a history row stops under the lock, before any change.
  if (found->ForeignHistory && (request.mode == Mode::kStatus || request.dryRun)) {
    logLine("Warning: " + oneLine(found->ForeignHistory.Message()));
  }
  warnChanged(review);
  warnOutOfOrder(review, db.Strict);
  if (request.target) {
    TARNIX_RETURN_IF_ERROR(
        CheckTarget(found->Migrations, *request.target, request.mode != Mode::kApply));
  }
  // Only an apply can start on a database that does not exist yet: it
  // creates it first; -status and a dry run report it.
  if (found->Missing && request.mode != Mode::kApply && request.mode != Mode::kStatus &&
      !request.dryRun) {
    return found->Missing;
  }
  Run run{config, request, *u, shown, dialect, db, *found, review, out, outcome, stale};
  base::Status done = modeFunction(run);
  out.flush();
  if (!done) return done.error();
  return outcome;
}

}  // namespace

base::Result<Outcome> runDatabase(const EnvConfig& config, const RunRequest& request,
                                  std::ostream& out) {
  std::string dbURL;
  std::optional<base::Url> parsed;
  base::Result<Outcome> outcome = runOne(config, request, dbURL, parsed, out);
  // A program reading the JSON gets one object per database, also for one
  // whose run failed.
  if (!outcome && request.Json()) {
    base::Result<const Dialect*> dialect =
        parsed ? SetDialectOf(*parsed) : base::Result<const Dialect*>(base::NewError("no URL"));
    // A run that found no URL has no dialect either.
    out << ErrorJson(base::MaskUrlText(dbURL), dialect && !dbURL.empty() ? (*dialect)->name : "",
                     outcome.error().Message());
    out.flush();
  }
  return outcome;
}

base::Result<Outcome> runDatabase(const EnvConfig& config, const RunRequest& request) {
  return runDatabase(config, request, std::cout);
}

base::Status runMigrate(const EnvConfig& config, bool downFlag, bool downAllFlag) {
  return runMigrate(config, downFlag, downAllFlag, std::cout);
}

}  // namespace tarnix::cli
