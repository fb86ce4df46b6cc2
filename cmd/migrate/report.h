// What -status and -dry-run print about one database: as text for people,
// or as one JSON object per database, on one line, for programs.
//
// The reports are built by the run from what it found (cmd/migrate/run.h)
// and printed here; these functions only format, so every field can be
// checked without a database. A report points into the run's migration
// list, which must outlive it.
#pragma once

#include <string>
#include <vector>

#include "pkg/tarnix/db.h"
#include "pkg/tarnix/plan.h"

namespace tarnix::cli {

// -format: how -status and -dry-run print.
enum class Format { kText, kJson };

// The state of one database's migrations.
struct StatusReport {
  std::string database;  // the URL with its passwords masked
  std::string dialect;   // "postgres" or "sqlite"
  bool exists = true;    // false: the database does not exist yet
  Review review;
  // Versions the bookkeeping table records that no embedded migration has.
  std::vector<std::string> unknown;
  // Migration files on disk that the binary does not embed.
  std::vector<std::string> notBuiltIn;
  // The tenant schema of the run, or empty.
  std::string schema{};
};

// The text status: one line per migration, "applied  FILE" or "pending
// FILE", marked "  (changed since it was applied)" or "  (out of order)",
// then "N applied, M pending", with " (the database does not exist yet)".
std::string StatusText(const StatusReport& report);

// The JSON object of `report` and a line feed: database, dialect, exists,
// schema (a tenant schema's run only), applied (version, file, applied_at or
// null, checksum ok|changed|unknown),
// pending (version, file, out_of_order), unknown, not_built_in.
std::string StatusJson(const StatusReport& report);

// The JSON object of a run that failed before it could report, and a line
// feed: database, dialect and schema (each omitted when empty) and the
// error's text.
std::string ErrorJson(const std::string& database, const std::string& dialect,
                      const std::string& error, const std::string& schema = "");

// One migration a dry run would apply or roll back.
struct PlannedStep {
  const Migration* migration = nullptr;
  bool up = true;
  // The SQL of each section's block it would execute, marker line included.
  std::vector<std::string> blocks;
};

// What a run would do to one database.
struct DryRunReport {
  std::string database;
  std::string dialect;
  bool exists = true;
  bool up = true;  // apply; else roll back
  // A roll back of one migration followed by its apply (-redo); `up` is
  // then not used.
  bool redo = false;
  std::vector<PlannedStep> steps;
  std::string schema{};  // the tenant schema of the run, or empty
};

// For each step "Would apply: FILE" or "Would roll back: FILE" and the SQL
// of its blocks, then a closing line that counts the steps (for a redo, the
// migration rolled back and applied again) and says that nothing was
// changed.
std::string DryRunText(const DryRunReport& report);

// The JSON object of `report` and a line feed: database, dialect, exists,
// dry_run (true), direction (up|down|redo) and steps (version, file,
// direction, sql: the blocks).
std::string DryRunJson(const DryRunReport& report);

// A change of one migration's record (-mark-applied, -mark-pending,
// -accept) or a -redo, done or, with dryRun, planned.
struct ActionReport {
  std::string database;
  std::string dialect;
  std::string action;  // "mark-applied", "mark-pending", "accept" or "redo"
  const Migration* migration = nullptr;
  std::string reason;  // empty for a redo
  bool dryRun = false;
};

// A dry run's text: "Would mark applied: FILE", "Would mark pending: FILE"
// or "Would accept: FILE", then the reason and a line that says that
// nothing was changed.
std::string MarkDryRunText(const ActionReport& report);

// The JSON object of `report` and a line feed: database, dialect, dry_run,
// action, version, file and, for a mark, reason.
std::string ActionJson(const ActionReport& report);

}  // namespace tarnix::cli
