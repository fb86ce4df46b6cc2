#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/migrate/cli_test_util.h"
#include "cmd/migrate/run.h"
#include "db/migrations.h"
#include "pkg/base/url.h"
#include "pkg/driver/postgres/postgres.h"
#include "testing/fixtures.h"
#include "testing/testing.h"

namespace tarnix::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::MissingPgDatabase;

class RunMigratePgTest : public testutil::InTempDirTest {
 protected:
  static void SetUpTestSuite() { postgres::Register(); }
};

std::string maskedDatabaseLine(const std::string& url) {
  auto u = base::ParseUrl(url);
  EXPECT_TRUE(u.has_value());
  return "\nDatabase: " + u->Masked() + "\n";
}

TEST_F(RunMigratePgTest, MissingDatabaseIsListedCreatedAndMigrated) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  MissingPgDatabase missing(server);
  const std::string url = missing.Url();

  // Rolling back a database that does not exist still fails at the listing.
  for (auto [down, downAll] : {std::pair{true, false}, std::pair{false, true}}) {
    std::ostringstream out;
    base::Status s = runMigrate(EnvConfig{.DatabaseURL = url}, down, downAll, out);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(out.str(), maskedDatabaseLine(url) + "Migrations:\n");
  }

  std::ostringstream out;
  base::Status s =
      runMigrate(EnvConfig{.DatabaseURL = url, .SchemaFile = "schema.sql"}, false, false, out);
  TARNIX_ASSERT_OK(s);
  EXPECT_THAT(out.str(), StartsWith(maskedDatabaseLine(url) + "Migrations:\n" +
                                    SetListing(*db::MigrationsPG()) +
                                    "\nApplying...\nCreating: " + missing.name() + "\n"));
  EXPECT_THAT(out.str(), EndsWith("Migrations applied successfully!\n\nDumping schema to "
                                  "schema.sql...\nSchema dumped successfully!\n"));
  EXPECT_THAT(tmp_.Read("schema.sql"), StartsWith("CREATE TABLE \""));
  EXPECT_THAT(tmp_.Read("schema.sql"),
              HasSubstr("CREATE TABLE \"schema_migrations\" (\n    \"version\" varchar NOT NULL"));
  if (!server.password.empty()) {
    EXPECT_THAT(out.str(), Not(HasSubstr(":" + server.password + "@")));
  }

  // The second run lists through the engine and applies nothing.
  std::ostringstream again;
  TARNIX_ASSERT_OK(runMigrate(EnvConfig{.DatabaseURL = url}, false, false, again));
  EXPECT_THAT(again.str(), StartsWith(maskedDatabaseLine(url) + "Migrations:\n" +
                                      SetListing(*db::MigrationsPG()) + "\nApplying...\n"));
  EXPECT_THAT(again.str(), Not(HasSubstr("Applying: ")));
  EXPECT_THAT(again.str(), EndsWith("\nMigrations applied successfully!\n"));
}

TEST_F(RunMigratePgTest, RefusedLoginShowsNoPassword) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  testutil::TempPgDatabase db(server, "login");
  // Roles are cluster-wide: name it after the unique database.
  const std::string role = db.name() + "_role";
  testutil::PgExec(server, db.name(), "CREATE ROLE " + role + " LOGIN PASSWORD 'right-pw'");
  testutil::PgServer wrong = server;
  wrong.user = role;
  wrong.password = "Wr0ngSecretPw";
  std::ostringstream out;
  base::Status s = runMigrate(EnvConfig{.DatabaseURL = wrong.Url(db.name())}, false, false, out);
  testutil::PgExec(server, db.name(), "DROP ROLE " + role);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(out.str(), Not(HasSubstr("Wr0ngSecretPw")));
  EXPECT_THAT(s.error().Message(), Not(HasSubstr("Wr0ngSecretPw")));
}

}  // namespace
}  // namespace tarnix::cli
