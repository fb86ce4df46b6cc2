// A row of the history table, which records every section a run applied
// or rolled back, beside the bookkeeping table of the applied versions.
//
// A plain value shared by the drivers, which read and write the table, and
// the engine, which fills the rows and compares them with the migrations it
// embeds (pkg/tarnix/plan.h).
#pragma once

#include <chrono>
#include <string>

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

}  // namespace tarnix
