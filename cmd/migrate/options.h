// What one database's run is given: the request the flags make, the env
// file's values and the environment's settings, read once, before anything
// is printed or touched, into an Options record that nothing changes after.
//
// The environment's settings are one table (SettingTable): each row names
// a variable, says what it does (the -help text prints the rows in order)
// and says how the run reads it. A new setting is a row here and a field of
// Settings; a new flag is a row of the flag table (flags.h) and a field of
// RunRequest.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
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

// The two schema files a run may write.
struct SchemaFiles {
  bool engine = false;   // ./db/schema.sql
  bool envFile = false;  // the env file's TARNIX_SCHEMA_FILE
  bool any() const { return engine || envFile; }
};

// The variables that carry SchemaFiles from a fleet to its runs, and the
// text of their values ("engine", "env", "engine,env"; "" for none).
inline constexpr char kDeferDumpsVariable[] = "TARNIX_JOB_DEFER_DUMPS";
inline constexpr char kDumpOnlyVariable[] = "TARNIX_JOB_DUMP_ONLY";
std::string SchemaFilesText(const SchemaFiles& files);
SchemaFiles ParseSchemaFiles(std::string_view text);

// What one database's run is asked to do, from the command line.
struct RunRequest {
  Mode mode = Mode::kApply;  // kApply, kDown, kDownAll or kStatus
  // The env file the settings come from; empty when none is named. A named
  // env file must lead to a database: the default is taken only without.
  std::string envFile{};
  // -to: apply up to and including this version; with kDown roll back every
  // migration after it ("0": all).
  std::optional<std::string> target{};
  // -dry-run: print what kApply, kDown or kDownAll would run; change nothing.
  bool dryRun = false;
  // -format: how kStatus and a dry run print.
  Format format = Format::kText;
  // The program's version, recorded in the history.
  std::string toolVersion{};
  // kMarkApplied, kMarkPending, kAccept, kBaseline: the version and the
  // reason.
  std::string markVersion{};
  std::string reason{};
  // kBaseline: record also when the catalogue differs (-force).
  bool force = false;
  // kAwait: how long to wait for every migration to be applied.
  std::chrono::nanoseconds awaitFor{0};
  // The tenant schema the run is for (TARNIX_TENANT_SCHEMA): the URL's
  // search_path is that schema alone, and the bookkeeping table (so the
  // migration lock) is the one in it. Empty: the URL as given.
  std::string tenantSchema{};
  // Schema files this run leaves to the end of the fleet
  // (TARNIX_JOB_DEFER_DUMPS, set by the parent): the engine's
  // (./db/schema.sql) and the env file's (TARNIX_SCHEMA_FILE). The run writes
  // neither and reports in its Outcome which it would have written.
  SchemaFiles deferDumps{};
  // Set: the run writes these schema files from the database as it is and
  // does nothing else (TARNIX_JOB_DUMP_ONLY): the one write of a file that
  // several runs of a fleet share.
  SchemaFiles dumpOnly{};

  // True iff the run prints JSON: -status, a dry run, a mark or a redo with
  // -format json. Then nothing but one object per env file goes to
  // standard output.
  bool Json() const {
    return format == Format::kJson && (mode == Mode::kStatus || dryRun || mode == Mode::kRedo ||
                                       mode == Mode::kVerify || mode == Mode::kBaseline ||
                                       IsMark());
  }
  bool IsMark() const {
    return mode == Mode::kMarkApplied || mode == Mode::kMarkPending || mode == Mode::kAccept;
  }
};

// The settings a run reads from the environment.
struct Settings {
  // TARNIX_LOCK_TIMEOUT: unset keeps the engine's limit; zero waits without one.
  std::optional<std::chrono::nanoseconds> lockTimeout{};
  // TARNIX_WAIT_TIMEOUT: how long to wait for the database; zero: not at all.
  std::chrono::nanoseconds waitTimeout{0};
  // TARNIX_PG_DUMP_TIMEOUT: unset keeps the engine's limit; zero: none.
  std::optional<std::chrono::nanoseconds> dumpTimeout{};
  bool history = true;  // TARNIX_HISTORY
  bool strict = false;  // TARNIX_STRICT
  // TARNIX_DDL_LOCK_TIMEOUT, TARNIX_DDL_STATEMENT_TIMEOUT: the lock_timeout
  // and statement_timeout of the migration's session; unset: the server's.
  std::optional<std::chrono::nanoseconds> ddlLockTimeout{};
  std::optional<std::chrono::nanoseconds> ddlStatementTimeout{};
  // TARNIX_DDL_RETRIES: how often a section that timed out on a lock or
  // deadlocked is tried again; unset: 3 with a lock timeout, else none.
  std::optional<int> ddlRetries{};
  bool lintStrict = false;  // TARNIX_LINT=strict
  // TARNIX_VERIFY_URL, parsed: the scratch database of -verify; unset: one
  // the replay names after the run. Shown only through Masked().
  std::optional<base::Url> verifyUrl{};

  // The retries a run makes, with the default filled in.
  int DdlRetries() const {
    if (ddlRetries) return *ddlRetries;
    return ddlLockTimeout && ddlLockTimeout->count() > 0 ? 3 : 0;
  }
};

// One variable of the environment that the program reads.
struct SettingSpec {
  std::string_view name;
  std::string_view help;  // the -help line
  // Reads the variable's value (set and not empty) into `settings`; fails
  // naming the variable. A duration ("90s", "10m"; "0" is zero) that is
  // none, or negative, fails with one wording for every setting: invalid
  // NAME "VALUE": REASON; write a number with a unit, such as 30s or 10m. Null for a variable read elsewhere: DATABASE_URL
  // together with the env file (ReadOptions), pg_dump's key by the driver.
  base::Status (*read)(std::string_view name, std::string_view value, Settings& settings);
};

// Every setting, in the order -help prints them and a run reads them.
std::span<const SettingSpec> SettingTable();

// Every setting of SettingTable that the environment sets (and not to
// empty), read in order; fails at the first bad one, naming it.
base::Result<Settings> ReadSettings();

// The error of a run for a named env file when neither it nor the
// environment gives a database URL.
const base::Error& ErrNoDatabaseURL();

// One database's run, as it is given.
struct Options {
  RunRequest request;
  EnvConfig envFile;
  // The database URL as resolved (env file, then DATABASE_URL, then the
  // default); the run connects and dumps with it, parsed once into `url`.
  std::string databaseURL;
  base::Url url;
  std::string shownURL;  // databaseURL with its passwords masked
  // The dialect whose built-in set the run uses (SetDialectOf).
  const Dialect* setDialect = nullptr;
  Settings settings;
};

// What a run is reported under, once it is known: the database URL as
// resolved, and the name of its set's dialect once the URL parsed.
struct RunLabel {
  std::string databaseURL;
  std::string dialect;
};

// Reads the options of a run: resolves the URL (failing with
// ErrNoDatabaseURL for a named env file without one; logging "DATABASE_URL
// not set, using default" when it takes the default), parses it (the
// parser's error, with a hint to percent-encode when the password holds a
// reserved character), then reads every setting of SettingTable in order.
// `label` receives the URL once it is resolved and the dialect once it
// parsed, also when a later step fails, so that a failed run can still be
// reported under its database.
base::Result<Options> ReadOptions(const EnvConfig& config, const RunRequest& request,
                                  RunLabel& label);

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

}  // namespace tarnix::cli
