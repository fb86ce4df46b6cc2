// Database handles over libpq and over sqlite3.
//
// A Handle connects lazily: opening contacts no server and touches no file;
// the first statement does. A handle is one database session: one
// connection, which its transactions share, so a statement on the handle
// while one of its transactions is open runs inside that transaction, as in
// a psql session. Begin() gives a Tx whose Commit() finishes it; a Tx
// destroyed unfinished rolls back. Close() (or the destructor) ends the
// session; nothing of it outlives the handle, so what one handle's
// statements set (a transaction, SET, temporary tables, advisory locks)
// never reaches another handle.
//
// A PostgreSQL handle whose server ended the connection connects again on
// its next statement, unless a transaction was open on it: that transaction
// fails instead of going on in a new session.
//
// Server errors come back as ServerError (PostgreSQL: SQLSTATE and the
// statement position) or SqliteError, so callers branch on codes, not texts.
// The message of a ServerError is one line:
//   ERROR: relation "x" does not exist (SQLSTATE 42P01)
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/url.h"
#include "pkg/dbutil/dbutil.h"

namespace tarnix::sqldb {

// Marks the error of a statement whose connection ended while it ran, or
// before it could run inside a transaction begun on that connection: the
// server shut down, crashed or terminated the session, or the network went
// away. The server rolls back a transaction whose session ends, unless its
// COMMIT had reached it.
extern const base::Error ErrConnectionLost;

// Marks the error of a PostgreSQL operation in a process that could not load
// libpq (see libpq.h): no server is involved, and no wait would help.
extern const base::Error ErrLibpqUnavailable;

// An error the PostgreSQL server reported, also while a connection starts up.
class ServerError final : public base::ErrorNode {
 public:
  ServerError(std::string severity, std::string sqlstate, std::string message, std::string position)
      : severity_(std::move(severity)),
        sqlstate_(std::move(sqlstate)),
        message_(std::move(message)),
        position_(std::move(position)) {}
  std::string Message() const override;
  const std::string& Severity() const { return severity_; }
  const std::string& Sqlstate() const { return sqlstate_; }
  const std::string& Primary() const { return message_; }
  // Decimal text, the 1-based character offset of the fault; "" when none.
  const std::string& Position() const { return position_; }

 private:
  std::string severity_, sqlstate_, message_, position_;
};

// An error of the sqlite3 library: its extended result code, its message,
// and where in the text given to Exec/Query it arose: the byte offset of the
// failing token when sqlite3 reports one, else of the failing statement's
// start; -1 when unknown (errors not tied to a statement).
class SqliteError final : public base::ErrorNode {
 public:
  SqliteError(int code, std::string message, long offset = -1)
      : code_(code), message_(std::move(message)), offset_(offset) {}
  std::string Message() const override { return message_; }
  int Code() const { return code_; }
  long Offset() const { return offset_; }

