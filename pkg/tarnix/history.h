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

// What a row of the history table records: a section applied (up) or
// rolled back (down), or a change of the record alone that ran no SQL of the
// migration: a version recorded as applied without running it (baseline,
// mark-applied), its record removed (mark-pending), or its embedded text
// taken as the one applied (accept). kUnknown is a row of a direction this
// build does not know, written by a newer build: the row keeps the stored
// word (HistoryRow::unknownDirection), and no reader takes it for an apply
// or a roll back.
enum class HistoryDirection {
  kUp,
  kDown,
  kBaseline,
  kMarkApplied,
  kMarkPending,
  kAccept,
  kUnknown
};

// The direction as the table stores it: "up", "down", "baseline",
// "mark-applied", "mark-pending", "accept"; "unknown" for kUnknown, whose
// stored word only the row knows (HistoryRowDirection).
std::string_view HistoryDirectionName(HistoryDirection direction);

// True iff a row of `direction` leaves its version recorded as applied with
// the row's checksum as the text it was applied with (up, baseline,
// mark-applied, accept); after the others the applied text is not known.
bool RecordsAppliedText(HistoryDirection direction);

// One row of the history table.
struct HistoryRow {
  std::string version;
  HistoryDirection direction = HistoryDirection::kUp;
  // Lower-case hex SHA-256 of the migration file's text as the binary that
  // ran it embedded it; empty when not known.
  std::string checksum;
  std::string appliedAt;  // UTC, as FormatUtcTime writes it
  std::string user;       // the database user (for SQLite, the OS user)
  std::string toolVersion;
  std::chrono::nanoseconds duration{0};
  // Why a change of the record alone was made, as its user gave it; empty
  // for rows of runs.
  std::string reason;
  // The stored word of a row of direction kUnknown; empty for the others.
  std::string unknownDirection;
};

// The direction of `row` as the table stores it: the stored word of a row of
// a direction this build does not know, else HistoryDirectionName.
std::string_view HistoryRowDirection(const HistoryRow& row);

// The history table's name for the bookkeeping table `table` (its last
// part, unquoted): "schema_migrations" gives "schema_migrations_history".
std::string HistoryTableName(std::string_view table);

// The columns the drivers' statements name, in this order; the first seven
// are bound as HistoryParams gives them, and a driver adds applied_by.
inline constexpr std::string_view kHistoryColumns =
    "version, direction, checksum, applied_at, tool_version, duration_ms, reason, applied_by";

// The columns a table of the history's name must have to be the tool's
// history; one without `reason` was made by an earlier build, and gains it
// with its next row (kHistoryReasonColumn).
inline constexpr std::string_view kHistoryRequiredColumns[] = {
    "id", "version", "direction", "checksum", "applied_at", "tool_version", "duration_ms",
    "applied_by"};
inline constexpr std::string_view kHistoryReasonColumn = "reason";

// Which of the tool's columns are missing from a table of the history's name
// that has `columns` (compared without regard to case), in the order of
// kHistoryRequiredColumns; empty when it is the tool's history.
std::vector<std::string> MissingHistoryColumns(const std::vector<std::string>& columns);

// The error for a table of the history's name that is not the tool's
// (`missing`: MissingHistoryColumns): it names the table and the setting
// that keeps the tool away from it. Marked ErrForeignHistoryTable.
base::Error ForeignHistoryTable(std::string_view table, const std::vector<std::string>& missing);

// version, the direction as stored (HistoryRowDirection), the checksum (NULL when empty),
// applied_at, tool_version, the duration in milliseconds as decimal text,
// and the reason (NULL when empty).
dbutil::Params HistoryParams(const HistoryRow& row);

// The rows of a query that selects the columns of kHistoryColumns in that
// order, each as text (applied_at already in FormatUtcTime's form, the
// duration in milliseconds; the reason NULL for rows of an earlier build).
// A direction this build does not know gives a row of kUnknown that keeps
// the stored word. Fails on a NULL where the table holds none.
base::Result<std::vector<HistoryRow>> HistoryRowsOf(const dbutil::Rows& rows);

}  // namespace tarnix
