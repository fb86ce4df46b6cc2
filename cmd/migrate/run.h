// One migration run: bring one database to the state of the migration set
// built into the program, roll migrations back, or report their state.
//
// runDatabase resolves the database URL (env file, then DATABASE_URL, then
// the SQLite default), picks the embedded set by the URL's scheme, builds
// one engine DB for the run and drives it. Progress goes to `out`; the log
// lines are the default-URL notice, the warning of a failed automatic
// schema file, the warning about recorded versions the program does not
// know, and the start and end of waiting for the database.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cmd/migrate/env_file.h"
#include "cmd/migrate/flags.h"
#include "cmd/migrate/report.h"
#include "pkg/base/error.h"
#include "pkg/base/fs.h"
#include "pkg/base/url.h"
#include "pkg/tarnix/driver.h"

namespace tarnix::cli {

// The database used when neither the env file nor the environment names one.
inline constexpr std::string_view kDefaultDatabaseURL = "sqlite3:./db/sqlite/test.db";

// Writes `message` through the program's log on standard error, after
// flushing standard output so that progress and log lines keep their order
// on a terminal.
void logLine(std::string_view message);

// `text` on one line: every line break, with the white space around it,
// becomes "; ". A tool's complaint often spans lines (pg_dump writes an
// "error:" and a "detail:" line), and a log entry must stay one line.
std::string oneLine(std::string_view text);

// The duration setting `name` of the environment ("90s", "10m"; "0" is
// zero); nullopt when it is unset or empty. A value that is no duration, or
// a negative one, fails with one wording for every setting:
// invalid NAME "VALUE": REASON; write a number with a unit, such as 30s or 10m
base::Result<std::optional<std::chrono::nanoseconds>> DurationSetting(const char* name);

// Registers the drivers' dialects and attaches the migration sets built
// into the program: the PostgreSQL set to the dialect "postgres" (schemes
// postgres and postgresql), the SQLite set to "sqlite" and, as the
// fallback, to every other scheme. main calls it first; so do the tests of
// the front end.
void RegisterDialects();

// The dialect whose built-in set a run on `u` uses (see RegisterDialects).
base::Result<const Dialect*> SetDialectOf(const base::Url& u);

// The embedded set for the scheme of `dbURL`, as SetDialectOf picks it.
// Error: "invalid database URL: %w" when the URL does not parse.
base::Result<std::shared_ptr<const base::ReadOnlyFS>> getMigrationsFS(std::string_view dbURL);

// The run mode the two rollback flags and -status ask for: -status wins,
// then -da over -down.
Mode modeOf(bool statusFlag, bool downFlag, bool downAllFlag);

// What one database's run is asked to do, from the command line.
struct RunRequest {
  Mode mode = Mode::kApply;  // kApply, kDown, kDownAll or kStatus
  // The env file the settings come from; empty when none is named. A named
  // env file must lead to a database: the default is taken only without.
  std::string envFile{};
  // -to: apply up to and including this version; with kDown roll back every
  // migration after it ("0": all).
  std::optional<std::string> target;
  // -dry-run: print what kApply, kDown or kDownAll would run; change nothing.
  bool dryRun = false;
  // -format: how kStatus and a dry run print.
  Format format = Format::kText;
  // The program's version, recorded in the history.
  std::string toolVersion;
  // kMarkApplied, kMarkPending, kAccept: the version and the reason.
  std::string markVersion{};
  std::string reason{};
  // kAwait: how long to wait for every migration to be applied.
  std::chrono::nanoseconds awaitFor{0};

  // True iff the run prints JSON: -status, a dry run, a mark or a redo with
  // -format json. Then nothing but one object per env file goes to
  // standard output.
  bool Json() const {
    return format == Format::kJson && (mode == Mode::kStatus || dryRun || mode == Mode::kRedo ||
                                       IsMark());
  }
  bool IsMark() const {
    return mode == Mode::kMarkApplied || mode == Mode::kMarkPending || mode == Mode::kAccept;
  }
};

// The error of a run for a named env file when neither it nor the
// environment gives a database URL.
const base::Error& ErrNoDatabaseURL();

// The request the parsed flags make of every run (toolVersion left empty).
RunRequest RunRequestOf(const Flags& flags);

// True iff a migration built into the program, of either dialect, has
// `version`.
bool IsBuiltInVersion(std::string_view version);

// What a successful run did, for the summary after several env files.
struct Outcome {
  Mode mode = Mode::kApply;
  int changed = 0;  // migrations applied (kApply) or rolled back (kDown, kDownAll)
  int pending = 0;  // kStatus: migrations not applied
  // kStatus: applied migrations whose text changed since they were applied.
  int changedSinceApplied = 0;
  bool dryRun = false;  // then `changed` counts what would be applied or rolled back
  // A mark or a redo: the version whose record changed or that was redone.
  std::string version{};
};

// The outcome in the summary's words: "applied N", "up to date" (nothing
// applied, or with kStatus and kAwait nothing pending), "rolled back N",
// "N pending", "marked applied V", "marked pending V", "accepted V",
// "redone V".
std::string describe(const Outcome& outcome);

// One database's run. Resolves the URL (failing with ErrNoDatabaseURL for a
// named env file without one; a URL that does not parse gives the parser's
// error, with a hint to percent-encode when the password holds a reserved
// character), reads TARNIX_LOCK_TIMEOUT and TARNIX_WAIT_TIMEOUT
// (DurationSetting), prints the database line, warns when the source tree's
// migration folder differs from the built-in set, and with
// TARNIX_WAIT_TIMEOUT above zero waits up to that long for the database to
// accept connections. Then, for kStatus, prints one line per migration with
// its state and a count line, touching nothing (a database that does not
// exist yet shows every migration pending). The other modes list (print)
// the migrations, then roll back all, roll back one, or create the database
// when missing and apply every pending migration, followed by the schema
// dump when `config.SchemaFile` is set. Engine errors are returned
// unchanged; a failed dump as "failed to dump schema: %w".
base::Result<Outcome> runDatabase(const EnvConfig& config, const RunRequest& request,
                                  std::ostream& out);
// The same, with progress on standard output.
base::Result<Outcome> runDatabase(const EnvConfig& config, const RunRequest& request);

// runDatabase for the mode of the two rollback flags, without the outcome.
base::Status runMigrate(const EnvConfig& config, bool downFlag, bool downAllFlag,
                        std::ostream& out);
// The same, with progress on standard output.
base::Status runMigrate(const EnvConfig& config, bool downFlag, bool downAllFlag);

}  // namespace tarnix::cli