 private:
  int code_;
  std::string message_;
  long offset_;
};

class Tx : public dbutil::Transaction {
 public:
  // Rolls back unless Commit() or Rollback() already finished it.
  ~Tx() override = default;
  virtual base::Status Commit() = 0;
  virtual base::Status Rollback() = 0;
  // Runs `statements` (a text of one or more statements without
  // parameters) in the transaction, then commits it, in one message where
  // the database allows: one round trip on PostgreSQL. Fails with the error
  // of the first statement that fails, after which the transaction is left
  // as after a failed Exec (still open, to be rolled back) or, when the
  // commit itself failed, as after a failed Commit. The default runs them
  // through Exec, then Commit.
  virtual base::Status ExecAndCommit(std::string_view statements) {
    if (auto r = Exec(statements); !r) return r.error();
    return Commit();
  }
};

class Handle : public dbutil::Transaction, public dbutil::Closer {
 public:
  ~Handle() override = default;
  // Connects if needed and checks that the database answers.
  virtual base::Status Ping() = 0;
  virtual base::Result<std::unique_ptr<Tx>> Begin() = 0;
  // Begins a transaction and runs `query` (no parameters) in it, in the
  // same message as the BEGIN on PostgreSQL: its rows go to `rows`. When
  // the query fails, so does this, and the transaction is rolled back.
  virtual base::Result<std::unique_ptr<Tx>> BeginAndQuery(std::string_view query,
                                                          dbutil::Rows& rows) {
    TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, Begin());
    TARNIX_ASSIGN_OR_RETURN(rows, tx->Query(query));
    return tx;
  }
  // A transaction that takes the database's write lock at once (SQLite's
  // BEGIN IMMEDIATE); PostgreSQL gives a plain transaction.
  virtual base::Result<std::unique_ptr<Tx>> BeginImmediate() { return Begin(); }
  void Close() override = 0;
  // True iff the session is inside a transaction block (also one that a
  // failed statement aborted) that a statement opened and none ended: after
  // a BEGIN sent through Exec, say. Asks the client library, not the server.
  virtual bool InTransaction() const = 0;
  // The server of the handle's connection, as ServerName() writes it
  // (PostgreSQL: PQhost and PQport); "" before it connects, and for SQLite.
  virtual std::string Server() const { return ""; }
  // The version number of the server of the connection made last
  // (PostgreSQL's PQserverVersion: 150004 for 15.4), also after Close(); 0
  // before it connects, and for SQLite.
  virtual int ServerVersion() const { return 0; }
  // The process id that the server gave the connection at login
  // (PostgreSQL's PQbackendPID); 0 when not connected, and for SQLite.
  // Behind a pooler it is the pooler's, not the server process's.
  virtual int BackendPid() const { return 0; }
  // Statements (no parameters) that every Begin() of a PostgreSQL handle
  // sends in the same message as its BEGIN, inside the new transaction,
  // until set to "" again: settings that the transaction alone needs cost
  // no round trip of their own. When one fails, Begin fails with its error
  // and the transaction is rolled back. Other handles ignore them.
  virtual void SetBeginStatements(std::string statements) { (void)statements; }

  // Connects if need be, sending no statement; fails as the first
  // statement would.
  virtual base::Status Connect() { return Ping(); }
  // Starts connecting without waiting for it, when the handle is neither
  // connected nor connecting: a PostgreSQL handle logs in on a thread of
  // its own, so the login runs beside the caller's other work, and the next
  // statement (or Connect) waits for it. A login started so that failed is
  // forgotten: the next statement connects again and reports what it finds
  // then. SQLite handles, which open a file, do nothing.
  virtual void ConnectAhead() {}

  // Sends `query` (no parameters) and returns without waiting for its
  // answer, which the next Receive() waits for, so that the round trip
  // overlaps the caller's work elsewhere. A statement run on the handle
  // before Receive() first reads and drops that answer. The default runs
  // the query in Receive().
  virtual base::Status Send(std::string_view query) {
    sent_ = std::string(query);
    return {};
  }
  // True iff the answer of the query Send() sent has arrived (or the
  // connection failed, which Receive() then reports), after waiting for it
  // at most `limit`; Receive() then returns without waiting. The default
  // says true at once.
  virtual bool AnswerArrived(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
  // Reads what the server has sent on the connection so far, sending
  // nothing and waiting for nothing: fails, marked ErrConnectionLost, iff
  // that shows the connection ended (the server's goodbye and the close of
  // its end already sit in the socket). Success when the handle has no
  // connection. SQLite handles have nothing to read.
  virtual base::Status Poll() { return {}; }
  // The rows of the query that Send() sent. A PostgreSQL handle also fails,
  // marked ErrConnectionLost, when its connection ended after the answer
  // came: the answer describes a session that is gone.
  virtual base::Result<dbutil::Rows> Receive() { return Query(sent_); }

 private:
  std::string sent_;
};

// One run-time parameter that a connection URL sends to the server.
struct RuntimeParameter {
  std::string name;
  std::string value;
  bool operator==(const RuntimeParameter&) const = default;
};

// The server runs with another value for a run-time parameter of the URL
// than the URL asked for: something between (a pooler) dropped it.
class SettingNotTakenError final : public base::ErrorNode {
 public:
  SettingNotTakenError(std::string name, std::string wanted, std::optional<std::string> actual)
      : name_(std::move(name)), wanted_(std::move(wanted)), actual_(std::move(actual)) {}
  std::string Message() const override;
  const std::string& Name() const { return name_; }

