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

base::Result<std::string> TrimLeadingSQLComments(std::string_view data) {
  std::string out;
  bool preamble = true;
  while (!data.empty()) {
    size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineLength) {
      return base::Errorf("line too long: more than %d bytes", kMaxLineLength);
    }
    if (preamble && (line.empty() || line.starts_with("--"))) continue;
    preamble = false;
    out += base::TrimAsciiSpaceRight(line);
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

}  // namespace tarnix::dbutil
