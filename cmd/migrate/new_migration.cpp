#include "cmd/migrate/new_migration.h"

#include <cerrno>
#include <ctime>
#include <iostream>

#include "pkg/base/fs.h"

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
    return base::Errorf("invalid migration name %s: it must not contain a path separator", name);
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
      return base::Errorf("migration file already exists: %s", filepath);
    }
    return base::Errorf("failed to write migration file: %w", s.error());
  }
  out << "Created migration: " << filepath << "\n";
  out.flush();
  return {};
}

base::Status createMigrationFile(const std::string& migrationsDir, const std::string& name) {
  return createMigrationFile(migrationsDir, name, std::cout, std::chrono::system_clock::now());
}

}  // namespace tarnix::cli
