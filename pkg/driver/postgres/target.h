// The PostgreSQL target of a run: the database URL and a snapshot of the
// environment, turned once into everything that reaches a server.
//
// A Target holds the host list (each host with its explicit port), the libpq
// keywords every connection uses (the database, the user, the password, the
// URL's libpq settings, the run-time settings folded into "options", the
// fallback application name and the connect timeout), the run-time settings
// each new connection checks, and what pg_dump gets: its schema patterns, its
// connection URL without the password, and its extra environment. Everything
// that connects or starts pg_dump takes a Target; nothing turns a parsed URL
// back into text to read it again.
//
// A host list is for reaching the primary: only it can serve a migration,
// and only it answers for certain whether a database exists. So every
// connection to a list asks for a session that can write, whatever the
// URL's target_session_attrs says, and a standby or a read-only primary in
// the list is passed over (sqldb::PgParams::writableOnly; pg_dump, and
// servers that are PostgreSQL in name only, get target_session_attrs=
// read-write). A single host is taken as the URL gives it, so that a
// standby there is refused by name.
//
// Pure: building a Target contacts no server and reads no process state but
// the Environment it is given. A Target is a plain value owned by whoever
// built it; copies are independent.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/url.h"
#include "pkg/sqldb/sqldb.h"

namespace tarnix::postgres {

// The environment variables a target depends on, captured once so that the
// connections and pg_dump of one run all see the same values.
class Environment {
 public:
  // Nothing set.
  Environment() = default;
  explicit Environment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}
  // A copy of the process environment as it is now.
  static Environment Current();

  // The value of `name`, or nullopt when it is unset.
  std::optional<std::string> Get(std::string_view name) const;
  // True iff `name` is set to a non-empty value.
  bool IsSet(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

struct Target {
  // The scheme of the database URL ("postgres", "redshift", ...).
  std::string scheme;
  // What each connection is made with: the hosts in the order the URL lists
  // them (never none, each with its port), every other libpq keyword in a
  // fixed order, the run-time settings a new connection checks against the
  // server's values (a pooler may drop them), and for a host list that only
  // a writable primary serves.
  sqldb::PgParams params;
  // How long libpq may take to reach each host; zero means no limit. What
  // the URL's connect_timeout or PGCONNECT_TIMEOUT say, else the default.
  std::chrono::seconds connectTimeout{0};

  // pg_dump's "--schema" patterns, one per schema of the URL's search_path.
  std::vector<std::string> dumpSchemas;
  // pg_dump's connection URL, hosts aside: the URL without its password,
  // its run-time settings, the settings of other clients and its fragment,
  // and for a host list asking for a session that can write.
  base::Url dumpUrl;
  // True iff the hosts go into dumpUrl as the host parameter's list (the URL
  // named them so, or a socket folder) rather than in its authority.
  bool dumpHostsAsParameter = false;
  // "NAME=VALUE" entries pg_dump gets on top of the process environment:
  // PGPASSWORD, PGOPTIONS and PGCONNECT_TIMEOUT, each only when needed.
  std::vector<std::string> dumpEnv;
  // The URL's secrets that no environment variable carries (sslpassword),
  // as libpq keyword and value: pg_dump reads them from a service file of
  // mode 0600 made for its run (DumpServiceFile), never from its arguments.
  std::vector<std::pair<std::string, std::string>> dumpServiceSecrets;
  // The service the URL or PGSERVICE names, "" when none: that file then
  // holds its group, with the settings the user's service files give it.
  std::string dumpService;
  // Where libpq would look for that group, in its order: PGSERVICEFILE (or
  // ~/.pg_service.conf), then pg_service.conf of PGSYSCONFDIR (or Debian's).
  std::vector<std::string> serviceFiles;

  // True iff the URL lists more than one host.
  bool IsHostList() const { return params.hosts.size() > 1; }
  // The value of libpq keyword `keyword`, or nullptr when it is not set.
  const std::string* Setting(std::string_view keyword) const;
  // The database name libpq gets, "" when the URL names none.
  std::string Database() const;
  // The index of the host that sqldb::ServerName() calls `server`; 0 when
  // none is called so.
  size_t HostIndex(std::string_view server) const;
  // pg_dump's connection arguments: "--schema" and a pattern for each
  // schema, then `userArgs`, then the connection URL with every host and its
  // port, hosts[first] first and the others after it in their order (the
  // host that just served the run, so that one lacking the database yet is
  // not the one pg_dump stops at).
  std::vector<std::string> DumpArgs(const std::vector<std::string>& userArgs,
                                    size_t first = 0) const;

  // The same target on another database (the maintenance database).
  Target OnDatabase(std::string_view database) const;
};


// Success iff `u` can name a PostgreSQL database: it has "//" and an
// authority after its scheme ("postgres://HOST/DB", or "postgres:///DB" for
// the local socket), and a host-less URL's path does not read as user
// information. A URL a slash short ("postgres:/app:pw@db/auth") would
// otherwise reach the local socket and a database the user never named.
// The error shows the URL masked.
base::Status CheckUrl(const base::Url& u);

// The text of the service file that hands pg_dump `t`'s dumpServiceSecrets,
// and the service name pg_dump is to use: one group, the secrets first (in
// a group the first value of a keyword wins) and then the lines of the
// user's group of that name, read from the first of t.serviceFiles that has
// it. Fails when a secret holds a line break, which a service file cannot
// carry.
base::Result<std::pair<std::string, std::string>> DumpServiceFile(const Target& t);

// The target of database URL `u` under `env`. Fails as CheckUrl does, or, naming the counts, when
// the URL's lists of hosts, ports or host addresses cannot be paired up;
// anything else that is wrong (a port that is no number) is for libpq to
// report at the first connection. The error never holds a password.
base::Result<Target> NewTarget(const base::Url& u, const Environment& env);

}  // namespace tarnix::postgres
