#include "pkg/driver/sqlite/sqlite.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/fs.h"
#include "pkg/base/sql_tokenizer.h"
#include "pkg/base/text.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/sqldb/sqldb.h"
#include "pkg/tarnix/history.h"

namespace tarnix::sqlite {
namespace {


// A second process that touches the file while we write waits this long for
// the database lock before sqlite3 gives up with "database is locked".
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The URL as text, printed as Url::String() prints it but with the path
// unescaped: an absolute path is held decoded, and printing it escaped would
// name another file ("my db" as "my%20db") than the one the user wrote and
// the program's own schema dump reads. Only "%", "?" and "#", which the
// user can only have written escaped, are escaped again. An opaque path is
// kept as written.
std::string urlText(const base::Url& u) {
  if (!u.opaque.empty()) return u.String();
  base::Url head = u;
  head.path.clear();
  head.rawQuery.clear();
  head.forceQuery = false;
  head.fragment.clear();
  // The authority, empty or not, is written back below with the path.
  if (head.host.empty() && !head.hasUserInfo) head.noAuthority = true;
  base::Url tail;
  tail.rawQuery = u.rawQuery;
  tail.forceQuery = u.forceQuery;
  tail.fragment = u.fragment;
  std::string text = head.String();
  if (head.host.empty() && !head.hasUserInfo && u.path.starts_with('/')) text += "//";
  for (char c : u.path) {
    if (c == '%') {
      text += "%25";
    } else if (c == '?') {
      text += "%3F";
    } else if (c == '#') {
      text += "%23";
    } else {
      text += c;
    }
  }
  return text + tail.String();
}

// ":memory:" is a private database of one connection, not a file.
bool isFileless(const std::string& path) { return path == ":memory:"; }

// Why the database file at `path` cannot be opened or written, as far as the
// file system tells: sqlite3 only says that it cannot. Empty when nothing
// explains it.
std::string whyNotOpened(const std::string& path) {
  const std::string dir = base::DirName(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return "the folder " + dir + " does not exist";
    if (errno == ENOTDIR) return "a part of " + dir + " is not a folder";
    if (errno == EACCES) return "no permission to reach the folder " + dir;
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return dir + " is not a folder";
  if (::access(dir.c_str(), X_OK) != 0) return "no permission to reach the folder " + dir;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return path + " is a folder";
  if (exists && ::access(path.c_str(), R_OK) != 0) return "no read permission on " + path;
  if (exists && ::access(path.c_str(), W_OK) != 0) return "no write permission on " + path;
  if (::access(dir.c_str(), W_OK) != 0) {
    return "no write permission on the folder " + dir +
           (exists ? " (SQLite writes its journal beside the database file)" : "");
  }
  if (!exists) return "the file does not exist";
  return {};
}

bool isAsciiWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `name` as it stands in a statement: unchanged when it is a plain word that
// is no keyword, so the stored CREATE text and the dump read naturally;
// otherwise quoted.
std::string identifier(std::string_view name) {
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) plain = plain && isAsciiWordChar(c);
  if (plain && sqlite3_keyword_check(name.data(), static_cast<int>(name.size())) != 0) {
    plain = false;
  }
  return plain ? std::string(name) : sqldb::QuoteIdentifier(name);
}

// The configured bookkeeping table. "main.x" names table x of the main
// database; every other text is one table name, dots and all: a connection
// of ours has no attached databases, and a temporary table would vanish with
// the connection that created it, so "temp.x" is refused.
struct TableName {
  bool mainSchema = false;
  std::string table;
  base::Error err;

  explicit TableName(std::string_view configured) {
    size_t dot = configured.find('.');
    std::string schema =
        dot == std::string_view::npos ? std::string() : base::AsciiLower(configured.substr(0, dot));
    if (schema == "main") {
      mainSchema = true;
      table = std::string(configured.substr(dot + 1));
    } else {
      table = std::string(configured);
    }
    if (schema == "temp") {
      err = base::Errorf("the migrations table cannot be a temporary table: %s", configured);
    } else if (table.empty()) {
      err = base::Errorf("invalid migrations table name: \"%s\"", configured);
    }
  }

