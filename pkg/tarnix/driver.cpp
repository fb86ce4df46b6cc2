#include "pkg/tarnix/driver.h"

#include <map>

#include "pkg/base/text.h"

namespace tarnix {
namespace {

// Filled by the drivers' Register() calls before any engine operation runs,
// read-only afterwards.
std::map<std::string, DriverFunc, std::less<>>& drivers() {
  static auto* registry = new std::map<std::string, DriverFunc, std::less<>>();
  return *registry;
}

}  // namespace

void RegisterDriver(DriverFunc f, std::string scheme) {
  drivers()[std::move(scheme)] = std::move(f);
}

const DriverFunc* LookupDriver(std::string_view scheme) {
  auto& registry = drivers();
  auto it = registry.find(scheme);
  return it == registry.end() ? nullptr : &it->second;
}

std::string migrationsBlock(std::string_view qualifiedName,
                            const std::vector<std::string>& literals) {
  std::string out = "\n--\n-- Tarnix schema migrations\n--\n\n";
  if (literals.empty()) return out;
  out.append("INSERT INTO ").append(qualifiedName).append(" (version) VALUES\n    (");
  for (size_t i = 0; i < literals.size(); ++i) {
    if (i > 0) out.append("),\n    (");
    out.append(literals[i]);
  }
  out.append(");\n");
  return out;
}

std::string QueryError::Message() const {
  if (position_ <= 0) return err_.Message();
  int line = 1;
  int column = 1;
  int count = 0;
  for (size_t i = 0; i < query_.size(); i += base::DecodeUtf8(query_, i).length) {
    if (++count >= position_) break;
    char c = query_[i];
    if (c == '\r') continue;  // a carriage return takes no column
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return base::Sprintf("line: %d, column: %d, position: %d: %s", line, column, position_,
                       err_.Message());
}

}  // namespace tarnix
