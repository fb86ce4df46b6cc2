#include "cmd/migrate/new_migration.h"

#include <cerrno>
#include <ctime>
#include <iostream>

#include "pkg/base/fs.h"
#include "pkg/base/text.h"

namespace tarnix::cli {

std::string MigrationTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return std::string(buf, n);
}

base::Status createMigrationFile(const std::string& migrationsDir, const std::string& name,
                                 std::ostream& out, std::chrono::system_clock::time_point now) {
  // The name becomes part of one file name in the migrations folder; a
  // separator would let it reach another file, an existing migration or one
  // outside the folder, and a NUL byte would cut the path short.
  if (name.find('/') != std::string::npos) {
    return base::Errorf("invalid migration name %s: it must not contain a path separator",
                        base::EscapeControlBytes(name));
  }
  if (name.find('\0') != std::string::npos) {
    return base::NewError("invalid migration name: it must not contain a NUL byte");
  }
  const std::string filename = MigrationTimestamp(now) + "_" + name + ".sql";
  const std::string dir = migrationsDir.empty() ? "." : migrationsDir;
  const std::string filepath = base::JoinPath(dir, filename);

  if (auto s = base::MkdirAll(dir, 0755); !s) {
    return base::Errorf("failed to create migrations directory: %w", s.error());
  }
  // Created only when it is not there yet: an existing migration (one made
  // in the same second, say) is never truncated to the skeleton.
  if (auto s = base::CreateNewFile(filepath, kMigrationSkeleton, 0644); !s) {
    const auto* os = base::As<base::OsError>(s.error());
    if (os != nullptr && os->Errno() == EEXIST) {
      return base::Errorf("migration file already exists: %s", base::EscapeControlBytes(filepath));
    }
    return base::Errorf("failed to write migration file: %w", s.error());
  }
  out << "Created migration: " << base::EscapeControlBytes(filepath) << "\n";
  out.flush();
  return {};
}

base::Status createMigrationFile(const std::string& migrationsDir, const std::string& name) {
  return createMigrationFile(migrationsDir, name, std::cout, std::chrono::system_clock::now());
}

namespace {

// `text` as one word of a POSIX shell command line.
std::string shellWord(std::string_view text) {
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_-./+=:,@%") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string RebuildCommand(std::string_view exe, std::string_view buildDir, std::string_view cwd) {
  std::string dir = "build";
  const std::string build = base::CleanPath(buildDir);
  const size_t slash = exe.rfind('/');
  if (!buildDir.empty() && slash != std::string_view::npos &&
      base::CleanPath(exe.substr(0, slash == 0 ? 1 : slash)) == build) {
    const std::string here = base::CleanPath(cwd);
    dir = build;
    if (build == here) {
      dir = ".";
    } else if (build.starts_with(here == "/" ? here : here + "/")) {
      dir = build.substr(here == "/" ? 1 : here.size() + 1);
    }
  }
  return "cmake --build " + shellWord(dir) + " --target migrate";
}

}  // namespace tarnix::cli
