// Passwords never leave the URL they were given in: a table of runs against
// the PostgreSQL test server, failing in every way a deployment sees (wrong
// password, unreachable host, unparsable URL, missing database, failing
// pg_dump, failing statement) and succeeding, with passwords in the URL's
// user information and in its "password" parameter, given through
// DATABASE_URL and through an env file. No password, as written or
// percent-encoded, shows in standard output, standard error or any file the
// run writes.
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "testing/testing.h"
#include "tests/reliability_util.h"

namespace tarnix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunResult;

std::string RandomSecret(const std::string& prefix) {
  std::mt19937_64 rng{std::random_device{}()};
  return prefix + std::to_string(rng() % 1000000007);
}

TEST(PgSecretsTest, NoPasswordInAnyOutputOrFile) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  if (server.password.empty() || server.host.starts_with("/")) {
    GTEST_SKIP() << "needs a TCP server with a password";
  }
  testutil::TempDir bin;
  const std::string dumpEchoesArguments = reliability::FakePgDumpDir(
      bin, "echo",
      "[ \"$1\" = --version ] && { echo 'pg_dump (PostgreSQL) 15.14'; exit 0; }\n"
      "echo \"pg_dump: error: cannot dump with $*\" >&2\nexit 1\n");
  // Secrets with characters that URLs must encode, so both forms are checked.
  const std::string wrongUser = RandomSecret("Wr0ng:us@r/"),
                    wrongParam = RandomSecret("Wr0ng&p%m ");
  const std::string& pw = server.password;
  auto url = [&](const std::string& hostPort, const std::string& db, const std::string& userPw,
                 const std::string& paramPw) {
    return "postgres://" + testutil::UrlEscape(server.user) + ":" + testutil::UrlEscape(userPw) +
           "@" + hostPort + "/" + db +
           "?sslmode=disable&connect_timeout=5&password=" + testutil::UrlEscape(paramPw);
  };
  const std::string host = server.host + ":" + server.port;

  struct Case {
    std::string name;
    std::function<std::string(const std::string& db)> url;
    std::vector<std::string> args;
    std::string path;     // PATH for the run, "" to keep it
    std::string prepare;  // SQL run on the database first
    bool succeeds;
    std::string reason;  // in standard error; "" for none
  };
  const std::vector<Case> cases = {
      {"wrong password",
       [&](const std::string& db) { return url(host, db, wrongUser, wrongParam); },
       {},
       "",
       "",
       false,
       "password authentication failed"},
      {"unreachable host",
       [&](const std::string& db) { return url("127.0.0.1:1", db, pw, pw); },
       {},
       "",
       "",
       false,
       "refused"},
      {"unparsable URL",
       [&](const std::string& db) { return url(server.host + ":no-port", db, pw, pw); },
       {},
       "",
       "",
       false,
       "parse URL: invalid port"},
      {"missing database",
       [&](const std::string& db) { return url(host, db + "_missing", pw, pw); },
       {"-down"},
       "",
       "",
       false,
       "does not exist"},
      {"failing statement",
       [&](const std::string& db) { return url(host, db, pw, pw); },
       {},
       "",
       "create table tenants (id int)",
       false,
       "is_active"},
      {"failing pg_dump",
       [&](const std::string& db) { return url(host, db, pw, pw); },
       {},
       dumpEchoesArguments + ":" + reliability::CurrentPath(),
       "",
       true,
       "pg_dump: error: cannot dump with --format=plain"},
      {"success with both schema files",
       [&](const std::string& db) { return url(host, db, pw, pw); },
       {},
       "",
       "",
       true,
       ""},
  };
  const std::vector<std::string> secrets = {pw, wrongUser, testutil::UrlEscape(wrongUser),
                                            wrongParam, testutil::UrlEscape(wrongParam)};

  for (const Case& c : cases) {
    for (bool viaEnvFile : {false, true}) {
      SCOPED_TRACE(c.name + (viaEnvFile ? ", env file" : ", DATABASE_URL"));
      testutil::TempPgDatabase db(server, "sec");
      if (!c.prepare.empty()) testutil::PgExec(server, db.name(), c.prepare);
      testutil::TempDir dir;
      std::vector<std::string> args;
      std::vector<std::string> env = {"DATABASE_URL="};
      if (viaEnvFile) {
        dir.Write(".env", "DATABASE_URL=" + c.url(db.name()) + "\nTARNIX_SCHEMA_FILE=app.sql\n");
        args = {"-env", ".env"};
      } else {
        env = {"DATABASE_URL=" + c.url(db.name())};
      }
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (!c.path.empty()) env.push_back("PATH=" + c.path);
      RunResult r = testutil::RunMigrate(args, dir.path(), env);

      EXPECT_EQ(r.status, c.succeeds ? 0 : 1) << r.out << r.err;
      std::string complaints;  // the log without the env file's own line
      for (const std::string& line : reliability::Lines(r.err)) {
        if (line.find("Loaded env file: ") == std::string::npos) complaints += line + "\n";
      }
      if (c.reason.empty()) {
        EXPECT_EQ(complaints, "");
      } else {
        EXPECT_THAT(complaints, HasSubstr(c.reason));
      }
      for (const std::string& secret : secrets) {
        EXPECT_THAT(r.out, Not(HasSubstr(secret)));
        EXPECT_THAT(r.err, Not(HasSubstr(secret)));
      }
      int files = 0;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (!entry.is_regular_file() || entry.path().filename() == ".env") continue;
        ++files;
        const std::string contents = reliability::ReadAll(entry.path().string());
        for (const std::string& secret : secrets) {
          EXPECT_THAT(contents, Not(HasSubstr(secret))) << entry.path();
        }
      }
      if (c.name.starts_with("success")) {
        EXPECT_EQ(files, viaEnvFile ? 2 : 1) << "db/schema.sql, and app.sql with an env file";
      }
    }
  }
}

