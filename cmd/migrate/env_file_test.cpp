#include "cmd/migrate/env_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "pkg/base/fs.h"
#include "testing/testing.h"

namespace tarnix::cli {
namespace {

using ::testing::HasSubstr;
using testutil::IsErr;
using testutil::TempDir;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

// Every case uses its own variable names, so exports of one case cannot
// leak into another.
struct EnvCase {
  std::string label;
  std::string content;
  EnvConfig want;
  std::vector<std::pair<std::string, std::string>> wantEnv{};  // name -> value or "<unset>"
};
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.label; }

class LoadEnvFileCase : public ::testing::TestWithParam<EnvCase> {};

TEST_P(LoadEnvFileCase, ReadsConfigAndExports) {
  const EnvCase& c = GetParam();
  TempDir dir;
  dir.Write("env", c.content);
  base::Result<EnvConfig> got = loadEnvFile(dir.Join("env"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->DatabaseURL, c.want.DatabaseURL);
  EXPECT_EQ(got->MigrationsDir, c.want.MigrationsDir);
  EXPECT_EQ(got->SchemaFile, c.want.SchemaFile);
  for (const auto& [name, value] : c.wantEnv) EXPECT_EQ(env(name.c_str()), value) << name;
}

const std::string kNbsp = "\xC2\xA0";
const std::string kIdeographicSpace = "\xE3\x80\x80";

INSTANTIATE_TEST_SUITE_P(
    Format, LoadEnvFileCase,
    ::testing::Values(
        EnvCase{"three_keys",
                "DATABASE_URL=postgres://h/db\nTARNIX_MIGRATIONS_DIR=db/pg/migrations\n"
                "TARNIX_SCHEMA_FILE=schema.sql\n",
                {"postgres://h/db", "db/pg/migrations", "schema.sql"}},
        EnvCase{"spaces_and_quotes",
                "  DATABASE_URL  =  \"sqlite3:./x.db\"  \n",
                {.DatabaseURL = "sqlite3:./x.db"}},
        EnvCase{"crlf",
                "TARNIX_SCHEMA_FILE=s.sql\r\nTARNIX_MIGRATIONS_DIR=m\r\n",
                {.MigrationsDir = "m", .SchemaFile = "s.sql"}},
        EnvCase{"last_line_without_end",
                "TARNIX_SCHEMA_FILE=a\nTARNIX_SCHEMA_FILE=b",
                {.SchemaFile = "b"}},
        EnvCase{"unicode_space_around_key_and_value",
                kNbsp + "TARNIX_SCHEMA_FILE" + kNbsp + "=" + kIdeographicSpace + "s.sql" +
                    "\xE2\x80\x83\xC2\x85\n",
                {.SchemaFile = "s.sql"}},
        EnvCase{"nbsp_inside_value_kept",
                "TARNIX_SCHEMA_FILE=a" + kNbsp + "b\n",
                {.SchemaFile = "a" + kNbsp + "b"}},
        EnvCase{"invalid_utf8_is_not_space",
                "TARNIX_SCHEMA_FILE=\xC2 x \xA0\n",
                {.SchemaFile = "\xC2 x \xA0"}},
        EnvCase{"value_keeps_equals", "TARNIX_ENVT_EQ=a=b\n", {}, {{"TARNIX_ENVT_EQ", "a=b"}}},
        EnvCase{"comments", "# DATABASE_URL=x\n   # TARNIX_SCHEMA_FILE=y\n\n \t\n", {}},
        EnvCase{"no_inline_comment",
                "TARNIX_SCHEMA_FILE=value # note\n",
                {.SchemaFile = "value # note"}},
        EnvCase{"quoted_then_comment",
                "TARNIX_SCHEMA_FILE=\"value\" # note\n",
                {.SchemaFile = "value\" # note"}},
        EnvCase{"mixed_quote_runs", "TARNIX_SCHEMA_FILE='\"x\"'\n", {.SchemaFile = "x"}},
        EnvCase{"unpaired_quotes", "TARNIX_SCHEMA_FILE=\"x'\n", {.SchemaFile = "x"}},
        EnvCase{"inner_quotes_kept", "TARNIX_SCHEMA_FILE=\"a'b\"\n", {.SchemaFile = "a'b"}},
        EnvCase{"space_inside_quotes_kept", "TARNIX_SCHEMA_FILE=\" a \"\n", {.SchemaFile = " a "}},
        EnvCase{"lone_quote_pair", "TARNIX_ENVT_EMPTYQ=\"\"\n", {}, {{"TARNIX_ENVT_EMPTYQ", ""}}},
        EnvCase{"tenant_query_keeps_its_closing_literal",
                "TARNIX_TENANT_SCHEMAS=select nspname from pg_namespace where nspname like 't\\_%'\n",
                {.TenantSchemas = "select nspname from pg_namespace where nspname like 't\\_%'"}},
        EnvCase{"tenant_query_quoted_whole",
                "TARNIX_TENANT_SCHEMAS=\"select 'a' union select 'b'\"\n",
                {.TenantSchemas = "select 'a' union select 'b'"}},
        EnvCase{"no_equals_skipped", "TARNIX_SCHEMA_FILE\nDATABASE_URL\n", {}},
        EnvCase{"leading_equals_changes_nothing", "=value\n", {}},
        EnvCase{"export_prefix_is_part_of_key",
                "export DATABASE_URL=x\n",
                {},
                {{"export DATABASE_URL", "x"}}},
        EnvCase{"keys_are_case_sensitive", "database_url=x\n", {}, {{"database_url", "x"}}},
        EnvCase{"first_export_wins_last_config_wins",
                "TARNIX_ENVT_TWICE=one\nTARNIX_ENVT_TWICE=two\n",
                {},
                {{"TARNIX_ENVT_TWICE", "one"}}}),
    [](const auto& info) { return info.param.label; });

TEST(LoadEnvFile, ExportsOnlyIntoUnsetOrEmptyVariables) {
  ASSERT_EQ(::setenv("TARNIX_ENVT_SET", "shell", 1), 0);
  ASSERT_EQ(::setenv("TARNIX_ENVT_EMPTY", "", 1), 0);
  ::unsetenv("TARNIX_ENVT_UNSET");
  ::unsetenv("TARNIX_ENVT_BLANK");
  TempDir dir;
  dir.Write("env",
            "TARNIX_ENVT_SET=file\nTARNIX_ENVT_EMPTY=file\nTARNIX_ENVT_UNSET=file\n"
            "TARNIX_ENVT_BLANK=\n");
  ASSERT_TRUE(loadEnvFile(dir.Join("env")).has_value());
  EXPECT_EQ(env("TARNIX_ENVT_SET"), "shell");
  EXPECT_EQ(env("TARNIX_ENVT_EMPTY"), "file");
  EXPECT_EQ(env("TARNIX_ENVT_UNSET"), "file");
  EXPECT_EQ(env("TARNIX_ENVT_BLANK"), "");
}

TEST(LoadEnvFile, RecognisedKeyReachesConfigEvenWhenEnvironmentKeepsItsValue) {
  ASSERT_EQ(::setenv("TARNIX_SCHEMA_FILE", "from-shell.sql", 1), 0);
  TempDir dir;
  dir.Write("env", "TARNIX_SCHEMA_FILE=from-file.sql\n");
  base::Result<EnvConfig> got = loadEnvFile(dir.Join("env"));
  ::unsetenv("TARNIX_SCHEMA_FILE");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->SchemaFile, "from-file.sql");
}

TEST(LoadEnvFile, LineLimit) {
  // The line with its line end must fit in 65,536 bytes.
  const std::string key = "TARNIX_SCHEMA_FILE=";
  struct Case {
    size_t lineBytes;  // the line without its line end
    std::string end;
    bool ok;
  };
  const std::vector<Case> cases = {
      {65535, "\n", true},  {65535, "", true},  {65534, "\r\n", true},
      {65536, "\n", false}, {65536, "", false}, {65535, "\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lineBytes) + " bytes, end of " + std::to_string(c.end.size()));
    const std::string value(c.lineBytes - key.size(), 'a');
    TempDir dir;
    dir.Write("env", key + value + c.end);
    base::Result<EnvConfig> got = loadEnvFile(dir.Join("env"));
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->SchemaFile, value);
    } else {
      EXPECT_THAT(got, IsErr(ErrLineTooLong()));
    }
  }
}

