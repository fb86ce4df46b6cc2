// The migrate program: creates new migration files, or runs the embedded
// migrations against each database named by the env files, or reports
// their state.
//
// Exit status: 0 when everything succeeded, 1 when anything failed, 2 for a
// command-line error, with -status 3 when nothing failed but some
// migration is pending, and with -lint 5 when a finding counts against the
// files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/migrate/env_file.h"
#include "cmd/migrate/failed_block.h"
#include "cmd/migrate/flags.h"
#include "cmd/migrate/fleet.h"
#include "cmd/migrate/jobs.h"
#include "cmd/migrate/lint_mode.h"
#include "cmd/migrate/new_migration.h"
#include "cmd/migrate/process.h"
#include "cmd/migrate/report.h"
#include "cmd/migrate/run.h"
#include "cmd/migrate/version.h"
#include "pkg/base/error.h"
#include "pkg/base/fs.h"
#include "pkg/base/text.h"
#include "pkg/base/url.h"

namespace tarnix::cli {
namespace {

std::string programName(const char* argv0) {
  std::string name = argv0 != nullptr ? argv0 : "migrate";
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return name.empty() ? "migrate" : name;
}

std::string loadWarning(const std::string& envFile, const base::Error& err) {
  return base::Sprintf("Warning: could not load env file %s: %v", base::EscapeControlBytes(envFile), err);
}

// After the error line of a failed migration block: where in the file it
// failed and what of it stayed applied.
void printFailedBlock(const base::Error& err) {
  std::cerr << DescribeFailedBlock(err);
  std::cerr.flush();
}

// Reads one env file of the list; logs a warning per key holding white
// space, and the warning when it cannot be loaded.
base::Result<EnvConfig> loadOrWarn(const std::string& envFile) {
  std::vector<std::string> warnings;
  base::Result<EnvConfig> config = loadEnvFile(envFile, &warnings);
  for (const std::string& w : warnings) logLine(w);
  if (!config) logLine(loadWarning(envFile, config.error()));
  return config;
}

// What a run that prints JSON writes to standard output in the place of an
// env file that could not be loaded: its object, with the error; else
// nothing.
std::string loadFailureJson(const RunRequest& request, const std::string& envFile,
                            const base::Error& err) {
  if (!request.Json()) return "";
  return ErrorJson("", "", base::Sprintf("could not load env file %s: %v", envFile, err));
}

// The summary's reason for an env file that could not be loaded.
std::string loadFailure(const std::string& envFile, const base::Error& err) {
  return base::Sprintf("%s: FAILED: could not load env file: %s", base::EscapeControlBytes(envFile),
                       oneLine(err.Message()));
}

// The exit status of runs that all succeeded: with -status and -await 4 when
// an applied migration changed since it was applied, else 3 when one is
// pending, else 0.
int successStatus(const Outcome& outcome) {
  if (outcome.mode == Mode::kVerify) return outcome.notProven.empty() ? 0 : 6;
  if (outcome.mode != Mode::kStatus && outcome.mode != Mode::kAwait) return 0;
  if (outcome.changedSinceApplied > 0) return 4;
  return outcome.pending > 0 ? 3 : 0;
}

// What every run of this invocation is asked to do.
RunRequest requestOf(const Flags& flags) {
  RunRequest request = RunRequestOf(flags);
  request.toolVersion = std::string(ProgramVersion());
  if (const char* schema = std::getenv(kTenantSchemaVariable)) request.tenantSchema = schema;
  if (const char* v = std::getenv(kDumpOnlyVariable)) request.dumpOnly = ParseSchemaFiles(v);
  if (const char* v = std::getenv(kDeferDumpsVariable); v && !request.dumpOnly.any()) {
    request.deferDumps = ParseSchemaFiles(v);
  }
  return request;
}

// Writes the summary after a run over several env files, one log line per
// file in the order given; nothing for fewer than two.
void printSummary(const std::vector<std::string>& summary) {
  if (summary.size() < 2) return;
  for (const std::string& line : summary) logLine(line);
}

// The command that rebuilds this program, for the line after new files.
std::string rebuildCommand() {
  char exe[4096], cwd[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string exePath = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
  std::string here = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  std::string build(BuildDir());
  if (char* real = ::realpath(build.c_str(), nullptr)) {
    build = real;
    std::free(real);
  }
  return RebuildCommand(exePath, build, here);
}

// With env files every file is processed, whatever happened to the ones
// before it; the status tells whether all of them succeeded. Every file
// gets the same timestamp, so the files of one migration for the two
// dialects pair up by version; env files that name the same folder share
// one file.
int newMigrations(const std::vector<std::string>& envFileList, const std::string& name,
                  std::chrono::system_clock::time_point now, int* created) {
  int status = 0;
  std::map<std::string, std::string> folders;  // cleaned folder -> the env file that had it
  for (const std::string& envFile : envFileList) {
    base::Result<EnvConfig> config = loadOrWarn(envFile);
    if (!config) {
      status = 1;
      continue;
    }
    const std::string folder = config->MigrationsDir.empty() ? "." : config->MigrationsDir;
    const std::string key = base::CleanPath(folder);
    if (auto earlier = folders.find(key); earlier != folders.end()) {
      logLine(base::Sprintf("%s names the migrations folder of %s, %s: one new file serves both",
                            base::EscapeControlBytes(envFile), base::EscapeControlBytes(earlier->second), base::EscapeControlBytes(key)));
      continue;
    }
    if (auto s = createMigrationFile(folder, name, std::cout, now); !s) {
      logLine(base::Sprintf("Error creating migration for %s: %v", base::EscapeControlBytes(envFile), s.error()));
      status = 1;
      continue;
    }
    folders.emplace(key, envFile);
    ++*created;
  }
  return status;
}

// The schema files that the runs of one command share, so that each is
// written once, after the last run, from the last database that finished
// (as a run one after another would leave it), not once per database: the
// engine's ./db/schema.sql when there are several runs, and an env file's
// TARNIX_SCHEMA_FILE that more than one run names.
class SharedSchemaFiles {
 public:
  // `files`: each run's TARNIX_SCHEMA_FILE ("" for none).
  explicit SharedSchemaFiles(const std::vector<std::string>& files) : files_(files) {
    for (const std::string& f : files_) {
      if (!f.empty()) ++named_[base::CleanPath(f)];
    }
    engine_ = files_.size() > 1;
  }

  // The files that run i leaves to the end.
  SchemaFiles DeferredFor(size_t i) const {
    const std::string& f = files_[i];
    return {.engine = engine_, .envFile = !f.empty() && named_.at(base::CleanPath(f)) > 1};
  }

  // Records that run i, the `order`-th to end, would have written `due`.
  void Due(size_t i, size_t order, const SchemaFiles& due) {
    if (due.engine && order >= engineOrder_) {
      engineOrder_ = order;
      engineRun_ = i;
    }
    if (due.envFile) {
      auto& [at, run] = last_[base::CleanPath(files_[i])];
      if (order >= at) {
        at = order;
        run = i;
      }
    }
  }

  // The runs that write the shared files, with which files each writes, in
  // run order; logs one line per file naming the run, by `label`.
  std::map<size_t, SchemaFiles> Writers(const std::function<std::string(size_t)>& label) const {
    std::map<size_t, SchemaFiles> writers;
    if (engineRun_) {
      writers[*engineRun_].engine = true;
      logLine(base::Sprintf("Writing ./db/schema.sql once, from %s, the last run to finish",
                            base::EscapeControlBytes(label(*engineRun_))));
    }
    for (const auto& [file, last] : last_) {
      writers[last.second].envFile = true;
      logLine(base::Sprintf("Writing %s once for the %d runs that name it, from %s, the last of "
                            "them to finish",
                            base::EscapeControlBytes(file), named_.at(file),
                            base::EscapeControlBytes(label(last.second))));
    }
    return writers;
  }

 private:
  std::vector<std::string> files_;
  std::map<std::string, int> named_;  // cleaned file -> runs naming it
  bool engine_ = false;
  size_t engineOrder_ = 0;
  std::optional<size_t> engineRun_;
  std::map<std::string, std::pair<size_t, size_t>> last_;  // file -> (order, run)
};

int fatal(const base::Error& err);

// True iff the runs of this invocation go through the fleet machinery:
// several env files at once, a shard of them, a canary or a failure limit,
// or tenant schemas named in the environment or in one of the env files.
bool fleetRun(const std::vector<std::string>& envFileList, const Flags& flags) {
  // A run that a fleet started for one tenant schema is that run alone.
  if (const char* v = std::getenv(kTenantSchemaVariable); v != nullptr && *v != '\0') return false;
  if ((flags.jobs > 1 && envFileList.size() > 1) || !flags.shard.empty() || flags.canary > 0 ||
      flags.maxFailures > 0) {
    return true;
  }
  if (const char* v = std::getenv("TARNIX_SHARD"); v != nullptr && *v != '\0') return true;
  if (const char* v = std::getenv("TARNIX_TENANT_SCHEMAS"); v != nullptr && *v != '\0') {
    return true;
  }
  for (const std::string& envFile : envFileList) {
    base::Result<EnvConfig> config = readEnvFile(envFile);
    if (config && !config->TenantSchemas.empty()) return true;
  }
  return false;
}

// One run of a fleet, before sharding: the job and the key its shard is
// chosen by (the env file, or the tenant schema).
struct FleetRun {
  EnvFileJob job;
  std::string key;
  // When the run fails before it starts: the summary's line for it.
  std::string summary;
  // The env file's TARNIX_SCHEMA_FILE, or empty.
  std::string schemaFile = "";
};

// The runs of one env file (or, without `named`, of the environment alone),
// read and exported in order as a run one after another would: one run, or
// one per schema that TARNIX_TENANT_SCHEMAS lists on its database.
std::vector<FleetRun> fleetRunsOf(const std::string& envFile, bool named,
                                  const RunRequest& request) {
  EnvFileJob job{envFile, currentEnvironment(), "", "", "", "", {}, "", !named};
  EnvConfig config;
  if (named) {
    base::Result<EnvConfig> loaded = loadEnvFile(envFile);
    // Each run of a fleet reads its env file again, in a process of its
    // own: a pipe (-env <(command)) would be gone or empty by then, and a
    // named one would keep the run waiting for a writer.
    if (struct stat st; loaded && ::stat(envFile.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      loaded = base::NewError(
          "it is no regular file, and the runs of a fleet (-jobs, -shard, -canary, "
          "-max-failures, tenant schemas) each read their env file again: write it to a file");
    }
    if (!loaded) {
      job.warning = loadWarning(envFile, loaded.error());
      job.output = loadFailureJson(request, envFile, loaded.error());
      return {{std::move(job), envFile, loadFailure(envFile, loaded.error())}};
    }
    config = *loaded;
  }
  std::string url = config.DatabaseURL;
  if (const char* env = std::getenv("DATABASE_URL"); url.empty() && env != nullptr) url = env;
  url = std::string(TrimQuotes(url));
  job.database = base::MaskUrlText(url);
  const char* query = std::getenv("TARNIX_TENANT_SCHEMAS");
  if (query == nullptr || *query == '\0') {
    return {{std::move(job), envFile, "", config.SchemaFile}};
  }

  const std::string name = named ? envFile : "the environment";
  base::Result<std::vector<std::string>> schemas =
      url.empty() ? base::Result<std::vector<std::string>>(base::NewError(
                        "TARNIX_TENANT_SCHEMAS needs a PostgreSQL database: no DATABASE_URL"))
                  : ListTenantSchemas(url, query);
  if (!schemas) {
    const std::string shown = base::EscapeControlBytes(name);
    job.warning = base::Sprintf("Error migrating %s: %v", shown, schemas.error());
    job.output = request.Json() ? ErrorJson(job.database, "", schemas.error().Message()) : "";
    return {{std::move(job), envFile,
             base::Sprintf("%s: FAILED: %s", shown, oneLine(schemas.error().Message()))}};
  }
  if (schemas->empty()) {
    logLine(base::Sprintf("Warning: TARNIX_TENANT_SCHEMAS found no tenant schema in the database "
                          "of %s: nothing to run there",
                          base::EscapeControlBytes(name)));
  }
  std::vector<FleetRun> runs;
  for (const std::string& schema : *schemas) {
    EnvFileJob tenant = job;
    tenant.label = base::Sprintf("%s (schema %s)", name, schema);
    tenant.extraEnv = {std::string(kTenantSchemaVariable) + "=" + schema};
    tenant.schema = schema;
    base::Result<std::string> tenantURL = TenantURL(url, schema);
    if (!tenantURL) {
      // Never started: a child given an empty name would take itself for
      // the env file's run and list the tenants again, without end.
      const std::string shown = base::EscapeControlBytes(tenant.label);
      tenant.warning = base::Sprintf("Error migrating %s: %v", shown, tenantURL.error());
      tenant.output =
          request.Json() ? ErrorJson(job.database, "", tenantURL.error().Message(), schema) : "";
      std::string line =
          base::Sprintf("%s: FAILED: %s", shown, oneLine(tenantURL.error().Message()));
      runs.push_back({std::move(tenant), schema, std::move(line), config.SchemaFile});
      continue;
    }
    tenant.database = base::MaskUrlText(*tenantURL);
    runs.push_back({std::move(tenant), schema, "", config.SchemaFile});
  }
  return runs;
}

// The fleet: every env file is read and exported in order first, each run
// then starts in a child process with the environment it would have had in
// a run one after another (see jobs.h); with -shard only this shard's runs.
int runFleet(const std::vector<std::string>& envFileList, const Flags& flags,
             const std::string& argv0) {
  const RunRequest request = requestOf(flags);
  base::Result<std::optional<Shard>> shard = ShardSetting(flags.shard);
  if (!shard) return fatal(shard.error());
  std::vector<FleetRun> all;
  if (envFileList.empty()) all = fleetRunsOf("", /*named=*/false, request);
  for (const std::string& envFile : envFileList) {
    for (FleetRun& run : fleetRunsOf(envFile, /*named=*/true, request)) {
      all.push_back(std::move(run));
    }
  }
  std::vector<EnvFileJob> jobs;
  std::vector<std::string> summary, schemaFiles;
  for (FleetRun& run : all) {
    if (*shard && ShardOfKey(run.key, (*shard)->count) != (*shard)->index) continue;
    jobs.push_back(std::move(run.job));
    summary.push_back(std::move(run.summary));
    schemaFiles.push_back(std::move(run.schemaFile));
  }
  SharedSchemaFiles shared(schemaFiles);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (const SchemaFiles deferred = shared.DeferredFor(i); deferred.any()) {
      jobs[i].extraEnv.push_back(std::string(kDeferDumpsVariable) + "=" +
                                 SchemaFilesText(deferred));
    }
  }
  if (*shard) {
    logLine(base::Sprintf("Shard %d/%d: %d of %d runs", (*shard)->index, (*shard)->count,
                          static_cast<int>(jobs.size()), static_cast<int>(all.size())));
  }
  const JobsOptions options{.jobs = flags.jobs,
                            .program = "/proc/self/exe",
                            .argv0 = argv0,
                            .flags = ChildFlags(flags),
                            .json = request.Json(),
                            .canary = flags.canary,
                            .maxFailures = flags.maxFailures};
  std::vector<JobResult> results = runEnvFileJobs(jobs, options, std::cout, std::cerr);
  bool failed = false, pending = false, changed = false, notProven = false;
  for (size_t i = 0; i < results.size(); ++i) shared.Due(i, results[i].endedAs, results[i].dumpsDue);
  // The shared schema files, each from the last database that finished.
  std::vector<EnvFileJob> writes;
  for (const auto& [i, files] : shared.Writers([&](size_t i) { return jobs[i].Label(); })) {
    EnvFileJob write = jobs[i];
    std::erase_if(write.extraEnv, [](const std::string& e) {
      return e.starts_with(std::string(kDeferDumpsVariable) + "=");
    });
    write.extraEnv.push_back(std::string(kDumpOnlyVariable) + "=" + SchemaFilesText(files));
    writes.push_back(std::move(write));
  }
  if (!writes.empty()) {
    JobsOptions once = options;
    once.jobs = static_cast<int>(writes.size());
    once.canary = once.maxFailures = 0;
    for (const JobResult& r : runEnvFileJobs(writes, once, std::cout, std::cerr)) {
      failed = failed || r.exitStatus != 0;
    }
  }
  for (size_t i = 0; i < results.size(); ++i) {
    const JobResult& r = results[i];
    failed = failed || (r.exitStatus != 0 && r.exitStatus != 3 && r.exitStatus != 4 &&
                        r.exitStatus != 6);
    notProven = notProven || r.exitStatus == 6;
    pending = pending || r.exitStatus == 3;
    changed = changed || r.exitStatus == 4;
    if (summary[i].empty()) {
      const std::string shown = base::EscapeControlBytes(jobs[i].Label());
      summary[i] = !r.outcome.empty() ? shown + ": " + r.outcome
                                      : base::Sprintf("%s: FAILED: %s", shown, r.failure);
    }
  }
  printSummary(summary);
  if (failed) return 1;
  if (notProven) return 6;
  if (changed) return 4;
  return pending ? 3 : 0;
}

int runEnvFiles(const std::vector<std::string>& envFileList, const Flags& flags,
                const std::string& argv0) {
  if (fleetRun(envFileList, flags)) return runFleet(envFileList, flags, argv0);
  RunRequest request = requestOf(flags);
  int status = 0;
  int success = 0;  // the highest successStatus of the runs
  std::vector<std::string> summary;
  std::vector<std::string> schemaFiles;
  for (const std::string& envFile : envFileList) {
    base::Result<EnvConfig> config = readEnvFile(envFile);
    schemaFiles.push_back(config ? config->SchemaFile : "");
  }
  SharedSchemaFiles shared(schemaFiles);
  std::vector<EnvConfig> configs(envFileList.size());
  SchemaFiles due;  // what a single run leaves to its parent
  for (size_t i = 0; i < envFileList.size(); ++i) {
    const std::string& envFile = envFileList[i];
    base::Result<EnvConfig> config = loadOrWarn(envFile);
    if (!config) {
      std::cout << loadFailureJson(request, envFile, config.error()) << std::flush;
      summary.push_back(loadFailure(envFile, config.error()));
      status = 1;
      continue;
    }
    // The one write of a fleet's shared schema files is not a run of its own.
    if (!request.dumpOnly.any()) {
      logLine(base::Sprintf("Loaded env file: %s", base::EscapeControlBytes(envFile)));
    }
    request.envFile = envFile;
    configs[i] = *config;
    if (envFileList.size() > 1) request.deferDumps = shared.DeferredFor(i);
    base::Result<Outcome> outcome = runDatabase(*config, request);
    if (outcome && envFileList.size() > 1) shared.Due(i, i + 1, outcome->dumpsDue);
    if (outcome) due = outcome->dumpsDue;
    if (!outcome) {
      logLine(base::Sprintf("Error migrating %s: %v", base::EscapeControlBytes(envFile), outcome.error()));
      printFailedBlock(outcome.error());
      summary.push_back(
          base::Sprintf("%s: FAILED: %s", base::EscapeControlBytes(envFile), oneLine(outcome.error().Message())));
      status = 1;
      continue;
    }
    success = std::max(success, successStatus(*outcome));
    summary.push_back(base::Sprintf("%s: %s", base::EscapeControlBytes(envFile), describe(*outcome)));
  }
  // The shared schema files, each from the last database that changed.
  for (const auto& [i, files] : shared.Writers([&](size_t i) { return envFileList[i]; })) {
    RunRequest write = request;
    write.envFile = envFileList[i];
    write.deferDumps = {};
    write.dumpOnly = files;
    if (base::Result<Outcome> written = runDatabase(configs[i], write); !written) {
      logLine(base::Sprintf("Error migrating %s: %v", base::EscapeControlBytes(envFileList[i]),
                            written.error()));
      status = 1;
    }
  }
  // A run that -jobs started hands its summary to the parent, which prints it.
  if (summary.size() == 1) {
    reportToParent(summary[0].substr(base::EscapeControlBytes(envFileList[0]).size() + 2), due);
  }
  printSummary(summary);
  if (status != 0) return status;
  return success;
}

// Logs `err` as a fatal line; the caller ends the process with status 1.
int fatal(const base::Error& err) {
  logLine(err.Message());
  printFailedBlock(err);
  return 1;
}

// -help: the help text on standard output.
int helpMode(const std::string& program) {
  std::cout << HelpText(program);
  return 0;
}

// -version: the program's version.
int versionMode() {
  std::cout << "migrate " << ProgramVersion() << "\n";
  return 0;
}

// -new NAME: one new migration file per env file, or one in the SQLite
// migrations folder without env files; then the command that embeds them.
int newMode(const Flags& flags) {
  const std::vector<std::string> envFileList = parseEnvFiles(flags.envFiles);
  const auto now = std::chrono::system_clock::now();
  int created = 0;
  int status = 0;
  if (!envFileList.empty()) {
    status = newMigrations(envFileList, flags.newMigration, now, &created);
  } else {
    logLine("No env files specified, using SQLite default");
    if (auto s = createMigrationFile("./db/sqlite/migrations", flags.newMigration, std::cout, now);
        !s) {
      return fatal(s.error());
    }
    created = 1;
  }
  if (created > 0) {
    std::cout << "Rebuild the binary to embed " << (created == 1 ? "it" : "them") << ": "
              << rebuildCommand() << "\n";
  }
  return status;
}

// Apply, -down, -da and -status: one run per env file, or one run on the
// default database without env files.
int runMode(const Flags& flags, const std::string& argv0, const std::string& program) {
  // A target must be a migration of this build: a typo is a usage error
  // before any database is touched.
  if (!flags.toVersion.empty() && flags.toVersion != "0" && !IsBuiltInVersion(flags.toVersion)) {
    std::cerr << "-to " << flags.toVersion
              << ": no migration built into this program has that version\n"
              << Usage(program);
    std::cerr.flush();
    return 2;
  }
  // So must the version of a mark.
  for (const auto& [flag, version] : {std::pair{"-mark-applied", &flags.markApplied},
                                      std::pair{"-mark-pending", &flags.markPending},
                                      std::pair{"-accept", &flags.acceptVersion},
                                      std::pair{"-baseline", &flags.baseline}}) {
    if (!version->empty() && !IsBuiltInVersion(*version)) {
      std::cerr << flag << " " << *version
                << ": no migration built into this program has that version\n"
                << Usage(program);
      std::cerr.flush();
      return 2;
    }
  }
  const std::vector<std::string> envFileList = parseEnvFiles(flags.envFiles);
  if (!envFileList.empty()) return runEnvFiles(envFileList, flags, argv0);
  if (fleetRun(envFileList, flags)) return runFleet(envFileList, flags, argv0);
  base::Result<Outcome> outcome = runDatabase(EnvConfig{}, requestOf(flags));
  // A run that a fleet started without an env file hands its summary to the
  // parent too.
  reportToParent(outcome ? describe(*outcome)
                         : base::Sprintf("FAILED: %s", oneLine(outcome.error().Message())));
  if (!outcome) return fatal(outcome.error());
  return successStatus(*outcome);
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string program = programName(argc > 0 ? argv[0] : nullptr);
  ParseResult parsed = ParseFlags(args, program);
  if (parsed.exitStatus) {
    std::cerr << parsed.message;
    std::cerr.flush();
    return *parsed.exitStatus;
  }
  const Flags& flags = parsed.flags;
  switch (ModeOf(flags)) {
    case Mode::kHelp:
      return helpMode(program);
    case Mode::kVersion:
      return versionMode();
    case Mode::kLint:
      return LintMode(flags, std::cout);
    case Mode::kNew:
      return newMode(flags);
    case Mode::kStatus:
    case Mode::kAwait:
    case Mode::kVerify:
    case Mode::kMarkApplied:
    case Mode::kMarkPending:
    case Mode::kAccept:
    case Mode::kBaseline:
    case Mode::kRedo:
    case Mode::kDownAll:
    case Mode::kDown:
    case Mode::kApply:
      break;
  }
  return runMode(flags, argc > 0 && argv[0] != nullptr ? argv[0] : "migrate", program);
}

}  // namespace
}  // namespace tarnix::cli

int main(int argc, char** argv) {
  tarnix::cli::SetUpProcess();
  tarnix::cli::EndWithParent();
  tarnix::cli::RegisterDialects();
  return tarnix::cli::FinishOutput(tarnix::cli::Main(argc, argv));
}
