/*
 * Replays the built-in migrations on a throwaway database and reports whether each down section
 * puts the catalogue back. ReplayMigrations holds signals back, lets ScratchDatabase make the
 * database, hands its URL to Replay, drops the database and only then passes on a signal, an error
 * or the report. Replay fills the report one step per migration and ends at the first finding. A
 * finding is a step in the report, while an error means that the replay itself could not be
 * carried out. VerifyText and VerifyJson then turn the finished report into output.
 */
#include "cmd/migrate/verify.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

#include "cmd/migrate/process.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"
#include "pkg/base/url.h"
#include "pkg/dbutil/child_process.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/tarnix/db.h"
#include "pkg/tarnix/driver.h"

namespace tarnix::cli {

// A report without steps counts as proven, so a caller that gets false can rely on there being at
// least one step.
bool VerifyReport::Proven() const {
  for (const VerifyStep& step : steps) {
    if (step.result != VerifyStep::kRestored) return false;
  }
  return true;
}

std::string_view VerifyResultName(VerifyStep::Result r) {
  switch (r) {
    case VerifyStep::kRestored:
      return "restored";
    case VerifyStep::kUpFailed:
      return "up failed";
    case VerifyStep::kDownFailed:
      return "down failed";
    case VerifyStep::kNotRestored:
      return "not restored";
    case VerifyStep::kUpAgainFailed:
      return "up failed again";
  }
  // Reached only by a value outside the enum. Leaving out a default case lets the compiler warn
  // when a new result has no name here.
  return "";
}

namespace {

// A PostgreSQL database name for the scratch database of this run: the
// run's database and the process id, within the server's 63 bytes.
std::string scratchName(const base::Url& u) {
  std::string base = dbutil::DatabaseName(u);
  std::string kept;
  // Capitals are lowered and characters other than letters, digits and underscores are dropped:
  // "My-App" becomes "myapp".
  for (char c : base) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') kept += c;
    if (c >= 'A' && c <= 'Z') kept += static_cast<char>(c - 'A' + 'a');
  }
  const std::string suffix = "_verify_" + std::to_string(::getpid());
  // Only the database's part is cut, so the process id survives whole. With process id 12345 the
  // suffix takes 13 bytes and leaves 50 for the name.
  if (kept.size() > 63 - suffix.size()) kept.resize(63 - suffix.size());
  return kept + suffix;
}

// The scratch database of a replay: made when Create succeeds, dropped by
// Drop or, on a path that did not call it, by the destructor.
class ScratchDatabase {
 public:
  ScratchDatabase() = default;
  // A copy would drop the same database and folder a second time.
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;
  // A destructor has no way to report a failed drop, so ReplayMigrations calls Drop itself to get
  // the status. After that call this one finds nothing left to do.
  ~ScratchDatabase() { (void)Drop(); }