 private:
  std::string name_, wanted_;
  std::optional<std::string> actual_;  // nullopt: the server has no such setting
};

// Whether a PostgreSQL server can take a run's writes.
enum class Writability {
  kWritable,
  kStandby,   // in recovery: a hot standby
  kReadOnly,  // its sessions are read-only (transaction_read_only is on)
};
// How messages say it after the server's name: "is a read-only standby",
// "is read-only (transaction_read_only is on)"; "" for kWritable.
std::string_view WritabilityText(Writability w);
// Asks the server of `db` whether it can take writes: the one question
// every writable-primary check puts (the walk over a host list, and the
// refusal of a standby named alone).
base::Result<Writability> ServerWritability(dbutil::Transaction& db);

// True iff the query key `key` of a PostgreSQL URL is sent to the server as
// a run-time parameter: it is neither a libpq setting, nor "options", nor a
// setting of other clients (binary_parameters).
bool IsPostgresRuntimeParameter(std::string_view key);

// The run-time parameters of a PostgreSQL URL's query, in the order the
// server applies them: the "-c name=value" and "--name=value" switches of
// its "options" parameter, then every key that IsPostgresRuntimeParameter
// accepts (last value of a repeated key). Only the last setting of a name is
// kept.
std::vector<RuntimeParameter> PostgresRuntimeParameters(const base::Values& query);

// The value of libpq's "options" setting for the URL's query: its "options"
// parameter followed by "-c name=value" for each run-time parameter key,
// escaped the way the server splits them; "" when there is neither.
std::string PostgresOptions(const base::Values& query);

// The options a client must send when PGOPTIONS holds `environment` (null
// when unset) and the URL asks for `urlOptions`: "" when the URL asks for
// nothing (the environment's value then applies as it is), else both, the
// environment's first so that the URL's settings win.
std::string MergeOptions(const char* environment, std::string_view urlOptions);

// How long a connection attempt may take, in seconds, when neither the URL's
// connect_timeout nor PGCONNECT_TIMEOUT says: a server that accepts the
// connection and never answers must not hold a run forever.
inline constexpr int kDefaultConnectTimeoutSeconds = 10;
// A connect_timeout setting as libpq reads it: no limit (zero) at zero or
// below or when it is no number, and at least two seconds, since one would be
// too tight to be useful.
std::chrono::seconds ConnectTimeoutOf(std::string_view text);
// One host of a PostgreSQL target.
struct PgHost {
  std::string host;      // a name, an address, or a Unix-socket folder ("/tmp")
  std::string hostaddr;  // a numeric address to use instead of resolving host; "" when none
  std::string port;
  bool operator==(const PgHost&) const = default;
};

// What a PostgreSQL handle connects with: libpq's keyword/value settings
// for every connection, and the hosts to try them on.
//
// The hosts are tried one at a time, in order, each with its own connect
// timeout (the connect_timeout setting, as libpq applies it to each host).
// libpq walks a host list itself, but stops at the first server that
// answers with an error, and a standby that lacks a database the primary
// just created answers "database does not exist"; here such a host, and one
// that cannot take connections now (starting up, shutting down, in
// recovery, too many connections), is passed over like one that does not
// answer. A host whose server refuses the login ends the walk: the next
// would refuse it too.
struct PgParams {
  std::vector<PgHost> hosts;  // at least one
  // Every libpq keyword but host, hostaddr and port.
  std::vector<std::string> keywords, values;
  // The run-time parameters each new connection checks (see
  // SettingNotTakenError).
  std::vector<RuntimeParameter> runtime;
  // When set, a host must be a primary whose sessions can write: a standby,
  // or a server whose transaction_read_only is on, is passed over as well.
  bool writableOnly = false;
  // Settings of the session itself (a migration connection's timeouts):
  // sent among the start-up options, so that no RESET in the session undoes
  // them. Where something between refuses start-up options (PgBouncer's
  // "unsupported startup parameter") or drops them, they are set once with
  // SET right after the login instead.
  std::vector<RuntimeParameter> session;
};

// How messages name a server: "HOST:PORT", "[::1]:PORT" for an IPv6 address,
// the socket file ("/tmp/.s.PGSQL.5432") for a socket folder, and
// "localhost:PORT" when no host is named.
std::string ServerName(std::string_view host, std::string_view port);

// Why one host of a PostgreSQL target could not serve a connection.
enum class HostFailure {
  kMissingDatabase,  // its server answered that the database does not exist
  kNotWritable,      // a standby, or read-only, where PgParams::writableOnly asks to write
  kUnavailable,      // no answer, refused, timed out, not taking connections now
  kRefused,          // its server refused the connection otherwise (a login, a setting)
};

// No host of a PostgreSQL target served the connection. The message names
// each host tried and why it could not serve:
//   127.0.0.1:5433: FATAL: database "app" does not exist (SQLSTATE 3D000)
//   none of the 2 hosts could serve the connection: 10.0.0.1:5432: timeout
//   expired; 10.0.0.2:5432: is a read-only standby
// Unwrap() gives the error that decides the outcome, when one does: the
// refusal that ended the walk; else, when every host that could have served
// answered that the database does not exist, that answer; else (nothing
// answered for certain) none, so As<ServerError> finds no server error.
class NoHostError final : public base::ErrorNode {
 public:
  struct Attempt {
    std::string server;  // ServerName of the host
    HostFailure failure;
    base::Error err;
  };
  NoHostError(std::vector<Attempt> attempts, size_t hosts)
      : attempts_(std::move(attempts)), hosts_(hosts) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  const std::vector<Attempt>& Attempts() const { return attempts_; }

