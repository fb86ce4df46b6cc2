// The engine's operations against real SQLite database files, through the
// SQLite driver: discovery, apply, rollback, strict order, sections, the
// transaction option, progress lines and the automatic schema file.
#include "pkg/tarnix/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <span>
#include <sstream>
#include <thread>

#include "pkg/base/fs.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/driver/sqlite/sqlite.h"
#include "pkg/sqldb/sqldb.h"
#include "pkg/tarnix/errors.h"
#include "testing/testing.h"

namespace tarnix {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::Optional;
using testutil::HasErrText;
using testutil::IsErr;

// Each of these three literals is a complete migration file with one up and one down block. Each
// up block creates one table named by its letter, so the result of Tables() shows which up blocks
// ran and were not undone.
constexpr std::string_view kCreateA =
    "-- migrate:up\nCREATE TABLE a (id integer);\n-- migrate:down\nDROP TABLE a;\n";
constexpr std::string_view kCreateB =
    "-- migrate:up\nCREATE TABLE b (id integer);\n-- migrate:down\nDROP TABLE b;\n";
constexpr std::string_view kCreateC =
    "-- migrate:up\nCREATE TABLE c (id integer);\n-- migrate:down\nDROP TABLE c;\n";

// Progress lines with every duration replaced by "D", so they compare exactly.
std::string normalized(const std::ostringstream& log) {
  // The trailing class takes in durations made of several units: for "1m2.5s" the number matches
  // "1", the unit "m" and the class "2.5s". The line break is part of the match, so only a
  // duration that ends its line is replaced. Being static, the regex is compiled once.
  static const std::regex duration(R"( in [0-9.]+(ns|µs|ms|s|m|h)[0-9.hms]*\n)");
  return std::regex_replace(log.str(), duration, " in D\n");
}

// The applied-migrations view of a migration list: "file:applied".
std::vector<std::string> describe(const std::vector<Migration>& migrations) {
  std::vector<std::string> out;
  for (const Migration& m : migrations) {
    // An entry reads name, path and version joined by bars, as in
    // "002_b.sql|002_b.sql|002|applied". The last part is present only for applied migrations, so
    // a pending one ends with its version.
    out.push_back(m.FileName + "|" + m.FilePath + "|" + m.Version + (m.Applied ? "|applied" : ""));
  }
  return out;
}

class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    sqlite::Register();
    dbPath_ = dir_.Join("test.db");
    cfg_.DatabaseURL = *base::ParseUrl("sqlite3:" + dbPath_);
    cfg_.Log = &log_;
    cfg_.AutoDumpSchema = false;
    cfg_.SchemaFile = dir_.Join("db/schema.sql");
    Rebuild();
    // Every test but the one about a missing file starts from an empty
    // database file.
    Sql("SELECT 1");
  }

  // Migration files served from memory at the root "."; `files` must
  // outlive the test.
  void UseFiles(std::span<const base::EmbeddedFile> files) {
    cfg_.FS = std::make_shared<base::EmbedFS>(files);
    cfg_.MigrationsDir = {"."};
    Rebuild();
  }

  // A new engine (a run of its own) with the settings as cfg_ has them now.
  void Rebuild() { db_ = DB(cfg_); }

  // Runs `sql` on the database file directly.
  dbutil::Rows Sql(const std::string& sql) {
    // The handle lives only for this call: it is closed before the rows are looked at, and so
    // before the caller reads them. A failed query marks the test as failed but does not stop it,
    // and the caller gets an empty result.
    auto handle = sqldb::OpenSqlite(dbPath_);
    auto rows = handle->Query(sql);
    dbutil::MustClose(*handle);
    EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().Message();
    return rows ? std::move(*rows) : dbutil::Rows();
  }
  std::vector<std::string> Column(const std::string& sql) {
    auto handle = sqldb::OpenSqlite(dbPath_);
    auto col = dbutil::QueryColumn(*handle, sql);
    dbutil::MustClose(*handle);
    // The text after << is evaluated only when the expectation fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(col.has_value()) << sql << ": " << col.error().Message();
    return col ? *col : std::vector<std::string>{};
  }
  // The bookkeeping table must exist here, otherwise the query fails and the test with it. Use
  // HasMigrationsTable() where the table may be missing.
  std::vector<std::string> Versions() {
    return Column("SELECT version FROM schema_migrations ORDER BY version");
  }
  // The bookkeeping table is left out, so the result holds what migrations or the test itself
  // created. Sorting by name makes it comparable with ElementsAre, which is strict about order.
  std::vector<std::string> Tables() {
    return Column(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'schema_migrations' "
        "ORDER BY name");
  }
  // This asks SQLite's own catalog, so it gives an answer instead of an error when the table is
  // absent.
  bool HasMigrationsTable() {
    return !Column("SELECT name FROM sqlite_master WHERE name = 'schema_migrations'").empty();
  }
  // Marks a version as applied without running its file, so the tables the file would create do
  // not exist afterwards. The table is created only if absent, which lets a test call this before
  // the engine has run as well as after. Recording a version twice breaks the primary key and
  // fails the test.
  void Record(const std::string& version) {
    Sql("CREATE TABLE IF NOT EXISTS schema_migrations (version varchar(128) primary key)");
    Sql("INSERT INTO schema_migrations (version) VALUES ('" + version + "')");
  }

  testutil::TempDir dir_;
  std::string dbPath_;
  std::ostringstream log_;
  Config cfg_;
  DB db_;
};

