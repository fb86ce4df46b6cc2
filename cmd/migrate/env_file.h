// Env files: one database's settings, one KEY=value per line.
//
// loadEnvFile reads a file into an EnvConfig and, as a side effect, exports
// every key it reads into the process environment unless the variable
// already has a non-empty value. Exports happen line by line, so a file that
// fails half-way has exported the lines before the failure.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tarnix::cli {

// The settings of one env file; empty fields are unset.
struct EnvConfig {
  std::string DatabaseURL{};    // DATABASE_URL
  std::string MigrationsDir{};  // TARNIX_MIGRATIONS_DIR
  std::string SchemaFile{};     // TARNIX_SCHEMA_FILE
  std::string TenantSchemas{};  // TARNIX_TENANT_SCHEMAS
};

// One key an env file sets: its name, its -help line, and the field of
// EnvConfig it fills. A new key is a row of EnvFileKeyTable and a field.
struct EnvFileKey {
  std::string_view name;
  std::string_view help;
  std::string EnvConfig::*field;
};

// Every key, in the order -help prints them.
std::span<const EnvFileKey> EnvFileKeyTable();

// A line (with its line end) holds at most this many bytes.
inline constexpr size_t kMaxEnvLine = 65536;

// The error kept inside the read error of a file with a line over the limit.
const base::Error& ErrLineTooLong();

// Reads `envFile` (a path, used as given). Errors: the OS open or read error
// ("open x: ...", "read x: is a directory") or "read x: line too long"
// wrapping ErrLineTooLong(). When `warnings` is given, it receives one log
// message per line whose key holds white space ("export DATABASE_URL=..."):
// such a key sets none of the settings, which is easy to miss.
base::Result<EnvConfig> loadEnvFile(const std::string& envFile,
                                    std::vector<std::string>* warnings = nullptr);

// Reads `envFile` as loadEnvFile does, but exports nothing and warns of
// nothing.
base::Result<EnvConfig> readEnvFile(const std::string& envFile);

// `s` without every leading and trailing run of the characters " and '.
std::string_view TrimQuotes(std::string_view s);

}  // namespace tarnix::cli