TEST(LoadEnvFile, LongLineFailsAfterExportingEarlierLines) {
  ::unsetenv("TARNIX_ENVT_BEFORE");
  ::unsetenv("TARNIX_ENVT_AFTER");
  TempDir dir;
  dir.Write("env",
            "TARNIX_ENVT_BEFORE=yes\nX=" + std::string(70000, 'x') + "\nTARNIX_ENVT_AFTER=yes\n");
  base::Result<EnvConfig> got = loadEnvFile(dir.Join("env"));
  ASSERT_THAT(got, IsErr(ErrLineTooLong()));
  EXPECT_THAT(got.error().Message(), HasSubstr(dir.Join("env")));
  EXPECT_EQ(env("TARNIX_ENVT_BEFORE"), "yes");
  EXPECT_EQ(env("TARNIX_ENVT_AFTER"), "<unset>");
}

TEST(LoadEnvFile, OpenAndReadErrors) {
  TempDir dir;
  base::Result<EnvConfig> missing = loadEnvFile(dir.Join("nope"));
  ASSERT_FALSE(missing.has_value());
  const auto* os = base::As<base::OsError>(missing.error());
  ASSERT_NE(os, nullptr) << missing.error().Message();
  EXPECT_EQ(os->Errno(), ENOENT);
  EXPECT_EQ(os->Op(), "open");

  base::Result<EnvConfig> empty = loadEnvFile("");
  ASSERT_FALSE(empty.has_value());

  base::Result<EnvConfig> folder = loadEnvFile(dir.path());
  ASSERT_FALSE(folder.has_value());
  os = base::As<base::OsError>(folder.error());
  ASSERT_NE(os, nullptr) << folder.error().Message();
  EXPECT_EQ(os->Errno(), EISDIR);
}

}  // namespace
}  // namespace tarnix::cli