// Every libpq secret of the URL reaches pg_dump outside its arguments (which
// any local user can read): the password in its environment, sslpassword in
// a service file that exists in memory only, an inherited descriptor, so no
// other user can read or replace it and no kill of the run leaves it on disk.
// The real pg_dump reads that file as libpq does and writes the schema file.
TEST(PgSecretsTest, PgDumpGetsSecretsOutsideItsArguments) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  const std::string sslSecret = RandomSecret("SslK3y");
  testutil::TempDir bin;
  const std::string record = bin.Join("record");
  std::filesystem::create_directories(record);
  const std::string recordingDump = reliability::FakePgDumpDir(
      bin, "recording",
      "printf '%s\\n' \"$@\" > " + record + "/args\n"
      "ls -A \"$TMPDIR\" > " + record + "/on-disk\n"
      "cat \"$PGSERVICEFILE\" > " + record + "/service\n"
      "echo \"$PGSERVICEFILE\" > " + record + "/path\n"
      "echo \"$PGSERVICE\" > " + record + "/name\n"
      "echo 'CREATE TABLE recorded ();'\n");

  for (bool real : {false, true}) {
    SCOPED_TRACE(real ? "pg_dump" : "recording pg_dump");
    testutil::TempPgDatabase db(server, "sec");
    testutil::TempDir dir;
    testutil::TempDir tmp;
    std::vector<std::string> env = {"DATABASE_URL=" + db.Url("sslpassword=" + sslSecret),
                                    "TMPDIR=" + tmp.path()};
    if (!real) env.push_back("PATH=" + recordingDump + ":" + reliability::CurrentPath());
    RunResult r = testutil::RunMigrate({}, dir.path(), env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(sslSecret)));
    EXPECT_THAT(r.err, Not(HasSubstr("schema file"))) << "no warning about the dump";
    const std::string schema = reliability::ReadAll(dir.Join("db/schema.sql"));
    EXPECT_THAT(schema, Not(HasSubstr(sslSecret)));
    if (real) {
      EXPECT_THAT(schema, HasSubstr("CREATE TABLE public.tenants"));
      continue;
    }
    const std::string args = reliability::ReadAll(record + "/args");
    EXPECT_THAT(args, HasSubstr("--schema-only"));
    EXPECT_THAT(args, Not(HasSubstr(sslSecret)));
    EXPECT_THAT(args, Not(HasSubstr("sslpassword")));
    if (!server.password.empty()) EXPECT_THAT(args, Not(HasSubstr(server.password)));
    EXPECT_EQ(reliability::ReadAll(record + "/on-disk"), "") << "a file holds the secret";
    EXPECT_EQ(reliability::ReadAll(record + "/service"),
              "[tarnix_dump]\nsslpassword=" + sslSecret + "\n");
    EXPECT_EQ(reliability::ReadAll(record + "/name"), "tarnix_dump\n");
    EXPECT_EQ(reliability::ReadAll(record + "/path"), "/dev/fd/4\n");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

}  // namespace
}  // namespace tarnix