// Names are bytes: one that is not UTF-8 qualifies like any other.
TEST_F(EngineTest, FindMigrationsKeepsMigrationFilesInNameOrder) {
  // The entries are out of order on purpose, to show that the listing sorts them. Left out are
  // names without leading digits, the upper-case extension, the one ending in .bak, and the file
  // inside a folder whose own name looks like a migration. 006_broken.sql stays, since listing
  // does not parse contents. In 007 the byte 0xE9 stands alone, which is not valid UTF-8.
  static constexpr base::EmbeddedFile kFiles[] = {
      {"003_c.sql", kCreateC},       {"001_a.sql", kCreateA},
      {"002_b.sql", kCreateB},       {"README.md", "x"},
      {"004_d.SQL", kCreateA},       {"x004_d.sql", kCreateA},
      {"004_d.sql.bak", "x"},        {"005_dir.sql/f.sql", "x"},
      {"006_broken.sql", "not sql"}, {"007_caf\xe9.sql", kCreateA},
  };
  UseFiles(kFiles);
  auto found = db_.FindMigrations();
  TARNIX_ASSERT_OK(found);
  EXPECT_THAT(
      describe(*found),
      ElementsAre("001_a.sql|001_a.sql|001", "002_b.sql|002_b.sql|002", "003_c.sql|003_c.sql|003",
                  "006_broken.sql|006_broken.sql|006", "007_caf\xe9.sql|007_caf\xe9.sql|007"));
  // Listing asks whether the bookkeeping table exists and creates nothing.
  EXPECT_FALSE(HasMigrationsTable());

  // Only what the table records is applied; gaps are not judged, and
  // versions without a file do not appear.
  Record("002");
  // No file has this version, so the record must neither add an entry nor cause an error.
  Record("999");
  found = db_.FindMigrations();
  TARNIX_ASSERT_OK(found);
  EXPECT_THAT(describe(*found),
              ElementsAre("001_a.sql|001_a.sql|001", "002_b.sql|002_b.sql|002|applied",
                          "003_c.sql|003_c.sql|003", "006_broken.sql|006_broken.sql|006",
                          "007_caf\xe9.sql|007_caf\xe9.sql|007"));
}

TEST_F(EngineTest, FindMigrationsPathsAndFolders) {
  static constexpr base::EmbeddedFile kFiles[] = {{"db/migrations/001_a.sql", kCreateA}};
  cfg_.FS = std::make_shared<base::EmbedFS>(kFiles);
  Rebuild();
  // The default folder.
  auto found = db_.FindMigrations();
  TARNIX_ASSERT_OK(found);
  EXPECT_THAT(describe(*found), ElementsAre("001_a.sql|db/migrations/001_a.sql|001"));

  cfg_.MigrationsDir = {"./db/migrations", "./nope"};
  Rebuild();
  EXPECT_THAT(db_.FindMigrations(), IsErr(ErrMigrationDirNotFound));
  EXPECT_THAT(db_.FindMigrations(), HasErrText("could not find migrations directory `./nope`"));
  // The embedded set cannot be left through "..".
  cfg_.MigrationsDir = {"../db/migrations"};
  Rebuild();
  EXPECT_THAT(db_.FindMigrations(),
              HasErrText("could not find migrations directory `../db/migrations`"));

  // Operating-system folders: two merged into one list by file name; a file
  // is not a folder.
  cfg_.FS = nullptr;
  Rebuild();
  dir_.Write("one/001_a.sql", std::string(kCreateA));
  dir_.Write("one/003_c.sql", std::string(kCreateC));
  dir_.Write("two/002_b.sql", std::string(kCreateB));
  dir_.Write("two/sub.sql/004_x.sql", "x");
  cfg_.MigrationsDir = {dir_.Join("one/"), dir_.Join("two")};
  Rebuild();
  found = db_.FindMigrations();
  TARNIX_ASSERT_OK(found);
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].FilePath, dir_.Join("one/001_a.sql"));
  EXPECT_EQ((*found)[1].FilePath, dir_.Join("two/002_b.sql"));
  EXPECT_EQ((*found)[2].FilePath, dir_.Join("one/003_c.sql"));
  cfg_.MigrationsDir = {dir_.Join("one/001_a.sql")};
  Rebuild();
  EXPECT_THAT(db_.FindMigrations(), IsErr(ErrMigrationDirNotFound));
}

TEST_F(EngineTest, MigrateAppliesPendingInOrderAndRecordsThem) {
  static constexpr base::EmbeddedFile kFiles[] = {
      {"002_b.sql", kCreateB}, {"001_a.sql", kCreateA}, {"003_c.sql", kCreateC}};
  UseFiles(kFiles);
  // Table b is not created, only its version recorded. Its absence from Tables() below then proves
  // that the up block of 002 was skipped.
  Record("002");
  // 001 is older than the recorded 002 and is still applied, because strict order is off unless a
  // test asks for it.
  TARNIX_ASSERT_OK(db_.Migrate());
  EXPECT_EQ(normalized(log_),
            "Applying: 001_a.sql\nApplied: 001_a.sql in D\n"
            "Applying: 003_c.sql\nApplied: 003_c.sql in D\n");
  EXPECT_THAT(Versions(), ElementsAre("001", "002", "003"));
  EXPECT_THAT(Tables(), ElementsAre("a", "c"));

  // Nothing pending: no line, success.
  log_.str("");
  TARNIX_ASSERT_OK(db_.Migrate());
  EXPECT_EQ(log_.str(), "");
}

