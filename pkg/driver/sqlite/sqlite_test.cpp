#include "pkg/driver/sqlite/sqlite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "pkg/base/fs.h"
#include "pkg/base/url.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/sqldb/sqldb.h"
#include "testing/testing.h"

namespace tarnix::sqlite {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Versions = std::set<std::string>;

struct PathCase {
  std::string url, path;
};

// The one rule that names the file: the driver and the program's own schema
// dump both go through it, so what the printing of the parsed URL gives back
// is what both open.
TEST(DatabasePathTest, ThroughTheParsedUrl) {
  for (const PathCase& c : std::vector<PathCase>{
           {"sqlite3:./db/sqlite/test.db", "./db/sqlite/test.db"},
           {"sqlite:data.db", "data.db"},
           {"sqlite:///tmp/x.db", "///tmp/x.db"},
           {"sqlite:///tmp/my%20db.db", "///tmp/my db.db"},  // the path is decoded
           {"sqlite3:my%20db.db", "my%20db.db"},  // an opaque path stays as written
           {"sqlite3:sqlite:x.db", "x.db"},  // both prefixes, in this order
           {"sqlite:sqlite3:x.db", "sqlite3:x.db"},
           {"SQLITE3:./x.db", "./x.db"},  // the parser lower-cases the scheme
           {"sqlite3:x.db?mode=ro", "x.db?mode=ro"},
           {"./plain.db", "./plain.db"},
       }) {
    auto u = base::ParseUrl(c.url);
    ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error().Message();
    EXPECT_EQ(DatabasePath(*u), c.path) << c.url;
  }
}

TEST(RegisterTest, BothSchemes) {
  Register();
  EXPECT_NE(LookupDriver("sqlite"), nullptr);
  EXPECT_NE(LookupDriver("sqlite3"), nullptr);
}

// A driver on a database file in a fresh folder.
class SqliteDriverTest : public ::testing::Test {
 protected:
  std::unique_ptr<Driver> Make(const std::string& path,
                               const std::string& table = "schema_migrations") {
    DriverConfig config;
    auto u = base::ParseUrl("sqlite3:" + path);
    EXPECT_TRUE(u.has_value()) << path;
    if (u) config.DatabaseURL = *u;
    config.Log = &log_;
    config.MigrationsTableName = table;
    return NewDriver(config);
  }

  // A created database with the bookkeeping table, and a session on it.
  std::unique_ptr<Session> Prepared(Driver& drv) {
    EXPECT_TRUE(drv.CreateDatabase().has_value());
    auto h = drv.Open();
    EXPECT_TRUE(h.has_value());
    if (!h) return nullptr;
    auto created = (*h)->CreateMigrationsTable();
    EXPECT_TRUE(created.has_value()) << created.error().Message();
    return std::move(*h);
  }

  static bool TableExists(sqldb::Handle& h, const std::string& name) {
    auto n = dbutil::QueryValue(h, "select count(*) from sqlite_master where name = ?1", {name});
    EXPECT_TRUE(n.has_value()) << n.error().Message();
    return n && *n == "1";
  }

  testutil::TempDir dir_;
  std::ostringstream log_;
};

TEST_F(SqliteDriverTest, LifecycleOfADatabaseFile) {
  mode_t old = ::umask(022);
  std::string path = dir_.Join("a/b/test.db");
  auto drv = Make(path);

  auto exists = drv->DatabaseExists();
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);

  TARNIX_ASSERT_OK(drv->CreateDatabase());
  ::umask(old);
  // The URL prints an absolute path after "sqlite3://", which the OS reads alike.
  EXPECT_EQ(log_.str(), "Creating: //" + path + "\n");
  EXPECT_TRUE(base::PathExists(path));
  for (const std::string& folder : {dir_.Join("a"), dir_.Join("a/b")}) {
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << folder;
  }
  exists = drv->DatabaseExists();
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(*exists);