  std::string Qualified() const { return (mainSchema ? "main." : "") + identifier(table); }
};

// The first byte at or after `i` that is neither white space nor part of an
// SQL comment. sqlite3 places an error it cannot pin on a token at the start
// of the failing statement's text, which is still the white space and the
// comments after the previous statement; the user wants the statement.
size_t skipSpaceAndComments(std::string_view text, size_t i) {
  base::SqlTokenizer tokens(text.substr(i), base::SqlDialect::kSqlite);
  for (base::SqlToken t; tokens.Next(t);) {
    // A comment the text ends inside is where the fault is.
    if (!t.IsBlank() || t.unterminated) return i + t.begin;
  }
  return text.size();
}

// The 1-based character position of the fault that sqlite3 reported at byte
// `offset` of `text`.
int characterPosition(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  offset = skipSpaceAndComments(text, offset);
  int count = 0;
  // A byte that starts no valid UTF-8 sequence counts as one character, as
  // the position's reader counts it.
  for (size_t i = 0; i < offset; i += base::DecodeUtf8(text, i).length) ++count;
  return count + 1;
}

// True iff `err` is sqlite3's complaint about the database file rather than
// about a statement: it cannot be opened, read or written.
bool isFileError(const base::Error& err) {
  const auto* e = base::As<sqldb::SqliteError>(err);
  if (e == nullptr) return false;
  switch (e->Code() & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
      return true;
    default:
      return false;
  }
}

// `text` as an SQL string literal: in single quotes, each quote doubled.
std::string quoteLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

class SqliteSession;

class SqliteDriver final : public Driver {
 public:
  explicit SqliteDriver(const DriverConfig& config)
      : path_(DatabasePath(config.DatabaseURL)),
        maskedURL_(config.DatabaseURL.Masked()),
        log_(config.Log),
        table_(config.MigrationsTableName),
        history_(HistoryTableName(config.MigrationsTableName)) {}