// A folder that counts how often it is listed.
class CountingFS final : public base::ReadOnlyFS {
 public:
  explicit CountingFS(std::span<const base::EmbeddedFile> files) : files_(files) {}
  base::Result<std::vector<base::DirEntry>> ReadDir(std::string_view dir) const override {
    ++listings;
    return files_.ReadDir(dir);
  }
  base::Result<std::string> ReadFile(std::string_view path) const override {
    return files_.ReadFile(path);
  }
  mutable int listings = 0;

 private:
  base::EmbedFS files_;
};

// The files are listed once for the engine's life: the apply, the roll back
// and the redo after a discovery, also after Close(), plan from that
// listing and read only the recorded versions again; an engine can be given
// the listing of another.
TEST_F(EngineTest, OneListingServesEveryOperation) {
  static constexpr base::EmbeddedFile kFiles[] = {{"001_a.sql", kCreateA}, {"002_b.sql", kCreateB}};
  auto fs = std::make_shared<CountingFS>(kFiles);
  cfg_.FS = fs;
  cfg_.MigrationsDir = {"."};
  Rebuild();
  auto found = db_.Discover();
  TARNIX_ASSERT_OK(found);
  EXPECT_EQ(found->Migrations.size(), 2u);
  TARNIX_ASSERT_OK(db_.CreateAndMigrate());
  // Another run rolls 002 back meanwhile: the next roll back sees that.
  Sql("DROP TABLE b");
  Sql("DELETE FROM schema_migrations WHERE version = '002'");
  TARNIX_ASSERT_OK(db_.Rollback());
  EXPECT_THAT(Versions(), ElementsAre());
  db_.Close();
  TARNIX_ASSERT_OK(db_.Migrate());
  TARNIX_ASSERT_OK(db_.Redo());
  EXPECT_THAT(Versions(), ElementsAre("001", "002"));
  EXPECT_EQ(fs->listings, 1);

  // Another engine given that listing lists nothing itself.
  Config given = cfg_;
  given.Files = std::make_shared<const std::vector<Migration>>(found->Migrations);
  DB other(given);
  TARNIX_ASSERT_OK(other.RollbackAll());
  EXPECT_THAT(Versions(), ElementsAre());
  EXPECT_EQ(fs->listings, 1);
}

TEST_F(EngineTest, MigrateWithoutFiles) {
  UseFiles({});
  // The call is made twice, once to check the kind of error and once its text. That works because
  // the refusal leaves nothing behind that could change the second call.
  EXPECT_THAT(db_.Migrate(), IsErr(ErrNoMigrationFiles));
  EXPECT_THAT(db_.Migrate(), HasErrText("no migration files found"));
  // Refused before the migration handle would create the bookkeeping table.
  EXPECT_FALSE(HasMigrationsTable());
  EXPECT_EQ(log_.str(), "");
}

TEST_F(EngineTest, StrictOrder) {
  static constexpr base::EmbeddedFile kFiles[] = {
      {"001_a.sql", kCreateA}, {"002_b.sql", kCreateB}, {"003_c.sql", kCreateC}};
  UseFiles(kFiles);
  Record("002");
  cfg_.Strict = true;
  Rebuild();
  EXPECT_THAT(db_.Migrate(),
              HasErrText("migration `001` is out of order with already applied migrations, the "
                         "version number has to be higher than the applied migration `002` in "
                         "--strict mode"));
  EXPECT_THAT(Versions(), ElementsAre("002"));
  EXPECT_EQ(log_.str(), "");

  cfg_.Strict = false;
  Rebuild();
  TARNIX_ASSERT_OK(db_.Migrate());
  EXPECT_EQ(normalized(log_),
            "Applying: 001_a.sql\nApplied: 001_a.sql in D\n"
            "Applying: 003_c.sql\nApplied: 003_c.sql in D\n");
}

TEST_F(EngineTest, StrictWithNothingAppliedApplies) {
  static constexpr base::EmbeddedFile kFiles[] = {{"001_a.sql", kCreateA}};
  UseFiles(kFiles);
  cfg_.Strict = true;
  Rebuild();
  TARNIX_ASSERT_OK(db_.Migrate());
  EXPECT_THAT(Versions(), ElementsAre("001"));
}

TEST_F(EngineTest, FailingStatementRollsBackItsMigrationOnly) {
  // The second file first creates a table and then fails, so there is something to roll back. The
  // third would succeed, and its absence from the records shows that a run stops at the first
  // failure.
  static constexpr base::EmbeddedFile kFiles[] = {
      {"001_a.sql", kCreateA},
      {"002_bad.sql",
       "-- migrate:up\nCREATE TABLE b (id integer);\nINSERT INTO nowhere VALUES (1);\n"
       "-- migrate:down\nDROP TABLE b;\n"},
      {"003_c.sql", kCreateC}};
  UseFiles(kFiles);
  auto st = db_.Migrate();
  ASSERT_FALSE(st.has_value());
  // As() looks for an error of this type in the returned error and gives null if there is none.
  // The pointer refers to the error held by st, so st has to stay alive while qe is used.
  const QueryError* qe = base::As<QueryError>(st.error());
  ASSERT_NE(qe, nullptr) << st.error().Message();
  EXPECT_THAT(qe->Query(), HasSubstr("INSERT INTO nowhere"));
  EXPECT_THAT(st.error().Message(), HasSubstr("no such table: nowhere"));
  EXPECT_EQ(normalized(log_),
            "Applying: 001_a.sql\nApplied: 001_a.sql in D\n"
            "Applying: 002_bad.sql\nFailed: 002_bad.sql in D\n");
  EXPECT_THAT(Versions(), ElementsAre("001"));
  EXPECT_THAT(Tables(), ElementsAre("a"));  // b was rolled back with its block
}