  // Makes the scratch database for a run of `options`; refuses one that
  // exists already.
  base::Status Create(const Options& options, std::ostream& log) {
    if (const std::optional<base::Url>& named = options.settings.verifyUrl; named) {
      // The dialects found are compared, not the scheme texts, so two schemes that lead to the
      // same dialect are accepted.
      if (LookupDialect(named->scheme) != LookupDialect(options.url.scheme)) {
        return base::Errorf("TARNIX_VERIFY_URL %s is not a database of the run's kind (%s)",
                            named->Masked(), options.setDialect->name);
      }
      // The refusals of the run's own URL hold for this one too (a SQLite
      // URL with a password would show it as the file's path).
      if (base::Status usable = CheckDatabaseUrl(*named); !usable) {
        return base::Errorf("invalid TARNIX_VERIFY_URL: %w", usable.error());
      }
      url_ = *named;
    } else if (const Dialect* own = LookupDialect(options.url.scheme);
               own != nullptr && own->scratchOnServer) {
      url_ = options.url;
      // Only the path changes; the rest of the run's URL, such as host and user, stays. For the
      // database "app" and process id 4242 the path becomes "/app_verify_4242".
      url_.path = "/" + scratchName(options.url);
    } else {
      std::string folder = (std::filesystem::temp_directory_path() / "tarnix-verify-XXXXXX");
      // mkdtemp replaces the X's in the string itself, so afterwards `folder` holds the name of
      // the folder really made.
      if (::mkdtemp(folder.data()) == nullptr) {
        return base::Errorf("could not make a folder for the scratch database: %w",
                            base::MakeOsError("mkdtemp", folder, errno));
      }
      // Recorded before anything else can fail, so that Drop removes the folder even when the URL
      // does not parse or the database is not created.
      folder_ = folder;
      TARNIX_ASSIGN_OR_RETURN(base::Url u,
                              base::ParseUrl(options.url.scheme + ":" + folder + "/verify.db"));
      url_ = u;
    }
    Config config;
    config.DatabaseURL = url_;
    config.Log = &log;
    TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<Driver> drv, DB(std::move(config)).Driver());
    base::Result<bool> exists = drv->DatabaseExists();
    if (!exists) return base::Errorf("could not reach the server for the scratch database: %w",
                                     exists.error());
    // driver_ is still null on this return, so neither Drop nor the destructor touches the
    // database that was found.
    if (*exists) {
      return base::Errorf(
          "the scratch database %s exists already: -verify makes its own and drops it, so it "
          "uses none that holds anything; drop it, or name another with TARNIX_VERIFY_URL",
          url_.Masked());
    }
    if (auto s = drv->CreateDatabase(); !s) {
      return base::Errorf("could not create the scratch database %s: %w", url_.Masked(), s.error());
    }
    // From here on Drop owns the removal of the database. Setting this any earlier would let a
    // failed Create drop a database it had not made.
    driver_ = std::move(drv);
    return {};
  }

  const base::Url& Url() const { return url_; }

  // Drops the scratch database (and the folder of a SQLite file); harmless
  // when there is none or it is gone already.
  base::Status Drop() {
    base::Status status;
    if (driver_) {
      if (auto s = driver_->DropDatabase(); !s) {
        status = base::Errorf("could not drop the scratch database %s: %w", url_.Masked(),
                              s.error());
      }
      // Reset after a failed drop too, so the destructor does not try a second time.
      driver_.reset();
    }
    if (!folder_.empty()) {
      std::error_code ignored;
      // A temporary folder that cannot be removed does not fail the run; the returned status
      // speaks of the database alone.
      std::filesystem::remove_all(folder_, ignored);
      folder_.clear();
    }
    return status;
  }

 private:
  base::Url url_;
  std::string folder_;  // the temporary folder of a SQLite file
  std::unique_ptr<Driver> driver_;  // set once the database was created
};

// The replay itself, on a scratch database that exists.
struct Replay {
  const Options& options;
  // Refers to the URL inside the ScratchDatabase, which therefore has to outlive the replay.
  const base::Url& url;
  std::ostream& out;
  bool quiet;
  std::shared_ptr<const std::vector<Migration>> files;  // null: the engine lists them
  std::ostringstream engineLog;  // the engine's progress lines, shown to nobody

  // Sets up an engine that takes its migrations from the built-in files and writes its log to
  // engineLog, which has to outlive it.
  DB engine() {
    Config config;
    config.DatabaseURL = url;
    config.FS = options.setDialect->migrations.files();
    config.MigrationsDir = {"."};
    config.Files = files;
    config.SourceDir = options.setDialect->migrations.sourceFolder;
    config.Log = &engineLog;
    config.AutoDumpSchema = false;
    config.History = false;
    return DB(std::move(config));
  }

