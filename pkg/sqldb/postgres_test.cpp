// What a PostgreSQL URL's query sends to the server, without a server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/url.h"
#include "pkg/sqldb/sqldb.h"

namespace tarnix::sqldb {
namespace {

base::Values Query(const std::string& raw) {
  base::Result<base::Values> q = base::ParseQuery(raw);
  EXPECT_TRUE(q.has_value()) << raw;
  return q.has_value() ? *q : base::Values{};
}

TEST(PostgresRuntimeParametersTest, FromKeysAndFromTheOptionsParameter) {
  struct Case {
    std::string query;
    std::vector<RuntimeParameter> want;
  };
  const Case cases[] = {
      // libpq settings and other clients' settings are not sent as -c.
      {"sslmode=disable&application_name=x&binary_parameters=yes&target_session_attrs=any", {}},
      {"search_path=tenant1&statement_timeout=5000",
       {{"search_path", "tenant1"}, {"statement_timeout", "5000"}}},
      // Every switch form of "options", escapes and dashes read as the server
      // reads them.
      {"options=-c%20a%3D1%20-cb%3D2%20--lock-timeout%3D3s%20-c%20note%3Dtwo%5C%20words%20-B%2010",
       {{"a", "1"}, {"b", "2"}, {"lock_timeout", "3s"}, {"note", "two words"}}},
      // The keys come after "options", so a key wins over the same name there.
      {"options=-c%20search_path%3Dfirst&search_path=second&Statement_Timeout=1",
       {{"Statement_Timeout", "1"}, {"search_path", "second"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PostgresRuntimeParameters(Query(c.query)), c.want) << c.query;
  }
}

TEST(PostgresOptionsTest, OptionsParameterThenKeysAfterTheEnvironment) {
  EXPECT_EQ(PostgresOptions(Query("sslmode=disable")), "");
  EXPECT_EQ(PostgresOptions(Query("options=-c%20a%3D1&search_path=x&note=a%20b")),
            "-c a=1 -c note=a\\ b -c search_path=x");
  EXPECT_EQ(MergeOptions(nullptr, ""), "");
  EXPECT_EQ(MergeOptions("-c work_mem=64MB", ""), "");
  EXPECT_EQ(MergeOptions("", "-c a=1"), "-c a=1");
  EXPECT_EQ(MergeOptions("-c work_mem=64MB", "-c a=1"), "-c work_mem=64MB -c a=1");
}

TEST(SettingNotTakenErrorTest, NamesTheSettingAndTheLikelyCause) {
  base::Error e = base::MakeError<SettingNotTakenError>("search_path", "tenant1",
                                                        std::string("\"$user\", public"));
  EXPECT_THAT(e.Message(), ::testing::StartsWith(
                               "the server did not take the setting search_path=tenant1 from the "
                               "database URL (its value there is: \"$user\", public); a connection "
                               "pooler"));
  EXPECT_THAT(e.Message(), ::testing::HasSubstr("ignore_startup_parameters = options"));
  ASSERT_NE(base::As<SettingNotTakenError>(e), nullptr);
  EXPECT_EQ(base::As<SettingNotTakenError>(e)->Name(), "search_path");
  EXPECT_THAT(base::MakeError<SettingNotTakenError>("app.tenant", "7", std::nullopt).Message(),
              ::testing::HasSubstr("(it has no such setting)"));
  EXPECT_THAT(e.Message(), ::testing::EndsWith("and leave it out of the URL"));
}

}  // namespace
}  // namespace tarnix::sqldb
