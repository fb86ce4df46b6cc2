// Small helpers shared by the end-to-end tests of the built binary: the
// embedded migration files as the source tree holds them, and the
// normalisation of the timings that the progress lines carry, so whole
// outputs can be compared exactly.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/fs.h"
#include "pkg/base/sha256.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/sqldb/sqldb.h"
#include "testing/testing.h"

namespace tarnix::e2e {

// The source tree the test was built from (a compile definition of the test
// targets, so it holds also where the test environment lacks
// TARNIX_SOURCE_DIR).
inline std::string SourceTree() { return TARNIX_SOURCE_TREE; }

// The file names of db/<dialect>/migrations/*.sql in the source tree, in
// name order: the set the binary embeds.
inline std::vector<std::string> MigrationFiles(const std::string& dialect) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(SourceTree() + "/db/" + dialect + "/migrations", ec)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".sql")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The version of a migration file: its leading run of digits.
inline std::string VersionOf(const std::string& file) {
  size_t n = 0;
  while (n < file.size() && file[n] >= '0' && file[n] <= '9') ++n;
  return file.substr(0, n);
}

// Replaces the duration at the end of every "Applied: ... in D" and
// "Rolled back: ... in D" line by `placeholder`. A text after " in " that is
// not a well-formed duration stays, so a broken duration still shows up as a
// difference.
inline std::string NormalizeDurations(const std::string& out,
                                      const std::string& placeholder = "<dur>") {
  static const std::regex kDuration(
      R"(-?(0s|[0-9]+(\.[0-9]+)?(ns|µs|ms)|([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9]+)?s))");
  std::istringstream in(out);
  std::string result, line;
  while (std::getline(in, line)) {
    if (line.starts_with("Applied: ") || line.starts_with("Rolled back: ")) {
      size_t at = line.rfind(" in ");
      if (at != std::string::npos && std::regex_match(line.substr(at + 4), kDuration)) {
        line = line.substr(0, at + 4) + placeholder;
      }
    }
    result += line;
    if (!in.eof()) result += '\n';
  }
  return result;
}

// The messages of the log lines on standard error `err`, without their date
// and time; a line without that prefix fails the test and is kept whole.
inline std::vector<std::string> LogMessages(const std::string& err) {
  static const std::regex kPrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> messages;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kPrefix)) << "log line without prefix: " << line;
    messages.push_back(m.empty() ? line : m.suffix().str());
  }
  return messages;
}

// One database of either dialect ("sqlite" or "pg", the test's parameter)
// for one test: a file in the test's folder, or a database of the test
// server that does not exist until a run creates it. The env file .env in
// the test's folder names it.
class DatabaseTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (pg()) {
      TARNIX_REQUIRE_PG_OR_SKIP(server);
      server_ = server;
      pgDb_ = std::make_unique<testutil::MissingPgDatabase>(server);
      url_ = pgDb_->Url();
    } else {
      url_ = "sqlite:app.db";
    }
    files_ = MigrationFiles(dialect());
    ASSERT_EQ(files_.size(), 7u);
    dir_.Write(".env", "DATABASE_URL=" + url_ + "\n");
  }

  bool pg() const { return GetParam() == "pg"; }
  std::string dialect() const { return pg() ? "pg" : "sqlite"; }

  // Runs `program` in the test's folder with -env .env, the environment's
  // DATABASE_URL emptied.
  testutil::RunResult RunWith(const std::string& program, std::vector<std::string> flags,
                              std::vector<std::string> env = {}) {
    flags.insert(flags.begin(), {program, "-env", ".env"});
    env.push_back("DATABASE_URL=");
    return testutil::RunProgram(flags, dir_.path(), env);
  }
  testutil::RunResult Run(std::vector<std::string> flags, std::vector<std::string> env = {}) {
    return RunWith(testutil::MigrateBinary(), std::move(flags), std::move(env));
  }

  // Whether this test's database exists.
  bool DatabaseExists() {
    if (!pg()) return base::PathExists(dir_.Join("app.db"));
    auto h = testutil::OpenPostgres(server_.Url("postgres"));
    auto n = dbutil::QueryValue(*h, "select count(*) from pg_database where datname = $1",
                                {pgDb_->name()});
    EXPECT_TRUE(n.has_value()) << n.error().Message();
    return n && *n == "1";
  }

  // The rows of `sql` on this test's database, each row's columns joined
  // with "|" (NULL as "NULL").
  std::vector<std::string> Query(const std::string& sql) {
    std::unique_ptr<sqldb::Handle> h =
        pg() ? testutil::OpenPostgres(url_) : sqldb::OpenSqlite(dir_.Join("app.db"));
    auto rows = h->Query(sql);
    EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().Message();
    std::vector<std::string> out;
    if (!rows) return out;
    for (dbutil::RowView row : *rows) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        auto v = row.Nullable(i);
        line += (i > 0 ? "|" : "") + (v && *v ? **v : std::string("NULL"));
      }
      out.push_back(line);
    }
    return out;
  }

  std::vector<std::string> Tables() {
    return pg() ? Query(
                      "select table_name from information_schema.tables where table_schema = "
                      "'public' order by 1")
                : Query("select name from sqlite_master where type = 'table' order by 1");
  }
  bool HasTable(const std::string& name) {
    std::vector<std::string> t = Tables();
    return std::find(t.begin(), t.end(), name) != t.end();
  }

  // The history as "version direction checksum", oldest first.
  std::vector<std::string> History() {
    return Query(
        "select version || ' ' || direction || ' ' || coalesce(checksum, 'NULL') from "
        "schema_migrations_history order by id");
  }
  std::vector<std::string> Applied() {
    return Query("select version from schema_migrations order by version");
  }

  // Everything a run could change: the database (whether it exists, its
  // tables and columns, its bookkeeping and history rows) and the files of
  // the test's folder with their contents.
  std::string Snapshot() {
    std::string s = DatabaseExists() ? "database\n" : "no database\n";
    if (DatabaseExists()) {
      std::vector<std::string> tables = Tables();
      for (const std::string& t : tables) s += "table " + t + "\n";
      if (HasTable("schema_migrations")) {
        for (const std::string& v : Applied()) s += "applied " + v + "\n";
      }
      if (HasTable("schema_migrations_history")) {
        for (const std::string& r : Query("select * from schema_migrations_history order by id")) {
          s += "history " + r + "\n";
        }
      }
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      s += "file " + entry.path().string();
      if (entry.is_regular_file()) s += " " + *base::Sha256Hex(*base::OsFS().ReadFile(entry.path().string()));
      s += "\n";
    }
    return s;
  }

  // Runs `sql` on this test's database.
  void Exec(const std::string& sql) {
    if (pg()) {
      testutil::PgExec(server_, pgDb_->name(), sql);
      return;
    }
    auto h = sqldb::OpenSqlite(dir_.Join("app.db"));
    auto r = h->Exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }

  testutil::TempDir dir_;
  testutil::PgServer server_;
  std::unique_ptr<testutil::MissingPgDatabase> pgDb_;
  std::string url_;
  std::vector<std::string> files_;
};

}  // namespace tarnix::e2e
