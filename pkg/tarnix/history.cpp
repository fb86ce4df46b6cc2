/*
 * Translates history rows between HistoryRow and the values the database stores, and tells whether
 * a table has the columns of the history. HistoryParams writes a row and HistoryRowsOf reads it
 * back by column position, so both must change together with kHistoryColumns. Direction words come
 * from HistoryDirectionName for both ways.
 */
#include "pkg/tarnix/history.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "pkg/base/text.h"
#include "pkg/tarnix/errors.h"

namespace tarnix {
namespace {

// The directions that can be read back from their stored word. A new enumerator must be added here
// as well, or its own rows come back as kUnknown.
constexpr HistoryDirection kDirections[] = {
    HistoryDirection::kUp,          HistoryDirection::kDown,        HistoryDirection::kBaseline,
    HistoryDirection::kMarkApplied, HistoryDirection::kMarkPending, HistoryDirection::kAccept};

std::optional<HistoryDirection> directionNamed(std::string_view name) {
  for (HistoryDirection d : kDirections) {
    if (HistoryDirectionName(d) == name) return d;
  }
  return std::nullopt;
}

}  // namespace

std::string_view HistoryDirectionName(HistoryDirection direction) {
  switch (direction) {
    case HistoryDirection::kUp:
      return "up";
    case HistoryDirection::kDown:
      return "down";
    case HistoryDirection::kBaseline:
      return "baseline";
    case HistoryDirection::kMarkApplied:
      return "mark-applied";
    case HistoryDirection::kMarkPending:
      return "mark-pending";
    case HistoryDirection::kAccept:
      return "accept";
    case HistoryDirection::kUnknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new enumerator lacks a case.
  return "unknown";
}

bool RecordsAppliedText(HistoryDirection direction) {
  // Lists the exceptions, so a new direction counts as recording the applied text unless it is
  // added here.
  return direction != HistoryDirection::kDown && direction != HistoryDirection::kMarkPending &&
         direction != HistoryDirection::kUnknown;
}

std::string_view HistoryRowDirection(const HistoryRow& row) {
  // This view points into the row and is valid only while the row lives unchanged; the other names
  // are literals.
  if (row.direction == HistoryDirection::kUnknown) return row.unknownDirection;
  return HistoryDirectionName(row.direction);
}

std::string HistoryTableName(std::string_view table) { return std::string(table) + "_history"; }

std::vector<std::string> MissingHistoryColumns(const std::vector<std::string>& columns) {
  std::vector<std::string> have;
  // Only the table's names are lowered, so kHistoryRequiredColumns must stay in lower case.
  for (const std::string& c : columns) have.push_back(base::AsciiLower(c));
  std::vector<std::string> missing;
  for (std::string_view want : kHistoryRequiredColumns) {
    if (std::find(have.begin(), have.end(), want) == have.end()) missing.emplace_back(want);
  }
  return missing;
}

base::Error ForeignHistoryTable(std::string_view table, const std::vector<std::string>& missing) {
  std::string list;
  // The separator is chosen before the append, so "id" and "version" give "id, version".
  for (const std::string& c : missing) list += (list.empty() ? "" : ", ") + c;
  return base::Mark(
      base::Errorf("the table %s is not this tool's history (it has no column %s): the tool "
                   "leaves it alone; rename it, or set TARNIX_HISTORY=off to run without a history",
                   table, list),
      ErrForeignHistoryTable);
}

dbutil::Params HistoryParams(const HistoryRow& row) {
  char duration[64];
  // Three decimals keep whole microseconds: 1,234,567 ns is stored as "1.235".
  std::snprintf(duration, sizeof duration, "%.3f",
                std::chrono::duration<double, std::milli>(row.duration).count());
  dbutil::Params params;
  params.emplace_back(row.version);
  params.emplace_back(std::string(HistoryRowDirection(row)));
  // An unknown checksum is stored as NULL, which HistoryRowsOf turns back into an empty string.
  if (row.checksum.empty()) {
    params.emplace_back(nullptr);
  } else {
    params.emplace_back(row.checksum);
  }
  params.emplace_back(row.appliedAt);
  params.emplace_back(row.toolVersion);
  params.emplace_back(std::string(duration));
  if (row.reason.empty()) {
    params.emplace_back(nullptr);
  } else {
    params.emplace_back(row.reason);
  }
  return params;
}

base::Result<std::vector<HistoryRow>> HistoryRowsOf(const dbutil::Rows& rows) {
  constexpr size_t kChecksum = 2, kReason = 6, kColumns = 8;
  std::vector<HistoryRow> out;
  for (dbutil::RowView r : rows) {
    base::Result<std::string> text[kColumns];
    for (size_t i = 0; i < kColumns; ++i) {
      // Slots 2 and 6 of text stay unread, so they must not be dereferenced below.
      if (i == kChecksum || i == kReason) continue;  // these may be NULL
      text[i] = r.Text(i);
      if (!text[i]) return text[i].error();
    }
    TARNIX_ASSIGN_OR_RETURN(dbutil::Value checksum, r.Nullable(kChecksum));
    TARNIX_ASSIGN_OR_RETURN(dbutil::Value reason, r.Nullable(kReason));
    HistoryRow row;
    row.version = *text[0];
    // A newer build may record directions this one does not know; the row
    // keeps its word, and the readers take it for neither an apply nor a
    // roll back.
    row.direction = directionNamed(*text[1]).value_or(HistoryDirection::kUnknown);
    if (row.direction == HistoryDirection::kUnknown) row.unknownDirection = *text[1];
    row.checksum = checksum.value_or("");
    row.appliedAt = *text[3];
    row.toolVersion = *text[4];
    const double ms = std::strtod(text[5]->c_str(), nullptr);
    // Converting NaN or infinity to an integer is undefined, so such a duration stays zero.
    if (std::isfinite(ms))
      row.duration = std::chrono::nanoseconds(static_cast<long long>(ms * 1e6));
    row.reason = reason.value_or("");
    row.user = *text[7];
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tarnix
