#include "cmd/migrate/new_migration.h"

#include <unistd.h>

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
  const std::string filename = MigrationTimestamp(now) + "_" + name + ".sql";
  const std::string dir = migrationsDir.empty() ? "." : migrationsDir;
  const std::string filepath = base::JoinPath(dir, filename);

  if (auto s = base::MkdirAll(dir, 0755); !s) {
    return base::Errorf("failed to create migrations directory: %w", s.error());
  }
  const bool existed = base::PathExists(filepath);
  if (auto s = base::WriteFile(filepath, kMigrationSkeleton, 0644); !s) {
    // A file this call created but could not fill is removed rather than
    // left behind looking like a migration.
    if (!existed) (void)::unlink(filepath.c_str());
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
