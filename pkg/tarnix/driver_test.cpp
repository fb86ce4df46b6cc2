#include "pkg/tarnix/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "pkg/tarnix/db.h"
#include "pkg/tarnix/errors.h"
#include "testing/testing.h"

namespace tarnix {
namespace {

using testutil::HasErrText;
using testutil::IsErr;

TEST(QueryErrorTest, Text) {
  const base::Error inner = base::NewError("syntax error at or near \"x\"");
  struct Case {
    std::string query;
    int position;
    std::string want;
  };
  const std::string block = "-- migrate:up\nCREATE TABLE x;\n";
  const Case cases[] = {
      {block, 0, "syntax error at or near \"x\""},
      {block, -3, "syntax error at or near \"x\""},
      {block, 1, "line: 1, column: 1, position: 1: syntax error at or near \"x\""},
      {block, 13, "line: 1, column: 13, position: 13: syntax error at or near \"x\""},
      // 13 characters and a line feed: the 15th character opens line 2.
      {block, 15, "line: 2, column: 1, position: 15: syntax error at or near \"x\""},
      {block, 22, "line: 2, column: 8, position: 22: syntax error at or near \"x\""},
      // Carriage returns take no column.
      {"-- migrate:up\r\nCREATE x;\r\n", 16,
       "line: 2, column: 1, position: 16: syntax error at or near \"x\""},
      {"-- migrate:up\r\nCREATE x;\r\n", 23,
       "line: 2, column: 8, position: 23: syntax error at or near \"x\""},
      // Multi-byte characters count once: "é" is two bytes, "€" three, "😀" four.
      {"é€😀x", 4, "line: 1, column: 4, position: 4: syntax error at or near \"x\""},
      // A byte that starts no valid sequence is one character, and so is
      // each byte of a truncated sequence.
      {"\xff\xe2\x82x", 4, "line: 1, column: 4, position: 4: syntax error at or near \"x\""},
      // Beyond the end: just after the last character.
      {"ab\ncd", 99, "line: 2, column: 3, position: 99: syntax error at or near \"x\""},
  };
  for (const Case& c : cases) {
    QueryError err(inner, c.query, c.position);
    EXPECT_EQ(err.Message(), c.want) << c.query << " @" << c.position;
  }
  base::Error wrapped = base::MakeError<QueryError>(inner, block, 15);
  EXPECT_TRUE(base::Is(wrapped, inner));
  ASSERT_NE(base::As<QueryError>(wrapped), nullptr);
  EXPECT_EQ(base::As<QueryError>(wrapped)->Position(), 15);
}

// A driver that only answers Ping, after a number of failures. No real
// database can be made to refuse pings on cue.
class PingDriver final : public Driver {
 public:
  PingDriver(int failures, int* pings, std::chrono::milliseconds takes = {})
      : failures_(failures), pings_(pings), takes_(takes) {}
  base::Status CreateDatabase() override { return {}; }
  base::Result<bool> DatabaseExists() override { return true; }
  base::Status DropDatabase() override { return {}; }
  base::Result<std::unique_ptr<Session>> Open() override {
    return base::NewError("not a database");
  }
  base::Status Ping() override {
    ++*pings_;
    std::this_thread::sleep_for(takes_);
    if (*pings_ <= failures_) return base::Errorf("connection refused (attempt %d)", *pings_);
    return {};
  }
  base::Error QueryError(std::string_view, base::Error err) override { return err; }
  base::SqlDialect SqlDialect() const override { return base::SqlDialect::kPostgres; }

