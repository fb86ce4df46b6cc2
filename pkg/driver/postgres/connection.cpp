// Rewriting database URLs into the connection URLs that libpq and pg_dump
// expect. Pure text work: no server is contacted and the given URL is never
// changed.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/text.h"
#include "pkg/driver/postgres/internal.h"
#include "pkg/driver/postgres/postgres.h"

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

// The URL with an explicit host or socket folder, an explicit port and the
// scheme "postgres"; everything but the host and the query kept as written.
base::Url rewriteUrl(const base::Url& u) {
  std::string hostname = u.Hostname();
  std::string port = u.Port();
  base::Values query = u.Query();

  // A socket folder is only another way to write the host parameter.
  if (std::string socket = query.Get("socket"); !socket.empty()) {
    query.Set("host", socket);
    query.Del("socket");
  }
  // libpq would otherwise pick its compiled-in socket folder; pin it.
  if (hostname.empty() && query.Get("host").empty()) query.Set("host", "/tmp");
  // The host parameter wins over the URL's host name.
  if (!query.Get("host").empty()) hostname.clear();
  if (std::string p = query.Get("port"); !p.empty()) {
    port = p;
    query.Del("port");
  }
  if (port.empty()) port = u.scheme == "redshift" ? "5439" : "5432";

  base::Url out = u;
  out.scheme = "postgres";
  // An IPv6 literal needs its brackets back, or its colons would read as the
  // port separator.
  if (hostname.find(':') != std::string::npos) hostname = "[" + hostname + "]";
  out.host = hostname + ":" + port;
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

std::vector<std::string> connectionArgsForDump(const base::Url& u,
                                               const std::vector<std::string>& userArgs) {
  base::Url conn = rewriteUrl(u);
  base::Values query = conn.Query();
  std::vector<std::string> schemas = splitSearchPath(query.Get("search_path"));

  // pg_dump takes the schemas as arguments and the password from its
  // environment; binary_parameters is a setting of other clients that libpq
  // would reject.
  query.Del("search_path");
  query.Del("binary_parameters");
  query.Del("password");
  conn.rawQuery = encodeQuery(query);
  conn.password.clear();
  conn.hasPassword = false;

  std::vector<std::string> args;
  for (const std::string& schema : schemas) {
    if (schema.empty()) continue;
    args.push_back("--schema");
    args.push_back(schema);
  }
  args.insert(args.end(), userArgs.begin(), userArgs.end());
  args.push_back(conn.String());
  return args;
}

std::string dumpPassword(const base::Url& u) {
  if (std::string p = u.Query().Get("password"); !p.empty()) return p;
  return u.hasPassword ? u.password : std::string();
}

}  // namespace tarnix::postgres
