/*
 * Decides from the migration list, the history rows and the recorded versions what state each
 * migration is in and what a run does. PlanOf is the centre of the planning side: it checks the
 * target first, lets PlanApply or PlanRollback select migrations, and tags each one with a
 * direction. ReviewMigrations takes its own path, reading the checksums of MigrationChecksums by
 * list index. Selection goes by position in the list, while the order checks compare versions as
 * texts, so both agree only when the list ascends by version text.
 */
#include "pkg/tarnix/plan.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "pkg/base/sha256.h"
#include "pkg/tarnix/errors.h"

namespace tarnix {

std::string_view ChecksumStateName(ChecksumState state) {
  switch (state) {
    case ChecksumState::kOk:
      return "ok";
    case ChecksumState::kChanged:
      return "changed";
    case ChecksumState::kUnknown:
      return "unknown";
  }
  // The switch has no default, so a compiler can warn when an enumerator is added; this return
  // covers a value outside the enumerators.
  return "unknown";
}

// Migrations in state kUnknown are left out: without a known applied text there is no change to
// report.
std::vector<const Migration*> Review::Changed() const {
  std::vector<const Migration*> out;
  for (const AppliedMigration& a : applied) {
    if (a.checksum == ChecksumState::kChanged) out.push_back(a.migration);
  }
  return out;
}

std::vector<const Migration*> Review::OutOfOrder() const {
  std::vector<const Migration*> out;
  for (const PendingMigration& p : pending) {
    if (p.outOfOrder) out.push_back(p.migration);
  }
  return out;
}

namespace {

// The highest of the applied versions of `migrations` and of `unknown`.
std::string latestApplied(const std::vector<Migration>& migrations,
                          const std::vector<std::string>& unknown) {
  // The empty string sorts below every other text, so it survives only when no non-empty version
  // is recorded. Versions compare byte by byte: "10" is lower than "9", but "010" is higher than
  // "009".
  std::string latest;
  for (const Migration& m : migrations) {
    if (m.Applied) latest = std::max(latest, m.Version);
  }
  for (const std::string& v : unknown) latest = std::max(latest, v);
  return latest;
}

}  // namespace

Review ReviewMigrations(const std::vector<Migration>& migrations,
                        const std::vector<std::string>& checksums,
                        const std::vector<HistoryRow>& history,
                        const std::vector<std::string>& unknownVersions) {
  // Per version, the row that gives the applied text and the row that last
  // applied it: a migration edited, rolled back and applied again is
  // compared with the text it was last applied with, and one rolled back
  // and applied again with the history off has no known text. A row of a
  // direction this build does not know (a newer build's) is neither an apply
  // nor a roll back: it keeps the time the version was last applied, but
  // what it did to the applied text is not known, so no drift is claimed
  // from the rows before it.
  std::map<std::string_view, const HistoryRow*> text, applied;
  // Replays the rows in the order written, later ones overriding earlier ones. An up with checksum
  // A, a down and an up with checksum B leave B in both maps; without the last up, both maps lose
  // the version.
  for (const HistoryRow& row : history) {
    if (row.direction == HistoryDirection::kUnknown) {
      text.erase(row.version);
      continue;
    }
    if (!RecordsAppliedText(row.direction)) {
      text.erase(row.version);
      applied.erase(row.version);
      continue;
    }
    text[row.version] = &row;
    // An accept row replaces the text to compare with but not the time: after an up and then an
    // accept, `text` points at the accept row and `applied` still at the up row.
    if (row.direction != HistoryDirection::kAccept) applied[row.version] = &row;
  }

  Review review;
  review.latestApplied = latestApplied(migrations, unknownVersions);
  for (size_t i = 0; i < migrations.size(); ++i) {
    const Migration& m = migrations[i];
    if (!m.Applied) {
      review.pending.push_back(
          {&m, !review.latestApplied.empty() && m.Version < review.latestApplied});
      continue;
    }
    AppliedMigration a{&m, ChecksumState::kUnknown, ""};
    if (auto row = applied.find(m.Version); row != applied.end()) {
      a.appliedAt = row->second->appliedAt;
    }
    if (auto row = text.find(m.Version); row != text.end()) {
      // A checksum list shorter than the migration list counts as unreadable files. The
      // conditional makes a temporary string, which the const reference keeps alive to the end of
      // the block.
      const std::string& now = i < checksums.size() ? checksums[i] : std::string();
      // Both sides must be present. An empty checksum on either one leaves kUnknown, so an
      // unreadable file is not reported as changed.
      if (!row->second->checksum.empty() && !now.empty()) {
        a.checksum = row->second->checksum == now ? ChecksumState::kOk : ChecksumState::kChanged;
      }
    }
    review.applied.push_back(std::move(a));
  }
  return review;
}

// A failed read or hash still pushes an entry, because ReviewMigrations pairs checksums with
// migrations by index; skipping one would shift all that follow.
std::vector<std::string> MigrationChecksums(const std::vector<Migration>& migrations) {
  std::vector<std::string> out;
  out.reserve(migrations.size());
  for (const Migration& m : migrations) {
    base::Result<std::string> text = m.readFile();
    base::Result<std::string> sum = text ? base::Sha256Hex(*text) : base::Result<std::string>("");
    out.push_back(sum ? *sum : std::string());
  }
  return out;
}

base::Status CheckTarget(const std::vector<Migration>& migrations, std::string_view version,
                         bool down) {
  if (down && version == "0") return {};
  for (const Migration& m : migrations) {
    if (m.Version == version) return {};
  }
  return base::Errorf("%w: %s", ErrUnknownTarget, version);
}

base::Status CheckStrictOrder(const std::vector<Migration>& migrations,
                              const std::vector<std::string>& unknownVersions,
                              const std::vector<const Migration*>& plan) {
  const std::string highestAppliedMigrationVersion = latestApplied(migrations, unknownVersions);
  // Only the front is compared, which covers the rest of the plan when it ascends by version. With
  // 001 and 003 applied, a plan of 002 and 004 fails on 002, while a plan of 004 alone passes. An
  // equal version fails too.
  const Migration* firstPending = plan.empty() ? nullptr : plan.front();
  if (firstPending && firstPending->Version <= highestAppliedMigrationVersion) {
    return base::Errorf(
        "migration `%s` is out of order with already applied migrations, the version number "
        "has to be higher than the applied migration `%s` in --strict mode",
        firstPending->Version, highestAppliedMigrationVersion);
  }
  return {};
}

namespace {

// One past the last list entry with `version`; 0 for "0" or a version the
// list lacks.
size_t endOfTarget(const std::vector<Migration>& migrations, std::string_view version) {
  // The loop runs on after a match so that files sharing a version stay together: for versions 1,
  // 2, 2, 3 the target 2 gives 3.
  size_t end = 0;
  for (size_t i = 0; i < migrations.size(); ++i) {
    if (migrations[i].Version == version) end = i + 1;
  }
  return end;
}

}  // namespace

std::vector<const Migration*> PlanApply(const std::vector<Migration>& migrations,
                                        const std::optional<std::string>& target) {
  // A target missing from the list gives an end of 0 and so an empty plan, not an error, which is
  // why CheckTarget has to come first.
  const size_t end = target ? endOfTarget(migrations, *target) : migrations.size();
  std::vector<const Migration*> plan;
  for (size_t i = 0; i < end; ++i) {
    if (!migrations[i].Applied) plan.push_back(&migrations[i]);
  }
  return plan;
}

base::Result<std::vector<const Migration*>> PlanRollback(const std::vector<Migration>& migrations,
                                                         const RollbackScope& scope) {
  const size_t keep = scope.kind == RollbackScope::kTo ? endOfTarget(migrations, scope.target) : 0;
  std::vector<const Migration*> plan;
  // `i` is one past the entry looked at, so the unsigned counter stops at `keep` without wrapping
  // below zero. With 001, 002 and 004 applied, 003 pending and target 001, `keep` is 1 and the
  // plan is 004, 002.
  for (size_t i = migrations.size(); i > keep; --i) {
    const Migration& m = migrations[i - 1];
    if (!m.Applied) continue;
    plan.push_back(&m);
    if (scope.kind == RollbackScope::kLatest) break;
  }
  if (scope.kind == RollbackScope::kLatest && plan.empty()) return ErrNoRollback;
  if (scope.kind == RollbackScope::kTo && scope.target != "0") {
    // CheckTarget proves only that a file has the version, not that it is applied. With just 001
    // applied, a rollback to 002 finds nothing to undo and would otherwise pass as an empty plan.
    const bool applied = std::any_of(migrations.begin(), migrations.end(), [&](const Migration& m) {
      return m.Applied && m.Version == scope.target;
    });
    if (!applied) return base::Errorf("%w: %s", ErrTargetNotApplied, scope.target);
  }
  return plan;
}

base::Result<Plan> PlanOf(const Discovery& found, const PlanRequest& request) {
  const std::vector<Migration>& migrations = found.Migrations;
  const std::optional<std::string>& target = request.target;
  if (target) {
    TARNIX_RETURN_IF_ERROR(
        CheckTarget(migrations, *target, /*down=*/request.action == PlanRequest::kRollback));
  }
  Plan plan;
  switch (request.action) {
    case PlanRequest::kApply: {
      const std::vector<const Migration*> pending = PlanApply(migrations, target);
      if (request.strict) {
        TARNIX_RETURN_IF_ERROR(CheckStrictOrder(migrations, found.UnknownVersions, pending));
      }
      for (const Migration* m : pending) plan.steps.push_back({m, true});
      return plan;
    }
    case PlanRequest::kRollback: {
      TARNIX_ASSIGN_OR_RETURN(
          auto undone,
          PlanRollback(migrations, RollbackScope{request.rollback, target.value_or("")}));
      for (const Migration* m : undone) plan.steps.push_back({m, false});
      return plan;
    }
    case PlanRequest::kRedo: {
      TARNIX_ASSIGN_OR_RETURN(auto latest, PlanRollback(migrations, RollbackScope{}));
      // front() needs a non-empty list; the default scope is kLatest, for which PlanRollback
      // returns an error instead of an empty plan.
      plan.steps = {{latest.front(), false}, {latest.front(), true}};
      return plan;
    }
    case PlanRequest::kBaseline: {
      if (!target) return base::NewError("internal error: a baseline needs its version");
      // Versions without a file count as well. Once the total is known to be zero, no migration is
      // applied, so PlanApply below skips none up to the target.
      size_t recorded = found.UnknownVersions.size();
      for (const Migration& m : migrations) recorded += m.Applied ? 1 : 0;
      if (recorded > 0) {
        return base::Errorf(
            "the database records %d applied %s already: a baseline brings a database with no "
            "record under the tool",
            static_cast<int>(recorded), recorded == 1 ? "version" : "versions");
      }
      for (const Migration* m : PlanApply(migrations, target)) plan.steps.push_back({m, true});
      return plan;
    }
  }
  return base::NewError("internal error: not an action a run plans");
}

base::Result<const Migration*> PlanMark(const std::vector<Migration>& migrations,
                                        std::string_view version, HistoryDirection direction) {
  const Migration* m = nullptr;
  for (const Migration& candidate : migrations) {
    if (candidate.Version == version) m = &candidate;
  }
  if (m == nullptr) return base::Errorf("%w: %s", ErrUnknownTarget, version);
  if (direction == HistoryDirection::kMarkApplied && m->Applied) {
    return base::Errorf("%s is recorded as applied already; nothing was changed", m->FileName);
  }
  if (direction != HistoryDirection::kMarkApplied && !m->Applied) {
    return base::Errorf("%s is not recorded as applied; nothing was changed", m->FileName);
  }
  return m;
}

std::string FormatUtcTime(std::chrono::system_clock::time_point t) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // microsecond before the epoch gives 0 seconds and -1, corrected to -1 seconds and 999999,
  // printed as 1969-12-31T23:59:59.999999Z.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[64];
  // Zero-padded fields of fixed width make the texts sort in time order for years 0000 to 9999.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  return buf;
}

}  // namespace tarnix
