/*
 * Defines the error values that the rest of the engine compares against and wraps. Each message is
 * a bare phrase with no closing full stop, because callers put it in front of a detail: wrapping
 * ErrUnsupportedDriver for the scheme sqlite9 reads "unsupported driver: sqlite9".
 */
#include "pkg/tarnix/errors.h"

namespace tarnix {

// A const at namespace scope is private to its source file unless an earlier declaration says
// extern. The include of errors.h supplies that declaration, so a new value needs its extern line
// there too, or other files fail to link.
const base::Error ErrNoMigrationFiles = base::NewError("no migration files found");
const base::Error ErrInvalidURL = base::NewError(
    "invalid url, have you set your --url flag or DATABASE_URL environment variable?");
const base::Error ErrNoRollback = base::NewError("can't rollback: no migrations have been applied");
const base::Error ErrCantConnect = base::NewError("unable to connect to database");
// The driver tests compare this text literally, as they do that of ErrCantConnect, so rewording
// either breaks them.
const base::Error ErrUnsupportedDriver = base::NewError("unsupported driver");
const base::Error ErrMigrationDirNotFound = base::NewError("could not find migrations directory");
const base::Error ErrCreateDirectory = base::NewError("unable to create directory");
const base::Error ErrDumpUnavailable = base::NewError("schema dump unavailable");
const base::Error ErrDatabaseNotFound = base::NewError("database does not exist");
const base::Error ErrDatabaseUnreachable = base::NewError("database not reachable");
const base::Error ErrParseMissingUp =
    base::NewError("tarnix requires each migration to define an up block with '-- migrate:up'");
const base::Error ErrParseMissingDown =
    base::NewError("tarnix requires each migration to define a down block with '-- migrate:down'");
const base::Error ErrParseWrongOrder =
    base::NewError("tarnix requires '-- migrate:up' to appear before '-- migrate:down'");
const base::Error ErrParseUnexpectedStmt =
    base::NewError("tarnix does not support statements preceding the '-- migrate:up' block");
const base::Error ErrParseNulByte = base::NewError("migration holds a NUL byte");
const base::Error ErrUnknownTarget =
    base::NewError("no migration of this build has the target version");
const base::Error ErrTargetNotApplied = base::NewError("the target version is not applied");
const base::Error ErrForeignHistoryTable =
    base::NewError("a table of the history's name is not the tool's history");

}  // namespace tarnix
