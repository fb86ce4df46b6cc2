#include "cmd/migrate/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "cmd/migrate/cli_test_util.h"
#include "db/migrations.h"
#include "pkg/base/fs.h"
#include "pkg/driver/sqlite/sqlite.h"
#include "pkg/tarnix/errors.h"
#include "testing/fixtures.h"
#include "testing/testing.h"

namespace tarnix::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::IsErr;

class RunMigrateTest : public testutil::InTempDirTest {
 protected:
  static void SetUpTestSuite() { sqlite::Register(); }
  void SetUp() override { ::unsetenv("DATABASE_URL"); }

  std::string run(const EnvConfig& config, bool down, bool downAll, base::Status* status) {
    std::ostringstream out;
    *status = runMigrate(config, down, downAll, out);
    return out.str();
  }
};

TEST_F(RunMigrateTest, ApplyDumpRollBackOneThenAll) {
  const std::string head =
      "\nDatabase: sqlite:app.db\nMigrations:\n" + SetListing(*db::MigrationsSqlite());
  EnvConfig config{.DatabaseURL = "'sqlite:app.db'", .SchemaFile = "schema.sql"};
  base::Status s;

  std::string out = run(config, false, false, &s);
  TARNIX_ASSERT_OK(s);
  EXPECT_THAT(out, StartsWith(head + "\nApplying...\nCreating: app.db\n"
                                     "Applying: 20260403130933_create_tenants.sql\n"));
  EXPECT_THAT(out,
              EndsWith("\nMigrations applied successfully!\n\nDumping schema to schema.sql...\n"
                       "Schema dumped successfully!\n"));
  EXPECT_THAT(tmp_.Read("schema.sql"), StartsWith("CREATE TABLE "));
  EXPECT_THAT(tmp_.Read("schema.sql"), HasSubstr("CREATE TABLE schema_migrations"));

  // Nothing is pending the second time.
  out = run(config, false, false, &s);
  TARNIX_ASSERT_OK(s);
  EXPECT_THAT(out, Not(HasSubstr("Applying: ")));
  EXPECT_THAT(out, HasSubstr("\nApplying...\nWriting: ./db/schema.sql\n"
                             "Migrations applied successfully!\n"));

  // A rollback never dumps.
  tmp_.Write("schema.sql", "kept\n");
  out = run(config, true, false, &s);
  TARNIX_ASSERT_OK(s);
  EXPECT_THAT(out, StartsWith(head + "\nRolling back last migration...\n"));
  const auto names = db::MigrationsSqlite()->ReadDir(".");
  ASSERT_TRUE(names.has_value());
  EXPECT_THAT(out, HasSubstr("\nRolling back: " + names->back().name + "\n"));
  EXPECT_THAT(out, EndsWith("Rollback completed successfully!\n"));

  // -da wins over -down and rolls back the six left, newest first.
  out = run(config, true, true, &s);
  TARNIX_ASSERT_OK(s);
  EXPECT_THAT(out, StartsWith(head + "\nRolling back all migrations...\n"));
  EXPECT_THAT(
      out, EndsWith("No more migrations to rollback.\nAll migrations rolled back successfully!\n"));
  EXPECT_EQ(tmp_.Read("schema.sql"), "kept\n");

  // Now nothing is applied: -da calls no rollback, -down fails.
  out = run(config, false, true, &s);
  TARNIX_ASSERT_OK(s);
  EXPECT_EQ(out, head +
                     "\nRolling back all migrations...\nNo more migrations to rollback.\n"
                     "All migrations rolled back successfully!\n");
  out = run(config, true, false, &s);
  EXPECT_THAT(s, IsErr(ErrNoRollback));
  EXPECT_THAT(out, Not(HasSubstr("Rollback completed successfully!")));
}

TEST_F(RunMigrateTest, UrlFromEnvironmentWithQuotesStripped) {
  ASSERT_EQ(::setenv("DATABASE_URL", "\"sqlite3:./env.db\"", 1), 0);
  base::Status s;
  std::string out = run(EnvConfig{}, false, false, &s);
  ::unsetenv("DATABASE_URL");
  TARNIX_ASSERT_OK(s);
  EXPECT_THAT(out, StartsWith("\nDatabase: sqlite3:./env.db\n"));
  EXPECT_TRUE(base::PathExists(tmp_.Join("env.db")));
}

