#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/url.h"
#include "pkg/driver/postgres/postgres.h"

namespace tarnix::postgres {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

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
                 "postgres://h:5432/app?application_name=a%2Bb"}));

TEST(ConnectionArgsForDumpTest, UrlAloneWithoutSearchPathOrExtraArgs) {
  EXPECT_THAT(connectionArgsForDump(Parse("postgres://localhost/app"), {}),
              ElementsAre("postgres://localhost:5432/app"));
}

TEST(ConnectionArgsForDumpTest, SchemasThenUserArgsThenUrl) {
  base::Url u = Parse("postgres://u@localhost/app?search_path=a,%20b&sslmode=disable");
  EXPECT_THAT(connectionArgsForDump(u, {"--no-comments", "-v"}),
              ElementsAre("--schema", "a", "--schema", "b", "--no-comments", "-v",
                          "postgres://u@localhost:5432/app?sslmode=disable"));
}

TEST(ConnectionArgsForDumpTest, SpacesInTheUrlArePercentEncoded) {
  base::Url u = Parse("postgres://h/app?options=-c+lock_timeout%3D5s&search_path=a");
  EXPECT_THAT(connectionArgsForDump(u, {}),
              ElementsAre("--schema", "a", "postgres://h:5432/app?options=-c%20lock_timeout%3D5s"));
}

TEST(ConnectionArgsForDumpTest, BlankSearchPathElementsGiveNoSchema) {
  base::Url u = Parse("postgres://localhost/app?search_path=,%20,x,");
  EXPECT_THAT(connectionArgsForDump(u, {}),
              ElementsAre("--schema", "x", "postgres://localhost:5432/app"));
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

TEST(DumpPasswordTest, QueryParameterWinsOverUserInfo) {
  EXPECT_EQ(dumpPassword(Parse("postgres://bob:userpw@h/app?password=parampw")), "parampw");
  EXPECT_EQ(dumpPassword(Parse("postgres://bob:userpw@h/app?password=")), "userpw");
  EXPECT_EQ(dumpPassword(Parse("postgres://bob@h/app")), "");
}

}  // namespace
}  // namespace tarnix::postgres