  // Every pass starts with all earlier migrations applied and ends with its own applied too. For A
  // then B the order is A up, A down, A up, B up, B down, B up, so B's "before" contains what A
  // made. An error comes back only when listing, connecting or reading the catalogue fails; a
  // failing section becomes a step of the report.
  base::Status run(VerifyReport& report, const std::string& upTo, Catalogue* produced) {
    DB db = engine();
    TARNIX_ASSIGN_OR_RETURN(std::vector<Migration> migrations, db.FindMigrations());
    // The catalogue is read on a session of its own; the bookkeeping table
    // is made first, so that it is the same before and after every step.
    TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<Driver> drv, db.Driver());
    TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<Session> session, drv->Open());
    TARNIX_RETURN_IF_ERROR(session->CreateMigrationsTable());
    for (const Migration& m : migrations) {
      // Checked between migrations only, so a step in progress is finished. The short report is
      // not mistaken for a complete one, because ReplayMigrations ends the process by the signal
      // before it would return it.
      if (int sig = dbutil::ForwardedSignal(); sig != 0) break;
      VerifyStep step{m.Version, m.FilePath, VerifyStep::kRestored, {}, {}};
      TARNIX_ASSIGN_OR_RETURN(Catalogue before, session->SnapshotCatalogue());
      // Records the finding and returns success, which ends the replay while the caller still gets
      // its report. It moves `step` away, so every use has to return at once.
      auto fail = [&](VerifyStep::Result result, base::Error err) {
        step.result = result;
        step.error = std::move(err);
        report.steps.push_back(std::move(step));
        if (!quiet) out << describe(report.steps.back()) << std::flush;
        return base::Status{};
      };
      if (auto s = db.MigrateTo(m.Version); !s) return fail(VerifyStep::kUpFailed, s.error());
      // The step keeps its initial kRestored although its down was not run, so with `upTo` the
      // last step proves nothing about that down. When no version matches, the replay goes through
      // every migration and leaves `produced` untouched.
      if (!upTo.empty() && m.Version == upTo) {
        TARNIX_ASSIGN_OR_RETURN(Catalogue now, session->SnapshotCatalogue());
        if (produced != nullptr) *produced = std::move(now);
        report.steps.push_back(std::move(step));
        break;
      }
      if (auto s = db.Rollback(); !s) return fail(VerifyStep::kDownFailed, s.error());
      TARNIX_ASSIGN_OR_RETURN(Catalogue after, session->SnapshotCatalogue());
      step.differences = CompareCatalogues(before, after);
      if (!step.differences.empty()) return fail(VerifyStep::kNotRestored, {});
      // Shows that the up can follow its own down, and leaves the migration in place for the next
      // one to build on.
      if (auto s = db.MigrateTo(m.Version); !s) {
        return fail(VerifyStep::kUpAgainFailed, s.error());
      }
      report.steps.push_back(std::move(step));
      if (!quiet) out << describe(report.steps.back()) << std::flush;
    }
    db.Close();
    return {};
  }

  static std::string describe(const VerifyStep& step) {
    const std::string file = base::EscapeControlBytes(step.file);
    switch (step.result) {
      case VerifyStep::kRestored:
        return file + ": up, down, up again: the down restores the catalogue\n";
      case VerifyStep::kUpFailed:
        return file + ": the up fails\n";
      case VerifyStep::kDownFailed:
        return file + ": the down fails\n";
      case VerifyStep::kNotRestored:
        return file + ": the down does not restore the catalogue\n";
      case VerifyStep::kUpAgainFailed:
        return file + ": the up fails when applied again after its down\n";
    }
    return "";
  }
};

}  // namespace

