#include "cmd/migrate/options.h"

#include "cmd/migrate/fleet.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <string>

#include "cmd/migrate/log_line.h"
#include "db/migrations.h"
#include "pkg/base/duration.h"
#include "pkg/driver/postgres/postgres.h"
#include "pkg/driver/sqlite/sqlite.h"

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

// The duration `value` of the setting `name`, zero or more.
base::Result<std::chrono::nanoseconds> durationOf(std::string_view name, std::string_view value) {
  base::Result<std::chrono::nanoseconds> d = base::ParseDuration(value);
  const char* reason = !d               ? "not a duration"
                       : d->count() < 0 ? "a duration cannot be negative"
                                        : "";
  if (*reason != '\0') {
    return base::Errorf("invalid %s \"%s\": %s; write a number with a unit, such as 30s or 10m",
                        name, value, reason);
  }
  return *d;
}

// A duration setting into the field `field` of Settings (an optional one
// or not).
template <auto field>
base::Status durationInto(std::string_view name, std::string_view value, Settings& settings) {
  TARNIX_ASSIGN_OR_RETURN(std::chrono::nanoseconds d, durationOf(name, value));
  settings.*field = d;
  return {};
}

// An on/off setting into the field `field`; any other word than on and off
// fails, naming the setting.
template <bool Settings::*field>
base::Status switchInto(std::string_view name, std::string_view value, Settings& settings) {
  if (value != "on" && value != "off") {
    return base::Errorf("invalid %s: want on or off, not \"%s\"", name, value);
  }
  settings.*field = value == "on";
  return {};
}

// A count of retries: a whole number, zero or more.
template <auto field>
base::Status countInto(std::string_view name, std::string_view value, Settings& settings) {
  int n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < 0) {
    return base::Errorf("invalid %s \"%s\": write a whole number, 0 or more, such as 3", name,
                        value);
  }
  settings.*field = n;
  return {};
}

base::Status lintInto(std::string_view name, std::string_view value, Settings& settings) {
  if (value != "strict") {
    return base::Errorf("invalid %s \"%s\": write strict, or leave it unset", name, value);
  }
  settings.lintStrict = true;
  return {};
}

// The scratch database of -verify, parsed once with the other settings; a
// URL that does not parse fails every run, as any bad setting does. Whether
// it is of the run's dialect the replay checks, which knows the run's URL.
base::Status verifyUrlInto(std::string_view name, std::string_view value, Settings& settings) {
  base::Result<base::Url> u = base::ParseUrl(value);
  if (!u) return base::Errorf("invalid %s: %w", name, u.error());
  settings.verifyUrl = std::move(*u);
  return {};
}

constexpr std::array kSettings{
    SettingSpec{"DATABASE_URL",
                "the database when no env file names one (default sqlite3:./db/sqlite/test.db)",
                nullptr},
    SettingSpec{"TARNIX_LOCK_TIMEOUT",
                "how long to wait for another run's migration lock, e.g. 90s or 10m; 0 waits "
                "without limit",
                durationInto<&Settings::lockTimeout>},
    SettingSpec{"TARNIX_WAIT_TIMEOUT",
                "how long to wait for the database to accept connections, e.g. 30s; unset or 0 "
                "does not wait",
                durationInto<&Settings::waitTimeout>},
    SettingSpec{"TARNIX_PG_DUMP_RESTRICT_KEY", "the key pg_dump's --restrict-key gets", nullptr},
    SettingSpec{"TARNIX_PG_DUMP_TIMEOUT",
                "how long pg_dump may run before it is ended (default 10m); 0 lets it run "
                "without limit",
                durationInto<&Settings::dumpTimeout>},
    SettingSpec{"TARNIX_HISTORY",
                "on (default) or off: off keeps the table schema_migrations_history out of the "
                "database",
                switchInto<&Settings::history>},
    SettingSpec{"TARNIX_SHARD",
                "I/N: run only shard I of N of the env files or tenant schemas, as -shard does "
                "(a Kubernetes Indexed Job sets it from JOB_COMPLETION_INDEX)",
                nullptr},
    SettingSpec{"TARNIX_TENANT_SCHEMA",
                "the one tenant schema a run is for: its search_path and bookkeeping table",
                nullptr},
    SettingSpec{"TARNIX_DDL_LOCK_TIMEOUT",
                "PostgreSQL: the lock_timeout of the migrations' session, e.g. 5s; a section's "
                "lock_timeout:DURATION option overrides it; unset keeps the server's",
                durationInto<&Settings::ddlLockTimeout>},
    SettingSpec{"TARNIX_DDL_STATEMENT_TIMEOUT",
                "PostgreSQL: the statement_timeout of the migrations' session, e.g. 15m; unset "
                "keeps the server's",
                durationInto<&Settings::ddlStatementTimeout>},
    SettingSpec{"TARNIX_DDL_RETRIES",
                "how often a section that hit its lock timeout or a deadlock is tried again "
                "(default 3 with TARNIX_DDL_LOCK_TIMEOUT, else 0)",
                countInto<&Settings::ddlRetries>},
    SettingSpec{"TARNIX_LINT",
                "strict or unset: strict makes -lint exit 5 on a warning too, not only on an error",
                lintInto},
    SettingSpec{"TARNIX_STRICT",
                "on or off (default): on refuses to apply a migration older than the latest "
                "applied one",
                switchInto<&Settings::strict>},
    SettingSpec{"TARNIX_VERIFY_URL",
                "the scratch database -verify makes and drops, of the run's kind; one that "
                "exists already is refused (default: on PostgreSQL a database named after the "
                "run's, on SQLite a file in a temporary folder)",
                verifyUrlInto},
};

