#include "pkg/driver/postgres/target.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/base/url.h"
#include "pkg/tarnix/errors.h"
#include "testing/testing.h"

namespace tarnix::postgres {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ScopedEnv;

base::Url Parse(const std::string& text) {
  base::Result<base::Url> u = base::ParseUrl(text);
  EXPECT_TRUE(u.has_value()) << text << ": " << u.error().Message();
  return u.has_value() ? *u : base::Url{};
}

Target Make(const std::string& url, Environment env = Environment()) {
  base::Result<Target> t = NewTarget(Parse(url), env);
  EXPECT_TRUE(t.has_value()) << url << ": " << t.error().Message();
  return t.has_value() ? *t : Target{};
}

// "keyword=value" for every setting, in order.
std::vector<std::string> Pairs(const sqldb::PgParams& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.keywords.size(); ++i) out.push_back(s.keywords[i] + "=" + s.values[i]);
  return out;
}

std::string Value(const Target& t, const std::string& keyword) {
  const std::string* v = t.Setting(keyword);
  return v ? *v : "<unset>";
}

struct HostsCase {
  std::string url;
  std::vector<sqldb::PgHost> want;
};

class TargetHostsTest : public ::testing::TestWithParam<HostsCase> {};

TEST_P(TargetHostsTest, ListsEveryHostWithItsPort) {
  EXPECT_THAT(Make(GetParam().url).params.hosts, ElementsAreArray(GetParam().want)) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, TargetHostsTest,
    ::testing::Values(
        // Nothing names a host: the socket folder is pinned, not left to
        // libpq's compiled-in default or PGHOST.
        HostsCase{"postgres:///app", {{"/tmp", "", "5432"}}},
        HostsCase{"postgresql://localhost/app", {{"localhost", "", "5432"}}},
        HostsCase{"redshift://localhost/dev", {{"localhost", "", "5439"}}},
        HostsCase{"postgres://localhost:6000/app?port=7000", {{"localhost", "", "7000"}}},
        HostsCase{"postgres://localhost/app?socket=/var/run/postgresql",
                  {{"/var/run/postgresql", "", "5432"}}},
        HostsCase{"postgres://localhost/app?host=/a&host=/b&socket=/run/pg",
                  {{"/run/pg", "", "5432"}}},
        HostsCase{"postgres://localhost:6543/app?host=/sock", {{"/sock", "", "6543"}}},
        HostsCase{"postgres://[::1]/app", {{"::1", "", "5432"}}},
        HostsCase{"postgres://h1,h2:5433,[::1]/db",
                  {{"h1", "", "5432"}, {"h2", "", "5433"}, {"::1", "", "5432"}}},
        HostsCase{"redshift://h1,h2/dev", {{"h1", "", "5439"}, {"h2", "", "5439"}}},
        // One port parameter serves every host; a list pairs up.
        HostsCase{"postgres://h1,h2/db?port=6000", {{"h1", "", "6000"}, {"h2", "", "6000"}}},
        HostsCase{"postgres://h1,h2/db?port=6000,6001", {{"h1", "", "6000"}, {"h2", "", "6001"}}},
        HostsCase{"postgres:///db?host=a,b&port=5432,5433",
                  {{"a", "", "5432"}, {"b", "", "5433"}}},
        HostsCase{"postgres://ignored:7000/db?host=a,b", {{"a", "", "7000"}, {"b", "", "7000"}}},
        HostsCase{"postgres:///db?host=a,b&port=,6000", {{"a", "", "5432"}, {"b", "", "6000"}}},
        HostsCase{"postgres://h1,h2/db?hostaddr=10.0.0.1,10.0.0.2",
                  {{"h1", "10.0.0.1", "5432"}, {"h2", "10.0.0.2", "5432"}}}));

