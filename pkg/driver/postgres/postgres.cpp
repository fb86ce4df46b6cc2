// The PostgreSQL driver's operations and its registration; the run's session
// is in session.cpp, the advisory lock's queries in lock.cpp.
#include "pkg/driver/postgres/postgres.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/base/sql_tokenizer.h"
#include "pkg/base/text.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/driver/postgres/internal.h"
#include "pkg/driver/postgres/split.h"
#include "pkg/sqldb/sqldb.h"
#include "pkg/tarnix/errors.h"

namespace tarnix::postgres {
namespace {

// SQLSTATE codes the driver reacts to.
constexpr std::string_view kCannotConnectNow = "57P03";  // starting up, in recovery

// Schemes whose servers are PostgreSQL in name only: no quote_ident through
// unnest, no advisory locks.
bool quotesLocally(std::string_view scheme) {
  return scheme == "redshift" || scheme == "spanner-postgres";
}

// Whether `err` is a walk over the hosts in which a host answered that the
// database does not exist.
bool someHostLacksIt(const base::Error& err) {
  const auto* none = base::As<sqldb::NoHostError>(err);
  if (none == nullptr) return false;
  return std::any_of(none->Attempts().begin(), none->Attempts().end(), [](const auto& a) {
    return a.failure == sqldb::HostFailure::kMissingDatabase;
  });
}

}  // namespace

bool hasSqlstate(const base::Error& err, std::string_view code) {
  const auto* server = base::As<sqldb::ServerError>(err);
  return server != nullptr && server->Sqlstate() == code;
}

base::Error classify(base::Error err) {
  // A program that cannot load libpq reaches no server, now or later.
  if (base::Is(err, sqldb::ErrLibpqUnavailable)) return err;
  // Of a host list, the host that could serve the run lacks the database.
  if (someHostLacksIt(err)) return base::Mark(std::move(err), ErrDatabaseNotFound);
  const auto* server = base::As<sqldb::ServerError>(err);
  if (server == nullptr || server->Sqlstate() == kCannotConnectNow) {
    return base::Mark(std::move(err), ErrDatabaseUnreachable);
  }
  if (server->Sqlstate() == kInvalidCatalogName) {
    return base::Mark(std::move(err), ErrDatabaseNotFound);
  }
  return err;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

void Register() {
  RegisterDialect({.name = "postgres",
                   .schemes = {"postgres", "postgresql"},
                   .driver = NewDriver,
                   .checkUrl = CheckUrl,
                   .catalogueDump = true,
                   .sql = base::SqlDialect::kPostgres,
                   .tenantSchemas = true,
                   .scratchOnServer = true,
                   .migrations = {}});
  // Servers that speak the protocol but keep a catalogue of their own: the
  // driver serves them, the catalogue dump does not.
  RegisterDialect({.name = "redshift",
                   .schemes = {"redshift", "spanner-postgres"},
                   .driver = NewDriver,
                   .checkUrl = CheckUrl,
                   .catalogueDump = false,
                   .sql = base::SqlDialect::kPostgres,
                   .tenantSchemas = false,
                   .scratchOnServer = false,
                   .migrations = {}});
}

std::unique_ptr<Driver> NewDriver(const DriverConfig& config) {
  return std::make_unique<PgDriver>(config);
}

std::int64_t migrationLockKey(std::string_view migrationsTableName) {
  // FNV-1a: fixed, portable and good enough to keep unrelated tables apart.
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix("tarnix:");
  mix(migrationsTableName);
  return static_cast<std::int64_t>(h);
}

PgDriver::PgDriver(const DriverConfig& config)
    : migrationsTableName_(config.MigrationsTableName),
      databaseURL_(config.DatabaseURL),
      log_(config.Log),
      dumpTimeout_(config.DumpTimeout),
      target_(NewTarget(config.DatabaseURL, Environment::Current())) {
  lockTimeoutValue_ = config.LockTimeout;
  if (config.LockTimeout) lockTimeout_ = timeoutSetting(*config.LockTimeout);
  if (config.StatementTimeout) statementTimeout_ = timeoutSetting(*config.StatementTimeout);
}

std::string timeoutSetting(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return std::to_string(ms) + "ms";
}

std::string concurrentIndexName(std::string_view statement) {
  std::vector<std::string_view> words;  // the tokens that are code, up to ON
  base::SqlTokenizer tokens(statement, base::SqlDialect::kPostgres);
  base::SqlToken t;
  while (words.size() < 12 && tokens.Next(t)) {
    if (t.IsBlank()) continue;
    words.push_back(t.Text(statement));
  }
  auto is = [&](size_t i, std::string_view word) {
    return i < words.size() && base::AsciiLower(words[i]) == word;
  };
  size_t i = 0;
  if (!is(i++, "create")) return "";
  if (is(i, "unique")) ++i;
  if (!is(i++, "index") || !is(i++, "concurrently")) return "";
  if (is(i, "if") && is(i + 1, "not") && is(i + 2, "exists")) i += 3;
  // The name: an identifier, or a schema, a dot and an identifier.
  std::string name;
  for (; i < words.size() && !is(i, "on"); ++i) name += words[i];
  return i < words.size() ? name : "";
}

std::unique_ptr<sqldb::Handle> PgDriver::openMigrationHandle() const {
  sqldb::PgParams params = target_->params;
  if (lockTimeout_) params.session.push_back({"lock_timeout", *lockTimeout_});
  if (statementTimeout_) params.session.push_back({"statement_timeout", *statementTimeout_});
  return sqldb::OpenPostgres(std::move(params));
}

std::ostream& PgDriver::log() const { return log_ ? *log_ : std::cout; }

base::Result<const Target*> PgDriver::target() const {
  if (!target_) return target_.error();
  return &*target_;
}

std::unique_ptr<sqldb::Handle> PgDriver::openHandle(size_t firstHost) const {
  sqldb::PgParams params = target_->params;
  if (firstHost < params.hosts.size()) {
    std::rotate(params.hosts.begin(), params.hosts.begin() + static_cast<std::ptrdiff_t>(firstHost),
                params.hosts.end());
  }
  return sqldb::OpenPostgres(std::move(params));
}

base::Result<std::unique_ptr<Session>> PgDriver::Open() {
  if (!target_) return target_.error();
  return std::unique_ptr<Session>(std::make_unique<PgSession>(*this));
}

bool PgDriver::hasAdvisoryLocks() const { return !quotesLocally(databaseURL_.scheme); }

base::Result<std::unique_ptr<sqldb::Handle>> PgDriver::openPostgresDB() {
  if (!target_) return target_.error();
  if (databaseURL_.scheme == "redshift") return openHandle();
  return sqldb::OpenPostgres(target_->OnDatabase("postgres").params);
}

base::Status PgDriver::CreateDatabase() {
  std::string name = dbutil::DatabaseName(databaseURL_);
  log() << "Creating: " << name << "\n";
  TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::Handle> db, openPostgresDB());
  if (base::Status primary = refuseReadOnly(*db, databaseURL_.scheme); !primary) {
    dbutil::MustClose(*db);
    return primary.error();
  }
  base::Result<dbutil::ExecResult> r = db->Exec("create database " + sqldb::QuoteIdentifier(name));
  dbutil::MustClose(*db);
  if (!r) return r.error();
  awaitCreated();
  return {};
}

void PgDriver::awaitCreated() {
  // One server both created the database and serves a single host; only a
  // list can reach another that has yet to replay the creation.
  if (!target_->IsHostList()) return;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + target_->connectTimeout;
  while (true) {
    std::unique_ptr<sqldb::Handle> db = openHandle();
    base::Status reached = db->Ping();
    db->Close();
    // Whatever else goes wrong is for the run's own connection to report.
    if (reached) return;
    const base::Error why = classify(reached.error());
    if (!base::Is(why, ErrDatabaseNotFound) && !base::Is(why, ErrDatabaseUnreachable)) return;
    if (target_->connectTimeout.count() > 0 && Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

base::Error PgDriver::noPrimaryAmong(const base::Error& missing) {
  if (!someHostLacksIt(missing) || !target_->params.writableOnly) return {};
  // The maintenance database is there on every server, and the walk over
  // it passes standbys over: a primary, if there is one, answers it.
  base::Result<std::unique_ptr<sqldb::Handle>> db = openPostgresDB();
  if (!db) return {};
  base::Status reached = (*db)->Ping();
  (*db)->Close();
  if (reached) return {};
  const auto* walk = base::As<sqldb::NoHostError>(reached.error());
  if (walk == nullptr) return {};
  // A host that refused the login, or lacks even the maintenance database,
  // might be the primary: that cannot be told from here.
  for (const sqldb::NoHostError::Attempt& a : walk->Attempts()) {
    if (a.failure != sqldb::HostFailure::kUnavailable &&
        a.failure != sqldb::HostFailure::kNotWritable)
      return {};
  }
  return base::Mark(
      base::Errorf("no host is a primary, and only a primary can tell that database \"%s\" does "
                   "not exist yet: %s",
                   target_->Database(), reached.error()),
      ErrDatabaseUnreachable);
}

base::Status PgDriver::DropDatabase() {
  std::string name = dbutil::DatabaseName(databaseURL_);
  log() << "Dropping: " << name << "\n";
  TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::Handle> db, openPostgresDB());
  base::Result<dbutil::ExecResult> r =
      db->Exec("drop database if exists " + sqldb::QuoteIdentifier(name));
  dbutil::MustClose(*db);
  if (!r) return r.error();
  return {};
}

base::Result<bool> PgDriver::DatabaseExists() {
  // Asking the database itself is the cheaper answer when it exists, and
  // needs no access to the maintenance database. Redshift has no
  // maintenance database: there the URL's own database is asked below, as
  // it is.
  if (!target_) return target_.error();
  if (databaseURL_.scheme != "redshift") {
    std::unique_ptr<sqldb::Handle> own = openHandle();
    base::Status ping = own->Ping();
    own->Close();
    if (ping) return true;
    if (hasSqlstate(ping.error(), kInvalidCatalogName)) return false;
    // A host list where one host lacks the database and another could not
    // be reached decides nothing: the maintenance database of the host that
    // serves answers below, unless no host is a primary.
    if (base::As<sqldb::ServerError>(ping.error()) == nullptr && !someHostLacksIt(ping.error())) {
      return ping.error();
    }
    if (base::Error none = noPrimaryAmong(ping.error())) return none;
  }
  std::string name = dbutil::DatabaseName(databaseURL_);
  TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::Handle> db, openPostgresDB());
  base::Result<bool> exists =
      db->QueryRow("select true from pg_database where datname = $1", {name}).Bool();
  dbutil::MustClose(*db);
  if (!exists) {
    if (base::Is(exists.error(), dbutil::ErrNoRows)) return false;
    return exists.error();
  }
  return *exists;
}

TableNameParts PgDriver::configuredTableNameParts() const {
  TableNameParts out;
  std::vector<std::string> pieces = splitOn(migrationsTableName_, '.');
  if (pieces.size() >= 2) {
    out.schema = pieces.front();
    out.parts.assign(pieces.begin() + 1, pieces.end());
  } else {
    out.parts = std::move(pieces);
  }
  if (out.schema.empty()) {
    out.schema = splitSearchPath(databaseURL_.Query().Get("search_path")).front();
  }
  return out;
}

base::Result<TableNameParts> PgDriver::migrationsTableNameParts(dbutil::Transaction& db) {
  TableNameParts out = configuredTableNameParts();
  if (out.schema.empty()) {
    TARNIX_ASSIGN_OR_RETURN(std::string current, dbutil::QueryValue(db, "select current_schema()"));
    out.schema = current;
  }
  if (out.schema.empty()) out.schema = "public";
  return out;
}

base::Result<QuotedTableName> PgDriver::quoteTableName(dbutil::Transaction& db,
                                                       const TableNameParts& raw) {
  if (quotesLocally(databaseURL_.scheme)) {
    return QuotedTableName{sqldb::QuoteIdentifier(raw.schema),
                           sqldb::QuoteIdentifier(join(raw.parts, "."))};
  }
  // The server quotes only where a name needs it, so plain names stay bare
  // in statements and in the schema file.
  dbutil::TextArray names;
  names.items.push_back(raw.schema);
  names.items.insert(names.items.end(), raw.parts.begin(), raw.parts.end());
  base::Result<std::vector<std::string>> quoted =
      dbutil::QueryColumn(db, "select quote_ident(unnest($1::text[]))", {names});
  if (!quoted) return quoted.error();
  if (quoted->size() != names.items.size()) {
    return base::Errorf("quoting the migrations table name gave %d names for %d", quoted->size(),
                        names.items.size());
  }
  return QuotedTableName{quoted->front(),
                         join(std::vector<std::string>(quoted->begin() + 1, quoted->end()), ".")};
}

base::Result<ResolvedTable> PgDriver::resolveMigrationsTable(dbutil::Transaction& db) {
  if (quotesLocally(databaseURL_.scheme)) {
    ResolvedTable out;
    TARNIX_ASSIGN_OR_RETURN(out.raw, migrationsTableNameParts(db));
    TARNIX_ASSIGN_OR_RETURN(out.quoted, quoteTableName(db, out.raw));
    return out;
  }
  // The names as the configuration and the URL give them; a schema that
  // neither names is the server's current_schema(). One query gives that
  // schema, the quoted names and whether the table is there.
  TableNameParts local = configuredTableNameParts();
  // One quote_ident per part, and to_regclass rather than a join of the
  // catalogue, which costs a new session's first query far more.
  std::string query = "select s, quote_ident(s)";
  dbutil::Params params{local.schema};
  for (const std::string& part : local.parts) {
    params.emplace_back(part);
    query += ", quote_ident($" + std::to_string(params.size()) + ")";
  }
  params.emplace_back(join(local.parts, "."));
  query += ", (to_regclass(quote_ident(s) || '.' || quote_ident($" +
           std::to_string(params.size()) +
           ")) is not null)::text from coalesce(nullif($1, ''), current_schema(), 'public') s";
  dbutil::Row row = db.QueryRow(query, params);
  ResolvedTable out;
  TARNIX_ASSIGN_OR_RETURN(out.raw.schema, row.Text(0));
  TARNIX_ASSIGN_OR_RETURN(out.quoted.schema, row.Text(1));
  std::vector<std::string> quotedParts;
  for (size_t i = 0; i < local.parts.size(); ++i) {
    TARNIX_ASSIGN_OR_RETURN(std::string part, row.Text(2 + i));
    quotedParts.push_back(std::move(part));
  }
  TARNIX_ASSIGN_OR_RETURN(std::string exists, row.Text(2 + local.parts.size()));
  out.exists = exists == "true";
  out.raw.parts = std::move(local.parts);
  out.quoted.table = join(quotedParts, ".");
  return out;
}

base::Result<QuotedTableName> PgDriver::quotedMigrationsTableNameParts(dbutil::Transaction& db) {
  TARNIX_ASSIGN_OR_RETURN(ResolvedTable resolved, resolveMigrationsTable(db));
  return resolved.quoted;
}

base::Result<std::string> PgDriver::quotedMigrationsTableName(dbutil::Transaction& db) {
  TARNIX_ASSIGN_OR_RETURN(QuotedTableName q, quotedMigrationsTableNameParts(db));
  return q.schema + "." + q.table;
}

base::Status PgDriver::Ping() {
  if (!target_) return target_.error();
  std::unique_ptr<sqldb::Handle> db = openHandle();
  base::Status s = db->Ping();
  // A server that cannot take the run's writes is waited for like one that
  // is starting up: a promotion ends both.
  if (s) {
    s = refuseReadOnly(*db, databaseURL_.scheme);
    if (!s) s = base::Mark(s.error(), ErrDatabaseUnreachable);
  }
  dbutil::MustClose(*db);
  if (!s && !hasSqlstate(s.error(), kInvalidCatalogName)) {
    // Standbys that lack a database not created yet say nothing of it
    // while no host is a primary: that is waited for like a server that
    // is starting up.
    if (base::Error none = noPrimaryAmong(s.error())) return none;
    return classify(s.error());
  }
  return {};
}

base::Error PgDriver::QueryError(std::string_view query, base::Error err) {
  int position = 0;
  if (const auto* server = base::As<sqldb::ServerError>(err)) {
    position = parseDecimal(server->Position()).value_or(0);
  }
  return base::MakeError<tarnix::QueryError>(std::move(err), std::string(query), position);
}

std::vector<StatementSpan> PgDriver::SplitStatements(std::string_view block) {
  return postgres::SplitStatements(block);
}

}  // namespace tarnix::postgres
