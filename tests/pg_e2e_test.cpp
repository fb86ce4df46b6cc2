// End-to-end runs of the built binary against the PostgreSQL test server:
// whole standard outputs of apply, listing and rollback runs, the masking of
// passwords, the catalogue dump named by TARNIX_SCHEMA_FILE, and the
// ./db/schema.sql file written through pg_dump. Every test works on its own
// database and in its own folder, so the tests run in parallel.
#include <filesystem>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/testing.h"
#include "tests/e2e_util.h"

namespace tarnix {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::RunResult;

const char kSchemaSql[] = "db/schema.sql";
const char kWriting[] = "Writing: ./db/schema.sql\n";

class PgE2eTest : public testutil::PgServerTest {
 protected:
  void SetUpWithServer() override {
    files_ = e2e::MigrationFiles("pg");
    ASSERT_EQ(files_.size(), 7u);
  }

  // Runs the binary in the test's folder with DATABASE_URL unset.
  RunResult Run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("DATABASE_URL=");
    return testutil::RunMigrate(args, dir_.path(), env);
  }

  // Writes .env with `url` and the `extra` lines, then runs
  // `migrate -env .env` with `flags`. Durations in stdout are normalised.
  RunResult RunEnv(const std::string& url, const std::vector<std::string>& flags,
                   const std::string& extra = "", const std::vector<std::string>& env = {}) {
    dir_.Write(".env", "DATABASE_URL=" + url + "\n" + extra);
    std::vector<std::string> args = {"-env", ".env"};
    args.insert(args.end(), flags.begin(), flags.end());
    RunResult r = Run(args, env);
    r.out = e2e::NormalizeDurations(r.out);
    return r;
  }

  // The run's opening lines for the database shown as `shownUrl`.
  std::string Listing(const std::string& shownUrl) const {
    std::string s = "\nDatabase: " + shownUrl + "\nMigrations:\n";
    for (const std::string& f : files_) s += e2e::VersionOf(f) + " " + f + "\n";
    return s;
  }
  std::string Applied(size_t from = 0) const {
    std::string s;
    for (size_t i = from; i < files_.size(); ++i) {
      s += "Applying: " + files_[i] + "\nApplied: " + files_[i] + " in <dur>\n";
    }
    return s;
  }
  // Rolled back, newest first, from migration `newest` down to `oldest`,
  // then the one schema file of the command.
  std::string RolledBack(size_t newest, size_t oldest = 0) const {
    std::string s;
    for (size_t i = newest + 1; i-- > oldest;) {
      s += "Rolling back: " + files_[i] + "\nRolled back: " + files_[i] + " in <dur>\n";
    }
    return s + kWriting;
  }
  // The URL as the Database line shows it: the test server's password masked.
  std::string Masked(std::string url) const {
    if (server_.password.empty()) return url;
    size_t at = url.find(":" + server_.password + "@");
    if (at != std::string::npos) url.replace(at + 1, server_.password.size(), "xxxxx");
    return url;
  }
  void ExpectNoPassword(const RunResult& r) const {
    if (server_.password.empty()) return;
    EXPECT_THAT(r.out, Not(HasSubstr(server_.password)));
    EXPECT_THAT(r.err, Not(HasSubstr(server_.password)));
  }

  std::vector<std::string> files_;
};

