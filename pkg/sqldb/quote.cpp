#include "pkg/sqldb/sqldb.h"

namespace tarnix::sqldb {

base::Status RefuseNulBytes(std::string_view text, std::string_view what) {
  size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return {};
  return base::Errorf("sql: %s holds a NUL byte at offset %d", what, nul);
}

std::string QuoteIdentifier(std::string_view name) {
  // A NUL cannot appear in an identifier; the server would cut the name there
  // anyway, so cut it here and quote what the server will see.
  name = name.substr(0, name.find('\0'));
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace tarnix::sqldb
