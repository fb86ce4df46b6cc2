// What the user sees after the error line of a migration block that failed:
// where in the migration file it failed (path:line:column, the source line
// and a caret under the column), and, for a block that ran outside a
// transaction, which of its statements had already taken effect and that
// the version's record was not changed, so that the user knows what to undo
// by hand before running again.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace tarnix::cli {

// The lines to print after the error line of `err`, each ending in a line
// feed; empty when `err` holds no failed block. Control bytes and bytes that
// are not UTF-8 are shown escaped; long lines are cut around the failure.
std::string DescribeFailedBlock(const base::Error& err);

}  // namespace tarnix::cli