TEST_F(EngineTest, ParseErrorShowsOnlyTheApplyingLine) {
  // The second file has no down block, so it cannot be parsed. 001 is committed by the time this
  // shows, which means files are parsed one at a time as their turn comes and not all before the
  // run. No "Failed:" line appears, since no block was started.
  static constexpr base::EmbeddedFile kFiles[] = {
      {"001_a.sql", kCreateA}, {"002_broken.sql", "-- migrate:up\nCREATE TABLE b (id integer);\n"}};
  UseFiles(kFiles);
  EXPECT_THAT(db_.Migrate(), IsErr(ErrParseMissingDown));
  EXPECT_EQ(normalized(log_),
            "Applying: 001_a.sql\nApplied: 001_a.sql in D\nApplying: 002_broken.sql\n");
  EXPECT_THAT(Versions(), ElementsAre("001"));
}

TEST_F(EngineTest, TransactionOptionRunsTheBlockOnTheHandle) {
  // VACUUM refuses to run inside a transaction.
  static constexpr base::EmbeddedFile kVacuum[] = {
      {"001_vacuum.sql", "-- migrate:up transaction:false\nVACUUM;\n-- migrate:down\nVACUUM;\n"}};
  UseFiles(kVacuum);
  TARNIX_ASSERT_OK(db_.Migrate());
  EXPECT_THAT(Versions(), ElementsAre("001"));

  // 001 is already recorded and is skipped. 002 has the same statement without the option, so it
  // runs in a transaction and SQLite refuses it.
  static constexpr base::EmbeddedFile kInTx[] = {
      {"001_vacuum.sql", "-- migrate:up transaction:false\nVACUUM;\n-- migrate:down\nVACUUM;\n"},
      {"002_vacuum.sql", "-- migrate:up\nVACUUM;\n-- migrate:down\nVACUUM;\n"}};
  UseFiles(kInTx);
  EXPECT_FALSE(db_.Migrate().has_value());
  EXPECT_THAT(Versions(), ElementsAre("001"));

  // Outside a transaction, statements before a failure stay in place and the
  // version is not recorded.
  static constexpr base::EmbeddedFile kPartial[] = {
      {"001_vacuum.sql", "-- migrate:up transaction:false\nVACUUM;\n-- migrate:down\nVACUUM;\n"},
      {"003_partial.sql",
       "-- migrate:up transaction:false\nCREATE TABLE kept (id integer);\nINSERT INTO nowhere "
       "VALUES (1);\n-- migrate:down\nDROP TABLE kept;\n"}};
  UseFiles(kPartial);
  EXPECT_FALSE(db_.Migrate().has_value());
  EXPECT_THAT(Tables(), ElementsAre("kept"));
  EXPECT_THAT(Versions(), ElementsAre("001"));
}

// Outside a transaction the statements run one by one, trigger bodies
// whole; a failure says where it is in the file and which statements stayed.
TEST_F(EngineTest, BlockWithoutTransactionReportsWhatStayed) {
  static constexpr base::EmbeddedFile kFiles[] = {
      {"001_partial.sql",
       "-- header\n-- migrate:up transaction:false\n"
       "CREATE TABLE kept (id integer);\n"
       "CREATE TRIGGER t AFTER INSERT ON kept BEGIN SELECT 1; SELECT 2; END;\n"
       "SELECT nope FROM kept;\n"
       "CREATE TABLE never (id integer);\n"
       "-- migrate:down\nDROP TABLE kept;\n"}};
  UseFiles(kFiles);
  cfg_.SourceDir = "db/sqlite/migrations";
  Rebuild();
  base::Status s = db_.Migrate();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "line: 4, column: 8, position: 141: no such column: nope");
  const auto* failure = base::As<BlockFailure>(s.error());
  ASSERT_NE(failure, nullptr);
  const FailedBlock& b = failure->Block();
  EXPECT_EQ(b.path, "db/sqlite/migrations/001_partial.sql");
  EXPECT_EQ(b.blockLine, 2);
  EXPECT_FALSE(b.inTransaction);
  ASSERT_EQ(b.applied.size(), 2u);
  EXPECT_EQ(b.applied[0].line, 3);
  EXPECT_EQ(b.applied[1].line, 4);
  EXPECT_EQ(b.applied[1].text, "CREATE TRIGGER t AFTER INSERT ON kept BEGIN SELECT 1; SELECT 2; END;");
  ASSERT_TRUE(b.location.has_value());
  EXPECT_EQ(b.location->line, 5);
  EXPECT_EQ(b.location->column, 8);
  EXPECT_EQ(b.location->sourceLine, "SELECT nope FROM kept;");
  EXPECT_EQ(b.location->offsetInLine, 7u);
  EXPECT_THAT(Tables(), ElementsAre("kept"));
  EXPECT_THAT(Versions(), ElementsAre());
}

