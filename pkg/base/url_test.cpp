#include "pkg/base/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tarnix::base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What ParseUrl should make of one text, and how it prints back.
struct ParseCase {
  std::string text;
  Url want;
  std::string printed;  // String(); empty means the text itself
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.text; }

Url MakeUrl(std::string scheme, std::string host, std::string path, std::string rawQuery = "") {
  Url u;
  u.scheme = std::move(scheme);
  u.host = std::move(host);
  u.path = std::move(path);
  u.rawQuery = std::move(rawQuery);
  return u;
}

Url WithUser(Url u, std::string user) {
  u.hasUserInfo = true;
  u.user = std::move(user);
  return u;
}

Url WithPassword(Url u, std::string user, std::string password) {
  u = WithUser(std::move(u), std::move(user));
  u.hasPassword = true;
  u.password = std::move(password);
  return u;
}

Url Opaque(std::string scheme, std::string opaque, std::string rawQuery = "") {
  Url u;
  u.scheme = std::move(scheme);
  u.opaque = std::move(opaque);
  u.rawQuery = std::move(rawQuery);
  return u;
}

class ParseUrlTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUrlTest, ParsesFieldsAndPrintsBack) {
  const ParseCase& c = GetParam();
  auto got = ParseUrl(c.text);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->scheme, c.want.scheme);
  EXPECT_EQ(got->opaque, c.want.opaque);
  EXPECT_EQ(got->hasUserInfo, c.want.hasUserInfo);
  EXPECT_EQ(got->user, c.want.user);
  EXPECT_EQ(got->hasPassword, c.want.hasPassword);
  EXPECT_EQ(got->password, c.want.password);
  EXPECT_EQ(got->host, c.want.host);
  EXPECT_EQ(got->path, c.want.path);
  EXPECT_EQ(got->rawQuery, c.want.rawQuery);
  EXPECT_EQ(got->forceQuery, c.want.forceQuery);
  EXPECT_EQ(got->fragment, c.want.fragment);
  const std::string printed = c.printed.empty() ? c.text : c.printed;
  EXPECT_EQ(got->String(), printed);
  // What String() prints parses to the same URL again.
  auto again = ParseUrl(printed);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->String(), printed);
}

Url WithFragment(Url u, std::string fragment) {
  u.fragment = std::move(fragment);
  return u;
}

