// The PostgreSQL handle over libpq: one lazily opened connection.
//
// The connection URL is translated into libpq's keyword/value form here
// rather than handed to libpq as a URI, because libpq refuses URI parameters
// it does not know, while our URLs carry server settings (search_path) and
// settings of other clients (binary_parameters) as query parameters.
//
// Connections start with verbose error messages so that an error the server
// sends during start-up ("FATAL:  3D000: database ... does not exist") can be
// turned back into a ServerError with its SQLSTATE.

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "pkg/base/text.h"
#include "pkg/base/url.h"
#include "pkg/sqldb/libpq.h"
#include "pkg/sqldb/sqldb.h"

namespace tarnix::sqldb {

const base::Error ErrConnectionLost = base::NewError("the database connection was lost");

std::string ServerError::Message() const {
  std::string s = severity_ + ": " + message_;
  if (!sqlstate_.empty()) s += " (SQLSTATE " + sqlstate_ + ")";
  return s;
}

namespace {

struct PgFinish {
  void operator()(PGconn* c) const noexcept { Pq().PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, PgFinish>;
struct PgClear {
  void operator()(PGresult* r) const noexcept { Pq().PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgClear>;

const char kClosedText[] = "sql: database is closed";
const char kTxLostText[] = "the database connection of the transaction was lost";
const char kSentLostText[] = "the database connection of the query sent was lost";
const char kTxDoneText[] = "sql: transaction has already been committed or rolled back";

// Settings of other database clients that may appear in shared URLs and mean
// nothing to libpq or to the server.
const std::set<std::string, std::less<>>& IgnoredParameters() {
  static const std::set<std::string, std::less<>> ignored = {"binary_parameters",
                                                             "disable_prepared_binary_result"};
  return ignored;
}

// The connection keywords this libpq knows.
const std::set<std::string, std::less<>>& LibpqKeywords() {
  static const std::set<std::string, std::less<>> keywords = [] {
    std::set<std::string, std::less<>> k;
    // Without libpq no keyword is known; the connection then fails saying why.
    if (!LoadLibpq()) return k;
    PQconninfoOption* opts = Pq().PQconndefaults();
    for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o) {
      k.insert(o->keyword);
    }
    if (opts != nullptr) Pq().PQconninfoFree(opts);
    return k;
  }();
  return keywords;
}

// libpq's messages span lines ("...failed: Connection refused\n\tIs the
// server running..."); errors are one line, so the first one is kept.
std::string FirstLine(std::string_view message) {
  std::string_view s = message;
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  return std::string(base::TrimAsciiSpace(s.substr(0, s.find('\n'))));
}

// Escapes a run-time parameter for libpq's "options" setting, which the
// server splits at every white-space byte (its isspace) and in which it takes
// a backslash as an escape.
std::string EscapeOption(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (base::IsAsciiSpace(c) || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The tokens of a libpq "options" value as the server splits them: at
// white space, with a backslash escaping the next byte.
std::vector<std::string> SplitOptions(std::string_view s) {
  std::vector<std::string> out;
  std::string token;
  bool inToken = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (base::IsAsciiSpace(c)) {
      if (inToken) out.push_back(std::move(token));
      token.clear();
      inToken = false;
      continue;
    }
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    token += c;
    inToken = true;
  }
  if (inToken) out.push_back(std::move(token));
  return out;
}

// "name=value" of a "-c" or "--" option, the name's dashes read as
// underscores as the server does; nullopt without an equals sign.
std::optional<RuntimeParameter> ParseSetting(std::string_view s) {
  size_t eq = s.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  std::string name(s.substr(0, eq));
  std::replace(name.begin(), name.end(), '-', '_');
  return RuntimeParameter{std::move(name), std::string(s.substr(eq + 1))};
}

bool IsSqlstate(std::string_view s) {
  if (s.size() != 5) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

// Finds a server's start-up error in a verbose libpq message, which reads
//   connection to server at "h" (::1), port 5432 failed: FATAL:  3D000: database "x" does not exist
//   LOCATION:  InitPostgres, postinit.c:941
// and gives it as a ServerError; an empty error when the failure did not
// come from the server.
base::Error StartupServerError(std::string_view message) {
  for (const char* severity : {"FATAL", "PANIC", "ERROR"}) {
    std::string marker = std::string(severity) + ":  ";
    for (size_t at = message.find(marker); at != std::string_view::npos;
         at = message.find(marker, at + 1)) {
      if (at > 0 && std::isalpha(static_cast<unsigned char>(message[at - 1]))) continue;
      std::string_view rest = message.substr(at + marker.size());
      if (rest.size() < 7 || !IsSqlstate(rest.substr(0, 5)) || rest.substr(5, 2) != ": ") continue;
      std::string_view primary = rest.substr(7);
      primary = primary.substr(0, primary.find('\n'));
      return base::MakeError<ServerError>(severity, std::string(rest.substr(0, 5)),
                                          std::string(base::TrimAsciiSpace(primary)), "");
    }
  }
  return {};
}

// The error of a failed connection: the server's record when it sent one,
// else libpq's complaint in one line.
base::Error ConnectionError(PGconn* conn) {
  std::string message = conn ? Pq().PQerrorMessage(conn) : "out of memory";
  if (base::Error e = StartupServerError(message)) return e;
  std::string line = FirstLine(message);
  return base::NewError(line.empty() ? "failed to connect to the database" : line);
}

// The error of a result that did not succeed.
base::Error ResultError(PGconn* conn, const PGresult* r) {
  const char* sqlstate = r ? Pq().PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (sqlstate == nullptr) {
    // Not from the server: the connection broke, or libpq refused the call.
    // A session the server ended under a statement said why before it went
    // (a FATAL record), which libpq keeps in the connection's message, not
    // in the result it gives for the lost connection.
    if (Pq().PQstatus(conn) == CONNECTION_BAD) {
      if (base::Error said = StartupServerError(Pq().PQerrorMessage(conn))) return said;
    }
    std::string line = FirstLine(r ? Pq().PQresultErrorMessage(r) : "");
    if (line.empty()) line = FirstLine(Pq().PQerrorMessage(conn));
    return base::NewError(line.empty() ? "the database connection failed" : line);
  }
  auto field = [r](int code) {
    const char* v = Pq().PQresultErrorField(r, code);
    return std::string(v ? v : "");
  };
  std::string severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity.empty()) severity = field(PG_DIAG_SEVERITY);
  return base::MakeError<ServerError>(severity, sqlstate, field(PG_DIAG_MESSAGE_PRIMARY),
                                      field(PG_DIAG_STATEMENT_POSITION));
}

// A PostgreSQL array literal of `items`: {"a","b\"c"}.
std::string ArrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// `r`, the result of a statement on `conn`, when it succeeded; else its
// error.
base::Result<PgResult> Checked(PGconn* conn, PgResult r) {
  ExecStatusType status = r ? Pq().PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  switch (status) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return r;
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
      // The connection is mid-COPY and unusable; the caller drops it.
      return base::NewError("COPY is not supported through this interface");
    default:
      // A statement whose connection ended under it (the server shut down
      // or terminated the session, the network went away) is marked so, so
      // that the caller can say what became of its transaction.
      if (Pq().PQstatus(conn) == CONNECTION_BAD) {
        return base::Mark(ResultError(conn, r.get()), ErrConnectionLost);
      }
      return ResultError(conn, r.get());
  }
}

// Runs `query` on `conn`: several statements through the simple protocol
// without arguments, one statement with text parameters otherwise.
base::Result<PgResult> Run(PGconn* conn, std::string_view query, const dbutil::Params& args) {
  TARNIX_RETURN_IF_ERROR(RefuseNulBytes(query, "statement text"));
  std::string text(query);
  PgResult r;
  if (args.empty()) {
    r.reset(Pq().PQexec(conn, text.c_str()));
  } else {
    std::vector<std::optional<std::string>> values;
    values.reserve(args.size());
    for (const dbutil::Param& p : args) {
      if (std::holds_alternative<std::nullptr_t>(p)) {
        values.emplace_back(std::nullopt);
      } else if (auto* s = std::get_if<std::string>(&p)) {
        TARNIX_RETURN_IF_ERROR(RefuseNulBytes(*s, base::Sprintf("parameter $%d", values.size() + 1)));
        values.emplace_back(*s);
      } else if (auto* i = std::get_if<std::int64_t>(&p)) {
        values.emplace_back(std::to_string(*i));
      } else {
        std::string literal = ArrayLiteral(std::get<dbutil::TextArray>(p).items);
        TARNIX_RETURN_IF_ERROR(
            RefuseNulBytes(literal, base::Sprintf("parameter $%d", values.size() + 1)));
        values.emplace_back(std::move(literal));
      }
    }
    std::vector<const char*> ptrs;
    ptrs.reserve(values.size());
    for (const auto& v : values) ptrs.push_back(v ? v->c_str() : nullptr);
    r.reset(Pq().PQexecParams(conn, text.c_str(), static_cast<int>(ptrs.size()), nullptr, ptrs.data(),
                         nullptr, nullptr, 0));
  }
  return Checked(conn, std::move(r));
}

dbutil::ExecResult ExecResultOf(const PGresult* r) {
  dbutil::ExecResult out;
  const char* tuples = Pq().PQcmdTuples(const_cast<PGresult*>(r));
  out.rowsAffected = tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0;
  return out;
}

dbutil::Rows RowsOf(const PGresult* r) {
  int columns = Pq().PQnfields(r);
  int count = Pq().PQntuples(r);
  std::vector<std::string> names;
  names.reserve(columns);
  for (int c = 0; c < columns; ++c) names.emplace_back(Pq().PQfname(r, c));
  std::vector<std::vector<dbutil::Value>> rows;
  rows.reserve(count);
  for (int i = 0; i < count; ++i) {
    std::vector<dbutil::Value> row;
    row.reserve(columns);
    for (int c = 0; c < columns; ++c) {
      if (Pq().PQgetisnull(r, i, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(Pq().PQgetvalue(r, i, c), Pq().PQgetlength(r, i, c)));
      }
    }
    rows.push_back(std::move(row));
  }
  return dbutil::Rows(std::move(names), std::move(rows));
}

}  // namespace

std::chrono::seconds ConnectTimeoutOf(std::string_view text) {
  const int seconds = std::atoi(std::string(text).c_str());
  if (seconds <= 0) return std::chrono::seconds(0);
  return std::chrono::seconds(seconds == 1 ? 2 : seconds);
}

namespace {

// Fails with a SettingNotTakenError when the server runs with another value
// for a run-time parameter of the URL than the URL asked for. A pooler that
// drops libpq's startup options (PgBouncer's ignore_startup_parameters =
// options) would otherwise let a run put its tables where the URL did not
// say. A value the server got from the start-up packet (source "client") or
// from a pooler's SET (source "session") was taken even when the server
// writes it differently ("5000" shows as "5s").
base::Status CheckRuntimeParameters(PGconn* conn, const std::vector<RuntimeParameter>& wanted) {
  if (wanted.empty()) return {};
  dbutil::TextArray names;
  for (const RuntimeParameter& r : wanted) names.items.push_back(r.name);
  auto r = Run(conn,
               "select current_setting(t.name, true), s.source from unnest($1::text[]) with "
               "ordinality as t(name, n) left join pg_settings s on s.name = lower(t.name) "
               "order by t.n",
               {names});
  if (!r) return base::Errorf("failed to read the server's settings: %w", r.error());
  for (int i = 0; i < Pq().PQntuples(r->get()) && i < static_cast<int>(wanted.size()); ++i) {
    std::optional<std::string> actual;
    if (!Pq().PQgetisnull(r->get(), i, 0)) actual = Pq().PQgetvalue(r->get(), i, 0);
    std::string source = Pq().PQgetisnull(r->get(), i, 1) ? "" : Pq().PQgetvalue(r->get(), i, 1);
    if (source == "client" || source == "session" || actual == wanted[i].value) continue;
    return base::MakeError<SettingNotTakenError>(wanted[i].name, wanted[i].value, actual);
  }
  return {};
}

void IgnoreNotice(void*, const char*) {}

// Keeps, in the std::string that `lastWords` points to, what a server says
// as it ends the session ("FATAL:  57P01: terminating connection due to
// administrator command"); libpq hands that on as a notice when it arrives
// on a connection with no query out. Other notices are not ours to print.
void KeepLastWords(void* lastWords, const char* message) {
  const std::string_view m(message);
  if (m.starts_with("FATAL:") || m.starts_with("PANIC:")) *static_cast<std::string*>(lastWords) += m;
}

// SQLSTATE codes after which the next host of a list is tried.
bool PassOverSqlstate(std::string_view code) {
  return code == "3D000"     // the database does not exist there (yet)
         || code == "57P03"  // cannot connect now: starting up, shutting down, in recovery
         || code == "53300";  // too many connections
}

// How long one host may take to connect: its connect_timeout setting (or
// PGCONNECT_TIMEOUT, which libpq would read) as libpq reads it, zero for no
// limit.
std::chrono::seconds ConnectTimeout(const PgParams& p) {
  const char* text = nullptr;
  for (size_t i = 0; i < p.keywords.size(); ++i) {
    if (p.keywords[i] == "connect_timeout") text = p.values[i].c_str();
  }
  if (text == nullptr) text = std::getenv("PGCONNECT_TIMEOUT");
  return text ? ConnectTimeoutOf(text) : std::chrono::seconds(0);
}

// Why a connection to one host failed, for the walk over the list.
HostFailure FailureOf(const base::Error& err) {
  if (const auto* server = base::As<ServerError>(err)) {
    if (server->Sqlstate() == "3D000") return HostFailure::kMissingDatabase;
    return PassOverSqlstate(server->Sqlstate()) ? HostFailure::kUnavailable : HostFailure::kRefused;
  }
  // Settings the server did not take would not be taken elsewhere either.
  if (base::As<SettingNotTakenError>(err) != nullptr) return HostFailure::kRefused;
  return HostFailure::kUnavailable;
}

constexpr char kWritabilityQuery[] =
    "select pg_is_in_recovery()::text, current_setting('transaction_read_only')";

Writability WritabilityOf(std::string_view inRecovery, std::string_view readOnly) {
  if (inRecovery == "t" || inRecovery == "true") return Writability::kStandby;
  if (readOnly == "on") return Writability::kReadOnly;
  return Writability::kWritable;
}

// The reason a writable session cannot be had from `conn`'s server, or ""
// when it can.
base::Result<std::string> NotWritableReason(PGconn* conn) {
  TARNIX_ASSIGN_OR_RETURN(auto r, Run(conn, kWritabilityQuery, {}));
  if (Pq().PQntuples(r.get()) != 1) return std::string();
  return std::string(WritabilityText(
      WritabilityOf(Pq().PQgetvalue(r.get(), 0, 0), Pq().PQgetvalue(r.get(), 0, 1))));
}

// One connection to hosts[i] alone, waiting on its socket between the
// steps of the start-up for at most the connect timeout. `*failure` says
// why it failed.
base::Result<PgConn> ConnectHost(const PgParams& p, size_t i, HostFailure* failure) {
  *failure = HostFailure::kRefused;
  std::vector<std::string> keywords = p.keywords, values = p.values;
  const PgHost& h = p.hosts[i];
  // libpq ignores empty values, so an empty host leaves a host setting of
  // the keywords (or libpq's default) in force.
  keywords.insert(keywords.end(), {"host", "port", "hostaddr"});
  values.insert(values.end(), {h.host, h.port, h.hostaddr});
  std::vector<const char*> keys, vals;
  for (size_t k = 0; k < keywords.size(); ++k) {
    keys.push_back(keywords[k].c_str());
    vals.push_back(values[k].c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  // Started rather than made in one call, so that the error messages are
  // verbose (with the SQLSTATE of a start-up error) from the first packet.
  PgConn conn(Pq().PQconnectStartParams(keys.data(), vals.data(), 0));
  if (!conn) return base::NewError("failed to connect to the database: out of memory");
  Pq().PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
  // Notices ("relation already exists, skipping") are not ours to print.
  Pq().PQsetNoticeProcessor(conn.get(), IgnoreNotice, nullptr);
  if (Pq().PQstatus(conn.get()) == CONNECTION_BAD) {
    base::Error err = ConnectionError(conn.get());
    *failure = FailureOf(err);
    return err;
  }

  const std::chrono::seconds timeout = ConnectTimeout(p);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) {
      base::Error err = ConnectionError(conn.get());
      *failure = FailureOf(err);
      return err;
    }
    pollfd fd{Pq().PQsocket(conn.get()),
              static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int wait = -1;
    if (timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        *failure = HostFailure::kUnavailable;
        return base::Errorf("connection to server at \"%s\", port %s failed: timeout expired",
                            h.host, h.port);
      }
      wait = static_cast<int>(left.count());
    }
    // Without a socket there is nothing to wait on; let libpq take its next
    // step (it reports the failure) rather than polling forever.
    int n = fd.fd < 0 ? 1 : ::poll(&fd, 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("failed to connect to the database: poll: %s", std::strerror(errno));
    }
    if (n == 0) continue;  // the deadline check above ends the wait
    state = Pq().PQconnectPoll(conn.get());
  }
  if (base::Status taken = CheckRuntimeParameters(conn.get(), p.runtime); !taken) {
    *failure = FailureOf(taken.error());
    return taken.error();
  }
  if (p.writableOnly) {
    TARNIX_ASSIGN_OR_RETURN(std::string reason, NotWritableReason(conn.get()));
    if (!reason.empty()) {
      *failure = HostFailure::kNotWritable;
      return base::NewError(reason);
    }
  }
  return conn;
}

// libpq's line for a failed connection without its lead-in
// ('connection to server at "h" (10.0.0.1), port 5432 failed: '), which a
// host list's message replaces by the server's name.
std::string WithoutLeadIn(const std::string& line) {
  constexpr std::string_view kLead = "connection to server ";
  constexpr std::string_view kFailed = " failed: ";
  if (!line.starts_with(kLead)) return line;
  size_t at = line.find(kFailed);
  return at == std::string::npos ? line : line.substr(at + kFailed.size());
}

// A connection to the first host of `p` that can serve it (see PgParams).
base::Result<PgConn> Connect(const PgParams& p) {
  TARNIX_RETURN_IF_ERROR(LoadLibpq());
  if (p.hosts.empty()) return base::NewError("failed to connect to the database: no host");
  // Refused before any server is contacted; the setting's name only, since
  // its value may be the password.
  for (size_t k = 0; k < p.keywords.size(); ++k) {
    TARNIX_RETURN_IF_ERROR(RefuseNulBytes(p.values[k], "connection setting " + p.keywords[k]));
  }
  for (const PgHost& h : p.hosts) {
    TARNIX_RETURN_IF_ERROR(RefuseNulBytes(h.host, "connection setting host"));
    TARNIX_RETURN_IF_ERROR(RefuseNulBytes(h.hostaddr, "connection setting hostaddr"));
    TARNIX_RETURN_IF_ERROR(RefuseNulBytes(h.port, "connection setting port"));
  }
  std::vector<NoHostError::Attempt> attempts;
  for (size_t i = 0; i < p.hosts.size(); ++i) {
    HostFailure failure;
    base::Result<PgConn> conn = ConnectHost(p, i, &failure);
    if (conn) return conn;
    attempts.push_back({ServerName(p.hosts[i].host, p.hosts[i].port), failure, conn.error()});
    if (failure == HostFailure::kRefused) break;
  }
  return base::MakeError<NoHostError>(std::move(attempts), p.hosts.size());
}

// `p` with its session settings among the start-up options.
PgParams WithSessionOptions(const PgParams& p) {
  std::string ours;
  for (const RuntimeParameter& r : p.session) {
    if (!ours.empty()) ours += ' ';
    ours += "-c " + EscapeOption(r.name + "=" + r.value);
  }
  PgParams with = p;
  auto it = std::find(with.keywords.begin(), with.keywords.end(), "options");
  if (it != with.keywords.end()) {
    std::string& value = with.values[static_cast<size_t>(it - with.keywords.begin())];
    value = value.empty() ? ours : value + " " + ours;
  } else {
    with.keywords.push_back("options");
    with.values.push_back(MergeOptions(std::getenv("PGOPTIONS"), ours));
  }
  return with;
}

// True iff `err` is a pooler's refusal of the start-up options.
bool RefusedStartupOptions(const base::Error& err) {
  return err.Message().find("unsupported startup parameter") != std::string::npos;
}

// A connection as Connect makes it, with the session settings of `p` in
// force: sent at start-up where that is taken, set after the login where
// the start-up options are refused or dropped on the way.
base::Result<PgConn> ConnectSession(const PgParams& p) {
  if (p.session.empty()) return Connect(p);
  base::Result<PgConn> conn = Connect(WithSessionOptions(p));
  if (!conn && RefusedStartupOptions(conn.error())) conn = Connect(p);
  if (!conn) return conn;
  dbutil::TextArray names, values;
  for (const RuntimeParameter& r : p.session) {
    names.items.push_back(r.name);
    values.items.push_back(r.value);
  }
  auto set = Run(conn->get(),
                 "select set_config(t.name, t.value, false) from unnest($1::text[], $2::text[]) "
                 "as t(name, value) join pg_settings s on s.name = t.name where s.source <> "
                 "'client'",
                 {names, values});
  if (!set) return base::Errorf("failed to set the session's timeouts: %w", set.error());
  return conn;
}

// The one connection of a handle, shared with its transactions so that a Tx
// that outlives Close() fails cleanly. It connects on the first statement
// and again on the next statement after the server ended it, but never
// while a transaction is open on it: a transaction that lost its
// connection fails instead of going on elsewhere.
class Session {
 public:
  explicit Session(PgParams params) : params_(std::move(params)) {}

  ~Session() { Close(); }

  // The connection, connected if need be; `inTx` says that the caller
  // belongs to a transaction begun on the current connection. The answer
  // of a query sent without waiting is read and dropped first.
  base::Result<PGconn*> Get(bool inTx) {
    if (closed_) return base::NewError(kClosedText);
    if (conn_ && Pq().PQstatus(conn_.get()) == CONNECTION_OK) {
      if (sent_) {
        sent_ = false;
        while (PGresult* r = Pq().PQgetResult(conn_.get())) Pq().PQclear(r);
      }
      if (Pq().PQstatus(conn_.get()) == CONNECTION_OK) return conn_.get();
    }
    if (inTx) return base::Mark(base::NewError(kTxLostText), ErrConnectionLost);
    conn_.reset();
    sent_ = false;
    if (ahead_.valid()) {
      base::Result<PgConn> made = ahead_.get();
      if (made) {
        adopt(std::move(*made));
        return conn_.get();
      }
    }
    TARNIX_ASSIGN_OR_RETURN(auto c, ConnectSession(params_));
    adopt(std::move(c));
    return conn_.get();
  }

  // Starts a login on a thread of its own unless one is running or the
  // session is connected; see Handle::ConnectAhead.
  void ConnectAhead() {
    if (closed_ || conn_) return;
    if (ahead_.valid()) {
      if (ahead_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
      base::Result<PgConn> made = ahead_.get();
      if (made) {
        adopt(std::move(*made));
        return;
      }
    }
    try {
      // The thread gets its own copy of the settings; the connection it
      // makes is handed over through the future alone.
      ahead_ = std::async(std::launch::async, [p = params_] { return ConnectSession(p); });
    } catch (const std::system_error&) {
      // No thread to be had: the next statement connects as usual.
    }
  }

  // Sends `query` without waiting for its answer (see Handle::Send).
  base::Status Send(std::string_view query) {
    TARNIX_RETURN_IF_ERROR(RefuseNulBytes(query, "statement text"));
    TARNIX_ASSIGN_OR_RETURN(auto conn, Get(InTransaction()));
    if (Pq().PQsendQuery(conn, std::string(query).c_str()) == 0) {
      base::Error err = base::NewError(FirstLine(Pq().PQerrorMessage(conn)));
      return Pq().PQstatus(conn) == CONNECTION_BAD ? base::Mark(err, ErrConnectionLost) : err;
    }
    sent_ = true;
    sentGeneration_ = generation_;
    return {};
  }

  // The answer of the query Send() sent, from the connection it went on.
  base::Result<PgResult> Receive() {
    if (closed_) return base::NewError(kClosedText);
    if (!sent_) return base::NewError("sql: no query was sent to receive the answer of");
    sent_ = false;
    PGconn* conn = conn_.get();
    if (conn == nullptr || sentGeneration_ != generation_) {
      return base::Mark(base::NewError(kSentLostText), ErrConnectionLost);
    }
    PgResult result;
    while (PGresult* r = Pq().PQgetResult(conn)) {
      // The first error stays; a single statement has one result anyway.
      if (!result || Pq().PQresultStatus(result.get()) == PGRES_TUPLES_OK ||
          Pq().PQresultStatus(result.get()) == PGRES_COMMAND_OK) {
        result.reset(r);
      } else {
        Pq().PQclear(r);
      }
    }
    auto checked = Checked(conn, std::move(result));
    if (!checked) return checked.error();
    // The answer may have come before the session ended: the server says
    // so (an error, then the end of the stream) right after, and reading
    // what has arrived since costs no round trip.
    TARNIX_RETURN_IF_ERROR(ReadArrived(conn, kSentLostText));
    return checked;
  }

  // See Handle::AnswerArrived.
  bool AnswerArrived(std::chrono::milliseconds limit) {
    if (closed_ || !sent_ || !conn_ || sentGeneration_ != generation_) return true;
    PGconn* conn = conn_.get();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (Pq().PQconsumeInput(conn) == 0 || Pq().PQisBusy(conn) == 0) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{Pq().PQsocket(conn), POLLIN, 0};
      if (fd.fd < 0) return true;
      if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return true;
    }
  }

  // See Handle::Poll.
  base::Status Poll() {
    if (closed_ || !conn_) return {};
    return ReadArrived(conn_.get(), "the server closed the connection");
  }

  // `r`; when its connection ended without the server's reason in it (the
  // reason came while the connection was idle), that reason instead of
  // libpq's "server closed the connection unexpectedly".
  base::Result<PgResult> WithLastWords(base::Result<PgResult> r) const {
    if (r || !base::Is(r.error(), ErrConnectionLost) || base::As<ServerError>(r.error())) return r;
    if (base::Error said = StartupServerError(lastWords_)) return base::Mark(said, ErrConnectionLost);
    return r;
  }

  bool InTransaction() const {
    if (!conn_ || Pq().PQstatus(conn_.get()) != CONNECTION_OK) return false;
    const PGTransactionStatusType status = Pq().PQtransactionStatus(conn_.get());
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
  }

  const std::string& Server() const { return server_; }
  int ServerVersion() const { return serverVersion_; }
  int BackendPid() const {
    if (!conn_ || Pq().PQstatus(conn_.get()) != CONNECTION_OK) return 0;
    return Pq().PQbackendPID(conn_.get());
  }

  // Counts the connections made, so a transaction can tell whether it still
  // runs on the connection it began on.
  std::uint64_t Generation() const { return generation_; }

  void Close() {
    closed_ = true;
    // Waits for a login still running, and closes what it made.
    ahead_ = {};
    conn_.reset();
  }

 private:
  // Reads into libpq's buffer what has arrived on `conn`'s socket, without
  // waiting; fails, marked ErrConnectionLost, when the server has closed it.
  // `fallback` says it when libpq has no words for it.
  base::Status ReadArrived(PGconn* conn, const char* fallback) {
    auto lost = [this, conn, fallback] {
      // libpq keeps what arrived before the end of the stream: parsed to
      // its end, an answer still unread and all, it gives the server's
      // reason for ending the session, if it sent one.
      // The reason is the answer of a query sent after the server said
      // it (a lock check sent to a session ended while idle).
      base::Error said;
      while (PGresult* r = Pq().PQgetResult(conn)) {
        const char* severity = Pq().PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
        if (!said && severity != nullptr &&
            (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
          said = ResultError(conn, r);
        }
        Pq().PQclear(r);
      }
      if (!said) said = StartupServerError(lastWords_);
      if (said) return base::Mark(said, ErrConnectionLost);
      std::string line = FirstLine(Pq().PQerrorMessage(conn));
      return base::Mark(base::NewError(line.empty() ? fallback : line), ErrConnectionLost);
    };
    if (Pq().PQstatus(conn) == CONNECTION_BAD) return lost();
    for (pollfd fd{Pq().PQsocket(conn), POLLIN, 0}; ::poll(&fd, 1, 0) > 0; fd.revents = 0) {
      if (Pq().PQconsumeInput(conn) == 0 || Pq().PQstatus(conn) == CONNECTION_BAD) return lost();
    }
    return {};
  }

  void adopt(PgConn conn) {
    conn_ = std::move(conn);
    lastWords_.clear();
    Pq().PQsetNoticeProcessor(conn_.get(), KeepLastWords, &lastWords_);
    server_ = ServerName(Pq().PQhost(conn_.get()), Pq().PQport(conn_.get()));
    serverVersion_ = Pq().PQserverVersion(conn_.get());
    ++generation_;
  }

  PgParams params_;
  std::string lastWords_;  // of conn_ (KeepLastWords); outlives it
  PgConn conn_;
  std::future<base::Result<PgConn>> ahead_;  // a login on a thread of its own
  std::string server_;  // of the connection made last
  int serverVersion_ = 0;  // likewise
  std::uint64_t generation_ = 0;
  bool sent_ = false;                // a query went out whose answer is unread
  std::uint64_t sentGeneration_ = 0;  // the connection it went on
  bool closed_ = false;
};

class PgTx final : public Tx {
 public:
  explicit PgTx(std::shared_ptr<Session> session)
      : session_(std::move(session)), generation_(session_->Generation()) {}
  ~PgTx() override {
    if (!done_) (void)Rollback();
  }

  base::Result<dbutil::ExecResult> Exec(std::string_view query,
                                        const dbutil::Params& args) override {
    TARNIX_ASSIGN_OR_RETURN(auto r, RunInTx(query, args));
    return ExecResultOf(r.get());
  }
  base::Result<dbutil::Rows> Query(std::string_view query, const dbutil::Params& args) override {
    TARNIX_ASSIGN_OR_RETURN(auto r, RunInTx(query, args));
    return RowsOf(r.get());
  }

  base::Status Commit() override {
    TARNIX_ASSIGN_OR_RETURN(auto r, Finish("COMMIT"));
    // The server answers COMMIT in a failed transaction with a rollback.
    if (std::strcmp(Pq().PQcmdStatus(r.get()), "ROLLBACK") == 0) {
      return base::NewError("commit unexpectedly resulted in rollback");
    }
    return {};
  }

  base::Status ExecAndCommit(std::string_view statements) override {
    auto conn = Conn();
    if (!conn) return conn.error();
    // One simple query: the server runs the statements and the COMMIT in
    // order and stops at the first that fails, whose error is the answer.
    std::string text(statements);
    text += ";\nCOMMIT";
    auto r = session_->WithLastWords(Run(*conn, text, {}));
    // A failed statement before the COMMIT leaves the transaction open (in
    // error) for the caller's rollback.
    if (!r && session_->InTransaction()) return r.error();
    done_ = true;
    if (!r) return r.error();
    if (std::strcmp(Pq().PQcmdStatus(r->get()), "ROLLBACK") == 0) {
      return base::NewError("commit unexpectedly resulted in rollback");
    }
    return {};
  }

  base::Status Rollback() override {
    TARNIX_RETURN_IF_ERROR(Finish("ROLLBACK"));
    return {};
  }

 private:
  base::Result<PGconn*> Conn() {
    if (done_) return base::NewError(kTxDoneText);
    if (session_->Generation() != generation_) {
      return base::Mark(base::NewError(kTxLostText), ErrConnectionLost);
    }
    return session_->Get(/*inTx=*/true);
  }
  base::Result<PgResult> RunInTx(std::string_view query, const dbutil::Params& args) {
    TARNIX_ASSIGN_OR_RETURN(auto conn, Conn());
    return session_->WithLastWords(Run(conn, query, args));
  }
  base::Result<PgResult> Finish(std::string_view statement) {
    auto conn = Conn();
    done_ = true;
    if (!conn) return conn.error();
    return session_->WithLastWords(Run(*conn, statement, {}));
  }

  std::shared_ptr<Session> session_;
  std::uint64_t generation_;
  bool done_ = false;
};

class PgHandle final : public Handle {
 public:
  explicit PgHandle(PgParams params) : session_(std::make_shared<Session>(std::move(params))) {}
  std::string Server() const override { return session_->Server(); }
  int ServerVersion() const override { return session_->ServerVersion(); }
  ~PgHandle() override { Close(); }

  base::Result<dbutil::ExecResult> Exec(std::string_view query,
                                        const dbutil::Params& args) override {
    TARNIX_ASSIGN_OR_RETURN(auto r, RunOnSession(query, args));
    return ExecResultOf(r.get());
  }
  base::Result<dbutil::Rows> Query(std::string_view query, const dbutil::Params& args) override {
    TARNIX_ASSIGN_OR_RETURN(auto r, RunOnSession(query, args));
    return RowsOf(r.get());
  }
  base::Status Ping() override {
    TARNIX_RETURN_IF_ERROR(RunOnSession("", {}));
    return {};
  }
  int BackendPid() const override { return session_->BackendPid(); }
  void SetBeginStatements(std::string statements) override {
    beginStatements_ = std::move(statements);
  }
  base::Result<std::unique_ptr<Tx>> Begin() override {
    TARNIX_RETURN_IF_ERROR(beginWith(""));
    return std::unique_ptr<Tx>(std::make_unique<PgTx>(session_));
  }
  base::Result<std::unique_ptr<Tx>> BeginAndQuery(std::string_view query,
                                                  dbutil::Rows& rows) override {
    TARNIX_ASSIGN_OR_RETURN(PgResult r, beginWith(query));
    rows = RowsOf(r.get());
    return std::unique_ptr<Tx>(std::make_unique<PgTx>(session_));
  }
  bool InTransaction() const override { return session_->InTransaction(); }
  void Close() override { session_->Close(); }
  base::Status Connect() override {
    TARNIX_RETURN_IF_ERROR(session_->Get(session_->InTransaction()));
    return {};
  }
  void ConnectAhead() override { session_->ConnectAhead(); }
  base::Status Send(std::string_view query) override { return session_->Send(query); }
  base::Status Poll() override { return session_->Poll(); }
  bool AnswerArrived(std::chrono::milliseconds limit) override {
    return session_->AnswerArrived(limit);
  }
  base::Result<dbutil::Rows> Receive() override {
    TARNIX_ASSIGN_OR_RETURN(auto r, session_->Receive());
    return RowsOf(r.get());
  }

 private:
  base::Result<PgResult> RunOnSession(std::string_view query, const dbutil::Params& args) {
    // A statement while the connection is inside a transaction belongs to
    // that transaction; it must not reconnect and run elsewhere.
    TARNIX_ASSIGN_OR_RETURN(auto conn, session_->Get(session_->InTransaction()));
    return session_->WithLastWords(Run(conn, query, args));
  }

  // BEGIN, the statements of SetBeginStatements and `query`, in one simple
  // query; the answer is the last statement's. When a statement after the
  // BEGIN fails, the transaction it left open in error is rolled back.
  base::Result<PgResult> beginWith(std::string_view query) {
    std::string text = "BEGIN";
    for (std::string_view more : {std::string_view(beginStatements_), query}) {
      if (!more.empty()) text += ";\n" + std::string(more);
    }
    base::Result<PgResult> begun = RunOnSession(text, {});
    if (!begun && text.size() > 5 && session_->InTransaction()) (void)PgTx(session_).Rollback();
    return begun;
  }

  std::shared_ptr<Session> session_;
  std::string beginStatements_;
};

}  // namespace

std::string_view WritabilityText(Writability w) {
  switch (w) {
    case Writability::kStandby:
      return "is a read-only standby";
    case Writability::kReadOnly:
      return "is read-only (transaction_read_only is on)";
    case Writability::kWritable:
      break;
  }
  return "";
}

base::Result<Writability> ServerWritability(dbutil::Transaction& db) {
  dbutil::Row row = db.QueryRow(kWritabilityQuery);
  TARNIX_ASSIGN_OR_RETURN(std::string inRecovery, row.Text(0));
  TARNIX_ASSIGN_OR_RETURN(std::string readOnly, row.Text(1));
  return WritabilityOf(inRecovery, readOnly);
}

bool IsPostgresRuntimeParameter(std::string_view key) {
  return key != "options" && !IgnoredParameters().contains(key) && !LibpqKeywords().contains(key);
}

std::vector<RuntimeParameter> PostgresRuntimeParameters(const base::Values& query) {
  std::vector<RuntimeParameter> found;
  const std::vector<std::string> tokens =
      SplitOptions(query.Has("options") ? query.All().at("options").back() : std::string());
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::optional<RuntimeParameter> setting;
    if (tokens[i] == "-c" && i + 1 < tokens.size()) {
      setting = ParseSetting(tokens[++i]);
    } else if (tokens[i].starts_with("-c")) {
      setting = ParseSetting(std::string_view(tokens[i]).substr(2));
    } else if (tokens[i].starts_with("--")) {
      setting = ParseSetting(std::string_view(tokens[i]).substr(2));
    }
    if (setting) found.push_back(*std::move(setting));
  }
  for (const auto& [key, values] : query.All()) {
    if (IsPostgresRuntimeParameter(key)) found.push_back({key, values.back()});
  }
  // The server applies them in order, so the last setting of a name counts.
  std::vector<RuntimeParameter> out;
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    bool seen = std::any_of(out.begin(), out.end(), [&](const RuntimeParameter& r) {
      return base::AsciiLower(r.name) == base::AsciiLower(it->name);
    });
    if (!seen) out.insert(out.begin(), *it);
  }
  return out;
}

std::string PostgresOptions(const base::Values& query) {
  std::string options;
  if (query.Has("options")) options = query.All().at("options").back();
  for (const auto& [key, values] : query.All()) {
    if (!IsPostgresRuntimeParameter(key)) continue;
    if (!options.empty()) options += ' ';
    options += "-c " + EscapeOption(key) + "=" + EscapeOption(values.back());
  }
  return options;
}

std::string MergeOptions(const char* environment, std::string_view urlOptions) {
  if (urlOptions.empty()) return "";
  if (environment == nullptr || *environment == '\0') return std::string(urlOptions);
  return std::string(environment) + " " + std::string(urlOptions);
}

std::string SettingNotTakenError::Message() const {
  return base::Sprintf(
      "the server did not take the setting %s=%s from the database URL (%s); a connection pooler "
      "that ignores startup options (such as PgBouncer with ignore_startup_parameters = options) "
      "drops such settings: connect to the server directly, or set %s for the database or role "
      "on the server (ALTER ROLE ... SET %s = ...) and leave it out of the URL",
      name_, wanted_, actual_ ? "its value there is: " + *actual_ : "it has no such setting", name_,
      name_);
}

std::unique_ptr<Handle> OpenPostgres(PgParams params) {
  return std::make_unique<PgHandle>(std::move(params));
}

std::string ServerName(std::string_view host, std::string_view port) {
  if (host.starts_with('/')) {
    std::string folder(host);
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder + "/.s.PGSQL." + std::string(port);
  }
  std::string name(host.empty() ? "localhost" : host);
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  return name + ":" + std::string(port);
}

namespace {

// The one error that decides the outcome of a walk over the hosts; see
// NoHostError.
base::Error DecidingError(const std::vector<NoHostError::Attempt>& attempts) {
  if (attempts.empty()) return {};
  if (attempts.back().failure == HostFailure::kRefused) return attempts.back().err;
  const NoHostError::Attempt* missing = nullptr;
  for (const NoHostError::Attempt& a : attempts) {
    if (a.failure == HostFailure::kUnavailable) return {};
    if (a.failure == HostFailure::kMissingDatabase && missing == nullptr) missing = &a;
  }
  return missing ? missing->err : base::Error();
}

// An attempt's reason: a server's error as it reads, libpq's complaint
// without the lead-in that names the host again.
std::string ReasonOf(const NoHostError::Attempt& a) {
  if (base::As<ServerError>(a.err) != nullptr) return a.err.Message();
  return WithoutLeadIn(a.err.Message());
}

}  // namespace

std::string NoHostError::Message() const {
  if (attempts_.size() == 1 && hosts_ == 1) {
    const Attempt& a = attempts_.front();
    // libpq's own line already names the host it could not reach.
    if (a.failure == HostFailure::kUnavailable && base::As<ServerError>(a.err) == nullptr) {
      return a.err.Message();
    }
    return a.server + (a.failure == HostFailure::kNotWritable ? " " : ": ") + a.err.Message();
  }
  std::string out = base::Sprintf("none of the %d hosts could serve the connection: ", hosts_);
  for (size_t i = 0; i < attempts_.size(); ++i) {
    if (i > 0) out += "; ";
    out += attempts_[i].server + (attempts_[i].failure == HostFailure::kNotWritable ? " " : ": ") +
           ReasonOf(attempts_[i]);
  }
  if (attempts_.size() < hosts_) {
    out += base::Sprintf(" (%d more not tried)", hosts_ - attempts_.size());
  }
  return out;
}

std::vector<base::Error> NoHostError::Unwrap() const {
  if (base::Error deciding = DecidingError(attempts_)) return {deciding};
  return {};
}


}  // namespace tarnix::sqldb
