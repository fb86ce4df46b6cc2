// Database utilities shared by the engine and its drivers.
//
// Transaction is the statement executor that both a database handle and an
// open transaction offer, so driver operations work the same inside and
// outside a transaction. Result sets are read in full when a query returns,
// so a second statement while rows are open costs nothing and a Rows value
// owns no connection.
//
// The helpers here keep no state and print nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/sql_tokenizer.h"
#include "pkg/base/url.h"

namespace tarnix::dbutil {

// The SQL interface's no-rows outcome of a single-row query.
extern const base::Error ErrNoRows;

// A positional parameter: NULL, text, integer, or a text array (bound as one
// parameter that the statement casts with ::text[]).
struct TextArray {
  std::vector<std::string> items;
};
using Param = std::variant<std::nullptr_t, std::string, std::int64_t, TextArray>;
using Params = std::vector<Param>;

// A nullable text value of a result row.
using Value = std::optional<std::string>;

// What a statement reports; a value the database cannot report is absent.
struct ExecResult {
  std::optional<std::int64_t> lastInsertId;
  std::optional<std::int64_t> rowsAffected;
};

// Something with a Close() that a caller may call early (database handles).
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void Close() = 0;
};

// One row of a result set: its columns read as with Rows below.
class RowView {
 public:
  explicit RowView(const std::vector<Value>& row) : row_(&row) {}
  base::Result<Value> Nullable(size_t i) const;
  base::Result<std::string> Text(size_t i) const;
  base::Result<bool> Bool(size_t i) const;
  size_t size() const { return row_->size(); }

 private:
  const std::vector<Value>* row_;
};

// A result set, read in full: a plain value that owns no connection. Iterate
// it with a range for (each element a RowView), or with Next() as a cursor
// and read the current row's columns with Text/Nullable/Bool.
class Rows final {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::vector<Value>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  class Iterator {
   public:
    using difference_type = std::ptrdiff_t;
    using value_type = RowView;
    Iterator() = default;
    explicit Iterator(std::vector<std::vector<Value>>::const_iterator it) : it_(it) {}
    RowView operator*() const { return RowView(*it_); }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++it_;
      return old;
    }
    bool operator==(const Iterator&) const = default;

   private:
    std::vector<std::vector<Value>>::const_iterator it_;
  };
  Iterator begin() const { return Iterator(rows_.begin()); }
  Iterator end() const { return Iterator(rows_.end()); }

  // Moves to the next row; false after the last one.
  bool Next();
  const std::vector<std::string>& Columns() const { return columns_; }
  size_t ColumnCount() const { return columns_.size(); }
  // Column `i` of the current row. Nullable gives nullopt for NULL; Text
  // fails for NULL; Bool reads t/true/1 as true and f/false/0 as false.
  base::Result<Value> Nullable(size_t i) const;
  base::Result<std::string> Text(size_t i) const;
  base::Result<bool> Bool(size_t i) const;
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<Value>> rows_;
  size_t next_ = 0;  // index of the row after the current one
};

// The outcome of a single-row query: the query's error, ErrNoRows, or the
// first row (further rows are ignored).
class Row {
 public:
  explicit Row(base::Result<Rows> rows);
  base::Result<Value> Nullable(size_t i = 0) const;
  base::Result<std::string> Text(size_t i = 0) const;
  base::Result<bool> Bool(size_t i = 0) const;

 private:
  base::Error err_;
  Rows rows_;
};

class Transaction {
 public:
  virtual ~Transaction() = default;
  // Runs `query` with `args` bound to $1, $2, ... (or ?1, ? for SQLite). A
  // query without arguments may hold several statements.
  virtual base::Result<ExecResult> Exec(std::string_view query, const Params& args = {}) = 0;
  virtual base::Result<Rows> Query(std::string_view query, const Params& args = {}) = 0;
  Row QueryRow(std::string_view query, const Params& args = {}) { return Row(Query(query, args)); }
};

// Closes `c`; a failure to close has no path to report it and is dropped.
void MustClose(Closer& c);

// Runs program `name` (looked up on PATH when it has no '/') with `args`,
// the process environment plus `extraEnv` ("NAME=value", replacing a
// variable of that name for the child only), empty standard input. Returns
// its standard output. When the run fails, the error is the child's trimmed
// standard error, or, when that is empty, the runner's own description
// ("exec: <name>: <reason>", "exit status 3", "signal: killed"). A
// non-zero `timeLimit` ends the child once it has run that long, with the
// error "timed out after <limit>" marked ErrCommandTimedOut. A `passedFd`
// of ours reaches the child as descriptor 4 (kChildPassedFd).
base::Result<std::string> RunCommand(const std::string& name, const std::vector<std::string>& args,
                                     const std::vector<std::string>& extraEnv = {},
                                     std::chrono::milliseconds timeLimit = {}, int passedFd = -1);

// The quoting rules a SQL text follows: PostgreSQL's (E'' strings with
// backslash escapes, dollar-quoted bodies, nested block comments) or
// SQLite's ("", `` and [] identifiers, no escapes).
using SqlDialect = base::SqlDialect;

// Drops the leading blank lines and lines starting with "--"; every later line
// ends in a line feed and loses its trailing white space (and carriage
// return), except a line that ends inside a string literal, a quoted
// identifier or a dollar-quoted body of `dialect`, which is kept byte for
// byte. Lines longer than 64 KiB fail the operation.
base::Result<std::string> TrimLeadingSQLComments(std::string_view data,
                                                 SqlDialect dialect = SqlDialect::kPostgres);

// The single text column of every row. NULLs and rows of several columns fail.
base::Result<std::vector<std::string>> QueryColumn(Transaction& db, std::string_view query,
                                                   const Params& args = {});
// The single column of the first row as text; NULL gives "", no row gives
// ErrNoRows.
base::Result<std::string> QueryValue(Transaction& db, std::string_view query,
                                     const Params& args = {});

// Runs `query` and appends the non-empty text of its first column of every
// row to `out`, each followed by `separator`; a NULL or an empty text adds
// nothing, not even the separator. A failed query gives its error wrapped by
// `wrap` (a format with one %w); a row that cannot be read gives its error
// unchanged.
base::Status AppendEachText(Transaction& db, std::string_view query, std::string_view wrap,
                            std::string_view separator, std::string& out);

// The URL's path without one leading "/".
std::string DatabaseName(const base::Url& u);

}  // namespace tarnix::dbutil
