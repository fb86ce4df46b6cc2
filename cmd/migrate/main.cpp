// The migrate program: creates new migration files, or runs the embedded
// migrations against each database named by the env files, or reports
// their state.
//
// Exit status: 0 when everything succeeded, 1 when anything failed, 2 for a
// command-line error, with -status 3 when nothing failed but some
// migration is pending, and with -lint 5 when a finding counts against the
// files.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/migrate/env_file.h"
#include "cmd/migrate/failed_block.h"
#include "cmd/migrate/flags.h"
#include "cmd/migrate/jobs.h"
#include "cmd/migrate/lint_mode.h"
#include "cmd/migrate/new_migration.h"
#include "cmd/migrate/process.h"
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
  if (outcome.mode != Mode::kStatus && outcome.mode != Mode::kAwait) return 0;
  if (outcome.changedSinceApplied > 0) return 4;
  return outcome.pending > 0 ? 3 : 0;
}

// What every run of this invocation is asked to do.
RunRequest requestOf(const Flags& flags) {
  RunRequest request = RunRequestOf(flags);
  request.toolVersion = std::string(ProgramVersion());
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

// -jobs N: every env file is read and exported in order first, each run
// then starts in a child process with the environment it would have had
// in a run one after another (see jobs.h).
int runEnvFilesAtOnce(const std::vector<std::string>& envFileList, const Flags& flags,
                      const std::string& argv0) {
  std::vector<EnvFileJob> jobs;
  std::vector<std::string> summary(envFileList.size());
  const RunRequest request = requestOf(flags);
  for (size_t i = 0; i < envFileList.size(); ++i) {
    const std::string& envFile = envFileList[i];
    EnvFileJob job{envFile, currentEnvironment(), "", "", ""};
    if (base::Result<EnvConfig> config = loadEnvFile(envFile); !config) {
      job.warning = loadWarning(envFile, config.error());
      job.output = loadFailureJson(request, envFile, config.error());
      summary[i] = loadFailure(envFile, config.error());
    } else if (const char* url = std::getenv("DATABASE_URL"); url != nullptr) {
      job.database = base::MaskUrlText(url);
    }
    jobs.push_back(std::move(job));
  }
  const JobsOptions options{.jobs = flags.jobs,
                            .program = "/proc/self/exe",
                            .argv0 = argv0,
                            .flags = ChildFlags(flags),
                            .json = request.Json()};
  std::vector<JobResult> results = runEnvFileJobs(jobs, options, std::cout, std::cerr);
  bool failed = false, pending = false, changed = false;
  for (size_t i = 0; i < results.size(); ++i) {
    const JobResult& r = results[i];
    failed = failed || (r.exitStatus != 0 && r.exitStatus != 3 && r.exitStatus != 4);
    pending = pending || r.exitStatus == 3;
    changed = changed || r.exitStatus == 4;
    if (summary[i].empty()) {
      const std::string shown = base::EscapeControlBytes(envFileList[i]);
      summary[i] = !r.outcome.empty() ? shown + ": " + r.outcome
                                      : base::Sprintf("%s: FAILED: %s", shown, r.failure);
    }
  }
  printSummary(summary);
  if (failed) return 1;
  if (changed) return 4;
  return pending ? 3 : 0;
}

int runEnvFiles(const std::vector<std::string>& envFileList, const Flags& flags,
                const std::string& argv0) {
  if (flags.jobs > 1 && envFileList.size() > 1) {
    return runEnvFilesAtOnce(envFileList, flags, argv0);
  }
  RunRequest request = requestOf(flags);
  int status = 0;
  int success = 0;  // the highest successStatus of the runs
  std::vector<std::string> summary;
  for (const std::string& envFile : envFileList) {
    base::Result<EnvConfig> config = loadOrWarn(envFile);
    if (!config) {
      std::cout << loadFailureJson(request, envFile, config.error()) << std::flush;
      summary.push_back(loadFailure(envFile, config.error()));
      status = 1;
      continue;
    }
    logLine(base::Sprintf("Loaded env file: %s", base::EscapeControlBytes(envFile)));
    request.envFile = envFile;
    base::Result<Outcome> outcome = runDatabase(*config, request);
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
  // A run that -jobs started hands its summary to the parent, which prints it.
  if (summary.size() == 1) reportToParent(summary[0].substr(base::EscapeControlBytes(envFileList[0]).size() + 2));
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
                                      std::pair{"-accept", &flags.acceptVersion}}) {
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
  base::Result<Outcome> outcome = runDatabase(EnvConfig{}, requestOf(flags));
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
    case Mode::kMarkApplied:
    case Mode::kMarkPending:
    case Mode::kAccept:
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
  tarnix::cli::RegisterDialects();
  return tarnix::cli::FinishOutput(tarnix::cli::Main(argc, argv));
}
