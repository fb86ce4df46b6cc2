// The building blocks of the migration file parser (parser.h), declared
// apart so that the parser's own tests can check each step; nothing outside
// the parser and its tests includes this.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/tarnix/parser.h"

namespace tarnix {

base::Result<std::vector<std::string>> getMigrationSectionSubstrings(std::string_view contents);
base::Result<ParsedMigration> parseMigrationSection(std::string_view section);
std::shared_ptr<const migrationOptions> parseMigrationOptions(std::string_view block);
bool statementsPrecedeMigrateBlocks(std::string_view contents, long upDirectiveStart);

}  // namespace tarnix
