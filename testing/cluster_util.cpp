/*
 * Reads the cluster tests' settings and runs single queries, each over its own short-lived
 * connection.
 */
#include "testing/cluster_util.h"

#include <cstdlib>

#include "pkg/dbutil/dbutil.h"
#include "pkg/sqldb/sqldb.h"

namespace tarnix::testutil {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool SplitHostPort(const std::string& hostPort, std::string& host, std::string& port) {
  size_t colon = hostPort.rfind(':');
  // Splitting at the last colon keeps those within a host: "::1:5432" gives "::1" and "5432". On
  // failure neither output is written.
  if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size()) return false;
  host = hostPort.substr(0, colon);
  port = hostPort.substr(colon + 1);
  return true;
}

base::Result<std::vector<std::string>> QueryOnce(const PgServer& server, const std::string& dbname,
                                                 const std::string& sql) {
  auto db = OpenPostgres(server.Url(dbname, "connect_timeout=3"));
  // An error is held in `rows` too, so the connection is closed on either outcome.
  auto rows = dbutil::QueryColumn(*db, sql);
  db->Close();
  return rows;
}

}  // namespace tarnix::testutil
