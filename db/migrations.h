// The two migration sets built into the program: every db/pg/migrations/*.sql
// and db/sqlite/migrations/*.sql file, at the root "." of a read-only file
// system. Both live as long as the process.
#pragma once

#include <memory>

#include "pkg/base/fs.h"

namespace tarnix::db {

std::shared_ptr<const base::ReadOnlyFS> MigrationsPG();
std::shared_ptr<const base::ReadOnlyFS> MigrationsSqlite();

}  // namespace tarnix::db
