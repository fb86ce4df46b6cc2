/*
 * Turns finished reports into strings and prints nothing itself: the caller writes the result to
 * its own stream. The text functions pass file names through EscapeControlBytes, while the JSON
 * ones hand raw values to JsonWriter, which does its own escaping. Keys come out in the order they
 * are written, so moving a Key call changes the output. No state outlives a call, but the
 * Migration pointers in a report are followed without a check and must be set.
 */
#include "cmd/migrate/report.h"

#include <algorithm>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"

namespace tarnix::cli {
namespace {

// Writes into an object the caller has already opened. A schema, when there is one, lands between
// dialect and exists.
void header(base::JsonWriter& w, const std::string& database, const std::string& dialect,
            const std::string& schema, bool exists) {
  w.Key("database").String(database);
  w.Key("dialect").String(dialect);
  if (!schema.empty()) w.Key("schema").String(schema);
  w.Key("exists").Bool(exists);
}

// An empty list still writes its key, with [], so a reader need not tell a missing key from an
// empty list.
void stringList(base::JsonWriter& w, const char* key, const std::vector<std::string>& items) {
  w.Key(key).BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
}

// The note brings its own leading space, so callers append it straight after a word.
const char* missingNote(bool exists) { return exists ? "" : " (the database does not exist yet)"; }

// Only 1 takes the singular: 0 gives "0 migrations", 1 gives "1 migration".
std::string plural(size_t n, const char* one, const char* many) {
  return base::Sprintf("%d %s", static_cast<int>(n), n == 1 ? one : many);
}

}  // namespace

std::string StatusText(const StatusReport& report) {
  // The review keeps the applied and the pending migrations apart; the text
  // lists them together, in the order of the files.
  std::vector<std::pair<const Migration*, std::string>> lines;
  // Only kChanged is marked. A migration whose checksum state is unknown reads here like an
  // unchanged one; StatusJson tells them apart.
  for (const AppliedMigration& a : report.review.applied) {
    lines.emplace_back(
        a.migration,
        "applied  " + base::EscapeControlBytes(a.migration->FilePath) +
            (a.checksum == ChecksumState::kChanged ? "  (changed since it was applied)" : ""));
  }
  for (const PendingMigration& p : report.review.pending) {
    lines.emplace_back(p.migration, "pending  " + base::EscapeControlBytes(p.migration->FilePath) +
                                        (p.outOfOrder ? "  (out of order)" : ""));
  }
  // Names compare as text, not as numbers: 10_x.sql comes before 2_b.sql. Equal names keep the
  // applied line first, as it was added first and the sort is stable.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    return a.first->FileName < b.first->FileName;
  });
  std::string out;
  for (const auto& line : lines) out += line.second + "\n";
  out += base::Sprintf("%d applied, %d pending%s\n", static_cast<int>(report.review.applied.size()),
                       static_cast<int>(report.review.pending.size()), missingNote(report.exists));
  return out;
}

std::string StatusJson(const StatusReport& report) {
  base::JsonWriter w;
  w.BeginObject();
  header(w, report.database, report.dialect, report.schema, report.exists);
  w.Key("applied").BeginArray();
  for (const AppliedMigration& a : report.review.applied) {
    w.BeginObject();
    w.Key("version").String(a.migration->Version);
    w.Key("file").String(a.migration->FilePath);
    w.Key("applied_at");
    // An applied migration can lack a recorded time, for example when the history has no row for
    // it; null says so, where an empty string could pass for a value.
    if (a.appliedAt.empty()) {
      w.Null();
    } else {
      w.String(a.appliedAt);
    }
    w.Key("checksum").String(ChecksumStateName(a.checksum));
    w.EndObject();
  }
  w.EndArray();
  w.Key("pending").BeginArray();
  for (const PendingMigration& p : report.review.pending) {
    w.BeginObject();
    w.Key("version").String(p.migration->Version);
    w.Key("file").String(p.migration->FilePath);
    w.Key("out_of_order").Bool(p.outOfOrder);
    w.EndObject();
  }
  w.EndArray();
  stringList(w, "unknown", report.unknown);
  stringList(w, "not_built_in", report.notBuiltIn);
  w.EndObject();
  return w.Text() + "\n";
}

