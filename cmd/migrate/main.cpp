// The migrate program: creates new migration files or runs the embedded
// migrations against each database named by the env files.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/migrate/env_file.h"
#include "cmd/migrate/failed_block.h"
#include "cmd/migrate/flags.h"
#include "cmd/migrate/jobs.h"
#include "cmd/migrate/new_migration.h"
#include "cmd/migrate/process.h"
#include "cmd/migrate/run.h"
#include "pkg/base/error.h"
#include "pkg/driver/postgres/postgres.h"
#include "pkg/driver/sqlite/sqlite.h"

namespace tarnix::cli {
namespace {

std::string programName(const char* argv0) {
  std::string name = argv0 != nullptr ? argv0 : "migrate";
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return name.empty() ? "migrate" : name;
}

std::string loadWarning(const std::string& envFile, const base::Error& err) {
  return base::Sprintf("Warning: could not load env file %s: %v", envFile, err);
}

// Reads one env file of the list; logs the warning and marks the invocation
// as failed when it cannot be loaded.
// After the error line of a failed migration block: where in the file it
// failed and what of it stayed applied.
void printFailedBlock(const base::Error& err) {
  std::cerr << DescribeFailedBlock(err);
  std::cerr.flush();
}

std::optional<EnvConfig> loadOrWarn(const std::string& envFile, int& status) {
  base::Result<EnvConfig> config = loadEnvFile(envFile);
  if (!config) {
    logLine(loadWarning(envFile, config.error()));
    status = 1;
    return std::nullopt;
  }
  return *std::move(config);
}

// With env files every file is processed, whatever happened to the ones
// before it; the status tells whether all of them succeeded.
int newMigrations(const std::vector<std::string>& envFileList, const std::string& name) {
  int status = 0;
  for (const std::string& envFile : envFileList) {
    std::optional<EnvConfig> config = loadOrWarn(envFile, status);
    if (!config) continue;
    const std::string folder = config->MigrationsDir.empty() ? "." : config->MigrationsDir;
    if (auto s = createMigrationFile(folder, name); !s) {
      logLine(base::Sprintf("Error creating migration for %s: %v", envFile, s.error()));
      status = 1;
    }
  }
  return status;
}

// The flags that tell a child what one env file's run does. Every flag that
// changes a run must be passed on here, or runs with -jobs would differ from
// runs without it.
std::vector<std::string> childRunFlags(const Flags& flags) {
  std::vector<std::string> out;
  if (flags.downFlag) out.push_back("-down");
  if (flags.downAllFlag) out.push_back("-da");
  return out;
}

// -jobs N: every env file is read and exported in order first, each run
// then starts in a child process with the environment it would have had
// in a run one after another (see jobs.h).
int runEnvFilesAtOnce(const std::vector<std::string>& envFileList, const Flags& flags,
                      const std::string& argv0) {
  std::vector<EnvFileJob> jobs;
  for (const std::string& envFile : envFileList) {
    EnvFileJob job{envFile, currentEnvironment(), ""};
    if (base::Result<EnvConfig> config = loadEnvFile(envFile); !config) {
      job.warning = loadWarning(envFile, config.error());
    }
    jobs.push_back(std::move(job));
  }
  std::vector<bool> ok = runEnvFileJobs(jobs, flags.jobs, "/proc/self/exe", argv0,
                                        childRunFlags(flags), std::cout, std::cerr);
  return std::all_of(ok.begin(), ok.end(), [](bool b) { return b; }) ? 0 : 1;
}

int runEnvFiles(const std::vector<std::string>& envFileList, const Flags& flags,
                const std::string& argv0) {
  if (flags.jobs > 1 && envFileList.size() > 1) {
    return runEnvFilesAtOnce(envFileList, flags, argv0);
  }
  int status = 0;
  for (const std::string& envFile : envFileList) {
    std::optional<EnvConfig> config = loadOrWarn(envFile, status);
    if (!config) continue;
    logLine(base::Sprintf("Loaded env file: %s", envFile));
    if (auto s = runMigrate(*config, flags.downFlag, flags.downAllFlag); !s) {
      logLine(base::Sprintf("Error migrating %s: %v", envFile, s.error()));
      printFailedBlock(s.error());
      status = 1;
    }
  }
  return status;
}

// Logs `err` as a fatal line; the caller ends the process with status 1.
int fatal(const base::Error& err) {
  logLine(err.Message());
  printFailedBlock(err);
  return 1;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseResult parsed = ParseFlags(args, programName(argc > 0 ? argv[0] : nullptr));
  if (parsed.exitStatus) {
    std::cerr << parsed.message;
    std::cerr.flush();
    return *parsed.exitStatus;
  }
  const Flags& flags = parsed.flags;
  const std::vector<std::string> envFileList = parseEnvFiles(flags.envFiles);

  if (!flags.newMigration.empty()) {
    if (!envFileList.empty()) return newMigrations(envFileList, flags.newMigration);
    logLine("No env files specified, using SQLite default");
    if (auto s = createMigrationFile("./db/sqlite/migrations", flags.newMigration); !s) {
      return fatal(s.error());
    }
    return 0;
  }
  if (!envFileList.empty()) {
    return runEnvFiles(envFileList, flags, argc > 0 && argv[0] != nullptr ? argv[0] : "migrate");
  }
  if (auto s = runMigrate(EnvConfig{}, flags.downFlag, flags.downAllFlag); !s) {
    return fatal(s.error());
  }
  return 0;
}

}  // namespace
}  // namespace tarnix::cli

int main(int argc, char** argv) {
  tarnix::cli::SetUpProcess();
  tarnix::postgres::Register();
  tarnix::sqlite::Register();
  return tarnix::cli::FinishOutput(tarnix::cli::Main(argc, argv));
}
