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
#include "cmd/migrate/verify.h"
#include "pkg/base/duration.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"
#include "pkg/base/url.h"
#include "pkg/tarnix/db.h"
#include "pkg/tarnix/driver.h"
#include "pkg/tarnix/errors.h"
#include "pkg/tarnix/plan.h"

namespace tarnix::cli {
namespace {

}  // namespace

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
                       : outcome.mode == Mode::kBaseline    ? "baselined up to"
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
    case Mode::kVerify:
      return outcome.notProven.empty() ? base::Sprintf("verified %d", outcome.proven)
                                       : "down not proven: " + outcome.notProven;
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
  TARNIX_RETURN_IF_ERROR(
      runDatabase(config, RunRequest{.mode = modeOf(false, downFlag, downAllFlag)}, out));
  return {};
}

namespace {

// One database's run as its mode functions see it: what it was given, the
// engine object built from that, what discovery found and its review, and
// what the run reports.
struct ModeContext {
  const Options& options;
  DB& db;
  const Discovery& found;
  const Review& review;
  std::ostream& out;
  Outcome& outcome;
  // How the migration folder on disk differs from the built-in set; empty
  // outside a source tree.
  const SetDifference& stale;
  // What the run would apply or roll back (PlanOf), planned from `found`;
  // null for a mode that plans nothing (-status, the marks).
  const base::Result<Plan>* plan;

