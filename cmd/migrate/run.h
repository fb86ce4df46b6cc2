// One migration run: bring one database to the state of the migration set
// built into the program, roll migrations back, or report their state.
//
// A run reads top to bottom: its Options are read once (options.h), the
// engine DB is built from them once (its Config), the database line is
// printed, the source tree's folder is compared with the built-in set, the
// run waits for the database when asked to, discovers once (the migration
// files, what the database records, the history), reviews what it found,
// plans (PlanOf, which checks -to), and hands all of it to the function of
// its mode: -status reports the review, a dry run prints the plan, -await
// polls (before any listing), and the other modes (apply, the rollbacks,
// -redo, -baseline and the marks) execute through the engine, which keeps
// the discovery's listing of the files and plans again with the same
// function under the migration lock, from the versions recorded then
// (another run may have moved on since).
// Progress goes to `out`; the log lines are the default-URL notice, the
// warning of a failed automatic schema file, the warnings about what the
// review found, and the start and end of waiting for the database.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "cmd/migrate/env_file.h"
#include "cmd/migrate/flags.h"
#include "cmd/migrate/log_line.h"
#include "cmd/migrate/options.h"
#include "cmd/migrate/report.h"
#include "pkg/base/error.h"

namespace tarnix::cli {

// The run mode the two rollback flags and -status ask for: -status wins,
// then -da over -down.
Mode modeOf(bool statusFlag, bool downFlag, bool downAllFlag);

// The request the parsed flags make of every run (toolVersion left empty).
RunRequest RunRequestOf(const Flags& flags);

// True iff a migration built into the program, of any dialect, has
// `version`.
bool IsBuiltInVersion(std::string_view version);

// What a successful run did, for the summary after several env files.
struct Outcome {
  Mode mode = Mode::kApply;
  int changed = 0;  // migrations applied (kApply) or rolled back (kDown, kDownAll)
  int pending = 0;  // kStatus: migrations not applied
  // kStatus: applied migrations whose text changed since they were applied.
  int changedSinceApplied = 0;
  bool dryRun = false;  // then `changed` counts what would be applied or rolled back
  // A mark or a redo: the version whose record changed or that was redone.
  std::string version{};
  // The deferred schema files (RunRequest::deferDumps) the run would have
  // written.
  SchemaFiles dumpsDue{};
  // kVerify: the migrations proven, and the file of the first that was not
  // (empty when every one was).
  int proven = 0;
  std::string notProven{};
};

// The outcome in the summary's words: "applied N", "up to date" (nothing
// applied, or with kStatus and kAwait nothing pending), "rolled back N",
// "N pending", "marked applied V", "marked pending V", "accepted V",
// "redone V".
std::string describe(const Outcome& outcome);

// One database's run. Reads its Options (ReadOptions: the URL, then the
// settings), prints the database line, warns when the source tree's
// migration folder differs from the built-in set, and with
// TARNIX_WAIT_TIMEOUT above zero waits up to that long for the database to
// accept connections. Then, for kStatus, prints one line per migration with
// its state and a count line, touching nothing (a database that does not
// exist yet shows every migration pending). The other modes list (print)
// the migrations, then roll back all, roll back one, or create the database
// when missing and apply every pending migration, followed by the schema
// dump when `config.SchemaFile` is set. Engine errors are returned
// unchanged; a failed dump as "failed to dump schema: %w".
base::Result<Outcome> runDatabase(const EnvConfig& config, const RunRequest& request,
                                  std::ostream& out);
// The same, with progress on standard output.
base::Result<Outcome> runDatabase(const EnvConfig& config, const RunRequest& request);

// runDatabase for the mode of the two rollback flags, without the outcome.
base::Status runMigrate(const EnvConfig& config, bool downFlag, bool downAllFlag,
                        std::ostream& out);
// The same, with progress on standard output.
base::Status runMigrate(const EnvConfig& config, bool downFlag, bool downAllFlag);

}  // namespace tarnix::cli
