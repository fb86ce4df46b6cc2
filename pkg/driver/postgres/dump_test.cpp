#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "pkg/driver/postgres/postgres.h"

namespace tarnix::postgres {
namespace {

struct VersionCase {
  std::string text;  // what follows "pg_dump (PostgreSQL) "
  bool parses;
  bool restrictKey;
};

class PgDumpVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PgDumpVersionTest, RestrictKeySupport) {
  const VersionCase& c = GetParam();
  std::optional<pgDumpVersion> v =
      parsePgDumpVersion("pg_dump (PostgreSQL) " + c.text + " (Debian " + c.text + "-1)\n");
  ASSERT_EQ(v.has_value(), c.parses) << c.text;
  if (v) {
    EXPECT_EQ(v->supportsRestrictKey(), c.restrictKey) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, PgDumpVersionTest,
                         ::testing::Values(VersionCase{"17.5", true, false},
                                           VersionCase{"17.6", true, true},
                                           VersionCase{"16.9", true, false},
                                           VersionCase{"16.10", true, true},
                                           VersionCase{"15.13", true, false},
                                           VersionCase{"15.14", true, true},
                                           VersionCase{"18.0", true, true},
                                           VersionCase{"14.19", true, false},
                                           VersionCase{"18beta1", false, false},
                                           VersionCase{"99999999999.1", false, false}));

TEST(PgDumpVersionTest, ReadsBothNumbers) {
  std::optional<pgDumpVersion> v = parsePgDumpVersion("pg_dump (PostgreSQL) 16.10");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 16);
  EXPECT_EQ(v->minor, 10);
  EXPECT_FALSE(parsePgDumpVersion("pg_dump 16.10"));
  EXPECT_FALSE(parsePgDumpVersion(""));
}

TEST(RestrictKeyTest, DefaultAndSetting) {
  const char* saved = std::getenv("TARNIX_PG_DUMP_RESTRICT_KEY");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;

  unsetenv("TARNIX_PG_DUMP_RESTRICT_KEY");
  EXPECT_EQ(restrictKey(), "tarnix");
  setenv("TARNIX_PG_DUMP_RESTRICT_KEY", "", 1);
  EXPECT_EQ(restrictKey(), "tarnix");
  setenv("TARNIX_PG_DUMP_RESTRICT_KEY", "Abc123", 1);
  EXPECT_EQ(restrictKey(), "Abc123");

  if (restore) {
    setenv("TARNIX_PG_DUMP_RESTRICT_KEY", restore->c_str(), 1);
  } else {
    unsetenv("TARNIX_PG_DUMP_RESTRICT_KEY");
  }
}

constexpr char kComment[] = "\n--\n-- Tarnix schema migrations\n--\n\n";

TEST(MigrationsBlockTest, EmptyTableGivesTheCommentOnly) {
  EXPECT_EQ(migrationsBlock("public.schema_migrations", {}), kComment);
}

TEST(MigrationsBlockTest, OneRowPerVersionInTheGivenOrder) {
  EXPECT_EQ(migrationsBlock("public.schema_migrations", {"'20260403130933'", "'20260403132426'"}),
            std::string(kComment) +
                "INSERT INTO public.schema_migrations (version) VALUES\n"
                "    ('20260403130933'),\n"
                "    ('20260403132426');\n");
}

TEST(MigrationsBlockTest, LiteralsAndNameAreUsedAsGiven) {
  // The server has already doubled the quote and quoted the odd schema name.
  EXPECT_EQ(migrationsBlock("\"My Schema\".schema_migrations", {"'001_o''brien'"}),
            std::string(kComment) +
                "INSERT INTO \"My Schema\".schema_migrations (version) VALUES\n"
                "    ('001_o''brien');\n");
}

TEST(MigrationLockKeyTest, FixedPerTableName) {
  EXPECT_EQ(migrationLockKey("schema_migrations"), migrationLockKey("schema_migrations"));
  EXPECT_NE(migrationLockKey("schema_migrations"), migrationLockKey("other.schema_migrations"));
  // The key is part of the contract between processes, possibly of
  // different builds: it must never change.
  EXPECT_EQ(migrationLockKey("schema_migrations"), static_cast<std::int64_t>(0x9d4bea47682fb7d0ull))
      << std::hex << migrationLockKey("schema_migrations");
}

}  // namespace
}  // namespace tarnix::postgres
