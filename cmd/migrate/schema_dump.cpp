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

namespace {

// The driver the dump reads through: the run's own, with the same connection
// rules (on a host list, the primary). It opens nothing yet.
base::Result<std::unique_ptr<Driver>> catalogueDriver(const base::Url& u) {
  const Dialect* dialect = LookupDialect(u.scheme);
  if (dialect == nullptr || !dialect->catalogueDump) {
    return base::Errorf("unsupported driver for schema dump: %s", u.scheme);
  }
  return dialect->driver(DriverConfig{.DatabaseURL = u, .MigrationsTableName = "schema_migrations"});
}

base::Result<std::string> dumpCatalogueWith(Driver& driver, const base::Url& u) {
  base::Result<std::unique_ptr<Session>> session = driver.Open();
  if (!session) {
    return base::Errorf("failed to connect to %s: %w", LookupDialect(u.scheme)->name,
                        session.error());
  }
  return (*session)->DumpCatalogue();
}

}  // namespace

base::Result<std::string> dumpCatalogue(const base::Url& u) {
  TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<Driver> driver, catalogueDriver(u));
  return dumpCatalogueWith(*driver, u);
}

base::Status dumpSchema(std::string_view dbURL, const std::string& schemaFile) {
  base::Result<base::Url> u = base::ParseUrl(dbURL);
  if (!u) return base::Errorf("invalid database URL: %w", u.error());
  return dumpSchema(*u, schemaFile);
}

base::Status dumpSchema(const base::Url& u, const std::string& schemaFile) {
  TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<Driver> driver, catalogueDriver(u));
  TARNIX_RETURN_IF_ERROR(RefuseSchemaFileOnDatabase(*driver, schemaFile));
  base::Result<std::string> schema = dumpCatalogueWith(*driver, u);
  if (!schema) return schema.error();

  // Replaced whole, like ./db/schema.sql: a kill mid-write leaves the old
  // file, and a link at the path is replaced instead of writing through it.
  if (auto s = base::WriteFileAtomic(schemaFile, *schema, 0644); !s) {
    return base::Errorf("failed to write schema file: %w", s.error());
  }
  return {};
}

}  // namespace tarnix::cli
