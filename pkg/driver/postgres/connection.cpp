// Rewriting database URLs into the connection URLs that libpq and pg_dump
// expect. Pure text work: no server is contacted and the given URL is never
// changed.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/text.h"
#include "pkg/driver/postgres/internal.h"
#include "pkg/driver/postgres/postgres.h"
#include "pkg/sqldb/sqldb.h"

namespace tarnix::postgres {
namespace {

// The query in form encoding, but with every space as "%20": libpq, and so
// pg_dump, decodes percent escapes only and would read a "+" as a plus sign.
// A plus sign of the value itself is already escaped as "%2B", so every "+"
// of the encoded text stands for a space.
std::string encodeQuery(const base::Values& query) {
  std::string out;
  for (char c : query.Encode()) {
    if (c == '+') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

// An IPv6 literal needs its brackets back, or its colons would read as the
// port separator.
std::string hostForAuthority(const std::string& name) {
  return name.find(':') != std::string::npos ? "[" + name + "]" : name;
}

std::string joinOn(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The URL with an explicit host or socket folder, an explicit port and the
// scheme "postgres"; everything but the host and the query kept as written.
//
// A host list (h1:5432,h2:5433, or host=a,b&port=x,y) keeps its order, and
// every entry gets its own explicit port, so libpq and pg_dump try the hosts
// exactly as the user listed them.
base::Url rewriteUrl(const base::Url& u) {
  std::vector<base::HostPort> hosts = u.Hosts();
  base::Values query = u.Query();
  const std::string defaultPort = u.scheme == "redshift" ? "5439" : "5432";

  // A socket folder is only another way to write the host parameter.
  if (std::string socket = query.Get("socket"); !socket.empty()) {
    query.Set("host", socket);
    query.Del("socket");
  }
  // libpq would otherwise pick its compiled-in socket folder; pin it.
  const bool noHostName = hosts.size() == 1 && hosts[0].name.empty();
  if (noHostName && query.Get("host").empty()) query.Set("host", "/tmp");

  // The ports the user gave: the port parameter wins over the URL's.
  std::vector<std::string> ports;
  if (std::string p = query.Get("port"); !p.empty()) {
    ports = splitOn(p, ',');
  } else {
    for (const base::HostPort& h : hosts) ports.push_back(h.port);
  }

  std::vector<std::string> entries;
  if (!query.Get("host").empty()) {
    // The host parameter wins over the URL's host names; the authority keeps
    // only the ports, one per listed host or one for all of them.
    query.Del("port");
    for (const std::string& p : ports) entries.push_back(":" + (p.empty() ? defaultPort : p));
  } else {
    if (!query.Get("port").empty()) {
      if (ports.size() == 1) {
        ports.assign(hosts.size(), ports[0]);
      } else if (ports.size() != hosts.size()) {
        // Lists that do not pair up are libpq's to report; leave them as given.
        ports.clear();
      }
      if (!ports.empty()) query.Del("port");
    }
    for (size_t i = 0; i < hosts.size(); ++i) {
      std::string port = i < ports.size() ? ports[i] : hosts[i].port;
      entries.push_back(hostForAuthority(hosts[i].name) + ":" + (port.empty() ? defaultPort : port));
    }
  }

  base::Url out = u;
  out.scheme = "postgres";
  // A fragment means nothing to a database client, and pg_dump would read
  // it as part of the last query value.
  out.fragment.clear();
  out.host = joinOn(entries, ',');
  out.rawQuery = encodeQuery(query);
  return out;
}

}  // namespace

std::vector<std::string> splitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string> splitSearchPath(std::string_view searchPath) {
  std::vector<std::string> out = splitOn(searchPath, ',');
  for (std::string& schema : out) schema = std::string(base::TrimAsciiSpace(schema));
  return out;
}

std::string connectionString(const base::Url& u) { return rewriteUrl(u).String(); }

std::string dumpSchemaPattern(std::string_view schema) {
  // Inside double quotes pg_dump takes every character literally, and a
  // doubled quote stands for one.
  std::string out = "\"";
  for (char c : schema) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<std::string> connectionArgsForDump(const base::Url& u,
                                               const std::vector<std::string>& userArgs) {
  base::Url conn = rewriteUrl(u);
  base::Values query = conn.Query();
  std::vector<std::string> schemas = splitSearchPath(query.Get("search_path"));

  // pg_dump takes the schemas as arguments, and the password and the
  // run-time settings from its environment (libpq refuses URL parameters it
  // does not know); binary_parameters is a setting of other clients that
  // libpq would reject.
  query.Del("search_path");
  query.Del("binary_parameters");
  query.Del("password");
  query.Del("options");
  std::vector<std::string> runtime;
  for (const auto& [key, values] : query.All()) {
    if (sqldb::IsPostgresRuntimeParameter(key)) runtime.push_back(key);
  }
  for (const std::string& key : runtime) query.Del(key);
  conn.rawQuery = encodeQuery(query);
  conn.password.clear();
  conn.hasPassword = false;

  std::vector<std::string> args;
  for (const std::string& schema : schemas) {
    if (schema.empty()) continue;
    args.push_back("--schema");
    args.push_back(dumpSchemaPattern(schema));
  }
  args.insert(args.end(), userArgs.begin(), userArgs.end());
  args.push_back(conn.String());
  return args;
}

std::string dumpOptions(const base::Url& u) {
  base::Values query = u.Query();
  // pg_dump chooses its own search_path; the schemas reach it as arguments.
  query.Del("search_path");
  return sqldb::MergeOptions(std::getenv("PGOPTIONS"), sqldb::PostgresOptions(query));
}

std::string dumpPassword(const base::Url& u) {
  if (std::string p = u.Query().Get("password"); !p.empty()) return p;
  return u.hasPassword ? u.password : std::string();
}

}  // namespace tarnix::postgres
