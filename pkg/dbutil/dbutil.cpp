#include "pkg/dbutil/dbutil.h"

#include <algorithm>
#include <vector>

#include "pkg/base/sql_tokenizer.h"
#include "pkg/base/text.h"

namespace tarnix::dbutil {

const base::Error ErrNoRows = base::NewError("sql: no rows in result set");

namespace {

// The longest line TrimLeadingSQLComments accepts, line feed excluded.
constexpr size_t kMaxLineLength = 64 * 1024;

// QueryColumn and QueryValue read one column; a wider result is a mistake in
// the query, not something to cut down silently.
base::Status CheckSingleColumn(const Rows& rows) {
  if (rows.ColumnCount() != 1) {
    return base::Errorf("sql: expected 1 column in the result, got %d", rows.ColumnCount());
  }
  return {};
}

// Tells whether a line of a SQL text ends inside a quoted region: a string
// literal, a quoted identifier or a dollar-quoted body, where every byte up
// to the line feed belongs to the value. Comments count as outside: nothing
// in them reaches the database. Line ends must be asked about in order.
class QuoteTracker {
 public:
  QuoteTracker(std::string_view text, SqlDialect dialect) : size_(text.size()) {
    for (const base::SqlToken& t : base::TokenizeSql(text, dialect)) {
      if (t.IsQuoted()) quoted_.push_back(t);
    }
  }

  // Returns true iff the line that ends at byte `end` of the text (its line
  // feed, or the end of the text) ends inside a quoted region.
  bool EndsInside(size_t end) {
    auto before = [&](const base::SqlToken& t) {
      return t.end < end || (t.end == end && !(t.unterminated && end == size_));
    };
    while (next_ < quoted_.size() && before(quoted_[next_])) ++next_;
    return next_ < quoted_.size() && quoted_[next_].begin < end;
  }

 private:
  size_t size_;
  std::vector<base::SqlToken> quoted_;
  size_t next_ = 0;
};

}  // namespace

bool Rows::Next() {
  if (next_ >= rows_.size()) {
    // Past the end: the current row is gone too, so reads fail from now on.
    next_ = rows_.size() + 1;
    return false;
  }
  ++next_;
  return true;
}

base::Result<Value> RowView::Nullable(size_t i) const {
  if (i >= row_->size()) {
    return base::Errorf("sql: column index %d out of range [0,%d)", i, row_->size());
  }
  return (*row_)[i];
}

base::Result<std::string> RowView::Text(size_t i) const {
  TARNIX_ASSIGN_OR_RETURN(auto v, Nullable(i));
  if (!v) return base::NewError("sql: converting NULL to string is unsupported");
  return *v;
}

base::Result<bool> RowView::Bool(size_t i) const {
  TARNIX_ASSIGN_OR_RETURN(auto v, Nullable(i));
  if (!v) return base::NewError("sql: converting NULL to bool is unsupported");
  const std::string& s = *v;
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return base::Errorf("sql: converting \"%s\" to bool: invalid syntax", s);
}

namespace {

// The current row of a cursor at `next` (the index after it), or the error
// of reading before Next() or after the last row.
base::Result<RowView> CurrentRow(const std::vector<std::vector<Value>>& rows, size_t next) {
  if (next == 0) return base::NewError("sql: Scan called without calling Next");
  if (next > rows.size()) return base::NewError("sql: Rows are closed");
  return RowView(rows[next - 1]);
}

}  // namespace

base::Result<Value> Rows::Nullable(size_t i) const {
  TARNIX_ASSIGN_OR_RETURN(auto row, CurrentRow(rows_, next_));
  return row.Nullable(i);
}

base::Result<std::string> Rows::Text(size_t i) const {
  TARNIX_ASSIGN_OR_RETURN(auto row, CurrentRow(rows_, next_));
  return row.Text(i);
}

base::Result<bool> Rows::Bool(size_t i) const {
  TARNIX_ASSIGN_OR_RETURN(auto row, CurrentRow(rows_, next_));
  return row.Bool(i);
}

Row::Row(base::Result<Rows> rows) {
  if (!rows) {
    err_ = rows.error();
    return;
  }
  rows_ = std::move(*rows);
  if (!rows_.Next()) err_ = ErrNoRows;
}

base::Result<Value> Row::Nullable(size_t i) const {
  if (err_) return err_;
  return rows_.Nullable(i);
}

base::Result<std::string> Row::Text(size_t i) const {
  if (err_) return err_;
  return rows_.Text(i);
}

base::Result<bool> Row::Bool(size_t i) const {
  if (err_) return err_;
  return rows_.Bool(i);
}

void MustClose(Closer& c) { c.Close(); }

base::Result<std::string> TrimLeadingSQLComments(std::string_view data, SqlDialect dialect) {
  // The leading blank and "--" lines go; the rest is read as SQL.
  size_t body = data.size();
  for (size_t at = 0; at < data.size();) {
    const size_t end = std::min(data.find('\n', at), data.size());
    std::string_view line = data.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineLength) {
      return base::Errorf("line too long: more than %d bytes", kMaxLineLength);
    }
    if (body == data.size() && !line.empty() && !line.starts_with("--")) body = at;
    at = end + 1;
  }
  const std::string_view text = data.substr(body);
  QuoteTracker quotes(text, dialect);
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view raw = text.substr(at, end - at);
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The blanks and the carriage return at the end of a line that goes on
    // inside a literal or a function body are part of its value: a reload
    // must give back the same text.
    if (quotes.EndsInside(end)) {
      out += raw;
    } else {
      out += base::TrimAsciiSpaceRight(line);
    }
    out += '\n';
    at = end + 1;
  }
  return out;
}

base::Result<std::vector<std::string>> QueryColumn(Transaction& db, std::string_view query,
                                                   const Params& args) {
  TARNIX_ASSIGN_OR_RETURN(auto rows, db.Query(query, args));
  std::vector<std::string> result;
  if (rows.empty()) return result;
  TARNIX_RETURN_IF_ERROR(CheckSingleColumn(rows));
  result.reserve(rows.size());
  for (const RowView row : rows) {
    TARNIX_ASSIGN_OR_RETURN(auto v, row.Text(0));
    result.push_back(std::move(v));
  }
  return result;
}

base::Result<std::string> QueryValue(Transaction& db, std::string_view query, const Params& args) {
  TARNIX_ASSIGN_OR_RETURN(auto rows, db.Query(query, args));
  if (rows.empty()) return ErrNoRows;
  TARNIX_RETURN_IF_ERROR(CheckSingleColumn(rows));
  TARNIX_ASSIGN_OR_RETURN(auto v, (*rows.begin()).Nullable(0));
  return v.value_or("");
}

std::string DatabaseName(const base::Url& u) {
  std::string_view p = u.path;
  if (p.starts_with('/')) p.remove_prefix(1);
  return std::string(p);
}

base::Status AppendEachText(Transaction& db, std::string_view query, std::string_view wrap,
                            std::string_view separator, std::string& out) {
  base::Result<Rows> rows = db.Query(query);
  if (!rows) return base::Errorf(wrap, rows.error());
  for (const RowView row : *rows) {
    TARNIX_ASSIGN_OR_RETURN(Value text, row.Nullable(0));
    if (text && !text->empty()) {
      out += *text;
      out += separator;
    }
  }
  return {};
}

}  // namespace tarnix::dbutil
