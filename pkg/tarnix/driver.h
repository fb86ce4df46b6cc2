// The driver interface, its registry, and QueryError.
//
// A driver implements the engine's database work for one kind of database.
// The engine builds a fresh driver for every operation (constructing one is
// cheap and opens nothing); the driver keeps no connection between calls.
// Drivers are registered under URL schemes by explicit Register() calls from
// main: a self-registering static in a static library would be dropped by
// the linker.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/url.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/sqldb/sqldb.h"

namespace tarnix {

struct DriverConfig {
  base::Url DatabaseURL;
  std::ostream* Log = nullptr;
  std::string MigrationsTableName;
  // How long LockMigrations waits for another run's lock; zero: no limit.
  std::chrono::nanoseconds LockTimeout = std::chrono::minutes(10);
};

// A lock that keeps concurrent runs of the tool from changing one database
// at the same time; released when destroyed.
class MigrationLock {
 public:
  virtual ~MigrationLock() = default;
  // Fails when the lock is no longer held, for instance because the
  // connection that held it ended; the engine asks before each migration so
  // that a run which lost its lock stops instead of racing another run.
  virtual base::Status Check() { return {}; }
};

// One statement of a block, as offsets into the block: the bytes
// [begin, end). `code` is the offset of the statement's first byte past the
// white space and comments before it; it equals `end` when the span holds
// nothing to run (only comments, white space and its semicolon).
struct StatementSpan {
  size_t begin = 0;
  size_t end = 0;
  size_t code = 0;
  bool Empty() const { return code >= end; }
  bool operator==(const StatementSpan&) const = default;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Status CreateDatabase() = 0;
  virtual base::Status CreateMigrationsTable(sqldb::Handle& db) = 0;
  virtual base::Result<bool> DatabaseExists() = 0;
  virtual base::Status DeleteMigration(dbutil::Transaction& db, std::string_view version) = 0;
  virtual base::Status DropDatabase() = 0;
  virtual base::Result<std::string> DumpSchema(sqldb::Handle& db,
                                               const std::vector<std::string>& extraArgs) = 0;
  virtual base::Status InsertMigration(dbutil::Transaction& db, std::string_view version) = 0;
  virtual base::Result<bool> MigrationsTableExists(sqldb::Handle& db) = 0;
  // A new handle on the URL's database; the caller owns and closes it.
  virtual base::Result<std::unique_ptr<sqldb::Handle>> Open() = 0;
  virtual base::Status Ping() = 0;
  virtual base::Error QueryError(std::string_view query, base::Error err) = 0;
  virtual base::Result<std::set<std::string>> SelectMigrations(sqldb::Handle& db, int limit) = 0;

  // Takes the lock that serialises concurrent runs on this database, held
  // through `db` until the returned object is destroyed. Drivers without
  // such a lock return nullptr.
  virtual base::Result<std::unique_ptr<MigrationLock>> LockMigrations(sqldb::Handle& db) {
    (void)db;
    return std::unique_ptr<MigrationLock>();
  }

  // The statements of `block`, for a block that runs outside a transaction:
  // the engine sends them one at a time, so that each takes effect on its
  // own, as when a client runs the file statement by statement. The spans
  // cover the block in order. The default is the whole block as one.
  virtual std::vector<StatementSpan> SplitStatements(std::string_view block) {
    return {StatementSpan{0, block.size(), 0}};
  }
};

using DriverFunc = std::function<std::unique_ptr<Driver>(const DriverConfig&)>;

// Stores `f` under `scheme`, replacing an earlier registration. Called only
// while the program initialises.
void RegisterDriver(DriverFunc f, std::string scheme);
// The constructor registered under `scheme`, or nullptr.
const DriverFunc* LookupDriver(std::string_view scheme);

// The block a driver appends to its schema dump to record the applied
// versions: the "-- Tarnix schema migrations" comment and, when `literals` is
// not empty, one INSERT into `qualifiedName` with one row per literal. Each
// literal is already an SQL string literal, in the order given.
std::string migrationsBlock(std::string_view qualifiedName,
                            const std::vector<std::string>& literals);

// Where the `position`-th character of `query` is (1-based; text decoded as
// UTF-8, a byte that starts no valid sequence counting as one character):
// its 1-based line and column, a carriage return taking no column, and its
// byte offset. A position beyond the end gives the place just after the last
// character (offset query.size()). `position` must be positive.
struct QueryPosition {
  int line = 1;
  int column = 1;
  size_t offset = 0;
};
QueryPosition LocateQueryPosition(std::string_view query, int position);
// The number of characters of `text`, counted as above.
int CharacterCount(std::string_view text);

// The error of a failed statement: the database's error, the statement text
// and the 1-based character position of the fault (0 when unknown).
class QueryError final : public base::ErrorNode {
 public:
  QueryError(base::Error err, std::string query, int position)
      : err_(std::move(err)), query_(std::move(query)), position_(position) {}
  // "line: L, column: C, position: P: <err>", or the inner text alone when
  // Position is 0 or less.
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {err_}; }
  const base::Error& Err() const { return err_; }
  const std::string& Query() const { return query_; }
  int Position() const { return position_; }

 private:
  base::Error err_;
  std::string query_;
  int position_;
};

}  // namespace tarnix
