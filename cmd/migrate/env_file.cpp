#include "cmd/migrate/env_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pkg/base/fs.h"

namespace tarnix::cli {
namespace {

// Decodes the UTF-8 sequence at s[i]; sets `len` to its byte length (1 for a
// byte that starts no valid sequence) and returns the code point, or -1.
long decodeRune(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  // The lead byte gives the sequence length, its payload bits and the
  // smallest code point that length may encode (longer forms are invalid).
  size_t n;
  long cp, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = n;
  return cp;
}

// The Unicode White_Space property.
bool isSpace(long r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isQuote(char c) { return c == '"' || c == '\''; }

// Exports KEY=value unless the variable already has a non-empty value. The
// environment refuses some keys (empty, holding '=' or NUL); those change
// nothing, silently.
void exportVariable(const std::string& key, const std::string& value) {
  if (key.empty() || key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
    return;
  }
  const char* current = std::getenv(key.c_str());
  if (current != nullptr && *current != '\0') return;
  (void)::setenv(key.c_str(), value.c_str(), 1);
}

void applyLine(std::string_view line, EnvConfig& config) {
  line = TrimSpace(line);
  if (line.empty() || line[0] == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string key(TrimSpace(line.substr(0, eq)));
  std::string value(TrimQuotes(TrimSpace(line.substr(eq + 1))));
  if (key == "DATABASE_URL")
    config.DatabaseURL = value;
  else if (key == "TARNIX_MIGRATIONS_DIR")
    config.MigrationsDir = value;
  else if (key == "TARNIX_SCHEMA_FILE")
    config.SchemaFile = value;
  exportVariable(key, value);
}

}  // namespace

const base::Error& ErrLineTooLong() {
  static const base::Error err = base::NewError("line too long");
  return err;
}

std::string_view TrimSpace(std::string_view s) {
  size_t first = s.size();  // start of the first non-space rune
  size_t end = 0;           // end of the last non-space rune
  for (size_t i = 0; i < s.size();) {
    size_t len;
    long r = decodeRune(s, i, len);
    if (r < 0 || !isSpace(r)) {
      if (first == s.size()) first = i;
      end = i + len;
    }
    i += len;
  }
  if (first == s.size()) return {};
  return s.substr(first, end - first);
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && isQuote(s.front())) s.remove_prefix(1);
  while (!s.empty() && isQuote(s.back())) s.remove_suffix(1);
  return s;
}

base::Result<EnvConfig> loadEnvFile(const std::string& envFile) {
  base::UniqueFd fd(::open(envFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return base::MakeOsError("open", envFile, errno);

  EnvConfig config;
  std::string line;  // the current line, without its line feed
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::MakeOsError("read", envFile, errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // The line plus its line feed must fit the limit, so the bytes before
      // the line feed may number one fewer.
      if (line.size() + piece.size() >= kMaxEnvLine) {
        return base::Errorf("read %s: %w", envFile, ErrLineTooLong());
      }
      line.append(piece);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      applyLine(line, config);
      line.clear();
    }
  }
  if (!line.empty()) {
    if (line.back() == '\r') line.pop_back();
    applyLine(line, config);
  }
  return config;
}

}  // namespace tarnix::cli