TEST_F(EngineTest, TwoSectionsRecordTheVersionOnce) {
  static constexpr base::EmbeddedFile kFiles[] = {
      {"001_two.sql",
       "-- migrate:up\nCREATE TABLE a (id integer);\n-- migrate:down\nDROP TABLE a;\n"
       "-- migrate:up\nCREATE TABLE b (id integer);\n-- migrate:down\nDROP TABLE b;\n"}};
  UseFiles(kFiles);
  TARNIX_ASSERT_OK(db_.Migrate());
  // The file is announced once, while each of its sections reports its own end.
  EXPECT_EQ(normalized(log_),
            "Applying: 001_two.sql\nApplied: 001_two.sql in D\nApplied: 001_two.sql in D\n");
  EXPECT_THAT(Versions(), ElementsAre("001"));
  EXPECT_THAT(Tables(), ElementsAre("a", "b"));

  // Replacing the buffer empties the log, so the next comparison covers only the lines of the
  // rollback.
  log_.str("");
  TARNIX_ASSERT_OK(db_.Rollback());
  EXPECT_EQ(normalized(log_),
            "Rolling back: 001_two.sql\nRolled back: 001_two.sql in D\n"
            "Rolled back: 001_two.sql in D\n");
  // ElementsAre() without arguments matches only an empty list.
  EXPECT_THAT(Versions(), ElementsAre());
  EXPECT_THAT(Tables(), ElementsAre());
}

TEST_F(EngineTest, FailingSecondSectionLeavesTheVersionUnrecorded) {
  static constexpr base::EmbeddedFile kFiles[] = {
      {"001_two.sql",
       "-- migrate:up\nCREATE TABLE a (id integer);\n-- migrate:down\nDROP TABLE a;\n"
       "-- migrate:up\nINSERT INTO nowhere VALUES (1);\n-- migrate:down\nSELECT 1;\n"}};
  UseFiles(kFiles);
  EXPECT_FALSE(db_.Migrate().has_value());
  EXPECT_EQ(normalized(log_),
            "Applying: 001_two.sql\nApplied: 001_two.sql in D\nFailed: 001_two.sql in D\n");
  // The first section committed; the file is not recorded as applied, so the
  // next run tries it again instead of skipping its second half.
  EXPECT_THAT(Tables(), ElementsAre("a"));
  EXPECT_THAT(Versions(), ElementsAre());
}

TEST_F(EngineTest, RollbackUndoesTheLatestApplied) {
  static constexpr base::EmbeddedFile kFiles[] = {
      {"001_a.sql", kCreateA}, {"002_b.sql", kCreateB}, {"003_c.sql", kCreateC}};
  UseFiles(kFiles);
  // Record() runs no up block, so the tables the down blocks drop have to be made by hand. Table c
  // exists although 003 is not recorded; it shows that the first rollback leaves an unapplied
  // migration alone.
  Sql("CREATE TABLE a (id integer)");
  Sql("CREATE TABLE b (id integer)");
  Sql("CREATE TABLE c (id integer)");
  Record("001");
  Record("002");
  TARNIX_ASSERT_OK(db_.Rollback());
  EXPECT_EQ(normalized(log_), "Rolling back: 002_b.sql\nRolled back: 002_b.sql in D\n");
  EXPECT_THAT(Versions(), ElementsAre("001"));
  EXPECT_THAT(Tables(), ElementsAre("a", "c"));

  // With a pending migration between applied ones, the last applied goes.
  Record("003");
  // Applied are now 001 and 003, with 002 pending between them. The highest recorded version is
  // undone, so table c goes.
  TARNIX_ASSERT_OK(db_.Rollback());
  EXPECT_THAT(Versions(), ElementsAre("001"));
  EXPECT_THAT(Tables(), ElementsAre("a"));

  // This takes away 001, the last record, and leaves the next two calls with nothing to undo.
  TARNIX_ASSERT_OK(db_.Rollback());
  EXPECT_THAT(db_.Rollback(), IsErr(ErrNoRollback));
  EXPECT_THAT(db_.Rollback(), HasErrText("can't rollback: no migrations have been applied"));
}

TEST_F(EngineTest, RollbackWithNothingAppliedCreatesTheTable) {
  static constexpr base::EmbeddedFile kFiles[] = {{"001_a.sql", kCreateA}};
  UseFiles(kFiles);
  // Unlike Migrate() without files, which refuses before the bookkeeping table is made, Rollback()
  // has created it by the time it finds nothing applied.
  EXPECT_THAT(db_.Rollback(), IsErr(ErrNoRollback));
  EXPECT_TRUE(HasMigrationsTable());
  EXPECT_EQ(log_.str(), "");
}

TEST_F(EngineTest, FailingDownBlockKeepsTheVersion) {
  // The first statement of the down block succeeds and the second fails. Table a is there at the
  // end only because the transaction took back the drop.
  static constexpr base::EmbeddedFile kFiles[] = {
      {"001_a.sql",
       "-- migrate:up\nCREATE TABLE a (id integer);\n-- migrate:down\nDROP TABLE a;\n"
       "DROP TABLE nowhere;\n"}};
  UseFiles(kFiles);
  TARNIX_ASSERT_OK(db_.Migrate());
  log_.str("");
  auto st = db_.Rollback();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(base::As<QueryError>(st.error()), nullptr);
  EXPECT_EQ(normalized(log_), "Rolling back: 001_a.sql\nFailed: 001_a.sql in D\n");
  EXPECT_THAT(Versions(), ElementsAre("001"));
  EXPECT_THAT(Tables(), ElementsAre("a"));
}