TEST_F(RunMigrateTest, DumpFailureIsWrapped) {
  EnvConfig config{.DatabaseURL = "sqlite3:./app.db", .SchemaFile = "missing/dir/schema.sql"};
  base::Status s;
  std::string out = run(config, false, false, &s);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(),
              StartsWith("failed to dump schema: failed to write schema file: "));
  EXPECT_THAT(out, EndsWith("\nDumping schema to missing/dir/schema.sql...\n"));
}

TEST_F(RunMigrateTest, PasswordsAreMaskedInDatabaseLine) {
  struct Case {
    std::string url, shown;
  };
  const std::vector<Case> cases = {
      {"postgres://app:s3cretpw@127.0.0.1:1/db?sslmode=disable",
       "postgres://app:xxxxx@127.0.0.1:1/db?sslmode=disable"},
      {"postgresql://127.0.0.1:1/db?password=s3cretpw&sslmode=disable",
       "postgresql://127.0.0.1:1/db?password=xxxxx&sslmode=disable"},
      // Settings in the keyword form instead of a URL: a text without a
      // scheme, which the engine refuses, but which is printed first.
      {"host=127.0.0.1 port=1 password=s3cretpw dbname=db",
       "host=127.0.0.1 port=1 password=xxxxx dbname=db"},
      {"dbname=db password = 's3cretpw \\' x' host=127.0.0.1",
       "dbname=db password = xxxxx host=127.0.0.1"},
      {"password=s3cretpw\\ x", "password=xxxxx"},
  };
  for (const Case& c : cases) {
    base::Status s;
    std::string out = run(EnvConfig{.DatabaseURL = c.url}, false, false, &s);
    ASSERT_FALSE(s.has_value()) << c.url;
    EXPECT_EQ(out, "\nDatabase: " + c.shown + "\nMigrations:\n");
    EXPECT_THAT(s.error().Message(), Not(HasSubstr("s3cretpw")));
  }
}

TEST_F(RunMigrateTest, UnparsableUrlFailsBeforePrinting) {
  // A malformed query pair would be dropped by every reader (a TLS
  // requirement quietly lost), so it fails the URL too; the error never
  // shows the pair, which may be a password.
  for (const std::string url :
       {"postgres://h/db%zz", "postgres://h/db?sslmode=require%",
        "postgresql://127.0.0.1:1/db?password=s3cretpw%zz&sslmode=disable",
        "postgres://h/db?sslmode=require;x=y", "sqlite3:./app.db?mode=ro%"}) {
    base::Status s;
    std::string out = run(EnvConfig{.DatabaseURL = url}, false, false, &s);
    ASSERT_FALSE(s.has_value()) << url;
    EXPECT_EQ(out, "") << url;
    EXPECT_THAT(s.error().Message(), HasSubstr("parse URL: ")) << url;
    EXPECT_THAT(s.error().Message(), Not(HasSubstr("s3cretpw"))) << url;
  }
  EXPECT_FALSE(base::PathExists("app.db"));
}

TEST(GetMigrationsFS, ChoosesSetByScheme) {
  const auto pg = db::MigrationsPG();
  const auto lite = db::MigrationsSqlite();
  auto firstFile = [](const base::ReadOnlyFS& fs) {
    auto data = fs.ReadFile("20260403130933_create_tenants.sql");
    return data ? *data : std::string("<unreadable>");
  };
  struct Case {
    std::string url;
    bool wantPG;
  };
  for (const Case& c : std::vector<Case>{{"postgres://h/db", true},
                                         {"POSTGRESQL://h/db", true},
                                         {"PostGres://h/db", true},
                                         {"redshift://h/db", false},
                                         {"sqlite3:./x.db", false},
                                         {"sqlite:x.db", false},
                                         {"./x.db", false}}) {
    auto fs = getMigrationsFS(c.url);
    ASSERT_TRUE(fs.has_value()) << c.url;
    EXPECT_EQ(firstFile(**fs), firstFile(c.wantPG ? *pg : *lite)) << c.url;
  }
  EXPECT_NE(firstFile(*pg), firstFile(*lite));
  auto bad = getMigrationsFS("postgres://h/db%zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("invalid database URL: "));
}

}  // namespace
}  // namespace tarnix::cli
