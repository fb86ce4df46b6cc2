// Runs started at the same moment against one PostgreSQL database, as deploy
// pipelines start them from several replicas: eight runs of the binary on an
// existing and on a missing database, rollbacks at once, and eight engine
// processes whose set holds a CREATE INDEX CONCURRENTLY outside a
// transaction. Every run succeeds and every migration is applied once.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/testing.h"
#include "tests/e2e_util.h"
#include "tests/reliability_util.h"

namespace tarnix {
namespace {

using reliability::Background;
using reliability::CountLines;
using reliability::ExpectAllSucceeded;
using reliability::Gather;
using ::testing::HasSubstr;
using testutil::RunResult;

constexpr int kRuns = 8;

class PgConcurrencyTest : public testutil::PgServerTest {
 protected:
  void SetUpWithServer() override {
    files_ = e2e::MigrationFiles("pg");
    ASSERT_EQ(files_.size(), 7u);
  }

  std::vector<RunResult> RunAtOnce(int n, const std::vector<std::string>& argv,
                                   const std::string& cwd, const std::vector<std::string>& env) {
    return reliability::RunAtOnce(n, argv, cwd, env, outputs_.path());
  }
  std::string Recorded(const std::string& dbname) const {
    return reliability::PgQuery(
        server_, dbname,
        "select coalesce(string_agg(version, ',' order by version), '') from schema_migrations");
  }

  std::vector<std::string> files_;
  testutil::TempDir outputs_;
};

// Two rounds on an existing database and one on a missing one: eight runs
// of the binary in one folder. Then four rollbacks at once undo the four
// newest migrations, one each, and four runs of -da at once the rest.
TEST_F(PgConcurrencyTest, EightBinaryRunsApplyEachMigrationOnce) {
  testutil::TempDir bin;
  for (int round = 0; round < 3; ++round) {
    const bool missing = round == 2;
    // pg_dump in the first round only: under the lock every run dumps in
    // turn, and the rounds are about the migrations.
    const bool dump = round == 0;
    SCOPED_TRACE(missing ? "missing database" : "round " + std::to_string(round));
    std::unique_ptr<testutil::TempPgDatabase> existing;
    std::unique_ptr<testutil::MissingPgDatabase> absent;
    std::string name, url;
    if (missing) {
      absent = std::make_unique<testutil::MissingPgDatabase>(server_);
      name = absent->name();
      url = absent->Url();
    } else {
      existing = std::make_unique<testutil::TempPgDatabase>(server_, "conc");
      name = existing->name();
      url = existing->Url();
    }
    testutil::TempDir dir;
    std::vector<std::string> env = {"DATABASE_URL=" + url};
    if (!dump) env.push_back("PATH=" + reliability::PathWithoutPgDump(bin));
    // Without pg_dump every run says that it wrote no schema file.
    const std::string allowed =
        dump ? "" : " Warning: schema file ./db/schema.sql not written: pg_dump is not installed";
    const auto ExpectAllSucceeded = [&allowed](const std::vector<RunResult>& runs) {
      reliability::ExpectAllSucceeded(runs, allowed);
    };
    std::vector<RunResult> results = RunAtOnce(kRuns, {testutil::MigrateBinary()}, dir.path(), env);
    ExpectAllSucceeded(results);
    const std::string applying = Gather(results, "Applying: ");
    for (const std::string& f : files_) {
      EXPECT_EQ(CountLines(applying, "Applying: " + f), 1) << f << "\n" << applying;
    }
    EXPECT_EQ(Recorded(name), reliability::JoinVersions(files_, 7));
    // The runs wrote the schema file one after another, each one whole.
    EXPECT_EQ(reliability::StrayTempFiles(dir.path()), "");
    if (dump) {
      EXPECT_THAT(dir.Read("db/schema.sql"), HasSubstr("('" + e2e::VersionOf(files_[6]) + "');\n"));
    }

    std::vector<RunResult> downs =
        RunAtOnce(4, {testutil::MigrateBinary(), "-down"}, dir.path(), env);
    ExpectAllSucceeded(downs);
    const std::string rolled = Gather(downs, "Rolling back: ");
    for (size_t i = 0; i < files_.size(); ++i) {
      EXPECT_EQ(CountLines(rolled, "Rolling back: " + files_[i]), i >= 3 ? 1 : 0) << files_[i];
    }
    EXPECT_EQ(Recorded(name), reliability::JoinVersions(files_, 3));

    // Rolling back all at once: the runs share the work, and none fails for
    // finding nothing left that it had seen a moment before.
    std::vector<RunResult> all = RunAtOnce(4, {testutil::MigrateBinary(), "-da"}, dir.path(), env);
    ExpectAllSucceeded(all);
    const std::string rolledAll = Gather(all, "Rolling back: ");
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(CountLines(rolledAll, "Rolling back: " + files_[i]), 1) << files_[i];
    }
    EXPECT_EQ(Recorded(name), "");
  }
}

// Eight engine processes on a set whose second file builds an index
// concurrently, outside a transaction. Runs that wait for the migration lock
// must not hold a snapshot while they wait, or the index build would wait
// for them forever.
TEST_F(PgConcurrencyTest, EngineRunsWithConcurrentIndexBuild) {
  testutil::TempDir set;
  set.Write("001_table.sql",
            "-- migrate:up\ncreate table rel_t (id int primary key, v int);\n"
            "insert into rel_t select g, g % 97 from generate_series(1, 20000) g;\n"
            "-- migrate:down\ndrop table rel_t;\n");
  set.Write("002_index.sql",
            "-- migrate:up transaction:false\ncreate index concurrently idx_rel_t_v on rel_t (v);\n"
            "-- migrate:down transaction:false\ndrop index concurrently idx_rel_t_v;\n");
  set.Write("003_more.sql",
            "-- migrate:up\ncreate table rel_u (id int);\n-- migrate:down\ndrop table rel_u;\n");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testutil::TempPgDatabase db(server_, "conc");
    std::vector<RunResult> results =
        RunAtOnce(kRuns, {TARNIX_RELIABILITY_RUNNER, db.Url(), set.path(), "up"}, set.path(), {});
    ExpectAllSucceeded(results);
    const std::string applying = Gather(results, "Applying: ");
    for (const char* f : {"001_table.sql", "002_index.sql", "003_more.sql"}) {
      EXPECT_EQ(CountLines(applying, std::string("Applying: ") + f), 1) << f << "\n" << applying;
    }
    EXPECT_EQ(Recorded(db.name()), "001,002,003");
    EXPECT_EQ(reliability::PgQuery(server_, db.name(),
                                   "select indisvalid::text from pg_index where indexrelid = "
                                   "'idx_rel_t_v'::regclass"),
              "true");
  }
}

}  // namespace
}  // namespace tarnix
