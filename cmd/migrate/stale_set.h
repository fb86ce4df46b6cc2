// Whether the program is older (or newer) than the migration files beside it.
//
// A run reads only the migrations built into the program. When it starts in
// a source tree whose migration folder holds other files than that set (a
// migration added or edited since the build, or one the checkout lacks),
// the user is about to migrate with a stale binary; CompareWithFolder names
// the differences so the run can say so. Files on disk are only compared,
// never applied.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/migrate/env_file.h"
#include "pkg/base/error.h"
#include "pkg/base/fs.h"

namespace tarnix::cli {

// How a migration folder on disk differs from the set built into the
// program. Every list holds file names, in name order.
struct SetDifference {
  std::string folder;                   // the folder compared, as the run names it
  std::vector<std::string> notBuiltIn;  // *.sql files on disk that the set lacks
  std::vector<std::string> changed;     // in both, with different text
  std::vector<std::string> notOnDisk;   // in the set, missing from the folder
  bool empty() const { return notBuiltIn.empty() && changed.empty() && notOnDisk.empty(); }
};

// The folder a run compares with its set: the env file's
// TARNIX_MIGRATIONS_DIR, else `sourceFolder`, the folder of a source tree
// the set was built from (db/pg/migrations, db/sqlite/migrations), relative
// to the current folder.
std::string MigrationFolderOf(const EnvConfig& config, std::string_view sourceFolder);

// Compares the *.sql files of `folder` with the files of `set`. Returns
// nullopt when `folder` does not exist (the run is not in a source tree), and
// the OS error when it exists but cannot be read.
base::Result<std::optional<SetDifference>> CompareWithFolder(const base::ReadOnlyFS& set,
                                                             const std::string& folder);

// `names` joined by ", " for a warning: at most ten of them, then how many
// more.
std::string NameList(const std::vector<std::string>& names);

// The one warning about a difference: names the files (at most ten per
// kind) and says to rebuild the program.
std::string StaleWarning(const SetDifference& diff);

}  // namespace tarnix::cli
