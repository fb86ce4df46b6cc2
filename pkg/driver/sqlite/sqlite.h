// The engine's driver for SQLite database files (URL schemes "sqlite" and
// "sqlite3").
//
// The database is the file the URL names (DatabasePath): the URL text without
// a leading "sqlite3:" and then without a leading "sqlite:", so
// "sqlite3:./db/test.db" is ./db/test.db. The driver works through the
// sqlite3 backend of sqldb: Open() gives the run's session, one connection
// on the file, which the caller owns; the other operations close what they
// open.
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
// holds it, as its resolved path names it, so two paths to one file (a
// symbolic link, "./a/../a/x.db") take turns; see the session's comment for
// why not the file.
//
// Register() must be called from main before the engine runs.
#pragma once

#include <memory>
#include <string>
#include "pkg/base/url.h"
#include "pkg/tarnix/driver.h"

namespace tarnix::sqlite {

// Registers the dialect "sqlite": NewDriver under the schemes "sqlite" and
// "sqlite3", with the catalogue dump.
void Register();

// A driver for the database file of `config.DatabaseURL`. Opens nothing.
std::unique_ptr<Driver> NewDriver(const DriverConfig& config);

// The database file path of the parsed URL `u`, the one rule for every user
// of a SQLite URL (the driver and the program's own schema dump): the URL
// printed with its path decoded (so "my%20db.db" is the file "my db.db"),
// then a leading "sqlite3:" and a leading "sqlite:" removed
// ("sqlite:///tmp/x.db" gives "///tmp/x.db", which the OS reads as
// /tmp/x.db). An opaque path ("sqlite3:./x.db") is kept as written; the
// query and fragment stay part of the name.
std::string DatabasePath(const base::Url& u);

}  // namespace tarnix::sqlite
