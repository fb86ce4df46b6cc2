// The SQLite handle: one lazily opened connection shared by the handle and
// its transactions. SQLite serialises writers itself, so a second connection
// would only wait on the first; keeping one connection means a statement on
// the handle while a Tx is open simply runs inside that transaction.

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/text.h"
#include "pkg/sqldb/sqldb.h"

namespace tarnix::sqldb {
namespace {

struct SqliteClose {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteClose>;
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

const char kClosedText[] = "sql: database is closed";
const char kTxDoneText[] = "sql: transaction has already been committed or rolled back";

// The library's error on `db` at byte `offset` of the caller's text.
base::Error LastError(sqlite3* db, long offset) {
  return base::MakeError<SqliteError>(sqlite3_extended_errcode(db), sqlite3_errmsg(db), offset);
}

// The parameter number a parameter name stands for ("?3", "$3", ":3", "@3"
// give 3), or 0 for an anonymous "?" and for named parameters.
size_t NumberedParameter(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[1] == '\0') return 0;
  size_t n = 0;
  for (const char* p = name + 1; *p != '\0'; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    n = n * 10 + static_cast<size_t>(*p - '0');
    if (n > 1000000) return 0;
  }
  return n;
}

// Binds `args` to `stmt`. "$N"-style parameters take args[N-1] wherever they
// appear (sqlite3 numbers "$N" by first appearance, not by N); anonymous and
// named parameters take the arguments in order.
base::Status Bind(sqlite3* db, sqlite3_stmt* stmt, const dbutil::Params& args, long offset) {
  int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    size_t n = NumberedParameter(sqlite3_bind_parameter_name(stmt, i));
    size_t argIndex = n > 0 ? n - 1 : static_cast<size_t>(i - 1);
    if (argIndex >= args.size()) {
      return base::Errorf("sql: expected at least %d arguments, got %d", argIndex + 1, args.size());
    }
    const dbutil::Param& p = args[argIndex];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(p)) {
      rc = sqlite3_bind_null(stmt, i);
    } else if (auto* s = std::get_if<std::string>(&p)) {
      rc = sqlite3_bind_text64(stmt, i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* v = std::get_if<std::int64_t>(&p)) {
      rc = sqlite3_bind_int64(stmt, i, *v);
    } else {
      return base::Errorf("sql: argument %d: text arrays are not supported by SQLite",
                          argIndex + 1);
    }
    if (rc != SQLITE_OK) return LastError(db, offset);
  }
  return {};
}

// Everything one call of Exec or Query produced.
struct Outcome {
  dbutil::Rows rows;  // of the last statement
  dbutil::ExecResult result;
};

// Runs every statement of `text` in order, binding `args` to each one that
// has parameters, and keeps the rows of the last statement.
//
// The text is copied once into a NUL-terminated buffer and every statement is
// prepared in place from it, length included up to the terminator: given a
// length that does not end at a NUL, sqlite3 copies the rest of the text for
// each statement, which makes a large block quadratic.
base::Result<Outcome> RunText(sqlite3* db, std::string_view query, const dbutil::Params& args) {
  TARNIX_RETURN_IF_ERROR(RefuseNulBytes(query, "statement text"));
  Outcome out;
  const std::string buffer(query);
  std::string_view text = buffer;
  const char* base = buffer.c_str();
  const char* end = base + buffer.size();
  const char* next = base;
  while (next < end) {
    const char* start = next;
    const char* tail = nullptr;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, start, static_cast<int>(end - start + 1), &raw, &tail);
    StmtPtr stmt(raw);
    // The statement proper begins after the white space the previous one left.
    long stmtOffset = start - base;
    while (stmtOffset < static_cast<long>(text.size()) && base::IsAsciiSpace(text[stmtOffset])) {
      ++stmtOffset;
    }
    if (rc != SQLITE_OK) {
      int tokenOffset = sqlite3_error_offset(db);
      return LastError(db, tokenOffset >= 0 ? (start - base) + tokenOffset : stmtOffset);
    }
    next = tail != nullptr && tail > start ? tail : end;
    if (!stmt) continue;  // only white space or comments
    TARNIX_RETURN_IF_ERROR(Bind(db, stmt.get(), args, stmtOffset));

    int columns = sqlite3_column_count(stmt.get());
    std::vector<std::string> names;
    for (int c = 0; c < columns; ++c) {
      const char* name = sqlite3_column_name(stmt.get(), c);
      names.emplace_back(name ? name : "");
    }
    std::vector<std::vector<dbutil::Value>> rows;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      std::vector<dbutil::Value> row;
      row.reserve(columns);
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(stmt.get(), c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
          continue;
        }
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt.get(), c));
        int n = sqlite3_column_bytes(stmt.get(), c);
        row.emplace_back(std::string(p ? p : "", p ? n : 0));
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return LastError(db, stmtOffset);
    out.rows = dbutil::Rows(std::move(names), std::move(rows));
  }
  out.result.rowsAffected = sqlite3_changes64(db);
  out.result.lastInsertId = sqlite3_last_insert_rowid(db);
  return out;
}

// The connection, shared by the handle and its transactions so a Tx that
// outlives Close() fails cleanly instead of touching freed memory.
struct Conn {
  std::string path;
  SqliteOptions options;
  SqlitePtr db;
  bool closed = false;

