#include "cmd/migrate/schema_dump.h"

#include <memory>

#include "pkg/base/fs.h"
#include "pkg/base/url.h"
#include "pkg/tarnix/driver.h"

namespace tarnix::cli {

base::Result<std::string> dumpCatalogue(std::string_view dbURL) {
  base::Result<base::Url> u = base::ParseUrl(dbURL);
  if (!u) return base::Errorf("invalid database URL: %w", u.error());
  return dumpCatalogue(*u);
}

base::Result<std::string> dumpCatalogue(const base::Url& u) {
  const Dialect* dialect = LookupDialect(u.scheme);
  if (dialect == nullptr || !dialect->catalogueDump) {
    return base::Errorf("unsupported driver for schema dump: %s", u.scheme);
  }
  // The same connection rules as the run's (on a host list, the primary):
  // the dump reads through a session of the run's own driver.
  std::unique_ptr<Driver> driver =
      dialect->driver(DriverConfig{.DatabaseURL = u, .MigrationsTableName = "schema_migrations"});
  base::Result<std::unique_ptr<Session>> session = driver->Open();
  if (!session) return base::Errorf("failed to connect to %s: %w", dialect->name, session.error());
  return (*session)->DumpCatalogue();
}

base::Status dumpSchema(std::string_view dbURL, const std::string& schemaFile) {
  base::Result<base::Url> u = base::ParseUrl(dbURL);
  if (!u) return base::Errorf("invalid database URL: %w", u.error());
  return dumpSchema(*u, schemaFile);
}

base::Status dumpSchema(const base::Url& u, const std::string& schemaFile) {
  base::Result<std::string> schema = dumpCatalogue(u);
  if (!schema) return schema.error();

  // Replaced whole, like ./db/schema.sql: a kill mid-write leaves the old
  // file, and a link at the path is replaced instead of writing through it.
  if (auto s = base::WriteFileAtomic(schemaFile, *schema, 0644); !s) {
    return base::Errorf("failed to write schema file: %w", s.error());
  }
  return {};
}

}  // namespace tarnix::cli