  auto h = drv->Open();
  ASSERT_TRUE(h.has_value());
  auto tableExists = (*h)->MigrationsTableExists();
  ASSERT_TRUE(tableExists.has_value());
  EXPECT_FALSE(*tableExists);
  TARNIX_ASSERT_OK((*h)->CreateMigrationsTable());
  TARNIX_ASSERT_OK((*h)->CreateMigrationsTable());  // an existing table is fine
  tableExists = (*h)->MigrationsTableExists();
  ASSERT_TRUE(tableExists.has_value());
  EXPECT_TRUE(*tableExists);
  TARNIX_EXPECT_OK(drv->Ping());

  TARNIX_ASSERT_OK(drv->DropDatabase());
  EXPECT_FALSE(base::PathExists(path));
  exists = drv->DatabaseExists();
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);
  EXPECT_FALSE(drv->DropDatabase().has_value());  // nothing left to drop
}

// The printed URL escapes its path; the file must be the one the user named,
// the same one the program's own schema dump reads from the URL text.
TEST_F(SqliteDriverTest, AbsolutePathWithSpacesAndNonAsciiLetters) {
  std::string path = dir_.Join("my dbs/t\u00e9st%3F.db");
  auto drv = Make(path);
  TARNIX_ASSERT_OK(drv->CreateDatabase());
  EXPECT_EQ(log_.str(), "Creating: //" + path + "\n");
  EXPECT_TRUE(base::PathExists(path));
  EXPECT_EQ(drv->DatabaseExists(), true);
  TARNIX_ASSERT_OK(drv->DropDatabase());
  EXPECT_FALSE(base::PathExists(path));
}

TEST_F(SqliteDriverTest, RecordsVersionsInTheGivenTransaction) {
  auto drv = Make(dir_.Join("test.db"));
  auto h = Prepared(*drv);
  ASSERT_NE(h, nullptr);

  {
    auto tx = h->Handle().Begin();
    ASSERT_TRUE(tx.has_value());
    for (const char* v : {"001", "003", "002"}) TARNIX_ASSERT_OK(h->InsertMigration(**tx, v));
    TARNIX_ASSERT_OK((*tx)->Commit());
  }
  {
    auto tx = h->Handle().Begin();
    ASSERT_TRUE(tx.has_value());
    TARNIX_ASSERT_OK(h->InsertMigration(**tx, "004"));
    TARNIX_ASSERT_OK(h->DeleteMigration(**tx, "001"));
    // Destroyed unfinished: both changes are rolled back.
  }
  auto all = h->SelectMigrations(-1);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(*all, (Versions{"001", "002", "003"}));

  struct Case {
    int limit;
    Versions want;
  };
  for (const Case& c : std::vector<Case>{{0, {}}, {1, {"003"}}, {2, {"003", "002"}}, {9, *all}}) {
    auto got = h->SelectMigrations(c.limit);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << "limit " << c.limit;
  }

  EXPECT_FALSE(h->InsertMigration(h->Handle(), "002").has_value());  // each version once
  TARNIX_ASSERT_OK(h->DeleteMigration(h->Handle(), "002"));
  TARNIX_ASSERT_OK(h->DeleteMigration(h->Handle(), "002"));  // removing twice is harmless
  all = h->SelectMigrations(-1);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (Versions{"001", "003"}));
}