  base::Status CreateDatabase() override {
    if (log_ != nullptr) *log_ << "Creating: " << path_ << "\n";
    TARNIX_RETURN_IF_ERROR(requirePath());
    if (isFileless(path_)) return {};
    TARNIX_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path_), 0755));
    sqldb::SqliteOptions options;
    options.createIfMissing = true;
    options.busyTimeout = kBusyTimeout;
    auto handle = sqldb::OpenSqlite(path_, options);
    // The handle opens the file lazily: reading the schema creates it.
    auto rows = handle->Query("select count(*) from sqlite_master");
    // The run's session goes on with this connection rather than open the
    // file a second time.
    if (rows && handToSession(*handle)) return {};
    dbutil::MustClose(*handle);
    if (!rows) return withPath(rows.error());
    return {};
  }

  // A file that a folder without search permission hides is no missing
  // database: that fails, saying why.
  base::Result<bool> DatabaseExists() override {
    TARNIX_RETURN_IF_ERROR(requirePath());
    if (isFileless(path_) || base::PathExists(path_)) return true;
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0 && errno == EACCES) {
      return base::Errorf("unable to open database file: %s: %s", path_, whyNotOpened(path_));
    }
    return false;
  }

  // Removes the database file and the journals sqlite3 may have left beside
  // it. A missing database file is an error, as for a server's database.
  base::Status DropDatabase() override {
    TARNIX_RETURN_IF_ERROR(requirePath());
    if (isFileless(path_)) return {};
    if (::unlink(path_.c_str()) != 0) return base::MakeOsError("remove", path_, errno);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      std::string extra = path_ + suffix;
      if (::unlink(extra.c_str()) != 0 && errno != ENOENT) {
        return base::MakeOsError("remove", extra, errno);
      }
    }
    return {};
  }

  // Success when the file opens as a database, or, while it does not exist
  // yet, when its folder does: like a server that answers but lacks the
  // database.
  base::Status Ping() override {
    TARNIX_RETURN_IF_ERROR(requirePath());
    if (isFileless(path_)) return {};
    if (!base::PathExists(path_)) {
      std::string dir = base::DirName(path_);
      struct stat st;
      if (::stat(dir.c_str(), &st) != 0) {
        return base::Errorf("unable to open database file: %s: %w", path_,
                            base::MakeOsError("stat", dir, errno));
      }
      if (!S_ISDIR(st.st_mode)) {
        return base::Errorf("unable to open database file: %s: %w", path_,
                            base::MakeOsError("stat", dir, ENOTDIR));
      }
      // A folder we may not search hides whether the file is there: that is
      // no missing database.
      if (::access(dir.c_str(), X_OK) != 0) {
        return base::Errorf(
            "unable to open database file: %s: no permission to reach the folder %s", path_, dir);
      }
      return {};
    }
    auto handle = openHandle(/*readOnly=*/true);
    auto rows = handle->Query("select count(*) from sqlite_master");
    dbutil::MustClose(*handle);
    if (!rows) return withPath(rows.error());
    return {};
  }

  // A fault of the file has no place in the statement text: it gets no
  // position and names the file instead.
  base::Error QueryError(std::string_view query, base::Error err) override {
    int position = 0;
    if (isFileError(err)) {
      err = withPath(std::move(err));
    } else if (const auto* e = base::As<sqldb::SqliteError>(err); e && e->Offset() >= 0) {
      position = characterPosition(query, static_cast<size_t>(e->Offset()));
    }
    return base::MakeError<tarnix::QueryError>(std::move(err), std::string(query), position);
  }

  base::SqlDialect SqlDialect() const override { return base::SqlDialect::kSqlite; }

  std::string DatabaseFile() const override { return isFileless(path_) ? "" : path_; }

  // SQLite's own rule for where a statement ends, the one its shell uses to
  // run a script statement by statement: at a semicolon outside strings,
  // comments and trigger bodies.
  std::vector<StatementSpan> SplitStatements(std::string_view block) override {
    return base::SplitSqlStatements(block, base::SqlDialect::kSqlite);
  }

  // A session whose handle never creates the file: only CreateDatabase
  // does. The driver must outlive it.
  base::Result<std::unique_ptr<Session>> Open() override;

  // The members below serve the driver's session.

  std::unique_ptr<sqldb::Handle> openHandle(bool readOnly) {
    sqldb::SqliteOptions options;
    options.createIfMissing = false;
    options.readOnly = readOnly;
    options.busyTimeout = kBusyTimeout;
    return sqldb::OpenSqlite(path_, options);
  }

  base::Result<std::string> dumpSchema(sqldb::Handle& db) {
    if (table_.err) return table_.err;
    // The four queries read in one transaction of their own: the catalogue
    // and the versions come from one state of the file, whose lock sqlite3
    // then takes and checks once instead of once per query. A transaction
    // the caller holds already gives both.
    std::unique_ptr<sqldb::Tx> snapshot;
    if (!db.InTransaction()) {
      auto begun = db.Begin();
      if (!begun) return withPath(begun.error());
      snapshot = std::move(*begun);
    }
    std::string schema;
    // sqlite3 keeps its own tables under the reserved prefix "sqlite_"; the
    // "_" is escaped, or LIKE would also drop a table of the user's such as
    // "sqlitex".
    auto tables = dbutil::QueryColumn(
        db,
        "SELECT sql FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite\\_%' "
        "ESCAPE '\\' ORDER BY name");
    if (!tables) return base::Errorf("failed to query tables: %w", withPath(tables.error()));
    for (const std::string& sql : *tables) {
      if (!sql.empty()) schema += sql + ";\n\n";
    }
    auto indexes = dbutil::QueryColumn(
        db, "SELECT sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name");
    if (!indexes) return base::Errorf("failed to query indexes: %w", withPath(indexes.error()));
    for (const std::string& sql : *indexes) {
      if (!sql.empty()) schema += sql + ";\n";
    }
    // Views may name views of a later name and triggers may name views:
    // sqlite3 resolves both only when they are used, so this order replays.
    auto others = dbutil::QueryColumn(
        db,
        "SELECT sql FROM sqlite_master WHERE type IN ('view', 'trigger') AND sql IS NOT NULL "
        "ORDER BY type = 'trigger', name");
    if (!others) {
      return base::Errorf("failed to query views and triggers: %w", withPath(others.error()));
    }
    for (const std::string& sql : *others) {
      if (!sql.empty()) schema += "\n" + sql + ";\n";
    }
    auto versions = dbutil::QueryColumn(
        db, "select version from " + table_.Qualified() + " order by version asc");
    if (!versions) return withPath(versions.error());
    for (std::string& version : *versions) version = quoteLiteral(version);
    if (snapshot) {
      if (base::Status ended = snapshot->Commit(); !ended) return withPath(ended.error());
    }
    schema += migrationsBlock(table_.Qualified(), *versions);
    return dbutil::TrimLeadingSQLComments(schema, dbutil::SqlDialect::kSqlite);
  }

  // sqlite3's messages about the file itself ("unable to open database
  // file") do not say which file; add the path.
  base::Error withPath(base::Error err) const {
    if (!isFileError(err)) return err;
    const int code = base::As<sqldb::SqliteError>(err)->Code() & 0xff;
    if (code == SQLITE_CANTOPEN || code == SQLITE_READONLY || code == SQLITE_PERM) {
      if (std::string why = whyNotOpened(path_); !why.empty()) {
        return base::Errorf("%w: %s: %s", err, path_, why);
      }
    }
    return base::Errorf("%w: %s", err, path_);
  }

  // The statements on the bookkeeping table would fail on a missing file
  // anyway (the handle does not create it); this says so without touching it.
  base::Status requireFile() const {
    if (isFileless(path_) || base::PathExists(path_)) return {};
    return withPath(
        base::MakeError<sqldb::SqliteError>(SQLITE_CANTOPEN, "unable to open database file"));
  }

  // Runs `statement`, its %s standing for the bookkeeping table, with
  // `version` bound to ?1, through `db`, so that it joins the caller's
  // transaction.
  base::Status execWithVersion(dbutil::Transaction& db, std::string_view statement,
                               std::string_view version) const {
    if (table_.err) return table_.err;
    auto r = db.Exec(base::Sprintf(statement, table_.Qualified()), {std::string(version)});
    if (!r) return withPath(r.error());
    return {};
  }

  // sqlite3 reads an empty file name as a fresh temporary database for each
  // connection: every run would migrate a database that vanishes at once.
  base::Status requirePath() const {
    if (!path_.empty()) return {};
    return base::Errorf("the database URL names no database file: %s", maskedURL_);
  }

  // True iff `name` is a table of the file; a file that does not exist yet
  // has none, and is not created by asking.
  base::Result<bool> tableExists(sqldb::Handle& db, const TableName& name) {
    if (name.err) return name.err;
    TARNIX_ASSIGN_OR_RETURN(bool exists, DatabaseExists());
    if (!exists) return false;
    auto row = db.QueryRow(
        "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE",
        {name.table});
    auto value = row.Text();
    if (value) return true;
    if (base::Is(value.error(), dbutil::ErrNoRows)) return false;
    return withPath(value.error());
  }

  friend class SqliteSession;

  // Gives the open connection of `created` to the session opened last, when
  // its own has not opened the file yet.
  bool handToSession(sqldb::Handle& created);

  std::string path_;
  std::string maskedURL_;
  std::ostream* log_;
  TableName table_;
  TableName history_;                 // beside table_, named after it
  SqliteSession* session_ = nullptr;  // opened last, while it lives
};