base::Result<VerifyReport> ReplayMigrations(const Options& options, std::ostream& out, bool quiet,
                                            const std::string& upTo, Catalogue* produced,
                                            std::shared_ptr<const std::vector<Migration>> files) {
  // A SIGINT or SIGTERM is recorded, not acted on, while the scratch
  // database exists: the replay stops after its step, the database is
  // dropped, and the process then ends by that signal.
  std::optional<dbutil::SignalForwarding> signals;
  signals.emplace();
  // Declared before `scratch` so that it is destroyed after it: the driver kept there was given a
  // pointer to this stream.
  std::ostringstream driverLog;
  ScratchDatabase scratch;
  VerifyReport report{options.shownURL, options.setDialect->name, "", {}};
  base::Status made = scratch.Create(options, driverLog);
  report.scratch = scratch.Url().Masked();
  base::Status replayed;
  if (made) {
    if (!quiet) {
      out << "\nReplaying the migrations on the scratch database " << report.scratch << "...\n"
          << std::flush;
    }
    Replay replay{options, scratch.Url(), out, quiet, std::move(files), {}};
    replayed = replay.run(report, upTo, produced);
  }
  // Dropped explicitly, before the signal is looked at, because ending the process by a signal
  // would not run the destructor of `scratch`.
  base::Status dropped = scratch.Drop();
  const int sig = dbutil::ForwardedSignal();
  signals.reset();
  if (sig != 0) EndBySignal(sig);
  // The earliest failure is the one reported: a failed drop shows only when creation and replay
  // went through, and it then takes the place of the report.
  if (!made) return made.error();
  if (!replayed) return base::Errorf("on the scratch database %s: %w", report.scratch,
                                     replayed.error());
  if (!dropped) return dropped.error();
  return report;
}

std::string VerifyText(const VerifyReport& report) {
  std::string out;
  if (report.Proven()) {
    return base::Sprintf("Every down restores what its up made (%d migrations)\n",
                         static_cast<int>(report.steps.size()));
  }
  // Not proven means at least one step, and the replay stops at its first finding, so the last
  // step is the one to explain.
  const VerifyStep& last = report.steps.back();
  const std::string file = base::EscapeControlBytes(last.file);
  switch (last.result) {
    case VerifyStep::kNotRestored:
      out += base::Sprintf("The down of %s does not restore the catalogue: %d %s:\n", file,
                           static_cast<int>(last.differences.size()),
                           last.differences.size() == 1 ? "object differs" : "objects differ");
      for (const CatalogueDifference& d : last.differences) {
        out += "  " + DescribeDifference(d) + "\n";
      }
      break;
    case VerifyStep::kDownFailed:
      out += "The down of " + file + " fails: " + base::EscapeControlBytes(last.error.Message()) + "\n";
      break;
    case VerifyStep::kUpAgainFailed:
      out += "The up of " + file + " fails when applied again after its down (it is not re-runnable): " +
             base::EscapeControlBytes(last.error.Message()) + "\n";
      break;
    case VerifyStep::kUpFailed:
      out += "The up of " + file + " fails: " + base::EscapeControlBytes(last.error.Message()) + "\n";
      break;
    case VerifyStep::kRestored:
      break;
  }
  return out;
}

std::string VerifyJson(const VerifyReport& report) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("database").String(report.database);
  w.Key("dialect").String(report.dialect);
  w.Key("scratch_database").String(report.scratch);
  w.Key("proven").Bool(report.Proven());
  w.Key("migrations").BeginArray();
  for (const VerifyStep& step : report.steps) {
    w.BeginObject();
    w.Key("version").String(step.version);
    w.Key("file").String(step.file);
    w.Key("result").String(VerifyResultName(step.result));
    // Present only for steps that carry an error; a down that ran but did not restore the
    // catalogue has "differences" instead.
    if (step.error) w.Key("error").String(step.error.Message());
    if (step.result == VerifyStep::kNotRestored) {
      w.Key("differences").BeginArray();
      for (const CatalogueDifference& d : step.differences) {
        w.BeginObject();
        w.Key("object").String(d.object);
        w.Key("change").String(d.kind == CatalogueDifference::kMissing ? "missing"
                               : d.kind == CatalogueDifference::kExtra ? "left behind"
                                                                       : "changed");
        w.Key("before").String(d.before);
        w.Key("after").String(d.after);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Text() + "\n";
}

}  // namespace tarnix::cli
