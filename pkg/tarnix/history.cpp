/*
 * Converts history rows to bound statement parameters and query results back to history rows,
 * whatever the dialect. Both directions rely on the column order of kHistoryColumns, so a change
 * to that order has to reach HistoryParams and the indexes in HistoryRowsOf together.
 */
#include "pkg/tarnix/history.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarnix {

std::string HistoryTableName(std::string_view table) { return std::string(table) + "_history"; }

dbutil::Params HistoryParams(const HistoryRow& row) {
  char duration[64];
  // Three decimals keep microseconds: 1234567 ns is written as "1.235".
  std::snprintf(duration, sizeof duration, "%.3f",
                std::chrono::duration<double, std::milli>(row.duration).count());
  dbutil::Params params;
  params.emplace_back(row.version);
  params.emplace_back(std::string(row.up ? "up" : "down"));
  if (row.checksum.empty()) {
    params.emplace_back(nullptr);
  } else {
    params.emplace_back(row.checksum);
  }
  params.emplace_back(row.appliedAt);
  params.emplace_back(row.toolVersion);
  params.emplace_back(std::string(duration));
  return params;
}

base::Result<std::vector<HistoryRow>> HistoryRowsOf(const dbutil::Rows& rows) {
  std::vector<HistoryRow> out;
  for (dbutil::RowView r : rows) {
    base::Result<std::string> text[7];
    for (size_t i = 0; i < 7; ++i) {
      if (i == 2) continue;  // the checksum may be NULL
      text[i] = r.Text(i);
      if (!text[i]) return text[i].error();
    }
    base::Result<dbutil::Value> checksum = r.Nullable(2);
    if (!checksum) return checksum.error();
    HistoryRow row;
    row.version = *text[0];
    if (*text[1] != "up" && *text[1] != "down") {
      return base::Errorf("history row of %s: direction \"%s\" is neither up nor down", row.version,
                          *text[1]);
    }
    row.up = *text[1] == "up";
    // NULL becomes the empty string, which HistoryParams writes as NULL again, so an unknown
    // checksum survives the round trip.
    row.checksum = checksum->value_or("");
    row.appliedAt = *text[3];
    row.toolVersion = *text[4];
    // Text that does not start with a number gives 0 here, and an infinity or NaN leaves the
    // default of zero; neither fails the read.
    const double ms = std::strtod(text[5]->c_str(), nullptr);
    if (std::isfinite(ms))
      row.duration = std::chrono::nanoseconds(static_cast<long long>(ms * 1e6));
    row.user = *text[6];
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tarnix
