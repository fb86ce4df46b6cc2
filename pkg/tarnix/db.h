// The engine object DB and the migrations it finds.
//
// DB holds only settings; each entry operation builds its own driver, opens
// and closes its own handles, and keeps nothing open when it returns, so one
// DB serves any number of operations in a row. Progress lines go to Log.
#pragma once

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fs.h"
#include "pkg/base/url.h"
#include "pkg/tarnix/driver.h"
#include "pkg/tarnix/parser.h"

namespace tarnix {

// One migration file.
struct Migration {
  bool Applied = false;
  std::string FileName;
  std::string FilePath;
  std::shared_ptr<const base::ReadOnlyFS> FS;  // null: the OS files
  std::string Version;

  // The file's sections, or its read error or parse error, unwrapped.
  base::Result<std::vector<ParsedMigration>> Parse() const;
  base::Result<std::string> readFile() const;
};

class DB {
 public:
  bool AutoDumpSchema = true;
  std::optional<base::Url> DatabaseURL;
  std::string DriverName;
  std::shared_ptr<const base::ReadOnlyFS> FS;
  std::ostream* Log = &std::cout;
  std::vector<std::string> MigrationsDir{"./db/migrations"};
  std::string MigrationsTableName = "schema_migrations";
  std::string SchemaFile = "./db/schema.sql";
  bool Strict = false;
  bool Verbose = false;
  bool WaitBefore = false;
  std::chrono::nanoseconds WaitInterval = std::chrono::seconds(1);
  std::chrono::nanoseconds WaitTimeout = std::chrono::seconds(60);
  std::vector<std::string> Args;

  // The driver for DatabaseURL (or DriverName), after waiting when
  // WaitBefore is set. ErrInvalidURL, ErrUnsupportedDriver, ErrCantConnect.
  base::Result<std::unique_ptr<tarnix::Driver>> Driver();

  base::Result<std::vector<Migration>> FindMigrations();
  base::Status CreateAndMigrate();
  base::Status Migrate();
  base::Status Rollback();
  base::Status DumpSchema();

 private:
  base::Status wait(tarnix::Driver& drv);
  base::Result<std::vector<base::DirEntry>> readMigrationsDir(const std::string& dir) const;
  base::Result<std::unique_ptr<sqldb::Handle>> openDatabaseForMigration(tarnix::Driver& drv);
  void printVerbose(const dbutil::ExecResult& result);
};

// A DB with the engine's defaults for `databaseURL`.
DB New(base::Url databaseURL);

// Creates `dir` and its parents (mode 755 under the umask); ErrCreateDirectory
// wrapped as "%w `%s`" on failure.
base::Status ensureDir(const std::string& dir);

}  // namespace tarnix
