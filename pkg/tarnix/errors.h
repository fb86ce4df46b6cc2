// The engine's fixed error values. Each is created once and compared by
// identity (base::Is) through any wrapping; nothing that runs during static
// start-up creates or tests them.
#pragma once

#include "pkg/base/error.h"

namespace tarnix {

extern const base::Error ErrNoMigrationFiles;   // "no migration files found"
extern const base::Error ErrInvalidURL;         // "invalid url, have you set ..."
extern const base::Error ErrNoRollback;         // "can't rollback: no migrations have been applied"
extern const base::Error ErrCantConnect;        // "unable to connect to database"
extern const base::Error ErrUnsupportedDriver;  // "unsupported driver"
extern const base::Error ErrMigrationDirNotFound;  // "could not find migrations directory"
extern const base::Error ErrCreateDirectory;       // "unable to create directory"
// "schema dump unavailable": a driver's DumpSchema wraps this when its dump
// tool is not installed, so the automatic dump after a migration stays
// silent instead of warning.
extern const base::Error ErrDumpUnavailable;
// Marks (base::Mark) that a driver puts on its own errors, which keep their
// text: "database does not exist" when the server or file answers that the
// database is not there yet, and "database not reachable" when a connection
// failed before any login, because the server refused it, could not be
// reached or is still starting up; waiting may help with the second only.
extern const base::Error ErrDatabaseNotFound;
extern const base::Error ErrDatabaseUnreachable;
// The parser's errors, returned unwrapped.
extern const base::Error ErrParseMissingUp;       // no up marker / a second down marker
extern const base::Error ErrParseMissingDown;     // a section without a down marker
extern const base::Error ErrParseWrongOrder;      // down marker above the up marker
extern const base::Error ErrParseUnexpectedStmt;  // a statement before the first up marker
// "migration holds a NUL byte": the database clients read a statement text
// only up to its first NUL, so the rest of the block would silently never
// run. Returned wrapped with the line and column; Migration::Parse adds the
// file's path.
extern const base::Error ErrParseNulByte;
// "no migration of this build has the target version": a -to VERSION that
// names no embedded migration (nor 0 for a rollback of everything).
extern const base::Error ErrUnknownTarget;
// "the target version is not applied": a roll back to a version that the
// database does not record as applied, which would leave it neither as the
// user asked nor as it was.
extern const base::Error ErrTargetNotApplied;
// "a table of the history's name is not the tool's history": marks the
// error that names the table and the setting to use (ForeignHistoryTable).
extern const base::Error ErrForeignHistoryTable;

}  // namespace tarnix
