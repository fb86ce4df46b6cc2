// History, drift and targets: what a run decides from the migration files it
// embeds, the versions the bookkeeping table records and the rows of the
// history table.
//
// Everything here is a pure function of its arguments, so that the engine,
// which acts on the decisions, and the front end, which prints them (as text
// or JSON, and for a dry run), decide alike. The functions keep pointers into
// the migration list they are given; the list must outlive their results.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/tarnix/db.h"
#include "pkg/tarnix/history.h"

namespace tarnix {

// How an applied migration's embedded text compares with the text that was
// applied: the same (kOk), different (kChanged), or not known because the
// history has no row with a checksum for it since it was last rolled back
// (applied by an older build, by another tool, or with the history turned
// off).
enum class ChecksumState { kOk, kChanged, kUnknown };
// "ok", "changed", "unknown".
std::string_view ChecksumStateName(ChecksumState state);

struct AppliedMigration {
  const Migration* migration = nullptr;
  ChecksumState checksum = ChecksumState::kUnknown;
  // Of the row that last applied it (up, baseline, mark-applied); empty
  // when the history has none since it was last rolled back.
  std::string appliedAt;
};

struct PendingMigration {
  const Migration* migration = nullptr;
  // Older than the latest applied migration (versions compared as texts,
  // as the strict-order check compares them): it would run out of order.
  bool outOfOrder = false;
};

// The state of every migration file, in list order.
struct Review {
  std::vector<AppliedMigration> applied;
  std::vector<PendingMigration> pending;
  // The highest version recorded as applied, of a migration file or not;
  // empty when none is.
  std::string latestApplied;

  // The applied migrations whose text changed since they were applied.
  std::vector<const Migration*> Changed() const;
  // The pending migrations that would run out of order.
  std::vector<const Migration*> OutOfOrder() const;
};

// Reviews `migrations` (FindMigrations' list, with applied flags) against
// `history` (the history table's rows in the order they were written).
// `checksums[i]` is the SHA-256 of migrations[i]'s text, empty when it could
// not be read; an applied migration compares with the checksum of its
// version's last row that records a text (RecordsAppliedText), unless a row
// that rolled it back (down, mark-pending) came after that one: then what
// was applied since is not known. `unknownVersions` are the recorded
// versions that no file has (Discovery::UnknownVersions): they count
// towards the latest applied version, so a pending migration older than
// one of them is out of order.
Review ReviewMigrations(const std::vector<Migration>& migrations,
                        const std::vector<std::string>& checksums,
                        const std::vector<HistoryRow>& history,
                        const std::vector<std::string>& unknownVersions);

// The checksum of each migration's file text, in list order; empty for a
// file that cannot be read (its run reports the read error itself).
std::vector<std::string> MigrationChecksums(const std::vector<Migration>& migrations);

// Fails with ErrUnknownTarget wrapped as "%w: %s" with `version` unless some
// migration of `migrations` has that version, or, with `down`, `version` is
// "0" (every migration rolled back).
base::Status CheckTarget(const std::vector<Migration>& migrations, std::string_view version,
                         bool down);

// The strict-order check of an apply: fails when the first migration of
// `plan` has a version that is not above every applied one of `migrations`
// and every one of `unknownVersions` (recorded, but no file has them;
// versions compare as texts); succeeds for an empty plan.
base::Status CheckStrictOrder(const std::vector<Migration>& migrations,
                              const std::vector<std::string>& unknownVersions,
                              const std::vector<const Migration*>& plan);

// The pending migrations an apply runs, in list order: all of them, or with
// `target` those that come no later in the list than the last file of that
// version. The target must pass CheckTarget.
std::vector<const Migration*> PlanApply(const std::vector<Migration>& migrations,
                                        const std::optional<std::string>& target);

// What a rollback undoes.
struct RollbackScope {
  enum Kind {
    kLatest,  // the latest applied migration
    kAll,     // every applied migration
    kTo,      // every applied migration after `target`, which stays applied
  } kind = kLatest;
  std::string target;  // kTo only; "0" rolls back everything
};

// The applied migrations a rollback undoes, latest first. ErrNoRollback for
// kLatest when nothing is applied; kAll gives an empty plan then. kTo with a
// target other than "0" that no applied migration has fails with
// ErrTargetNotApplied wrapped as "%w: %s" with the version: rolling back
// "to" it could not leave it applied.
base::Result<std::vector<const Migration*>> PlanRollback(const std::vector<Migration>& migrations,
                                                         const RollbackScope& scope);

// What a run is asked to do with the migrations.
struct PlanRequest {
  enum Action {
    kApply,     // the pending migrations, up to `target` when set
    kRollback,  // what `scope` names
    kRedo,      // the latest applied migration, rolled back and applied again
    kBaseline,  // record the migrations up to `target` (required) as applied
  } action = kApply;
  // kApply: the last version to apply; kRollback with kTo: the version that
  // stays applied ("0": none); kBaseline: the last version to record.
  std::optional<std::string> target;
  RollbackScope::Kind rollback = RollbackScope::kLatest;  // kRollback only
  // kApply: refuse a plan whose first migration is older than an applied
  // one (CheckStrictOrder).
  bool strict = false;
};

// What a run applies or rolls back, in order. It points into the migration
// list it was made from.
struct Plan {
  struct Step {
    const Migration* migration = nullptr;
    bool up = true;
  };
  std::vector<Step> steps;
};

// The plan of `request` for what discovery found (its migrations with their
// applied flags, and the recorded versions no file has). The one place that
// decides what a run does: a dry run prints it, and the engine makes it
// again under the migration lock, from the same listing and the versions
// recorded then, and runs it. A target that no migration has fails with
// ErrUnknownTarget (CheckTarget) before anything else is decided. kApply
// fails the strict-order check when `strict`; kRollback and kRedo fail as
// PlanRollback does (ErrNoRollback for the latest with nothing applied);
// kBaseline fails, naming how many, when the database records any version.
base::Result<Plan> PlanOf(const Discovery& found, const PlanRequest& request);

// The migration a mark of `direction` (kMarkApplied, kMarkPending or
// kAccept) changes the record of: the last file of `version`.
// ErrUnknownTarget wrapped as "%w: %s" when no file has it; an error that
// says so, and that nothing was changed, when it is applied already
// (kMarkApplied) or not applied (the others).
base::Result<const Migration*> PlanMark(const std::vector<Migration>& migrations,
                                        std::string_view version, HistoryDirection direction);

// `t` in UTC as "YYYY-MM-DDTHH:MM:SS.ffffffZ" (microseconds), the form the
// history table stores and status prints.
std::string FormatUtcTime(std::chrono::system_clock::time_point t);

}  // namespace tarnix
