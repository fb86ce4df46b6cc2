#include "pkg/dbutil/dbutil.h"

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

bool isIdentByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

bool isTagByte(unsigned char c) { return c != '$' && isIdentByte(c); }

// Follows a SQL text line by line and tells whether a line ends inside a
// quoted region: a string literal, a quoted identifier or a dollar-quoted
// body (on PostgreSQL), where every byte up to the line feed belongs to the
// value. Comments count as outside: nothing in them reaches the database.
class QuoteTracker {
 public:
  explicit QuoteTracker(SqlDialect dialect) : dialect_(dialect) {}

  // Reads `line` (without its line feed) and returns true iff the line ends
  // inside a quoted region.
  bool EndsInside(std::string_view line) {
    size_t i = 0;
    while (i < line.size()) i = step(line, i);
    // A line comment ends with its line; a block comment goes on.
    if (state_ == State::kLineComment) state_ = State::kCode;
    return state_ != State::kCode && state_ != State::kBlockComment;
  }

 private:
  enum class State {
    kCode,
    kLineComment,
    kBlockComment,
    kString,        // '...', '' inside
    kEscapeString,  // E'...', with backslash escapes
    kIdentifier,    // the closing byte in close_, doubled inside
    kDollar,        // up to the tag in tag_
  };

  // Consumes what starts at `i` in the current state; returns where to go on.
  size_t step(std::string_view line, size_t i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const unsigned char next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
    switch (state_) {
      case State::kLineComment:
        return line.size();
      case State::kBlockComment:
        if (c == '*' && next == '/') {
          // PostgreSQL nests block comments; SQLite ends at the first "*/".
          if (--commentDepth_ == 0 || dialect_ == SqlDialect::kSqlite) state_ = State::kCode;
          return i + 2;
        }
        if (c == '/' && next == '*' && dialect_ == SqlDialect::kPostgres) {
          ++commentDepth_;
          return i + 2;
        }
        return i + 1;
      case State::kString:
      case State::kEscapeString:
        if (state_ == State::kEscapeString && c == '\\') return i + 2;
        if (c == '\'') {
          if (next == '\'') return i + 2;
          state_ = State::kCode;
        }
        return i + 1;
      case State::kIdentifier:
        if (c == static_cast<unsigned char>(close_)) {
          if (next == c && close_ != ']') return i + 2;
          state_ = State::kCode;
        }
        return i + 1;
      case State::kDollar:
        if (line.substr(i).starts_with(tag_)) {
          state_ = State::kCode;
          return i + tag_.size();
        }
        return i + 1;
      case State::kCode:
        break;
    }
    const bool afterIdent = i > 0 && isIdentByte(static_cast<unsigned char>(line[i - 1]));
    if (c == '-' && next == '-') {
      state_ = State::kLineComment;
      return line.size();
    }
    if (c == '/' && next == '*') {
      state_ = State::kBlockComment;
      commentDepth_ = 1;
      return i + 2;
    }
    if (c == '\'') {
      const bool escapes = dialect_ == SqlDialect::kPostgres && i > 0 &&
                           (line[i - 1] == 'E' || line[i - 1] == 'e') &&
                           (i == 1 || !isIdentByte(static_cast<unsigned char>(line[i - 2])));
      state_ = escapes ? State::kEscapeString : State::kString;
      return i + 1;
    }
    if (c == '"' || (dialect_ == SqlDialect::kSqlite && (c == '`' || c == '['))) {
      state_ = State::kIdentifier;
      close_ = c == '[' ? ']' : static_cast<char>(c);
      return i + 1;
    }
    if (c == '$' && dialect_ == SqlDialect::kPostgres && !afterIdent) {
      // $tag$ or $$; "$1" is a parameter, and a tag never starts with a digit.
      size_t end = i + 1;
      if (end < line.size() && !(line[end] >= '0' && line[end] <= '9')) {
        while (end < line.size() && isTagByte(static_cast<unsigned char>(line[end]))) ++end;
      }
      if (end < line.size() && line[end] == '$') {
        tag_ = std::string(line.substr(i, end + 1 - i));
        state_ = State::kDollar;
        return end + 1;
      }
      return i + 1;
    }
    if (isIdentByte(c)) {
      // A whole word at once, so a '$' inside it never opens a body.
      while (i < line.size() && isIdentByte(static_cast<unsigned char>(line[i]))) ++i;
      return i;
    }
    return i + 1;
  }

  SqlDialect dialect_;
  State state_ = State::kCode;
  int commentDepth_ = 0;
  char close_ = '"';
  std::string tag_;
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
  auto v = Nullable(i);
  if (!v) return v.error();
  if (!*v) return base::NewError("sql: converting NULL to string is unsupported");
  return **v;
}

base::Result<bool> RowView::Bool(size_t i) const {
  auto v = Nullable(i);
  if (!v) return v.error();
  if (!*v) return base::NewError("sql: converting NULL to bool is unsupported");
  const std::string& s = **v;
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
  auto row = CurrentRow(rows_, next_);
  if (!row) return row.error();
  return row->Nullable(i);
}

base::Result<std::string> Rows::Text(size_t i) const {
  auto row = CurrentRow(rows_, next_);
  if (!row) return row.error();
  return row->Text(i);
}

base::Result<bool> Rows::Bool(size_t i) const {
  auto row = CurrentRow(rows_, next_);
  if (!row) return row.error();
  return row->Bool(i);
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
  std::string out;
  bool preamble = true;
  QuoteTracker quotes(dialect);
  while (!data.empty()) {
    size_t end = data.find('\n');
    std::string_view raw = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineLength) {
      return base::Errorf("line too long: more than %d bytes", kMaxLineLength);
    }
    if (preamble && (line.empty() || line.starts_with("--"))) continue;
    preamble = false;
    // The blanks and the carriage return at the end of a line that goes on
    // inside a literal or a function body are part of its value: a reload
    // must give back the same text.
    if (quotes.EndsInside(line)) {
      out += raw;
    } else {
      out += base::TrimAsciiSpaceRight(line);
    }
    out += '\n';
  }
  return out;
}

base::Result<std::vector<std::string>> QueryColumn(Transaction& db, std::string_view query,
                                                   const Params& args) {
  auto rows = db.Query(query, args);
  if (!rows) return rows.error();
  std::vector<std::string> result;
  if (rows->empty()) return result;
  TARNIX_RETURN_IF_ERROR(CheckSingleColumn(*rows));
  result.reserve(rows->size());
  for (const RowView row : *rows) {
    auto v = row.Text(0);
    if (!v) return v.error();
    result.push_back(std::move(*v));
  }
  return result;
}

base::Result<std::string> QueryValue(Transaction& db, std::string_view query, const Params& args) {
  auto rows = db.Query(query, args);
  if (!rows) return rows.error();
  if (rows->empty()) return ErrNoRows;
  TARNIX_RETURN_IF_ERROR(CheckSingleColumn(*rows));
  auto v = (*rows->begin()).Nullable(0);
  if (!v) return v.error();
  return v->value_or("");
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
    base::Result<Value> text = row.Nullable(0);
    if (!text) return text.error();
    if (*text && !(*text)->empty()) {
      out += **text;
      out += separator;
    }
  }
  return {};
}

}  // namespace tarnix::dbutil
