#include "cmd/migrate/run.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/migrate/schema_dump.h"
#include "db/migrations.h"
#include "pkg/base/duration.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/base/url.h"
#include "pkg/sqldb/sqldb.h"
#include "pkg/tarnix/db.h"
#include "pkg/tarnix/errors.h"

namespace tarnix::cli {
namespace {

std::string resolveDatabaseURL(const EnvConfig& config) {
  std::string url = config.DatabaseURL;
  if (url.empty()) {
    const char* env = std::getenv("DATABASE_URL");
    if (env != nullptr) url = env;
  }
  if (url.empty()) {
    logLine("DATABASE_URL not set, using default");
    url = std::string(kDefaultDatabaseURL);
  }
  return std::string(TrimQuotes(url));
}

// The wait for another run's migration lock from TARNIX_LOCK_TIMEOUT: a
// duration ("90s", "10m") or "0" for no limit; nullopt when unset or empty,
// which leaves the engine's default.
base::Result<std::optional<std::chrono::nanoseconds>> lockTimeoutFromEnv() {
  const char* env = std::getenv("TARNIX_LOCK_TIMEOUT");
  if (env == nullptr || *env == '\0') return std::nullopt;
  base::Result<std::chrono::nanoseconds> d = base::ParseDuration(env);
  if (!d) return base::Errorf("TARNIX_LOCK_TIMEOUT: %w", d.error());
  if (d->count() < 0) return base::Errorf("TARNIX_LOCK_TIMEOUT: negative duration \"%s\"", env);
  return *d;
}

// True iff `err` says that the PostgreSQL database does not exist
// (SQLSTATE 3D000, invalid_catalog_name).
bool isMissingDatabase(const base::Error& err) {
  const sqldb::ServerError* se = base::As<sqldb::ServerError>(err);
  return se != nullptr && se->Sqlstate() == "3D000";
}

// Prints every migration file of `fs` as pending, in file-name order. Used
// when the database does not exist yet, so the engine cannot list them.
base::Status printSetMigrations(const base::ReadOnlyFS& fs, std::ostream& out) {
  base::Result<std::vector<base::DirEntry>> entries = fs.ReadDir(".");
  if (!entries) return entries.error();
  std::vector<std::string> names;
  for (const base::DirEntry& e : *entries) {
    if (!e.isDir && MigrationFileVersion(e.name)) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) out << *MigrationFileVersion(name) << " " << name << "\n";
  return {};
}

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

base::Status rollbackAll(DB& db, std::ostream& out) {
  out << "\nRolling back all migrations...\n";
  while (true) {
    base::Result<std::vector<Migration>> found = db.FindMigrations();
    if (!found) return found.error();
    size_t appliedCount =
        std::count_if(found->begin(), found->end(), [](const Migration& m) { return m.Applied; });
    if (appliedCount == 0) break;
    base::Status rolledBack = db.Rollback();
    // A run rolling back at the same moment may have undone the rest since
    // the count above: then nothing is left, which is what was asked for.
    if (!rolledBack && base::Is(rolledBack.error(), ErrNoRollback)) break;
    TARNIX_RETURN_IF_ERROR(rolledBack);
  }
  out << "No more migrations to rollback.\n";
  out << "All migrations rolled back successfully!\n";
  return {};
}

}  // namespace

void logLine(std::string_view message) {
  std::cout.flush();
  base::LogLine(message);
}

namespace {

bool usesPostgresSet(const base::Url& u) {
  return u.scheme == "postgres" || u.scheme == "postgresql";
}

}  // namespace

base::Result<std::shared_ptr<const base::ReadOnlyFS>> getMigrationsFS(std::string_view dbURL) {
  base::Result<base::Url> u = base::ParseUrl(dbURL);
  if (!u) return base::Errorf("invalid database URL: %w", u.error());
  if (usesPostgresSet(*u)) return db::MigrationsPG();
  return db::MigrationsSqlite();
}

base::Status runMigrate(const EnvConfig& config, bool downFlag, bool downAllFlag,
                        std::ostream& out) {
  const std::string dbURL = resolveDatabaseURL(config);
  base::Result<base::Url> u = base::ParseUrl(dbURL);
  if (!u) return u.error();

  DB db = New(*u);
  base::Result<std::optional<std::chrono::nanoseconds>> lockTimeout = lockTimeoutFromEnv();
  if (!lockTimeout) return lockTimeout.error();
  if (*lockTimeout) db.LockTimeout = **lockTimeout;
  base::Result<std::shared_ptr<const base::ReadOnlyFS>> fs = getMigrationsFS(dbURL);
  if (!fs) return fs.error();
  db.FS = *fs;
  db.MigrationsDir = {"."};
  // An error that points into a migration names the file the set was built
  // from, so that an editor can open it there.
  db.SourceDir = usesPostgresSet(*u) ? "db/pg/migrations" : "db/sqlite/migrations";
  db.Log = &out;
  // The engine calls this only when its dump tool exists but failed, or the
  // file could not be written; the run itself still succeeds.
  db.OnDumpError = [schemaFile = db.SchemaFile](const base::Error& err) {
    logLine(base::Sprintf("Warning: failed to write schema file %s: %s", schemaFile,
                          oneLine(err.Message())));
  };

  out << "\nDatabase: " << base::MaskUrlText(dbURL) << "\n";
  out << "Migrations:\n";
  const bool apply = !downFlag && !downAllFlag;
  base::Result<std::vector<Migration>> found = db.FindMigrations();
  if (found) {
    for (const Migration& m : *found) out << m.Version << " " << m.FilePath << "\n";
  } else if (apply && isMissingDatabase(found.error())) {
    // A database that does not exist yet has no applied migrations; the
    // apply below creates it.
    TARNIX_RETURN_IF_ERROR(printSetMigrations(**fs, out));
  } else {
    return found.error();
  }

  if (downAllFlag) {
    TARNIX_RETURN_IF_ERROR(rollbackAll(db, out));
  } else if (downFlag) {
    out << "\nRolling back last migration...\n";
    TARNIX_RETURN_IF_ERROR(db.Rollback());
    out << "Rollback completed successfully!\n";
  } else {
    out << "\nApplying...\n";
    TARNIX_RETURN_IF_ERROR(db.CreateAndMigrate());
    out << "Migrations applied successfully!\n";
    if (!config.SchemaFile.empty()) {
      out << "\nDumping schema to " << config.SchemaFile << "...\n";
      if (auto s = dumpSchema(dbURL, config.SchemaFile); !s) {
        return base::Errorf("failed to dump schema: %w", s.error());
      }
      out << "Schema dumped successfully!\n";
    }
  }
  out.flush();
  return {};
}

base::Status runMigrate(const EnvConfig& config, bool downFlag, bool downAllFlag) {
  return runMigrate(config, downFlag, downAllFlag, std::cout);
}

}  // namespace tarnix::cli
