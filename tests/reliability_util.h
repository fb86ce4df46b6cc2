// Helpers of the reliability tests: programs started in the background (so a
// test can kill them, or the connection they use, while they work), fake
// pg_dump programs on a search path of their own, and one-value queries
// against the test server or a SQLite file.
//
// A background program writes its output to files in a folder of the test,
// and every wait has a deadline: a run that hangs is killed and fails the
// test instead of stalling the whole suite.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/dbutil/child_process.h"
#include "pkg/sqldb/sqldb.h"
#include "pkg/tarnix/db.h"
#include "testing/testing.h"

namespace tarnix::reliability {

using Clock = std::chrono::steady_clock;

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Where a background program's standard output goes.
enum class Stdout {
  kFile,        // `outDir`/<tag>.out
  kClosedPipe,  // a pipe whose reading end is already closed (`| head -c 0`)
  kFull,        // /dev/full: every write fails with "no space left"
};

// One program running in the background. Standard input is /dev/null;
// standard output and error go to `outDir`/<tag>.out and .err.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& cwd,
             const std::vector<std::string>& env, const std::string& outDir, const std::string& tag,
             Stdout stdoutTo = Stdout::kFile)
      : outPath_(outDir + "/" + tag + ".out"), errPath_(outDir + "/" + tag + ".err") {
    std::vector<std::string> envv =
        dbutil::ChildEnvironment(dbutil::ChildOptions{.env = env, .emptyUnsets = true, .cwd = {}});
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : envv) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int pipeEnds[2] = {-1, -1};
    if (stdoutTo == Stdout::kClosedPipe) {
      if (::pipe2(pipeEnds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
      ::close(pipeEnds[0]);
      posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1,
                                       stdoutTo == Stdout::kFull ? "/dev/full" : outPath_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
      pid_ = -1;
    }
  }
  ~Background() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  void Kill(int sig) const {
    if (pid_ > 0 && !done_) ::kill(pid_, sig);
  }
  // True once the program has ended (reaps it).
  bool Ended() {
    if (pid_ <= 0 || done_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    done_ = true;
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  // Waits for the end; past `deadline` the program is killed and the test
  // fails.
  testutil::RunResult Wait(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    const Clock::time_point until = Clock::now() + deadline;
    while (!Ended()) {
      if (Clock::now() >= until) {
        ADD_FAILURE() << "program " << pid_ << " still running after " << deadline.count()
                      << " ms: killed";
        ::kill(pid_, SIGKILL);
        until_killed();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result_.out = ReadAll(outPath_);
    result_.err = ReadAll(errPath_);
    return result_;
  }
  std::string OutSoFar() const { return ReadAll(outPath_); }
  std::string ErrSoFar() const { return ReadAll(errPath_); }

 private:
  void until_killed() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    done_ = true;
    result_.status = 128 + SIGKILL;
  }

  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  bool done_ = false;
  testutil::RunResult result_;
};

// Starts `n` programs with the same arguments at once and waits for all,
// killing those still running after `deadline` (one for all: runs that hang
// on each other are killed together). Their results in start order.
inline std::vector<testutil::RunResult> RunAtOnce(
    int n, const std::vector<std::string>& argv, const std::string& cwd,
    const std::vector<std::string>& env, const std::string& outDir,
    std::chrono::milliseconds deadline = std::chrono::seconds(40)) {
  std::vector<std::unique_ptr<Background>> runs;
  for (int i = 0; i < n; ++i) {
    runs.push_back(std::make_unique<Background>(argv, cwd, env, outDir, "run" + std::to_string(i)));
  }
  const Clock::time_point until = Clock::now() + deadline;
  std::vector<testutil::RunResult> results;
  for (auto& run : runs) {
    results.push_back(run->Wait(
        std::max(std::chrono::milliseconds(1),
                 std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))));
  }
  return results;
}

// The lines of all outputs that start with `prefix`.
inline std::string Gather(const std::vector<testutil::RunResult>& results,
                          const std::string& prefix) {
  std::string lines;
  for (const testutil::RunResult& r : results) {
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) lines += line + "\n";
    }
  }
  return lines;
}

// Expects every run to have succeeded without a log line, or with log lines
// that all hold `allowed` when that is given.
inline void ExpectAllSucceeded(const std::vector<testutil::RunResult>& results,
                               const std::string& allowed = "") {
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].status, 0) << "run " << i << ":\n" << results[i].out << results[i].err;
    if (allowed.empty()) {
      EXPECT_EQ(results[i].err, "") << "run " << i;
      continue;
    }
    std::istringstream in(results[i].err);
    for (std::string line; std::getline(in, line);) {
      EXPECT_NE(line.find(allowed), std::string::npos) << "run " << i << ": " << line;
    }
  }
}

