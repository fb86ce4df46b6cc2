// The engine's driver for SQLite database files (URL schemes "sqlite" and
// "sqlite3").
//
// The database is the file the URL names: the URL text without a leading
// "sqlite3:" and then without a leading "sqlite:", so "sqlite3:./db/test.db"
// is ./db/test.db. The driver works through the sqlite3 backend of sqldb and,
// like every driver, keeps nothing open between operations: Open() hands its
// handle to the caller, and the other operations close what they open.
//
// Opening never creates the file: only CreateDatabase does, so listing the
// migrations of a database that does not exist yet, or a failed run against
// it, leaves no stray empty database behind. The bookkeeping table is
// `schema_migrations (version varchar(128) primary key)` under the configured
// name. A name "main.x" or "temp.x" names table x in that schema of the
// connection; any other text, dots included, is one table name.
//
// Register() must be called from main before the engine runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/tarnix/driver.h"

namespace tarnix::sqlite {

// Registers NewDriver under the schemes "sqlite" and "sqlite3".
void Register();

// A driver for the database file of `config.DatabaseURL`. Opens nothing.
std::unique_ptr<Driver> NewDriver(const DriverConfig& config);

// The database file path of the URL text `dbURL`: a leading "sqlite3:" and
// then a leading "sqlite:" removed, both exact and case-sensitive
// ("sqlite:///tmp/x.db" gives "///tmp/x.db", which the OS reads as /tmp/x.db).
std::string DatabasePath(std::string_view dbURL);

}  // namespace tarnix::sqlite