Url WithForceQuery(Url u) {
  u.forceQuery = true;
  return u;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseUrlTest,
    ::testing::Values(
        // Connection URLs as the PostgreSQL driver writes them.
        ParseCase{"postgres://:5432/app?host=%2Ftmp", MakeUrl("postgres", ":5432", "/app", "host=%2Ftmp"), ""},
        ParseCase{"postgres://localhost:5432/app", MakeUrl("postgres", "localhost:5432", "/app"), ""},
        ParseCase{"postgres://localhost:5439/dev", MakeUrl("postgres", "localhost:5439", "/dev"), ""},
        ParseCase{"postgres://:5432/app?host=%2Fvar%2Frun%2Fpostgresql",
                  MakeUrl("postgres", ":5432", "/app", "host=%2Fvar%2Frun%2Fpostgresql"), ""},
        ParseCase{"postgres://localhost:5432/app?application_name=x&sslmode=disable",
                  MakeUrl("postgres", "localhost:5432", "/app", "application_name=x&sslmode=disable"), ""},
        // Database URLs as users write them.
        ParseCase{"postgres:///app", MakeUrl("postgres", "", "/app"), ""},
        ParseCase{"postgresql://localhost/app", MakeUrl("postgresql", "localhost", "/app"), ""},
        ParseCase{"redshift://localhost/dev", MakeUrl("redshift", "localhost", "/dev"), ""},
        ParseCase{"spanner-postgres://localhost/app", MakeUrl("spanner-postgres", "localhost", "/app"), ""},
        ParseCase{"postgres://localhost:6000/app?port=7000",
                  MakeUrl("postgres", "localhost:6000", "/app", "port=7000"), ""},
        ParseCase{"postgres://localhost/app?socket=/var/run/postgresql",
                  MakeUrl("postgres", "localhost", "/app", "socket=/var/run/postgresql"), ""},
        ParseCase{"postgres://localhost/app?sslmode=disable&application_name=x",
                  MakeUrl("postgres", "localhost", "/app", "sslmode=disable&application_name=x"), ""},
        ParseCase{"POSTGRES://localhost/app", MakeUrl("postgres", "localhost", "/app"),
                  "postgres://localhost/app"},
        // User information: decoded when parsed, escaped again when printed.
        ParseCase{"postgres://u:p%40ss@localhost:5432/app",
                  WithPassword(MakeUrl("postgres", "localhost:5432", "/app"), "u", "p@ss"), ""},
        ParseCase{"postgres://u:p@ss@localhost/app",
                  WithPassword(MakeUrl("postgres", "localhost", "/app"), "u", "p@ss"),
                  "postgres://u:p%40ss@localhost/app"},
        ParseCase{"postgres://u%3Ax:a%2Fb%3Ac@h/d",
                  WithPassword(MakeUrl("postgres", "h", "/d"), "u:x", "a/b:c"), ""},
        ParseCase{"postgres://bob@h/d", WithUser(MakeUrl("postgres", "h", "/d"), "bob"), ""},
        ParseCase{"postgres://bob:@h/d", WithPassword(MakeUrl("postgres", "h", "/d"), "bob", ""), ""},
        ParseCase{"postgres://@h/d", WithUser(MakeUrl("postgres", "h", "/d"), ""), ""},
        // IPv6 literals keep their brackets in the host.
        ParseCase{"postgres://[::1]:5432/app", MakeUrl("postgres", "[::1]:5432", "/app"), ""},
        ParseCase{"postgres://[fe80::1%25eth0]/app", MakeUrl("postgres", "[fe80::1%25eth0]", "/app"), ""},
        // SQLite: the opaque form, the hierarchical form and bare paths.
        ParseCase{"sqlite3:./db/sqlite/test.db", Opaque("sqlite3", "./db/sqlite/test.db"), ""},
        ParseCase{"sqlite:data.db", Opaque("sqlite", "data.db"), ""},
        ParseCase{"sqlite3:./x.db?_fk=1&mode=rwc", Opaque("sqlite3", "./x.db", "_fk=1&mode=rwc"), ""},
        ParseCase{"SQLite3:x.db", Opaque("sqlite3", "x.db"), "sqlite3:x.db"},
        // A scheme alone, or with an empty authority, prints as written.
        ParseCase{"sqlite:", Opaque("sqlite", ""), ""},
        ParseCase{"sqlite://", MakeUrl("sqlite", "", ""), ""},
        ParseCase{"postgres://", MakeUrl("postgres", "", ""), ""},
        ParseCase{"sqlite:///tmp/x.db", MakeUrl("sqlite", "", "/tmp/x.db"), ""},
        // No authority at all keeps its single slash.
        ParseCase{"sqlite:/tmp/x.db", MakeUrl("sqlite", "", "/tmp/x.db"), ""},
        ParseCase{"sqlite:/%2Fx.db", MakeUrl("sqlite", "", "//x.db"), "sqlite:////x.db"},
        ParseCase{"./x.db", MakeUrl("", "", "./x.db"), ""},
        ParseCase{"/tmp/x.db", MakeUrl("", "", "/tmp/x.db"), ""},
        // A bare path that would read back as an authority or a scheme.
        ParseCase{"%2F/x", MakeUrl("", "", "//x"), ""},
        ParseCase{"1a%3Ab/c:d", MakeUrl("", "", "1a:b/c:d"), ""},
        ParseCase{"db/file with space.db", MakeUrl("", "", "db/file with space.db"),
                  "db/file%20with%20space.db"},
        // Path escapes are decoded; '?' and '#' in the path come back escaped.
        ParseCase{"postgres://h/my%20db", MakeUrl("postgres", "h", "/my db"), ""},
        ParseCase{"postgres://h/a%3Fb%23c", MakeUrl("postgres", "h", "/a?b#c"), ""},
        // Query and fragment.
        ParseCase{"postgres://h/d?", WithForceQuery(MakeUrl("postgres", "h", "/d")), ""},
        ParseCase{"postgres://h/d?a=1&a=2&b", MakeUrl("postgres", "h", "/d", "a=1&a=2&b"), ""},
        ParseCase{"postgres://h/d#frag%20x", WithFragment(MakeUrl("postgres", "h", "/d"), "frag x"), ""},
        ParseCase{"postgres://h/d?x=1#f", WithFragment(MakeUrl("postgres", "h", "/d", "x=1"), "f"), ""},
        ParseCase{"postgres://h", MakeUrl("postgres", "h", ""), ""}));

TEST(UrlTest, HostnameAndPort) {
  struct Case {
    std::string host, hostname, port;
  };
  for (const Case& c : std::vector<Case>{{"localhost:5432", "localhost", "5432"},
                                         {"localhost", "localhost", ""},
                                         {":5432", "", "5432"},
                                         {"", "", ""},
                                         {"[::1]:6000", "::1", "6000"},
                                         {"[::1]", "::1", ""},
                                         {"host:", "host", ""}}) {
    Url u;
    u.host = c.host;
    EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.Port(), c.port) << c.host;
  }
}