// Listing the migrations of a database that does not exist yet shows them all
// pending, and a run that then fails leaves no empty database behind.
TEST_F(SqliteDriverTest, MissingFileIsNeverCreatedByAsking) {
  std::string path = dir_.Join("missing.db");
  auto drv = Make(path);
  auto h = drv->Open();
  ASSERT_TRUE(h.has_value());
  auto tableExists = (*h)->MigrationsTableExists();
  ASSERT_TRUE(tableExists.has_value()) << tableExists.error().Message();
  EXPECT_FALSE(*tableExists);

  auto created = (*h)->CreateMigrationsTable();
  ASSERT_FALSE(created.has_value());
  EXPECT_THAT(created.error().Message(), HasSubstr("unable to open database file"));
  EXPECT_THAT(created.error().Message(), HasSubstr(path));
  EXPECT_NE(base::As<sqldb::SqliteError>(created.error()), nullptr);

  // Statements on the handle fail as well instead of creating the file.
  EXPECT_FALSE((*h)->SelectMigrations(-1).has_value());
  EXPECT_FALSE((*h)->InsertMigration((*h)->Handle(), "001").has_value());
  EXPECT_FALSE(base::PathExists(path));

  // The folder exists: the database can be created, which counts as an answer.
  TARNIX_EXPECT_OK(drv->Ping());
  EXPECT_FALSE(base::PathExists(path));
  auto nope = Make(dir_.Join("nope/x.db"));
  auto inMissingFolder = nope->Ping();
  ASSERT_FALSE(inMissingFolder.has_value());
  EXPECT_THAT(inMissingFolder.error().Message(), HasSubstr(dir_.Join("nope")));
  auto nh = nope->Open();
  ASSERT_TRUE(nh.has_value());
  auto lock = (*nh)->TryLock();
  ASSERT_FALSE(lock.has_value());
  EXPECT_THAT(lock.error().Message(), HasSubstr(dir_.Join("nope")));
  EXPECT_FALSE(base::PathExists(dir_.Join("nope")));
}

// A folder named as the database fails for root too; a file without write
// permission (below) only for other users.
TEST_F(SqliteDriverTest, UnusableDatabaseFiles) {
  auto onFolder = Make(dir_.path());
  auto h = onFolder->Open();
  ASSERT_TRUE(h.has_value());
  auto created = (*h)->CreateMigrationsTable();
  ASSERT_FALSE(created.has_value());
  EXPECT_THAT(created.error().Message(), HasSubstr(dir_.path()));
  EXPECT_FALSE(onFolder->Ping().has_value());

  dir_.Write("garbage.db", "this is not a database file, just some text that is long enough");
  auto garbage = Make(dir_.Join("garbage.db"));
  auto pinged = garbage->Ping();
  ASSERT_FALSE(pinged.has_value());
  EXPECT_THAT(pinged.error().Message(), HasSubstr("garbage.db"));
  // A block that fails on the file, not on its text, has no position.
  auto gh = garbage->Open();
  ASSERT_TRUE(gh.has_value());
  std::string block = "-- migrate:up\ncreate table a(x);\n";
  auto r = (*gh)->Handle().Exec(block);
  ASSERT_FALSE(r.has_value());
  base::Error err = garbage->QueryError(block, r.error());
  ASSERT_NE(base::As<QueryError>(err), nullptr);
  EXPECT_EQ(base::As<QueryError>(err)->Position(), 0);
  EXPECT_THAT(err.Message(), HasSubstr("garbage.db"));
}

// sqlite3 would take an empty name for a temporary database that vanishes
// with its connection: a run would report migrations applied to nothing.
TEST_F(SqliteDriverTest, UrlWithoutAFile) {
  auto drv = Make("");
  EXPECT_FALSE(drv->Open().has_value());
  EXPECT_FALSE(drv->DatabaseExists().has_value());
  EXPECT_FALSE(drv->Ping().has_value());
  auto created = drv->CreateDatabase();
  ASSERT_FALSE(created.has_value());
  EXPECT_THAT(created.error().Message(), HasSubstr("names no database file: sqlite3:"));
}

TEST_F(SqliteDriverTest, ReadOnlyFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not stop root";
  std::string path = dir_.Join("ro.db");
  auto drv = Make(path);
  auto rw = Prepared(*drv);
  ASSERT_NE(rw, nullptr);
  rw.reset();
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  auto ro = drv->Open();
  ASSERT_TRUE(ro.has_value());
  auto inserted = (*ro)->InsertMigration((*ro)->Handle(), "001");
  ASSERT_FALSE(inserted.has_value());
  EXPECT_THAT(inserted.error().Message(), HasSubstr(path));
  TARNIX_EXPECT_OK(drv->Ping());  // readable is enough to answer
}

