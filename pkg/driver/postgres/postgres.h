// The engine's driver for PostgreSQL databases.
//
// The driver serves the URL schemes "postgres", "postgresql", "redshift" and
// "spanner-postgres". It rewrites the user's database URL into the
// connection URL libpq expects, creates the target database and answers
// whether it exists, keeps the bookkeeping table (schema_migrations by
// default), turns failed statements into QueryErrors with the server's
// position, serialises concurrent runs with an advisory lock, and writes the
// schema file through pg_dump.
//
// A Driver owns only its settings (the URL, the log stream, the table name):
// every operation opens the handles it needs and closes them before it
// returns, except Open(), whose session (the run's migration connection and
// the lock's own connection) belongs to the caller. The driver
// class and its pure helpers are the driver's own business
// (pkg/driver/postgres/internal.h); the engine reaches it through the
// registry only.
#pragma once

#include <memory>

#include "pkg/tarnix/driver.h"

namespace tarnix::postgres {

// Registers the dialect "postgres" (schemes "postgres" and "postgresql",
// with the catalogue dump) and the dialect "redshift" (schemes "redshift"
// and "spanner-postgres", without it), both served by NewDriver. main calls
// it before anything else.
void Register();

// A driver for `config`. It checks nothing and connects to nothing.
std::unique_ptr<Driver> NewDriver(const DriverConfig& config);

}  // namespace tarnix::postgres