TEST_F(EngineTest, VerboseLines) {
  static constexpr base::EmbeddedFile kFiles[] = {
      {"001_a.sql",
       "-- migrate:up\nCREATE TABLE t (id integer primary key, v text);\n"
       "INSERT INTO t (v) VALUES ('x'), ('y');\n-- migrate:down\nDROP TABLE t;\n"}};
  UseFiles(kFiles);
  cfg_.Verbose = true;
  Rebuild();
  TARNIX_ASSERT_OK(db_.Migrate());
  EXPECT_EQ(normalized(log_),
            "Applying: 001_a.sql\nLast insert ID: 2\nRows affected: 2\nApplied: 001_a.sql in D\n");
}

TEST_F(EngineTest, AutomaticSchemaFile) {
  static constexpr base::EmbeddedFile kFiles[] = {{"001_a.sql", kCreateA}, {"002_b.sql", kCreateB}};
  UseFiles(kFiles);
  cfg_.AutoDumpSchema = true;
  std::vector<std::string> dumpErrors;
  cfg_.OnDumpError = [&](const base::Error& err) { dumpErrors.push_back(err.Message()); };
  Rebuild();
  TARNIX_ASSERT_OK(db_.Migrate());
  EXPECT_EQ(normalized(log_),
            "Applying: 001_a.sql\nApplied: 001_a.sql in D\nApplying: 002_b.sql\n"
            "Applied: 002_b.sql in D\nWriting: " +
                db_.config().SchemaFile + "\n");
  std::string schema = dir_.Read("db/schema.sql");
  EXPECT_THAT(schema, HasSubstr("CREATE TABLE b"));
  EXPECT_THAT(schema, HasSubstr("'002'"));

  // Nothing pending still refreshes the file.
  log_.str("");
  TARNIX_ASSERT_OK(db_.Migrate());
  EXPECT_EQ(log_.str(), "Writing: " + db_.config().SchemaFile + "\n");

  // After each rolled-back section.
  log_.str("");
  TARNIX_ASSERT_OK(db_.Rollback());
  EXPECT_EQ(normalized(log_), "Rolling back: 002_b.sql\nRolled back: 002_b.sql in D\nWriting: " +
                                  db_.config().SchemaFile + "\n");
  EXPECT_THAT(dir_.Read("db/schema.sql"), testing::Not(HasSubstr("CREATE TABLE b")));
  EXPECT_THAT(dumpErrors, ElementsAre());
}

TEST_F(EngineTest, FailedAutomaticDumpIsReportedButDoesNotFail) {
  static constexpr base::EmbeddedFile kFiles[] = {{"001_a.sql", kCreateA}};
  UseFiles(kFiles);
  dir_.Write("file", "x");
  cfg_.AutoDumpSchema = true;
  cfg_.SchemaFile = dir_.Join("file/schema.sql");  // its folder cannot be made
  std::vector<base::Error> dumpErrors;
  cfg_.OnDumpError = [&](const base::Error& err) { dumpErrors.push_back(err); };
  Rebuild();
  TARNIX_ASSERT_OK(db_.Migrate());
  ASSERT_EQ(dumpErrors.size(), 1u);
  EXPECT_TRUE(base::Is(dumpErrors[0], ErrCreateDirectory));
  EXPECT_EQ(dumpErrors[0].Message(), "unable to create directory `" + dir_.Join("file") + "`");
  EXPECT_THAT(Versions(), ElementsAre("001"));

  // A direct call reports the error itself.
  EXPECT_THAT(db_.DumpSchema(), IsErr(ErrCreateDirectory));
}

// Roll back all undoes from the newest on and writes the schema file once,
// after its last step; a failing step ends it, and the file still shows
// what the steps before it undid.
TEST_F(EngineTest, RollbackAllWritesTheSchemaFileOnceAlsoAfterAFailure) {
  static constexpr base::EmbeddedFile kFiles[] = {
      {"001_a.sql", kCreateA},
      {"002_bad.sql",
       "-- migrate:up\nCREATE TABLE b (id integer);\n-- migrate:down\nDROP TABLE nowhere;\n"},
      {"003_c.sql", kCreateC}};
  UseFiles(kFiles);
  TARNIX_ASSERT_OK(db_.Migrate());
  cfg_.AutoDumpSchema = true;
  Rebuild();
  log_.str("");
  base::Status s = db_.RollbackAll();
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), HasSubstr("no such table: nowhere"));
  EXPECT_EQ(normalized(log_),
            "Rolling back: 003_c.sql\nRolled back: 003_c.sql in D\n"
            "Rolling back: 002_bad.sql\nFailed: 002_bad.sql in D\n"
            "Writing: " + db_.config().SchemaFile + "\n");
  EXPECT_THAT(Versions(), ElementsAre("001", "002"));
  EXPECT_THAT(dir_.Read("db/schema.sql"), Not(HasSubstr("CREATE TABLE c")));
  EXPECT_THAT(dir_.Read("db/schema.sql"), HasSubstr("'002'"));

  // With nothing applied it succeeds at once, and writes nothing.
  static constexpr base::EmbeddedFile kFine[] = {{"001_a.sql", kCreateA}};
  UseFiles(kFine);
  Sql("DELETE FROM schema_migrations");
  log_.str("");
  TARNIX_ASSERT_OK(db_.RollbackAll());
  EXPECT_EQ(log_.str(), "");
}

