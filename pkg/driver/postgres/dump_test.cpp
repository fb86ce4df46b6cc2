#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "pkg/driver/postgres/internal.h"
#include "pkg/driver/postgres/postgres.h"
#include "pkg/tarnix/errors.h"
#include "testing/testing.h"

namespace tarnix::postgres {
namespace {

using testutil::ScopedEnv;

TEST(RestrictKeyTest, DefaultAndSetting) {
  {
    ScopedEnv unset("TARNIX_PG_DUMP_RESTRICT_KEY", std::nullopt);
    EXPECT_EQ(restrictKey(), "tarnix");
  }
  {
    ScopedEnv empty("TARNIX_PG_DUMP_RESTRICT_KEY", "");
    EXPECT_EQ(restrictKey(), "tarnix");
  }
  ScopedEnv set("TARNIX_PG_DUMP_RESTRICT_KEY", "Abc123");
  EXPECT_EQ(restrictKey(), "Abc123");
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

// A handle that answers the queries of the migrations block from memory
// and fails everything else, so the dump's composition is checked without a
// server.
class FakeHandle final : public sqldb::Handle {
 public:
  std::vector<std::string> literals;
  dbutil::Value currentSchema = "public";
  std::string schemaAsked;  // the schema the table's resolution named
  std::vector<std::string> queries;

  base::Result<dbutil::ExecResult> Exec(std::string_view query, const dbutil::Params&) override {
    queries.emplace_back(query);
    return base::NewError("unexpected exec");
  }
  base::Result<dbutil::Rows> Query(std::string_view query, const dbutil::Params& args) override {
    queries.emplace_back(query);
    if (query.starts_with("select s, quote_ident(s), quote_ident($2)")) {
      // The table's name resolved as the server would: the given schema,
      // else the current one, else public; names need no quotes here.
      schemaAsked = std::get<std::string>(args.at(0));
      dbutil::Value schema = schemaAsked;
      if (schemaAsked.empty()) schema = currentSchema.value_or("public");
      std::vector<dbutil::Value> row{schema, schema};
      for (size_t i = 1; i + 1 < args.size(); ++i) row.push_back(std::get<std::string>(args[i]));
      row.push_back("false");
      return dbutil::Rows(std::vector<std::string>(row.size(), "c"), {row});
    }
    if (query == "select quote_ident(unnest($1::text[]))") {
      std::vector<std::vector<dbutil::Value>> rows;
      for (const std::string& name : std::get<dbutil::TextArray>(args.at(0)).items) {
        rows.push_back({name});
      }
      return dbutil::Rows({"quote_ident"}, std::move(rows));
    }
    if (query == kSnapshotQuery) {
      return dbutil::Rows({"pg_export_snapshot"}, {{dbutil::Value("00000003-0000001B-1")}});
    }
    if (query == "select current_schema()") {
      return dbutil::Rows({"current_schema"}, {{currentSchema}});
    }
    if (query.starts_with("select quote_literal(version) from ")) {
      std::vector<std::vector<dbutil::Value>> rows;
      for (const std::string& l : literals) rows.push_back({l});
      return dbutil::Rows({"quote_literal"}, std::move(rows));
    }
    return base::NewError("unexpected query: " + std::string(query));
  }
  base::Status Ping() override { return {}; }
  base::Result<std::unique_ptr<sqldb::Tx>> Begin() override;
  bool InTransaction() const override { return false; }
  void Close() override {}
};

// A transaction of a FakeHandle: its statements go to the handle.
class FakeTx final : public sqldb::Tx {
 public:
  explicit FakeTx(FakeHandle& db) : db_(db) {}
  base::Result<dbutil::ExecResult> Exec(std::string_view query,
                                        const dbutil::Params& args) override {
    return db_.Exec(query, args);
  }
  base::Result<dbutil::Rows> Query(std::string_view query, const dbutil::Params& args) override {
    return db_.Query(query, args);
  }
  base::Status Commit() override { return {}; }
  base::Status Rollback() override { return {}; }

 private:
  FakeHandle& db_;
};

base::Result<std::unique_ptr<sqldb::Tx>> FakeHandle::Begin() {
  return std::unique_ptr<sqldb::Tx>(std::make_unique<FakeTx>(*this));
}

// The driver's dump on `db`, the bookkeeping table public.schema_migrations
// or that of the URL's search_path.
base::Result<std::string> DumpOn(PgDriver& drv, FakeHandle& db,
                                 const std::vector<std::string>& extraArgs) {
  TARNIX_ASSIGN_OR_RETURN(std::string table, drv.quotedMigrationsTableName(db));
  return drv.dumpSchema(db, table, extraArgs);
}

// A pg_dump stand-in on PATH that counts its runs and records the arguments
// and PGPASSWORD of the last one that got past its options, then prints a
// dump or fails. One that does not know the restrict key refuses the option
// as such a release does, before anything else.
class FakePgDump {
 public:
  FakePgDump(bool knowsKey, bool fail) : path_("PATH", dir_.path()) {
    std::string script = "#!/bin/sh\necho . >> '" + dir_.Join("runs") + "'\n";
    if (!knowsKey) {
      script +=
          "for a in \"$@\"; do case \"$a\" in --restrict-key*)\n"
          "  printf \"pg_dump: unrecognized option '%s'\\nTry \\\"pg_dump --help\\\" for more "
          "information.\\n\" \"$a\" >&2; exit 1;;\n"
          "esac; done\n";
    }
    script += "printf '%s\\n' \"$@\" > '" + dir_.Join("args") +
              "'\n"
              "printf '%s' \"${PGPASSWORD-unset}\" > '" +
              dir_.Join("password") + "'\n";
    if (fail) {
      script += "echo '  pg_dump: error: connection refused  ' >&2; exit 1\n";
    } else {
      script += "printf -- '--\\n-- PostgreSQL database dump\\n--\\n\\nSET x = 0;   \\n'\n";
    }
    dir_.Write("pg_dump", script);
    chmod(dir_.Join("pg_dump").c_str(), 0755);
  }
  std::string Args() const { return dir_.Read("args"); }
  std::string Password() const { return dir_.Read("password"); }
  size_t Runs() const {
    std::string runs = dir_.Read("runs");
    return static_cast<size_t>(std::count(runs.begin(), runs.end(), '.'));
  }

 private:
  testutil::TempDir dir_;
  ScopedEnv path_;
};

std::unique_ptr<PgDriver> DriverFor(const std::string& url, std::ostream& log) {
  base::Result<base::Url> u = base::ParseUrl(url);
  EXPECT_TRUE(u.has_value());
  return std::make_unique<PgDriver>(DriverConfig{*u, &log, "schema_migrations"});
}

TEST(DumpSchemaTest, ArgumentsInOrderAndPasswordOnlyInTheEnvironment) {
  ScopedEnv key("TARNIX_PG_DUMP_RESTRICT_KEY", std::nullopt);
  FakePgDump fake(/*knowsKey=*/true, /*fail=*/false);
  std::ostringstream log;
  auto drv =
      DriverFor("postgres://bob:userpw@db:6000/app?password=parampw&search_path=a,%20b", log);
  FakeHandle db;
  db.literals = {"'001'", "'002'"};

  base::Result<std::string> dump = DumpOn(*drv, db, {"--no-comments"});
  ASSERT_TRUE(dump.has_value()) << dump.error().Message();
  EXPECT_EQ(fake.Args(),
            "--format=plain\n--encoding=UTF8\n--schema-only\n--no-privileges\n--no-owner\n"
            "--snapshot=00000003-0000001B-1\n--restrict-key=tarnix\n--schema\n\"a\"\n--schema\n\"b\"\n--no-comments\n"
            "postgres://bob@db:6000/app\n");
  EXPECT_EQ(fake.Password(), "parampw");
  // The preamble goes, trailing blanks go, the block follows the dump.
  EXPECT_EQ(*dump,
            "SET x = 0;\n\n--\n-- Tarnix schema migrations\n--\n\n"
            "INSERT INTO a.schema_migrations (version) VALUES\n    ('001'),\n    ('002');\n");
  EXPECT_EQ(log.str(), "");
}

TEST(DumpSchemaTest, PgDumpThatRefusesTheKeyRunsAgainWithoutIt) {
  ScopedEnv key("TARNIX_PG_DUMP_RESTRICT_KEY", std::nullopt);
  struct Case {
    bool knowsKey, fail;
    size_t runs;
    bool keyPassed;
  };
  for (const Case& c : {Case{true, false, 1, true}, Case{false, false, 2, false},
                        // The complaint is that of the run without the key.
                        Case{false, true, 2, false}}) {
    SCOPED_TRACE(::testing::Message() << "knowsKey " << c.knowsKey << ", fail " << c.fail);
    FakePgDump fake(c.knowsKey, c.fail);
    std::ostringstream log;
    auto drv = DriverFor("postgres://bob:userpw@db/app", log);
    FakeHandle db;
    base::Result<std::string> dump = DumpOn(*drv, db, {});
    EXPECT_EQ(fake.Runs(), c.runs);
    EXPECT_EQ(fake.Args().find("--restrict-key=tarnix\n") != std::string::npos, c.keyPassed);
    EXPECT_EQ(fake.Password(), "userpw");
    if (c.fail) {
      ASSERT_FALSE(dump.has_value());
      EXPECT_EQ(dump.error().Message(), "pg_dump: error: connection refused");
    } else {
      ASSERT_TRUE(dump.has_value()) << dump.error().Message();
      EXPECT_THAT(*dump, ::testing::StartsWith("SET x = 0;\n"));
    }
  }
}

TEST(DumpSchemaTest, OtherComplaintsAboutTheKeyAreNotARefusal) {
  // A pg_dump that knows the option and will not use it here must not be
  // run again without it: its schema file would get a random key.
  testutil::TempDir dir;
  ScopedEnv path("PATH", dir.path());
  const std::string complaint =
      "pg_dump: error: option --restrict-key can only be used with --format=plain";
  dir.Write("pg_dump", "#!/bin/sh\necho . >> '" + dir.Join("runs") + "'\necho '" + complaint +
                           "' >&2; exit 1\n");
  chmod(dir.Join("pg_dump").c_str(), 0755);
  std::ostringstream log;
  auto drv = DriverFor("postgres://db/app", log);
  FakeHandle db;
  base::Result<std::string> dump = DumpOn(*drv, db, {});
  ASSERT_FALSE(dump.has_value());
  EXPECT_EQ(dump.error().Message(), complaint);
  EXPECT_EQ(dir.Read("runs"), ".\n");
}

TEST(DumpSchemaTest, NoPasswordNoEnvironmentEntry) {
  ScopedEnv pw("PGPASSWORD", std::nullopt);
  FakePgDump fake(/*knowsKey=*/true, /*fail=*/false);
  std::ostringstream log;
  auto drv = DriverFor("postgres://bob@db/app", log);
  FakeHandle db;
  TARNIX_ASSERT_OK(DumpOn(*drv, db, {}));
  EXPECT_EQ(fake.Password(), "unset");
  EXPECT_THAT(fake.Args(), ::testing::HasSubstr("--restrict-key=tarnix\n"));
}

TEST(DumpSchemaTest, FailingPgDumpGivesItsComplaintAndNoDump) {
  FakePgDump fake(/*knowsKey=*/true, /*fail=*/true);
  std::ostringstream log;
  auto drv = DriverFor("postgres://bob:userpw@db/app", log);
  FakeHandle db;
  base::Result<std::string> dump = DumpOn(*drv, db, {});
  ASSERT_FALSE(dump.has_value());
  EXPECT_EQ(dump.error().Message(), "pg_dump: error: connection refused");
  EXPECT_FALSE(base::Is(dump.error(), ErrDumpUnavailable));
}

TEST(DumpSchemaTest, MissingPgDumpIsDumpUnavailable) {
  testutil::TempDir empty;
  ScopedEnv path("PATH", empty.path());
  std::ostringstream log;
  auto drv = DriverFor("postgres://bob:userpw@db/app", log);
  FakeHandle db;
  base::Result<std::string> dump = DumpOn(*drv, db, {});
  EXPECT_THAT(dump, testutil::IsErr(ErrDumpUnavailable));
  ASSERT_FALSE(dump.has_value());
  EXPECT_THAT(dump.error().Message(), ::testing::Not(::testing::HasSubstr("userpw")));
}

TEST(TableNameTest, BlankFirstSearchPathElementAsksTheServer) {
  std::ostringstream log;
  FakeHandle db;
  db.currentSchema = "other";
  auto drv = DriverFor("postgres://db/app?search_path=%20%20,x", log);
  EXPECT_EQ(drv->quotedMigrationsTableName(db), "other.schema_migrations");
  EXPECT_EQ(db.schemaAsked, "") << "the server's current schema";
  EXPECT_EQ(db.queries.size(), 1u) << "one round trip";

  db.currentSchema = std::nullopt;
  EXPECT_EQ(drv->quotedMigrationsTableName(db), "public.schema_migrations");

  auto named = DriverFor("postgres://db/app?search_path=%20x%20,y", log);
  EXPECT_EQ(named->quotedMigrationsTableName(db), "x.schema_migrations");
  EXPECT_EQ(db.schemaAsked, "x");
}

// The watch of who blocks a section serves section after section from one
// thread: a section that ends before the thread looked, one whose watch
// asked a server that is not there, and the watch's end all return at once.
TEST(BlockerWatchTest, SectionsStartAndStopWithoutWaiting) {
  std::ostringstream log;
  // Nothing listens on port 1: a watch that asks fails at once and gives up.
  auto drv = DriverFor("postgres://u:pw@127.0.0.1:1/app?sslmode=disable&connect_timeout=2", log);
  ASSERT_TRUE(drv->target());
  const auto start = std::chrono::steady_clock::now();
  {
    BlockerWatch watch(*drv);
    for (int i = 0; i < 2000; ++i) {
      watch.Start("123", std::chrono::milliseconds(i % 100 == 0 ? 0 : 3600000));
      if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (i % 3 != 0) watch.Stop();
      EXPECT_EQ(watch.Take(), "");
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(log.str(), "");
}

TEST(ExecutableOnPathTest, FindsOnlyExecutableFiles) {
  testutil::TempDir dir;
  dir.Write("tool", "#!/bin/sh\n");
  dir.Write("plain", "");
  chmod(dir.Join("tool").c_str(), 0755);
  ScopedEnv path("PATH", "/nonexistent:" + dir.path());
  EXPECT_TRUE(executableOnPath("tool"));
  EXPECT_FALSE(executableOnPath("plain"));
  EXPECT_FALSE(executableOnPath("absent"));
  EXPECT_TRUE(executableOnPath(dir.Join("tool")));
  EXPECT_FALSE(executableOnPath(dir.path()));
}

}  // namespace
}  // namespace tarnix::postgres