// The name of the user the process runs as, for the history: a database
// file has no user of its own. The user id when the system has no name.
// Asked once per process: the lookup may go to a directory service.
const std::string& osUserName() {
  static const std::string name = [] {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
      return std::string(found->pw_name);
    }
    return std::to_string(::geteuid());
  }();
  return name;
}

// The run's session on the database file: one connection, and the
// migration lock.
//
// Concurrent runs on one file serialise on an flock(2) of the file itself,
// taken through a descriptor of its own: the lock belongs to the file's
// identity (its device and inode), so every path that names the file (a
// symbolic link, a hard link in another folder) takes the same turn, and
// runs on two databases of one folder do not wait for each other. An flock
// never meets the POSIX record locks with which sqlite3 guards the file,
// but closing any descriptor of the file drops every such lock of the
// process; so the lock's descriptor is closed only once the session's
// connection is (a waiting run keeps it open between its tries), and a
// lock file beside the database, which every run would leave behind, is
// not needed.
class SqliteSession final : public Session {
 public:
  explicit SqliteSession(SqliteDriver& driver) : driver_(driver) {}

  sqldb::Handle& Handle() override {
    if (!db_) db_ = driver_.openHandle(/*readOnly=*/false);
    return *db_;
  }

  base::Result<bool> DatabaseExists() override { return driver_.DatabaseExists(); }

  // A database file that does not exist yet has no table, and is not
  // created by asking.
  base::Result<bool> MigrationsTableExists() override {
    return driver_.tableExists(Handle(), driver_.table_);
  }

  base::Status CreateMigrationsTable() override {
    if (driver_.table_.err) return driver_.table_.err;
    TARNIX_RETURN_IF_ERROR(driver_.requireFile());
    auto r = Handle().Exec("create table if not exists " + driver_.table_.Qualified() +
                           " (version varchar(128) primary key)");
    if (!r) return driver_.withPath(r.error());
    return {};
  }