// A down block that holds nothing to run undoes nothing, and says so; the
// version is still removed.
TEST_F(EngineTest, EmptyDownBlockWarnsThatNothingWasUndone) {
  // The down block holds one comment of each SQL style, so both kinds have to count as nothing to
  // run.
  static constexpr base::EmbeddedFile kFiles[] = {
      {"001_a.sql", "-- migrate:up\nCREATE TABLE a (id integer);\n-- migrate:down\n"
                    "-- nothing to undo here\n  /* or here */\n"}};
  UseFiles(kFiles);
  TARNIX_ASSERT_OK(db_.Migrate());
  log_.str("");
  TARNIX_ASSERT_OK(db_.Rollback());
  EXPECT_EQ(normalized(log_),
            "Rolling back: 001_a.sql\nRolled back: 001_a.sql in D\n"
            "Warning: 001_a.sql has an empty down block; nothing was undone\n");
  EXPECT_THAT(Versions(), ElementsAre());
  EXPECT_THAT(Tables(), ElementsAre("a"));
}

// The SQLite driver's session with a dump tool that is not installed, and
// optionally a lock that is lost after `lockChecks` successful checks, as
// when the connection holding a server lock ends mid-run: engine paths that
// no real SQLite database shows.
class NoDumpSession final : public Session {
 public:
  NoDumpSession(std::unique_ptr<Session> inner, int lockChecks)
      : inner_(std::move(inner)), lockChecks_(lockChecks) {}
  sqldb::Handle& Handle() override { return inner_->Handle(); }
  base::Result<bool> DatabaseExists() override { return inner_->DatabaseExists(); }
  base::Result<bool> MigrationsTableExists() override { return inner_->MigrationsTableExists(); }
  base::Status CreateMigrationsTable() override { return inner_->CreateMigrationsTable(); }
  base::Result<std::set<std::string>> SelectMigrations(int limit) override {
    return inner_->SelectMigrations(limit);
  }
  base::Status InsertMigration(dbutil::Transaction& db, std::string_view v) override {
    return inner_->InsertMigration(db, v);
  }
  base::Status DeleteMigration(dbutil::Transaction& db, std::string_view v) override {
    return inner_->DeleteMigration(db, v);
  }
  base::Result<std::string> DumpSchema(const std::vector<std::string>&) override {
    return base::Errorf("%w: exec: dumper: not found", ErrDumpUnavailable);
  }
  // This fake keeps no history, so that the engine paths it shows leave the
  // database as the bookkeeping table alone would.
  base::Result<bool> HistoryTableExists() override { return false; }
  base::Status CreateHistoryTable(dbutil::Transaction&) override { return {}; }
  base::Status InsertHistory(dbutil::Transaction&, const HistoryRow&) override { return {}; }
  base::Result<std::vector<HistoryRow>> SelectHistory() override {
    return std::vector<HistoryRow>{};
  }
  base::Result<std::string> DumpCatalogue() override { return inner_->DumpCatalogue(); }
  base::Result<Catalogue> SnapshotCatalogue() override { return inner_->SnapshotCatalogue(); }
  base::Result<bool> TryLock() override { return inner_->TryLock(); }
  std::string DescribeLockHolder() override { return inner_->DescribeLockHolder(); }
  base::Status CheckLock() override {
    if (lockChecks_ < 0 || lockChecks_-- > 0) return inner_->CheckLock();
    return base::NewError("lost the migration lock: the connection that held it ended");
  }
  void Unlock() override { inner_->Unlock(); }
  void CloseConnections() override { inner_->CloseConnections(); }

 private:
  std::unique_ptr<Session> inner_;
  int lockChecks_;
};

class NoDumpDriver final : public Driver {
 public:
  explicit NoDumpDriver(const DriverConfig& config, int lockChecks = -1)
      : inner_(sqlite::NewDriver(config)), lockChecks_(lockChecks) {}
  base::Status CreateDatabase() override { return inner_->CreateDatabase(); }
  base::Result<bool> DatabaseExists() override { return inner_->DatabaseExists(); }
  base::Status DropDatabase() override { return inner_->DropDatabase(); }
  base::Result<std::unique_ptr<Session>> Open() override {
    TARNIX_ASSIGN_OR_RETURN(auto inner, inner_->Open());
    return std::unique_ptr<Session>(std::make_unique<NoDumpSession>(std::move(inner), lockChecks_));
  }
  base::Status Ping() override { return inner_->Ping(); }
  base::Error QueryError(std::string_view q, base::Error err) override {
    return inner_->QueryError(q, std::move(err));
  }
  base::SqlDialect SqlDialect() const override { return inner_->SqlDialect(); }
  std::vector<StatementSpan> SplitStatements(std::string_view block) override {
    return inner_->SplitStatements(block);
  }

 private:
  std::unique_ptr<Driver> inner_;
  int lockChecks_;
};

// A run that lost its lock records nothing more: another run may hold the
// lock by now. The migration whose version it was about to commit is
// rolled back, and the run ends saying so.
TEST_F(EngineTest, RunThatLostItsLockRollsBackAndStops) {
  static constexpr base::EmbeddedFile kFiles[] = {{"001_a.sql", kCreateA}, {"002_b.sql", kCreateB}};
  UseFiles(kFiles);
  RegisterDriver([](const DriverConfig& c) { return std::make_unique<NoDumpDriver>(c, 1); },
                 "sqlite-lostlock");
  cfg_.DriverName = "sqlite-lostlock";
  Rebuild();
  base::Status s = db_.Migrate();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "lost the migration lock: the connection that held it ended; the up block of "
            "002_b.sql was rolled back");
  EXPECT_EQ(normalized(log_),
            "Applying: 001_a.sql\nApplied: 001_a.sql in D\n"
            "Applying: 002_b.sql\nFailed: 002_b.sql in D\n");
  EXPECT_THAT(Versions(), ElementsAre("001"));
  EXPECT_THAT(Tables(), ElementsAre("a"));
}

