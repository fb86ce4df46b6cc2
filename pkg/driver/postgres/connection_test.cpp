#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/url.h"
#include "pkg/driver/postgres/internal.h"
#include "pkg/driver/postgres/postgres.h"
#include "testing/testing.h"

namespace tarnix::postgres {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ScopedEnv;

base::Url Parse(const std::string& text) {
  base::Result<base::Url> u = base::ParseUrl(text);
  EXPECT_TRUE(u.has_value()) << text << ": " << u.error().Message();
  return u.has_value() ? *u : base::Url{};
}

struct ConnCase {
  std::string in;
  std::string want;
};

class ConnectionStringTest : public ::testing::TestWithParam<ConnCase> {};

TEST_P(ConnectionStringTest, Rewrites) {
  const ConnCase& c = GetParam();
  base::Url u = Parse(c.in);
  const std::string before = u.String();
  EXPECT_EQ(connectionString(u), c.want);
  EXPECT_EQ(u.String(), before) << "the given URL must stay unchanged";
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ConnectionStringTest,
    ::testing::Values(
        ConnCase{"postgres:///app", "postgres://:5432/app?host=%2Ftmp"},
        ConnCase{"postgresql://localhost/app", "postgres://localhost:5432/app"},
        ConnCase{"redshift://localhost/dev", "postgres://localhost:5439/dev"},
        ConnCase{"spanner-postgres://localhost/app", "postgres://localhost:5432/app"},
        ConnCase{"postgres://localhost:6000/app?port=7000", "postgres://localhost:7000/app"},
        ConnCase{"postgres://localhost/app?socket=/var/run/postgresql",
                 "postgres://:5432/app?host=%2Fvar%2Frun%2Fpostgresql"},
        ConnCase{"postgres://localhost/app?sslmode=disable&application_name=x",
                 "postgres://localhost:5432/app?application_name=x&sslmode=disable"},
        // User information passes unchanged, the password included: libpq
        // needs it.
        ConnCase{"postgres://bob:s3cret@db.example:5433/app",
                 "postgres://bob:s3cret@db.example:5433/app"},
        // The socket replaces every earlier host parameter.
        ConnCase{"postgres://localhost/app?host=/a&host=/b&socket=/run/pg",
                 "postgres://:5432/app?host=%2Frun%2Fpg"},
        // A host parameter wins over the URL's host name, keeping its port.
        ConnCase{"postgres://localhost:6543/app?host=/sock", "postgres://:6543/app?host=%2Fsock"},
        // Empty socket and port parameters change nothing and stay.
        ConnCase{"postgres://h/app?socket=&port=", "postgres://h:5432/app?port=&socket="},
        // A malformed port passes through for libpq to report.
        ConnCase{"postgres://h/app?port=abc", "postgres://h:abc/app"},
        ConnCase{"postgres://[::1]/app", "postgres://[::1]:5432/app"},
        ConnCase{"postgres://h/app?search_path=a,b&binary_parameters=yes",
                 "postgres://h:5432/app?binary_parameters=yes&search_path=a%2Cb"},
        // libpq decodes only percent escapes: a space written as "+" would
        // reach it as a plus sign.
        ConnCase{"postgres://h/app?application_name=my+app&options=-c%20a%3Db+c",
                 "postgres://h:5432/app?application_name=my%20app&options=-c%20a%3Db%20c"},
        ConnCase{"postgres://h/app?application_name=a%2Bb",
                 "postgres://h:5432/app?application_name=a%2Bb"},
        // Host lists keep their order, and every host gets an explicit port.
        ConnCase{"postgres://u:pw@h1:5432,h2:5433/db?target_session_attrs=read-write",
                 "postgres://u:pw@h1:5432,h2:5433/db?target_session_attrs=read-write"},
        ConnCase{"postgres://h1,h2:5433,[::1]/db", "postgres://h1:5432,h2:5433,[::1]:5432/db"},
        ConnCase{"redshift://h1,h2/dev", "postgres://h1:5439,h2:5439/dev"},
        ConnCase{"postgres://h1,h2/db?port=6000", "postgres://h1:6000,h2:6000/db"},
        ConnCase{"postgres://h1,h2/db?port=6000,6001", "postgres://h1:6000,h2:6001/db"},
        // Port lists that do not pair up with the hosts are left for libpq to
        // report.
        ConnCase{"postgres://h1,h2/db?port=1,2,3", "postgres://h1:5432,h2:5432/db?port=1%2C2%2C3"},
        // The host parameter's list: the authority keeps one port per host,
        // or one port for all of them.
        ConnCase{"postgres:///db?host=a,b&port=5432,5433&target_session_attrs=any",
                 "postgres://:5432,:5433/db?host=a%2Cb&target_session_attrs=any"},
        ConnCase{"postgres://ignored:7000/db?host=a,b", "postgres://:7000/db?host=a%2Cb"},
        ConnCase{"postgres:///db?host=a,b&port=,6000", "postgres://:5432,:6000/db?host=a%2Cb"},
        // A fragment means nothing to a client and is dropped.
        ConnCase{"postgres://h/app?sslmode=disable#x=y", "postgres://h:5432/app?sslmode=disable"},
        ConnCase{"postgres://h/app#", "postgres://h:5432/app"}));

TEST(ConnectionArgsForDumpTest, UrlAloneWithoutSearchPathOrExtraArgs) {
  EXPECT_THAT(connectionArgsForDump(Parse("postgres://localhost/app"), {}),
              ElementsAre("postgres://localhost:5432/app"));
}

TEST(ConnectionArgsForDumpTest, SchemasThenUserArgsThenUrl) {
  base::Url u = Parse("postgres://u@localhost/app?search_path=a,%20b&sslmode=disable");
  EXPECT_THAT(connectionArgsForDump(u, {"--no-comments", "-v"}),
              ElementsAre("--schema", "\"a\"", "--schema", "\"b\"", "--no-comments", "-v",
                          "postgres://u@localhost:5432/app?sslmode=disable"));
}

// pg_dump reads --schema as a pattern; each schema must match only itself.
TEST(ConnectionArgsForDumpTest, SchemasAreQuotedAsExactPatterns) {
  struct Case {
    std::string searchPath;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},   {"a%22b", "\"a\"\"b\""},     {"a*b", "\"a*b\""},
      {"a.b", "\"a.b\""},       {"a%3Fb", "\"a?b\""},        {"MixedCase", "\"MixedCase\""},
      {"%22%22", "\"\"\"\"\"\""}, {"a%20b", "\"a b\""},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(connectionArgsForDump(Parse("postgres://h/db?search_path=" + c.searchPath), {}),
                ElementsAre("--schema", c.want, "postgres://h:5432/db"))
        << c.searchPath;
  }
  // The fragment reaches neither the schemas nor the URL.
  EXPECT_THAT(connectionArgsForDump(Parse("postgres://h/db?search_path=s#search_path=t"), {}),
              ElementsAre("--schema", "\"s\"", "postgres://h:5432/db"));
}

