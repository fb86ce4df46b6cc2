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

namespace tarnix::cli {

// Dumps the database of `dbURL` (postgres, postgresql, sqlite, sqlite3) and
// replaces `schemaFile` with the text atomically (a new file gets mode 644
// under the umask, an existing one keeps its mode, a symbolic link at the
// path is replaced, not followed; missing parent folders are not created). Errors: "invalid database URL: %w",
// "unsupported driver for schema dump: %s", the dump's own error unchanged,
// "failed to write schema file: %w".
base::Status dumpSchema(std::string_view dbURL, const std::string& schemaFile);

// The tables, indexes and foreign keys of the `public` schema. `dbURL` is
// handed to the client unchanged.
base::Result<std::string> dumpPostgresSchema(std::string_view dbURL);

// The stored CREATE statements of the tables (internal sqlite_% tables left
// out) and of the indexes that have stored text, read from the file that the
// SQLite driver takes `dbURL` to name. A missing database file is not
// created: the dump fails with "failed to query tables: %w". Error: "invalid
// database URL: %w" when the URL does not parse.
base::Result<std::string> dumpSQLiteSchema(std::string_view dbURL);

}  // namespace tarnix::cli
