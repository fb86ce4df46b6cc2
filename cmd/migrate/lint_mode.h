// -lint: the linter over the built-in migration sets, or over the files
// named on the command line, with the settings that decide its verdict read
// from the environment. Touches no database. A folder named stands for its
// *.sql files.
#pragma once

#include <ostream>

#include "cmd/migrate/flags.h"

namespace tarnix::cli {

// Lints and writes each finding to `out` (text with a summary line, or one
// JSON object per finding). Returns the exit status: 0 when nothing counts
// against the files, 5 when an error does (a warning too with
// TARNIX_LINT=strict), 1 after a bad TARNIX_LINT or TARNIX_DDL_LOCK_TIMEOUT,
// which it logs.
int LintMode(const Flags& flags, std::ostream& out);

}  // namespace tarnix::cli
