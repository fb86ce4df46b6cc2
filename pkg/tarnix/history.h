// The history table, which records every section a run applied or rolled
// back, beside the bookkeeping table of the applied versions.
//
// HistoryRow is a plain value shared by the drivers, which read and write
// the table, and the engine, which fills the rows and compares them with the
// migrations it embeds (pkg/tarnix/plan.h). The helpers here are the parts
// of the table that do not depend on the dialect: its name, the order of its
// columns and the reading of its rows.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/dbutil/dbutil.h"

namespace tarnix {

// One row of the history table: a section applied (up) or rolled back.
struct HistoryRow {
  std::string version;
  bool up = true;
  // Lower-case hex SHA-256 of the migration file's text as the binary that
  // ran it embedded it; empty when not known.
  std::string checksum;
  std::string appliedAt;  // UTC, as FormatUtcTime writes it
  std::string user;       // the database user (for SQLite, the OS user)
  std::string toolVersion;
  std::chrono::nanoseconds duration{0};
};

// The history table's name for the bookkeeping table `table` (its last
// part, unquoted): "schema_migrations" gives "schema_migrations_history".
std::string HistoryTableName(std::string_view table);

// The columns the drivers' statements name, in this order; the first six
// are bound as HistoryParams gives them, and a driver adds applied_by.
inline constexpr std::string_view kHistoryColumns =
    "version, direction, checksum, applied_at, tool_version, duration_ms, applied_by";

// version, "up" or "down", the checksum (NULL when empty), applied_at,
// tool_version and the duration in milliseconds as decimal text.
dbutil::Params HistoryParams(const HistoryRow& row);

// The rows of a query that selects the columns of kHistoryColumns in that
// order, each as text (applied_at already in FormatUtcTime's form, the
// duration in milliseconds). Fails on a NULL where the table holds none, or
// a direction other than "up" and "down".
base::Result<std::vector<HistoryRow>> HistoryRowsOf(const dbutil::Rows& rows);

}  // namespace tarnix
