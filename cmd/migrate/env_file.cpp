#include "cmd/migrate/env_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include "pkg/base/error.h"
#include "pkg/base/fs.h"
#include "pkg/base/text.h"

namespace tarnix::cli {
namespace {

bool isQuote(char c) { return c == '"' || c == '\''; }

std::string_view trimQuotePair(std::string_view s) {
  if (s.size() >= 2 && isQuote(s.front()) && s.back() == s.front()) return s.substr(1, s.size() - 2);
  return s;
}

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

constexpr std::array kEnvFileKeys{
    EnvFileKey{"DATABASE_URL",
               "the database (postgres://, postgresql:// or sqlite3:PATH); without it the "
               "environment's; a named env file without either fails",
               &EnvConfig::DatabaseURL},
    EnvFileKey{"TARNIX_SCHEMA_FILE", "where to write the catalogue dump after a successful apply",
               &EnvConfig::SchemaFile},
    EnvFileKey{"TARNIX_MIGRATIONS_DIR",
               "where -new creates its file (default: the current folder)",
               &EnvConfig::MigrationsDir},
    EnvFileKey{"TARNIX_TENANT_SCHEMAS",
               "a query whose rows name the database's tenant schemas: one run per schema",
               &EnvConfig::TenantSchemas},
};

const EnvFileKey* findKey(std::string_view key) {
  for (const EnvFileKey& k : kEnvFileKeys) {
    if (k.name == key) return &k;
  }
  return nullptr;
}

bool isSettingKey(std::string_view key) { return findKey(key) != nullptr; }

// The warning for a key that holds white space, which names no setting; it
// names the key and never the value, which may hold a password.
std::string spacedKeyWarning(const std::string& envFile, size_t lineNo, std::string_view key) {
  std::string message = base::Sprintf(
      "Warning: %s:%d: the key \"%s\" holds white space, so it sets "
      "no setting",
      base::EscapeControlBytes(envFile), static_cast<int>(lineNo), base::EscapeControlBytes(key));
  size_t last = key.find_last_of(" \t\v\f");
  std::string_view word = key.substr(last + 1);
  if (isSettingKey(word)) message += base::Sprintf("; write it as %s=...", word);
  return message;
}

// Applies one line; returns the key when it holds white space.
std::optional<std::string> applyLine(std::string_view line, EnvConfig& config, bool exportKeys) {
  line = base::TrimUnicodeSpace(line);
  if (line.empty() || line[0] == '#') return std::nullopt;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string key(base::TrimUnicodeSpace(line.substr(0, eq)));
  std::string_view raw = base::TrimUnicodeSpace(line.substr(eq + 1));
  // A query ends in a string literal often ("... like 'tenant\_%'"): take off
  // one pair of quotes around the whole value only, never the literal's own.
  std::string value = key == "TARNIX_TENANT_SCHEMAS" ? std::string(trimQuotePair(raw))
                                                     : std::string(TrimQuotes(raw));
  if (const EnvFileKey* setting = findKey(key)) config.*setting->field = value;
  if (exportKeys) exportVariable(key, value);
  if (key.find_first_of(" \t\v\f") != std::string::npos) return key;
  return std::nullopt;
}

}  // namespace

std::span<const EnvFileKey> EnvFileKeyTable() { return kEnvFileKeys; }

const base::Error& ErrLineTooLong() {
  static const base::Error err = base::NewError("line too long");
  return err;
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && isQuote(s.front())) s.remove_prefix(1);
  while (!s.empty() && isQuote(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// The text of one env file: whole, or up to the line that is over the limit.
struct EnvText {
  std::string lines;
  bool tooLong = false;  // a line after `lines` is over the limit
};

// The text of `envFile`, read once per process: the fleet's check for tenant
// schemas reads every env file before its run does, and a file that can be
// read only once (a pipe, as `-env <(command)` gives) would otherwise be
// empty by the time the run reads it, which then fell back to the
// environment's DATABASE_URL. A line over the limit ends the read, so a file
// without line ends (a device) is not read without end.
base::Result<EnvText> envFileText(const std::string& envFile) {
  static std::map<std::string, EnvText> texts;
  if (auto it = texts.find(envFile); it != texts.end()) return it->second;
  base::UniqueFd fd(::open(envFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return base::MakeOsError("open", envFile, errno);
  EnvText text;
  size_t lineStart = 0;  // where the last line so far starts in text.lines
  char buf[8192];
  while (!text.tooLong) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::MakeOsError("read", envFile, errno);
    }
    if (n == 0) break;
    for (char c : std::string_view(buf, static_cast<size_t>(n))) {
      text.lines += c;
      if (c == '\n') {
        lineStart = text.lines.size();
      } else if (text.lines.size() - lineStart >= kMaxEnvLine) {
        // The line plus its line feed must fit the limit, so the bytes
        // before the line feed may number one fewer.
        text.lines.resize(lineStart);
        text.tooLong = true;
        break;
      }
    }
  }
  texts.emplace(envFile, text);
  return text;
}

base::Result<EnvConfig> readLines(const std::string& envFile, std::vector<std::string>* warnings,
                                  bool exportKeys) {
  TARNIX_ASSIGN_OR_RETURN(const EnvText text, envFileText(envFile));
  EnvConfig config;
  size_t lineNo = 0;
  std::string_view rest = text.lines;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string line(rest.substr(0, nl));  // without its line feed
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::optional<std::string> spaced = applyLine(line, config, exportKeys);
    if (spaced && warnings != nullptr) {
      warnings->push_back(spacedKeyWarning(envFile, lineNo, *spaced));
    }
  }
  if (text.tooLong) {
    return base::Errorf("read %s: %w", base::EscapeControlBytes(envFile), ErrLineTooLong());
  }
  return config;
}

}  // namespace

base::Result<EnvConfig> loadEnvFile(const std::string& envFile,
                                    std::vector<std::string>* warnings) {
  return readLines(envFile, warnings, /*exportKeys=*/true);
}

base::Result<EnvConfig> readEnvFile(const std::string& envFile) {
  return readLines(envFile, nullptr, /*exportKeys=*/false);
}

}  // namespace tarnix::cli