  base::Result<std::set<std::string>> SelectMigrations(int limit) override {
    if (driver_.table_.err) return driver_.table_.err;
    std::string query =
        "select version from " + driver_.table_.Qualified() + " order by version desc";
    if (limit >= 0) query += " limit " + std::to_string(limit);
    auto versions = dbutil::QueryColumn(Handle(), query);
    if (!versions) return driver_.withPath(versions.error());
    return std::set<std::string>(versions->begin(), versions->end());
  }

  base::Status InsertMigration(dbutil::Transaction& db, std::string_view version) override {
    return driver_.execWithVersion(db, "insert into %s (version) values (?1)", version);
  }

  base::Status DeleteMigration(dbutil::Transaction& db, std::string_view version) override {
    return driver_.execWithVersion(db, "delete from %s where version = ?1", version);
  }

  base::Result<bool> HistoryTableExists() override {
    bool hasReason = false;
    return historyColumns(Handle(), hasReason);
  }

  // The rows are ordered by a key of their own, given by the insert; no
  // AUTOINCREMENT, which would add sqlite3's sqlite_sequence table to the
  // database and to its schema files. A table of an earlier build gains the
  // reason column, in the transaction of the first row that may need it.
  base::Status CreateHistoryTable(dbutil::Transaction& db) override {
    if (driver_.history_.err) return driver_.history_.err;
    TARNIX_RETURN_IF_ERROR(driver_.requireFile());
    bool hasReason = false;
    TARNIX_ASSIGN_OR_RETURN(bool exists, historyColumns(db, hasReason));
    if (exists && hasReason) return {};
    auto r =
        !exists
            ? db.Exec("create table " + driver_.history_.Qualified() +
                      " (id integer primary key, version text not null, direction text not "
                      "null, checksum text, applied_at text not null, tool_version text not "
                      "null, duration_ms real not null, applied_by text not null, reason "
                      "text)")
            : db.Exec("alter table " + driver_.history_.Qualified() + " add column reason text");
    if (!r) return driver_.withPath(r.error());
    return {};
  }

  base::Status InsertHistory(dbutil::Transaction& db, const HistoryRow& row) override {
    if (driver_.history_.err) return driver_.history_.err;
    dbutil::Params params = HistoryParams(row);
    params.emplace_back(osUserName());
    const std::string table = driver_.history_.Qualified();
    auto r = db.Exec("insert into " + table + " (id, " + std::string(kHistoryColumns) +
                         ") select coalesce(max(id), 0) + 1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8 from " +
                         table,
                     params);
    if (!r) return driver_.withPath(r.error());
    return {};
  }

  base::Result<std::vector<HistoryRow>> SelectHistory() override {
    bool hasReason = false;
    TARNIX_ASSIGN_OR_RETURN(bool exists, historyColumns(Handle(), hasReason));
    if (!exists) return std::vector<HistoryRow>{};
    auto rows = Handle().Query(
        "select version, direction, checksum, applied_at, tool_version, duration_ms, " +
        std::string(hasReason ? "reason" : "null") + ", applied_by from " +
        driver_.history_.Qualified() + " order by id");
    if (!rows) return driver_.withPath(rows.error());
    return HistoryRowsOf(*rows);
  }

  // The schema as sqlite3 stores it (tables, then indexes with stored text,
  // then views, then triggers, each by name), then the applied versions;
  // built in-process on the session's connection, so `extraArgs`, meant for
  // an external dump program, have no use here.
  base::Result<std::string> DumpSchema(const std::vector<std::string>& extraArgs) override {
    (void)extraArgs;
    return driver_.dumpSchema(Handle());
  }