// Does not use header(), as a run that failed early may not know whether the database exists. Line
// feeds inside the error are escaped by the writer, so the object still fits on one line.
std::string ErrorJson(const std::string& database, const std::string& dialect,
                      const std::string& error, const std::string& schema) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("database").String(database);
  if (!dialect.empty()) w.Key("dialect").String(dialect);
  if (!schema.empty()) w.Key("schema").String(schema);
  w.Key("error").String(error);
  w.EndObject();
  return w.Text() + "\n";
}

std::string DryRunText(const DryRunReport& report) {
  std::string out;
  for (const PlannedStep& step : report.steps) {
    out += (step.up ? "Would apply: " : "Would roll back: ") + base::EscapeControlBytes(step.migration->FileName) + "\n";
    // The SQL is printed as it is, without escaping, so that its own line breaks survive.
    for (const std::string& block : step.blocks) {
      out += block;
      // Keeps the next block's marker off the end of this one: "SELECT 1;" gets a line feed before
      // "-- migrate:up" follows. The empty check must come first, as back() on an empty string is
      // undefined.
      if (!block.empty() && block.back() != '\n') out += '\n';
    }
    out += '\n';
  }
  // A redo lists one migration twice, rolled back and then applied, so the count below would say
  // "2 migrations". It names the migration of the first step instead and returns early.
  if (report.redo) {
    out += base::Sprintf("Dry run: %s would be rolled back and applied again; nothing was "
                         "changed.\n",
                         report.steps.empty() ? std::string("nothing")
                                              : base::EscapeControlBytes(
                                                    report.steps.front().migration->FileName));
    return out;
  }
  // With no steps, as for a roll back when nothing is applied, this reads "0 migrations would be
  // rolled back".
  const std::string count = plural(report.steps.size(), "migration", "migrations");
  out += base::Sprintf("Dry run: %s would be %s%s; nothing was changed.\n", count,
                       report.up ? "applied" : "rolled back", missingNote(report.exists));
  return out;
}

std::string DryRunJson(const DryRunReport& report) {
  base::JsonWriter w;
  w.BeginObject();
  header(w, report.database, report.dialect, report.schema, report.exists);
  w.Key("dry_run").Bool(true);
  // redo is tested first because `up` means nothing then; dryRunMode leaves it false, which would
  // read as "down". The steps below still carry their own directions.
  w.Key("direction").String(report.redo ? "redo" : report.up ? "up" : "down");
  w.Key("steps").BeginArray();
  for (const PlannedStep& step : report.steps) {
    w.BeginObject();
    w.Key("version").String(step.migration->Version);
    w.Key("file").String(step.migration->FilePath);
    w.Key("direction").String(step.up ? "up" : "down");
    // Blocks go in unchanged; unlike the text, no line feed is added to one that lacks it.
    stringList(w, "sql", step.blocks);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Text() + "\n";
}

std::string MarkDryRunText(const ActionReport& report) {
  // Whatever is not one of the two marks reads as an accept, so a redo must not come here; its dry
  // run goes through DryRunText.
  const std::string what = report.action == "mark-applied"   ? "Would mark applied: "
                           : report.action == "mark-pending" ? "Would mark pending: "
                                                             : "Would accept: ";
  return what + base::EscapeControlBytes(report.migration->FileName) +
         "\nReason: " + base::EscapeControlBytes(report.reason) +
         "\nDry run: no SQL of the migration would run; nothing was changed.\n";
}

std::string ActionJson(const ActionReport& report) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("database").String(report.database);
  w.Key("dialect").String(report.dialect);
  w.Key("dry_run").Bool(report.dryRun);
  w.Key("action").String(report.action);
  w.Key("version").String(report.migration->Version);
  w.Key("file").String(report.migration->FilePath);
  // A redo has no reason, so the key is left out; for the other actions it is written even when
  // the reason is empty.
  if (report.action != "redo") w.Key("reason").String(report.reason);
  w.EndObject();
  return w.Text() + "\n";
}

}  // namespace tarnix::cli