// Polls `cond` every 10 ms until it holds or `deadline` passes.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const Clock::time_point until = Clock::now() + deadline;
  while (!cond()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A folder to put first on PATH, holding a `pg_dump` shell script with
// `body` (the script runs with /bin/sh; "$1" is its first argument).
inline std::string FakePgDumpDir(const testutil::TempDir& dir, const std::string& rel,
                                 const std::string& body) {
  dir.Write(rel + "/pg_dump", "#!/bin/sh\n" + body);
  ::chmod(dir.Join(rel + "/pg_dump").c_str(), 0755);
  return dir.Join(rel);
}

// The pg_dump of an older release than the server: it tells its version and
// refuses to dump anything, after having written a partial dump.
inline const char kOldPgDump[] =
    "if [ \"$1\" = --version ]; then echo 'pg_dump (PostgreSQL) 15.14'; exit 0; fi\n"
    "echo 'CREATE TABLE half_written ('\n"
    "echo 'pg_dump: error: aborting because of server version mismatch' >&2\n"
    "echo 'pg_dump: detail: server version: 99.0; pg_dump version: 15.14' >&2\n"
    "exit 1\n";

// A search path without pg_dump: a folder of its own plus the system folders
// when they hold none (the binary itself starts no other program).
inline std::string PathWithoutPgDump(const testutil::TempDir& dir) {
  std::filesystem::create_directories(dir.Join("empty-bin"));
  std::string path = dir.Join("empty-bin");
  for (const char* sys : {"/bin", "/usr/bin"}) {
    if (!std::filesystem::exists(std::string(sys) + "/pg_dump")) path += std::string(":") + sys;
  }
  return path;
}

inline std::string CurrentPath() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/bin:/bin";
}

// The pg_dump that PATH finds.
inline std::string RealPgDump() {
  std::string path = CurrentPath();
  for (size_t start = 0, end; start <= path.size(); start = end + 1) {
    end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string candidate = path.substr(start, end - start) + "/pg_dump";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  ADD_FAILURE() << "no pg_dump on PATH";
  return "pg_dump";
}

// A pg_dump stand-in, in the folder bin/ of `dir`, whose path it gives: it
// creates the file "started" in `dir` when it starts, waits (at most two
// minutes) until the test creates "go" there, then runs the real pg_dump
// (TARNIX_REAL_PG_DUMP, from RealPgDump()) with its arguments.
inline std::string GatedPgDump(const testutil::TempDir& dir) {
  const std::string script =
      "#!/bin/sh\n"
      "if [ \"$1\" = --version ]; then exec \"$TARNIX_REAL_PG_DUMP\" \"$@\"; fi\n"
      ": > '" + dir.Join("started") + "'\n"
      "n=0; while [ ! -e '" + dir.Join("go") + "' ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\n"
      "exec \"$TARNIX_REAL_PG_DUMP\" \"$@\"\n";
  dir.Write("bin/pg_dump", script);
  ::chmod(dir.Join("bin/pg_dump").c_str(), 0755);
  return dir.Join("bin");
}

// The single value of `sql` on `db` as text ("" for no row), or the error
// text prefixed with "error: ".
inline std::string QueryText(sqldb::Handle& db, const std::string& sql) {
  base::Result<std::string> v = db.QueryRow(sql).Text();
  if (!v) return base::Is(v.error(), dbutil::ErrNoRows) ? "" : "error: " + v.error().Message();
  return *v;
}

inline std::string PgQuery(const testutil::PgServer& server, const std::string& dbname,
                           const std::string& sql) {
  std::unique_ptr<sqldb::Handle> db = testutil::OpenPostgres(server.Url(dbname));
  std::string v = QueryText(*db, sql);
  db->Close();
  return v;
}

// The versions that database `dbname` records, in order and joined with
// ","; "no table" without a bookkeeping table.
inline std::string RecordedVersions(const testutil::PgServer& server, const std::string& dbname) {
  if (PgQuery(server, dbname, "select (to_regclass('schema_migrations') is null)::text") ==
      "true") {
    return "no table";
  }
  return PgQuery(server, dbname,
                 "select coalesce(string_agg(version, ',' order by version), '') from "
                 "schema_migrations");
}

inline std::string SqliteQuery(const std::string& file, const std::string& sql) {
  std::unique_ptr<sqldb::Handle> db = sqldb::OpenSqlite(file);
  std::string v = QueryText(*db, sql);
  db->Close();
  return v;
}

// How many lines of `text` start with `prefix`.
inline int CountLines(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

// The number of log lines of `text` (standard error): those that start with
// the log's date and time. The lines that point into a migration file after
// an error line carry no such prefix.
inline int CountLogLines(const std::string& text) {
  static const std::regex kPrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += std::regex_search(line, kPrefix) ? 1 : 0;
  return n;
}

// The lines of `text`.
inline std::vector<std::string> Lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Temporary files of atomic writes left anywhere under `dir`, by name.
inline std::string StrayTempFiles(const std::string& dir) {
  std::string names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) names += name + " ";
  }
  return names;
}

// The versions of the first `n` of `files` (in order), comma-separated, as
// the tests read the bookkeeping table back.
inline std::string JoinVersions(const std::vector<std::string>& files, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && i < files.size(); ++i) {
    size_t digits = 0;
    while (digits < files[i].size() && std::isdigit(static_cast<unsigned char>(files[i][digits]))) {
      ++digits;
    }
    s += (i ? "," : "") + files[i].substr(0, digits);
  }
  return s;
}

// An engine on `url` for the migration files of the OS folder `folder`,
// without the automatic schema file, writing its progress to `log`.
inline Config EngineConfigFor(const std::string& url, const std::string& folder,
                              std::ostream& log) {
  Config config;
  config.DatabaseURL = *base::ParseUrl(url);
  config.MigrationsDir = {folder};
  config.AutoDumpSchema = false;
  config.Log = &log;
  return config;
}
inline DB EngineFor(const std::string& url, const std::string& folder, std::ostream& log) {
  return DB(EngineConfigFor(url, folder, log));
}

}  // namespace tarnix::reliability
