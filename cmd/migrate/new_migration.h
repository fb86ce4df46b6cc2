// New, empty migration files for developers.
//
// createMigrationFile writes a skeleton with an empty up block and an empty
// down block under a name that starts with the current UTC time, so the new
// migration sorts after every earlier one. It touches no database.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnix::cli {

// The exact bytes of a new migration file.
inline constexpr std::string_view kMigrationSkeleton = "-- migrate:up\n\n\n-- migrate:down\n\n";

// `t` in UTC as fourteen digits, YYYYMMDDHHMMSS.
std::string MigrationTimestamp(std::chrono::system_clock::time_point t);

// Creates `migrationsDir` (empty means ".") with its parents, mode 755 under
// the umask, and writes the skeleton to a new file
// "<dir>/<timestamp>_<name>.sql" (path cleaned, mode 644 under the umask).
// Prints "Created migration: <path>" to `out` on success. Errors: a `name`
// holding a path separator or a NUL byte is refused before anything is
// touched ("invalid migration name ..."); an existing file at the path is
// never overwritten ("migration file already exists: <path>");
// "failed to create migrations directory: %w" and "failed to write migration
// file: %w" wrap the OS error.
base::Status createMigrationFile(const std::string& migrationsDir, const std::string& name,
                                 std::ostream& out, std::chrono::system_clock::time_point now);
// The same, at the current time, printing to standard output.
base::Status createMigrationFile(const std::string& migrationsDir, const std::string& name);

// The command that rebuilds the program, so that it embeds new migration
// files: "cmake --build DIR --target migrate" with the build folder the
// program `exe` was built in, when `exe` still lies in `buildDir`, named
// relative to `cwd` when it lies below it; otherwise the command for the
// usual build folder of a source tree, "build". `exe`, `buildDir` and `cwd`
// are absolute paths with links resolved; an empty `buildDir` means unknown.
std::string RebuildCommand(std::string_view exe, std::string_view buildDir, std::string_view cwd);

}  // namespace tarnix::cli