  // The tables by their columns (type, nullability, default, key place),
  // foreign keys and indexes (those sqlite3 makes for a UNIQUE or PRIMARY
  // KEY too), as sqlite3's pragmas describe them, and the views and
  // triggers by their stored text with its white space folded. A table's
  // own text is left out: a down that rebuilds a table writes it anew, and
  // what it says is in the pragmas. sqlite3's own sqlite_% tables are no
  // objects of the schema.
  base::Result<Catalogue> SnapshotCatalogue() override {
    auto fail = [](const base::Error& err) {
      return base::Errorf("failed to read the catalogue: %w", err);
    };
    constexpr std::string_view kSnapshot = R"SQL(
SELECT 'table ' || m.name, '' FROM sqlite_master m
WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\_%' ESCAPE '\'
UNION ALL
SELECT 'column ' || m.name || '.' || c.name,
       c.type || CASE WHEN c."notnull" THEN ' NOT NULL' ELSE '' END ||
       CASE WHEN c.pk > 0 THEN ' PRIMARY KEY ' || c.pk ELSE '' END ||
       CASE WHEN c.hidden <> 0 THEN ' HIDDEN ' || c.hidden ELSE '' END ||
       COALESCE(' DEFAULT ' || c.dflt_value, '')
FROM sqlite_master m, pragma_table_xinfo(m.name) c
WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\_%' ESCAPE '\'
UNION ALL
SELECT 'foreign key ' || m.name || '.' || f.id,
       '(' || group_concat(f."from", ', ') || ') REFERENCES ' || f."table" || ' (' ||
       group_concat(COALESCE(f."to", ''), ', ') || ') ON UPDATE ' || f.on_update ||
       ' ON DELETE ' || f.on_delete
FROM sqlite_master m, pragma_foreign_key_list(m.name) f
WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\_%' ESCAPE '\'
GROUP BY m.name, f.id
UNION ALL
SELECT 'index ' || i.name,
       'ON ' || m.name || CASE WHEN i."unique" THEN ' UNIQUE' ELSE '' END || ' ' || i.origin ||
       CASE WHEN i.partial THEN ' PARTIAL' ELSE '' END || ' (' ||
       (SELECT group_concat(COALESCE(x.name, '<expression>') ||
                            CASE WHEN x.desc THEN ' DESC' ELSE '' END, ', ')
          FROM pragma_index_xinfo(i.name) x WHERE x.key) || ') ' ||
       COALESCE((SELECT s.sql FROM sqlite_master s WHERE s.type = 'index' AND s.name = i.name), '')
FROM sqlite_master m, pragma_index_list(m.name) i
WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\_%' ESCAPE '\'
UNION ALL
SELECT m.type || ' ' || m.name, m.sql FROM sqlite_master m
WHERE m.type IN ('view', 'trigger')
)SQL";
    base::Result<dbutil::Rows> rows = Handle().Query(kSnapshot);
    if (!rows) return fail(driver_.withPath(rows.error()));
    Catalogue out;
    for (const dbutil::RowView row : *rows) {
      base::Result<std::string> object = row.Text(0);
      if (!object) return fail(object.error());
      base::Result<std::string> definition = row.Text(1);
      out.objects[*object] = definition ? base::CollapseSpace(*definition) : "";
    }
    return out;
  }

  // The stored CREATE statements of the tables (sqlite3's own sqlite_%
  // tables left out) and of the indexes that have stored text, each by
  // name. The session's handle never creates the file, so a database that
  // does not exist fails the first query.
  base::Result<std::string> DumpCatalogue() override {
    std::string schema;
    TARNIX_RETURN_IF_ERROR(dbutil::AppendEachText(
        Handle(),
        "SELECT sql FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY "
        "name",
        "failed to query tables: %w", ";\n\n", schema));
    TARNIX_RETURN_IF_ERROR(dbutil::AppendEachText(
        Handle(),
        "SELECT sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name",
        "failed to query indexes: %w", ";\n", schema));
    return schema;
  }

  base::Result<bool> TryLock() override {
    if (locked_ || isFileless(driver_.path_)) return true;
    if (file_.get() < 0) {
      // The run creates the file before it takes the lock; one that does
      // not fails on the missing file all the same.
      TARNIX_RETURN_IF_ERROR(driver_.requireFile());
      const std::string& path = driver_.path_;
      base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0) return lockError(base::MakeOsError("open", path, errno));
      file_ = std::move(fd);
    }
    while (::flock(file_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      return lockError(base::MakeOsError("flock", resolvedPath(driver_.path_), errno));
    }
    // A file put in its place while the run waited (a restore, say) is
    // another file: the lock must be on the one the run opens.
    struct stat held, named;
    if (::fstat(file_.get(), &held) != 0 || ::stat(driver_.path_.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      (void)::flock(file_.get(), LOCK_UN);
      closeLockFile();
      return false;
    }
    // The connection may be older than the lock: opened for the listing, or
    // taken over from the creation of the file, before a file was put in
    // its place (or a link on the path turned to another). It would read
    // the old file and fail on its first write, or write a file whose lock
    // it does not hold; the next statement opens the file the lock is on.
    if (db_ && sqldb::SqliteFileMoved(*db_, resolvedPath(driver_.path_))) db_.reset();
    locked_ = true;
    return true;
  }

  std::string DescribeLockHolder() override {
    return "another run (the lock is on the file " + resolvedPath(driver_.path_) + ")";
  }

  // Nothing but this session can release an flock of its own descriptor.
  base::Status CheckLock() override { return {}; }

  void Unlock() override {
    if (locked_) (void)::flock(file_.get(), LOCK_UN);
    locked_ = false;
  }

  // The lock's descriptor stays open while the run waits for its lock: it
  // is no connection, and it shows which lock the run waits for.
  void CloseConnections() override {
    Unlock();
    db_.reset();
  }

  ~SqliteSession() override {
    Unlock();
    closeLockFile();
    if (driver_.session_ == this) driver_.session_ = nullptr;
  }

  bool adoptConnection(sqldb::Handle& created) {
    return sqldb::AdoptSqliteConnection(Handle(), created);
  }

 private:
  // Closes the connection, then the lock's descriptor (see the class
  // comment for the order).
  void closeLockFile() {
    db_.reset();
    file_ = base::UniqueFd();
  }

  // True iff the history table exists, asked through `db`; `hasReason`
  // says whether it has the reason column. A table of its name that is not
  // the tool's fails with ForeignHistoryTable. A file that does not exist
  // yet has none, and is not created by asking.
  base::Result<bool> historyColumns(dbutil::Transaction& db, bool& hasReason) {
    base::Result<bool> exists = driver_.tableExists(Handle(), driver_.history_);
    if (!exists || !*exists) return exists;
    auto columns = dbutil::QueryColumn(db, "select name from pragma_table_info(?1, 'main')",
                                       {driver_.history_.table});
    if (!columns) return driver_.withPath(columns.error());
    std::vector<std::string> missing = MissingHistoryColumns(*columns);
    if (!missing.empty()) return ForeignHistoryTable(driver_.history_.table, missing);
    hasReason = false;
    for (const std::string& c : *columns) {
      if (base::AsciiLower(c) == kHistoryReasonColumn) hasReason = true;
    }
    return true;
  }

  // `path` with every symbolic link resolved; `path` itself when that
  // fails.
  static std::string resolvedPath(const std::string& path) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string resolved = real;
      std::free(real);
      return resolved;
    }
    return path;
  }

  base::Error lockError(base::Error err) const {
    return base::Errorf("unable to take the migration lock for %s: %w", driver_.path_, err);
  }

  SqliteDriver& driver_;
  std::unique_ptr<sqldb::Handle> db_;
  base::UniqueFd file_;  // the database file, open from the first try, for its lock
  bool locked_ = false;  // file_ holds the flock
};