TEST_F(SqliteDriverTest, FailingStatementRollsBackTheBlockAndIsLocated) {
  auto drv = Make(dir_.Join("test.db"));
  auto h = Prepared(*drv);
  ASSERT_NE(h, nullptr);

  struct Case {
    std::string block;
    int position;
    std::string where;
  };
  for (const Case& c : std::vector<Case>{
           // sqlite3 names no token for a missing table: the statement is meant.
           {"create table a(x); insert into nosuch values(1);", 20, "line: 1, column: 20"},
           {"-- migrate:up\ncreate table a(x);\n\n-- é\ninsert into nosuch values(1);\n", 40,
            "line: 5, column: 1"},
           // A token sqlite3 knows: the second "a", counted in characters.
           {"-- é ü\ncreate table a(x);\ncreate table a(y);\n", 40, "line: 3, column: 14"},
       }) {
    SCOPED_TRACE(c.block);
    auto tx = h->Handle().Begin();
    ASSERT_TRUE(tx.has_value());
    auto r = (*tx)->Exec(c.block);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE((*tx)->Rollback().has_value());

    base::Error err = drv->QueryError(c.block, r.error());
    const auto* qe = base::As<QueryError>(err);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe->Query(), c.block);
    EXPECT_EQ(qe->Position(), c.position);
    EXPECT_THAT(err.Message(), HasSubstr(c.where));
    EXPECT_NE(base::As<sqldb::SqliteError>(err), nullptr);
    EXPECT_FALSE(TableExists(h->Handle(), "a"));
  }
}

TEST_F(SqliteDriverTest, QueryErrorWithoutAnOffset) {
  auto drv = Make(dir_.Join("test.db"));
  for (const base::Error& inner :
       {base::NewError("boom"), base::MakeError<sqldb::SqliteError>(1, "boom", -1)}) {
    base::Error err = drv->QueryError("select 1", inner);
    const auto* qe = base::As<QueryError>(err);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe->Position(), 0);
    EXPECT_EQ(err.Message(), "boom");
    EXPECT_TRUE(base::Is(err, inner));
  }
}

TEST_F(SqliteDriverTest, DumpSchemaText) {
  auto drv = Make(dir_.Join("test.db"));
  auto h = Prepared(*drv);
  ASSERT_NE(h, nullptr);

  auto dump = h->DumpSchema({});
  ASSERT_TRUE(dump.has_value()) << dump.error().Message();
  EXPECT_EQ(*dump,
            "CREATE TABLE schema_migrations (version varchar(128) primary key);\n"
            "\n"
            "\n"
            "--\n"
            "-- Tarnix schema migrations\n"
            "--\n"
            "\n");

  TARNIX_ASSERT_OK(h->Handle().Exec(
      "create table b (x int);\n"
      "create table a (id integer primary key, name text not null);   \n"
      "create index z_b_x on b (x);\n"
      "create unique index a_name on a (name);\n"
      "create table c (k text unique);\n"                         // its automatic index has no text
      "create table d (id integer primary key autoincrement);\n"  // adds sqlite_sequence
      "create table sqlitex (y);\n"  // a name of the user's, not sqlite3's
      "create view v_names as select name from a;\n"
      "create trigger b_seen after insert on b begin insert into c values (new.x); end;\n"));
  for (const char* v : {"20260403132426", "it's", "20260403130933"}) {
    TARNIX_ASSERT_OK(h->InsertMigration(h->Handle(), v));
  }
  dump = h->DumpSchema({"--ignored"});
  ASSERT_TRUE(dump.has_value()) << dump.error().Message();
  EXPECT_EQ(*dump,
            "CREATE TABLE a (id integer primary key, name text not null);\n"
            "\n"
            "CREATE TABLE b (x int);\n"
            "\n"
            "CREATE TABLE c (k text unique);\n"
            "\n"
            "CREATE TABLE d (id integer primary key autoincrement);\n"
            "\n"
            "CREATE TABLE schema_migrations (version varchar(128) primary key);\n"
            "\n"
            "CREATE TABLE sqlitex (y);\n"
            "\n"
            "CREATE UNIQUE INDEX a_name on a (name);\n"
            "CREATE INDEX z_b_x on b (x);\n"
            "\n"
            "CREATE VIEW v_names as select name from a;\n"
            "\n"
            "CREATE TRIGGER b_seen after insert on b begin insert into c values (new.x); end;\n"
            "\n"
            "--\n"
            "-- Tarnix schema migrations\n"
            "--\n"
            "\n"
            "INSERT INTO schema_migrations (version) VALUES\n"
            "    ('20260403130933'),\n"
            "    ('20260403132426'),\n"
            "    ('it''s');\n");

  // The dump reads in a transaction of its own and leaves none open; inside
  // one of the caller's it reads what that wrote and leaves it open.
  EXPECT_FALSE(h->Handle().InTransaction());
  auto tx = h->Handle().Begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  TARNIX_ASSERT_OK(h->InsertMigration(**tx, "20270101000000"));
  dump = h->DumpSchema({});
  ASSERT_TRUE(dump.has_value()) << dump.error().Message();
  EXPECT_THAT(*dump, HasSubstr("    ('20270101000000'),\n"));
  EXPECT_TRUE(h->Handle().InTransaction());
  TARNIX_ASSERT_OK((*tx)->Rollback());
}