TEST(TargetTest, ListsThatDoNotPairUpAreRefusedByCount) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"postgres://u:Secret-42@h1,h2/db?port=1,2,3",
       "the database URL lists 2 hosts and 3 ports; give one port for every host or one port "
       "for all of them"},
      {"postgres:///db?host=a,b,c&port=1,2", "the database URL lists 3 hosts and 2 ports"},
      {"postgres://h1,h2/db?hostaddr=10.0.0.1",
       "the database URL lists 2 hosts and 1 host addresses; give one address for every host"},
  };
  for (const Case& c : cases) {
    base::Result<Target> t = NewTarget(Parse(c.url), Environment());
    ASSERT_FALSE(t.has_value()) << c.url;
    EXPECT_THAT(t.error().Message(), HasSubstr(c.want));
    EXPECT_THAT(t.error().Message(), Not(HasSubstr("Secret")));
  }
}

// A URL without "//" and an authority would reach the local socket with a
// database named by the rest of the text, and a secret under a keyword of the
// wrong case would go to the server as a setting of its own: both are
// refused, shown masked.
TEST(TargetTest, UrlsWithoutAnAuthorityAreRefused) {
  for (const std::string url :
       {"postgres:/app:Pw1x@db.example/auth", "postgres:app:Pw1x@db.example/auth",
        "postgresql:/db", "redshift:db", "postgres:", "postgres:///app:Pw1x@db.example/auth",
        "postgres:////app:Pw1x@db/auth", "postgres://db/auth?PASSWORD=Pw1x",
        "postgres://db/auth?sslmode=disable&sslPassword=Pw1x"}) {
    base::Result<Target> t = NewTarget(Parse(url), Environment());
    ASSERT_FALSE(t.has_value()) << url;
    EXPECT_TRUE(base::Is(t.error(), ErrInvalidURL)) << url;
    // A URL that ends in its colon is quoted, so it does not run into the
    // message's own.
    const std::string masked = base::MaskUrlText(url);
    EXPECT_THAT(t.error().Message(),
                ::testing::AnyOf(HasSubstr("invalid database URL " + masked + ": "),
                                 HasSubstr("invalid database URL \"" + masked + "\": ")));
    EXPECT_THAT(t.error().Message(), Not(HasSubstr("Pw1x")));
  }
  // The host-less forms that name the local socket still do.
  for (const std::string url :
       {"postgres:///app", "postgres:///app?host=/run/postgresql", "postgres://@/app",
        "postgres:///my@db", "postgres://bob:pw@/app"}) {
    TARNIX_EXPECT_OK(NewTarget(Parse(url), Environment()));
  }
}

TEST(TargetTest, SettingsOfTheUrl) {
  Target t = Make(
      "postgres://bob:userpw@h/app?password=parampw&sslmode=disable&application_name=a&"
      "application_name=b&binary_parameters=yes&search_path=s1,s2&statement_timeout=5000&"
      "target_session_attrs=read-write#frag");
  EXPECT_THAT(Pairs(t.params),
              ElementsAre("dbname=app", "user=bob", "password=parampw", "application_name=b",
                          "sslmode=disable", "target_session_attrs=read-write",
                          "options=-c search_path=s1,s2 -c statement_timeout=5000",
                          "fallback_application_name=migrate", "connect_timeout=10"));
  EXPECT_THAT(t.params.runtime, ElementsAre(sqldb::RuntimeParameter{"search_path", "s1,s2"},
                                     sqldb::RuntimeParameter{"statement_timeout", "5000"}));
  EXPECT_EQ(t.Database(), "app");
}

