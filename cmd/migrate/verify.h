// -verify: proves, migration by migration, that each down section undoes
// what its up section made. On a scratch database of the run's dialect that
// it creates and drops, it applies the built-in migrations in order, and for
// each one records the catalogue, applies the up section, rolls back with
// the down section, compares the catalogue with the one before, applies the
// up section again and goes on. It stops at the first migration whose down
// does not restore the catalogue, whose down fails, or whose up fails the
// second time.
//
// The scratch database is the run's own: on PostgreSQL a database on the
// server of the run's URL, named after the run (or the database of
// TARNIX_VERIFY_URL), on SQLite a file in a temporary folder. One that
// exists already is never used, so nobody's data is dropped. It is dropped
// on every path out, after a failure too, and when SIGINT or SIGTERM comes
// the replay stops after the step in progress, drops it, and ends by that
// signal.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/migrate/options.h"
#include "pkg/base/error.h"
#include "pkg/tarnix/catalogue.h"
#include "pkg/tarnix/db.h"

namespace tarnix::cli {

// What the replay found for one migration.
struct VerifyStep {
  enum Result {
    kRestored,     // up, down, up: the down put the catalogue back
    kUpFailed,     // the first up failed: nothing about the down is known
    kDownFailed,   // the down section failed
    kNotRestored,  // the down ran, but the catalogue differs from before
    kUpAgainFailed,  // the up failed when applied after its own down
  };
  std::string version;
  std::string file;
  Result result = kRestored;
  std::vector<CatalogueDifference> differences;  // kNotRestored
  base::Error error;                             // the failures
};

// The steps of a replay, in order; the last one is the failure when it
// stopped early.
struct VerifyReport {
  std::string database;  // the run's, masked
  std::string dialect;
  std::string scratch;   // the scratch database, masked
  std::vector<VerifyStep> steps;
  // True iff every migration's down was proven.
  bool Proven() const;
};

// "restored", "up failed", "down failed", "not restored", "up failed again".
std::string_view VerifyResultName(VerifyStep::Result r);

// Replays the built-in migrations of `options` on a scratch database
// (above), with the engine's progress to nowhere and a line per migration
// to `out` unless `quiet`. `upTo`: stop after that version, without
// proving its down, and hand back the catalogue the migrations up to it
// produce in `produced` (a baseline compares a live database with it);
// empty: every migration, each down proven. A first up that fails ends the
// replay as a step of the report (kUpFailed), as the other findings do.
// Fails when the scratch database cannot be made or read, and with "could
// not drop the scratch database NAME: %w". `files`: the set's migration
// files as the run listed them already; null: the replay lists them.
base::Result<VerifyReport> ReplayMigrations(
    const Options& options, std::ostream& out, bool quiet, const std::string& upTo = "",
    Catalogue* produced = nullptr,
    std::shared_ptr<const std::vector<Migration>> files = nullptr);

// The report as text: one line per migration, then for a failure what
// differs or the error, then the verdict.
std::string VerifyText(const VerifyReport& report);
// The report as one JSON object on one line.
std::string VerifyJson(const VerifyReport& report);

}  // namespace tarnix::cli