// Creating the file hands its connection to the run's session when that has
// none open yet; the session then works on the file as if it had opened it
// itself (and never creates it again), and a session that has a connection
// open, in a transaction even, keeps it.
TEST_F(SqliteDriverTest, CreateHandsItsConnectionToTheSession) {
  const std::string path = dir_.Join("test.db");
  auto drv = Make(path);
  auto session = drv->Open();
  ASSERT_TRUE(session.has_value());
  Session& s = **session;
  auto tableExists = s.MigrationsTableExists();  // the listing before the file exists
  ASSERT_TRUE(tableExists.has_value());
  EXPECT_FALSE(*tableExists);
  TARNIX_ASSERT_OK(drv->CreateDatabase());
  TARNIX_ASSERT_OK(s.CreateMigrationsTable());
  TARNIX_ASSERT_OK(s.InsertMigration(s.Handle(), "1"));
  {
    auto reader = sqldb::OpenSqlite(path, {.createIfMissing = false});
    EXPECT_TRUE(TableExists(*reader, "schema_migrations"));
    dbutil::MustClose(*reader);
  }

  // Another run created the file while this session was in a transaction.
  auto tx = s.Handle().Begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  TARNIX_ASSERT_OK(s.InsertMigration(**tx, "2"));
  TARNIX_ASSERT_OK(drv->CreateDatabase());
  EXPECT_TRUE(s.Handle().InTransaction());
  TARNIX_ASSERT_OK((*tx)->Commit());
  auto versions = s.SelectMigrations(-1);
  ASSERT_TRUE(versions.has_value()) << versions.error().Message();
  EXPECT_EQ(*versions, (Versions{"1", "2"}));

  s.CloseConnections();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(s.Handle().Exec("create table t (x)").has_value());
  EXPECT_FALSE(base::PathExists(path));
}

TEST_F(SqliteDriverTest, ConfiguredTableNames) {
  struct Case {
    std::string configured, stored, qualified;
  };
  for (const Case& c : std::vector<Case>{
           {"main.applied", "applied", "main.applied"},
           {"MAIN.applied", "applied", "main.applied"},
           {"my.versions", "my.versions", "\"my.versions\""},
           {"order", "order", "\"order\""},
           {"Two Words", "Two Words", "\"Two Words\""},
       }) {
    SCOPED_TRACE(c.configured);
    testutil::TempDir dir;
    auto drv = Make(dir.Join("test.db"), c.configured);
    auto h = Prepared(*drv);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(TableExists(h->Handle(), c.stored));
    auto exists = h->MigrationsTableExists();
    ASSERT_TRUE(exists.has_value());
    EXPECT_TRUE(*exists);
    TARNIX_ASSERT_OK(h->InsertMigration(h->Handle(), "001"));
    auto versions = h->SelectMigrations(-1);
    ASSERT_TRUE(versions.has_value());
    EXPECT_EQ(*versions, Versions{"001"});
    auto dump = h->DumpSchema({});
    ASSERT_TRUE(dump.has_value()) << dump.error().Message();
    EXPECT_THAT(*dump, HasSubstr("INSERT INTO " + c.qualified + " (version) VALUES\n"));
  }

  auto temp = Make(dir_.Join("test.db"), "temp.applied");
  TARNIX_ASSERT_OK(temp->CreateDatabase());
  auto h = temp->Open();
  ASSERT_TRUE(h.has_value());
  auto created = (*h)->CreateMigrationsTable();
  ASSERT_FALSE(created.has_value());
  EXPECT_THAT(created.error().Message(), HasSubstr("temp.applied"));
}

