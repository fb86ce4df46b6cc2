// The schema file through pg_dump: a plain, schema-only dump of the target
// database followed by the versions recorded in the bookkeeping table, with
// pg_dump's comment preamble removed.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pkg/base/duration.h"
#include "pkg/base/fs.h"
#include "pkg/dbutil/child_process.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/driver/postgres/internal.h"
#include "pkg/driver/postgres/pg_dump_program.h"
#include "pkg/driver/postgres/postgres.h"
#include "pkg/tarnix/errors.h"

namespace tarnix::postgres {
namespace {

constexpr char kPgDump[] = "pg_dump";

// A file that lives in memory only: it has no path another user could
// guess, take or read, and it is gone with the last descriptor, however this
// process ends (SIGKILL included). pg_dump gets it as an inherited
// descriptor, named by kPath.
class SecretFile {
 public:
  static constexpr char kPath[] = "/dev/fd/4";
  static_assert(dbutil::kChildPassedFd == 4);

  // Creates the file with `content`.
  base::Status Create(std::string_view content) {
    fd_ = base::UniqueFd(::memfd_create("tarnix-pg_dump", MFD_CLOEXEC));
    if (!fd_.ok()) return base::MakeOsError("memfd_create", "tarnix-pg_dump", errno);
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd_.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::MakeOsError("write", "tarnix-pg_dump", errno);
      done += static_cast<size_t>(n);
    }
    return {};
  }
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

constexpr char kDefaultRestrictKey[] = "tarnix";

// True iff `err`, the failure of a pg_dump run given `keyArg`, is pg_dump
// refusing that option: a release that predates it (before 17.6, 16.10 and
// 15.14) exits with status 1 at an option it does not know, quoting the
// argument as given, in every language. pg_dump's own complaints about the
// option name it without the key.
bool refusedRestrictKey(const base::Error& err, const std::string& keyArg) {
  const auto* failed = base::As<dbutil::CommandError>(err);
  return failed != nullptr && failed->ExitStatus() == 1 &&
         err.Message().find(keyArg) != std::string::npos;
}

}  // namespace

std::optional<int> parseDecimal(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string restrictKey() {
  const char* key = std::getenv("TARNIX_PG_DUMP_RESTRICT_KEY");
  return key && *key ? key : kDefaultRestrictKey;
}

namespace {
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}
}  // namespace

bool executableOnPath(const std::string& name) { return programOnPath(name).has_value(); }

std::optional<std::string> programOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return std::nullopt;
  }
  std::string path;
  if (const char* env = std::getenv("PATH")) {
    path = env;
  } else {
    size_t n = confstr(_CS_PATH, nullptr, 0);
    path.resize(n);
    if (n > 0) {
      confstr(_CS_PATH, path.data(), n);
      path.resize(n - 1);
    }
  }
  for (const std::string& dir : splitOn(path, ':')) {
    // An empty element names the current folder, as for execvp.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

// True iff `err` says that the connection is gone rather than that the
// server refused a statement: no server error at all, or one of the codes
// a server sends as it ends a session (shutdown, crash, a terminated
// backend) or while it does not take connections.
bool lostConnection(const base::Error& err) {
  const auto* server = base::As<sqldb::ServerError>(err);
  if (server == nullptr) return true;
  const std::string& code = server->Sqlstate();
  return code.starts_with("08") || code.starts_with("57P");
}

}  // namespace

base::Result<std::string> PgDriver::versionsBlock(dbutil::Transaction& db,
                                                  const std::string& table) {
  // The server writes each version as a literal, so no quoting happens here.
  base::Result<std::vector<std::string>> literals = dbutil::QueryColumn(
      db, "select quote_literal(version) from " + table + " order by version asc");
  if (!literals) return literals.error();
  return migrationsBlock(table, *literals);
}

