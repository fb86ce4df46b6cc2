// End-to-end runs of the built binary with -jobs N: several env files run at
// once must look exactly like the same env files run one after another: the
// same output, each run's lines together and in env-file order, the same
// warnings and errors, the same exit status, and each run with the
// environment that the env files before it left.
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "pkg/dbutil/dbutil.h"
#include "pkg/sqldb/sqldb.h"
#include "testing/testing.h"
#include "tests/e2e_util.h"

namespace tarnix {
namespace {

using ::testing::HasSubstr;
using testutil::RunResult;

// The log lines without their time stamps, the progress without durations.
RunResult Normalized(RunResult r) {
  static const std::regex kStamp(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  r.out = e2e::NormalizeDurations(r.out);
  r.err = std::regex_replace(r.err, kStamp, "$1");
  return r;
}

// Runs `args` in a fresh folder holding `files`, DATABASE_URL unset.
RunResult RunIn(const std::vector<std::pair<std::string, std::string>>& files,
                const std::vector<std::string>& args) {
  testutil::TempDir dir;
  dir.Write("db/sqlite/.keep", "");
  for (const auto& [name, content] : files) dir.Write(name, content);
  return Normalized(testutil::RunMigrate(args, dir.path(), {"DATABASE_URL="}));
}

// The env files of one invocation, chosen so that a run which saw another
// run's environment, or whose lines mixed with another's, would print
// something else: the first file names no database and so takes the default
// (or, had it seen a later export, inherited.db); the second fails on a line
// too long after exporting its DATABASE_URL, which the fourth, naming no
// database, then takes; one file is missing, one name is empty, and two runs
// fail. No two runs share a database, so their order cannot change their
// output, and each lives in a folder of its own, since SQLite runs in one
// folder take turns.
const std::vector<std::pair<std::string, std::string>> kFleet = {
    {".env-default", "TARNIX_SCHEMA_FILE=default.sql\n"},
    {".env-partial", "DATABASE_URL=sqlite3:./inherited/auth.db\n# " + std::string(70000, 'x') + "\n"},
    {".env-two", "DATABASE_URL=sqlite3:./two/auth.db\n"},
    {".env-inherit", "TARNIX_SCHEMA_FILE=inherit.sql\n"},
    {".env-bad", "DATABASE_URL=postgres://%zz/x\n"},
    {".env-three", "DATABASE_URL=sqlite3:./three/auth.db\nTARNIX_SCHEMA_FILE=missing/three.sql\n"},
    {".env-four", "DATABASE_URL=sqlite3:./four/auth.db\n"},
};
const std::string kList =
    ".env-default,.env-partial,.env-two,.env-inherit,.env-missing,,.env-bad,.env-three,.env-four";

TEST(JobsTest, RunsAtOnceLookLikeRunsOneAfterAnother) {
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, std::vector<std::string>{"-down"}}) {
    std::vector<std::string> sequential = {"-env", kList};
    sequential.insert(sequential.end(), flags.begin(), flags.end());
    std::vector<std::string> atOnce = sequential;
    atOnce.insert(atOnce.end(), {"-jobs", "4"});
    RunResult want = RunIn(kFleet, sequential);
    RunResult got = RunIn(kFleet, atOnce);
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
  }
  // What the sequential run shows, so the comparison above is not between two
  // equally wrong outputs.
  RunResult want = RunIn(kFleet, {"-env", kList});
  EXPECT_THAT(want.err, HasSubstr("DATABASE_URL not set, using default\n"));
  EXPECT_THAT(want.out, HasSubstr("Database: sqlite3:./two/auth.db\n"));
  EXPECT_THAT(want.err, HasSubstr("Warning: could not load env file .env-partial: "));
  EXPECT_THAT(want.out, HasSubstr("Database: sqlite3:./inherited/auth.db\n"));
  EXPECT_THAT(want.err, HasSubstr("Warning: could not load env file .env-missing: "));
  EXPECT_THAT(want.err, HasSubstr("Error migrating .env-bad: "));
  EXPECT_THAT(want.err, HasSubstr("Error migrating .env-three: failed to dump schema"));
}

// -jobs 1, and -jobs with a single env file, are the plain run.
TEST(JobsTest, OneJobOrOneFileRunsInProcess) {
  RunResult one = RunIn(kFleet, {"-env", ".env-two", "-jobs", "8"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_THAT(one.out, HasSubstr("Migrations applied successfully!\n"));
  EXPECT_EQ(RunIn(kFleet, {"-jobs=1", "-env", kList}).out, RunIn(kFleet, {"-env", kList}).out);
}

// A fleet of tenant databases on the server, run four at a time: every
// database gets every migration, and the output stays in env-file order.
TEST(JobsTest, TenantDatabasesOnTheServer) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  std::vector<std::unique_ptr<testutil::TempPgDatabase>> dbs;
  std::vector<std::pair<std::string, std::string>> files;
  std::string list;
  for (int i = 0; i < 6; ++i) {
    dbs.push_back(std::make_unique<testutil::TempPgDatabase>(server, "jobs"));
    const std::string name = ".env-tenant" + std::to_string(i);
    files.push_back({name, "DATABASE_URL=" + dbs.back()->Url() + "\n"});
    list += (i > 0 ? "," : "") + name;
  }
  RunResult r = RunIn(files, {"-jobs", "4", "-env", list});
  EXPECT_EQ(r.status, 0) << r.err;
  // One whole block per run, in env-file order.
  std::vector<std::string> blocks;
  for (size_t at = r.out.find("\nDatabase: "); at != std::string::npos;) {
    size_t next = r.out.find("\nDatabase: ", at + 1);
    blocks.push_back(r.out.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  ASSERT_EQ(blocks.size(), dbs.size()) << r.out;
  for (size_t i = 0; i < dbs.size(); ++i) {
    EXPECT_THAT(blocks[i], HasSubstr("/" + dbs[i]->name() + "?"));
    EXPECT_THAT(blocks[i], ::testing::EndsWith("Migrations applied successfully!\n"));
    std::unique_ptr<sqldb::Handle> h = sqldb::OpenPostgres(dbs[i]->Url());
    EXPECT_THAT(dbutil::QueryValue(*h, "select count(*) from schema_migrations"),
                ::testing::Optional(std::string("7")));
  }
}

}  // namespace
}  // namespace tarnix
