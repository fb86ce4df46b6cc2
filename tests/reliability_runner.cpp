// A small program for the concurrency tests: applies or rolls back the
// migration files of an OS folder through the engine, as one of several
// processes started at once.
//
//   reliability_runner URL FOLDER up|down
//
// Progress lines go to standard output, an error to standard error; the exit
// status is 0 on success, 1 on failure and 2 for wrong arguments.
#include <iostream>
#include <string>

#include "pkg/base/url.h"
#include "pkg/driver/postgres/postgres.h"
#include "pkg/driver/sqlite/sqlite.h"
#include "pkg/tarnix/db.h"

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[3]) != "up" && std::string(argv[3]) != "down")) {
    std::cerr << "usage: reliability_runner URL FOLDER up|down\n";
    return 2;
  }
  tarnix::postgres::Register();
  tarnix::sqlite::Register();
  auto url = tarnix::base::ParseUrl(argv[1]);
  if (!url) {
    std::cerr << "error: " << url.error().Message() << "\n";
    return 1;
  }
  tarnix::Config config;
  config.DatabaseURL = *url;
  config.MigrationsDir = {argv[2]};
  config.AutoDumpSchema = false;
  tarnix::DB db(std::move(config));
  tarnix::base::Status s = std::string(argv[3]) == "up" ? db.CreateAndMigrate() : db.Rollback();
  std::cout.flush();
  if (!s) {
    std::cerr << "error: " << s.error().Message() << "\n";
    return 1;
  }
  return 0;
}
