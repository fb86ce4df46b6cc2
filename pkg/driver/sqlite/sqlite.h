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
// it, leaves no stray empty database behind. A URL that names no file is
// refused rather than read as sqlite3's fleeting temporary database.
//
// The bookkeeping table is `schema_migrations (version varchar(128) primary
// key)` under the configured name. "main.x" names table x of the main
// database; "temp.x" is refused, since a temporary table vanishes with its
// connection; any other text, dots included, is one table name.
//
// Concurrent runs on one file serialise on an flock(2) of the folder that
// holds it (LockMigrations); see the lock's comment for why not the file.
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