  base::Result<sqlite3*> Get() {
    if (closed) return base::NewError(kClosedText);
    if (db) return db.get();
    int flags = options.readOnly
                    ? SQLITE_OPEN_READONLY
                    : SQLITE_OPEN_READWRITE | (options.createIfMissing ? SQLITE_OPEN_CREATE : 0);
    TARNIX_RETURN_IF_ERROR(RefuseNulBytes(path, "database file name"));
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    SqlitePtr opened(raw);  // owned even when opening failed
    if (rc != SQLITE_OK) {
      if (!opened) return base::MakeError<SqliteError>(rc, sqlite3_errstr(rc), -1);
      return LastError(opened.get(), -1);
    }
    sqlite3_extended_result_codes(opened.get(), 1);
    sqlite3_busy_timeout(opened.get(), static_cast<int>(options.busyTimeout.count()));
    db = std::move(opened);
    return db.get();
  }

  base::Result<Outcome> Run(std::string_view text, const dbutil::Params& args) {
    TARNIX_ASSIGN_OR_RETURN(auto d, Get());
    return RunText(d, text, args);
  }

  bool InTransaction() const { return db && !sqlite3_get_autocommit(db.get()); }

  // Closing the connection rolls back a transaction still open on it.
  void Close() {
    closed = true;
    db.reset();
  }
};

class SqliteTx final : public Tx {
 public:
  explicit SqliteTx(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~SqliteTx() override {
    if (!done_) (void)Rollback();
  }

  base::Result<dbutil::ExecResult> Exec(std::string_view query,
                                        const dbutil::Params& args) override {
    if (done_) return base::NewError(kTxDoneText);
    TARNIX_ASSIGN_OR_RETURN(auto r, conn_->Run(query, args));
    return r.result;
  }
  base::Result<dbutil::Rows> Query(std::string_view query, const dbutil::Params& args) override {
    if (done_) return base::NewError(kTxDoneText);
    TARNIX_ASSIGN_OR_RETURN(auto r, conn_->Run(query, args));
    return std::move(r.rows);
  }
  base::Status Commit() override { return Finish("COMMIT"); }
  base::Status Rollback() override { return Finish("ROLLBACK"); }

 private:
  base::Status Finish(std::string_view statement) {
    if (done_) return base::NewError(kTxDoneText);
    auto r = conn_->Run(statement, {});
    // A COMMIT that failed on a busy database leaves the transaction open;
    // then it stays ours to roll back.
    if (!r && conn_->InTransaction()) return r.error();
    done_ = true;
    if (!r) return r.error();
    return {};
  }

  std::shared_ptr<Conn> conn_;
  bool done_ = false;
};

class SqliteHandle final : public Handle {
 public:
  SqliteHandle(std::string path, SqliteOptions options) : conn_(std::make_shared<Conn>()) {
    conn_->path = std::move(path);
    conn_->options = options;
  }
  ~SqliteHandle() override { Close(); }

  base::Result<dbutil::ExecResult> Exec(std::string_view query,
                                        const dbutil::Params& args) override {
    TARNIX_ASSIGN_OR_RETURN(auto r, conn_->Run(query, args));
    return r.result;
  }
  base::Result<dbutil::Rows> Query(std::string_view query, const dbutil::Params& args) override {
    TARNIX_ASSIGN_OR_RETURN(auto r, conn_->Run(query, args));
    return std::move(r.rows);
  }
  base::Status Ping() override {
    TARNIX_RETURN_IF_ERROR(conn_->Get());
    return {};
  }
  base::Result<std::unique_ptr<Tx>> Begin() override { return BeginWith("BEGIN"); }
  base::Result<std::unique_ptr<Tx>> BeginImmediate() override {
    return BeginWith("BEGIN IMMEDIATE");
  }
  bool InTransaction() const override { return conn_->InTransaction(); }
  void Close() override { conn_->Close(); }

  bool Adopt(SqliteHandle& from) {
    Conn& to = *conn_;
    Conn& source = *from.conn_;
    if (&to == &source || to.closed || to.db || source.closed || !source.db ||
        source.InTransaction() || to.path != source.path) {
      return false;
    }
    to.db = std::move(source.db);
    source.Close();
    return true;
  }

  bool FileMoved(const std::string& file) const {
    if (!conn_->db) return false;
    // sqlite3 holds the file by the path it resolved when it opened it.
    const char* opened = sqlite3_db_filename(conn_->db.get(), "main");
    if (opened == nullptr || file != opened) return true;
    int moved = 0;
    return sqlite3_file_control(conn_->db.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) ==
               SQLITE_OK &&
           moved != 0;
  }

 private:
  base::Result<std::unique_ptr<Tx>> BeginWith(std::string_view statement) {
    TARNIX_RETURN_IF_ERROR(conn_->Run(statement, {}));
    return std::unique_ptr<Tx>(std::make_unique<SqliteTx>(conn_));
  }

  std::shared_ptr<Conn> conn_;
};

}  // namespace

std::unique_ptr<Handle> OpenSqlite(std::string path, SqliteOptions options) {
  return std::make_unique<SqliteHandle>(std::move(path), options);
}

bool AdoptSqliteConnection(Handle& into, Handle& from) {
  auto* to = dynamic_cast<SqliteHandle*>(&into);
  auto* source = dynamic_cast<SqliteHandle*>(&from);
  return to != nullptr && source != nullptr && to->Adopt(*source);
}

bool SqliteFileMoved(const Handle& handle, const std::string& file) {
  const auto* h = dynamic_cast<const SqliteHandle*>(&handle);
  return h != nullptr && h->FileMoved(file);
}

}  // namespace tarnix::sqldb
