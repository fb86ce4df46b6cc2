// One migration run: bring one database to the state of the migration set
// built into the program, or roll migrations back.
//
// runMigrate resolves the database URL (env file, then DATABASE_URL, then
// the SQLite default), picks the embedded set by the URL's scheme, builds
// one engine DB for the run and drives it. Progress goes to `out`; the only
// log lines are the default-URL notice and the warning of a failed
// automatic schema file.
#pragma once

#include <memory>
#include <ostream>
#include <string_view>

#include "cmd/migrate/env_file.h"
#include "pkg/base/error.h"
#include "pkg/base/fs.h"

namespace tarnix::cli {

// The database used when neither the env file nor the environment names one.
inline constexpr std::string_view kDefaultDatabaseURL = "sqlite3:./db/sqlite/test.db";

// Writes `message` through the program's log on standard error, after
// flushing standard output so that progress and log lines keep their order
// on a terminal.
void logLine(std::string_view message);

// The embedded set for the scheme of `dbURL`: the PostgreSQL set for
// postgres and postgresql, the SQLite set for every other scheme. Error:
// "invalid database URL: %w" when the URL does not parse.
base::Result<std::shared_ptr<const base::ReadOnlyFS>> getMigrationsFS(std::string_view dbURL);

// Lists (prints) the migrations, then rolls back all (`downAllFlag`, which
// wins), rolls back one (`downFlag`), or creates the database when missing
// and applies every pending migration, followed by the schema dump when
// `config.SchemaFile` is set. Engine errors are returned unchanged; a failed
// dump as "failed to dump schema: %w".
base::Status runMigrate(const EnvConfig& config, bool downFlag, bool downAllFlag,
                        std::ostream& out);
// The same, with progress on standard output.
base::Status runMigrate(const EnvConfig& config, bool downFlag, bool downAllFlag);

}  // namespace tarnix::cli
