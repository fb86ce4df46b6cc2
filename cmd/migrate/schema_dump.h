// The program's own schema dump: CREATE statements read from the database
// catalogue (and, for PostgreSQL, ALTER TABLE statements for the foreign
// keys), written to the env file's schema file after a successful apply.
//
// The dump only reads the catalogue. The text is built in memory and the
// file is written only once the whole dump has succeeded, so a failure
// leaves an existing file untouched. Every handle opened here is closed on
// every path out.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/url.h"

namespace tarnix::cli {

// Dumps the database of `dbURL` (a scheme whose dialect offers the
// catalogue dump: postgres, postgresql, sqlite, sqlite3) and replaces
// `schemaFile` with the text atomically (a new file gets mode 644 under the
// umask, an existing one keeps its mode, a symbolic link at the path is
// replaced, not followed; missing parent folders are not created). Errors:
// those of dumpCatalogue, "failed to write schema file: %w".
base::Status dumpSchema(std::string_view dbURL, const std::string& schemaFile);
// The same for the parsed URL of a run (never "invalid database URL").
base::Status dumpSchema(const base::Url& u, const std::string& schemaFile);

// The catalogue dump of the database of `dbURL`, read through a session of
// the driver its scheme selects: for PostgreSQL the tables, indexes and
// foreign keys of the `public` schema; for SQLite the stored CREATE
// statements of the tables (internal sqlite_% tables left out) and of the
// indexes that have stored text, from the file the SQLite driver takes the
// URL to name (a missing file is not created: the dump fails with "failed to
// query tables: %w"). Errors: "invalid database URL: %w", "unsupported
// driver for schema dump: %s" (the scheme), "failed to connect to DIALECT:
// %w", and the session's own.
base::Result<std::string> dumpCatalogue(std::string_view dbURL);
base::Result<std::string> dumpCatalogue(const base::Url& u);

}  // namespace tarnix::cli