base::Result<std::string> PgDriver::runPgDump(const std::vector<std::string>& extraArgs,
                                              size_t firstHost, int serverVersion,
                                              const std::string& snapshot) {
  std::vector<std::string> args = {"--format=plain", "--encoding=UTF8", "--schema-only",
                                   "--no-privileges", "--no-owner"};
  if (!snapshot.empty()) args.push_back("--snapshot=" + snapshot);
  std::vector<std::string> conn = target_->DumpArgs(extraArgs, firstHost);
  // Debian's wrapper would pick this binary too; running it directly saves
  // the wrapper's own start, which costs more than a small dump.
  std::string program = kPgDump;
  std::vector<std::string> env = target_->dumpEnv;
  if (std::optional<std::string> direct = DirectPgDumpForServer(serverVersion, extraArgs)) {
    program = *direct;
    if (std::getenv("PGSYSCONFDIR") == nullptr) env.push_back(kWrapperSysconfDir);
  }
  // Secrets that no environment variable carries reach pg_dump in a service
  // file only it can read, which never exists on disk.
  SecretFile secrets;
  if (!target_->dumpServiceSecrets.empty()) {
    TARNIX_ASSIGN_OR_RETURN(auto file, DumpServiceFile(*target_));
    if (base::Status made = secrets.Create(file.first); !made) {
      return base::Errorf("failed to hand pg_dump the URL's secrets: %w", made.error());
    }
    env.push_back(std::string("PGSERVICEFILE=") + SecretFile::kPath);
    env.push_back("PGSERVICE=" + file.second);
  }
  auto run = [&](bool withKey) {
    std::vector<std::string> all = args;
    // Without a fixed key, pg_dump picks a random one per run and every
    // schema file would differ from the last.
    if (withKey) all.push_back("--restrict-key=" + restrictKey());
    all.insert(all.end(), conn.begin(), conn.end());
    // The password never goes on the command line, where other users could
    // read it; the child alone gets it in its environment.
    return dbutil::RunCommand(program, all, env,
                              std::chrono::duration_cast<std::chrono::milliseconds>(dumpTimeout_),
                              secrets.fd());
  };
  // Every current release takes the key, so it is passed without asking
  // pg_dump its version first; one too old for it refuses the option before
  // it connects, and runs again without it.
  base::Result<std::string> out = run(/*withKey=*/true);
  if (!out && refusedRestrictKey(out.error(), "--restrict-key=" + restrictKey())) {
    out = run(/*withKey=*/false);
  }
  if (!out && base::Is(out.error(), dbutil::ErrCommandTimedOut)) {
    return base::Mark(
        base::Errorf("pg_dump did not finish within %s (TARNIX_PG_DUMP_TIMEOUT) and was ended",
                     base::FormatDuration(dumpTimeout_)),
        dbutil::ErrCommandTimedOut);
  }
  if (!out) {
    // A machine without pg_dump is normal; a pg_dump that fails is not, and
    // the caller must be able to tell the two apart.
    if (!executableOnPath(kPgDump)) {
      return base::Errorf("%w: %v", ErrDumpUnavailable, out.error());
    }
    return out.error();
  }
  return out;
}

base::Result<std::string> PgDriver::dumpInSnapshot(sqldb::Handle& db, sqldb::Tx& tx,
                                                   const std::string& table,
                                                   const std::vector<std::string>& extraArgs) {
  if (!target_) return target_.error();
  std::string snapshot;
  if (hasAdvisoryLocks()) {
    // What commits while pg_dump runs is in neither the DDL nor the
    // versions: both see the database as it was when the snapshot was
    // taken.
    TARNIX_ASSIGN_OR_RETURN(std::string exported,
                            dbutil::QueryValue(tx, std::string(kSnapshotQuery)));
    snapshot = std::move(exported);
  }
  TARNIX_ASSIGN_OR_RETURN(std::string block, versionsBlock(tx, table));
  // A snapshot is imported only on the server that exported it.
  base::Result<std::string> out =
      runPgDump(extraArgs, target_->HostIndex(db.Server()), db.ServerVersion(), snapshot);
  if (!out) return out.error();
  return dbutil::TrimLeadingSQLComments(*out + block);
}

namespace {

// True iff `err` is a failure of pg_dump itself (it ran and failed, or ran
// too long), not of the connection that served the snapshot.
bool pgDumpFailed(const base::Error& err) {
  return base::As<dbutil::CommandError>(err) != nullptr ||
         base::Is(err, dbutil::ErrCommandTimedOut);
}

// dumpInSnapshot in a transaction of its own on `db`, ended when it returns.
base::Result<std::string> dumpOn(PgDriver& driver, sqldb::Handle& db, const std::string& table,
                                 const std::vector<std::string>& extraArgs) {
  TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::Tx> tx, db.Begin());
  base::Result<std::string> out = driver.dumpInSnapshot(db, *tx, table, extraArgs);
  (void)tx->Rollback();
  return out;
}

}  // namespace

base::Result<std::string> PgDriver::dumpSchema(sqldb::Handle& db, const std::string& table,
                                               const std::vector<std::string>& extraArgs) {
  base::Result<std::string> out = dumpOn(*this, db, table, extraArgs);
  if (out || base::Is(out.error(), ErrDumpUnavailable)) return out;
  if (!pgDumpFailed(out.error())) {
    if (lostConnection(out.error())) out = dumpOn(*this, db, table, extraArgs);
    return out;
  }
  if (!target_->IsHostList() || base::Is(out.error(), dbutil::ErrCommandTimedOut)) return out;
  // A switchover while pg_dump ran ends its connection. When another host
  // is the primary now, the dump is made there again, on a live
  // connection, so the versions and the DDL still match.
  std::unique_ptr<sqldb::Handle> fresh = openHandle();
  if (fresh->Connect() && fresh->Server() != db.Server()) {
    out = dumpOn(*this, *fresh, table, extraArgs);
  }
  fresh->Close();
  return out;
}

}  // namespace tarnix::postgres