constexpr std::string_view kEncodeHint =
    "the password holds a character that URLs reserve: percent-encode it (for example @ as %40, "
    ": as %3A, / as %2F, ? as %3F, # as %23, % as %25)";

// The URL of a run, parsed; one that does not parse fails with the hint to
// percent-encode the password when that is why.
base::Result<base::Url> parseDatabaseURL(const std::string& dbURL) {
  base::Result<base::Url> u = base::ParseUrl(dbURL);
  if (!u && passwordNeedsEncoding(dbURL)) return base::Errorf("%w; %s", u.error(), kEncodeHint);
  return u;
}

// Fails for a URL that parses only because a password's reserved
// character cut it short: "postgres://app:#secret@host/db" parses, as the
// host "app" and the fragment "secret@host/db", and
// "postgres://app:12/34@host/db" as the host "app", the port 12 and the
// path "/34@host/db" (or with a '?', the query): the user meant a password,
// and no line may show it.
base::Status refuseCutPassword(const std::string& dbURL, const base::Url& u) {
  const char* cut = u.fragment.find('@') != std::string::npos ? "#"
                    : u.path.find('@') != std::string::npos   ? "/"
                    : base::QueryKeyHoldsAt(u.rawQuery)        ? "?"
                                                               : nullptr;
  if (!u.hasUserInfo && cut != nullptr && passwordNeedsEncoding(dbURL)) {
    return base::Errorf("invalid database URL: its user information ends at a %s; %s", cut,
                        kEncodeHint);
  }
  return {};
}

}  // namespace

std::span<const SettingSpec> SettingTable() { return kSettings; }

base::Result<Settings> ReadSettings() {
  Settings settings;
  for (const SettingSpec& setting : kSettings) {
    if (setting.read == nullptr) continue;
    const std::string name(setting.name);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') continue;
    TARNIX_RETURN_IF_ERROR(setting.read(setting.name, value, settings));
  }
  return settings;
}

std::string SchemaFilesText(const SchemaFiles& files) {
  if (files.engine && files.envFile) return "engine,env";
  return files.engine ? "engine" : files.envFile ? "env" : "";
}

SchemaFiles ParseSchemaFiles(std::string_view text) {
  SchemaFiles files;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    files.engine = files.engine || word == "engine";
    files.envFile = files.envFile || word == "env";
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return files;
}

const base::Error& ErrNoDatabaseURL() {
  static const base::Error err = base::NewError("no database named");
  return err;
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
  TARNIX_ASSIGN_OR_RETURN(const Dialect* dialect, SetDialectOf(*u));
  return dialect->migrations.files();
}

base::Result<Options> ReadOptions(const EnvConfig& config, const RunRequest& request,
                                  RunLabel& label) {
  base::Result<std::string> resolved = resolveDatabaseURL(config, request.envFile);
  if (!resolved) return resolved.error();
  // A tenant's run is the env file's URL with the tenant's search_path.
  if (!request.tenantSchema.empty()) {
    label.databaseURL = *resolved;
    resolved = TenantURL(*resolved, request.tenantSchema);
    if (!resolved) return resolved.error();
  }
  label.databaseURL = *resolved;
  TARNIX_ASSIGN_OR_RETURN(base::Url u, parseDatabaseURL(*resolved));
  TARNIX_ASSIGN_OR_RETURN(const Dialect* dialect, SetDialectOf(u));
  label.dialect = dialect->name;
  // A URL its driver cannot use is refused before anything is printed or
  // contacted.
  TARNIX_RETURN_IF_ERROR(CheckDatabaseUrl(u));
  TARNIX_RETURN_IF_ERROR(refuseCutPassword(*resolved, u));
  Options options{.request = request,
                  .envFile = config,
                  .databaseURL = *resolved,
                  .url = std::move(u),
                  .shownURL = base::MaskUrlText(*resolved),
                  .setDialect = dialect,
                  .settings = {}};
  // Every setting is read before anything is printed or touched.
  TARNIX_ASSIGN_OR_RETURN(Settings settings, ReadSettings());
  options.settings = settings;
  return options;
}

}  // namespace tarnix::cli
