// bench_engine: applies or rolls back every migration file of an OS folder,
// driving the engine exactly as the migrate program drives it for its
// embedded sets (list, then CreateAndMigrate; or list, then roll back all),
// so that generated migration sets can be timed without building them into a
// binary.
//
// Usage: bench_engine up|down-all DATABASE_URL FOLDER
// TARNIX_BENCH_HISTORY=on keeps the history, as the program does by default.
// Progress goes to standard output like the program's; the exit status is 1
// on any error, with the error on standard error.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/url.h"
#include "pkg/driver/postgres/postgres.h"
#include "pkg/driver/sqlite/sqlite.h"
#include "pkg/tarnix/db.h"

namespace {

// Rolls back every applied migration the way `migrate -da` does: in one
// engine operation where the engine has one, else one Rollback after the
// other until the listing shows nothing applied.
template <class Engine>
tarnix::base::Status rollbackAll(Engine& db) {
  if constexpr (requires { db.RollbackAll(); }) {
    return db.RollbackAll();
  } else {
    while (true) {
      TARNIX_ASSIGN_OR_RETURN(auto listed, db.FindMigrations());
      if (std::none_of(listed.begin(), listed.end(),
                       [](const tarnix::Migration& m) { return m.Applied; })) {
        return {};
      }
      TARNIX_RETURN_IF_ERROR(db.Rollback());
    }
  }
}

// Says that the lock follows the listing, as the migrate program does,
// where the engine takes the hint.
template <class Engine>
void expectLock(Engine& db) {
  if constexpr (requires { db.ExpectLock(); }) db.ExpectLock();
}

tarnix::base::Status run(const std::string& op, const std::string& url, const std::string& dir) {
  using namespace tarnix;
  TARNIX_ASSIGN_OR_RETURN(base::Url u, base::ParseUrl(url));
  Config config;
  config.DatabaseURL = u;
  config.MigrationsDir = {dir};  // FS stays null: the OS files
  // The migrate program keeps the history unless TARNIX_HISTORY=off.
  const char* history = std::getenv("TARNIX_BENCH_HISTORY");
  config.History = history != nullptr && std::string(history) == "on";
  config.ToolVersion = "bench";
  config.Log = &std::cout;
  config.OnDumpError = [](const base::Error& err) {
    std::cerr << "Warning: failed to write schema file: " << err.Message() << "\n";
  };
  DB db(std::move(config));

  std::cout << "\nDatabase: " << u.Masked() << "\nMigrations:\n";
  expectLock(db);
  TARNIX_ASSIGN_OR_RETURN(auto found, db.FindMigrations());
  for (const Migration& m : found) std::cout << m.Version << " " << m.FilePath << "\n";

  if (op == "up") {
    std::cout << "\nApplying...\n";
    TARNIX_RETURN_IF_ERROR(db.CreateAndMigrate());
    std::cout << "Migrations applied successfully!\n";
  } else {
    std::cout << "\nRolling back all migrations...\n";
    TARNIX_RETURN_IF_ERROR(rollbackAll(db));
    std::cout << "No more migrations to rollback.\n";
    std::cout << "All migrations rolled back successfully!\n";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the program sets it up at its start.
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  if (argc != 4 || (std::string(argv[1]) != "up" && std::string(argv[1]) != "down-all")) {
    std::cerr << "usage: bench_engine up|down-all DATABASE_URL FOLDER\n";
    return 2;
  }
  tarnix::postgres::Register();
  tarnix::sqlite::Register();
  tarnix::base::Status s = run(argv[1], argv[2], argv[3]);
  std::cout.flush();
  if (!s) {
    std::cerr << "bench_engine: " << s.error().Message() << "\n";
    return 1;
  }
  return 0;
}