TEST(UrlTest, HostList) {
  struct Case {
    std::string host;
    std::vector<HostPort> want;
  };
  for (const Case& c : std::vector<Case>{
           {"localhost:5432", {{"localhost", "5432"}}},
           {"", {{"", ""}}},
           {"h1:5432,h2:5433", {{"h1", "5432"}, {"h2", "5433"}}},
           {"h1,h2:5433,h3", {{"h1", ""}, {"h2", "5433"}, {"h3", ""}}},
           {"[::1]:5432,[fe80::1],h", {{"::1", "5432"}, {"fe80::1", ""}, {"h", ""}}},
           {":5432,:5433", {{"", "5432"}, {"", "5433"}}},
           {"h1,", {{"h1", ""}, {"", ""}}}}) {
    Url u;
    u.host = c.host;
    EXPECT_EQ(u.Hosts(), c.want) << c.host;
  }
  // A multi-host authority parses, and prints back as written.
  auto u = ParseUrl("postgres://u:pw@h1:5432,h2:5433/db?target_session_attrs=read-write");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->host, "h1:5432,h2:5433");
  EXPECT_EQ(u->String(), "postgres://u:pw@h1:5432,h2:5433/db?target_session_attrs=read-write");
  EXPECT_EQ(u->Masked(), "postgres://u:xxxxx@h1:5432,h2:5433/db?target_session_attrs=read-write");
}

TEST(UrlTest, RewrittenHostAndQueryPrint) {
  // The driver rewrites a parsed URL field by field and prints it.
  auto u = ParseUrl("postgres:///app?socket=/var/run/postgresql&b=2");
  ASSERT_TRUE(u.has_value());
  Values q = u->Query();
  q.Set("host", q.Get("socket"));
  q.Del("socket");
  u->host = ":5432";
  u->rawQuery = q.Encode();
  EXPECT_EQ(u->String(), "postgres://:5432/app?b=2&host=%2Fvar%2Frun%2Fpostgresql");

  auto withUser = ParseUrl("postgres://u:p%40ss@localhost/app");
  ASSERT_TRUE(withUser.has_value());
  withUser->host = "localhost:5432";
  EXPECT_EQ(withUser->String(), "postgres://u:p%40ss@localhost:5432/app");
  withUser->hasPassword = false;
  withUser->password.clear();
  EXPECT_EQ(withUser->String(), "postgres://u@localhost:5432/app");
}

TEST(ValuesTest, EncodeSortsKeysAndEscapes) {
  Values v;
  v.Add("sslmode", "disable");
  v.Add("b", "2");
  v.Add("a", "x y");
  v.Add("b", "1");
  v.Add("host", "/tmp");
  v.Add("k&=", "v&=+%");
  EXPECT_EQ(v.Encode(), "a=x+y&b=2&b=1&host=%2Ftmp&k%26%3D=v%26%3D%2B%25&sslmode=disable");
  EXPECT_EQ(Values().Encode(), "");
}

TEST(ValuesTest, GetSetAddDel) {
  Values v;
  EXPECT_FALSE(v.Has("a"));
  EXPECT_EQ(v.Get("a"), "");
  v.Add("a", "1");
  v.Add("a", "2");
  EXPECT_EQ(v.Get("a"), "1");
  v.Set("a", "3");
  EXPECT_EQ(v.All().at("a"), std::vector<std::string>{"3"});
  v.Del("a");
  EXPECT_FALSE(v.Has("a"));
  v.Del("missing");
}

TEST(ValuesTest, ParseQuery) {
  auto v = ParseQuery("a=1&b=x+y%21&a=2&empty=&flag&&c=%2Ftmp");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->All().at("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v->Get("b"), "x y!");
  EXPECT_TRUE(v->Has("empty"));
  EXPECT_TRUE(v->Has("flag"));
  EXPECT_EQ(v->Get("c"), "/tmp");
  EXPECT_EQ(v->All().size(), 5u);

  // A semicolon is no separator, and malformed pairs are errors that
  // Url::Query drops while keeping the rest.
  EXPECT_FALSE(ParseQuery("a=1;b=2").has_value());
  EXPECT_FALSE(ParseQuery("a=%zz").has_value());
  Url u;
  u.rawQuery = "a=1;b=2&c=3&d=%zz&e=5";
  Values q = u.Query();
  EXPECT_EQ(q.Encode(), "c=3&e=5");
}

TEST(QueryEscapeTest, EscapesAndUnescapes) {
  EXPECT_EQ(QueryEscape("a b/c?d=e&f+g~h-i_j.k"), "a+b%2Fc%3Fd%3De%26f%2Bg~h-i_j.k");
  EXPECT_EQ(QueryEscape("\xc3\xa9"), "%C3%A9");
  auto back = QueryUnescape("a+b%2Fc%3fd");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "a b/c?d");
  EXPECT_FALSE(QueryUnescape("%4").has_value());
  EXPECT_FALSE(QueryUnescape("%g1").has_value());
  EXPECT_EQ(PathEscape("/a b/c?d#e"), "/a%20b/c%3Fd%23e");
}