base::Result<std::unique_ptr<Session>> SqliteDriver::Open() {
  TARNIX_RETURN_IF_ERROR(requirePath());
  auto session = std::make_unique<SqliteSession>(*this);
  session_ = session.get();
  return std::unique_ptr<Session>(std::move(session));
}

bool SqliteDriver::handToSession(sqldb::Handle& created) {
  return session_ != nullptr && session_->adoptConnection(created);
}

// The URL's text is the file's path, which every message about the file
// shows as it is: a URL that holds a password (what masking would hide) would
// print it, and create folders named after it.
base::Status CheckUrl(const base::Url& u) {
  const std::string masked = u.Masked();
  if (masked == u.String()) return {};
  return base::Errorf(
      "the database URL %s holds a password, but a SQLite URL names a file, whose path is the "
      "URL's text: leave the password out",
      masked);
}

}  // namespace

void Register() {
  RegisterDialect({.name = "sqlite",
                   .schemes = {"sqlite", "sqlite3"},
                   .driver = NewDriver,
                   .checkUrl = CheckUrl,
                   .catalogueDump = true,
                   .sql = base::SqlDialect::kSqlite,
                   .tenantSchemas = false,
                   .scratchOnServer = false,
                   .migrations = {}});
}

std::unique_ptr<Driver> NewDriver(const DriverConfig& config) {
  return std::make_unique<SqliteDriver>(config);
}

std::string DatabasePath(const base::Url& u) {
  std::string text = urlText(u);
  std::string_view path = text;
  if (path.starts_with("sqlite3:")) path.remove_prefix(8);
  if (path.starts_with("sqlite:")) path.remove_prefix(7);
  return std::string(path);
}

}  // namespace tarnix::sqlite