// The environment given decides, never the process environment.
TEST(TargetTest, EnvironmentSnapshotFillsTheGaps) {
  ScopedEnv processUser("USER", "from-process");
  ScopedEnv processOptions("PGOPTIONS", "-c work_mem=1MB");
  struct Case {
    std::string url;
    std::map<std::string, std::string, std::less<>> env;
    std::string user, options, timeout;
    int timeoutSeconds;
  };
  const Case cases[] = {
      {"postgres://h/db", {}, "<unset>", "<unset>", "10", 10},
      {"postgres://h/db", {{"USER", "alice"}}, "alice", "<unset>", "10", 10},
      // libpq reads PGUSER itself, and a service file may name the user.
      {"postgres://h/db", {{"USER", "alice"}, {"PGUSER", "carol"}}, "<unset>", "<unset>", "10", 10},
      {"postgres://h/db", {{"USER", "alice"}, {"PGSERVICE", "svc"}}, "<unset>", "<unset>", "10",
       10},
      {"postgres://h/db?service=svc", {{"USER", "alice"}}, "<unset>", "<unset>", "10", 10},
      {"postgres://dave@h/db", {{"USER", "alice"}}, "dave", "<unset>", "10", 10},
      // Without run-time settings in the URL, libpq reads PGOPTIONS itself.
      {"postgres://h/db", {{"PGOPTIONS", "-c work_mem=64MB"}}, "<unset>", "<unset>", "10", 10},
      {"postgres://h/db?lock_timeout=1s",
       {{"PGOPTIONS", "-c work_mem=64MB"}},
       "<unset>",
       "-c work_mem=64MB -c lock_timeout=1s",
       "10",
       10},
      {"postgres://h/db", {{"PGCONNECT_TIMEOUT", "3"}}, "<unset>", "<unset>", "3", 3},
      {"postgres://h/db", {{"PGCONNECT_TIMEOUT", ""}}, "<unset>", "<unset>", "10", 10},
      {"postgres://h/db?connect_timeout=5", {{"PGCONNECT_TIMEOUT", "3"}}, "<unset>", "<unset>",
       "5", 5},
      // As libpq reads it: zero waits forever, one second means two.
      {"postgres://h/db?connect_timeout=0", {}, "<unset>", "<unset>", "0", 0},
      {"postgres://h/db?connect_timeout=1", {}, "<unset>", "<unset>", "1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Target t = Make(c.url, Environment(c.env));
    EXPECT_EQ(Value(t, "user"), c.user);
    EXPECT_EQ(Value(t, "options"), c.options);
    EXPECT_EQ(Value(t, "connect_timeout"), c.timeout);
    EXPECT_EQ(t.connectTimeout, std::chrono::seconds(c.timeoutSeconds));
  }
}

TEST(TargetTest, ApplicationNameFallsBackToMigrate) {
  EXPECT_EQ(Value(Make("postgres://h/db"), "fallback_application_name"), "migrate");
  EXPECT_EQ(Value(Make("postgres://h/db?fallback_application_name=x"),
                  "fallback_application_name"),
            "x");
}

// Only the primary can serve a run: a host list asks for it whatever the
// URL says, and a single host keeps its settings so that a standby there is
// refused by name.
TEST(TargetTest, HostListsAskForASessionThatCanWrite) {
  struct Case {
    std::string url;
    bool writableOnly;
    std::string attrs;
  };
  const Case cases[] = {
      {"postgres://h1,h2/db", true, "<unset>"},
      // The tool's own check replaces the URL's.
      {"postgres://h1,h2/db?target_session_attrs=any", true, "<unset>"},
      {"postgres:///db?host=a,b", true, "<unset>"},
      // Servers without pg_is_in_recovery leave the check to libpq.
      {"redshift://h1,h2/db", false, "read-write"},
      {"postgres://h1/db", false, "<unset>"},
      {"postgres://h1/db?target_session_attrs=any", false, "any"},
  };
  for (const Case& c : cases) {
    Target t = Make(c.url);
    EXPECT_EQ(t.params.writableOnly, c.writableOnly) << c.url;
    EXPECT_EQ(Value(t, "target_session_attrs"), c.attrs) << c.url;
  }
  Target maintenance = Make("postgres://h1/app?sslmode=disable").OnDatabase("postgres");
  EXPECT_EQ(maintenance.Database(), "postgres");
  EXPECT_EQ(Value(maintenance, "sslmode"), "disable");
}

TEST(TargetTest, HostIndexFindsTheServerByName) {
  Target t = Make("postgres:///db?host=/run/pg,/run/pg&port=1,2");
  EXPECT_EQ(t.HostIndex("/run/pg/.s.PGSQL.2"), 1u);
  t = Make("postgres://h1,[::1]:5433/db");
  EXPECT_EQ(t.HostIndex("[::1]:5433"), 1u);
  EXPECT_EQ(t.HostIndex("elsewhere:1"), 0u);
}

struct DumpCase {
  std::string url;
  std::vector<std::string> args;  // with the user arguments "--extra"
};

class TargetDumpArgsTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(TargetDumpArgsTest, SchemasThenUserArgsThenTheUrl) {
  EXPECT_THAT(Make(GetParam().url).DumpArgs({"--extra"}), ElementsAreArray(GetParam().args));
}

INSTANTIATE_TEST_SUITE_P(
    Urls, TargetDumpArgsTest,
    ::testing::Values(
        DumpCase{"postgres://localhost/app", {"--extra", "postgres://localhost:5432/app"}},
        DumpCase{"postgres:///app", {"--extra", "postgres://:5432/app?host=%2Ftmp"}},
        DumpCase{"postgres://u@localhost/app?search_path=a,%20b&sslmode=disable",
                 {"--schema", "\"a\"", "--schema", "\"b\"", "--extra",
                  "postgres://u@localhost:5432/app?sslmode=disable"}},
        // Blank elements give no schema; each schema matches only itself.
        DumpCase{"postgres://h/db?search_path=,%20,a%22b,a*b,",
                 {"--schema", "\"a\"\"b\"", "--schema", "\"a*b\"", "--extra",
                  "postgres://h:5432/db"}},
        // Passwords, settings of other clients, run-time settings and the
        // fragment stay out; the password travels in the environment.
        DumpCase{"postgres://bob:userpw@localhost/app?password=parampw&binary_parameters=yes&"
                 "socket=/run/pg&statement_timeout=5000&options=-c%20a%3Db#x=y",
                 {"--extra", "postgres://bob@:5432/app?host=%2Frun%2Fpg"}},
        DumpCase{"postgres://h/app?application_name=my+app",
                 {"--extra", "postgres://h:5432/app?application_name=my%20app"}},
        DumpCase{"postgres://u:pw@h1:5432,h2:5433/db?target_session_attrs=read-write",
                 {"--extra", "postgres://u@h1:5432,h2:5433/db?target_session_attrs=read-write"}},
        // A host list asks for the primary, whatever the URL says.
        DumpCase{"postgres://u@/db?host=a,b&port=5432,5433&target_session_attrs=any",
                 {"--extra",
                  "postgres://u@:5432,:5433/db?host=a%2Cb&target_session_attrs=read-write"}},
        DumpCase{"postgres://[::1],h2/db?hostaddr=::1,10.0.0.2",
                 {"--extra",
                  "postgres://[::1]:5432,h2:5432/"
                  "db?hostaddr=%3A%3A1%2C10.0.0.2&target_session_attrs=read-write"}}));

// pg_dump starts at the host that served the run, so that a standby that
// lacks the new database yet is not the first host it tries.
TEST(TargetTest, DumpStartsAtTheHostGiven) {
  Target t = Make("postgres://h1,h2:5433,h3/db?hostaddr=10.0.0.1,10.0.0.2,10.0.0.3");
  EXPECT_THAT(t.DumpArgs({}, 1),
              ElementsAre("postgres://h2:5433,h3:5432,h1:5432/"
                          "db?hostaddr=10.0.0.2%2C10.0.0.3%2C10.0.0.1&target_session_attrs=read-write"));
  t = Make("postgres:///db?host=a,b&port=1,2");
  EXPECT_THAT(t.DumpArgs({}, 1),
              ElementsAre("postgres://:2,:1/db?host=b%2Ca&target_session_attrs=read-write"));
}

TEST(TargetTest, DumpEnvironment) {
  struct Case {
    std::string url;
    std::map<std::string, std::string, std::less<>> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"postgres://h/db?connect_timeout=3", {}, {}},
      {"postgres://h/db", {}, {"PGCONNECT_TIMEOUT=10"}},
      {"postgres://h/db", {{"PGCONNECT_TIMEOUT", "4"}}, {}},
      {"postgres://bob:userpw@h/db?password=parampw&connect_timeout=3", {}, {"PGPASSWORD=parampw"}},
      {"postgres://bob:userpw@h/db?password=&connect_timeout=3", {}, {"PGPASSWORD=userpw"}},
      // Without run-time settings of its own the URL leaves PGOPTIONS as it
      // is; search_path reaches pg_dump as --schema only.
      {"postgres://h/db?search_path=x&connect_timeout=3", {{"PGOPTIONS", "-c work_mem=64MB"}}, {}},
      {"postgres://h/db?statement_timeout=5000&search_path=x&connect_timeout=3",
       {{"PGOPTIONS", "-c work_mem=64MB"}},
       {"PGOPTIONS=-c work_mem=64MB -c statement_timeout=5000"}},
      {"postgres://h/db?tarnix.note=two%20words&connect_timeout=3",
       {},
       {"PGOPTIONS=-c tarnix.note=two\\ words"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Make(c.url, Environment(c.env)).dumpEnv, ElementsAreArray(c.want)) << c.url;
  }
}

// sslpassword has no environment variable: it leaves pg_dump's URL for a
// service file, which for a named service also carries the user's own group.
TEST(TargetTest, SecretsWithoutAVariableGoToTheDumpServiceFile) {
  testutil::TempDir dir;
  dir.Write("services", "[other]\nsslmode=disable\n\n[app]\n# a comment\n dbname = appdb\nsslmode=require\n[late]\n");
  dir.Write("etc/pg_service.conf", "[sys]\nport=6543\n");
  const Environment env({{"PGSERVICEFILE", dir.Join("services")}, {"PGSYSCONFDIR", dir.Join("etc")}});
  struct Case {
    std::string url, service, text;
  };
  const Case cases[] = {
      {"postgres://bob:pw@h/db?sslpassword=k3y", "tarnix_dump", "[tarnix_dump]\nsslpassword=k3y\n"},
      {"postgres://bob:pw@h/db?sslpassword=k3y&service=app", "app",
       "[app]\nsslpassword=k3y\ndbname = appdb\nsslmode=require\n"},
      {"postgres://h/db?sslpassword=k3y&service=sys", "sys", "[sys]\nsslpassword=k3y\nport=6543\n"},
      {"postgres://h/db?sslpassword=k3y&service=none", "none", "[none]\nsslpassword=k3y\n"},
  };
  for (const Case& c : cases) {
    const Target t = Make(c.url, env);
    for (const std::string& arg : t.DumpArgs({})) EXPECT_THAT(arg, Not(HasSubstr("k3y"))) << c.url;
    base::Result<std::pair<std::string, std::string>> file = DumpServiceFile(t);
    ASSERT_TRUE(file.has_value()) << c.url << ": " << file.error().Message();
    EXPECT_EQ(file->first, c.text) << c.url;
    EXPECT_EQ(file->second, c.service) << c.url;
  }
  EXPECT_TRUE(Make("postgres://bob:pw@h/db", env).dumpServiceSecrets.empty());
  EXPECT_THAT(DumpServiceFile(Make("postgres://h/db?sslpassword=a%0Ab", env)),
              testutil::HasErrText("the database URL's sslpassword holds a line break, which "
                                   "pg_dump cannot be given"));
}

TEST(EnvironmentTest, CurrentCopiesTheProcessEnvironment) {
  ScopedEnv set("TARNIX_TARGET_TEST", "a=b");
  ScopedEnv empty("TARNIX_TARGET_EMPTY", "");
  Environment env = Environment::Current();
  EXPECT_EQ(env.Get("TARNIX_TARGET_TEST"), "a=b");
  EXPECT_EQ(env.Get("TARNIX_TARGET_EMPTY"), "");
  EXPECT_FALSE(env.IsSet("TARNIX_TARGET_EMPTY"));
  EXPECT_EQ(env.Get("TARNIX_TARGET_UNSET"), std::nullopt);
  EXPECT_THAT(Environment().Get("PATH"), testing::Eq(std::nullopt));
}

}  // namespace
}  // namespace tarnix::postgres
