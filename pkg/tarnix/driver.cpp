#include "pkg/tarnix/driver.h"

#include <map>

namespace tarnix {
namespace {

// Filled by the drivers' Register() calls before any engine operation runs,
// read-only afterwards.
std::map<std::string, DriverFunc, std::less<>>& drivers() {
  static auto* registry = new std::map<std::string, DriverFunc, std::less<>>();
  return *registry;
}

// The length of the UTF-8 sequence starting at s[i], or 1 when the byte
// there does not start a valid sequence (it then counts as one character).
size_t utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 1;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 1;
    unsigned char b1 = byte(i + 1);
    if (b == 0xE0 && b1 < 0xA0) return 1;  // overlong
    if (b == 0xED && b1 > 0x9F) return 1;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 1;
    unsigned char b1 = byte(i + 1);
    if (b == 0xF0 && b1 < 0x90) return 1;  // overlong
    if (b == 0xF4 && b1 > 0x8F) return 1;  // beyond U+10FFFF
    return 4;
  }
  return 1;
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
  for (size_t i = 0; i < query_.size(); i += utf8Length(query_, i)) {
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