TEST(ConnectionArgsForDumpTest, SpacesInTheUrlArePercentEncoded) {
  base::Url u = Parse("postgres://h/app?application_name=my+app&search_path=a");
  EXPECT_THAT(connectionArgsForDump(u, {}),
              ElementsAre("--schema", "\"a\"", "postgres://h:5432/app?application_name=my%20app"));
}

TEST(ConnectionArgsForDumpTest, BlankSearchPathElementsGiveNoSchema) {
  base::Url u = Parse("postgres://localhost/app?search_path=,%20,x,");
  EXPECT_THAT(connectionArgsForDump(u, {}),
              ElementsAre("--schema", "\"x\"", "postgres://localhost:5432/app"));
}

TEST(ConnectionArgsForDumpTest, PasswordsAndClientSettingsAreRemoved) {
  base::Url u = Parse(
      "postgres://bob:userpw@localhost/app?password=parampw&binary_parameters=yes&"
      "socket=/run/pg");
  std::vector<std::string> args = connectionArgsForDump(u, {});
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0], "postgres://bob@:5432/app?host=%2Frun%2Fpg");
  EXPECT_THAT(args[0], Not(HasSubstr("pw")));
}

TEST(ConnectionArgsForDumpTest, HostListsAndTargetSessionAttrsReachPgDump) {
  base::Url u = Parse("postgres://u:pw@h1:5432,h2:5433/db?target_session_attrs=read-write");
  EXPECT_THAT(connectionArgsForDump(u, {}),
              ElementsAre("postgres://u@h1:5432,h2:5433/db?target_session_attrs=read-write"));
  u = Parse("postgres://u@/db?host=a,b&port=5432,5433");
  EXPECT_THAT(connectionArgsForDump(u, {}), ElementsAre("postgres://u@:5432,:5433/db?host=a%2Cb"));
}

// libpq refuses URL parameters it does not know, so the run-time settings
// leave pg_dump's URL and travel in PGOPTIONS.
TEST(ConnectionArgsForDumpTest, RunTimeSettingsLeaveTheUrl) {
  base::Url u = Parse(
      "postgres://h/db?statement_timeout=5000&options=-c%20lock_timeout%3D1s&sslmode=disable&"
      "search_path=a&application_name=x");
  EXPECT_THAT(connectionArgsForDump(u, {}),
              ElementsAre("--schema", "\"a\"", "postgres://h:5432/db?application_name=x&sslmode=disable"));
}

TEST(DumpOptionsTest, RunTimeSettingsMergeWithPgoptions) {
  struct Case {
    std::string url;
    std::optional<std::string> pgoptions;
    std::string want;
  };
  const Case cases[] = {
      {"postgres://h/db?sslmode=disable", std::nullopt, ""},
      // Without settings of its own the URL leaves PGOPTIONS as it is.
      {"postgres://h/db?search_path=x", "-c work_mem=64MB", ""},
      {"postgres://h/db?statement_timeout=5000", std::nullopt, "-c statement_timeout=5000"},
      {"postgres://h/db?statement_timeout=5000", "", "-c statement_timeout=5000"},
      {"postgres://h/db?statement_timeout=5000&search_path=x", "-c work_mem=64MB",
       "-c work_mem=64MB -c statement_timeout=5000"},
      {"postgres://h/db?options=-c%20lock_timeout%3D1s&tarnix.note=two%20words&sslmode=require",
       std::nullopt, "-c lock_timeout=1s -c tarnix.note=two\\ words"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("PGOPTIONS", c.pgoptions);
    EXPECT_EQ(dumpOptions(Parse(c.url)), c.want) << c.url;
  }
}

TEST(DumpPasswordTest, QueryParameterWinsOverUserInfo) {
  EXPECT_EQ(dumpPassword(Parse("postgres://bob:userpw@h/app?password=parampw")), "parampw");
  EXPECT_EQ(dumpPassword(Parse("postgres://bob:userpw@h/app?password=")), "userpw");
  EXPECT_EQ(dumpPassword(Parse("postgres://bob@h/app")), "");
}

}  // namespace
}  // namespace tarnix::postgres
