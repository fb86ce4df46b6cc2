/*
 * Finds an installed pg_dump binary that can be run without going through the wrapper.
 * DirectPgDumpForServer gathers the process's environment into a PgDumpLookup, and DirectPgDump
 * decides from that and the file system alone. It first rules out the cases where the wrapper must
 * stay in charge, then scans the version folders. Nothing is cached, so each call sees the current
 * state.
 */
#include "pkg/driver/postgres/pg_dump_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "pkg/driver/postgres/internal.h"

namespace tarnix::postgres {
namespace {

namespace fs = std::filesystem;

// Links are resolved first, so a `pg_dump` link is judged by the program it ends at. A path that
// cannot be resolved counts as no wrapper.
bool isWrapper(const std::string& onPath) {
  std::error_code ec;
  fs::path real = fs::canonical(onPath, ec);
  return !ec && real.filename() == "pg_wrapper" &&
         real.parent_path().filename() == "postgresql-common";
}

// True iff the file holds a line that is neither blank nor a comment.
bool hasEntries(const fs::path& file) {
  // A file that is missing or cannot be opened gives no lines and so has no entries.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t\r");
    if (start != std::string::npos && line[start] != '#') return true;
  }
  return false;
}

bool wrapperIsConfigured(const PgDumpLookup& lookup) {
  if (lookup.clusterSetting) return true;
  for (const std::string& arg : lookup.args) {
    if (arg == "--cluster" || arg.starts_with("--cluster=")) return true;
  }
  std::error_code ec;
  if (!lookup.home.empty() && fs::exists(fs::path(lookup.home) / ".postgresqlrc", ec)) return true;
  return hasEntries(fs::path(lookup.root) / "etc/postgresql-common/user_clusters");
}

// The installed version a folder under /usr/lib/postgresql names, in the
// server's numbering of majors (15 -> 150000, 9.6 -> 90600); 0 if none.
int folderVersion(std::string_view name) {
  std::optional<int> major, minor;
  size_t dot = name.find('.');
  major = parseDecimal(name.substr(0, dot));
  if (!major || *major <= 0) return 0;
  if (dot == std::string_view::npos) return *major * 10000;
  minor = parseDecimal(name.substr(dot + 1));
  // From 10 on a major is a single number, so a folder such as "10.1" is refused.
  if (!minor || *major >= 10) return 0;
  return *major * 10000 + *minor * 100;
}

// The server's major version in the same numbering: 150004 -> 150000,
// 90624 -> 90600.
int serverMajor(int version) {
  return version >= 100000 ? version / 10000 * 10000 : version / 100 * 100;
}

bool executable(const fs::path& path) {
  // The regular-file test is needed because access() with X_OK also succeeds on a searchable
  // directory.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> DirectPgDump(const PgDumpLookup& lookup) {
  if (lookup.serverVersion <= 0 || lookup.onPath.empty() || !isWrapper(lookup.onPath) ||
      wrapperIsConfigured(lookup)) {
    return std::nullopt;
  }
  const int least = serverMajor(lookup.serverVersion);
  std::optional<std::string> best;
  int bestVersion = 0;
  std::error_code ec;
  // With `ec`, a missing folder gives an empty range instead of an exception, and the result stays
  // nullopt.
  for (const fs::directory_entry& entry :
       fs::directory_iterator(fs::path(lookup.root) / "usr/lib/postgresql", ec)) {
    const int version = folderVersion(entry.path().filename().native());
    const fs::path binary = entry.path() / "bin/pg_dump";
    // For server 150004 `least` is 150000: of folders 14, 15 and 17, 14 is too old and 17 wins in
    // whatever order they are listed. Names that are no version give 0 and never exceed
    // `bestVersion`.
    if (version >= least && version > bestVersion && executable(binary)) {
      best = binary.native();
      bestVersion = version;
    }
  }
  return best;
}

std::optional<std::string> DirectPgDumpForServer(int serverVersion,
                                                 const std::vector<std::string>& args) {
  PgDumpLookup lookup;
  lookup.onPath = programOnPath("pg_dump").value_or("");
  lookup.serverVersion = serverVersion;
  lookup.args = args;
  const char* cluster = std::getenv("PGCLUSTER");
  // An empty PGCLUSTER counts as unset.
  lookup.clusterSetting = cluster != nullptr && *cluster != '\0';
  if (const char* home = std::getenv("HOME")) lookup.home = home;
  return DirectPgDump(lookup);
}

}  // namespace tarnix::postgres
