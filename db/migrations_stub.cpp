/*
 * Each function returns a new file system over zero embedded files, so neither set holds a
 * migration.
 */
#include "db/migrations.h"
namespace tarnix::db {
std::shared_ptr<const base::ReadOnlyFS> MigrationsPG() { return std::make_shared<base::EmbedFS>(std::span<const base::EmbeddedFile>{}); }
std::shared_ptr<const base::ReadOnlyFS> MigrationsSqlite() { return std::make_shared<base::EmbedFS>(std::span<const base::EmbeddedFile>{}); }
}