TEST_F(PgE2eTest, ApplyToExistingDatabaseThenNothingIsPending) {
  testutil::TempPgDatabase db(server_);
  RunResult r = RunEnv(db.Url(), {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Listing(Masked(db.Url())) + "\nApplying...\n" + Applied() + kWriting +
                       "Migrations applied successfully!\n");
  EXPECT_THAT(r.err, HasSubstr("Loaded env file: .env\n"));
  ExpectNoPassword(r);

  // The listing still shows every migration; nothing is left to apply.
  r = RunEnv(db.Url(), {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Listing(Masked(db.Url())) + "\nApplying...\n" + kWriting +
                       "Migrations applied successfully!\n");
}

// A failing statement in a block the server gives no position for: after the
// unchanged error line, standard error names the file and the line where the
// failing block starts. The users table lost the column that the last
// migration's row-level security policy needs.
TEST_F(PgE2eTest, FailingBlockIsNamedWithItsFile) {
  testutil::TempPgDatabase db(server_);
  ASSERT_EQ(RunEnv(db.Url(), {}).status, 0);
  ASSERT_EQ(RunEnv(db.Url(), {"-down"}).status, 0);
  testutil::PgExec(server_, db.name(), "alter table users drop column tenant_id cascade");
  RunResult r = RunEnv(db.Url(), {});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, EndsWith("Error migrating .env: ERROR: column \"tenant_id\" does not exist "
                              "(SQLSTATE 42703)\ndb/pg/migrations/" +
                              files_.back() +
                              ":1: in the up block that starts here (the database gave no "
                              "position)\nThe up block ran in a transaction, which was rolled "
                              "back; version " +
                              e2e::VersionOf(files_.back()) +
                              " was not recorded as applied.\n"));
  ExpectNoPassword(r);
}

TEST_F(PgE2eTest, ApplyToMissingDatabaseCreatesIt) {
  testutil::MissingPgDatabase db(server_);
  RunResult r = RunEnv(db.Url(), {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Listing(Masked(db.Url())) + "\nApplying...\nCreating: " + db.name() + "\n" +
                       Applied() + kWriting + "Migrations applied successfully!\n");
  ExpectNoPassword(r);
}

TEST_F(PgE2eTest, RollBackOneThenAllThenNothingIsLeft) {
  testutil::TempPgDatabase db(server_);
  ASSERT_EQ(RunEnv(db.Url(), {}).status, 0);
  const std::string listing = Listing(Masked(db.Url()));

  RunResult r = RunEnv(db.Url(), {"-down"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, listing + "\nRolling back last migration...\n" + RolledBack(6, 6) +
                       "Rollback completed successfully!\n");

  // A schema file in the env file is not written by rollbacks.
  r = RunEnv(db.Url(), {"-da"}, "TARNIX_SCHEMA_FILE=schema.txt\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            listing + "\nRolling back all migrations...\n" + RolledBack(5) +
                "No more migrations to rollback.\nAll migrations rolled back successfully!\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("schema.txt")));

  r = RunEnv(db.Url(), {"-da"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            listing +
                "\nRolling back all migrations...\n"
                "No more migrations to rollback.\nAll migrations rolled back successfully!\n");

  r = RunEnv(db.Url(), {"-down"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, listing + "\nRolling back last migration...\n");
  EXPECT_THAT(r.err,
              HasSubstr("Error migrating .env: can't rollback: no migrations have been applied\n"));
}

TEST_F(PgE2eTest, DownWithDaRollsBackAll) {
  testutil::TempPgDatabase db(server_);
  ASSERT_EQ(RunEnv(db.Url(), {}).status, 0);
  RunResult r = RunEnv(db.Url(), {"-down", "-da"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            Listing(Masked(db.Url())) + "\nRolling back all migrations...\n" + RolledBack(6) +
                "No more migrations to rollback.\nAll migrations rolled back successfully!\n");

  // Everything is pending again.
  r = RunEnv(db.Url(), {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(Applied()));
}

// The password, in the user information or in a password parameter, shows as
// the mask and nowhere else, also when the run fails; the URL is otherwise
// printed as given.
TEST_F(PgE2eTest, PasswordsAreMaskedEverywhere) {
  testutil::TempPgDatabase db(server_);
  struct Case {
    std::string name, url, shown;
    bool succeeds;
    std::vector<std::string> secrets;
  };
  const std::string host = server_.host + ":" + server_.port;
  const std::vector<Case> cases = {
      {"user info and parameter",
       db.Url("password=" + server_.password),
       Masked(db.Url()) + "&password=xxxxx",
       true,
       {server_.password}},
      {"parameter only",
       "postgres://" + server_.user + "@" + host + "/" + db.name() +
           "?sslmode=disable&password=" + server_.password,
       "postgres://" + server_.user + "@" + host + "/" + db.name() +
           "?sslmode=disable&password=xxxxx",
       true,
       {server_.password}},
      {"wrong passwords",
       "postgres://" + server_.user + ":s3cretUserInfo@" + host + "/" + db.name() +
           "?sslmode=disable&password=s3cretParam",
       "postgres://" + server_.user + ":xxxxx@" + host + "/" + db.name() +
           "?sslmode=disable&password=xxxxx",
       false,
       {"s3cretUserInfo", "s3cretParam"}},
  };
  for (const Case& c : cases) {
    // The hand-written URLs need a TCP host.
    if (server_.host.starts_with("/") && c.url.find("@" + host) == std::string::npos) continue;
    SCOPED_TRACE(c.name);
    RunResult r = RunEnv(c.url, {});
    EXPECT_THAT(r.out, StartsWith("\nDatabase: " + c.shown + "\nMigrations:\n"));
    for (const std::string& secret : c.secrets) {
      if (secret.empty()) continue;
      EXPECT_THAT(r.out, Not(HasSubstr(secret)));
      EXPECT_THAT(r.err, Not(HasSubstr(secret)));
    }
    EXPECT_EQ(r.status, c.succeeds ? 0 : 1) << r.err;
    if (c.succeeds) {
      // pg_dump received the password too: the schema file was written.
      EXPECT_THAT(r.out, HasSubstr(kWriting));
    }
  }
}

TEST_F(PgE2eTest, SchemaFileHoldsTablesIndexesAndForeignKeys) {
  testutil::TempPgDatabase db(server_);
  RunResult r = RunEnv(db.Url(), {}, "TARNIX_SCHEMA_FILE=schema.txt\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out,
              EndsWith("Migrations applied successfully!\n\nDumping schema to schema.txt...\n"
                       "Schema dumped successfully!\n"));
  std::string schema = dir_.Read("schema.txt");

  // Tables in name order, each block followed by an empty line.
  EXPECT_THAT(schema, StartsWith("CREATE TABLE \"audit_logs\" (\n"
                                 "    \"id\" uuid NOT NULL DEFAULT gen_random_uuid(),\n"
                                 "    \"tenant_id\" uuid NOT NULL,\n"
                                 "    \"user_id\" uuid,\n"
                                 "    \"event_type\" text NOT NULL,\n"
                                 "    \"event_category\" text NOT NULL,\n"
                                 "    \"action\" text NOT NULL,\n"
                                 "    \"resource_type\" text,\n"
                                 "    \"resource_id\" uuid,\n"
                                 "    \"details\" text,\n"
                                 "    \"ip_address\" text NOT NULL,\n"
                                 "    \"user_agent\" text,\n"
                                 "    \"request_id\" text,\n"
                                 "    \"session_id\" uuid,\n"
                                 "    \"status\" text NOT NULL,\n"
                                 "    \"failure_reason\" text,\n"
                                 "    \"created_at\" timestamp DEFAULT CURRENT_TIMESTAMP\n"
                                 ");\n\n"
                                 "CREATE TABLE \"email_verification_tokens\" (\n"));
  EXPECT_THAT(
      schema,
      HasSubstr("\n);\n\nCREATE TABLE \"schema_migrations\" (\n"
                "    \"version\" varchar NOT NULL\n);\n\n"
                // The history beside it: its key is no sequence, so the dump
                // loads into an empty database and runs go on writing to it.
                "CREATE TABLE \"schema_migrations_history\" (\n"
                "    \"id\" bigint NOT NULL,\n"
                "    \"version\" varchar NOT NULL,\n"
                "    \"direction\" varchar NOT NULL,\n"
                "    \"checksum\" varchar,\n"
                "    \"applied_at\" timestamptz NOT NULL,\n"
                "    \"tool_version\" varchar NOT NULL,\n"
                "    \"duration_ms\" double precision NOT NULL,\n"
                "    \"applied_by\" varchar NOT NULL,\n"
                "    \"reason\" varchar\n);\n\n"
                "CREATE TABLE \"security_events\" (\n"));
  // The last table is followed by the indexes, one per line; the first is
  // the primary key of the first table.
  EXPECT_THAT(schema, HasSubstr("\n);\n\nCREATE UNIQUE INDEX audit_logs_pkey ON public.audit_logs "
                                "USING btree (id);\n"));
  EXPECT_THAT(schema, HasSubstr(";\nCREATE UNIQUE INDEX schema_migrations_pkey ON "
                                "public.schema_migrations USING btree (version);\n"));
  // Then, right after the last index of the last table, the foreign keys,
  // one per line, without referential actions.
  EXPECT_THAT(schema, HasSubstr("\nCREATE UNIQUE INDEX users_tenant_email_unique ON public.users "
                                "USING btree (tenant_id, email);\nALTER TABLE \""));
  EXPECT_THAT(schema,
              HasSubstr("\nALTER TABLE \"audit_logs\" ADD CONSTRAINT \"audit_logs_tenant_id_fkey\" "
                        "FOREIGN KEY (\"tenant_id\") REFERENCES \"tenants\" (\"id\");\n"));
  EXPECT_THAT(schema, Not(HasSubstr("ON DELETE")));
  size_t lastLine = schema.rfind('\n', schema.size() - 2);
  EXPECT_THAT(schema.substr(lastLine + 1), StartsWith("ALTER TABLE \""));
  EXPECT_THAT(schema, EndsWith(");\n"));
}

TEST_F(PgE2eTest, SchemaFileInMissingFolderFailsTheRun) {
  testutil::TempPgDatabase db(server_);
  RunResult r = RunEnv(db.Url(), {}, "TARNIX_SCHEMA_FILE=missing/schema.txt\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(
      r.out,
      EndsWith("Migrations applied successfully!\n\nDumping schema to missing/schema.txt...\n"));
  EXPECT_THAT(
      r.err,
      HasSubstr("Error migrating .env: failed to dump schema: failed to write schema file: "));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("missing")));
}

// ./db/schema.sql comes from pg_dump: its leading comments removed, and the
// applied versions appended as one insert statement.
TEST_F(PgE2eTest, PgDumpSchemaFileFollowsEveryChange) {
  testutil::TempPgDatabase db(server_);
  ASSERT_EQ(RunEnv(db.Url(), {}).status, 0);
  std::string dump = dir_.Read(kSchemaSql);
  ASSERT_FALSE(dump.empty());
  std::string firstLine = dump.substr(0, dump.find('\n'));
  EXPECT_FALSE(firstLine.empty());
  EXPECT_THAT(firstLine, Not(StartsWith("--")));
  EXPECT_THAT(dump, HasSubstr("CREATE TABLE public.audit_logs ("));

  auto block = [&](size_t count) {
    std::string s =
        "\n--\n-- Tarnix schema migrations\n--\n\nINSERT INTO public.schema_migrations (version) "
        "VALUES\n";
    for (size_t i = 0; i < count; ++i) {
      s += "    ('" + e2e::VersionOf(files_[i]) + "')" + (i + 1 < count ? ",\n" : ";\n");
    }
    return s;
  };
  EXPECT_THAT(dump, EndsWith(block(7)));

  // An apply that changes nothing writes the same file again: the restrict
  // key, when pg_dump takes one, is fixed.
  ASSERT_EQ(RunEnv(db.Url(), {}).status, 0);
  EXPECT_EQ(dir_.Read(kSchemaSql), dump);

  ASSERT_EQ(RunEnv(db.Url(), {"-down"}).status, 0);
  EXPECT_THAT(dir_.Read(kSchemaSql), EndsWith(block(6)));

  // TARNIX_PG_DUMP_RESTRICT_KEY replaces the fixed key.
  if (firstLine.starts_with("\\restrict ")) {
    ASSERT_EQ(RunEnv(db.Url(), {}, "", {"TARNIX_PG_DUMP_RESTRICT_KEY=qwerty"}).status, 0);
    std::string keyed = dir_.Read(kSchemaSql);
    EXPECT_THAT(keyed, StartsWith("\\restrict qwerty\n"));
    EXPECT_THAT(keyed, EndsWith(block(7)));
  }
}

// ./db/schema.sql must load back the same database: the blanks at the end
// of a line that goes on inside a literal, a quoted identifier or a function
// body are part of the value.
TEST_F(PgE2eTest, PgDumpSchemaFileLoadsBackTheSameValues) {
  testutil::TempPgDatabase db(server_);
  auto psql = [&](const std::string& url, std::vector<std::string> args) {
    std::vector<std::string> argv = {"psql", "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    return testutil::RunProgram(argv, dir_.path());
  };
  const std::string create =
      "CREATE FUNCTION public.spaced() RETURNS text LANGUAGE sql AS $$SELECT 'a   \nb'$$;\n"
      "CREATE FUNCTION public.quoted() RETURNS text LANGUAGE sql AS 'SELECT ''c  \t\nd''';\n"
      "CREATE TABLE public.\"odd  \nname\" (v text DEFAULT 'e \nf');\n";
  RunResult made = psql(db.Url(), {"-c", create});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(RunEnv(db.Url(), {}).status, 0);

  testutil::TempPgDatabase copy(server_);
  RunResult loaded = psql(copy.Url(), {"-f", dir_.Join(kSchemaSql)});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  const std::string query =
      "SELECT public.spaced() || '|' || public.quoted() || '|' || column_default FROM "
      "information_schema.columns WHERE table_name = 'odd  \nname'";
  RunResult got = psql(copy.Url(), {"-c", query});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "a   \nb|c  \t\nd|'e \nf'::text\n");
}

}  // namespace
}  // namespace tarnix