// A second process writing the file waits for the first to commit instead of
// failing at once with "database is locked".
TEST_F(SqliteDriverTest, WaitsForAnotherWriter) {
  auto drv = Make(dir_.Join("test.db"));
  auto h = Prepared(*drv);
  ASSERT_NE(h, nullptr);
  auto tx = h->Handle().BeginImmediate();
  ASSERT_TRUE(tx.has_value());
  TARNIX_ASSERT_OK(h->InsertMigration(**tx, "001"));

  base::Status second;
  std::thread other([&] {
    auto drv2 = Make(dir_.Join("test.db"));
    auto h2 = drv2->Open();
    if (!h2) {
      second = h2.error();
      return;
    }
    second = (*h2)->InsertMigration((*h2)->Handle(), "002");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  TARNIX_ASSERT_OK((*tx)->Commit());
  other.join();
  TARNIX_ASSERT_OK(second);
  auto versions = h->SelectMigrations(-1);
  ASSERT_TRUE(versions.has_value());
  EXPECT_EQ(*versions, (Versions{"001", "002"}));
}

// The lock belongs to the file: sessions on two paths that name one file
// (through a symbolic link to it or to its folder, or a hard link in another
// folder) exclude each other, another file of the same folder is another
// lock, and the holder's database stays usable.
TEST_F(SqliteDriverTest, MigrationLocksExcludeEachOtherOnEveryPathToTheFile) {
  TARNIX_ASSERT_OK(base::MkdirAll(dir_.Join("a")));
  TARNIX_ASSERT_OK(base::MkdirAll(dir_.Join("b")));
  auto drv = Make(dir_.Join("a/test.db"));
  auto h = Prepared(*drv);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(::symlink("../a/test.db", dir_.Join("b/link.db").c_str()), 0);
  ASSERT_EQ(::symlink("a", dir_.Join("alias").c_str()), 0);
  ASSERT_EQ(::link(dir_.Join("a/test.db").c_str(), dir_.Join("b/hard.db").c_str()), 0);
  EXPECT_EQ(h->TryLock(), true);
  for (const char* other :
       {"a/test.db", "b/link.db", "alias/test.db", "a/../a/test.db", "b/hard.db"}) {
    auto drv2 = Make(dir_.Join(other));
    auto h2 = drv2->Open();
    ASSERT_TRUE(h2.has_value());
    EXPECT_EQ((*h2)->TryLock(), false) << other;
    // The file as this run reaches it, its symbolic links resolved.
    const std::string file = std::string(other) == "b/hard.db" ? other : "a/test.db";
    EXPECT_EQ((*h2)->DescribeLockHolder(),
              "another run (the lock is on the file " + dir_.Join(file) + ")")
        << other;
  }
  // Another file is another lock, in the same folder too; an empty file is
  // an empty database.
  for (const char* other : {"a/other.db", "b/other.db"}) {
    dir_.Write(other, "");
    auto elsewhere = Make(dir_.Join(other));
    EXPECT_EQ((*elsewhere->Open())->TryLock(), true) << other;
  }

  TARNIX_EXPECT_OK(h->InsertMigration(h->Handle(), "001"));
  h->Unlock();
  auto drv2 = Make(dir_.Join("b/link.db"));
  EXPECT_EQ((*drv2->Open())->TryLock(), true);
}

// A file put in place of the database (a restore, another run that removed
// and created it) between the session's first look and its lock: the lock
// and every statement after it are on the file that stands at the path now,
// whether the session opened its connection for the listing or took it over
// from the creation of the file, and whether the swap came before the lock's
// first try or while it waited; and so is the file a link on the path turns
// to instead of the one it named.
TEST_F(SqliteDriverTest, FilePutInPlaceBeforeTheLockIsTheOneTheRunWorksOn) {
  const std::string path = dir_.Join("test.db");
  const std::string replacement = dir_.Join("replacement.db");
  auto seed = [&](const std::string& file, std::string_view version) {
    auto drv = Make(file);
    auto s = Prepared(*drv);
    ASSERT_NE(s, nullptr);
    TARNIX_ASSERT_OK(s->InsertMigration(s->Handle(), version));
  };
  enum class Before { kListing, kCreation, kWaiting };
  for (Before before : {Before::kListing, Before::kCreation, Before::kWaiting}) {
    SCOPED_TRACE(static_cast<int>(before));
    ::unlink(path.c_str());
    auto drv = Make(path);
    auto session = drv->Open();
    ASSERT_TRUE(session.has_value());
    Session& s = **session;
    std::unique_ptr<Driver> other;  // outlives the session opened from it
    std::unique_ptr<Session> holder;
    if (before == Before::kCreation) {
      TARNIX_ASSERT_OK(drv->CreateDatabase());  // the session takes this connection
      TARNIX_ASSERT_OK(s.CreateMigrationsTable());
      TARNIX_ASSERT_OK(s.InsertMigration(s.Handle(), "old"));
    } else {
      seed(path, "old");
      auto listed = s.SelectMigrations(-1);
      ASSERT_TRUE(listed.has_value()) << listed.error().Message();
      EXPECT_EQ(*listed, (Versions{"old"}));
    }
    if (before == Before::kWaiting) {
      other = Make(path);
      auto opened = other->Open();
      ASSERT_TRUE(opened.has_value());
      holder = std::move(*opened);
      EXPECT_EQ(holder->TryLock(), true);
      EXPECT_EQ(s.TryLock(), false);
    }
    seed(replacement, "new");
    ASSERT_EQ(::rename(replacement.c_str(), path.c_str()), 0);
    holder.reset();
    // A try that finds another file under the path than the one it opened
    // gives up; the engine's next try opens the new one.
    bool taken = false;
    for (int tries = 0; tries < 2 && !taken; ++tries) {
      auto tried = s.TryLock();
      ASSERT_TRUE(tried.has_value()) << tried.error().Message();
      taken = *tried;
    }
    EXPECT_TRUE(taken);
    auto versions = s.SelectMigrations(-1);
    ASSERT_TRUE(versions.has_value()) << versions.error().Message();
    EXPECT_EQ(*versions, (Versions{"new"}));
    TARNIX_EXPECT_OK(s.InsertMigration(s.Handle(), "next"));
    s.Unlock();
  }

  // The path is a link, turned to another file before the lock.
  ::unlink(path.c_str());
  seed(dir_.Join("old.db"), "old");
  seed(dir_.Join("new.db"), "new");
  ASSERT_EQ(::symlink("old.db", path.c_str()), 0);
  auto drv = Make(path);
  auto session = drv->Open();
  ASSERT_TRUE(session.has_value());
  Session& s = **session;
  auto listed = s.SelectMigrations(-1);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(*listed, (Versions{"old"}));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink("new.db", path.c_str()), 0);
  EXPECT_EQ(s.TryLock(), true);
  auto versions = s.SelectMigrations(-1);
  ASSERT_TRUE(versions.has_value()) << versions.error().Message();
  EXPECT_EQ(*versions, (Versions{"new"}));
  s.Unlock();
}

}  // namespace
}  // namespace tarnix::sqlite