TEST_F(EngineTest, UnavailableDumpIsReportedApartAndKeepsTheOldFile) {
  static constexpr base::EmbeddedFile kFiles[] = {{"001_a.sql", kCreateA}};
  UseFiles(kFiles);
  RegisterDriver([](const DriverConfig& c) { return std::make_unique<NoDumpDriver>(c); },
                 "sqlite-nodump");
  cfg_.DriverName = "sqlite-nodump";
  cfg_.AutoDumpSchema = true;
  dir_.Write("db/schema.sql", "old dump\n");
  int reported = 0;
  std::vector<base::Error> unavailable;
  cfg_.OnDumpError = [&](const base::Error&) { ++reported; };
  cfg_.OnDumpUnavailable = [&](const base::Error& err) { unavailable.push_back(err); };
  Rebuild();
  TARNIX_ASSERT_OK(db_.Migrate());
  TARNIX_ASSERT_OK(db_.Rollback());
  EXPECT_EQ(reported, 0);
  ASSERT_EQ(unavailable.size(), 2u);
  EXPECT_THAT(unavailable[0], IsErr(ErrDumpUnavailable));
  EXPECT_EQ(normalized(log_),
            "Applying: 001_a.sql\nApplied: 001_a.sql in D\n"
            "Rolling back: 001_a.sql\nRolled back: 001_a.sql in D\n");
  EXPECT_EQ(dir_.Read("db/schema.sql"), "old dump\n");
  EXPECT_THAT(db_.DumpSchema(), IsErr(ErrDumpUnavailable));
}

TEST_F(EngineTest, CreateAndMigrateCreatesTheDatabaseFile) {
  static constexpr base::EmbeddedFile kFiles[] = {{"001_a.sql", kCreateA}};
  UseFiles(kFiles);
  dbPath_ = dir_.Join("new/fresh.db");
  cfg_.DatabaseURL = *base::ParseUrl("sqlite3:" + dbPath_);
  Rebuild();
  TARNIX_ASSERT_OK(db_.CreateAndMigrate());
  EXPECT_TRUE(base::PathExists(dbPath_));
  EXPECT_THAT(Versions(), ElementsAre("001"));
  EXPECT_THAT(normalized(log_), HasSubstr("Applying: 001_a.sql\nApplied: 001_a.sql in D\n"));
}

// Runs that start while another run holds the migration lock decide what
// to apply only once they hold it: they see what the other run applied.
TEST_F(EngineTest, RunsWaitForTheLockAndListAgain) {
  static constexpr base::EmbeddedFile kFiles[] = {{"001_a.sql", kCreateA}, {"002_b.sql", kCreateB}};
  UseFiles(kFiles);
  Record("001");  // the runs below first see 002 pending

  DriverConfig config{*db_.config().DatabaseURL, &log_, "schema_migrations"};
  auto holder = sqlite::NewDriver(config);
  auto session = holder->Open();
  TARNIX_ASSERT_OK(session);
  EXPECT_THAT((*session)->TryLock(), Optional(true));

  std::ostringstream logs[2];
  std::vector<DB> dbs;
  for (int i = 0; i < 2; ++i) {
    Config config = cfg_;
    config.Log = &logs[i];
    dbs.emplace_back(std::move(config));
  }
  std::vector<base::Status> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { results[i] = dbs[i].Migrate(); });
  }
  // While the runs wait, the lock holder applies 002 itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Sql("CREATE TABLE b (id integer)");
  Record("002");
  session->reset();
  for (auto& t : threads) t.join();

  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(results[i].has_value()) << results[i].error().Message();
    EXPECT_EQ(logs[i].str(), "");
  }
  EXPECT_THAT(Versions(), ElementsAre("001", "002"));
}

// Runs at the same moment apply every migration once, and none fails.
TEST_F(EngineTest, ConcurrentRunsApplyEachMigrationOnce) {
  static constexpr base::EmbeddedFile kFiles[] = {
      {"001_a.sql", kCreateA}, {"002_b.sql", kCreateB}, {"003_c.sql", kCreateC}};
  UseFiles(kFiles);
  std::ostringstream logs[4];
  std::vector<DB> dbs;
  for (int i = 0; i < 4; ++i) {
    Config config = cfg_;
    config.Log = &logs[i];
    dbs.emplace_back(std::move(config));
  }
  std::vector<base::Status> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { results[i] = dbs[i].Migrate(); });
  }
  for (auto& t : threads) t.join();
  std::string all;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(results[i].has_value()) << results[i].error().Message();
    all += logs[i].str();
  }
  for (const char* file : {"001_a.sql", "002_b.sql", "003_c.sql"}) {
    std::string line = std::string("Applying: ") + file + "\n";
    EXPECT_EQ(all.find(line), all.rfind(line)) << file << " applied more than once";
  }
  EXPECT_THAT(Versions(), ElementsAre("001", "002", "003"));
}

}  // namespace
}  // namespace tarnix
