// Which pg_dump program a schema dump runs.
//
// On Debian, `pg_dump` on PATH is postgresql-common's pg_wrapper, a Perl
// program that picks a client version and then runs
// /usr/lib/postgresql/N/bin/pg_dump; starting Perl costs more than many
// dumps take. When nothing the wrapper reads would change its choice, the
// run picks the same binary itself and runs it directly.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnix::postgres {

// What the choice depends on besides the installed files.
struct PgDumpLookup {
  std::string onPath;              // the pg_dump that PATH names, "" if none
  int serverVersion = 0;           // the server's version number (150004), 0 if unknown
  std::vector<std::string> args;   // the arguments the dump adds of the user's
  bool clusterSetting = false;     // PGCLUSTER is set
  std::string home;                // $HOME, "" if unset
  std::string root = "/";          // where the installed files are looked for
};

// Returns the path of the pg_dump binary to run instead of the one on PATH
// iff that one is Debian's pg_wrapper and the wrapper would run a binary of
// its own choosing: no PGCLUSTER, no `--cluster` argument, no
// ~/.postgresqlrc and no entry in /etc/postgresql-common/user_clusters. The
// binary is the newest installed /usr/lib/postgresql/N/bin/pg_dump whose N
// is at least the server's major version; nullopt when there is none or the
// server's version is unknown, so the wrapper runs as before.
std::optional<std::string> DirectPgDump(const PgDumpLookup& lookup);

// DirectPgDump for this process: PATH, PGCLUSTER and HOME as they are now.
std::optional<std::string> DirectPgDumpForServer(int serverVersion,
                                                 const std::vector<std::string>& args);

// The setting the wrapper gives every program it runs, unless it is set
// already: where libpq finds pg_service.conf.
inline constexpr char kWrapperSysconfDir[] = "PGSYSCONFDIR=/etc/postgresql-common";

}  // namespace tarnix::postgres