 private:
  std::vector<Attempt> attempts_;
  size_t hosts_;  // in the target, tried or not
};

// A handle on a PostgreSQL database reached with `params`.
std::unique_ptr<Handle> OpenPostgres(PgParams params);

struct SqliteOptions {
  bool createIfMissing = true;  // false: opening a missing file fails
  bool readOnly = false;
  std::chrono::milliseconds busyTimeout{5000};
};
// A handle on the SQLite database file `path`.
std::unique_ptr<Handle> OpenSqlite(std::string path, SqliteOptions options = {});
// Moves the open connection of `from` into `into`, two handles on the same
// SQLite file, when `into` has opened none yet; `from` is closed then. False,
// and nothing changed, when either is no SQLite handle or they name other
// files, `into` is closed or has a connection, or `from` has none or is in a
// transaction.
bool AdoptSqliteConnection(Handle& into, Handle& from);
// True iff `handle` is a SQLite handle whose open connection is on another
// file than `file` (a path with every symbolic link resolved): one opened by
// another path, or since removed or renamed away from its path (another
// file may stand there now); false when it has no connection open.
bool SqliteFileMoved(const Handle& handle, const std::string& file);

// Success iff `text` holds no NUL byte. libpq and sqlite3 read a text only up
// to its first NUL, so a longer one would reach the database cut short and
// the rest would silently never run; every statement text, parameter value,
// connection setting and file name is checked before it is handed over. The
// error names `what` and the byte offset: "sql: statement text holds a NUL
// byte at offset 24".
base::Status RefuseNulBytes(std::string_view text, std::string_view what);

// `name` up to its first NUL, double quotes doubled, between double quotes.
std::string QuoteIdentifier(std::string_view name);

}  // namespace tarnix::sqldb