  const RunRequest& request() const { return options.request; }
  const std::string& dialect() const { return options.setDialect->name; }
};

void printListing(const ModeContext& run) {
  for (const Migration& m : run.found.Migrations) {
    run.out << base::EscapeControlBytes(m.Version) << " " << base::EscapeControlBytes(m.FilePath) << "\n";
  }
}

// -status: the state of each migration, then the files on disk that the
// binary does not have as built; changes nothing.
base::Status statusMode(ModeContext& run) {
  StatusReport report{run.options.shownURL,      run.dialect(),
                      run.found.Exists,          run.review,
                      run.found.UnknownVersions, run.stale.notBuiltIn,
                      run.request().tenantSchema};
  if (run.request().format == Format::kJson) {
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

// The mark a mode makes: kMarkApplied, kMarkPending or kAccept.
HistoryDirection markDirection(Mode mode) {
  return mode == Mode::kMarkApplied   ? HistoryDirection::kMarkApplied
         : mode == Mode::kMarkPending ? HistoryDirection::kMarkPending
                                      : HistoryDirection::kAccept;
}

// The report of a mark or a redo of `version`, a migration of the run's list.
ActionReport actionReport(const ModeContext& run, const std::string& version) {
  ActionReport report{run.options.shownURL, run.dialect(), "redo", nullptr, "", run.request().dryRun};
  if (run.request().IsMark()) {
    report.action = std::string(HistoryDirectionName(markDirection(run.request().mode)));
    report.reason = run.request().reason;
  }
  for (const Migration& m : run.found.Migrations) {
    if (m.Version == version) report.migration = &m;
  }
  return report;
}

// -dry-run with a mark: what it would change, checked as the mark checks it.
base::Status markDryRunMode(ModeContext& run) {
  // A mark changes the record of a database that is there; it creates none.
  if (!run.found.Exists) {
    return run.found.Missing ? run.found.Missing
                             : base::NewError("the database does not exist yet: there is no "
                                              "record to change");
  }
  TARNIX_ASSIGN_OR_RETURN(const Migration* planned,
                          PlanMark(run.found.Migrations, run.request().markVersion,
                                   markDirection(run.request().mode)));
  const ActionReport report = actionReport(run, planned->Version);
  run.out << (run.request().Json() ? ActionJson(report) : MarkDryRunText(report));
  run.outcome.version = planned->Version;
  return {};
}

// -dry-run: what the command would run, with the SQL of each block, from
// what discovery found; nothing is opened beyond that, so nothing changes.
base::Status dryRunMode(ModeContext& run) {
  if (run.request().IsMark()) return markDryRunMode(run);
  const Mode mode = run.request().mode;
  if (run.plan == nullptr) return base::NewError("internal error: a dry run without a plan");
  // The roll back of the latest with nothing applied would do nothing: its
  // dry run lists nothing.
  const bool nothingToUndo = !*run.plan && mode == Mode::kDown &&
                             base::Is(run.plan->error(), ErrNoRollback);
  if (!*run.plan && !nothingToUndo) return run.plan->error();
  const Plan plan = nothingToUndo ? Plan{} : **run.plan;
  DryRunReport report{run.options.shownURL, run.dialect(), run.found.Exists, mode == Mode::kApply,
                      mode == Mode::kRedo, {}, run.request().tenantSchema};
  for (const Plan::Step& planned : plan.steps) {
    TARNIX_ASSIGN_OR_RETURN(auto sections, planned.migration->Parse());
    // What the run would refuse for its text is refused here the same way.
    TARNIX_RETURN_IF_ERROR(run.db.RefusedByItsText(
        *planned.migration, sections, planned.up,
        run.options.setDialect->sql));
    PlannedStep step{planned.migration, planned.up, {}};
    for (const ParsedMigration& section : sections) {
      step.blocks.push_back(planned.up ? section.Up : section.Down);
    }
    report.steps.push_back(std::move(step));
  }
  run.out << (run.request().format == Format::kJson ? DryRunJson(report) : DryRunText(report));
  if (mode == Mode::kRedo) {
    run.outcome.version = plan.steps.front().migration->Version;
  } else {
    run.outcome.changed = static_cast<int>(plan.steps.size());
  }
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
base::Status rollbackAllMode(ModeContext& run) {
  printListing(run);
  run.out << "\nRolling back all migrations...\n";
  TARNIX_RETURN_IF_ERROR(run.db.RollbackAll());
  run.out << "No more migrations to rollback.\n";
  run.out << "All migrations rolled back successfully!\n";
  return {};
}

// -down: roll back the latest applied migration, or with -to every one
// after the target.
base::Status rollbackOneMode(ModeContext& run) {
  printListing(run);
  if (run.request().target) {
    run.out << "\nRolling back to " << *run.request().target << "...\n";
    TARNIX_RETURN_IF_ERROR(run.db.RollbackTo(*run.request().target));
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
base::Status writeEnvSchemaFile(const Options& options, std::ostream& out) {
  if (options.envFile.SchemaFile.empty()) return {};
  const bool json = options.request.Json();
  if (!json) {
    out << "\nDumping schema to " << base::EscapeControlBytes(options.envFile.SchemaFile)
        << "...\n";
  }
  if (auto s = dumpSchema(options.url, options.envFile.SchemaFile); !s) {
    return base::Errorf("failed to dump schema: %w", s.error());
  }
  if (!json) out << "Schema dumped successfully!\n";
  return {};
}

base::Status writeEnvSchemaFile(ModeContext& run) {
  if (!run.options.envFile.SchemaFile.empty() && run.request().deferDumps.envFile) {
    run.outcome.dumpsDue.envFile = true;
    return {};
  }
  return writeEnvSchemaFile(run.options, run.out);
}

// The one write of the schema files that several runs of a fleet share,
// from this database as it is now; changes nothing else. A failed engine
// file is a warning, as after any run; a failed env file's schema file
// fails.
base::Status dumpOnly(DB& db, const Options& options, std::ostream& out) {
  if (options.request.dumpOnly.engine) {
    // DumpSchema writes the file whether or not the dumps are deferred.
    if (base::Status s = db.DumpSchema(); !s) {
      const bool unavailable = base::Is(s.error(), ErrDumpUnavailable);
      const auto& report = unavailable ? db.config().OnDumpUnavailable : db.config().OnDumpError;
      if (report) report(s.error());
    }
  }
  if (options.request.dumpOnly.envFile) TARNIX_RETURN_IF_ERROR(writeEnvSchemaFile(options, out));
  return {};
}

base::Status applyMode(ModeContext& run) {
  printListing(run);
  run.out << "\nApplying...\n";
  TARNIX_RETURN_IF_ERROR(run.db.CreateAndMigrate());
  run.out << "Migrations applied successfully!\n";
  return writeEnvSchemaFile(run);
}

// -redo: roll back the latest applied migration and apply it again, in one
// engine operation (one lock, one schema file), then the env file's schema
// file as after an apply.
base::Status redoMode(ModeContext& run) {
  const bool json = run.request().Json();
  if (!json) {
    printListing(run);
    run.out << "\nRedoing the latest migration...\n";
  }
  // The engine decides under the lock which migration is the latest, and
  // its OnMigrated puts that version in the outcome.
  TARNIX_RETURN_IF_ERROR(run.db.Redo());
  if (!json) run.out << "Redo completed successfully!\n";
  TARNIX_RETURN_IF_ERROR(writeEnvSchemaFile(run));
  if (json) run.out << ActionJson(actionReport(run, run.outcome.version));
  return {};
}

// -mark-applied, -mark-pending, -accept: change the record of one version,
// with its reason in the history; no SQL of the migration runs.
base::Status markMode(ModeContext& run) {
  const HistoryDirection direction = markDirection(run.request().mode);
  const bool json = run.request().Json();
  if (!json) {
    printListing(run);
    run.out << "\n"
            << (direction == HistoryDirection::kMarkApplied   ? "Marking "
                : direction == HistoryDirection::kMarkPending ? "Marking "
                                                              : "Accepting the built-in text of ")
            << run.request().markVersion
            << (direction == HistoryDirection::kMarkApplied   ? " applied"
                : direction == HistoryDirection::kMarkPending ? " pending"
                                                              : "")
            << "...\n";
  }
  TARNIX_RETURN_IF_ERROR(run.db.Mark(run.request().markVersion, direction, run.request().reason));
  run.outcome.version = run.request().markVersion;
  if (json) {
    run.out << ActionJson(actionReport(run, run.request().markVersion));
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

// The catalogue without the bookkeeping and history tables (and what belongs
// to them: their columns, keys, sequences), which a baseline does not
// compare: the live database may have them empty already, the replay has
// its own.
Catalogue withoutBookkeeping(Catalogue c, const std::string& table) {
  std::erase_if(c.objects, [&](const auto& entry) {
    return entry.first.find(table) != std::string::npos;
  });
  return c;
}

// -baseline: compares the live catalogue with what the migrations up to the
// version make on a scratch database, refuses on a difference unless
// -force, and records them as applied (with -dry-run: says what it would
// record).
base::Status baselineMode(ModeContext& run) {
  const RunRequest& request = run.request();
  const bool json = request.Json();
  if (!run.found.Exists) {
    return run.found.Missing ? run.found.Missing
                             : base::NewError("the database does not exist yet: there is nothing "
                                              "to baseline");
  }
  if (run.plan == nullptr) return base::NewError("internal error: a baseline without a plan");
  if (!*run.plan) return run.plan->error();
  std::vector<const Migration*> planned;
  for (const Plan::Step& step : (*run.plan)->steps) planned.push_back(step.migration);
  if (!json) {
    run.out << "\nComparing the catalogue with what the " << planned.size()
            << " migrations up to " << request.markVersion << " make...\n" << std::flush;
  }
  Catalogue produced;
  std::ostringstream quiet;
  TARNIX_ASSIGN_OR_RETURN(
      VerifyReport replay,
      ReplayMigrations(run.options, quiet, true, request.markVersion, &produced,
                       std::make_shared<const std::vector<Migration>>(run.found.Migrations)));
  if (!replay.steps.empty() && replay.steps.back().result != VerifyStep::kRestored) {
    return base::Errorf("the up of %s fails on a scratch database, so there is nothing to compare "
                        "with: %w", replay.steps.back().file, replay.steps.back().error);
  }
  TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<Driver> drv, run.db.Driver());
  TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<Session> live, drv->Open());
  TARNIX_ASSIGN_OR_RETURN(Catalogue actual, live->SnapshotCatalogue());
  live.reset();
  const std::string& table = run.db.config().MigrationsTableName;
  const std::vector<CatalogueDifference> differences = CompareCatalogues(
      withoutBookkeeping(produced, table), withoutBookkeeping(std::move(actual), table));
  constexpr size_t kShown = 20;
  std::string listed;
  for (size_t i = 0; i < differences.size() && i < kShown; ++i) {
    listed += (i > 0 ? "; " : "") + DescribeDifference(differences[i]);
  }
  if (differences.size() > kShown) {
    listed += base::Sprintf("; and %d more", static_cast<int>(differences.size() - kShown));
  }
  const std::string what =
      base::Sprintf("%d %s", static_cast<int>(differences.size()),
                    differences.size() == 1 ? "object differs" : "objects differ");
  if (!differences.empty() && !request.force) {
    return base::Errorf(
        "the catalogue is not what the migrations up to %s make (missing: what they make and the "
        "database lacks; left behind: what the database has beyond them): %s: %s; nothing was "
        "recorded (-force records them anyway)",
        request.markVersion, what, listed);
  }
  std::string reason = request.reason;
  if (!differences.empty()) {
    logLine("Warning: -force: recording despite " + what + ": " + listed);
    reason += " [forced past " + what + "]";
  }
  if (!json) {
    run.out << (differences.empty() ? "The catalogue matches\n"
                                    : "The catalogue differs (" + what + "), -force given\n");
  }
  if (!request.dryRun) {
    if (!json) run.out << "\nRecording the baseline...\n";
    TARNIX_RETURN_IF_ERROR(run.db.Baseline(request.markVersion, reason));
  } else if (!json) {
    for (const Migration* m : planned) run.out << "Would baseline: " << m->FileName << "\n";
  }
  run.outcome.version = request.markVersion;
  if (json) {
    base::JsonWriter w;
    w.BeginObject();
    w.Key("database").String(run.options.shownURL);
    w.Key("dialect").String(run.dialect());
    w.Key("dry_run").Bool(request.dryRun);
    w.Key("action").String("baseline");
    w.Key("version").String(request.markVersion);
    w.Key("reason").String(reason);
    w.Key("forced").Bool(!differences.empty());
    w.Key("migrations").BeginArray();
    for (const Migration* m : planned) w.String(m->FileName);
    w.EndArray();
    w.Key("differences").BeginArray();
    for (const CatalogueDifference& d : differences) w.String(DescribeDifference(d));
    w.EndArray();
    w.EndObject();
    run.out << w.Text() << "\n";
  } else if (!request.dryRun) {
    run.out << "Recorded in the history, with the reason.\n";
  }
  return {};
}

// -verify: the replay on a scratch database; the run's own database is
// only the server it names.
base::Status verifyMode(const Options& options, std::ostream& out, Outcome& outcome) {
  const bool json = options.request.Json();
  TARNIX_ASSIGN_OR_RETURN(VerifyReport report, ReplayMigrations(options, out, json));
  out << (json ? VerifyJson(report) : VerifyText(report));
  for (const VerifyStep& step : report.steps) {
    if (step.result == VerifyStep::kRestored) {
      ++outcome.proven;
    } else {
      outcome.notProven = step.file;
    }
  }
  return {};
}

}  // namespace

RunRequest RunRequestOf(const Flags& flags) {
  RunRequest request{.mode = ModeOf(flags)};
  if (!flags.toVersion.empty()) request.target = flags.toVersion;
  request.dryRun = flags.dryRunFlag;
  request.format = flags.format == "json" ? Format::kJson : Format::kText;
  request.markVersion = !flags.markApplied.empty()   ? flags.markApplied
                        : !flags.markPending.empty() ? flags.markPending
                        : !flags.baseline.empty()    ? flags.baseline
                                                     : flags.acceptVersion;
  request.force = flags.forceFlag;
  request.reason = std::string(base::TrimAsciiSpace(flags.reason));
  if (!flags.awaitFor.empty()) {
    base::Result<std::chrono::nanoseconds> d = base::ParseDuration(flags.awaitFor);
    if (d) request.awaitFor = *d;
  }
  return request;
}

bool IsBuiltInVersion(std::string_view version) {
  for (const Dialect* dialect : DialectsWithMigrations()) {
    base::Result<std::vector<Migration>> files =
        ListMigrationFiles(dialect->migrations.files(), {"."});
    if (!files) continue;
    // A target the runs of this set would take, checked as they check it.
    Discovery set;
    set.Migrations = std::move(*files);
    if (PlanOf(set, PlanRequest{.target = std::string(version)})) return true;
  }
  return false;
}

namespace {

// The engine object of a run, configured once from its options; progress
// goes to `log`, and each migration applied or rolled back counts in
// `outcome`.
DB engineFor(const Options& options, std::ostream& log, Outcome& outcome) {
  Config config;
  config.DatabaseURL = options.url;
  if (options.settings.lockTimeout) config.LockTimeout = *options.settings.lockTimeout;
  if (options.settings.dumpTimeout) config.DumpTimeout = *options.settings.dumpTimeout;
  config.FS = options.setDialect->migrations.files();
  config.MigrationsDir = {"."};
  // An error that points into a migration names the file the set was built
  // from, so that an editor can open it there.
  config.SourceDir = options.setDialect->migrations.sourceFolder;
  config.Log = &log;
  // The engine calls this only when its dump tool exists but failed, or the
  // file could not be written; the run itself still succeeds.
  config.OnDumpError = [schemaFile = config.SchemaFile](const base::Error& err) {
    logLine(base::Sprintf("Warning: failed to write schema file %s: %s",
                          base::EscapeControlBytes(schemaFile), oneLine(err.Message())));
  };
  // Without pg_dump there is no schema file to write; the run still
  // succeeds, but whoever relies on the file must learn that it is stale.
  config.OnDumpUnavailable = [schemaFile = config.SchemaFile](const base::Error&) {
    logLine(
        base::Sprintf("Warning: schema file %s not written: pg_dump is not installed (not "
                      "found on PATH); install the PostgreSQL client to keep it up to date",
                      base::EscapeControlBytes(schemaFile)));
  };
  config.History = options.settings.history;
  config.Strict = options.settings.strict;
  config.DdlLockTimeout = options.settings.ddlLockTimeout;
  config.DdlStatementTimeout = options.settings.ddlStatementTimeout;
  config.DdlRetries = options.settings.DdlRetries();
  config.ToolVersion = options.request.toolVersion;
  config.Target = options.request.target;
  // A redo reports the version it applied again: the engine decides under
  // the lock which one that is.
  config.OnMigrated = [&outcome, redo = options.request.mode == Mode::kRedo](const Migration& m,
                                                                            bool up) {
    ++outcome.changed;
    if (redo && up) outcome.version = m.Version;
  };
  // A tenant's bookkeeping table, so its migration lock, is its schema's.
  if (!options.request.tenantSchema.empty()) {
    config.MigrationsTableName = options.request.tenantSchema + "." + config.MigrationsTableName;
  }
  if (options.request.deferDumps.engine) {
    config.OnDumpDeferred = [&outcome] { outcome.dumpsDue.engine = true; };
  }
  return DB(std::move(config));
}

// The function of the request's mode; null for kAwait, which runs before
// any listing (awaitMode).
base::Result<base::Status (*)(ModeContext&)> modeFunctionOf(const RunRequest& request) {
  base::Status (*modeFunction)(ModeContext&) = nullptr;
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
    case Mode::kBaseline:
      // Its dry run compares as the baseline does, and stops before the record.
      return baselineMode;
    case Mode::kAwait:
    case Mode::kVerify:
      break;
    default:
      return base::NewError("internal error: not a mode of a database run");
  }
  return request.dryRun ? dryRunMode : modeFunction;
}

// What a run of `request` plans (PlanOf): an apply, a roll back, a redo or
// a baseline; nullopt for the other modes.
std::optional<PlanRequest> planRequestOf(const RunRequest& request, bool strict) {
  switch (request.mode) {
    case Mode::kApply:
      return PlanRequest{.target = request.target, .strict = strict};
    case Mode::kDown:
      return PlanRequest{.action = PlanRequest::kRollback,
                         .target = request.target,
                         .rollback = request.target ? RollbackScope::kTo : RollbackScope::kLatest};
    case Mode::kDownAll:
      return PlanRequest{.action = PlanRequest::kRollback, .rollback = RollbackScope::kAll};
    case Mode::kRedo:
      return PlanRequest{.action = PlanRequest::kRedo};
    case Mode::kBaseline:
      return PlanRequest{.action = PlanRequest::kBaseline, .target = request.markVersion};
    default:
      return std::nullopt;
  }
}

// The run of runDatabase; `label` receives what a failed run is reported
// under, as far as the run got.
base::Result<Outcome> runOne(const EnvConfig& config, const RunRequest& request, RunLabel& label,
                             std::ostream& out) {
  TARNIX_ASSIGN_OR_RETURN(auto modeFunction, modeFunctionOf(request));
  TARNIX_ASSIGN_OR_RETURN(Options options, ReadOptions(config, request, label));
  const bool json = request.Json();

  Outcome outcome{.mode = request.mode, .dryRun = request.dryRun};
  // A run that prints JSON prints nothing else on standard output.
  std::ostringstream discarded;
  DB db = engineFor(
      options,
      json && request.mode != Mode::kStatus && request.mode != Mode::kVerify && !request.dryRun
          ? discarded
          : out,
      outcome);
  if (!json) out << "\nDatabase: " << options.shownURL << "\n";
  if (request.dumpOnly.any()) {
    TARNIX_RETURN_IF_ERROR(waitForDatabase(db, options.settings.waitTimeout));
    TARNIX_RETURN_IF_ERROR(dumpOnly(db, options, out));
    out.flush();
    return outcome;
  }
  const SetDifference stale = compareWithDisk(config, *options.setDialect, *db.config().FS);
  if (request.mode == Mode::kAwait) {
    TARNIX_RETURN_IF_ERROR(awaitMode(db, request, out, outcome));
    out.flush();
    return outcome;
  }
  TARNIX_RETURN_IF_ERROR(waitForDatabase(db, options.settings.waitTimeout));
  if (request.mode == Mode::kVerify) {
    TARNIX_RETURN_IF_ERROR(verifyMode(options, out, outcome));
    out.flush();
    return outcome;
  }
  if (request.mode != Mode::kStatus && !request.dryRun) {
    if (!json) out << "Migrations:\n";
    // The lock's login runs beside the listing's.
    db.ExpectLock();
  }
  TARNIX_ASSIGN_OR_RETURN(Discovery found, db.Discover());
  const Review review = ReviewMigrations(found.Migrations, MigrationChecksums(found.Migrations),
                                         found.History, found.UnknownVersions);
  warnUnknownVersions(found.UnknownVersions);
  // A run that changes nothing reports the table and goes on; one that
  // would write a history row stops under the lock, before any change.
  if (found.ForeignHistory && (request.mode == Mode::kStatus || request.dryRun)) {
    logLine("Warning: " + oneLine(found.ForeignHistory.Message()));
  }
  warnChanged(review);
  warnOutOfOrder(review, options.settings.strict);
  // What the run would do, from this discovery: a dry run prints it, and
  // the engine makes it again under the lock, where the recorded versions
  // are read again. A -to that no migration has is wrong whatever the
  // database records, and fails the run here.
  std::optional<base::Result<Plan>> plan;
  if (std::optional<PlanRequest> planned = planRequestOf(request, options.settings.strict)) {
    plan = PlanOf(found, *planned);
    if (request.target && !*plan && base::Is(plan->error(), ErrUnknownTarget)) {
      return plan->error();
    }
  }
  // Only an apply can start on a database that does not exist yet: it
  // creates it first; -status and a dry run report it.
  if (found.Missing && request.mode != Mode::kApply && request.mode != Mode::kStatus &&
      !request.dryRun) {
    return found.Missing;
  }
  ModeContext run{options, db, found, review, out, outcome, stale, plan ? &*plan : nullptr};
  base::Status done = (*modeFunction)(run);
  out.flush();
  if (!done) return done.error();
  return outcome;
}

}  // namespace

base::Result<Outcome> runDatabase(const EnvConfig& config, const RunRequest& request,
                                  std::ostream& out) {
  RunLabel label;
  base::Result<Outcome> outcome = runOne(config, request, label, out);
  // A program reading the JSON gets one object per database, also for one
  // whose run failed; a run that found no URL has no dialect either.
  if (!outcome && request.Json()) {
    out << ErrorJson(base::MaskUrlText(label.databaseURL),
                     label.databaseURL.empty() ? "" : label.dialect, outcome.error().Message(),
                     request.tenantSchema);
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