 private:
  int failures_;
  int* pings_;
  std::chrono::milliseconds takes_;
};

// Registers a PingDriver under "fake-<failures>" that counts into `pings`.
std::string registerPingDriver(int failures, int* pings) {
  std::string scheme = "fake-" + std::to_string(failures);
  RegisterDriver([failures, pings](
                     const DriverConfig&) { return std::make_unique<PingDriver>(failures, pings); },
                 scheme);
  return scheme;
}

// The settings of an engine on `url` that logs to `log`.
Config newConfig(const std::string& url, std::ostream& log) {
  auto parsed = base::ParseUrl(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  Config config;
  config.DatabaseURL = *parsed;
  config.Log = &log;
  return config;
}

DB newDB(const std::string& url, std::ostream& log) { return DB(newConfig(url, log)); }

TEST(RegistryTest, LaterRegistrationReplaces) {
  EXPECT_EQ(LookupDriver("no-such-scheme"), nullptr);
  int first = 0, second = 0;
  RegisterDriver([&](const DriverConfig&) { return std::make_unique<PingDriver>(0, &first); },
                 "replaced");
  RegisterDriver([&](const DriverConfig&) { return std::make_unique<PingDriver>(0, &second); },
                 "replaced");
  const DriverFunc* f = LookupDriver("replaced");
  ASSERT_NE(f, nullptr);
  TARNIX_EXPECT_OK((*f)(DriverConfig{})->Ping());
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(DBTest, Defaults) {
  std::ostringstream log;
  const DB engine = New(base::Url{});
  const Config& db = engine.config();
  EXPECT_TRUE(db.AutoDumpSchema);
  EXPECT_EQ(db.Log, &std::cout);
  EXPECT_EQ(db.MigrationsDir, std::vector<std::string>{"./db/migrations"});
  EXPECT_EQ(db.MigrationsTableName, "schema_migrations");
  EXPECT_EQ(db.SchemaFile, "./db/schema.sql");
  EXPECT_FALSE(db.Strict || db.Verbose || db.WaitBefore);
  EXPECT_EQ(db.WaitInterval, std::chrono::seconds(1));
  EXPECT_EQ(db.WaitTimeout, std::chrono::seconds(60));
  EXPECT_TRUE(db.Args.empty());
  EXPECT_FALSE(db.FS);
}

TEST(DBTest, DriverErrors) {
  std::ostringstream log;
  int pings = 0;
  std::string scheme = registerPingDriver(0, &pings);

  Config noUrlConfig;
  noUrlConfig.DriverName = scheme;
  DB noUrl(noUrlConfig);
  EXPECT_THAT(noUrl.Driver(), IsErr(ErrInvalidURL));

  // A bare path has no scheme; DriverName does not rescue it.
  Config bareConfig = newConfig("./db/test.db", log);
  bareConfig.DriverName = scheme;
  DB bare(bareConfig);
  EXPECT_THAT(bare.Driver(), IsErr(ErrInvalidURL));
  EXPECT_THAT(bare.Driver(), HasErrText(ErrInvalidURL.Message()));

  DB unsupported = newDB("sqlite9:./x.db", log);
  EXPECT_THAT(unsupported.Driver(), IsErr(ErrUnsupportedDriver));
  EXPECT_THAT(unsupported.Driver(), HasErrText("unsupported driver: sqlite9"));
  // Every entry operation starts by building the driver.
  EXPECT_THAT(unsupported.FindMigrations(), IsErr(ErrUnsupportedDriver));
  EXPECT_THAT(unsupported.Migrate(), IsErr(ErrUnsupportedDriver));
  EXPECT_THAT(unsupported.CreateAndMigrate(), IsErr(ErrUnsupportedDriver));
  EXPECT_THAT(unsupported.Rollback(), IsErr(ErrUnsupportedDriver));
  EXPECT_THAT(unsupported.DumpSchema(), IsErr(ErrUnsupportedDriver));

  // DriverName wins over the scheme.
  Config named = newConfig("sqlite9:./x.db", log);
  named.DriverName = scheme;
  TARNIX_EXPECT_OK(DB(named).Driver());
  // Without WaitBefore, building a driver never pings.
  EXPECT_EQ(pings, 0);
  EXPECT_EQ(log.str(), "");
}

TEST(DBTest, Wait) {
  struct Case {
    int failures;
    int wantPings;
    std::string wantLog;
    std::string wantErr;  // empty: the wait succeeds
  };
  const Case cases[] = {
      {0, 1, "", ""},
      {2, 3, "Waiting for database..\n", ""},
      // Sixty intervals of waiting, one dot each, then the last ping error.
      {1000, 61, "Waiting for database" + std::string(60, '.') + "\n",
       "unable to connect to database: connection refused (attempt 61)"},
  };
  for (const Case& c : cases) {
    std::ostringstream log;
    int pings = 0;
    Config config = newConfig(registerPingDriver(c.failures, &pings) + "://h/d", log);
    config.WaitBefore = true;
    // Long enough that a fake attempt never lasts an interval, which would
    // count towards the wait.
    config.WaitInterval = std::chrono::milliseconds(10);
    config.WaitTimeout = 60 * config.WaitInterval;
    auto drv = DB(config).Driver();
    if (c.wantErr.empty()) {
      TARNIX_EXPECT_OK(drv);
    } else {
      EXPECT_THAT(drv, IsErr(ErrCantConnect));
      EXPECT_THAT(drv, HasErrText(c.wantErr));
    }
    EXPECT_EQ(pings, c.wantPings) << c.failures;
    EXPECT_EQ(log.str(), c.wantLog) << c.failures;
  }
}

// An attempt that lasts longer than the pause between attempts (a host that
// hangs until its connect timeout) counts towards the wait: a wait of 20 ms
// with 1 ms pauses and attempts of 5 ms ends after a few attempts, not after
// twenty of them (over 100 ms).
TEST(DBTest, SlowAttemptsCountTowardsTheWait) {
  std::ostringstream log;
  int pings = 0;
  RegisterDriver(
      [&pings](const DriverConfig&) {
        return std::make_unique<PingDriver>(1000, &pings, std::chrono::milliseconds(5));
      },
      "fake-slow");
  Config config = newConfig("fake-slow://h/d", log);
  config.WaitBefore = true;
  config.WaitInterval = std::chrono::milliseconds(1);
  config.WaitTimeout = std::chrono::milliseconds(20);
  EXPECT_THAT(DB(config).Driver(), IsErr(ErrCantConnect));
  EXPECT_GE(pings, 2);
  EXPECT_LE(pings, 5);
}

// A scheme finds its dialect's driver and set; a dialect without a set of
// its own, and a scheme of no dialect, run the fallback set; registering a
// dialect again keeps the set the program attached to it.
TEST(DialectRegistry, SchemesSetsAndFallback) {
  auto folderSet = [](std::string folder) {
    return MigrationSet{[] { return std::shared_ptr<const base::ReadOnlyFS>(); }, folder};
  };
  DriverFunc none = [](const DriverConfig&) { return std::unique_ptr<Driver>(); };
  AttachMigrations("t-own", folderSet("own/migrations"));
  RegisterDialect({.name = "t-own", .schemes = {"t-a", "t-b"}, .driver = none,
                   .catalogueDump = true, .migrations = {}});
  RegisterDialect({.name = "t-bare", .schemes = {"t-c"}, .driver = none,
                   .catalogueDump = false, .migrations = {}});
  AttachMigrations("t-fallback", folderSet("fallback/migrations"), /*fallback=*/true);

  ASSERT_NE(LookupDialect("t-b"), nullptr);
  EXPECT_EQ(LookupDialect("t-b")->name, "t-own");
  EXPECT_NE(LookupDriver("t-a"), nullptr);
  EXPECT_EQ(LookupDialect("t-z"), nullptr);
  struct Case {
    std::string scheme, setDialect;
  };
  for (const Case& c : std::vector<Case>{
           {"t-a", "t-own"}, {"t-c", "t-fallback"}, {"t-z", "t-fallback"}, {"", "t-fallback"}}) {
    const Dialect* d = MigrationDialect(c.scheme);
    ASSERT_NE(d, nullptr) << c.scheme;
    EXPECT_EQ(d->name, c.setDialect) << c.scheme;
  }
  EXPECT_EQ(MigrationDialect("t-a")->migrations.sourceFolder, "own/migrations");
  std::vector<std::string> withSets;
  for (const Dialect* d : DialectsWithMigrations()) withSets.push_back(d->name);
  EXPECT_THAT(withSets, testing::IsSupersetOf({"t-fallback", "t-own"}));
  EXPECT_THAT(withSets, testing::Not(testing::Contains("t-bare")));
}

}  // namespace
}  // namespace tarnix