TEST(UrlMaskedTest, MasksEveryPassword) {
  struct Case {
    std::string text, masked;
  };
  for (const Case& c : std::vector<Case>{
           {"postgres://bob:secret@localhost:5432/app?sslmode=disable",
            "postgres://bob:xxxxx@localhost:5432/app?sslmode=disable"},
           {"postgres://bob:p%40ss@localhost/app", "postgres://bob:xxxxx@localhost/app"},
           {"postgres://bob:@localhost/app", "postgres://bob:xxxxx@localhost/app"},
           {"postgres://localhost/app?sslmode=disable&password=secret&application_name=x",
            "postgres://localhost/app?sslmode=disable&password=xxxxx&application_name=x"},
           {"postgres://localhost/app?password=a&password=b", "postgres://localhost/app?password=xxxxx&password=xxxxx"},
           {"postgres://localhost/app?pass%77ord=secret", "postgres://localhost/app?pass%77ord=xxxxx"},
           {"postgres://localhost/app?PASSWORD=a&SslPassword=b",
            "postgres://localhost/app?PASSWORD=xxxxx&SslPassword=xxxxx"},
           {"postgres://bob:secret@localhost/app?z=1&password=secret",
            "postgres://bob:xxxxx@localhost/app?z=1&password=xxxxx"},
           {"postgres://bob@localhost/app?password_hint=a&passwords=b",
            "postgres://bob@localhost/app?password_hint=a&passwords=b"},
           {"postgres://localhost/app?b=2&a=1", "postgres://localhost/app?b=2&a=1"},
           {"sqlite3:./db/sqlite/test.db", "sqlite3:./db/sqlite/test.db"},
       }) {
    auto u = ParseUrl(c.text);
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error().Message();
    EXPECT_EQ(u->Masked(), c.masked) << c.text;
    EXPECT_EQ(MaskUrlText(c.text), c.masked) << c.text;
    // Masking prints, it does not change the URL.
    EXPECT_EQ(u->String(), c.text) << c.text;
  }
}

