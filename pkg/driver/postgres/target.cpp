// Turning a database URL and an environment into a Target.
#include "pkg/driver/postgres/target.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/fs.h"
#include "pkg/base/text.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/driver/postgres/internal.h"
#include "pkg/tarnix/errors.h"

extern char** environ;

namespace tarnix::postgres {
namespace {

// Query keys of other database clients that may appear in shared URLs and
// mean nothing to libpq or to the server.
bool isOtherClientsSetting(std::string_view key) {
  return key == "binary_parameters" || key == "disable_prepared_binary_result";
}

// True iff query key `key` is a libpq connection keyword.
bool isLibpqKeyword(std::string_view key) {
  return key != "options" && !isOtherClientsSetting(key) && !sqldb::IsPostgresRuntimeParameter(key);
}

void setKeyword(sqldb::PgParams& s, std::string_view key, std::string value) {
  for (size_t i = 0; i < s.keywords.size(); ++i) {
    if (s.keywords[i] == key) {
      s.values[i] = std::move(value);
      return;
    }
  }
  s.keywords.emplace_back(key);
  s.values.push_back(std::move(value));
}

void delKeyword(sqldb::PgParams& s, std::string_view key) {
  for (size_t i = 0; i < s.keywords.size(); ++i) {
    if (s.keywords[i] == key) {
      s.keywords.erase(s.keywords.begin() + i);
      s.values.erase(s.values.begin() + i);
      return;
    }
  }
}

const std::string* findKeyword(const sqldb::PgParams& s, std::string_view key) {
  for (size_t i = 0; i < s.keywords.size(); ++i) {
    if (s.keywords[i] == key) return &s.values[i];
  }
  return nullptr;
}

// `values` paired with `count` hosts: one value serves every host, else there
// must be one per host. nullopt when neither holds.
std::optional<std::vector<std::string>> pairWithHosts(std::vector<std::string> values,
                                                      size_t count) {
  if (values.size() == count) return values;
  if (values.size() == 1) return std::vector<std::string>(count, values.front());
  return std::nullopt;
}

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

// `schema` as a pg_dump --schema pattern that matches exactly that schema:
// inside double quotes pg_dump takes every character literally, and a
// doubled quote stands for one.
std::string exactSchemaPattern(std::string_view schema) {
  std::string out = "\"";
  for (char c : schema) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The hosts of `u` with their ports, and whether the "host" parameter (or
// "socket") named them rather than the URL's authority. `query` is the
// working copy: "socket" and "port" are folded in and removed.
struct ResolvedHosts {
  std::vector<sqldb::PgHost> hosts;
  bool fromParameter = false;
};

base::Result<ResolvedHosts> resolveHosts(const base::Url& u, base::Values& query) {
  const std::string defaultPort = u.scheme == "redshift" ? "5439" : "5432";
  const std::vector<base::HostPort> authority = u.Hosts();

  // A socket folder is only another way to write the host parameter.
  if (std::string socket = query.Get("socket"); !socket.empty()) {
    query.Set("host", socket);
  }
  query.Del("socket");
  // libpq would otherwise pick its compiled-in socket folder (or PGHOST);
  // pin it.
  const bool noHostName = authority.size() == 1 && authority[0].name.empty();
  if (noHostName && query.Get("host").empty()) query.Set("host", "/tmp");

  ResolvedHosts out;
  std::vector<std::string> names;
  if (std::string param = query.Get("host"); !param.empty()) {
    // The host parameter wins over the URL's host names.
    names = splitOn(param, ',');
    out.fromParameter = true;
  } else {
    for (const base::HostPort& h : authority) names.push_back(h.name);
  }

  std::vector<std::string> ports;
  if (std::string param = query.Get("port"); !param.empty()) {
    ports = splitOn(param, ',');
  } else {
    for (const base::HostPort& h : authority) ports.push_back(h.port);
  }
  std::optional<std::vector<std::string>> paired = pairWithHosts(ports, names.size());
  if (!paired) {
    return base::Errorf(
        "the database URL lists %d hosts and %d ports; give one port for every host or one "
        "port for all of them",
        names.size(), ports.size());
  }
  query.Del("port");

  std::vector<std::string> addrs(names.size());
  if (std::string param = query.Get("hostaddr"); !param.empty()) {
    // libpq pairs addresses with hosts one by one, never one for all.
    std::vector<std::string> given = splitOn(param, ',');
    if (given.size() != names.size()) {
      return base::Errorf(
          "the database URL lists %d hosts and %d host addresses; give one address for every "
          "host",
          names.size(), given.size());
    }
    addrs = std::move(given);
  }
  query.Del("hostaddr");

  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& port = (*paired)[i];
    out.hosts.push_back(sqldb::PgHost{names[i], addrs[i], port.empty() ? defaultPort : port});
  }
  return out;
}

// pg_dump's URL but for its hosts: the scheme "postgres", the query without
// the keys pg_dump must not see, and no password or fragment.
base::Url dumpUrlOf(const base::Url& u, base::Values query, bool hostList) {
  // pg_dump takes the schemas as arguments, and the password and the
  // run-time settings from its environment (libpq refuses URL parameters it
  // does not know).
  query.Del("search_path");
  for (std::string_view secret : base::SecretSettings()) query.Del(secret);
  query.Del("options");
  std::vector<std::string> drop;
  for (const auto& [key, values] : query.All()) {
    if (!isLibpqKeyword(key)) drop.push_back(key);
  }
  for (const std::string& key : drop) query.Del(key);
  // The dump is of the primary, which the run just changed; a standby may
  // lag behind it.
  if (hostList) query.Set("target_session_attrs", "read-write");

  base::Url out = u;
  out.scheme = "postgres";
  // A fragment means nothing to a database client, and pg_dump would read
  // it as part of the last query value.
  out.fragment.clear();
  out.host.clear();
  out.rawQuery = encodeQuery(query);
  out.password.clear();
  out.hasPassword = false;
  return out;
}

// The masked URL as an error shows it before its ": reason": quoted when it
// ends in a colon ("postgres:"), which would otherwise run into the one
// after it.
std::string urlInMessage(const base::Url& u) {
  std::string text = u.Masked();
  if (text.ends_with(':')) return "\"" + text + "\"";
  return text;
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
  for (std::string& schema : out) {
    // The schema each element names, as the server reads it: a quoted name
    // as written, any other folded to lower case; "$user" names no schema
    // of its own (the server's own search path begins with it).
    std::string_view element = base::TrimAsciiSpace(schema);
    std::string name;
    if (element.size() >= 2 && element.front() == '"' && element.back() == '"') {
      std::string_view inner = element.substr(1, element.size() - 2);
      for (size_t i = 0; i < inner.size(); ++i) {
        name += inner[i];
        if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
      }
    } else {
      name = base::AsciiLower(element);
    }
    schema = name == "$user" ? std::string() : std::move(name);
  }
  return out;
}

Environment Environment::Current() {
  std::map<std::string, std::string, std::less<>> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return Environment(std::move(vars));
}

std::optional<std::string> Environment::Get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

bool Environment::IsSet(std::string_view name) const {
  auto it = vars_.find(name);
  return it != vars_.end() && !it->second.empty();
}

const std::string* Target::Setting(std::string_view keyword) const {
  return findKeyword(params, keyword);
}

std::string Target::Database() const {
  const std::string* db = Setting("dbname");
  return db ? *db : std::string();
}

size_t Target::HostIndex(std::string_view server) const {
  for (size_t i = 0; i < params.hosts.size(); ++i) {
    if (sqldb::ServerName(params.hosts[i].host, params.hosts[i].port) == server) return i;
  }
  return 0;
}

std::vector<std::string> Target::DumpArgs(const std::vector<std::string>& userArgs,
                                          size_t first) const {
  std::vector<std::string> args;
  for (const std::string& pattern : dumpSchemas) {
    args.push_back("--schema");
    args.push_back(pattern);
  }
  args.insert(args.end(), userArgs.begin(), userArgs.end());

  std::vector<std::string> entries, names, addrs;
  bool anyAddr = false;
  const std::vector<sqldb::PgHost>& hosts = params.hosts;
  for (size_t n = 0; n < hosts.size(); ++n) {
    const sqldb::PgHost& h = hosts[(first + n) % hosts.size()];
    entries.push_back((dumpHostsAsParameter ? "" : hostForAuthority(h.host)) + ":" + h.port);
    names.push_back(h.host);
    addrs.push_back(h.hostaddr);
    anyAddr = anyAddr || !h.hostaddr.empty();
  }
  base::Url url = dumpUrl;
  url.host = join(entries, ",");
  if (dumpHostsAsParameter || anyAddr) {
    base::Values query = url.Query();
    if (dumpHostsAsParameter) query.Set("host", join(names, ","));
    if (anyAddr) query.Set("hostaddr", join(addrs, ","));
    url.rawQuery = encodeQuery(query);
  }
  args.push_back(url.String());
  return args;
}

Target Target::OnDatabase(std::string_view database) const {
  Target out = *this;
  setKeyword(out.params, "dbname", std::string(database));
  return out;
}

base::Status CheckUrl(const base::Url& u) {
  const char* why = nullptr;
  if (u.opaque.empty() && u.noAuthority && u.path.empty() && u.rawQuery.empty() &&
      !u.forceQuery && u.fragment.empty()) {
    why = "it has a scheme and nothing after it";
  } else if (!u.opaque.empty() || u.noAuthority) {
    why = "it needs \"//\" and a host after its scheme";
  } else if (u.host.empty() && !u.hasUserInfo) {
    // "postgres:///app:pw@db/auth": user information where the path begins.
    std::string_view first = u.path;
    first.remove_prefix(std::min(first.find_first_not_of('/'), first.size()));
    first = first.substr(0, first.find('/'));
    const size_t at = first.find('@');
    if (at != std::string_view::npos && first.substr(0, at).find(':') != std::string_view::npos) {
      why = "it has no host, and its path reads as USER:PASSWORD@HOST";
    }
  }
  // A secret under a keyword libpq does not know ("PASSWORD=") would go to
  // the server as a setting of its own, and the run would log in without it.
  const base::Values query = u.Query();
  for (const auto& [key, values] : query.All()) {
    if (!base::IsSecretSetting(key)) continue;
    bool known = false;
    for (std::string_view secret : base::SecretSettings()) known = known || key == secret;
    if (!known) {
      return base::Mark(base::Errorf("invalid database URL %s: its parameter \"%s\" is no libpq "
                                     "setting; write it in lower case",
                                     u.Masked(), key),
                        ErrInvalidURL);
    }
  }
  if (why == nullptr) return {};
  return base::Mark(
      base::Errorf("invalid database URL %s: %s; write postgres://USER:PASSWORD@HOST:PORT/"
                   "DATABASE, or postgres:///DATABASE for the local server's socket",
                   urlInMessage(u), why),
      ErrInvalidURL);
}

base::Result<Target> NewTarget(const base::Url& u, const Environment& env) {
  TARNIX_RETURN_IF_ERROR(CheckUrl(u));
  base::Values query = u.Query();
  TARNIX_ASSIGN_OR_RETURN(ResolvedHosts resolved, resolveHosts(u, query));

  Target t;
  t.scheme = u.scheme;
  sqldb::PgParams& s = t.params;
  s.hosts = resolved.hosts;

  if (std::string db = dbutil::DatabaseName(u); !db.empty()) setKeyword(s, "dbname", db);
  if (!u.user.empty()) setKeyword(s, "user", u.user);
  if (u.hasPassword) setKeyword(s, "password", u.password);
  for (const auto& [key, values] : query.All()) {
    if (key == "host" || !isLibpqKeyword(key)) continue;
    // libpq would take the last of repeated settings.
    setKeyword(s, key, values.back());
  }
  if (t.IsHostList()) {
    // The check is the tool's own where the servers can answer it, so that
    // the error says of each host what it is.
    if (u.scheme == "postgres" || u.scheme == "postgresql") {
      s.writableOnly = true;
      delKeyword(s, "target_session_attrs");
    } else {
      setKeyword(s, "target_session_attrs", "read-write");
    }
  }
  s.runtime = sqldb::PostgresRuntimeParameters(query);
  // An "options" setting replaces PGOPTIONS in libpq, so the environment's
  // options go first and the URL's after them, where they win.
  const std::optional<std::string> pgoptions = env.Get("PGOPTIONS");
  if (std::string options = sqldb::MergeOptions(pgoptions ? pgoptions->c_str() : nullptr,
                                                sqldb::PostgresOptions(query));
      !options.empty()) {
    setKeyword(s, "options", options);
  }
  // A session of the tool is recognisable among the server's sessions (as
  // the holder of the migration lock, say) unless the URL or PGAPPNAME names
  // the application itself.
  if (!findKeyword(s, "fallback_application_name")) setKeyword(s, "fallback_application_name", "migrate");
  // libpq would fall back to the operating-system account name; the user
  // named by $USER comes first. A named service may give the user itself, so
  // then the choice is left to libpq, which reads the service file.
  const bool namedService = findKeyword(s, "service") != nullptr || env.Get("PGSERVICE").has_value();
  if (!findKeyword(s, "user") && !env.Get("PGUSER") && !namedService && env.IsSet("USER")) {
    setKeyword(s, "user", *env.Get("USER"));
  }
  // libpq applies the timeout to each host in turn.
  if (const std::string* timeout = findKeyword(s, "connect_timeout")) {
    t.connectTimeout = sqldb::ConnectTimeoutOf(*timeout);
  } else if (env.IsSet("PGCONNECT_TIMEOUT")) {
    setKeyword(s, "connect_timeout", *env.Get("PGCONNECT_TIMEOUT"));
    t.connectTimeout = sqldb::ConnectTimeoutOf(*env.Get("PGCONNECT_TIMEOUT"));
  } else {
    setKeyword(s, "connect_timeout", std::to_string(sqldb::kDefaultConnectTimeoutSeconds));
    t.connectTimeout = std::chrono::seconds(sqldb::kDefaultConnectTimeoutSeconds);
  }

  for (const std::string& schema : splitSearchPath(query.Get("search_path"))) {
    if (!schema.empty()) t.dumpSchemas.push_back(exactSchemaPattern(schema));
  }
  t.dumpUrl = dumpUrlOf(u, query, t.IsHostList());
  t.dumpHostsAsParameter = resolved.fromParameter;

  // The password never goes on pg_dump's command line, where other users
  // could read it; the child alone gets it in its environment.
  std::string password = query.Get("password");
  if (password.empty() && u.hasPassword) password = u.password;
  if (!password.empty()) t.dumpEnv.push_back("PGPASSWORD=" + password);
  for (std::string_view secret : base::SecretSettings()) {
    const std::string* value = findKeyword(s, secret);
    if (secret != "password" && value != nullptr && !value->empty()) {
      t.dumpServiceSecrets.emplace_back(secret, *value);
    }
  }
  if (!t.dumpServiceSecrets.empty()) {
    const std::string* service = findKeyword(s, "service");
    t.dumpService = service ? *service : env.Get("PGSERVICE").value_or("");
    if (std::optional<std::string> file = env.Get("PGSERVICEFILE")) {
      t.serviceFiles.push_back(*file);
    } else if (env.IsSet("HOME")) {
      t.serviceFiles.push_back(*env.Get("HOME") + "/.pg_service.conf");
    }
    t.serviceFiles.push_back(env.Get("PGSYSCONFDIR").value_or("/etc/postgresql-common") +
                             "/pg_service.conf");
  }
  base::Values runtimeQuery = query;
  // pg_dump chooses its own search_path; the schemas reach it as arguments.
  runtimeQuery.Del("search_path");
  if (std::string options = sqldb::MergeOptions(pgoptions ? pgoptions->c_str() : nullptr,
                                                sqldb::PostgresOptions(runtimeQuery));
      !options.empty()) {
    t.dumpEnv.push_back("PGOPTIONS=" + options);
  }
  if (!query.Has("connect_timeout") && !env.IsSet("PGCONNECT_TIMEOUT")) {
    t.dumpEnv.push_back("PGCONNECT_TIMEOUT=" + std::to_string(sqldb::kDefaultConnectTimeoutSeconds));
  }
  return t;
}

namespace {

// The lines of group `name` in service file text `text`, or nullopt when the
// file has no such group.
std::optional<std::string> serviceGroup(std::string_view text, std::string_view name) {
  std::optional<std::string> out;
  bool inGroup = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = base::TrimAsciiSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[')) {
      inGroup = line.size() >= 2 && line.back() == ']' && line.substr(1, line.size() - 2) == name;
      if (inGroup && !out) out.emplace();
    } else if (inGroup && !line.empty() && !line.starts_with('#')) {
      out->append(line).append("\n");
    }
  }
  return out;
}

}  // namespace

base::Result<std::pair<std::string, std::string>> DumpServiceFile(const Target& t) {
  // A name of the tool's own when the URL names no service.
  const std::string name = t.dumpService.empty() ? "tarnix_dump" : t.dumpService;
  std::string text = "[" + name + "]\n";
  for (const auto& [keyword, value] : t.dumpServiceSecrets) {
    if (value.find_first_of("\r\n") != std::string::npos) {
      return base::Errorf("the database URL's %s holds a line break, which pg_dump cannot be given",
                          keyword);
    }
    text += keyword + "=" + value + "\n";
  }
  if (!t.dumpService.empty()) {
    for (const std::string& file : t.serviceFiles) {
      base::Result<std::string> content = base::ReadFile(file);
      if (!content) continue;
      if (std::optional<std::string> group = serviceGroup(*content, name)) {
        text += *group;
        break;
      }
    }
  }
  return std::make_pair(text, name);
}

}  // namespace tarnix::postgres