TEST(UrlMaskedTest, MaskUrlTextKeepsTheTextAsWritten) {
  struct Case {
    std::string text, masked;
  };
  for (const Case& c : std::vector<Case>{
           {"POSTGRES://bob:p@ss@Host/app?B=1&password=x#frag",
            "POSTGRES://bob:xxxxx@Host/app?B=1&password=xxxxx#frag"},
           {"postgres://bob@h/d%41?a=%41", "postgres://bob@h/d%41?a=%41"},
           {"postgres://h:5432/a@b:c", "postgres://h:5432/a@b:c"},
           {"sqlite3:./x.db?password=pw", "sqlite3:./x.db?password=xxxxx"},
           {"./x.db", "./x.db"},
           {"", ""},
           // Text that does not parse: the password may hold a '/'.
           {"postgres://bob:s3/cr3t@localhost:abc/app", "postgres://bob:xxxxx@localhost:abc/app"},
           {"postgres://bob:s3cr3t@ho st/app?password=pw", "postgres://bob:xxxxx@ho st/app?password=xxxxx"},
           {"postgres://bob:s3#cr3t@h/app?password=pw", "postgres://bob:xxxxx@h/app?password=xxxxx"},
           {"postgres://bob:s3?cr3t@h/app", "postgres://bob:xxxxx@h/app"},
           // Text that parses only because the password's '#', '/' or '?'
           // ends the user information: the host is "bob".
           {"postgres://bob:#s3cr3t@h/app", "postgres://bob:xxxxx@h/app"},
           {"postgres://bob:12/s3cr3t@h:1/app?sslmode=disable",
            "postgres://bob:xxxxx@h:1/app?sslmode=disable"},
           {"postgres://bob:12?s3cr3t@h:1/app?sslmode=disable",
            "postgres://bob:xxxxx@h:1/app?sslmode=disable"},
           // An '@' in a query value is no password's end.
           {"postgres://h:1/app?application_name=me@x", "postgres://h:1/app?application_name=me@x"},
           // Nor one in a query key, when reading it as one would take the
           // query's password out of the query.
           {"postgres://u=a:b=c:///app?k@sock=/run&password=p%40ss#f/",
            "postgres://u=a:b=c:///app?k@sock=/run&password=xxxxx#f/"},
           // libpq's keyword form, which parses as a path or not at all.
           {"host=h port=1 password=s3cr3t dbname=db", "host=h port=1 password=xxxxx dbname=db"},
           {"host=h password=s3:cr3t", "host=h password=xxxxx"},
           {"dbname=db password = 's3 \\' x' host=h", "dbname=db password = xxxxx host=h"},
           {"host=h passwords=x", "host=h passwords=x"},
           // A URL with a scheme is no keyword string.
           {"postgres://h/db password=x", "postgres://h/db password=x"},
           // Every libpq secret, in the query and in the keyword form.
           {"postgres://h/db?sslpassword=k3y&sslmode=require",
            "postgres://h/db?sslpassword=xxxxx&sslmode=require"},
           {"host=h sslpassword=k3y", "host=h sslpassword=xxxxx"},
           // No host before the user information: a slash too few or too
           // many, or the scheme's colon missing.
           {"postgres:/app:Pw1x@db.example/auth", "postgres:/app:xxxxx@db.example/auth"},
           {"postgres:app:Pw1x@db.example/auth", "postgres:app:xxxxx@db.example/auth"},
           {"postgres:///app:Pw1x@db.example/auth", "postgres:///app:xxxxx@db.example/auth"},
           {"postgres:////app:Pw/1x@db/auth?password=p", "postgres:////app:xxxxx@db/auth?password=xxxxx"},
           {"postgres//app:Pw1x@db.example/auth", "postgres//app:xxxxx@db.example/auth"},
           {"postgres:\\\\app:Pw?1x@db/auth", "postgres:\\\\app:xxxxx@db/auth"},
           // A colon in the query, or none at all, is no user information.
           {"postgres:///app?host=h:1&application_name=a@b",
            "postgres:///app?host=h:1&application_name=a@b"},
           {"sqlite:/data/a@b.db", "sqlite:/data/a@b.db"},
           {"postgres:///a:b?x=1&password=p@q", "postgres:///a:b?x=1&password=xxxxx"},
       }) {
    EXPECT_EQ(MaskUrlText(c.text), c.masked) << c.text;
  }
}

TEST(ParseUrlErrorTest, ReportsTheProblem) {
  struct Case {
    std::string text, error;
  };
  for (const Case& c : std::vector<Case>{
           {"postgres://localhost:abc/app", "parse URL: invalid port \":abc\" after host"},
           {"postgres://[::1]x/app", "parse URL: invalid port \"x\" after host"},
           {"postgres://[::1/app", "parse URL: missing ']' in host"},
           {"postgres://ho st/app", "parse URL: invalid character \" \" in host name"},
           {"://x", "parse URL: missing protocol scheme"},
           {"1ab:c/d", "parse URL: first path segment in URL cannot contain colon"},
           {"postgres://h/a%zzb", "parse URL: invalid URL escape \"%zz\""},
           {"postgres://h/d#%x", "parse URL: invalid URL escape \"%x\""},
           {"postgres://h/d\n", "parse URL: invalid control character in URL"},
       }) {
    EXPECT_THAT(ParseUrl(c.text), testutil::HasErrText(c.error)) << c.text;
  }
}

TEST(ParseUrlErrorTest, NeverShowsThePassword) {
  for (const std::string text : {
           "postgres://bob:s3cr3t@localhost:abc/app",
           "postgres://bob:s3cr3t%zz@localhost/app",
           "postgres://bob:s3cr3t\x01@localhost/app",
           "postgres://bob:s3cr3t{}@localhost/app",
           // A '/' in an unescaped password ends the authority early, so the
           // password reads as a port, or its tail as the path.
           "postgres://bob:s3cr3t/x@localhost/app",
           "postgres://bob:s3cr3t/%zz@localhost/app",
           "postgres://bob:s3cr3t#x@localhost/app",
           "postgres://bob:s3/c%zzr3t@localhost/app",
       }) {
    auto u = ParseUrl(text);
    ASSERT_FALSE(u.has_value()) << text;
    EXPECT_THAT(u.error().Message(), HasSubstr("parse URL: ")) << text;
    EXPECT_THAT(u.error().Message(), Not(HasSubstr("s3"))) << text;
    EXPECT_THAT(u.error().Message(), Not(HasSubstr("cr3t"))) << text;
  }
}

}  // namespace
}  // namespace tarnix::base
